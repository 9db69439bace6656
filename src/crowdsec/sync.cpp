// The synchronisation engine: one cycle at a time, at once and then after each interval or
// trigger; a cycle copies decisions, alerts, machines and bouncers of the active CrowdSec server
// into the local tables.
#include <atomic>
#include <mutex>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "crowdsec/crowdsec.hpp"
#include "crowdsec/tables.hpp"
#include "db/pool.hpp"
#include "crowdsec/route_queries.hpp"

namespace asio = boost::asio;

namespace quorindale::crowdsec {

class CrowdSecSyncEngine {
 public:
  db::Db db;
  std::shared_ptr<CrowdSecRegistry> registry;
  std::shared_ptr<const config::Config> config;
  std::chrono::seconds interval{30};

  // A single stored permit: triggers while nobody waits collapse into one.
  std::mutex mutex;
  bool permit = false;
  std::shared_ptr<asio::steady_timer> waiting;  // the timer of the current wait, if any
  std::atomic<std::uint64_t> cycles{0};
};

namespace {

auto sync_log() { return logging::logger(kSyncLogTarget); }

SyncError db_error(const Error& e) { return SyncError{SyncError::Kind::Db, e.message, {}, {}}; }
SyncError lapi_error(LapiError e) { return SyncError{SyncError::Kind::Lapi, {}, std::move(e), {}}; }
SyncError cscli_error(CscliError e) { return SyncError{SyncError::Kind::Cscli, {}, {}, std::move(e)}; }

// Waits for the interval or a trigger; true when a trigger ended the wait.
asio::awaitable<bool> wait_for_next(CrowdSecSyncEngine& engine) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, engine.interval);
  {
    std::lock_guard lock(engine.mutex);
    if (engine.permit) {
      engine.permit = false;
      co_return true;
    }
    engine.waiting = timer;
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(engine.mutex);
  engine.waiting.reset();
  if (engine.permit) {
    engine.permit = false;
    co_return true;
  }
  co_return false;
}

}  // namespace

std::string SyncError::display() const {
  switch (kind) {
    case Kind::Db: return "DB: " + text;
    case Kind::Lapi: return "LAPI: " + lapi.display() + (text.empty() ? "" : "; " + text);
    case Kind::Cscli: return "cscli: " + cscli.display();
    case Kind::Message: return text;
  }
  return text;
}

std::chrono::seconds sync_interval(std::uint64_t configured_seconds) {
  return std::chrono::seconds(configured_seconds > 30 ? std::min<std::uint64_t>(configured_seconds, 1u << 30) : 30);
}

CrowdSecSyncEnginePtr make_crowdsec_sync_engine(db::Db db, std::shared_ptr<CrowdSecRegistry> registry,
                                                std::shared_ptr<const config::Config> config) {
  auto engine = std::make_shared<CrowdSecSyncEngine>();
  engine->db = std::move(db);
  engine->registry = std::move(registry);
  engine->interval = sync_interval(config->crowdsec.sync_interval_seconds);
  engine->config = std::move(config);
  return engine;
}

void trigger_sync(CrowdSecSyncEngine& engine) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(engine.mutex);
    engine.permit = true;
    timer = engine.waiting;
  }
  // The timer belongs to the engine's strand: cancel it there.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::uint64_t completed_cycles(const CrowdSecSyncEngine& engine) { return engine.cycles.load(); }

asio::awaitable<void> run_crowdsec_sync_engine(CrowdSecSyncEnginePtr engine) {
  sync_log()->info("crowdsec sync engine started interval_seconds={}", engine->interval.count());
  for (;;) {
    try {
      auto result = co_await sync_cycle(engine->db, *engine->registry, *engine->config);
      if (!result) sync_log()->warn("crowdsec sync cycle failed error={}", result.error().display());
    } catch (const std::exception& e) {
      // A fault inside one cycle must not end the engine.
      sync_log()->warn("crowdsec sync cycle failed error={}", e.what());
    }
    engine->cycles.fetch_add(1);
    if (co_await wait_for_next(*engine)) sync_log()->debug("crowdsec sync triggered manually");
  }
}

asio::awaitable<tl::expected<void, SyncError>> sync_cycle(const db::Db& db, CrowdSecRegistry& registry,
                                                          const config::Config& config) {
  // The registry looks the active row up itself and hands it back with the client, so every row
  // is written under the server whose client fetched it.
  auto active = co_await crowdsec_registry_get_client(registry);
  if (!active) {
    if (active.error().kind == CrowdSecRegistryError::Kind::NotConfigured) {
      sync_log()->debug("no active crowdsec server, skipping sync");
      co_return tl::expected<void, SyncError>{};
    }
    if (active.error().kind == CrowdSecRegistryError::Kind::Database) {
      co_return tl::unexpected(SyncError{SyncError::Kind::Db, active.error().database_text, {}, {}});
    }
    co_return tl::unexpected(
        SyncError{SyncError::Kind::Message, "could not build crowdsec client: " + active.error().display(), {}, {}});
  }
  const Uuid server_id = active->server.id;
  auto mode = cscli_target_from_server(active->server, config.ssh, db);
  if (!mode) co_return tl::unexpected(cscli_error(std::move(mode.error())));
  auto server_text = server_id.to_string();
  // The reads of the local API end within one interval of the cycle's start: the next cycle, due
  // an interval after this one ends, never waits on a read that cannot finish.
  const auto allowed = sync_interval(config.crowdsec.sync_interval_seconds);
  const ReadLimits limits{now_utc() + allowed, allowed};

  if (auto r = co_await sync_decisions(db, *active->client, server_id, limits); !r) {
    sync_log()->warn("decisions sync failed server_id={} error={}", server_text, r.error().display());
  }
  if (auto r = co_await sync_alerts(db, *active->client, server_id, limits); !r) {
    sync_log()->warn("alerts sync failed server_id={} error={}", server_text, r.error().display());
  }
  if (auto r = co_await sync_machines(db, *mode, server_id); !r) {
    sync_log()->warn("machines sync failed server_id={} error={}", server_text, r.error().display());
  }
  if (auto r = co_await sync_bouncers(db, *mode, server_id); !r) {
    sync_log()->warn("bouncers sync failed server_id={} error={}", server_text, r.error().display());
  }
  co_return tl::expected<void, SyncError>{};
}

asio::awaitable<tl::expected<void, SyncError>> sync_decisions(const db::Db& db, LapiClient& client,
                                                              const Uuid& server_id, ReadLimits limits) {
  const Timestamp started = now_utc();
  auto decisions = co_await lapi_list_active_decisions(client, limits);
  if (!decisions) {
    // A part of the set would delete the rest as stale: nothing is written.
    auto failed = lapi_error(std::move(decisions.error()));
    failed.text = "active decisions not read whole, table kept as it was";
    co_return tl::unexpected(std::move(failed));
  }
  sync_log()->debug("fetched decisions server_id={} count={}", server_id.to_string(), decisions->size());
  const Timestamp fetched = std::max(now_utc(), started + std::chrono::microseconds(1));
  auto rows = collect_decision_rows(std::move(*decisions), server_id, fetched);
  auto written = co_await write_decision_rows(db, server_id, rows, started);
  if (!written) co_return tl::unexpected(db_error(written.error()));
  co_return tl::expected<void, SyncError>{};
}

asio::awaitable<tl::expected<void, SyncError>> sync_alerts(const db::Db& db, LapiClient& client,
                                                           const Uuid& server_id, ReadLimits limits) {
  auto newest = co_await newest_alert_time(db, server_id);
  if (!newest) co_return tl::unexpected(db_error(newest.error()));
  std::int64_t window = 10080;
  if (*newest) {
    auto minutes = std::chrono::duration_cast<std::chrono::seconds>(now_utc() - **newest).count() / 60;
    window = minutes >= 61 ? minutes : 60;
  }
  // As the local API holds them now: a cached answer to the same window would hide what came since.
  auto alerts = co_await lapi_list_recent_alerts(client, std::chrono::minutes(window), limits);
  if (!alerts) co_return tl::unexpected(lapi_error(std::move(alerts.error())));
  if (alerts->empty()) co_return tl::expected<void, SyncError>{};
  sync_log()->debug("fetched alerts server_id={} count={}", server_id.to_string(), alerts->size());
  auto rows = collect_alert_rows(std::move(*alerts), server_id, now_utc());
  auto written = co_await write_alert_rows(db, rows);
  if (!written) co_return tl::unexpected(db_error(written.error()));
  co_return tl::expected<void, SyncError>{};
}

asio::awaitable<tl::expected<void, SyncError>> sync_machines(const db::Db& db, const CscliMode& mode,
                                                             const Uuid& server_id) {
  auto machines = co_await list_machines(mode);
  if (!machines) co_return tl::unexpected(cscli_error(std::move(machines.error())));
  auto rows = collect_machine_rows(std::move(*machines), server_id, now_utc());
  auto written = co_await replace_machine_rows(db, server_id, rows);
  if (!written) co_return tl::unexpected(db_error(written.error()));
  co_return tl::expected<void, SyncError>{};
}

asio::awaitable<tl::expected<void, SyncError>> sync_bouncers(const db::Db& db, const CscliMode& mode,
                                                             const Uuid& server_id) {
  auto bouncers = co_await list_bouncers(mode);
  if (!bouncers) co_return tl::unexpected(cscli_error(std::move(bouncers.error())));
  auto rows = collect_bouncer_rows(std::move(*bouncers), server_id, now_utc());
  auto written = co_await replace_bouncer_rows(db, server_id, rows);
  if (!written) co_return tl::unexpected(db_error(written.error()));
  co_return tl::expected<void, SyncError>{};
}

}  // namespace quorindale::crowdsec
