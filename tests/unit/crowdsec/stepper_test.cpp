// The page stepper over the model of the local API, on reads whose pages once brought only a few
// new alerts each until the read spent its bound: a clock far behind ours with a page that
// straddles a gap of days, and a long run of alerts without a creation time between sparse
// clusters. Each now ends well, with most of each page new and far fewer requests than the bound.
#include <gtest/gtest.h>

#include "support/crowdsec_model.hpp"

using namespace quorindale;
using namespace quorindale::test;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const Timestamp kStart{std::chrono::hours(24 * 365 * 50)};

struct Cluster {
  std::size_t count;
  microseconds apart;
  seconds gap;        // before its newest, after the cluster before it (newer)
  int untimed_every;  // 0: every alert shows its creation
};

// Clusters laid out newest first, one after the other back in time, numbered oldest first.
std::vector<LapiModel::Stored> clusters(const std::vector<Cluster>& cs, bool shuffled) {
  std::vector<LapiModel::Stored> out;
  std::int64_t id = 1;
  microseconds back{0};
  for (const auto& c : cs) {
    back += c.gap;
    auto part = spread_alerts(kStart, c.count, c.apart, id, back, shuffled);
    for (std::size_t i = 0; c.untimed_every > 0 && i < part.size(); i += static_cast<std::size_t>(c.untimed_every))
      part[i].untimed = true;
    back += c.apart * static_cast<std::int64_t>(c.count);
    id += static_cast<std::int64_t>(c.count);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace

TEST(CrowdSecStepper, SparseClustersAcrossGapsAndUntimedRunsEndWellWithFullPages) {
  struct Case {
    const char* name;
    std::vector<Cluster> clusters;
    bool shuffled;
    milliseconds skew, jitter, delay;
    int arrivals, endings;
    std::size_t enough;
    std::size_t most_requests, least_alerts_per_page;
  } cases[] = {
      // Its clock 10 s behind ours: a guess a second above the oldest alert read falls below it, and
      // the page that finds it again straddles 135,000 s between two clusters. That distance is no
      // measure of the clock: taken for one, it put every later guess on the last cut (nothing new)
      // and each page brought one or two alerts for three requests.
      {"a clock 10 s behind, a page across a gap of days",
       {{136, microseconds(1503), seconds(111597), 0},
        {1, {}, seconds(135348), 0},
        {192, microseconds(2671872), seconds(66), 36},
        {264, microseconds(3059427), seconds(30671), 0}},
       true, milliseconds(-10000), {}, {}, 0, 0, 500, 40, 60},
      // 420 alerts 2.9 s apart, none showing its creation, between clusters hours apart: past the
      // first page of them no time read moves, and the cuts stepped 7 s (the span of the last
      // timed page) for two or three alerts a page.
      {"a run of 420 alerts without a creation time",
       {{1, {}, seconds(0), 0},
        {192, microseconds(2671916), seconds(20562), 7},
        {420, microseconds(2870193), seconds(9871), 1},
        {519, microseconds(2018101), seconds(11382), 24},
        {58, microseconds(1149), seconds(37357), 48},
        {599, microseconds(3191316), seconds(168072), 11},
        {570, microseconds(3550150), seconds(59198), 14},
        {577, microseconds(2018101), seconds(11382), 24},
        {58, microseconds(2305857), seconds(76189), 11},
        {215, microseconds(1149), seconds(37357), 48}},
       false, milliseconds(9336), milliseconds(39), milliseconds(15), 1, 1,
       std::numeric_limits<std::size_t>::max(), 160, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LapiModel lapi(clusters(c.clusters, c.shuffled));
    lapi.arrivals = c.arrivals;
    lapi.endings = c.endings;
    const auto at_start = lapi.active();
    SimulatedRead read{kStart, c.delay, c.jitter, c.skew};
    read.enough = c.enough;
    const auto r = read.run(lapi);
    ASSERT_FALSE(r.failure) << *r.failure << " (" << r.alerts << " alerts in " << r.stepper.pages() << " pages)";
    EXPECT_EQ(model_read_fault(lapi, at_start, r, c.enough), "");
    EXPECT_LE(r.requests, c.most_requests);
    // Bans end during the second read: the fault check above holds it to every alert active
    // throughout, and the bounded read must have stopped only once it had enough.
    if (c.enough != std::numeric_limits<std::size_t>::max()) EXPECT_GE(r.alerts, c.enough);
    EXPECT_GE(r.alerts, c.least_alerts_per_page * r.stepper.pages()) << r.stepper.pages() << " pages";
  }
}

// A local API that does not keep to `limit` (every page the same 5,000 alerts) is known by its
// first page past the limit: the read fails at once, not after its bound of requests.
TEST(CrowdSecStepper, ALocalApiThatIgnoresTheLimitFailsTheReadAtItsFirstPage) {
  crowdsec::PageStepper stepper;
  const auto cuts = stepper.next(kStart);
  ASSERT_EQ(cuts.size(), 1U);
  crowdsec::PageEntries page;
  for (std::int64_t i = 0; i < 5000; ++i) page.push_back({5000 - i, kStart - seconds(i)});
  EXPECT_EQ(stepper.take({page}), std::vector<bool>{false});
  ASSERT_TRUE(stepper.failure());
  EXPECT_EQ(*stepper.failure(), "the local API answered 5000 alerts for a page of 100: it does not keep to the limit asked for");
  EXPECT_TRUE(stepper.next(kStart).empty());
  EXPECT_EQ(stepper.requests(), 1U);
  // A full page is no such sign.
  crowdsec::PageStepper other;
  (void)other.next(kStart);
  page.resize(crowdsec::kLapiPage);
  EXPECT_EQ(other.take({page}), std::vector<bool>{true});
  EXPECT_FALSE(other.failure());
}
