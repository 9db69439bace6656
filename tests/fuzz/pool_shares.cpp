// The pool's shares, driven as the pool drives them: no principal past its limit, a freed place handed at once to the longest waiting task that may take it, every place taken given back.
// The input is a pool size and a sequence of takes by 3 users, 3 addresses and the engines (a take
// that finds no place waits in line), give-backs of held places, each followed by handing the
// freed place on until nobody in line may take one, and cancelled waits. After each step the
// rules of the shares are checked from the outside: the places held add up, no principal holds
// more than its limit (the engines all but the reserve, the addresses together all but the
// reserve), no place stays free while a task that may take it waits (its principal below its
// limit, and for an address the addresses below theirs), and each place handed on goes to the task
// that has waited longest among those. At the end everything is given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <optional>

#include "db/shares.hpp"
#include "fuzz.hpp"

using namespace quorindale;

namespace {

std::string principal_of(int i) {
  if (i == 0) return std::string();
  return i <= 3 ? "user " + std::to_string(i) : std::string(principal::kAddressKeyPrefix) + "10.0.0." + std::to_string(i);
}
bool is_address(const std::string& p) { return p.rfind("address ", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  db::detail::Shares<int> shares(in.ConsumeIntegralInRange<std::size_t>(0, 40));
  std::map<std::string, std::size_t> held;            // places each principal holds
  std::map<int, std::string> waiting;                 // ticket -> principal
  int next_ticket = 0;

  const std::size_t addresses_limit = shares.capacity() > shares.reserve() ? shares.capacity() - shares.reserve() : 1;
  auto address_places = [&] {
    std::size_t n = 0;
    for (const auto& [p, k] : held) n += is_address(p) ? k : 0;
    return n;
  };
  // The task that has waited longest among those that may take a place (tickets are numbered in
  // the order they began to wait).
  auto first_eligible = [&]() -> std::optional<int> {
    const bool addresses_below = address_places() < addresses_limit;
    for (const auto& [ticket, p] : waiting)
      if (held[p] < shares.limit(p) && (addresses_below || !is_address(p))) return ticket;
    return std::nullopt;
  };
  auto hand_on = [&] {
    int ticket = 0;
    std::string principal;
    for (;;) {
      const auto expected = first_eligible();
      const bool free_place = shares.in_use() < shares.capacity();
      if (!shares.serve_next(ticket, principal)) {
        FUZZ_CHECK(!expected || !free_place);
        break;
      }
      FUZZ_CHECK(expected && *expected == ticket);
      FUZZ_CHECK(waiting.count(ticket) == 1 && waiting[ticket] == principal);
      waiting.erase(ticket);
      ++held[principal];
    }
  };
  auto check = [&] {
    std::size_t total = 0;
    for (const auto& [p, n] : held) {
      total += n;
      FUZZ_CHECK(shares.held(p) == n);
      FUZZ_CHECK(n <= shares.limit(p));
    }
    FUZZ_CHECK(shares.limit("") + shares.reserve() <= shares.capacity() || shares.capacity() == 1);
    FUZZ_CHECK(shares.in_use() == total);
    FUZZ_CHECK(address_places() <= addresses_limit && shares.anonymous_in_use() == address_places());
    FUZZ_CHECK(total <= shares.capacity());
    FUZZ_CHECK(shares.waiting() == waiting.size());
    // No place stays free while a task that may take one waits.
    if (total < shares.capacity()) FUZZ_CHECK(!first_eligible());
    std::size_t present = 0;
    std::map<std::string, bool> seen;
    for (const auto& [p, n] : held) seen[p] |= !p.empty() && n > 0;
    for (const auto& [ticket, p] : waiting) seen[p] |= !p.empty();
    for (const auto& [p, here] : seen) present += here;
    FUZZ_CHECK(shares.principals() == present);
  };

  while (in.remaining_bytes() > 0) {
    const std::string p = principal_of(in.ConsumeIntegralInRange(0, 6));
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        if (shares.try_take(p)) {
          ++held[p];
        } else {
          waiting[next_ticket] = p;
          shares.enqueue(p, next_ticket++);
        }
        break;
      case 1:
        if (held[p] == 0) break;
        shares.give_back(p);
        --held[p];
        hand_on();
        break;
      default: {
        if (waiting.empty()) break;
        auto it = waiting.begin();
        std::advance(it, in.ConsumeIntegralInRange<std::size_t>(0, waiting.size() - 1));
        FUZZ_CHECK(shares.unqueue(it->second, it->first));
        FUZZ_CHECK(!shares.unqueue(it->second, it->first));
        waiting.erase(it);
        hand_on();
        break;
      }
    }
    check();
  }
  // Every wait cancelled and every place given back leaves nothing held, waiting or remembered.
  for (const auto& [ticket, p] : waiting) FUZZ_CHECK(shares.unqueue(p, ticket));
  for (auto& [p, n] : held)
    for (; n > 0; --n) shares.give_back(p);
  FUZZ_CHECK(shares.in_use() == 0 && shares.waiting() == 0 && shares.principals() == 0);
  return 0;
}
