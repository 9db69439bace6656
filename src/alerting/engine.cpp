#include "alerting/engine.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alerting/queries.hpp"
#include "core/fan_out.hpp"
#include "core/log.hpp"
#include "core/semaphore.hpp"
#include "core/text.hpp"
#include "servers/queries.hpp"

namespace quorindale::alerting {

namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

using MetricMap = std::unordered_map<Uuid, entity::Metric>;
using BaselineMap = std::map<std::pair<Uuid, std::string>, entity::ServerInsight>;

// Rows of one kind read once per cycle for the servers its rules cover. A failed read fails every
// evaluation that needs it with the read's error, as a per-server query would have.
template <class Map>
struct Preloaded {
  Map rows;
  std::optional<Error> error;
};

struct CycleData {
  // The cycle's server list, and each server by id (host name and organisation of a notification).
  std::vector<entity::Server> servers;
  std::unordered_map<Uuid, const entity::Server*> fleet;
  MetricMap latest_metrics;
  BaselineMap baselines;
  // The open event of each (rule, server), read once per cycle: the engine keeps at most one.
  std::map<std::pair<Uuid, Uuid>, entity::AlertEvent> open_events;
  // Each covered server's newest disk and network report (its rows in the database's order), the
  // newest row of each (server, process name) that a process rule asks for, and each covered
  // server's newest Kubernetes row. A server without rows has no entry.
  Preloaded<std::unordered_map<Uuid, std::vector<entity::DiskMetric>>> disks;
  Preloaded<std::unordered_map<Uuid, std::vector<entity::NetworkMetric>>> networks;
  Preloaded<std::map<std::pair<Uuid, std::string>, entity::ProcessMetric>> processes;
  Preloaded<std::unordered_map<Uuid, entity::K3sMetric>> k3s;
};

struct TriggeredAlert {
  std::string server_name;
  std::optional<AnomalyBaseline> baseline;
  Uuid event_id;
  Uuid server_id;
  float value = 0;
};

struct RuleTask {
  entity::AlertRule rule;
  std::vector<Uuid> servers;
};

std::int64_t whole_seconds(Timestamp from, Timestamp to) {
  return std::chrono::duration_cast<seconds>(to - from).count();
}

template <class Map, class Key>
Result<const typename Map::mapped_type*> preloaded_row(const Preloaded<Map>& data, const Key& key) {
  if (data.error) return fail(*data.error);
  auto it = data.rows.find(key);
  return it == data.rows.end() ? nullptr : &it->second;
}

// Step 1 of the evaluation: the value, no value, or a database error. Every row comes from what
// the cycle read beforehand.
Result<std::optional<float>> get_metric_value(const entity::AlertRule& rule, const Uuid& server_id,
                                              const entity::Metric* metric, const CycleData& data) {
  using R = std::optional<float>;
  const auto& t = rule.metric_type;
  if (t == "cpu") return metric ? metric->cpu_percent : R{};
  if (t == "load") return metric ? metric->load_avg1 : R{};
  if (t == "memory") return metric ? metric->memory_percent : R{};
  if (t == "swap") return swap_usage_percent(metric);
  if (t == "disk") {
    auto rows = preloaded_row(data.disks, server_id);
    if (!rows) return fail(rows.error());
    return *rows ? disk_usage_reading(**rows, rule.metric_key) : R{};
  }
  if (t == "network") {
    auto rows = preloaded_row(data.networks, server_id);
    if (!rows) return fail(rows.error());
    return *rows ? network_error_reading(**rows, rule.metric_key) : R{};
  }
  if (t == "process") {
    if (!rule.metric_key) return R{};
    auto row = preloaded_row(data.processes, std::make_pair(server_id, *rule.metric_key));
    if (!row) return fail(row.error());
    if (!*row) return R{};
    return (*row)->running ? 1.0f : 0.0f;
  }
  if (t == "offline") {
    auto it = data.fleet.find(server_id);
    if (it == data.fleet.end() || !it->second->last_seen) return R{};
    return static_cast<float>(whole_seconds(*it->second->last_seen, now_utc()));
  }
  if (is_k3s_metric_type(t)) {
    auto row = preloaded_row(data.k3s, server_id);
    if (!row) return fail(row.error());
    if (!*row) return R{};
    return k3s_reading(t, **row);
  }
  return R{};
}

struct Evaluation {
  AlertingEngine& engine;
  const RuleTask& task;
  const CycleData& data;
};

std::string name_of(const CycleData& data, const Uuid& server_id) {
  auto it = data.fleet.find(server_id);
  return it == data.fleet.end() ? std::string("Unknown") : it->second->hostname;
}

asio::awaitable<void> maybe_renotify(Evaluation& ev, const entity::AlertEvent& event, const Uuid& server_id, float value) {
  const auto& rule = ev.task.rule;
  if (rule.re_notify_interval_seconds < 1 || event.acknowledged_at) co_return;
  const Timestamp now = now_utc();
  if (event.snoozed_until && now < *event.snoozed_until) co_return;
  Timestamp base = event.last_notified_at ? *event.last_notified_at : event.triggered_at;
  std::int64_t since = whole_seconds(base, now);
  if (since < rule.re_notify_interval_seconds) co_return;
  auto log = logging::logger(kEngineLogTarget);
  log->info("Re-notifying: {} on server {} ({}s since last notification)", text::log_safe(rule.name),
            server_id.to_string(), since);
  auto sent = co_await notify_rule_channels(*ev.engine.notifier, rule, server_id, name_of(ev.data, server_id), value,
                                            false, std::nullopt);
  // Nothing to deliver to counts as delivered, so the next re-notification waits a whole interval.
  if (!sent) co_return;
  auto stamped = co_await queries::stamp_alert_event_notified_at(ev.engine.db, event.id);
  if (!stamped) log->error("Failed to update last_notified_at: {}", stamped.error().message);
}

asio::awaitable<Result<std::optional<TriggeredAlert>>> evaluate_rule_for_server(Evaluation& ev, const Uuid& server_id) {
  using R = std::optional<TriggeredAlert>;
  const auto& rule = ev.task.rule;
  auto& engine = ev.engine;
  const entity::Metric* metric = nullptr;
  if (auto it = ev.data.latest_metrics.find(server_id); it != ev.data.latest_metrics.end()) metric = &it->second;
  auto value = get_metric_value(rule, server_id, metric, ev.data);
  if (!value) co_return fail(value.error());
  if (!*value) co_return R{};

  const std::optional<boost::json::value>* metadata = nullptr;
  if (rule.use_anomaly_detection) {
    auto it = ev.data.baselines.find({server_id, "baseline_" + rule.metric_type});
    if (it != ev.data.baselines.end()) metadata = &it->second.metadata;
  }
  RuleCondition cond = test_rule(rule, **value, metadata, engine.anomaly_min_samples, engine.anomaly_default_sigma);

  const Timestamp evaluated_at = now_utc();
  const auto key = std::make_pair(rule.id, server_id);
  std::optional<entity::AlertEvent> open_event;
  if (auto it = ev.data.open_events.find(key); it != ev.data.open_events.end()) open_event = it->second;
  const std::optional<entity::AlertEvent>* open = &open_event;
  auto log = logging::logger(kEngineLogTarget);

  if (!cond.triggered) {
    {
      std::lock_guard lock(engine.pending->mu);
      engine.pending->first_seen.erase(key);
    }
    if (!*open) co_return R{};
    log->info("Alert resolved: {} on server {} (value: {})", text::log_safe(rule.name), server_id.to_string(),
              shortest(cond.value));
    auto resolved = co_await queries::resolve_alert_event(engine.db, (*open)->id);
    if (!resolved) co_return fail(resolved.error());
    auto sent = co_await notify_rule_channels(*engine.notifier, rule, server_id, name_of(ev.data, server_id), cond.value,
                                              true, std::nullopt);
    if (!sent) {
      log->error("Failed to send resolution notification for rule {}: {}", text::log_safe(rule.name),
                 sent.error().display());
    }
    co_return R{};
  }

  if (*open) {
    co_await maybe_renotify(ev, **open, server_id, cond.value);
    co_return R{};
  }

  if (rule.duration_seconds >= 1) {
    Timestamp first;
    {
      std::lock_guard lock(engine.pending->mu);
      first = engine.pending->first_seen.try_emplace(key, evaluated_at).first->second;
    }
    if (whole_seconds(first, evaluated_at) < rule.duration_seconds) co_return R{};
  }
  {
    std::lock_guard lock(engine.pending->mu);
    engine.pending->first_seen.erase(key);
  }
  log->info("Alert triggered: {} on server {} (value: {}, threshold: {} {}{})", text::log_safe(rule.name),
            server_id.to_string(), shortest(cond.value), text::log_safe(rule.operator_), shortest(cond.threshold),
            cond.baseline ? " [anomaly]" : "");
  auto created = co_await queries::create_alert_event(engine.db, rule.id, server_id, cond.value);
  if (!created) co_return fail(created.error());
  co_return TriggeredAlert{name_of(ev.data, server_id), cond.baseline, created->id, server_id, cond.value};
}

asio::awaitable<void> mark_notified(AlertingEngine& engine, const Uuid& event_id) {
  auto log = logging::logger(kEngineLogTarget);
  auto marked = co_await queries::mark_alert_event_notified(engine.db, event_id);
  if (!marked) log->error("Failed to mark alert notified: {}", marked.error().message);
  auto stamped = co_await queries::stamp_alert_event_notified_at(engine.db, event_id);
  if (!stamped) log->error("Failed to update last_notified_at: {}", stamped.error().message);
}

asio::awaitable<void> notify_group(AlertingEngine& engine, const RuleTask& task, const CycleData& data,
                                   const std::vector<TriggeredAlert>& alerts) {
  const auto& rule = task.rule;
  auto log = logging::logger(kEngineLogTarget);
  log->info("Grouped alert: {} triggered on {} servers", text::log_safe(rule.name), alerts.size());
  std::string names;
  float largest = 0.0f;
  for (const auto& a : alerts) {
    if (!names.empty()) names += ", ";
    names += a.server_name + " (" + fixed(a.value, 1) + ")";
    if (a.value > largest) largest = a.value;  // a NaN never wins
  }
  auto notification = new_alert_notification(rule, Uuid::nil(), "", largest, false);
  notification.server_name = std::move(names);
  // The servers' organisation (the rule's own, or the first server's) offers its default webhook.
  std::optional<Uuid> organization = rule.organization_id;
  if (!organization) {
    if (auto it = data.fleet.find(alerts.front().server_id); it != data.fleet.end()) organization = it->second->organization_id;
  }
  auto sent = co_await notify_with_notification(*engine.notifier, rule, notification, organization);
  // Only a failed delivery leaves the events un-notified (its channels are queued already); nothing
  // to deliver to is no failure.
  if (!sent) co_return;
  for (const auto& a : alerts) co_await mark_notified(engine, a.event_id);
}

asio::awaitable<void> check_rule(AlertingEngine& engine, const RuleTask& task, const CycleData& data,
                                 AsyncSemaphore& limit) {
  auto permit = co_await limit.acquire();
  Evaluation ev{engine, task, data};
  std::vector<TriggeredAlert> triggered;
  auto log = logging::logger(kEngineLogTarget);
  for (const auto& server_id : task.servers) {
    auto r = co_await evaluate_rule_for_server(ev, server_id);
    if (!r) {
      log->warn("Error checking rule {} for server {}: {}", task.rule.id.to_string(), server_id.to_string(),
                r.error().message);
      continue;
    }
    if (*r) triggered.push_back(std::move(**r));
  }
  if (triggered.empty()) co_return;
  if (triggered.size() == 1) {
    const auto& a = triggered.front();
    auto sent = co_await notify_rule_channels(*engine.notifier, task.rule, a.server_id, a.server_name, a.value, false,
                                              a.baseline);
    // Only a failed delivery leaves the event un-notified; nothing to deliver to is no failure.
    if (!sent) co_return;
    co_await mark_notified(engine, a.event_id);
    co_return;
  }
  co_await notify_group(engine, task, data, triggered);
}

// The servers (for process rules: the server and process name pairs) that rules of each kind cover.
struct Coverage {
  std::vector<Uuid> disk, network, k3s;
  std::vector<Uuid> process_servers;
  std::vector<std::string> process_names;
};

Coverage coverage_of(const std::vector<std::shared_ptr<RuleTask>>& tasks) {
  Coverage c;
  std::unordered_set<Uuid> disk, network, k3s;
  std::set<std::pair<Uuid, std::string>> processes;
  auto take = [](std::unordered_set<Uuid>& seen, std::vector<Uuid>& out, const RuleTask& task) {
    for (const auto& id : task.servers) {
      if (seen.insert(id).second) out.push_back(id);
    }
  };
  for (const auto& task : tasks) {
    const auto& t = task->rule.metric_type;
    if (t == "disk") take(disk, c.disk, *task);
    if (t == "network") take(network, c.network, *task);
    if (is_k3s_metric_type(t)) take(k3s, c.k3s, *task);
    if (t == "process" && task->rule.metric_key) {
      for (const auto& id : task->servers) {
        if (processes.emplace(id, *task->rule.metric_key).second) {
          c.process_servers.push_back(id);
          c.process_names.push_back(*task->rule.metric_key);
        }
      }
    }
  }
  return c;
}

// A read of one kind into its member of the cycle's data: `read` yields the rows, `keep` files each
// one into the map. A failure is kept for the evaluations that need the rows.
template <class Map, class Read, class Keep>
core::Task preload(std::shared_ptr<CycleData> data, Preloaded<Map> CycleData::*member, Read read, Keep keep) {
  return [data, member, read, keep]() -> asio::awaitable<Result<void>> {
    auto rows = co_await read();
    auto& target = (*data).*member;
    if (!rows) {
      target.error = rows.error();
    } else {
      for (auto& r : *rows) keep(target.rows, r);
    }
    co_return Result<void>{};
  };
}

// One statement per kind that some rule needs, side by side, instead of one per rule and server.
asio::awaitable<void> preload_rows(AlertingEngine& engine, const std::vector<std::shared_ptr<RuleTask>>& tasks,
                                   const std::shared_ptr<CycleData>& data) {
  auto c = std::make_shared<const Coverage>(coverage_of(tasks));
  const db::Db db = engine.db;
  auto append = [](auto& map, auto& row) { map[row.server_id].push_back(std::move(row)); };
  std::vector<core::Task> reads;
  if (!c->disk.empty()) {
    reads.push_back(preload(data, &CycleData::disks,
                            [db, c] { return queries::find_latest_disk_metrics_for_servers(db, c->disk); }, append));
  }
  if (!c->network.empty()) {
    reads.push_back(preload(data, &CycleData::networks,
                            [db, c] { return queries::find_latest_network_metrics_for_servers(db, c->network); }, append));
  }
  if (!c->process_servers.empty()) {
    reads.push_back(preload(
        data, &CycleData::processes,
        [db, c] { return queries::find_latest_process_metrics_for_pairs(db, c->process_servers, c->process_names); },
        [](auto& map, entity::ProcessMetric& row) {
          auto key = std::make_pair(row.server_id, row.name);
          map.insert_or_assign(std::move(key), std::move(row));
        }));
  }
  if (!c->k3s.empty()) {
    reads.push_back(preload(data, &CycleData::k3s,
                            [db, c] { return queries::find_latest_k3s_metrics_for_servers(db, c->k3s); },
                            [](auto& map, entity::K3sMetric& row) { map.insert_or_assign(row.server_id, std::move(row)); }));
  }
  if (reads.empty()) co_return;
  (void)co_await core::run_side_by_side(std::move(reads));
}

}  // namespace

std::shared_ptr<AlertingEngine> make_alerting_engine(db::Db db, std::shared_ptr<Notifier> notifier,
                                                     const EngineSettings& settings) {
  auto engine = std::make_shared<AlertingEngine>();
  engine->db = std::move(db);
  engine->notifier = std::move(notifier);
  // The interval timer needs a positive period.
  engine->check_interval = seconds(std::max<std::uint64_t>(1, settings.check_interval_seconds));
  engine->anomaly_min_samples = settings.anomaly_min_samples;
  engine->anomaly_default_sigma = settings.anomaly_default_sigma;
  return engine;
}

asio::awaitable<Result<void>> check_alerts(AlertingEngine& engine) {
  RuleList rules;
  if (auto hit = engine.rule_cache.lookup(0)) {
    rules = *hit;
  } else {
    auto rows = co_await queries::find_enabled_alert_rules(engine.db);
    if (!rows) co_return fail(rows.error());
    rules = std::make_shared<const std::vector<entity::AlertRule>>(std::move(*rows));
    engine.rule_cache.insert(0, rules);
  }
  if (rules->empty()) co_return Result<void>{};

  auto listed = co_await db::list_all_servers(engine.db, std::nullopt);
  if (!listed) co_return fail(listed.error());
  auto data = std::make_shared<CycleData>();
  data->servers = std::move(*listed);
  const auto& servers = data->servers;
  auto& lookup = data->fleet;
  std::vector<Uuid> ids;
  ids.reserve(servers.size());
  lookup.reserve(servers.size());
  for (const auto& s : servers) {
    lookup.emplace(s.id, &s);
    ids.push_back(s.id);
  }
  {
    std::vector<Uuid> rule_ids;
    for (const auto& r : *rules) rule_ids.push_back(r.id);
    auto open = co_await queries::find_open_alert_events(engine.db, rule_ids);
    if (!open) co_return fail(open.error());
    for (auto& e : *open) data->open_events.try_emplace(std::make_pair(e.rule_id, e.server_id), std::move(e));
  }
  if (!ids.empty()) {
    auto metrics = co_await queries::find_latest_metrics_for_servers(engine.db, ids);
    if (!metrics) co_return fail(metrics.error());
    for (auto& m : *metrics) data->latest_metrics.insert_or_assign(m.server_id, std::move(m));
  }
  std::vector<std::string> names;
  for (const auto& r : *rules) {
    if (r.use_anomaly_detection) names.push_back("baseline_" + r.metric_type);
  }
  if (!ids.empty() && !names.empty()) {
    auto rows = co_await queries::find_baseline_insights(engine.db, ids, names);
    if (rows) {
      for (auto& b : *rows) {
        auto key = std::make_pair(b.server_id, b.insight_type);
        data->baselines.insert_or_assign(std::move(key), std::move(b));
      }
    }
  }

  std::vector<std::shared_ptr<RuleTask>> assigned;
  for (const auto& rule : *rules) {
    auto task = std::make_shared<RuleTask>();
    task->rule = rule;
    auto add = [&](const entity::Server& s) { task->servers.push_back(s.id); };
    if (rule.server_id) {
      auto it = lookup.find(*rule.server_id);
      if (it == lookup.end()) continue;
      add(*it->second);
    } else {
      for (const auto& s : servers) {
        if (!rule.organization_id || s.organization_id == *rule.organization_id) add(s);
      }
    }
    assigned.push_back(std::move(task));
  }
  co_await preload_rows(engine, assigned, data);

  auto limit = std::make_shared<AsyncSemaphore>(10);
  std::vector<core::Task> tasks;
  for (auto& task : assigned) {
    tasks.push_back([&engine, task, data, limit]() -> asio::awaitable<Result<void>> {
      try {
        co_await check_rule(engine, *task, *data, *limit);
      } catch (const std::exception& e) {
        logging::logger(kEngineLogTarget)->error("Task join error: {}", e.what());
      }
      co_return Result<void>{};
    });
  }
  (void)co_await core::run_side_by_side(std::move(tasks));
  co_return Result<void>{};
}

asio::awaitable<void> run_alerting_engine(std::shared_ptr<AlertingEngine> engine) {
  auto log = logging::logger(kEngineLogTarget);
  log->info("Starting alerting engine with {}s interval", engine->check_interval.count());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_retry_processor(engine->notifier), asio::detached);
  log->info("Notification retry processor started");
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Missed ticks are delivered at once, one after the other, until the schedule has caught up.
    next += engine->check_interval;
    try {
      auto r = co_await check_alerts(*engine);
      if (!r) log->error("Error checking alerts: {}", r.error().message);
    } catch (const std::exception& e) {
      log->error("Error checking alerts: {}", e.what());
    }
  }
}

}  // namespace quorindale::alerting
