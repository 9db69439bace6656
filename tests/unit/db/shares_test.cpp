// The pool's share rules over generated arrivals (bursts, releases, cancellations and drains) of
// thousands of principals, most of them agents, a great many tasks from one address and a flood
// from hundreds of others: no principal holds more than its limit, the addresses together no more
// than theirs, no place stays free while a task that may take it waits, each task is served after
// at most the tasks that were waiting before it (counted in tasks served while it could have
// taken the place, not in seconds), and every count returns to zero once everything is released.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/principal.hpp"
#include "db/shares.hpp"

namespace shares_test {

namespace {

using Shares = quorindale::db::detail::Shares<int>;

enum class Kind { burst, release, cancel, drain_start, drain_end };

const std::string kAddress = "address 127.0.0.1";

struct Task {
  std::string principal;
  std::size_t ahead = 0;     // tasks waiting when it began to wait
  std::uint64_t since = 0;   // its principal's count of passes then
};

struct Model {
  Shares shares;
  std::size_t agents;
  std::vector<std::string> held;      // one entry per place lent, by principal
  std::vector<std::string> draining;  // places whose cancelled statement is being drained
  std::map<int, Task> waiting;        // ticket (in the order of arrival) -> task
  std::map<std::string, std::size_t> holds;
  std::size_t address_holds = 0;  // the places of every principal known by its address
  // Per principal with waiting tasks: the tasks served while it was below its limit (a waiting
  // task of it could have had each of those places), counted from the serves of the whole pool.
  struct Passes {
    std::uint64_t before = 0;              // up to its last time at its limit
    std::optional<std::uint64_t> below;    // the pool's serves when it last went below its limit
  };
  std::map<std::string, std::size_t> lines;  // principal -> its tasks waiting
  std::map<std::string, Passes> passes;
  std::size_t below = 0;  // principals of `lines` below their limit
  std::uint64_t serves = 0;
  int next_ticket = 0;
  std::size_t served_from_line = 0;

  Model(std::size_t capacity, std::size_t agent_count) : shares(capacity), agents(agent_count) {}

  // The rule under test, stated apart from the code: a quarter of the pool for every principal,
  // and for the engines all but a tenth; all but a tenth, too, for the addresses together.
  std::size_t all_but_reserve() const {
    return shares.capacity() > shares.reserve() ? shares.capacity() - shares.reserve() : 1;
  }
  std::size_t limit(const std::string& p) const { return p.empty() ? all_but_reserve() : shares.share(); }
  static bool is_address(const std::string& p) { return p.rfind("address ", 0) == 0; }
  bool addresses_below() const { return address_holds < all_but_reserve(); }
  std::size_t holding(const std::string& p) const {
    auto it = holds.find(p);
    return it == holds.end() ? 0 : it->second;
  }
  bool may_take(const std::string& p) const {
    return holding(p) < limit(p) && (!is_address(p) || addresses_below());
  }

  // Most arrivals are from the one address (credentials not checked yet) or from any of hundreds
  // of others, a few are the engines' work, the rest come from any of the agents.
  std::string principal_of(std::uint64_t mix) const {
    switch (mix % 20) {
      case 0: return "";
      case 1: case 2: case 3: case 4: case 5: return kAddress;
      case 6: case 7: case 8: return "address 10.0." + std::to_string((mix / 20) % 300);
      default: return "agent " + std::to_string((mix / 20) % agents);
    }
  }

  static std::string take(std::vector<std::string>& places, std::size_t arg) {
    auto at = places.begin() + static_cast<std::ptrdiff_t>(arg % places.size());
    std::string p = std::move(*at);
    places.erase(at);
    return p;
  }

  // A task got a place: every task still waiting whose principal could have had it was passed.
  void served(const std::string& p) {
    ++serves;
    ++holds[p];
    held.push_back(p);
    count_address(p, +1);
    sort_line(p);
  }
  // Whether the addresses together may take a place changes with any address's holding: every
  // address's line is sorted again when it does.
  void count_address(const std::string& p, int change) {
    if (!is_address(p)) return;
    const bool was = addresses_below();
    address_holds += change;
    if (was == addresses_below()) return;
    std::vector<std::string> addresses;
    for (const auto& [q, n] : lines) {
      if (is_address(q)) addresses.push_back(q);
    }
    for (const auto& q : addresses) sort_line(q);
  }
  std::uint64_t passes_of(const std::string& p) {
    const Passes& q = passes[p];
    return q.before + (q.below ? serves - *q.below : 0);
  }
  // After a change of `p`'s holding or line: whether it is below its limit with tasks waiting.
  void sort_line(const std::string& p) {
    const bool now = lines.count(p) && may_take(p);
    Passes& q = passes[p];
    if (now && !q.below) {
      q.below = serves;
      ++below;
    } else if (!now && q.below) {
      q.before += serves - *q.below;
      q.below.reset();
      --below;
    }
    if (!lines.count(p)) passes.erase(p);
  }

  // A place frees: it goes to waiting tasks at once, as the pool does under its lock.
  void free_place(const std::string& p) {
    shares.give_back(p);
    if (--holds[p] == 0) holds.erase(p);
    count_address(p, -1);
    sort_line(p);
    int ticket = -1;
    std::string principal;
    while (shares.serve_next(ticket, principal)) {
      RC_ASSERT(waiting.count(ticket) == 1u);
      const Task task = waiting[ticket];
      RC_ASSERT(task.principal == principal);
      // The bound: only tasks that were waiting before it were served while it could have been.
      RC_ASSERT(passes_of(principal) - task.since <= task.ahead);
      leave(ticket);
      RC_ASSERT(may_take(principal));
      served(principal);
      ++served_from_line;
    }
  }

  void arrive(const std::string& p) {
    if (shares.try_take(p)) {
      RC_ASSERT(may_take(p));
      served(p);
    } else {
      shares.enqueue(p, next_ticket);
      waiting[next_ticket++] = Task{p, waiting.size(), passes_of(p)};
      ++lines[p];
      sort_line(p);
    }
  }

  void leave(int ticket) {
    auto at = waiting.find(ticket);
    const std::string p = at->second.principal;
    waiting.erase(at);
    if (--lines[p] == 0) lines.erase(p);
    sort_line(p);
  }

  void step(Kind kind, std::uint16_t arg) {
    switch (kind) {
      case Kind::burst:
        for (std::uint64_t i = 0; i <= arg % 48u; ++i) arrive(principal_of(arg * 2654435761u + i * 40503u));
        break;
      case Kind::release:
        if (!held.empty()) free_place(take(held, arg));
        break;
      case Kind::cancel:  // a request abandoned, or timed out, while it waits
        if (!waiting.empty()) {
          auto at = std::next(waiting.begin(), static_cast<std::ptrdiff_t>(arg % waiting.size()));
          RC_ASSERT(shares.unqueue(at->second.principal, at->first));
          RC_ASSERT(!shares.unqueue(at->second.principal, at->first));
          leave(at->first);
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
    RC_ASSERT(shares.anonymous_in_use() == address_holds);
    RC_ASSERT(address_holds <= all_but_reserve());
    for (const auto& [p, n] : holds) {
      RC_ASSERT(shares.held(p) == n);
      RC_ASSERT(n <= limit(p));
    }
    // Nobody waits while a free place is theirs to take.
    if (shares.in_use() < shares.capacity()) RC_ASSERT(below == 0u);
  }
};

Kind kind_of(std::uint8_t k) {
  switch (k % 8) {
    case 0: case 1: return Kind::burst;
    case 2: case 3: case 4: return Kind::release;
    case 5: return Kind::cancel;
    case 6: return k % 16 < 8 ? Kind::drain_start : Kind::release;
    default: return k % 16 < 8 ? Kind::drain_end : Kind::release;
  }
}

}  // namespace

RC_GTEST_PROP(DbShares, EveryTaskIsServedAfterAtMostThoseWaitingBeforeIt, ()) {
  const auto capacity = *rc::gen::inRange<std::size_t>(1, 61);
  const auto agents = *rc::gen::inRange<std::size_t>(1, 5001);
  // Long enough sequences to fill the largest pool and turn over its places many times.
  const auto events = *rc::gen::resize(
      400, rc::gen::arbitrary<std::vector<std::pair<std::uint8_t, std::uint16_t>>>());
  Model m(capacity, agents);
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
  RC_TAG(m.served_from_line > 0 ? "tasks served from the line" : "none waited");
}

// One address floods the pool with unchecked keys while agents already known report: the address
// holds its share and no more, the agents take the rest, and each freed place goes to the task
// that has waited longest among those that may take it: the address's own next task when the
// address gave the place back, the first waiting agent when the address is still at its share.
TEST(DbShares, AFreedPlaceGoesToTheLongestWaitingTaskThatMayTakeIt) {
  Shares s(50);
  ASSERT_EQ(s.share(), 12u);
  for (int i = 0; i < 100; ++i) {
    if (!s.try_take(kAddress)) s.enqueue(kAddress, i);
  }
  EXPECT_EQ(s.held(kAddress), 12u);
  for (int i = 0; i < 50; ++i) {
    std::string agent = "agent " + std::to_string(i);
    if (!s.try_take(agent)) s.enqueue(agent, 1000 + i);
  }
  EXPECT_EQ(s.in_use(), 50u);
  EXPECT_EQ(s.waiting(), 88u + 12u);
  int ticket = 0;
  std::string principal;
  s.give_back(kAddress);
  ASSERT_TRUE(s.serve_next(ticket, principal));
  EXPECT_EQ(ticket, 12);  // the address waited first
  EXPECT_FALSE(s.serve_next(ticket, principal));
  s.give_back("agent 0");
  ASSERT_TRUE(s.serve_next(ticket, principal));
  EXPECT_EQ(ticket, 1038);  // the first agent that waited; the address is at its share
  EXPECT_EQ(principal, "agent 38");
  // A cancelled task leaves the line; its principal's next one keeps the order it came in.
  EXPECT_TRUE(s.unqueue(kAddress, 13));
  s.give_back(kAddress);
  ASSERT_TRUE(s.serve_next(ticket, principal));
  EXPECT_EQ(ticket, 14);
}

// The engines have no share of a quarter, but leave a tenth of the pool to requests.
TEST(DbShares, TheEnginesLeaveTheReserveToRequests) {
  Shares s(50);
  int taken = 0;
  while (s.try_take("")) ++taken;
  EXPECT_EQ(taken, 45);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.try_take("user " + std::to_string(i)));
  EXPECT_FALSE(s.try_take("user 5"));
}

// A flood from a hundred addresses, each below its share, takes all but the reserve: a login of a
// known account's name (or any user or agent) takes a free place at once, and a place the known
// principals give back goes to the next of them even though the addresses waited longer; a place
// an address gives back goes to the task that waited longest, as before.
TEST(DbShares, TheAddressesTogetherLeaveTheReserveToPrincipalsKnownByACredential) {
  Shares s(50);
  const auto address = [](int i) { return "address 10.0.0." + std::to_string(i); };
  const std::string login = quorindale::principal::known_login_key("admin");
  for (int i = 0; i < 100; ++i) {
    if (!s.try_take(address(i))) s.enqueue(address(i), i);
  }
  EXPECT_EQ(s.anonymous_in_use(), 45u);
  EXPECT_EQ(s.waiting(), 55u);
  EXPECT_TRUE(s.try_take(login));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.try_take("user " + std::to_string(i)));
  EXPECT_EQ(s.in_use(), 50u);
  s.enqueue(login, 1000);
  int ticket = 0;
  std::string principal;
  s.give_back("user 0");
  ASSERT_TRUE(s.serve_next(ticket, principal));
  EXPECT_EQ(ticket, 1000);
  EXPECT_EQ(principal, login);
  EXPECT_FALSE(s.serve_next(ticket, principal));
  s.give_back(address(3));
  ASSERT_TRUE(s.serve_next(ticket, principal));
  EXPECT_EQ(ticket, 45);
  EXPECT_EQ(s.anonymous_in_use(), 45u);
  // The reserve is for principals known by a credential: a free place is not an address's while
  // the addresses hold their part.
  s.give_back("user 1");
  EXPECT_FALSE(s.serve_next(ticket, principal));
  EXPECT_FALSE(s.try_take(address(200)));
  EXPECT_TRUE(s.try_take("agent 1"));
}

}  // namespace shares_test
