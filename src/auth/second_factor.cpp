/*
 * Completes a login that stopped after the password: the client presents its pending token with a
 * TOTP code, a recovery code or a passkey assertion and receives a full access token. Each route
 * begins with pending_caller, which verifies the token. The two completing routes also read the
 * user's row afresh, check the factor and end in complete_login. The passkey start only hands out
 * a challenge and has to come before the passkey finish. Between requests, the login guards keep
 * the count of failed codes and the passkey cache keeps the open ceremony, both by user.
 */
#include "auth/second_factor.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "api/kit.hpp"
#include "api/context.hpp"
#include "auth/guards.hpp"
#include "auth/handlers.hpp"
#include "auth/jwt.hpp"
#include "auth/layer.hpp"
#include "auth/passkeys.hpp"
#include "auth/queries.hpp"
#include "auth/two_factor.hpp"
#include "state/config.hpp"
#include "auth/log.hpp"
#include "core/text.hpp"
#include "db/entity.hpp"
#include "entity/user.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::User;

namespace {

constexpr std::size_t kVerifyBodyLimit = 4096;
constexpr std::size_t kPasskeyFinishBodyLimit = 8192;
// The space belongs to the prefix and the comparison is case-sensitive, so a header starting with
// "bearer " is answered as a missing token.
constexpr std::string_view kBearer = "Bearer ";

// An oversized body gets the same 400 "Invalid body" here as from the handlers' own size check, so
// the answer does not depend on which of the two applies.
http::BodyRule completion_rule(std::size_t limit) {
  http::BodyRule r;
  r.limit = limit;
  r.too_large_status = 400;
  r.too_large_text = "Invalid body";
  r.read_error_status = 400;
  r.read_error_prefix = "Invalid body: ";
  return r;
}

// Shared by the early check and the later admission in verify_two_factor, so both refusals look
// the same to the client.
http::Response too_many_attempts() { return http::error(401, "Too many failed attempts"); }

// The texts of a completion route for its database failures.
struct FailureTexts {
  std::string_view user_log;         // "DB error" / "DB"
  std::string_view user_answer;      // "Database error" / "DB error"
  std::string_view memberships_log;  // "Failed to load memberships" / "Memberships"
};
constexpr FailureTexts kVerifyTexts{"DB error", "Database error", "Failed to load memberships"};
constexpr FailureTexts kPasskeyTexts{"DB", "DB error", "Memberships"};

// The [auth] section and the pending token of a completion request.
struct PendingCaller {
  // Borrowed from the configuration, not owned.
  const config::AuthConfig* auth;
  PendingUser pending;
};

// The configuration comes first because it holds the secret that verifies the token; without it
// the answer is a 500 and the header is not looked at.
tl::expected<PendingCaller, http::Response> pending_caller(const http::Request& req, AppState& st) {
  const auto* auth = token_auth(*st.config);
  if (!auth) return tl::unexpected(http::error(500, std::string(kAuthNotConfigured)));
  auto pending = pending_token_user_from_header(req, auth->jwt_secret);
  if (!pending) return tl::unexpected(std::move(pending.error()));
  return PendingCaller{auth, std::move(*pending)};
}

// The pending user's row, still active and of the token's generation.
asio::awaitable<tl::expected<User, http::Response>> pending_user_row(AppState& st, const PendingUser& pending,
                                                                     const FailureTexts& texts) {
  auto found = co_await db::find_by_key<User>(st.db, pending.user_id);
  if (!found) {
    auth_log()->error("{}: {}", texts.user_log, text::log_safe(found.error().message));
    co_return tl::unexpected(http::error(500, std::string(texts.user_answer)));
  }
  if (!*found) co_return tl::unexpected(http::error(401, "User not found"));
  // store_new_password raises the row's version, so a pending token issued at version 3 is refused
  // once the row says 4. Deactivating the account has the same effect.
  if (!(*found)->is_active || (*found)->token_version != pending.token_version) {
    co_return tl::unexpected(http::error(401, "Token revoked"));
  }
  co_return std::move(**found);
}

// The full token answer once the second factor has passed. The login time was recorded with the
// password.
asio::awaitable<http::Response> complete_login(AppState& st, const config::AuthConfig& auth, const User& user,
                                               const FailureTexts& texts, std::string_view done) {
  // Loaded before the token is signed, so a database failure here leaves no token issued.
  auto memberships = co_await load_user_memberships(st.db, user.id);
  if (!memberships) {
    auth_log()->error("{}: {}", texts.memberships_log, text::log_safe(memberships.error().message));
    // The client gets the same text as for a failed user lookup; only the log tells that the
    // memberships failed.
    co_return http::error(500, std::string(texts.user_answer));
  }
  auto issued = issue_access_token(auth, user);
  if (!issued) co_return http::error(500, issued.error().message);
  auth_log()->info("User '{}' {}", text::log_safe(user.username), done);
  AuthTokenResponse answer;
  answer.token = std::move(issued->token);
  answer.expires_at = std::move(issued->expires_at);
  // A forced password reset does not stop the login here; the client is told about it in the
  // answer.
  answer.must_reset_password = user.must_reset_password;
  answer.user = user_info(user, std::move(*memberships));
  co_return token_response(answer);
}

}  // namespace

// Judges the token alone, without the database, so whether the account still exists and is active
// remains open; the completing routes settle that with pending_user_row.
tl::expected<PendingUser, http::Response> pending_token_user_from_header(const http::Request& req,
                                                                        std::string_view jwt_secret) {
  auto header = admissible_header(req, "authorization");
  if (!header || !header->starts_with(kBearer)) return tl::unexpected(http::error(401, "Missing token"));
  const std::string_view token = header->substr(kBearer.size());
  auto claims = decode_jwt_claims(token, jwt_secret);
  if (!claims) return tl::unexpected(http::error(401, "Invalid token"));
  // A full access token is turned away here, just as the API layer turns away a pending one, so
  // neither kind can stand in for the other.
  if (!claims->requires_2fa) return tl::unexpected(http::error(400, "Not a 2FA token"));
  auto id = Uuid::parse(claims->sub);
  if (!id) return tl::unexpected(http::error(401, "Invalid token"));
  return PendingUser{*id, claims->token_version};
}

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
const http::BodyRule& verify_two_factor_body_rule() {
  static const http::BodyRule rule = completion_rule(kVerifyBodyLimit);
  return rule;
}

const http::BodyRule& passkey_finish_body_rule() {
  static const http::BodyRule rule = completion_rule(kPasskeyFinishBodyLimit);
  return rule;
}

asio::awaitable<http::Response> verify_two_factor(http::Request& req, AppState& st) {
  auto caller = pending_caller(req, st);
  if (!caller) co_return std::move(caller.error());
  const config::AuthConfig* auth = caller->auth;
  const PendingUser* pending = &caller->pending;
  // Codes are counted per user, whichever pending token carries them; see CountedAttempt below.
  if (st.login_guards->second_factor.refusing(pending->user_id.to_string())) co_return too_many_attempts();
  // Read after the first guard check, so a user being refused costs no database query.
  auto user = co_await pending_user_row(st, *pending, kVerifyTexts);
  if (!user) co_return std::move(user.error());
  if (req.body.size() > kVerifyBodyLimit) co_return http::error(400, "Invalid body");
  // The content type is not examined: the body is JSON whatever it declares. A NUL, which no
  // stored text holds, makes it invalid too.
  auto body = json::read<Verify2faRequest>(req.body, json::Trailing::Reject, json::Nul::Refuse);
  if (!body) co_return http::error(400, "Invalid JSON");

  const bool recovery = body->method == "recovery_code";
  if (!recovery && body->method != "totp") co_return http::error(400, "Unknown 2FA method");
  // An enrolment that was never confirmed is no second factor.
  if (!recovery && (!user->totp_secret || !user->totp_enabled)) co_return http::error(400, "TOTP not configured");

  // The attempt is opened only after the checks of body, method and enrolment, so their 400
  // answers are not counted as failures. Admission is asked again because the guard may have
  // started to refuse while the user's row was awaited.
  CountedAttempt attempt(st.login_guards->second_factor, user->id.to_string());
  if (!attempt.admitted()) co_return too_many_attempts();
  bool passed = false;
  if (recovery) {
    auto matched = co_await verify_recovery_code(st.db, user->id, std::move(body->code));
    // An error response leaves without marking the attempt failed or passed, since there is no
    // verdict on the code; the TOTP branch does the same.
    if (!matched) co_return std::move(matched.error());
    passed = *matched;
  } else {
    auto step = verify_totp_code(st.credential_key.get(), *user->totp_secret, body->code);
    if (!step) co_return std::move(step.error());
    // A matching code yields its time step, which must then be claimed for this user; if the claim
    // is turned down, the code is answered and counted like a wrong one. The short circuit keeps a
    // code that does not match from claiming a step.
    passed = *step && claim_totp_step(st, user->id, **step);
  }
  if (!passed) {
    attempt.failed();
    co_return http::error(401, "Invalid 2FA code");
  }
  // Marked before complete_login, so a later failure to load memberships or sign the token does
  // not count as a wrong code.
  attempt.passed();
  co_return co_await complete_login(st, *auth, *user, kVerifyTexts, "completed 2FA");
}

// The user's row is not read here; finish_passkey_two_factor checks the active flag and the token
// version before it accepts an assertion.
asio::awaitable<http::Response> start_passkey_two_factor(http::Request& req, AppState& st) {
  auto caller = pending_caller(req, st);
  if (!caller) co_return std::move(caller.error());
  const PendingUser* pending = &caller->pending;
  auto options = co_await passkey_authentication_start(st, pending->user_id);
  if (!options) co_return std::move(options.error());
  co_return http::json(200, std::move(*options));
}

asio::awaitable<http::Response> finish_passkey_two_factor(http::Request& req, AppState& st) {
  auto caller = pending_caller(req, st);
  if (!caller) co_return std::move(caller.error());
  const config::AuthConfig* auth = caller->auth;
  const PendingUser* pending = &caller->pending;
  // Size, JSON and the user's row are all checked before passkey_authentication_finish, which uses
  // up the cached ceremony. A request refused by these checks leaves the challenge pending.
  if (req.body.size() > kPasskeyFinishBodyLimit) co_return http::error(400, "Invalid body");
  auto body = json::read<AuthFinishRequest>(req.body, json::Trailing::Reject, json::Nul::Refuse);
  if (!body) co_return http::error(400, "Invalid JSON");
  auto user = co_await pending_user_row(st, *pending, kPasskeyTexts);
  if (!user) co_return std::move(user.error());
  // An assertion is a signature, not a guess at a short code: failures are not counted, and a
  // user whose codes are refused for a while can still complete with a passkey.
  auto verified = co_await passkey_authentication_finish(st, user->id, body->credential);
  if (!verified) co_return std::move(verified.error());
  // By now the ceremony is used up and the new counter stored, so if building the answer fails,
  // the client has to begin again with a new challenge.
  co_return co_await complete_login(st, *auth, *user, kPasskeyTexts, "completed passkey 2FA");
}

}  // namespace quorindale::api
