/*
 * Builds and checks compact HS256 tokens. Both the full and the pending kind come out of one
 * issuing function, which turns a user and a lifetime into claims, writes them as JSON, encodes
 * them and signs the text. Decoding goes the other way: it splits the token, checks the header and
 * signature, and only then reads the claims and judges expiry and audience. No state is held
 * between calls; the key and the clock come in from the caller.
 */
#include "auth/jwt.hpp"

#include "state/config.hpp"
#include "entity/user.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <optional>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "auth/log.hpp"

namespace quorindale::api {

namespace {

// ---- reading the header and the claims ---------------------------------------------------------

// The JWS algorithm names a header may carry; any other text is not a valid header.
enum class Algorithm { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };
BOOST_DESCRIBE_ENUM(Algorithm, HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA)

struct Header {
  std::optional<std::string> typ;  // read, never compared
  Algorithm alg = Algorithm::HS256;
};
BOOST_DESCRIBE_STRUCT(Header, (), (typ, alg))

// The registered claims, read leniently beside the strict claims: only `aud` matters here.
struct RegisteredClaims {
  // Kept as a raw JSON value so that any shape of `aud` can be read; is_audience then decides
  // whether it counts.
  std::optional<boost::json::value> aud;
};
BOOST_DESCRIBE_STRUCT(RegisteredClaims, (), (aud))

bool is_audience(const boost::json::value& aud) {
  // A string, or an array holding nothing but strings, counts as an audience. An empty array
  // passes the loop and counts too; a number, an object or a mixed array such as ["a", 1] does
  // not.
  if (aud.is_string()) return true;
  if (!aud.is_array()) return false;
  for (const auto& item : aud.as_array()) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

// Claims without `requires_2fa` are full tokens.
QUORINDALE_JSON_DEFAULTS(Claims, requires_2fa, jti)

namespace {

// ---- signing -----------------------------------------------------------------------------------

constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";

// Gives the signature as base64url text, not raw bytes. Issuing and decoding both call it, so the
// two sides agree on the form that is compared.
std::string signature_of(std::string_view message, std::string_view key) {
  return crypto::base64url_encode(crypto::hmac_sha256(crypto::as_bytes(key), crypto::as_bytes(message)));
}

// Writes the members by hand in a fixed order. Only the strings go through the JSON serializer,
// which adds the quotes and escapes what is inside: a username of a"b comes out as "a\"b". Numbers
// and booleans are already valid JSON as fmt prints them.
std::string claims_json(const Claims& c) {
  auto quoted = [](const std::string& s) { return boost::json::serialize(boost::json::string_view(s)); };
  return fmt::format(
      R"({{"sub":{},"username":{},"is_global_admin":{},"token_version":{},"exp":{},"iat":{},"requires_2fa":{},"jti":{}}})",
      quoted(c.sub), quoted(c.username), c.is_global_admin, c.token_version, c.exp, c.iat, c.requires_2fa,
      quoted(c.jti));
}

// The reason goes to the log only; the caller gets the same fixed text whatever went wrong.
tl::unexpected<Error> encode_failure(std::string_view why) {
  auth_log()->error("Failed to encode JWT: {}", why);
  return fail(std::string(kTokenGenerationFailed));
}

// The latest expiry a token can carry: the end of year 9999, the last date RFC 3339 can write.
constexpr std::int64_t kMaxExpirySeconds = 253402300799;

// Common path of both token kinds; they differ only in lifetime and in `requires_2fa`. The clock
// is read once, so `iat`, `exp` and the returned expiry all rest on the same instant.
Result<IssuedToken> issue(std::string_view secret, std::uint64_t lifetime_seconds, bool requires_2fa,
                          const TokenUser& user, const Clock& clock) {
  using namespace std::chrono;
  if (secret.empty()) return encode_failure("signing key is empty");
  Timestamp now = clock();
  std::int64_t now_seconds = floor<seconds>(now).time_since_epoch().count();
  // Compares the lifetime with the seconds left before the limit instead of adding first, so a
  // huge lifetime cannot overflow. With now at 253402300000, 799 seconds remain: a pending token
  // of 300 fits, an hour of 3600 is refused. The inner min keeps the difference from going
  // negative, which the cast to unsigned would turn into a huge allowance.
  if (now_seconds < 0 || lifetime_seconds > static_cast<std::uint64_t>(kMaxExpirySeconds - std::min(now_seconds, kMaxExpirySeconds))) {
    return encode_failure("expiry is out of range");
  }
  // Keeps the fraction of the second for the returned text, while the `exp` claim below is rounded
  // down, so the text can be up to a second later than the claim.
  Timestamp expiry = now + seconds(static_cast<std::int64_t>(lifetime_seconds));
  Claims claims{user.id.to_string(),
                user.username,
                user.is_global_admin,
                user.token_version,
                floor<seconds>(expiry).time_since_epoch().count(),
                now_seconds,
                requires_2fa,
                Uuid::random().to_string()};
  std::string message = crypto::base64url_encode(crypto::as_bytes(kHeaderJson));
  message += '.';
  message += crypto::base64url_encode(crypto::as_bytes(claims_json(claims)));
  // Signs the text "header.payload", so it must run before the second dot is appended.
  std::string signature = signature_of(message, secret);
  message += '.';
  message += signature;
  return IssuedToken{std::move(message), format_rfc3339_offset(expiry)};
}

}  // namespace

Result<IssuedToken> issue_access_token(std::string_view jwt_secret, std::uint64_t jwt_expiration_hours,
                                       const TokenUser& user, const Clock& clock) {
  // The limit in whole hours, 70389527. Checking against it before multiplying by 3600 keeps the
  // product from wrapping round to a small lifetime that the range check in issue would accept.
  constexpr std::uint64_t kMaxHours = static_cast<std::uint64_t>(kMaxExpirySeconds) / 3600;
  if (jwt_expiration_hours > kMaxHours) return encode_failure("expiry is out of range");
  return issue(jwt_secret, jwt_expiration_hours * 3600, false, user, clock);
}

Result<IssuedToken> issue_pending_token(std::string_view jwt_secret, const TokenUser& user, const Clock& clock) {
  return issue(jwt_secret, kPendingTokenSeconds, true, user, clock);
}

TokenUser token_user(const entity::User& user) {
  return {user.id, user.username, user.is_global_admin, user.token_version};
}

Result<IssuedToken> issue_access_token(const config::AuthConfig& auth, const entity::User& user, const Clock& clock) {
  return issue_access_token(auth.jwt_secret, auth.jwt_expiration_hours, token_user(user), clock);
}

Result<IssuedToken> issue_pending_token(const config::AuthConfig& auth, const entity::User& user, const Clock& clock) {
  return issue_pending_token(auth.jwt_secret, token_user(user), clock);
}

// Checks run in a fixed order and the first failure names the error, so a token that is both
// forged and expired is reported as InvalidSignature. The payload is not decoded until the
// signature has matched.
tl::expected<Claims, JwtError> decode_jwt_claims(std::string_view token, std::string_view key, const Clock& clock) {
  auto refuse = [](JwtErrorKind kind, std::string description) {
    return tl::unexpected<JwtError>(JwtError{kind, std::move(description)});
  };
  // An empty secret is no key: nothing verifies under it.
  if (key.empty()) return refuse(JwtErrorKind::Signature, "InvalidSignature");

  // Splits from the right: in "h.p.s" the last dot cuts off the signature and the one before it
  // separates payload from header. With "p.s" the second search finds nothing and the token is
  // Malformed. Further dots would stay in the header part.
  auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return refuse(JwtErrorKind::Malformed, "InvalidToken");
  std::string_view signature = token.substr(last_dot + 1);
  std::string_view message = token.substr(0, last_dot);
  auto mid_dot = message.rfind('.');
  if (mid_dot == std::string_view::npos) return refuse(JwtErrorKind::Malformed, "InvalidToken");
  std::string_view payload_part = message.substr(mid_dot + 1);
  std::string_view header_part = message.substr(0, mid_dot);

  auto header = crypto::base64url_decode(header_part);
  if (!header) return refuse(JwtErrorKind::Encoding, "Base64 error: " + header.error().message);
  auto head = json::read<Header>(crypto::as_text(*header));
  if (!head) return refuse(JwtErrorKind::Json, "JSON error: " + head.error().message());
  // Another known algorithm name parses and is refused here; the token's own header never chooses
  // how the signature is computed.
  if (head->alg != Algorithm::HS256) return refuse(JwtErrorKind::Algorithm, "InvalidAlgorithm");

  // Recomputes the signature over the header and payload text as received, not over a re-encoded
  // form, and compares the encoded texts.
  if (!crypto::constant_time_equal(signature_of(message, key), signature)) {
    return refuse(JwtErrorKind::Signature, "InvalidSignature");
  }

  auto payload = crypto::base64url_decode(payload_part);
  if (!payload) return refuse(JwtErrorKind::Encoding, "Base64 error: " + payload.error().message);
  auto claims = json::read<Claims>(crypto::as_text(*payload));
  if (!claims) return refuse(JwtErrorKind::Json, "JSON error: " + claims.error().message());
  // Reads the same payload a second time, since Claims has no `aud` member.
  auto registered = json::read<RegisteredClaims>(crypto::as_text(*payload));
  if (!registered) return refuse(JwtErrorKind::Json, "JSON error: " + registered.error().message());
  if (claims->exp < 0) return refuse(JwtErrorKind::MissingExp, "Missing required claim: exp");
  std::int64_t now = std::chrono::floor<std::chrono::seconds>(clock()).time_since_epoch().count();
  // With an `exp` of 1000 the token still passes at 1060 and is Expired from 1061.
  if (claims->exp < now - kExpiryLeewaySeconds) return refuse(JwtErrorKind::Expired, "ExpiredSignature");
  // No audience is expected, so a token that names one is refused whatever the name. An `aud` of
  // another shape is ignored.
  if (registered->aud && is_audience(*registered->aud)) return refuse(JwtErrorKind::Audience, "InvalidAudience");
  return *std::move(claims);
}

}  // namespace quorindale::api
