#pragma once
// What a login's second factor must remember between requests, in memory: the TOTP time step each
// user last logged in (or enrolled) with, so that an observed code cannot be replayed within its
// window, and the failed attempts of each pending token, so that a stolen password does not buy
// unlimited guesses at a six-digit code. Entries live a few minutes, longer than what they guard.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/uuid.hpp"

namespace quorindale::api {

// A bounded map of numbers with a time-to-live from the last change; every operation is atomic.
template <class Key>
class ExpiringCounters {
 public:
  using Clock = std::chrono::steady_clock;
  ExpiringCounters(std::size_t capacity, Clock::duration ttl) : capacity_(capacity), ttl_(ttl) {}

  // Stores `value` when it is above the stored one (an absent or expired entry is below every
  // value); true when it did.
  bool raise(const Key& key, std::int64_t value) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto it = live(key, now);
    if (it != map_.end() && it->second.value >= value) return false;
    put(key, value, now);
    return true;
  }

  // Adds one and gives the new count.
  std::int64_t increment(const Key& key) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto it = live(key, now);
    std::int64_t next = it == map_.end() ? 1 : it->second.value + 1;
    put(key, next, now);
    return next;
  }

  std::int64_t get(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || Clock::now() - it->second.changed >= ttl_) return 0;
    return it->second.value;
  }

 private:
  struct Entry {
    std::int64_t value;
    Clock::time_point changed;
  };
  using Map = std::unordered_map<Key, Entry>;

  typename Map::iterator live(const Key& key, Clock::time_point now) {
    auto it = map_.find(key);
    if (it != map_.end() && now - it->second.changed >= ttl_) {
      map_.erase(it);
      return map_.end();
    }
    return it;
  }

  void put(const Key& key, std::int64_t value, Clock::time_point now) {
    if (map_.size() >= capacity_ && !map_.contains(key)) {
      for (auto it = map_.begin(); it != map_.end();) {
        it = now - it->second.changed >= ttl_ ? map_.erase(it) : std::next(it);
      }
      // Still full of live entries: drop the oldest one.
      if (map_.size() >= capacity_) {
        auto oldest = map_.begin();
        for (auto it = map_.begin(); it != map_.end(); ++it) {
          if (it->second.changed < oldest->second.changed) oldest = it;
        }
        map_.erase(oldest);
      }
    }
    map_[key] = Entry{value, now};
  }

  mutable std::mutex mutex_;
  Map map_;
  std::size_t capacity_;
  Clock::duration ttl_;
};

inline constexpr std::int64_t kMaxFailedSecondFactorAttempts = 5;

struct SecondFactorGuards {
  // user id -> the last TOTP step accepted; a code's window is 90 s.
  ExpiringCounters<Uuid> totp_steps{100000, std::chrono::minutes(3)};
  // SHA-256 of a pending token (hex) -> its failed attempts; a pending token lives 300 s (+60 s leeway).
  ExpiringCounters<std::string> failures{100000, std::chrono::minutes(7)};
};

inline std::shared_ptr<SecondFactorGuards> build_second_factor_guards() {
  return std::make_shared<SecondFactorGuards>();
}

}  // namespace quorindale::api
