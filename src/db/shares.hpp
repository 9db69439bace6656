#pragma once
// Who may take which of the pool's connections: the places in use, by principal, and the tasks
// waiting for one, by principal, in turns. Pure bookkeeping, no connection and no lock of its own:
// the pool holds its lock around every call. Internal to db/, never included from outside.
//
// The rules, each holding for the whole pool at every moment:
//   - A principal other than the engines (the empty key) holds at most `share()` places.
//   - The last `reserve()` free places go only to a principal holding none (the engines too), so
//     no set of principals can take the last connections from one that holds nothing: whatever
//     the others hold, a newcomer finds a free place, or waits only until the next one frees.
//   - A freed place goes to a waiting task at once: to the first principal in turn that may take it,
//     each principal's tasks in the order they came. Since a waiting principal that holds nothing
//     may take any free place, it only ever waits while every place is in use; a freed place then
//     leaves one free, within the reserve, so a principal holding nothing gets it.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace quorindale::db::detail {

template <class Ticket>
class Shares {
 public:
  explicit Shares(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

  std::size_t capacity() const { return capacity_; }
  // A quarter of the pool, at least one place.
  std::size_t share() const { return std::max<std::size_t>(1, capacity_ / 4); }
  // A tenth of the pool, at least one place.
  std::size_t reserve() const { return std::max<std::size_t>(1, capacity_ / 10); }
  std::size_t in_use() const { return in_use_; }
  std::size_t waiting() const { return waiting_; }
  std::size_t held(const std::string& principal) const {
    const Line* line = find(principal);
    return line ? line->held : 0;
  }
  // Principals with a held place or a waiting task, the engines apart.
  std::size_t principals() const { return lines_.size(); }

  // Charges a place to `principal` when it may take one now. No waiting task may take one then:
  // every change that could let one is followed by `serve_next` until it yields nothing, so a
  // task that takes a place here passes nobody in line.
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
    forget_if_idle(principal);
  }

  void enqueue(const std::string& principal, Ticket ticket) {
    Line& line = principal.empty() ? engines_ : lines_[principal];
    if (line.waiting.empty()) turns_.push_back(principal);
    line.waiting.push_back(std::move(ticket));
    ++waiting_;
  }

  // Takes `ticket` out of its principal's line; false when it is no longer in it (served meanwhile).
  bool unqueue(const std::string& principal, const Ticket& ticket) {
    Line* line = find(principal);
    if (!line) return false;
    auto at = std::find(line->waiting.begin(), line->waiting.end(), ticket);
    if (at == line->waiting.end()) return false;
    line->waiting.erase(at);
    --waiting_;
    if (line->waiting.empty()) {
      turns_.erase(std::find(turns_.begin(), turns_.end(), principal));
      forget_if_idle(principal);
    }
    return true;
  }

  // The next waiting task that may take a free place, its place charged (with its principal, which
  // outlives the line when it holds nothing else); false when no waiting task may take one.
  bool serve_next(Ticket& served, std::string& principal) {
    if (waiting_ == 0 || in_use_ >= capacity_) return false;
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
      Line& line = *find(*turn);
      if (!may_take(*turn, line.held)) continue;
      principal = std::move(*turn);
      turns_.erase(turn);
      served = std::move(line.waiting.front());
      line.waiting.pop_front();
      --waiting_;
      ++line.held;
      ++in_use_;
      if (!line.waiting.empty()) turns_.push_back(principal);
      return true;
    }
    return false;
  }

 private:
  struct Line {
    std::size_t held = 0;  // places charged to the principal: lent, being opened or drained
    std::deque<Ticket> waiting;
  };

  bool may_take(const std::string& principal, std::size_t held) const {
    if (in_use_ >= capacity_) return false;
    // The engines are bounded by the reserve alone.
    if (!principal.empty() && held >= share()) return false;
    // The reserve is for principals that hold nothing.
    return held == 0 || capacity_ - in_use_ > reserve();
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
  std::size_t waiting_ = 0;
  Line engines_;  // the engines' own line, outside the table: their work costs no table entry
  std::unordered_map<std::string, Line> lines_;
  std::deque<std::string> turns_;  // principals with waiting tasks, in the order of their turns
};

}  // namespace quorindale::db::detail
