/*
 * Turns lookups and failures into values the CrowdSec handlers can return directly. A lookup
 * yields either its result or a finished HTTP response, so a handler passes the error on
 * unchanged. Both target lookups start from the active server row and derive from it how the host
 * is reached, while the error mappers choose a status by error kind. Nothing is cached here: each
 * lookup reads the row again.
 */
#include "crowdsec/handlers_kit.hpp"

#include <fmt/format.h>

#include "api/kit.hpp"
#include "state/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "crowdsec/handlers.hpp"
#include "crowdsec/route_queries.hpp"

namespace quorindale::crowdsec {

namespace asio = boost::asio;

// An empty result means the caller may go on; a handler returns the response when there is one.
std::optional<http::Response> require_global_admin(const api::AuthContext& ctx) {
  if (ctx.is_global_admin) return std::nullopt;
  return http::error(403, "Global admin required");
}

http::Response crowdsec_internal_error(const Error& e) {
  return api::database_failure(kCrowdSecApiLogTarget, "Database error", e);
}

// The result has two layers: the outer one fails on a database error, the inner one is empty when
// no row matches. Both must be tested before the double dereference.
asio::awaitable<Answer<entity::CrowdsecServer>> load_active_crowdsec_row(const AppState& st) {
  auto row = co_await crowdsec::find_crowdsec_server(st.db);
  if (!row) co_return tl::unexpected(crowdsec_internal_error(row.error()));
  if (!*row) co_return tl::unexpected(http::error(503, "No CrowdSec server configured"));
  co_return std::move(**row);
}

asio::awaitable<Answer<Uuid>> load_active_crowdsec_server(const AppState& st) {
  auto row = co_await load_active_crowdsec_row(st);
  if (!row) co_return tl::unexpected(std::move(row.error()));
  co_return row->id;
}

void wake_sync(const AppState& st) {
  // Without an engine this does nothing, so handlers can call it after every change.
  if (st.crowdsec_sync_engine) trigger_crowdsec_sync(*st.crowdsec_sync_engine);
}

http::Response error_reply(ErrorReply reply) { return http::error(reply.status, std::move(reply.message)); }

http::Response ssh_bridge_error_into_response(const SshBridgeError& e) {
  switch (e.kind) {
    case SshBridgeError::Kind::NotConfigured: return http::error(503, "SSH bridge to LAPI host is not configured");
    case SshBridgeError::Kind::Ssh: return http::error(502, "SSH error: " + e.text);
    case SshBridgeError::Kind::RemoteFailed:
      return http::error(502, fmt::format("Remote command failed (exit {}): {}", e.exit, e.text));
    case SshBridgeError::Kind::Parse:
      logging::logger(kCrowdSecApiLogTarget)->warn("crowdsec ssh bridge parse error error={}", text::log_safe(e.text));
      return http::error(502, "Failed to parse remote output: " + e.text);
  }
  return http::error(502, e.display());
}

http::Response cscli_error_into_response(const CscliError& e) {
  switch (e.kind) {
    // Covers a refused cscli_path as well as a program that cannot be started, hence the advice on
    // the settings.
    case CscliError::Kind::NotFound:
      return http::error(503, fmt::format("cscli not available: {}. Check the server's cscli_path / cscli_mode.",
                                          e.display()));
    case CscliError::Kind::Timeout: return http::error(504, e.display());
    case CscliError::Kind::Argument: return http::error(400, e.display());
    // Exit, Parse and SshBridge end here: cscli or the way to it failed, not the request.
    default: return http::error(502, e.display());
  }
}

asio::awaitable<Answer<BridgeTarget>> active_ssh_bridge_target(const AppState& st) {
  auto row = co_await crowdsec::find_crowdsec_server(st.db);
  if (!row) co_return tl::unexpected(crowdsec_internal_error(row.error()));
  if (!*row) co_return tl::unexpected(http::error(503, "No CrowdSec server configured"));
  auto target = ssh_target_from_crowdsec_server(**row);
  if (!target) co_return tl::unexpected(http::error(503, "SSH bridge not configured (set ssh_host on the CrowdSec server)"));
  // The id goes along because handlers use it in their cache keys, keeping the answers of
  // different servers apart.
  co_return BridgeTarget{std::move(*target), (*row)->id};
}

// Success does not mean that cscli can run: a relative path such as "bin/cscli" passes here and is
// refused only by run_cscli, which cscli_error_into_response then also answers with 503.
asio::awaitable<Answer<CscliTarget>> active_cscli_target(const AppState& st) {
  auto row = co_await load_active_crowdsec_row(st);
  if (!row) co_return tl::unexpected(std::move(row.error()));
  auto target = cscli_target_from_server(*row, st.config->ssh, st.db);
  if (!target) co_return tl::unexpected(http::error(503, target.error().display()));
  co_return std::move(*target);
}

}  // namespace quorindale::crowdsec
