// The CrowdSec server records: list, create, update, delete and the connection test. They hold a
// local-API address with its machine login and the way cscli is reached, so every one of these
// routes is for global administrators; the machine password never leaves the server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "api/kit.hpp"
#include "db/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/secret_crypto.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crowdsec/crowdsec.hpp"
#include "crowdsec/handlers.hpp"
#include "crowdsec/handlers_kit.hpp"
#include "crowdsec/route_queries.hpp"
#include "http/extract.hpp"

namespace quorindale::crowdsec {

namespace asio = boost::asio;
using entity::CrowdsecServer;

// ---- records ----------------------------------------------------------------------------------------

struct CrowdSecServerView {
  // The row's machine password has no member in this view, so an answer built from it cannot carry
  // one, not even in encrypted form.
  Uuid id;
  std::string name;
  std::string lapi_url;
  std::string machine_id;
  bool verify_tls = true;
  std::optional<std::string> ssh_host;
  std::int32_t ssh_port = 22;
  std::optional<std::string> ssh_username;
  bool enabled = true;
  std::string cscli_mode;
  std::string cscli_path;
  Timestamp created_at;
  Timestamp updated_at;
};
// Reflection sees only the members listed here. One added to the struct but not to this list stays
// invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(CrowdSecServerView, (), (id, name, lapi_url, machine_id, verify_tls, ssh_host, ssh_port,
                                               ssh_username, enabled, cscli_mode, cscli_path, created_at, updated_at))

// cscli is run by absolute path only: a bare name would be whatever the search path finds first.
inline constexpr std::string_view kDefaultCscliPath = "/usr/bin/cscli";

// There is no enabled member here, because a new record starts enabled whatever the request says.
// Members listed in the defaults macro below keep their initialisers when the key is absent.
struct CreateCrowdSecServer {
  std::string name;
  std::string lapi_url;
  std::string machine_id;
  std::string machine_password;
  bool verify_tls = true;
  // Optional members start out empty, so they need no entry in the list of defaults.
  std::optional<std::string> ssh_host;
  std::int32_t ssh_port = 22;
  std::optional<std::string> ssh_username;
  std::string cscli_mode = std::string(CrowdsecServer::kCscliLocal);
  std::string cscli_path = std::string(kDefaultCscliPath);
};
BOOST_DESCRIBE_STRUCT(CreateCrowdSecServer, (), (name, lapi_url, machine_id, machine_password, verify_tls, ssh_host,
                                                 ssh_port, ssh_username, cscli_mode, cscli_path))
QUORINDALE_JSON_DEFAULTS(CreateCrowdSecServer, verify_tls, ssh_port, cscli_mode, cscli_path)

// Every member optional; null is read like an absent key.
struct UpdateCrowdSecServer {
  // An empty optional means "leave the column alone". Since null reads the same way, a request can
  // replace ssh_host or ssh_username with another text but cannot reset it to no value.
  std::optional<std::string> name;
  std::optional<std::string> lapi_url;
  std::optional<std::string> machine_id;
  std::optional<std::string> machine_password;
  std::optional<bool> verify_tls;
  std::optional<std::string> ssh_host;
  std::optional<std::int32_t> ssh_port;
  std::optional<std::string> ssh_username;
  std::optional<bool> enabled;
  std::optional<std::string> cscli_mode;
  std::optional<std::string> cscli_path;
};
BOOST_DESCRIBE_STRUCT(UpdateCrowdSecServer, (), (name, lapi_url, machine_id, machine_password, verify_tls, ssh_host,
                                                 ssh_port, ssh_username, enabled, cscli_mode, cscli_path))

struct CrowdSecServerTestResult {
  // The text in error is filled only when success stays false. A successful login leaves it empty.
  bool success = false;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(CrowdSecServerTestResult, (), (success, error))

namespace {

// The initialiser is positional, so its order must follow the member order of CrowdSecServerView.
// Neighbours such as name, lapi_url and machine_id share one type, and swapping two of them would
// still compile.
CrowdSecServerView server_view(const CrowdsecServer& row) {
  return CrowdSecServerView{row.id,         row.name,     row.lapi_url,   row.machine_id, row.verify_tls,
                            row.ssh_host,   row.ssh_port, row.ssh_username, row.enabled,  row.cscli_mode,
                            row.cscli_path, row.created_at, row.updated_at};
}

// Update, delete and test share this answer, so an unknown id reads the same on each of those
// routes.
http::Response crowdsec_server_not_found() { return http::error(404, "CrowdSec server not found"); }

// The stored form of a machine password: encrypted, or refused without a credential key.
Answer<std::string> protect_machine_password(const AppState& st, std::string_view plain) {
  // Without a key nothing is written. The refusal is a 400 that names the setting to configure,
  // while a failed encryption below is a 500.
  if (!st.credential_key) {
    return tl::unexpected(
        http::error(400, "auth.jwt_secret must be configured to store CrowdSec credentials (they are stored "
                         "encrypted only)"));
  }
  auto stored = secret_crypto::encrypt_secret(plain, *st.credential_key);
  if (!stored) return tl::unexpected(http::error(500, stored.error().message));
  return std::move(*stored);
}

// The values that decide what runs where: a port a connection can use, and a cscli path that is
// absolute and that a shell takes as one plain word.
std::optional<http::Response> check_access_fields(const std::optional<std::int32_t>& ssh_port,
                                                  const std::optional<std::string>& cscli_path) {
  // Both ends are allowed: 1 and 65535 pass, 0 and 65536 are refused. An empty optional skips its
  // check, which lets an update send only the fields it changes, while create passes plain values
  // that are therefore checked even when they are defaults.
  if (ssh_port && (*ssh_port < 1 || *ssh_port > 65535)) return http::error(400, "ssh_port must be between 1 and 65535");
  if (cscli_path) {
    // The engine's check refuses every shell metacharacter; a bare name is refused here too.
    if (!valid_cscli_path(*cscli_path) || cscli_path->front() != '/')
      return http::error(400, "cscli_path must be an absolute path without shell metacharacters");
  }
  // An empty result means that nothing was refused. Callers test it as a condition and return the
  // response it holds otherwise.
  return std::nullopt;
}

// After any change of the records the registry's client may belong to a row that changed.
asio::awaitable<void> forget_client(AppState& st) { co_await crowdsec_registry_invalidate(*st.crowdsec_registry); }

}  // namespace

// The administrator check comes before the query, so a refused caller causes no database read.
// Each row then goes through server_view, which drops the password.
asio::awaitable<http::Response> list_crowdsec_servers(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  if (auto refused = require_global_admin(*ctx)) co_return std::move(*refused);
  auto rows = co_await list_crowdsec_server_rows(st.db);
  if (!rows) co_return crowdsec_internal_error(rows.error());
  std::vector<CrowdSecServerView> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(server_view(row));
  co_return json_answer(out);
}

// Refusals come first: body, administrator role, access fields, then password encryption. Only
// after all of them is a row built and inserted, so a refused request leaves no record behind.
asio::awaitable<http::Response> create_crowdsec_server(http::Request& req, AppState& st) {
  auto call = api::caller_and_body<CreateCrowdSecServer>(req);
  if (!call) co_return api::rejection(call.error());
  if (auto refused = require_global_admin(call->ctx)) co_return std::move(*refused);
  auto& body = call->body;
  if (auto refused = check_access_fields(body.ssh_port, body.cscli_path)) co_return std::move(*refused);
  // Encrypting before the row is filled means that a missing key or a failed encryption ends the
  // request with nothing stored.
  auto password = protect_machine_password(st, body.machine_password);
  if (!password) co_return std::move(password.error());

  CrowdsecServer row;
  row.id = Uuid::random();
  row.name = std::move(body.name);
  row.lapi_url = std::move(body.lapi_url);
  row.machine_id = std::move(body.machine_id);
  // This is the encrypted text from protect_machine_password. The plain text in body must not be
  // assigned here, because the connection test decrypts this column when a key is configured.
  row.machine_password = std::move(*password);
  row.verify_tls = body.verify_tls;
  row.ssh_host = std::move(body.ssh_host);
  row.ssh_port = body.ssh_port;
  row.ssh_username = std::move(body.ssh_username);
  row.enabled = true;
  row.cscli_mode = std::move(body.cscli_mode);
  row.cscli_path = std::move(body.cscli_path);
  row.created_at = now_utc();
  row.updated_at = now_utc();
  // The insert hands back the stored row, and the log line and the answer are built from that
  // rather than from the local one, whose strings came from the request.
  auto stored = co_await insert_crowdsec_server_row(st.db, row);
  if (!stored) co_return crowdsec_internal_error(stored.error());

  // Reached only after a successful insert, so a failed one leaves the shared client in place.
  co_await forget_client(st);
  // The name is text chosen by the caller, so it passes through text::log_client before it reaches
  // the log. The id is generated here and needs no such step.
  logging::logger(kCrowdSecApiLogTarget)
      ->info("crowdsec server created server_id={} name={}", stored->id.to_string(), text::log_client(stored->name));
  wake_sync(st);
  co_return json_answer(server_view(*stored));
}

// The handler reads the row, overwrites the members that were sent, and writes back the columns it
// recorded in changed. Field checks and password encryption happen before the read, so a bad port
// is answered with 400 even when the id does not exist.
asio::awaitable<http::Response> update_crowdsec_server(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<UpdateCrowdSecServer>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  if (auto refused = require_global_admin(caller->ctx)) co_return std::move(*refused);
  if (auto refused = check_access_fields(body->ssh_port, body->cscli_path)) co_return std::move(*refused);

  // An empty password means "keep the stored one".
  std::optional<std::string> password;
  // password is set only for a non-empty new one, and then holds its encrypted form. Later steps
  // test this variable and not the body, so an empty text counts as no password in the URL rule as
  // well.
  if (body->machine_password && !body->machine_password->empty()) {
    auto stored = protect_machine_password(st, *body->machine_password);
    if (!stored) co_return std::move(stored.error());
    password = std::move(*stored);
  }

  // The current row is needed for the URL comparison that follows. The outer result reports a
  // database failure, the inner optional a missing row.
  auto found = co_await find_crowdsec_server_row(st.db, caller->id);
  if (!found) co_return crowdsec_internal_error(found.error());
  if (!*found) co_return crowdsec_server_not_found();
  CrowdsecServer row = std::move(**found);

  // The stored password would otherwise be sent to whatever address the new URL names.
  if (body->lapi_url && *body->lapi_url != row.lapi_url && !password)
    co_return http::error(400, "machine_password is required when lapi_url changes");

  // This collects the names of the columns to write. Every assignment to row must be matched by an
  // entry here, because the list is what tells the update which columns changed.
  std::vector<std::string> changed;
  // A member that was not sent is skipped. Otherwise its value is moved into the row and its
  // column noted, even if it equals the old one. With only name and enabled sent, the list becomes
  // name, enabled and then updated_at.
  auto take = [&changed](auto& field, auto& value, const char* column) {
    if (!value) return;
    field = std::move(*value);
    changed.emplace_back(column);
  };
  // These calls must stay below the URL rule, which compares the sent address with the stored one;
  // once lapi_url is taken, the two would be equal. That comparison is by exact text, so adding a
  // trailing slash already counts as a change and needs the password again.
  take(row.name, body->name, "name");
  take(row.lapi_url, body->lapi_url, "lapi_url");
  take(row.machine_id, body->machine_id, "machine_id");
  // The source is the local password and not body->machine_password, which is still plain text and
  // may be empty.
  take(row.machine_password, password, "machine_password");
  take(row.verify_tls, body->verify_tls, "verify_tls");
  take(row.ssh_host, body->ssh_host, "ssh_host");
  take(row.ssh_port, body->ssh_port, "ssh_port");
  take(row.ssh_username, body->ssh_username, "ssh_username");
  take(row.enabled, body->enabled, "enabled");
  take(row.cscli_mode, body->cscli_mode, "cscli_mode");
  take(row.cscli_path, body->cscli_path, "cscli_path");
  row.updated_at = now_utc();
  // Added unconditionally, so the column list is never empty: a body without any members still
  // writes the new time.
  changed.emplace_back("updated_at");

  auto stored = co_await update_crowdsec_server_row(st.db, row, changed);
  if (!stored) {
    // The row can be deleted between the read above and this write. That case gets the same 404 as
    // an id that was never there.
    if (db::is_not_found(stored.error())) co_return crowdsec_server_not_found();
    co_return crowdsec_internal_error(stored.error());
  }
  co_await forget_client(st);
  logging::logger(kCrowdSecApiLogTarget)->info("crowdsec server updated server_id={}", stored->id.to_string());
  wake_sync(st);
  co_return json_answer(server_view(*stored));
}

// No row is read beforehand. The number of deleted rows decides between 204 and 404, so a second
// delete of the same id answers 404.
asio::awaitable<http::Response> delete_crowdsec_server(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  if (auto refused = require_global_admin(caller->ctx)) co_return std::move(*refused);
  // The copied decisions, alerts, machines and bouncers go with the row (cascading keys).
  auto deleted = co_await delete_crowdsec_server_row(st.db, caller->id);
  if (!deleted) co_return crowdsec_internal_error(deleted.error());
  if (*deleted == 0) co_return crowdsec_server_not_found();
  // The shared client may have been built for the deleted row, so it is dropped before the answer
  // goes out.
  co_await forget_client(st);
  logging::logger(kCrowdSecApiLogTarget)->info("crowdsec server deleted server_id={}", caller->id.to_string());
  co_return http::empty(204);
}

// A connection that cannot be made is a result, not a failure of the route: it is answered
// normally with success false and a text. Error statuses are kept for a refused caller, an unknown
// id, a database failure or a password that cannot be decrypted.
asio::awaitable<http::Response> test_crowdsec_server(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  if (auto refused = require_global_admin(caller->ctx)) co_return std::move(*refused);
  auto found = co_await find_crowdsec_server_row(st.db, caller->id);
  if (!found) co_return crowdsec_internal_error(found.error());
  if (!*found) co_return crowdsec_server_not_found();
  // A reference into found, which lives until the coroutine ends, so it stays valid across the
  // login's co_await.
  const auto& row = **found;

  std::string password = row.machine_password;
  if (st.credential_key) {
    auto plain = secret_crypto::decrypt_secret(row.machine_password, *st.credential_key);
    if (!plain) co_return http::error(500, fmt::format("decrypt: {}", plain.error().message));
    password = std::move(*plain);
  }

  // A client of its own: the registry's shared one and its token stay as they are.
  CrowdSecServerTestResult out;
  // The stored address and TLS setting are used as they are, so the test covers the saved record
  // and not values still being edited. A failure here means that no login was attempted.
  auto client = build_lapi_client(row.lapi_url, row.machine_id, password, row.verify_tls);
  if (!client) {
    out.error = client.error().display();
    co_return json_answer(out);
  }
  auto login = co_await lapi_test_login(**client);
  // Only the presence of a login result counts. What it contains is not passed on to the caller.
  out.success = login.has_value();
  if (!login) out.error = login.error().display();
  co_return json_answer(out);
}

}  // namespace quorindale::crowdsec
