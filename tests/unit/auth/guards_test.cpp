#include "auth/guards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

using namespace quorindale;
using namespace std::chrono;

namespace {

struct Windows {
  std::atomic<int> now{0};  // seconds
  api::AttemptWindows windows;
  explicit Windows(std::size_t capacity)
      : windows(capacity, 3, seconds(60), [this] { return Timestamp(seconds(now.load())); }) {}
};

TEST(AttemptWindows, RefusesAfterTheLimitUntilTheWindowCloses) {
  Windows w(100);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.windows.admit("k").admitted) << i;
  w.now = 20;
  auto refused = w.windows.admit("k");
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.retry_after, seconds(40));
  EXPECT_TRUE(w.windows.refusing("k"));
  EXPECT_FALSE(w.windows.refusing("other"));
  // The window opened with the first attempt, not the last one.
  w.now = 60;
  EXPECT_FALSE(w.windows.refusing("k"));
  EXPECT_TRUE(w.windows.admit("k").admitted);
}

TEST(AttemptWindows, GivenBackAndClearedAttemptsDoNotCount) {
  Windows w(100);
  for (int i = 0; i < 3; ++i) {
    api::CountedAttempt attempt(w.windows, "k");
    ASSERT_TRUE(attempt.admitted());
  }  // no verdict: each given back
  {
    api::CountedAttempt attempt(w.windows, "k");
    attempt.failed();
  }
  {
    api::CountedAttempt attempt(w.windows, "k");
    attempt.failed();
  }
  {
    api::CountedAttempt attempt(w.windows, "k");
    attempt.passed();  // clears the two failures
  }
  for (int i = 0; i < 3; ++i) {
    api::CountedAttempt attempt(w.windows, "k");
    EXPECT_TRUE(attempt.admitted()) << i;
    attempt.failed();
  }
  api::CountedAttempt refused(w.windows, "k");
  EXPECT_FALSE(refused.admitted());
}

TEST(AttemptWindows, StaysBoundedAndForgetsARefusedKeyLast) {
  Windows w(8);
  for (int i = 0; i < 3; ++i) w.windows.admit("victim");
  // Many new names within the window, as a flood meant to push the victim's count out.
  for (int i = 0; i < 1000; ++i) {
    w.now = i % 50;
    EXPECT_TRUE(w.windows.admit("spray-" + std::to_string(i)).admitted);
    ASSERT_LE(w.windows.size(), 8u);
  }
  EXPECT_TRUE(w.windows.refusing("victim"));
}

}  // namespace
