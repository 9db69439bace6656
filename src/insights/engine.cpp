/*
 * Drives the recurring insight analysis: the schedule starts a cycle, and the cycle lists the
 * servers, deletes the expired findings and turns each server into one job of a bounded fan-out.
 * Errors stop at the level they belong to. A failed analysis is logged inside its job, while a
 * failed listing or deletion ends the cycle and is logged by the schedule's callback.
 */
#include "insights/engine.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "state/config.hpp"
#include "core/fan_out.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "insights/analysis.hpp"
#include "retention/queries.hpp"
#include "servers/queries.hpp"

namespace quorindale::insights {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "quorindale_server::insights::engine";

}  // namespace

asio::awaitable<Result<void>> run_insights_cycle(db::Db db, std::uint64_t anomaly_min_samples, Analyzer analyze) {
  if (!analyze) analyze = &analyze_server_insights;
  auto servers = co_await db::list_all_servers(db, std::nullopt);
  if (!servers) co_return fail(servers.error());
  auto expired = co_await db::delete_expired_insights(db);
  if (!expired) co_return fail(expired.error());

  std::vector<core::Job> jobs;
  jobs.reserve(servers->size());
  for (auto& server : *servers) {
    // The captures live in the closure, not in the coroutine frame, so the job object must stay
    // alive until its coroutine has finished.
    jobs.push_back([server = std::move(server), db, analyze, anomaly_min_samples]() -> asio::awaitable<void> {
      auto r = co_await analyze(db, server, anomaly_min_samples);
      if (!r) {
        logging::logger(kLogTarget)->warn("Error analyzing server {}: {}", text::log_client(server.hostname),
                                          r.error().message);
      }
    });
  }
  co_await core::run_each_bounded(std::move(jobs), kInsightsConcurrency, [](std::size_t, const std::string& what) {
    logging::logger(kLogTarget)->error("Task join error in insights: {}", what);
  });
  co_return Result<void>{};
}

asio::awaitable<void> run_insights_engine(db::Db db, std::uint64_t interval_seconds,
                                          std::uint64_t anomaly_min_samples) {
  auto log = logging::logger(kLogTarget);
  // Logs the interval as configured, before the clamp: 0 is logged as 0s and runs as 1s.
  log->info("Starting insights engine with {}s interval", interval_seconds);
  // A zero period cannot drive the schedule: at least one second, at most the longest duration
  // the configuration allows.
  const auto period = std::chrono::seconds(static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(interval_seconds, 1, config::max_duration_count(std::chrono::seconds(1)))));
  co_await core::run_on_schedule(period, [db, anomaly_min_samples, log]() -> asio::awaitable<void> {
    // A failed cycle is only logged here, so its error does not reach the schedule.
    auto r = co_await run_insights_cycle(db, anomaly_min_samples);
    if (!r) log->error("Error running insights analysis: {}", r.error().message);
  });
}

}  // namespace quorindale::insights
