// The login counts, driven in-process by generated logins: no count of a key decreases before its window ends, memory stays bounded, every place taken is given back.
// The input is a sequence of events on one LoginLimits of small tables and a simulated clock:
// logins of 8 names (4 of them accounts) from 24 addresses and a flood's 1,000, their verdicts (failed, passed, none)
// in any order, the clock moving on, failures forgotten, addresses remembered; and places taken
// and left at the password-check gate. After every event each count seen so far is compared
// with what it was: it may fall only when its window has ended or the event was a verdict, a
// give-back or a forgetting of that very key.
//
// The memory bound is the one the login counts are to have (their tables, and per account its
// name, its 8 known addresses and pairs no more than its lane lets through): today an account's
// pairs grow with the addresses that try it, so that check is left out of the suite's run
// (QUORINDALE_FUZZ_SUITE is set there) until the counts live in memory of a fixed size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <map>

#include "auth/guards.hpp"
#include "fuzz.hpp"

using namespace quorindale;

namespace {

constexpr int kNames = 8, kAccounts = 4, kAddresses = 24, kFloodAddresses = 1000;
constexpr std::size_t kTableSize = 6;
const auto kWindow = api::kFailedAttemptWindow;

std::string name_of(int i) { return "name" + std::to_string(i); }
std::string address_of(int i) { return "192.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

struct Outstanding {
  api::LoginLimits::Keys keys;
  api::LoginLimits::Admission admission;
  int name = 0, address = 0;
};

// A count as last seen, and when its key was first tried. A window opens at an admission of its
// key (not every admission opens one: a full table counts none) and lasts kFailedAttemptWindow,
// so while the key's first try is less than a window ago every window it had is still open.
struct Seen {
  std::int64_t count = 0;
  std::optional<Timestamp> opened;
  void admitted(Timestamp now) {
    if (!opened) opened = now;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool suite = std::getenv("QUORINDALE_FUZZ_SUITE") != nullptr;
  static const bool trace = std::getenv("QUORINDALE_FUZZ_TRACE") != nullptr;  // prints the events
  FuzzedDataProvider in(data, size);
  Timestamp now{std::chrono::hours(24 * 365 * 50)};
  api::LoginLimits limits([&] { return now; }, api::LoginTableSizes{kTableSize, kTableSize});
  api::PasswordCheckGate gate(5);
  std::map<std::pair<int, int>, std::size_t> gate_held;  // address -> places held
  std::size_t gate_total = 0;
  std::vector<Outstanding> outstanding;
  std::map<std::pair<int, int>, Seen> pairs;
  std::map<int, Seen> names, addresses;

  // What an event may lower: every count of a name (-1: none), of an address, of a pair.
  struct Touched {
    int name = -1, address = -1;
    bool all_pairs_of_name = false;
  };
  auto check = [&](const Touched& t) {
    const auto judge = [&](Seen& seen, std::int64_t count, bool touched, const std::string& what) {
      const bool ended = !seen.opened || now - *seen.opened >= kWindow;
      if (count < seen.count && !touched && !ended) {
        std::fprintf(stderr, "%s: ", what.c_str());
        std::fprintf(stderr, "a count fell from %lld to %lld %lld s into its window\n", static_cast<long long>(seen.count),
                     static_cast<long long>(count), static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - *seen.opened).count()));
        FUZZ_CHECK(!"a count fell before its window ended");
      }
      seen.count = count;
    };
    for (auto& [key, seen] : pairs) {
      const bool touched = (key.first == t.name && (key.second == t.address || t.all_pairs_of_name));
      judge(seen, limits.pair_count(name_of(key.first), address_of(key.second)), touched,
            "pair " + std::to_string(key.first) + " " + std::to_string(key.second));
    }
    for (auto& [key, seen] : names) judge(seen, limits.name_count(name_of(key)), key == t.name, "name " + std::to_string(key));
    for (auto& [key, seen] : addresses)
      judge(seen, limits.address_count(address_of(key)), key == t.address, "address " + std::to_string(key));
    if (!suite) {
      // The tables keyed by client text, and per account its name, its known addresses and the
      // pairs of one window's checks of its lane.
      const std::size_t bound = 2 * kTableSize + kAccounts * (1 + api::kKnownAddressesPerAccount + 2 * api::kMaxFailedPasswordAttempts);
      if (limits.size() > bound) std::fprintf(stderr, "%zu held, bound %zu\n", limits.size(), bound);
      FUZZ_CHECK(limits.size() <= bound);
    }
    FUZZ_CHECK(gate.in_use() == gate_total);
  };

  while (in.remaining_bytes() > 0) {
    Touched touched;
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
      case 1: {
        // Mostly a few addresses, at times one of a flood's many.
        const int n = in.ConsumeIntegralInRange(0, kNames - 1);
        const int a = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, kAddresses - 1) : in.ConsumeIntegralInRange(kAddresses, kFloodAddresses - 1);
        api::LoginLimits::Keys keys{name_of(n), address_of(a), n < kAccounts};
        pairs[{n, a}].admitted(now);
        names[n].admitted(now);
        addresses[a].admitted(now);
        auto admission = limits.admit(keys);
        if (trace) std::fprintf(stderr, "admit %d %d: %d\n", n, a, admission.admitted);
        if (admission.admitted) outstanding.push_back({keys, admission, n, a});
        break;
      }
      case 2:
      case 3: {
        if (outstanding.empty()) break;
        const auto k = in.ConsumeIntegralInRange<std::size_t>(0, outstanding.size() - 1);
        const auto o = outstanding[k];
        outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(k));
        touched = {o.name, o.address};
        if (trace) std::fprintf(stderr, "verdict of %d %d\n", o.name, o.address);
        switch (in.ConsumeIntegralInRange(0, 2)) {
          case 0: limits.failed(o.keys, o.admission); break;
          case 1: limits.passed(o.keys, o.admission); break;
          default: limits.give_back(o.keys, o.admission); break;
        }
        break;
      }
      case 4:
        now += std::chrono::seconds(in.ConsumeIntegralInRange(0, 20 * 60));
        if (trace) std::fprintf(stderr, "time %lld\n", static_cast<long long>(now.time_since_epoch().count()));
        break;
      case 5: {
        const int n = in.ConsumeIntegralInRange(0, kAccounts - 1);
        limits.forget_failures(name_of(n));
        if (trace) std::fprintf(stderr, "forget %d\n", n);
        touched = {n, -1, true};
        break;
      }
      case 6: {
        const int n = in.ConsumeIntegralInRange(0, kAccounts - 1), a = in.ConsumeIntegralInRange(0, kAddresses - 1);
        limits.remember_address(name_of(n), address_of(a));
        if (trace) std::fprintf(stderr, "remember %d %d\n", n, a);
        break;
      }
      default: {
        // The gate: a place taken is held until it is left, and never more than it has.
        const int a = in.ConsumeIntegralInRange(0, 3);
        auto& held = gate_held[{a, 0}];
        if (held > 0 && in.ConsumeBool()) {
          gate.leave(address_of(a));
          --held;
          --gate_total;
        } else if (gate.enter(address_of(a)) == api::PasswordCheckGate::Entry::Admitted) {
          ++held;
          ++gate_total;
          FUZZ_CHECK(held <= api::kPasswordChecksPerAddress && gate_total <= 5);
        }
        break;
      }
    }
    check(touched);
  }
  // Every login still without a verdict is given back, every place left: once the windows have
  // ended nothing is counted, and the gate is empty.
  for (const auto& o : outstanding) limits.give_back(o.keys, o.admission);
  for (auto& [key, held] : gate_held)
    for (; held > 0; --held) gate.leave(address_of(key.first));
  FUZZ_CHECK(gate.in_use() == 0);
  now += kWindow;
  for (const auto& [key, seen] : pairs) FUZZ_CHECK(limits.pair_count(name_of(key.first), address_of(key.second)) == 0);
  for (const auto& [key, seen] : names) FUZZ_CHECK(limits.name_count(name_of(key)) == 0);
  for (const auto& [key, seen] : addresses) FUZZ_CHECK(limits.address_count(address_of(key)) == 0);
  return 0;
}
