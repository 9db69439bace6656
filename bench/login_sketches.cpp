// The login counts' sketches driven in-process at a flood's rate, on a simulated clock: every
// simulated second `rate` failed logins, each of a fresh name from a fresh address; and once a
// second an innocent pair (a fresh name at a fresh address) that fails 1 to 3 times, then tries
// again. Prints how often that try was refused (by its pair's count or its address's) or found its
// name past its threshold (its checks from new addresses then pass through the name's lane, one a
// second), over the whole run and over its last five minutes, for the sketch widths given.
//   login_sketches [RATE] [MINUTES] [LOG2 PAIR COLUMNS] [LOG2 ADDRESS COLUMNS] [LOG2 NAME COLUMNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/guards.hpp"

using namespace quorindale;

int main(int argc, char** argv) {
  const long rate = argc > 1 ? std::atol(argv[1]) : 10000;
  const long minutes = argc > 2 ? std::atol(argv[2]) : 15;
  api::LoginCountSizes sizes;
  if (argc > 3) sizes.pair_columns = std::size_t{1} << std::atoi(argv[3]);
  if (argc > 4) sizes.address_columns = std::size_t{1} << std::atoi(argv[4]);
  if (argc > 5) sizes.name_columns = std::size_t{1} << std::atoi(argv[5]);
  const Timestamp start = std::chrono::floor<std::chrono::minutes>(now_utc());
  Timestamp now = start;
  api::LoginLimits limits([&] { return now; }, sizes);
  std::printf("flood: %ld failed logins a second for %ld minutes (fresh names, fresh addresses); sketches of %zu pair, "
              "%zu address, %zu name columns: %zu bytes\n",
              rate, minutes, sizes.pair_columns, sizes.address_columns, sizes.name_columns,
              api::LoginLimits::fixed_bytes(sizes));
  struct Tally {
    long innocents = 0, pair_refused = 0, address_refused = 0, name_laned = 0, flood_refused = 0, flood = 0;
  } all, last;
  long next = 0;
  const long seconds = minutes * 60;
  const auto wall = std::chrono::steady_clock::now();
  for (long s = 0; s < seconds; ++s) {
    Tally& late = s >= seconds - 5 * 60 ? last : all;  // the last five minutes are also tallied apart
    for (long i = 0; i < rate; ++i, ++next) {
      now = start + std::chrono::seconds(s) + std::chrono::microseconds(i * 1'000'000 / rate);
      const std::string n = std::to_string(next);
      api::LoginLimits::Keys keys{api::password_key("flood-" + n), "f" + n};
      auto admitted = limits.admit(keys);
      ++all.flood;
      if (&late == &last) ++last.flood;
      if (!admitted.admitted) {
        ++all.flood_refused;
        if (&late == &last) ++last.flood_refused;
        continue;
      }
      limits.failed(keys, admitted);
    }
    // The innocent of this second.
    const std::string n = std::to_string(s);
    api::LoginLimits::Keys keys{api::password_key("innocent-" + n), "i" + n};
    const int mistakes = 1 + static_cast<int>(s % 3);
    for (int m = 0; m < mistakes; ++m) {
      auto admitted = limits.admit(keys);
      if (admitted.admitted) limits.failed(keys, admitted);
    }
    const bool pair_or_address = limits.refusal(keys.name, keys.address).has_value();
    const bool address = limits.address_count(keys.address) >= api::kMaxFailedLoginsPerAddress;
    auto again = limits.admit(keys);
    const bool laned = again.admitted && again.name_counted && again.name_count > api::kMaxFailedPasswordAttempts;
    if (again.admitted) limits.failed(keys, again);
    for (Tally* t : {&all, &last}) {
      if (t == &last && &late != &last) continue;
      ++t->innocents;
      t->address_refused += address;
      t->pair_refused += (pair_or_address || !again.admitted) && !address;
      t->name_laned += laned;
    }
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  for (const auto& [what, t] : {std::pair<const char*, const Tally&>{"whole run", all}, {"last 5 minutes", last}}) {
    std::printf("%s: %ld innocent pairs with 1 to 3 failures: %ld refused by the pair's count, %ld by the address's, "
                "%ld found their name past its threshold; flood logins refused: %ld of %ld\n",
                what, t.innocents, t.pair_refused, t.address_refused, t.name_laned, t.flood_refused, t.flood);
  }
  std::printf("simulated %ld s in %.1f s\n", seconds, took);
}
