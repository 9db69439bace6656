// The connection pool on a real PostgreSQL: URL checks, connection failures and time-outs, the
// acquire limit and its order, many tasks on few connections and one thread, transactions, value
// round trips, statement logging without bound values, replacement of dead and old connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/describe.hpp>
#include <fmt/format.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <map>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include <rapidcheck.h>
#include <spdlog/spdlog.h>

#include "core/principal.hpp"
#include "db/pool.hpp"
#include "app/logging.hpp"
#include "support/database.hpp"
#include "support/pg_fault_proxy.hpp"
#include "support/time_scale.hpp"

namespace db_pool_test {

namespace {

namespace asio = boost::asio;
namespace db = quorindale::db;
using asio::awaitable;
using quorindale::Date;
using quorindale::Error;
using quorindale::Result;
using quorindale::Timestamp;
using quorindale::Uuid;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

db::Db must_connect(Result<db::Db> r) {
  if (!r) throw std::runtime_error("connect failed: " + r.error().message);
  return *r;
}

TEST(DbPool, UrlChecksFailBeforeAnyConnectionAndHideThePassword) {
  struct Case {
    std::string url;
    std::string expected_part;
  };
  std::vector<Case> cases = {
      {"mysql://user:s3cret@127.0.0.1/db", "unsupported database URL scheme \"mysql\""},
      {"not a url at all", "does not parse as a URL"},
      {"postgres://user:s3cret@127.0.0.1:notaport/db", "Connection Error: "},
  };
  for (const auto& c : cases) {
    auto r = quorindale::test::run([](std::string url) -> awaitable<Result<db::Db>> {
      co_return co_await db::connect_database(url, 5);
    }(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().message.find(c.expected_part), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.rfind("Connection Error: ", 0), 0u) << r.error().message;
  }
  EXPECT_TRUE(db::check_database_url("postgresql://u@localhost/x"));
  EXPECT_TRUE(db::check_database_url("postgres://u@localhost/x"));
}

TEST(DbPool, PostgresqlSchemeConnectsLikePostgres) {
  auto url = quorindale::test::base_database_url();
  ASSERT_EQ(url.rfind("postgres://", 0), 0u);
  auto alt = "postgresql://" + url.substr(std::string("postgres://").size());
  auto n = quorindale::test::run([](std::string u) -> awaitable<Result<std::int32_t>> {
    auto db = co_await db::connect_database(u, 2);
    if (!db) co_return quorindale::fail(db.error());
    co_return co_await db::fetch_one<std::int32_t>(*db, "SELECT 41 + 1");
  }(alt));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 42);
}

TEST(DbPool, RefusedConnectionFailsAtOnce) {
  int port;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);  // nothing listens there now
  }
  auto started = Clock::now();
  auto r = quorindale::test::run([](int p) -> awaitable<Result<db::Db>> {
    co_return co_await db::connect_database(fmt::format("postgres://postgres@127.0.0.1:{}/postgres", p), 5);
  }(port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Connection Error: ", 0), 0u) << r.error().message;
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST(DbPool, ServerThatNeverAnswersTimesOut) {
  // A listener that never accepts: the TCP handshake completes, the startup message goes unanswered.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  db::PoolOptions opt;
  opt.connect_timeout = 1s;
  auto started = Clock::now();
  auto r = quorindale::test::run([](int p, db::PoolOptions o) -> awaitable<Result<db::Db>> {
    co_return co_await db::connect_database(fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", p), o);
  }(port, opt));
  auto took = Clock::now() - started;
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to acquire connection from pool: pool timed out while waiting for an open connection");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

TEST(DbPool, DefaultTimeoutsAndLimits) {
  db::PoolOptions o;
  EXPECT_EQ(o.max_connections, 50u);
  EXPECT_EQ(o.min_connections, 1u);
  EXPECT_EQ(o.connect_timeout, 10s);
  EXPECT_EQ(o.acquire_timeout, 10s);
  EXPECT_EQ(o.idle_timeout, 600s);
  EXPECT_EQ(o.max_lifetime, 1800s);
}

// Holds the only connection in a transaction; a second task times out, in order, then succeeds.
TEST(DbPool, AcquireWaitsInOrderAndTimesOut) {
  auto url = quorindale::test::empty_database();
  auto out = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 1;
    opt.acquire_timeout = 300ms;
    auto db = must_connect(co_await db::connect_database(u, opt));
    std::string log;
    {
      auto tx = co_await db::begin(db);
      if (!tx) co_return "begin: " + tx.error().message;
      auto started = Clock::now();
      auto r = co_await db::query(db, "SELECT 1");
      auto waited = Clock::now() - started;
      if (r) co_return "a second connection was handed out";
      log += r.error().message + "\n";
      if (waited < 250ms || waited > 5s) log += "waited wrong\n";
      if (db::status(db).open != 1) log += "more than one connection\n";
      (void)co_await db::rollback(*tx);
    }
    // Five waiters queued behind a held connection are served in the order they came.
    opt.acquire_timeout = 5s;
    auto db2 = must_connect(co_await db::connect_database(u, opt));
    auto held = co_await db::begin(db2);
    if (!held) co_return "begin: " + held.error().message;
    std::vector<int> order;
    int done = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            auto r = co_await db::query(db2, "SELECT 1");
            if (r) order.push_back(i);
            ++done;
          },
          asio::detached);
      co_await quorindale::test::async_sleep(10ms);  // make the arrival order certain
    }
    if (db::status(db2).waiting != 5) log += "waiters not queued\n";
    (void)co_await db::rollback(*held);
    while (done < 5) co_await quorindale::test::async_sleep(10ms);
    for (int i : order) log += std::to_string(i);
    co_return log;
  }(url));
  EXPECT_EQ(out, "Failed to acquire connection from pool: pool timed out while waiting for an open connection\n01234");
}

// Tasks cancelled as an abandoned request's are: one waiting in line leaves it at once, one in the
// middle of a statement ends by an exception with its statement cancelled on the server and its
// connection closed, not lent out again; the pool serves the next task at once.
TEST(DbPool, CancelledTasksLeaveTheLineAndTheirStatement) {
  auto url = quorindale::test::empty_database();
  auto out = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 1;
    auto db = must_connect(co_await db::connect_database(u, opt));
    auto ex = co_await asio::this_coro::executor;
    struct Task {
      asio::cancellation_signal cancel;
      std::string end;
    };
    Task running, waiting;
    auto start = [&](Task& t) {
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            auto r = co_await db::query(db, "SELECT pg_sleep(30) /* cancelled */");
            t.end = r ? "finished" : "failed: " + r.error().message;
          },
          asio::bind_cancellation_slot(t.cancel.slot(), [&t](std::exception_ptr e) {
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const boost::system::system_error& se) {
              t.end = se.code() == asio::error::operation_aborted ? "aborted" : se.what();
            } catch (const std::exception& other) {
              t.end = other.what();
            }
          }));
    };
    auto active = [&] {
      return quorindale::test::sql(u, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                                      "'%/* cancelled */' AND pid <> pg_backend_pid()")
          .at(0)
          .value_or("?");
    };
    std::string log;
    auto backend = co_await db::fetch_one<std::int32_t>(db, "SELECT pg_backend_pid()");
    start(running);
    while (active() != "1") co_await quorindale::test::async_sleep(20ms);
    start(waiting);
    co_await quorindale::test::async_sleep(50ms);
    log += fmt::format("waiting {}; ", db::status(db).waiting);
    waiting.cancel.emit(asio::cancellation_type::terminal);
    co_await quorindale::test::async_sleep(50ms);
    log += fmt::format("{}, waiting {}; ", waiting.end, db::status(db).waiting);
    running.cancel.emit(asio::cancellation_type::terminal);
    while (running.end.empty()) co_await quorindale::test::async_sleep(10ms);
    log += running.end + "; ";
    for (int i = 0; i < 100 && active() != "0"; ++i) co_await quorindale::test::async_sleep(20ms);
    log += "on the server " + active() + "; ";
    // The cancelled statement's connection is drained and lent out again, not replaced.
    auto started = Clock::now();
    auto again = co_await db::fetch_one<std::int32_t>(db, "SELECT pg_backend_pid()");
    log += again && Clock::now() - started < 10s ? "served" : "not served";
    log += backend && again && *again == *backend ? " by the same backend" : " by another backend";
    co_return log;
  }(url));
  EXPECT_EQ(out, "waiting 1; aborted, waiting 0; aborted; on the server 0; served by the same backend");
}

// The task of `who` (a principal's key; empty: the engines) on the calling task's executor, awaited.
template <class F>
auto as_principal(std::string who, F body) -> awaitable<typename std::invoke_result_t<F>::value_type> {
  auto ex = co_await asio::this_coro::executor;
  auto cell = std::make_shared<quorindale::principal::Cell>(who);
  auto task_ex = who.empty() ? ex : quorindale::principal::executor_for(ex, cell);
  co_return co_await asio::co_spawn(task_ex, body(), asio::use_awaitable);
}

// On a pool of 8 (a share of 2, and the engines leave one place to requests): each freed place
// goes to the task that has waited longest among those whose principal is below its limit,
// whoever it is; a principal at its share leaves the place free for the next comer.
TEST(DbPool, AFreedPlaceGoesToTheLongestWaitingTaskBelowItsShare) {
  auto url = quorindale::test::empty_database();
  auto out = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 8;
    // The turns alone: the holders here never give back by themselves, which on a slow machine
    // would have the pool cut one to make room (tested on its own).
    opt.make_room = false;
    auto db = must_connect(co_await db::connect_database(u, opt));
    auto ex = co_await asio::this_coro::executor;
    struct Holder {
      std::string who;
      bool release = false;
      bool done = false;
    };
    std::deque<Holder> holders;
    std::string order;  // who took a connection, in turn ("E": the engines)
    auto hold = [&](std::string who) {
      Holder& h = holders.emplace_back(Holder{who});
      auto cell = std::make_shared<quorindale::principal::Cell>(who);
      auto task_ex = who.empty() ? ex : quorindale::principal::executor_for(ex, cell);
      asio::co_spawn(
          task_ex,
          [&h, &db, &order]() -> awaitable<void> {
            auto tx = co_await db::begin(db);
            order += !tx ? "!" : h.who.empty() ? "E" : h.who;
            while (!h.release) co_await quorindale::test::async_sleep(5ms);
            if (tx) (void)co_await db::rollback(*tx);
            h.done = true;
          },
          asio::detached);
    };
    auto until = [&](auto done) -> awaitable<bool> {
      for (int i = 0; i < 500 && !done(); ++i) co_await quorindale::test::async_sleep(10ms);
      co_return done();
    };
    auto settle = [&](std::size_t taken, std::size_t waiting) -> awaitable<std::string> {
      co_await until([&] { return order.size() == taken && db::status(db).waiting == waiting; });
      co_await quorindale::test::async_sleep(30ms);  // nothing more is handed out
      co_return fmt::format("{} ({} waiting, {} idle); ", order, db::status(db).waiting, db::status(db).idle);
    };
    std::string log;
    for (int i = 0; i < 8; ++i) hold("");
    log += co_await settle(7, 1);
    for (int i = 0; i < 3; ++i) hold("A");
    for (int i = 0; i < 3; ++i) hold("B");
    log += co_await settle(8, 6);
    // Engines 0 to 5 end one after another: the eighth engine task waited first, then A, then B.
    const std::vector<std::pair<std::size_t, std::size_t>> after = {{9, 5}, {10, 4}, {11, 3}, {12, 2}, {12, 2}, {12, 2}};
    for (std::size_t i = 0; i < after.size(); ++i) {
      holders[i].release = true;
      co_await until([&] { return holders[i].done; });
      log += co_await settle(after[i].first, after[i].second);
    }
    hold("C");
    log += co_await settle(13, 2);
    for (auto& h : holders) h.release = true;
    co_await until([&] { return std::all_of(holders.begin(), holders.end(), [](const Holder& h) { return h.done; }); });
    co_return log;
  }(url));
  EXPECT_EQ(out,
            "EEEEEEE (1 waiting, 0 idle); EEEEEEEA (6 waiting, 0 idle); EEEEEEEAE (5 waiting, 0 idle); "
            "EEEEEEEAEA (4 waiting, 0 idle); EEEEEEEAEAB (3 waiting, 0 idle); EEEEEEEAEABB (2 waiting, 0 idle); "
            "EEEEEEEAEABB (2 waiting, 1 idle); EEEEEEEAEABB (2 waiting, 2 idle); EEEEEEEAEABBC (2 waiting, 1 idle); ");
}

// Request work (a task with a principal) runs under the request bounds: a statement waiting on a
// lock fails at the lock time-out, a long one at the statement time-out, and its connection
// serves the next task. The engines' work on the same connection has the server's own settings.
TEST(DbPool, RequestWorkIsBoundedOnTheServerAndTheEnginesKeepTheirOwnSettings) {
  auto url = quorindale::test::empty_database();
  quorindale::test::sql(url, "CREATE TABLE locked (x int)");
  auto out = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 3;
    opt.request_statement_timeout = 900ms;
    opt.request_lock_timeout = 300ms;
    auto db = must_connect(co_await db::connect_database(u, opt));
    std::string log;
    auto lock = co_await db::begin(db);
    if (!lock) co_return "begin: " + lock.error().message;
    if (!co_await db::execute(*lock, "LOCK TABLE locked IN ACCESS EXCLUSIVE MODE")) co_return "not locked";
    const auto timed = [&](std::string sql) -> awaitable<std::string> {
      auto started = Clock::now();
      auto statement = [&]() -> awaitable<Result<db::Rows>> { co_return co_await db::query(db, sql); };
      auto task = as_principal("user x", statement);
      auto r = co_await std::move(task);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      const std::string end = r ? "ok" : r.error().message;
      co_return fmt::format("{} in {}; ", end, took < 200ms ? "no time" : took < 3s ? "its bound" : "too long");
    };
    for (const char* sql : {"SELECT count(*) FROM locked", "SELECT pg_sleep(5)"}) {
      auto task = timed(sql);
      log += co_await std::move(task);
    }
    (void)co_await db::rollback(*lock);
    auto after = timed("SELECT count(*) FROM locked");
    log += co_await std::move(after);
    // One connection: the engines, a request, the engines again, each with its own settings.
    opt.max_connections = 1;
    auto one = must_connect(co_await db::connect_database(u, opt));
    auto settings = [&]() -> awaitable<Result<std::optional<std::string>>> {
      co_return co_await db::fetch_optional<std::string>(
          one, "SELECT current_setting('statement_timeout') || ' ' || current_setting('lock_timeout') || ' ' || "
               "current_setting('idle_in_transaction_session_timeout')");
    };
    for (const char* who : {"", "user y", ""}) {
      auto task = as_principal(who, settings);
      auto shown = co_await std::move(task);
      log += (shown && *shown ? **shown : "?") + "; ";
    }
    co_return log;
  }(url));
  EXPECT_EQ(out,
            "Query Error: canceling statement due to lock timeout in its bound; "
            "Query Error: canceling statement due to statement timeout in its bound; ok in no time; "
            "0 0 0; 900ms 300ms 10s; 0 0 0; ");
}

// A request's statement waits for a lock only until its request's deadline (10 s from its arrival),
// when that comes before the lock bound of request work ends the wait; a request past its deadline
// still runs what waits for no lock. The next lending of the connection has the usual bound again.
TEST(DbPool, ARequestsLockWaitEndsByItsDeadline) {
  auto url = quorindale::test::empty_database();
  quorindale::test::sql(url, "CREATE TABLE locked (x int)");
  auto out = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 2;
    auto db = must_connect(co_await db::connect_database(u, opt));
    auto ex = co_await asio::this_coro::executor;
    auto lock = co_await db::begin(db);
    if (!lock) co_return "begin: " + lock.error().message;
    if (!co_await db::execute(*lock, "LOCK TABLE locked IN ACCESS EXCLUSIVE MODE")) co_return "not locked";
    std::string log;
    const auto timed = [&](Clock::duration age, std::string sql) -> awaitable<std::string> {
      auto cell = std::make_shared<quorindale::principal::Cell>("user d");
      cell->arrived = Clock::now() - age;
      auto task_ex = quorindale::principal::executor_for(ex, cell);
      auto started = Clock::now();
      auto r = co_await asio::co_spawn(
          task_ex, [&]() -> awaitable<Result<db::Rows>> { co_return co_await db::query(db, sql); }, asio::use_awaitable);
      const auto took = Clock::now() - started;
      const std::string end = r ? "ok" : r.error().message;
      const std::string when = took < 500ms                 ? "no time"
                               : took < 1000ms              ? "too soon"
                               : took < quorindale::test::scaled(3000ms) ? "by its deadline"
                                                            : "too long";
      co_return fmt::format("{} in {}{}; ", end, when,
                            quorindale::principal::pool_exhausted(task_ex) ? " as overload" : "");
    };
    // 1.5 s before its deadline, the lock bound 4 s; then a minute past its deadline.
    for (const auto& [age, sql] : {std::pair{8500ms, "SELECT count(*) FROM locked"},
                                   std::pair{60000ms, "SELECT count(*) FROM locked"},
                                   std::pair{60000ms, "SELECT 1"}}) {
      auto task = timed(age, sql);
      log += co_await std::move(task);
    }
    (void)co_await db::rollback(*lock);
    // Both connections lent again, at once, to a request that has just arrived.
    auto cell = std::make_shared<quorindale::principal::Cell>("user e");
    auto task_ex = quorindale::principal::executor_for(ex, cell);
    auto bounds = co_await asio::co_spawn(
        task_ex,
        [&]() -> awaitable<std::string> {
          const std::string sql = "SELECT current_setting('lock_timeout')";
          auto tx = co_await db::begin(db);
          if (!tx) co_return "begin failed";
          auto first = co_await db::fetch_optional<std::string>(*tx, sql);
          auto other = quorindale::principal::executor_for(ex, std::make_shared<quorindale::principal::Cell>("user f"));
          auto second = co_await asio::co_spawn(
              other,
              [&]() -> awaitable<Result<std::optional<std::string>>> {
                co_return co_await db::fetch_optional<std::string>(db, sql);
              },
              asio::use_awaitable);
          (void)co_await db::rollback(*tx);
          co_return (first && *first ? **first : "?") + " " + (second && *second ? **second : "?");
        },
        asio::use_awaitable);
    co_return log + bounds;
  }(url));
  EXPECT_EQ(out,
            "Query Error: canceling statement due to lock timeout in by its deadline as overload; "
            "Query Error: canceling statement due to lock timeout in no time as overload; ok in no time; 4s 4s");
}

// A bound can end COMMIT itself (a deferred check waiting on a row lock, or a cancel sent for the
// statement before it arriving late): the request failed for the load, as when a statement is
// ended so, and is answered as overload rather than as a fault of the database.
TEST(DbPool, ACommitEndedByItsBoundIsOverload) {
  auto url = quorindale::test::empty_database();
  quorindale::test::sql(url,
                        "CREATE TABLE parent (id int PRIMARY KEY); INSERT INTO parent VALUES (1); "
                        "CREATE TABLE child (pid int REFERENCES parent DEFERRABLE INITIALLY DEFERRED)");
  auto out = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 2;
    auto db = must_connect(co_await db::connect_database(u, opt));
    auto ex = co_await asio::this_coro::executor;
    auto holder = co_await db::begin(db);
    if (!holder) co_return "begin: " + holder.error().message;
    if (!co_await db::execute(*holder, "SELECT id FROM parent WHERE id = 1 FOR UPDATE")) co_return "not locked";
    // 1.5 s before its deadline: its statements wait that long for a lock, COMMIT's check too.
    auto cell = std::make_shared<quorindale::principal::Cell>("user c");
    cell->arrived = Clock::now() - 8500ms;
    auto task_ex = quorindale::principal::executor_for(ex, cell);
    auto ended = co_await asio::co_spawn(
        task_ex,
        [&]() -> awaitable<std::string> {
          auto tx = co_await db::begin(db);
          if (!tx) co_return "begin: " + tx.error().message;
          if (!co_await db::execute(*tx, "INSERT INTO child VALUES (1)")) co_return "insert failed";
          auto committed = co_await db::commit(*tx);
          co_return committed ? std::string("committed") : committed.error().sqlstate;
        },
        asio::use_awaitable);
    (void)co_await db::rollback(*holder);
    co_return ended + (quorindale::principal::pool_exhausted(task_ex) ? " as overload" : "");
  }(url));
  EXPECT_EQ(out, "55P03 as overload");
}

// A connection that stalls without closing (a network that holds its bytes) is given up: by the
// time its holder set (answer_by), and, for request work, once it has been silent past the
// statement time-out the server keeps plus a margin. The statement fails as on a broken connection
// (no SQLSTATE, so its outcome counts as unknown), the connection is closed, and its place comes
// back: the next statement of the same principal runs at once.
TEST(DbPool, AStalledConnectionIsGivenUpAndItsPlaceComesBack) {
  auto url = quorindale::test::empty_database();
  const auto in_front = quorindale::test::PgFaultProxy::in_front_of(url);
  quorindale::test::PgFaultProxy& proxy = *in_front;
  const std::string through = proxy.through(url);
  using Fault = quorindale::test::PgFaultProxy::Fault;
  auto out = quorindale::test::run([](std::string u, quorindale::test::PgFaultProxy& proxy) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 1;
    opt.request_statement_timeout = 300ms;
    auto db = must_connect(co_await db::connect_database(u, opt));
    std::string log;
    // Each statement ends at its bound (`bound` after it began; the build's slowness may add to
    // that), neither before nor long after.
    const auto timed = [&](std::chrono::milliseconds bound, auto body) -> awaitable<std::string> {
      auto started = Clock::now();
      auto task = as_principal("user x", body);
      auto r = co_await std::move(task);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      const std::string end = r ? "ok" : r.error().message + (r.error().sqlstate.empty() ? "" : " " + r.error().sqlstate);
      const auto st = db::status(db);
      co_return fmt::format("{} {}, {} held; ", end,
                            took < bound ? "early" : took < bound + quorindale::test::scaled(2000ms) ? "at its bound" : "late",
                            st.open - st.idle);
    };
    // Request work, silent: BEGIN never passes the proxy.
    proxy.arm(Fault::StallAtRequestByte, 0);
    auto silent = timed(2300ms, [&]() -> awaitable<Result<db::Rows>> {
      auto tx = co_await db::begin(db);
      if (!tx) co_return quorindale::fail(tx.error());
      co_return co_await db::query(*tx, "SELECT 1");
    });
    log += co_await std::move(silent);
    // A pipeline that ends with its own COMMIT, whose answers are held back: given up at the time
    // its holder set, well before the silence limit.
    proxy.arm(Fault::StallCommitAnswer);
    auto held = timed(250ms, [&]() -> awaitable<Result<db::Rows>> {
      auto tx = co_await db::hold_for_transaction(db);
      if (!tx) co_return quorindale::fail(tx.error());
      db::answer_by(*tx, Clock::now() + 250ms);
      const std::vector<db::Statement> all{{"BEGIN", {}}, {"SELECT 1", {}}, {"COMMIT", {}}};
      auto r = co_await db::pipeline(*tx, all);
      if (!r) co_return quorindale::fail(r.error());
      co_return r->at(1);
    });
    log += co_await std::move(held);
    auto after = timed(0ms, [&]() -> awaitable<Result<db::Rows>> { co_return co_await db::query(db, "SELECT 1"); });
    log += co_await std::move(after);
    // The engines' work, then a request whose session bounds never pass: given up after 2 s of
    // silence, answered as overload, its place back; a new request well before its deadline (10 s
    // away), and one 9.5 s old no sooner (its place came in time: an answer that came late would
    // still be taken).
    auto ex = co_await asio::this_coro::executor;
    for (const auto age : {0ms, 9500ms}) {
      const auto bound = 2000ms;
      (void)co_await db::query(db, "SELECT 1");
      proxy.arm(Fault::StallAtSessionBounds);
      auto cell = std::make_shared<quorindale::principal::Cell>("user y");
      cell->arrived = Clock::now() - age;
      auto started = Clock::now();
      auto late = quorindale::principal::executor_for(ex, cell);
      auto bounded = co_await asio::co_spawn(
          late, [&]() -> awaitable<Result<db::Rows>> { co_return co_await db::query(db, "SELECT 1"); },
          asio::use_awaitable);
      const auto took = Clock::now() - started;
      const auto st = db::status(db);
      log += fmt::format("{} {}, {} held; ",
                         bounded ? "ok" : quorindale::principal::pool_exhausted(late) ? "failed as overload" : "failed",
                         took < bound ? "early" : took < bound + quorindale::test::scaled(1500ms) ? "at its bound" : "late",
                         st.open - st.idle);
      auto again = timed(0ms, [&]() -> awaitable<Result<db::Rows>> { co_return co_await db::query(db, "SELECT 1"); });
      log += co_await std::move(again);
    }
    co_return log;
  }(through, proxy));
  EXPECT_EQ(out,
            "Execution Error: no answer from the database in time: the connection was given up at its bound, 0 held; "
            "Execution Error: no answer from the database in time: the connection was given up at its bound, 0 held; "
            "ok at its bound, 0 held; failed as overload at its bound, 0 held; ok at its bound, 0 held; "
            "failed as overload at its bound, 0 held; ok at its bound, 0 held; ");
  EXPECT_EQ(proxy.faults_dealt(), 4);
}

// A login role of a test's own on the database of `admin_url` (a superuser's), for a pool that
// connects as it: PostgreSQL refuses a new connection of a role past its connection limit, but
// never a superuser's. So a test can leave the pool's open places working and make every further
// connection of it impossible (the one it asks the server's lock waits over, say) on the suite's
// own PostgreSQL, without taking the slots that tests running beside it need. Dropped at the end,
// its processes ended and its grants with it.
class PoolRole {
 public:
  explicit PoolRole(std::string admin_url) : admin_(std::move(admin_url)) {
    boost::urls::url u(*boost::urls::parse_uri(admin_));
    name_ = "role_" + std::string(u.path()).substr(1);  // the database's name: unique in the cluster
    quorindale::test::sql(admin_, fmt::format("CREATE ROLE \"{}\" LOGIN", name_));
    u.set_user(name_);
    url_ = std::string(u.buffer());
  }
  ~PoolRole() {
    try {
      quorindale::test::sql(admin_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity " + kTheRoles);
      quorindale::test::sql(admin_, fmt::format("DROP OWNED BY \"{}\"; DROP ROLE \"{}\"", name_, name_));
    } catch (...) {
    }
  }
  PoolRole(const PoolRole&) = delete;
  PoolRole& operator=(const PoolRole&) = delete;
  const std::string& url() const { return url_; }
  void grant(const std::string& privileges) {
    quorindale::test::sql(admin_, fmt::format("GRANT {} TO \"{}\"", privileges, name_));
  }
  // From now on no new connection of the role is accepted; those open stay.
  void refuse_new_connections() {
    quorindale::test::sql(admin_, fmt::format("ALTER ROLE \"{}\" CONNECTION LIMIT 0", name_));
  }
  // The role's connections open now.
  std::size_t connections() const {
    auto n = quorindale::test::sql(admin_, "SELECT count(*)::text FROM pg_stat_activity " + kTheRoles);
    return n.empty() || !n[0] ? 0 : std::stoul(*n[0]);
  }

 private:
  // The role's processes: the clients of the database that are not the superuser's, who alone
  // connects to it besides the role.
  inline static const std::string kTheRoles =
      "WHERE datname = current_database() AND backend_type = 'client backend' AND usename <> current_user";
  std::string admin_;
  std::string name_;
  std::string url_;
};

// Every place of a pool of 8 held by statements waiting on a lock (the engines' four, and two
// users' two each, above their share of the places among the principals waiting): a third user
// holding nothing gets a place within 100 ms and a little, as the pool cuts the newest statement of
// a user above its share, which fails as a cancelled statement does; the cut connection is drained
// and lent to the third user, not replaced. The engines' statements are never cut, and every other
// statement ends once the lock is gone. So too when the server cannot be asked which processes
// wait on a lock: its pool's role may open no connection once the places are open, so the watch
// connection (opened on first need, when the third user has waited) is refused, and silence alone
// tells; nothing hangs meanwhile (whether computing work is then cut too: the next test). Work that
// outlives its request (the two users' jobs, say) is never cut either: nobody would try it again,
// so the third user waits for its deadline.
TEST(DbPool, RoomIsMadeForAPrincipalHoldingNothingWhenEveryPlaceWaitsOnALock) {
  const std::pair<bool, bool> cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& [watch_refused, jobs] : cases) {
    auto url = quorindale::test::empty_database();
    quorindale::test::sql(url, "CREATE TABLE locked (x int)");
    PoolRole role(url);
    role.grant("SELECT ON locked");
    quorindale::test::SqlSession lock(url);
    ASSERT_EQ(lock.try_exec("BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE"), "");
    auto out = quorindale::test::run([&lock, &role, watch_refused, jobs](std::string u) -> awaitable<std::string> {
      db::PoolOptions opt;
      opt.max_connections = 8;
      opt.request_lock_timeout = 60s;  // only a cut ends a wait here
      if (jobs) opt.acquire_timeout = 2s;
      auto db = must_connect(co_await db::connect_database(role.url(), opt));
      auto ex = co_await asio::this_coro::executor;
      std::map<std::string, std::vector<std::string>> ends;  // principal -> how each statement ended
      int running = 0;
      auto wait_on_lock = [&](std::string who) {
        ++running;
        auto cell = std::make_shared<quorindale::principal::Cell>(who);
        auto task_ex = who.empty() ? ex : quorindale::principal::executor_for(ex, cell);
        if (jobs) task_ex = quorindale::principal::outliving(task_ex);
        asio::co_spawn(
            task_ex,
            [&, who]() -> awaitable<void> {
              auto r = co_await db::query(db, "SELECT count(*) FROM locked");
              ends[who.empty() ? "engines" : who].push_back(r ? "ok" : r.error().sqlstate);
              --running;
            },
            asio::detached);
      };
      for (int i = 0; i < 4; ++i) wait_on_lock("");
      for (int i = 0; i < 2; ++i) wait_on_lock("user a");
      for (int i = 0; i < 2; ++i) wait_on_lock("user b");
      for (int i = 0; i < 500 && db::status(db).open - db::status(db).idle < 8; ++i) co_await quorindale::test::async_sleep(10ms);
      co_await quorindale::test::async_sleep(200ms);  // every statement is waiting on the lock
      // The server processes of the statements on the lock: the one cut is drained and lent again,
      // not replaced by a new one.
      std::vector<std::optional<std::string>> waiting;
      for (int i = 0; i < 100 && waiting.size() < 8; ++i) {
        waiting = quorindale::test::sql(u, "SELECT pid::text FROM pg_stat_activity WHERE datname = current_database() "
                                           "AND wait_event_type = 'Lock'");
        if (waiting.size() < 8) co_await quorindale::test::async_sleep(10ms);
      }
      if (watch_refused) role.refuse_new_connections();
      const auto places = role.connections();
      const auto started = Clock::now();
      auto other = [&]() -> awaitable<Result<db::Rows>> {
        co_return co_await db::query(db, "SELECT pg_backend_pid()::text AS pid");
      };
      auto task = as_principal("user c", other);
      auto r = co_await std::move(task);
      const auto took = Clock::now() - started;
      const auto pid = r && r->size() == 1 ? (*r)[0].get<std::string>("pid") : Result<std::string>(std::string());
      const bool reused =
          pid && std::find(waiting.begin(), waiting.end(), std::optional<std::string>(*pid)) != waiting.end();
      // The pool's connections beside its 8 places: the watch, when it could be opened.
      const auto beside = role.connections() - places;
      std::string log = fmt::format("user c: {} {}{}, {} beside the places; ", r ? "ok" : r.error().message,
                                    took < quorindale::test::scaled(1000ms) ? "in time" : "too late",
                                    reused ? "" : " on a new connection", beside);
      for (int i = 0; i < 100 && ends.size() < 1; ++i) co_await quorindale::test::async_sleep(10ms);
      lock.try_exec("ROLLBACK");
      for (int i = 0; i < 500 && running > 0; ++i) co_await quorindale::test::async_sleep(10ms);
      for (auto& [who, e] : ends) {
        std::sort(e.begin(), e.end());
        log += who + ":";
        for (const auto& one : e) log += " " + one;
        log += "; ";
      }
      co_return log;
    }(url));
    if (jobs) {
      EXPECT_EQ(out.rfind("user c: ok", 0), std::string::npos) << out;
      EXPECT_NE(out.find("engines: ok ok ok ok; user a: ok ok; user b: ok ok; "), std::string::npos) << out;
      continue;
    }
    // One of the two users' statements was cut (57014, the cancelled statement's state).
    const std::string beside = watch_refused ? "0" : "1";
    EXPECT_TRUE(out == "user c: ok in time, " + beside + " beside the places; engines: ok ok ok ok; user a: 57014 ok; user b: ok ok; " ||
                out == "user c: ok in time, " + beside + " beside the places; engines: ok ok ok ok; user a: ok ok; user b: 57014 ok; ")
        << out << (watch_refused ? " (the watch refused)" : "");
  }
}

// Every place of a pool of 8 held by four users' work, two places each (above their share of the
// places among the five principals), for 600-800 ms: transactions of many quick statements, each
// answered within 20 ms, or one statement each that computes silently for 800 ms without waiting
// on a lock (silent as a lock wait is, but under way). No place is given back meanwhile, yet none
// of it is cut for a fifth user holding nothing: that user gets the first place given back. When
// the server cannot be asked which processes wait on a lock (the pool's role may open no
// connection once its places are open, so its watch connection is refused), silence alone tells:
// the quick statements are still under way, but one of the silent ones is cut for the fifth user
// (they compute for 3 s there, so that a loaded machine cuts one before any ends).
TEST(DbPool, WorkUnderWayIsNeverCutToMakeRoom) {
  struct Case {
    bool silent;
    bool watch_refused;
    const char* expected;
    const char* computing = "SELECT pg_sleep(0.8)";
  };
  const Case cases[] = {
      {false, false, "user e: ok after one went through; others: ok ok ok ok ok ok ok ok"},
      {true, false, "user e: ok after one went through; others: ok ok ok ok ok ok ok ok"},
      {false, true, "user e: ok after one went through; others: ok ok ok ok ok ok ok ok"},
      {true, true, "user e: ok; others: 57014 ok ok ok ok ok ok ok", "SELECT pg_sleep(3)"},
  };
  for (const auto& c : cases) {
    auto url = quorindale::test::empty_database();
    PoolRole role(url);
    auto out = quorindale::test::run([&role, c](std::string u) -> awaitable<std::string> {
      db::PoolOptions opt;
      opt.max_connections = 8;
      auto db = must_connect(co_await db::connect_database(u, opt));
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::string> ends;
      int running = 0;
      auto busy = [&](std::string who) {
        ++running;
        auto cell = std::make_shared<quorindale::principal::Cell>(who);
        asio::co_spawn(
            quorindale::principal::executor_for(ex, cell),
            [&]() -> awaitable<void> {
              std::string end = "ok";
              auto tx = co_await db::begin(db);
              const int statements = c.silent ? 1 : 30;
              for (int i = 0; tx && i < statements && end == "ok"; ++i) {
                auto r = co_await db::query(*tx, c.silent ? c.computing : "SELECT pg_sleep(0.02)");
                if (!r) end = r.error().sqlstate;
              }
              if (tx && end == "ok") {
                auto commit = co_await db::commit(*tx);
                if (!commit) end = commit.error().sqlstate;
              }
              ends.push_back(tx ? end : tx.error().message);
              --running;
            },
            asio::detached);
      };
      for (const char* who : {"user a", "user b", "user c", "user d"}) {
        for (int i = 0; i < 2; ++i) busy(who);
      }
      for (int i = 0; i < 500 && db::status(db).open - db::status(db).idle < 8; ++i) co_await quorindale::test::async_sleep(10ms);
      // A place counts from the moment it is granted, its connection opened after.
      for (int i = 0; i < 500 && role.connections() < 8; ++i) co_await quorindale::test::async_sleep(10ms);
      if (c.watch_refused) role.refuse_new_connections();
      auto other = [&]() -> awaitable<Result<db::Rows>> { co_return co_await db::query(db, "SELECT 1"); };
      auto task = as_principal("user e", other);
      auto r = co_await std::move(task);
      const bool after_one = std::count(ends.begin(), ends.end(), "ok") > 0;
      for (int i = 0; i < 1000 && running > 0; ++i) co_await quorindale::test::async_sleep(10ms);
      std::sort(ends.begin(), ends.end());
      std::string log =
          fmt::format("user e: {}{}; others:", r ? "ok" : r.error().message, after_one ? " after one went through" : "");
      for (const auto& e : ends) log += " " + e;
      co_return log;
    }(role.url()));
    EXPECT_EQ(out, c.expected) << (c.silent ? "silent" : "quick") << (c.watch_refused ? ", the watch refused" : "");
  }
}

// 100 statements that each sleep 50 ms, on 5 connections and one thread: when no task blocks the
// thread, every task is waiting for its statement at once; a blocking one would leave one at a time.
TEST(DbPool, ManyConcurrentQueriesOnFewConnectionsHoldNoThread) {
  auto url = quorindale::test::empty_database();
  auto r = quorindale::test::run(
      [](std::string u) -> awaitable<std::string> {
        auto db = must_connect(co_await db::connect_database(u, 5));
        int ok = 0, done = 0, waiting = 0, most_waiting = 0;
        std::size_t most_open = 0;
        std::string errors;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 100; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> awaitable<void> {
                most_waiting = std::max(most_waiting, ++waiting);
                auto n = co_await db::fetch_one<std::int32_t>(db, "SELECT $1::int4 FROM pg_sleep(0.05)", db::Params(i));
                --waiting;
                if (n && *n == i) {
                  ++ok;
                } else if (!n) {
                  errors = n.error().message;
                }
                most_open = std::max(most_open, db::status(db).open);
                ++done;
              },
              asio::detached);
        }
        while (done < 100) co_await quorindale::test::async_sleep(5ms);
        co_return fmt::format("{} ok, at most {} open, {} waiting at once {}", ok, most_open,
                              most_waiting >= 50 ? "many" : std::to_string(most_waiting), errors);
      }(url),
      1);
  // The engines leave a tenth of the pool (one of five) to requests.
  EXPECT_EQ(r, "100 ok, at most 4 open, many waiting at once ");
}

TEST(DbPool, TransactionsCommitOnSuccessAndRollBackOnError) {
  auto url = quorindale::test::empty_database();
  quorindale::test::sql(url, "CREATE TABLE t (id int PRIMARY KEY, v text)");
  auto r = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    auto db = must_connect(co_await db::connect_database(u, 3));
    std::string out;
    auto ok = co_await db::transaction(db, [&](db::Tx& tx) -> awaitable<Result<int>> {
      auto a = co_await db::execute(tx, "INSERT INTO t VALUES ($1, $2)", db::Params(1, "kept"));
      if (!a) co_return quorindale::fail(a.error());
      co_return 7;
    });
    out += ok ? std::to_string(*ok) : ok.error().message;
    auto bad = co_await db::transaction(db, [&](db::Tx& tx) -> awaitable<Result<int>> {
      (void)co_await db::execute(tx, "INSERT INTO t VALUES ($1, $2)", db::Params(2, "undone"));
      co_return quorindale::fail("body failed");
    });
    out += "|" + (bad ? std::string("committed") : bad.error().message);
    // A body that ignores a failed statement and reports success does not commit anything.
    auto ignored = co_await db::transaction(db, [&](db::Tx& tx) -> awaitable<Result<int>> {
      (void)co_await db::execute(tx, "INSERT INTO t VALUES ($1, $2)", db::Params(3, "undone too"));
      (void)co_await db::execute(tx, "INSERT INTO t VALUES ($1, $2)", db::Params(1, "duplicate"));
      co_return 1;
    });
    out += "|" + (ignored ? std::string("committed") : ignored.error().message);
    // A transaction dropped without commit leaves nothing, and its connection is not reused mid-way.
    {
      auto tx = co_await db::begin(db);
      (void)co_await db::execute(*tx, "INSERT INTO t VALUES (4, 'dropped')");
    }
    auto ids = co_await db::fetch_all<std::int32_t>(db, "SELECT id FROM t ORDER BY id");
    out += "|";
    for (auto i : *ids) out += std::to_string(i);
    co_return out;
  }(url));
  EXPECT_EQ(r,
            "7|body failed|Execution Error: the transaction was rolled back: one of its statements had failed|1");
}

TEST(DbPool, ErrorsKeepTheirKindAndTheServerMessageWithoutValues) {
  auto url = quorindale::test::empty_database();
  quorindale::test::sql(url, "CREATE TABLE u (name text UNIQUE)");
  auto r = quorindale::test::run([](std::string u) -> awaitable<std::vector<Error>> {
    auto db = must_connect(co_await db::connect_database(u, 2));
    std::vector<Error> errors;
    (void)co_await db::execute(db, "INSERT INTO u VALUES ($1)", db::Params("secret-name"));
    auto dup = co_await db::query(db, "INSERT INTO u VALUES ($1) RETURNING name", db::Params("secret-name"));
    errors.push_back(dup.error());
    auto del = co_await db::execute(db, "DELETE FROM nowhere");
    errors.push_back(del.error());
    // A NUL byte cannot be stored in text: refused whole rather than cut short.
    auto nul = co_await db::execute(db, "INSERT INTO u VALUES ($1)", db::Params(std::string("ab\0cd", 5)));
    errors.push_back(nul.error());
    auto rows = co_await db::fetch_one<std::int64_t>(db, "SELECT count(*) FROM u");
    if (*rows != 1) errors.emplace_back("row count changed");
    co_return errors;
  }(url));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, Error::Kind::UniqueViolation);
  EXPECT_EQ(r[0].message, "Query Error: duplicate key value violates unique constraint \"u_name_key\"");
  EXPECT_EQ(r[1].kind, Error::Kind::Database);
  EXPECT_EQ(r[1].message, "Execution Error: relation \"nowhere\" does not exist");
  EXPECT_EQ(r[2].message, "Execution Error: invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_TRUE(db::is_database_error(r[0]) && db::is_database_error(r[1]));
}

struct RoundTrip {
  std::int16_t i2 = 0;
  std::int32_t i4 = 0;
  std::int64_t i8 = 0;
  float f4 = 0;
  double f8 = 0;
  double nan = 0;
  float inf = 0;
  bool b = false;
  std::string text;
  Uuid id;
  Timestamp at;
  Date day;
  boost::json::value doc;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> list;
  std::optional<std::string> none;
  double avg = 0;
};
BOOST_DESCRIBE_STRUCT(RoundTrip, (), (i2, i4, i8, f4, f8, nan, inf, b, text, id, at, day, doc, bytes, list, none, avg))

TEST(DbPool, ValuesRoundTripThroughBoundParameters) {
  auto url = quorindale::test::empty_database();
  RoundTrip in;
  in.i2 = -32768;
  in.i4 = 2147483647;
  in.i8 = -9223372036854775807LL;
  in.f4 = 0.1f;
  in.f8 = 1e-300;
  in.nan = std::nan("");
  in.inf = -INFINITY;
  in.b = true;
  in.text = "naïve 'quoted' \"text\" \\ ✓";
  in.id = *Uuid::parse("0b4b2c1e-93a4-4c5e-9d1f-6a7b8c9d0e1f");
  in.at = Timestamp(std::chrono::microseconds(1738923300250001));  // 2025-02-07T10:15:00.250001Z
  in.day = Date(std::chrono::days(20000));
  in.doc = boost::json::parse(R"({"a":[1,2.5,null,"x"],"b":{"c":true}})");
  in.bytes = {0, 1, 0x7f, 0x80, 0xff};
  in.list = {"a,b", "{c}", "\"d\"", "NULL", "", "e\\f"};
  auto out = quorindale::test::run([](std::string u, RoundTrip v) -> awaitable<Result<RoundTrip>> {
    auto db = must_connect(co_await db::connect_database(u, 1));
    co_return co_await db::fetch_one<RoundTrip>(
        db,
        "SELECT $1::int2 AS i2, $2::int4 AS i4, $3::int8 AS i8, $4::float4 AS f4, $5::float8 AS f8, $6::float8 AS nan, "
        "$7::float4 AS inf, $8::bool AS b, $9::text AS text, $10::uuid AS id, $11::timestamptz AS at, $12::date AS day, "
        "$13::jsonb AS doc, $14::bytea AS bytes, $15::text[] AS list, $16::text AS none, AVG(x)::numeric AS avg "
        "FROM (VALUES (1), (2), (4)) AS v(x)",
        db::Params(v.i2, v.i4, v.i8, v.f4, v.f8, v.nan, v.inf, v.b, v.text, v.id, v.at, v.day, v.doc, v.bytes, v.list,
                   v.none));
  }(url, in));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->i2, in.i2);
  EXPECT_EQ(out->i4, in.i4);
  EXPECT_EQ(out->i8, in.i8);
  EXPECT_EQ(out->f4, in.f4);
  EXPECT_EQ(out->f8, in.f8);
  EXPECT_TRUE(std::isnan(out->nan));
  EXPECT_EQ(out->inf, in.inf);
  EXPECT_EQ(out->b, true);
  EXPECT_EQ(out->text, in.text);
  EXPECT_EQ(out->id, in.id);
  EXPECT_EQ(out->at, in.at);
  EXPECT_EQ(out->day, in.day);
  EXPECT_EQ(out->doc, in.doc);
  EXPECT_EQ(out->bytes, in.bytes);
  EXPECT_EQ(out->list, in.list);
  EXPECT_FALSE(out->none);
  EXPECT_NEAR(out->avg, 7.0 / 3.0, 1e-12);
}

TEST(DbPool, StatementLoggingVariable) {
  auto url = quorindale::test::empty_database();
  auto capture = std::make_shared<quorindale::test::LogCapture>();
  auto logger = quorindale::logging::logger("quorindale_server::db");
  logger->sinks().push_back(capture);
  logger->set_level(spdlog::level::debug);
  auto probe = [&](const char* value) {
    if (value) {
      ::setenv(db::kStatementLogVariable, value, 1);
    } else {
      ::unsetenv(db::kStatementLogVariable);
    }
    return quorindale::test::run([](std::string u) -> awaitable<bool> {
      auto db = must_connect(co_await db::connect_database(u, 1));
      (void)co_await db::query(db, "SELECT $1::text AS secret_probe", db::Params("hunter2-value"));
      (void)co_await db::query(db, "SELECT pg_sleep(1.05)");
      co_return db::statement_logging(db);
    }(url));
  };
  EXPECT_FALSE(probe(nullptr));
  EXPECT_TRUE(capture->messages().empty());
  EXPECT_TRUE(probe(""));
  EXPECT_FALSE(probe("\xff\xfe"));  // not UTF-8: off
  EXPECT_TRUE(probe("1"));
  ::unsetenv(db::kStatementLogVariable);
  auto messages = capture->messages();
  int probes = 0, slow = 0;
  for (const auto& m : messages) {
    EXPECT_EQ(m.find("hunter2-value"), std::string::npos) << m;
    if (m.find("SELECT $1::text AS secret_probe") != std::string::npos) ++probes;
    if (m.rfind("slow statement: SELECT pg_sleep(1.05)", 0) == 0) ++slow;
  }
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(slow, 2);
  logger->sinks().pop_back();
}

TEST(DbPool, DeadAndOldConnectionsAreReplaced) {
  auto url = quorindale::test::empty_database();
  auto r = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 1;
    opt.max_lifetime = 400ms;
    auto db = must_connect(co_await db::connect_database(u, opt));
    auto pid = [&]() -> awaitable<std::int32_t> {
      auto p = co_await db::fetch_one<std::int32_t>(db, "SELECT pg_backend_pid()");
      co_return p ? *p : -1;
    };
    std::string out;
    auto first = co_await pid();
    auto again = co_await pid();
    out += first == again && first > 0 ? "reused " : "not reused ";
    // The server ends the idle connection: the next statement gets a new one, without an error.
    quorindale::test::sql(u, fmt::format("SELECT pg_terminate_backend({})", first));
    // Until the backend has gone its socket may still look alive; a loaded server takes its time.
    for (int i = 0; i < 200; ++i) {
      auto left = quorindale::test::sql(u, fmt::format("SELECT count(*) FROM pg_stat_activity WHERE pid = {}", first));
      if (!left.empty() && left.front() == "0") break;
      co_await quorindale::test::async_sleep(50ms);
    }
    auto after_kill = co_await pid();
    out += after_kill > 0 && after_kill != first ? "replaced " : "broken ";
    co_await quorindale::test::async_sleep(500ms);
    auto after_age = co_await pid();
    out += after_age > 0 && after_age != after_kill ? "renewed" : "too old";
    co_return out;
  }(url));
  EXPECT_EQ(r, "reused replaced renewed");
}

TEST(DbPool, RepeatedStatementsArePreparedOncePerConnection) {
  auto url = quorindale::test::empty_database();
  auto r = quorindale::test::run([](std::string u) -> awaitable<Result<std::int64_t>> {
    auto db = must_connect(co_await db::connect_database(u, 1));
    for (int i = 0; i < 3; ++i) (void)co_await db::query(db, "SELECT $1::int4 + 1 AS repeated", db::Params(i));
    // A statement with hundreds of values (a multi-row insert) runs unnamed and is not kept.
    std::string wide = "SELECT 0";
    db::Params many;
    for (int i = 0; i < 300; ++i) wide += " + $" + std::to_string(many.add(i)) + "::int4";
    auto sum = co_await db::fetch_one<std::int32_t>(db, wide + " AS wide", many);
    if (!sum || *sum != 299 * 300 / 2) co_return quorindale::fail("wide statement failed");
    auto kept = co_await db::fetch_one<std::int64_t>(
        db, "SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE '%AS wide'");
    if (!kept || *kept != 0) co_return quorindale::fail("wide statement kept");
    co_return co_await db::fetch_one<std::int64_t>(
        db, "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT $1::int4 + 1 AS repeated'");
  }(url));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 1);
}

TEST(DbPool, PipelineRunsStatementsTogetherAndStopsAtTheFirstFailure) {
  auto url = quorindale::test::empty_database();
  quorindale::test::sql(url, "CREATE TABLE p (id int PRIMARY KEY)");
  auto r = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    auto db = must_connect(co_await db::connect_database(u, 1));
    std::string out;
    auto ok = co_await db::transaction(db, [&](db::Tx& tx) -> awaitable<Result<std::size_t>> {
      std::vector<db::Statement> batch;
      for (int i = 1; i <= 3; ++i) batch.push_back({"INSERT INTO p VALUES ($1)", db::Params(i)});
      batch.push_back({"SELECT id FROM p ORDER BY id", {}});
      auto rows = co_await db::pipeline(tx, batch);
      if (!rows) co_return quorindale::fail(rows.error());
      co_return (*rows)[3].size();
    });
    out += ok ? std::to_string(*ok) : ok.error().message;
    auto bad = co_await db::transaction(db, [&](db::Tx& tx) -> awaitable<Result<std::size_t>> {
      std::vector<db::Statement> batch = {{"INSERT INTO p VALUES ($1)", db::Params(10)},
                                          {"INSERT INTO p VALUES ($1)", db::Params(1)},
                                          {"INSERT INTO p VALUES ($1)", db::Params(11)}};
      auto rows = co_await db::pipeline(tx, batch);
      if (!rows) co_return quorindale::fail(rows.error());
      co_return rows->size();
    });
    out += "|" + (bad ? std::string("no error") : bad.error().message);
    auto n = co_await db::fetch_one<std::int64_t>(db, "SELECT count(*) FROM p");
    out += "|" + std::to_string(n ? *n : -1);
    // The connection is usable afterwards (pipeline mode left, nothing pending).
    auto again = co_await db::fetch_one<std::int32_t>(db, "SELECT 5");
    out += "|" + std::to_string(again ? *again : -1);
    co_return out;
  }(url));
  EXPECT_EQ(r, "3|Execution Error: duplicate key value violates unique constraint \"p_pkey\"|3|5");
}

TEST(DbPool, PipelineOutsideATransactionIsAllOrNothing) {
  auto url = quorindale::test::empty_database();
  quorindale::test::sql(url, "CREATE TABLE p (id int PRIMARY KEY)");
  auto r = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    auto db = must_connect(co_await db::connect_database(u, 1));
    std::string out;
    std::vector<db::Statement> good = {{"INSERT INTO p VALUES ($1)", db::Params(1)},
                                       {"INSERT INTO p VALUES ($1)", db::Params(2)}};
    auto ok = co_await db::pipeline(db, good);
    out += ok ? std::to_string(ok->size()) : ok.error().message;
    // The third statement fails after two that succeeded: neither of those may stay.
    std::vector<db::Statement> bad = {{"INSERT INTO p VALUES ($1)", db::Params(10)},
                                      {"INSERT INTO p VALUES ($1)", db::Params(11)},
                                      {"INSERT INTO p VALUES ($1)", db::Params(1)},
                                      {"INSERT INTO p VALUES ($1)", db::Params(12)}};
    auto failed = co_await db::pipeline(db, bad);
    out += "|" + (failed ? std::string("no error") : failed.error().message);
    // Read on the same (only) connection: it is left outside any aborted transaction.
    auto ids = co_await db::fetch_all<std::int32_t>(db, "SELECT id FROM p ORDER BY id");
    out += "|";
    if (!ids) out += ids.error().message;
    if (ids) {
      for (auto id : *ids) out += std::to_string(id) + ",";
    }
    co_return out;
  }(url));
  EXPECT_EQ(r, "2|Execution Error: duplicate key value violates unique constraint \"p_pkey\"|1,2,");
}

}  // namespace

}  // namespace db_pool_test

namespace db_pool_test {

// Work that outlives its request keeps its principal but not the request's deadline: a job older
// than a request's whole time still waits for a place (here behind the engines' hold) and
// gets it, where a request that old is answered as overloaded at once.
TEST(DbPool, WorkThatOutlivesItsRequestHasNoRequestDeadline) {
  auto url = quorindale::test::empty_database();
  auto out = quorindale::test::run([](std::string u) -> awaitable<std::string> {
    db::PoolOptions opt;
    opt.max_connections = 1;
    auto db = must_connect(co_await db::connect_database(u, opt));
    auto ex = co_await asio::this_coro::executor;
    auto old_request = [&] {
      auto cell = std::make_shared<quorindale::principal::Cell>("user r");
      cell->arrived = std::chrono::steady_clock::now() - std::chrono::minutes(1);
      return quorindale::principal::executor_for(ex, cell);
    };
    // The one place is held for 300 ms by the engines.
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto tx = co_await db::begin(db);
          co_await quorindale::test::async_sleep(300ms);
          if (tx) (void)co_await db::rollback(*tx);
        },
        asio::detached);
    co_await quorindale::test::async_sleep(50ms);
    std::string log;
    for (bool outliving : {false, true}) {
      auto task_ex = outliving ? quorindale::principal::outliving(old_request()) : old_request();
      auto r = co_await asio::co_spawn(
          task_ex, [&]() -> awaitable<Result<db::Rows>> { co_return co_await db::query(db, "SELECT 1"); },
          asio::use_awaitable);
      log += std::string(outliving ? "outliving: " : "request: ") + (r ? "ok" : "failed") +
             (quorindale::principal::pool_exhausted(task_ex) ? " as overload" : "") + "; ";
    }
    co_return log;
  }(url));
  EXPECT_EQ(out, "request: failed as overload; outliving: ok; ");
}

}  // namespace db_pool_test

namespace db_pool_test {

namespace {

// A session of its own and what names its server process for good.
struct Victim {
  std::string url;
  quorindale::test::SqlSession session{url};
  std::int32_t pid = std::stoi(*session.column("SELECT pg_backend_pid()").at(0));
  std::string started =
      *session.column("SELECT extract(epoch FROM backend_start)::text FROM pg_stat_activity WHERE pid = pg_backend_pid()")
           .at(0);
  bool alive() const {
    return quorindale::test::sql(url, fmt::format("SELECT count(*) FROM pg_stat_activity WHERE pid = {}", pid)).at(0) ==
           "1";
  }
};

long lines_starting(quorindale::test::LogCapture& log, std::string_view start) {
  const auto lines = log.messages();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

}  // namespace

// A server process is ended by its pid and its start: the same pid with another start (what a
// later process given the pid after a restart of the database looks like) is left alone, and
// counts as gone, as does a pid of no process; with its own start it is ended and waited out.
TEST(DbPool, AProcessIsEndedByItsPidAndItsStartAlone) {
  auto url = quorindale::test::empty_database();
  struct Case {
    const char* what;
    bool same_pid;
    bool same_start;
    bool ended;
  };
  for (const Case c : {Case{"another start", true, false, false}, Case{"another pid", false, true, false},
                       Case{"its own pid and start", true, true, true}}) {
    SCOPED_TRACE(c.what);
    Victim v{url};
    const db::Backend named{c.same_pid ? v.pid : v.pid + 100000, c.same_start ? v.started : "1.5"};
    const bool gone = quorindale::test::run([](std::string u, db::Backend b) -> awaitable<bool> {
      auto db = must_connect(co_await db::connect_database(u, 1));
      co_return co_await db::end_backend(db, b, Clock::now() + quorindale::test::scaled(5000ms));
    }(url, named));
    EXPECT_TRUE(gone);
    EXPECT_EQ(v.alive(), !c.ended);
  }
}

// Processes ended from tasks of their own: at most as many tasks at once as the pool has places,
// each process past them refused with a warning; the count returns to zero once the tasks have
// ended, and as many are taken again. Stated over generated pool sizes and numbers of processes.
TEST(DbPool, ProcessesEndedLaterAreBoundedByThePoolsPlaces) {
  auto url = quorindale::test::empty_database();
  quorindale::test::ScopedLogCapture log("quorindale_server::db", spdlog::level::warn);
  auto& lines = *log.operator->();
  const bool held = rc::check([&] {
    const auto places = *rc::gen::inRange<std::uint32_t>(1, 5);
    const auto asked = *rc::gen::inRange<std::uint32_t>(0, 10 * places + 1);
    lines.clear();
    const std::string out = quorindale::test::run(
        [](std::string u, std::uint32_t places, std::uint32_t asked,
           quorindale::test::LogCapture& lines) -> awaitable<std::string> {
          db::PoolOptions opt;
          opt.max_connections = places;
          auto db = must_connect(co_await db::connect_database(u, opt));
          // Every place held (by users of one place each: no principal may take them all), so that
          // each task waits in line for one. The processes named are of no session (a pid past
          // any this database hands out): each task ends at its first try.
          std::vector<db::Tx> holding;
          auto ex = co_await asio::this_coro::executor;
          for (std::uint32_t i = 0; i < places; ++i) {
            auto cell = std::make_shared<quorindale::principal::Cell>(fmt::format("user {}", i));
            auto held = asio::co_spawn(
                quorindale::principal::executor_for(ex, cell),
                [&]() -> awaitable<void> {
                  auto tx = co_await db::begin(db);
                  if (tx) holding.push_back(std::move(*tx));
                },
                asio::use_awaitable);
            co_await std::move(held);
          }
          if (holding.size() != places) co_return std::string("places not held");
          std::size_t most = 0;
          for (std::uint32_t i = 0; i < asked; ++i) {
            const db::Backend named{static_cast<std::int32_t>(4000000 + i), "1.5"};
            co_await db::end_backend_later(db, named);
            most = std::max(most, db::status(db).ending);
          }
          holding.clear();
          for (int i = 0; i < 250 && db::status(db).ending > 0; ++i) co_await quorindale::test::async_sleep(20ms);
          const std::size_t after = db::status(db).ending;
          const long refused = lines_starting(lines, "Database server process");
          const db::Backend again{4100000, "1.5"};
          for (std::uint32_t i = 0; i < places; ++i) co_await db::end_backend_later(db, again);
          co_return fmt::format("most {}, after {}, refused again {}", most, after,
                                lines_starting(lines, "Database server process") - refused);
        }(url, places, asked, lines));
    const auto taken = std::min(asked, places);
    RC_ASSERT(out == fmt::format("most {}, after 0, refused again 0", taken));
    RC_ASSERT(lines_starting(lines, "Database server process") == long(asked - taken));
  });
  EXPECT_TRUE(held);
}

// A task that ends a process later ends with its pool, whatever its back-off had left: here the
// database is out of reach (its proxy gone), so the task waits between tries, and the pool's end
// cancels the wait at once.
TEST(DbPool, ATaskEndingAProcessLaterEndsWithItsPool) {
  auto url = quorindale::test::empty_database();
  auto proxy = quorindale::test::PgFaultProxy::in_front_of(url);
  const std::string through = proxy->through(url);
  Clock::time_point dropped;
  const std::size_t ending = quorindale::test::run(
      [](std::string u, std::unique_ptr<quorindale::test::PgFaultProxy>& proxy,
         Clock::time_point& dropped) -> awaitable<std::size_t> {
        auto db = must_connect(co_await db::connect_database(u, 1));
        proxy.reset();
        const db::Backend named{4000000, "1.5"};
        co_await db::end_backend_later(db, named);
        co_await quorindale::test::async_sleep(1200ms);
        const std::size_t ending = db::status(db).ending;
        dropped = Clock::now();
        co_return ending;
      }(through, proxy, dropped));
  EXPECT_EQ(ending, 1u);
  EXPECT_LT(Clock::now() - dropped, quorindale::test::scaled(500ms));
}

}  // namespace db_pool_test
