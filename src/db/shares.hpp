#pragma once
// Who may take which of the pool's connections: the places in use, by principal, and the tasks
// waiting for one, in the order they began to wait. Pure bookkeeping, no connection and no lock of
// its own: the pool holds its lock around every call. Internal to db/, never included from outside.
//
// The rules, each holding for the whole pool at every moment:
//   - A principal other than the engines (the empty key) holds at most `share()` places; the
//     engines hold at most `capacity() - reserve()`, so that requests always keep `reserve()`
//     places beside them. A principal's limit is `limit(principal)`.
//   - The principals known only by their client's address (no credential checked yet) hold, all
//     together, at most `anonymous_limit()` (also `capacity() - reserve()`), so that the
//     principals known by a credential (users, agents, a login from an address its name is known
//     at) keep `reserve()` places beside any flood of clients from any number of addresses.
//   - A freed place goes at once to the task that has waited longest among those that may take
//     it (its principal below its limit, and for an address the addresses together below theirs),
//     and a task takes a place without waiting only when no such task waits (every change that
//     could let one take a place is followed by `serve_next` until it yields nothing). No place
//     stays free while such a task waits.
//
// The bound that follows: a waiting task is served after at most the tasks that were waiting
// before it, counting the places handed out while it could have taken them (its principal below
// its limit, and for an address the addresses below theirs). Tasks that came later pass it only
// while its own principal holds its whole share, or its addresses their whole part. So whatever
// the number of principals, and however many tasks one of them queues (one address for every
// unchecked credential, say), a task waits for those ahead of it, each of which holds its place
// for one statement or transaction: for request work, a few seconds at most (the statement and
// lock time-outs the pool sets for it). A task of a principal known by a credential waits only for
// the tasks of such principals ahead of it while the addresses hold their whole part.
//
// The search for that task passes over principals at their limit only: the addresses' tasks and
// the others wait in two lines, and in each the search passes over at most capacity / share + 1
// principals (five of the default fifty places), so it is short however long the lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/principal.hpp"

namespace quorindale::db::detail {

template <class Ticket>
class Shares {
 public:
  explicit Shares(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

  std::size_t capacity() const { return capacity_; }
  // A quarter of the pool, at least one place.
  std::size_t share() const { return std::max<std::size_t>(1, capacity_ / 4); }
  // A tenth of the pool, at least one place: what the engines leave to requests.
  std::size_t reserve() const { return std::max<std::size_t>(1, capacity_ / 10); }
  // The most places `principal` may hold at once.
  std::size_t limit(const std::string& principal) const {
    if (!principal.empty()) return share();
    return capacity_ > reserve() ? capacity_ - reserve() : 1;
  }
  // The most places the principals known only by their address hold together.
  std::size_t anonymous_limit() const { return capacity_ > reserve() ? capacity_ - reserve() : 1; }
  static bool anonymous(const std::string& principal) { return principal.starts_with(principal::kAddressKeyPrefix); }
  std::size_t in_use() const { return in_use_; }
  std::size_t anonymous_in_use() const { return anonymous_in_use_; }
  std::size_t waiting() const { return waiting_; }
  std::size_t held(const std::string& principal) const {
    const Line* line = find(principal);
    return line ? line->held : 0;
  }
  // Principals with a held place or a waiting task, the engines apart.
  std::size_t principals() const { return lines_.size(); }

  // Charges a place to `principal` when it may take one now. No waiting task may take one then
  // (see the rules above), so a task that takes a place here passes nobody who could have had it.
  bool try_take(const std::string& principal) {
    if (!may_take(principal, held(principal))) return false;
    charge(principal);
    return true;
  }

  // Gives back a place charged to `principal` by `try_take` or `serve_next`.
  void give_back(const std::string& principal) {
    Line* line = find(principal);
    if (!line || line->held == 0) return;  // never charged: nothing to give back
    --line->held;
    --in_use_;
    if (anonymous(principal)) --anonymous_in_use_;
    forget_if_idle(principal);
  }

  void enqueue(const std::string& principal, Ticket ticket) {
    Line& line = principal.empty() ? engines_ : lines_[principal];
    const std::uint64_t order = next_order_++;
    if (line.waiting.empty()) fronts_of(principal).emplace(order, principal);
    line.waiting.push_back(Waiting{order, std::move(ticket)});
    ++waiting_;
  }

  // Takes `ticket` out of its principal's line; false when it is no longer in it (served meanwhile).
  bool unqueue(const std::string& principal, const Ticket& ticket) {
    Line* line = find(principal);
    if (!line) return false;
    auto at = std::find_if(line->waiting.begin(), line->waiting.end(),
                           [&](const Waiting& w) { return w.ticket == ticket; });
    if (at == line->waiting.end()) return false;
    const bool front = at == line->waiting.begin();
    auto& fronts = fronts_of(principal);
    if (front) fronts.erase(at->order);
    line->waiting.erase(at);
    --waiting_;
    if (front && !line->waiting.empty()) fronts.emplace(line->waiting.front().order, principal);
    if (line->waiting.empty()) forget_if_idle(principal);
    return true;
  }

  // The task that has waited longest among those that may take a free place, its place charged
  // (with its principal, which outlives the line when it holds nothing else); false when no
  // waiting task may take one.
  bool serve_next(Ticket& served, std::string& principal) {
    if (waiting_ == 0 || in_use_ >= capacity_) return false;
    // The longest-waiting task that may take the place is the earlier of the first of each line.
    auto known = first_served(fronts_);
    auto unknown = anonymous_in_use_ < anonymous_limit() ? first_served(anonymous_fronts_) : anonymous_fronts_.end();
    const bool from_known =
        known != fronts_.end() && (unknown == anonymous_fronts_.end() || known->first < unknown->first);
    if (!from_known && unknown == anonymous_fronts_.end()) return false;
    auto& fronts = from_known ? fronts_ : anonymous_fronts_;
    // The principal's next task, if any, takes its place among the fronts by its own order; the
    // map's node is reused for it.
    auto node = fronts.extract(from_known ? known : unknown);
    Line& line = *find(node.mapped());
    served = std::move(line.waiting.front().ticket);
    line.waiting.pop_front();
    --waiting_;
    ++line.held;
    ++in_use_;
    if (anonymous(node.mapped())) ++anonymous_in_use_;
    principal = node.mapped();
    if (!line.waiting.empty()) {
      node.key() = line.waiting.front().order;
      fronts.insert(std::move(node));
    }
    return true;
  }

 private:
  struct Waiting {
    std::uint64_t order;  // when it began to wait, among every task of the pool
    Ticket ticket;
  };
  struct Line {
    std::size_t held = 0;  // places charged to the principal: lent, being opened or drained
    std::deque<Waiting> waiting;
  };

  using Fronts = std::map<std::uint64_t, std::string>;
  bool may_take(const std::string& principal, std::size_t held) const {
    return in_use_ < capacity_ && held < limit(principal) &&
           (!anonymous(principal) || anonymous_in_use_ < anonymous_limit());
  }
  Fronts& fronts_of(const std::string& principal) { return anonymous(principal) ? anonymous_fronts_ : fronts_; }
  // The first front in `fronts` whose principal is below its limit; end() for none.
  Fronts::iterator first_served(Fronts& fronts) {
    auto front = fronts.begin();
    while (front != fronts.end() && find(front->second)->held >= limit(front->second)) ++front;
    return front;
  }
  Line* find(const std::string& principal) {
    if (principal.empty()) return &engines_;
    auto it = lines_.find(principal);
    return it == lines_.end() ? nullptr : &it->second;
  }
  const Line* find(const std::string& principal) const { return const_cast<Shares*>(this)->find(principal); }
  void charge(const std::string& principal) {
    ++(principal.empty() ? engines_ : lines_[principal]).held;
    ++in_use_;
    if (anonymous(principal)) ++anonymous_in_use_;
  }
  // A principal with nothing held and nothing waiting leaves the table, so the table is bounded by
  // the places and the waiting tasks, whatever the number of principals seen.
  void forget_if_idle(const std::string& principal) {
    if (principal.empty()) return;
    auto it = lines_.find(principal);
    if (it != lines_.end() && it->second.held == 0 && it->second.waiting.empty()) lines_.erase(it);
  }

  std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::size_t anonymous_in_use_ = 0;  // of those, the places of principals known by their address
  std::size_t waiting_ = 0;
  std::uint64_t next_order_ = 0;
  Line engines_;  // the engines' own line, outside the table: their work costs no table entry
  std::unordered_map<std::string, Line> lines_;
  // The first waiting task of each principal with one, by the order it began to wait, in two lines:
  // the principals known by their address, and the others. The earlier of the first entry of each
  // that may take a place is the longest-waiting task that may.
  Fronts fronts_, anonymous_fronts_;
};

}  // namespace quorindale::db::detail
