// The scheduler of the shared places, driven as its owners drive it (tests/support/fair_queue_model.hpp):
// the input is the places, the caps and parts, and a sequence of arrivals (single tasks and bursts,
// each with its patience and how long it holds its place, 0 for a holder that fails at once),
// cancellations, give-backs and passing time, with room made or not, and work that stalls at once or
// after a while. After each step the model
// checks the rules, the bound of the order, the making of room and the deadlines; at the end
// everything is given back.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.hpp"
#include "support/fair_queue_model.hpp"

using namespace quorindale;
using std::chrono::milliseconds;

namespace {
void check(const fair_queue_model::Model& m) {
  if (!m.violation().empty()) fuzz::violated(m.violation().c_str(), __FILE__, __LINE__);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FairLimits limits;
  limits.capacity = in.ConsumeIntegralInRange<std::size_t>(1, 40);
  limits.principal_cap = in.ConsumeIntegralInRange<std::size_t>(1, limits.capacity);
  limits.engines_cap = in.ConsumeIntegralInRange<std::size_t>(1, limits.capacity);
  limits.addresses_cap = in.ConsumeIntegralInRange<std::size_t>(1, limits.capacity);
  // The standing of none, a few, or every principal remembered; a stall kept for no time, a
  // while, or a request's whole time.
  limits.remembered = in.PickValueInArray<std::size_t>({0, 1, 8, 100, 20'000});
  limits.stalled_for = milliseconds(in.PickValueInArray({0, 100, 10'000}));
  const auto principals = in.ConsumeIntegralInRange<std::uint32_t>(1, 3000);
  // Room made or not; when made, after 1 to 200 ms of standing still, the cut work ending 0 to 50 ms later.
  const milliseconds room_after(in.ConsumeBool() ? in.ConsumeIntegralInRange(1, 200) : 0);
  const milliseconds cut_latency(in.ConsumeIntegralInRange(0, 50));
  // A holder's work counts as stalled at once, or once it has held its place 1 to 500 ms.
  const milliseconds stall_after(in.ConsumeBool() ? in.ConsumeIntegralInRange(1, 500) : 0);
  fair_queue_model::Model m(limits, room_after, cut_latency, stall_after);
  while (in.remaining_bytes() > 0 && m.violation().empty()) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        const auto who = in.ConsumeIntegralInRange<std::uint32_t>(0, principals - 1);
        const auto count = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(1, 200) : 1;
        const milliseconds patience(in.ConsumeIntegralInRange(0, 10'000));
        const milliseconds hold(in.ConsumeIntegralInRange(0, 12'000));
        m.arrive(who, count, patience, hold, in.ConsumeBool());
        break;
      }
      case 1: m.cancel(in.ConsumeIntegral<std::uint16_t>()); break;
      case 2: m.release(in.ConsumeIntegral<std::uint16_t>()); break;
      case 3: m.went(in.ConsumeIntegralInRange<std::uint32_t>(0, principals - 1)); break;
      default: m.advance(milliseconds(in.ConsumeIntegralInRange(0, 3'000))); break;
    }
  }
  check(m);
  m.advance(milliseconds(30'000));
  check(m);
  FUZZ_CHECK(m.waiting() == 0);
  m.finish();
  check(m);
  return 0;
}
