// The pool's rule of which request work has stalled, over generated work: statements silent for
// any time, waiting on a lock or computing, some being cut already, and the server's answer to
// "which of your processes have waited on a lock" given in time, or not at all (the watch could
// not connect, the question failed, or its answer came past its bound: the pool then has none).
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <chrono>
#include <optional>
#include <unordered_set>
#include <vector>

#include "db/stall.hpp"

namespace db_stall_test {

namespace {

using quorindale::db::detail::kStalledAfter;
using quorindale::db::detail::stalled_work;
using std::chrono::milliseconds;

// One connection's request work as the server saw it when asked and as it stands now.
struct Work {
  int pid = 0;
  bool cut = false;
  milliseconds silent{0};  // the statement in flight now: silent this long
  // How long its process had waited on a lock when the server was asked (none: it computed), for
  // the statement then in flight: the one in flight now if its silence began before the question,
  // else one before it on the same connection, which has ended since.
  std::optional<milliseconds> on_lock_when_asked;
};

// Times about the rule's threshold most of the time, any other time now and then.
rc::Gen<milliseconds> times() {
  return rc::gen::map(rc::gen::oneOf(rc::gen::inRange(kStalledAfter.count() - 3, kStalledAfter.count() + 3),
                                     rc::gen::inRange<long>(0, 2'000)),
                      [](long ms) { return milliseconds(ms); });
}

}  // namespace

// Work under way (silent less than the threshold) or being cut is never stalled; while the server
// answers, a statement that computes is never stalled, whatever the statement before it on the
// same process waited for, and one whose process had waited on a lock as long when asked, and
// that is still in flight, is; while it cannot, silence alone tells; the answer never adds to
// what silence counts.
RC_GTEST_PROP(DbStall, OnlyLockWaitersAreCutWhileTheServerAnswersAndSilenceTellsWhenItCannot, ()) {
  const auto count = *rc::gen::inRange(1, 40);
  // How long ago the question was sent: its answer comes up to its bound (500 ms) later, and the
  // pool's thread may look at it later still.
  const milliseconds asked_ago = *rc::gen::oneOf(times(), rc::gen::just(milliseconds(0)));
  std::vector<Work> works;
  for (int i = 0; i < count; ++i) {
    Work w;
    w.pid = 1000 + i;
    w.cut = *rc::gen::weightedElement<bool>({{1, true}, {4, false}});
    w.silent = *times();
    if (*rc::gen::arbitrary<bool>()) {
      // A statement waits on a lock only once it was sent: the one in flight now never longer
      // than it had been silent when asked.
      const milliseconds waited = *times();
      w.on_lock_when_asked = w.silent >= asked_ago ? std::min(waited, w.silent - asked_ago) : waited;
    }
    works.push_back(w);
  }
  const bool answered = *rc::gen::arbitrary<bool>();
  // The answer names every process that had waited long enough, our connections' or others'.
  std::unordered_set<int> named;
  for (const auto& w : works) {
    if (w.on_lock_when_asked && *w.on_lock_when_asked >= kStalledAfter) named.insert(w.pid);
  }
  for (int other : *rc::gen::container<std::vector<int>>(rc::gen::inRange(1, 999))) named.insert(other);
  const std::unordered_set<int>* on_lock = answered ? &named : nullptr;

  for (const auto& w : works) {
    const bool stalled = stalled_work(w.cut, w.silent, w.pid, on_lock, asked_ago);
    const bool by_silence = stalled_work(w.cut, w.silent, w.pid, nullptr, asked_ago);
    RC_ASSERT(!stalled || by_silence);
    if (w.cut || w.silent < kStalledAfter) RC_ASSERT(!by_silence);
    if (!answered) {
      RC_ASSERT(stalled == (!w.cut && w.silent >= kStalledAfter));
    } else {
      // Stalled exactly when the statement in flight now is the one the server saw waiting.
      const bool same_statement = w.silent >= asked_ago;
      const bool waited = w.on_lock_when_asked && *w.on_lock_when_asked >= kStalledAfter;
      RC_ASSERT(stalled == (!w.cut && w.silent >= kStalledAfter && same_statement && waited));
    }
  }
}

}  // namespace db_stall_test
