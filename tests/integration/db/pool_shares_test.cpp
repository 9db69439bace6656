// The pool's shares seen from the network, on the whole API and a real PostgreSQL: with the servers
// table locked, a flood of requests that wait on it (five users asking for far more than their
// share, or one address sending made-up agent keys) leaves another user's requests their place.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "state/app_state.hpp"
#include "support/http_client.hpp"
#include "support/members.hpp"
#include "support/poll.hpp"
#include "support/raw_h2.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace pool_shares_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `LOCK TABLE servers IN ACCESS EXCLUSIVE MODE` in a transaction held open on a connection of its
// own, until destroyed: every statement that reads the servers table waits meanwhile.
class ServersLock {
 public:
  explicit ServersLock(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    for (const char* sql : {"BEGIN", "LOCK TABLE servers IN ACCESS EXCLUSIVE MODE"}) {
      PGresult* r = PQexec(conn_, sql);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) throw std::runtime_error(std::string(sql) + ": " + PQerrorMessage(conn_));
    }
  }
  ~ServersLock() {
    PQclear(PQexec(conn_, "ROLLBACK"));
    PQfinish(conn_);
  }
  ServersLock(const ServersLock&) = delete;
  ServersLock& operator=(const ServersLock&) = delete;

 private:
  PGconn* conn_;
};

// Requests sent at once, each on a thread of its own, answered whenever the server answers them.
class Flood {
 public:
  void send(std::function<HttpReply()> call) {
    threads_.emplace_back([this, call = std::move(call)] {
      try {
        call();
      } catch (const std::exception&) {
      }
      ++answered_;
    });
  }
  int answered() const { return answered_; }
  ~Flood() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

struct World {
  std::unique_ptr<TestServer> server;
  std::string other;  // the token of a user outside the flood

  World() {
    auto config = test_config();
    config.database.max_connections = 50;
    server = TestServer::start(config);
    other = add_member(*server, "other", {}, true);
  }
  db::PoolStatus pool() { return db::status(server->state().db); }

  // The other user's GET /api/v1/auth/me from `source`, and how long it took.
  std::pair<int, Clock::duration> me(const std::string& source) {
    auto started = Clock::now();
    auto reply = http_request_from(source, server->port(),
                                   HttpCall{"GET", "/api/v1/auth/me", {{"Authorization", "Bearer " + other}}, {}});
    return {reply.status, Clock::now() - started};
  }
};

// Well short of the pool's 10 s wait, which a request left without a place would sit out; on a
// loaded 2-core machine a free place still takes a second or two to reach with 100 requests beside.
constexpr auto kAnswerWithin = scaled(5000ms);

TEST(DbPoolShares, AnotherUserIsAnsweredWhileFiveUsersWaitOnALockedTable) {
  World w;
  std::vector<std::string> tokens;
  for (int u = 0; u < 5; ++u) tokens.push_back(add_member(*w.server, "flood" + std::to_string(u), {}, true));
  // Before the flood: the other user's token and memberships are read once, as after it.
  ASSERT_EQ(w.me("127.0.0.1").first, 200);
  Flood flood;  // answered once the lock is gone
  {
    ServersLock lock(w.server->database_url());
    for (const auto& token : tokens) {
      for (int i = 0; i < 12; ++i) {
        flood.send([&w, token] { return api_call(w.server->port(), "GET", "/api/v1/servers", token); });
      }
    }
    // The flood holds every place it may and waits for more: all five at their share, or up to
    // the reserve.
    ASSERT_TRUE(eventually([&] { return w.pool().waiting >= 10 && w.pool().open >= 45; }, scaled(20s)))
        << w.pool().open << " open, " << w.pool().waiting << " waiting";
    auto [status, took] = w.me("127.0.0.1");
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, kAnswerWithin);
  }
  EXPECT_EQ(w.me("127.0.0.1").first, 200);
}

// Keys that name no server earn no principal of their own: all 100 count for the one address that
// sent them, which holds one share; a user at another address is answered at once.
TEST(DbPoolShares, AnotherUserIsAnsweredWhileOneAddressWaitsWithMadeUpAgentKeys) {
  World w;
  ASSERT_EQ(w.me("127.0.0.2").first, 200);
  Flood flood;  // answered once the lock is gone
  {
    ServersLock lock(w.server->database_url());
    for (int i = 0; i < 100; ++i) {
      flood.send([&w, i] {
        return http_request(w.server->port(), HttpCall{"GET", "/api/v1/commands",
                                                       {{"X-API-Key", "made-up-key-" + std::to_string(i)}}, {}});
      });
    }
    ASSERT_TRUE(eventually([&] { return w.pool().waiting >= 40; }, scaled(20s)))
        << w.pool().open << " open, " << w.pool().waiting << " waiting";
    // One address's share of 50: the flood waits with the rest of the pool left free.
    EXPECT_LE(w.pool().open - w.pool().idle, 12u);
    auto [status, took] = w.me("127.0.0.2");
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, kAnswerWithin);
  }
  EXPECT_EQ(w.me("127.0.0.2").first, 200);
}

// One user (the admin) abuses HTTP/2 in one write per connection (50 requests and their resets,
// one read, the connection reset, over and over) while every core is kept busy beside the server:
// another user's HTTP/1.1 reads, from the same address (their tokens' checks share its turns with
// the abuser's), are all answered, none with a 5xx.
TEST(DbPoolShares, OneUsersHttp2AbuseLeavesAnotherUsersAnswersWhole) {
  using namespace h2_wire;
  World w;
  const std::string admin = w.server->admin_token();
  const auto until = Clock::now() + 8s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    threads.emplace_back([&] {
      for (volatile std::uint64_t n = 0; !stop.load(std::memory_order_relaxed);) n = n + 1;
    });
  }
  const std::string block = request_header_block("GET", "/api/v1/servers", {{"authorization", "Bearer " + admin}});
  std::atomic<int> abusive_writes{0};
  for (int a = 0; a < 12; ++a) {
    threads.emplace_back([&] {
      while (!stop) {
        try {
          RawH2 raw(w.server->port());
          std::string burst = h2_opening();
          for (std::uint32_t i = 0; i < 50; ++i) {
            burst += h2_frame(kHeaders, kEndStream | kEndHeaders, 2 * i + 1, block) + rst_stream(2 * i + 1, kCancel);
          }
          raw.send(burst);
          std::vector<H2Frame> frames;
          raw.read_once(frames);
          raw.reset();
          ++abusive_writes;
        } catch (const std::exception&) {
        }
      }
    });
  }
  std::atomic<int> ok{0}, failed{0}, missing{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      while (Clock::now() < until) {
        try {
          auto reply = http_request(w.server->port(),
                                    HttpCall{"GET", "/api/v1/servers", {{"Authorization", "Bearer " + w.other}}, {}});
          ++(reply.status == 200 ? ok : failed);
        } catch (const std::exception&) {
          ++missing;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(abusive_writes.load(), 100);
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace pool_shares_test
}  // namespace quorindale::test
