#include "auth/guards.hpp"
#include "http/message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

TEST(LoginGuards, ForgettingAnAccountClearsEveryCount) {
  std::atomic<int> now{0};
  auto guards = api::build_login_guards([&] { return Timestamp(seconds(now.load())); });
  const auto id = Uuid::random();
  for (const char* source : {"10.0.0.1", "10.0.0.2"}) {
    for (int i = 0; i < 10; ++i) guards->password.admit(api::password_pair_key("dave", source));
  }
  for (int i = 0; i < 10; ++i) guards->password.admit(api::password_pair_key("davey", "10.0.0.1"));
  for (int i = 0; i < 12; ++i) guards->name_failures.admit(api::password_key("dave"));
  for (int i = 0; i < 5; ++i) {
    guards->account_checks.admit(id.to_string());
    guards->second_factor.admit(id.to_string());
  }
  guards->forget_account("dave", id);
  EXPECT_FALSE(guards->password.refusing(api::password_pair_key("dave", "10.0.0.1")));
  EXPECT_FALSE(guards->password.refusing(api::password_pair_key("dave", "10.0.0.2")));
  EXPECT_EQ(guards->name_failures.count(api::password_key("dave")), 0);
  EXPECT_FALSE(guards->account_checks.refusing(id.to_string()));
  EXPECT_FALSE(guards->second_factor.refusing(id.to_string()));
  // Another name keeps its count.
  EXPECT_TRUE(guards->password.refusing(api::password_pair_key("davey", "10.0.0.1")));
}

TEST(LoginGuards, AttemptsAwaitingTheirVerdictAreNotFailures) {
  Windows w(8);
  std::vector<std::unique_ptr<api::CountedAttempt>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(std::make_unique<api::CountedAttempt>(w.windows, "k"));
  // At the limit with every attempt still open: refused for now, but only until they are settled.
  api::CountedAttempt early(w.windows, "k");
  EXPECT_FALSE(early.admitted());
  EXPECT_TRUE(early.awaiting_verdicts());
  pending[0]->failed();
  pending[1]->failed();
  pending[2]->failed();
  api::CountedAttempt late(w.windows, "k");
  EXPECT_FALSE(late.admitted());
  EXPECT_FALSE(late.awaiting_verdicts());
  // passed_alone() gives back only its own count.
  Windows other(8);
  api::CountedAttempt failing(other.windows, "k");
  failing.failed();
  {
    api::CountedAttempt right(other.windows, "k");
    right.passed_alone();
  }
  EXPECT_EQ(other.windows.count("k"), 1);
}

TEST(LoginGuards, PasswordChecksAreBoundedPerAddressAndInAll) {
  api::PasswordCheckGate gate(6);
  using E = api::PasswordCheckGate::Entry;
  for (std::size_t i = 0; i < api::kPasswordChecksPerAddress; ++i) EXPECT_EQ(gate.enter("a"), E::Admitted);
  EXPECT_EQ(gate.enter("a"), E::AddressFull);
  EXPECT_EQ(gate.enter("b"), E::Admitted);
  EXPECT_EQ(gate.enter("c"), E::Admitted);
  EXPECT_EQ(gate.enter("d"), E::AllFull);
  gate.leave("a");
  EXPECT_EQ(gate.enter("d"), E::Admitted);

  api::NameLanes lanes;
  EXPECT_FALSE(lanes.enter("n").has_value());
  EXPECT_EQ(lanes.enter("n"), std::chrono::seconds(1));  // one at a time
  lanes.leave("n");
  EXPECT_TRUE(lanes.enter("n").has_value());  // and one a second
  EXPECT_FALSE(lanes.enter("other").has_value());
}

TEST(LoginGuards, TheSourceIsThePeerAddressWithoutItsPort) {
  for (const auto& [remote, source] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:54321", "127.0.0.1"},
           {"[::1]:8080", "::1"},
           {"[::ffff:10.0.0.7]:1", "::ffff:10.0.0.7"},
           {"", ""}}) {
    EXPECT_EQ(http::endpoint_host(remote), source) << remote;
  }
}

}  // namespace
