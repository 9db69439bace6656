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
//   - everything given back and every wait ended, nothing is held, waiting or remembered.
// The first violation is kept as a text (empty while none), for the property test and the fuzz
// target alike.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
  explicit Model(FairLimits limits) : q_(limits), now_(Clock::time_point() + std::chrono::hours(1)) {}

  const std::string& violation() const { return violation_; }
  const Queue& queue() const { return q_; }
  std::size_t served_from_queue() const { return served_from_queue_; }
  std::size_t expired() const { return expired_; }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t holders() const { return holders_.size(); }

  // `count` tasks of `who` arrive now, each to wait at most `patience`; each served one holds its
  // place for `hold` (0: it fails at once and gives it back).
  void arrive(std::uint32_t who, std::size_t count, milliseconds patience, milliseconds hold) {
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
        const auto id = q_.enqueue(p, ticket, deadline);
        waiting_[ticket] = Task{p, deadline, id, hold};
        if (++lines_[p] == 1) passed_.erase(p);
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
    leave_line(it->second.principal);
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
      const auto at = std::min(next, free_at);
      if (at > until) break;
      now_ = std::max(now_, at);
      if (free_at <= next) {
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
  };
  using Holders = std::multimap<Clock::time_point, std::string>;

  static bool is_address(const std::string& p) { return Queue::anonymous(p); }
  void fault(std::string what) {
    if (violation_.empty()) violation_ = std::move(what);
  }
  bool may_take(const std::string& p) const {
    auto it = held_.find(p);
    const std::size_t h = it == held_.end() ? 0 : it->second;
    const auto& l = q_.limits();
    const std::size_t cap = p.empty() ? l.engines_cap : l.principal_cap;
    return h < cap && (!is_address(p) || address_held_ < l.addresses_cap);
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
  void leave_line(const std::string& p) {
    if (--lines_[p] == 0) {
      lines_.erase(p);
      passed_.erase(p);
    }
  }
  void hold_place(const std::string& p, milliseconds hold) { holders_.emplace(now_ + hold, p); }
  void give_back(Holders::iterator it) {
    const std::string p = it->second;
    holders_.erase(it);
    q_.give_back(p);
    if (--held_[p] == 0) held_.erase(p);
    if (is_address(p)) --address_held_;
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
      leave_line(p);
      waiting_.erase(it);
    });
  }
  // As every owner does after any change: the free places go to the waiting tasks.
  void serve() {
    int ticket = 0;
    std::string p;
    while (q_.serve_next(ticket, p)) {
      auto it = waiting_.find(ticket);
      if (it == waiting_.end() || it->second.principal != p) {
        fault("a task was served that was not waiting, or for another principal");
        return;
      }
      if (it->second.deadline <= now_) fault("a task was served after its deadline");
      if (!may_take(p)) fault("a task was served that its principal's cap or class did not allow");
      note_serve(p);
      passed_.erase(p);  // its turn is renumbered: the others are counted afresh
      ++held_[p];
      if (is_address(p)) ++address_held_;
      const auto hold = it->second.hold;
      waiting_.erase(it);
      leave_line(p);
      hold_place(p, hold);
      ++served_from_queue_;
    }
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
  std::unordered_map<std::string, std::size_t> lines_;  // principal -> its tasks waiting
  // For each principal with tasks waiting: the other principals served since its last turn while
  // it could have taken the place, and how often.
  std::unordered_map<std::string, std::unordered_map<std::string, int>> passed_;
  int next_ticket_ = 0;
  std::size_t served_from_queue_ = 0;
  std::size_t expired_ = 0;
  std::string violation_;
};

}  // namespace quorindale::fair_queue_model
