#pragma once
// Internal to the server: the counts its connections share. A place in a count is held by a
// move-only object that gives it back in its destructor, so no path of a connection (an end before
// the protocol is known, a time-out, a reset, an exception, a frame torn down unfinished) keeps
// one, and none gives it back by hand. A place costs what the bare count costs: no allocation, and
// the per-source count's one lock at taking and at giving back.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorindale::http::detail {

// One place taken from `Owner`, given back by `Owner::give_back(token)` when the place is
// destroyed or reset. Only the owner makes places; a moved-from place holds nothing.
template <class Owner, class Token>
class CountPlace {
 public:
  CountPlace() = default;
  CountPlace(CountPlace&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), token_(other.token_) {}
  CountPlace& operator=(CountPlace&& other) noexcept {
    if (this != &other) {
      reset();
      owner_ = std::exchange(other.owner_, nullptr);
      token_ = other.token_;
    }
    return *this;
  }
  CountPlace(const CountPlace&) = delete;
  CountPlace& operator=(const CountPlace&) = delete;
  ~CountPlace() { reset(); }
  explicit operator bool() const { return owner_ != nullptr; }
  // Gives the place back now (nothing when there is none).
  void reset() {
    if (owner_) std::exchange(owner_, nullptr)->give_back(token_);
  }

 private:
  friend Owner;
  CountPlace(Owner* owner, Token token) : owner_(owner), token_(token) {}
  Owner* owner_ = nullptr;  // outlives the place: see the holders
  Token token_{};
};

// Connections reading a request, per source address. Invariant: an address's count is the number
// of its live places and never exceeds `cap`; an address without places has no entry.
class SourceCounts {
  using Entry = std::pair<const std::string, std::size_t>;

 public:
  // The token is the address's map node, stable while its count is above zero.
  using Place = CountPlace<SourceCounts, Entry*>;

  explicit SourceCounts(std::size_t cap) : cap_(cap) {}

  // A place for `source`; an empty one when the address holds `cap` places already.
  Place take(const std::string& source) {
    std::lock_guard lock(mu_);
    auto [it, added] = reading_.try_emplace(source, 0);
    if (it->second >= cap_) {
      if (added) reading_.erase(it);  // a cap of 0
      return {};
    }
    ++it->second;
    return Place(this, &*it);
  }

  // Places held, all addresses together, and the addresses holding them, read at one moment.
  struct Held {
    std::size_t places = 0;
    std::size_t sources = 0;
  };
  Held held() const {
    std::lock_guard lock(mu_);
    Held h{0, reading_.size()};
    for (const auto& [source, count] : reading_) h.places += count;
    return h;
  }

 private:
  friend Place;
  void give_back(Entry* entry) {
    std::lock_guard lock(mu_);
    // Node-based: the entry's address is the node's, whatever the map rehashed meanwhile.
    if (--entry->second == 0) reading_.erase(reading_.find(entry->first));
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> reading_;
  const std::size_t cap_;
};

// A count across the server's threads with a cap. Invariant: the count is the number of live
// places and never exceeds `cap`.
class CappedCount {
 public:
  using Place = CountPlace<CappedCount, bool>;

  explicit CappedCount(std::size_t cap) : cap_(cap) {}

  // A place; an empty one when `cap` are held. A compare-and-swap rather than an add taken back,
  // so that the count never passes the cap even for a moment.
  Place take() {
    std::size_t n = count_.load(std::memory_order_relaxed);
    do {
      if (n >= cap_) return {};
    } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return Place(this, true);
  }

  std::size_t held() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend Place;
  void give_back(bool) { count_.fetch_sub(1, std::memory_order_relaxed); }

  std::atomic<std::size_t> count_{0};
  const std::size_t cap_;
};

// What every connection of one server shares: the reading count per address and the count of
// connections waiting for a body's bytes. Held by shared pointer by each connection, so it
// outlives every place taken from it.
struct ConnectionCounts {
  SourceCounts reading;
  CappedCount bodies;
  ConnectionCounts(std::size_t per_source, std::size_t body_cap) : reading(per_source), bodies(body_cap) {}
};

}  // namespace quorindale::http::detail
