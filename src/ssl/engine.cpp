/*
 * Runs the certificate monitoring on a schedule. A cycle reads the reported pairs, groups them by
 * host name, hands one job per name to a bounded fan-out, and deletes orphaned rows last. Problems
 * with one name or one row end up in the log, so a cycle fails only when the pairs cannot be read.
 */
#include "ssl/engine.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "state/config.hpp"
#include "core/fan_out.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "ssl/queries.hpp"

namespace quorindale::ssl {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "quorindale_server::ssl::engine";

}  // namespace

asio::awaitable<void> check_and_record_hostname(std::string hostname, std::vector<Uuid> server_ids,
                                                std::uint64_t connection_timeout_seconds, db::Db db,
                                                CheckTarget target) {
  auto log = logging::logger(kLogTarget);
  // The name is copied because the writes and log lines below still need it; the target has its
  // last use here. A failed check also comes back as a result, so its error is written to the rows
  // like any other outcome.
  auto result = co_await check_ssl_certificate(hostname, connection_timeout_seconds, std::move(target));
  for (const auto& server_id : server_ids) {
    auto written = co_await db::upsert_ssl_certificate(db, server_id, hostname, result);
    if (!written) {
      log->warn("Failed to upsert SSL certificate for {} (server {}): {}", text::log_client(hostname),
                server_id.to_string(), written.error().message);
    }
  }
  // Whole days are compared: 13 days and 23 hours left counts as 13 and warns, 14 full days do
  // not. Expired certificates, at zero or negative days, warn too, while a result without an
  // expiry is passed over.
  if (result.days_remaining && *result.days_remaining <= 13) {
    log->warn("SSL certificate for {} expires in {} days", text::log_client(hostname), *result.days_remaining);
  }
}

asio::awaitable<Result<void>> run_ssl_cycle(db::Db db, std::uint64_t connection_timeout_seconds,
                                            CheckTarget target) {
  auto log = logging::logger(kLogTarget);
  auto pairs = co_await db::list_all_nginx_hostnames(db);
  // Leaving here also skips the deletion below, so a failed read removes no rows.
  if (!pairs) co_return fail(pairs.error());

  // One check per distinct name (byte for byte), for every server that reported it.
  std::unordered_map<std::string, std::vector<Uuid>> by_name;
  // The names are moved out of the list, so afterwards only its size may be used.
  for (auto& pair : *pairs) by_name[std::move(pair.hostname)].push_back(pair.server_id);
  if (!by_name.empty()) {
    log->info("SSL check: {} unique hostnames across {} server-hostname pairs", by_name.size(), pairs->size());
    std::vector<core::Job> jobs;
    jobs.reserve(by_name.size());
    for (auto& [name, ids] : by_name) {
      // The closure owns its data, and the coroutine takes its parameters by value, so neither
      // refers to the map or to loop variables while a check is suspended.
      jobs.push_back([name = name, ids = std::move(ids), connection_timeout_seconds, db, target]() {
        return check_and_record_hostname(name, ids, connection_timeout_seconds, db, target);
      });
    }
    co_await core::run_each_bounded(std::move(jobs), kSslConcurrency, [](std::size_t, const std::string& what) {
      logging::logger(kLogTarget)->error("SSL check task join error: {}", what);
    });
  }

  // Also when no pair is left: the rows of names no longer reported go, whatever their number.
  auto orphans = co_await db::delete_orphan_ssl_certificates(db);
  // A failed deletion does not fail the cycle; the next one runs the same statement again.
  if (!orphans) {
    log->warn("Failed to cleanup orphan SSL certificates: {}", orphans.error().message);
  } else if (*orphans > 0) {
    log->info("Cleaned up {} orphaned SSL certificates", *orphans);
  }
  co_return Result<void>{};
}

asio::awaitable<void> run_ssl_engine(db::Db db, std::uint64_t interval_seconds,
                                     std::uint64_t connection_timeout_seconds) {
  auto log = logging::logger(kLogTarget);
  log->info("Starting SSL monitoring engine with {}s interval", interval_seconds);
  // A zero period cannot drive the schedule: at least one second, at most the longest duration
  // the configuration allows.
  const auto period = std::chrono::seconds(static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(interval_seconds, 1, config::max_duration_count(std::chrono::seconds(1)))));
  // An error is consumed inside the callback, so one failed cycle is logged and does not reach the
  // scheduler.
  co_await core::run_on_schedule(period, [db, connection_timeout_seconds, log]() -> asio::awaitable<void> {
    auto r = co_await run_ssl_cycle(db, connection_timeout_seconds);
    if (!r) log->error("Error checking SSL certificates: {}", r.error().message);
  });
}

}  // namespace quorindale::ssl
