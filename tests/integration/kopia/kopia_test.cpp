// The Kopia routes over HTTP on a real database, against a loopback stand-in for Kopia's REST API:
// the registry, the views of one Kopia server, and per managed server its sources, snapshots and
// backup start, with global administrators, organisation roles, Kopia errors and a time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kopia/client.hpp"
#include "kopia/handlers.hpp"
#include "support/database.hpp"
#include "support/fake_http_server.hpp"
#include "support/members.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace kopia_kopia_test {

namespace bj = boost::json;

constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* kWeb1 = "5a000000-0000-4000-8000-0000000000a1";  // org A, host name web1
constexpr const char* kBlank = "5a000000-0000-4000-8000-0000000000a2";  // org A, empty Kopia host name
constexpr const char* kDb1 = "5b000000-0000-4000-8000-0000000000b1";    // org B, host name db1
constexpr const char* kMissing = "5f000000-0000-4000-8000-0000000000ff";

std::string source(const std::string& host, const std::string& path = "/srv") {
  return R"({"source":{"host":")" + host + R"(","userName":"root","path":")" + path + R"("},"status":"IDLE","x":[1]})";
}

struct Kopia : ::testing::Test {
  std::unique_ptr<TestServer> server = TestServer::start();
  std::string url = server->database_url();
  std::string admin = server->admin_token();
  FakeHttpServer kopia;
  std::string kopia_id;

  void SetUp() override {
    sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'a'), ('" + kOrgB + "', 'b')");
    sql(url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id, kopia_hostname) VALUES ('") +
                 kWeb1 + "', 'web1', 'k1', '" + kOrgA + "', NULL), ('" + kBlank + "', 'blank', 'k2', '" + kOrgA +
                 "', ''), ('" + kDb1 + "', 'db1', 'k3', '" + kOrgB + "', NULL)");
    // Registered with trailing slashes: the requests still reach /api/v1/... exactly.
    auto created = req("POST", "/api/v1/kopia/servers", admin,
                       R"({"name":"main","url":")" + kopia.base_url() + R"(//","username":"kopia","password":"pw"})");
    ASSERT_EQ(created.status, 200) << created.body;
    kopia_id = std::string(bj::parse(created.body).at("id").as_string());
    kopia.on("GET", "/api/v1/sources",
             FakeReply::json(R"({"sources":[)" + source("web1") + "," + source("WEB1", "/home/a b") + "," +
                             source("web1-old") + "," + source("") + "," + source("db1") + "]}"));
  }

  HttpReply req(const std::string& method, const std::string& target, const std::string& token,
                std::string body = {}) {
    return call(server->port(), method, target, token, std::move(body));
  }
  std::string column(const std::string& statement) { return sql(url, statement).at(0).value_or("NULL"); }
  std::string snapshots_of(const std::string& server_id, const std::string& host) {
    return "/api/v1/servers/" + server_id + "/kopia/snapshots?host=" + host + "&userName=root&path=%2Fhome%2Fa+b" +
           "&kopia_server_id=" + kopia_id;
  }
};

TEST_F(Kopia, RegistryKeepsPasswordsEncryptedAndShowsNoCredentials) {
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});
  EXPECT_EQ(req("POST", "/api/v1/kopia/servers", viewer, R"({"name":"x","url":"u","username":"u","password":"p"})").body,
            "Global admin required");
  EXPECT_EQ(req("POST", "/api/v1/kopia/servers", viewer, R"({"name":"x","url":"u","username":"u"})").status, 422);
  EXPECT_EQ(column("SELECT password LIKE 'enc:v1:%' FROM kopia_servers"), "t");

  auto second = req("POST", "/api/v1/kopia/servers", admin,
                    R"({"name":"aux","url":"https://backup:s3cret@kopia.example:51515/","username":"u","password":""})");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body.find("username"), std::string::npos);
  EXPECT_EQ(second.body.find("password"), std::string::npos);
  const std::string aux(bj::parse(second.body).at("id").as_string());

  // Only global administrators see credentials written into a URL.
  auto seen = bj::parse(req("GET", "/api/v1/kopia/servers", viewer).body).as_array();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("name").as_string(), "aux");
  EXPECT_EQ(seen[0].at("url").as_string(), "https://kopia.example:51515/");
  EXPECT_EQ(bj::parse(req("GET", "/api/v1/kopia/servers", admin).body).at(0).at("url").as_string(),
            "https://backup:s3cret@kopia.example:51515/");

  auto missing = req("PUT", std::string("/api/v1/kopia/servers/") + kMissing, admin, R"({"enabled":false})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Kopia server not found");
  EXPECT_EQ(req("PUT", "/api/v1/kopia/servers/" + aux, viewer, "{}").status, 403);
  auto off = req("PUT", "/api/v1/kopia/servers/" + aux, admin, R"({"enabled":false,"password":null,"name":"aux2"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(bj::parse(off.body).at("enabled").as_bool());
  EXPECT_EQ(column("SELECT name || ' ' || enabled FROM kopia_servers WHERE id = '" + aux + "'"), "aux2 false");

  EXPECT_EQ(req("DELETE", "/api/v1/kopia/servers/" + aux, viewer).status, 403);
  EXPECT_EQ(req("DELETE", "/api/v1/kopia/servers/" + aux, admin).status, 204);
  EXPECT_EQ(req("DELETE", "/api/v1/kopia/servers/" + aux, admin).status, 204);
  EXPECT_EQ(column("SELECT count(*) FROM kopia_servers"), "1");
}

TEST_F(Kopia, ConnectionTestAndRepositoryViewsAreForGlobalAdministrators) {
  kopia.on("GET", "/api/v1/repo/status", FakeReply::json(R"({"connected":true,"storage":"filesystem","other":{}})", 401));
  kopia.on("GET", "/api/v1/tasks",
           FakeReply::json(R"({"tasks":[{"id":"t1","kind":"Snapshot","counters":{"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]}}]})"));
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});
  const std::string base = "/api/v1/kopia/servers/" + kopia_id;

  auto tested = req("POST", base + "/test", admin);
  EXPECT_EQ(tested.body, R"({"success":true,"connected":true,"storage":"filesystem","error":null})");
  auto sent = kopia.requests().back();
  EXPECT_EQ(sent.target, "/api/v1/repo/status");
  EXPECT_EQ(sent.header("authorization"), "Basic a29waWE6cHc=");  // kopia:pw
  EXPECT_EQ(req("POST", base + "/test", viewer).status, 403);
  EXPECT_EQ(req("POST", std::string("/api/v1/kopia/servers/") + kMissing + "/test", admin).body,
            "Kopia server not found");

  EXPECT_EQ(req("GET", base + "/status", admin).body,
            R"({"connected":true,"storage":"filesystem","hash":null,"encryption":null,"maxPackSize":null})");
  EXPECT_EQ(req("GET", base + "/tasks", admin).body,
            R"({"tasks":[{"id":"t1","kind":"Snapshot","description":null,"status":null,"startTime":null,)"
            R"("endTime":null,"counters":{"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}},"errorMessage":null}]})");
  for (const char* view : {"/status", "/tasks"}) {
    auto refused = req("GET", base + view, viewer);
    EXPECT_EQ(refused.status, 403) << view;
    EXPECT_EQ(refused.body, "Global admin required") << view;
  }

  // A body that is not the record is Kopia's failure: 502 from the views, a report from the test.
  kopia.on("GET", "/api/v1/tasks", FakeReply::text("<html>busy</html>", 503));
  auto broken = req("GET", base + "/tasks", admin);
  EXPECT_EQ(broken.status, 502);
  EXPECT_TRUE(broken.body.starts_with("Failed to parse Kopia response: ")) << broken.body;
  kopia.on("GET", "/api/v1/repo/status", FakeReply::json(R"({"connected":"true"})"));
  auto bad = bj::parse(req("POST", base + "/test", admin).body);
  EXPECT_FALSE(bad.at("success").as_bool());
  EXPECT_TRUE(std::string(bad.at("error").as_string()).starts_with("Failed to parse Kopia response: "));
}

TEST_F(Kopia, SourcesAreLimitedToTheServersTheCallerMaySee) {
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});
  auto nobody = add_member(*server, "nobody", {});
  const std::string view = "/api/v1/kopia/servers/" + kopia_id + "/sources";
  auto hosts = [](const std::string& body) {
    std::vector<std::string> out;
    const auto doc = bj::parse(body);
    for (const auto& s : doc.at("sources").as_array()) out.emplace_back(s.at("source").at("host").as_string());
    return out;
  };
  EXPECT_EQ(hosts(req("GET", view, admin).body), (std::vector<std::string>{"web1", "WEB1", "web1-old", "", "db1"}));
  // web1 in any case, never a longer name, an empty host or another organisation's server.
  EXPECT_EQ(hosts(req("GET", view, viewer).body), (std::vector<std::string>{"web1", "WEB1"}));
  EXPECT_TRUE(hosts(req("GET", view, nobody).body).empty());

  // Per managed server: a second Kopia server that cannot be reached is logged and passed over.
  ScopedLogCapture log(kopia::kKopiaApiLogTarget);
  ASSERT_EQ(req("POST", "/api/v1/kopia/servers", admin,
                R"({"name":"a-down","url":"http://127.0.0.1:1","username":"u","password":"p"})")
                .status,
            200);
  auto listed = req("GET", std::string("/api/v1/servers/") + kWeb1 + "/kopia/sources", viewer);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto doc = bj::parse(listed.body).as_object();
  EXPECT_EQ(doc.at("serverId").as_string(), kWeb1);
  EXPECT_EQ(doc.at("hostname").as_string(), "web1");
  ASSERT_EQ(doc.at("sources").as_array().size(), 2u);
  EXPECT_EQ(doc.at("sources").at(0).at("kopiaServerName").as_string(), "main");
  EXPECT_EQ(bj::serialize(doc.at("sources").at(0).at("source")),
            R"({"source":{"host":"web1","userName":"root","path":"/srv"},"status":"IDLE","lastSnapshot":null,)"
            R"("nextSnapshotTime":null,"schedulingPolicy":null})");
  auto messages = log->messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Failed to query Kopia server a-down: Kopia request failed: ");
  }));

  // An empty Kopia host name is nobody's name; another organisation's server is not found.
  auto blank = bj::parse(req("GET", std::string("/api/v1/servers/") + kBlank + "/kopia/sources", admin).body);
  EXPECT_TRUE(blank.at("sources").as_array().empty());
  EXPECT_EQ(req("GET", std::string("/api/v1/servers/") + kDb1 + "/kopia/sources", viewer).body, "Server not found");
}

TEST_F(Kopia, SnapshotListTakesKopiasAnswerApartByItsShape) {
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});
  const std::string snap = R"({"id":"s1","startTime":"2026-01-01T00:00:00Z","id":"s2","summary":{"size":-1}})";
  struct Case {
    const char* answer;
    int status;
    std::string expected;  // the body, or the start of the error text
  } cases[] = {
      {"[SNAP]", 200,
       R"({"snapshots":[{"id":"s2","source":null,"startTime":"2026-01-01T00:00:00Z","endTime":null,)"
       R"("description":null,"summary":{"size":-1,"files":null,"dirs":null,"errors":null,"fatalErrors":null},)"
       R"("retentionReasons":null}]})"},
      {R"({"snapshots":null})", 200, R"({"snapshots":null})"},
      {R"({"error":"no such source"})", 200, R"({"snapshots":[]})"},
      {R"([{"id":"s1"}])", 502, "Failed to parse snapshots array: [0]: missing field `startTime`"},
      {R"({"snapshots":"x"})", 502, "Failed to parse snapshots response: "},
      {"", 502, "Failed to parse Kopia response: "},
  };
  for (const auto& c : cases) {
    std::string answer = c.answer;
    if (auto at = answer.find("SNAP"); at != std::string::npos) answer.replace(at, 4, snap);
    kopia.on("GET", "/api/v1/snapshots", FakeReply::json(answer, 404));
    auto reply = req("GET", snapshots_of(kWeb1, "WEB1"), viewer);
    EXPECT_EQ(reply.status, c.status) << c.answer;
    EXPECT_TRUE(reply.body.starts_with(c.expected)) << c.answer << " -> " << reply.body;
  }
  EXPECT_EQ(kopia.requests().back().query, "host=WEB1&userName=root&path=%2Fhome%2Fa%20b");

  // The source must be the server's own for anybody but a global administrator; nothing is asked.
  const auto asked = kopia.requests().size();
  EXPECT_EQ(req("GET", snapshots_of(kWeb1, "web1-old"), viewer).body, "Server not found");
  EXPECT_EQ(req("GET", snapshots_of(kDb1, "db1"), viewer).body, "Server not found");
  EXPECT_EQ(kopia.requests().size(), asked);
  EXPECT_EQ(req("GET", snapshots_of(kMissing, "anything"), admin).status, 502);  // asked, answer empty
  auto no_user = req("GET", std::string("/api/v1/servers/") + kWeb1 + "/kopia/snapshots?host=web1&path=x", viewer);
  EXPECT_EQ(no_user.status, 400);
  EXPECT_NE(no_user.body.find("missing field `userName`"), std::string::npos) << no_user.body;
}

TEST_F(Kopia, BackupStartNeedsAnEditorAndRelaysKopiasAnswer) {
  kopia.on("POST", "/api/v1/sources/upload", FakeReply::json(R"({"sources":{"z":1,"a":true},"error":"denied"})", 403));
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});
  auto editor = add_member(*server, "editor", {{kOrgA, "editor", {{"server", kWeb1}}}});
  const std::string backup = std::string("/api/v1/servers/") + kWeb1 + "/kopia/backup";
  auto body = [&](const std::string& host) {
    return R"({"host":")" + host + R"(","userName":"root","path":"/a \"b\"","kopiaServerId":")" + kopia_id + "\"}";
  };

  EXPECT_EQ(req("POST", backup, viewer, body("web1")).body, "Edit not allowed");
  EXPECT_EQ(req("POST", backup, editor, R"({"host":"web1","username":"root","path":"/","kopiaServerId":")" + kopia_id +
                                            "\"}").status,
            422);
  EXPECT_EQ(req("POST", backup, editor, body("db1")).body, "Server not found");
  auto started = req("POST", backup, editor, body("web1"));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"error":"denied","sources":{"a":true,"z":1}})");
  auto sent = kopia.requests().back();
  EXPECT_EQ(sent.body, R"({"host":"web1","userName":"root","path":"/a \"b\""})");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  kopia.on("POST", "/api/v1/sources/upload", FakeReply::text("", 500));
  auto empty = req("POST", backup, admin, body("anything"));
  EXPECT_EQ(empty.status, 502);
  EXPECT_TRUE(empty.body.starts_with("Failed to parse Kopia response: ")) << empty.body;
  sql(url, "UPDATE kopia_servers SET password = 'enc:v1:00:00'");
  EXPECT_TRUE(req("POST", backup, admin, body("web1")).body.starts_with("decrypt: "));
}

TEST_F(Kopia, AKopiaServerThatNeverAnswersIsGivenUpAfterFifteenSeconds) {
  FakeReply slow = FakeReply::json("{}");
  slow.delay = kopia::kKopiaTimeout + std::chrono::seconds(3);
  kopia.on("GET", "/api/v1/repo/status", slow);
  auto tested = bj::parse(req("POST", "/api/v1/kopia/servers/" + kopia_id + "/test", admin).body);
  EXPECT_FALSE(tested.at("success").as_bool());
  EXPECT_TRUE(std::string(tested.at("error").as_string()).starts_with("Kopia request failed: ")) << tested;
}

}  // namespace kopia_kopia_test
}  // namespace quorindale::test
