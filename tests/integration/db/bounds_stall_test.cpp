// The pool's rule for a connection that stalls while a request's session bounds are set on it, over
// generated cases against the suite's PostgreSQL through a proxy that goes silent at chosen moments
// (tests/support/pg_fault_proxy.hpp): several requests at once, new or near their deadline, each
// setting the bounds on a fresh connection whose setting is dropped, stalls before the first byte of
// its answer or in the middle of it, passes, or is answered slowly.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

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

namespace quorindale::test {

void showValue(const PgFaultProxy::BoundsAnswer& a, std::ostream& os) {
  using Kind = PgFaultProxy::BoundsAnswer::Kind;
  switch (a.kind) {
    case Kind::Pass: os << "passes"; break;
    case Kind::Drop: os << "dropped"; break;
    case Kind::StallAfter: os << "stalls after " << a.bytes << " bytes of its answer"; break;
    case Kind::Slow: os << "answered slowly: " << a.bytes << " bytes after " << a.gap.count() << " ms, the rest after as long"; break;
  }
}

}  // namespace quorindale::test

namespace db_bounds_stall_test {

namespace {

namespace asio = boost::asio;
namespace db = quorindale::db;
namespace principal = quorindale::principal;
using asio::awaitable;
using quorindale::test::PgFaultProxy;
using quorindale::test::scaled;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = PgFaultProxy::BoundsAnswer::Kind;

// The silence after which the pool gives such a connection up.
constexpr auto kSilence = 2000ms;
// What a loaded machine (or a sanitizer build) may add to it, and to a slow answer's time.
constexpr auto kSlack = scaled(1500ms);
// A request near its deadline has this much of it left (all of it in a build too slow for that).
constexpr auto kLeft = std::min<std::chrono::milliseconds>(scaled(1000ms), 9000ms);
// The gaps of a slow answer: each well within the silence the rule allows, two of them together
// past it at times (a rule that bounded the whole answer rather than its silence would give it up).
constexpr auto kShortestGap = 600ms;
constexpr auto kLongestGap = 1300ms;

struct Request {
  PgFaultProxy::BoundsAnswer plan;
  bool near_deadline = false;
};

void showValue(const Request& r, std::ostream& os) {
  quorindale::test::showValue(r.plan, os);
  os << (r.near_deadline ? ", near its deadline" : ", new");
}

rc::Gen<PgFaultProxy::BoundsAnswer> plans() {
  using Answer = PgFaultProxy::BoundsAnswer;
  return rc::gen::oneOf(
      rc::gen::just(Answer{Kind::Pass, 0, 0ms}), rc::gen::just(Answer{Kind::Drop, 0, 0ms}),
      rc::gen::map(rc::gen::inRange<long>(0, 120), [](long b) { return Answer{Kind::StallAfter, b, 0ms}; }),
      rc::gen::apply([](long b, int gap) { return Answer{Kind::Slow, b, std::chrono::milliseconds(gap)}; },
                     rc::gen::inRange<long>(1, 120), rc::gen::inRange(static_cast<int>(kShortestGap.count()), static_cast<int>(kLongestGap.count()) + 1)));
}

struct Outcome {
  bool done = false;
  bool ok = false;
  bool overload = false;
  std::string error;
  Clock::duration took{};
};

// Runs the requests at once, each as a principal of its own on a fresh connection, then each
// principal's next request; what each came to, and the pool's places in use between the two.
struct CaseResult {
  std::vector<Outcome> first;
  std::vector<Outcome> again;
  std::size_t held_between = 0;
  std::size_t waiting_between = 0;
  std::string failure;
};

awaitable<CaseResult> run_case(std::string url, const std::vector<Request>& requests, PgFaultProxy& proxy, int n) {
  CaseResult out;
  db::PoolOptions opt;
  opt.max_connections = 10;
  // Every connection lent out is opened for it, so that each request sets its session bounds.
  opt.max_lifetime = 0ms;
  auto connected = co_await db::connect_database(url, opt);
  if (!connected) {
    out.failure = "connect: " + connected.error().message;
    co_return out;
  }
  db::Db pool = *connected;
  auto ex = co_await asio::this_coro::executor;
  // The outcomes are shared with the tasks, which a failed case may leave running.
  const auto round = [&](bool aged) -> awaitable<std::vector<Outcome>> {
    auto outcomes = std::make_shared<std::vector<Outcome>>(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto cell = std::make_shared<principal::Cell>(fmt::format("user {}-{}", n, i));
      cell->arrived = Clock::now() - (aged && requests[i].near_deadline ? opt.acquire_timeout - kLeft : 0ms);
      auto task_ex = principal::executor_for(ex, cell);
      asio::co_spawn(
          task_ex,
          [pool, outcomes, i, task_ex]() -> awaitable<void> {
            const auto started = Clock::now();
            auto r = co_await db::query(pool, "SELECT 1");
            auto& o = (*outcomes)[i];
            o.took = Clock::now() - started;
            o.ok = r.has_value();
            o.overload = !r && principal::pool_exhausted(task_ex);
            if (!r) o.error = r.error().message;
            o.done = true;
          },
          asio::detached);
    }
    const auto all_done = [&] {
      return std::all_of(outcomes->begin(), outcomes->end(), [](const Outcome& o) { return o.done; });
    };
    const auto give_up = Clock::now() + kSilence + kLongestGap * 2 + kSlack * 4;
    while (Clock::now() < give_up && !all_done()) co_await quorindale::test::async_sleep(5ms);
    // A case that failed leaves nothing waiting: what is still waiting is cut off.
    if (!all_done()) {
      proxy.cut_all();
      while (!all_done()) co_await quorindale::test::async_sleep(5ms);
    }
    co_return *outcomes;
  };
  std::vector<PgFaultProxy::BoundsAnswer> planned;
  for (const auto& r : requests) planned.push_back(r.plan);
  proxy.plan_session_bounds(planned);
  auto first = round(true);
  out.first = co_await std::move(first);
  // A connection given up is closed as its lease ends, just after its request was answered.
  for (int i = 0; i < 100; ++i) {
    const auto st = db::status(pool);
    out.held_between = st.open - st.idle;
    out.waiting_between = st.waiting;
    if (out.held_between == 0) break;
    co_await quorindale::test::async_sleep(10ms);
  }
  proxy.plan_session_bounds({});
  auto again = round(false);
  out.again = co_await std::move(again);
  co_return out;
}

std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

// Invariant: a request whose connection stalls while its session bounds are set (the setting
// dropped, or its answer stopped before its first byte or in the middle) fails as overload (the
// listener answers it 503 "Database error" with Retry-After, logged as 503) once the connection
// has been silent for 2 s, no sooner and within a slack after, whether the request is new or near
// its deadline; a connection that answers, however slowly within that silence, is never given up,
// also past the request's deadline; and every place comes back: once all have been answered none
// is held, and each principal's next request is served at once.
TEST(DbBoundsStall, AStalledSettingOfBoundsEndsAfterTwoSecondsOfSilenceAndAnAnsweringOneIsKept) {
  auto url = quorindale::test::empty_database();
  const auto in_front = PgFaultProxy::in_front_of(url);
  PgFaultProxy& proxy = *in_front;
  const std::string through = proxy.through(url);
  auto params = rc::detail::configuration().testParams;
  // Each case takes up to about 3 s: a few cover the kinds (several requests each), in well under
  // a minute.
  params.maxSuccess = 8;
  params.maxSize = 100;
  // A case is a few requests already, and each takes seconds: the failing one is shown as it came.
  params.disableShrinking = true;
  int case_number = 0;
  auto property = [&] {
    const int n = case_number++;
    const auto requests = *rc::gen::container<std::vector<Request>>(
        *rc::gen::inRange<std::size_t>(1, 5),
        rc::gen::apply([](PgFaultProxy::BoundsAnswer plan, bool near) { return Request{plan, near}; }, plans(),
                       rc::gen::arbitrary<bool>()));
    const int dealt_before = proxy.plans_dealt();
    const auto result = quorindale::test::run(run_case(through, requests, proxy, n));
    RC_ASSERT(result.failure == std::string());
    RC_ASSERT(proxy.plans_dealt() - dealt_before == static_cast<int>(requests.size()));
    // Whose connection stalled is not tied to which request it was (the proxy deals the plans in
    // the order the settings reach it): the stalled ones and those that answer are counted.
    std::size_t stalls = 0;
    Clock::duration slowest = 0ms;
    for (const auto& r : requests) {
      if (r.plan.kind == Kind::Drop || r.plan.kind == Kind::StallAfter) ++stalls;
      if (r.plan.kind == Kind::Slow) slowest = std::max<Clock::duration>(slowest, 2 * r.plan.gap);
    }
    std::size_t overloads = 0;
    std::ostringstream seen;
    for (const auto& o : result.first) {
      seen << (o.ok ? "ok" : o.overload ? "overload" : o.done ? "failed: " + o.error : "not answered") << " in "
           << ms(o.took) << "; ";
    }
    RC_LOG() << seen.str() << '\n';
    for (const auto& o : result.first) {
      RC_ASSERT(o.done);
      RC_ASSERT(o.ok || o.overload);
      if (o.overload) {
        ++overloads;
        // Given up after its silence, never sooner (not at its deadline, which may come first).
        RC_ASSERT(o.took >= kSilence);
        RC_ASSERT(o.took < kSilence + kSlack);
      } else {
        RC_ASSERT(o.took < slowest + kSlack);
      }
    }
    RC_ASSERT(overloads == stalls);
    RC_ASSERT(result.held_between == 0u);
    RC_ASSERT(result.waiting_between == 0u);
    for (const auto& o : result.again) {
      RC_ASSERT(o.ok);
      RC_ASSERT(o.took < kSlack);
    }
  };
  quorindale::test::check_property("DbBoundsStall/AStalledSettingOfBoundsEndsAfterTwoSecondsOfSilenceAndAnAnsweringOneIsKept", params, property);
}

}  // namespace db_bounds_stall_test
