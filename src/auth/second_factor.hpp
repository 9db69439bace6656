#pragma once
// The completion of a login that owes a second factor: the pending token (requires_2fa, 300 s) is
// exchanged for a full token by a TOTP code or a recovery code, or by a passkey assertion. A user's
// failed codes are counted across all their pending tokens: after a few within a window, codes for
// that user are refused until the window closes.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "core/uuid.hpp"
#include "http/message.hpp"

namespace quorindale::api {

struct Verify2faRequest {
  std::string method;  // "totp" or "recovery_code"
  std::string code;
};
BOOST_DESCRIBE_STRUCT(Verify2faRequest, (), (method, code))

struct PendingUser {
  Uuid user_id;
  std::int32_t token_version = 0;
};

// The pending token of the Authorization header: 401 "Missing token" or "Invalid token", 400 "Not a
// 2FA token". Reads no database.
tl::expected<PendingUser, http::Response> pending_token_user_from_header(const http::Request& req,
                                                                        std::string_view jwt_secret);

// The body rules of the two completion routes: 4096 and 8192 bytes, refused as 400 "Invalid body".
const http::BodyRule& verify_two_factor_body_rule();
const http::BodyRule& passkey_finish_body_rule();

// POST /api/v1/auth/2fa/verify, /api/v1/auth/passkey/auth/start and /finish (public).
boost::asio::awaitable<http::Response> verify_two_factor(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> start_passkey_two_factor(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> finish_passkey_two_factor(http::Request& req, AppState& state);

}  // namespace quorindale::api
