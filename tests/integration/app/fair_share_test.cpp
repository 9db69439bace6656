// Work nobody waits for is not done, and no client takes more than its share, through the whole
// API: HTTP/2 streams reset before their handlers run leave nothing on PostgreSQL and store no
// report, and one user's waiting requests leave the rest of the pool to another user.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "db/pool.hpp"
#include "support/accounts.hpp"
#include "support/agent_reports.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/raw_h2.hpp"
#include "support/test_server.hpp"

namespace fair_share_test {

using namespace quorindale;
using namespace quorindale::test::h2_wire;
using namespace std::chrono_literals;
using test::HttpCall;
using test::eventually;

namespace {

// A table held in ACCESS EXCLUSIVE mode by a session of the test, so that every statement on it
// waits until release().
struct TableLock {
  test::SqlSession session;
  TableLock(const std::string& url, const std::string& table) : session(url) {
    EXPECT_EQ(session.try_exec("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"), "");
  }
  void release() { EXPECT_EQ(session.try_exec("COMMIT"), ""); }
};

// The tag list's select and a report's insert of its metrics row: statements of the requests under
// test only (the engines read the server list, never the tags).
constexpr const char* kListTags = "%FROM tags t%";
constexpr const char* kInsertMetrics = "INSERT INTO \"metrics\" %";

// The server's statements running (or waiting for a lock) whose text is like `pattern`.
int statements_like(const std::string& url, const std::string& pattern) {
  auto n = test::sql(url, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                          "pid <> pg_backend_pid() AND state = 'active' AND query LIKE '" + pattern + "'");
  return std::stoi(n.at(0).value_or("-1"));
}

std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
  return {{"authorization", "Bearer " + token}};
}

struct World {
  std::unique_ptr<test::TestServer> server = test::TestServer::start();
  std::string url = server->database_url();
  std::string admin = server->admin_token();
  std::string other;  // another user's token
  World() {
    test::add_user(url, "bob");
    other = server->token_for("bob");
  }
  // Another user's quick view, on a connection of its own.
  int other_user_view() {
    HttpCall call{"GET", "/api/v1/auth/me", {{"Authorization", "Bearer " + other}}, {}};
    return test::http_request(server->port(), call).status;
  }
};

}  // namespace

// 400 requests of a view reading a locked table, each reset in the same write as its HEADERS: none
// of them reaches PostgreSQL or the pool's line, and a request sent after them on the same
// connection is served at once.
TEST(H2Abandoned, StreamsResetWithTheirRequestNeverReachTheDatabase) {
  World w;
  TableLock lock(w.url, "tags");
  RawH2 raw(w.server->port());
  const std::string list = request_header_block("GET", "/api/v1/tags", bearer(w.admin));
  const std::string me = request_header_block("GET", "/api/v1/auth/me", bearer(w.admin));
  std::string burst = h2_opening();
  for (std::uint32_t i = 0; i < 400; ++i) {
    burst += h2_frame(kHeaders, kEndStream | kEndHeaders, 2 * i + 1, list) + rst_stream(2 * i + 1, kCancel);
  }
  burst += h2_frame(kHeaders, kEndStream | kEndHeaders, 801, me);
  raw.send(burst);
  read_until(raw, [&](const std::vector<H2Frame>&) { return raw.statuses.contains(801); });
  EXPECT_EQ(raw.statuses[801], 200);
  // Within 2 s nothing of theirs is on the server or in line for the pool (a reset that the server
  // read only after its stream had started ends at the statement's wait, cancelled on the server),
  // and nothing appears there for a further second.
  auto none = [&] { return statements_like(w.url, kListTags) == 0 && db::status(w.server->state().db).waiting == 0; };
  ASSERT_TRUE(eventually(none, 2s));
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(none());
    std::this_thread::sleep_for(50ms);
  }
  lock.release();
}

// Agent reports whose streams were reset are never stored: reset in the same write as their
// request, or while their statements wait for a lock; a report that is not reset, sent beside
// them, is stored once the lock is released.
TEST(H2Abandoned, ReportsOfResetStreamsAreNotStored) {
  World w;
  auto reg = test::http_request(w.server->port(), HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                                           R"({"hostname":"web-1","api_key":"key-1"})"});
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string id(boost::json::parse(reg.body).at("server_id").as_string());
  // The legacy form is short: 50 of them fit the connection's first flow-control window.
  const std::string report = test::reports::kLegacy;
  const std::string head = request_header_block(
      "POST", "/api/v1/metrics",
      {{"x-api-key", "key-1"}, {"content-type", "application/json"}, {"content-length", std::to_string(report.size())}});
  auto post = [&](std::uint32_t stream) {
    return h2_frame(kHeaders, kEndHeaders, stream, head) + h2_frame(kData, kEndStream, stream, report);
  };
  auto stored = [&] {
    return test::sql(w.url, "SELECT count(*) FROM metrics WHERE server_id = '" + id + "'").at(0).value_or("?");
  };
  TableLock lock(w.url, "metrics");
  RawH2 raw(w.server->port());
  // 50 reset in the same write.
  std::string burst = h2_opening();
  for (std::uint32_t i = 0; i < 50; ++i) burst += post(2 * i + 1) + rst_stream(2 * i + 1, kCancel);
  burst += h2_frame(kPing, 0, 0, "12345678");
  raw.send(burst);
  read_until(raw, [](const std::vector<H2Frame>& f) { return find_frame(f, kPing) != nullptr; });
  // Eight more wait for the lock or for the pool, and are reset there; one more is not reset.
  burst.clear();
  for (std::uint32_t i = 0; i < 8; ++i) burst += post(101 + 2 * i);
  raw.send(burst);
  ASSERT_TRUE(eventually([&] { return statements_like(w.url, kInsertMetrics) > 0; }, 10s));
  burst.clear();
  for (std::uint32_t i = 0; i < 8; ++i) burst += rst_stream(101 + 2 * i, kCancel);
  raw.send(burst);
  ASSERT_TRUE(eventually([&] { return statements_like(w.url, kInsertMetrics) == 0; }, 10s));
  raw.send(post(201));
  ASSERT_TRUE(eventually([&] { return statements_like(w.url, kInsertMetrics) == 1; }, 10s));
  lock.release();
  read_until(raw, [&](const std::vector<H2Frame>&) { return raw.statuses.contains(201); });
  EXPECT_EQ(raw.statuses[201], 200);
  EXPECT_EQ(stored(), "1");
}

// One user with 80 waiting HTTP/2 streams (10 connections of 8 handlers), or 60 waiting HTTP/1.1
// requests, holds a quarter of the pool (2 of the test server's 10 connections); another user's
// view is answered while they still wait.
TEST(PoolShare, OneUsersWaitingRequestsLeaveThePoolToAnother) {
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    World w;
    TableLock lock(w.url, "tags");
    std::vector<std::unique_ptr<RawH2>> streams;
    std::vector<std::unique_ptr<test::HttpConnection>> requests;
    std::size_t waiting = 0;
    if (h2) {
      const std::string list = request_header_block("GET", "/api/v1/tags", bearer(w.admin));
      for (int c = 0; c < 10; ++c) {
        auto& raw = streams.emplace_back(std::make_unique<RawH2>(w.server->port()));
        std::string burst = h2_opening();
        for (std::uint32_t i = 0; i < 8; ++i) burst += h2_frame(kHeaders, kEndStream | kEndHeaders, 2 * i + 1, list);
        raw->send(burst);
      }
      waiting = 80;
    } else {
      for (int c = 0; c < 60; ++c) {
        auto& conn = requests.emplace_back(std::make_unique<test::HttpConnection>(w.server->port()));
        conn->send_raw("GET /api/v1/tags HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + w.admin + "\r\n\r\n");
      }
      waiting = 60;
    }
    // Its share runs into the lock; the rest wait in line for the pool.
    ASSERT_TRUE(eventually([&] {
      return statements_like(w.url, kListTags) == 2 && db::status(w.server->state().db).waiting == waiting - 2;
    }, 10s));
    EXPECT_EQ(w.other_user_view(), 200);
    // They were still held when the answer came.
    EXPECT_EQ(statements_like(w.url, kListTags), 2);
    lock.release();
    // Each is answered: 200, or 500 where a loaded machine kept it past the pool's time-out.
    auto answered = [](int status) { return status == 200 || status == 500; };
    if (h2) {
      for (auto& raw : streams) {
        read_until(*raw, [&](const std::vector<H2Frame>&) { return raw->statuses.size() == 8; });
        EXPECT_EQ(raw->statuses.size(), 8u);
        for (const auto& [stream, status] : raw->statuses) EXPECT_TRUE(answered(status)) << stream << ": " << status;
      }
    } else {
      for (auto& conn : requests) {
        const int status = conn->read_reply().status;
        EXPECT_TRUE(answered(status)) << status;
      }
    }
  }
}

// Anonymous requests count as their client's address, and an IPv6 client as its /64: 60 logins
// from 60 addresses of one /64 (behind a trusted proxy) hold the users table's lock with one
// share of the pool, 2 of its 10 connections, and wait in one line for the rest.
TEST(PoolShare, AnonymousClientsOfOneIpv6PrefixShareOneShare) {
  auto cfg = test::test_config();
  cfg.server.trusted_proxies = {"127.0.0.1"};
  auto server = test::TestServer::start(cfg);
  const std::string url = server->database_url();
  TableLock lock(url, "users");
  std::vector<std::unique_ptr<test::HttpConnection>> requests;
  for (int c = 0; c < 60; ++c) {
    const std::string body = R"({"username":"nobody-)" + std::to_string(c) + R"(","password":"x"})";
    auto& conn = requests.emplace_back(std::make_unique<test::HttpConnection>(server->port()));
    conn->send_raw("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 2001:db8:1:2::" +
                   std::to_string(c + 1) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  ASSERT_TRUE(eventually([&] {
    return statements_like(url, "%FROM \"users\"%") == 2 && db::status(server->state().db).waiting == 58;
  }, 10s)) << statements_like(url, "%FROM \"users\"%") << " running, " << db::status(server->state().db).waiting
           << " waiting";
  lock.release();
  for (auto& conn : requests) {
    const int status = conn->read_reply().status;
    // 500: kept past the pool's time-out; 429: past the logins an address may have in progress.
    EXPECT_TRUE(status == 401 || status == 429 || status == 500) << status;
  }
}

}  // namespace fair_share_test
