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
#include "db/error.hpp"

namespace quorindale::alerting {

namespace asio = boost::asio;
using std::chrono::seconds;

// What the engine knows of one server's newest rows, as read under one version of its server row.
// A kind that no rule needed yet is not read (empty); read, it holds the rows found, maybe none.
struct ServerReports {
  std::int64_t version = 0;
  bool metric_read = false;
  std::optional<entity::Metric> metric;
  std::optional<std::vector<entity::DiskMetric>> disks;
  std::optional<std::vector<entity::NetworkMetric>> networks;
  bool k3s_read = false;
  std::optional<entity::K3sMetric> k3s;
  // By process name, the names read.
  std::map<std::string, std::optional<entity::ProcessMetric>> processes;
  // The oldest `time` among the rows held.
  std::optional<Timestamp> oldest;
};

struct FleetReports {
  std::unordered_map<Uuid, std::shared_ptr<const ServerReports>> servers;
};

namespace {

// Report rows are written only with their server row (so under a new version of it), and deleted
// with their server (which leaves the list) or by the retention clean-up, which keeps at least a
// day of them: a row younger than this cannot have gone since it was read. Older rows are read
// again every cycle.
constexpr auto kRowsSafeAge = std::chrono::hours(12);

using BaselineMap = std::map<std::pair<Uuid, std::string>, entity::ServerInsight>;

struct CycleServer {
  queries::FleetServer row;
  std::shared_ptr<const ServerReports> reports;
};

// The kinds of rows that one read brings, with the failure of this cycle's read of that kind. A
// failed read fails every evaluation that needs a row it should have brought, as a per-server
// query would have.
struct ReadErrors {
  std::optional<Error> disks, networks, processes, k3s;
};

struct CycleData {
  // The cycle's server list, and each server by id.
  std::vector<CycleServer> servers;
  std::unordered_map<Uuid, CycleServer*> fleet;
  BaselineMap baselines;
  // The open events of each rule by server, read once per cycle: the engine keeps at most one per
  // (rule, server).
  std::unordered_map<Uuid, std::unordered_map<Uuid, entity::AlertEvent>> open_events;
  ReadErrors errors;
};

struct TriggeredAlert {
  const CycleServer* server = nullptr;
  std::optional<AnomalyBaseline> baseline;
  Uuid event_id;
  float value = 0;
};

using ServerList = std::shared_ptr<const std::vector<const CycleServer*>>;

// Where a rule's value comes from, decided once per rule and cycle.
enum class Source { cpu, load, memory, swap, disk, network, process, offline, k3s, none };

Source source_of(const std::string& t) {
  if (t == "cpu") return Source::cpu;
  if (t == "load") return Source::load;
  if (t == "memory") return Source::memory;
  if (t == "swap") return Source::swap;
  if (t == "disk") return Source::disk;
  if (t == "network") return Source::network;
  if (t == "process") return Source::process;
  if (t == "offline") return Source::offline;
  if (is_k3s_metric_type(t)) return Source::k3s;
  return Source::none;
}

struct RuleTask {
  entity::AlertRule rule;
  Source source = Source::none;
  ServerList servers;
};

std::int64_t whole_seconds(Timestamp from, Timestamp to) {
  return std::chrono::duration_cast<seconds>(to - from).count();
}

Error not_read(const std::optional<Error>& failure) {
  if (failure) return *failure;
  return db::custom_error("the server's rows were not read");
}

// Step 1 of the evaluation: the value, no value, or a database error. Every row comes from what
// the cycle read beforehand.
Result<std::optional<float>> get_metric_value(const RuleTask& task, const CycleServer& server, const CycleData& data) {
  using R = std::optional<float>;
  const auto& rule = task.rule;
  const ServerReports& reports = *server.reports;
  const entity::Metric* metric = reports.metric ? &*reports.metric : nullptr;
  switch (task.source) {
    case Source::cpu: return metric ? metric->cpu_percent : R{};
    case Source::load: return metric ? metric->load_avg1 : R{};
    case Source::memory: return metric ? metric->memory_percent : R{};
    case Source::swap: return swap_usage_percent(metric);
    case Source::disk:
      if (!reports.disks) return fail(not_read(data.errors.disks));
      return reports.disks->empty() ? R{} : disk_usage_reading(*reports.disks, rule.metric_key);
    case Source::network:
      if (!reports.networks) return fail(not_read(data.errors.networks));
      return reports.networks->empty() ? R{} : network_error_reading(*reports.networks, rule.metric_key);
    case Source::process: {
      if (!rule.metric_key) return R{};
      auto it = reports.processes.find(*rule.metric_key);
      if (it == reports.processes.end()) return fail(not_read(data.errors.processes));
      if (!it->second) return R{};
      return it->second->running ? 1.0f : 0.0f;
    }
    case Source::offline:
      if (!server.row.last_seen) return R{};
      return static_cast<float>(whole_seconds(*server.row.last_seen, now_utc()));
    case Source::k3s:
      if (!reports.k3s_read) return fail(not_read(data.errors.k3s));
      if (!reports.k3s) return R{};
      return k3s_reading(rule.metric_type, *reports.k3s);
    case Source::none: return R{};
  }
  return R{};
}

struct Evaluation {
  AlertingEngine& engine;
  const RuleTask& task;
  const CycleData& data;
  // The open events of the rule, by server; null when it has none.
  const std::unordered_map<Uuid, entity::AlertEvent>* open = nullptr;
  // Whether `pending` may hold a key of this rule. Only this rule's task adds or removes its keys,
  // so once none is seen at the start, none is there until the task adds one.
  bool may_pend = true;
};

asio::awaitable<void> maybe_renotify(Evaluation& ev, const entity::AlertEvent& event, const CycleServer& server,
                                     float value) {
  const auto& rule = ev.task.rule;
  if (rule.re_notify_interval_seconds < 1 || event.acknowledged_at) co_return;
  const Timestamp now = now_utc();
  if (event.snoozed_until && now < *event.snoozed_until) co_return;
  Timestamp base = event.last_notified_at ? *event.last_notified_at : event.triggered_at;
  std::int64_t since = whole_seconds(base, now);
  if (since < rule.re_notify_interval_seconds) co_return;
  const Uuid& server_id = server.row.id;
  auto log = logging::logger(kEngineLogTarget);
  log->info("Re-notifying: {} on server {} ({}s since last notification)", text::log_safe(rule.name),
            server_id.to_string(), since);
  auto sent = co_await notify_rule_channels(*ev.engine.notifier, rule, server_id, server.row.hostname, value, false,
                                            std::nullopt);
  // Nothing to deliver to counts as delivered, so the next re-notification waits a whole interval.
  if (!sent) co_return;
  auto stamped = co_await queries::stamp_alert_event_notified_at(ev.engine.db, event.id);
  if (!stamped) log->error("Failed to update last_notified_at: {}", stamped.error().message);
}

void forget_pending(Evaluation& ev, const std::pair<Uuid, Uuid>& key) {
  if (!ev.may_pend) return;
  std::lock_guard lock(ev.engine.pending->mu);
  ev.engine.pending->first_seen.erase(key);
}

asio::awaitable<Result<void>> resolve(Evaluation& ev, const entity::AlertEvent& open, const CycleServer& server,
                                      const RuleCondition& cond) {
  const auto& rule = ev.task.rule;
  auto& engine = ev.engine;
  const Uuid& server_id = server.row.id;
  auto log = logging::logger(kEngineLogTarget);
  log->info("Alert resolved: {} on server {} (value: {})", text::log_safe(rule.name), server_id.to_string(),
            shortest(cond.value));
  auto resolved = co_await queries::resolve_alert_event(engine.db, open.id);
  if (!resolved) co_return fail(resolved.error());
  auto sent = co_await notify_rule_channels(*engine.notifier, rule, server_id, server.row.hostname, cond.value, true,
                                            std::nullopt);
  if (!sent) {
    log->error("Failed to send resolution notification for rule {}: {}", text::log_safe(rule.name),
               sent.error().display());
  }
  co_return Result<void>{};
}

// The condition holds and no event is open: after its duration, a new event.
asio::awaitable<Result<std::optional<TriggeredAlert>>> open_event(Evaluation& ev, const CycleServer& server,
                                                                  const RuleCondition& cond) {
  using R = std::optional<TriggeredAlert>;
  const auto& rule = ev.task.rule;
  auto& engine = ev.engine;
  const Uuid& server_id = server.row.id;
  const Timestamp evaluated_at = now_utc();
  const auto key = std::make_pair(rule.id, server_id);
  if (rule.duration_seconds >= 1) {
    Timestamp first;
    {
      std::lock_guard lock(engine.pending->mu);
      first = engine.pending->first_seen.try_emplace(key, evaluated_at).first->second;
    }
    ev.may_pend = true;
    if (whole_seconds(first, evaluated_at) < rule.duration_seconds) co_return R{};
  }
  forget_pending(ev, key);
  auto log = logging::logger(kEngineLogTarget);
  log->info("Alert triggered: {} on server {} (value: {}, threshold: {} {}{})", text::log_safe(rule.name),
            server_id.to_string(), shortest(cond.value), text::log_safe(rule.operator_), shortest(cond.threshold),
            cond.baseline ? " [anomaly]" : "");
  auto created = co_await queries::create_alert_event(engine.db, rule.id, server_id, cond.value);
  if (!created) co_return fail(created.error());
  co_return TriggeredAlert{&server, cond.baseline, created->id, cond.value};
}

// One evaluation of the rule on the server. Most find nothing to do: those never wait, and only
// the ones that write or send go through a coroutine.
asio::awaitable<Result<std::optional<TriggeredAlert>>> evaluate_rule_for_server(Evaluation& ev,
                                                                                const CycleServer& server,
                                                                                const RuleCondition& cond) {
  using R = std::optional<TriggeredAlert>;
  const entity::AlertEvent* open = nullptr;
  if (ev.open) {
    if (auto it = ev.open->find(server.row.id); it != ev.open->end()) open = &it->second;
  }
  if (!cond.triggered) {
    forget_pending(ev, {ev.task.rule.id, server.row.id});
    if (!open) co_return R{};
    auto resolved = co_await resolve(ev, *open, server, cond);
    if (!resolved) co_return fail(resolved.error());
    co_return R{};
  }
  if (open) {
    co_await maybe_renotify(ev, *open, server, cond.value);
    co_return R{};
  }
  co_return co_await open_event(ev, server, cond);
}

asio::awaitable<void> mark_notified(AlertingEngine& engine, const Uuid& event_id) {
  auto log = logging::logger(kEngineLogTarget);
  auto marked = co_await queries::mark_alert_event_notified(engine.db, event_id);
  if (!marked) log->error("Failed to mark alert notified: {}", marked.error().message);
  auto stamped = co_await queries::stamp_alert_event_notified_at(engine.db, event_id);
  if (!stamped) log->error("Failed to update last_notified_at: {}", stamped.error().message);
}

asio::awaitable<void> notify_group(AlertingEngine& engine, const RuleTask& task,
                                   const std::vector<TriggeredAlert>& alerts) {
  const auto& rule = task.rule;
  auto log = logging::logger(kEngineLogTarget);
  log->info("Grouped alert: {} triggered on {} servers", text::log_safe(rule.name), alerts.size());
  std::string names;
  float largest = 0.0f;
  for (const auto& a : alerts) {
    if (!names.empty()) names += ", ";
    names += a.server->row.hostname + " (" + fixed(a.value, 1) + ")";
    if (a.value > largest) largest = a.value;  // a NaN never wins
  }
  auto notification = new_alert_notification(rule, Uuid::nil(), "", largest, false);
  notification.server_name = std::move(names);
  // The servers' organisation (the rule's own, or the first server's) offers its default webhook.
  std::optional<Uuid> organization = rule.organization_id;
  if (!organization) organization = alerts.front().server->row.organization_id;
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
  const auto& rule = task.rule;
  if (auto it = data.open_events.find(rule.id); it != data.open_events.end()) ev.open = &it->second;
  {
    std::lock_guard lock(engine.pending->mu);
    auto& first_seen = engine.pending->first_seen;
    auto it = first_seen.lower_bound({rule.id, Uuid::nil()});
    ev.may_pend = it != first_seen.end() && it->first.first == rule.id;
  }
  std::vector<TriggeredAlert> triggered;
  auto log = logging::logger(kEngineLogTarget);
  auto warn = [&](const Uuid& server_id, const Error& e) {
    log->warn("Error checking rule {} for server {}: {}", rule.id.to_string(), server_id.to_string(), e.message);
  };
  for (const CycleServer* server : *task.servers) {
    auto value = get_metric_value(task, *server, data);
    if (!value) {
      warn(server->row.id, value.error());
      continue;
    }
    // No value: nothing is read, opened or resolved, and a pending condition stays pending.
    if (!*value) continue;
    const std::optional<boost::json::value>* metadata = nullptr;
    if (rule.use_anomaly_detection) {
      auto it = data.baselines.find({server->row.id, "baseline_" + rule.metric_type});
      if (it != data.baselines.end()) metadata = &it->second.metadata;
    }
    RuleCondition cond = test_rule(rule, **value, metadata, engine.anomaly_min_samples, engine.anomaly_default_sigma);
    // The quiet case, by far the commonest, without a coroutine of its own.
    if (!cond.triggered && !(ev.open && ev.open->contains(server->row.id))) {
      forget_pending(ev, {rule.id, server->row.id});
      continue;
    }
    auto r = co_await evaluate_rule_for_server(ev, *server, cond);
    if (!r) {
      warn(server->row.id, r.error());
      continue;
    }
    if (*r) triggered.push_back(std::move(**r));
  }
  if (triggered.empty()) co_return;
  if (triggered.size() == 1) {
    const auto& a = triggered.front();
    auto sent = co_await notify_rule_channels(*engine.notifier, rule, a.server->row.id, a.server->row.hostname, a.value,
                                              false, a.baseline);
    // Only a failed delivery leaves the event un-notified; nothing to deliver to is no failure.
    if (!sent) co_return;
    co_await mark_notified(engine, a.event_id);
    co_return;
  }
  co_await notify_group(engine, task, triggered);
}

// ---- the cycle's reads --------------------------------------------------------------------------

// What the rules need of each server, by its place in the cycle's list.
struct Needs {
  std::vector<std::uint8_t> disk, network, k3s;
  std::vector<std::set<std::string>> processes;
  explicit Needs(std::size_t n) : disk(n), network(n), k3s(n), processes(n) {}
};

// The rows a cycle reads: for each kind, the servers (process: server and name pairs) whose rows
// are not held, and what the read brought.
struct Reads {
  std::vector<Uuid> metric, disk, network, k3s, process_servers;
  std::vector<std::string> process_names;
  Result<std::vector<entity::Metric>> metrics = std::vector<entity::Metric>{};
  Result<std::vector<entity::DiskMetric>> disks = std::vector<entity::DiskMetric>{};
  Result<std::vector<entity::NetworkMetric>> networks = std::vector<entity::NetworkMetric>{};
  Result<std::vector<entity::ProcessMetric>> processes = std::vector<entity::ProcessMetric>{};
  Result<std::vector<entity::K3sMetric>> k3s_rows = std::vector<entity::K3sMetric>{};
  std::optional<Result<std::vector<entity::ServerInsight>>> baselines;
};

template <class Rows, class Read>
core::Task read_into(std::shared_ptr<Reads> reads, Result<Rows> Reads::*member, Read read) {
  return [reads, member, read]() -> asio::awaitable<Result<void>> {
    auto rows = co_await read();
    (*reads).*member = std::move(rows);
    co_return Result<void>{};
  };
}

// One statement per kind that some server lacks, side by side; none for a kind every server holds.
asio::awaitable<void> run_reads(const db::Db& db, const std::shared_ptr<Reads>& r, std::vector<std::string> baseline_names,
                                const std::vector<Uuid>& all_ids) {
  std::vector<core::Task> tasks;
  if (!r->metric.empty()) {
    tasks.push_back(read_into(r, &Reads::metrics, [db, r] { return queries::find_latest_metrics_for_servers(db, r->metric); }));
  }
  if (!r->disk.empty()) {
    tasks.push_back(read_into(r, &Reads::disks, [db, r] { return queries::find_latest_disk_metrics_for_servers(db, r->disk); }));
  }
  if (!r->network.empty()) {
    tasks.push_back(read_into(r, &Reads::networks,
                              [db, r] { return queries::find_latest_network_metrics_for_servers(db, r->network); }));
  }
  if (!r->process_servers.empty()) {
    tasks.push_back(read_into(r, &Reads::processes, [db, r] {
      return queries::find_latest_process_metrics_for_pairs(db, r->process_servers, r->process_names);
    }));
  }
  if (!r->k3s.empty()) {
    tasks.push_back(read_into(r, &Reads::k3s_rows, [db, r] { return queries::find_latest_k3s_metrics_for_servers(db, r->k3s); }));
  }
  if (!all_ids.empty() && !baseline_names.empty()) {
    auto ids = std::make_shared<const std::vector<Uuid>>(all_ids);
    auto names = std::make_shared<const std::vector<std::string>>(std::move(baseline_names));
    tasks.push_back([db, r, ids, names]() -> asio::awaitable<Result<void>> {
      auto rows = co_await queries::find_baseline_insights(db, *ids, *names);
      r->baselines = std::move(rows);
      co_return Result<void>{};
    });
  }
  if (tasks.empty()) co_return;
  (void)co_await core::run_side_by_side(std::move(tasks));
}

void note_time(ServerReports& s, Timestamp t) {
  if (!s.oldest || t < *s.oldest) s.oldest = t;
}

// Whether the rows held for the server still stand: the same version of its row, and none old
// enough for the retention cleanup to have deleted.
bool still_current(const ServerReports& held, const queries::FleetServer& row, Timestamp now) {
  if (held.version != row.version) return false;
  return !held.oldest || *held.oldest >= now - kRowsSafeAge;
}

// Files what the reads brought into the servers' entries: each server read gets a new entry (the
// old one may still be read by a cycle's task that outlived its cycle), the others keep theirs.
void file_reads(CycleData& data, const Reads& r) {
  std::unordered_map<Uuid, std::shared_ptr<ServerReports>> changed;
  auto entry = [&](const Uuid& id) -> ServerReports* {
    if (auto it = changed.find(id); it != changed.end()) return it->second.get();
    auto found = data.fleet.find(id);
    if (found == data.fleet.end()) return nullptr;
    auto copy = std::make_shared<ServerReports>(*found->second->reports);
    auto* raw = copy.get();
    changed.emplace(id, std::move(copy));
    return raw;
  };
  if (r.metrics) {
    for (const auto& id : r.metric) {
      if (auto* s = entry(id)) s->metric_read = true;
    }
    for (const auto& m : *r.metrics) {
      if (auto* s = entry(m.server_id)) {
        note_time(*s, m.time);
        s->metric = m;
      }
    }
  }
  auto file_report = [&](const auto& ids, const auto& rows, auto member, std::optional<Error>& error) {
    if (!rows) {
      error = rows.error();
      return;
    }
    for (const auto& id : ids) {
      if (auto* s = entry(id)) ((*s).*member).emplace();
    }
    // The rows of each server in the order the database returned them.
    for (const auto& row : *rows) {
      if (auto* s = entry(row.server_id)) {
        note_time(*s, row.time);
        ((*s).*member)->push_back(row);
      }
    }
  };
  file_report(r.disk, r.disks, &ServerReports::disks, data.errors.disks);
  file_report(r.network, r.networks, &ServerReports::networks, data.errors.networks);
  if (!r.processes) {
    data.errors.processes = r.processes.error();
  } else {
    for (std::size_t i = 0; i < r.process_servers.size(); ++i) {
      if (auto* s = entry(r.process_servers[i])) s->processes.try_emplace(r.process_names[i]);
    }
    for (const auto& row : *r.processes) {
      if (auto* s = entry(row.server_id)) {
        note_time(*s, row.time);
        s->processes[row.name] = row;
      }
    }
  }
  if (!r.k3s_rows) {
    data.errors.k3s = r.k3s_rows.error();
  } else {
    for (const auto& id : r.k3s) {
      if (auto* s = entry(id)) s->k3s_read = true;
    }
    for (const auto& row : *r.k3s_rows) {
      if (auto* s = entry(row.server_id)) {
        note_time(*s, row.time);
        s->k3s = row;
      }
    }
  }
  for (auto& [id, reports] : changed) {
    data.fleet.at(id)->reports = std::move(reports);
  }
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

  // The servers and the open events of the rules, side by side.
  auto data = std::make_shared<CycleData>();
  auto listed = std::make_shared<Result<std::vector<queries::FleetServer>>>(std::vector<queries::FleetServer>{});
  auto open = std::make_shared<Result<std::vector<entity::AlertEvent>>>(std::vector<entity::AlertEvent>{});
  {
    const db::Db db = engine.db;
    auto rule_ids = std::make_shared<std::vector<Uuid>>();
    for (const auto& r : *rules) rule_ids->push_back(r.id);
    std::vector<core::Task> first;
    first.push_back([db, listed]() -> asio::awaitable<Result<void>> {
      *listed = co_await queries::list_fleet_servers(db);
      co_return Result<void>{};
    });
    first.push_back([db, open, rule_ids]() -> asio::awaitable<Result<void>> {
      *open = co_await queries::find_open_alert_events(db, *rule_ids);
      co_return Result<void>{};
    });
    (void)co_await core::run_side_by_side(std::move(first));
  }
  if (!*listed) co_return fail(listed->error());
  if (!*open) co_return fail(open->error());
  for (auto& e : **open) {
    auto& of_rule = data->open_events[e.rule_id];
    of_rule.try_emplace(e.server_id, std::move(e));
  }

  if (!engine.reports) engine.reports = std::make_shared<FleetReports>();
  auto& held = engine.reports->servers;
  const Timestamp now = now_utc();
  auto& servers = data->servers;
  servers.reserve((*listed)->size());
  data->fleet.reserve((*listed)->size());
  std::vector<Uuid> ids;
  ids.reserve((*listed)->size());
  for (auto& row : **listed) {
    std::shared_ptr<const ServerReports> reports;
    if (auto it = held.find(row.id); it != held.end() && still_current(*it->second, row, now)) {
      reports = it->second;
    } else {
      auto fresh = std::make_shared<ServerReports>();
      fresh->version = row.version;
      reports = std::move(fresh);
    }
    ids.push_back(row.id);
    servers.push_back(CycleServer{std::move(row), std::move(reports)});
  }
  for (auto& s : servers) data->fleet.emplace(s.row.id, &s);

  // Which servers each rule covers: one list for the whole fleet and one per organisation, shared
  // by the rules of that scope.
  auto all = std::make_shared<std::vector<const CycleServer*>>();
  all->reserve(servers.size());
  std::unordered_map<Uuid, std::shared_ptr<std::vector<const CycleServer*>>> by_organization;
  for (const auto& s : servers) {
    all->push_back(&s);
    auto& list = by_organization[s.row.organization_id];
    if (!list) list = std::make_shared<std::vector<const CycleServer*>>();
    list->push_back(&s);
  }
  const ServerList none = std::make_shared<const std::vector<const CycleServer*>>();
  std::vector<std::shared_ptr<RuleTask>> assigned;
  for (const auto& rule : *rules) {
    auto task = std::make_shared<RuleTask>();
    task->rule = rule;
    task->source = source_of(rule.metric_type);
    if (rule.server_id) {
      auto it = data->fleet.find(*rule.server_id);
      if (it == data->fleet.end()) continue;
      task->servers = std::make_shared<const std::vector<const CycleServer*>>(1, it->second);
    } else if (rule.organization_id) {
      auto it = by_organization.find(*rule.organization_id);
      task->servers = it == by_organization.end() ? none : it->second;
    } else {
      task->servers = all;
    }
    assigned.push_back(std::move(task));
  }

  // The rows to read: every server's newest metrics row, and each further kind for the servers
  // its rules cover, in both cases only where the rows held are not current.
  auto reads = std::make_shared<Reads>();
  {
    Needs needs(servers.size());
    auto place = [&](const CycleServer* s) { return static_cast<std::size_t>(s - servers.data()); };
    for (const auto& task : assigned) {
      for (const CycleServer* s : *task->servers) {
        const std::size_t i = place(s);
        switch (task->source) {
          case Source::disk: needs.disk[i] = 1; break;
          case Source::network: needs.network[i] = 1; break;
          case Source::k3s: needs.k3s[i] = 1; break;
          case Source::process:
            if (task->rule.metric_key) needs.processes[i].insert(*task->rule.metric_key);
            break;
          default: break;
        }
      }
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const auto& id = servers[i].row.id;
      const ServerReports& h = *servers[i].reports;
      if (!h.metric_read) reads->metric.push_back(id);
      if (needs.disk[i] && !h.disks) reads->disk.push_back(id);
      if (needs.network[i] && !h.networks) reads->network.push_back(id);
      if (needs.k3s[i] && !h.k3s_read) reads->k3s.push_back(id);
      for (const auto& name : needs.processes[i]) {
        if (!h.processes.contains(name)) {
          reads->process_servers.push_back(id);
          reads->process_names.push_back(name);
        }
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& r : *rules) {
    if (r.use_anomaly_detection) names.push_back("baseline_" + r.metric_type);
  }
  co_await run_reads(engine.db, reads, std::move(names), ids);
  if (!reads->metrics) co_return fail(reads->metrics.error());
  file_reads(*data, *reads);
  if (reads->baselines && *reads->baselines) {
    for (auto& b : **reads->baselines) {
      auto key = std::make_pair(b.server_id, b.insight_type);
      data->baselines.insert_or_assign(std::move(key), std::move(b));
    }
  }
  // What the next cycle starts from: this cycle's servers and no other.
  {
    std::unordered_map<Uuid, std::shared_ptr<const ServerReports>> next;
    next.reserve(servers.size());
    for (const auto& s : servers) next.emplace(s.row.id, s.reports);
    held = std::move(next);
  }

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
