// The CrowdSec page stepper against a model of the local API (tests/support/crowdsec_model.hpp):
// pages of 100 newest first, creation shown to the second (or not at all), the filters taken
// afresh per page, alerts arriving and bans ending between pages, a varying delay on the way and a
// clock apart from ours, all on a simulated clock. The input makes clusters of alerts (how many,
// how far apart, the gap before them, whether they carry a creation time) and the local API's
// behaviour. Properties: the requests stay within the bound the stepper states for the alerts it
// read; the stepper counts what was read; nothing read was never stored; no request could page on
// for ever; a read that ends well holds every alert active throughout it; and a read fails only
// with the documented texts, and only where no cut can be sure to find the next page (see below):
// elsewhere a read that spends its bound is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "../support/crowdsec_model.hpp"
#include "fuzz.hpp"

using namespace quorindale;
using std::chrono::microseconds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Timestamp start{std::chrono::hours(24 * 365 * 50)};
  const int skew_ms = in.ConsumeIntegralInRange(-10000, 10000);
  const int jitter_ms = in.ConsumeIntegralInRange(0, 100);
  const int delay_ms = in.ConsumeIntegralInRange(0, 200);
  const int arrivals = in.ConsumeIntegralInRange(0, 6), endings = in.ConsumeIntegralInRange(0, 3);
  const bool shuffled = in.ConsumeBool();
  const bool bounded = in.ConsumeBool();  // a read that stops early, as the recent alerts' does
  std::vector<test::LapiModel::Stored> stored;
  std::int64_t id = 1;
  microseconds back{0};
  // At most 3,000 alerts, so that an input runs in well under a second.
  for (int c = 0; c < 12 && in.remaining_bytes() > 0 && stored.size() < 3000; ++c) {
    const auto count = in.ConsumeIntegralInRange<std::size_t>(1, 600);
    // From one instant to 4 s apart, most of it in the range where pages span less than the delay.
    const auto apart = microseconds(in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(0, 2000)
                                                     : in.ConsumeIntegralInRange<std::int64_t>(0, 4000000));
    const auto gap = std::chrono::seconds(in.ConsumeIntegralInRange(0, 200000));
    const int untimed_every = in.ConsumeIntegralInRange(0, 50);
    back += gap;
    auto part = test::spread_alerts(start, count, apart, id, back, shuffled);
    for (std::size_t i = 0; untimed_every > 0 && i < part.size(); i += static_cast<std::size_t>(untimed_every))
      part[i].untimed = true;
    back += apart * static_cast<std::int64_t>(count);
    id += static_cast<std::int64_t>(count);
    stored.insert(stored.end(), part.begin(), part.end());
  }
  test::LapiModel lapi(stored);
  lapi.arrivals = arrivals;
  lapi.endings = endings;
  const auto at_start = lapi.active();
  test::SimulatedRead read{start, std::chrono::milliseconds(delay_ms), std::chrono::milliseconds(jitter_ms),
                           std::chrono::milliseconds(skew_ms)};
  if (bounded) read.enough = 500;
  const auto r = read.run(lapi);

  const auto fault = test::model_read_fault(lapi, at_start, r, read.enough);
  if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
  FUZZ_CHECK(fault.empty());
  FUZZ_CHECK(r.stepper.pages() <= crowdsec::PageStepper::kMaxPages);
  if (r.failure) {
    // The read may fail only where no cut can be sure to find the next page: a page's worth of
    // alerts created closer together than the delay varies; a page's worth created after the local
    // API's clock at the start (its agents' clocks ran ahead), which only the newest page, asked for
    // with no cut, can show; or a page's worth in a row with no creation time, past which no time
    // read guides the cut.
    std::vector<test::LapiModel::Stored> by_creation = stored;
    std::sort(by_creation.begin(), by_creation.end(),
              [](const auto& a, const auto& b) { return std::pair(a.created, a.id) < std::pair(b.created, b.id); });
    const std::size_t page = crowdsec::kLapiPage;
    microseconds closest = std::chrono::hours(1);
    for (std::size_t i = 0; i + page - 1 < by_creation.size(); ++i)
      closest = std::min(closest, by_creation[i + page - 1].created - by_creation[i].created);
    const Timestamp lapi_start = start + std::chrono::milliseconds(skew_ms);
    const auto ahead = std::count_if(stored.begin(), stored.end(), [&](const auto& s) { return s.created > lapi_start; });
    std::size_t untimed_run = 0, longest_untimed_run = 0;
    for (const auto& s : by_creation) {
      untimed_run = s.untimed ? untimed_run + 1 : 0;
      longest_untimed_run = std::max(longest_untimed_run, untimed_run);
    }
    const bool blind = closest <= 2 * std::chrono::milliseconds(jitter_ms) || std::size_t(ahead) >= page ||
                       longest_untimed_run >= page;
    if (!blind) std::fprintf(stderr, "%s\n", r.failure->c_str());
    FUZZ_CHECK(r.failure->rfind("no page follows on", 0) == 0 ||
               (*r.failure == "no alert of the newest page has a readable created_at" && longest_untimed_run >= page));
    FUZZ_CHECK(blind);
  }
  return 0;
}
