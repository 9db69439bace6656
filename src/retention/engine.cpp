#include "retention/engine.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/config.hpp"
#include "core/fan_out.hpp"
#include "core/log.hpp"
#include "retention/queries.hpp"

namespace quorindale::retention {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr std::string_view kLogTarget = "quorindale_server::retention";

enum class Cutoff { Metrics, Commands };

struct PrunedTable {
  const char* table;
  const char* column;
  Cutoff cutoff;
  const char* extra;
};

// The order is also the order of the counts in the summary line.
constexpr std::array<PrunedTable, 15> kTables{{
    {"metrics", "time", Cutoff::Metrics, ""},
    {"disk_metrics", "time", Cutoff::Metrics, ""},
    {"network_metrics", "time", Cutoff::Metrics, ""},
    {"docker_containers", "time", Cutoff::Metrics, ""},
    {"mysql_metrics", "time", Cutoff::Metrics, ""},
    {"nginx_metrics", "time", Cutoff::Metrics, ""},
    {"phpfpm_metrics", "time", Cutoff::Metrics, ""},
    {"postgres_metrics", "time", Cutoff::Metrics, ""},
    {"redis_metrics", "time", Cutoff::Metrics, ""},
    {"proxmox_vms", "time", Cutoff::Metrics, ""},
    {"process_metrics", "time", Cutoff::Metrics, ""},
    // Open alert events are kept at any age.
    {"alert_events", "triggered_at", Cutoff::Metrics, "AND resolved_at IS NOT NULL"},
    {"commands", "created_at", Cutoff::Commands, ""},
    {"command_audit_log", "timestamp", Cutoff::Commands, ""},
    // Local copies of CrowdSec alerts not seen at the local API within the metrics window.
    {"crowdsec_alerts", "fetched_at", Cutoff::Metrics, ""},
}};

constexpr auto kCommandWindow = seconds(604800);
// How long an agent's report is recognised when its server sends it again byte for byte (an agent
// that never got the answer to it): a day, well past any agent's retries.
constexpr auto kReceiptWindow = hours(24);

}  // namespace

asio::awaitable<Result<void>> run_retention_cycle(const db::Db& db, std::uint32_t metrics_days) {
  auto log = logging::logger(kLogTarget);
  log->info("Running retention cleanup (deleting metrics older than {} days)...", metrics_days);

  auto expired = co_await db::delete_expired_insights(db);
  if (!expired) co_return fail(expired.error());
  if (*expired > 0) log->info("Cleaned up {} expired insights", *expired);

  auto receipts = co_await db::delete_old_rows_batched(db, "report_receipts", "stored_at", "", now_utc() - kReceiptWindow);
  if (!receipts) co_return fail(receipts.error());
  if (*receipts > 0) log->info("Cleaned up {} report receipts", *receipts);

  // At most a century back (the configuration's longest duration), which keeps the cut-off a
  // timestamp PostgreSQL and the clock can both hold.
  const auto kept_days = std::min<std::uint64_t>(metrics_days, config::max_duration_count(days(1)));
  const Timestamp metrics_cutoff = now_utc() - days(static_cast<std::int64_t>(kept_days));
  const Timestamp command_cutoff = now_utc() - kCommandWindow;

  // The fifteen deletes run side by side; the first failure cancels the ones still running.
  auto counts = std::make_shared<std::array<std::uint64_t, kTables.size()>>();
  std::vector<core::Task> deletes;
  deletes.reserve(kTables.size());
  for (std::size_t i = 0; i < kTables.size(); ++i) {
    const auto& t = kTables[i];
    Timestamp cutoff = t.cutoff == Cutoff::Metrics ? metrics_cutoff : command_cutoff;
    deletes.push_back([db, t, cutoff, counts, i]() -> asio::awaitable<Result<void>> {
      auto r = co_await db::delete_old_rows_batched(db, t.table, t.column, t.extra, cutoff);
      if (!r) co_return fail(r.error());
      (*counts)[i] = *r;
      co_return Result<void>{};
    });
  }
  auto deleted = co_await core::run_side_by_side(std::move(deletes));
  if (!deleted) co_return fail(deleted.error());

  const auto& c = *counts;
  std::uint64_t total = 0;
  for (auto n : c) total += n;
  if (total > 0) {
    log->info(
        "Retention cleanup completed: deleted {} total records (metrics: {}, disk: {}, network: {}, docker: {}, "
        "mysql: {}, nginx: {}, phpfpm: {}, postgres: {}, redis: {}, proxmox: {}, process: {}, alerts: {}, "
        "commands: {}, audit_logs: {}, crowdsec_alerts: {})",
        total, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14]);
  } else {
    log->info("Retention cleanup completed: no old records to delete");
  }
  co_return Result<void>{};
}

asio::awaitable<void> retention_manager_loop(db::Db db, std::uint64_t cleanup_interval_hours,
                                             std::uint32_t metrics_days) {
  auto log = logging::logger(kLogTarget);
  if (metrics_days == 0) {
    log->info("Metrics retention disabled (metrics_days = 0)");
    co_return;
  }
  log->info("Starting retention manager: keeping {} days of metrics, cleanup every {} hours", metrics_days,
            cleanup_interval_hours);
  // At least one hour; at most a century, which keeps the clock arithmetic in range.
  const auto period = hours(static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(cleanup_interval_hours, 1, config::max_duration_count(hours(1)))));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = steady_clock::now();  // the first cycle runs at once
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    // Missed ticks fire at once, so an overrun is caught up with cycles back to back.
    due += period;
    auto r = co_await run_retention_cycle(db, metrics_days);
    if (!r) log->error("Error running retention cleanup: {}", r.error().message);
  }
}

}  // namespace quorindale::retention
