// The bound on a connection's waits for answers, over generated waits on one connection: each with
// its own bound (sooner or later than the one before, so the connection's one timer is moved sooner
// or goes off early and is set again), answered before it or not at all. The connection is a libpq
// one to a stand-in for the database (tests/support/answer_waits.hpp), whose answers the test writes.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/answer_waits.hpp"
#include "support/time_scale.hpp"

namespace quorindale::test::answer_waits {

void showValue(const Wait& w, std::ostream& os) { os << describe(w); }

}  // namespace quorindale::test::answer_waits

namespace db_answer_timer_test {

namespace {

namespace waits = quorindale::test::answer_waits;
using std::chrono::milliseconds;

constexpr auto kLongBound = quorindale::test::scaled(milliseconds(1000));
constexpr auto kLate = quorindale::test::scaled(milliseconds(500));

// Invariant (the timer's): a wait past its bound ends as lost, never before its bound and soon
// after it; a wait answered before its bound ends as read; after the last wait nothing is set.
RC_GTEST_PROP(DbAnswerTimer, EveryWaitEndsByItsBoundAndAnAnswerBeforeItCounts, ()) {
  // Short bounds that no answer meets, and answers that come within a few milliseconds under a long
  // bound: the timer a long bound leaves set, long after the next short bound, must be moved sooner
  // for that one.
  const auto count = *rc::gen::inRange<std::size_t>(1, 9);
  const auto generated = *rc::gen::container<std::vector<waits::Wait>>(
      count, rc::gen::apply(
                 [](int ms, bool answered, bool by_silence) {
                   waits::Wait w;
                   w.by_silence = by_silence;
                   if (answered) {
                     w.bound = milliseconds(ms % 10) + kLongBound;
                     w.answer = milliseconds(ms % 10);
                   } else {
                     w.bound = milliseconds(1 + ms);
                   }
                   return w;
                 },
                 rc::gen::inRange(0, 25), rc::gen::arbitrary<bool>(), rc::gen::arbitrary<bool>()));
  // Two threads, so that the timer's handler and the wait run apart as they do in the server.
  waits::Options options;
  options.threads = 2;
  options.late = kLate;
  RC_ASSERT(waits::run(generated, options) == std::vector<std::string>{});
}

}  // namespace

}  // namespace db_answer_timer_test
