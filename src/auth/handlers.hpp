#pragma once
// Sign-in: the login (a full token, or a five-minute pending token for a user who owes a second
// factor), the current user, and the password change that revokes every earlier token. The token
// answer and the user record are shared with the completion of a second factor.
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "api/context.hpp"
#include "state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "entity/user.hpp"
#include "http/message.hpp"

namespace quorindale::api {

struct LoginRequest {
  std::string username;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (username, password))

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(ChangePasswordRequest, (), (current_password, new_password))

struct UserInfo {
  Uuid id;
  std::string username;
  std::optional<std::string> email;         // null when unset
  std::optional<std::string> display_name;  // null when unset
  bool is_global_admin = false;
  bool must_reset_password = false;
  MembershipList memberships;
};
BOOST_DESCRIBE_STRUCT(UserInfo, (), (id, username, email, display_name, is_global_admin, must_reset_password,
                                     memberships))

struct AuthTokenResponse {
  std::string token;
  std::string expires_at;
  bool must_reset_password = false;
  std::optional<bool> requires_2fa;  // only `true`, with a pending token; left out otherwise
  std::optional<std::vector<std::string>> two_factor_methods;  // only with a pending token
  UserInfo user;
};
BOOST_DESCRIBE_STRUCT(AuthTokenResponse, (), (token, expires_at, must_reset_password, requires_2fa,
                                              two_factor_methods, user))
QUORINDALE_JSON_OMIT_EMPTY(AuthTokenResponse, requires_2fa, two_factor_methods)

// The user's record as answered, with the memberships given.
UserInfo user_info(const entity::User& user, MembershipList memberships);
// 200 with the answer written as JSON.
http::Response token_response(const AuthTokenResponse& answer);

class CountedAttempt;
// 429 "Too many failed attempts" with its Retry-After, for a check behind a full token that the
// account's failures refuse for now.
http::Response too_many_account_checks(const CountedAttempt& refused);

// The caller's password against the stored PHC string, on the blocking pool within the bound of
// password::verify_password_async. An error: the stored text is no PHC string (its parse text);
// false: any other failure of verification.
boost::asio::awaitable<Result<bool>> verify_password_blocking(std::string password, std::string phc);

// POST /api/v1/auth/login (public).
boost::asio::awaitable<http::Response> login(http::Request& req, AppState& state);
// GET /api/v1/auth/me (user).
boost::asio::awaitable<http::Response> get_current_user(http::Request& req, AppState& state);
// POST /api/v1/auth/change-password (user).
boost::asio::awaitable<http::Response> change_password(http::Request& req, AppState& state);

}  // namespace quorindale::api
