/*
 * Answers the routes that manage the registered Kopia servers and those that show or start backups
 * through them. A handler first establishes the caller, then reads its input and checks the
 * rights, and only then contacts a Kopia server; the first failure becomes the response.
 * `kopia_target` leads from a registered id to a usable client. Managed servers and Kopia sources
 * are tied together by host name alone, through `kopia_match_name` and `kopia_host_matches`, and
 * the access of callers who are not global administrators rests on that comparison.
 */
#include "kopia/handlers.hpp"

#include <utility>
#include <vector>

#include "api/kit.hpp"
#include "db/error.hpp"
#include "api/context.hpp"
#include "core/log.hpp"
#include "core/secret_crypto.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "kopia/queries.hpp"
#include "http/extract.hpp"
#include "kopia/client.hpp"
#include "kopia/queries.hpp"
#include "kopia/records.hpp"
#include "api/server_lookup.hpp"
#include "servers/queries.hpp"

namespace quorindale::kopia {

namespace asio = boost::asio;
using entity::KopiaServer;
using entity::Server;

// The result is a view into `server` and must not outlive it. A `kopia_hostname` that is set but
// empty is returned as it is, without falling back to `hostname`, and then matches no source.
std::string_view kopia_match_name(const Server& server) {
  return server.kopia_hostname ? std::string_view(*server.kopia_hostname) : std::string_view(server.hostname);
}

bool kopia_host_matches(std::string_view host, std::string_view match_name) {
  // A prefix or an empty name would hand one server's backups to the users of another.
  return !host.empty() && !match_name.empty() && text::ascii_iequals(host, match_name);
}

namespace {

// A database failure: logged with its cause, answered 500 "Database error" (or the refusal's answer).
http::Response logged_database_error(const Error& e) {
  return api::database_failure(kKopiaApiLogTarget, "Database error", e);
}
http::Response global_admin_required() { return http::error(403, "Global admin required"); }
http::Response kopia_server_not_found() { return http::error(404, "Kopia server not found"); }
http::Response server_not_found() { return http::error(404, "Server not found"); }
// The Kopia server did not answer, or not with what was asked for.
http::Response bad_gateway(const std::string& text) { return http::error(502, text); }

// Fixed at status 200, so failures must be answered before this is reached.
template <class T>
http::Response json_reply(const T& value) {
  return http::json(200, json::write(value));
}

// The stored form of a new password: encrypted, or refused without a credential key.
tl::expected<std::string, http::Response> protect_password(const AppState& st, const std::string& plain) {
  // Stops here rather than storing the password in clear: without a key, no registration and no
  // password change is possible.
  if (!st.credential_key) return tl::unexpected(http::error(400, std::string(secret_crypto::kNoKeyMessage)));
  auto stored = secret_crypto::encrypt_secret(plain, *st.credential_key);
  if (!stored) return tl::unexpected(http::error(500, stored.error().message));
  return std::move(*stored);
}

// The registered row and a client for it, or the answer to give.
struct Target {
  KopiaServer row;
  KopiaClient client;
};
// Three failures are told apart: a database error, an id without a row (404) and a stored password
// that cannot be decrypted (500). The `enabled` flag is not looked at, so a disabled server can
// still be tested and queried by its id.
asio::awaitable<tl::expected<Target, http::Response>> kopia_target(AppState& st, Uuid id) {
  auto found = co_await kopia::find_kopia_server_by_id(st.db, id);
  if (!found) co_return tl::unexpected(logged_database_error(found.error()));
  if (!*found) co_return tl::unexpected(kopia_server_not_found());
  auto client = kopia_client_for_server(**found, st.credential_key);
  if (!client) co_return tl::unexpected(http::error(500, client.error()));
  co_return Target{std::move(**found), std::move(*client)};
}

// For a caller who is not a global administrator: the server must be visible, the role strong
// enough, and the named source one of the server's. Global administrators may name any source.
asio::awaitable<std::optional<http::Response>> check_source_access(AppState& st, const api::CallerAndId& caller,
                                                                   std::string_view host, bool needs_edit) {
  // Returns before the lookup, so for a global administrator the managed server's id is not
  // checked at all.
  if (caller.ctx.is_global_admin) co_return std::nullopt;
  // The error side already holds the finished response and is passed on unchanged.
  auto server = co_await api::visible_server(st.db, caller.ctx, caller.id, api::LookupFailure::logged);
  if (!server) co_return std::move(server.error());
  // Checked before the host: a caller without the editor role gets this 403 whichever source it
  // names.
  if (needs_edit && !api::has_role_at_least(caller.ctx, server->organization_id, api::Role::editor))
    co_return http::error(403, "Edit not allowed");
  // Only the host is compared; the user name and path of the source are not. A host that belongs
  // to another server gets a plain 404 that says nothing about the source.
  if (!kopia_host_matches(host, kopia_match_name(*server))) co_return server_not_found();
  co_return std::nullopt;
}

}  // namespace

// ---- registry ---------------------------------------------------------------------------------

asio::awaitable<http::Response> get_kopia_servers(http::Request& req, AppState& st) {
  // Any authenticated caller may list the registry. The administrator flag goes to
  // `kopia_server_response`, which shapes each row for the caller.
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto rows = co_await kopia::list_kopia_servers(st.db);
  if (!rows) co_return logged_database_error(rows.error());
  std::vector<KopiaServerResponse> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(kopia_server_response(row, ctx->is_global_admin));
  co_return json_reply(out);
}

asio::awaitable<http::Response> create_kopia_server(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  // The body is read before the rights are checked, so a caller who is no administrator and sends
  // a malformed body gets the body's error, not the 403.
  auto body = http::json_body<CreateKopiaServer>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  if (!ctx->is_global_admin) co_return global_admin_required();
  // Encrypted before the row is built, so the clear password never gets into the entity.
  auto password = protect_password(st, body->password);
  if (!password) co_return std::move(password.error());

  KopiaServer row;
  row.id = Uuid::random();
  row.name = std::move(body->name);
  row.url = std::move(body->url);
  row.username = std::move(body->username);
  row.password = std::move(*password);
  row.enabled = true;
  row.created_at = now_utc();
  row.updated_at = now_utc();
  auto stored = co_await insert_kopia_server(st.db, row);
  if (!stored) co_return logged_database_error(stored.error());
  // Built from the row the insert gave back, not from the one sent. The flag can be fixed at true
  // because only global administrators get this far.
  co_return json_reply(kopia_server_response(*stored, true));
}

asio::awaitable<http::Response> update_kopia_server(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<UpdateKopiaServer>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  if (!caller->ctx.is_global_admin) co_return global_admin_required();
  // Stays empty when the request carries no password, and the stored one is then kept. The
  // encryption comes before the lookup, so a missing key answers 400 even for an unknown id.
  std::optional<std::string> password;
  if (body->password) {
    auto protected_password = protect_password(st, *body->password);
    if (!protected_password) co_return std::move(protected_password.error());
    password = std::move(*protected_password);
  }

  auto found = co_await kopia::find_kopia_server_by_id(st.db, caller->id);
  if (!found) co_return logged_database_error(found.error());
  if (!*found) co_return kopia_server_not_found();
  // Starts from the stored row and overwrites only the fields present in the request: a body with
  // just a name leaves URL, user, password and flag as they were.
  KopiaServer row = std::move(**found);
  if (body->name) row.name = std::move(*body->name);
  if (body->url) row.url = std::move(*body->url);
  if (body->username) row.username = std::move(*body->username);
  if (password) row.password = std::move(*password);
  if (body->enabled) row.enabled = *body->enabled;
  row.updated_at = now_utc();
  auto stored = co_await kopia::update_kopia_server(st.db, row);
  // The row can vanish between the read above and this write; that case answers 404, like an id
  // that was never there.
  if (!stored) co_return db::is_not_found(stored.error()) ? kopia_server_not_found() : logged_database_error(stored.error());
  co_return json_reply(kopia_server_response(*stored, true));
}

asio::awaitable<http::Response> delete_kopia_server(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  if (!caller->ctx.is_global_admin) co_return global_admin_required();
  auto deleted = co_await kopia::delete_kopia_server(st.db, caller->id);
  // Only an error is looked at; the value of a successful deletion does not influence the 204.
  if (!deleted) co_return logged_database_error(deleted.error());
  co_return http::empty(204);
}

asio::awaitable<http::Response> test_kopia_server(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  if (!caller->ctx.is_global_admin) co_return global_admin_required();
  // Failures up to here, such as an unknown id or an undecryptable password, get an error status
  // of their own. Only the outcome of the call to Kopia is reported inside the 200 answer.
  auto target = co_await kopia_target(st, caller->id);
  if (!target) co_return std::move(target.error());
  auto status = co_await get_status(target->client);
  KopiaTestResponse out;
  if (status) {
    out.success = true;
    // `success` says that a readable answer came, `connected` what that answer stated. A status
    // without "connected" gives success true and connected false.
    out.connected = status->connected.value_or(false);
    out.storage = std::move(status->storage);
  } else {
    out.error = std::move(status.error());
  }
  co_return json_reply(out);
}

// ---- views of one Kopia server ------------------------------------------------------------------

namespace {

// Status and tasks describe the whole repository, every managed server's backups included.
template <class Call>
asio::awaitable<http::Response> admin_view(http::Request& req, AppState& st, Call call) {
  // The shared path of both views: rights first, then the registered server, then the one call
  // that differs. The id in the request is that of the Kopia server.
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  if (!caller->ctx.is_global_admin) co_return global_admin_required();
  auto target = co_await kopia_target(st, caller->id);
  if (!target) co_return std::move(target.error());
  // The client is handed over by reference, so `target` has to stay in this frame until the call
  // has finished.
  auto answer = co_await call(target->client);
  if (!answer) co_return bad_gateway(answer.error());
  co_return json_reply(*answer);
}

}  // namespace

asio::awaitable<http::Response> get_kopia_server_status(http::Request& req, AppState& st) {
  // The lambda is no coroutine itself: it only passes on the awaitable of `get_status`, which
  // refers to the client held by `admin_view`.
  co_return co_await admin_view(req, st, [](const KopiaClient& c) { return get_status(c); });
}

asio::awaitable<http::Response> get_kopia_server_tasks(http::Request& req, AppState& st) {
  co_return co_await admin_view(req, st, [](const KopiaClient& c) { return list_tasks(c); });
}

asio::awaitable<http::Response> get_kopia_server_sources(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  // Who is not a global administrator sees the sources of the servers it may see, and no other.
  std::vector<std::string> own_names;
  // The names are collected before the Kopia server is contacted, so a failed lookup costs no
  // outside call. For a global administrator the list stays empty and is not used.
  if (!caller->ctx.is_global_admin) {
    // Empty means no restriction to one organization; `can_access_server` then picks the visible
    // servers from the full list.
    const std::optional<Uuid> every_organization;
    auto servers = co_await db::list_all_servers(st.db, every_organization);
    if (!servers) co_return logged_database_error(servers.error());
    for (const auto& s : *servers) {
      // The name is copied into a string because the view points into `servers`, which is gone
      // after this block.
      if (api::can_access_server(caller->ctx, s.organization_id, s.id, s.group_id))
        own_names.emplace_back(kopia_match_name(s));
    }
  }
  auto target = co_await kopia_target(st, caller->id);
  if (!target) co_return std::move(target.error());
  auto answer = co_await list_sources(target->client);
  if (!answer) co_return bad_gateway(answer.error());
  // An answer without a source list is left as it is and does not turn into an empty list.
  if (!caller->ctx.is_global_admin && answer->sources) {
    std::vector<KopiaSourceStatus> kept;
    for (auto& source : *answer->sources) {
      for (const auto& name : own_names) {
        if (kopia_host_matches(source.source.host, name)) {
          kept.push_back(std::move(source));
          // Needed because the source has just been moved away: if two visible servers share the
          // name "web1", going on would push the emptied source a second time.
          break;
        }
      }
    }
    answer->sources = std::move(kept);
  }
  co_return json_reply(*answer);
}

// ---- per managed server -------------------------------------------------------------------------

asio::awaitable<http::Response> list_server_kopia_sources(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  // Here the id in the request is that of the managed server; the Kopia servers come from the
  // registry.
  auto server = co_await api::visible_server(st.db, caller->ctx, caller->id, api::LookupFailure::logged);
  if (!server) co_return std::move(server.error());
  auto rows = co_await kopia::list_kopia_servers(st.db);
  if (!rows) co_return logged_database_error(rows.error());

  ServerKopiaSources out;
  out.server_id = server->id;
  // The name used for matching, which can differ from the server's own `hostname`. The filter
  // below compares against this copy.
  out.hostname = std::string(kopia_match_name(*server));
  auto log = logging::logger(kKopiaApiLogTarget);
  // One Kopia server after the other: one that fails is logged and left out.
  for (const auto& row : *rows) {
    // Disabled servers are passed over here, unlike in `kopia_target`.
    if (!row.enabled) continue;
    auto client = kopia_client_for_server(row, st.credential_key);
    if (!client) {
      log->error("Failed to query Kopia server {}: {}", text::log_client(row.name), client.error());
      continue;
    }
    // The waits add up, each bounded by `kKopiaTimeout`: three servers that do not answer can
    // delay the response by about 45 seconds.
    auto answer = co_await list_sources(*client);
    if (!answer) {
      log->error("Failed to query Kopia server {}: {}", text::log_client(row.name), text::log_safe(answer.error()));
      continue;
    }
    if (!answer->sources) continue;
    for (auto& source : *answer->sources) {
      // Applies to global administrators as well, since the route describes one managed server.
      if (!kopia_host_matches(source.source.host, out.hostname)) continue;
      // Registry id and name go with each source, so that the caller can name the right Kopia
      // server in a later snapshot or backup request.
      out.sources.push_back(ServerKopiaSource{row.id, row.name, std::move(source)});
    }
  }
  // Still a 200 when every Kopia server failed; the source list is then empty and the log holds
  // the reasons.
  co_return json_reply(out);
}

asio::awaitable<http::Response> list_server_kopia_snapshots(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto query = http::query<KopiaSnapshotQuery>(req.query);
  if (!query) co_return api::rejection(query.error());
  // Two ids are in play: `caller->id` is the managed server that grants access, `kopia_server_id`
  // the repository to ask. Access is settled first, so a refused caller neither causes a call to
  // Kopia nor learns whether that second id exists.
  auto refused = co_await check_source_access(st, *caller, query->host, false);
  if (refused) co_return std::move(*refused);
  auto target = co_await kopia_target(st, query->kopia_server_id);
  if (!target) co_return std::move(target.error());
  // Kept as a local because `list_snapshots` takes it by reference and must find it alive until it
  // has finished.
  const KopiaSource source{query->host, query->user_name, query->path};
  auto answer = co_await list_snapshots(target->client, source);
  if (!answer) co_return bad_gateway(answer.error());
  co_return json_reply(*answer);
}

asio::awaitable<http::Response> trigger_server_kopia_backup(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<TriggerBackupRequest>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  // The last argument asks for the editor role on top of visibility, because this route starts
  // work on the Kopia server instead of only reading.
  auto refused = co_await check_source_access(st, *caller, body->host, true);
  if (refused) co_return std::move(*refused);
  auto target = co_await kopia_target(st, body->kopia_server_id);
  if (!target) co_return std::move(target.error());
  const KopiaSource source{body->host, body->user_name, body->path};
  auto answer = co_await trigger_snapshot(target->client, source);
  // Only a transport failure or an unreadable body ends here. A refusal that Kopia sends as JSON
  // is handed on below under status 200.
  if (!answer) co_return bad_gateway(answer.error());
  co_return json_reply(*answer);
}

}  // namespace quorindale::kopia
