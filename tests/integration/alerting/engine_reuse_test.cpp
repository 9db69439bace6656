// The engine keeps each server's newest rows from cycle to cycle and reads again only the servers
// whose row changed (or whose rows the retention cleanup may have deleted). Two databases with the
// same rows, one engine each: one keeps what it read, the other reads everything afresh in every
// cycle. Over generated reports, rule edits, deletions, clean-ups and time steps both must open,
// notify, re-notify and resolve the same events, and keep the same pending conditions.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "alerting/engine.hpp"
#include "alerting/notifier.hpp"
#include "state/config.hpp"
#include "support/alerting_world.hpp"

namespace quorindale::test {
namespace alerting_reuse_test {

using namespace quorindale::alerting;

std::string server_id(std::size_t i) { return fmt::format("5e000000-0000-4000-8000-{:012}", i + 1); }
std::string rule_id(std::size_t i) { return fmt::format("7e000000-0000-4000-8000-{:012}", i + 1); }

struct Side {
  AlertingWorld world;
  std::shared_ptr<AlertingEngine> engine;
  // Reads every server's rows afresh in each cycle.
  bool fresh = false;

  explicit Side(bool fresh_reads) : fresh(fresh_reads) {}
  void reset() {
    exec("DELETE FROM alert_events; DELETE FROM alert_rules; DELETE FROM servers");
    auto notifier = build_notifier(world.server->state().db, config::NotificationsConfig{});
    engine = make_alerting_engine(world.server->state().db, notifier, EngineSettings{});
  }
  void exec(const std::string& script) {
    auto error = world.db->try_exec(script);
    if (error.empty()) return;
    (void)world.db->try_exec("ROLLBACK");
    throw std::runtime_error(error + " in: " + script);
  }
  void cycle() {
    engine->rule_cache.remove(0);
    if (fresh) engine->reports.reset();
    auto r = world.server->run(check_alerts(*engine));
    if (!r) throw std::runtime_error(r.error().message);
  }
  // Each event: rule, server, resolved or not, its value, notified, and whether it was notified in
  // the last five minutes (each time step moves the notifications ten minutes back).
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& row : world.db->column(
             "SELECT rule_id || ' ' || server_id || ' ' || (resolved_at IS NOT NULL) || ' ' || "
             "coalesce(trigger_value::text, '-') || ' ' || notified || ' ' || "
             "coalesce((last_notified_at > now() - interval '300 seconds')::text, 'never') FROM alert_events ORDER BY 1")) {
      out.push_back(row.value_or("NULL"));
    }
    return out;
  }
  std::set<std::pair<Uuid, Uuid>> pending() {
    std::lock_guard lock(engine->pending->mu);
    std::set<std::pair<Uuid, Uuid>> out;
    for (const auto& [key, first] : engine->pending->first_seen) out.insert(key);
    return out;
  }
  void age_pending(std::chrono::seconds by) {
    std::lock_guard lock(engine->pending->mu);
    for (auto& [key, first] : engine->pending->first_seen) first -= by;
  }
};

// One rule from a byte: cpu, disk (the fullest or "/") or nginx (bits 0-1); for the fleet,
// organisation A or one server (bits 2-3, the server or the mount point in 4-5); waiting 60 s or
// not (bit 6); re-notified every 600 s or never (bit 7).
std::string rule_row(std::size_t i, unsigned b, std::size_t servers) {
  static const char* kTypes[] = {"cpu", "disk", "process", "cpu"};
  const int kind = b & 3, scope = (b >> 2) & 3;
  std::string key = "NULL", op = ">", threshold = "50";
  if (kind == 1 && (b >> 4) & 1) key = "'/'";
  if (kind == 2) key = "'nginx'", op = "<", threshold = "1";
  std::string org = "NULL", server = "NULL";
  if (scope == 1) org = std::string("'") + kOrgA + "'";
  if (scope == 2) server = "'" + server_id(((b >> 4) & 3) % servers) + "'";
  return fmt::format(
      "INSERT INTO alert_rules (id, enabled, created_at, name, organization_id, server_id, metric_type, metric_key, "
      "operator, threshold, duration_seconds, severity, re_notify_interval_seconds, use_anomaly_detection) VALUES "
      "('{}', TRUE, now(), 'rule-{}', {}, {}, '{}', {}, '{}', {}, {}, 'warning', {}, FALSE)",
      rule_id(i), i, org, server, kTypes[kind], key, op, threshold, (b >> 6) & 1 ? 60 : 0, (b >> 7) & 1 ? 600 : 0);
}

// A report of one server, stored as the agent's is: the server row and the rows in one transaction.
// An old one is two days old (an agent whose clock is behind), which the clean-up deletes.
std::string report(std::size_t server, unsigned arg, std::size_t step, bool old) {
  const std::string id = server_id(server);
  const std::string time = fmt::format("now() {} interval '{} seconds'", old ? "- interval '2 days' +" : "+", step);
  std::string s = "BEGIN; UPDATE servers SET last_seen = GREATEST(last_seen, now()) WHERE id = '" + id + "';";
  s += fmt::format(" INSERT INTO metrics (id, time, server_id, cpu_percent) VALUES (gen_random_uuid(), {}, '{}', {});",
                   time, id, (arg >> 2) & 1 ? 90 : 10);
  if ((arg >> 7) & 1) {
    s += fmt::format(" INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) VALUES "
                     "(gen_random_uuid(), {0}, '{1}', '/', {2}), (gen_random_uuid(), {0}, '{1}', '/var', {3});",
                     time, id, (arg >> 3) & 1 ? 90 : 10, (arg >> 9) & 1 ? 95 : 20);
  }
  if ((arg >> 8) & 1) {
    s += fmt::format(" INSERT INTO process_metrics (id, time, server_id, name, running) VALUES "
                     "(gen_random_uuid(), {}, '{}', 'nginx', {});",
                     time, id, (arg >> 4) & 1 ? "TRUE" : "FALSE");
  }
  return s + " COMMIT";
}

TEST(AlertingEngineReuse, KeptRowsGiveTheEventsOfAFreshRead) {
  Side kept(false), fresh(true);
  auto both = [&](const std::string& script) {
    kept.exec(script);
    fresh.exec(script);
  };
  auto cycle_and_compare = [&] {
    kept.cycle();
    fresh.cycle();
    RC_ASSERT(kept.events() == fresh.events());
    RC_ASSERT(kept.pending() == fresh.pending());
  };
  const bool ok = rc::check("kept rows agree with fresh reads", [&] {
    const auto servers = *rc::gen::resize(100, rc::gen::inRange<std::size_t>(1, 5));
    // The servers whose reports are all old.
    // Values spread over their whole range at every size (sized ones start near the low end).
    auto uniform = [](unsigned low, unsigned high) { return rc::gen::resize(100, rc::gen::inRange(low, high)); };
    const auto old = *uniform(0, 256);
    const auto rules = *rc::gen::container<std::vector<unsigned>>(*uniform(1, 5), uniform(0, 256));
    const auto steps = *rc::gen::container<std::vector<std::pair<unsigned, unsigned>>>(
        *uniform(1, 41), rc::gen::pair(uniform(0, 16), uniform(0, 65536)));
    std::vector<bool> gone(servers);
    kept.reset();
    fresh.reset();
    for (std::size_t i = 0; i < servers; ++i) {
      both(fmt::format("INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('{}', 's{}', 'k{}', '{}')",
                       server_id(i), i, i, i % 2 ? kOrgB : kOrgA));
    }
    for (std::size_t i = 0; i < rules.size(); ++i) both(rule_row(i, rules[i], servers));
    for (std::size_t step = 0; step < steps.size(); ++step) {
      const auto [op, arg] = steps[step];
      switch (op % 16) {
        case 0: case 1: case 2: case 3:
          // A deleted server's agent is refused before anything is stored.
          if (!gone[arg % servers]) both(report(arg % servers, arg, step, (old >> (arg % servers)) & 1));
          break;
        case 4: case 5: case 6: case 7: case 8: cycle_and_compare(); break;
        case 9: {
          // A rule edit: another threshold, or switched off or on.
          static const char* kThresholds[] = {"30", "50", "70"};
          const std::string id = rule_id(arg % rules.size());
          if ((arg >> 6) & 1) {
            both("UPDATE alert_rules SET enabled = NOT enabled WHERE id = '" + id + "'");
          } else {
            both(std::string("UPDATE alert_rules SET threshold = ") + kThresholds[(arg >> 4) % 3] +
                 " WHERE id = '" + id + "' AND metric_type <> 'process'");
          }
          break;
        }
        case 10:
          if ((arg >> 1) & 1) break;  // deletions are rarer than edits
          if (arg & 1) {
            both("DELETE FROM alert_rules WHERE id = '" + rule_id((arg >> 1) % rules.size()) + "'");
          } else {
            both("DELETE FROM servers WHERE id = '" + server_id((arg >> 1) % servers) + "'");
            gone[(arg >> 1) % servers] = true;
          }
          break;
        case 11: case 12: case 13:
          // Time passes: past every duration and every re-notification interval.
          kept.age_pending(std::chrono::seconds(61));
          fresh.age_pending(std::chrono::seconds(61));
          both("UPDATE alert_events SET triggered_at = triggered_at - interval '601 seconds', "
               "last_notified_at = last_notified_at - interval '601 seconds'");
          break;
        default:
          // The retention clean-up: rows older than a day go, the server rows stay as they are.
          both("DELETE FROM metrics WHERE time < now() - interval '1 day'; "
               "DELETE FROM disk_metrics WHERE time < now() - interval '1 day'; "
               "DELETE FROM process_metrics WHERE time < now() - interval '1 day'");
          break;
      }
    }
    cycle_and_compare();
  });
  EXPECT_TRUE(ok);
}

// A server that stopped reporting two days ago: the clean-up deletes its rows without touching its
// row, and from then on it has no value, so its open event is no longer re-notified.
TEST(AlertingEngineReuse, RowsTheCleanUpDeletedAreGone) {
  Side kept(false);
  kept.reset();
  kept.exec(fmt::format("INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('{}', 's0', 'k0', '{}')",
                        server_id(0), kOrgA));
  kept.exec(rule_row(0, 0x80, 1));  // cpu above 50 on the fleet, re-notified every 600 s
  kept.exec(report(0, 0x04, 0, true));  // 90
  kept.cycle();
  ASSERT_EQ(kept.events(), (std::vector<std::string>{rule_id(0) + " " + server_id(0) + " false 90 true true"}));
  kept.exec("UPDATE alert_events SET last_notified_at = last_notified_at - interval '601 seconds'");
  kept.exec("DELETE FROM metrics WHERE time < now() - interval '1 day'");
  kept.cycle();
  EXPECT_EQ(kept.events(), (std::vector<std::string>{rule_id(0) + " " + server_id(0) + " false 90 true false"}));
}

// Agents send whole seconds, so two reports of one server can share a time. Of tied rows the one
// with the greatest id counts, in the cycle that keeps its rows and in the first cycle after a
// restart alike: the restart opens and resolves nothing. The greater id is inserted last, so an
// unordered read (the first row of the index, the first one stored) would take the other one.
TEST(AlertingEngineReuse, TiedReportsGiveOneReadingBeforeAndAfterARestart) {
  Side kept(false);
  kept.reset();
  const std::string id = server_id(0);
  kept.exec(fmt::format("INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('{}', 's0', 'k0', '{}')", id,
                        kOrgA));
  kept.exec(rule_row(0, 0x00, 1));  // cpu above 50 on the fleet
  kept.exec(rule_row(1, 0x11, 1));  // "/" above 50 on the fleet
  kept.exec(rule_row(2, 0x02, 1));  // nginx not running
  const std::string tied = "date_trunc('second', now())";
  for (const auto& [n, cpu, disk, running] : {std::tuple{1, 10, 20, "FALSE"}, std::tuple{2, 90, 95, "TRUE"}}) {
    const std::string row_id = fmt::format("0e000000-0000-4000-8000-{:012}", n);
    kept.exec(fmt::format(
        "BEGIN; UPDATE servers SET last_seen = now() WHERE id = '{0}'; "
        "INSERT INTO metrics (id, time, server_id, cpu_percent) VALUES ('{1}', {2}, '{0}', {3}); "
        "INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) VALUES ('{1}', {2}, '{0}', '/', {4}); "
        "INSERT INTO process_metrics (id, time, server_id, name, running) VALUES ('{1}', {2}, '{0}', 'nginx', {5}); COMMIT",
        id, row_id, tied, cpu, disk, running));
  }
  kept.cycle();
  const std::vector<std::string> expected{rule_id(0) + " " + id + " false 90 true true",
                                          rule_id(1) + " " + id + " false 95 true true"};
  ASSERT_EQ(kept.events(), expected);
  kept.cycle();
  EXPECT_EQ(kept.events(), expected);
  // The restart: a new engine reads every row afresh.
  auto notifier = build_notifier(kept.world.server->state().db, config::NotificationsConfig{});
  kept.engine = make_alerting_engine(kept.world.server->state().db, notifier, EngineSettings{});
  kept.cycle();
  EXPECT_EQ(kept.events(), expected);
}

}  // namespace alerting_reuse_test
}  // namespace quorindale::test
