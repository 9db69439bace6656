#pragma once
// The scheduler driven as its owners drive it, on a clock of its own: tasks of many principals
// arrive (alone or in bursts), take a place at once or wait with a deadline, are cancelled while
// they wait, and hold their place for a while (a slow holder) or give it back at once (a failing
// one); time passes, and every deadline that comes on the way is expired when it comes, as the
// owner's timer does. After every step the rules are checked from the outside, stated apart from
// the code:
//   - the places held add up; no principal past its cap, the addresses together past their part,
//     or the pool past its capacity;
//   - no place stays free while a waiting task may take it;
//   - the bound: while a principal may take a place and has a task waiting, no other principal is
//     served twice before it is (counted from its last turn, or from when it began to wait);
//   - a task leaves by its deadline: no waiting task's deadline has passed, every task expired was
//     due, and no task is served once due;
//   - everything given back and every wait ended, nothing is held, waiting or remembered;
//   - with room made (a `room_after` given): the owner calls `make_room` whenever the queue says it
//     may act, and ends a cut holder's work `cut_latency` later. Then: engine work is never cut;
//     only stalled work is cut; a victim holds more than its fair share of the request places in
//     use when it is cut, and of its class the most places not being cut, given its last place
//     longest ago of those holding as many; a principal holding nothing that has waited
//     `room_after` and may not take a place has room made for it unless no principal of request
//     work it could take a place from holds more than its share with stalled work; room is made in
//     the order of standing (the last work each gave back: not stalled, not remembered, stalled or
//     cut: a give-back of stalled work counts at once, a unit of work that went through as the owner
//     says so; remembered as the queue is told to remember, the model keeping its own record), then of
//     turns (numbered as the model sees principals join the rings and be served), passing a
//     principal of better standing or turn only where an address needs an address's place; the
//     place a victim gives back goes to the principal it was cut for, at once, when that one still
//     waits for it; and such a principal waits for its place no longer than the cut latency.
// The first violation is kept as a text (empty while none), for the property test and the fuzz
// target alike.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fair_queue.hpp"

namespace quorindale::fair_queue_model {

using Queue = FairQueue<int>;
using Clock = Queue::Clock;
using std::chrono::milliseconds;

// Principal 0 is the engines; the odd ones are known by their address; the others by a credential.
inline std::string principal_name(std::uint32_t i) {
  if (i == 0) return std::string();
  if (i % 2 == 1) return std::string(principal::kAddressKeyPrefix) + "10.0." + std::to_string(i);
  return "user " + std::to_string(i);
}

class Model {
 public:
  // `room_after` 0: no room is made (the owner never calls `make_room`).
  // A holder's work counts as stalled (and may be cut) once it has held its place `stall_after`.
  explicit Model(FairLimits limits, milliseconds room_after = milliseconds(0),
                 milliseconds cut_latency = milliseconds(0), milliseconds stall_after = milliseconds(0))
      : q_(limits),
        now_(Clock::time_point() + std::chrono::hours(1)),
        room_after_(room_after),
        cut_latency_(cut_latency),
        stall_after_(stall_after) {}

  const std::string& violation() const { return violation_; }
  const Queue& queue() const { return q_; }
  std::size_t served_from_queue() const { return served_from_queue_; }
  std::size_t expired() const { return expired_; }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t holders() const { return holders_.size(); }
  std::size_t cuts() const { return cuts_made_; }
  std::size_t served_by_room() const { return served_by_room_; }

  // `count` tasks of `who` arrive now, each to wait at most `patience`; each served one holds its
  // place for `hold` (0: it fails at once and gives it back). `ahead`: each before the principal's
  // other waiting tasks.
  void arrive(std::uint32_t who, std::size_t count, milliseconds patience, milliseconds hold, bool ahead = false) {
    const std::string p = principal_name(who);
    for (std::size_t i = 0; i < count; ++i) {
      if (q_.try_take(p)) {
        note_serve(p);
        ++held_[p];
        if (is_address(p)) ++address_held_;
        hold_place(p, hold);
      } else {
        const int ticket = next_ticket_++;
        const auto deadline = now_ + patience;
        const auto id = q_.enqueue(p, ticket, deadline, now_, ahead);
        // Ahead of older tasks, it stands for the principal's wait since the oldest of them.
        const auto since = ahead ? std::min(now_, oldest_since(p)) : now_;
        waiting_[ticket] = Task{p, deadline, id, hold, since};
        if (++lines_[p] == 1) {
          passed_.erase(p);
          turn_[p] = ++turns_;  // it joins its ring
        }
        since_[p].insert(since);
      }
    }
    // As its owner does after an enqueue: a task that came with its deadline already passed
    // leaves at once.
    expire();
    serve();
    settle();
  }

  // The `pick`th waiting task (modulo their number) stops waiting.
  void cancel(std::size_t pick) {
    if (waiting_.empty()) return;
    auto it = waiting_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick % waiting_.size()));
    if (!q_.unqueue(it->second.id)) fault("a waiting task could not be unqueued");
    if (q_.unqueue(it->second.id)) fault("a task was unqueued twice");
    leave_line(it->second.principal, it->second.since);
    waiting_.erase(it);
    serve();
    settle();
  }

  // The `pick`th holder (modulo their number) gives its place back now, whatever its time.
  void release(std::size_t pick) {
    if (holders_.empty()) return;
    auto it = holders_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick % holders_.size()));
    give_back(it);
    serve();
    settle();
  }

  // Time passes by `step`: each holder's time and each deadline that comes on the way is met when
  // it comes, in order.
  void advance(milliseconds step) {
    const auto until = now_ + step;
    for (;;) {
      auto next = q_.next_deadline();
      auto holder = holders_.begin();
      const auto free_at = holder == holders_.end() ? Clock::time_point::max() : holder->first;
      // The owner's timer: at the time the queue names, or every room_after while tasks wait.
      auto room_at = rooms() && q_.waiting() > 0 ? q_.next_room(room_after_) : Queue::kNoDeadline;
      if (room_at <= now_) room_at = now_ + room_after_;
      const auto at = std::min({next, free_at, room_at});
      if (at > until) break;
      now_ = std::max(now_, at);
      if (free_at <= next && free_at <= room_at) {
        give_back(holder);
      }
      expire();
      serve();
      settle();
      if (!violation_.empty()) return;
    }
    now_ = until;
    expire();
    serve();
    settle();
  }

  // A unit of the `who`th principal's work ends, all of it gone through (its standing for room).
  void went(std::uint32_t who) {
    const std::string p = principal_name(who);
    q_.remember(p, false, now_);
    remember(p, false);
  }

  // Every wait ended and every place given back.
  void finish() {
    while (!waiting_.empty()) cancel(0);
    while (!holders_.empty()) release(0);
    if (q_.in_use() != 0 || q_.waiting() != 0 || q_.principals() != 0 || q_.anonymous_in_use() != 0)
      fault("something is still held, waiting or remembered at the end");
  }

 private:
  struct Task {
    std::string principal;
    Clock::time_point deadline;
    Queue::Id id;
    milliseconds hold;
    Clock::time_point since;
  };
  struct Holding {
    std::string principal;
    Clock::time_point granted;
    bool cut = false;
  };
  using Holders = std::multimap<Clock::time_point, Holding>;
  struct PendingCut {
    std::string victim, for_whom;
    std::uint64_t room;  // the model's own number of the room
  };

  static bool is_address(const std::string& p) { return Queue::anonymous(p); }
  void fault(std::string what) {
    if (violation_.empty()) violation_ = std::move(what);
  }
  bool may_take(const std::string& p) const {
    auto it = held_.find(p);
    const std::size_t h = it == held_.end() ? 0 : it->second;
    const auto& l = q_.limits();
    const std::size_t cap = p.empty() ? l.engines_cap : l.principal_cap;
    return h < cap && (!is_address(p) || address_held_ + promised_address_part(&p) < l.addresses_cap);
  }
  std::size_t total_held() const {
    std::size_t n = 0;
    for (const auto& [p, h] : held_) n += h;
    return n;
  }
  // A place goes to `p`: every other waiting principal that could have taken it is passed once.
  void note_serve(const std::string& p) {
    for (const auto& [other, n] : lines_) {
      if (other == p || !may_take(other)) continue;
      if (++passed_[other][p] > 1) fault("a principal that may take a place waited while another was served twice");
    }
  }
  Clock::time_point oldest_since(const std::string& p) const {
    auto it = since_.find(p);
    return it == since_.end() || it->second.empty() ? now_ : *it->second.begin();
  }
  void leave_line(const std::string& p, Clock::time_point since) {
    auto s = since_.find(p);
    if (s != since_.end()) {
      auto one = s->second.find(since);
      if (one != s->second.end()) s->second.erase(one);
    }
    if (--lines_[p] == 0) {
      lines_.erase(p);
      passed_.erase(p);
      since_.erase(p);
      owed_.erase(p);
      turn_.erase(p);
    }
  }
  void hold_place(const std::string& p, milliseconds hold) {
    holders_.emplace(now_ + hold, Holding{p, now_});
    last_granted_[p] = now_;
  }
  void give_back(Holders::iterator it) {
    const std::string p = it->second.principal;
    const bool stalled_work = stalled(it->second) || it->second.cut;
    holders_.erase(it);
    q_.give_back(p, stalled_work, now_);
    if (stalled_work || cutting_of(p) > 0) remember(p, true);
    if (--held_[p] == 0) held_.erase(p);
    if (is_address(p)) --address_held_;
    if (auto c = cutting_.find(p); c != cutting_.end()) {
      if (--c->second == 0) cutting_.erase(c);
      for (auto pc = pending_cuts_.begin(); pc != pending_cuts_.end(); ++pc) {
        if (pc->victim != p) continue;
        auto owed = owed_.find(pc->for_whom);
        if (owed != owed_.end() && owed->second.room == pc->room && held_.count(pc->for_whom) == 0) {
          if (may_take(pc->for_whom)) {
            handed_to_ = pc->for_whom;  // the next place served is this one's
          } else {
            // Its cap cannot stop it (it holds nothing), nor the addresses' part, kept for it.
            fault("the place cut for a principal came back and would not let it in");
            owed_.erase(owed);
          }
        }
        pending_cuts_.erase(pc);
        break;
      }
    }
  }
  bool rooms() const { return room_after_.count() > 0; }
  std::size_t held_by(const std::string& p) const {
    auto it = held_.find(p);
    return it == held_.end() ? 0 : it->second;
  }
  std::size_t cutting_of(const std::string& p) const {
    auto it = cutting_.find(p);
    return it == cutting_.end() ? 0 : it->second;
  }
  // The request places in use and the principals that share them (those holding request places
  // and those holding nothing that wait).
  std::pair<std::size_t, std::size_t> shares() const {
    std::size_t in_use = 0, sharers = 0;
    for (const auto& [p, h] : held_) {
      if (p.empty()) continue;
      in_use += h;
      ++sharers;
    }
    for (const auto& [p, n] : lines_) {
      if (held_by(p) == 0) ++sharers;
    }
    return {in_use, sharers};
  }
  bool places_full_for(const std::string& p) const {
    const auto& l = q_.limits();
    return total_held() >= l.capacity || (is_address(p) && address_held_ + promised_address_part(&p) >= l.addresses_cap);
  }
  bool stalled(const Holding& h) const { return !h.cut && now_ - h.granted >= stall_after_; }
  // The queue's memory of standing, kept apart: the last `remembered` principals to give a place
  // back, and whether that work stalled.
  void remember(const std::string& p, bool stalled_work) {
    const std::size_t most = q_.limits().remembered;
    if (most == 0) return;
    Standing st;
    if (auto it = standing_.find(p); it != standing_.end()) {
      recent_.erase(it->second.at);
      st = it->second;
    }
    recent_.push_front(p);
    st.at = recent_.begin();
    if (stalled_work) st.stalled_at = now_;
    st.went = !stalled_work;
    standing_[p] = st;
    if (recent_.size() > most) {
      standing_.erase(recent_.back());
      recent_.pop_back();
    }
  }
  std::pair<int, std::uint64_t> order_of(const std::string& p) const {
    auto s = standing_.find(p);
    int standing = 1;
    if (s != standing_.end()) {
      if (s->second.stalled_at && now_ - *s->second.stalled_at < q_.limits().stalled_for) standing = 2;
      else if (s->second.went) standing = 0;
    }
    auto t = turn_.find(p);
    return {standing, t == turn_.end() ? 0 : t->second};
  }
  bool starved(const std::string& p) const {
    return held_by(p) == 0 && !q_.owed_room(p) && now_ - oldest_since(p) >= room_after_ && places_full_for(p);
  }
  std::size_t stalled_of(const std::string& p) const {
    std::size_t n = 0;
    for (const auto& [until, h] : holders_) n += h.principal == p && stalled(h);
    return n;
  }
  // The owner's side of making room: the victim's newest stalled work ends `cut_latency` from now.
  void make_room() {
    if (!rooms()) return;
    const auto shared = shares();
    const std::size_t in_use = shared.first, sharers = shared.second;
    std::vector<std::pair<std::string, std::string>> made;  // for whom, the victim
    auto cut = [&](const std::string& victim, const std::string& for_whom) {
      ++cuts_made_;
      if (victim.empty()) fault("engine work was cut");
      if (stalled_of(victim) == 0) fault("a principal was cut whose work had not stalled");
      if ((held_by(victim) - cutting_of(victim)) * sharers <= in_use)
        fault("a principal was cut that held no more than its fair share");
      // Of its class (addresses, or principals known by a credential), the victim holds the most
      // places not being cut; of those holding as many, it was last given a place longest ago.
      const std::size_t victim_uncut = held_by(victim) - cutting_of(victim);
      for (const auto& [p, h] : held_) {
        if (p.empty() || p == victim || is_address(p) != is_address(victim) || stalled_of(p) == 0) continue;
        const std::size_t uncut = h - cutting_of(p);
        if (uncut > victim_uncut || (uncut == victim_uncut && uncut > 0 && last_granted_[p] < last_granted_[victim]))
          fault("a principal was cut while another of its class held more, or as many for longer");
      }
      ++cutting_[victim];
      if (lines_.count(for_whom) == 0 || owed_.count(for_whom) || held_by(for_whom) != 0)
        fault("room was made for a principal not waiting empty-handed, or twice");
      if (now_ - oldest_since(for_whom) < room_after_ || !places_full_for(for_whom))
        fault("room was made before its time, or for a principal that could take a place");
      if (q_.standing(for_whom, now_) != order_of(for_whom).first) fault("the queue remembers a standing the model does not");
      made.emplace_back(for_whom, victim);
      owed_[for_whom] = Owed{++rooms_made_, now_};
      // The place cut must let it in when it comes back: an address, with the addresses' part
      // held or promised to the addresses room is made for in the others' places, needs an
      // address's place.
      if (is_address(for_whom) && !is_address(victim) &&
          address_held_ + promised_address_part() >= q_.limits().addresses_cap)
        fault("a place was cut that would not let in the address it was cut for");
      pending_cuts_.push_back(PendingCut{victim, for_whom, rooms_made_});
      auto newest = holders_.end();
      for (auto it = holders_.begin(); it != holders_.end(); ++it) {
        if (it->second.principal == victim && stalled(it->second) &&
            (newest == holders_.end() || it->second.granted >= newest->second.granted))
          newest = it;
      }
      if (newest == holders_.end()) return;  // its work is being cut already
      Holding h = newest->second;
      h.cut = true;
      const auto until = std::min(newest->first, now_ + cut_latency_);
      holders_.erase(newest);
      holders_.emplace(until, std::move(h));
    };
    // Who was starved before the round, in the model's order.
    std::vector<std::string> before;
    for (const auto& [p, n] : lines_) {
      if (starved(p)) before.push_back(p);
    }
    q_.make_room(now_, room_after_, cut, [&](const std::string& p) { return stalled_of(p); });
    // None left without room ahead of one given room, unless it is an address that needs an
    // address's place and the room went to one that took another's.
    const bool addresses_full = address_held_ + promised_address_part() >= q_.limits().addresses_cap;
    for (const auto& q : before) {
      if (q_.owed_room(q)) continue;
      for (const auto& [p, victim] : made) {
        if (order_of(q) < order_of(p) && !(is_address(q) && addresses_full && !is_address(victim))) {
          fault("room was made for a principal after one of better standing or an earlier turn was passed");
          return;
        }
      }
    }
  }
  // The addresses' part kept for the addresses owed room in places of principals known by a
  // credential, but for `except`'s own.
  std::size_t promised_address_part(const std::string* except = nullptr) const {
    std::size_t n = 0;
    for (const auto& pc : pending_cuts_) {
      if (!is_address(pc.for_whom) || is_address(pc.victim) || (except && pc.for_whom == *except)) continue;
      auto owed = owed_.find(pc.for_whom);
      n += owed != owed_.end() && owed->second.room == pc.room;
    }
    return n;
  }
  // After the owner made room: a principal holding nothing that waited room_after, and may not
  // take a place, has room made for it unless nobody with stalled work is above share.
  void check_room() {
    if (!rooms()) return;
    const auto [in_use, sharers] = shares();
    for (const auto& [p, n] : lines_) {
      if (!starved(p)) continue;
      const bool only_addresses = is_address(p) && address_held_ + promised_address_part() >= q_.limits().addresses_cap;
      for (const auto& [v, h] : held_) {
        if (v.empty() || (only_addresses && !is_address(v)) || stalled_of(v) == 0) continue;
        if ((h - cutting_of(v)) * sharers > in_use) {
          fault("a principal holding nothing waited while the places stood still, and no room was made");
          return;
        }
      }
    }
  }
  void expire() {
    q_.expire(now_, [&](int ticket, const std::string& p) {
      auto it = waiting_.find(ticket);
      if (it == waiting_.end() || it->second.principal != p) {
        fault("a task expired that was not waiting");
        return;
      }
      if (it->second.deadline > now_) fault("a task expired before its deadline");
      ++expired_;
      leave_line(p, it->second.since);
      waiting_.erase(it);
    });
  }
  // As every owner does after any change: the free places go to the waiting tasks.
  void serve() {
    int ticket = 0;
    std::string p;
    bool by_room = false;
    make_room();
    check_room();
    while (q_.serve_next(ticket, p, nullptr, &by_room)) {
      auto it = waiting_.find(ticket);
      if (it == waiting_.end() || it->second.principal != p) {
        fault("a task was served that was not waiting, or for another principal");
        return;
      }
      if (it->second.deadline <= now_) fault("a task was served after its deadline");
      if (!may_take(p)) fault("a task was served that its principal's cap or class did not allow");
      if (!handed_to_.empty() && p != handed_to_ && lines_.count(handed_to_))
        fault("a place cut for one principal went to another");
      handed_to_.clear();
      if (by_room) {
        ++served_by_room_;
        auto owed = owed_.find(p);
        if (held_by(p) != 0 || owed == owed_.end()) {
          fault("a place was handed over to a principal owed no room");
        } else if (now_ > owed->second.at + cut_latency_) {
          // The room was made when it was due (check_room); the place comes within the cut's time.
          fault("a principal room was made for waited past the cut's latency");
        }
      } else {
        note_serve(p);
      }
      owed_.erase(p);
      passed_.erase(p);  // its turn is renumbered: the others are counted afresh
      ++held_[p];
      if (is_address(p)) ++address_held_;
      const auto hold = it->second.hold;
      const auto since = it->second.since;
      waiting_.erase(it);
      leave_line(p, since);
      if (lines_.count(p)) turn_[p] = ++turns_;  // its next task waits at the back of its ring
      hold_place(p, hold);
      ++served_from_queue_;
    }
    if (!handed_to_.empty() && lines_.count(handed_to_)) fault("a place cut for a waiting principal was not handed to it");
    handed_to_.clear();
  }
  void settle() {
    const auto& l = q_.limits();
    const std::size_t total = total_held();
    if (q_.in_use() != total) fault("the places in use do not add up");
    if (total > l.capacity) fault("more places held than there are");
    if (q_.anonymous_in_use() != address_held_ || address_held_ > l.addresses_cap)
      fault("the addresses together hold more than their part, or their count is off");
    for (const auto& [p, h] : held_) {
      if (q_.held(p) != h) fault("a principal's places do not add up");
      if (h > (p.empty() ? l.engines_cap : l.principal_cap)) fault("a principal holds more than its cap");
    }
    if (q_.waiting() != waiting_.size()) fault("the waiting tasks do not add up");
    if (total < l.capacity) {
      for (const auto& [p, n] : lines_) {
        if (may_take(p)) {
          fault("a place stays free while a task that may take it waits");
          break;
        }
      }
    }
    if (q_.next_deadline() <= now_) fault("a task waits past its deadline");
  }

  Queue q_;
  Clock::time_point now_;
  std::map<int, Task> waiting_;
  std::unordered_map<std::string, std::size_t> held_;
  std::size_t address_held_ = 0;
  Holders holders_;  // when each place is given back, by principal
  std::unordered_map<std::string, Clock::time_point> last_granted_;  // when each was last given a place
  std::unordered_map<std::string, std::size_t> lines_;  // principal -> its tasks waiting
  // For each principal with tasks waiting: the other principals served since its last turn while
  // it could have taken the place, and how often.
  std::unordered_map<std::string, std::unordered_map<std::string, int>> passed_;
  milliseconds room_after_, cut_latency_, stall_after_;
  std::unordered_map<std::string, std::uint64_t> turn_;  // each waiting principal's turn, as numbered
  std::uint64_t turns_ = 0;
  std::list<std::string> recent_;                    // most recent first
  // When its work last stalled, whether its last unit of work went through, and its place in
  // `recent_`.
  struct Standing {
    std::optional<Clock::time_point> stalled_at;
    bool went = false;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Standing> standing_;
  std::unordered_map<std::string, std::multiset<Clock::time_point>> since_;  // when each waiting task began to wait
  std::unordered_map<std::string, std::size_t> cutting_;      // places being cut, by victim
  struct Owed {
    std::uint64_t room;
    Clock::time_point at;
  };
  std::unordered_map<std::string, Owed> owed_;  // principals room is made for: that room, and when
  std::list<PendingCut> pending_cuts_;
  std::string handed_to_;  // whom the place just given back is for
  std::uint64_t rooms_made_ = 0;
  std::size_t cuts_made_ = 0, served_by_room_ = 0;
  int next_ticket_ = 0;
  std::size_t served_from_queue_ = 0;
  std::size_t expired_ = 0;
  std::string violation_;
};

}  // namespace quorindale::fair_queue_model
