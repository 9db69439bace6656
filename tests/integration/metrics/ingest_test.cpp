// The agent's side of the protocol over real HTTP: registration, then metrics reports in the
// current and legacy forms, stored in a real PostgreSQL database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include "db/pool.hpp"
#include "metrics/handlers.hpp"
#include "servers/agent_keys.hpp"
#include "support/agent_reports.hpp"
#include "support/pg_fault_proxy.hpp"
#include "support/poll.hpp"
#include "support/private_postgres.hpp"
#include "support/process.hpp"
#include "support/raw_h2.hpp"
#include "support/time_scale.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/property.hpp"

namespace metrics_ingest_test {

using namespace quorindale;
using test::HttpCall;
using namespace quorindale::test::reports;
using test::http_request;

namespace {

struct Agent {
  std::unique_ptr<test::TestServer> server = test::TestServer::start();
  std::string url = server->database_url();

  std::string column(const std::string& statement) {
    auto rows = test::sql(url, statement);
    return rows.empty() || !rows[0] ? std::string("NULL") : *rows[0];
  }
  std::string count(const std::string& table) { return column("SELECT count(*) FROM " + table); }

  // Registers a server through the agent's own route and returns its id.
  std::string register_server(const std::string& hostname, const std::string& key) {
    auto reply = http_request(server->port(), HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                                       R"({"hostname":")" + hostname + R"(","api_key":")" + key + "\"}"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return std::string(boost::json::parse(reply.body).at("server_id").as_string());
  }

  test::HttpReply post(const std::string& body, std::optional<std::string> key) {
    HttpCall call{"POST", "/api/v1/metrics", {}, body};
    if (key) call.headers.emplace_back("X-API-Key", *key);
    return http_request(server->port(), call);
  }
};

}  // namespace

TEST(MetricsIngest, CurrentReportStoresEveryTable) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  test::ScopedLogCapture log("quorindale_server::api::metrics");

  const std::string plugins = every_plugin();
  // The agent's clock is hours off: rows keep its time, last_seen takes the server's.
  auto reply = a.post(report("web-1", "2020-01-01T10:00:00+02:00", plugins, R"(,"detected_services":{"docker":true})"),
                      "key-1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "");

  const std::string where = " WHERE server_id = '" + id + "'";
  EXPECT_EQ(a.column("SELECT os_name || '|' || kernel_version || '|' || agent_version FROM servers WHERE id = '" + id + "'"),
            "Debian GNU/Linux|6.1.0-18|2.0.1");
  EXPECT_EQ(a.column("SELECT ip_addresses::text FROM servers WHERE id = '" + id + "'"), R"(["10.0.0.5"])");
  EXPECT_EQ(a.column("SELECT detected_services::jsonb = '{\"bacula\":false,\"crowdsec\":false,\"docker\":true,\"k3s\":false,"
                     "\"kopia\":false,\"mysql\":false,\"nginx\":false,\"php_fpm\":false,\"postgresql\":false,"
                     "\"proxmox\":false,\"redis\":false}'::jsonb FROM servers WHERE id = '" + id + "'"),
            "t");
  EXPECT_EQ(a.column("SELECT abs(extract(epoch FROM now() - last_seen)) < 60 FROM servers WHERE id = '" + id + "'"), "t");
  EXPECT_EQ(a.column("SELECT hostname FROM servers WHERE id = '" + id + "'"), "web-1");

  EXPECT_EQ(a.column("SELECT concat_ws(',', cpu_percent, load_avg1, load_avg5, load_avg15, memory_total, memory_used, "
                     "memory_percent, swap_total, swap_used, processes_count, uptime_seconds) FROM metrics" + where),
            "12.5,0.5,0.25,0.125,-1,3000,37.5,100,1,-1,3600");
  // Every row of the report carries the report's own time.
  const std::string report_time = "'2020-01-01T08:00:00Z'::timestamptz";
  for (std::string table : {"metrics", "disk_metrics", "network_metrics", "process_metrics", "docker_containers",
                            "mysql_metrics", "postgres_metrics", "phpfpm_metrics", "redis_metrics", "nginx_metrics",
                            "proxmox_vms", "k3s_metrics", "k3s_nodes", "k3s_pods", "k3s_events"}) {
    EXPECT_EQ(a.column("SELECT count(*) FILTER (WHERE time <> " + report_time + ") || '/' || count(*) FROM " + table +
                       where),
              "0/" + std::string(table == "disk_metrics" || table == "network_metrics" || table == "process_metrics" ||
                                         table == "docker_containers" || table == "k3s_nodes" || table == "k3s_events"
                                     ? "2"
                                     : "1"))
        << table;
  }
  EXPECT_EQ(a.column("SELECT string_agg(device || ':' || coalesce(read_bytes::text, 'null'), ',' ORDER BY device) FROM disk_metrics" + where),
            "/dev/sda1:null,/dev/sdb1:5");
  EXPECT_EQ(a.column("SELECT string_agg(name || ':' || running || ':' || coalesce(pid::text, 'null') || ':' || "
                     "coalesce(check_method, 'null'), ',' ORDER BY name) FROM process_metrics" + where),
            "cron:false:null:null,nginx:true:-1:pgrep");
  EXPECT_EQ(a.column("SELECT string_agg(container_id || ':' || status || ':' || memory_limit || ':' || pids, ',' "
                     "ORDER BY container_id) FROM docker_containers" + where),
            "c1::-1:0,c2:Exited (0):0:7");
  EXPECT_EQ(a.column("SELECT connections || ':' || seconds_behind_master || ':' || coalesce(slave_io_running::text, "
                     "'null') FROM mysql_metrics" + where),
            "-1:-1:null");
  EXPECT_EQ(a.column("SELECT numbackends || ':' || cache_hit_ratio || ':' || coalesce(replay_lag_bytes::text, 'null') "
                     "FROM postgres_metrics" + where),
            "-1:1:null");
  EXPECT_EQ(a.column("SELECT '[' || pool || ']' || listen_queue FROM phpfpm_metrics" + where), "[]-1");
  EXPECT_EQ(a.column("SELECT keyspace::jsonb = '[{\"db\":0,\"keys\":12,\"expires\":3},{\"db\":1,\"keys\":5,\"expires\":0}]'"
                     "::jsonb FROM redis_metrics" + where),
            "t");
  EXPECT_EQ(a.column("SELECT waiting FROM nginx_metrics" + where), "-1");
  EXPECT_EQ(a.column("SELECT string_agg(hostname, ',' ORDER BY hostname) FROM nginx_hostname" + where),
            "a.example,b.example");
  EXPECT_EQ(a.column("SELECT cpus || ':' || tags FROM proxmox_vms" + where), "-1:");
  EXPECT_EQ(a.column("SELECT memory_allocatable_bytes FROM k3s_metrics" + where), "-1");
  EXPECT_EQ(a.column("SELECT string_agg(name || ':' || roles::text || ':' || conditions::text, ',' ORDER BY name) "
                     "FROM k3s_nodes" + where),
            R"(n1:["master"]:{"Ready": true},n2:[]:null)");
  EXPECT_EQ(a.column("SELECT string_agg(reason || ':' || coalesce(last_timestamp, 'NULL'), ',' ORDER BY reason) "
                     "FROM k3s_events" + where),
            ":NULL,Pulled:soon");

  auto messages = log->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Received metrics from web-1 (" + id + ")"), messages.end());
}

TEST(MetricsIngest, LegacyReportAndLaterReports) {
  Agent a;
  auto id = a.register_server("old", "key-old");
  const std::string row = " FROM servers WHERE id = '" + id + "'";
  ASSERT_EQ(a.post(report("old", "2025-03-01T12:00:00Z", "{}", R"(,"detected_services":{})"), "key-old").status, 200);
  EXPECT_NE(a.column("SELECT detected_services::text" + row), "NULL");

  // A legacy report without agent_version clears it, and clears the detected services.
  auto reply = a.post(kLegacy, "key-old");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(a.column("SELECT agent_version" + row), "NULL");
  EXPECT_EQ(a.column("SELECT detected_services" + row), "NULL");
  EXPECT_EQ(a.column("SELECT os_name" + row), "Alpine");
  EXPECT_EQ(a.column("SELECT ip_addresses::text" + row), "[]");
  EXPECT_EQ(a.count("metrics WHERE time = '2025-03-01T10:00:00Z'"), "1");
  EXPECT_EQ(a.count("metrics"), "2");
  EXPECT_EQ(a.count("process_metrics"), "2");  // from the first report only
  EXPECT_EQ(a.count("disk_metrics"), "2");

  // A report without a hostnames list leaves the host names; a list replaces them.
  auto nginx = [](const std::string& hostnames) {
    return R"({"nginx":{"active_connections":1,"accepts":2,"handled":3,"requests":4,"reading":5,"writing":6,"waiting":7)" +
           hostnames + "}}";
  };
  ASSERT_EQ(a.post(report("old", "2025-03-01T12:01:00Z", nginx(R"(,"hostnames":["a","b"])")), "key-old").status, 200);
  auto a_id = a.column("SELECT id FROM nginx_hostname WHERE hostname = 'a'");
  ASSERT_EQ(a.post(report("old", "2025-03-01T12:02:00Z", nginx("")), "key-old").status, 200);
  EXPECT_EQ(a.count("nginx_hostname"), "2");
  ASSERT_EQ(a.post(report("old", "2025-03-01T12:03:00Z", nginx(R"(,"hostnames":["a","A"])")), "key-old").status, 200);
  EXPECT_EQ(a.column("SELECT string_agg(hostname || '@' || to_char(last_seen AT TIME ZONE 'UTC', 'HH24:MI'), ',' ORDER BY hostname) "
                     "FROM nginx_hostname"),
            "A@12:03,a@12:03");
  EXPECT_EQ(a.column("SELECT id FROM nginx_hostname WHERE hostname = 'a'"), a_id);
  EXPECT_EQ(a.count("nginx_metrics"), "3");
}

// Sends `count` reports of the server "busy" (key "key-busy") over `connections` connections at
// once, the i-th with the sections `sections(i)`; the number of answers of each status.
std::map<int, int> report_in_parallel(unsigned short port, int connections, int count,
                                      const std::function<std::string(int)>& sections,
                                      std::string* first_failure = nullptr) {
  std::atomic<int> next{0};
  std::mutex m;
  std::map<int, int> statuses;
  std::vector<std::thread> agents;
  for (int t = 0; t < connections; ++t) {
    agents.emplace_back([&] {
      test::HttpConnection conn(port);
      for (int i = next++; i < count; i = next++) {
        // Each report its own: the same body again would be a resend, stored once.
        auto reply = conn.request(HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", "key-busy"}},
                                           report("busy", fmt::format("2025-03-01T12:00:00.{:06}Z", i), sections(i))});
        std::lock_guard g(m);
        ++statuses[reply.status];
        if (reply.status != 200 && first_failure && first_failure->empty()) *first_failure = reply.body;
      }
    });
  }
  for (auto& t : agents) t.join();
  return statuses;
}

// Reports of one server that arrive together (a retrying agent, an agent restarted mid-report) with
// host-name lists that differ: none may be picked as a deadlock victim, which answered 500 after
// its metrics row was stored, so that the agent's retry stored it twice.
TEST(MetricsIngest, ConcurrentReportsOfOneServerWithDifferingHostNamesAllSucceed) {
  auto config = test::test_config();
  config.database.max_connections = 24;
  test::TestServerOptions options;
  options.threads = 4;
  Agent a{test::TestServer::start(config, options)};
  a.register_server("busy", "key-busy");
  auto hostnames = [](int i) {
    // A varying subset of eight names, in ascending or descending order.
    std::vector<std::string> names;
    const int mask = (i * 37) % 255 + 1;
    for (int b = 0; b < 8; ++b) {
      if (mask & (1 << b)) names.push_back("\"h" + std::to_string(b) + ".example\"");
    }
    if (i % 2) std::reverse(names.begin(), names.end());
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ",") + n;
    return R"({"nginx":{"active_connections":1,"accepts":2,"handled":3,"requests":4,"reading":5,"writing":6,)"
           R"("waiting":7,"hostnames":[)" + list + "]}}";
  };
  constexpr int kReports = 1000;
  std::string first_failure;
  const auto statuses = report_in_parallel(a.server->port(), 12, kReports, hostnames, &first_failure);
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kReports}})) << first_failure;
  EXPECT_EQ(a.count("metrics"), std::to_string(kReports));
  EXPECT_EQ(a.count("nginx_metrics"), std::to_string(kReports));
}

// Many reports of one server at once: whichever commits last, `last_seen` only moves forward.
TEST(MetricsIngest, LastSeenNeverGoesBackwards) {
  auto config = test::test_config();
  config.database.max_connections = 52;
  test::TestServerOptions options;
  options.threads = 4;
  Agent a{test::TestServer::start(config, options)};
  const auto id = a.register_server("busy", "key-busy");
  constexpr int kReports = 960;
  std::atomic<bool> done{false};
  std::vector<std::string> samples;
  std::thread sampler([&] {
    const std::string query = "SELECT to_char(last_seen AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM servers "
                              "WHERE id = '" + id + "' AND last_seen IS NOT NULL";
    // One connection for every sample: opening one a sample would take most of the run on a
    // loaded machine and leave too few samples.
    test::SqlSession db(a.url);
    while (!done) {
      auto rows = db.column(query);
      if (!rows.empty() && rows[0]) samples.push_back(*rows[0]);
    }
  });
  const auto statuses = report_in_parallel(a.server->port(), 48, kReports, [](int) { return std::string("{}"); });
  done = true;
  sampler.join();
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kReports}}));
  ASSERT_GT(samples.size(), 10u);
  std::size_t backwards = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i] < samples[i - 1]) ++backwards;
  }
  EXPECT_EQ(backwards, 0u) << "of " << samples.size() << " samples";
}

// A 32-bit float beyond its range is stored as the column's infinity, not refused with the report.
TEST(MetricsIngest, AFloatBeyondItsRangeIsStoredAsInfinity) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  std::string body = report("web-1", "2025-03-01T12:00:00Z", "{}");
  body.replace(body.find(R"("percent":12.5)"), 14, R"("percent":3.5e38)");
  auto reply = a.post(body, "key-1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(a.column("SELECT cpu_percent::text FROM metrics WHERE server_id = '" + id + "'"), "Infinity");
}

// A newer agent's key nested as deep as the body limit allows is passed over; a lone surrogate is
// answered as the legacy reading gives it, and nothing is stored.
TEST(MetricsIngest, DeepUnknownKeysArePassedOverAndTextFaultsNamed) {
  Agent a;
  a.register_server("web-1", "key-1");
  std::string body = report("web-1", "2025-03-01T12:00:00Z", "{}");
  body.insert(1, R"("future":)" + std::string(500000, '[') + std::string(500000, ']') + ",");
  auto reply = a.post(body, "key-1");
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  EXPECT_EQ(a.count("metrics"), "1");

  body = report("web-1", "2025-03-01T12:00:00Z", "{}");
  body.replace(body.find(R"("10.0.0.5")"), 10, R"("\ud800")");
  reply = a.post(body, "key-1");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with("Invalid JSON: unexpected end of hex escape at line 1 column "))
      << reply.body;
  EXPECT_EQ(a.count("metrics"), "1");
}

TEST(MetricsIngest, Refusals) {
  Agent a;
  a.register_server("web-1", "key-1");
  const std::string good = report("web-1", "2025-03-01T12:00:00Z", "{}");
  struct Case {
    std::string body;
    std::optional<std::string> key;
    int status;
    std::string text;
  };
  std::string legacy_twice = kLegacy + kLegacy;
  const Case cases[] = {
      {"not json", std::nullopt, 401, "Missing X-API-Key header"},
      {good, std::string("caf\xc3\xa9"), 401, "Missing X-API-Key header"},
      {"hello", std::string("key-1"), 400, "Invalid JSON: expected value at line 1 column 1"},
      {"hello", std::string("unknown"), 400, "Invalid JSON: expected value at line 1 column 1"},
      {"", std::string("key-1"), 400, "Invalid JSON: EOF while parsing a value at line 1 column 0"},
      {std::string(1'048'577, ' '), std::string("key-1"), 400, "Invalid body: length limit exceeded"},
      {good, std::string("unknown"), 401, "Invalid API key"},
      {good, std::string("KEY-1"), 401, "Invalid API key"},
  };
  for (const auto& c : cases) {
    auto reply = a.post(c.body, c.key);
    EXPECT_EQ(reply.status, c.status) << c.text;
    EXPECT_EQ(reply.body, c.text);
  }
  auto twice = a.post(legacy_twice, "key-1");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("trailing characters"), std::string::npos) << twice.body;
  EXPECT_EQ(a.count("metrics"), "0");
  EXPECT_EQ(a.column("SELECT count(*) FROM servers WHERE last_seen IS NOT NULL"), "0");

  // The header name's letter case does not matter, and a body of exactly 1 MiB is read.
  std::string padded = good + std::string(1'048'576 - good.size(), ' ');
  auto reply = http_request(a.server->port(), HttpCall{"POST", "/api/v1/metrics", {{"x-api-key", "key-1"}}, padded});
  EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST(MetricsIngest, KnownKeysAreCachedUnknownOnesAreNot) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  const std::string good = report("web-1", "2025-03-01T12:00:00Z", "{}");

  EXPECT_EQ(a.post(good, "late-key").status, 401);
  EXPECT_FALSE(a.server->state().agent_key_cache->lookup("late-key"));
  // Once a server has the key, the next report finds it: a refusal is never remembered.
  test::sql(a.url, "UPDATE servers SET api_key = 'late-key' WHERE id = '" + id + "'");
  ASSERT_EQ(a.post(good, "late-key").status, 200);
  auto cached = a.server->state().agent_key_cache->lookup("late-key");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->id.to_string(), id);

  // While cached, the key is answered without asking the database.
  test::sql(a.url, "UPDATE servers SET api_key = 'rotated' WHERE id = '" + id + "'");
  EXPECT_EQ(a.post(report("web-1", "2025-03-01T12:01:00Z", "{}"), "late-key").status, 200);
  EXPECT_EQ(a.count("metrics"), "2");
}

TEST(MetricsIngest, RowsThatFailAreAllOrNothingButTheServerRowStillMoves) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  test::ScopedLogCapture log("quorindale_server::api::metrics");
  // One section's insert is refused by the database after the server row and other rows were sent.
  test::sql(a.url, "ALTER TABLE postgres_metrics ADD CONSTRAINT no_negative CHECK (numbackends >= 0)");
  auto reply = a.post(report("web-1", "2025-03-01T12:00:00Z",
                             R"({"docker":)" + kDocker + R"(,"postgres":)" + kPostgres + "}"),
                      "key-1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Database error");
  for (std::string table : {"metrics", "disk_metrics", "network_metrics", "process_metrics", "docker_containers"}) {
    EXPECT_EQ(a.count(table), "0") << table;
  }
  // The server was heard from: it is not left "offline" by a report it cannot get stored.
  EXPECT_EQ(a.column("SELECT os_name || '|' || ip_addresses::text || '|' || (abs(extract(epoch FROM now() - "
                     "last_seen)) < 60) FROM servers WHERE id = '" + id + "'"),
            R"(Debian GNU/Linux|["10.0.0.5"]|true)");
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to insert metrics: ")) << messages[0];
  EXPECT_NE(messages[0].find("no_negative"), std::string::npos) << messages[0];

  // A server deleted while its key is still cached: the update finds no row, and no server has the
  // key any more, which is said at once.
  log->clear();
  test::sql(a.url, "DELETE FROM servers WHERE id = '" + id + "'");
  for (int attempt = 0; attempt < 2; ++attempt) {
    reply = a.post(report("web-1", "2025-03-01T12:00:00Z", "{}"), "key-1");
    EXPECT_EQ(reply.status, 401) << attempt;
    EXPECT_EQ(reply.body, "Invalid API key") << attempt;
  }
  EXPECT_TRUE(log->messages().empty());
  EXPECT_EQ(a.count("metrics"), "0");
  // The vanished server's key left the cache with it.
  EXPECT_FALSE(a.server->state().agent_key_cache->lookup("key-1"));
}

namespace {

// The tables one report writes, each with the plugin section that writes it ("" for the system
// part of every report).
struct ReportTable {
  const char* table;
  const char* section;
};
constexpr ReportTable kReportTables[] = {
    {"metrics", ""},           {"disk_metrics", ""},      {"network_metrics", ""},   {"process_metrics", ""},
    {"docker_containers", "docker"}, {"mysql_metrics", "mysql"}, {"postgres_metrics", "postgres"},
    {"phpfpm_metrics", "phpfpm"},    {"redis_metrics", "redis"}, {"proxmox_vms", "proxmox"},
    {"k3s_metrics", "kubernetes"},   {"k3s_nodes", "kubernetes"}, {"k3s_pods", "kubernetes"},
    {"k3s_events", "kubernetes"},
};

const std::map<std::string, std::string>& section_texts() {
  static const std::map<std::string, std::string> texts = {
      {"docker", kDocker}, {"mysql", kMysql},     {"postgres", kPostgres},  {"phpfpm", kPhpFpm},
      {"redis", kRedis},   {"proxmox", kProxmox}, {"kubernetes", kK3s}};
  return texts;
}

// Rows of the report tables that belong to the server.
long rows_of(Agent& a, const std::string& id) {
  std::string sum = "SELECT 0";
  for (const auto& t : kReportTables) sum += std::string(" + (SELECT count(*) FROM ") + t.table + " WHERE server_id = '" + id + "')";
  return std::stol(a.column(sum));
}

}  // namespace

// The server's update is refused by the database while the connection stays usable: nothing of the
// report is stored, so the agent's retry cannot store it twice.
TEST(MetricsIngest, ARefusedServerUpdateStoresNothing) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  test::ScopedLogCapture log("quorindale_server::api::metrics");
  test::sql(a.url, "CREATE FUNCTION refuse_report() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$BEGIN RAISE EXCEPTION 'refused for the test'; END$$");
  test::sql(a.url, "CREATE TRIGGER refuse BEFORE UPDATE ON servers FOR EACH ROW EXECUTE FUNCTION refuse_report()");
  auto reply = a.post(report("web-1", "2025-03-01T12:00:00Z", every_plugin()), "key-1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Database error");
  EXPECT_EQ(rows_of(a, id), 0);
  EXPECT_EQ(a.count("nginx_metrics"), "0");
  EXPECT_EQ(a.count("nginx_hostname"), "0");
  EXPECT_EQ(a.column("SELECT last_seen IS NULL FROM servers WHERE id = '" + id + "'"), "t");
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to update server: ")) << messages[0];
  EXPECT_NE(messages[0].find("refused for the test"), std::string::npos) << messages[0];
}

// The COMMIT itself refused (a deferred trigger): the whole transaction is rolled back, and the
// log names that failure with the database's own message, not a later step's.
TEST(MetricsIngest, ARefusedCommitIsLoggedWithItsOwnError) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  test::ScopedLogCapture log("quorindale_server::api::metrics", spdlog::level::err);
  test::sql(a.url, "CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$BEGIN RAISE EXCEPTION 'refused at commit for the test'; END$$");
  test::sql(a.url, "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON metrics DEFERRABLE INITIALLY DEFERRED "
                   "FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()");
  auto reply = a.post(report("web-1", "2025-03-01T12:00:00Z", "{}"), "key-1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Database error");
  EXPECT_EQ(rows_of(a, id), 0);
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to insert metrics: ")) << messages[0];
  EXPECT_NE(messages[0].find("refused at commit for the test"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[0].find("SAVEPOINT"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("nothing of the report was stored"), std::string::npos) << messages[0];
}

// A report over HTTP/2 (cleartext, prior knowledge), on a connection of its own; status 0 when
// the connection ended without an answer.
int post_report_h2(std::uint16_t port, const std::string& key, const std::string& body) {
  using namespace test::h2_wire;
  RawH2 raw(port);
  std::string out = h2_opening();
  out += h2_frame(kHeaders, kEndHeaders, 1,
                  request_header_block("POST", "/api/v1/metrics",
                                       {{"x-api-key", key},
                                        {"content-type", "application/json"},
                                        {"content-length", std::to_string(body.size())}}));
  // DATA frames within the default frame size; the bodies here are within the first window.
  constexpr std::size_t kFrame = 16384;
  for (std::size_t at = 0; at < body.size(); at += kFrame) {
    const bool last = at + kFrame >= body.size();
    out += h2_frame(kData, last ? kEndStream : 0, 1, std::string_view(body).substr(at, kFrame));
  }
  raw.send(out);
  read_until(raw, [&](const std::vector<H2Frame>&) { return raw.statuses.contains(1); });
  return raw.statuses.contains(1) ? raw.statuses[1] : 0;
}

// The rows of every report table stamped with `time`, and the metrics rows alone.
long report_rows_at(const std::string& url, const std::string& time) {
  std::string sum = "SELECT 0";
  for (const auto& t : kReportTables) sum += fmt::format(" + (SELECT count(*) FROM {} WHERE time = '{}')", t.table, time);
  return std::stol(test::sql(url, sum).at(0).value_or("0"));
}
long metrics_rows_at(const std::string& url, const std::string& time) {
  return std::stol(test::sql(url, "SELECT count(*) FROM metrics WHERE time = '" + time + "'").at(0).value_or("0"));
}

// A server whose database connections pass through a fault proxy; `direct` reaches the same
// database without it (a fresh database of the suite's PostgreSQL unless another is given).
struct BehindProxy {
  config::Config cfg;
  std::string direct = cfg.database.url;
  std::unique_ptr<test::PgFaultProxy> proxy;
  std::unique_ptr<test::TestServer> server;

  explicit BehindProxy(const std::string& database = {}) : cfg(test::test_config(database)) {
    proxy = test::PgFaultProxy::in_front_of(direct);
    cfg.database.url = proxy->through(direct);
    server = test::TestServer::start(cfg);
    auto reply = http_request(server->port(), HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                                       R"({"hostname":"web-1","api_key":"key-1"})"});
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  test::HttpReply post(const std::string& body) {
    return http_request(server->port(), HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", "key-1"}}, body});
  }
  int post_h2(const std::string& body) { return post_report_h2(server->port(), "key-1", body); }
  long rows_at(const std::string& time) { return report_rows_at(direct, time); }
  long metrics_at(const std::string& time) { return metrics_rows_at(direct, time); }
};

// One generated report of a sequence: its form, sections, protocol and time, the break its
// transaction meets, and whether PostgreSQL crash-restarts while it is in flight.
struct GeneratedReport {
  using Fault = test::PgFaultProxy::Fault;
  std::string time;
  std::string body;
  bool legacy = false;
  bool h2 = false;
  Fault fault = Fault::None;
  long at = 0;
  int restart_after_ms = -1;  // -1: no restart
  std::string describe() const {
    return fmt::format("report at {} ({} form, {}) with fault {} at {}, restart {}", time, legacy ? "legacy" : "current",
                       h2 ? "HTTP/2" : "HTTP/1.1", static_cast<int>(fault), at,
                       restart_after_ms < 0 ? std::string("none") : fmt::format("after {} ms", restart_after_ms));
  }
};

// A sequence of `count` reports from `seed`: every fault kind, stalls only `stalls` times (each
// costs most of a request's time), a crash restart at a generated moment about every fifth report.
std::vector<GeneratedReport> generate_reports(std::uint32_t seed, std::size_t count, int stalls) {
  using Fault = GeneratedReport::Fault;
  std::mt19937 random(seed);
  const std::vector<std::string> sections{"{}", R"({"mysql":)" + kMysql + "}", every_plugin()};
  const Fault quick[] = {Fault::None, Fault::CutBeforeCommit, Fault::LoseCommitAnswer, Fault::CloseAtRequestByte,
                         Fault::CloseAfterAnswers};
  std::vector<Fault> faults(std::begin(quick), std::end(quick));
  for (int i = 0; i < stalls; ++i) faults.push_back(i % 2 ? Fault::StallAtRequestByte : Fault::StallCommitAnswer);
  while (faults.size() < count) faults.push_back(quick[random() % std::size(quick)]);
  std::shuffle(faults.begin(), faults.end(), random);
  std::vector<GeneratedReport> out;
  for (std::size_t n = 0; n < faults.size(); ++n) {
    GeneratedReport r;
    r.fault = faults[n];
    r.time = fmt::format("2025-03-01T{:02}:{:02}:{:02}Z", 12 + n / 3600, n / 60 % 60, n % 60);
    r.legacy = random() % 3 == 0;
    r.h2 = random() % 2 == 0;
    r.body = r.legacy ? kLegacy : report("web-1", r.time, sections[random() % sections.size()]);
    if (r.legacy) r.body.replace(r.body.find("2025-03-01T12:00:00+02:00"), 25, r.time);
    // A stall at a byte falls inside the report's own pipeline (it carries every value of the body,
    // so it is longer than a quarter of it): one past its end would stall whatever uses the
    // connection next.
    if (r.fault == Fault::StallAtRequestByte) {
      r.at = static_cast<long>(random() % (r.body.size() / 4));
    } else {
      r.at = static_cast<long>(random() % (r.fault == Fault::CloseAtRequestByte ? 3000 : 40));
    }
    // Restarts meet reports without a stall: a stalled connection ends with the restart, which
    // would take its stall away.
    if (random() % 5 == 0 && r.fault != Fault::StallAtRequestByte && r.fault != Fault::StallCommitAnswer) {
      r.restart_after_ms = static_cast<int>(random() % 40);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Generated sequences of reports, in both forms, both protocols and with differing sections, whose
// database connection breaks at generated points of their transaction (at any byte of what is sent
// from BEGIN on, after any number of answers, before the COMMIT, with the COMMIT's answer lost),
// stalls without closing (at a byte, or holding the COMMIT's answer), or whose PostgreSQL
// crash-restarts at a generated moment while they are in flight. PostgreSQL is the test's own, so
// that its restarts touch no other test. Every 200 is stored once, whole; any other answer is
// stored whole or not at all; the byte-identical resend of each (as an agent that got no 200 sends
// it) leaves it stored exactly once; a stalled report is answered within its request's time; and
// no place of the pool is lost.
TEST(MetricsIngest, EveryAnswerIsTrueToWhatWasStoredWhateverBreaksTheTransaction) {
  test::PrivatePostgres pg;
  BehindProxy b(pg.url());
  using Fault = test::PgFaultProxy::Fault;
  const auto reports = generate_reports(20261219, 36, 4);
  std::map<int, int> answers;
  int restarts = 0;
  for (const auto& r : reports) {
    SCOPED_TRACE(r.describe());
    const int dealt = b.proxy->faults_dealt();
    b.proxy->arm(r.fault, r.at);
    int status = 0;
    const auto sent = std::chrono::steady_clock::now();
    std::thread agent([&] { status = r.h2 ? b.post_h2(r.body) : b.post(r.body).status; });
    if (r.restart_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(r.restart_after_ms));
      pg.crash_restart();
      ++restarts;
    }
    agent.join();
    const auto took = std::chrono::steady_clock::now() - sent;
    b.proxy->arm(Fault::None);
    // A restart can end the connection before the transaction reaches the armed point.
    if (r.restart_after_ms < 0) EXPECT_EQ(b.proxy->faults_dealt(), dealt + (r.fault == Fault::None ? 0 : 1));
    ++answers[status];
    // Answered within the request's 10 s whatever the database did (with the client's own
    // slack, more in a sanitizer build).
    EXPECT_LT(took, test::scaled(std::chrono::seconds(12)));
    const long first = b.rows_at(r.time);
    EXPECT_LE(b.metrics_at(r.time), 1);
    if (status == 200) {
      EXPECT_EQ(b.metrics_at(r.time), 1);
    } else {
      EXPECT_TRUE(status == 500 || status == 503) << status;
    }
    const int again = r.h2 ? b.post_h2(r.body) : b.post(r.body).status;
    EXPECT_EQ(again, 200);
    EXPECT_EQ(b.metrics_at(r.time), 1);
    const long whole = b.rows_at(r.time);
    EXPECT_TRUE(first == 0 || first == whole) << first << " of " << whole;
    if (status == 200) EXPECT_EQ(first, whole);
  }
  EXPECT_GT(restarts, 3);
  EXPECT_EQ(pg.starts(), restarts + 1);
  // Every report stored once, each with its receipt; the answers seen.
  EXPECT_EQ(test::sql(b.direct, "SELECT count(*) FROM metrics").at(0), std::to_string(reports.size()));
  EXPECT_EQ(test::sql(b.direct, "SELECT count(*) FROM report_receipts").at(0), std::to_string(reports.size()));
  EXPECT_GT(answers[200], static_cast<int>(reports.size()) / 2) << answers[500] << " answered 500";
  // No place of the pool was lost: none is held now, and as many reports as the pool has places
  // are stored at once.
  const auto pool = db::status(b.server->state().db);
  EXPECT_EQ(pool.waiting, 0u);
  EXPECT_EQ(pool.open, pool.idle);
  const int places = static_cast<int>(b.cfg.database.max_connections);
  std::vector<std::thread> burst;
  std::atomic<int> stored{0};
  for (int i = 0; i < places; ++i) {
    burst.emplace_back([&, i] {
      if (b.post(report("web-1", fmt::format("2025-03-02T12:00:{:02}.{:03}Z", i / 1000, i % 1000), "{}")).status == 200)
        ++stored;
    });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(stored, places);
}

// The COMMIT's answer dropped and the connection closed: the server ends the old session, finds
// the receipt and answers 200; a transaction cut before its COMMIT is found not stored and stored
// again. Either way the report is stored once, and no error is logged.
TEST(MetricsIngest, ALostCommitAnswerIsSettledByTheReceipt) {
  BehindProxy b;
  using Fault = test::PgFaultProxy::Fault;
  test::ScopedLogCapture log("quorindale_server::api::metrics", spdlog::level::err);
  int second = 0;
  for (const Fault fault : {Fault::LoseCommitAnswer, Fault::CutBeforeCommit}) {
    SCOPED_TRACE(static_cast<int>(fault));
    const std::string time = fmt::format("2025-03-01T12:00:{:02}Z", second++);
    const int dealt = b.proxy->faults_dealt();
    b.proxy->arm(fault);
    auto reply = b.post(report("web-1", time, every_plugin()));
    b.proxy->arm(Fault::None);
    EXPECT_EQ(b.proxy->faults_dealt(), dealt + 1);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(b.metrics_at(time), 1);
    EXPECT_EQ(std::stol(test::sql(b.direct, "SELECT count(*) FROM report_receipts").at(0).value_or("0")), second);
  }
  EXPECT_TRUE(log->messages().empty()) << log->messages().at(0);
}

// A report whose transaction stalls on its way to the database (its answers given up at their
// bound) and is found not stored once its process is ended: its time has run out, so it is
// answered as overload (503 with Retry-After), not as a database fault, and its resend is stored
// once.
TEST(MetricsIngest, AReportWhoseTimeRunsOutWithNothingStoredIsAnsweredAsOverload) {
  BehindProxy b;
  using Fault = test::PgFaultProxy::Fault;
  const std::string time = "2025-03-01T12:00:00Z";
  const std::string body = report("web-1", time, every_plugin());
  b.proxy->arm(Fault::StallAtRequestByte, 10);
  auto reply = http_request(b.server->port(), HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", "key-1"}}, body},
                            "127.0.0.1", test::scaled(std::chrono::seconds(30)));
  b.proxy->arm(Fault::None);
  EXPECT_EQ(b.proxy->faults_dealt(), 1);
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(reply.header("Retry-After").value_or(""), "5");
  EXPECT_EQ(b.metrics_at(time), 0);
  EXPECT_EQ(b.post(body).status, 200);
  EXPECT_EQ(b.metrics_at(time), 1);
}

// The sessions of the test's database, other than the asking one, that are in a transaction.
long sessions_in_transaction(const std::string& url) {
  return std::stol(test::sql(url, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                  "AND xact_start IS NOT NULL AND pid <> pg_backend_pid()")
                       .at(0)
                       .value_or("0"));
}

// A lost COMMIT whose settling cannot reach the database for longer than the request may take,
// while the old session lives on with half the COMMIT read (so no idle time-out of the database's
// ends it), holding the server row's lock: the report is answered 503 by its deadline, the old
// process is ended from the background once the database can be reached again, and the agent's
// next report is stored, once; so is the resend of the first.
TEST(MetricsIngest, AProcessLeftHoldingTheServerRowIsEndedOnceTheDatabaseIsBack) {
  BehindProxy b;
  using Fault = test::PgFaultProxy::Fault;
  test::ScopedLogCapture log("quorindale_server::db", spdlog::level::info);
  const std::string first = report("web-1", "2025-03-01T12:00:00Z", every_plugin());
  b.proxy->arm(Fault::KeepServerMidCommit);
  const auto sent = std::chrono::steady_clock::now();
  auto reply = http_request(b.server->port(), HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", "key-1"}}, first},
                            "127.0.0.1", test::scaled(std::chrono::seconds(30)));
  EXPECT_EQ(b.proxy->faults_dealt(), 1);
  // The settling found no connection by the deadline: the database's load, as it looks from here.
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, test::scaled(std::chrono::seconds(12)));
  // The old session is still there, and the dark goes on past the request's time.
  EXPECT_EQ(sessions_in_transaction(b.direct), 1);
  EXPECT_EQ(b.metrics_at("2025-03-01T12:00:00Z"), 0);
  std::this_thread::sleep_until(sent + std::chrono::seconds(12));
  EXPECT_EQ(sessions_in_transaction(b.direct), 1);
  b.proxy->light();
  // Ended within the first tries after the dark (their back-off is still short).
  EXPECT_TRUE(test::eventually([&] { return sessions_in_transaction(b.direct) == 0; },
                               test::scaled(std::chrono::seconds(8))));
  EXPECT_TRUE(test::eventually([&] {
    const auto lines = log->messages();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.starts_with("Ended database server process");
           }) == 1;
  }));
  const std::string next = report("web-1", "2025-03-01T12:00:10Z", every_plugin());
  auto stored = b.post(next);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(b.metrics_at("2025-03-01T12:00:10Z"), 1);
  const long once = b.rows_at("2025-03-01T12:00:10Z");
  EXPECT_GT(once, 1);
  auto again = b.post(first);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(b.rows_at("2025-03-01T12:00:00Z"), once);
}

// A byte-identical resend from the same server is answered 200 and stores nothing; a report that
// differs in one byte, or the same bytes from another server, is stored.
TEST(MetricsIngest, AResentReportIsStoredOnce) {
  Agent a;
  auto web1 = a.register_server("web-1", "key-1");
  auto web2 = a.register_server("web-2", "key-2");
  const std::string body = report("web-1", "2025-03-01T12:00:00Z", every_plugin());
  ASSERT_EQ(a.post(body, "key-1").status, 200);
  const long once = rows_of(a, web1);
  const std::string seen = a.column("SELECT last_seen FROM servers WHERE id = '" + web1 + "'");
  auto again = a.post(body, "key-1");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(rows_of(a, web1), once);
  EXPECT_EQ(a.count("report_receipts"), "1");
  // The server row still moves: the agent is alive.
  EXPECT_NE(a.column("SELECT last_seen FROM servers WHERE id = '" + web1 + "'"), seen);

  std::string other = body;
  other.replace(other.find(R"("percent":12.5)"), 14, R"("percent":12.6)");
  EXPECT_EQ(a.post(other, "key-1").status, 200);
  EXPECT_EQ(rows_of(a, web1), 2 * once);
  EXPECT_EQ(a.post(body, "key-2").status, 200);
  EXPECT_EQ(rows_of(a, web2), once);
  EXPECT_EQ(a.count("report_receipts"), "3");
}

// Whatever the report's sections and wherever the database refuses a statement of it, the report
// is stored whole, with its server row updated, or none of its rows is.
TEST(MetricsIngest, AReportIsStoredWholeOrNotAtAll) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  test::sql(a.url, "CREATE FUNCTION refuse_report() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$BEGIN RAISE EXCEPTION 'refused for the test'; END$$");
  auto params = rc::detail::configuration().testParams;
  params.maxSuccess = 20;
  // Each case's report has a time of its own, which its rows carry: no case sees another's rows.
  int case_number = 0;
  auto property = [&] {
    const int n = case_number++;
    const std::string time = "2025-03-01T12:" + std::string(n / 60 < 10 ? "0" : "") + std::to_string(n / 60) + ":" +
                             std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + "Z";
    std::vector<std::string> names;
    for (const auto& [name, text] : section_texts()) names.push_back(name);
    const auto chosen = *rc::gen::container<std::vector<bool>>(names.size(), rc::gen::arbitrary<bool>());
    std::string plugins = "{";
    std::vector<std::string> tables = {"servers"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!chosen[i]) continue;
      if (plugins.size() > 1) plugins += ",";
      plugins += "\"" + names[i] + "\":" + section_texts().at(names[i]);
    }
    plugins += "}";
    for (const auto& t : kReportTables) {
      const std::string section = t.section;
      if (section.empty() || plugins.find("\"" + section + "\":") != std::string::npos) tables.emplace_back(t.table);
    }
    // The point of failure: none, the server row, or one of the tables this report writes.
    const auto refused = *rc::gen::maybe(rc::gen::elementOf(tables));
    test::sql(a.url, "UPDATE servers SET last_seen = NULL WHERE id = '" + id + "'");
    if (refused) {
      const std::string when = *refused == "servers" ? "UPDATE" : "INSERT";
      test::sql(a.url, "CREATE TRIGGER refuse BEFORE " + when + " ON " + *refused +
                           " FOR EACH ROW EXECUTE FUNCTION refuse_report()");
    }
    auto reply = a.post(report("web-1", time, plugins), "key-1");
    if (refused) test::sql(a.url, "DROP TRIGGER refuse ON " + *refused);
    const bool seen = a.column("SELECT last_seen IS NOT NULL FROM servers WHERE id = '" + id + "'") == "t";
    // One query for every table's count, so that a case costs few round trips.
    std::string counts = "SELECT concat_ws(','";
    for (std::size_t i = 1; i < tables.size(); ++i)
      counts += ", (SELECT count(*) FROM " + tables[i] + " WHERE server_id = '" + id + "' AND time = '" + time + "')";
    std::istringstream listed(a.column(counts + ")"));
    std::vector<std::string> present, absent;
    std::string count;
    for (std::size_t i = 1; i < tables.size() && std::getline(listed, count, ','); ++i)
      (count != "0" ? present : absent).push_back(tables[i]);
    if (!refused) {
      RC_ASSERT(reply.status == 200);
      RC_ASSERT(seen);
      RC_ASSERT(absent.empty());
    } else {
      RC_ASSERT(reply.status == 500);
      RC_ASSERT(reply.body == std::string("Database error"));
      RC_ASSERT(present.empty());
      // A refused row leaves the server row updated; a refused server update stores nothing at all.
      RC_ASSERT(seen == (*refused != "servers"));
    }
  };
  quorindale::test::check_property("MetricsIngest/AReportIsStoredWholeOrNotAtAll", params, property);
}

TEST(MetricsIngest, NulCharactersOfAgentTextsAreDroppedBeforeStoring) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  auto with_nul = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string nul = "\\u0000";
  std::string docker = with_nul(kDocker, R"("state":"running")", R"("state":"run)" + nul + R"(ning")");
  std::string k3s = with_nul(kK3s, R"("reason":"Pulled")", R"("reason":"Pul)" + nul + R"(led")");
  k3s = with_nul(k3s, R"({"Ready":true})", R"({"Re)" + nul + R"(ady":true})");
  std::string body = report("web-1", "2025-03-01T12:00:00Z", R"({"docker":)" + docker + R"(,"kubernetes":)" + k3s + "}",
                            R"(,"detected_services":{"docker":true})");
  body = with_nul(body, R"("name":"nginx")", R"("name":"ngi)" + nul + R"(nx")");
  body = with_nul(body, R"("os_name":"Debian GNU/Linux")", R"("os_name":"Debian)" + nul + R"( GNU/Linux")");

  auto reply = a.post(body, "key-1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string where = " WHERE server_id = '" + id + "'";
  EXPECT_EQ(a.column("SELECT os_name FROM servers WHERE id = '" + id + "'"), "Debian GNU/Linux");
  EXPECT_EQ(a.column("SELECT string_agg(name, ',' ORDER BY name) FROM process_metrics" + where), "cron,nginx");
  EXPECT_EQ(a.column("SELECT state FROM docker_containers WHERE container_id = 'c1' AND server_id = '" + id + "'"),
            "running");
  EXPECT_EQ(a.column("SELECT string_agg(reason, ',' ORDER BY reason) FROM k3s_events" + where), ",Pulled");
  EXPECT_EQ(a.column("SELECT conditions::text FROM k3s_nodes WHERE name = 'n1' AND server_id = '" + id + "'"),
            R"({"Ready": true})");
}

// A value that no index of its column could hold (random text past the key size, or a host name
// longer than a DNS name can be) is left out with one warning naming the server; the rest of the
// report is stored.
TEST(MetricsIngest, ValuesTooLongToBeStoredAreLeftOutAndTheReportStored) {
  Agent a;
  auto id = a.register_server("web-1", "key-1");
  test::ScopedLogCapture log("quorindale_server::api::metrics", spdlog::level::warn);
  const std::string long_host = test::random_text(3011), dns_limit = test::random_text(253);
  const std::string nginx = R"({"active_connections":1,"accepts":2,"handled":3,"requests":4,"reading":5,"writing":6,)"
                            R"("waiting":7,"hostnames":["a.example",")" + long_host + R"(",")" + dns_limit + R"(",")" +
                            test::random_text(254) + R"(","b.example"]})";
  std::string docker = kDocker;
  docker.replace(docker.find(R"("id":"c1")"), 9, R"("id":")" + test::random_text(2001) + R"(")");
  std::string body = report("web-1", "2025-03-01T12:00:00Z", R"({"nginx":)" + nginx + R"(,"docker":)" + docker + "}");
  body.replace(body.find(R"("name":"cron")"), 13, R"("name":")" + test::random_text(2001) + R"(")");

  auto reply = a.post(body, "key-1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string where = " WHERE server_id = '" + id + "'";
  EXPECT_EQ(a.column("SELECT count(*) FROM metrics" + where), "1");
  EXPECT_EQ(a.column("SELECT count(*) FROM nginx_metrics" + where), "1");
  EXPECT_EQ(a.column("SELECT string_agg(CASE WHEN hostname = '" + dns_limit + "' THEN 'the 253 bytes' ELSE hostname "
                     "END, ',' ORDER BY length(hostname), hostname) FROM nginx_hostname" + where),
            "a.example,b.example,the 253 bytes");
  EXPECT_EQ(a.column("SELECT string_agg(container_id, ',') FROM docker_containers" + where), "c2");
  EXPECT_EQ(a.column("SELECT string_agg(name, ',') FROM process_metrics" + where), "nginx");
  EXPECT_EQ(log->messages(), std::vector<std::string>{"Left 4 values that cannot be stored out of the report from "
                                                      "web-1 (" + id + ")"});
}

TEST(MetricsIngest, UnreadableSectionsAreDroppedQuietly) {
  Agent a;
  a.register_server("web-1", "key-1");
  auto reply = a.post(report("web-1", "2025-03-01T12:00:00Z",
                             R"({"mysql":null,"redis":{},"Docker":)" + kDocker + R"(,"kubernetes":{"nodes_total":1},)"
                             R"("phpfpm":)" + kPhpFpm + "}"),
                      "key-1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(a.count("metrics"), "1");
  EXPECT_EQ(a.count("phpfpm_metrics"), "1");
  for (std::string table : {"mysql_metrics", "redis_metrics", "docker_containers", "k3s_metrics"}) {
    EXPECT_EQ(a.count(table), "0") << table;
  }
}

// The connection applies the report's body rule while reading: the key and the declared length are
// judged from the head, and a chunked report is cut where it passes 1 MiB.
TEST(MetricsIngest, BodyRuleIsAppliedBeforeTheBodyIsRead) {
  Agent a;
  a.register_server("web-1", "key-1");
  auto exchange = [&](const std::string& bytes) {
    test::HttpConnection conn(a.server->port());
    conn.send_raw(bytes);
    return conn.read_reply();
  };
  const std::string head = "POST /api/v1/metrics HTTP/1.1\r\nHost: x\r\n";
  auto no_key = exchange(head + "Content-Length: 67108865\r\n\r\n");
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(no_key.body, "Missing X-API-Key header");
  auto huge = exchange(head + "X-API-Key: key-1\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, "Invalid body: length limit exceeded");
  {
    test::HttpConnection conn(a.server->port());
    // 600,000 bytes are taken; the next chunk of as many passes the limit, and the rest never comes.
    conn.send_raw(head + "X-API-Key: key-1\r\nTransfer-Encoding: chunked\r\n\r\n927c0\r\n" + std::string(600000, ' ') +
                  "\r\n");
    conn.send_raw("927c0\r\n" + std::string(1000, ' '));
    auto cut = conn.read_reply();
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.body, "Invalid body: length limit exceeded");
  }
  auto broken = exchange(head + "X-API-Key: key-1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nnot-hex\r\n");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body.rfind("Invalid body: ", 0), 0u) << broken.body;
  // Registration reads its JSON body under the 2 MiB default.
  auto register_huge = exchange("POST /api/v1/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: 67108865\r\n\r\n");
  EXPECT_EQ(register_huge.status, 413);
  EXPECT_EQ(register_huge.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(a.count("metrics"), "0");
}


// The same invariant from outside, at ten times the sizes above and more: the server binary
// itself, its database connections through the fault proxy to a PostgreSQL of the test's own, four
// agents, up to three reports in flight at once (each of its own agent), one fault armed for the
// first transaction that meets it, crash restarts at generated moments, stalls, and then a cut at
// every byte of a report's transaction. Every 200 stored exactly once, every other answer at most
// once and whole or not at all, each byte-identical resend stored exactly once, reports that differ
// all stored. Long (about 25 minutes), so disabled in the suite; run it with
//   build/integration_tests --gtest_also_run_disabled_tests \
//     --gtest_filter='MetricsIngest.DISABLED_ReceiptsHoldFromOutside'
// (QUORINDALE_RECEIPT_SEED picks another sequence).
TEST(MetricsIngest, DISABLED_ReceiptsHoldFromOutside) {
  using Fault = test::PgFaultProxy::Fault;
  test::PrivatePostgres pg;
  test::PgFaultProxy proxy(pg.port());
  const std::string dir = test::temp_dir();
  const std::uint16_t port = test::free_port();
  test::write_file(dir + "/config.toml",
                   fmt::format("[server]\nhost = \"127.0.0.1\"\nport = {}\n[database]\nurl = "
                               "\"postgres://postgres@127.0.0.1:{}/quorindale?sslmode=disable&gssencmode=disable\"\n"
                               "max_connections = 10\n",
                               port, proxy.port()));
  test::ChildProcess server({QUORINDALE_SERVER_BINARY, dir + "/config.toml"}, {"NO_COLOR=1"}, dir, true);
  ASSERT_TRUE(server.wait_for_output("Starting server on", std::chrono::seconds(60))) << server.err();
  ASSERT_TRUE(test::wait_until_serving(port)) << server.err();
  constexpr int kAgents = 4;
  for (int i = 0; i < kAgents; ++i) {
    auto reply = http_request(port, HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                             fmt::format(R"({{"hostname":"web-{}","api_key":"key-{}"}})", i, i)});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  const std::string url = pg.url();
  const char* seed_text = std::getenv("QUORINDALE_RECEIPT_SEED");
  const std::uint32_t seed = seed_text ? static_cast<std::uint32_t>(std::stoul(seed_text)) : 20261219u;
  std::mt19937 random(seed);
  std::map<int, int> answers;
  long reports_sent = 0;
  int restarts = 0;
  // The server's log is read as it goes: a pipe nobody reads fills, and the server's next log
  // line then waits for ever on its thread.
  auto keep_reading = [&] {
    (void)server.out();
    (void)server.err();
  };
  // What PostgreSQL and the server were doing, for a failure that needs explaining.
  auto show_state = [&] {
    std::string activity;
    for (const auto& row : test::sql(url, "SELECT pid || ' ' || coalesce(state, '') || ' ' || backend_start || ' ' || "
                                           "left(query, 60) FROM pg_stat_activity WHERE datname = 'quorindale'"))
      activity += row.value_or("") + "\n";
    const std::string log = server.out() + server.err();
    ADD_FAILURE() << "pg_stat_activity:\n"
                  << activity << "server log (end):\n"
                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  };
  // Sends each report at once, each from its own agent, and checks them; then the resends.
  auto exchange = [&](std::vector<GeneratedReport> step, int restart_after_ms) {
    std::vector<int> status(step.size(), 0);
    std::vector<std::thread> agents;
    const auto sent = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < step.size(); ++i) {
      agents.emplace_back([&, i] {
        const std::string key = fmt::format("key-{}", i);
        try {
          status[i] = step[i].h2 ? post_report_h2(port, key, step[i].body)
                                 : http_request(port, HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", key}},
                                                               step[i].body})
                                       .status;
        } catch (const std::exception& e) {
          status[i] = 0;
          ADD_FAILURE() << step[i].describe() << ": " << e.what();
        }
      });
    }
    if (restart_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(restart_after_ms));
      pg.crash_restart();
      ++restarts;
    }
    for (auto& t : agents) t.join();
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, std::chrono::seconds(12)) << step[0].describe();
    if (took >= std::chrono::seconds(12)) show_state();
    for (std::size_t i = 0; i < step.size(); ++i) {
      const auto& r = step[i];
      SCOPED_TRACE(r.describe());
      ++answers[status[i]];
      ++reports_sent;
      const long first = report_rows_at(url, r.time);
      EXPECT_LE(metrics_rows_at(url, r.time), 1);
      if (status[i] == 200) EXPECT_EQ(metrics_rows_at(url, r.time), 1);
      EXPECT_TRUE(status[i] == 200 || status[i] == 500 || status[i] == 503) << status[i];
      const std::string key = fmt::format("key-{}", i);
      // Resent until it is answered 200 (a cut left over on a connection may meet a resend too):
      // whatever each answer, the report is never stored twice, and once a resend is answered
      // 200 it is stored.
      int again = 0;
      for (int tries = 0; tries < 3 && again != 200; ++tries) {
        std::string failed;
        const auto resent = std::chrono::steady_clock::now();
        try {
          again = r.h2 ? post_report_h2(port, key, r.body)
                       : http_request(port, HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", key}}, r.body}).status;
        } catch (const std::exception& e) {
          failed = e.what();
          again = 0;
        }
        EXPECT_TRUE(again == 200 || again == 500 || again == 503)
            << again << " " << failed << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resent).count()
            << " ms";
        if (again == 0) show_state();
        EXPECT_LE(metrics_rows_at(url, r.time), 1);
      }
      EXPECT_EQ(again, 200);
      EXPECT_EQ(metrics_rows_at(url, r.time), 1);
      const long whole = report_rows_at(url, r.time);
      EXPECT_TRUE(first == 0 || first == whole) << first << " of " << whole;
      if (status[i] == 200) EXPECT_EQ(first, whole);
    }
  };
  // Ten times the generated test's sequence: 360 reports with their faults (40 stalls), each sent
  // beside up to two others of other agents (generated too, the fault theirs if they meet it
  // first).
  const auto reports = generate_reports(seed, 360, 40);
  const auto companions = generate_reports(seed + 1, 720, 0);
  std::size_t next_companion = 0;
  for (const auto& r : reports) {
    std::vector<GeneratedReport> step{r};
    for (std::size_t k = random() % 3; k > 0; --k) {
      GeneratedReport c = companions[next_companion];
      const std::string time = fmt::format("2025-03-02T{:02}:{:02}:{:02}Z", next_companion / 3600,
                                           next_companion / 60 % 60, next_companion % 60);
      c.body.replace(c.body.find(c.time), c.time.size(), time);
      c.time = time;
      c.fault = Fault::None;
      step.push_back(std::move(c));
      ++next_companion;
    }
    proxy.arm(r.fault, r.at);
    exchange(step, r.restart_after_ms >= 0 ? static_cast<int>(random() % 60) : -1);
    proxy.arm(Fault::None);
    keep_reading();
  }
  // A cut at every byte of a legacy report's transaction and at every fifth of a report with every
  // section, and a close after every number of answers.
  const std::string every = every_plugin();
  int cut = 0;
  auto cut_one = [&](Fault fault, long at, bool legacy) {
    GeneratedReport r;
    r.fault = fault;
    r.at = at;
    r.legacy = legacy;
    r.time = fmt::format("2025-03-03T{:02}:{:02}:{:02}Z", cut / 3600, cut / 60 % 60, cut % 60);
    ++cut;
    r.body = legacy ? kLegacy : report("web-0", r.time, every);
    if (legacy) r.body.replace(r.body.find("2025-03-01T12:00:00+02:00"), 25, r.time);
    proxy.arm(fault, at);
    exchange({r}, -1);
    proxy.arm(Fault::None);
    keep_reading();
  };
  for (long at = 0; at < 2000; ++at) cut_one(Fault::CloseAtRequestByte, at, true);
  for (long at = 0; at < 12000; at += 5) cut_one(Fault::CloseAtRequestByte, at, false);
  for (long at = 0; at < 60; ++at) cut_one(Fault::CloseAfterAnswers, at, at % 2 == 0);
  EXPECT_GT(restarts, 30);
  EXPECT_EQ(test::sql(url, "SELECT count(*) FROM metrics").at(0), std::to_string(reports_sent));
  EXPECT_EQ(test::sql(url, "SELECT count(*) FROM report_receipts").at(0), std::to_string(reports_sent));
  std::string tally;
  for (const auto& [status, n] : answers) tally += fmt::format(" {}: {}", status, n);
  std::printf("%ld reports, %d crash restarts, %d faults dealt; answers:%s\n", reports_sent, restarts,
              proxy.faults_dealt(), tally.c_str());
}

}  // namespace metrics_ingest_test
