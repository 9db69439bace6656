/*
 * Turns WebAuthn results into stored passkey rows and back: a finished registration is serialised
 * to text and inserted, and both start steps read those rows again through load_user_passkeys,
 * registration to exclude known credentials and login to build its challenge. A start must come
 * before its finish, which needs the state cached under the user's id. The route handlers take the
 * caller from the request's authentication context, while the two authentication coroutines are
 * given a user id and leave issuing a token to their caller. Without a relying party in the app
 * state the ceremonies answer 503, yet the list and deletion go on working.
 */
#include "auth/passkeys.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "api/kit.hpp"
#include "state/config.hpp"
#include "api/context.hpp"
#include "auth/queries.hpp"
#include "auth/log.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "db/entity.hpp"
#include "entity/user_passkey.hpp"
#include "http/extract.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::UserPasskey;

namespace {

// The start and finish of both ceremonies return this before they touch a ceremony cache or the
// database.
http::Response not_configured() { return http::error(503, "Passkeys not configured"); }

// The raw bytes of the account's id serve as the user handle, so it is the same at every
// registration of one account and carries no user name.
webauthn::Bytes user_handle(const Uuid& id) { return webauthn::Bytes(id.bytes.begin(), id.bytes.end()); }

// RFC 3339 in UTC with the offset written as +00:00.
std::string passkey_time(Timestamp t) {
  // Only a closing Z is replaced, so a time ending in 10:00:00Z ends in 10:00:00+00:00 instead;
  // empty text or another ending passes unchanged.
  std::string text = format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// What a client sees of a stored passkey; the credential id, the serialised record, the counter
// and the owner stay out of it.
struct PasskeyResponse {
  Uuid id;
  std::string label;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(PasskeyResponse, (), (id, label, created_at))

PasskeyResponse serialize_passkey_response(const UserPasskey& row) {
  return PasskeyResponse{row.id, row.label, passkey_time(row.created_at)};
}

}  // namespace

// Registration and login get separate caches with the same limits, 1000 entries and 300 s, so a
// user can have one ceremony of each kind pending under the same id.
std::shared_ptr<PasskeyRegistrationCache> build_passkey_registration_cache(PasskeyRegistrationCache::Now now) {
  return std::make_shared<PasskeyRegistrationCache>(kCeremonyCacheCapacity, kCeremonyTtl, std::move(now));
}

std::shared_ptr<PasskeyAuthenticationCache> build_passkey_authentication_cache(PasskeyAuthenticationCache::Now now) {
  return std::make_shared<PasskeyAuthenticationCache>(kCeremonyCacheCapacity, kCeremonyTtl, std::move(now));
}

std::shared_ptr<const webauthn::RelyingParty> build_webauthn_relying_party(const config::Config& config) {
  // The section, the relying party id and the origin must all be set; with one of them absent
  // passkeys are off and nothing is logged.
  if (!config.auth || !config.auth->webauthn_rp_id || !config.auth->webauthn_rp_origin) return nullptr;
  auto log = logging::logger("quorindale_server");
  auto rp = webauthn::build_relying_party(*config.auth->webauthn_rp_id, *config.auth->webauthn_rp_origin);
  if (!rp) {
    // The failing stage only picks the log text. Either way the result is null, as when nothing is
    // configured, so bad settings turn passkeys off without an error for the caller to handle.
    if (rp.error().stage == webauthn::BuildStage::Origin) {
      log->error("Invalid webauthn_rp_origin: {}", rp.error().message);
    } else {
      log->error("WebAuthn config error: {}", rp.error().message);
    }
    return nullptr;
  }
  // The id is logged before the next line moves the relying party out of rp.
  log->info("WebAuthn/Passkeys enabled (rp_id={})", text::log_safe(rp->id));
  return std::make_shared<const webauthn::RelyingParty>(std::move(*rp));
}

http::Response map_passkeys_db_error(const Error& e) {
  return database_failure(kPasskeysLogTarget, "Database error in passkeys handler", e);
}

asio::awaitable<tl::expected<std::vector<webauthn::Passkey>, http::Response>> load_user_passkeys(const db::Db& db,
                                                                                               Uuid user_id) {
  const auto of_user = db::select_passkeys_of_user(user_id);
  auto rows = co_await db::select_all(db, of_user);
  if (!rows) co_return tl::unexpected(map_passkeys_db_error(rows.error()));
  std::vector<webauthn::Passkey> out;
  for (const auto& row : *rows) {
    // The column holds the text that passkey_register_finish wrote with passkey_to_text, the whole
    // passkey and not just a key, so it is checked as UTF-8 and then parsed.
    std::string_view text = crypto::as_text(row.public_key_der);
    // One unreadable row stops both start steps for this user. The list and the deletion do not
    // decode this column, so such a row can still be found and removed.
    if (auto bad = utf8::validate(text)) {
      co_return tl::unexpected(http::error(500, "Invalid passkey data: " + utf8::describe(*bad)));
    }
    auto passkey = webauthn::passkey_from_text(text);
    if (!passkey) co_return tl::unexpected(http::error(500, "Passkey deserialize: " + passkey.error().message));
    out.push_back(std::move(*passkey));
  }
  co_return out;
}

asio::awaitable<tl::expected<std::string, http::Response>> passkey_authentication_start(AppState& st, Uuid user_id) {
  if (!st.webauthn) co_return tl::unexpected(not_configured());
  auto passkeys = co_await load_user_passkeys(st.db, user_id);
  if (!passkeys) co_return tl::unexpected(std::move(passkeys.error()));
  // A challenge has to name credentials to answer it, so a user without passkeys gets a 400 and no
  // ceremony is cached.
  if (passkeys->empty()) co_return tl::unexpected(http::error(400, "No passkeys registered"));
  // The passkeys move into the ceremony state, so the finish verifies against the credentials as
  // they stand now and has to ask the database again for later changes.
  auto started = webauthn::start_authentication(*st.webauthn, std::move(*passkeys));
  std::string options = webauthn::write_sorted(started.options);
  st.passkey_authentication_states->insert(
      user_id, std::make_shared<const PendingAuthentication>(PendingAuthentication{user_id, std::move(started.state)}));
  co_return options;
}

asio::awaitable<tl::expected<webauthn::AuthenticationResult, http::Response>> passkey_authentication_finish(
    AppState& st, Uuid user_id, const webauthn::PublicKeyCredential& credential) {
  if (!st.webauthn) co_return tl::unexpected(not_configured());
  // Taking the entry out before verification makes a challenge good for one attempt: after a
  // failed assertion the user must start again, and a repeated request finds nothing pending.
  auto pending = st.passkey_authentication_states->take(user_id);
  if (!pending) co_return tl::unexpected(http::error(400, "No pending authentication"));
  // For refusals that concern the passkey itself: the reason goes to the log and into the 401.
  // Database failures use map_passkeys_db_error instead.
  auto refused = [](const std::string& why) {
    auth_log(AuthLog::passkeys)->error("WebAuthn auth finish: {}", why);
    return tl::unexpected(http::error(401, "Authentication failed: " + why));
  };
  auto result = webauthn::finish_authentication(*st.webauthn, credential, (*pending)->state);
  if (!result) co_return refused(result.error().message);

  // The passkey must still be registered to this user: one deleted since the start no longer counts.
  const std::string credential_id = crypto::base64url_encode(result->cred_id);
  db::Filter<UserPasskey> by_credential;
  by_credential.eq(&UserPasskey::credential_id, credential_id);
  auto row = co_await db::select_one(st.db, by_credential);
  if (!row) co_return tl::unexpected(map_passkeys_db_error(row.error()));
  // The lookup goes by credential id alone, so the owner is compared here; a deleted row and a row
  // of another account get the same answer.
  if (!*row || (*row)->user_id != user_id) co_return refused("passkey is no longer registered");
  // A counter that does not move on may belong to a cloned authenticator; one that stays 0 is an
  // authenticator without a counter. The last one seen is the stored column, or the one the
  // authenticator reported at registration when no login has happened since.
  std::uint32_t stored = static_cast<std::uint32_t>((*row)->counter);
  // The column is 0 after registration, while the cached record keeps the counter reported then.
  // With column 0 and record 7 the larger value, 7, counts; once a login has stored 12, it is 12.
  for (const auto& p : (*pending)->state.credentials) {
    if (p.cred_id == result->cred_id) stored = std::max(stored, p.counter);
  }
  // With 7 stored, a reported 8 passes, while 7, 6 and a fall back to 0 are refused. With 0 stored
  // and 0 reported the first half is false and the login goes on.
  if ((result->counter != 0 || stored != 0) && result->counter <= stored) {
    co_return refused("signature counter did not increase");
  }
  UserPasskey change = **row;
  // The unsigned counter is kept as a signed value, and the cast on reading reverses it:
  // 3000000000 is stored as -1294967296 and read back as 3000000000.
  change.counter = static_cast<std::int32_t>(result->counter);
  // Naming the one column keeps the update from writing the other values of this copy over changes
  // made since the row was read.
  const auto columns = db::columns(&UserPasskey::counter);
  auto written = co_await db::update(st.db, change, columns);
  // The row can be deleted between the lookup and this update; that is answered like a passkey
  // missing at the lookup, not as a database failure.
  if (!written && db::is_not_found(written.error())) co_return refused("passkey is no longer registered");
  if (!written) co_return tl::unexpected(map_passkeys_db_error(written.error()));
  co_return std::move(*result);
}

// Leaves the ceremony state and the label in the cache for passkey_register_finish; nothing is
// written to the database yet.
asio::awaitable<http::Response> passkey_register_start(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto body = http::json_body<RegisterStartRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  if (!st.webauthn) co_return not_configured();
  auto passkeys = co_await load_user_passkeys(st.db, ctx->user_id);
  if (!passkeys) co_return std::move(passkeys.error());
  // Credentials the account already has are sent along as exclusions, so that an authenticator
  // holding one of them is not registered a second time.
  std::vector<webauthn::Bytes> exclude;
  for (const auto& p : *passkeys) exclude.push_back(p.cred_id);
  auto started =
      webauthn::start_registration(*st.webauthn, user_handle(ctx->user_id), ctx->username, ctx->username, exclude);
  if (!started) {
    auth_log(AuthLog::passkeys)->error("WebAuthn register start: {}", started.error().message);
    co_return http::error(500, started.error().message);
  }
  // A label that is empty or only white space becomes "Passkey". The trimmed text serves the test
  // alone, so another label keeps its surrounding spaces.
  std::string label = utf8::trim(body->label).empty() ? std::string("Passkey") : std::move(body->label);
  // The label waits with the state because the finish request carries only the credential.
  st.passkey_registration_states->insert(
      ctx->user_id, std::make_shared<const PendingRegistration>(PendingRegistration{started->state, std::move(label)}));
  co_return http::json(200, std::move(started->options_json));
}

asio::awaitable<http::Response> passkey_register_finish(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto body = http::json_body<RegisterFinishRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  if (!st.webauthn) co_return not_configured();
  // From here on the entry is gone even if verification fails, so the user must start again. A
  // body that cannot be read returns earlier and leaves the entry in place.
  auto pending = st.passkey_registration_states->take(ctx->user_id);
  if (!pending) co_return http::error(400, "No pending registration");
  auto passkey = webauthn::finish_registration(*st.webauthn, body->credential, (*pending)->state);
  if (!passkey) {
    auth_log(AuthLog::passkeys)->error("WebAuthn register finish: {}", passkey.error().message);
    co_return http::error(400, "Registration failed: " + passkey.error().message);
  }
  const std::string record = webauthn::passkey_to_text(*passkey);
  UserPasskey row;
  row.credential_id = crypto::base64url_encode(passkey->cred_id);
  row.created_at = now_utc();
  row.id = Uuid::random();
  // load_user_passkeys parses exactly this text, so a change to the format must still read the
  // rows already stored.
  row.public_key_der.assign(record.begin(), record.end());
  row.user_id = ctx->user_id;
  // No login has stored a counter yet; the one reported at registration lives in the serialised
  // record.
  row.counter = 0;
  row.label = (*pending)->label;
  row.transports = std::nullopt;
  auto stored = co_await db::insert(st.db, row);
  // A credential id another account already registered is a conflict, not a fault of the store.
  if (!stored) co_return database_failure(kPasskeysLogTarget, "DB insert passkey", stored.error());
  auth_log(AuthLog::passkeys)->info("User '{}' registered passkey {}", text::log_client(ctx->username), row.id.to_string());
  co_return http::json(200, json::write(serialize_passkey_response(row)));
}

asio::awaitable<http::Response> passkey_list(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto filter = db::select_passkeys_of_user(ctx->user_id);
  // The shared filter sets no order; sorting by creation time keeps the list steady between
  // requests.
  filter.order_by(&UserPasskey::created_at);
  auto rows = co_await db::select_all(st.db, filter);
  if (!rows) co_return map_passkeys_db_error(rows.error());
  std::vector<PasskeyResponse> answer;
  for (const auto& row : *rows) answer.push_back(serialize_passkey_response(row));
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> passkey_delete(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());
  auto row = co_await db::find_by_key<UserPasskey>(st.db, *id);
  if (!row) co_return map_passkeys_db_error(row.error());
  if (!*row) co_return not_found("Passkey not found");
  // The row is read first because ownership can only be judged from it. A global administrator may
  // delete another user's passkey; for anyone else a foreign id gives 403 and an unknown one 404.
  if ((*row)->user_id != ctx->user_id && !ctx->is_global_admin) co_return http::error(403, "Forbidden");
  // A login already started keeps its cached copy of this passkey, which is why
  // passkey_authentication_finish looks the row up again.
  auto deleted = co_await db::delete_by_key(st.db, **row);
  if (!deleted) co_return map_passkeys_db_error(deleted.error());
  auth_log(AuthLog::passkeys)->info("User '{}' deleted passkey {}", text::log_client(ctx->username), id->to_string());
  co_return http::empty(204);
}

}  // namespace quorindale::api
