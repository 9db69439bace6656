/*
 * Runs TOTP enrolment for a signed-in user, hands out and checks recovery codes, and lets the user
 * switch TOTP off again. setup_totp stores an encrypted secret without enabling it; confirm_totp
 * enables it once a code computed from that secret matches, and then generates the recovery codes.
 * Helpers report failure as a finished HTTP response inside tl::expected, which the handlers
 * return as it is. The user row holds the secret and the enabled flag, recovery codes are kept as
 * rows of hashes, and st.login_guards carries the spent time steps and the attempt counts from one
 * request to the next.
 */
#include "auth/two_factor.hpp"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "api/kit.hpp"
#include "api/context.hpp"
#include "auth/guards.hpp"
#include "auth/handlers.hpp"
#include "auth/queries.hpp"
#include "auth/totp.hpp"
#include "auth/log.hpp"
#include "core/password.hpp"
#include "core/secret_crypto.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "db/entity.hpp"
#include "entity/user.hpp"
#include "entity/user_recovery_code.hpp"
#include "http/extract.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::User;
using entity::UserRecoveryCode;

namespace {

// Null when no credential key is configured; the key stays owned by AppState.
const crypto::Key* key_of(const AppState& st) { return st.credential_key.get(); }

// A failed query and an id without a row are kept apart: the first is a database error, the second
// a 404. The row is a snapshot read without a lock, so handlers that write it back name just the
// columns they change.
asio::awaitable<tl::expected<User, http::Response>> load_user_for_two_factor(const db::Db& db, Uuid user_id) {
  auto found = co_await db::find_by_key<User>(db, user_id);
  if (!found) co_return tl::unexpected(map_two_factor_db_error(found.error()));
  if (!*found) co_return tl::unexpected(http::error(404, "User not found"));
  co_return std::move(**found);
}

// Selects used and unused codes alike. Callers that want the ones still valid add the used_at
// condition themselves.
db::Filter<UserRecoveryCode> select_recovery_codes_of_user(const Uuid& user_id) {
  db::Filter<UserRecoveryCode> f;
  f.eq(&UserRecoveryCode::user_id, user_id);
  return f;
}

// Twelve digits from 8 random bytes (little-endian, modulo 10^12), as "dddd-dddd-dddd".
std::optional<std::string> new_recovery_digits() {
  std::uint8_t raw[8];
  if (!crypto::fill_random(raw)) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | raw[i];
  // The remainder can be shorter than twelve digits and is filled with zeros in front: 4200017
  // becomes 000004200017. Hyphens are not added here, because the hash is taken over the bare
  // digits.
  std::string digits = std::to_string(value % 1'000'000'000'000ULL);
  return std::string(12 - digits.size(), '0') + digits;
}

// The caller, its row and the password its body gives: the inputs of disable and regenerate.
struct PasswordRequest {
  AuthContext ctx;
  User user;
  std::string password;
};

// Token and body are checked before the database is asked for the row. Regeneration uses the same
// body type as disabling, since both send just a password.
asio::awaitable<tl::expected<PasswordRequest, http::Response>> password_request(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return tl::unexpected(rejection(ctx.error()));
  auto body = http::json_body<DisableTotpRequest>(req.header("content-type"), req.body);
  if (!body) co_return tl::unexpected(rejection(body.error()));
  auto user = co_await load_user_for_two_factor(st.db, ctx->user_id);
  if (!user) co_return tl::unexpected(std::move(user.error()));
  co_return PasswordRequest{std::move(*ctx), std::move(*user), std::move(body->password)};
}

// The password against the caller's stored hash: 401 "Invalid password", or 500 for a stored
// text that is no PHC string; 429 while the account's failed checks refuse it.
asio::awaitable<tl::expected<void, http::Response>> verify_account_password(AppState& st, const PasswordRequest& r) {
  // The owner's own parallel requests wait for each other's verdicts rather than being refused.
  auto attempt = co_await admit_after_verdicts(st.login_guards->account_checks, r.user.id.to_string());
  if (!attempt->admitted()) co_return tl::unexpected(too_many_account_checks(*attempt));
  // Both texts are copied because the check consumes its arguments, while the caller goes on using
  // r, as disable_totp does when it writes the user row.
  std::string given = r.password;
  std::string phc = r.user.password_hash;
  auto verified = co_await verify_password_blocking(std::move(given), std::move(phc));
  // A check that could not be carried out is no verdict on the password, so neither failed() nor
  // passed() is called here.
  if (!verified) co_return tl::unexpected(http::error(500, verified.error().message));
  if (!*verified) {
    attempt->failed();
    co_return tl::unexpected(http::error(401, "Invalid password"));
  }
  attempt->passed();
  co_return tl::expected<void, http::Response>{};
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(now_utc().time_since_epoch()).count();
}

}  // namespace

http::Response map_two_factor_db_error(const Error& e) {
  return database_failure(kTwoFactorLogTarget, "Database error in 2FA handler", e);
}

// With a key, a decryption failure ends in 500; the stored text is then not tried as base32.
// Without a key the stored text is itself read as base32. The result must have at least 16 bytes:
// a text of 24 characters decodes to 15 and is refused with "got 120 bits", while the 20 bytes
// made by setup_totp pass.
tl::expected<crypto::Bytes, http::Response> build_totp_for_user(const crypto::Key* credential_key,
                                                                std::string_view stored_secret) {
  std::string plain(stored_secret);
  if (credential_key) {
    auto decrypted = secret_crypto::decrypt_secret(stored_secret, *credential_key);
    if (!decrypted) return tl::unexpected(http::error(500, decrypted.error().message));
    plain = std::move(*decrypted);
  }
  auto secret = totp::base32_decode(plain);
  if (!secret) return tl::unexpected(http::error(500, "Could not decode base32 secret."));
  if (secret->size() < totp::kMinSecretBytes) {
    return tl::unexpected(http::error(
        500, "The length of the shared secret MUST be at least 128 bits, got " + std::to_string(secret->size() * 8) +
                 " bits"));
  }
  return std::move(*secret);
}

// Three outcomes must be told apart: an error response when the stored secret is unusable, an
// empty optional when the code does not match, and the matched step. The step is not spent here; a
// caller has to pass it to claim_totp_step before accepting the code.
tl::expected<std::optional<std::int64_t>, http::Response> verify_totp_code(const crypto::Key* credential_key,
                                                                           std::string_view stored_secret,
                                                                           std::string_view code) {
  auto secret = build_totp_for_user(credential_key, stored_secret);
  if (!secret) return tl::unexpected(std::move(secret.error()));
  return totp::matching_step(*secret, code, unix_seconds_now());
}

// False means the code must be refused although it matched. Once step 100 has been accepted, 100
// and 99 are refused and 101 passes.
bool claim_totp_step(AppState& st, Uuid user_id, std::int64_t step) {
  return st.login_guards->totp_steps.raise(user_id, step);
}

asio::awaitable<tl::expected<std::vector<std::string>, http::Response>> generate_recovery_codes(const db::Db& db,
                                                                                               Uuid user_id) {
  // The codes are hashed before the transaction, which then holds its connection only for the
  // replacement itself: the earlier set goes and the new one comes in one step, and of two
  // regenerations at once the stored set is one of them whole, never a mix of both.
  const Timestamp now = now_utc();
  // Entry i of rows holds the hash of entry i of codes. The plain codes are returned only after
  // the replacement has succeeded, so a caller is not given codes that were not stored.
  std::vector<std::string> codes;
  std::vector<UserRecoveryCode> rows;
  for (std::size_t i = 0; i < kRecoveryCodeCount; ++i) {
    auto digits = new_recovery_digits();
    if (!digits) co_return tl::unexpected(http::error(500, "random generator unavailable"));
    std::string plain = *digits;
    auto hashed = co_await password::hash_password_async(std::move(plain));
    if (!hashed) co_return tl::unexpected(http::error(500, hashed.error().message));
    // The empty used_at marks the code as unused, and verify_recovery_code selects on it.
    rows.push_back(UserRecoveryCode{Uuid::random(), user_id, std::move(*hashed), std::nullopt, now});
    // Hyphens exist in the shown form only: 000004200017 is handed out as 0000-0420-0017, while
    // the hash covers the twelve digits.
    codes.push_back(digits->substr(0, 4) + "-" + digits->substr(4, 4) + "-" + digits->substr(8, 4));
  }
  // The lambda refers to rows and user_id by reference. That holds because the transaction is
  // awaited here, which keeps this frame alive until it has ended.
  auto replaced = co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<bool>> {
    // The lock order of db/pool.hpp: the set, the user, the codes.
    auto locked = co_await db::lock_object(tx, kRecoveryCodesLockSpace, user_id);
    if (!locked) co_return fail(locked.error());
    db::Filter<entity::User> the_user;
    the_user.eq(&entity::User::id, user_id);
    auto held = co_await db::lock_rows(tx, the_user);
    if (!held) co_return fail(held.error());
    // The account can vanish while the codes are being hashed. Returning false here, before
    // anything is deleted or inserted, becomes the 404 below.
    if (held->empty()) co_return false;
    const auto earlier = select_recovery_codes_of_user(user_id);
    auto cleared = co_await db::delete_where(tx, earlier);
    if (!cleared) co_return fail(cleared.error());
    auto inserted = co_await db::insert_many(tx, rows);
    if (!inserted) co_return fail(inserted.error());
    co_return true;
  });
  if (!replaced) co_return tl::unexpected(map_two_factor_db_error(replaced.error()));
  if (!*replaced) co_return tl::unexpected(http::error(404, "User not found"));  // deleted meanwhile
  co_return codes;
}

// Each stored hash needs a verification of its own, so the unused codes are tried one after
// another. A wrong code against a fresh set costs eight verifications; with no unused code left
// the answer is false at once. Counting failed attempts is left to the caller.
asio::awaitable<tl::expected<bool, http::Response>> verify_recovery_code(const db::Db& db, Uuid user_id,
                                                                        std::string code) {
  auto filter = select_recovery_codes_of_user(user_id);
  filter.is_null(&UserRecoveryCode::used_at);
  auto rows = co_await db::select_all(db, filter);
  if (!rows) co_return tl::unexpected(map_two_factor_db_error(rows.error()));
  std::string normalized;
  // Hyphens may be missing or stand anywhere, so 0000-0420-0017 and 000004200017 are the same
  // code. Other characters are kept, and a space therefore makes the code fail.
  for (char c : code) {
    if (c != '-') normalized += c;
  }
  for (const auto& row : *rows) {
    // Fresh copies are made in each round because the verification consumes them.
    std::string attempt = normalized;
    std::string phc = row.code_hash;
    auto verified = co_await password::verify_password_async(std::move(attempt), std::move(phc));
    if (!verified) co_return tl::unexpected(http::error(500, verified.error().message));
    if (!*verified) continue;
    db::Params params;
    params.add(now_utc());
    params.add(row.id);
    // The condition on used_at is repeated because the rows were read without a lock. Two requests
    // may both verify the same code, but only the first update changes a row; the other sees zero
    // rows and returns false, which keeps the code single-use.
    auto marked = co_await db::execute(
        db, R"(UPDATE "user_recovery_codes" SET "used_at" = $1 WHERE "id" = $2 AND "used_at" IS NULL)", params);
    if (!marked) co_return tl::unexpected(map_two_factor_db_error(marked.error()));
    co_return *marked > 0;
  }
  co_return false;
}

asio::awaitable<http::Response> two_factor_status(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto user = co_await load_user_for_two_factor(st.db, ctx->user_id);
  if (!user) co_return std::move(user.error());
  const auto own_passkeys = db::select_passkeys_of_user(ctx->user_id);
  auto passkeys = co_await db::count(st.db, own_passkeys);
  if (!passkeys) co_return map_two_factor_db_error(passkeys.error());
  auto unused = select_recovery_codes_of_user(ctx->user_id);
  // The same condition as in verify_recovery_code, so the count is of codes that would still be
  // tried.
  unused.is_null(&UserRecoveryCode::used_at);
  auto remaining = co_await db::count(st.db, unused);
  if (!remaining) co_return map_two_factor_db_error(remaining.error());
  co_return http::json(200, json::write(TwoFactorStatusResponse{user->totp_enabled, *passkeys, *remaining}));
}

// Leaves totp_enabled as it is, so logins do not yet depend on the new secret. A second call
// before confirmation replaces the first secret, and a QR code shown earlier no longer matches.
// Once TOTP is enabled the 409 protects the secret in use.
asio::awaitable<http::Response> setup_totp(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto user = co_await load_user_for_two_factor(st.db, ctx->user_id);
  if (!user) co_return std::move(user.error());
  if (user->totp_enabled) co_return http::error(409, "TOTP already enabled");

  // The 20 bytes are 160 bits, which divide evenly into 32 base32 characters.
  auto secret = crypto::random_bytes(totp::kSecretBytes);
  if (!secret) co_return http::error(500, secret.error().message);
  const std::string base32 = totp::base32_encode(*secret);
  auto uri = totp::key_uri(user->username, base32);
  if (!uri) co_return http::error(500, uri.error().message);
  auto png = totp::qr_png(*uri);
  if (!png) co_return http::error(500, png.error().message);
  if (!st.credential_key) {
    co_return http::error(400, "auth.jwt_secret must be configured to store two-factor secrets");
  }
  // The client receives the plain base32 text, the row only its encrypted form. The check above
  // refuses the request rather than store the secret unencrypted.
  auto stored = secret_crypto::encrypt_secret(base32, *st.credential_key);
  if (!stored) co_return http::error(500, stored.error().message);

  User change = *user;
  change.totp_secret = std::move(*stored);
  change.updated_at = now_utc();
  // Naming the columns keeps the rest of the snapshot from overwriting what another request
  // changed since it was read.
  const auto columns = db::columns(&User::totp_secret, &User::updated_at);
  auto written = co_await db::update(st.db, change, columns);
  if (!written) co_return map_two_factor_db_error(written.error());
  TotpSetupResponse answer{base32, "data:image/png;base64," + crypto::base64_encode(crypto::as_bytes(*png))};
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> confirm_totp(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto body = http::json_body<TotpConfirmRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto user = co_await load_user_for_two_factor(st.db, ctx->user_id);
  if (!user) co_return std::move(user.error());
  if (user->totp_enabled) co_return http::error(409, "TOTP already enabled");
  if (!user->totp_secret) co_return http::error(400, "Call /totp/setup first");

  // The same guard and key as in verify_account_password, so wrong codes and wrong passwords count
  // against the account together.
  CountedAttempt attempt(st.login_guards->account_checks, user->id.to_string());
  if (!attempt.admitted()) co_return too_many_account_checks(attempt);
  auto step = verify_totp_code(key_of(st), *user->totp_secret, body->code);
  if (!step) co_return std::move(step.error());
  // The step that proved the authenticator cannot complete a login afterwards.
  if (!*step || !claim_totp_step(st, user->id, **step)) {
    // A code that does not match and a step already spent end alike: both count as a failure and
    // both get the same 401, which does not tell them apart.
    attempt.failed();
    co_return http::error(401, "Invalid TOTP code");
  }
  // A right code proves the authenticator, not the password: the account's failed password checks
  // stay counted.
  attempt.passed_alone();

  User change = *user;
  change.totp_enabled = true;
  change.updated_at = now_utc();
  const auto columns = db::columns(&User::totp_enabled, &User::updated_at);
  auto written = co_await db::update(st.db, change, columns);
  if (!written) co_return map_two_factor_db_error(written.error());
  // The answer to this request is the one chance to show these codes, as the table keeps only
  // their hashes.
  auto codes = co_await generate_recovery_codes(st.db, user->id);
  if (!codes) co_return std::move(codes.error());
  auth_log(AuthLog::two_factor)->info("User '{}' enabled TOTP", text::log_client(ctx->username));
  co_return http::json(200, json::write(RecoveryCodesResponse{std::move(*codes)}));
}

// Asks for the password although the caller already has a token, and changes nothing until it is
// verified. totp_enabled is not tested, so a secret that was set up but not confirmed can be
// dropped this way too.
asio::awaitable<http::Response> disable_totp(http::Request& req, AppState& st) {
  auto r = co_await password_request(req, st);
  if (!r) co_return std::move(r.error());
  auto checked = co_await verify_account_password(st, *r);
  if (!checked) co_return std::move(checked.error());

  User change = r->user;
  change.totp_secret = std::nullopt;
  change.totp_enabled = false;
  change.updated_at = now_utc();
  const auto columns = db::columns(&User::totp_secret, &User::totp_enabled, &User::updated_at);
  auto written = co_await db::update(st.db, change, columns);
  if (!written) co_return map_two_factor_db_error(written.error());
  // The filter has no used_at condition, so spent codes are removed along with the unused ones.
  const auto codes_of_user = select_recovery_codes_of_user(r->user.id);
  auto cleared = co_await db::delete_where(st.db, codes_of_user);
  if (!cleared) co_return map_two_factor_db_error(cleared.error());
  auth_log(AuthLog::two_factor)->info("User '{}' disabled TOTP", text::log_client(r->ctx.username));
  co_return http::empty(204);
}

asio::awaitable<http::Response> regenerate_recovery_codes(http::Request& req, AppState& st) {
  auto r = co_await password_request(req, st);
  if (!r) co_return std::move(r.error());
  // Tested before the password, so a user without TOTP gets this answer without a hash
  // verification or a counted attempt.
  if (!r->user.totp_enabled) co_return http::error(400, "2FA not enabled");
  auto checked = co_await verify_account_password(st, *r);
  if (!checked) co_return std::move(checked.error());
  // The earlier codes stop working with this replacement, including those that were still unused.
  auto codes = co_await generate_recovery_codes(st.db, r->user.id);
  if (!codes) co_return std::move(codes.error());
  auth_log(AuthLog::two_factor)->info("User '{}' regenerated recovery codes", text::log_client(r->ctx.username));
  co_return http::json(200, json::write(RecoveryCodesResponse{std::move(*codes)}));
}

}  // namespace quorindale::api
