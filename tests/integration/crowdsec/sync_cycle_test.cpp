// The synchronisation against a loopback fake of the local API and a fake `cscli` first on PATH:
// the four local tables after several cycles, after a trigger of the running engine, after the
// active server changes, and after the peers fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <rapidcheck.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/blocking_idle.hpp"
#include "state/config.hpp"
#include "crowdsec/crowdsec.hpp"
#include "crowdsec/tables.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"
#include "support/fake_http_server.hpp"
#include "support/process.hpp"

namespace crowdsec_sync_cycle_test {

using namespace quorindale;
using namespace quorindale::crowdsec;
using namespace quorindale::test;
namespace asio = boost::asio;

namespace {

constexpr const char* kServerA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kServerB = "bbbbbbbb-0000-4000-8000-000000000002";

// A local API whose two reads of /v1/alerts (active decisions, recent alerts) answer what the test
// sets, and whose status can be switched to a failure.
struct FakeLapi {
  FakeHttpServer http;
  std::shared_ptr<std::string> decisions = std::make_shared<std::string>("[]");
  std::shared_ptr<std::string> alerts = std::make_shared<std::string>("[]");
  std::shared_ptr<int> status = std::make_shared<int>(200);
  FakeLapi() {
    http.on("POST", "/v1/watchers/login", FakeReply::json(R"({"token":"tok"})"));
    http.on("GET", "/v1/alerts", [d = decisions, a = alerts, s = status](const RecordedRequest& r) {
      if (*s != 200) return FakeReply::text("lapi down", *s);
      return FakeReply::json(r.query.find("has_active_decision=true") != std::string::npos ? *d : *a);
    });
    http.on("DELETE", "/v1/decisions/10", FakeReply::json("null"));
  }
  std::vector<std::string> alert_queries() const {
    std::vector<std::string> out;
    for (auto& r : http.requests())
      if (r.path == "/v1/alerts" && r.query.find("has_active_decision") == std::string::npos) out.push_back(r.query);
    return out;
  }
};

// `cscli` on PATH: prints the machines or bouncers file, or fails while the fail file exists.
struct FakeCscli {
  std::string dir = temp_dir();
  FakeCscli() {
    write_file(dir + "/cscli", "#!/bin/sh\nd='" + dir +
                                   "'\necho \"$@\" >> \"$d/calls\"\n"
                                   "if [ -f \"$d/fail\" ]; then echo 'cscli broke' >&2; exit 3; fi\n"
                                   "case \"$1\" in machines) cat \"$d/machines.json\";; bouncers) cat \"$d/bouncers.json\";; esac\n");
    ::chmod((dir + "/cscli").c_str(), 0755);
    machines("[]");
    bouncers("[]");
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (dir + ":" + path).c_str(), 1);
  }
  void machines(const std::string& json) const { write_file(dir + "/machines.json", json); }
  void bouncers(const std::string& json) const { write_file(dir + "/bouncers.json", json); }
  void fail(bool on) const {
    if (on) write_file(dir + "/fail", "");
    else ::unlink((dir + "/fail").c_str());
  }
};

void add_server(const std::string& url, const char* id, const std::string& lapi_url, const std::string& updated,
                const std::string& mode = "local") {
  sql(url, std::string("INSERT INTO crowdsec_servers (id, name, lapi_url, machine_id, machine_password, cscli_mode, "
                       "cscli_path, updated_at) VALUES ('") +
               id + "', 'cs', '" + lapi_url + "', 'watcher', 'pw', '" + mode + "', 'cscli', " + updated + ")");
}

std::vector<std::vector<std::optional<std::string>>> rows(const std::string& url, const std::string& statement) {
  return SqlSession(url).rows(statement);
}

std::size_t count(const std::string& url, const std::string& table, const char* server) {
  return std::stoul(*sql(url, "SELECT count(*) FROM " + table + " WHERE server_id = '" + server + "'")[0]);
}

bool logged(ScopedLogCapture& log, const std::string& start) {
  auto messages = log->messages();
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(start, 0) == 0; });
}

// Runs `body` with a database handle and a registry that live for the whole test.
void with_engine(const std::string& url, const std::function<asio::awaitable<void>(const db::Db&, CrowdSecRegistry&)>& body) {
  run(
      [&]() -> asio::awaitable<bool> {
        auto db = co_await db::connect_database(url, 4);
        if (!db) throw std::runtime_error(db.error().message);
        CrowdSecRegistry registry(*db, nullptr);
        co_await body(*db, registry);
        co_return true;
      }(),
      4);
}

const config::Config kConfig{};

}  // namespace

TEST(CrowdSecSync, SeveralCyclesMirrorTheInstallation) {
  auto url = fresh_database();
  FakeLapi lapi;
  FakeCscli cscli;
  add_server(url, kServerA, lapi.http.base_url(), "now()");
  *lapi.decisions = R"([{"id":1,"decisions":[{"id":10,"type":"ban","value":"1.2.3.4","until":"2099-05-10T12:00:00+02:00"},
                       {"type":"ban","value":"no id"}]},{"id":2,"decisions":[{"id":11,"simulated":true}]}])";
  *lapi.alerts = R"([{"id":1,"message":"first","created_at":"2020-01-01T00:00:00Z",
                     "source":{"ip":"1.2.3.4","latitude":48.5},"decisions":[{"id":10}]},
                     {"id":2,"created_at":"2020-01-01T12:00:00Z"},{"message":"no id"}])";
  cscli.machines(R"([{"machineId":"m1","isValidated":true,"lastHeartbeat":"2026-05-10T10:00:00Z"},{"machine_id":"m2"}])");
  cscli.bouncers(R"([{"id":4,"name":"fw","revoked":false},{"name":"nginx","ipAddress":"10.0.0.2"}])");

  with_engine(url, [&](const db::Db& db, CrowdSecRegistry& registry) -> asio::awaitable<void> {
    auto first = co_await sync_cycle(db, registry, kConfig);
    EXPECT_TRUE(first) << first.error().display();
    EXPECT_EQ(rows(url, "SELECT lapi_id, decision_type, simulated::text, until::text FROM crowdsec_decisions "
                        "ORDER BY lapi_id"),
              (std::vector<std::vector<std::optional<std::string>>>{
                  {"10", "ban", "false", "2099-05-10 10:00:00+00"}, {"11", std::nullopt, "true", std::nullopt}}));
    EXPECT_EQ(count(url, "crowdsec_alerts", kServerA), 2u);
    EXPECT_EQ(rows(url, "SELECT source_ip, source_latitude::text, decisions_json->0->>'id', "
                        "jsonb_array_length(decisions_json)::text FROM crowdsec_alerts WHERE lapi_id = 1"),
              (std::vector<std::vector<std::optional<std::string>>>{{"1.2.3.4", "48.5", "10", "1"}}));
    EXPECT_EQ(rows(url, "SELECT machine_id, is_validated::text, last_heartbeat IS NOT NULL FROM crowdsec_machines "
                        "ORDER BY machine_id"),
              (std::vector<std::vector<std::optional<std::string>>>{{"m1", "true", "t"}, {"m2", std::nullopt, "f"}}));
    EXPECT_EQ(rows(url, "SELECT name, lapi_id::text, revoked::text, ip_address FROM crowdsec_bouncers ORDER BY name"),
              (std::vector<std::vector<std::optional<std::string>>>{{"fw", "4", "false", std::nullopt},
                                                                    {"nginx", std::nullopt, std::nullopt, "10.0.0.2"}}));
    auto decision_11_id = sql(url, "SELECT id::text FROM crowdsec_decisions WHERE lapi_id = 11")[0];
    auto bouncer_id = sql(url, "SELECT id::text FROM crowdsec_bouncers WHERE name = 'fw'")[0];

    // The installation changes; a handler's change empties the client's cached reads.
    *lapi.decisions = R"([{"id":2,"decisions":[{"id":11,"type":"captcha"}]},{"id":3,"decisions":[{"id":13}]}])";
    *lapi.alerts = R"([{"id":1,"message":"edited"},{"id":3,"created_at":"2020-01-02T00:00:00Z"}])";
    cscli.machines(R"([{"machine_id":"m3"}])");
    auto client = co_await crowdsec_registry_get_client(registry);
    EXPECT_TRUE(client);
    EXPECT_TRUE(co_await lapi_delete_decision(**client, 10));
    auto second = co_await sync_cycle(db, registry, kConfig);
    EXPECT_TRUE(second) << second.error().display();

    EXPECT_EQ(rows(url, "SELECT lapi_id::text, decision_type FROM crowdsec_decisions ORDER BY lapi_id"),
              (std::vector<std::vector<std::optional<std::string>>>{{"11", "captcha"}, {"13", std::nullopt}}));
    EXPECT_EQ(sql(url, "SELECT id::text FROM crowdsec_decisions WHERE lapi_id = 11")[0], decision_11_id);
    // A stored alert keeps what it was first stored with; only its fetched time moves.
    EXPECT_EQ(sql(url, "SELECT message FROM crowdsec_alerts WHERE lapi_id = 1")[0], "first");
    EXPECT_EQ(count(url, "crowdsec_alerts", kServerA), 3u);
    EXPECT_EQ(sql(url, "SELECT string_agg(machine_id, ',') FROM crowdsec_machines")[0], "m3");
    EXPECT_NE(sql(url, "SELECT id::text FROM crowdsec_bouncers WHERE name = 'fw'")[0], bouncer_id);
  });
  // The alert window reaches back to the newest stored alert time, never below an hour.
  auto queries = lapi.alert_queries();
  ASSERT_EQ(queries.size(), 2u);
  // One page each (the fake holds fewer alerts than a page), "since" the window in whole minutes
  // (written in microseconds).
  auto since_minutes = [](const std::string& q) -> long long {
    const std::string head = "limit=100&since=", tail = "us";
    EXPECT_EQ(q.rfind(head, 0), 0u) << q;
    EXPECT_TRUE(q.ends_with(tail)) << q;
    if (q.rfind(head, 0) != 0) return -1;
    const long long us = std::stoll(q.substr(head.size()));
    EXPECT_EQ(us % 60000000, 0) << q;
    return us / 60000000;
  };
  EXPECT_EQ(since_minutes(queries[0]), 10080);
  // The newest alert stored before the second cycle was created at noon on the first of 2020.
  const auto since_2020 =
      std::chrono::duration_cast<std::chrono::minutes>(now_utc() - *parse_rfc3339("2020-01-01T12:00:00Z"));
  EXPECT_NEAR(double(since_minutes(queries[1])), double(since_2020.count()), 2);
}

TEST(CrowdSecSync, FollowsTheActiveServerAndSurvivesFailingPeers) {
  auto url = fresh_database();
  FakeLapi lapi_a, lapi_b;
  FakeCscli cscli;
  add_server(url, kServerA, lapi_a.http.base_url(), "now() - interval '1 hour'");
  *lapi_a.decisions = R"([{"id":1,"decisions":[{"id":10}]}])";
  *lapi_b.decisions = R"([{"id":1,"decisions":[{"id":20},{"id":21}]}])";
  *lapi_b.alerts = R"([{"id":5}])";
  cscli.machines(R"([{"machine_id":"m1"}])");

  with_engine(url, [&](const db::Db& db, CrowdSecRegistry& registry) -> asio::awaitable<void> {
    // Nothing enabled: nothing to do, and no failure.
    sql(url, std::string("UPDATE crowdsec_servers SET enabled = false"));
    EXPECT_TRUE(co_await sync_cycle(db, registry, kConfig));
    EXPECT_EQ(count(url, "crowdsec_machines", kServerA), 0u);
    sql(url, std::string("UPDATE crowdsec_servers SET enabled = true"));
    EXPECT_TRUE(co_await sync_cycle(db, registry, kConfig));
    EXPECT_EQ(count(url, "crowdsec_decisions", kServerA), 1u);

    // A second server updated later becomes the active one: its rows are written under it, and
    // the first server's rows stay as they were.
    add_server(url, kServerB, lapi_b.http.base_url(), "now()");
    EXPECT_TRUE(co_await sync_cycle(db, registry, kConfig));
    EXPECT_EQ(count(url, "crowdsec_decisions", kServerB), 2u);
    EXPECT_EQ(count(url, "crowdsec_alerts", kServerB), 1u);
    EXPECT_EQ(count(url, "crowdsec_machines", kServerB), 1u);
    EXPECT_EQ(count(url, "crowdsec_decisions", kServerA), 1u);
    EXPECT_EQ(count(url, "crowdsec_machines", kServerA), 1u);
    EXPECT_EQ(lapi_b.http.requests().front().path, "/v1/watchers/login");  // a client of its own

    // Both peers fail: each phase reports itself, the cycle goes on, the tables keep their rows.
    *lapi_b.status = 500;
    cscli.fail(true);
    co_await crowdsec_registry_invalidate(registry);  // a fresh client: nothing cached
    ScopedLogCapture log(kSyncLogTarget);
    auto failing = co_await sync_cycle(db, registry, kConfig);
    EXPECT_TRUE(failing);
    for (const char* phase : {"decisions", "alerts", "machines", "bouncers"}) {
      EXPECT_TRUE(logged(log, std::string(phase) + " sync failed server_id=" + kServerB)) << phase;
    }
    EXPECT_TRUE(logged(log, std::string("decisions sync failed server_id=") + kServerB +
                                " error=LAPI: LAPI returned 500 Internal Server Error: lapi down; active decisions not "
                                "read whole, table kept as it was"));
    EXPECT_TRUE(logged(log, std::string("machines sync failed server_id=") + kServerB +
                                " error=cscli: cscli exited 3: cscli broke"));
    EXPECT_EQ(count(url, "crowdsec_decisions", kServerB), 2u);
    EXPECT_EQ(count(url, "crowdsec_machines", kServerB), 1u);

    // A server that wants cscli over SSH without a host fails the cycle before any phase.
    sql(url, std::string("UPDATE crowdsec_servers SET cscli_mode = 'ssh', updated_at = now() WHERE id = '") +
                 kServerB + "'");
    auto no_host = co_await sync_cycle(db, registry, kConfig);
    EXPECT_FALSE(no_host);
    if (!no_host) EXPECT_EQ(no_host.error().kind, SyncError::Kind::Cscli);
  });
}

TEST(CrowdSecSync, TheRunningEngineSyncsAtOnceAndOnTrigger) {
  auto url = fresh_database();
  FakeLapi lapi;
  FakeCscli cscli;
  add_server(url, kServerA, lapi.http.base_url(), "now()");
  *lapi.decisions = R"([{"id":1,"decisions":[{"id":10}]}])";

  asio::io_context ctx(4);
  std::exception_ptr failure;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto db = co_await db::connect_database(url, 4);
        if (!db) throw std::runtime_error(db.error().message);
        auto registry = std::make_shared<CrowdSecRegistry>(*db, nullptr);
        auto config = std::make_shared<config::Config>();
        config->crowdsec.sync_interval_seconds = 3600;  // only the trigger can start the second cycle
        auto engine = make_crowdsec_sync_engine(*db, registry, config);
        asio::co_spawn(asio::make_strand(ctx), run_crowdsec_sync_engine(engine), asio::detached);
        asio::steady_timer pause(ctx);
        auto wait_for_cycles = [&](std::uint64_t n) -> asio::awaitable<void> {
          for (int i = 0; i < 600 && completed_cycles(*engine) < n; ++i) {
            pause.expires_after(std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
          }
        };
        co_await wait_for_cycles(1);
        EXPECT_EQ(completed_cycles(*engine), 1u);
        EXPECT_EQ(count(url, "crowdsec_decisions", kServerA), 1u);

        // A handler deletes a decision and wakes the engine.
        *lapi.decisions = R"([{"id":1,"decisions":[{"id":11},{"id":12}]}])";
        auto client = co_await crowdsec_registry_get_client(*registry);
        EXPECT_TRUE(client && co_await lapi_delete_decision(**client, 10));
        for (int i = 0; i < 5; ++i) trigger_sync(*engine);
        co_await wait_for_cycles(2);
        EXPECT_GE(completed_cycles(*engine), 2u);
        EXPECT_EQ(sql(url, "SELECT string_agg(lapi_id::text, ',' ORDER BY lapi_id) FROM crowdsec_decisions")[0],
                  "11,12");
        // The wake-ups collapse: at most the one that woke the wait and one stored meanwhile.
        pause.expires_after(std::chrono::milliseconds(300));
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_LE(completed_cycles(*engine), 3u);
        ctx.stop();
      },
      [&](std::exception_ptr e) {
        failure = e;
        ctx.stop();
      });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : threads) t.join();
  // A cycle that a trigger started may still be in cscli or a request on the blocking pool: its
  // completion is posted into `ctx`, which must outlive it.
  EXPECT_TRUE(wait_blocking_idle(std::chrono::seconds(60)));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace crowdsec_sync_cycle_test

namespace crowdsec_sync_cycle_test {

// Answers that list alerts more than once (pages that overlap, an alert read twice within one
// answer) are stored as one row per decision, the latest reading winning: merged by the reader,
// and merged again by the write when rows of the same decision reach it unmerged.
TEST(CrowdSecSync, RepeatedIdsAreStoredOnceWithTheLatestReading) {
  auto url = fresh_database();
  add_server(url, kServerA, "http://127.0.0.1:9", "now()");
  const auto server = *Uuid::parse(kServerA);
  std::uint64_t round = 0;
  const bool ok = rc::check([&] {
    ++round;
    // Few ids, so that they repeat within and across the answers.
    const auto answers = *rc::gen::container<std::vector<std::vector<std::pair<int, int>>>>(
        rc::gen::container<std::vector<std::pair<int, int>>>(
            rc::gen::pair(rc::gen::inRange(1, 40), rc::gen::inRange(0, 1000))));
    std::map<std::int64_t, std::string> latest;  // decision id -> value of its last reading
    AlertMerge merge;
    std::vector<Decision> unmerged;
    for (const auto& answer : answers) {
      std::vector<Alert> alerts;
      for (const auto& [id, version] : answer) {
        Alert a;
        a.id = id;
        Decision d;
        d.id = id * 10;
        d.value = "r" + std::to_string(round) + "v" + std::to_string(version);
        a.decisions.push_back(d);
        alerts.push_back(a);
        unmerged.push_back(d);
        latest[id * 10] = *d.value;
      }
      merge.add(std::move(alerts));
    }
    auto merged_alerts = std::move(merge).take();
    RC_ASSERT(merged_alerts.size() == latest.size());
    std::map<std::int64_t, std::string> merged;
    for (const auto& a : merged_alerts) merged[*a.decisions.at(0).id] = *a.decisions.at(0).value;
    RC_ASSERT(merged == latest);

    // The write of the unmerged rows keeps the last of each id, and nothing else of the server.
    const Timestamp started = now_utc();
    auto rows_of = collect_decision_rows(unmerged, server, started + std::chrono::microseconds(1));
    auto written = run(
        [&]() -> asio::awaitable<Result<void>> {
          auto db = co_await db::connect_database(url, 1);
          if (!db) co_return fail(db.error());
          co_return co_await write_decision_rows(*db, server, rows_of, started);
        }(),
        1);
    RC_ASSERT(written.has_value());
    std::map<std::int64_t, std::string> stored;
    for (const auto& row : rows(url, std::string("SELECT lapi_id::text, value FROM crowdsec_decisions WHERE server_id = '") +
                                         kServerA + "'")) {
      stored[std::stoll(*row.at(0))] = *row.at(1);
    }
    RC_ASSERT(stored == latest);
  });
  EXPECT_TRUE(ok);
}

}  // namespace crowdsec_sync_cycle_test
