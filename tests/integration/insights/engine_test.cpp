// The insights engine on a real database: a cycle over seeded metrics writes and refreshes the
// findings and baselines with their one-hour expiry, removes expired ones, leaves a server without
// metrics alone, logs a failed analysis by host name, and never runs more than five at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "insights/engine.hpp"
#include "support/database.hpp"

namespace insights_engine_test {

using namespace quorindale;
using namespace quorindale::test;
namespace asio = boost::asio;

namespace {

constexpr const char* kOrg = "22222222-2222-4222-8222-222222222222";

std::string server_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "11111111-1111-4111-8111-%012d", i);
  return buf;
}

void seed_servers(const std::string& url, int count) {
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrg + "', 'org')");
  for (int i = 0; i < count; ++i) {
    sql(url, "INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('" + server_id(i) + "', 'host-" +
                 std::to_string(i) + "', 'key-" + std::to_string(i) + "', '" + kOrg + "')");
  }
}

Result<void> cycle(const std::string& url, std::uint64_t min_samples, insights::Analyzer analyze = {}) {
  return run(
      [&]() -> asio::awaitable<Result<void>> {
        auto db = co_await db::connect_database(url, 6);
        co_return co_await insights::run_insights_cycle(*db, min_samples, analyze);
      }(),
      4);
}

}  // namespace

TEST(InsightsEngine, CycleWritesFindingsAndBaselinesFromSeededMetrics) {
  auto url = fresh_database();
  seed_servers(url, 2);
  const auto a = server_id(0);
  const auto quiet = server_id(1);
  // Server a: one report a minute for a week, memory leaking from 10 % to 98 %, CPU steady at 30 %,
  // and /data filling by two points a day from 70 % to 84 %.
  // The oldest row is a minute inside the engine's week, whatever the second the rows are written at,
  // so a cycle that starts within that minute counts every row.
  sql(url, "INSERT INTO metrics (id, time, server_id, cpu_percent, memory_percent, load_avg1) "
           "SELECT gen_random_uuid(), now() - make_interval(mins => 10079 - i), '" +
               a + "', 30, 10 + 88 * i / 10079.0, 1 FROM generate_series(0, 10079) AS i");
  sql(url, "INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) "
           "SELECT gen_random_uuid(), now() - make_interval(mins => 10079 - i), '" +
               a + "', '/data', 70 + 14 * i / 10079.0 FROM generate_series(0, 10079) AS i");
  // The quiet server has no metrics: its unexpired finding stays, its expired one goes.
  sql(url, "INSERT INTO server_insights (id, server_id, insight_type, category, severity, title, description, "
           "expires_at) VALUES (gen_random_uuid(), '" + quiet + "', 'cpu_high', 'system', 'info', 't', 'd', "
           "now() + interval '10 minutes'), (gen_random_uuid(), '" + quiet + "', 'memory_high', 'system', 'info', "
           "'t', 'd', now() - interval '1 second')");

  ASSERT_TRUE(cycle(url, 100));
  SqlSession s(url);
  auto types = s.column("SELECT insight_type || ' ' || severity FROM server_insights WHERE server_id = '" + a +
                        "' ORDER BY insight_type");
  std::vector<std::string> got;
  for (auto& t : types) got.push_back(*t);
  EXPECT_EQ(got, (std::vector<std::string>{"baseline_cpu info", "baseline_load info", "baseline_memory info",
                                           "disk_full_prediction_/data warning", "memory_high critical",
                                           "memory_leak_detected warning"}));
  EXPECT_EQ(*s.column("SELECT title FROM server_insights WHERE insight_type = 'disk_full_prediction_/data'")[0],
            "Disk /data filling up (~8 days left)");
  EXPECT_EQ(*s.column("SELECT concat_ws(' ', metadata->>'mean', metadata->>'stddev', metadata->>'sample_count', "
                      "category) FROM server_insights WHERE insight_type = 'baseline_cpu'")[0],
            "30 0 10080 anomaly_baseline");
  // Every written finding expires one hour after the run began.
  EXPECT_EQ(*s.column("SELECT bool_and(expires_at BETWEEN now() + interval '59 minutes' AND now() + interval '61 "
                      "minutes') FROM server_insights WHERE server_id = '" + a + "'")[0],
            "t");
  EXPECT_EQ(*s.column("SELECT string_agg(insight_type, ',') FROM server_insights WHERE server_id = '" + quiet + "'")[0],
            "cpu_high");

  // A second run refreshes the same rows; a baseline without enough samples is removed.
  const auto leak_id = *s.column("SELECT id::text FROM server_insights WHERE insight_type = 'memory_leak_detected'")[0];
  ASSERT_TRUE(cycle(url, 20000));
  EXPECT_EQ(*s.column("SELECT id::text FROM server_insights WHERE insight_type = 'memory_leak_detected'")[0], leak_id);
  EXPECT_EQ(*s.column("SELECT count(*) FROM server_insights WHERE category = 'anomaly_baseline'")[0], "0");
  EXPECT_EQ(*s.column("SELECT count(*) FROM server_insights WHERE server_id = '" + a + "'")[0], "3");
}

TEST(InsightsEngine, AFailedOrThrowingAnalysisEndsAloneAndAtMostFiveRunAtOnce) {
  auto url = fresh_database();
  seed_servers(url, 12);
  std::atomic<int> running{0}, most{0}, done{0};
  ScopedLogCapture log("quorindale_server::insights::engine");
  auto analyze = [&](const db::Db&, const entity::Server& server, std::uint64_t) -> asio::awaitable<Result<void>> {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await pause.async_wait(asio::use_awaitable);
    --running;
    ++done;
    if (server.hostname == "host-3") co_return fail(db::custom_error("boom"));
    if (server.hostname == "host-7") throw std::runtime_error("exploded");
    co_return Result<void>{};
  };
  // Every analysis has ended when the cycle returns, not merely by the time its runtime is idle.
  int done_at_return = run(
      [&]() -> asio::awaitable<int> {
        auto db = co_await db::connect_database(url, 6);
        auto r = co_await insights::run_insights_cycle(*db, 100, analyze);
        EXPECT_TRUE(r);
        co_return done.load();
      }(),
      4);
  EXPECT_EQ(done_at_return, 12);
  EXPECT_EQ(most.load(), 5);
  auto messages = log->messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Error analyzing server host-3: Custom Error: boom"), 1);
  ASSERT_EQ(messages.size(), 2u);
  const auto& panic = messages[0].find("boom") == std::string::npos ? messages[0] : messages[1];
  EXPECT_EQ(panic.rfind("Task join error in insights: task ", 0), 0u) << panic;
  EXPECT_NE(panic.find("panicked: exploded"), std::string::npos) << panic;

  // A failing clean-up of expired findings ends the cycle before any analysis.
  sql(url, "ALTER TABLE server_insights RENAME TO server_insights_gone");
  done = 0;
  auto failed = cycle(url, 100, analyze);
  ASSERT_FALSE(failed);
  EXPECT_EQ(done.load(), 0);
}

}  // namespace insights_engine_test
