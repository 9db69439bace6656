/*
 * Tests the expiry, capacity and removal rules of TtlCache. Where expiry matters, a FakeClock is
 * handed to the cache and its time is stepped by hand, so nothing waits; the other tests use the
 * default clock, with lifetimes far longer than they should run. The same boundary holds for
 * lookup and take: an entry whose age equals its time-to-live is gone.
 */
#include "core/cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <chrono>
#include <vector>

using namespace quorindale;
using namespace std::chrono_literals;

namespace {
// The returned function reads t through the this pointer, so the clock must outlive the cache and
// stay in place.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  TtlCache<int, std::string>::Now fn() {
    return [this] { return t; };
  }
};
}  // namespace

TEST(TtlCache, ExpiresFromInsertionAndReadsDoNotExtend) {
  FakeClock clock;
  TtlCache<int, std::string> cache(10, 30s, clock.fn());
  cache.insert(1, "a");
  clock.t += 29s;
  EXPECT_EQ(cache.lookup(1), "a");
  clock.t += 1s;  // exactly the time-to-live: gone
  EXPECT_EQ(cache.lookup(1), std::nullopt);
}

TEST(TtlCache, ReplaceRestartsTheTimeToLive) {
  FakeClock clock;
  TtlCache<int, std::string> cache(10, 30s, clock.fn());
  cache.insert(1, "a");
  clock.t += 20s;
  cache.insert(1, "b");
  clock.t += 20s;
  // The entry is 40 seconds past its first insertion but only 20 past the replacement.
  EXPECT_EQ(cache.lookup(1), "b");
}

TEST(TtlCache, StaysWithinCapacity) {
  TtlCache<int, int> cache(10000, 30s);
  for (int i = 0; i < 10001; ++i) cache.insert(i, i);
  EXPECT_LE(cache.size(), 10000u);
  EXPECT_EQ(cache.lookup(10000), 10000);  // the newest stays; the oldest of its shard went

  TtlCache<int, int> one(1, 10s);
  one.insert(0, 1);
  one.insert(0, 2);
  EXPECT_EQ(one.lookup(0), 2);
  EXPECT_EQ(one.size(), 1u);
}

TEST(TtlCache, TakeHandsTheValueToOneCallerOnly) {
  TtlCache<int, int> cache(1000, 300s);
  cache.insert(7, 42);
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] {
      // Finding and removing must be one step: a lookup followed by a separate removal could let
      // two threads win.
      if (cache.take(7)) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(cache.take(7), std::nullopt);
}

TEST(TtlCache, TakeOfAnExpiredEntryFindsNothing) {
  FakeClock clock;
  TtlCache<int, std::string> cache(10, 300s, clock.fn());
  cache.insert(1, "state");
  clock.t += 300s;
  EXPECT_EQ(cache.take(1), std::nullopt);
}

TEST(TtlCache, RemoveIfDropsMatchingEntriesOnly) {
  TtlCache<std::string, int> cache(5000, 300s);
  cache.insert("k1", 1);
  cache.insert("k2", 2);
  cache.insert("k3", 1);
  cache.remove_if([](const int& v) { return v == 1; });
  EXPECT_EQ(cache.lookup("k1"), std::nullopt);
  EXPECT_EQ(cache.lookup("k3"), std::nullopt);
  EXPECT_EQ(cache.lookup("k2"), 2);
  cache.insert("k1", 1);
  EXPECT_EQ(cache.lookup("k1"), 1);
}
