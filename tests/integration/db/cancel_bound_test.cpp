// The pool's cancel requests where the server cannot be reached for them: each is sent by libpq on
// a connection of its own, from a blocking thread, with no time-out, so a network that lets no new
// connection through (a partition, here the proxy gone dark) holds each one's thread.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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
#include "support/property.hpp"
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

// The pool's bound on cancel requests being sent at once (db/pool_state.hpp).
constexpr int kCancelsAtOnce = 8;
// How long a drain may take before its connection is closed instead (db/pool.cpp).
constexpr auto kDrainLimit = 10s;

struct Seen {
  std::string failure;
  int most_in_dark = 0;  // cancel requests held in the dark at once, at most
  std::size_t held_after_statements = 0;
  Clock::duration all_back{};  // from the abandonment until no place was held
  bool next_ok = false;
};

// `requests` tasks, each a principal of its own, run `SELECT pg_sleep(seconds)`; once every one
// runs on the server the proxy lets no new connection through and all are abandoned, and their
// drains cancel their statements. Watched until every place is back, the proxy lit after
// `dark_for` (or once all are back). On one thread: a task is abandoned (its cancellation signal
// emitted) where it runs, as the listener abandons a request's.
awaitable<Seen> abandon_in_the_dark(std::string url, std::string direct, PgFaultProxy& proxy, int requests,
                                    int seconds, std::optional<Clock::duration> dark_for) {
  Seen out;
  db::PoolOptions opt;
  opt.max_connections = static_cast<std::uint32_t>(requests) + 5;
  opt.make_room = false;  // no cuts: only the drains cancel
  auto connected = co_await db::connect_database(url, opt);
  if (!connected) {
    out.failure = connected.error().message;
    co_return out;
  }
  db::Db pool = *connected;
  auto ex = co_await asio::this_coro::executor;
  const std::string statement = fmt::format("SELECT pg_sleep({})", seconds);
  std::vector<std::shared_ptr<asio::cancellation_signal>> abandon;
  for (int i = 0; i < requests; ++i) {
    auto cell = std::make_shared<principal::Cell>(fmt::format("user {}", i));
    auto signal = std::make_shared<asio::cancellation_signal>();
    abandon.push_back(signal);
    asio::co_spawn(
        principal::executor_for(ex, cell),
        [pool, statement]() -> awaitable<void> { (void)co_await db::query(pool, statement); },
        asio::bind_cancellation_slot(signal->slot(), asio::detached));
  }
  for (int tries = 0;; ++tries) {
    auto running = quorindale::test::sql(
        direct, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
                "AND query = '" + statement + "'");
    if (running.at(0).value_or("0") == std::to_string(requests)) break;
    if (tries > 500) {
      out.failure = "the statements did not start";
      co_return out;
    }
    co_await quorindale::test::async_sleep(10ms);
  }
  proxy.go_dark();
  const auto abandoned = Clock::now();
  for (auto& s : abandon) s->emit(asio::cancellation_type::terminal);
  const auto give_up = abandoned + kDrainLimit + scaled(5s);
  bool measured = false;
  while (Clock::now() < give_up) {
    out.most_in_dark = std::max(out.most_in_dark, proxy.held_in_dark());
    const auto since = Clock::now() - abandoned;
    if (dark_for && since >= *dark_for) proxy.light();
    const auto st = db::status(pool);
    if (!measured && since > std::chrono::seconds(seconds) + scaled(1500ms)) {
      measured = true;
      out.held_after_statements = st.open - st.idle;
    }
    if (st.open == st.idle) break;
    co_await quorindale::test::async_sleep(10ms);
  }
  out.all_back = Clock::now() - abandoned;
  proxy.light();
  auto next = co_await db::query(pool, "SELECT 1");
  out.next_ok = next.has_value();
  co_return out;
}

}  // namespace

// Twenty requests, each running a 2 s statement, are abandoned at once while no new connection
// gets through: each drain would cancel its statement, and at most eight cancel requests are sent
// (their threads held in the dark); every place comes back by the drain's limit all the same, the
// twelve whose cancel was not sent as soon as their statements end, and the connections stay
// usable.
TEST(DbCancelBound, AtMostAFewCancelRequestsHoldThreadsAndEveryPlaceComesBackByTheDrainLimit) {
  auto url = quorindale::test::empty_database();
  const auto in_front = PgFaultProxy::in_front_of(url);
  const auto seen =
      quorindale::test::run(abandon_in_the_dark(in_front->through(url), url, *in_front, 20, 2, std::nullopt));
  ASSERT_EQ(seen.failure, "");
  EXPECT_EQ(seen.most_in_dark, kCancelsAtOnce);
  // Those whose cancel was not sent came back as their statements ended; those whose cancel is held
  // keep their places until the drain's limit.
  EXPECT_LE(seen.held_after_statements, static_cast<std::size_t>(kCancelsAtOnce));
  EXPECT_LT(seen.all_back, kDrainLimit + scaled(3s));
  EXPECT_TRUE(seen.next_ok);
}

// Invariant (the pool's, beside its cancel requests): at most kCancelsAtOnce of them are being
// sent at any moment, whatever becomes of them. Generated: how many requests are abandoned at once
// (each drain sending one), fewer or more than the bound, and how long the network stays dark
// (the cancels held answered as failed once it is lit): as many as the bound allows are sent, never
// more, and every place comes back.
TEST(DbCancelBound, NoMoreCancelRequestsThanTheBoundAreEverBeingSent) {
  auto url = quorindale::test::empty_database();
  const auto in_front = PgFaultProxy::in_front_of(url);
  auto params = rc::detail::configuration().testParams;
  params.maxSuccess = 5;
  params.disableShrinking = true;  // a case takes seconds
  auto property = [&] {
    const int requests = *rc::gen::inRange(1, 3 * kCancelsAtOnce + 1);
    // Long enough for every cancel request sent to reach the proxy.
    const auto dark_for = scaled(300ms) + std::chrono::milliseconds(*rc::gen::inRange(0, 900));
    const auto seen =
        quorindale::test::run(abandon_in_the_dark(in_front->through(url), url, *in_front, requests, 1, dark_for));
    RC_ASSERT(seen.failure == std::string());
    RC_ASSERT(seen.most_in_dark == std::min(requests, kCancelsAtOnce));
    RC_ASSERT(seen.all_back < dark_for + scaled(3s));
    RC_ASSERT(seen.next_ok);
  };
  quorindale::test::check_property("DbCancelBound/NoMoreCancelRequestsThanTheBoundAreEverBeingSent", params, property);
}

}  // namespace db_cancel_bound_test
