#include "auth/guards.hpp"
#include "http/message.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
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

// Small sketches, so that generated floods reach ten times their width.
api::LoginCountSizes small_sizes(std::size_t columns, std::string seed = "fixed seed") {
  return {.pair_columns = columns, .address_columns = columns, .name_columns = columns, .in_flight_columns = 64,
          .seed = std::move(seed)};
}

struct Limits {
  std::atomic<int> now{0};  // seconds
  api::LoginLimits limits;
  explicit Limits(api::LoginCountSizes sizes = {}) : limits([this] { return Timestamp(seconds(now.load())); }, sizes) {}
  api::LoginLimits::Keys keys(const std::string& name, const std::string& address) {
    return {api::password_key(name), address};
  }
  bool fail(const std::string& name, const std::string& address) {
    api::CountedLogin login(limits, keys(name, address));
    login.failed();
    return login.admitted();
  }
};

TEST(LoginLimits, AnAddressFloodOfUnknownNamesRaisesItsOwnCount) {
  Limits l;
  const std::string a = "203.0.113.7";
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(l.fail("admin", a));
  // The flood is refused once the address is past its limit; nothing it sends lowers a count.
  int admitted = 0;
  for (int i = 0; i < 100000; ++i) admitted += l.fail("spray-" + std::to_string(i), a);
  EXPECT_EQ(admitted, api::kMaxFailedLoginsPerAddress - 9);
  EXPECT_EQ(l.limits.pair_count(api::password_key("admin"), a), 9);
  EXPECT_TRUE(l.limits.refusal(api::password_key("admin"), a).has_value());
  api::CountedLogin next(l.limits, l.keys("admin", a));
  EXPECT_FALSE(next.admitted());
  // Counted in the minute from 0 s, which leaves the window at 16 minutes.
  EXPECT_EQ(next.retry_after(), seconds(960));
  // Another address is not held by it; the failures stay for at least 15 minutes.
  EXPECT_TRUE(l.fail("admin", "203.0.113.8"));
  l.now = 959;
  EXPECT_FALSE(l.fail("admin", a));
  l.now = 960;
  EXPECT_TRUE(l.fail("admin", a));
}

TEST(LoginLimits, AFailureCountsForAtLeastTheWindowWhateverItsMinute) {
  for (int at : {0, 30, 59}) {
    Limits l;
    l.now = at;
    for (int i = 0; i < api::kMaxFailedPasswordAttempts; ++i) ASSERT_TRUE(l.fail("bob", "a"));
    l.now = at + 899;
    const auto wait = l.limits.refusal(api::password_key("bob"), "a");
    ASSERT_TRUE(wait.has_value()) << at;
    EXPECT_EQ(*wait, seconds(960 - (at + 899))) << at;
    l.now = 960;
    EXPECT_FALSE(l.limits.refusal(api::password_key("bob"), "a").has_value()) << at;
  }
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
  EXPECT_EQ(l.limits.accounts(), 2u);
  EXPECT_LE(l.limits.memory_bytes(), api::LoginLimits::fixed_bytes({}) + 2 * api::LoginLimits::kBytesPerAccount);
  // A known address's logins are not counted for the name; an unknown one's are.
  api::CountedLogin from_usual(l.limits, {admin, "198.51.100.1"});
  EXPECT_FALSE(from_usual.name_counted());
  api::CountedLogin from_elsewhere(l.limits, {admin, "198.51.100.2"});
  EXPECT_EQ(from_elsewhere.name_count(), 1);
  l.limits.forget_addresses(admin);
  EXPECT_FALSE(l.limits.known_address(admin, "198.51.100.1"));
  EXPECT_TRUE(l.limits.known_address(other, "10.100999"));
}

TEST(LoginLimits, ARightPasswordClearsItsPairAndAResetForgetsTheName) {
  Limits l;
  const auto k = l.keys("bob", "a");
  auto stale = std::make_unique<api::CountedLogin>(l.limits, k);
  l.limits.forget_failures(k.name);  // an administrator's reset meanwhile
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.fail("bob", "a"));
  stale->failed();  // counted under the forgotten counts, not the new ones
  EXPECT_EQ(l.limits.pair_count(k.name, "a"), 3);
  EXPECT_EQ(l.limits.name_count(k.name), 3);
  EXPECT_EQ(l.limits.address_count("a"), 4);  // the address's count was not forgotten
  {
    api::CountedLogin right(l.limits, k);
    right.passed();
  }
  // The pair is cleared; the name's and the address's other failures stay.
  EXPECT_EQ(l.limits.pair_count(k.name, "a"), 0);
  EXPECT_EQ(l.limits.name_count(k.name), 3);
  EXPECT_EQ(l.limits.address_count("a"), 4);
  // From the known address the pair counts again from there, exactly, to its limit.
  for (int i = 0; i < api::kMaxFailedPasswordAttempts; ++i) ASSERT_TRUE(l.fail("bob", "a"));
  EXPECT_FALSE(l.fail("bob", "a"));
  EXPECT_EQ(l.limits.name_count(k.name), 3);
}

namespace {
// Addresses as clients send them: IPv4 addresses and IPv6 /64s.
std::string flood_address(int i) {
  if (i % 2 == 0) return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x::/64", i / 65536, i % 65536);
  return text;
}
std::string flood_name(int i) { return api::password_key("name-" + std::to_string(i)); }
}  // namespace

// Invariant under test: no count falls below what its key did in its window, whatever a flood of
// other names, addresses and accounts does (failures, rights, logins without a verdict or still
// open, known addresses, resets) in floods ten times the width of the sketches; and while no other
// login is in flight, a watched key's count never decreases before its window ends.
RC_GTEST_PROP(LoginLimits, NoCountFallsBelowWhatItsKeyDidInItsWindow, ()) {
  const std::size_t columns = *rc::gen::element<std::size_t>(16, 64, 256);
  Limits l(small_sizes(columns, *rc::gen::arbitrary<std::string>()));
  const int names = *rc::gen::inRange(2, 40), addresses = *rc::gen::inRange(2, 60);
  // The truth: failures per address, pair and name in the window, and known addresses.
  std::map<std::string, std::int64_t> address_truth, pair_truth, name_truth;
  std::map<std::string, std::set<std::string>> known;
  struct Open {
    std::unique_ptr<api::CountedLogin> login;
    std::string name, address;
    bool name_counted;
    int resets;
  };
  std::vector<Open> open;
  const auto pair_key = [](const std::string& n, const std::string& a) { return n + ' ' + a; };
  const auto fail = [&](const std::string& n, const std::string& a, bool name_counted) {
    ++address_truth[a];
    ++pair_truth[pair_key(n, a)];
    if (name_counted) ++name_truth[n];
  };
  // A reset puts the name's later logins in other counters: one admitted before it is counted in
  // the forgotten ones.
  std::map<std::string, int> resets;
  std::int64_t watched = -1;
  const int flood = static_cast<int>(columns) * 10;
  const auto ops = *rc::gen::container<std::vector<std::tuple<int, int, int>>>(
      flood, rc::gen::tuple(rc::gen::inRange(0, 10), rc::gen::inRange(0, names), rc::gen::inRange(0, addresses)));
  for (const auto& [kind, n, a] : ops) {
    const std::string name = flood_name(n), address = flood_address(a);
    if (kind <= 5) {  // a login: 0-2 fails, 3 passes (addresses below 8 only), 4 no verdict, 5 stays open
      auto login = std::make_unique<api::CountedLogin>(l.limits, api::LoginLimits::Keys{name, address});
      if (!login->admitted()) continue;
      const bool counted = login->name_counted();
      RC_ASSERT(counted == !known[name].count(address));
      if (kind <= 2) {
        login->failed();
        fail(name, address, counted);
      } else if (kind == 3 && a < 8) {
        login->passed();
        known[name].insert(address);
        pair_truth[pair_key(name, address)] = 0;
        if (n == 0 && a == 0) watched = -1;
      } else if (kind == 5) {
        open.push_back({std::move(login), name, address, counted, resets[name]});
      }
    } else if (kind == 6 && !open.empty()) {  // an open login fails, or ends without a verdict
      if (a % 2 == 0) {
        auto& o = open.front();
        o.login->failed();
        if (o.resets == resets[o.name]) {
          fail(o.name, o.address, o.name_counted);
        } else {
          ++address_truth[o.address];
        }
      }
      open.erase(open.begin());
    } else if (kind == 7) {  // a reset of the account's failures, or of its known addresses
      if (a % 2 == 0) {
        l.limits.forget_failures(name);
        ++resets[name];
        if (n == 0) watched = -1;
        name_truth[name] = 0;
        for (auto& [key, count] : pair_truth) {
          if (key.starts_with(name + ' ')) count = 0;
        }
      } else {
        l.limits.forget_addresses(name);
        known[name].clear();
      }
    } else if (kind == 8) {  // time passes within the window
      l.now = std::min(899, l.now.load() + a);
    }
    // The watched key: name 0 at address 0.
    if (open.empty()) {
      const auto now_watched = l.limits.pair_count(flood_name(0), flood_address(0));
      RC_ASSERT(now_watched >= watched);
      watched = now_watched;
    }
  }
  std::map<std::string, std::int64_t> in_flight_address, in_flight_pair, in_flight_name;
  for (const auto& o : open) {
    ++in_flight_address[o.address];
    if (o.resets != resets[o.name]) continue;
    ++in_flight_pair[pair_key(o.name, o.address)];
    if (o.name_counted) ++in_flight_name[o.name];
  }
  for (const auto& [a, count] : address_truth) {
    RC_ASSERT(l.limits.address_count(a) >= std::min<std::int64_t>(255, count + in_flight_address[a]));
  }
  for (const auto& [key, count] : pair_truth) {
    const auto space = key.find(' ');
    RC_ASSERT(l.limits.pair_count(key.substr(0, space), key.substr(space + 1)) >=
              std::min<std::int64_t>(15, count + in_flight_pair[key]));
  }
  for (const auto& [n, count] : name_truth) {
    RC_ASSERT(l.limits.name_count(n) >= std::min<std::int64_t>(15, count + in_flight_name[n]));
  }
}

// Invariant under test: the memory held stays within the stated bound whatever the flood, and only
// a right password or a reset adds an account's state.
RC_GTEST_PROP(LoginLimits, MemoryStaysWithinItsBound, ()) {
  const std::size_t columns = *rc::gen::element<std::size_t>(16, 64, 256);
  const auto sizes = small_sizes(columns);
  Limits l(sizes);
  const int flood = static_cast<int>(columns) * 10;
  const int accounts = *rc::gen::inRange(1, 5);
  std::set<std::string> logged_in;
  for (int i = 0; i < flood; ++i) {
    // Most logins try one of a few accounts from ever new addresses; some try names nobody has.
    const std::string name = flood_name(i % 7 == 0 ? 1000 + i : i % accounts);
    api::CountedLogin login(l.limits, {name, flood_address(i)});
    if (i % 97 == 0) {
      login.passed();
      if (login.admitted()) logged_in.insert(name);
    } else if (i % 5 != 0) {
      login.failed();
    }
    RC_ASSERT(l.limits.accounts() <= logged_in.size());
    RC_ASSERT(l.limits.memory_bytes() <=
              api::LoginLimits::fixed_bytes(sizes) + l.limits.accounts() * api::LoginLimits::kBytesPerAccount);
  }
}

// Invariant under test: nothing in the counts depends on whether an account has a name. For any
// sequence of wrong passwords from one address, amid a flood of other names and addresses (names
// nobody has, ten times the width of the sketches), a name whose owner logs in from elsewhere,
// one whose owner did and was then disabled, and one nobody has get the same answers.
RC_GTEST_PROP(LoginLimits, ExistingDisabledAndUnknownNamesGetTheSameAnswers, ()) {
  const std::size_t columns = *rc::gen::element<std::size_t>(16, 64, 256);
  const int flood = static_cast<int>(columns) * 10;
  auto tries = *rc::gen::container<std::vector<std::pair<int, int>>>(
      rc::gen::pair(rc::gen::inRange(0, flood), rc::gen::inRange(0, 4)));
  std::sort(tries.begin(), tries.end());
  const std::string target = flood_name(-1), attacker = flood_address(-1);
  enum Variant { Existing, Disabled, Unknown };
  using Answer = std::tuple<bool, std::int64_t, bool, std::int64_t>;
  const auto run = [&](Variant v) {
    Limits l(small_sizes(columns));
    std::vector<Answer> answers;
    std::size_t next_try = 0;
    for (int i = 0; i < flood; ++i) {
      // Others: unknown names from ever new addresses, failing; the target's owner from its own.
      {
        api::CountedLogin other(l.limits, {flood_name(100000 + i), flood_address(i)});
        other.failed();
      }
      if (v != Unknown && i % 50 == 0) {
        api::CountedLogin owner(l.limits, {target, flood_address(1000000 + i % 3)});
        owner.passed();
      }
      if (v == Disabled && i % 50 == 1) l.limits.forget_addresses(target);
      while (next_try < tries.size() && tries[next_try].first == i) {
        // The attacker: the target or another name, always a wrong password.
        const std::string name = tries[next_try].second == 0 ? flood_name(7) : target;
        api::CountedLogin login(l.limits, {name, attacker});
        answers.emplace_back(login.admitted(), login.retry_after().count(), login.name_counted(), login.name_count());
        login.failed();
        ++next_try;
      }
      if (i % 16 == 0) l.now = l.now.load() + 7;
    }
    return answers;
  };
  const auto existing = run(Existing);
  RC_ASSERT(run(Disabled) == existing);
  RC_ASSERT(run(Unknown) == existing);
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
  // A login from an address known for its name has places of its own, still 4 per address, and no
  // part shared among such addresses: however many accounts' owners log in, none holds another out.
  for (std::size_t i = 0; i < api::kPasswordChecksPerAddress; ++i) EXPECT_EQ(gate.enter("u", true), E::Admitted);
  EXPECT_EQ(gate.enter("u", true), E::AddressFull);
  gate.leave("u", true);
  for (int a = 0; a < 100; ++a) {
    for (std::size_t i = 0; i < api::kPasswordChecksPerAddress; ++i) {
      EXPECT_EQ(gate.enter("known " + std::to_string(a), true), E::Admitted);
    }
  }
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
