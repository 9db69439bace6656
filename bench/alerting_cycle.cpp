// One alerting cycle over a large fleet: SERVERS servers in 10 organisations, one metrics row each,
// RULES enabled rules on the host metrics (global and per organisation), about 1% of the servers
// breaching each rule. Prints the first cycle (events opened, grouped notifications sent to a
// loopback webhook) and a steady cycle (every condition unchanged).
//   alerting_cycle [SERVERS] [RULES]      # default 10000 50; needs QUORINDALE_TEST_DATABASE_URL
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "alerting/engine.hpp"
#include "alerting/notifier.hpp"
#include "app/config.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"
#include "support/fake_http_server.hpp"

using namespace quorindale;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  int servers = argc > 1 ? std::stoi(argv[1]) : 10000;
  int rules = argc > 2 ? std::stoi(argv[2]) : 50;
  auto url = test::fresh_database();
  test::FakeHttpServer hook;
  hook.on("POST", "/hook", test::FakeReply{204, {}, "", {}});
  test::sql(url, "INSERT INTO organizations (id, name) SELECT ('00000000-0000-4000-8000-0000000000' || lpad(g::text, 2, '0'))::uuid, "
                 "'org-' || g FROM generate_series(10, 19) g");
  test::sql(url, "INSERT INTO servers (id, hostname, api_key, organization_id, last_seen) SELECT gen_random_uuid(), 'host-' || g, "
                 "'key-' || g, ('00000000-0000-4000-8000-0000000000' || (10 + g % 10))::uuid, now() FROM generate_series(1, " +
                     std::to_string(servers) + ") g");
  // Three rows per server, the newest decides; one server in a hundred runs hot.
  test::sql(url, "INSERT INTO metrics (id, time, server_id, cpu_percent, memory_percent, load_avg1, swap_total, swap_used) "
                 "SELECT gen_random_uuid(), now() - (k || ' minutes')::interval, s.id, "
                 "CASE WHEN s.hostname LIKE '%00' THEN 99 ELSE 20 END, 40, 0.5, 1000, 10 "
                 "FROM servers s, generate_series(0, 2) k");
  const char* types[] = {"cpu", "memory", "load", "swap"};
  const char* thresholds[] = {"95", "90", "8", "50"};
  for (int i = 0; i < rules; ++i) {
    std::string scope = i % 2 ? "NULL" : "('00000000-0000-4000-8000-0000000000' || " + std::to_string(10 + i % 10) + ")::uuid";
    test::sql(url, "INSERT INTO alert_rules (id, organization_id, name, metric_type, operator, threshold, duration_seconds, "
                   "enabled, use_anomaly_detection, severity, re_notify_interval_seconds, created_at, webhook_url) VALUES "
                   "(gen_random_uuid(), " + scope + ", 'rule-" + std::to_string(i) + "', '" + types[i % 4] + "', '>', " +
                       thresholds[i % 4] + ", 0, TRUE, FALSE, 'warning', 3600, now(), '" + hook.base_url() + "/hook')");
  }
  test::sql(url, "ANALYZE");

  auto timed = test::run([&]() -> asio::awaitable<int> {
    auto db = co_await db::connect_database(url, 20);
    if (!db) {
      std::fprintf(stderr, "database: %s\n", db.error().message.c_str());
      co_return 1;
    }
    auto notifier = alerting::build_notifier(*db, config::NotificationsConfig{});
    auto engine = alerting::make_alerting_engine(*db, notifier, alerting::EngineSettings{});
    for (const char* label : {"first cycle (events opened, notified)", "steady cycle"}) {
      auto start = std::chrono::steady_clock::now();
      auto r = co_await alerting::check_alerts(*engine);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-40s %6lld ms%s\n", label, static_cast<long long>(ms), r ? "" : "  (failed)");
    }
    co_return 0;
  }(), 4);
  std::printf("%d servers, %d rules, %s open events, %zu webhook posts\n", servers, rules,
              test::sql(url, "SELECT count(*) FROM alert_events WHERE resolved_at IS NULL").at(0)->c_str(),
              hook.requests().size());
  return timed;
}
