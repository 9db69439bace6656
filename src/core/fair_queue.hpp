#pragma once
// The one scheduler of every shared place a request waits for (the database pool's connections,
// the password checks, the agent keys' readings): who may take a place, and which waiting task is
// served when one frees. Pure bookkeeping: no lock, no timer, no thread of its own; its owner holds
// its lock around every call and arms the timers of the deadlines it keeps.
//
// Principals and their classes. Every task works for a principal (core/principal.hpp): the
// engines (the empty key), one known by a credential (a user, an agent, a login from an address
// its name is known at) or one known only by its client's address. The rules, holding at every
// moment:
//   - at most `capacity` places are held;
//   - a principal holds at most its cap (`limit`): `principal_cap` for a request's principal,
//     `engines_cap` for the engines;
//   - the principals known only by their address hold, all together, at most `addresses_cap`, so
//     that the principals known by a credential keep `capacity - addresses_cap` places beside any
//     flood of clients from any number of addresses (a part kept for them, not a reserve that any
//     newcomer consumes);
//   - a task may take a place when the three rules above let its principal take one (for an
//     address, with the part kept for the addresses that room is being made for counted as held,
//     its own excepted: see making room); no place
//     stays free while a waiting task may take it (every change that could let one take a place is
//     followed by `serve_next` until it yields nothing), so a task that takes a place at once
//     passes nobody who could have had it;
//   - every waiting task has a deadline; `expire` takes out every task whose deadline has come,
//     and its owner calls `expire` before every `serve_next` (which looks at no clock), so no task
//     is served past its deadline nor waits past it longer than its owner takes to call `expire`
//     (its timer's latency).
//
// The order: each principal with waiting tasks has one queue (its tasks oldest first) and one
// turn in a ring of such principals. A place is served to the first principal of the ring that
// may take it (round robin with one task per turn: deficit round robin with a quantum of one task,
// every task costing one), which then goes to the back of the ring with its next task, if any. The
// principals known by their address and the others stand in two rings with one numbering of turns
// (a principal's turn is numbered when it joins a ring or goes to its back), and the lower numbered
// of the two first principals that may take the place is served.
//
// The bound: a principal P that may take a place (below its cap, and for an address the addresses
// below their part) and has a task waiting is served before any other principal is served twice
// (places handed to a principal holding nothing that room was made for apart: see below):
// every principal served after P's turn was numbered goes behind P, and the ring is walked from its
// front. In particular a principal holding nothing with one task waiting is served before any
// other principal is served twice more, however many principals wait and however many tasks each
// of them queues. Served tasks are counted only while P may take a place: while P is at its cap,
// or P is an address and the addresses hold their whole part, the others take the places P may
// not. So a task waits for at most one task of each other waiting principal, and each of those
// holds its place for one statement or transaction (for request work, bounded by the statement
// and lock time-outs of the pool) or at most until its own deadline.
//
// Making room. Order alone cannot help a principal when the places it could take are held by work
// that does not end (statements waiting on a lock, say): then nothing it could have frees (or what
// frees goes to the principals ahead of it in the rings, thousands of them in a herd, each taking
// its place to the same lock), and it waits to its deadline. So the owner calls `make_room` (from
// a timer, while tasks wait), and the queue cuts work to make room, by this rule:
//   - it acts for a principal P holding nothing whose oldest task has waited `room_after`, which
//     may not take a place, and for which no room is being made already;
//   - only work that has stalled is cut: the owner says how many of a principal's places hold such
//     work (the pool: a statement waiting on a lock, silent for a while as it awaits its answers).
//     Work under way is never cut: with more principals waiting than places, a cut of any work
//     would go round every place faster than a principal just let in could finish, and each would
//     lose the place it was let in with;
//   - the principals owed room are taken by their standing, then in their turns (the numbering of
//     the rings): first those whose last work given back had not stalled, then those the queue
//     knows nothing of, then those whose work stalled or was cut within the last `stalled_for`
//     (the owner says, as it gives a place back, whether its work stalled, which counts at once,
//     and, as a unit of its work ends, a request say, whether all of it went through: a request
//     whose first statements went through and whose next one waits on the lock has not gone
//     through, and work that went through does not undo a stall until `stalled_for` has passed;
//     the last `remembered` principals told of are remembered, least recently first forgotten). A place cut goes to work
//     that has not shown it will only wait again, and a principal cut, which keeps its older tasks,
//     is owed room after every principal that was served after it;
//   - the victim is the principal of request work (never the engines) with stalled work holding
//     the most places that are not being cut already (of those holding as many, the one whose last
//     place was charged longest ago: it has had its turn, and a principal just let in, by a cut or
//     in its turn, is cut last; when there are more principals than places, each holding one, cuts
//     go round rather than taking back the place that room was just made with), provided it holds
//     more than its fair share of the request places in use (those places divided among the
//     principals holding request places and the principals holding nothing that wait); when P is
//     an address and the addresses hold their whole part, only an address's place would let P in,
//     so the victim is an address. With P counted among the principals, the one holding the most
//     request places always holds more than its share, so a victim exists whenever that
//     principal has stalled work in a place P could take. (The addresses' part counts the
//     addresses that room is being made for in others' places, for every rule above: no other
//     address takes that part meanwhile, so each place cut lets its principal in when it comes
//     back, and the address it was made for may take any place that frees before it);
//   - `cut(victim, for_whom)` tells the owner to end the victim's newest stalled request work (its
//     statement cancelled, its request answered as overload); the place it frees, or the next
//     place the victim gives back whichever comes first, goes to P's oldest task before any turn of
//     the ring (a hand-off to the one principal it was cut for, never a reserve that any newcomer
//     takes).
// The bound: a principal holding nothing whose task waits, while stalled work above its share
// holds a place it could take, has room made for it `room_after` after its task began to wait, or
// as soon as that work has stalled, whichever is later, unless principals of better standing, or
// of its standing and earlier turns, take every such place first; it is then served within the
// time its owner takes to end the victim's work. So a principal whose work does not stall is let
// in beside any herd of principals whose work waits on a lock, each of them cut at most once
// before it. While places free, it is served in its turn, before any other principal is served
// twice more (above), whichever comes first. Engine work is never cut, and a victim is cut at most
// once for each place it holds above what is already being cut.
//
// The walk for the first principal that may take a place passes over principals at their cap only,
// each holding at least its cap of places: at most capacity / cap of them, however long the rings.
// Every operation is O(log n) in the waiting tasks and principals besides that walk, but the three
// of making room (`make_room`, `next_room`, `room_wanted`), which look at every principal's line:
// O(n log n) in the principals, once for each round of making room (at most every `room_after`
// while tasks wait).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/principal.hpp"

namespace quorindale {

struct FairLimits {
  std::size_t capacity = 1;
  std::size_t principal_cap = 1;  // each request's principal
  std::size_t engines_cap = 1;    // the engines (the empty key)
  std::size_t addresses_cap = 1;  // the principals known by their address, together
  // How many principals' standing is remembered for making room (0: none; see making room), and
  // how long a principal whose work stalled stands last.
  std::size_t remembered = 0;
  std::chrono::milliseconds stalled_for{10'000};

  // The pool's: a quarter of the places for each principal; for the engines, and for the addresses
  // together, all but a tenth (at least one place each).
  static FairLimits for_pool(std::size_t capacity) {
    FairLimits l;
    l.capacity = std::max<std::size_t>(1, capacity);
    const std::size_t kept = std::max<std::size_t>(1, l.capacity / 10);
    l.principal_cap = std::max<std::size_t>(1, l.capacity / 4);
    l.engines_cap = l.capacity > kept ? l.capacity - kept : 1;
    l.addresses_cap = l.engines_cap;
    l.remembered = 16384;
    return l;
  }
};

template <class Ticket>
class FairQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
  using Id = std::uint64_t;  // a waiting task, as `enqueue` named it

  explicit FairQueue(FairLimits limits) : limits_(normalised(limits)) {}

  const FairLimits& limits() const { return limits_; }
  std::size_t capacity() const { return limits_.capacity; }
  static bool anonymous(const std::string& principal) { return principal.starts_with(principal::kAddressKeyPrefix); }
  // The most places `principal` may hold at once.
  std::size_t limit(const std::string& principal) const {
    return principal.empty() ? limits_.engines_cap : limits_.principal_cap;
  }
  std::size_t in_use() const { return in_use_; }
  std::size_t anonymous_in_use() const { return anonymous_in_use_; }
  std::size_t waiting() const { return index_.size(); }
  std::size_t held(const std::string& principal) const {
    auto it = lines_.find(principal);
    return it == lines_.end() ? 0 : it->second.held;
  }
  std::size_t waiting(const std::string& principal) const {
    auto it = lines_.find(principal);
    return it == lines_.end() ? 0 : it->second.waiting.size();
  }
  // Principals with a held place or a waiting task (the engines included).
  std::size_t principals() const { return lines_.size(); }
  // Whether `principal` may take a place now, by the rules alone (waiting tasks apart).
  bool may_take(const std::string& principal) const {
    auto it = lines_.find(principal);
    return it == lines_.end() ? may_take(principal, 0) : may_take(principal, it->second.held, it->second.promised);
  }

  // Charges a place to `principal` when it may take one now. No waiting task may take one then
  // (see the rules above), so a task that takes a place here passes nobody who could have had it.
  bool try_take(const std::string& principal) {
    if (!may_take(principal)) return false;
    charge(line_of(principal));
    return true;
  }

  // Gives back a place charged to `principal` by `try_take` or `serve_next`; `stalled`: its work
  // stalled (the principal's standing for making room, at once; a place being cut stalled). A
  // place of a principal whose work is being cut goes to the principal it was cut for (see making
  // room).
  void give_back(const std::string& principal, bool stalled = false, Clock::time_point now = Clock::now()) {
    auto it = lines_.find(principal);
    if (it == lines_.end() || it->second.held == 0) return;  // never charged: nothing to give back
    Line& line = it->second;
    if (stalled || line.cutting > 0) remember(principal, true, now);
    if (line.cutting > 0) {
      --line.cutting;
      auto cut = std::find_if(cuts_.begin(), cuts_.end(), [&](const Cut& c) { return c.victim == principal; });
      if (cut != cuts_.end()) {
        // The place is here: the addresses' part it was promised from is the place's own now.
        auto owed = lines_.find(cut->for_whom);
        if (owed != lines_.end() && owed->second.room == cut->room) release_promise(owed->second);
        ready_.push_back(Room{std::move(cut->for_whom), cut->room});
        cuts_.erase(cut);
      }
    }
    --line.held;
    --in_use_;
    if (line.address) --anonymous_in_use_;
    forget_if_idle(it);
  }

  // A task of `principal` waits from `now` until it is served, unqueued or its deadline comes;
  // `ahead`: before the principal's other waiting tasks (its own next one, not a turn of anyone
  // else's: the order among principals is the same).
  Id enqueue(const std::string& principal, Ticket ticket, Clock::time_point deadline = kNoDeadline,
             Clock::time_point now = Clock::now(), bool ahead = false) {
    auto line_it = lines_.try_emplace(principal).first;
    Line& line = line_it->second;
    if (line.waiting.empty() && line.held == 0) line.address = anonymous(principal);
    const Id id = next_id_++;
    // Its wait counts from its own arrival for making room, even when it stands ahead of older ones.
    if (ahead && !line.waiting.empty()) now = std::min(now, line.waiting.front().since);
    auto at = line.waiting.insert(ahead ? line.waiting.begin() : line.waiting.end(),
                                  Waiting{id, std::move(ticket), deadline, now, {}});
    at->due = deadlines_.emplace(deadline, id);
    index_.emplace(id, Where{line_it, at});
    if (!line.queued) join_ring(line_it);
    return id;
  }

  // Takes the task out of its queue (a cancelled wait); false when it no longer waits (served,
  // expired or unqueued meanwhile).
  bool unqueue(Id id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto where = it->second;
    remove(it);
    settle(where.line);
    return true;
  }
  // The same, with the ticket handed back.
  bool unqueue(Id id, Ticket& ticket) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    ticket = std::move(it->second.at->ticket);
    return unqueue(id);
  }

  // The earliest deadline of a waiting task; kNoDeadline for none.
  Clock::time_point next_deadline() const { return deadlines_.empty() ? kNoDeadline : deadlines_.begin()->first; }

  // Takes out every waiting task whose deadline is `now` or earlier, calling `out(ticket, principal)`
  // for each (no place is charged); their turns pass to the others.
  template <class Out>
  std::size_t expire(Clock::time_point now, Out&& out) {
    std::size_t n = 0;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      auto it = index_.find(deadlines_.begin()->second);
      auto line = it->second.line;
      Ticket ticket = std::move(it->second.at->ticket);
      const std::string principal = line->first;
      remove(it);
      settle(line);
      out(std::move(ticket), principal);
      ++n;
    }
    return n;
  }

  // Serves a free place to the task whose turn it is (see the order above), its place charged;
  // false when no waiting task may take one. `principal` is whom it works for.
  // `by_room` tells whether the place was one cut for the task's principal (see making room).
  bool serve_next(Ticket& served, std::string& principal, Id* served_id = nullptr, bool* by_room = nullptr) {
    if (by_room) *by_room = false;
    if (index_.empty() || in_use_ >= limits_.capacity) return false;
    while (!ready_.empty()) {
      Room room = std::move(ready_.front());
      ready_.pop_front();
      auto line_it = lines_.find(room.for_whom);
      if (line_it == lines_.end() || line_it->second.room != room.room || line_it->second.waiting.empty()) continue;
      clear_room(line_it->second);
      if (!may_take(line_it->first, line_it->second.held)) continue;
      Ring& ring = line_it->second.address ? address_ring_ : known_ring_;
      serve_first(line_it, ring, line_it->second.turn, served, principal, served_id);
      if (by_room) *by_room = true;
      return true;
    }
    auto known = first_eligible(known_ring_);
    // The addresses' part, less what is promised to addresses that room is being made for, is for
    // any address; the rest for those it is promised to.
    auto unknown = address_ring_.end();
    if (anonymous_in_use_ + address_promised_ < limits_.addresses_cap) {
      unknown = first_eligible(address_ring_);
    } else if (address_promised_ > 0 && anonymous_in_use_ + address_promised_ - 1 < limits_.addresses_cap) {
      unknown = first_promised();
    }
    const bool from_known =
        known != known_ring_.end() && (unknown == address_ring_.end() || known->turn < unknown->turn);
    if (!from_known && unknown == address_ring_.end()) return false;
    Ring& ring = from_known ? known_ring_ : address_ring_;
    auto turn = from_known ? known : unknown;
    serve_first(turn->line, ring, turn, served, principal, served_id);
    return true;
  }

  // Making room (see the rule above): called by the owner at `now`, while tasks wait, at
  // `next_room` and at least every `room_after`; `cut(victim, for_whom)` is called for each place
  // to cut, the victim's newest request work. Returns the places cut.
  template <class CutWork>
  std::size_t make_room(Clock::time_point now, Clock::duration room_after, CutWork&& cut) {
    return make_room(now, room_after, std::forward<CutWork>(cut),
                     [](const std::string&) { return std::numeric_limits<std::size_t>::max(); });
  }
  // The same, where `stalled(principal)` says how many of the principal's places not being cut
  // hold work that has stalled: only such work is cut.
  template <class CutWork, class Stalled>
  std::size_t make_room(Clock::time_point now, Clock::duration room_after, CutWork&& cut, Stalled&& stalled) {
    if (index_.empty()) return 0;
    // The principals holding nothing that wait, those owed room first by their standing, then in
    // their turns.
    std::vector<std::pair<std::pair<int, std::uint64_t>, typename Lines::iterator>> starved;
    std::size_t waiting_empty_handed = 0, holders = 0, request_in_use = 0;
    // Places not being cut; then the older its last place, the sooner cut; the principal; of its
    // places, those whose work has stalled and is not being cut.
    using Candidate = std::tuple<std::size_t, std::uint64_t, const std::string*, std::size_t>;
    std::priority_queue<Candidate> known_victims, address_victims;
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      const Line& line = it->second;
      if (line.held == 0) {
        if (line.waiting.empty()) continue;
        ++waiting_empty_handed;
        if (wants_room(it->first, line, now, room_after)) {
          starved.emplace_back(std::make_pair(standing(it->first, now), line.turn->turn), it);
        }
        continue;
      }
      if (it->first.empty()) continue;  // the engines' work is never cut
      ++holders;
      request_in_use += line.held;
      const std::size_t uncut = line.held - line.cutting;
      const std::size_t stuck = uncut > 0 ? std::min<std::size_t>(uncut, stalled(it->first)) : 0;
      if (stuck > 0) (line.address ? address_victims : known_victims).emplace(uncut, ~line.last_charged, &it->first, stuck);
    }
    if (starved.empty()) return 0;
    std::sort(starved.begin(), starved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t sharers = holders + waiting_empty_handed;
    std::size_t n = 0;
    for (auto& [since, line_it] : starved) {
      const bool only_addresses =
          line_it->second.address && anonymous_in_use_ + address_promised_ >= limits_.addresses_cap;
      auto* from = &address_victims;
      if (!only_addresses && !known_victims.empty() &&
          (address_victims.empty() || std::get<0>(known_victims.top()) > std::get<0>(address_victims.top()))) {
        from = &known_victims;
      }
      if (from->empty()) continue;
      auto [uncut, age, victim, stuck] = from->top();
      // Above its fair share of the request places in use: uncut / 1 > request_in_use / sharers.
      if (uncut * sharers <= request_in_use) continue;
      from->pop();
      if (uncut > 1 && stuck > 1) from->emplace(uncut - 1, age, victim, stuck - 1);
      Line& v = lines_.find(*victim)->second;
      ++v.cutting;
      line_it->second.room = next_room_++;
      // An address's room in a place of a principal known by a credential: it will take part of
      // the addresses' part when its place comes, which is kept for it until then.
      if (line_it->second.address && !v.address) {
        line_it->second.promised = true;
        ++address_promised_;
      }
      cuts_.push_back(Cut{*victim, line_it->first, line_it->second.room});
      ++n;
      cut(static_cast<const std::string&>(*victim), static_cast<const std::string&>(line_it->first));
    }
    return n;
  }

  // When `make_room` may next act for the tasks waiting now (kNoDeadline: none waits that room is
  // not made for): `room_after` after the oldest task of a principal holding nothing began to
  // wait. A time already passed means it found no victim then: the owner calls again `room_after`
  // later, while tasks wait.
  Clock::time_point next_room(Clock::duration room_after) const {
    if (index_.empty()) return kNoDeadline;
    Clock::time_point oldest = kNoDeadline;
    for (const auto& [p, line] : lines_) {
      if (line.held == 0 && line.room == 0 && !line.waiting.empty()) oldest = std::min(oldest, line.waiting.front().since);
    }
    if (oldest == kNoDeadline) return kNoDeadline;
    return oldest + room_after;
  }
  // The owner could not end work cut from `victim` (the server did not take its cancel): one of
  // its places being cut is not, and the principal that room was made for is owed none, so that
  // the next round makes room for it elsewhere rather than leaving it to wait until that work ends
  // by its own bounds.
  void cut_failed(const std::string& victim) {
    auto it = lines_.find(victim);
    if (it == lines_.end() || it->second.cutting == 0) return;
    auto cut = std::find_if(cuts_.begin(), cuts_.end(), [&](const Cut& c) { return c.victim == victim; });
    if (cut == cuts_.end()) return;
    --it->second.cutting;
    auto owed = lines_.find(cut->for_whom);
    if (owed != lines_.end() && owed->second.room == cut->room) clear_room(owed->second);
    cuts_.erase(cut);
  }
  // Places of `principal` being cut, not given back yet.
  std::size_t cutting(const std::string& principal) const {
    auto it = lines_.find(principal);
    return it == lines_.end() ? 0 : it->second.cutting;
  }
  // Whether `make_room` at `now` would look for a victim: a principal holding nothing has waited
  // `room_after`, may not take a place and is owed no room yet (the owner may then find out which
  // work has stalled, at a cost).
  bool room_wanted(Clock::time_point now, Clock::duration room_after) const {
    if (index_.empty()) return false;
    for (const auto& [p, line] : lines_) {
      if (wants_room(p, line, now, room_after)) return true;
    }
    return false;
  }
  // The standing of `principal` for making room at `now`: 2, its work stalled or was cut within
  // the last `stalled_for`; else 0, the last unit of its work went through; else 1 (not
  // remembered, or nothing went through since its last stall).
  int standing(const std::string& principal, Clock::time_point now = Clock::now()) const {
    auto it = standing_.find(principal);
    if (it == standing_.end()) return 1;
    if (it->second.stalled_at && now - *it->second.stalled_at < limits_.stalled_for) return 2;
    return it->second.went ? 0 : 1;
  }
  // The principal's standing for making room, as a unit of its work ends (see making room):
  // `stalled`, some of it stalled or was cut; otherwise all of it went through.
  void remember(const std::string& principal, bool stalled, Clock::time_point now = Clock::now()) {
    if (limits_.remembered == 0) return;
    auto [it, made] = standing_.try_emplace(principal);
    if (made) {
      it->second.lru = recent_.insert(recent_.begin(), &it->first);
      if (standing_.size() > limits_.remembered) {
        standing_.erase(*recent_.back());
        recent_.pop_back();
      }
    } else {
      recent_.splice(recent_.begin(), recent_, it->second.lru);
    }
    if (stalled) it->second.stalled_at = now;
    it->second.went = !stalled;
  }
  // Whether room is being made for `principal`.
  bool owed_room(const std::string& principal) const {
    auto it = lines_.find(principal);
    return it != lines_.end() && it->second.room != 0;
  }

 private:
  struct Line;
  using Lines = std::map<std::string, Line>;  // node-based: the rings and the index keep its iterators
  using Deadlines = std::multimap<Clock::time_point, Id>;
  struct Waiting {
    Id id;
    Ticket ticket;
    Clock::time_point deadline;
    Clock::time_point since;  // when it began to wait
    typename Deadlines::iterator due;
  };
  // A place being cut from `victim` for `for_whom`, and the room it was made as.
  struct Cut {
    std::string victim, for_whom;
    std::uint64_t room;
  };
  struct Room {
    std::string for_whom;
    std::uint64_t room;
  };
  struct Turn {
    std::uint64_t turn;  // when it joined the ring or went to its back
    typename Lines::iterator line;
  };
  using Ring = std::list<Turn>;
  struct Line {
    std::size_t held = 0;     // places charged to the principal
    std::size_t cutting = 0;  // of those, places being cut to make room for others
    std::uint64_t last_charged = 0;  // when it was last charged a place, in charges counted
    std::uint64_t room = 0;   // the room being made for it (0: none)
    bool promised = false;    // that room takes part of the addresses' part, kept for it
    bool address = false;
    bool queued = false;  // it has a turn in its ring (exactly when it has waiting tasks)
    typename Ring::iterator turn;
    std::list<Waiting> waiting;
  };
  struct Where {
    typename Lines::iterator line;
    typename std::list<Waiting>::iterator at;
  };

  static FairLimits normalised(FairLimits l) {
    l.capacity = std::max<std::size_t>(1, l.capacity);
    l.principal_cap = std::clamp<std::size_t>(l.principal_cap, 1, l.capacity);
    l.engines_cap = std::clamp<std::size_t>(l.engines_cap, 1, l.capacity);
    l.addresses_cap = std::clamp<std::size_t>(l.addresses_cap, 1, l.capacity);
    return l;
  }
  // A principal room should be made for at `now`: it holds nothing, its oldest task has waited
  // `room_after`, it may not take a place as things stand, and no room is being made for it.
  bool wants_room(const std::string& principal, const Line& line, Clock::time_point now, Clock::duration room_after) const {
    return line.held == 0 && line.room == 0 && !line.waiting.empty() && line.waiting.front().since + room_after <= now &&
           !may_take(principal, 0);
  }
  // `promised`: part of the addresses' part is kept for the principal (see making room).
  bool may_take(const std::string& principal, std::size_t held, bool promised = false) const {
    return in_use_ < limits_.capacity && held < limit(principal) &&
           (!anonymous(principal) || anonymous_in_use_ + address_promised_ - promised < limits_.addresses_cap);
  }
  void release_promise(Line& line) {
    if (!line.promised) return;
    line.promised = false;
    --address_promised_;
  }
  void clear_room(Line& line) {
    line.room = 0;
    release_promise(line);
  }
  // Of the addresses that part of the addresses' part is kept for, the first in the ring: at most
  // one for each place being cut.
  typename Ring::iterator first_promised() {
    auto first = address_ring_.end();
    for (const Cut& c : cuts_) {
      auto it = lines_.find(c.for_whom);
      if (it == lines_.end() || !it->second.promised || it->second.room != c.room || !it->second.queued) continue;
      if (first == address_ring_.end() || it->second.turn->turn < first->turn) first = it->second.turn;
    }
    return first;
  }
  Line& line_of(const std::string& principal) {
    auto [it, made] = lines_.try_emplace(principal);
    if (made) it->second.address = anonymous(principal);
    return it->second;
  }
  void charge(Line& line) {
    line.last_charged = ++charges_;
    ++line.held;
    ++in_use_;
    if (line.address) ++anonymous_in_use_;
  }
  void join_ring(typename Lines::iterator line_it) {
    Ring& ring = line_it->second.address ? address_ring_ : known_ring_;
    line_it->second.turn = ring.insert(ring.end(), Turn{next_turn_++, line_it});
    line_it->second.queued = true;
  }
  typename Ring::iterator first_eligible(Ring& ring) {
    auto turn = ring.begin();
    while (turn != ring.end() && turn->line->second.held >= limit(turn->line->first)) ++turn;
    return turn;
  }
  void remove(typename std::unordered_map<Id, Where>::iterator it) {
    auto [line_it, at] = it->second;
    deadlines_.erase(at->due);
    line_it->second.waiting.erase(at);
    index_.erase(it);
  }
  // Serves the first task of `line_it`, whose turn in `ring` is `turn`.
  void serve_first(typename Lines::iterator line_it, Ring& ring, typename Ring::iterator turn, Ticket& served,
                   std::string& principal, Id* served_id) {
    Line& line = line_it->second;
    auto first = line.waiting.begin();
    served = std::move(first->ticket);
    if (served_id) *served_id = first->id;
    principal = line_it->first;
    index_.erase(first->id);
    deadlines_.erase(first->due);
    line.waiting.erase(first);
    clear_room(line);
    charge(line);
    // Its next task, if any, waits for the principal's next turn, at the back of the ring.
    if (line.waiting.empty()) {
      ring.erase(turn);
      line.queued = false;
    } else {
      turn->turn = next_turn_++;
      ring.splice(ring.end(), ring, turn);
    }
  }
  // After a task left `line_it`'s queue unserved: no tasks, no turn; nothing held either, no line.
  void settle(typename Lines::iterator line_it) {
    Line& line = line_it->second;
    if (line.waiting.empty() && line.queued) {
      (line.address ? address_ring_ : known_ring_).erase(line.turn);
      line.queued = false;
    }
    if (line.waiting.empty()) clear_room(line);
    forget_if_idle(line_it);
  }
  // A principal with nothing held and nothing waiting leaves the table, so the table is bounded by
  // the places and the waiting tasks, whatever the number of principals seen.
  void forget_if_idle(typename Lines::iterator it) {
    if (it->second.held == 0 && it->second.waiting.empty()) lines_.erase(it);
  }

  FairLimits limits_;
  std::size_t in_use_ = 0;
  std::size_t anonymous_in_use_ = 0;  // of those, the places of principals known by their address
  std::size_t address_promised_ = 0;  // lines whose room keeps part of the addresses' part
  Id next_id_ = 0;
  std::uint64_t next_turn_ = 0;
  std::uint64_t next_room_ = 1;
  std::uint64_t charges_ = 0;
  struct Standing {
    std::optional<Clock::time_point> stalled_at;  // its last stall
    bool went = false;                            // its last unit of work went through
    std::list<const std::string*>::iterator lru;
  };
  // The standing of the last `remembered` principals to give a place back; `recent_`, most
  // recent first, names their keys in `standing_` (whose nodes stay put).
  std::unordered_map<std::string, Standing> standing_;
  std::list<const std::string*> recent_;
  std::list<Cut> cuts_;             // places being cut, oldest first
  std::deque<Room> ready_;          // places cut and given back, for the principals they were cut for
  Lines lines_;
  Ring known_ring_, address_ring_;
  std::unordered_map<Id, Where> index_;
  Deadlines deadlines_;
};

}  // namespace quorindale
