#pragma once
// Authentication of user requests: the layer in front of every user route (a bearer access token of
// an active user, or the deprecated administrative key), and the same token check for the two
// WebSocket streams, whose token travels in the query string instead of a header.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/context.hpp"
#include "state/app_state.hpp"
#include "state/config.hpp"
#include "core/result.hpp"
#include "http/message.hpp"

namespace quorindale::api {

inline constexpr std::string_view kAuthNotConfigured = "Authentication not configured";

// The [auth] section when tokens can be signed and verified with it; an empty jwt_secret counts as
// no section, so no token is ever issued or accepted under an empty key.
const config::AuthConfig* token_auth(const config::Config& config);

// A header value counts only when made of visible ASCII and tabs; anything else reads as absent.
std::optional<std::string_view> admissible_header(const http::Request& req, std::string_view name);

// Why a token that decoded, or failed to, does not open the API. The layer answers each with a
// bare status, the stream check with a text.
namespace token_refusal {
struct Invalid {
  std::string description;  // from decode_jwt_claims; never the token itself
};
struct BadSubject {};
struct UserLookupFailed {
  Error error;
};
struct UnknownUser {};
struct Inactive {};
struct StaleVersion {};
struct Pending {};
struct MembershipsFailed {
  Error error;
};
}  // namespace token_refusal

using TokenRefusal =
    std::variant<token_refusal::Invalid, token_refusal::BadSubject, token_refusal::UserLookupFailed,
                 token_refusal::UnknownUser, token_refusal::Inactive, token_refusal::StaleVersion,
                 token_refusal::Pending, token_refusal::MembershipsFailed>;

// The checks every reader of a full token applies, in order: signature and expiry, `sub` as a UUID,
// the user's row (present, active, same token_version), not a pending token, then the memberships
// through the 30 s cache. Name and administrator flag come from the row, never from the token.
boost::asio::awaitable<tl::expected<AuthContext, TokenRefusal>> authenticate_token(AppState& state,
                                                                                  const config::AuthConfig& auth,
                                                                                  std::string token);

// The layer of the user router. On success the AuthContext is in req.extensions and the handler's
// answer is returned unchanged; every refusal is a bare status with an empty body.
boost::asio::awaitable<http::Response> jwt_auth_middleware(AppState& state, http::Request& req,
                                                           const http::Handler& next);

// The token check of the stream routes: `token` exactly as the query reader decoded it. Refusals
// are error replies with a text (nothing is logged, the token never appears in them).
boost::asio::awaitable<tl::expected<AuthContext, http::Response>> authenticate_query_token(AppState& state,
                                                                                          std::string token);

}  // namespace quorindale::api
