#include "retention.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/queries/retention.hpp"
#include "logging.hpp"

namespace quorindale::retention {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

enum class Cutoff { Metrics, Commands };

struct PrunedTable {
  const char* table;
  const char* column;
  Cutoff cutoff;
  const char* extra;
};

// The order is also the order of the counts in the summary line.
constexpr std::array<PrunedTable, 14> kTables{{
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
}};

constexpr auto kCommandWindow = seconds(604800);

// The fourteen deletes of one cycle, run side by side; the first failure ends the wait and cancels
// the deletes still running.
struct CycleState {
  std::array<std::uint64_t, 14> counts{};
  std::array<asio::cancellation_signal, 14> cancel;
  std::size_t pending = kTables.size();
  std::optional<Error> error;
  std::unique_ptr<asio::steady_timer> done;
};

}  // namespace

asio::awaitable<Result<void>> run_retention_cycle(const db::Db& db, std::uint32_t metrics_days) {
  auto log = logging::logger("quorindale_server::retention");
  log->info("Running retention cleanup (deleting metrics older than {} days)...", metrics_days);

  auto expired = co_await db::delete_expired_insights(db);
  if (!expired) co_return fail(expired.error());
  if (*expired > 0) log->info("Cleaned up {} expired insights", *expired);

  // At most a century back (the configuration's longest duration), which keeps the cut-off a
  // timestamp PostgreSQL and the clock can both hold.
  const auto kept_days = std::min<std::uint64_t>(metrics_days, config::max_duration_count(days(1)));
  const Timestamp metrics_cutoff = now_utc() - days(static_cast<std::int64_t>(kept_days));
  const Timestamp command_cutoff = now_utc() - kCommandWindow;

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<CycleState>();
  state->done = std::make_unique<asio::steady_timer>(ex, steady_clock::time_point::max());
  for (std::size_t i = 0; i < kTables.size(); ++i) {
    const auto& t = kTables[i];
    Timestamp cutoff = t.cutoff == Cutoff::Metrics ? metrics_cutoff : command_cutoff;
    asio::co_spawn(
        ex,
        [db, t, cutoff, state, i]() -> asio::awaitable<void> {
          auto r = co_await db::delete_old_rows_batched(db, t.table, t.column, t.extra, cutoff);
          if (r) {
            state->counts[i] = *r;
          } else if (!state->error) {
            state->error = r.error();
          }
          --state->pending;
          if (state->pending == 0 || state->error) state->done->cancel();
        },
        asio::bind_cancellation_slot(state->cancel[i].slot(), [](std::exception_ptr) {}));
  }
  while (state->pending > 0 && !state->error) {
    boost::system::error_code ec;
    co_await state->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state->error) {
    for (auto& c : state->cancel) c.emit(asio::cancellation_type::terminal);
    co_return fail(*state->error);
  }

  const auto& c = state->counts;
  std::uint64_t total = 0;
  for (auto n : c) total += n;
  if (total > 0) {
    log->info(
        "Retention cleanup completed: deleted {} total records (metrics: {}, disk: {}, network: {}, docker: {}, "
        "mysql: {}, nginx: {}, phpfpm: {}, postgres: {}, redis: {}, proxmox: {}, process: {}, alerts: {}, "
        "commands: {}, audit_logs: {})",
        total, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13]);
  } else {
    log->info("Retention cleanup completed: no old records to delete");
  }
  co_return Result<void>{};
}

asio::awaitable<void> retention_manager_loop(db::Db db, std::uint64_t cleanup_interval_hours,
                                             std::uint32_t metrics_days) {
  auto log = logging::logger("quorindale_server::retention");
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
