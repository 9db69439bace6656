/*
 * Stores answers in a map under a reader/writer lock: reads share it, writes and removals hold it
 * alone. An expired entry stays in the map and counts in size() until a put replaces it or an
 * invalidation removes it. The coroutine functions only forward to the methods.
 */
#include <mutex>

#include "core/uuid.hpp"
#include "crowdsec/crowdsec.hpp"

namespace asio = boost::asio;

namespace quorindale::crowdsec {

// An empty clock is replaced here, since calling an empty std::function would throw.
LapiResponseCache::LapiResponseCache(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::string> LapiResponseCache::get(std::string_view key, std::chrono::nanoseconds ttl) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  auto now = clock_();
  // A reading before the stored instant counts as age zero. With a ttl of 300 s, an entry is
  // returned at 299 s and refused at 300 s.
  auto elapsed = now < it->second.inserted_at ? std::chrono::nanoseconds(0) : now - it->second.inserted_at;
  if (elapsed >= ttl) return std::nullopt;
  return it->second.value;
}

void LapiResponseCache::put(std::string key, std::string value) {
  std::unique_lock lock(mutex_);
  // The clock runs while the lock is held, so it must not call back into the cache.
  entries_.insert_or_assign(std::move(key), Entry{std::move(value), clock_()});
}

void LapiResponseCache::invalidate(std::string_view prefix) {
  std::unique_lock lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.first.starts_with(prefix); });
}

std::size_t LapiResponseCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// The lock is taken and released inside each call, so these never wait across a suspension.
asio::awaitable<std::optional<std::string>> crowdsec_cache_get(const LapiResponseCache& cache, std::string_view key,
                                                               std::chrono::nanoseconds ttl) {
  co_return cache.get(key, ttl);
}

asio::awaitable<void> crowdsec_cache_put(LapiResponseCache& cache, std::string key, std::string value) {
  cache.put(std::move(key), std::move(value));
  co_return;
}

asio::awaitable<void> crowdsec_cache_invalidate(LapiResponseCache& cache, std::string_view prefix) {
  cache.invalidate(prefix);
  co_return;
}

LapiResponseCache& shared_response_cache() {
  static LapiResponseCache cache;  // thread-safe one-time initialisation
  return cache;
}

// The view comes first, so invalidating the prefix "hub:" removes that view for every server.
std::string bridge_cache_key(std::string_view view, const Uuid& server_id) {
  return std::string(view) + ":" + server_id.to_string();
}

}  // namespace quorindale::crowdsec
