// The pool's shares, driven as the pool drives them: no principal past its share, the reserve kept for newcomers, a freed place handed on at once, every place taken given back.
// The input is a pool size and a sequence of takes by 6 principals and the engines (a take
// that finds no place waits in line), give-backs of held places, each followed by handing the
// freed place on until nobody in line may take one, and cancelled waits. After each step the
// rules of the shares are checked from the outside: the places held add up, no principal but
// the engines holds more than its share, nobody in line could take a free place, and a principal
// holding nothing waits only while every place is in use. At the end everything is given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "db/shares.hpp"
#include "fuzz.hpp"

using namespace quorindale;

namespace {

std::string principal_of(int i) { return i == 0 ? std::string() : "user" + std::to_string(i); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  db::detail::Shares<int> shares(in.ConsumeIntegralInRange<std::size_t>(0, 40));
  std::map<std::string, std::size_t> held;            // places each principal holds
  std::map<int, std::string> waiting;                 // ticket -> principal
  int next_ticket = 0;

  auto hand_on = [&] {
    int ticket = 0;
    std::string principal;
    while (shares.serve_next(ticket, principal)) {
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
      if (!p.empty()) FUZZ_CHECK(n <= shares.share());
    }
    FUZZ_CHECK(shares.in_use() == total);
    FUZZ_CHECK(total <= shares.capacity());
    FUZZ_CHECK(shares.waiting() == waiting.size());
    const std::size_t free_places = shares.capacity() - total;
    for (const auto& [ticket, p] : waiting) {
      const std::size_t h = held[p];
      const bool may = free_places > 0 && (p.empty() || h < shares.share()) && (h == 0 || free_places > shares.reserve());
      FUZZ_CHECK(!may);  // a place it may take was left free
      if (h == 0) FUZZ_CHECK(free_places == 0);
    }
    std::size_t present = 0;
    for (const auto& [p, n] : held) present += !p.empty() && n > 0;
    for (const auto& [ticket, p] : waiting) present += !p.empty() && held[p] == 0;
    FUZZ_CHECK(shares.principals() <= present + waiting.size());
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
