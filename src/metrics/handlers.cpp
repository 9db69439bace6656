#include "metrics/handlers.hpp"

#include <fmt/format.h>

#include "api/kit.hpp"
#include "core/log.hpp"
#include "db/error.hpp"
#include "metrics/store.hpp"
#include "servers/agent_keys.hpp"
#include "servers/queries.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(kMetricsLogTarget); }

// The X-API-Key header (name in any letter case, the first when there are several), or nothing
// when it is absent or holds a byte other than a tab or visible ASCII.
std::optional<std::string> read_x_api_key_header(const http::Headers& headers) {
  auto value = headers.get("x-api-key");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace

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

  auto stored = co_await store_report(st.db, server_id, report, now_utc());
  if (!stored) {
    // Only on this path: was it the server row that was missing (deleted while its key was
    // cached), or did a row fail? A vanished server's key is dropped from the cache, so its agent
    // is answered 401 from now on instead of failing again.
    auto still_there = co_await db::find_server_by_id(st.db, server_id);
    if (still_there && !*still_there) {
      remove_agent_key_entries(*st.agent_key_cache, server_id);
      log()->error("Failed to update server: {}", db::records_not_updated().message);
    } else {
      log()->error("Failed to insert metrics: {}", stored.error().message);
    }
    co_return http::error(500, "Database error");
  }

  auto logger = log();
  if (!report.plugins.empty() && logger->should_log(spdlog::level::debug)) {
    std::string names = "[";
    for (const auto& [name, value] : report.plugins) {
      if (names.size() > 1) names += ", ";
      names += fmt::format("\"{}\"", name);
    }
    names += "]";
    logger->debug("Received metrics from {} ({}) with plugins: {}", report.hostname, server_id.to_string(), names);
  }
  logger->info("Received metrics from {} ({})", report.hostname, server_id.to_string());
  co_return http::empty(200);
}

}  // namespace quorindale::api
