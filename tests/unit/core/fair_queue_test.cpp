// The scheduler of the shared places over generated arrivals: thousands of principals of both
// classes (most of them one task each, a few with bursts of hundreds), random caps and parts,
// cancellations, deadlines, holders that are slow or fail at once. The rules and the bound are
// checked by the model after every step (tests/support/fair_queue_model.hpp).
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/fair_queue.hpp"
#include "support/fair_queue_model.hpp"

namespace fair_queue_test {

namespace {

using quorindale::FairLimits;
using quorindale::fair_queue_model::Model;
using quorindale::fair_queue_model::principal_name;
using std::chrono::milliseconds;
using Queue = quorindale::FairQueue<int>;

// One step of the model from two generated numbers.
void step(Model& m, std::uint32_t principals, std::uint8_t kind, std::uint16_t arg) {
  switch (kind % 8) {
    case 0:
    case 1:
    case 2: {
      // Mostly one task of any principal; one in eight arrivals is a burst of one of the first few.
      const bool burst = (arg & 7) == 0;
      const std::uint32_t who = burst ? arg % 5 : arg % principals;
      const std::size_t count = burst ? 1 + arg % 300 : 1;
      const milliseconds patience(100 + (arg * 37) % 10'000);
      const milliseconds hold((kind & 0x80) ? 0 : (arg * 13) % 12'000);  // 0: the holder fails at once
      m.arrive(who, count, patience, hold, (arg & 0x100) != 0);  // some ahead of their principal's others
      break;
    }
    case 3: m.cancel(arg); break;
    case 4: m.release(arg); break;
    case 5: m.went(arg % principals); break;
    default: m.advance(milliseconds(arg % 2'000)); break;
  }
}

// `n` places, any of which any principal may take.
FairLimits whole_places(std::size_t n) {
  FairLimits l;
  l.capacity = l.principal_cap = l.engines_cap = l.addresses_cap = n;
  return l;
}

}  // namespace

RC_GTEST_PROP(FairQueue, TheBoundTheDeadlinesAndThePlacesHoldOverGeneratedArrivals, ()) {
  const auto capacity = *rc::gen::inRange<std::size_t>(1, 61);
  FairLimits limits;
  limits.capacity = capacity;
  limits.principal_cap = *rc::gen::inRange<std::size_t>(1, capacity + 1);
  limits.engines_cap = *rc::gen::inRange<std::size_t>(1, capacity + 1);
  limits.addresses_cap = *rc::gen::inRange<std::size_t>(1, capacity + 1);
  // The standing of none, a few, or every principal remembered; a stall kept for no time, a
  // while, or a request's whole time.
  limits.remembered = *rc::gen::element<std::size_t>(0, 1, 8, 100, 20'000);
  limits.stalled_for = milliseconds(*rc::gen::element(0, 100, 10'000));
  const auto principals = *rc::gen::inRange<std::uint32_t>(1, 5001);
  const auto events =
      *rc::gen::resize(600, rc::gen::arbitrary<std::vector<std::pair<std::uint8_t, std::uint16_t>>>());
  // Half the runs make room: the owner cuts work after 1 to 200 ms of standing still, and the cut
  // work ends 0 to 50 ms later.
  const bool rooms = *rc::gen::arbitrary<bool>();
  const milliseconds room_after(rooms ? *rc::gen::inRange(1, 201) : 0);
  const milliseconds cut_latency(*rc::gen::inRange(0, 51));
  // Work counts as stalled at once, or once it has held its place 1 to 500 ms.
  const milliseconds stall_after(*rc::gen::arbitrary<bool>() ? *rc::gen::inRange(1, 501) : 0);
  Model m(limits, room_after, cut_latency, stall_after);
  for (const auto& [kind, arg] : events) {
    step(m, principals, kind, arg);
    RC_ASSERT(m.violation() == "");
  }
  m.advance(milliseconds(20'000));  // every deadline and hold passes
  RC_ASSERT(m.violation() == "");
  RC_ASSERT(m.waiting() == 0u);
  m.finish();
  RC_ASSERT(m.violation() == "");
  RC_TAG(m.served_from_queue() > 0 ? "tasks served from the queues" : "none waited");
  RC_TAG(m.expired() > 0 ? "deadlines came" : "no deadline came");
  if (rooms) RC_TAG(m.served_by_room() > 0 ? "room made and handed over" : "no room handed over");
}

// One address has a thousand tasks waiting (made-up credentials, say) and holds its cap; a user
// holding nothing asks for one place: the next place freed is the user's, not the address's.
TEST(FairQueue, APrincipalHoldingNothingIsServedBeforeAFloodsNextTask) {
  const FairLimits l = whole_places(4);
  Queue q(l);
  const std::string flood = principal_name(1), user = principal_name(2);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.try_take(flood));
  for (int i = 0; i < 1000; ++i) q.enqueue(flood, i);
  q.enqueue(user, 5000);
  int ticket = -1;
  std::string who;
  q.give_back(flood);
  ASSERT_TRUE(q.serve_next(ticket, who));
  EXPECT_EQ(ticket, 0);  // the flood's turn came first: it began to wait before the user
  q.give_back(flood);
  ASSERT_TRUE(q.serve_next(ticket, who));
  EXPECT_EQ(who, user);  // the flood went behind the user
  EXPECT_EQ(ticket, 5000);
  q.give_back(flood);
  ASSERT_TRUE(q.serve_next(ticket, who));
  EXPECT_EQ(ticket, 1);
}

// The addresses together keep out of the part held for principals known by a credential: a flood
// from a hundred addresses takes its part and waits; a user takes a place at once, and a place an
// address gives back goes to the next address in turn, never past the part.
TEST(FairQueue, TheAddressesTogetherLeaveTheOthersTheirPart) {
  Queue q(FairLimits::for_pool(50));
  ASSERT_EQ(q.limits().addresses_cap, 45u);
  int ticket = 0;
  for (std::uint32_t a = 0; a < 100; ++a) {
    const auto p = principal_name(2 * a + 1);
    if (!q.try_take(p)) q.enqueue(p, ticket++);
  }
  EXPECT_EQ(q.anonymous_in_use(), 45u);
  EXPECT_EQ(q.waiting(), 55u);
  EXPECT_TRUE(q.try_take(principal_name(2)));
  std::string who;
  q.give_back(principal_name(1));
  int served = -1;
  ASSERT_TRUE(q.serve_next(served, who));
  EXPECT_EQ(served, 0);
  EXPECT_FALSE(q.serve_next(served, who));  // four places free, but the addresses hold their part
  EXPECT_EQ(q.in_use(), 46u);
}

// A waiting task leaves at its deadline with its turn, and the tasks behind it keep theirs; a task
// unqueued once is not there a second time.
TEST(FairQueue, ATaskLeavesAtItsDeadline) {
  FairLimits l;
  l.capacity = 1;
  Queue q(l);
  const auto t0 = Queue::Clock::now();
  ASSERT_TRUE(q.try_take(principal_name(2)));
  q.enqueue(principal_name(4), 1, t0 + milliseconds(10));
  const auto later = q.enqueue(principal_name(6), 2, t0 + milliseconds(30));
  EXPECT_EQ(q.next_deadline(), t0 + milliseconds(10));
  std::vector<int> gone;
  q.expire(t0 + milliseconds(9), [&](int t, const std::string&) { gone.push_back(t); });
  EXPECT_TRUE(gone.empty());
  q.expire(t0 + milliseconds(10), [&](int t, const std::string&) { gone.push_back(t); });
  EXPECT_EQ(gone, std::vector<int>{1});
  EXPECT_EQ(q.principals(), 2u);  // the holder and the task still waiting
  EXPECT_TRUE(q.unqueue(later));
  EXPECT_FALSE(q.unqueue(later));
  EXPECT_EQ(q.next_deadline(), Queue::kNoDeadline);
}

// Every place is held by one user's work that does not end (statements waiting on a lock); another
// user asks for one. After room_after the queue cuts the holder's newest work, and the place it
// gives back goes to the newcomer before any turn of the ring, even with an address's thousand
// tasks queued ahead of it. The engines' work is never cut; places that free meanwhile do not put
// the cut off; room goes first to principals whose last work did not stall.
TEST(FairQueue, RoomIsMadeForAPrincipalHoldingNothingWhenStalledWorkHoldsThePlaces) {
  using Clock = Queue::Clock;
  const auto room_after = milliseconds(50);
  const FairLimits l = whole_places(4);
  Queue q(l);
  const std::string hog = principal_name(2), flood = principal_name(1), newcomer = principal_name(4);
  const auto t0 = Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.try_take(hog));
  for (int i = 0; i < 1000; ++i) q.enqueue(flood, i, t0 + std::chrono::seconds(10), t0);
  q.enqueue(newcomer, 5000, t0 + std::chrono::seconds(10), t0 + milliseconds(10));
  std::vector<std::pair<std::string, std::string>> cuts;
  auto cut = [&](const std::string& victim, const std::string& for_whom) { cuts.emplace_back(victim, for_whom); };
  // The flood holds nothing either; neither is remembered, and the flood's turn came first.
  EXPECT_EQ(q.next_room(room_after), t0 + room_after);
  EXPECT_EQ(q.make_room(t0 + milliseconds(49), room_after, cut), 0u);
  EXPECT_EQ(q.make_room(t0 + milliseconds(60), room_after, cut), 2u);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0], std::make_pair(hog, flood));
  EXPECT_EQ(cuts[1], std::make_pair(hog, newcomer));
  EXPECT_EQ(q.cutting(hog), 2u);
  EXPECT_EQ(q.make_room(t0 + milliseconds(200), room_after, cut), 0u);  // room is being made already
  int ticket = -1;
  std::string who;
  bool by_room = false;
  q.give_back(hog);
  ASSERT_TRUE(q.serve_next(ticket, who, nullptr, &by_room));
  EXPECT_EQ(ticket, 0);
  EXPECT_TRUE(by_room);
  q.give_back(hog);
  ASSERT_TRUE(q.serve_next(ticket, who, nullptr, &by_room));
  EXPECT_EQ(who, newcomer);
  EXPECT_TRUE(by_room);
  // Now each of the three holds something: the flood's next tasks wait their turns, and the hog
  // (two places, above its share of four among three) is cut for nobody.
  EXPECT_EQ(q.make_room(t0 + milliseconds(500), room_after, cut), 0u);

  // The engines hold every place: nothing is cut for anyone.
  Queue engines(l);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(engines.try_take(std::string()));
  engines.enqueue(newcomer, 1, t0 + std::chrono::seconds(10), t0);
  EXPECT_EQ(engines.make_room(t0 + std::chrono::seconds(1), room_after, cut), 0u);

  // Standing first, then turns: a user whose work stalled waits first, an address never
  // seen next, a user whose last work went through last. A place the hog gives back goes to the
  // first in turn, and room is made for the others at once, the one whose work went through first.
  FairLimits remembering = l;
  remembering.remembered = 100;
  Queue busy(remembering);
  const std::string went = principal_name(6), stalled_user = principal_name(8);
  ASSERT_TRUE(busy.try_take(went));
  busy.give_back(went, false, t0);
  EXPECT_EQ(busy.standing(went, t0), 1);  // a statement that went through: the request's end tells
  busy.remember(went, false, t0);
  ASSERT_TRUE(busy.try_take(stalled_user));
  busy.give_back(stalled_user, true, t0);
  busy.remember(stalled_user, false, t0);  // work that went through after a stall does not undo it
  EXPECT_EQ(busy.standing(went, t0), 0);
  EXPECT_EQ(busy.standing(flood, t0), 1);
  EXPECT_EQ(busy.standing(stalled_user, t0 + std::chrono::seconds(9)), 2);
  EXPECT_EQ(busy.standing(stalled_user, t0 + std::chrono::seconds(10)), 0);  // until stalled_for has passed
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(busy.try_take(hog));
  busy.enqueue(stalled_user, 1, t0 + std::chrono::seconds(10), t0);
  busy.enqueue(flood, 2, t0 + std::chrono::seconds(10), t0 + milliseconds(1));
  busy.enqueue(went, 3, t0 + std::chrono::seconds(10), t0 + milliseconds(2));
  busy.give_back(hog, true, t0);
  ASSERT_TRUE(busy.serve_next(ticket, who));
  EXPECT_EQ(who, stalled_user);
  cuts.clear();
  EXPECT_EQ(busy.make_room(t0 + milliseconds(100), room_after, cut), 2u);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0], std::make_pair(hog, went));
  EXPECT_EQ(cuts[1], std::make_pair(hog, flood));

  // Only stalled work is cut: work under way (its answers coming) keeps its place, however many
  // wait. The hog's two places hold work under way; another user's two, stalled work: each holds
  // more than its share (four places among the two and two newcomers waiting), but only the
  // stalled work is cut, once, which leaves its user its share.
  Queue moving(l);
  const std::string stuck = principal_name(8), second = principal_name(10);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(moving.try_take(hog));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(moving.try_take(stuck));
  moving.enqueue(newcomer, 1, t0 + std::chrono::seconds(10), t0);
  moving.enqueue(second, 2, t0 + std::chrono::seconds(10), t0 + milliseconds(1));
  std::map<std::string, std::size_t> stalled{{stuck, 2}};
  auto stalled_of = [&](const std::string& p) { return stalled.count(p) ? stalled[p] : std::size_t{0}; };
  cuts.clear();
  EXPECT_EQ(moving.make_room(t0 + milliseconds(100), room_after, cut, stalled_of), 1u);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0], std::make_pair(stuck, newcomer));
  stalled.clear();
  EXPECT_EQ(moving.make_room(t0 + milliseconds(200), room_after, cut, stalled_of), 0u);
  // Once the hog's work stalls too, the second newcomer is let in by one of its places.
  stalled[hog] = 2;
  EXPECT_EQ(moving.make_room(t0 + milliseconds(300), room_after, cut, stalled_of), 1u);
  EXPECT_EQ(cuts.back(), std::make_pair(hog, second));
}

// An address that room is made for in a place of a principal known by a credential keeps the part
// of the addresses' part that place will take: another address ahead of it in its ring takes no
// place of that part meanwhile (else the place cut would come back to a full part and the cut
// would be for nothing), and a place that frees before the cut one goes to the address it is kept
// for.
TEST(FairQueue, TheAddressesPartKeptForAnAddressOwedRoomIsTakenByNoOtherAddress) {
  using Clock = Queue::Clock;
  const auto room_after = milliseconds(50);
  FairLimits l = whole_places(3);
  l.addresses_cap = 1;
  l.remembered = 100;
  const std::string k = principal_name(2), j = principal_name(4), first = principal_name(1), owed = principal_name(3);
  const auto t0 = Clock::time_point() + std::chrono::hours(1);
  std::vector<std::pair<std::string, std::string>> cuts;
  auto cut = [&](const std::string& victim, const std::string& for_whom) { cuts.emplace_back(victim, for_whom); };
  auto stalled_of = [&](const std::string& p) { return p == k ? std::size_t{1} : std::size_t{0}; };
  // k holds two places (one stalled), j one; two addresses wait, and room is made for the second
  // (the first's work stalled lately) in one of k's places.
  auto owed_room_made = [&](Queue& q) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(q.try_take(k));
    ASSERT_TRUE(q.try_take(j));
    q.enqueue(first, 1, t0 + std::chrono::seconds(10), t0);
    q.enqueue(owed, 2, t0 + std::chrono::seconds(10), t0 + milliseconds(1));
    q.remember(first, true, t0);
    cuts.clear();
    EXPECT_EQ(q.make_room(t0 + milliseconds(60), room_after, cut, stalled_of), 1u);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0], std::make_pair(k, owed));
  };
  Queue q(l);
  owed_room_made(q);
  // j's place frees first: it goes to the address the part is kept for, not to the one ahead.
  int ticket = -1;
  std::string who;
  bool by_room = true;
  q.give_back(j);
  ASSERT_TRUE(q.serve_next(ticket, who, nullptr, &by_room));
  EXPECT_EQ(who, owed);
  EXPECT_FALSE(by_room);
  // The cut place comes back to a part now held: nobody may take it.
  q.give_back(k, true);
  EXPECT_FALSE(q.serve_next(ticket, who));
  EXPECT_EQ(q.anonymous_in_use(), 1u);
  EXPECT_EQ(q.cutting(k), 0u);
  // Without another place freeing first, the cut place itself lets the owed address in.
  Queue q2(l);
  owed_room_made(q2);
  EXPECT_FALSE(q2.try_take(principal_name(5)));  // a new address neither
  q2.give_back(k, true);
  ASSERT_TRUE(q2.serve_next(ticket, who, nullptr, &by_room));
  EXPECT_EQ(who, owed);
  EXPECT_TRUE(by_room);
}

// A cut whose cancel the server did not take leaves its work running: the principal it was made
// for is owed no room from it, so the next round makes room for it with another place.
TEST(FairQueue, ACutThatFailedIsMadeAgainElsewhere) {
  using Clock = Queue::Clock;
  const auto room_after = milliseconds(50);
  Queue q(whole_places(2));
  const std::string hog = principal_name(2), newcomer = principal_name(4);
  const auto t0 = Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(q.try_take(hog));
  q.enqueue(newcomer, 1, t0 + std::chrono::seconds(10), t0);
  std::size_t stalled = 2;
  std::vector<std::pair<std::string, std::string>> cuts;
  auto cut = [&](const std::string& victim, const std::string& for_whom) { cuts.emplace_back(victim, for_whom); };
  auto stalled_of = [&](const std::string&) { return stalled; };
  EXPECT_EQ(q.make_room(t0 + milliseconds(60), room_after, cut, stalled_of), 1u);
  EXPECT_TRUE(q.owed_room(newcomer));
  EXPECT_EQ(q.make_room(t0 + milliseconds(120), room_after, cut, stalled_of), 0u);  // being made
  q.cut_failed(hog);
  EXPECT_FALSE(q.owed_room(newcomer));
  EXPECT_EQ(q.cutting(hog), 0u);
  stalled = 1;  // the place whose cut failed holds work that no longer counts as stalled
  EXPECT_EQ(q.make_room(t0 + milliseconds(180), room_after, cut, stalled_of), 1u);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[1], std::make_pair(hog, newcomer));
  int ticket = -1;
  std::string who;
  bool by_room = false;
  q.give_back(hog, true);
  ASSERT_TRUE(q.serve_next(ticket, who, nullptr, &by_room));
  EXPECT_EQ(who, newcomer);
  EXPECT_TRUE(by_room);
  q.cut_failed(hog);  // nothing is being cut any more: nothing changes
  EXPECT_EQ(q.held(newcomer), 1u);
  EXPECT_EQ(q.held(hog), 1u);
}

}  // namespace fair_queue_test
