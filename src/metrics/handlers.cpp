#include "metrics/handlers.hpp"

#include <fmt/format.h>

#include "api/kit.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "db/error.hpp"
#include "alerting/reboot.hpp"
#include "metrics/store.hpp"
#include "servers/agent_keys.hpp"
#include "servers/queries.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(kMetricsLogTarget); }

}  // namespace

const http::BodyRule& metrics_body_rule() {
  static const http::BodyRule rule =
      agent_body_rule(kMetricsBodyLimit, [](const http::Request& head) -> std::optional<http::Response> {
        if (!read_x_api_key_header(head.headers)) return http::error(401, "Missing X-API-Key header");
        return std::nullopt;
      });
  return rule;
}

asio::awaitable<http::Response> ingest_metrics(http::Request& req, AppState& st) {
  auto key = read_x_api_key_header(req.headers);
  if (!key) co_return http::error(401, "Missing X-API-Key header");
  if (req.body.size() > kMetricsBodyLimit) co_return http::error(400, "Invalid body: length limit exceeded");

  auto parsed = parse_metrics_report(req.body);
  if (!parsed) co_return http::error(400, parsed.error().message);
  const NormalizedMetrics& report = *parsed;

  auto server = co_await lookup_agent_server(*st.agent_key_cache, st.db, std::move(*key));
  if (!server) co_return database_failure(kMetricsLogTarget, "Database error", server.error());
  if (!*server) co_return http::error(401, "Invalid API key");
  const Uuid server_id = (*server)->id;

  auto stored = co_await store_report(st.db, server_id, report, now_utc(), req.body);
  if (!stored.server) {
    // An update that matched no row: the server was deleted while its key was cached or while the
    // update waited on its row. No server has the key any more, so it is answered as an unknown
    // key is; the key leaves the cache so the next report asks the database again.
    if (db::is_not_found(stored.server.error())) {
      remove_agent_key_entries(*st.agent_key_cache, server_id);
      co_return http::error(401, "Invalid API key");
    }
    co_return database_failure(kMetricsLogTarget, "Failed to update server", stored.server.error());
  }
  if (!stored.rows) co_return database_failure(kMetricsLogTarget, "Failed to insert metrics", stored.rows.error());
  // A resent report was compared with the one before it when it was first stored.
  if (!stored.resent) {
    co_await alerting::detect_reboot(st, report.hostname, report.uptime_seconds, server_id, stored.metric_id);
  }

  auto logger = log();
  // One line per report, however many values it lost.
  if (stored.left_out > 0) {
    logger->warn("Left {} values that cannot be stored out of the report from {} ({})", stored.left_out,
                 text::log_client(report.hostname), server_id.to_string());
  }
  if (!report.plugins.empty() && logger->should_log(spdlog::level::debug)) {
    std::string names = "[";
    for (const auto& [name, value] : report.plugins) {
      if (names.size() > 1) names += ", ";
      names += fmt::format("\"{}\"", text::log_safe(name));
    }
    names += "]";
    logger->debug("Received metrics from {} ({}) with plugins: {}", text::log_client(report.hostname),
                  server_id.to_string(), text::log_client(names));
  }
  logger->info("Received metrics from {} ({})", text::log_client(report.hostname), server_id.to_string());
  co_return http::empty(200);
}

}  // namespace quorindale::api
