// The pool's share rules over generated sequences of acquires, releases, time-outs and drains by
// many principals: no principal but the engines holds more than its share, a principal holding
// nothing gets a freed place whenever one waits, no free place stays unused while a waiting task
// may take it, and every count returns to zero once everything is released.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/shares.hpp"

namespace shares_test {

namespace {

using Shares = quorindale::db::detail::Shares<int>;

enum class Kind { acquire, release, time_out, drain_start, drain_end };

struct Model {
  Shares shares;
  std::vector<std::string> names;         // index 0: the engines
  std::vector<std::string> held;          // one entry per place lent, by principal
  std::vector<std::string> draining;      // places whose cancelled statement is being drained
  std::map<int, std::string> waiting;     // ticket -> principal
  int next_ticket = 0;

  Model(std::size_t capacity, std::size_t principals) : shares(capacity) {
    names.push_back("");
    for (std::size_t i = 1; i < principals; ++i) names.push_back("user " + std::to_string(i));
  }

  std::size_t model_held(const std::string& p) const {
    std::size_t n = 0;
    for (const auto& h : held) n += h == p;
    for (const auto& d : draining) n += d == p;
    return n;
  }
  bool zero_holder_waits() const {
    for (const auto& [ticket, p] : waiting) {
      if (shares.held(p) == 0) return true;
    }
    return false;
  }

  static std::string take(std::vector<std::string>& places, std::size_t arg) {
    auto at = places.begin() + static_cast<std::ptrdiff_t>(arg % places.size());
    std::string p = std::move(*at);
    places.erase(at);
    return p;
  }

  // A place frees: it goes to waiting tasks at once, as the pool does under its lock.
  void free_place(const std::string& p) {
    const bool zero_waited = zero_holder_waits();
    shares.give_back(p);
    int ticket = -1;
    std::string served;
    bool first = true;
    while (shares.serve_next(ticket, served)) {
      RC_ASSERT(waiting.count(ticket) == 1u);
      RC_ASSERT(waiting[ticket] == served);
      // The freed place went to a principal that held nothing, when one was waiting.
      if (first && zero_waited) RC_ASSERT(shares.held(served) == 1u);
      first = false;
      waiting.erase(ticket);
      held.push_back(served);
    }
  }

  void step(Kind kind, std::size_t arg) {
    switch (kind) {
      case Kind::acquire: {
        const std::string& p = names[arg % names.size()];
        if (shares.try_take(p)) {
          held.push_back(p);
        } else {
          shares.enqueue(p, next_ticket);
          waiting[next_ticket++] = p;
        }
        break;
      }
      case Kind::release:
        if (!held.empty()) free_place(take(held, arg));
        break;
      case Kind::time_out:
        if (!waiting.empty()) {
          auto at = std::next(waiting.begin(), static_cast<std::ptrdiff_t>(arg % waiting.size()));
          RC_ASSERT(shares.unqueue(at->second, at->first));
          RC_ASSERT(!shares.unqueue(at->second, at->first));
          waiting.erase(at);
        }
        break;
      case Kind::drain_start:  // the place stays charged to its principal while it drains
        if (!held.empty()) draining.push_back(take(held, arg));
        break;
      case Kind::drain_end:
        if (!draining.empty()) free_place(take(draining, arg));
        break;
    }
  }

  void check() const {
    RC_ASSERT(shares.in_use() == held.size() + draining.size());
    RC_ASSERT(shares.in_use() <= shares.capacity());
    RC_ASSERT(shares.waiting() == waiting.size());
    for (const auto& p : names) {
      RC_ASSERT(shares.held(p) == model_held(p));
      if (!p.empty()) RC_ASSERT(shares.held(p) <= shares.share());
    }
    const std::size_t free = shares.capacity() - shares.in_use();
    for (const auto& [ticket, p] : waiting) {
      const std::size_t h = shares.held(p);
      // Nobody waits while a free place is theirs to take: one holding nothing waits only for a
      // full pool, one holding some only for a free place beyond the reserve or below its share.
      if (h == 0) RC_ASSERT(free == 0u);
      else RC_ASSERT(free <= shares.reserve() || (!p.empty() && h >= shares.share()));
    }
  }
};

Kind kind_of(std::uint8_t k) {
  switch (k % 8) {
    case 0: case 1: case 2: case 3: return Kind::acquire;
    case 4: case 5: return Kind::release;
    case 6: return k % 16 < 8 ? Kind::time_out : Kind::drain_start;
    default: return k % 16 < 8 ? Kind::drain_end : Kind::release;
  }
}

}  // namespace

RC_GTEST_PROP(DbShares, EveryStepKeepsTheSharesAndServesThoseHoldingNothing, ()) {
  const auto capacity = *rc::gen::inRange<std::size_t>(1, 61);
  const auto principals = *rc::gen::inRange<std::size_t>(1, 14);
  // Long enough sequences to fill the largest pool and turn over its places a few times.
  const auto events = *rc::gen::resize(
      400, rc::gen::arbitrary<std::vector<std::pair<std::uint8_t, std::uint16_t>>>());
  Model m(capacity, principals);
  for (const auto& [k, arg] : events) {
    m.step(kind_of(k), arg);
    m.check();
  }
  // Everything released, drained or served in turn: every count returns to zero.
  while (!m.held.empty() || !m.draining.empty()) {
    m.step(m.held.empty() ? Kind::drain_end : Kind::release, 0);
    m.check();
  }
  RC_ASSERT(m.waiting.empty());
  RC_ASSERT(m.shares.in_use() == 0u);
  RC_ASSERT(m.shares.waiting() == 0u);
  RC_ASSERT(m.shares.principals() == 0u);
}

// A flood that fills the pool: five principals asking for four times their share each, then 100
// principals of one connection each. The first of the five to find only the reserve left still
// gets one place, a newcomer after them gets one, and once the pool is full the next freed place
// goes to the first principal in turn that holds nothing, not to one of the five.
TEST(DbShares, ANewcomerGetsAPlaceWhateverTheOthersHold) {
  Shares s(50);
  ASSERT_EQ(s.share(), 12u);
  ASSERT_EQ(s.reserve(), 5u);
  for (int user = 0; user < 5; ++user) {
    std::string p = "user " + std::to_string(user);
    for (int i = 0; i < 48; ++i) {
      if (!s.try_take(p)) s.enqueue(p, user * 100 + i);
    }
  }
  // 12 + 12 + 12 + 9 up to the reserve, and one of it for the fifth, who held nothing.
  EXPECT_EQ(s.held("user 3"), 9u);
  EXPECT_EQ(s.held("user 4"), 1u);
  EXPECT_TRUE(s.try_take("user newcomer"));
  EXPECT_FALSE(s.try_take("user newcomer"));  // a second one would eat into the reserve
  for (int i = 0; i < 100; ++i) {
    std::string p = "address " + std::to_string(i);
    if (!s.try_take(p)) s.enqueue(p, 10'000 + i);
  }
  EXPECT_EQ(s.held("address 2"), 1u);
  EXPECT_EQ(s.held("address 3"), 0u);
  EXPECT_EQ(s.in_use(), 50u);
  s.give_back("user 0");
  int ticket = 0;
  std::string served;
  ASSERT_TRUE(s.serve_next(ticket, served));
  EXPECT_EQ(served, "address 3");
  EXPECT_EQ(ticket, 10'003);
  EXPECT_FALSE(s.serve_next(ticket, served));
}

}  // namespace shares_test
