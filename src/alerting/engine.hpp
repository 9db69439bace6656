#pragma once
// The alerting engine: a cycle on every tick of the configured interval evaluates every enabled
// rule on the servers it covers, opens, re-notifies and resolves alert events, and notifies.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "alerting/notifier.hpp"
#include "alerting/rules.hpp"
#include "core/cache.hpp"
#include "db/pool.hpp"
#include "entity/alert_rule.hpp"
#include "entity/metric.hpp"
#include "entity/server_insight.hpp"

namespace quorindale::alerting {

inline constexpr std::string_view kEngineLogTarget = "quorindale_server::alerting::engine";

using RuleList = std::shared_ptr<const std::vector<entity::AlertRule>>;

// Conditions that hold but have not yet lasted their rule's duration: (rule, server) -> first seen.
struct PendingConditions {
  std::mutex mu;  // held for one map access, never across an await
  std::map<std::pair<Uuid, Uuid>, Timestamp> first_seen;
};

// The newest report rows of each server as last read, kept from cycle to cycle so that a cycle
// reads again only the servers whose rows may have changed (defined in engine.cpp).
struct FleetReports;

struct AlertingEngine {
  db::Db db;
  std::shared_ptr<Notifier> notifier;
  std::chrono::seconds check_interval{30};
  TtlCache<int, RuleList> rule_cache{1, std::chrono::seconds(120)};
  std::shared_ptr<PendingConditions> pending = std::make_shared<PendingConditions>();
  std::int64_t anomaly_min_samples = 100;
  float anomaly_default_sigma = 3.0f;
  // Empty: the next cycle reads every server's rows afresh.
  std::shared_ptr<FleetReports> reports;
};

struct EngineSettings {
  std::uint64_t check_interval_seconds = 30;
  std::int64_t anomaly_min_samples = 100;
  float anomaly_default_sigma = 3.0f;
};

// Builds the engine around `notifier`.
std::shared_ptr<AlertingEngine> make_alerting_engine(db::Db db, std::shared_ptr<Notifier> notifier,
                                                     const EngineSettings& settings);
// Logs the start, starts the retry processor of the engine's notifier, then a cycle on every tick,
// for ever.
boost::asio::awaitable<void> run_alerting_engine(std::shared_ptr<AlertingEngine> engine);
// One cycle.
boost::asio::awaitable<Result<void>> check_alerts(AlertingEngine& engine);

}  // namespace quorindale::alerting
