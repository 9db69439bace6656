/*
 * Spreads keys by hash over up to 16 shards, each with its own mutex, map and insertion-ordered
 * list. Every map entry keeps its position in the list, so both are changed together under the
 * shard's lock. Expiry is checked when an entry is read; no timer discards entries, so stale ones
 * stay until they are taken, removed, replaced or pushed out.
 */
#pragma once
// A concurrent in-memory cache with an entry bound and a time-to-live counted from insertion.
// Reads never extend an entry's life; an expired entry is never returned, whether or not it has
// been discarded yet. Over capacity, the oldest-inserted entries of the shard go first.
#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorindale {

template <class Key, class Value, class Hash = std::hash<Key>>
class TtlCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  TtlCache(std::size_t capacity, std::chrono::milliseconds ttl, Now now = {})
      : ttl_(ttl), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {
    std::size_t shards = std::clamp<std::size_t>(capacity / 64, 1, 16);
    shard_count_ = shards;
    shards_ = std::make_unique<Shard[]>(shards);
    for (std::size_t i = 0; i < shards; ++i) {
      // The remainder goes to the first shards, so the bounds add up to capacity: 1000 gives 15
      // shards, ten of 67 entries and five of 66.
      shards_[i].capacity = capacity / shards + (i < capacity % shards ? 1 : 0);
    }
  }

  std::optional<Value> lookup(const Key& key) const {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end() || expired(it->second)) return std::nullopt;
    return it->second.value;
  }

  void insert(Key key, Value value) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    // Read under the lock, so that list order and insertion times agree within a shard.
    auto now = now_();
    auto it = s.map.find(key);
    // A repeated key is erased first, which gives it a fresh time and the newest place in the
    // list.
    if (it != s.map.end()) {
      s.order.erase(it->second.order_pos);
      s.map.erase(it);
    }
    s.order.push_back(key);
    s.map.emplace(std::move(key), Entry{std::move(value), now, std::prev(s.order.end())});
    // With a capacity of 0 this discards the entry just added.
    while (s.map.size() > s.capacity) {
      s.map.erase(s.order.front());
      s.order.pop_front();
    }
  }

  void remove(const Key& key) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    erase_locked(s, key);
  }

  // Removes the entry and hands its value to exactly one caller.
  std::optional<Value> take(const Key& key) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<Value> out;
    if (!expired(it->second)) out = std::move(it->second.value);
    s.order.erase(it->second.order_pos);
    s.map.erase(it);
    return out;
  }

  // Discards every entry whose value matches; entries inserted afterwards are untouched.
  void remove_if(const std::function<bool(const Value&)>& pred) {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      auto& s = shards_[i];
      std::lock_guard lock(s.mutex);
      for (auto it = s.map.begin(); it != s.map.end();) {
        // The predicate runs with the shard locked, so it must not call back into this cache.
        if (pred(it->second.value)) {
          s.order.erase(it->second.order_pos);
          it = s.map.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Counts expired entries too, and locks one shard at a time, so under concurrent changes the sum
  // is no snapshot.
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::lock_guard lock(shards_[i].mutex);
      n += shards_[i].map.size();
    }
    return n;
  }

 private:
  struct Entry {
    Value value;
    Clock::time_point inserted;
    // List iterators survive changes to other elements, so removal needs no search of the list.
    typename std::list<Key>::iterator order_pos;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<Key, Entry, Hash> map;
    std::list<Key> order;
    std::size_t capacity = 0;
  };

  // An entry whose age equals the time-to-live is already expired.
  bool expired(const Entry& e) const { return now_() - e.inserted >= ttl_; }
  Shard& shard(const Key& key) const { return shards_[Hash{}(key) % shard_count_]; }
  // The caller holds the shard's lock.
  void erase_locked(Shard& s, const Key& key) {
    auto it = s.map.find(key);
    if (it == s.map.end()) return;
    s.order.erase(it->second.order_pos);
    s.map.erase(it);
  }

  std::chrono::milliseconds ttl_;
  Now now_;
  std::size_t shard_count_ = 1;
  std::unique_ptr<Shard[]> shards_;
};

template <class Key, class Value>
using SharedCache = std::shared_ptr<TtlCache<Key, Value>>;

}  // namespace quorindale
