#pragma once
// Access tokens: compact HS256 JSON Web Tokens signed with the bytes of `auth.jwt_secret`.
// A full token opens the API for `jwt_expiration_hours`; a pending token (requires_2fa) lives five
// minutes and only completes a login's second factor. Nothing about a token is kept on the server;
// each carries a random id (`jti`) of its own.
// An empty secret never signs or verifies anything.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe.hpp>
#include <tl/expected.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::config {
struct AuthConfig;
}
namespace quorindale::entity {
struct User;
}

namespace quorindale::api {

// The log target of every part of authentication: tokens, the layer, login and the password change.
inline constexpr std::string_view kAuthLogTarget = "quorindale_server::api::jwt_auth";

// The token payload, in the order its members are written.
struct Claims {
  std::string sub;  // the user's id, hyphenated lower case
  std::string username;
  bool is_global_admin = false;
  std::int32_t token_version = 0;
  std::int64_t exp = 0;  // whole seconds since the epoch
  std::int64_t iat = 0;
  bool requires_2fa = false;
  // A random id of its own, so that no two tokens are alike (tokens issued in one second for one
  // user would be otherwise). Tokens issued without one still read, with it empty.
  std::string jti;
};
BOOST_DESCRIBE_STRUCT(Claims, (), (sub, username, is_global_admin, token_version, exp, iat, requires_2fa, jti))

// What a token says about its user, copied from the user's row at the time of issue.
struct TokenUser {
  Uuid id;
  std::string username;
  bool is_global_admin = false;
  std::int32_t token_version = 0;
};

struct IssuedToken {
  std::string token;
  // The expiry with its fraction, RFC 3339 in UTC written with "+00:00".
  std::string expires_at;
};

inline constexpr std::int64_t kPendingTokenSeconds = 300;
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;
inline constexpr std::string_view kTokenGenerationFailed = "Token generation failed";

// Full token. Fails with kTokenGenerationFailed (after logging "Failed to encode JWT: {}") when the
// secret is empty or the expiry cannot be represented.
Result<IssuedToken> issue_access_token(std::string_view jwt_secret, std::uint64_t jwt_expiration_hours,
                                       const TokenUser& user, const Clock& clock = now_utc);
// Pending token: 300 seconds, requires_2fa true; otherwise as issue_access_token.
Result<IssuedToken> issue_pending_token(std::string_view jwt_secret, const TokenUser& user,
                                        const Clock& clock = now_utc);

// The same, from the [auth] settings and the user's row.
TokenUser token_user(const entity::User& user);
Result<IssuedToken> issue_access_token(const config::AuthConfig& auth, const entity::User& user,
                                       const Clock& clock = now_utc);
Result<IssuedToken> issue_pending_token(const config::AuthConfig& auth, const entity::User& user,
                                        const Clock& clock = now_utc);

enum class JwtErrorKind { Malformed, Encoding, Json, Algorithm, Signature, MissingExp, Expired, Audience };

struct JwtError {
  JwtErrorKind kind;
  // "InvalidToken", "Base64 error: {}", "JSON error: {}", "InvalidAlgorithm", "InvalidSignature",
  // "Missing required claim: exp", "ExpiredSignature", "InvalidAudience". Never contains the token.
  std::string description;
};

// Validates `token` exactly as received (no trimming) against `key`: structure, algorithm (HS256
// only), signature (constant-time), strict claims, expiry with 60 s leeway, no audience.
tl::expected<Claims, JwtError> decode_jwt_claims(std::string_view token, std::string_view key,
                                                 const Clock& clock = now_utc);

}  // namespace quorindale::api
