// Logins nobody waits for cost no password check and cannot queue without end; a name under a flood
// of guesses from many addresses is checked one a second, while its owner's usual address gets in;
// behind a trusted reverse proxy the limits count the clients, not the proxy.
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/guards.hpp"
#include "core/password.hpp"
#include "core/semaphore.hpp"
#include "db/pool.hpp"
#include "support/accounts.hpp"
#include "support/database.hpp"
#include "support/held_checks.hpp"
#include "support/http_client.hpp"
#include "support/peak_memory.hpp"
#include "support/poll.hpp"
#include "support/ssh_world.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace login_limits_test {

using namespace std::chrono_literals;

std::string login_body(const std::string& name, const std::string& password) {
  return R"({"username":")" + name + R"(","password":")" + password + R"("})";
}

HttpCall login_call(const std::string& name, const std::string& password,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return HttpCall{"POST", "/api/v1/auth/login", std::move(headers), login_body(name, password)};
}

std::string raw_login(const std::string& name, const std::string& password) {
  const std::string body = login_body(name, password);
  return "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return done();
}

std::size_t count_logged(const ScopedLogCapture& log, const std::string& message) {
  std::size_t n = 0;
  for (const auto& m : log->messages()) n += m == message;
  return n;
}

TEST(LoginLimits, AbandonedLoginsAreDroppedUnhashedAndBoundedPerAddressAndInAll) {
  TestServerOptions options;
  options.adjust_state = [](AppState& s) { s.login_guards = api::build_login_guards(now_utc, 6); };
  // The thousand names below are looked up in the address's share of the pool (a quarter): with
  // the tests' pool of 10 that is two at a time, which on a loaded 2-core machine can outlast the
  // pool's wait. The limits under test do not depend on the pool's size.
  auto config = test_config();
  config.database.max_connections = 40;
  auto server = TestServer::start(config, options);
  const auto port = server->port();
  ScopedLogCapture log("quorindale_server::api::jwt_auth");
  auto& sem = password::hashing_places();

  // A thousand new names from another address, all sent at once: each checked as a real name's
  // wrong password is (four at a time from the address), or refused while the address's places
  // are taken; every one is answered before the guesses below, so that none of them takes a place
  // meanwhile.
  {
    std::vector<std::unique_ptr<HttpConnection>> sprays;
    for (int i = 0; i < 1000; ++i) {
      sprays.push_back(std::make_unique<HttpConnection>(port, "127.0.0.1", "127.0.0.9"));
      sprays.back()->send_raw(raw_login("spray-" + std::to_string(i), "x"));
    }
    for (auto& c : sprays) {
      const auto reply = c->read_reply();
      EXPECT_TRUE(reply.status == 401 || reply.status == 429) << reply.status << " " << reply.body;
    }
  }
  ASSERT_TRUE(wait_until([&] { return server->state().login_guards->password_checks.in_use() == 0; }))
      << server->state().login_guards->password_checks.in_use();
  HeldPasswordChecks hold;
  // Guesses at a real name, left the same way: four of them wait for a check, the rest are refused.
  {
    std::vector<std::unique_ptr<HttpConnection>> left;
    for (int i = 0; i < 4; ++i) {
      left.push_back(std::make_unique<HttpConnection>(port));
      left.back()->send_raw(raw_login(kTestAdminUsername, "guess"));
    }
    // Two wait for a hashing place, the account's two checks in progress; the other two wait for
    // those in the account's own queue.
    auto& guards = *server->state().login_guards;
    ASSERT_TRUE(wait_until([&] { return sem.waiting() == 2 && guards.checks_per_account.waiting() == 2; }))
        << sem.waiting() << " waiting for hashing, " << guards.checks_per_account.waiting() << " for the account, "
        << guards.password_checks.in_use() << " admitted";
    // A fifth from the same address is answered at once.
    auto refused = http_request(port, login_call(kTestAdminUsername, "guess"), "127.0.0.1", 10s);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.header("Retry-After"), "1");
    // Two more addresses fill the six checks of the process; a third is answered 503 at once.
    std::vector<std::thread> waiting;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
      waiting.emplace_back([port, source] { http_request_from(source, port, login_call(kTestAdminUsername, "guess")); });
    }
    // A failed wait still lets the two threads end once the checks are released.
    EXPECT_TRUE(wait_until([&] { return guards.password_checks.in_use() == 6; })) << guards.password_checks.in_use();
    HttpConnection fourth(port, "127.0.0.1", "127.0.0.4");
    auto full = fourth.request(login_call(kTestAdminUsername, "guess"), 10s);
    EXPECT_EQ(full.status, 503) << full.body;
    EXPECT_EQ(full.header("Retry-After"), "1");
    left.clear();  // the four clients go before their checks' turn
    hold.release();
    for (auto& t : waiting) t.join();
  }
  EXPECT_TRUE(wait_until([&] { return sem.waiting() == 0 && sem.in_use() == 0; }));
  // Only the two checks whose clients waited were hashed.
  EXPECT_EQ(count_logged(log, std::string("Login failed: bad password for '") + kTestAdminUsername + "'"), 2u);

  // The right login from another address, and health on a new connection, are answered at once.
  HttpConnection other(port, "127.0.0.1", "127.0.0.5");
  auto right = other.request(login_call(kTestAdminUsername, kTestAdminPassword), 10s);
  EXPECT_EQ(right.status, 200) << right.body;
  HttpConnection health(port);
  EXPECT_EQ(health.request(HttpCall{"GET", "/api/v1/health", {}, {}}, 10s).status, 200);
}

// Sends `bytes` from `source`, shuts down the sending side and reads until the server closes.
std::string half_closed_exchange(std::uint16_t port, const std::string& source, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Corked, the request waits in the kernel until the shutdown, which sends it with its FIN in one
  // segment: the server never sees the request without the half-close, however long a busy
  // machine keeps this thread between the two calls.
  const int cork = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    throw std::runtime_error("half-closed exchange: no connection");
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

TEST(LoginLimits, AHalfClosedLoginIsNeverAnsweredAsAWrongPasswordNorCounted) {
  auto server = TestServer::start();
  const auto port = server->port();
  ScopedLogCapture log("quorindale_server::api::jwt_auth", spdlog::level::debug);
  // A client gone while its request is handled has the request cancelled by the listener at its
  // next wait (a hashing place, a statement), or the login sees it gone before its verdict.
  ScopedLogCapture http_log("quorindale_server::http", spdlog::level::debug);
  // The right password, alone and pipelined: no "Invalid credentials", whatever the server chose.
  for (int n : {1, 3}) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += raw_login(kTestAdminUsername, kTestAdminPassword);
    const std::string got = half_closed_exchange(port, "127.0.4.1", bytes);
    EXPECT_EQ(got.find("401"), std::string::npos) << got;
    EXPECT_EQ(got.find("Invalid credentials"), std::string::npos) << got;
  }
  // Wrong passwords dropped the same way are no failures: more than the pair's limit of them, and
  // the right password from that address still logs in.
  for (int i = 0; i < 12; ++i) {
    const std::string got = half_closed_exchange(port, "127.0.4.2", raw_login(kTestAdminUsername, "guess"));
    EXPECT_EQ(got.find("401"), std::string::npos) << got;
  }
  HttpConnection after(port, "127.0.0.1", "127.0.4.2");
  EXPECT_EQ(after.request(login_call(kTestAdminUsername, kTestAdminPassword), 30s).status, 200);
  EXPECT_GE(count_logged(log, std::string("Login dropped: the client of '") + kTestAdminUsername + "' has gone") +
                count_logged(http_log, "Request abandoned by its client"),
            12u);
}

TEST(LoginLimits, AnAddressFloodOfUnknownNamesDoesNotReopenItsPair) {
  auto server = TestServer::start();
  const auto port = server->port();
  const std::string source = "127.0.5.1";
  HttpConnection mine(port, "127.0.0.1", source);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(mine.request(login_call(kTestAdminUsername, "wrong"), 30s).status, 401) << i;
  // A hundred thousand names nobody has, from the same address over four connections, pipelined
  // a hundred at a time.
  std::atomic<int> next{0}, failed{0}, refused{0}, other{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      HttpConnection c(port, "127.0.0.1", source);
      for (int batch = next++; batch < 1000; batch = next++) {
        std::string bytes;
        for (int i = 0; i < 100; ++i) bytes += raw_login("nobody-" + std::to_string(batch * 100 + i), "x");
        c.send_raw(bytes);
        for (int i = 0; i < 100; ++i) {
          const int status = c.read_reply(false, 30s).status;
          (status == 401 ? failed : status == 429 ? refused : other)++;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(failed + refused, 100000);
  // The address's own flood raised its count: its next guess at the name is refused (on a new
  // connection: the first may have idled out meanwhile).
  HttpConnection again(port, "127.0.0.1", source);
  auto next_guess = again.request(login_call(kTestAdminUsername, "wrong"), 30s);
  EXPECT_EQ(next_guess.status, 429) << next_guess.body;
  EXPECT_EQ(next_guess.body, "Too many failed login attempts");
}

TEST(LoginLimits, ParallelLoginsAnswerAlikeForExistingUnknownAndDisabledNames) {
  auto server = TestServer::start();
  const auto port = server->port();
  const auto url = server->database_url();
  add_user(url, "carol");
  sql(url, "UPDATE users SET is_active = false WHERE username = 'carol'");
  auto& guards = *server->state().login_guards;
  int source = 0;
  for (const char* name : {kTestAdminUsername, "nobody-at-all", "carol"}) {
    const std::string from = "127.0.6." + std::to_string(++source);
    auto hold = std::make_unique<HeldPasswordChecks>();  // the account's checks wait meanwhile
    std::vector<std::future<int>> statuses;
    for (int i = 0; i < 6; ++i) {
      statuses.push_back(std::async(std::launch::async, [&, from] {
        HttpConnection c(port, "127.0.0.1", from);
        return c.request(login_call(name, "wrong"), 60s).status;
      }));
    }
    EXPECT_TRUE(wait_until([&] { return guards.password_checks.in_use() == 4; })) << name;
    // The two beyond the places are answered while the four are held; on a loaded machine a
    // sender can start late, so wait for both answers rather than for a fixed time.
    EXPECT_TRUE(wait_until([&] {
      return std::count_if(statuses.begin(), statuses.end(), [](const std::future<int>& f) {
               return f.wait_for(0s) == std::future_status::ready;
             }) == 2;
    })) << name;
    hold.reset();
    std::vector<int> got;
    for (auto& f : statuses) got.push_back(f.get());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{401, 401, 401, 401, 429, 429})) << name;
    EXPECT_TRUE(wait_until([&] { return guards.password_checks.in_use() == 0; })) << name;
  }
}

TEST(LoginLimits, AFloodOfGuessesIsCheckedOneASecondAndTheUsualAddressGetsIn) {
  auto server = TestServer::start();
  const auto port = server->port();
  // Another account has logged in from a great many addresses: what that leaves in the limits.
  for (int i = 0; i < 101000; ++i) {
    server->state().login_guards->logins.remember_address(api::password_key("other-user"),
                                                           "10." + std::to_string(i / 65536) + "." +
                                                               std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  }
  // The administrator's usual address.
  HttpConnection usual(port, "127.0.0.1", "127.0.9.9");
  ASSERT_EQ(usual.request(login_call(kTestAdminUsername, kTestAdminPassword), 30s).status, 200);

  std::atomic<int> next{0}, evaluated{0}, refused{0}, overloaded{0}, other{0};
  std::mutex others_mu;
  std::string others;  // what the other answers were
  std::atomic<bool> started{false};
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 32; ++w) {
    workers.emplace_back([&] {
      for (int a = next++; a < 500; a = next++) {
        const std::string source = "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
        for (int g = 0; g < 4; ++g) {
          try {
            HttpConnection c(port, "127.0.0.1", source);
            auto r = c.request(login_call(kTestAdminUsername, "guess-" + std::to_string(g)), 60s);
            // Under a sanitizer one hash takes up to fifteen times as long: the first checks,
            // two at a time on the account's places, may then pass their request's deadline and
            // be answered as overload, the server's answer to hashing slower than its deadline.
            const bool overload = kTimeScale > 1 && r.status == 503 &&
                                  r.body.find("Too many login attempts in progress") != std::string::npos;
            (r.status == 401 ? evaluated : r.status == 429 ? refused : overload ? overloaded : other)++;
            if (r.status != 401 && r.status != 429 && !overload) {
              std::lock_guard lock(others_mu);
              others += std::to_string(r.status) + " " + r.body + "; ";
            }
          } catch (const std::exception& e) {
            other++;
            std::lock_guard lock(others_mu);
            others += std::string(e.what()) + "; ";
          }
          started = true;
        }
      }
    });
  }
  while (!started) std::this_thread::sleep_for(1ms);
  // During the flood the right password from the usual address logs in: neither refused nor held
  // in the name's lane, it is answered while the flood still runs.
  int mine = 0;
  try {
    mine = usual.request(login_call(kTestAdminUsername, kTestAdminPassword), 30s).status;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  const int answered_before = evaluated + refused + overloaded + other;
  for (auto& t : workers) t.join();
  EXPECT_EQ(mine, 200);
  EXPECT_LT(answered_before, 2000);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();

  EXPECT_EQ(other.load(), 0) << others;
  EXPECT_EQ(evaluated + refused + overloaded, 2000);
  EXPECT_LE(evaluated.load(), 10 + seconds + 1) << seconds << " s";
  EXPECT_GE(evaluated + overloaded, 10);
  EXPECT_LE(overloaded.load(), 10 + seconds + 1);
}

TEST(LoginLimits, BehindATrustedProxyTheForwardedClientIsCounted) {
  auto cfg = test_config();
  cfg.server.trusted_proxies = {"127.0.0.1"};
  auto proxied = TestServer::start(cfg);
  for (int i = 0; i < 10; ++i) {
    auto r = http_request(proxied->port(), login_call(kTestAdminUsername, "wrong", {{"X-Forwarded-For", "203.0.113.5"}}));
    EXPECT_EQ(r.status, 401) << i;
  }
  EXPECT_EQ(http_request(proxied->port(), login_call(kTestAdminUsername, "wrong", {{"X-Forwarded-For", "203.0.113.5"}})).status, 429);
  auto right = http_request(proxied->port(),
                            login_call(kTestAdminUsername, kTestAdminPassword, {{"X-Forwarded-For", "203.0.113.6"}}));
  EXPECT_EQ(right.status, 200) << right.body;

  // Without the setting the header is nobody's word: the same client failed ten times.
  auto direct = TestServer::start();
  for (int i = 0; i < 10; ++i) {
    http_request(direct->port(), login_call(kTestAdminUsername, "wrong", {{"X-Forwarded-For", "203.0.113.5"}}));
  }
  auto spoofed = http_request(direct->port(),
                              login_call(kTestAdminUsername, kTestAdminPassword, {{"X-Forwarded-For", "203.0.113.6"}}));
  EXPECT_EQ(spoofed.status, 429) << spoofed.body;
}

// The resident memory of this process (the server runs in it), in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// `count` wrong-password logins of `name_of(i)` from client `address_of(i)`, as a trusted proxy
// forwards them, pipelined a hundred at a time over four connections; the statuses, counted.
std::map<int, int> forwarded_flood(std::uint16_t port, int count, const std::function<std::string(int)>& name_of,
                                   const std::function<std::string(int)>& address_of) {
  std::atomic<int> next{0};
  std::mutex mutex;
  std::map<int, int> statuses;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      HttpConnection c(port);
      std::map<int, int> mine;
      for (int batch = next++; batch * 100 < count; batch = next++) {
        std::string bytes;
        const int end = std::min(count, batch * 100 + 100);
        for (int i = batch * 100; i < end; ++i) {
          const std::string body = login_body(name_of(i), "wrong");
          bytes += "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nX-Forwarded-For: " +
                   address_of(i) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        c.send_raw(bytes);
        for (int i = batch * 100; i < end; ++i) ++mine[c.read_reply(false, 60s).status];
      }
      std::lock_guard lock(mutex);
      for (const auto& [status, n] : mine) statuses[status] += n;
    });
  }
  for (auto& t : senders) t.join();
  return statuses;
}

// A server behind a trusted proxy on 127.0.0.1: its tests name their clients' addresses with
// X-Forwarded-For.
auto start_behind_proxy() {
  auto cfg = test_config();
  cfg.server.trusted_proxies = {"127.0.0.1"};
  return TestServer::start(cfg);
}

TEST(LoginLimits, FloodsOfAddressesAndOfUnknownNamesNeitherGrowTheCountsNorTellAccountsApart) {
  auto server = start_behind_proxy();
  const auto port = server->port();
  const auto url = server->database_url();
  add_user(url, "carol");
  add_user(url, "erin");
  sql(url, "UPDATE users SET is_active = false WHERE username = 'carol'");
  auto& guards = *server->state().login_guards;
  const auto flood_address = [](int i) {
    // IPv4 addresses and IPv6 /64s, each client its own.
    return i % 2 == 0 ? "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                            std::to_string(i % 256)
                      : "2001:db8:" + std::to_string(i / 10000) + ":" + std::to_string(i % 10000) + "::1";
  };
  // Password checks on every hashing thread first, so that the blocking pool's threads, and what
  // each of them keeps of its own (its stack, its arena's small blocks), are there before the
  // figure is taken.
  for (int u = 0; u < 16; ++u) add_user(url, "warm-" + std::to_string(u));
  forwarded_flood(port, 160, [](int i) { return "warm-" + std::to_string(i % 16); },
                  [&](int i) { return flood_address(500000 + i); });
  const std::size_t counts_before = guards.logins.memory_bytes();
  const std::size_t before = resident_bytes();

  // Addresses each trying the administrator's name once: the counts take no more memory, and the
  // process stays within 8 MiB of where it started. That holds whatever the number of addresses:
  // what the flood holds at once is bounded by its four connections, the counts are sketches of a
  // fixed size, and Argon2's working memory is unmapped after each check (core/memory.hpp), so
  // that no thread's arena keeps it (200,000 addresses added 0.6 MiB; before, 39.5 MiB).
  // QUORINDALE_FLOOD_ADDRESSES sets their number for a figure (200,000 takes minutes).
  const char* wanted = std::getenv("QUORINDALE_FLOOD_ADDRESSES");
  const int kAddresses = wanted ? std::atoi(wanted) : 20000;
  const auto tried = forwarded_flood(port, kAddresses, [](int) { return std::string(kTestAdminUsername); },
                                     [&](int i) { return flood_address(1000000 + i); });
  int answered = 0;
  for (const auto& [status, n] : tried) {
    EXPECT_TRUE(status == 401 || status == 429) << status;
    answered += n;
  }
  EXPECT_EQ(answered, kAddresses);
  EXPECT_EQ(guards.logins.memory_bytes(), counts_before);
  const std::size_t after = resident_bytes();
  std::printf("login counts: %zu bytes before and after; resident memory %zu KiB before, %zu KiB after %d addresses "
              "tried one name\n",
              counts_before, before / 1024, after / 1024, kAddresses);
  // Under a sanitizer its own memory comes on top (see kSanitizerAllowanceKib).
  EXPECT_LE(after, before + (std::size_t{8} << 20) + static_cast<std::size_t>(kSanitizerAllowanceKib) * 1024);

  // Logins of names nobody has, from other addresses, each checked against a hash as a real name's
  // wrong password is (6,000 by default: each costs a hash now; QUORINDALE_FLOOD_NAMES sets their
  // number); then an unknown, an existing and a disabled name from fresh addresses, each with a
  // wrong password, answer alike.
  const char* names_wanted = std::getenv("QUORINDALE_FLOOD_NAMES");
  const int kNames = names_wanted ? std::atoi(names_wanted) : 6000;
  const auto unknown = forwarded_flood(port, kNames, [](int i) { return "nobody-" + std::to_string(i); },
                                       [&](int i) { return flood_address(3000000 + i); });
  for (const auto& [status, n] : unknown) std::printf("%d unknown-name logins answered %d\n", n, status);
  EXPECT_EQ(guards.logins.memory_bytes(), counts_before);
  std::vector<int> answers;
  int fresh = 0;
  for (const char* name : {"nobody-else", "erin", "carol"}) {
    const auto r = http_request(port, login_call(name, "wrong", {{"X-Forwarded-For", "203.0.113." + std::to_string(++fresh)}}));
    std::printf("a wrong password for '%s' from a fresh address: %d\n", name, r.status);
    answers.push_back(r.status);
  }
  EXPECT_EQ(answers, (std::vector<int>{401, 401, 401}));
}

// The pool's places held by clients known only by their address (requests with made-up agent keys
// from sixty addresses, waiting on a locked table, fifty more of them in line) while wrong
// passwords for the administrator's name come from thousands of other addresses: the
// administrator's login from its known address counts for the account, not for its address, and
// is answered within 1 s, without waiting for the line (with a pool of ten and a lock bound of
// 4 s, the line ahead of it would last well past the pool's acquire time-out).
TEST(LoginLimits, TheAdministratorsKnownAddressLogsInWhileAFloodOfAddressesFillsThePool) {
  auto cfg = test_config();
  cfg.server.trusted_proxies = {"127.0.0.1"};
  cfg.database.max_connections = 10;
  auto server = TestServer::start(cfg);
  const auto port = server->port();
  const std::string usual = "203.0.113.77";
  const auto admin_login = [&] {
    return http_request(port, login_call(kTestAdminUsername, kTestAdminPassword, {{"X-Forwarded-For", usual}}));
  };
  ASSERT_EQ(admin_login().status, 200);
  const auto pool = [&] { return db::status(server->state().db); };

  std::atomic<int> made_up_answered{0};
  std::atomic<bool> stop_flood{false};
  std::vector<std::thread> made_up;
  std::future<std::map<int, int>> guesses;
  {
    // Every statement on the servers table (an agent's registration, which needs no credential)
    // waits meanwhile. Agent keys are no way to fill the pool: those not in the cache are read
    // together, behind one statement.
    SqlSession lock(server->database_url());
    ASSERT_EQ(lock.try_exec("BEGIN; LOCK TABLE servers IN ACCESS EXCLUSIVE MODE"), "");
    // Each address sends again once answered (the pool cuts waits short while its places stand
    // still), up to the registrations an address may make, so that the line stays full however
    // slowly a loaded machine starts the senders.
    for (int i = 0; i < 60; ++i) {
      made_up.emplace_back([&, i] {
        for (int k = 0; k < 20 && !stop_flood; ++k) {
          const std::string n = std::to_string(i) + "-" + std::to_string(k);
          try {
            http_request(port, HttpCall{"POST", "/api/v1/register",
                                        {{"Content-Type", "application/json"},
                                         {"X-Forwarded-For", "198.51.100." + std::to_string(i + 1)}},
                                        R"({"hostname":"flood-)" + n + R"(","api_key":"flood-key-)" + n + "\"}"});
          } catch (const std::exception&) {
          }
          ++made_up_answered;
        }
      });
    }
    // The addresses hold all but the reserve (each of them below its own share), the rest wait.
    ASSERT_TRUE(eventually([&] { return pool().waiting >= 40; }, scaled(20s)))
        << pool().open << " open, " << pool().waiting << " waiting, " << made_up_answered << " answered";
    EXPECT_LE(pool().open - pool().idle, 9u);
    guesses = std::async(std::launch::async, [&] {
      return forwarded_flood(port, 3000, [](int) { return std::string(kTestAdminUsername); },
                             [](int i) { return "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256); });
    });
    const auto began = std::chrono::steady_clock::now();
    const auto mine = admin_login();
    const auto took = std::chrono::steady_clock::now() - began;
    const auto still_waiting = pool().waiting;
    EXPECT_EQ(mine.status, 200) << mine.body;
    // Answered within 1 s, not after the line (whose waits the pool also cuts short while its
    // places stand still, each registration it cuts answered 503).
    EXPECT_LT(took, scaled(1000ms));
    std::printf("the administrator's login during the flood: %d in %lld ms, %zu tasks still waiting for the pool\n",
                mine.status, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                still_waiting);
    stop_flood = true;
  }
  for (auto& t : made_up) t.join();
  for (const auto& [status, n] : guesses.get()) EXPECT_TRUE(status == 401 || status == 429 || status == 503) << status << " x" << n;
  EXPECT_EQ(admin_login().status, 200);
}

// The median of `samples`, in milliseconds.
double median_ms(std::vector<std::chrono::steady_clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

// One account logs in with its right password, 4 at a time from each of its 8 known addresses,
// again and again: its checks take at most two cores between them, whatever their addresses, so
// that another user's login from a fresh address, the administrator's from its known address and
// a user creation are each answered within 1 s. Meanwhile, and before it, wrong passwords of a
// name nobody has, of a disabled account and of an existing one take the same time: each goes
// through the same places and hashes (the median of each within 20% of the others).
TEST(LoginLimits, OneAccountsLoginsInFlightLeaveOthersTheirChecksAndNamesTakeAlike) {
  auto server = start_behind_proxy();
  const auto port = server->port();
  const auto url = server->database_url();
  add_user(url, "busy");
  add_user(url, "quiet");
  // Names of each kind, each tried once: a name's failures from many addresses would take it past
  // its threshold into its lane (one check a second).
  // 150 rounds a phase: with 50, the medians of one machine's runs, loaded by a parallel suite,
  // differed by up to 30% between kinds of name that take the same path.
  constexpr int kSampled = 150;
  constexpr int kRounds = 2 + 2 * kSampled;
  {
    SqlSession db(url);
    for (int i = 0; i < kRounds; ++i) {
      add_user(db, "existing-" + std::to_string(i));
      add_user(db, "dormant-" + std::to_string(i));
    }
    ASSERT_EQ(db.try_exec("UPDATE users SET is_active = false WHERE username LIKE 'dormant-%'"), "");
  }
  const auto from = [](const std::string& address) {
    return std::vector<std::pair<std::string, std::string>>{{"X-Forwarded-For", address}};
  };
  const std::string admin_address = "203.0.113.1";
  ASSERT_EQ(http_request(port, login_call(kTestAdminUsername, kTestAdminPassword, from(admin_address))).status, 200);
  for (int a = 0; a < 8; ++a) {
    ASSERT_EQ(http_request(port, login_call("busy", kTestUserPassword, from("198.51.100." + std::to_string(a + 1)))).status,
              200);
  }
  const std::string admin = server->admin_token();

  // Wrong passwords of the three kinds of name, sent together in each round so that each meets the
  // same load, each from a fresh address (no pair or address reaches its limit).
  int fresh = 0, next_name = 0;
  const auto timings = [&](int rounds) {
    std::map<std::string, std::vector<std::chrono::steady_clock::duration>> took;
    for (int r = 0; r < rounds; ++r, ++next_name) {
      std::vector<std::future<std::pair<int, std::chrono::steady_clock::duration>>> round;
      // Each kind sent first, second and third in turn.
      const std::array<const char*, 3> all = {"nobody", "dormant", "existing"};
      const std::array<const char*, 3> kinds = {all[r % 3], all[(r + 1) % 3], all[(r + 2) % 3]};
      for (const char* kind : kinds) {
        const std::string name = std::string(kind) + "-" + std::to_string(next_name);
        const std::string address = "10.20." + std::to_string(fresh / 250) + "." + std::to_string(fresh % 250 + 1);
        ++fresh;
        round.push_back(std::async(std::launch::async, [&, name, address] {
          const auto began = std::chrono::steady_clock::now();
          const auto reply = http_request(port, login_call(name, "not the password", from(address)));
          return std::make_pair(reply.status, std::chrono::steady_clock::now() - began);
        }));
      }
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        const auto [status, duration] = round[k].get();
        EXPECT_EQ(status, 401) << kinds[k];
        took[kinds[k]].push_back(duration);
      }
    }
    return took;
  };
  const auto alike = [](const std::map<std::string, std::vector<std::chrono::steady_clock::duration>>& took,
                        const char* when) {
    std::map<std::string, double> medians;
    for (const auto& [name, samples] : took) medians[name] = median_ms(samples);
    for (const auto& [a, ma] : medians) {
      for (const auto& [b, mb] : medians) {
        EXPECT_LE(ma, mb * 1.2) << when << ": the median of '" << a << "' is " << ma << " ms, of '" << b << "' " << mb
                                << " ms";
      }
    }
    std::printf("%s: medians unknown %.1f ms, disabled %.1f ms, existing %.1f ms\n", when, medians["nobody"],
                medians["dormant"], medians["existing"]);
  };
  timings(2);  // the hash of names without an account is made
  alike(timings(kSampled), "quiet machine");

  std::atomic<bool> stop{false};
  std::atomic<int> busy_ok{0}, busy_other{0};
  std::vector<std::thread> flood;
  for (int a = 0; a < 8; ++a) {
    for (int i = 0; i < 4; ++i) {
      flood.emplace_back([&, a] {
        const auto headers = from("198.51.100." + std::to_string(a + 1));
        while (!stop) {
          try {
            const auto reply = http_request(port, login_call("busy", kTestUserPassword, headers));
            ++(reply.status == 200 ? busy_ok : busy_other);
          } catch (const std::exception&) {
            ++busy_other;
          }
        }
      });
    }
  }
  ASSERT_TRUE(wait_until([&] { return busy_ok >= 32; })) << busy_ok << " right logins answered";
  const auto within = [&](const char* what, const HttpCall& call, int expected) {
    const auto began = std::chrono::steady_clock::now();
    const auto reply = http_request(port, call);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(reply.status, expected) << what << ": " << reply.body;
    EXPECT_LT(took, scaled(1000ms)) << what << ": "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  };
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    within("another user's login from a fresh address", login_call("quiet", kTestUserPassword, from("192.0.2." + n)),
           200);
    within("the administrator's login from its known address",
           login_call(kTestAdminUsername, kTestAdminPassword, from(admin_address)), 200);
    within("a user creation",
           HttpCall{"POST", "/api/v1/admin/users", {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}},
                    R"({"username":"made-)" + n + R"(","temp_password":"long enough"})"},
           201);
  }
  alike(timings(kSampled), "beside the account's logins");
  stop = true;
  for (auto& t : flood) t.join();
  // The account's own logins were all let in, in its turns (or told to come back, never failed).
  EXPECT_GT(busy_ok, 32);
  std::printf("the busy account: %d right logins answered 200, %d otherwise\n", busy_ok.load(), busy_other.load());
}

}  // namespace login_limits_test
}  // namespace quorindale::test
