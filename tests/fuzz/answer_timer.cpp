// A database connection's answer timer (db/connection.hpp), over one connection's waits for answers:
// a real libpq connection to a stand-in for the database (tests/support/answer_waits.hpp). Each wait
// is bounded by its time for answers or its silence limit, answered at a chosen moment or not,
// abandoned by its task or not, with the connection's threads kept busy now and then. Every wait
// ends by its bound (plus the machine's lateness, set below), no sooner; an answer that came before
// the bound counts; after the last wait the timer holds none and is set for none.
//
// The timer runs on the steady clock, so the times are real and kept small: bounds of 0.1 to
// 12.8 ms, and now and then a long one of 400 ms whose answer comes within 10 ms (so that the next
// short bound must move the timer sooner); an input runs in tens of milliseconds.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.hpp"
#include "support/answer_waits.hpp"

using namespace quorindale;
namespace waits = test::answer_waits;
using std::chrono::microseconds;

namespace {

// A tenth of a millisecond per step.
microseconds steps(int n) { return microseconds(100 * n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  waits::Options options;
  options.threads = in.ConsumeBool() ? 2 : 1;
  // Well above what a loaded machine delays a thread, well below the long bound: a wait left to
  // a timer set for another wait's later bound ends far past this.
  options.late = std::chrono::milliseconds(150);
  std::vector<waits::Wait> list;
  const int count = in.ConsumeIntegralInRange(1, 8);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    waits::Wait w;
    const bool long_bound = in.ConsumeIntegralInRange(0, 7) == 0;
    w.by_silence = in.ConsumeBool();
    if (long_bound) {
      w.bound = std::chrono::milliseconds(400);
      w.answer = steps(in.ConsumeIntegralInRange(0, 100));
    } else {
      w.bound = steps(in.ConsumeIntegralInRange(1, 128));
      // No answer, or one at any moment up to a little past the bound.
      if (in.ConsumeBool()) w.answer = steps(in.ConsumeIntegralInRange(0, 128 + 20));
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) w.abandon = steps(in.ConsumeIntegralInRange(0, 140));
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
      w.busy_at = steps(in.ConsumeIntegralInRange(0, 140));
      w.busy_for = steps(in.ConsumeIntegralInRange(0, 200));
    }
    list.push_back(w);
  }
  const auto wrong = waits::run(list, options);
  if (!wrong.empty()) {
    std::string all = options.threads == 1 ? "one thread; waits:\n" : "two threads; waits:\n";
    for (const auto& w : list) all += "  " + waits::describe(w) + "\n";
    for (const auto& line : wrong) all += line + "\n";
    fuzz::violated(all.c_str(), __FILE__, __LINE__);
  }
  return 0;
}
