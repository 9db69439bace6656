// The pool's cancel requests where the server cannot be reached for them: each is sent by libpq on
// a connection of its own, from a blocking thread, with no time-out, so a network that lets no new
// connection through (a partition, here the proxy gone dark) holds each one's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/principal.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"
#include "support/pg_fault_proxy.hpp"
#include "support/time_scale.hpp"

namespace db_cancel_bound_test {

namespace {

namespace asio = boost::asio;
namespace db = quorindale::db;
namespace principal = quorindale::principal;
using asio::awaitable;
using quorindale::test::PgFaultProxy;
using quorindale::test::scaled;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The pool's bound on cancel requests being sent at once (db/pool_state.hpp).
constexpr int kCancelsAtOnce = 8;
// How long a drain may take before its connection is closed instead (db/pool.cpp).
constexpr auto kDrainLimit = 10s;

}  // namespace

// Twenty requests, each running a 2 s statement, are abandoned at once while no new connection
// gets through: each drain would cancel its statement, and at most eight cancel requests are sent
// (their threads held in the dark); every place comes back by the drain's limit all the same, the
// twelve whose cancel was not sent as soon as their statements end, and the connections stay
// usable.
TEST(DbCancelBound, AtMostAFewCancelRequestsHoldThreadsAndEveryPlaceComesBackByTheDrainLimit) {
  auto url = quorindale::test::empty_database();
  const auto in_front = PgFaultProxy::in_front_of(url);
  PgFaultProxy& proxy = *in_front;
  const std::string through = proxy.through(url);
  constexpr int kRequests = 20;
  struct Seen {
    std::string failure;
    int most_in_dark = 0;
    std::size_t held_after_statements = 0;
    Clock::duration all_back{};
    bool next_ok = false;
  };
  const auto seen = quorindale::test::run(
      [](std::string u, std::string direct, PgFaultProxy& proxy) -> awaitable<Seen> {
        Seen out;
        db::PoolOptions opt;
        opt.max_connections = kRequests + 5;
        opt.make_room = false;  // no cuts: only the drains cancel
        auto connected = co_await db::connect_database(u, opt);
        if (!connected) {
          out.failure = connected.error().message;
          co_return out;
        }
        db::Db pool = *connected;
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<asio::cancellation_signal>> abandon;
        for (int i = 0; i < kRequests; ++i) {
          auto cell = std::make_shared<principal::Cell>(fmt::format("user {}", i));
          auto signal = std::make_shared<asio::cancellation_signal>();
          abandon.push_back(signal);
          asio::co_spawn(
              principal::executor_for(ex, cell),
              [pool]() -> awaitable<void> { (void)co_await db::query(pool, "SELECT pg_sleep(2)"); },
              asio::bind_cancellation_slot(signal->slot(), asio::detached));
        }
        // Every statement running on the server before the network goes dark.
        for (int tries = 0;; ++tries) {
          auto running = quorindale::test::sql(
              direct, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
                      "AND query = 'SELECT pg_sleep(2)'");
          if (running.at(0).value_or("0") == std::to_string(kRequests)) break;
          if (tries > 500) {
            out.failure = "the statements did not start";
            co_return out;
          }
          co_await sleep_for(10ms);
        }
        proxy.go_dark();
        const auto abandoned = Clock::now();
        for (auto& s : abandon) s->emit(asio::cancellation_type::terminal);
        // Watched until every place is back (the drains whose cancel requests are held end at
        // their limit).
        const auto give_up = abandoned + kDrainLimit + scaled(5s);
        while (Clock::now() < give_up) {
          out.most_in_dark = std::max(out.most_in_dark, proxy.held_in_dark());
          const auto st = db::status(pool);
          if (Clock::now() - abandoned > 2s + scaled(1500ms) && out.held_after_statements == 0) {
            out.held_after_statements = st.open - st.idle;
          }
          if (st.open == st.idle) break;
          co_await sleep_for(10ms);
        }
        out.all_back = Clock::now() - abandoned;
        proxy.light();
        auto next = co_await db::query(pool, "SELECT 1");
        out.next_ok = next.has_value();
        co_return out;
      }(through, url, proxy),
      2);
  ASSERT_EQ(seen.failure, "");
  EXPECT_EQ(seen.most_in_dark, kCancelsAtOnce);
  // Those whose cancel was not sent came back as their statements ended; those whose cancel is held
  // keep their places until the drain's limit.
  EXPECT_LE(seen.held_after_statements, static_cast<std::size_t>(kCancelsAtOnce));
  EXPECT_LT(seen.all_back, kDrainLimit + scaled(3s));
  EXPECT_TRUE(seen.next_ok);
}

}  // namespace db_cancel_bound_test
