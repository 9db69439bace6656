// The pool's shares seen from the network, on the whole API and a real PostgreSQL: with a table
// locked, a flood of requests that wait on it (users asking for the whole pool between them, many
// self-registered agents, or one address sending made-up agent keys) leaves another user's
// requests their place, within the lock bound of request work; and a request that finds no
// connection in time is answered 503, whatever its route.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "core/principal.hpp"
#include "db/pool.hpp"
#include "servers/agent_keys.hpp"
#include "state/app_state.hpp"
#include "support/agent_reports.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/members.hpp"
#include "support/poll.hpp"
#include "support/raw_h2.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace pool_shares_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// `LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE` in a transaction held open on a connection of its
// own, until destroyed: every statement that reads the table waits meanwhile.
class TableLock {
 public:
  TableLock(const std::string& url, const std::string& table) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    for (std::string sql : {std::string("BEGIN"), "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"}) {
      PGresult* r = PQexec(conn_, sql.c_str());
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) throw std::runtime_error(sql + ": " + PQerrorMessage(conn_));
    }
  }
  ~TableLock() {
    PQclear(PQexec(conn_, "ROLLBACK"));
    PQfinish(conn_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  PGconn* conn_;
};

// Requests sent at once, each on a thread of its own, answered whenever the server answers them.
class Flood {
 public:
  void send(std::function<HttpReply()> call) {
    threads_.emplace_back([this, call = std::move(call)] {
      int status = 0;
      try {
        auto reply = call();
        status = reply.status;
        if (status == 503 && reply.header("Retry-After").value_or("").empty()) status = -503;
      } catch (const std::exception&) {
      }
      {
        std::lock_guard lock(mu_);
        ++statuses_[status];
      }
      ++answered_;
    });
  }
  int answered() const { return answered_; }
  // How many answers had each status once every request was answered (0: none came, -503: a 503
  // without Retry-After).
  std::map<int, int> statuses() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return statuses_;
  }
  ~Flood() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<int, int> statuses_;
};

struct World {
  std::unique_ptr<TestServer> server;
  std::string other;  // the token of a user outside the flood

  explicit World(std::uint32_t connections = 50) {
    auto config = test_config();
    config.database.max_connections = connections;
    server = TestServer::start(config);
    other = add_member(*server, "other", {}, true);
  }
  db::PoolStatus pool() { return db::status(server->state().db); }
  // The statements of the server's pool that wait for a lock: those of its own database, since
  // the other tests of the suite flood tables of theirs on the same PostgreSQL at the same time.
  int waiting_on_locks() {
    auto n = sql(server->database_url(),
                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND backend_type = 'client backend' "
                 "AND datname = current_database()");
    return std::stoi(n.at(0).value_or("0"));
  }

  // The other user's GET /api/v1/auth/me from `source`, and how long it took.
  std::pair<int, Clock::duration> me(const std::string& source) {
    auto started = Clock::now();
    auto reply = http_request_from(source, server->port(),
                                   HttpCall{"GET", "/api/v1/auth/me", {{"Authorization", "Bearer " + other}}, {}});
    return {reply.status, Clock::now() - started};
  }
};

// A request held up by a lock gives its connection back at the lock bound of request work; the
// task next in line is then served at once, but a loaded 2-core machine takes a second or two more
// with 50 requests failing beside it.
constexpr auto kAnswerWithin = db::PoolOptions{}.request_lock_timeout + scaled(2000ms);
// A principal holding nothing gets a place within 100 ms even when every place is held by work
// that waits on a lock (the pool cuts the newest work of the principal above its share); its
// request is answered within 2 s, on a loaded machine too.
constexpr auto kPromised = scaled(2000ms);

// Samples the other user's /auth/me every 0.5 s for `span`: each answer 200 within the promise.
void me_answers_within_the_promise(World& w, const std::string& source, Clock::duration span) {
  const auto until = Clock::now() + span;
  int rounds = 0;
  while (Clock::now() < until) {
    const auto next = Clock::now() + 500ms;
    auto [status, took] = w.me(source);
    EXPECT_EQ(status, 200) << "round " << rounds;
    EXPECT_LT(took, kPromised) << "round " << rounds << ": "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ++rounds;
    std::this_thread::sleep_until(next);
  }
}

// The requests that the lock bound or a cut ended were busy, not failed: 503 with Retry-After,
// never 500.
void only_200_or_503(Flood& flood) {
  const auto statuses = flood.statuses();
  std::string seen;
  for (const auto& [status, n] : statuses) seen += std::to_string(n) + " x " + std::to_string(status) + "; ";
  EXPECT_GT(statuses.count(503), 0u) << seen;
  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 200 || status == 503) << n << " answered " << status;
}

// 5 users send 12 requests each, all waiting on the locked servers table: between them they hold
// every connection of the pool, and 10 more wait in line. Another user's /auth/me, every 0.5 s
// while the lock holds (past the lock bound, which frees the places and lets the next requests in
// to wait again), is answered 200 within 2 s each time: when nothing frees, the pool cuts the
// newest request of a user above its share to make room, answered 503.
TEST(DbPoolShares, AnotherUserIsAnsweredWhileUsersHoldingThePoolWaitOnALockedTable) {
  World w;
  std::vector<std::string> tokens;
  for (int u = 0; u < 5; ++u) tokens.push_back(add_member(*w.server, "flood" + std::to_string(u), {}, true));
  ASSERT_EQ(w.me("127.0.0.1").first, 200);
  ScopedLogCapture http_log("quorindale_server::http");
  Flood flood;  // answered once the lock bound has passed, or cut
  {
    TableLock lock(w.server->database_url(), "servers");
    for (int u = 0; u < 5; ++u) {
      for (int i = 0; i < 12; ++i) {
        flood.send([&w, token = tokens[u]] { return api_call(w.server->port(), "GET", "/api/v1/servers", token); });
      }
    }
    // Settled: every connection held by a statement that waits on the lock, the rest in line.
    ASSERT_TRUE(eventually([&] { return w.waiting_on_locks() == 50; }, scaled(20s)))
        << w.waiting_on_locks() << " on the lock, " << w.pool().waiting << " waiting, " << flood.answered()
        << " answered already";
    me_answers_within_the_promise(w, "127.0.0.1", 6s);
  }
  EXPECT_EQ(w.me("127.0.0.1").first, 200);
  only_200_or_503(flood);
  // Each cut request was logged as what its client was told.
  const auto answers = http_log->messages();
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                          [](const std::string& m) { return m.find("Status code: 500") != std::string::npos; }),
            0);
}

// 60 agents registered (from three addresses, within the registration limit of each) and known,
// each with a command poll waiting on the locked commands table: 60 principals of one request each
// hold the whole pool and 10 wait, and another user is still answered within 2 s each time.
TEST(DbPoolShares, AnotherUserIsAnsweredWhileSixtySelfRegisteredAgentsWaitOnALockedTable) {
  World w;
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) {
    std::string key = "agent-key-" + std::to_string(i);
    auto reply = http_request_from("127.0.0." + std::to_string(10 + i / 20), w.server->port(),
                                   HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                            R"({"hostname":"agent-)" + std::to_string(i) + R"(","api_key":")" + key + R"("})"});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The first poll puts the key in the key cache: from then on the agent is its own principal.
    ASSERT_EQ(http_request(w.server->port(), HttpCall{"GET", "/api/v1/commands", {{"X-API-Key", key}}, {}}).status, 200);
    keys.push_back(key);
  }
  ASSERT_EQ(w.me("127.0.0.2").first, 200);
  Flood flood;
  {
    TableLock lock(w.server->database_url(), "commands");
    for (const auto& key : keys) {
      flood.send([&w, key] {
        return http_request(w.server->port(), HttpCall{"GET", "/api/v1/commands", {{"X-API-Key", key}}, {}});
      });
    }
    ASSERT_TRUE(eventually([&] { return w.waiting_on_locks() == 50; }, scaled(20s)))
        << w.waiting_on_locks() << " on the lock, " << w.pool().waiting << " waiting, " << flood.answered()
        << " answered already";
    me_answers_within_the_promise(w, "127.0.0.2", 3s);
  }
}

// The sizes of the floods below: small enough for a loaded 2-core machine; QUORINDALE_LONG_FLOODS
// set gives them the sizes of the figures in the README (1,000 registrations, 10,000 made-up agent
// keys, a herd of 5,000 requests).
int flood_size(int usual, int long_run) { return std::getenv("QUORINDALE_LONG_FLOODS") ? long_run : usual; }

// Anonymous agent registrations from hundreds of addresses, all waiting on the locked servers
// table, hold the addresses' part of the pool and wait in line (each address its own principal):
// another user's /auth/me every 0.5 s is answered 200 within 2 s each time.
TEST(DbPoolShares, AnotherUserIsAnsweredWhileHundredsOfAddressesRegisterOnALockedTable) {
  World w;
  ASSERT_EQ(w.me("127.0.0.2").first, 200);
  const int addresses = flood_size(300, 1000);
  Flood flood;
  {
    TableLock lock(w.server->database_url(), "servers");
    for (int i = 0; i < addresses; ++i) {
      flood.send([&w, i] {
        const std::string n = std::to_string(i);
        return http_request_from("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), w.server->port(),
                                 HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                          R"({"hostname":"r-)" + n + R"(","api_key":"registered-)" + n + "\"}"});
      });
    }
    ASSERT_TRUE(eventually([&] { return w.waiting_on_locks() >= 40; }, scaled(20s))) << w.waiting_on_locks();
    me_answers_within_the_promise(w, "127.0.0.2", 5s);
  }
  only_200_or_503(flood);
}

// Requests written at once from a child process, each on a connection of its own from its own
// source address, with no thread per request: thousands of them would hold a socket at each end
// in this one process (and a thread's client its own io_context's descriptors besides), more than
// the open files allowed. The child is forked from a process with threads, so it makes only system
// calls on memory prepared before the fork, and copies each answer's first bytes into memory
// shared with this process, which reads them once the child has ended.
class ChildFlood {
 public:
  static constexpr std::size_t kKept = 512;  // of each answer: its status line and headers
  struct Sent {
    std::string source;
    std::string bytes;
  };

  // The bytes of `call` from `source`, the connection closed after its answer.
  static Sent request(std::string source, const HttpCall& call) {
    std::string bytes = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : call.headers) bytes += name + ": " + value + "\r\n";
    bytes += "Content-Length: " + std::to_string(call.body.size()) + "\r\nConnection: close\r\n\r\n" + call.body;
    return {std::move(source), std::move(bytes)};
  }

  ChildFlood(std::uint16_t port, const std::vector<Sent>& sent) : n_(sent.size()) {
    shared_ = static_cast<Answer*>(
        ::mmap(nullptr, n_ * sizeof(Answer), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    written_ = static_cast<std::atomic<std::size_t>*>(
        ::mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared_ == MAP_FAILED || written_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    new (written_) std::atomic<std::size_t>(0);
    std::vector<sockaddr_in> from(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      from[i].sin_family = AF_INET;
      ::inet_pton(AF_INET, sent[i].source.c_str(), &from[i].sin_addr);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::vector<pollfd> polls(n_);
    std::vector<std::size_t> written(n_, 0);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The server's sockets and polling descriptors, inherited: closed, so that none outlives
      // its close in the server (which leaves its epoll registration to the close).
      ::close_range(3, ~0U, 0);
      for (std::size_t i = 0; i < n_; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&from[i]), sizeof from[i]) != 0 ||
                        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))) {
          ::close(fd);
          fd = -1;
        }
        polls[i] = pollfd{fd, POLLOUT, 0};  // a negative descriptor is skipped by poll: no answer
      }
      timespec start{}, now{};
      ::clock_gettime(CLOCK_MONOTONIC, &start);
      for (std::size_t open = n_;;) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (open == 0 || now.tv_sec - start.tv_sec > 120) break;
        if (::poll(polls.data(), n_, 1000) < 0 && errno != EINTR) break;
        open = 0;
        for (std::size_t i = 0; i < n_; ++i) {
          pollfd& p = polls[i];
          if (p.fd < 0) continue;
          bool done = false;
          if (p.revents & POLLOUT) {
            const std::string& bytes = sent[i].bytes;
            // A server that closed first must not end the child with SIGPIPE.
            ssize_t w = ::send(p.fd, bytes.data() + written[i], bytes.size() - written[i], MSG_NOSIGNAL);
            if (w > 0) written[i] += static_cast<std::size_t>(w);
            if (written[i] == bytes.size()) {
              p.events = POLLIN;
              written_->fetch_add(1);
            }
            done = w < 0 && errno != EAGAIN;
          } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            Answer& a = shared_[i];
            ssize_t r = a.size < kKept ? ::read(p.fd, a.bytes + a.size, kKept - a.size) : 0;
            if (r > 0) a.size += static_cast<std::size_t>(r);
            done = r == 0 || (r < 0 && errno != EAGAIN) || a.size == kKept;
          }
          if (done) {
            ::close(p.fd);
            p.fd = -1;
          } else {
            ++open;
          }
        }
      }
      ::_exit(0);
    }
  }
  ~ChildFlood() {
    wait();
    ::munmap(shared_, n_ * sizeof(Answer));
    ::munmap(written_, sizeof(std::atomic<std::size_t>));
  }
  ChildFlood(const ChildFlood&) = delete;
  ChildFlood& operator=(const ChildFlood&) = delete;

  // The requests written whole so far.
  std::size_t written() const { return written_->load(); }

  // Once the child has ended, each request's status (0: no answer came, -503: a 503 without
  // Retry-After), in the order sent.
  std::vector<int> answers() {
    wait();
    std::vector<int> statuses(n_, 0);
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string head(shared_[i].bytes, shared_[i].size);
      int& status = statuses[i];
      status = head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
      if (status == 503 && head.find("\r\nretry-after:") == std::string::npos &&
          head.find("\r\nRetry-After:") == std::string::npos) {
        status = -503;
      }
    }
    return statuses;
  }
  // How many answers had each status.
  std::map<int, int> statuses() {
    std::map<int, int> seen;
    for (int status : answers()) ++seen[status];
    return seen;
  }

 private:
  struct Answer {
    std::size_t size;
    char bytes[kKept];
  };
  void wait() {
    while (pid_ > 0 && ::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  std::size_t n_;
  Answer* shared_ = nullptr;
  std::atomic<std::size_t>* written_ = nullptr;
  pid_t pid_ = 0;
};

// Made-up agent keys posting reports by the thousand, from many addresses, while the servers
// table is locked, then one agent whose key is real but not in the cache: its report is answered
// within the request's deadline (503 with Retry-After, as the table stays locked), never later.
TEST(DbPoolShares, AValidAgentBehindThousandsOfMadeUpKeysIsAnsweredWithinItsDeadline) {
  World w;
  auto reply = http_request_from("127.0.4.1", w.server->port(),
                                 HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                          R"({"hostname":"real","api_key":"real-agent-key"})"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  w.server->state().agent_key_cache->remove_if([](const auto&) { return true; });
  const int keys = flood_size(2000, 10000);
  std::vector<ChildFlood::Sent> sent;
  for (int i = 0; i < keys; ++i) {
    sent.push_back(ChildFlood::request("127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                       HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", "made-up-" + std::to_string(i)}},
                                                reports::report("x", "2025-03-01T12:00:00Z", "{}")}));
  }
  TableLock lock(w.server->database_url(), "servers");
  ChildFlood flood(w.server->port(), sent);
  // Every made-up key is on its way before the valid one, and their readings wait on the lock.
  ASSERT_TRUE(eventually([&] { return flood.written() == sent.size(); }, scaled(20s))) << flood.written();
  ASSERT_TRUE(eventually([&] { return w.waiting_on_locks() >= 1; }, scaled(20s))) << w.waiting_on_locks();
  const auto started = Clock::now();
  auto real = http_request_from("127.0.4.1", w.server->port(),
                                HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", "real-agent-key"}},
                                         reports::report("real", "2025-03-01T12:00:00Z", "{}")});
  const auto took = Clock::now() - started;
  EXPECT_EQ(real.status, 503) << real.body;
  EXPECT_EQ(real.header("Retry-After").value_or(""), "5");
  // The deadline is 10 s from its arrival; the answer leaves at once then.
  EXPECT_LT(took, db::PoolOptions{}.acquire_timeout + scaled(2000ms))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::printf("%d made-up keys; the valid agent answered %d in %lld ms\n", keys, real.status,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Every made-up key was answered, and busy rather than failed: 503 with Retry-After.
  const auto statuses = flood.statuses();
  std::string seen;
  for (const auto& [status, n] : statuses) seen += std::to_string(n) + " x " + std::to_string(status) + "; ";
  std::printf("the made-up keys: %s\n", seen.c_str());
  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 401 || status == 503) << n << " answered " << status;
}

// A herd of mixed requests written at once while the servers table is locked: users' server
// lists, agents' first reports (their keys not in the cache), made-up keys, anonymous logins with
// wrong passwords and agent registrations, from many addresses, and users' server lists as
// HTTP/2 streams, 100 a connection. Another user's /auth/me every 0.5 s is answered 200 within 2 s
// each time, and nothing is answered 500; every stream is answered.
TEST(DbPoolShares, AnotherUserIsAnsweredBesideAHerdOfMixedRequestsOnALockedTable) {
  World w;
  std::vector<std::string> users, agents;
  for (int u = 0; u < 10; ++u) users.push_back(add_member(*w.server, "herd" + std::to_string(u), {}, true));
  for (int a = 0; a < 40; ++a) {
    const std::string key = "herd-agent-" + std::to_string(a);
    auto reply = http_request_from("127.0.5." + std::to_string(1 + a / 10), w.server->port(),
                                   HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                            R"({"hostname":"herd-)" + std::to_string(a) + R"(","api_key":")" + key + "\"}"});
    ASSERT_EQ(reply.status, 200) << reply.body;
    agents.push_back(key);
  }
  w.server->state().agent_key_cache->remove_if([](const auto&) { return true; });
  ASSERT_EQ(w.me("127.0.0.2").first, 200);
  const int herd = flood_size(1000, 5000);
  std::vector<ChildFlood::Sent> sent;
  for (int i = 0; i < herd; ++i) {
    const std::string source = "127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const std::string n = std::to_string(i);
    HttpCall call;
    switch (i % 5) {
      case 0: call = HttpCall{"GET", "/api/v1/servers", {{"Authorization", "Bearer " + users[i % users.size()]}}, {}}; break;
      case 1:
        call = HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", agents[i % agents.size()]}},
                        reports::report("herd-" + std::to_string(i % agents.size()), "2025-03-01T12:00:00Z", "{}")};
        break;
      case 2: call = HttpCall{"GET", "/api/v1/commands", {{"X-API-Key", "made-up-herd-" + n}}, {}}; break;
      case 3:
        call = HttpCall{"POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                        R"({"username":"nobody-)" + n + R"(","password":"wrong"})"};
        break;
      default:
        call = HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                        R"({"hostname":"h-)" + n + R"(","api_key":"herd-new-)" + n + "\"}"};
        break;
    }
    sent.push_back(ChildFlood::request(source, call));
  }
  std::optional<ChildFlood> flood;
  std::mutex h2_mu;
  std::map<int, int> h2_statuses;
  int h2_unanswered = 0;
  std::vector<std::thread> h2;
  const int streams = herd / 10;
  {
    TableLock lock(w.server->database_url(), "servers");
    flood.emplace(w.server->port(), sent);
    for (int c = 0; c * 100 < streams; ++c) {
      h2.emplace_back([&, c] {
        using namespace h2_wire;
        const int n = std::min(100, streams - c * 100);
        int answered = 0;
        std::map<int, int> seen;
        try {
          RawH2 raw(w.server->port());
          std::string burst = h2_opening();
          for (int i = 0; i < n; ++i) {
            const auto& token = users[static_cast<std::size_t>(c * 100 + i) % users.size()];
            burst += h2_frame(kHeaders, kEndStream | kEndHeaders, static_cast<std::uint32_t>(2 * i + 1),
                              request_header_block("GET", "/api/v1/servers", {{"authorization", "Bearer " + token}}));
          }
          raw.send(burst);
          read_until(raw, [&](const std::vector<H2Frame>&) { return raw.statuses.size() >= static_cast<std::size_t>(n); });
          for (const auto& [stream, status] : raw.statuses) ++seen[status];
          answered = static_cast<int>(raw.statuses.size());
        } catch (const std::exception&) {
        }
        std::lock_guard guard(h2_mu);
        for (const auto& [status, count] : seen) h2_statuses[status] += count;
        h2_unanswered += n - answered;
      });
    }
    me_answers_within_the_promise(w, "127.0.0.2", 6s);
  }
  for (auto& t : h2) t.join();
  const auto answers = flood->answers();
  std::map<int, int> statuses;
  std::map<int, std::map<int, int>> kinds;  // kind of request -> status -> how many
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ++statuses[answers[i]];
    ++kinds[static_cast<int>(i % 5)][answers[i]];
  }
  std::string seen, h2_seen;
  for (const auto& [status, n] : statuses) seen += std::to_string(n) + " x " + std::to_string(status) + "; ";
  for (const auto& [status, n] : h2_statuses) h2_seen += std::to_string(n) + " x " + std::to_string(status) + "; ";
  EXPECT_EQ(statuses.count(500), 0u) << seen;
  EXPECT_EQ(statuses.count(-503), 0u) << seen;  // a 503 without Retry-After
  EXPECT_EQ(statuses.count(0), 0u) << seen;     // a request never answered
  EXPECT_EQ(h2_statuses.count(500), 0u) << h2_seen;
  EXPECT_EQ(h2_unanswered, 0) << h2_seen;
  std::printf("the herd: %s\n", seen.c_str());
  std::printf("its HTTP/2 streams: %s%d unanswered\n", h2_seen.c_str(), h2_unanswered);
  for (const auto& [kind, by_status] : kinds) {
    for (const auto& [status, n] : by_status) std::printf("  kind %d of 5: %d x %d\n", kind, n, status);
  }
}

// A thousand users, each with five requests waiting on the locked servers table (each request's
// first statements, its user and memberships, go through; the next waits on the lock): far more
// principals than places, each owed its turn. Another user, whose requests went through before,
// is answered 200 within 2 s every 0.5 s: room is made first for principals whose last request
// went through, and a user cut keeps its older requests but waits behind the others for room.
TEST(DbPoolShares, AnotherUserIsAnsweredBesideHundredsOfUsersWaitingOnALockedTable) {
  World w;
  // Under a sanitizer the server reads and answers ten times slower: 300 users then (the same
  // herd at a third of the size), or the herd's own requests pass their deadlines before any of
  // them reaches the lock.
  const int users = kTimeScale > 1 ? 300 : flood_size(1000, 3000);
  std::vector<ChildFlood::Sent> sent;
  for (int u = 0; u < users; ++u) {
    const auto token = add_member(*w.server, "crowd" + std::to_string(u), {}, true);
    for (int i = 0; i < 5; ++i) {
      sent.push_back(ChildFlood::request("127.4." + std::to_string(u / 250) + "." + std::to_string(u % 250 + 1),
                                         HttpCall{"GET", "/api/v1/servers", {{"Authorization", "Bearer " + token}}, {}}));
    }
  }
  // The other user's request went through on a connection kept open and idle for the whole herd,
  // as a browser keeps one: its end is told as its answer is written, not when that connection's
  // next request would come.
  HttpConnection kept(w.server->port(), "127.0.0.1", "127.0.0.2");
  ASSERT_EQ(kept.request(HttpCall{"GET", "/api/v1/auth/me", {{"Authorization", "Bearer " + w.other}}, {}}).status, 200);
  std::optional<ChildFlood> flood;
  {
    TableLock lock(w.server->database_url(), "servers");
    flood.emplace(w.server->port(), sent);
    ASSERT_TRUE(eventually([&] { return flood->written() == sent.size(); }, scaled(20s))) << flood->written();
    ASSERT_TRUE(eventually([&] { return w.waiting_on_locks() >= 40; }, scaled(20s)))
        << w.waiting_on_locks() << " on the lock; pool: " << w.pool().open << " open, " << w.pool().idle << " idle, "
        << w.pool().waiting << " waiting";
    me_answers_within_the_promise(w, "127.0.0.2", 6s);
  }
  const auto statuses = flood->statuses();
  std::string seen;
  for (const auto& [status, n] : statuses) seen += std::to_string(n) + " x " + std::to_string(status) + "; ";
  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 200 || status == 503) << n << " answered " << status << ": " << seen;
  std::printf("%d users' requests: %s\n", users, seen.c_str());
}

// Keys that name no server earn no principal of their own, and keys not in the cache are read
// together: 100 made-up keys from one address, while the servers table is locked, wait behind one
// statement of that address, which holds one place of the pool; a user at another address is
// answered at once, and every made-up key is refused once the lock is gone.
TEST(DbPoolShares, AnotherUserIsAnsweredWhileOneAddressWaitsWithMadeUpAgentKeys) {
  World w;
  ASSERT_EQ(w.me("127.0.0.2").first, 200);
  std::atomic<int> refused{0};
  {
    Flood flood;  // answered once the lock is gone
    {
      TableLock lock(w.server->database_url(), "servers");
      for (int i = 0; i < 100; ++i) {
        flood.send([&w, &refused, i] {
          auto reply = http_request(w.server->port(), HttpCall{"GET", "/api/v1/commands",
                                                               {{"X-API-Key", "made-up-key-" + std::to_string(i)}}, {}});
          if (reply.status == 401) ++refused;
          return reply;
        });
      }
      ASSERT_TRUE(eventually([&] { return w.waiting_on_locks() >= 1; }, scaled(20s))) << w.waiting_on_locks();
      // The rest of the flood comes in meanwhile; not scaled: the lock must end well within the
      // lock bound of request work (4 s), or the one statement behind it is cancelled.
      std::this_thread::sleep_for(1000ms);
      EXPECT_EQ(w.waiting_on_locks(), 1);
      EXPECT_LE(w.pool().open - w.pool().idle, 2u);
      EXPECT_EQ(flood.answered(), 0);
      auto [status, took] = w.me("127.0.0.2");
      EXPECT_EQ(status, 200);
      EXPECT_LT(took, kAnswerWithin);
    }
  }
  EXPECT_EQ(refused, 100);
  EXPECT_EQ(w.me("127.0.0.2").first, 200);
}

// Keys not in the cache that come while one lookup runs are read together, each finding its own
// server: 40 agents' first reports, 10 made-up keys and a key that differs from a real one in
// case, all sent while the servers table is locked, wait behind one statement, then each real
// report is stored for its own server and every other key is refused.
TEST(DbPoolShares, KeysReadTogetherEachFindTheirOwnServer) {
  World w;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    // Two a client address, below the registrations an address may make.
    auto reply = http_request_from("127.0.2." + std::to_string(1 + i / 2), w.server->port(),
                                   HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                            R"({"hostname":"h)" + std::to_string(i) + R"(","api_key":"key-)" +
                                                std::to_string(i) + "\"}"});
    ASSERT_EQ(reply.status, 200) << reply.body;
    ids.push_back(std::string(boost::json::parse(reply.body).at("server_id").as_string()));
  }
  w.server->state().agent_key_cache->remove_if([](const auto&) { return true; });
  std::mutex mu;
  std::map<std::string, int> statuses;  // key -> status
  {
    Flood flood;
    {
      TableLock lock(w.server->database_url(), "servers");
      std::vector<std::string> keys;
      for (int i = 0; i < 40; ++i) keys.push_back("key-" + std::to_string(i));
      for (int i = 0; i < 10; ++i) keys.push_back("made-up-" + std::to_string(i));
      keys.push_back("KEY-1");
      for (const auto& key : keys) {
        flood.send([&w, &mu, &statuses, key] {
          const std::string host = key.starts_with("key-") ? "h" + key.substr(4) : "x";
          auto reply = http_request(w.server->port(),
                                    HttpCall{"POST", "/api/v1/metrics", {{"X-API-Key", key}},
                                             reports::report(host, "2025-03-01T12:00:00Z", "{}")});
          std::lock_guard guard(mu);
          statuses[key] = reply.status;
          return reply;
        });
      }
      ASSERT_TRUE(eventually([&] { return w.waiting_on_locks() >= 1; }, scaled(20s))) << w.waiting_on_locks();
      std::this_thread::sleep_for(1000ms);  // as above
      EXPECT_EQ(w.waiting_on_locks(), 1);
    }
  }
  ASSERT_EQ(statuses.size(), 51u);
  for (const auto& [key, status] : statuses) EXPECT_EQ(status, key.starts_with("key-") ? 200 : 401) << key;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(sql(w.server->database_url(), "SELECT count(*) FROM metrics WHERE server_id = '" + ids[i] + "'").at(0),
              std::optional<std::string>("1"))
        << i;
  }
}

// Both places of a pool of two held for as long as the test likes (the engines' one, and one user's
// share): every request waits the whole acquire time-out and finds no connection. Its answer is
// 503 "Database error" with Retry-After on every route, whatever the route answers to other
// database failures (the authentication layer's bare 500, the agent routes' own texts), and the
// log says the pool was exhausted.
TEST(DbPoolShares, ARequestThatFindsNoConnectionInTimeIsAnswered503OnEveryRoute) {
  World w(2);
  const std::string admin = w.server->admin_token();
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  w.server->run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto hog = principal::executor_for(ex, std::make_shared<principal::Cell>(principal::user_key("hog")));
    for (const auto& task_ex : {ex, hog}) {
      asio::co_spawn(
          task_ex,
          [&]() -> asio::awaitable<void> {
            auto tx = co_await db::begin(w.server->state().db);
            if (tx) ++holding;
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (!release) {
              t.expires_after(10ms);
              co_await t.async_wait(asio::use_awaitable);
            }
            if (tx) (void)co_await db::rollback(*tx);
          },
          asio::detached);
    }
    co_return 0;
  }());
  ASSERT_TRUE(eventually([&] { return holding == 2; }, scaled(20s)));
  ScopedLogCapture log("quorindale_server::db");
  ScopedLogCapture http_log("quorindale_server::http");
  const std::vector<HttpCall> calls = {
      {"GET", "/api/v1/auth/me", {{"Authorization", "Bearer " + w.other}}, {}},
      {"GET", "/api/v1/servers", {{"Authorization", "Bearer " + admin}}, {}},
      {"GET", "/api/v1/commands", {{"X-API-Key", "made-up-key"}}, {}},
      {"POST", "/api/v1/register", {{"Content-Type", "application/json"}}, R"({"hostname":"h","api_key":"k"})"},
  };
  std::vector<HttpReply> replies(calls.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      threads.emplace_back([&, i] { replies[i] = http_request(w.server->port(), calls[i]); });
    }
    for (auto& t : threads) t.join();
  }
  // The made-up key's request is answered at its own deadline in the key reader's queue; the
  // reading it waited for waits for the pool from its own start, a moment later, and logs as that
  // wait ends: the places stay held until it has.
  const auto exhausted = [&] {
    const auto messages = log->messages();
    return std::count_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.starts_with("Database pool exhausted"); });
  };
  EXPECT_TRUE(eventually([&] { return exhausted() >= static_cast<std::ptrdiff_t>(calls.size()); }, scaled(5s)))
      << exhausted();
  release = true;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(replies[i].status, 503) << calls[i].target;
    EXPECT_EQ(replies[i].body, "Database error") << calls[i].target;
    EXPECT_EQ(replies[i].header("Retry-After").value_or(""), "5") << calls[i].target;
  }
  // The log says what the clients were told.
  const auto answers = http_log->messages();
  const auto logged = [&](std::string_view status) {
    return std::count_if(answers.begin(), answers.end(),
                         [&](const std::string& m) { return m.find(status) != std::string::npos; });
  };
  EXPECT_EQ(logged("Status code: 503"), static_cast<std::ptrdiff_t>(calls.size()));
  EXPECT_EQ(logged("Status code: 500"), 0);
  ASSERT_TRUE(eventually([&] { return w.me("127.0.0.1").first == 200; }, scaled(20s)));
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
