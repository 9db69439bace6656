#pragma once
// User administration: accounts (creation with a temporary password, list, detail, update,
// deactivation, deletion, password reset), their organisation memberships with roles, and the
// resource scopes that narrow a membership to single servers or server groups.
//
// Who may act: global administrators on everything; an organisation's admins read the accounts of
// their organisations and manage those organisations' memberships. Changing an account (profile,
// password) is allowed to a non-global caller only when the account is no global administrator and
// every organisation it belongs to is administered by the caller, so that adding someone to one's
// own organisation never hands over their account.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "api/context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "entity/user.hpp"
#include "http/message.hpp"

namespace quorindale::api {

inline constexpr std::string_view kUsersLogTarget = "quorindale_server::api::users";

struct UserResponse {
  Uuid id;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  bool is_global_admin = false;
  bool is_active = false;
  bool must_reset_password = false;
  std::optional<Timestamp> last_login_at;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(UserResponse, (), (id, username, email, display_name, is_global_admin, is_active,
                                         must_reset_password, last_login_at, created_at))

struct UserDetailResponse : UserResponse {
  MembershipList memberships;
};
BOOST_DESCRIBE_STRUCT(UserDetailResponse, (UserResponse), (memberships))

struct CreateUserPayload {
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::string temp_password;
  bool is_global_admin = false;
};
BOOST_DESCRIBE_STRUCT(CreateUserPayload, (), (username, email, display_name, temp_password, is_global_admin))
QUORINDALE_JSON_DEFAULTS(CreateUserPayload, is_global_admin)

struct UpdateUserPayload {
  std::optional<std::string> email;         // "" clears
  std::optional<std::string> display_name;  // "" clears
  std::optional<bool> is_active;
  std::optional<bool> is_global_admin;
};
BOOST_DESCRIBE_STRUCT(UpdateUserPayload, (), (email, display_name, is_active, is_global_admin))
// Its array form holds all four members, as the create record's does: `[]` is no empty change.
QUORINDALE_JSON_FULL_ARRAY(UpdateUserPayload)

struct ResetPasswordPayload {
  std::string new_temp_password;
};
BOOST_DESCRIBE_STRUCT(ResetPasswordPayload, (), (new_temp_password))

struct MembershipPayload {
  Uuid organization_id;
  Role role = Role::viewer;
};
BOOST_DESCRIBE_STRUCT(MembershipPayload, (), (organization_id, role))

struct UpdateMembershipPayload {
  Role role = Role::viewer;
};
BOOST_DESCRIBE_STRUCT(UpdateMembershipPayload, (), (role))

enum class ScopeType { server, server_group };
BOOST_DESCRIBE_ENUM(ScopeType, server, server_group)
QUORINDALE_JSON_ENUM_TEXTS(ScopeType, "server", "server_group")

struct ScopePayload {
  ScopeType scope_type = ScopeType::server;
  Uuid resource_id;
};
BOOST_DESCRIBE_STRUCT(ScopePayload, (), (scope_type, resource_id))

struct SetScopesPayload {
  std::vector<ScopePayload> scopes;
};
BOOST_DESCRIBE_STRUCT(SetScopesPayload, (), (scopes))

UserResponse to_user_response(const entity::User& user);

// The password policy (at least 8 bytes of UTF-8) and the Argon2id hash, on the blocking pool.
// Errors are answers: 400 for a short password, 500 with the hashing text.
boost::asio::awaitable<tl::expected<std::string, http::Response>> hash_password(std::string password);

// 500 "Database error", after "Database error in users handler: {}" at error level.
http::Response map_users_db_error(const Error& e);

// GET and POST /api/v1/admin/users, GET, PUT and DELETE /api/v1/admin/users/:id,
// POST /api/v1/admin/users/:id/reset-password.
boost::asio::awaitable<http::Response> list_users(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> create_user(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> get_user(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> update_user(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> delete_user(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> reset_user_password(http::Request& req, AppState& state);

// GET and POST /api/v1/admin/users/:id/memberships, PUT and DELETE .../memberships/:mid,
// GET and PUT .../memberships/:mid/scopes.
boost::asio::awaitable<http::Response> list_memberships(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> create_membership(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> update_membership(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> delete_membership(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> get_membership_scopes(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> set_membership_scopes(http::Request& req, AppState& state);

}  // namespace quorindale::api
