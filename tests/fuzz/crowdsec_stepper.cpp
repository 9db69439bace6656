// The CrowdSec page stepper against a model of the local API (tests/support/crowdsec_model.hpp):
// pages of 100 newest created first, windows of start times, the start shown to the microsecond
// (or not at all), the filters taken afresh per page, the local API's service time per request,
// per alert held and per alert answered as crowdsec 1.4.6 showed it, alerts arriving, bans ending
// and alerts deleted between pages, a varying delay on the way and a clock up to a day apart from
// ours, all on a simulated clock. The input makes clusters of alerts (how many, up to 120,000 in
// all; how far apart, from 0.2 ms to days; the gap before them; whether they show their start;
// whether they started in the order they were created; whether they were posted in bulk, created
// 20 us apart; or one of them spread, its gaps evenly on a log scale) and the local API's
// behaviour. Properties:
// the requests stay within the bound the stepper states for the alerts it read; the stepper counts
// what was read; nothing read was never stored; no request could page on for ever; a read that
// ends well holds every alert active throughout it; and a read fails only where the stepper's rule
// for failing allows it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>

#include "../support/crowdsec_model.hpp"
#include "fuzz.hpp"

using namespace quorindale;
using std::chrono::microseconds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The first ten bytes (taken from the front, so that what follows decodes as it did before
  // they were added: the inputs kept from before carry ten zero bytes in front).
  const auto head = in.ConsumeBytes<std::uint8_t>(10);
  const auto head_at = [&](std::size_t i) -> std::uint64_t { return i < head.size() ? head[i] : 0; };
  // Most lists small, some up to the whole 120,000: each cluster as drawn for one input in 256,
  // half or a quarter of it for one in 256 each, an 8th to a 512th of it for the rest.
  const auto shrink = static_cast<int>(head_at(0));
  // One cluster spread (1 to 12; 0: none): its gaps evenly on a log scale from 0.2 ms to its
  // spacing, pockets of bans a fraction of a millisecond apart between gaps of up to days.
  const auto spread = static_cast<std::size_t>(head_at(1) % 13);
  std::uint64_t draw = 0;
  for (std::size_t i = 2; i < 10; ++i) draw = draw << 8 | head_at(i);
  const Timestamp start{std::chrono::hours(24 * 365 * 50)};
  // Most clocks a little apart; some up to a day.
  const std::int64_t skew_us = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-10000000, 10000000)
                                                : in.ConsumeIntegralInRange<std::int64_t>(-86400000000, 86400000000);
  const int jitter_ms = in.ConsumeIntegralInRange(0, 50);
  const int delay_ms = in.ConsumeIntegralInRange(0, 200);
  const int arrivals = in.ConsumeIntegralInRange(0, 6), endings = in.ConsumeIntegralInRange(0, 3);
  const int deletions = in.ConsumeIntegralInRange(0, 2);
  const bool shuffled = in.ConsumeBool();
  const int kind = in.ConsumeIntegralInRange(0, 2);  // 0: active bans; 1: stops early; 2: recent
  struct Cluster {
    std::size_t count;
    microseconds apart, gap;
    int untimed_every;
    bool bulk;
  };
  std::vector<Cluster> clusters;
  std::size_t drawn = 0;
  for (int c = 0; c < 12 && in.remaining_bytes() > 0 && drawn < 120000; ++c) {
    const auto count = std::min<std::size_t>(in.ConsumeIntegralInRange<std::size_t>(1, 40000), 120000 - drawn);
    // From 0.2 ms to three days apart, evenly on a log scale.
    const double exponent = in.ConsumeFloatingPointInRange<double>(std::log(200.0), std::log(2.6e11));
    // (At most ten years for a cluster: the local API reads no duration past 228 years.)
    const auto apart = std::min(microseconds(static_cast<std::int64_t>(std::exp(exponent))),
                                microseconds(std::chrono::hours(24 * 3650)) / static_cast<std::int64_t>(count));
    const auto gap = std::chrono::seconds(in.ConsumeIntegralInRange(0, 200000));
    // 50: all of them started at one instant (a burst an agent posted at once), each showing it.
    const int untimed_every = in.ConsumeIntegralInRange(0, 50);
    // Or posted in bulk: created 20 us apart as the local API stores them, whenever they started.
    const bool bulk = in.ConsumeBool();
    clusters.push_back({count, apart, gap, untimed_every, bulk});
    drawn += count;
  }
  // The recent alerts: all held that started within the floor of the local API's clock.
  const std::optional<microseconds> floor =
      kind == 2 ? std::optional<microseconds>(std::chrono::hours(in.ConsumeIntegralInRange(1, 24 * 7))) : std::nullopt;

  std::vector<test::LapiModel::Stored> stored;
  std::int64_t id = 1;
  microseconds back{0};
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    const Cluster& k = clusters[c];
    const int shift = shrink < 3 ? shrink : 3 + (shrink - 3) % 7;
    const std::size_t count = std::max<std::size_t>(k.count >> shift, 1);
    const bool at_once = k.untimed_every == 50;
    back += k.gap;
    auto part = c + 1 == spread ? test::log_spread_alerts(start, count, microseconds(200), std::max(k.apart, microseconds(200)),
                                                          draw, id, back)
                                : test::spread_alerts(start, count, k.apart, id, back, shuffled);
    if (at_once)
      for (auto& a : part) a.start = part.front().start;
    if (k.bulk) {
      for (std::size_t i = 0; i < part.size(); ++i) part[i].created = part.front().created - microseconds(20) * static_cast<std::int64_t>(i);
    }
    for (std::size_t i = 0; k.untimed_every > 0 && !at_once && i < part.size(); i += static_cast<std::size_t>(k.untimed_every))
      part[i].untimed = true;
    back += k.apart * static_cast<std::int64_t>(count);
    id += static_cast<std::int64_t>(count);
    stored.insert(stored.end(), part.begin(), part.end());
  }
  test::LapiModel lapi(stored);
  lapi.arrivals = arrivals;
  lapi.endings = endings;
  lapi.deletions = deletions;
  test::SimulatedRead read{start, std::chrono::milliseconds(delay_ms), std::chrono::milliseconds(jitter_ms),
                           microseconds(skew_us)};
  std::vector<std::int64_t> at_start;
  if (kind == 2) {
    // All held that started within the floor as long before the end of the read as before its
    // start (what started earlier may have passed it).
    read.floor = floor;
  } else {
    at_start = lapi.active();
  }
  if (kind == 1) read.enough = 500;
  auto r = read.run(lapi);
  if (kind == 2) {
    const Timestamp end_lapi = read.now + microseconds(skew_us);
    for (const auto& s : lapi.stored)
      if (!s.deleted && s.id < static_cast<std::int64_t>(stored.size()) + 1 && s.start >= end_lapi - *read.floor)
        at_start.push_back(s.id);
  }

  const auto fault = test::model_read_fault(lapi, at_start, r, read.enough);
  if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
  FUZZ_CHECK(fault.empty());
  if (r.failure) {
    // The read may fail only where the stepper's rule says so (crowdsec::read_may_fail): elsewhere a
    // failed read is a finding.
    std::vector<crowdsec::ListedAlert> listed;
    for (const auto& s : stored) listed.push_back({s.start, s.created, !s.untimed});
    const bool may_fail = crowdsec::read_may_fail(std::move(listed), start + microseconds(skew_us),
                                                  std::chrono::milliseconds(jitter_ms),
                                                  read.service.per_answered * static_cast<std::int64_t>(crowdsec::kLapiPage));
    if (!may_fail) {
      std::fprintf(stderr, "%s (jitter %d ms, %zu alerts, %zu requests)\n", r.failure->c_str(), jitter_ms, r.alerts,
                   r.requests);
    }
    FUZZ_CHECK(r.failure->rfind("no window follows on", 0) == 0 || r.failure->rfind("more than 99 alerts", 0) == 0 ||
               r.failure->find("readable start_at") != std::string::npos);
    FUZZ_CHECK(may_fail);
  }
  return 0;
}
