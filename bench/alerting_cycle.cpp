// One alerting cycle over a large fleet: SERVERS servers in 10 organisations, three reports each
// (metrics, two file systems, two interfaces, two watched processes; the newest report decides),
// RULES enabled rules on the host metrics (global and per organisation) plus one fleet-wide disk,
// network and process rule, about 1% of the servers breaching each rule. Prints the first cycle
// (events opened, grouped notifications sent to a loopback webhook), a steady cycle (every
// condition unchanged), a cycle after 1% of the servers sent a new report (stored as the agent's
// reports are, conditions unchanged), and the statements of an engine's first cycle and of a
// steady one, counted from the statement log of a second pool.
//   alerting_cycle [SERVERS] [RULES]      # default 10000 50; needs QUORINDALE_TEST_DATABASE_URL
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "alerting/engine.hpp"
#include "alerting/notifier.hpp"
#include "state/config.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"
#include "support/fake_http_server.hpp"

using namespace quorindale;
namespace asio = boost::asio;

namespace {

void add_rule(const std::string& url, const std::string& name, const std::string& scope, const std::string& type,
              const std::string& key, const std::string& op, const std::string& threshold, const std::string& hook) {
  test::sql(url, "INSERT INTO alert_rules (id, organization_id, name, metric_type, metric_key, operator, threshold, "
                 "duration_seconds, enabled, use_anomaly_detection, severity, re_notify_interval_seconds, created_at, "
                 "webhook_url) VALUES (gen_random_uuid(), " + scope + ", '" + name + "', '" + type + "', " + key + ", '" +
                     op + "', " + threshold + ", 0, TRUE, FALSE, 'warning', 3600, now(), '" + hook + "')");
}

void seed(const std::string& url, int servers, int rules, const std::string& hook) {
  test::sql(url, "INSERT INTO organizations (id, name) SELECT ('00000000-0000-4000-8000-0000000000' || lpad(g::text, 2, '0'))::uuid, "
                 "'org-' || g FROM generate_series(10, 19) g");
  test::sql(url, "INSERT INTO servers (id, hostname, api_key, organization_id, last_seen) SELECT gen_random_uuid(), 'host-' || g, "
                 "'key-' || g, ('00000000-0000-4000-8000-0000000000' || (10 + g % 10))::uuid, now() FROM generate_series(1, " +
                     std::to_string(servers) + ") g");
  // Three reports per server, the newest decides; one server in a hundred runs hot.
  const std::string reports = "FROM servers s, generate_series(0, 2) k";
  const std::string time = "now() - (k || ' minutes')::interval";
  const std::string hot = "s.hostname LIKE '%00'";
  test::sql(url, "INSERT INTO metrics (id, time, server_id, cpu_percent, memory_percent, load_avg1, swap_total, swap_used) "
                 "SELECT gen_random_uuid(), " + time + ", s.id, CASE WHEN " + hot + " THEN 99 ELSE 20 END, 40, 0.5, 1000, 10 " +
                     reports);
  test::sql(url, "INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) SELECT gen_random_uuid(), " +
                     time + ", s.id, m, CASE WHEN " + hot + " AND m = '/var' THEN 95 ELSE 40 END " + reports +
                     ", (VALUES ('/'), ('/var')) v(m)");
  test::sql(url, "INSERT INTO network_metrics (id, time, server_id, interface, rx_errors, tx_errors) SELECT "
                 "gen_random_uuid(), " + time + ", s.id, i, CASE WHEN " + hot + " THEN 500 ELSE 0 END, 0 " + reports +
                     ", (VALUES ('eth0'), ('lo')) v(i)");
  test::sql(url, "INSERT INTO process_metrics (id, time, server_id, name, running) SELECT gen_random_uuid(), " + time +
                     ", s.id, p, NOT (" + hot + " AND p = 'nginx') " + reports + ", (VALUES ('nginx'), ('cron')) v(p)");
  const char* types[] = {"cpu", "memory", "load", "swap"};
  const char* thresholds[] = {"95", "90", "8", "50"};
  for (int i = 0; i < rules; ++i) {
    std::string scope = i % 2 ? "NULL" : "('00000000-0000-4000-8000-0000000000' || " + std::to_string(10 + i % 10) + ")::uuid";
    add_rule(url, "rule-" + std::to_string(i), scope, types[i % 4], "NULL", ">", thresholds[i % 4], hook);
  }
  add_rule(url, "disk-full", "NULL", "disk", "NULL", ">", "90", hook);
  add_rule(url, "network-errors", "NULL", "network", "NULL", ">", "100", hook);
  add_rule(url, "nginx-down", "NULL", "process", "'nginx'", "<", "1", hook);
  test::sql(url, "ANALYZE");
}

}  // namespace

int main(int argc, char** argv) {
  int servers = argc > 1 ? std::stoi(argv[1]) : 10000;
  int rules = argc > 2 ? std::stoi(argv[2]) : 50;
  auto url = test::fresh_database();
  test::FakeHttpServer hook;
  hook.on("POST", "/hook", test::FakeReply{204, {}, "", {}});
  seed(url, servers, rules, hook.base_url() + "/hook");

  std::size_t first_statements = 0, statements = 0;
  auto timed = test::run([&]() -> asio::awaitable<int> {
    auto db = co_await db::connect_database(url, 20);
    if (!db) {
      std::fprintf(stderr, "database: %s\n", db.error().message.c_str());
      co_return 1;
    }
    auto notifier = alerting::build_notifier(*db, config::NotificationsConfig{});
    auto engine = alerting::make_alerting_engine(*db, notifier, alerting::EngineSettings{});
    auto timed_cycle = [&](const char* label) -> asio::awaitable<void> {
      auto start = std::chrono::steady_clock::now();
      auto r = co_await alerting::check_alerts(*engine);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-40s %6lld ms%s\n", label, static_cast<long long>(ms), r ? "" : "  (failed)");
    };
    co_await timed_cycle("first cycle (events opened, notified)");
    co_await timed_cycle("steady cycle");
    // One server in a hundred reports again, as the agent's report is stored: its server row and
    // its rows in one transaction. Every value stays as it was.
    test::sql(url, "BEGIN; CREATE TEMP TABLE reporting ON COMMIT DROP AS SELECT id FROM servers WHERE hostname LIKE '%07'; "
                   "UPDATE servers SET last_seen = now() WHERE id IN (SELECT id FROM reporting); "
                   "INSERT INTO metrics (id, time, server_id, cpu_percent, memory_percent, load_avg1, swap_total, swap_used) "
                   "SELECT gen_random_uuid(), now(), id, 20, 40, 0.5, 1000, 10 FROM reporting; "
                   "INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) SELECT gen_random_uuid(), now(), "
                   "id, m, 40 FROM reporting, (VALUES ('/'), ('/var')) v(m); "
                   "INSERT INTO network_metrics (id, time, server_id, interface, rx_errors, tx_errors) SELECT gen_random_uuid(), "
                   "now(), id, i, 0, 0 FROM reporting, (VALUES ('eth0'), ('lo')) v(i); "
                   "INSERT INTO process_metrics (id, time, server_id, name, running) SELECT gen_random_uuid(), now(), id, p, TRUE "
                   "FROM reporting, (VALUES ('nginx'), ('cron')) v(p); COMMIT");
    co_await timed_cycle("cycle after 1% of the servers reported");
    // An engine on a pool that logs each statement: its first cycle, then a steady one.
    setenv(db::kStatementLogVariable, "", 1);
    auto logged = co_await db::connect_database(url, 20);
    unsetenv(db::kStatementLogVariable);
    if (!logged) co_return 1;
    auto counted = alerting::make_alerting_engine(*logged, notifier, alerting::EngineSettings{});
    auto log = logging::logger("quorindale_server::db");  // the statement log
    log->set_level(spdlog::level::debug);
    for (std::size_t* count : {&first_statements, &statements}) {
      auto capture = std::make_shared<test::LogCapture>();
      log->sinks().push_back(capture);
      auto r = co_await alerting::check_alerts(*counted);
      log->sinks().pop_back();
      if (!r) co_return 1;
      for (const auto& m : capture->messages()) *count += m.rfind("statement: ", 0) == 0 ? 1 : 0;
    }
    co_return 0;
  }(), 4);
  std::printf("%d servers, %d host rules + disk, network and process rules, %s open events, %zu webhook posts\n", servers,
              rules, test::sql(url, "SELECT count(*) FROM alert_events WHERE resolved_at IS NULL").at(0)->c_str(),
              hook.requests().size());
  std::printf("statements in an engine's first cycle: %zu (one per kind of row read, whatever the fleet size)\n",
              first_statements);
  std::printf("statements in one steady cycle: %zu (the servers and the open events)\n", statements);
  return timed;
}
