// The monitoring query layer against a real database: the writes of one agent report, the lookups,
// the newest snapshots, bucketed history, the command queue and the engines' small writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "commands/queries.hpp"
#include "db/pool.hpp"
#include "monitoring/history.hpp"
#include "insights/queries.hpp"
#include "monitoring/latest.hpp"
#include "alerting/queries.hpp"
#include "crowdsec/route_queries.hpp"
#include "kopia/queries.hpp"
#include "db/batch.hpp"
#include "metrics/store.hpp"
#include "servers/queries.hpp"
#include "entity/metric.hpp"
#include "support/database.hpp"

namespace db_queries_test {

using namespace quorindale;
using namespace quorindale::test;
namespace asio = boost::asio;

namespace {

// Organisation of the servers that seed_server makes. The list test passes it as a filter and
// expects exactly those servers back, so a server that must stay outside the filter is inserted by
// hand under another id.
constexpr const char* kOrg = "22222222-2222-4222-8222-222222222222";

// The organisation insert ignores a conflict, so one test can call this several times in the same
// database. The API key is "key-" plus the host name, which the key lookup test relies on. The
// host name goes into the SQL text as it is, so it must hold no single quote.
Uuid seed_server(const std::string& url, const std::string& hostname) {
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrg + "', 'org') ON CONFLICT DO NOTHING");
  auto id = Uuid::random();
  sql(url, "INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('" + id.to_string() + "', '" +
               hostname + "', 'key-" + hostname + "', '" + kOrg + "')");
  return id;
}

// The parse result is dereferenced unchecked, so the argument must be a valid RFC 3339 literal.
Timestamp at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// Each row from sql() is one optional text. An SQL NULL turns into the word "NULL", so it stays
// distinct from an empty string in an expectation. Further rows are ignored. When there is no row,
// the exception carries the statement, which tells which of a test's queries found nothing.
std::string one(const std::string& url, const std::string& statement) {
  auto rows = sql(url, statement);
  if (rows.empty()) throw std::runtime_error("no row: " + statement);
  return rows[0].value_or("NULL");
}

// GoogleTest builds a new fixture object for each test, so both member initialisers run again
// before each test body.
class Queries : public ::testing::Test {
 protected:
  // Must stay declared before `server`: members are initialised in declaration order, and seeding
  // the server needs the URL.
  std::string url = fresh_database();
  Uuid server = seed_server(url, "web-1");

  // Runs `f(db)` on a pool of this test's database and returns what it yields.
  template <class F>
  auto with_db(F f) {
    using T = typename std::invoke_result_t<F&, db::Db>::value_type;
    // The URL and `f` are parameters, not captures, because a coroutine keeps its parameters in
    // its own frame. What `f` captured therefore stays alive across each suspension, whatever
    // happens to the closure object. A failed connection throws, since T has no room for an error.
    return run([](std::string url, F f) -> asio::awaitable<T> {
      auto db = co_await db::connect_database(url, 4);
      if (!db) throw std::runtime_error(db.error().message);
      co_return co_await f(*db);
    }(url, std::move(f)));
  }

  // Runs the batch in one transaction; the error text, empty on success.
  std::string store(db::Batch batch) {
    // The batch moves into the closure, and the inner lambda can refer to it because the outer
    // coroutine waits for the transaction to end. Returning the message instead of a flag lets
    // ASSERT_EQ(store(batch), "") print the database's own error.
    return with_db([batch = std::move(batch)](db::Db db) -> asio::awaitable<std::string> {
      auto r = co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<void>> {
        co_return co_await db::run_batch(tx, batch);
      });
      co_return r ? std::string() : r.error().message;
    });
  }
};

// The report's own records, as the ingestion reads them.
using DockerContainerIn = api::DockerContainerInput;
using ProxmoxVmIn = api::ProxmoxVmInput;
using NginxIn = api::NginxMetricsInput;
using K3sIn = api::K3sPluginData;

// With all 64 bits set, this value reads back as -1 from a signed 64-bit column. The tests use it
// to show that large unsigned figures keep their bits and are neither clamped nor refused.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// ---- report inserts ----------------------------------------------------------------------------

TEST_F(Queries, DockerContainersAreOneRowEachWithTheReportTimeAndSameBits) {
  // PostgreSQL timestamps resolve to microseconds, so six fractional digits can be compared for
  // equality after the round trip.
  const auto time = at("2025-03-01T10:00:00.123456Z");
  std::vector<DockerContainerIn> containers(3);
  // The fields are filled by position. Most figures differ from each other (100, 2.25, then 1 to
  // 5), so two columns swapped in the insert would change the joined text expected below.
  containers[0] = {"c1", "web", "nginx:1", "running", "Up 2 hours", 1.5, 100, kMaxU64, 2.25, 1, 2, 3, 4, 5};
  containers[1] = {"c1", "web-copy", "nginx:1", "exited", "", 0, 0, 0, 0, 0, 0, 0, 0, 0};  // same id: its own row
  // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value. Its bit pattern
  // read as signed is the smallest value, -9223372036854775808.
  containers[2] = {"c3", "db", "", "running", "Up", 0, 0, 9223372036854775808ull, 0, 0, 0, 0, 0, 0};
  db::Batch batch;
  api::add_docker_containers(batch, server, time, containers);
  ASSERT_EQ(batch.statements.size(), 1u);  // one statement for the list
  ASSERT_EQ(store(batch), "");

  auto sid = server.to_string();
  // Counting distinct ids at the exact report time checks two things at once: each container got
  // an id of its own, and all three rows carry the time passed in, down to the microsecond.
  EXPECT_EQ(one(url, "SELECT count(DISTINCT id) FROM docker_containers WHERE server_id = '" + sid +
                         "' AND time = '2025-03-01T10:00:00.123456Z'"),
            "3");
  EXPECT_EQ(one(url, "SELECT count(*) FROM docker_containers WHERE container_id = 'c1'"), "2");
  EXPECT_EQ(one(url, "SELECT memory_limit FROM docker_containers WHERE container_name = 'web'"), "-1");
  EXPECT_EQ(one(url, "SELECT memory_limit FROM docker_containers WHERE container_name = 'db'"),
            "-9223372036854775808");
  EXPECT_EQ(one(url, "SELECT concat_ws('|', image, state, status, cpu_percent, memory_percent, memory_used, "
                     "network_rx, network_tx, block_read, block_write, pids) FROM docker_containers "
                     "WHERE container_name = 'web'"),
            "nginx:1|running|Up 2 hours|1.5|2.25|100|1|2|3|4|5");
  // An empty status has to come back as empty text. The explicit IS NOT NULL makes the answer "f"
  // for a NULL, where the comparison alone would give NULL.
  EXPECT_EQ(one(url, "SELECT status IS NOT NULL AND status = '' FROM docker_containers WHERE container_name = "
                     "'web-copy'"),
            "t");
}

TEST_F(Queries, ProxmoxVmsKeepTheirTagsOrNullAndWrapUnsignedFigures) {
  std::vector<ProxmoxVmIn> vms(2);
  // Two widths wrap here. The 32-bit 4294967295 for cpus and the 64-bit maximum for uptime both
  // read back as -1. The empty status is kept as empty text.
  vms[0] = {101, "vm-a", "", 4294967295u, 12.5, 2048, 1024, 40, 1, 2, 3, 4, kMaxU64, std::string("prod;web")};
  vms[1] = {kMaxU64, "vm-b", "stopped", 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::nullopt};
  db::Batch batch;
  api::add_proxmox_vms(batch, server, at("2025-03-01T10:00:00Z"), vms);
  ASSERT_EQ(store(batch), "");
  EXPECT_EQ(one(url, "SELECT concat_ws('|', vmid, cpus, status = '', uptime, tags) FROM proxmox_vms WHERE name = "
                     "'vm-a'"),
            "101|-1|t|-1|prod;web");
  // concat_ws leaves out NULL arguments, so joining `tags` itself would just shorten the text.
  // Asking for `tags IS NULL` gives a visible "t" instead.
  EXPECT_EQ(one(url, "SELECT concat_ws('|', vmid, tags IS NULL, memory_max, disk_used) FROM proxmox_vms WHERE name "
                     "= 'vm-b'"),
            "-1|t|0|0");
}

TEST_F(Queries, ProcessRowsAreStoredAsBuiltWithNullsForAbsentFields) {
  std::vector<entity::ProcessMetric> rows(2);
  // A pid of -1 is a present value and must be stored as such. The next row leaves the pid out,
  // and that one becomes NULL.
  rows[0] = {Uuid::random(), at("2025-03-01T10:00:00Z"), server, "nginx", true, std::string("systemd"), -1};
  rows[1] = {Uuid::random(), at("2025-03-01T10:00:00Z"), server, "cron", false, std::nullopt, std::nullopt};
  auto error = with_db([&](db::Db db) -> asio::awaitable<std::string> {
    auto r = co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<void>> {
      db::Batch none;
      db::add_rows(none, std::vector<entity::ProcessMetric>{});  // an empty list sends nothing
      // Running a batch without statements must succeed and leave the transaction usable, because
      // the real rows go through the same `tx` right after. Its error is returned at once so that
      // the second batch can't hide it.
      auto empty = co_await db::run_batch(tx, none);
      if (!empty) co_return empty;
      db::Batch batch;
      db::add_rows(batch, rows);
      co_return co_await db::run_batch(tx, batch);
    });
    co_return r ? std::string() : r.error().message;
  });
  ASSERT_EQ(error, "");
  EXPECT_EQ(one(url, "SELECT concat_ws('|', running, check_method, pid) FROM process_metrics WHERE name = 'nginx'"),
            "t|systemd|-1");
  EXPECT_EQ(one(url, "SELECT concat_ws('|', running, check_method IS NULL, pid IS NULL) FROM process_metrics WHERE "
                     "name = 'cron'"),
            "f|t|t");
}

// Covers both halves of the rule: the add functions leave the batch untouched for an empty list,
// and a transaction around an empty batch still succeeds.
TEST_F(Queries, EmptyListsAddNoStatement) {
  db::Batch batch;
  api::add_docker_containers(batch, server, now_utc(), std::vector<DockerContainerIn>{});
  api::add_proxmox_vms(batch, server, now_utc(), std::vector<ProxmoxVmIn>{});
  db::add_rows(batch, std::vector<entity::ProcessMetric>{});
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(store(batch), "");
}

// One statement carries at most 65,535 values: 3,855 container rows of 17 columns. A longer list is
// split, and the parts commit or fail together with the report.
TEST_F(Queries, ListsBeyondOneStatementAreSplitAndStoredTogether) {
  // One row more than fits: 3855 * 17 = 65535 values fill a statement exactly, so row 3856 has to
  // open a second one.
  std::vector<DockerContainerIn> containers(3856);
  for (std::size_t i = 0; i < containers.size(); ++i) containers[i].id = containers[i].name = "c" + std::to_string(i);
  db::Batch exact, longer;
  // The span covers the first 3855 containers, the largest list that still makes one statement.
  // Together with the 3856 below it pins the split to the exact row.
  api::add_docker_containers(exact, server, now_utc(), std::span(containers.data(), 3855));
  api::add_docker_containers(longer, server, at("2025-03-01T10:00:00Z"), containers);
  EXPECT_EQ(exact.statements.size(), 1u);
  ASSERT_EQ(longer.statements.size(), 2u);
  ASSERT_EQ(store(longer), "");
  EXPECT_EQ(one(url, "SELECT count(*) FROM docker_containers WHERE time = '2025-03-01T10:00:00Z'"), "3856");

  // The same list for a server that does not exist: the foreign key refuses it, nothing is stored,
  // and neither is the metrics row of the same report.
  db::Batch refused;
  entity::Metric metric{};
  metric.id = Uuid::random();
  metric.time = at("2025-03-02T10:00:00Z");
  metric.server_id = server;
  // This row names the existing server and would be accepted on its own. Its absence at the end
  // therefore shows that the refused container rows took the whole transaction back with them.
  db::add_rows(refused, metric);
  // The random id belongs to no row in `servers`, which is what makes the database refuse the
  // rows.
  api::add_docker_containers(refused, Uuid::random(), at("2025-03-02T10:00:00Z"), containers);
  EXPECT_NE(store(refused), "");
  EXPECT_EQ(one(url, "SELECT count(*) FROM docker_containers WHERE time = '2025-03-02T10:00:00Z'"), "0");
  // The whole table can be counted because the earlier batches of this test hold container rows
  // and no metrics row.
  EXPECT_EQ(one(url, "SELECT count(*) FROM metrics"), "0");
}

TEST_F(Queries, NginxSectionStoresItsCountersAndSyncsTheHostNames) {
  auto sid = server.to_string();
  // Renders the stored names as "name@HH:MM " in id order, so one string comparison covers which
  // names exist, their last_seen and the order in which their rows were made. Converting to UTC
  // keeps the result independent of the session's time zone.
  auto names = [&] {
    std::string out;
    for (auto& r : sql(url, "SELECT hostname || '@' || to_char(last_seen AT TIME ZONE 'UTC', 'HH24:MI') FROM "
                            "nginx_hostname WHERE server_id = '" + sid + "' ORDER BY id"))
      out += *r + " ";
    return out;
  };
  // The waiting count is the unsigned maximum and comes back as -1, like the container and VM
  // figures above.
  NginxIn section{5, 10, 10, 200, 1, 2, kMaxU64, std::vector<std::string>{"a.example", "b.example"}};
  {
    db::Batch batch;
    api::add_nginx_metrics_and_hostnames(batch, server, at("2025-03-01T10:00:00Z"), section);
    ASSERT_EQ(store(batch), "");
  }
  EXPECT_EQ(names(), "a.example@10:00 b.example@10:00 ");
  EXPECT_EQ(one(url, "SELECT concat_ws('|', active_connections, requests, waiting) FROM nginx_metrics"), "5|200|-1");
  // Kept to prove later that a name reported again keeps its row: a delete followed by an insert
  // would show the same text but a new id.
  auto b_id = one(url, "SELECT id FROM nginx_hostname WHERE hostname = 'b.example'");

  // The cases share one database and run in order, each starting from the names the previous one
  // left. Reordering them, or adding one in the middle, changes the expected text of those that
  // follow.
  struct Case {
    std::optional<std::vector<std::string>> reported;
    const char* time;
    std::string expected;
  };
  const Case cases[] = {
      // b stays (same id, new last_seen), a goes, c and the duplicate new name d come once each.
      {std::vector<std::string>{"b.example", "c.example", "d.example", "b.example", "d.example"},
       "2025-03-01T11:00:00Z", "b.example@11:00 c.example@11:00 d.example@11:00 "},
      // No list: the names stay as they are.
      {std::nullopt, "2025-03-01T12:00:00Z", "b.example@11:00 c.example@11:00 d.example@11:00 "},
      // Names compare byte for byte: "B.example" is a new name, "b.example" a stale one. An older
      // report time still overwrites last_seen.
      {std::vector<std::string>{"c.example", "B.example"}, "2025-03-01T09:00:00Z", "c.example@09:00 B.example@09:00 "},
      // An empty list removes every name of the server.
      {std::vector<std::string>{}, "2025-03-01T13:00:00Z", ""},
  };
  for (const auto& c : cases) {
    // Only the host names and the time change between cases, while the counters are sent again
    // each time. Each report therefore adds one metrics row, even when its list is absent or
    // empty.
    section.hostnames = c.reported;
    db::Batch batch;
    api::add_nginx_metrics_and_hostnames(batch, server, at(c.time), section);
    ASSERT_EQ(store(batch), "") << c.time;
    EXPECT_EQ(names(), c.expected) << c.time;
    // Checked after the first case alone, because the third case removes "b.example" and the query
    // would then find no row. The loop variable is a reference, so comparing addresses identifies
    // the case.
    if (&c == &cases[0]) {
      EXPECT_EQ(one(url, "SELECT id FROM nginx_hostname WHERE hostname = 'b.example'"), b_id);
    }
  }
  // One report before the loop and four in it make five rows: the counters are stored regardless
  // of what happens to the names.
  EXPECT_EQ(one(url, "SELECT count(*) FROM nginx_metrics"), "5");
}

// Two reports of one server stored at the same moment may both find a name new; the second one
// refreshes it instead of failing (and losing) its whole report.
TEST_F(Queries, ConcurrentReportsAddingTheSameHostNameBothSucceed) {
  // Both transactions are opened before either writes, so they truly overlap. Each holds its own
  // connection from the pool of four that with_db makes.
  auto errors = with_db([&](db::Db db) -> asio::awaitable<std::string> {
    auto first = co_await db::begin(db);
    auto second = co_await db::begin(db);
    if (!first || !second) co_return std::string("begin failed");
    std::vector<std::string> names{"shared.example"};
    db::Batch sync_a;
    api::add_sync_nginx_hostnames(sync_a, server, names, at("2025-03-01T10:00:00Z"));
    auto a = co_await db::run_batch(*first, sync_a);
    // The second transaction blocks on the uncommitted row of the first until that one commits.
    auto ex = co_await asio::this_coro::executor;
    // Doubles as the completion flag: it stays empty until the spawned coroutine has finished,
    // then holds its result.
    std::optional<Result<void>> b;
    // The second report has to be spawned, not awaited. It waits for the first transaction to end,
    // and that commit comes later in this same coroutine, so awaiting it here would wait for ever.
    asio::co_spawn(
        ex,
        [](db::Tx& tx, Uuid server, std::vector<std::string> names) -> asio::awaitable<Result<void>> {
          db::Batch sync_b;
          // Five seconds later than the first report, so the final last_seen tells whether the
          // second write refreshed the row or was dropped.
          api::add_sync_nginx_hostnames(sync_b, server, names, at("2025-03-01T10:00:05Z"));
          auto r = co_await db::run_batch(tx, sync_b);
          if (!r) co_return r;
          co_return co_await db::commit(tx);
        }(*second, server, names),
        [&](std::exception_ptr, Result<void> r) { b = std::move(r); });
    // Gives the second transaction time to reach the conflicting row. If it has already finished
    // after 300 ms it didn't block, so the overlap wasn't exercised, and the test reports that as
    // "not blocked;".
    asio::steady_timer pause(ex, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    std::string out = b ? "not blocked;" : "";
    auto c = co_await db::commit(*first);
    // Awaiting the timer hands the executor back so the spawned coroutine can go on, which a plain
    // busy loop would not do. The loop also keeps `second` alive, as the spawned coroutine holds a
    // reference to it until it commits.
    while (!b) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Gathers the first insert, the first commit and the whole second report, so a failure names
    // each step that went wrong and not just the first.
    for (const auto* r : {&a, &c, &*b})
      if (!*r) out += r->error().message + ";";
    co_return out;
  });
  EXPECT_EQ(errors, "");
  // Exactly one row with the later time: the second report neither added a duplicate nor left the
  // first one's last_seen in place.
  EXPECT_EQ(one(url, "SELECT count(*) || ' ' || max(last_seen AT TIME ZONE 'UTC')::text FROM nginx_hostname"),
            "1 2025-03-01 10:00:05");
}

TEST_F(Queries, KubernetesSectionStoresTheSummaryAndEachNonEmptyList) {
  K3sIn k3s;
  // Five is deliberately different from the three nodes listed below, so a total recomputed from
  // the list would fail the test.
  k3s.nodes_total = 5;  // stored as reported, whatever the lists hold
  k3s.deployments_total = 7;
  k3s.memory_limits_bytes = -1;
  k3s.nodes.resize(3);
  // The default JSON value is a JSON null. It is stored as the JSON text null and not as an SQL
  // NULL, so `conditions IS NULL` gives "f" while jsonb_typeof gives "null". The empty role list
  // becomes [].
  k3s.nodes[0] = {"n1", "Ready", {}, 4000, 8, 110, 1, 2, 3, -1, 9, boost::json::value()};
  // This node and the next share the name "n2", and both must be stored: a name isn't unique
  // within one snapshot.
  k3s.nodes[1] = {"n2", "Ready", {"control-plane", "master"}, 0, 0, 0, 0, 0, 0, 0, 0,
                  boost::json::parse(R"([{"type":"Ready","status":"True"}])")};
  k3s.nodes[2] = {"n2", "NotReady", {"worker"}, 0, 0, 0, 0, 0, 0, 0, 0, boost::json::parse(R"({"a":1})")};
  k3s.deployments.resize(2);  // counted by the agent, never stored
  k3s.events.resize(2);
  k3s.events[0] = {"Warning", "BackOff", "restarting", "default", "pod/x", 3, std::nullopt};
  // The event time is kept as text and not parsed, so a value that is no time at all survives
  // unchanged and doesn't fail the report.
  k3s.events[1] = {"Normal", "Pulled", "ok", "kube-system", "pod/y", 1, std::string("not a time")};
  db::Batch batch;
  api::add_k3s_snapshot(batch, server, at("2025-03-01T10:00:00Z"), k3s);
  EXPECT_EQ(batch.statements.size(), 3u);  // summary, nodes, events: no pod statement
  ASSERT_EQ(store(batch), "");

  EXPECT_EQ(one(url, "SELECT concat_ws('|', nodes_total, deployments_total, memory_limits_bytes) FROM k3s_metrics"),
            "5|7|-1");
  EXPECT_EQ(one(url, "SELECT count(*) FROM k3s_nodes WHERE time = '2025-03-01T10:00:00Z'"), "3");
  EXPECT_EQ(one(url, "SELECT concat_ws('|', roles::text, jsonb_typeof(conditions::jsonb), conditions IS NULL, "
                     "memory_limits_bytes, pods_count) FROM k3s_nodes WHERE name = 'n1'"),
            "[]|null|f|-1|9");
  // Sorted by status, "NotReady" comes before "Ready", which puts the worker row first. The cast
  // to jsonb normalises the spacing, hence {"a": 1} with a blank where the input had none.
  EXPECT_EQ(one(url, "SELECT string_agg(roles::jsonb::text || conditions::jsonb::text, ' ' ORDER BY status) FROM "
                     "k3s_nodes WHERE name = 'n2'"),
            R"(["worker"]{"a": 1} ["control-plane", "master"][{"type": "Ready", "status": "True"}])");
  EXPECT_EQ(one(url, "SELECT count(*) FROM k3s_pods"), "0");
  // string_agg skips NULLs, so coalesce makes the missing timestamp visible. In order of reason,
  // BackOff (no timestamp) precedes Pulled.
  EXPECT_EQ(one(url, "SELECT string_agg(coalesce(last_timestamp, 'NULL'), ',' ORDER BY reason) FROM k3s_events"),
            "NULL,not a time");

  // A pod without a node stores the empty text.
  K3sIn pods_only;
  pods_only.pods.resize(1);
  pods_only.pods[0].name = "p";
  pods_only.pods[0].namespace_ = "default";
  pods_only.pods[0].status = "Running";
  db::Batch second;
  api::add_k3s_snapshot(second, server, at("2025-03-01T10:01:00Z"), pods_only);
  // The summary and the pods make two statements. The summary is written although this report sets
  // none of its figures.
  EXPECT_EQ(second.statements.size(), 2u);
  ASSERT_EQ(store(second), "");
  EXPECT_EQ(one(url, "SELECT node = '' FROM k3s_pods"), "t");
}

// ---- lookups -----------------------------------------------------------------------------------

TEST_F(Queries, ServerLookupsMatchExactlyAndMissingRowsAreEmpty) {
  // Each lookup result has two layers: the outer one tells whether the query worked, the inner
  // optional or list whether a row was found. A missing row must be a successful, empty answer.
  auto found = with_db([&](db::Db db) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto by_id = co_await db::find_server_by_id(db, server);
    out.push_back(by_id.value() ? by_id.value()->hostname : "none");
    auto missing = co_await db::find_server_by_id(db, Uuid::random());
    out.push_back(missing.value() ? "found" : "none");
    // The variants differ from the stored key by letter case, by a trailing blank and by being
    // empty. None of them may match, so keys are compared without folding or trimming.
    for (std::string key : {"key-web-1", "KEY-WEB-1", "key-web-1 ", ""}) {
      std::vector<std::string> keys{key};
      auto r = co_await db::find_servers_by_api_keys(db, keys);
      out.push_back(r.value().size() == 1 ? r.value()[0].hostname : "none");
    }
    co_return out;
  });
  EXPECT_EQ(found, (std::vector<std::string>{"web-1", "none", "web-1", "none", "none", "none"}));
}

TEST_F(Queries, CrowdsecServerIsTheNewestEnabledOne) {
  auto active = [&] {
    return with_db([](db::Db db) -> asio::awaitable<std::string> {
      auto r = co_await crowdsec::find_crowdsec_server(db);
      co_return r.value() ? r.value()->name : std::string("none");
    });
  };
  auto add = [&](const char* name, bool enabled, const char* updated) {
    sql(url, std::string("INSERT INTO crowdsec_servers (id, name, lapi_url, machine_id, machine_password, enabled, "
                         "updated_at) VALUES (gen_random_uuid(), '") +
                 name + "', 'http://lapi', 'm', 'p', " + (enabled ? "true" : "false") + ", '" + updated + "')");
  };
  // Carries the latest updated_at of the three rows. A query that sorted by time but forgot the
  // enabled flag would still return it after the other two are added.
  add("disabled", false, "2025-03-02T00:00:00Z");
  EXPECT_EQ(active(), "none");
  add("older", true, "2025-03-01T00:00:00Z");
  add("newer", true, "2025-03-01T12:00:00Z");
  EXPECT_EQ(active(), "newer");
}

TEST_F(Queries, ServerListsAreSortedByHostNameAndFilteredByOrganisation) {
  // Inserted after the fixture's "web-1" yet expected before it, so insertion order can't pass for
  // sorting.
  seed_server(url, "alpha");
  const std::string other = "33333333-3333-4333-8333-333333333333";
  sql(url, "INSERT INTO organizations (id, name) VALUES ('" + other + "', 'other')");
  sql(url, "INSERT INTO servers (id, hostname, api_key, organization_id) VALUES (gen_random_uuid(), 'mid', 'k-mid', '" +
               other + "')");
  const std::string empty_org = "44444444-4444-4444-8444-444444444444";
  sql(url, "INSERT INTO organizations (id, name) VALUES ('" + empty_org + "', 'empty')");
  auto lists = with_db([&](db::Db db) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // No value means no filter, which is how the first list includes the other organisation's
    // "mid". Uuid::parse returns an optional as well, so a malformed literal here would also act
    // as no filter and show up as the full list.
    for (std::optional<Uuid> org : {std::optional<Uuid>(), Uuid::parse(kOrg), Uuid::parse(empty_org)}) {
      auto r = co_await db::list_all_servers(db, org);
      std::string names;
      for (const auto& s : r.value()) names += s.hostname + " ";
      out.push_back(names);
    }
    auto kopia = co_await kopia::list_kopia_servers(db);
    out.push_back(std::to_string(kopia.value().size()));
    co_return out;
  });
  EXPECT_EQ(lists, (std::vector<std::string>{"alpha mid web-1 ", "alpha web-1 ", "", "0"}));

  // One row that cannot be read makes the whole list an error.
  sql(url, "ALTER TABLE servers ALTER COLUMN hostname DROP NOT NULL");
  // The column's NOT NULL has to be dropped first or this update would be refused.
  sql(url, "UPDATE servers SET hostname = NULL WHERE hostname = 'mid'");
  auto error = with_db([](db::Db db) -> asio::awaitable<std::string> {
    auto r = co_await db::list_all_servers(db, std::nullopt);
    co_return r ? std::string("no error") : r.error().message;
  });
  // The two other rows are still readable but aren't returned as a partial list. The message names
  // the column that couldn't be decoded.
  EXPECT_EQ(error, "A null value was encountered while decoding \"hostname\"");
}

// ---- newest snapshots --------------------------------------------------------------------------

namespace {

// Starts from a value-initialised record, so numbers are zero and optional fields are empty until
// a test sets them. Each call gives the row a new id, so several can go into one batch.
entity::Metric metric_row(const Uuid& server, const char* time, float cpu, float memory) {
  entity::Metric m{};
  m.id = Uuid::random();
  m.time = at(time);
  m.server_id = server;
  m.cpu_percent = cpu;
  m.memory_percent = memory;
  return m;
}

// Leaves the optional figures empty. The disk history test needs some of them and fills them in on
// the returned row.
entity::DiskMetric disk_row(const Uuid& server, const char* time, const char* mount) {
  entity::DiskMetric d{};
  d.id = Uuid::random();
  d.time = at(time);
  d.server_id = server;
  d.mount_point = mount;
  return d;
}

}  // namespace

TEST_F(Queries, NewestRowsOfOneAndOfManyServers) {
  Uuid second = seed_server(url, "web-2");
  Uuid silent = seed_server(url, "web-3");  // never reported
  db::Batch batch;
  // The newest time is looked up per server. The second server's only row, from 09:00, is older
  // than both rows of the first and must still be returned as its newest.
  db::add_rows(batch, std::vector<entity::Metric>{metric_row(server, "2025-03-01T10:00:00Z", 10, 20),
                                                  metric_row(server, "2025-03-01T10:01:00Z", 11, 21),
                                                  metric_row(second, "2025-03-01T09:00:00Z", 50, 60)});
  ASSERT_EQ(store(batch), "");

  auto out = with_db([&](db::Db db) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> o;
    auto latest = co_await db::get_latest_metric(db, server);
    o.push_back(format_rfc3339(latest.value()->time));
    auto none = co_await db::get_latest_metric(db, silent);
    o.push_back(none.value() ? "row" : "none");
    // One server is named twice and one has no rows. This query returns one row per server that
    // has data, sorted by server id, so four ids give two rows.
    std::vector<Uuid> ids{silent, server, second, server};
    auto many = co_await db::get_latest_metrics_for_servers(db, ids);
    std::string rows;
    for (const auto& m : many.value()) rows += std::to_string(static_cast<int>(*m.cpu_percent)) + " ";
    o.push_back(rows);
    o.push_back(many.value().size() == 2 && many.value()[0].server_id < many.value()[1].server_id ? "sorted" : "unsorted");
    // The CPU and memory query keeps the shape of the request instead: one entry per id asked for,
    // in the same order, repeats included. The server without rows gets an entry with empty
    // figures, shown as "null".
    std::vector<Uuid> listed{second, silent, server, second};
    auto figures = co_await db::get_latest_cpu_memory_for_servers(db, listed);
    std::string f;
    for (const auto& r : figures.value()) {
      f += (r.server_id == second ? "second:" : r.server_id == server ? "first:" : "silent:") +
           (r.memory_percent ? std::to_string(static_cast<int>(*r.memory_percent)) : std::string("null")) + " ";
    }
    o.push_back(f);
    // An empty id list must give an empty result from both queries, not an error and not the rows
    // of all servers.
    std::vector<Uuid> no_ids;
    auto empty_a = co_await db::get_latest_metrics_for_servers(db, no_ids);
    auto empty_b = co_await db::get_latest_cpu_memory_for_servers(db, no_ids);
    o.push_back(std::to_string(empty_a.value().size() + empty_b.value().size()));
    co_return o;
  });
  // Both server ids are random, so their order differs from run to run. The expected text is
  // derived from the same comparison the result is checked against.
  std::string expected_many = server < second ? "11 50 " : "50 11 ";
  EXPECT_EQ(out, (std::vector<std::string>{"2025-03-01T10:01:00Z", "none", expected_many, "sorted",
                                           "second:60 silent:null first:21 second:60 ", "0"}));
}

TEST_F(Queries, SnapshotsAreTheRowsAtEachTablesNewestTime) {
  db::Batch batch;
  // The newest disk time is 10:01, so "/" and "/boot" are returned and "/data", last seen at
  // 10:00, is left out. The snapshot is the set of rows at one time, not the newest row of each
  // mount point.
  db::add_rows(batch, std::vector<entity::DiskMetric>{disk_row(server, "2025-03-01T10:00:00Z", "/"),
                                                      disk_row(server, "2025-03-01T10:00:00Z", "/data"),
                                                      disk_row(server, "2025-03-01T10:01:00Z", "/"),
                                                      // a second report with the same time
                                                      disk_row(server, "2025-03-01T10:01:00Z", "/boot")});
  std::vector<entity::ProcessMetric> processes;
  for (const char* name : {"sshd", "cron", "nginx"}) {
    processes.push_back({Uuid::random(), at("2025-03-01T09:00:00Z"), server, name, true, std::nullopt, std::nullopt});
  }
  // An hour older than the other processes, so "old" is missing from the snapshot. The lookup by
  // name further down still finds it, as that one takes the newest row of the given name.
  processes.push_back({Uuid::random(), at("2025-03-01T08:00:00Z"), server, "old", true, std::nullopt, std::nullopt});
  db::add_rows(batch, processes);
  std::vector<DockerContainerIn> containers(2);
  containers[0].id = "1", containers[0].name = "zeta";
  containers[1].id = "2", containers[1].name = "alpha";
  api::add_docker_containers(batch, server, at("2025-03-01T10:00:00Z"), containers);
  std::vector<ProxmoxVmIn> vms(2);
  vms[0].name = "vm-b", vms[1].name = "vm-a";
  api::add_proxmox_vms(batch, server, at("2025-03-01T10:00:00Z"), vms);
  ASSERT_EQ(store(batch), "");

  Uuid silent = seed_server(url, "web-2");
  auto out = with_db([&](db::Db db) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> o;
    auto disks = co_await db::get_latest_disk_metrics(db, server);
    std::vector<std::string> mounts;
    for (const auto& d : disks.value()) mounts.push_back(d.mount_point);
    // Sorted here, so the comparison doesn't depend on the order in which the disk query returns
    // its rows. The process, container and VM names below are taken as returned and do check the
    // order by name.
    std::sort(mounts.begin(), mounts.end());
    std::string m;
    for (const auto& x : mounts) m += x + " ";
    o.push_back(m);
    auto procs = co_await db::get_latest_process_metrics(db, server);
    std::string p;
    for (const auto& x : procs.value()) p += x.name + " ";
    o.push_back(p);
    auto cs = co_await db::get_latest_docker_containers(db, server);
    o.push_back(cs.value().at(0).container_name + " " + cs.value().at(1).container_name);
    auto vs = co_await db::get_latest_proxmox_vms(db, server);
    o.push_back(vs.value().at(0).name + " " + vs.value().at(1).name);
    std::string old_name = "old", other_case = "Nginx";
    auto by_name = co_await db::get_latest_process_metric_by_name(db, server, old_name);
    o.push_back(by_name.value() ? format_rfc3339(by_name.value()->time) : "none");
    // "nginx" is stored and "Nginx" is asked for: process names match by exact case.
    auto by_case = co_await db::get_latest_process_metric_by_name(db, server, other_case);
    o.push_back(by_case.value() ? "found" : "none");
    std::size_t empty = 0;
    // A server without rows gives empty lists and no error, although another server has rows in
    // some of the same tables.
    empty += (co_await db::get_latest_disk_metrics(db, silent)).value().size();
    empty += (co_await db::get_latest_network_metrics(db, silent)).value().size();
    empty += (co_await db::get_latest_process_metrics(db, silent)).value().size();
    o.push_back(std::to_string(empty));
    co_return o;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"/ /boot ", "cron nginx sshd ", "alpha zeta", "vm-a vm-b",
                                           "2025-03-01T08:00:00Z", "none", "0"}));
}

TEST_F(Queries, KubernetesSnapshotReadsFourTablesAndFailsWhole) {
  // The older report has a node and the newer one has none, so the newest time in the node table
  // stays 10:00 while the summary, pods and events move to 10:01.
  K3sIn older, newer;
  older.nodes_total = 1;
  older.nodes.resize(1);
  older.nodes[0].name = "old-node";
  newer.nodes_total = 2;
  newer.pods.resize(1);
  newer.pods[0].name = "p";
  newer.events.resize(3);
  // Has no last_timestamp and is expected at the end. The events come back with the latest
  // timestamp first, in the reverse of the order in which they were added here.
  newer.events[0].reason = "none";
  newer.events[1].reason = "early";
  newer.events[1].last_timestamp = "2025-03-01T09:00:00Z";
  newer.events[2].reason = "late";
  newer.events[2].last_timestamp = "2025-03-01T09:30:00Z";
  db::Batch batch;
  api::add_k3s_snapshot(batch, server, at("2025-03-01T10:00:00Z"), older);
  api::add_k3s_snapshot(batch, server, at("2025-03-01T10:01:00Z"), newer);
  ASSERT_EQ(store(batch), "");

  auto read = [&] {
    return with_db([&](db::Db db) -> asio::awaitable<std::string> {
      auto s = co_await db::get_latest_k3s_snapshot(db, server);
      if (!s) co_return s.error().message;
      // -1 stands for a missing summary row, so that case can't be confused with a stored total of
      // 0.
      std::string out = std::to_string(s->metric ? s->metric->nodes_total : -1) + " nodes:";
      for (const auto& n : s->nodes) out += n.name;
      out += " pods:" + std::to_string(s->pods.size()) + " events:";
      for (const auto& e : s->events) out += e.reason + ",";
      co_return out;
    });
  };
  // The node snapshot is the older report's: each table has its own newest time.
  EXPECT_EQ(read(), "2 nodes:old-node pods:1 events:late,early,none,");

  // A pod row that cannot be read fails the whole snapshot.
  sql(url, "ALTER TABLE k3s_pods ALTER COLUMN node DROP NOT NULL");
  sql(url, "UPDATE k3s_pods SET node = NULL");
  // The summary, nodes and events are still readable at this point, yet no part of the snapshot is
  // returned.
  EXPECT_EQ(read(), "A null value was encountered while decoding \"node\"");
}

// ---- history -----------------------------------------------------------------------------------

TEST(QueriesHistory, BucketWidthFollowsTheWindowWithAnHourOfSlack) {
  const Timestamp from = at("2025-03-01T00:00:00Z");
  struct Case {
    std::int64_t seconds;
    int minutes;  // 0: raw rows
  };
  // The pairs sit on both sides of each bound. 90000 s is 24 hours plus one, 608400 s is 7 days
  // plus one hour, and 2595600 s is 30 days plus one hour. The bound itself already belongs to the
  // wider bucket. A zero or negative window gives raw rows.
  const Case cases[] = {{-60, 0},      {0, 0},       {86400, 0},    {89999, 0},    {90000, 1},
                        {604800, 1},   {608399, 1},  {608400, 5},   {2592000, 5},  {2595599, 5},
                        {2595600, 15}, {31536000, 15}};
  for (const auto& c : cases) {
    auto w = db::history_bucket_width(from, from + std::chrono::seconds(c.seconds));
    EXPECT_EQ(w ? static_cast<int>(w->count()) : 0, c.minutes) << c.seconds;
  }
  // Whole seconds, truncated: a fraction below the bound stays below it.
  auto just_below = db::history_bucket_width(from, from + std::chrono::seconds(89999) + std::chrono::microseconds(999999));
  // 89999.999999 s counts as 89999 s. Rounding up would reach 90000 and switch to 1-minute
  // buckets.
  EXPECT_FALSE(just_below.has_value());
}

TEST_F(Queries, MetricsHistoryIsRawForShortWindowsAndAveragedInBucketsForLongOnes) {
  // The process count is the same in all rows, so its bucketed value must be 3 however many rows a
  // bucket holds.
  auto row = [&](const char* time, float cpu, std::int64_t memory_total, std::int64_t uptime) {
    auto m = metric_row(server, time, cpu, 0);
    m.memory_total = memory_total;
    m.uptime_seconds = uptime;
    m.processes_count = 3;
    return m;
  };
  db::Batch batch;
  db::add_rows(batch, std::vector<entity::Metric>{
                          row("2025-03-10T10:00:00Z", 10, 1, 100),
                          row("2025-03-10T10:04:59Z", 20, 2, 399),  // same 5-minute bucket
                          row("2025-03-10T10:05:00Z", 40, 7, 400),  // next bucket
                          row("2025-03-01T00:00:00Z", 5, 5, 1),     // at `from`
                          row("2025-03-31T00:00:00Z", 6, 6, 2),     // at `to`
                      });
  ASSERT_EQ(store(batch), "");
  auto other = seed_server(url, "web-2");
  db::Batch noise;
  // Falls inside the 10:00 bucket of the first server's data. Without the server filter the
  // average CPU there would be (10 + 20 + 99) / 3 = 43 and not 15.
  db::add_rows(noise, metric_row(other, "2025-03-10T10:01:00Z", 99, 99));
  ASSERT_EQ(store(noise), "");

  auto history = [&](const char* from, const char* to) {
    return with_db([&, from, to](db::Db db) -> asio::awaitable<std::vector<entity::Metric>> {
      auto r = co_await db::get_metrics_history(db, server, at(from), at(to));
      co_return r.value();
    });
  };
  auto text = [](const std::vector<entity::Metric>& rows) {
    std::string out;
    for (const auto& m : rows) {
      // The CPU figure is cut to a whole number for printing. The values were chosen so that the
      // averages are whole: (10 + 20) / 2 = 15.
      out += format_rfc3339(m.time) + " cpu=" + std::to_string(static_cast<int>(*m.cpu_percent)) +
             " mem=" + std::to_string(*m.memory_total) + " up=" + std::to_string(*m.uptime_seconds) + "\n";
    }
    return out;
  };

  // 30 days exactly: 5-minute buckets; both ends of the window belong to it.
  auto buckets = history("2025-03-01T00:00:00Z", "2025-03-31T00:00:00Z");
  // Each bucket carries its start as time, so the rows from 10:00:00 and 10:04:59 both appear
  // under 10:00. Uptime is the larger of 100 and 399, not their average. The result is in time
  // order, although the row from 1 March was inserted after those of 10 March.
  EXPECT_EQ(text(buckets),
            "2025-03-01T00:00:00Z cpu=5 mem=5 up=1\n"
            "2025-03-10T10:00:00Z cpu=15 mem=2 up=399\n"  // memory AVG(1, 2) = 1.5 rounds to 2
            "2025-03-10T10:05:00Z cpu=40 mem=7 up=400\n"
            "2025-03-31T00:00:00Z cpu=6 mem=6 up=2\n");
  for (const auto& m : buckets) {
    EXPECT_EQ(m.server_id, server);
    EXPECT_EQ(m.processes_count, 3);
  }
  auto again = history("2025-03-01T00:00:00Z", "2025-03-31T00:00:00Z");
  // Stops the test before the next line indexes a list that may be shorter.
  ASSERT_EQ(again.size(), buckets.size());
  EXPECT_NE(again[1].id, buckets[1].id);  // a bucket names no stored row

  // 7 days and 1 hour: 5-minute buckets again; one second less: 1-minute buckets.
  EXPECT_EQ(history("2025-03-10T00:00:00Z", "2025-03-17T01:00:00Z").size(), 2u);
  // With 1-minute buckets the rows fall into 10:00, 10:04 and 10:05. With 5-minute buckets the
  // first two share 10:00, which gives the two rows expected just above. The rows of 1 and 31
  // March lie outside both windows.
  EXPECT_EQ(history("2025-03-10T00:00:00Z", "2025-03-17T00:59:59Z").size(), 3u);

  // 24 hours: the stored rows themselves, with their ids, in time order.
  auto raw = history("2025-03-10T00:00:00Z", "2025-03-11T00:00:00Z");
  EXPECT_EQ(text(raw),
            "2025-03-10T10:00:00Z cpu=10 mem=1 up=100\n"
            "2025-03-10T10:04:59Z cpu=20 mem=2 up=399\n"
            "2025-03-10T10:05:00Z cpu=40 mem=7 up=400\n");
  // A raw row keeps the id it was stored under, unlike a bucket, so looking it up in the table
  // finds it.
  EXPECT_EQ(one(url, "SELECT count(*) FROM metrics WHERE id = '" + raw[0].id.to_string() + "'"), "1");

  // A window that ends before it starts finds nothing.
  EXPECT_TRUE(history("2025-03-31T00:00:00Z", "2025-03-01T00:00:00Z").empty());
}

TEST_F(Queries, DiskHistoryBucketsPerMountPoint) {
  // The usage percentage is the same throughout. Used space, bytes read and device vary, so the
  // output shows how each of them is combined within a bucket.
  auto row = [&](const char* time, const char* mount, std::int64_t used, std::int64_t read_bytes, const char* device) {
    auto d = disk_row(server, time, mount);
    d.used = used;
    d.read_bytes = read_bytes;
    d.device = device;
    d.usage_percent = 50;
    return d;
  };
  db::Batch batch;
  db::add_rows(batch, std::vector<entity::DiskMetric>{
                          row("2025-03-10T10:00:10Z", "/data", 10, 5, "sdb"),
                          row("2025-03-10T10:00:20Z", "/", 100, 1, "sda"),
                          row("2025-03-10T10:00:50Z", "/", 200, 9, "sdz"),
                          row("2025-03-10T10:01:00Z", "/", 300, 2, "sda"),
                      });
  ASSERT_EQ(store(batch), "");
  // An empty `mount` asks for all mount points, and a value restricts the result to that one. The
  // restriction must hold for both bucketed and raw windows, so each is tried below.
  auto history = [&](std::optional<std::string> mount, const char* from, const char* to) {
    return with_db([&, mount, from, to](db::Db db) -> asio::awaitable<std::string> {
      auto r = co_await db::get_disk_metrics_history(db, server, at(from), at(to), mount);
      std::string out;
      for (const auto& d : r.value()) {
        // Characters 11 to 15 of an RFC 3339 time are HH:MM: "10:00" from "2025-03-10T10:00:20Z".
        // The seconds are dropped, which is why two raw rows can print the same time.
        out += format_rfc3339(d.time).substr(11, 5) + " " + d.mount_point + " used=" + std::to_string(*d.used) +
               " read=" + std::to_string(*d.read_bytes) + " dev=" + *d.device + "\n";
      }
      co_return out;
    });
  };
  // 48 hours: 1-minute buckets, by bucket start and then mount point.
  EXPECT_EQ(history(std::nullopt, "2025-03-09T00:00:00Z", "2025-03-11T00:00:00Z"),
            "10:00 / used=150 read=9 dev=sdz\n"
            "10:00 /data used=10 read=5 dev=sdb\n"
            "10:01 / used=300 read=2 dev=sda\n");
  // The two "/" rows of 10:00 give used = (100 + 200) / 2 = 150 in the unfiltered list, with
  // read=9 and dev=sdz rather than an average. Filtered to "/data", its row keeps the same
  // figures: buckets are formed per mount point and don't mix.
  EXPECT_EQ(history(std::string("/data"), "2025-03-09T00:00:00Z", "2025-03-11T00:00:00Z"),
            "10:00 /data used=10 read=5 dev=sdb\n");
  // 24 hours: the raw rows of one mount point, in time order.
  EXPECT_EQ(history(std::string("/"), "2025-03-10T00:00:00Z", "2025-03-11T00:00:00Z"),
            "10:00 / used=100 read=1 dev=sda\n"
            "10:00 / used=200 read=9 dev=sdz\n"
            "10:01 / used=300 read=2 dev=sda\n");
}

// ---- command queue -----------------------------------------------------------------------------

namespace {

// Each call makes a new id, so separate calls can be stored side by side, while creating the same
// record twice collides. The status, result message and completion time are filled on purpose, so
// that a test can see them replaced on creation.
entity::Command command_for(const Uuid& server, const char* type) {
  entity::Command c{};
  c.id = Uuid::random();
  c.server_id = server;
  c.command_type = type;
  c.payload = boost::json::parse(R"({"a":1})");
  c.priority = 5;
  c.signature = "sig";
  c.issued_at = at("2025-03-01T10:00:00Z");
  c.expires_at = at("2025-03-01T11:00:00Z");
  c.created_by = "admin";
  // What the caller may leave in the record: overwritten on creation.
  c.status = "executing";
  c.result_message = "stale";
  c.completed_at = at("2025-01-01T00:00:00Z");
  return c;
}

}  // namespace

TEST_F(Queries, CommandsAreCreatedPendingAndStatusUpdatesStampTheRightColumns) {
  struct Case {
    const char* status;
    std::optional<std::string> message;
    const char* expected;  // acknowledged_at set, completed_at set, result_message
  };
  // "acknowledged" stamps acknowledged_at, "failed" and "completed" stamp completed_at, and other
  // texts stamp neither. Unknown or oddly cased statuses are still written as given. An empty
  // message is stored as empty text, which differs from having none.
  const Case cases[] = {
      {"acknowledged", std::nullopt, "ack=1 done=0 msg=none"},
      {"failed", std::string("boom"), "ack=0 done=1 msg=boom"},
      {"completed", std::string(""), "ack=0 done=1 msg="},
      {"cancelled", std::nullopt, "ack=0 done=0 msg=none"},
      {"Completed", std::nullopt, "ack=0 done=0 msg=none"},  // exact comparison
      {"expired", std::nullopt, "ack=0 done=0 msg=none"},
  };
  for (const auto& c : cases) {
    auto got = with_db([&](db::Db db) -> asio::awaitable<std::string> {
      // A new command for each case, so a stamp left by an earlier status can't appear in a later
      // expectation.
      auto command = command_for(server, "update");
      auto created = co_await commands::create_command(db, command);
      if (!created) co_return created.error().message;
      // command_for hands in "executing", a stale message and a completion time. The stored record
      // must show none of them, while the payload has to come through unchanged.
      if (created->status != "pending" || created->acknowledged_at || created->completed_at || created->result_message ||
          created->payload != boost::json::parse(R"({"a":1})")) {
        co_return std::string("not created pending");
      }
      std::string status = c.status;
      auto updated = co_await commands::update_command_status(db, created->id, status, c.message);
      if (!updated) co_return updated.error().message;
      // An update must leave created_at alone, and the status must come back exactly as it was
      // passed, "Completed" included.
      if (updated->status != c.status || updated->created_at != created->created_at) co_return std::string("columns");
      co_return "ack=" + std::to_string(updated->acknowledged_at.has_value()) +
          " done=" + std::to_string(updated->completed_at.has_value()) +
          " msg=" + updated->result_message.value_or("none");
    });
    EXPECT_EQ(got, c.expected) << c.status;
  }

  // No message keeps the stored one; a missing command is "Command not found" and writes nothing.
  auto got = with_db([&](db::Db db) -> asio::awaitable<std::string> {
    auto command = command_for(server, "update");
    auto created = co_await commands::create_command(db, command);
    std::string executing = "executing", completed = "completed";
    std::optional<std::string> started = "started", no_message;
    auto first = co_await commands::update_command_status(db, created->id, executing, started);
    auto second = co_await commands::update_command_status(db, created->id, completed, no_message);
    // Updating an unknown id is an error with a message, whereas finding an unknown id is a
    // success with an empty optional. Callers have to handle the two differently.
    auto missing = co_await commands::update_command_status(db, Uuid::random(), completed, no_message);
    auto none = co_await commands::find_command_by_id(db, Uuid::random());
    co_return second->result_message.value_or("none") + "|" + (missing ? "ok" : missing.error().message) + "|" +
        (none.value() ? "found" : "none");
  });
  EXPECT_EQ(got, "started|RecordNotFound Error: Command not found|none");

  // An id already in use is refused.
  auto duplicate = with_db([&](db::Db db) -> asio::awaitable<bool> {
    // The same record goes in twice with its id unchanged. The first insert must succeed and the
    // second fail, so creation uses the caller's id and doesn't replace an existing command.
    auto c = command_for(server, "update");
    auto a = co_await commands::create_command(db, c);
    auto b = co_await commands::create_command(db, c);
    co_return a.has_value() && !b.has_value();
  });
  EXPECT_TRUE(duplicate);
}

TEST_F(Queries, PendingAndExecutingCountsLookOnlyAtTheirStatus) {
  auto other = seed_server(url, "web-2");
  auto got = with_db([&](db::Db db) -> asio::awaitable<std::string> {
    std::string out;
    std::string type = "configure_nginx";
    std::optional<std::string> no_message;
    // Asked before any command exists, to show that an empty queue gives 0 and not an error.
    auto executing_before = co_await commands::has_executing_command_of_type(db, server, type);
    out += std::to_string(*executing_before);
    // Six commands of one type: two stay pending and four move on to another status each. The
    // pending count must be 2, and just one of the six may count as executing.
    for (const char* status : {"pending", "pending", "acknowledged", "executing", "expired", "completed"}) {
      auto command = command_for(server, "configure_nginx");
      auto c = co_await commands::create_command(db, command);
      std::string new_status = status;
      // Creation already leaves a command pending, so that status needs no update.
      if (new_status != "pending") (void)co_await commands::update_command_status(db, c->id, new_status, no_message);
    }
    // Pending for the second server. It would raise the first server's count to 3 if the query
    // ignored the server.
    auto others = command_for(other, "configure_nginx");  // another server's
    (void)co_await commands::create_command(db, others);
    auto pending = co_await commands::count_pending_commands(db, server);
    out += " pending=" + std::to_string(*pending);
    // The executing command is a "configure_nginx". A different type and the same word in other
    // letter case must both give 0.
    for (std::string asked : {"configure_nginx", "update", "configure_NGINX"}) {
      auto e = co_await commands::has_executing_command_of_type(db, server, asked);
      out += " " + std::to_string(*e);
    }
    auto other_executing = co_await commands::has_executing_command_of_type(db, other, type);
    out += " " + std::to_string(*other_executing);
    co_return out;
  });
  // Read from the left: nothing executing at first, two pending, then 1 for the exact type, 0 for
  // "update", 0 for the other spelling and 0 for the other server. The two pending commands count
  // although command_for gives them a fixed expiry in March 2025.
  EXPECT_EQ(got, "0 pending=2 1 0 0 0");
}

TEST_F(Queries, AuditEntriesGetTheirOwnIdAndTime) {
  auto got = with_db([&](db::Db db) -> asio::awaitable<std::string> {
    auto command = command_for(server, "update");
    auto c = co_await commands::create_command(db, command);
    // The id and the timestamp aren't set here. Whatever the returned entries hold for them comes
    // from the insert.
    entity::CommandAuditLog entry{};
    entry.command_id = c->id;
    entry.server_id = server;
    entry.hostname = "web-1";
    entry.command_type = "update";
    entry.action = "status_update";
    entry.old_status = "pending";
    entry.new_status = "failed";
    entry.details = boost::json::parse(R"({"message":"x"})");
    entry.actor_type = "agent";
    entry.actor_id = server.to_string();
    auto a = co_await commands::insert_command_audit_entry(db, entry);
    // The same entry again, unchanged. Two distinct ids prove that each insert makes a new one
    // instead of using the record's.
    auto b = co_await commands::insert_command_audit_entry(db, entry);
    // With both optional fields cleared, the third entry must come back with them empty, not with
    // values kept from the earlier inserts.
    entry.old_status.reset();
    entry.details.reset();
    auto nulls = co_await commands::insert_command_audit_entry(db, entry);
    if (!a || !b || !nulls) co_return std::string("insert failed");
    // The timestamps are compared with >= because two inserts in quick succession may get the same
    // time.
    co_return std::string(a->id != b->id ? "distinct" : "same") + (b->timestamp >= a->timestamp ? " ordered" : "") +
        " " + a->actor_id.substr(0, 8) + " " + boost::json::serialize(*a->details) + " " +
        std::to_string(nulls->old_status.has_value() || nulls->details.has_value());
  });
  EXPECT_EQ(got, "distinct ordered " + server.to_string().substr(0, 8) + R"( {"message":"x"} 0)");
}

// ---- insights and alert events -----------------------------------------------------------------

TEST_F(Queries, InsightUpsertKeepsOneRowPerServerAndKind) {
  auto other = seed_server(url, "web-2");
  // All findings share severity, text, category and expiry, so the differences in the stored rows
  // come from the type, title and metadata given, plus the expiry that one of them overrides.
  auto finding = [](const char* type, const char* title, std::optional<boost::json::value> metadata) {
    return db::InsightFinding{type, "warning", title, "text", "performance", std::move(metadata),
                              at("2025-03-02T00:00:00Z")};
  };
  auto error = with_db([&](db::Db db) -> asio::awaitable<std::string> {
    std::string out;
    auto first = finding("high_cpu", "CPU high", boost::json::parse(R"({"avg":91})"));
    auto r1 = co_await db::upsert_server_insight(db, server, first, at("2025-03-01T10:00:00Z"));
    // Same server and kind as the first, so it must update that row. It has no metadata, and the
    // stored metadata is cleared rather than kept, unlike the result message of a command, which
    // survives an update without one.
    auto again = finding("high_cpu", "CPU still high", std::nullopt);
    again.expires_at = at("2025-03-03T00:00:00Z");
    auto r2 = co_await db::upsert_server_insight(db, server, again, at("2025-03-01T11:00:00Z"));
    auto kind = finding("disk_full", "Disk", std::nullopt);
    auto r3 = co_await db::upsert_server_insight(db, server, kind, at("2025-03-01T10:30:00Z"));
    // The same kind for another server must make a row of its own. Four upserts therefore leave
    // three rows.
    auto r4 = co_await db::upsert_server_insight(db, other, first, at("2025-03-01T10:30:00Z"));
    for (const auto* r : {&r1, &r2, &r3, &r4})
      if (!*r) out += r->error().message + ";";
    co_return out;
  });
  ASSERT_EQ(error, "");
  auto sid = server.to_string();
  EXPECT_EQ(one(url, "SELECT count(*) FROM server_insights"), "3");
  // The time passed to the first call stays as created_at (10:00), while the second call's time
  // becomes updated_at (11:00). Title and expiry are those of the second call.
  EXPECT_EQ(one(url, "SELECT concat_ws('|', title, metadata IS NULL, created_at AT TIME ZONE 'UTC', updated_at AT TIME "
                     "ZONE 'UTC', expires_at AT TIME ZONE 'UTC') FROM server_insights WHERE server_id = '" +
                         sid + "' AND insight_type = 'high_cpu'"),
            "CPU still high|t|2025-03-01 10:00:00|2025-03-01 11:00:00|2025-03-03 00:00:00");

  auto deleted = with_db([&](db::Db db) -> asio::awaitable<std::string> {
    std::string kind = "high_cpu", unknown = "never_stored";
    auto a = co_await db::delete_server_insights_by_type(db, server, kind);
    // Deleting a kind that has no row is a success with a count of 0, so callers needn't check for
    // existence first.
    auto b = co_await db::delete_server_insights_by_type(db, server, unknown);
    co_return std::to_string(*a) + " " + std::to_string(*b);
  });
  EXPECT_EQ(deleted, "1 0");
  EXPECT_EQ(one(url, "SELECT count(*) FROM server_insights WHERE insight_type = 'high_cpu'"), "1");  // the other server's
}

TEST_F(Queries, AlertEventMarksWriteOneColumnOfAnExistingEvent) {
  // The event inserted below refers to this rule by id, so the rule goes in first.
  sql(url, "INSERT INTO alert_rules (id, name, metric_type, operator, threshold) VALUES "
           "('33333333-3333-4333-8333-333333333333', 'cpu', 'cpu', '>', 90)");
  const std::string event = "55555555-5555-4555-8555-555555555555";
  sql(url, "INSERT INTO alert_events (id, rule_id, server_id, triggered_at, trigger_value) VALUES ('" + event +
               "', '33333333-3333-4333-8333-333333333333', '" + server.to_string() +
               "', '2025-03-01T10:00:00Z', 95)");
  auto got = with_db([&](db::Db db) -> asio::awaitable<std::string> {
    auto id = *Uuid::parse(event);
    auto a = co_await db::mark_alert_event_notified(db, id);
    // PostgreSQL counts the rows an UPDATE matched, even when the value doesn't change, so marking
    // twice still reports one row and succeeds. A caller can repeat the mark without getting an
    // error.
    auto b = co_await db::mark_alert_event_notified(db, id);  // already marked: same value again
    auto c = co_await db::set_alert_event_last_notified_at(db, id, at("2025-03-01T10:05:00Z"));
    auto gone = Uuid::random();
    // No row has this id, so the update matches nothing. Both functions must report that as an
    // error instead of passing silently.
    auto d = co_await db::mark_alert_event_notified(db, gone);
    auto e = co_await db::set_alert_event_last_notified_at(db, gone, at("2025-03-01T10:05:00Z"));
    // Read back in full to show that the two marks changed their own columns and nothing else:
    // resolved_at is still empty and the trigger value is still 95.
    auto stored = co_await alerting::queries::find_alert_event_by_id(db, id);
    co_return std::to_string(a && b && c) + "|" + (d ? "ok" : d.error().message) + "|" + (e ? "ok" : e.error().message) +
        "|" + std::to_string(stored.value()->notified) + "|" + format_rfc3339(*stored.value()->last_notified_at) +
        "|" + std::to_string(stored.value()->resolved_at.has_value()) + "|" +
        std::to_string(static_cast<int>(*stored.value()->trigger_value));
  });
  EXPECT_EQ(got, "1|None of the records are updated|None of the records are updated|1|2025-03-01T10:05:00Z|0|95");
}

}  // namespace db_queries_test
