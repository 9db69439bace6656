// The login counts, driven in-process by generated logins: no count of a key falls below what the
// key did in its window, memory stays within its bound, every place taken is given back.
// The input is a sequence of events on one LoginLimits of small sketches (so that a few thousand
// keys share their counters) and a simulated clock: logins of 8 names (4 of them accounts) from
// 24 addresses and a flood's 1,000, their verdicts (failed, passed, none) in any order, the clock
// moving on, failures forgotten, addresses remembered; and places taken and left at the
// password-check gate. After every event each key seen so far is compared with what it did: its
// failures in the last window since its pair was last cleared (a right password, a remembered
// address) or its name's failures forgotten, and its logins still without a verdict. A sketch may
// count more than that, never less (up to the counters' top).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include "auth/guards.hpp"
#include "fuzz.hpp"

using namespace quorindale;

namespace {

constexpr int kNames = 8, kAccounts = 4, kAddresses = 24, kFloodAddresses = 1000;
const auto kWindow = api::kFailedAttemptWindow;
const api::LoginCountSizes kSizes{.pair_columns = 64, .address_columns = 64, .name_columns = 64,
                                  .in_flight_columns = 16, .seed = "fuzz"};

std::string name_of(int i) { return "name" + std::to_string(i); }
std::string address_of(int i) { return "192.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

struct Outstanding {
  api::LoginLimits::Keys keys;
  api::LoginLimits::Admission admission;
  int name = 0, address = 0;
  int resets = 0;  // of the name when admitted: a login counted before a reset is the reset's
};

// What a key did: its failures (when each was counted) and its logins awaiting a verdict.
struct Truth {
  std::deque<Timestamp> failures;
  std::int64_t in_flight = 0;
  std::int64_t at(Timestamp now) {
    while (!failures.empty() && now - failures.front() >= kWindow) failures.pop_front();
    return static_cast<std::int64_t>(failures.size()) + in_flight;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool trace = std::getenv("QUORINDALE_FUZZ_TRACE") != nullptr;  // prints the events
  FuzzedDataProvider in(data, size);
  Timestamp now{std::chrono::hours(24 * 365 * 50)};
  api::LoginLimits limits([&] { return now; }, kSizes);
  api::PasswordCheckGate gate(5);
  std::map<std::pair<int, int>, std::size_t> gate_held;  // (address, known for its name) -> places held
  std::size_t gate_total = 0;
  std::vector<Outstanding> outstanding;
  std::map<std::pair<int, int>, Truth> pairs;
  std::map<int, Truth> names, addresses;
  std::map<int, int> resets;
  std::map<int, std::set<int>> logged_in;  // names -> the addresses a right password came from

  auto check = [&] {
    const auto judge = [&](Truth& truth, std::int64_t count, std::int64_t top, const char* what, int a, int b) {
      const std::int64_t did = std::min(truth.at(now), top);
      if (count < did) {
        std::fprintf(stderr, "%s %d %d: counted %lld, did %lld\n", what, a, b, static_cast<long long>(count),
                     static_cast<long long>(did));
        FUZZ_CHECK(!"a count fell below what its key did in its window");
      }
    };
    for (auto& [key, truth] : pairs) {
      judge(truth, limits.pair_count(name_of(key.first), address_of(key.second)), 15, "pair", key.first, key.second);
    }
    for (auto& [key, truth] : names) judge(truth, limits.name_count(name_of(key)), 15, "name", key, 0);
    for (auto& [key, truth] : addresses) judge(truth, limits.address_count(address_of(key)), 255, "address", key, 0);
    // The sketches, and per account that logged in its state.
    FUZZ_CHECK(limits.accounts() <= kAccounts);
    FUZZ_CHECK(limits.memory_bytes() <=
               api::LoginLimits::fixed_bytes(kSizes) + limits.accounts() * api::LoginLimits::kBytesPerAccount);
    std::size_t held_in_all = 0;
    for (const auto& [key, held] : gate_held) held_in_all += held;
    FUZZ_CHECK(gate.in_use() == held_in_all);
  };
  const auto clear_pair = [&](int n, int a) { pairs[{n, a}].failures.clear(); };

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
      case 1: {
        // Mostly a few addresses, at times one of a flood's many.
        const int n = in.ConsumeIntegralInRange(0, kNames - 1);
        const int a = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, kAddresses - 1) : in.ConsumeIntegralInRange(kAddresses, kFloodAddresses - 1);
        api::LoginLimits::Keys keys{name_of(n), address_of(a)};
        auto admission = limits.admit(keys);
        if (trace) std::fprintf(stderr, "admit %d %d: %d\n", n, a, admission.admitted);
        if (!admission.admitted) break;
        outstanding.push_back({keys, admission, n, a, resets[n]});
        ++pairs[{n, a}].in_flight;
        ++addresses[a].in_flight;
        if (admission.name_counted) ++names[n].in_flight;
        break;
      }
      case 2:
      case 3: {
        if (outstanding.empty()) break;
        const auto k = in.ConsumeIntegralInRange<std::size_t>(0, outstanding.size() - 1);
        const auto o = outstanding[k];
        outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(k));
        const bool current = o.resets == resets[o.name];
        --pairs[{o.name, o.address}].in_flight;
        --addresses[o.address].in_flight;
        if (o.admission.name_counted) --names[o.name].in_flight;
        if (trace) std::fprintf(stderr, "verdict of %d %d\n", o.name, o.address);
        // Only an account's name can have a right password.
        int verdict = in.ConsumeIntegralInRange(0, 2);
        if (verdict == 1 && o.name >= kAccounts) verdict = 0;
        switch (verdict) {
          case 0:
            limits.failed(o.keys, o.admission);
            addresses[o.address].failures.push_back(now);
            if (current) pairs[{o.name, o.address}].failures.push_back(now);
            if (current && o.admission.name_counted) names[o.name].failures.push_back(now);
            break;
          case 1:
            limits.passed(o.keys, o.admission);
            clear_pair(o.name, o.address);
            break;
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
        ++resets[n];
        names[n] = Truth{};
        for (auto& [key, truth] : pairs) {
          if (key.first == n) truth = Truth{};
        }
        // What is still in flight was counted before the reset: the reset's.
        break;
      }
      case 6: {
        const int n = in.ConsumeIntegralInRange(0, kAccounts - 1), a = in.ConsumeIntegralInRange(0, kAddresses - 1);
        limits.remember_address(name_of(n), address_of(a));
        if (trace) std::fprintf(stderr, "remember %d %d\n", n, a);
        clear_pair(n, a);
        break;
      }
      default: {
        // The gate: a place taken is held until it is left, and never more than it has; a login
        // from an address known for its name (`usual`) is bounded per address alone.
        const int a = in.ConsumeIntegralInRange(0, 3);
        const int usual = in.ConsumeBool() ? 1 : 0;
        auto& held = gate_held[{a, usual}];
        if (held > 0 && in.ConsumeBool()) {
          gate.leave(address_of(a), usual == 1);
          --held;
          if (!usual) --gate_total;
        } else {
          const std::size_t at_address = gate_held[{a, 0}] + gate_held[{a, 1}];
          const bool room = at_address < api::kPasswordChecksPerAddress && (usual || gate_total < 5);
          const bool admitted = gate.enter(address_of(a), usual == 1) == api::PasswordCheckGate::Entry::Admitted;
          FUZZ_CHECK(admitted == room);
          if (admitted) {
            ++held;
            if (!usual) ++gate_total;
          }
        }
        break;
      }
    }
    check();
  }
  // Every login still without a verdict is given back, every place left: once the windows have
  // ended nothing is counted (a minute's failures are kept until the window has passed the
  // minute's end), and the gate is empty.
  for (const auto& o : outstanding) limits.give_back(o.keys, o.admission);
  for (auto& [key, held] : gate_held)
    for (; held > 0; --held) gate.leave(address_of(key.first), key.second == 1);
  FUZZ_CHECK(gate.in_use() == 0);
  now += api::kSketchSlice * api::kSketchSlices;
  for (const auto& [key, seen] : pairs) FUZZ_CHECK(limits.pair_count(name_of(key.first), address_of(key.second)) == 0);
  for (const auto& [key, seen] : names) FUZZ_CHECK(limits.name_count(name_of(key)) == 0);
  for (const auto& [key, seen] : addresses) FUZZ_CHECK(limits.address_count(address_of(key)) == 0);
  return 0;
}
