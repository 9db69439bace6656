// The monitoring views over HTTP on a real database: every view on a server that has sent a real
// report, the range rules and buckets on seeded series, the row cap of the histories, the order and
// text forms of the lists, and who may see a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "servers/handlers.hpp"
#include "core/time.hpp"
#include "support/agent_reports.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace monitoring_views_test {

namespace bj = boost::json;
using Keys = std::vector<std::string>;

// Every view route, after /api/v1/servers/<id>.
const std::vector<std::string> kViewRoutes = {
    "/metrics",          "/docker",          "/docker/history",     "/mysql",         "/mysql/history",
    "/nginx",            "/nginx/history",   "/nginx/hostnames",    "/phpfpm",        "/phpfpm/history",
    "/postgres",         "/postgres/history", "/redis",             "/redis/history", "/proxmox",
    "/proxmox/history",  "/kubernetes",      "/kubernetes/history", "/disks/history", "/insights",
    "/ssl"};

// Fixture that each test builds for itself. Members are initialised in declaration order, so
// `server` has to stay first: `url` and `admin` are read from the running server. The helpers work
// from two sides: `register_server`, `send_report`, `get` and `view` go over HTTP, while `exec`
// writes straight to the database.
struct Views {
  std::unique_ptr<TestServer> server = TestServer::start();
  std::string url = server->database_url();
  std::string admin = server->admin_token();

  // Registers a server through the agent's route; returns its id.
  std::string register_server(const std::string& host) {
    // The key is derived from the host name, and `send_report` derives it again the same way, so a
    // test never has to carry it. For `web-1` the body is
    // {"hostname":"web-1","api_key":"key-web-1"}. The name is pasted in without JSON escaping, so
    // use plain names without quotes or backslashes.
    auto reply = http_request(server->port(), HttpCall{"POST", "/api/v1/register",
                                                       {{"Content-Type", "application/json"}},
                                                       R"({"hostname":")" + host + R"(","api_key":"key-)" + host + "\"}"});
    // EXPECT and not ASSERT, because the fatal googletest macros work only in functions returning
    // void. After a failed status the code goes on, and the parse or the lookup of `server_id`
    // throws if the body is not the expected object.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return std::string(bj::parse(reply.body).at("server_id").as_string());
  }

  // The host must have gone through `register_server` first, since the key sent here is the one
  // made there. The ASSERT leaves only this helper: the calling test carries on and then fails on
  // the rows it does not find.
  void send_report(const std::string& host, const std::string& body) {
    auto reply = http_request(server->port(), HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", "key-" + host}}, body});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Returns the reply whatever its status, so the tests of refusals use it directly instead of
  // `view`. Callers percent-encode the target themselves.
  HttpReply get(const std::string& target, const std::string& token) {
    HttpCall call{"GET", target, {}, {}};
    // An empty token means no Authorization header at all, which is how the 401 case is made.
    if (!token.empty()) call.headers.emplace_back("Authorization", "Bearer " + token);
    return http_request(server->port(), call);
  }

  // A 200 JSON answer of the view, parsed.
  bj::value view(const std::string& server_id, const std::string& route_and_query) {
    // Always asks as the administrator, so who may see the server plays no part in the tests that
    // only look at data.
    auto reply = get("/api/v1/servers/" + server_id + route_and_query, admin);
    EXPECT_EQ(reply.status, 200) << route_and_query << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json") << route_and_query;
    // The error bodies are plain text such as `Server not found`, which would make the parser
    // throw. A null value is returned instead, so the status failure recorded above, with its
    // route and body, is reported first.
    return reply.status == 200 ? bj::parse(reply.body) : bj::value();
  }

  // Runs on the database behind the server's back. This allows old times, NULLs and odd values to
  // be seeded, and columns to be renamed. Any rows the statement returns are dropped; tests that
  // need them call `sql` with `url`.
  void exec(const std::string& statement) { sql(url, statement); }
};

// Boost.JSON objects keep their members in the order of the parsed text, so comparing this list
// checks the order in which the view writes its members as well as their names.
Keys keys_of(const bj::value& v) {
  Keys out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// Each item must hold a string under `key`: a missing member or a null throws and ends the test.
// Since the result keeps the list's order, it serves to check both the sorting and the filtering
// of a view.
std::vector<std::string> texts(const bj::value& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.emplace_back(item.at(key).as_string());
  return out;
}

// A string member as text.
std::string text(const bj::value& v) { return std::string(v.as_string()); }

// Expected time text for a row seeded `seconds` after `base`, made with the same formatter as the
// base itself.
std::string at_seconds(Timestamp base, long long seconds) { return format_rfc3339(base + std::chrono::seconds(seconds)); }

// ---- every view on what a real report stored ------------------------------------------------------

TEST(MonitoringViews, EveryViewShowsWhatARealReportStored) {
  Views w;
  const auto id = w.register_server("web-1");
  // Whole seconds, so no finer part of the clock can get lost between the report, the stored time
  // and the text compared below. One hour back lies within the last day, which is the range a
  // history takes when the query names none.
  const auto report_time = format_rfc3339(std::chrono::floor<std::chrono::seconds>(now_utc()) - std::chrono::hours(1));
  w.send_report("web-1", reports::report("web-1", report_time, reports::every_plugin()));

  // No range is given, so this is the default last day, and as that is shorter than 25 hours the
  // stored row comes back itself and not an average.
  auto metrics = w.view(id, "/metrics");
  ASSERT_EQ(metrics.as_array().size(), 1u);
  EXPECT_EQ(keys_of(metrics.at(0)), (Keys{"id", "time", "server_id", "cpu_percent", "load_avg_1", "load_avg_5",
                                         "load_avg_15", "memory_total", "memory_used", "memory_percent", "swap_total",
                                         "swap_used", "processes_count", "uptime_seconds"}));
  EXPECT_EQ(metrics.at(0).at("time").as_string(), report_time);
  EXPECT_EQ(metrics.at(0).at("server_id").as_string(), id);
  EXPECT_EQ(metrics.at(0).at("cpu_percent").as_double(), 12.5);
  EXPECT_EQ(metrics.at(0).at("memory_used").as_int64(), 3000);
  EXPECT_EQ(metrics.at(0).at("uptime_seconds").as_int64(), 3600);

  // One report gives one row for each mount point, so two rows here stand for a single point in
  // time.
  auto disks = w.view(id, "/disks/history");
  ASSERT_EQ(disks.as_array().size(), 2u);
  EXPECT_EQ(keys_of(disks.at(0)), (Keys{"id", "time", "server_id", "mount_point", "device", "fs_type", "total", "used",
                                       "available", "usage_percent", "read_bytes", "write_bytes", "read_ops",
                                       "write_ops"}));

  const Keys docker_keys{"container_id", "container_name", "image",      "state",      "status",
                         "cpu_percent",  "memory_used",    "memory_limit", "memory_percent", "network_rx",
                         "network_tx",   "block_read",     "block_write", "pids",       "time"};
  // The snapshot views wrap their list in an object with counts. The containers come sorted by
  // name, `db` before `web`, and one of the two is not running, which keeps `total_count` and
  // `running_count` apart.
  auto docker = w.view(id, "/docker");
  EXPECT_EQ(keys_of(docker), (Keys{"containers", "total_count", "running_count"}));
  EXPECT_EQ(texts(docker.at("containers"), "container_name"), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(keys_of(docker.at("containers").at(0)), docker_keys);
  EXPECT_EQ(docker.at("total_count").as_int64(), 2);
  EXPECT_EQ(docker.at("running_count").as_int64(), 1);
  // The filter takes the container's id, not its name. The same history without the filter, three
  // lines on, has both containers, so the single row here is the filter's work.
  auto docker_history = w.view(id, "/docker/history?container_id=c2");
  ASSERT_EQ(docker_history.as_array().size(), 1u);
  EXPECT_EQ(docker_history.at(0).at("pids").as_int64(), 7);
  EXPECT_EQ(w.view(id, "/docker/history").as_array().size(), 2u);

  // The views of a single service share one form: the latest row under `metrics`, and `has_data`.
  // `AServerWithoutDataAnswersEachViewsEmptyForm` shows the other side, null and false.
  auto mysql = w.view(id, "/mysql");
  EXPECT_EQ(keys_of(mysql), (Keys{"metrics", "has_data"}));
  EXPECT_EQ(mysql.at("has_data"), bj::value(true));
  EXPECT_EQ(keys_of(mysql.at("metrics")),
            (Keys{"connections", "threads_connected", "threads_running", "max_connections", "queries", "questions",
                  "slow_queries", "com_select", "com_insert", "com_update", "com_delete",
                  "innodb_buffer_pool_pages_total", "innodb_buffer_pool_pages_free",
                  "innodb_buffer_pool_read_requests", "innodb_buffer_pool_reads", "innodb_row_lock_waits",
                  "innodb_row_lock_time_ms", "is_replica", "seconds_behind_master", "slave_io_running",
                  "slave_sql_running", "bytes_received", "bytes_sent", "uptime", "time"}));
  EXPECT_EQ(mysql.at("metrics").at("is_replica"), bj::value(true));
  // `at` throws on a missing member, so this also proves that an unknown value is written as null
  // and not left out.
  EXPECT_TRUE(mysql.at("metrics").at("slave_io_running").is_null());
  EXPECT_EQ(w.view(id, "/mysql/history").as_array().size(), 1u);

  auto nginx = w.view(id, "/nginx");
  EXPECT_EQ(keys_of(nginx.at("metrics")), (Keys{"active_connections", "accepts", "handled", "requests", "reading",
                                               "writing", "waiting", "time"}));
  EXPECT_EQ(nginx.at("metrics").at("requests").as_int64(), 4);
  EXPECT_EQ(w.view(id, "/nginx/history").as_array().size(), 1u);
  auto hostnames = w.view(id, "/nginx/hostnames");
  EXPECT_EQ(texts(hostnames, "hostname"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(keys_of(hostnames.at(0)), (Keys{"hostname", "last_seen"}));
  // Times in this list end in an offset, unlike the `time` of the metric rows, which ends in `Z`.
  // Clients see both forms, so the difference has to be kept.
  EXPECT_TRUE(std::string(hostnames.at(0).at("last_seen").as_string()).ends_with("+00:00"));

  auto phpfpm = w.view(id, "/phpfpm");
  EXPECT_EQ(keys_of(phpfpm.at("metrics")),
            (Keys{"pool", "process_manager", "start_time", "start_since", "accepted_conn", "listen_queue",
                  "max_listen_queue", "listen_queue_len", "idle_processes", "active_processes", "total_processes",
                  "max_active_processes", "max_children_reached", "slow_requests", "time"}));
  EXPECT_EQ(phpfpm.at("metrics").at("start_time").as_int64(), 1700000000);
  EXPECT_EQ(w.view(id, "/phpfpm/history").as_array().size(), 1u);

  // Fetched as raw text because the way the number is written matters: a whole ratio must keep its
  // `.0`, and parsing would lose the exact spelling. The body is parsed afterwards for the
  // remaining checks.
  auto postgres_reply = w.get("/api/v1/servers/" + id + "/postgres", w.admin);
  EXPECT_NE(postgres_reply.body.find(R"("cache_hit_ratio":1.0,)"), std::string::npos) << postgres_reply.body;
  auto postgres = bj::parse(postgres_reply.body);
  // Checked by the number of members and the last name only. Adding or dropping a column of this
  // view changes the 22, just as it changes the 39 of the Redis view below.
  EXPECT_EQ(postgres.at("metrics").as_object().size(), 22u);
  EXPECT_EQ(keys_of(postgres.at("metrics")).back(), "time");
  EXPECT_EQ(w.view(id, "/postgres/history").as_array().size(), 1u);

  auto redis = w.view(id, "/redis");
  EXPECT_EQ(redis.at("metrics").as_object().size(), 39u);
  // The keyspace is a real JSON array, not text holding JSON. The comparison depends on the order
  // of the databases in the array, but not on the order of members inside each object, as
  // Boost.JSON compares objects by key.
  EXPECT_EQ(redis.at("metrics").at("keyspace"),
            bj::parse(R"([{"db":0,"keys":12,"expires":3},{"db":1,"keys":5,"expires":0}])"));
  EXPECT_EQ(redis.at("metrics").at("aof_enabled"), bj::value(false));
  EXPECT_EQ(w.view(id, "/redis/history").as_array().size(), 1u);

  auto proxmox = w.view(id, "/proxmox");
  EXPECT_EQ(keys_of(proxmox), (Keys{"vms", "total_count", "running_count"}));
  EXPECT_EQ(keys_of(proxmox.at("vms").at(0)),
            (Keys{"vmid", "name", "status", "cpus", "cpu_percent", "memory_max", "memory_used", "memory_percent",
                  "disk_max", "disk_used", "net_in", "net_out", "uptime", "tags", "time"}));
  EXPECT_EQ(proxmox.at("vms").at(0).at("vmid").as_int64(), 100);
  EXPECT_EQ(proxmox.at("running_count").as_int64(), 1);
  // `%2B100` decodes to `+100`, which is read as 100 and finds the machine. An id nobody has
  // reported gives an empty list with status 200, not an error.
  EXPECT_EQ(w.view(id, "/proxmox/history?vmid=%2B100").as_array().size(), 1u);
  EXPECT_EQ(w.view(id, "/proxmox/history?vmid=101").as_array().size(), 0u);

  auto k8s = w.view(id, "/kubernetes");
  EXPECT_EQ(keys_of(k8s), (Keys{"metrics", "nodes", "pods", "events"}));
  EXPECT_EQ(keys_of(k8s.at("metrics")),
            (Keys{"nodes_total", "nodes_ready", "pods_total", "pods_running", "pods_pending", "pods_failed",
                  "deployments_total", "deployments_available", "cpu_allocatable_millicores",
                  "cpu_requests_millicores", "cpu_limits_millicores", "memory_allocatable_bytes",
                  "memory_requests_bytes", "memory_limits_bytes", "pod_restarts_total", "time"}));
  ASSERT_EQ(k8s.at("nodes").as_array().size(), 2u);
  // The nodes have no promised order, so the loop recognises `n1` by its name instead of its
  // index. The member names are checked on every node.
  for (const auto& node : k8s.at("nodes").as_array()) {
    EXPECT_EQ(keys_of(node), (Keys{"name", "status", "roles", "cpu_allocatable_millicores", "memory_allocatable_bytes",
                                   "pods_allocatable", "cpu_requests_millicores", "cpu_limits_millicores",
                                   "memory_requests_bytes", "memory_limits_bytes", "pods_count", "conditions", "time"}));
    if (text(node.at("name")) == "n1") {
      EXPECT_EQ(node.at("roles"), bj::parse(R"(["master"])"));
      EXPECT_EQ(node.at("conditions"), bj::parse(R"({"Ready":true})"));
    }
  }
  EXPECT_EQ(keys_of(k8s.at("pods").at(0)),
            (Keys{"name", "namespace", "status", "node", "restart_count", "containers_ready", "containers_total",
                  "cpu_requests_millicores", "cpu_limits_millicores", "memory_requests_bytes", "memory_limits_bytes",
                  "time"}));
  // Events by their own time stamp text, the one without it last.
  ASSERT_EQ(k8s.at("events").as_array().size(), 2u);
  // `soon` is no time at all, yet it comes back unchanged: `last_timestamp` is handled as text and
  // must not be parsed or reformatted on the way.
  EXPECT_EQ(text(k8s.at("events").at(0).at("last_timestamp")), "soon");
  EXPECT_TRUE(k8s.at("events").at(1).at("last_timestamp").is_null());
  EXPECT_EQ(keys_of(k8s.at("events").at(0)), (Keys{"event_type", "reason", "message", "namespace", "involved_object",
                                                  "count", "last_timestamp", "time"}));
  EXPECT_EQ(w.view(id, "/kubernetes/history").as_array().size(), 1u);

  // The engines have not written anything for this server yet.
  EXPECT_EQ(w.view(id, "/insights"), bj::value(bj::array()));
  EXPECT_EQ(w.view(id, "/ssl"), bj::value(bj::array()));
}

// Registration alone makes the server visible, so every view must answer 200 with a form a client
// can read without special cases: an empty list for histories and plain lists, zero counts for the
// inventories, and null metrics for the rest. A new route in `kViewRoutes` is covered here too and
// must fit one of these forms.
TEST(MonitoringViews, AServerWithoutDataAnswersEachViewsEmptyForm) {
  Views w;
  const auto id = w.register_server("quiet");
  for (const auto& route : kViewRoutes) {
    auto v = w.view(id, route);
    if (v.is_array()) {
      EXPECT_EQ(v, bj::value(bj::array())) << route;
    } else if (route == "/docker") {
      EXPECT_EQ(v, bj::parse(R"({"containers":[],"total_count":0,"running_count":0})"));
    } else if (route == "/proxmox") {
      EXPECT_EQ(v, bj::parse(R"({"vms":[],"total_count":0,"running_count":0})"));
    } else if (route == "/kubernetes") {
      EXPECT_EQ(v, bj::parse(R"({"metrics":null,"nodes":[],"pods":[],"events":[]})"));
    } else {
      EXPECT_EQ(v, bj::parse(R"({"metrics":null,"has_data":false})")) << route;
    }
  }
}

// ---- ranges and buckets ---------------------------------------------------------------------------

TEST(MonitoringViews, MetricsHistoryRangesAndBuckets) {
  Views w;
  const auto id = w.register_server("seeded");
  // The times sit on both sides of the bucket edges: 12:04:00 and 12:05:00 part at five minutes,
  // 12:14:59 and 12:15:00 at fifteen. The memory values 1, 2, 5, 7 and 9 make each average tell
  // which rows went into it, and the NULLs test buckets where a column has no value at all.
  w.exec("INSERT INTO metrics (id, time, server_id, cpu_percent, memory_used, uptime_seconds) VALUES "
         "(gen_random_uuid(), '2025-03-01T12:03:10Z', '" + id + "', 10, 1, 100), "
         "(gen_random_uuid(), '2025-03-01T12:04:00Z', '" + id + "', 20, 2, 160), "
         "(gen_random_uuid(), '2025-03-01T12:05:00Z', '" + id + "', NULL, 5, 50), "
         "(gen_random_uuid(), '2025-03-01T12:14:59Z', '" + id + "', NULL, 7, NULL), "
         "(gen_random_uuid(), '2025-03-01T12:15:00Z', '" + id + "', NULL, 9, NULL)");
  // The three readings stay JSON values so that a null can be compared as well as a number.
  struct Point {
    std::string time;
    bj::value memory_used, uptime_seconds, cpu_percent;
  };
  auto points = [&](const std::string& query) {
    std::vector<Point> out;
    // Kept in a named variable on purpose. Looping over `w.view(...).as_array()` directly would
    // refer into a temporary that is already destroyed when the loop body runs.
    const auto answer = w.view(id, "/metrics?" + query);
    for (const auto& p : answer.as_array()) {
      EXPECT_EQ(p.at("server_id").as_string(), id);
      out.push_back({std::string(p.at("time").as_string()), p.at("memory_used"), p.at("uptime_seconds"),
                     p.at("cpu_percent")});
    }
    return out;
  };
  auto times = [](const std::vector<Point>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.time);
    return out;
  };

  // 8 days: 5-minute buckets; averages of integers round half away from zero, uptime is the maximum.
  auto five = points("from=2025-03-01T00:00:00Z&to=2025-03-09T00:00:00Z");
  // 12:03:10 and 12:04:00 share the bucket 12:00, and 12:14:59 falls into 12:10. A point carries
  // the start of its bucket as its time. The rest of the eight days holds no reports and yields no
  // points, so gaps are left out and not filled with nulls.
  EXPECT_EQ(times(five), (std::vector<std::string>{"2025-03-01T12:00:00Z", "2025-03-01T12:05:00Z",
                                                   "2025-03-01T12:10:00Z", "2025-03-01T12:15:00Z"}));
  // Stops the test before the indexing below could read past the end of the vector.
  ASSERT_EQ(five.size(), 4u);
  EXPECT_EQ(five[0].memory_used, bj::value(2));  // (1 + 2) / 2
  // The bucket holds 100 and 160; the maximum is 160, where an average would have given 130.
  EXPECT_EQ(five[0].uptime_seconds, bj::value(160));
  EXPECT_EQ(five[0].cpu_percent, bj::value(15.0));
  EXPECT_TRUE(five[1].cpu_percent.is_null());  // every row of the bucket has none
  // The only row in the bucket 12:10 is the one of 12:14:59, stored without an uptime. A maximum
  // over nothing but NULLs is null, not 0.
  EXPECT_TRUE(five[2].uptime_seconds.is_null());

  // 31 days: 15-minute buckets; 12:14:59 still belongs to 12:00, 12:15 starts the next.
  auto fifteen = points("from=2025-03-01T00:00:00Z&to=2025-04-01T00:00:00Z");
  EXPECT_EQ(times(fifteen), (std::vector<std::string>{"2025-03-01T12:00:00Z", "2025-03-01T12:15:00Z"}));
  ASSERT_EQ(fifteen.size(), 2u);
  EXPECT_EQ(fifteen[0].memory_used, bj::value(4));  // (1 + 2 + 5 + 7) / 4 = 3.75
  EXPECT_EQ(fifteen[1].memory_used, bj::value(9));

  // Exactly 25 hours: 1-minute buckets, one per minute holding a report, at whole minutes.
  EXPECT_EQ(times(points("from=2025-03-01T00:00:00Z&to=2025-03-02T01:00:00Z")),
            (std::vector<std::string>{"2025-03-01T12:03:00Z", "2025-03-01T12:04:00Z", "2025-03-01T12:05:00Z",
                                      "2025-03-01T12:14:00Z", "2025-03-01T12:15:00Z"}));
  // Bucketed points get a new id on every request.
  EXPECT_NE(w.view(id, "/metrics?from=2025-03-01T00:00:00Z&to=2025-04-01T00:00:00Z").at(0).at("id"),
            w.view(id, "/metrics?from=2025-03-01T00:00:00Z&to=2025-04-01T00:00:00Z").at(0).at("id"));

  // Below 25 hours: the stored rows with their own ids; both ends are included; an offset sent as
  // %2B counts, converted to UTC.
  auto raw = w.view(id, "/metrics?from=2025-03-01T14:03:10%2B02:00&to=2025-03-01T12:15:00Z");
  // 14:03:10+02:00 is 12:03:10Z, the exact time of the first row, and `to` is the exact time of
  // the last. All five rows therefore come back only if both bounds are inclusive and the offset
  // is applied.
  ASSERT_EQ(raw.as_array().size(), 5u);
  EXPECT_EQ(text(raw.at(0).at("time")), "2025-03-01T12:03:10Z");
  EXPECT_EQ(text(raw.at(4).at("time")), "2025-03-01T12:15:00Z");
  // A raw row shows the id stored in the database, so it stays the same between requests, unlike
  // the ids of bucketed points checked above.
  EXPECT_EQ(raw.at(0).at("id").as_string(),
            sql(w.url, "SELECT id FROM metrics WHERE time = '2025-03-01T12:03:10Z'").at(0).value());
  // `from` after `to` is no error, only an empty range.
  EXPECT_EQ(w.view(id, "/metrics?from=2025-03-01T12:15:00Z&to=2025-03-01T12:03:10Z"), bj::value(bj::array()));
  // Only `to`, older than a day: `from` is still a day before now, so nothing.
  EXPECT_EQ(w.view(id, "/metrics?to=2025-03-09T00:00:00Z"), bj::value(bj::array()));
  // The default range is the last day: these old rows are outside it.
  EXPECT_EQ(w.view(id, "/metrics?unknown=1"), bj::value(bj::array()));
}

// Disks are grouped by time and by mount point, so values of different file systems never mix. The
// seeds hold two rows of `/` within one minute, with different devices and sizes, to show how each
// column is merged.
TEST(MonitoringViews, DiskHistoryBucketsPerMountPointAndFilters) {
  Views w;
  const auto id = w.register_server("disks");
  w.exec("INSERT INTO disk_metrics (id, time, server_id, mount_point, device, total, read_bytes) VALUES "
         "(gen_random_uuid(), '2025-03-01T12:00:10Z', '" + id + "', '/data', 'sdb', 10, 5), "
         "(gen_random_uuid(), '2025-03-01T12:00:10Z', '" + id + "', '/', 'sda', 100, 9), "
         "(gen_random_uuid(), '2025-03-01T12:00:40Z', '" + id + "', '/', 'sdz', 101, 3), "
         "(gen_random_uuid(), '2025-03-01T12:01:00Z', '" + id + "', '/data', 'sdb', 20, 1)");
  // Exactly 7 days is still 1-minute buckets, one point per bucket and mount point, / first.
  auto week = w.view(id, "/disks/history?from=2025-03-01T00:00:00Z&to=2025-03-08T00:00:00Z");
  // Four rows make three points: the two rows of `/` at 12:00:10 and 12:00:40 merge, while `/data`
  // has one row in each of the minutes 12:00 and 12:01.
  ASSERT_EQ(week.as_array().size(), 3u);
  // Sorted by time first and by mount point within the same time, so `/` precedes `/data` at 12:00
  // although its row was inserted later.
  EXPECT_EQ(texts(week, "mount_point"), (std::vector<std::string>{"/", "/data", "/data"}));
  EXPECT_EQ(text(week.at(0).at("time")), "2025-03-01T12:00:00Z");
  EXPECT_EQ(text(week.at(0).at("device")), "sdz");          // the greater text
  EXPECT_EQ(week.at(0).at("total"), bj::value(101));  // 100.5 rounded away from zero
  EXPECT_EQ(week.at(0).at("read_bytes"), bj::value(9));  // the largest, not a sum
  EXPECT_EQ(text(week.at(2).at("time")), "2025-03-01T12:01:00Z");

  EXPECT_EQ(w.view(id, "/disks/history?from=2025-03-01T00:00:00Z&to=2025-03-08T00:00:00Z&mount_point=/data")
                .as_array()
                .size(),
            2u);
  // One hour is short enough for raw rows, so the two rows of `/` come back separately; in
  // one-minute buckets they would be a single point. `%2F` is decoded before it is compared with
  // the stored path.
  EXPECT_EQ(w.view(id, "/disks/history?from=2025-03-01T12:00:00Z&to=2025-03-01T13:00:00Z&mount_point=%2F")
                .as_array()
                .size(),
            2u);  // raw rows of / only
  // An empty value is still a filter, here for a mount point with an empty name, and matches
  // nothing. Treating it as no filter would return all three points.
  EXPECT_EQ(w.view(id, "/disks/history?from=2025-03-01T00:00:00Z&to=2025-03-08T00:00:00Z&mount_point="), bj::value(bj::array()));
}

// Fixes the order of the checks: the query is read before the server is looked up, so a malformed
// one is answered 400 even for a server that does not exist. The second loop covers the remaining
// refusals on every route.
TEST(MonitoringViews, MalformedQueriesAreRefusedBeforeTheServerIsLookedUp) {
  Views w;
  const auto id = w.register_server("q");
  // A well-formed UUID that belongs to no server. It passes the parsing of the path and fails only
  // at the lookup, unlike `not-a-uuid` below.
  const std::string unknown = "5f000000-0000-4000-8000-0000000000ff";
  struct Case {
    std::string target;
    std::string body_start;
  };
  // A bare `+` in a query decodes to a space, so `+02:00` and `vmid=+101` are refused here while
  // their `%2B` forms work in the other tests. 9223372036854775808 is one above the largest signed
  // 64-bit integer. A repeated field is refused even when both values are equal. Only the start of
  // the body is compared, so cases with the bare prefix leave the detail of the message open.
  const std::vector<Case> cases = {
      {"/metrics?from=2025-03-01T14:00:00+02:00", "Failed to deserialize query string: "},
      {"/metrics?from=", "Failed to deserialize query string: "},
      {"/metrics?from=2025-03-01T12:00:00Z&from=2025-03-01T12:00:00Z",
       "Failed to deserialize query string: duplicate field `from`"},
      {"/disks/history?to=yesterday", "Failed to deserialize query string: "},
      {"/mysql/history?to=2025-13-01T00:00:00Z", "Failed to deserialize query string: "},
      {"/docker/history?container_id=a&container_id=b",
       "Failed to deserialize query string: duplicate field `container_id`"},
      {"/proxmox/history?vmid=+101", "Failed to deserialize query string: "},
      {"/proxmox/history?vmid=", "Failed to deserialize query string: "},
      {"/proxmox/history?vmid=abc", "Failed to deserialize query string: "},
      {"/proxmox/history?vmid=1.5", "Failed to deserialize query string: "},
      {"/proxmox/history?vmid=9223372036854775808", "Failed to deserialize query string: "},
      // Bounds PostgreSQL would read as other times (or refuse), and text it cannot hold.
      {"/metrics?from=%2B262143-01-01T00:00:00Z", "Failed to deserialize query string: input is out of range"},
      {"/metrics?from=-99999-01-01T00:00:00Z", "Failed to deserialize query string: input is out of range"},
      {"/disks/history?to=%2B50000-01-01T00:00:00Z", "Failed to deserialize query string: input is out of range"},
      {"/mysql/history?from=-4713-01-01T00:00:00Z", "Failed to deserialize query string: input is out of range"},
      {"/docker/history?from=-10000-01-01T00:00:00Z", "Failed to deserialize query string: input is out of range"},
      {"/disks/history?mount_point=a%00b",
       "Failed to deserialize query string: NUL character (%00) in `mount_point`"},
      {"/docker/history?container_id=%00",
       "Failed to deserialize query string: NUL character (%00) in `container_id`"},
  };
  // Refusals and missing servers are answered without a log line.
  ScopedLogCapture log(api::kServersLogTarget);
  // The known and the unknown server must give the same answers. If the lookup came first, the
  // unknown one would turn these 400s into 404s.
  for (const auto& server : {id, unknown}) {
    for (const auto& c : cases) {
      auto reply = w.get("/api/v1/servers/" + server + c.target, w.admin);
      EXPECT_EQ(reply.status, 400) << c.target;
      EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.target << ": " << reply.body;
    }
  }
  // Three refusals per route: a path that holds no UUID gives 400, a request without a token 401,
  // and a UUID without a server 404.
  for (const auto& route : kViewRoutes) {
    auto bad_id = w.get("/api/v1/servers/not-a-uuid" + route, w.admin);
    EXPECT_EQ(bad_id.status, 400) << route;
    EXPECT_TRUE(bad_id.body.starts_with("Invalid URL: ")) << route << ": " << bad_id.body;
    EXPECT_EQ(w.get("/api/v1/servers/" + id + route, "").status, 401) << route;
    EXPECT_EQ(w.get("/api/v1/servers/" + unknown + route, w.admin).status, 404) << route;
  }
  // Covers all requests since the capture began, including the 401 and 404 answers. Mistakes of a
  // client must not fill the log; only database errors are logged, as the last test shows.
  EXPECT_EQ(log->messages(), std::vector<std::string>{});
}

TEST(MonitoringViews, RealsAreWrittenInTheShortestFormOfTheirColumnWidth) {
  Views w;
  const auto id = w.register_server("reals");
  // cpu_percent is a 4-byte column in metrics and an 8-byte one in docker_containers.
  w.exec("INSERT INTO metrics (id, time, server_id, cpu_percent, load_avg1, memory_percent) VALUES "
         "(gen_random_uuid(), now() - interval '1 minute', '" + id + "', 0.000001, 100, 1e-7)");
  // `'NaN'` and `'-0'` are quoted so that PostgreSQL reads them as input of the column's own type.
  // A bare -0 would be an integer zero and lose its sign before it was stored. Both containers
  // carry times within one statement's `now()`, so they are equal and belong to the same snapshot.
  w.exec("INSERT INTO docker_containers (id, time, server_id, container_id, container_name, cpu_percent, "
         "memory_percent) VALUES (gen_random_uuid(), now() - interval '1 minute', '" + id + "', 'c', 'web', "
         "1e16, 0.000001), (gen_random_uuid(), now() - interval '1 minute', '" + id + "', 'd', 'zz', "
         "'NaN', '-0')");
  // The bodies are searched as text, as a parsed number no longer shows whether it was written as
  // `0.000001` or `1e-6`.
  const auto metrics = w.get("/api/v1/servers/" + id + "/metrics", w.admin).body;
  // 100 is stored in a real column and keeps its `.0`. The same 0.000001 is written in full here,
  // from the 4-byte column, but as `1e-6` from the 8-byte column below: the switch to an exponent
  // depends on the width.
  EXPECT_NE(metrics.find(R"("cpu_percent":0.000001,"load_avg_1":100.0,)"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(R"("memory_percent":1e-7,)"), std::string::npos) << metrics;
  const auto docker = w.get("/api/v1/servers/" + id + "/docker", w.admin).body;
  // Large values get an exponent with an explicit plus sign, small ones such as `1e-7` just the
  // minus.
  EXPECT_NE(docker.find(R"("cpu_percent":1e+16,)"), std::string::npos) << docker;
  EXPECT_NE(docker.find(R"("memory_percent":1e-6,)"), std::string::npos) << docker;
  // JSON has no NaN, so the stored value has to become null for the body to stay parseable.
  EXPECT_NE(docker.find(R"("cpu_percent":null,)"), std::string::npos) << docker;  // NaN stored
  EXPECT_NE(docker.find(R"("memory_percent":-0.0,)"), std::string::npos) << docker;
}

// ---- the row cap of the histories -----------------------------------------------------------------

TEST(MonitoringViews, CappedHistoriesAnswerTheNewest5000InAscendingOrder) {
  Views w;
  const auto id = w.register_server("busy");
  const Timestamp base = *parse_rfc3339("2025-03-01T00:00:00Z");
  // One history to fill: the route to ask, the table behind it, and the further columns and values
  // its rows need. `columns` and `values` are appended to a list already begun, so each is either
  // empty or starts with a comma, and both must name the same number of items.
  struct Case {
    std::string route;
    std::string table;
    std::string columns;  // beyond id, time and server_id
    std::string values;
    int rows;
  };
  // Every summary column is spelled out with a matching zero in `k3s_values`; the two lists must
  // be changed together.
  const std::string k3s_columns =
      ", nodes_total, nodes_ready, pods_total, pods_running, pods_pending, pods_failed, deployments_total, "
      "deployments_available, cpu_allocatable_millicores, cpu_requests_millicores, cpu_limits_millicores, "
      "memory_allocatable_bytes, memory_requests_bytes, memory_limits_bytes, pod_restarts_total";
  const std::string k3s_values = ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0";
  // 5001 rows is the smallest number that goes over the cap, leaving out exactly one row. The
  // larger counts make sure that a longer range still ends at its newest row.
  const std::vector<Case> cases = {
      {"/mysql/history", "mysql_metrics", "", "", 5001},
      {"/postgres/history", "postgres_metrics", "", "", 5001},
      {"/nginx/history", "nginx_metrics", "", "", 10080},
      {"/redis/history", "redis_metrics", "", "", 5001},
      {"/phpfpm/history", "phpfpm_metrics", ", pool", ", 'www'", 5001},
      {"/docker/history", "docker_containers", ", container_id, container_name", ", 'c', 'web'", 5001},
      {"/proxmox/history", "proxmox_vms", ", vmid, name", ", 100, 'vm'", 5001},
      {"/kubernetes/history", "k3s_metrics", k3s_columns, k3s_values, 6000},
  };
  for (const auto& c : cases) {
    // One row per second from `base`. `generate_series` includes both ends, hence the minus one:
    // 5001 rows run from second 0 to second 5000.
    w.exec("INSERT INTO " + c.table + " (id, time, server_id" + c.columns + ") SELECT gen_random_uuid(), '" +
           format_rfc3339(base) + "'::timestamptz + i * interval '1 second', '" + id + "'" + c.values +
           " FROM generate_series(0, " + std::to_string(c.rows - 1) + ") AS i");
    // Three hours are 10800 seconds, enough for the longest case, whose last row is at second
    // 10079. All seeded rows are thus in the range, and whatever is missing was left out by the
    // cap.
    auto history = w.view(id, c.route + "?from=2025-03-01T00:00:00Z&to=2025-03-01T03:00:00Z");
    ASSERT_TRUE(history.is_array()) << c.route;
    const auto& rows = history.as_array();
    // Fatal, because the checks below read the first and last elements and rely on this size.
    ASSERT_EQ(rows.size(), 5000u) << c.route;
    // The oldest rows of the range are the ones left out; the newest one is in.
    EXPECT_EQ(rows.front().at("time"), bj::value(at_seconds(base, c.rows - 5000).c_str())) << c.route;
    // For the 10080 rows of nginx the answer must run from second 5080, 01:24:40, to second 10079,
    // 02:47:59. Taking the first 5000 rows in ascending order would pass the size check but fail
    // here.
    EXPECT_EQ(rows.back().at("time"), bj::value(at_seconds(base, c.rows - 1).c_str())) << c.route;
    bool ascending = true;
    // Comparing the texts is enough, since these times share one length and one zone and so sort
    // like the times themselves. The strict `<` also rules out a row returned twice. One flag is
    // kept so that a wrong order gives one failure per route, not thousands.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      ascending = ascending && rows[i - 1].at("time").as_string() < rows[i].at("time").as_string();
    }
    EXPECT_TRUE(ascending) << c.route;
  }
  // The system-metrics history is bounded by its buckets instead: no cap on raw rows.
  w.exec("INSERT INTO metrics (id, time, server_id) SELECT gen_random_uuid(), '" + format_rfc3339(base) +
         "'::timestamptz + i * interval '1 second', '" + id + "' FROM generate_series(0, 5500) AS i");
  // The series 0 to 5500 has 5501 rows. The range of three hours is below the 25 hours where
  // buckets begin, so each row is returned.
  EXPECT_EQ(w.view(id, "/metrics?from=2025-03-01T00:00:00Z&to=2025-03-01T03:00:00Z").as_array().size(), 5501u);
}

// Contrasts the two kinds of inventory view: the snapshot shows only the rows of the newest stored
// time, however old that is, while the history shows every row in the range and can be narrowed to
// one id.
TEST(MonitoringViews, InventoryHistoriesFilterAndSnapshotsCountRunningExactly) {
  Views w;
  const auto id = w.register_server("inv");
  // Names and ids sort in opposite ways on purpose, `a` being `b-name` and `b` being `a-name`, so
  // that sorting by the wrong column is noticed. The row of 11:00 belongs to an earlier report and
  // has to stay out of the snapshot.
  w.exec("INSERT INTO docker_containers (id, time, server_id, container_id, container_name, state) VALUES "
         "(gen_random_uuid(), '2025-03-01T11:00:00Z', '" + id + "', 'old', 'zz-old', 'running'), "
         "(gen_random_uuid(), '2025-03-01T12:00:00Z', '" + id + "', 'a', 'b-name', 'running'), "
         "(gen_random_uuid(), '2025-03-01T12:00:00Z', '" + id + "', 'b', 'a-name', 'Running'), "
         "(gen_random_uuid(), '2025-03-01T12:00:00Z', '" + id + "', '', 'c-name', NULL)");
  auto docker = w.view(id, "/docker");
  EXPECT_EQ(texts(docker.at("containers"), "container_name"), (std::vector<std::string>{"a-name", "b-name", "c-name"}));
  EXPECT_EQ(docker.at("total_count").as_int64(), 3);
  // Only the exact text `running` counts. `Running` differs in case, the NULL state counts as not
  // running, and `zz-old` is running but from the earlier report.
  EXPECT_EQ(docker.at("running_count").as_int64(), 1);
  const std::string range = "from=2025-03-01T11:00:00Z&to=2025-03-01T12:00:00Z";
  // The bounds are the two stored times themselves, so four rows means that both ends are
  // included.
  EXPECT_EQ(w.view(id, "/docker/history?" + range).as_array().size(), 4u);
  EXPECT_EQ(texts(w.view(id, "/docker/history?" + range + "&container_id=old"), "container_name"),
            (std::vector<std::string>{"zz-old"}));
  // An empty value filters for the empty id.
  EXPECT_EQ(texts(w.view(id, "/docker/history?" + range + "&container_id="), "container_name"),
            (std::vector<std::string>{"c-name"}));
  EXPECT_EQ(w.view(id, "/docker/history?" + range + "&container_id=nope"), bj::value(bj::array()));

  // Ids are signed, so a negative one can be stored and asked for. Here too the order by name, a
  // then b, is the reverse of the order by id, -5 then 101.
  w.exec("INSERT INTO proxmox_vms (id, time, server_id, vmid, name, status) VALUES "
         "(gen_random_uuid(), '2025-03-01T12:00:00Z', '" + id + "', -5, 'b', 'running'), "
         "(gen_random_uuid(), '2025-03-01T12:00:00Z', '" + id + "', 101, 'a', 'stopped')");
  auto proxmox = w.view(id, "/proxmox");
  EXPECT_EQ(texts(proxmox.at("vms"), "name"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(proxmox.at("running_count").as_int64(), 1);
  EXPECT_EQ(texts(w.view(id, "/proxmox/history?" + range + "&vmid=-5"), "name"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(texts(w.view(id, "/proxmox/history?" + range + "&vmid=%2B101"), "name"), (std::vector<std::string>{"a"}));
}

// Each table of the snapshot is read at its own newest time, not at one time shared by all. The
// summary and nodes therefore come from 10:01 while the events still come from 10:00, and the
// table without rows gives an empty list.
TEST(MonitoringViews, KubernetesSnapshotTakesEachTablesNewestTime) {
  Views w;
  const auto id = w.register_server("k8s");
  const std::string t1 = "'2025-03-01T10:00:00Z'", t2 = "'2025-03-01T10:01:00Z'";
  // Builds one row of values in the column order of the INSERT below. 9007199254740993 is 2^53 +
  // 1, the first whole number a double cannot hold: passed through one, it would come out as
  // 9007199254740992.
  auto summary = [&](const std::string& time, int nodes_total) {
    return "(gen_random_uuid(), " + time + ", '" + id + "', " + std::to_string(nodes_total) +
           ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9007199254740993, 0, 0, 0)";
  };
  w.exec("INSERT INTO k3s_metrics (id, time, server_id, nodes_total, nodes_ready, pods_total, pods_running, "
         "pods_pending, pods_failed, deployments_total, deployments_available, cpu_allocatable_millicores, "
         "cpu_requests_millicores, cpu_limits_millicores, memory_allocatable_bytes, memory_requests_bytes, "
         "memory_limits_bytes, pod_restarts_total) VALUES " + summary(t1, 1) + ", " + summary(t2, 2));
  // `roles` is pasted in as SQL, so the caller supplies either a bare NULL or a quoted JSON text.
  // The last value is `conditions`, NULL for every node.
  auto node = [&](const std::string& time, const std::string& name, const std::string& roles) {
    return "(gen_random_uuid(), " + time + ", '" + id + "', '" + name + "', 'Ready', " + roles +
           ", 1, 2, 3, 4, 5, 6, 7, 8, NULL)";
  };
  w.exec("INSERT INTO k3s_nodes (id, time, server_id, name, status, roles, cpu_allocatable_millicores, "
         "memory_allocatable_bytes, pods_allocatable, cpu_requests_millicores, cpu_limits_millicores, "
         "memory_requests_bytes, memory_limits_bytes, pods_count, conditions) VALUES " +
         node(t1, "old", "NULL") + ", " + node(t2, "bare", "NULL") + ", " +
         node(t2, "master", "'[\"control-plane\", \"master\"]'"));
  // Events only in the older report: the snapshot keeps showing them.
  auto event = [&](const std::string& reason, const std::string& last) {
    // `last` is SQL as well, NULL or a quoted text. Each event gets the report time `t1`; what
    // differs is the event's own time stamp, by which the view sorts.
    return "(gen_random_uuid(), " + t1 + ", '" + id + "', 'Normal', '" + reason + "', 'm', 'ns', 'pod/x', 1, " +
           last + ")";
  };
  w.exec("INSERT INTO k3s_events (id, time, server_id, event_type, reason, message, namespace, involved_object, "
         "count, last_timestamp) VALUES " + event("ten", "'2025-03-01T10:00:00Z'") + ", " + event("none", "NULL") +
         ", " + event("eleven", "'2025-03-01T11:00:00Z'"));

  const auto reply = w.get("/api/v1/servers/" + id + "/kubernetes", w.admin);
  // Looked up in the raw body, so that the digits the server wrote are checked before anything
  // parses them.
  EXPECT_NE(reply.body.find(R"("memory_allocatable_bytes":9007199254740993,)"), std::string::npos) << reply.body;
  const auto k8s = bj::parse(reply.body);
  EXPECT_EQ(k8s.at("metrics").at("nodes_total"), bj::value(2));
  std::vector<std::string> names = texts(k8s.at("nodes"), "name");
  std::sort(names.begin(), names.end());  // nodes come in the database's order
  // The node `old` was in the report of 10:00 only. Its absence shows that nodes of earlier
  // reports are not gathered into the snapshot.
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "master"}));
  // A node without stored roles must answer null, not an empty list, and the stored order of roles
  // is kept.
  for (const auto& n : k8s.at("nodes").as_array()) {
    if (text(n.at("name")) == "master") {
      EXPECT_EQ(n.at("roles"), bj::parse(R"(["control-plane","master"])"));
    } else {
      EXPECT_TRUE(n.at("roles").is_null());
    }
    EXPECT_TRUE(n.at("conditions").is_null());
  }
  EXPECT_EQ(k8s.at("pods"), bj::value(bj::array()));
  // Newest first: 11:00, then 10:00, then the event without a time stamp. PostgreSQL puts NULLs
  // first in a descending order unless told otherwise, so this last place has to be asked for in
  // the query.
  EXPECT_EQ(texts(k8s.at("events"), "reason"), (std::vector<std::string>{"eleven", "ten", "none"}));
  // The history holds the summaries only, oldest first.
  const auto history = w.view(id, "/kubernetes/history?from=2025-03-01T10:00:00Z&to=2025-03-01T10:01:00Z");
  ASSERT_EQ(history.as_array().size(), 2u);
  EXPECT_EQ(history.at(0).at("nodes_total"), bj::value(1));
  EXPECT_EQ(text(history.at(1).at("time")), "2025-03-01T10:01:00Z");
}

// ---- lists of the engines' findings and of host names ------------------------------------------------

TEST(MonitoringViews, ListsKeepTheirOrderAndWriteTimesWithAnOffset) {
  Views w;
  const auto id = w.register_server("lists");
  // All three share one creation time and are inserted as warning, info, critical, so neither time
  // nor insertion explains the expected order. Their metadata covers an SQL NULL, an object and a
  // stored JSON null.
  w.exec("INSERT INTO server_insights (id, server_id, insight_type, severity, title, description, category, metadata, "
         "created_at, updated_at, expires_at) VALUES "
         "(gen_random_uuid(), '" + id + "', 'load_anomaly', 'warning', 'w', 'd', 'cpu', NULL, "
         "'2025-03-01T12:00:00Z', '2025-03-01T12:00:00.5Z', NULL), "
         "(gen_random_uuid(), '" + id + "', 'memory_leak', 'info', 'i', 'd', 'memory', '{\"slope\": 1.5, \"n\": [1, 2]}', "
         "'2025-03-01T12:00:00Z', '2025-03-01T12:00:00Z', NULL), "
         "(gen_random_uuid(), '" + id + "', 'disk_growth', 'critical', 'c', 'd', 'disk', 'null', "
         "'2025-03-01T12:00:00Z', '2025-03-01T12:00:00Z', '2000-01-01T00:00:00Z')");
  auto insights = w.view(id, "/insights");
  // By rank, not by text ("critical" < "info" < "warning"); the expired one is still there.
  EXPECT_EQ(texts(insights, "severity"), (std::vector<std::string>{"critical", "warning", "info"}));
  // `server_id` and `expires_at` are columns of the table but not members of the answer.
  EXPECT_EQ(keys_of(insights.at(0)), (Keys{"id", "insight_type", "severity", "title", "description", "category",
                                          "metadata", "created_at", "updated_at"}));
  EXPECT_EQ(text(insights.at(0).at("created_at")), "2025-03-01T12:00:00+00:00");
  // Half a second is written with three digits, while the microseconds of `last_checked` further
  // down take six and a whole second has no fraction at all.
  EXPECT_EQ(text(insights.at(1).at("updated_at")), "2025-03-01T12:00:00.500+00:00");
  EXPECT_TRUE(insights.at(1).at("metadata").is_null());
  // The metadata is embedded as JSON with its nested array, not handed out as a string.
  EXPECT_EQ(insights.at(2).at("metadata"), bj::parse(R"({"slope":1.5,"n":[1,2]})"));

  w.exec("INSERT INTO ssl_certificates (id, server_id, hostname, expires_at, issuer, subject, days_remaining, "
         "is_valid, error, last_checked) VALUES "
         "(gen_random_uuid(), '" + id + "', 'www.example', '2025-06-01T00:00:00Z', 'CA', 'CN=www', 30, true, NULL, "
         "'2025-05-02T08:30:00.123456Z'), "
         "(gen_random_uuid(), '" + id + "', 'api.example', NULL, NULL, NULL, NULL, false, 'timed out', "
         "'2025-05-02T08:30:00Z')");
  auto ssl = w.view(id, "/ssl");
  EXPECT_EQ(texts(ssl, "hostname"), (std::vector<std::string>{"api.example", "www.example"}));
  // The id is random, so it is taken from the answer itself and everything else is compared in one
  // piece. This row failed its check: the certificate's fields are all null, and `error` says why.
  EXPECT_EQ(ssl.at(0), bj::parse(R"({"id":")" + std::string(ssl.at(0).at("id").as_string()) +
                                 R"(","hostname":"api.example","expires_at":null,"issuer":null,"subject":null,)"
                                 R"("days_remaining":null,"is_valid":false,"error":"timed out",)"
                                 R"("last_checked":"2025-05-02T08:30:00+00:00"})"));
  EXPECT_EQ(text(ssl.at(1).at("expires_at")), "2025-06-01T00:00:00+00:00");
  EXPECT_EQ(text(ssl.at(1).at("last_checked")), "2025-05-02T08:30:00.123456+00:00");

  // Host names by name, however old; the one reported later but sorting first comes first.
  w.exec("INSERT INTO nginx_hostname (server_id, hostname, last_seen) VALUES ('" + id +
         "', 'www.example', now() - interval '30 days'), ('" + id + "', 'api.example', now())");
  EXPECT_EQ(texts(w.view(id, "/nginx/hostnames"), "hostname"),
            (std::vector<std::string>{"api.example", "www.example"}));
}

// ---- who may see a server -----------------------------------------------------------------------------

TEST(MonitoringViews, AccessFollowsMembershipAndScope) {
  Views w;
  const auto id = w.register_server("guarded");
  const auto other = w.register_server("sibling");
  // The organisation is the one the registration gave the server. It is read back from the
  // database, so the test does not depend on a fixed id.
  const auto org = sql(w.url, "SELECT organization_id FROM servers WHERE id = '" + id + "'").at(0).value();
  const std::string group = "9a000000-0000-4000-8000-00000000000a";
  const std::string other_group = "9b000000-0000-4000-8000-00000000000b";
  const std::string foreign_org = "0b000000-0000-4000-8000-00000000000b";
  w.exec("INSERT INTO organizations (id, name) VALUES ('" + foreign_org + "', 'foreign')");
  // Both groups belong to the server's own organisation. A refusal for `other_group` can thus only
  // come from the scope, not from a foreign organisation.
  w.exec("INSERT INTO server_groups (id, name, color, organization_id) VALUES ('" + group + "', 'g', '#000', '" + org +
         "'), ('" + other_group + "', 'h', '#000', '" + org + "')");
  // Only the server under test joins the group; `sibling` stays outside and serves as the other
  // server for a scope.
  w.exec("UPDATE servers SET group_id = '" + group + "' WHERE id = '" + id + "'");

  // A user with one membership (none when `member_of` is empty), limited to one scope when given.
  int users = 0;
  // Creates the user, then the membership, then the scope, in that order, because each row is
  // found through the one before. A scope hangs on a membership, so giving a scope without
  // `member_of` would insert nothing. The token is made last, when the rights are in place.
  auto user = [&](const std::string& member_of, const std::string& role, const std::string& scope_type,
                  const std::string& scope_id) {
    const std::string name = "user" + std::to_string(++users);
    w.exec("INSERT INTO users (id, username, password_hash) VALUES (gen_random_uuid(), '" + name + "', 'x')");
    if (!member_of.empty()) {
      w.exec("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) SELECT "
             "gen_random_uuid(), id, '" + member_of + "', '" + role + "' FROM users WHERE username = '" + name + "'");
    }
    if (!scope_type.empty()) {
      w.exec("INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) SELECT gen_random_uuid(), "
             "m.id, '" + scope_type + "', '" + scope_id + "' FROM user_organization_memberships m JOIN users u ON "
             "u.id = m.user_id WHERE u.username = '" + name + "'");
    }
    return w.server->token_for(name);
  };
  struct Case {
    const char* who;
    std::string token;
    bool sees;
  };
  // Access needs a membership in the server's organisation, and any scope on it narrows that
  // access, even for an admin. A scope matches by type and id together: the group's id under type
  // `server` opens nothing. The role makes no difference for reading.
  const std::vector<Case> cases = {
      {"global administrator", w.admin, true},
      {"viewer of the organisation, no scopes", user(org, "viewer", "", ""), true},
      {"admin of another organisation", user(foreign_org, "admin", "", ""), false},
      {"no membership at all", user("", "", "", ""), false},
      {"scope naming the server", user(org, "viewer", "server", id), true},
      {"scope naming another server", user(org, "admin", "server", other), false},
      {"scope naming the server's group", user(org, "viewer", "server_group", group), true},
      {"scope naming another group", user(org, "editor", "server_group", other_group), false},
      {"server scope naming the group id", user(org, "viewer", "server", group), false},
  };
  for (const auto& c : cases) {
    for (const auto& route : kViewRoutes) {
      auto reply = w.get("/api/v1/servers/" + id + route, c.token);
      if (c.sees) {
        EXPECT_EQ(reply.status, 200) << c.who << " " << route << ": " << reply.body;
      } else {
        // A hidden server gets the same status and body as one that does not exist, checked in the
        // loop below. Answering 403 here would tell an outsider that the id is in use.
        EXPECT_EQ(reply.status, 404) << c.who << " " << route;
        EXPECT_EQ(reply.body, "Server not found") << c.who << " " << route;
      }
    }
  }
  for (const auto& route : kViewRoutes) {
    auto missing = w.get("/api/v1/servers/5f000000-0000-4000-8000-0000000000ff" + route, w.admin);
    EXPECT_EQ(missing.status, 404) << route;
    EXPECT_EQ(missing.body, "Server not found") << route;
  }
}

// Breaks the database on purpose, first one view's table and then the servers table that all views
// depend on. The client gets a fixed short text both times, and the detail goes to the log.
TEST(MonitoringViews, AnUnreadableRowIsADatabaseErrorLoggedAnd500) {
  Views w;
  const auto id = w.register_server("broken");
  // The row is inserted before the column is renamed, because the INSERT itself needs the old
  // name.
  w.exec("INSERT INTO ssl_certificates (id, server_id, hostname, is_valid, last_checked) VALUES "
         "(gen_random_uuid(), '" + id + "', 'a.example', true, now())");
  // The column the record needs is gone: every row fails to decode.
  w.exec("ALTER TABLE ssl_certificates RENAME COLUMN last_checked TO checked");
  ScopedLogCapture log(api::kServersLogTarget);
  auto reply = w.get("/api/v1/servers/" + id + "/ssl", w.admin);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Database error");
  // Reading the messages does not clear them; the count at the end of the test still includes this
  // one.
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Database error: ")) << messages[0];

  // A server row that cannot be read fails every view at the lookup, before its data is read.
  w.exec("ALTER TABLE servers RENAME COLUMN hostname TO host");
  for (const auto& route : kViewRoutes) {
    auto failed = w.get("/api/v1/servers/" + id + route, w.admin);
    EXPECT_EQ(failed.status, 500) << route;
    EXPECT_EQ(failed.body, "Database error") << route;
  }
  // One message from the certificate view plus one for each route in the loop, 22 with the present
  // 21 routes. A failed lookup is thus logged once per request, and the view does not go on to log
  // a second error of its own.
  EXPECT_EQ(log->messages().size(), 1 + kViewRoutes.size());
}

}  // namespace monitoring_views_test
}  // namespace quorindale::test
