/*
 * Decides whether a caller may act on a server and gathers what an SSH connection to it needs. A
 * route first goes through open_server_call, which reads the caller and path id, loads the row and
 * checks visibility and role. The row can then go to resolve_server_ssh_access, which picks host,
 * port and user name and decrypts the assigned key into a Target. That second step checks no
 * permissions itself. Each step stops at its first refusal and hands it on unchanged.
 */
#include "ssh/access.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "state/config.hpp"
#include "core/secret_crypto.hpp"
#include "servers/queries.hpp"
#include "db/entity.hpp"
#include "entity/ssh_key.hpp"

namespace quorindale::ssh {

namespace asio = boost::asio;

namespace {
http::Rejection refusal(int status, std::string text) { return http::Rejection{status, std::move(text)}; }

// A fault of the database is logged with its cause and answered 500 "Database error", as on every
// route: its text is for the log, not for the caller.
http::Rejection database_fault(const Error& e) {
  logging::logger(kAccessLogTarget)->error("Database error: {}", text::log_safe(e.message));
  return refusal(500, "Database error");
}
}  // namespace

asio::awaitable<http::Extracted<entity::Server>> check_server_command_access(const AppState& st,
                                                                            const api::AuthContext& ctx, Uuid id,
                                                                            AccessLevel level) {
  auto found = co_await db::find_server_by_id(st.db, id);
  if (!found) co_return tl::unexpected(database_fault(found.error()));
  // The outer result was checked above; the inner optional is empty for a missing row. Visibility
  // comes before the role, so a caller who cannot see the server gets 404 and never the 403 that
  // would reveal it exists.
  if (!*found || !api::can_access_server(ctx, (*found)->organization_id, (*found)->id, (*found)->group_id))
    co_return tl::unexpected(refusal(404, "Server not found"));
  if (level != AccessLevel::View) {
    // Every level other than View and Edit lands on admin, so a level added to the enum demands
    // admin until it gets its own case.
    auto role = level == AccessLevel::Edit ? api::Role::editor : api::Role::admin;
    if (!api::has_role_at_least(ctx, (*found)->organization_id, role))
      co_return tl::unexpected(refusal(403, "Permission denied"));
  }
  co_return std::move(**found);
}

asio::awaitable<tl::expected<ServerCall, http::Response>> open_server_call(const http::Request& req,
                                                                        const AppState& st, AccessLevel level) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return tl::unexpected(http::error(caller.error().status, caller.error().text));
  auto server = co_await check_server_command_access(st, caller->ctx, caller->id, level);
  if (!server) co_return tl::unexpected(http::error(server.error().status, server.error().text));
  co_return ServerCall{std::move(caller->ctx), std::move(*server)};
}

http::Extracted<std::string> pick_ssh_host(const entity::Server& server, const std::optional<std::string>& host) {
  if (host) return *host;
  if (server.ssh_host) return *server.ssh_host;
  if (server.ip_addresses && server.ip_addresses->is_array()) {
    const auto& list = server.ip_addresses->as_array();
    bool all_strings = true;
    for (const auto& v : list) all_strings = all_strings && v.is_string();
    if (all_strings) {
      for (const auto& v : list) {
        std::string_view text = v.as_string();
        if (!text.starts_with("fe80:")) return std::string(text);
      }
    }
  }
  return tl::unexpected(
      refusal(400, fmt::format("Server '{}' has no IP addresses and no ssh_host configured", server.hostname)));
}

asio::awaitable<http::Extracted<Target>> resolve_server_ssh_access(const AppState& st, const entity::Server& server) {
  AccessOverrides none;
  co_return co_await resolve_server_ssh_access(st, server, std::move(none));
}

// `st` and `server` are references used across the database await, so the caller must keep both
// alive until the result is there. The overrides are held by value.
asio::awaitable<http::Extracted<Target>> resolve_server_ssh_access(const AppState& st, const entity::Server& server,
                                                                  AccessOverrides overrides) {
  auto host = pick_ssh_host(server, overrides.host);
  if (!host) co_return tl::unexpected(host.error());
  Target t;
  t.host = std::move(*host);
  // The smallint column holds ports above 32767 as negative numbers, and the cast restores them:
  // -25536 becomes 40000. An override is already unsigned and is taken as it is.
  t.port = overrides.port ? *overrides.port
                          : server.ssh_port ? static_cast<std::uint16_t>(*server.ssh_port) : std::uint16_t{22};
  t.username = overrides.username ? *overrides.username
                                  : server.ssh_username ? *server.ssh_username : st.config->ssh.default_username;
  if (!server.ssh_key_id)
    co_return tl::unexpected(refusal(
        400, fmt::format("No SSH key assigned to server '{}'. Assign one via the SSH key settings.", server.hostname)));
  auto key = co_await db::find_by_key<entity::SshKey>(st.db, *server.ssh_key_id);
  if (!key) co_return tl::unexpected(database_fault(key.error()));
  if (!*key)
    co_return tl::unexpected(
        refusal(400, fmt::format("SSH key referenced by server '{}' no longer exists.", server.hostname)));
  // Must stay ahead of the decryption, which dereferences the optional key. A missing key row has
  // already been answered with 400 by then.
  if (!st.credential_key)
    co_return tl::unexpected(refusal(500, "Cannot decrypt SSH key: auth.jwt_secret not configured"));
  auto plain = secret_crypto::decrypt_secret((*key)->ssh_private_key, *st.credential_key);
  if (!plain)
    co_return tl::unexpected(refusal(
        500, fmt::format("Failed to decrypt SSH key for server '{}': {}", server.hostname, plain.error().what())));
  t.private_key = std::move(*plain);
  co_return t;
}

}  // namespace quorindale::ssh
