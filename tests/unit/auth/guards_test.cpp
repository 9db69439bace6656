#include "auth/guards.hpp"
#include "http/message.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <memory>
#include <tuple>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

using namespace quorindale;
using namespace std::chrono;

namespace guards_test {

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

struct Limits {
  std::atomic<int> now{0};  // seconds
  api::LoginLimits limits;
  explicit Limits(api::LoginTableSizes sizes = {}) : limits([this] { return Timestamp(seconds(now.load())); }, sizes) {}
  api::LoginLimits::Keys keys(const std::string& name, const std::string& address, bool account) {
    return {api::password_key(name), address, account};
  }
  bool fail(const std::string& name, const std::string& address, bool account) {
    api::CountedLogin login(limits, keys(name, address, account));
    login.failed();
    return login.admitted();
  }
};

TEST(LoginLimits, AnAddressFloodOfUnknownNamesRaisesItsOwnCount) {
  Limits l;
  const std::string a = "203.0.113.7";
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(l.fail("admin", a, true));
  // The flood is refused once the address is past its limit; nothing it sends lowers a count.
  int admitted = 0;
  for (int i = 0; i < 100000; ++i) admitted += l.fail("spray-" + std::to_string(i), a, false);
  EXPECT_EQ(admitted, api::kMaxFailedLoginsPerAddress - 9);
  EXPECT_EQ(l.limits.pair_count(api::password_key("admin"), a), 9);
  EXPECT_TRUE(l.limits.refusal(api::password_key("admin"), a).has_value());
  api::CountedLogin next(l.limits, l.keys("admin", a, true));
  EXPECT_FALSE(next.admitted());
  EXPECT_EQ(next.retry_after(), seconds(900));
  // Another address is not held by it; the window closes after 15 minutes.
  EXPECT_TRUE(l.fail("admin", "203.0.113.8", true));
  l.now = 900;
  EXPECT_TRUE(l.fail("admin", a, true));
}

TEST(LoginLimits, KnownAddressesArePerAccountAndForgottenOnReset) {
  Limits l;
  const auto admin = api::password_key("admin"), other = api::password_key("other");
  l.limits.remember_address(admin, "198.51.100.1");
  // Another account logging in from many addresses keeps only a few of its own.
  for (int i = 0; i < 101000; ++i) l.limits.remember_address(other, "10." + std::to_string(i));
  EXPECT_TRUE(l.limits.known_address(admin, "198.51.100.1"));
  EXPECT_TRUE(l.limits.known_address(other, "10.100999"));
  EXPECT_FALSE(l.limits.known_address(other, "10.0"));
  EXPECT_LE(l.limits.size(), 1 + api::kKnownAddressesPerAccount);
  // A known address's logins are not counted for the name; an unknown one's are.
  api::CountedLogin from_usual(l.limits, {admin, "198.51.100.1", true});
  EXPECT_FALSE(from_usual.name_counted());
  api::CountedLogin from_elsewhere(l.limits, {admin, "198.51.100.2", true});
  EXPECT_EQ(from_elsewhere.name_count(), 1);
  l.limits.forget_addresses(admin);
  EXPECT_FALSE(l.limits.known_address(admin, "198.51.100.1"));
  EXPECT_TRUE(l.limits.known_address(other, "10.100999"));
}

TEST(LoginLimits, FullTablesOfClientTextRefuseNewKeysAndKeepAccountsCounted) {
  Limits l({.addresses = 2, .unknown_keys = 4});
  // Two unknown names fill the unknown table (a name and a pair each): a third is refused.
  EXPECT_TRUE(l.fail("x1", "a1", false));
  EXPECT_TRUE(l.fail("x2", "a2", false));
  EXPECT_FALSE(l.fail("x3", "a1", false));
  // An account's logins never use that table; a new address past the address table's room is
  // still counted by its pair and its name.
  EXPECT_TRUE(l.fail("alice", "a3", true));
  EXPECT_EQ(l.limits.address_count("a3"), 0);
  EXPECT_EQ(l.limits.pair_count(api::password_key("alice"), "a3"), 1);
  EXPECT_EQ(l.limits.name_count(api::password_key("alice")), 1);
  // Once the windows have closed the room is there again.
  l.now = 900;
  EXPECT_TRUE(l.fail("x3", "a1", false));
  EXPECT_EQ(l.limits.address_count("a1"), 1);
}

TEST(LoginLimits, AVerdictEndsOnlyTheWindowThatCountedIt) {
  Limits l;
  const auto k = l.keys("bob", "a", true);
  auto stale = std::make_unique<api::CountedLogin>(l.limits, k);
  l.limits.forget_failures(k.name);  // an administrator's reset meanwhile
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.fail("bob", "a", true));
  stale.reset();  // given back: it was counted by the cleared windows, not by the new ones
  EXPECT_EQ(l.limits.pair_count(k.name, "a"), 3);
  EXPECT_EQ(l.limits.name_count(k.name), 3);
  EXPECT_EQ(l.limits.address_count("a"), 3);  // the address window, not cleared, gave it back
  {
    api::CountedLogin right(l.limits, k);
    right.passed();
  }
  // The pair is cleared; the name's and the address's other failures stay.
  EXPECT_EQ(l.limits.pair_count(k.name, "a"), 0);
  EXPECT_EQ(l.limits.name_count(k.name), 3);
  EXPECT_EQ(l.limits.address_count("a"), 3);
}

// A flood of other names, addresses and accounts (failures, rights, logins without a verdict,
// logins still open, known addresses of other accounts, their resets and time within the window)
// never lowers the count of a given pair of name and address, nor of a given name, before the
// window closes; and what it leaves held is bounded by the tables' sizes and the accounts.
RC_GTEST_PROP(LoginLimits, AFloodOfOtherKeysNeverLowersACountBeforeItsWindowCloses, ()) {
  constexpr int kNames = 6, kAddresses = 12;
  const auto accounts = *rc::gen::container<std::vector<bool>>(kNames, rc::gen::arbitrary<bool>());
  const api::LoginTableSizes sizes{.addresses = *rc::gen::inRange<std::size_t>(1, 8),
                                   .unknown_keys = *rc::gen::inRange<std::size_t>(2, 10)};
  Limits l(sizes);
  const auto name = [](int i) { return api::password_key("name-" + std::to_string(i)); };
  const auto address = [](int i) { return "10.0.0." + std::to_string(i); };
  // The watched key: name 0 from address 0, with some failures of its own (and some still open).
  const int failures = *rc::gen::inRange(1, 10);
  std::vector<std::unique_ptr<api::CountedLogin>> watched_open, open;
  for (int i = 0; i < failures; ++i) {
    auto login = std::make_unique<api::CountedLogin>(l.limits, api::LoginLimits::Keys{name(0), address(0), accounts[0]});
    RC_ASSERT(login->admitted());
    if (i % 3 == 0) watched_open.push_back(std::move(login)); else login->failed();
  }
  std::int64_t pair = l.limits.pair_count(name(0), address(0));
  std::int64_t of_name = l.limits.name_count(name(0));
  RC_ASSERT(pair == failures);

  const auto ops = *rc::gen::container<std::vector<std::tuple<int, int, int, int>>>(
      rc::gen::tuple(rc::gen::inRange(0, 6), rc::gen::inRange(0, kNames), rc::gen::inRange(0, kAddresses),
                     rc::gen::inRange(0, 4)));
  int elapsed = 0;
  for (const auto& [kind, n, a, verdict] : ops) {
    if (kind <= 1) {  // a login of another key
      if (n == 0 && a == 0) continue;
      // The watched name from other addresses: its logins end within the op, so that only their
      // own counts come and go (a failure stays).
      const int ends = n == 0 && verdict == 3 ? 0 : verdict;
      auto login = std::make_unique<api::CountedLogin>(l.limits, api::LoginLimits::Keys{name(n), address(a), accounts[n]});
      if (ends == 0) login->failed();
      if (ends == 1) login->passed();
      if (ends == 3) open.push_back(std::move(login));  // 2: no verdict
    } else if (kind == 2 && !open.empty()) {  // an open login reaches its verdict
      if (verdict % 2 == 0) open.front()->failed();
      open.erase(open.begin());
    } else if (kind == 3 && n != 0 && accounts[n]) {  // another account logs in, or is reset
      if (verdict == 0) l.limits.forget_failures(name(n));
      if (verdict == 1) l.limits.forget_addresses(name(n));
      if (verdict >= 2) l.limits.remember_address(name(n), address(a));
    } else if (kind == 4) {  // time passes within the window
      elapsed = std::min(899, elapsed + a * 10 + verdict);
      l.now = elapsed;
    }
    const auto now_pair = l.limits.pair_count(name(0), address(0));
    const auto now_name = l.limits.name_count(name(0));
    RC_ASSERT(now_pair >= pair);
    RC_ASSERT(now_name >= of_name);
    pair = now_pair;
    of_name = now_name;
    RC_ASSERT(l.limits.size() <= sizes.addresses + sizes.unknown_keys +
                                     kNames * (kAddresses + 1 + api::kKnownAddressesPerAccount));
  }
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

}  // namespace guards_test
