// Data retention against a real database: batched deletes, the strict cut-off, open alert events,
// the fixed seven-day window of commands and their audit log, expired insights, and the day that
// report receipts are kept.
#include <gtest/gtest.h>

#include <string>

#include "db/pool.hpp"
#include "retention/queries.hpp"
#include "retention/engine.hpp"
#include "support/database.hpp"

namespace retention_engine_test {

using namespace quorindale;
using namespace quorindale::test;

namespace {

const char* kServer = "11111111-1111-4111-8111-111111111111";

void seed_server(const std::string& url) {
  sql(url, "INSERT INTO organizations (id, name) VALUES ('22222222-2222-4222-8222-222222222222', 'org')");
  sql(url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('") + kServer +
               "', 'web-1', 'key-1', '22222222-2222-4222-8222-222222222222')");
}

// `count` metric rows at `age` before now.
void seed_metrics(const std::string& url, int count, const std::string& age) {
  sql(url, "INSERT INTO metrics (id, time, server_id) SELECT gen_random_uuid(), now() - interval '" + age +
               "', '" + kServer + "' FROM generate_series(1, " + std::to_string(count) + ")");
}

std::string count(const std::string& url, const std::string& table) {
  return *sql(url, "SELECT count(*) FROM " + table)[0];
}

}  // namespace

TEST(Retention, DeletesInBatchesAndKeepsTheRowAtTheCutoff) {
  auto url = fresh_database();
  seed_server(url);
  auto insert_at = [&](int n, const char* time) {
    sql(url, std::string("INSERT INTO metrics (id, time, server_id) SELECT gen_random_uuid(), '") + time + "', '" +
                 kServer + "' FROM generate_series(1, " + std::to_string(n) + ")");
  };
  insert_at(25000, "2019-12-31T23:00:00Z");  // three batches: 10000, 10000, 5000
  insert_at(1, "2020-01-01T00:00:00Z");      // exactly at the cut-off: kept
  insert_at(3, "2020-01-01T01:00:00Z");
  auto deleted = run([&]() -> boost::asio::awaitable<std::uint64_t> {
    auto db = co_await db::connect_database(url, 2);
    auto n = co_await db::delete_old_rows_batched(*db, "metrics", "time", "", *parse_rfc3339("2020-01-01T00:00:00Z"));
    co_return n.value();
  }());
  EXPECT_EQ(deleted, 25000u);
  EXPECT_EQ(count(url, "metrics"), "4");
  EXPECT_EQ(count(url, "metrics WHERE time = '2020-01-01T00:00:00Z'"), "1");
}

TEST(Retention, CycleKeepsOpenAlertsAndRecentCommandsAndDropsExpiredInsights) {
  auto url = fresh_database();
  seed_server(url);
  seed_metrics(url, 5, "31 days");
  seed_metrics(url, 2, "29 days");
  sql(url, "INSERT INTO alert_rules (id, name, metric_type, operator, threshold) VALUES "
           "('33333333-3333-4333-8333-333333333333', 'cpu', 'cpu', '>', 90)");
  for (const char* resolved : {"NULL", "now() - interval '39 days'"}) {
    sql(url, std::string("INSERT INTO alert_events (id, rule_id, server_id, triggered_at, resolved_at) VALUES "
                         "(gen_random_uuid(), '33333333-3333-4333-8333-333333333333', '") +
                 kServer + "', now() - interval '40 days', " + resolved + ")");
  }
  for (const char* age : {"8 days", "6 days"}) {
    sql(url, std::string("INSERT INTO commands (id, server_id, command_type, signature, created_by, issued_at, "
                         "expires_at, created_at) VALUES (gen_random_uuid(), '") +
                 kServer + "', 'x', 's', 'admin', now(), now(), now() - interval '" + age + "')");
  }
  // One insight of each type: a server holds at most one insight per type.
  int type = 0;
  for (const char* expires : {"NULL", "now() - interval '1 second'", "now() + interval '1 minute'"}) {
    sql(url, std::string("INSERT INTO server_insights (id, server_id, insight_type, category, severity, title, "
                         "description, expires_at) VALUES (gen_random_uuid(), '") +
                 kServer + "', 't" + std::to_string(++type) + "', 'c', 'info', 'title', 'text', " + expires + ")");
  }

  // Local CrowdSec alerts go with the metrics once the local API has not returned them for as long.
  sql(url, "INSERT INTO crowdsec_servers (id, name, lapi_url, machine_id, machine_password) VALUES "
           "('44444444-4444-4444-8444-444444444444', 'cs', 'http://127.0.0.1:1', 'm', 'p')");
  int lapi_id = 0;
  for (const char* seen : {"31 days", "29 days"}) {
    sql(url, std::string("INSERT INTO crowdsec_alerts (id, server_id, lapi_id, fetched_at) VALUES (gen_random_uuid(), "
                         "'44444444-4444-4444-8444-444444444444', ") +
                 std::to_string(++lapi_id) + ", now() - interval '" + seen + "')");
  }

  // The receipts of agents' reports are kept a day, whatever the metrics window.
  int digest = 0;
  for (const char* stored : {"25 hours", "23 hours"}) {
    sql(url, std::string("INSERT INTO report_receipts (id, server_id, body_digest, stored_at) VALUES (gen_random_uuid(), '") +
                 kServer + "', '\\x0" + std::to_string(++digest) + "', now() - interval '" + stored + "')");
  }

  auto ok = run([&]() -> boost::asio::awaitable<bool> {
    auto db = co_await db::connect_database(url, 4);
    auto r = co_await retention::run_retention_cycle(*db, 30);
    co_return r.has_value();
  }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(count(url, "metrics"), "2");
  EXPECT_EQ(count(url, "alert_events"), "1");
  EXPECT_EQ(count(url, "alert_events WHERE resolved_at IS NULL"), "1");
  EXPECT_EQ(count(url, "commands"), "1");
  EXPECT_EQ(count(url, "server_insights"), "2");
  EXPECT_EQ(count(url, "server_insights WHERE expires_at IS NOT NULL AND expires_at < now()"), "0");
  EXPECT_EQ(count(url, "crowdsec_alerts WHERE fetched_at > now() - interval '30 days'"), "1");
  EXPECT_EQ(count(url, "crowdsec_alerts"), "1");
  EXPECT_EQ(count(url, "report_receipts WHERE stored_at > now() - interval '24 hours'"), "1");
  EXPECT_EQ(count(url, "report_receipts"), "1");
}

TEST(Retention, CyclesWithRetentionsPastACenturyKeepRecentRows) {
  // 213503982 days once put the cut-off in the future (deleting the last 100 minutes); 1000000 days
  // failed every cycle with a time-zone displacement error, so nothing was ever pruned.
  auto url = fresh_database();
  seed_server(url);
  seed_metrics(url, 2, "100 minutes");
  seed_metrics(url, 3, "150 years");
  for (std::uint32_t days : {365000u, 999999u, 1000000u, 213503982u, 100000000u, 4294967295u}) {
    SCOPED_TRACE(days);
    auto outcome = run([&]() -> boost::asio::awaitable<std::string> {
      auto db = co_await db::connect_database(url, 20);
      auto r = co_await retention::run_retention_cycle(*db, days);
      co_return r ? std::string() : r.error().message;
    }());
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(count(url, "metrics"), "2");  // a century back is the cut-off: only the older rows go
  }
}

TEST(Retention, AFailingTableEndsTheCycleWithItsError) {
  auto url = fresh_database();
  sql(url, "DROP TABLE process_metrics");
  auto message = run([&]() -> boost::asio::awaitable<std::string> {
    auto db = co_await db::connect_database(url, 4);
    auto r = co_await retention::run_retention_cycle(*db, 30);
    co_return r ? std::string() : r.error().message;
  }());
  EXPECT_NE(message.find("process_metrics"), std::string::npos) << message;
}

}  // namespace retention_engine_test
