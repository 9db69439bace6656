// The page stepper over the model of the local API (support/crowdsec_model.hpp), on a simulated
// clock with the local API's measured service time: what a read costs on dense and sparse lists,
// and the reads it must refuse.
#include <cstdio>

#include <gtest/gtest.h>

#include "support/crowdsec_model.hpp"

using namespace quorindale;
using namespace quorindale::test;
using quorindale::crowdsec::PageStepper;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const Timestamp kStart{std::chrono::hours(24 * 365 * 50)};

struct Cluster {
  std::size_t count;
  microseconds apart;
  microseconds gap;   // before its newest, after the cluster before it (newer)
  int untimed_every;  // 0: every alert shows its start
  bool bulk = false;  // posted in bulk: created 20 us apart, the newest first, whenever they started
  bool as_created = false;  // started as created, in a list shuffled or not
};

// Clusters laid out newest first, one after the other back in time, numbered oldest first.
std::vector<LapiModel::Stored> clusters(const std::vector<Cluster>& cs, bool shuffled) {
  std::vector<LapiModel::Stored> out;
  std::int64_t id = 1;
  microseconds back{0};
  for (const auto& c : cs) {
    back += c.gap;
    auto part = spread_alerts(kStart, c.count, c.apart, id, back, shuffled && !c.as_created);
    for (std::size_t i = 0; c.untimed_every > 0 && i < part.size(); i += static_cast<std::size_t>(c.untimed_every))
      part[i].untimed = true;
    for (std::size_t i = 0; c.bulk && i < part.size(); ++i)
      part[i].created = part.front().created - microseconds(20) * static_cast<std::int64_t>(i);
    back += c.apart * static_cast<std::int64_t>(c.count);
    id += static_cast<std::int64_t>(c.count);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace

// The reads that once failed or cost far too much, and the sizes the sync must manage: bans 2 ms
// apart (a page of them spans 198 ms) with and without a distant, varying local API, 0.2 ms apart,
// days apart, a clock a day away, 120,000 of them; bans ending and alerts deleted while it reads.
// Each is exact, in about one request per page of 100 and a few more, and within the 300 s of the
// sync interval on the local API's measured service time.
TEST(CrowdSecStepper, DenseAndSparseListsCostAboutARequestPerPage) {
  struct Case {
    const char* name;
    std::vector<Cluster> clusters;
    bool shuffled;
    microseconds skew;
    milliseconds jitter, delay;
    int arrivals, endings, deletions;
    std::size_t most_requests;  // what this build needs, with a tenth to spare
  } cases[] = {
      {"10,000 bans 2 ms apart", {{10000, microseconds(2000), seconds(0), 0}}, false, {}, {}, {}, 0, 0, 0, 160},
      {"10,000 bans 2 ms apart, 100 ms away, 50 ms varying",
       {{10000, microseconds(2000), seconds(0), 0}}, false, {}, milliseconds(50), milliseconds(100), 0, 0, 0, 270},
      {"60,000 bans 2 ms apart, 100 ms away", {{60000, microseconds(2000), seconds(0), 0}}, false, {}, milliseconds(5),
       milliseconds(100), 0, 0, 0, 950},
      {"120,000 bans 2 ms apart", {{120000, microseconds(2000), seconds(0), 0}}, false, {}, milliseconds(2), {}, 0, 0, 0,
       1750},
      {"5,000 bans 0.2 ms apart", {{5000, microseconds(200), seconds(0), 0}}, false, {}, {}, {}, 0, 0, 0, 90},
      {"300 bans a day apart", {{300, microseconds(86400000000), seconds(0), 0}}, false, {}, milliseconds(10),
       milliseconds(50), 0, 0, 0, 25},
      {"a clock a day ahead", {{20000, microseconds(2000), seconds(0), 0}}, false, milliseconds(86400000), {}, {}, 0, 0, 0,
       340},
      {"a clock a day behind", {{20000, microseconds(2000), seconds(0), 0}}, false, milliseconds(-86400000), {}, {}, 0, 0,
       0, 340},
      // The newest alone, far above a dense cluster: the top window shows little of the clock, and
      // every window below may land anywhere within what it left open (163 s here).
      {"the newest alone without a start, a dense cluster 227 s below it, a clock a day behind",
       {{1, seconds(1), seconds(87400), 1}, {26224, microseconds(2860), seconds(227), 0}}, false,
       milliseconds(-86400000), {}, {}, 0, 0, 0, 430},
      {"the newest alone, a dense cluster 1,000 s below it, a clock an hour behind",
       {{1, seconds(1), seconds(4600), 0}, {26224, microseconds(2860), seconds(1000), 0}}, false,
       milliseconds(-3600000), milliseconds(20), milliseconds(100), 0, 0, 0, 420},
      // Its top window, placed on a clock behind, may hold that one alone: it shows nothing of
      // where the window landed, so the read looks further down, not on from an unknown start.
      {"the newest alone without a start, a clock 5 s ahead", {{1, seconds(1), seconds(1000), 1},
       {3000, microseconds(2000), seconds(227), 0}}, false, milliseconds(5000), {}, {}, 0, 0, 0, 65},
      // The same, 0.2 ms apart, 100 ms away: the clock is open by far more than such a page spans
      // (20 ms) and more than an answer of a page takes beyond an empty one (60 ms), so it is halved
      // until it is known within a page's span by where windows landed, not by when answers came.
      {"the newest alone without a start, bans 0.2 ms apart 1,000 s below it, a clock an hour ahead",
       {{1, seconds(1), seconds(10000), 1}, {5000, microseconds(200), seconds(1000), 0}}, false, milliseconds(3600000), {},
       milliseconds(100), 0, 0, 0, 125},
      {"the newest alone without a start, bans 0.2 ms apart 1,000 s below it, a clock an hour behind",
       {{1, seconds(1), seconds(10000), 1}, {5000, microseconds(200), seconds(1000), 0}}, false, milliseconds(-3600000), {},
       milliseconds(100), 0, 0, 0, 125},
      {"the newest alone without a start, bans 0.2 ms apart 1,000 s below it, a clock a day ahead",
       {{1, seconds(1), seconds(10000), 1}, {5000, microseconds(200), seconds(1000), 0}}, false, milliseconds(86400000), {},
       milliseconds(100), 0, 0, 0, 135},
      {"the newest alone, bans 0.2 ms apart 1,000 s below it, a clock a day behind",
       {{1, seconds(1), seconds(100000), 0}, {5000, microseconds(200), seconds(1000), 0}}, false, milliseconds(-86400000), {},
       milliseconds(100), 0, 0, 0, 130},
      // Bans three days apart above a dense cluster, a clock a day behind, an alert deleted before
      // each request: a guide to the clock from below, taken from an alert since deleted, passed
      // what was proven above; kept, it hid every sound guide after it, and the same window was
      // asked for until the bound was spent.
      {"bans three days apart above bans 0.2 ms apart, a clock a day behind, deletions",
       {{256, microseconds(259999999999), seconds(58127), 46}, {228, microseconds(199), seconds(0), 0}}, false,
       milliseconds(-86400000), {}, {}, 0, 0, 1, 60},
      // The same posted in bulk, created after the dense ones below them: a full answer shows the
      // sparse ones and the newest dense ones, and spans years, while the clock is open by a day;
      // the halving waited for the clock to be open by more than that span, and the same window
      // came back full until the bound was spent.
      {"bans three days apart posted in bulk above bans 0.2 ms apart, a clock a day behind, bans ending",
       {{256, microseconds(239536669442), seconds(255), 0, true}, {256, microseconds(199), seconds(0), 0}}, false,
       milliseconds(-86383223), {}, {}, 0, 2, 0, 70},
      // The newest created 51 s before the read: its creation stamp bounds the clock from below by
      // that much only, and a clock placed there lands every window 51 s above what it meant.
      {"two sparse clusters, the newest 51 s before the read, a third without a start",
       {{187, microseconds(124240), seconds(51), 3}, {150, microseconds(52401), seconds(20), 3}}, false,
       milliseconds(-269), milliseconds(26), milliseconds(127), 0, 0, 0, 20},
      // Its creation stamped after the local API's clock (set back an hour since): the stamps
      // pass what the windows prove and are left out, not taken as a sign that nothing is proven.
      {"the newest alone created after the local API's clock, bans 0.5 ms apart below it",
       {{1, seconds(1), seconds(1763), 0}, {5367, microseconds(500), seconds(2146), 0}}, false, milliseconds(-3600000), {},
       {}, 0, 0, 0, 130},
      // Each window below the dense cluster brings one alert, and a density kept from above would
      // hold them to one each.
      {"a dense cluster, then bans half a second apart below it, alerts arriving",
       {{1, {}, {}, 0}, {1, {}, {}, 0}, {76, microseconds(10925), {}, 0}, {127, microseconds(562344), seconds(1), 0}},
       false, milliseconds(52), milliseconds(16), milliseconds(58), 1, 0, 0, 25},
      // Below 1,879 bans posted in bulk (created within 38 ms), a gap of 8.5 h and bans 47 ms apart,
      // with the clock known only to within two minutes: the windows made no headway and the rest
      // was read by creation, where a cut that met the stretch read so far and reached no further
      // was followed by one the same few milliseconds lower, down the whole gap.
      {"bans posted in bulk 1 ms apart above a gap of hours, read by creation",
       {{1, microseconds(199), seconds(0), 0}, {1, microseconds(199), seconds(0), 0}, {1, microseconds(199), seconds(0), 0},
        {1, microseconds(199), seconds(30168), 0, true}, {201, microseconds(118698298), seconds(52922), 36, true},
        {2621, microseconds(5351472989), seconds(42587), 23}, {1879, microseconds(1041), seconds(18271), 43, true},
        {2695, microseconds(46768), seconds(30703), 8}, {4694, microseconds(71453573), seconds(131560), 0, true},
        {2906, microseconds(853), seconds(128455), 13}},
       false, milliseconds(-6028), {}, {}, 0, 0, 0, 400},
      // Alerts arriving during the read crowd the top, the clock 22.5 h behind: a full answer
      // bounded the clock from above only by the lowest arrival it showed, an empty one from below
      // by the newest start seen, and the estimate crept from each bound by a gallop that started
      // over at every answer that moved nothing: the top window was never found.
      {"alerts arriving, the clock 22.5 h behind and the rest a day below",
       {{4973, microseconds(2350), seconds(83912), 0}}, false, milliseconds(-80868783), milliseconds(21),
       milliseconds(37), 5, 1, 0, 135},
      // The same with the newest stored 1.8 h below the clock, 21.6 h behind: every try came back
      // full, so none bounded the clock from below, and the arrivals, gathering at the top, made
      // the gallop from the bound above start over every few requests.
      {"alerts arriving, the clock 21.6 h behind and the rest 1.8 h below it, every try full",
       {{1277, microseconds(83997), seconds(84167), 0}}, false, milliseconds(-77810112), milliseconds(19),
       milliseconds(46), 6, 1, 2, 46},
      // 32 alerts hours ahead of the local API's clock, alerts arriving at its clock during the
      // read: the windows below the ones ahead that bounded the clock from above landed in the gap
      // between them and the arrivals, so that bound stayed hours loose; windows placed by it
      // landed below what they should share, and each miss moved it by the reach alone.
      {"32 alerts hours ahead of the clock, alerts arriving",
       {{32, microseconds(919066461), seconds(7765), 33, true}, {64, microseconds(3413), seconds(148879), 15, true},
        {46, microseconds(306085309), seconds(182878), 15}, {55, microseconds(3545174080), seconds(166547), 36},
        {36, microseconds(68803287), seconds(161808), 37, true}},
       false, milliseconds(-45401275), milliseconds(42), milliseconds(131), 6, 2, 1, 30},
      // Two alerts 16 h ahead of the clock, alerts arriving, 2,171 below started in another
      // order than created: below the instant the arrivals make (read by creation), windows
      // reach down from its ceiling, but a full one set the next window's width from the oldest
      // kept, and each was placed as far below the one before as the ceiling lay below that.
      {"two alerts 16 h ahead of the clock, alerts arriving, the rest shuffled below",
       {{2, microseconds(239689931946), seconds(0), 0, true}, {2171, microseconds(4698410956), seconds(0), 0},
        {1, microseconds(200), seconds(0), 0}, {1, microseconds(199), seconds(0), 0}, {1, microseconds(199), seconds(0), 0},
        {1, microseconds(199), seconds(0), 0}},
       true, milliseconds(-77810112), milliseconds(19), milliseconds(46), 6, 1, 2, 75},
      // 641 alerts over a day started in another order than created, 63 of them ahead of a clock
      // 21.6 h behind, alerts arriving at it: each window that reached the growing block of
      // arrivals came back full, the one that fit above brought a few alerts, and the next was
      // sized by the sparse ones it showed and reached back into the block, three or four requests
      // for every few alerts until the bound was spent.
      {"641 alerts ahead of and below a clock 21.6 h behind, shuffled, alerts arriving at it",
       {{129, microseconds(235), seconds(69281), 0}, {512, microseconds(199), seconds(0), 0}}, true,
       milliseconds(-77810112), milliseconds(19), milliseconds(46), 6, 1, 2, 58},
      // 106 alerts over a day started in another order than created, a clock 16.3 h behind,
      // alerts arriving at it and deleted: the kept ones just above the next window left the
      // list, so it shared none, and its place was proven only with the estimate at what is
      // proven from below, which halving toward it neared by half each request; and a kept alert
      // left out (deleted) bounded the clock from above below what was proven, pulling the
      // estimate back after each window placed right, a full answer for every one or two alerts.
      {"106 alerts over a day, shuffled, a clock 16.3 h behind, arrivals and deletions",
       {{106, microseconds(199), seconds(0), 0}}, true, milliseconds(-58645540), milliseconds(43), milliseconds(117), 6, 2,
       2, 46},
      // 25,536 alerts 0.2 ms apart below 10,901 posted in bulk 153 ms apart, a clock 9.5 s ahead,
      // the way there 36 ms and never varying: the top window was found with the estimate 11 ms
      // behind the bound from above that every later request proved, and nothing raised it, so
      // each window landed that far above the oldest kept, a request for every 25 alerts.
      {"25,536 alerts 0.2 ms apart below ones posted in bulk, the estimate left behind at the top",
       {{10901, microseconds(153016), seconds(185459), 0, true}, {25536, microseconds(199), seconds(0), 0}}, false,
       milliseconds(9472), {}, milliseconds(36), 0, 0, 2, 543},
      // 25,281 alerts over a day, shuffled, 5.8 days below two 4.7 h ahead of a clock a day
      // behind (141 s apart, started as created), alerts arriving at it: below the arrivals, read
      // by creation, a window that held nothing new between the cluster's top and the full one set
      // the next window's width from the oldest kept, 3,931 s above the ceiling the windows reach
      // down from, so it reached that far past half way, back into the cluster, and the halving
      // toward its top began again.
      {"25,281 alerts shuffled 5.8 days below two ahead of a clock a day behind, arrivals",
       {{2, microseconds(141932893), seconds(69281), 0, false, true},
        {25281, microseconds(199), microseconds(519597562336), 0}},
       true, milliseconds(-86400000), {}, milliseconds(46), 6, 1, 2, 410},
      // 25,291 alerts over a day, shuffled, a clock 8.6 s behind with alerts arriving at it: a few
      // seconds apart there, so the windows reached seconds above the oldest kept, into the
      // arrivals gathered since; most of each full answer lay there, but only the kept among them
      // shrank the reach, and a full one's lower end, placed so, held the windows after it to
      // halving toward it, a microsecond at a time in the end.
      {"25,291 alerts shuffled below a clock 8.6 s behind, alerts arriving at it",
       {{25291, microseconds(199), seconds(0), 0}}, true, microseconds(-8589141), milliseconds(13), milliseconds(8), 6, 0,
       1, 405},
      // 89 bans 0.2 ms apart below 33 without a start three days apart, a clock 10 s behind, an
      // alert arriving and one deleted before each request: below the 89, the last of the list,
      // the clock was open by 7 s and the windows reached milliseconds above the oldest kept, so
      // none was proven to reach it; past all kept the window went open above and held them all
      // again, full each time until the bound was spent.
      {"the last 89 bans of a list below the clock's open, a page kept above them",
       {{33, microseconds(259920983873), seconds(0), 1}, {89, microseconds(199), seconds(0), 0}}, false, seconds(-10), {},
       {}, 1, 0, 1, 46},
      // Eight alerts a day ahead of a clock a day behind, alerts arriving at it, read by creation
      // below them; 1.4 days below, bans 0.2 ms apart posted in bulk: the window that brought the
      // first of them sized the reach by that one gap, twice 1.4 days, and every window after
      // reached down from the ceiling the arrivals left by that reach, a day and a half below the
      // oldest kept, and came back full with the same page until the bound was spent.
      {"bans posted in bulk 1.4 days below alerts arriving at a clock a day behind",
       {{1, microseconds(199), {}, 0}, {1, microseconds(199), {}, 0}, {1, microseconds(199), {}, 0},
        {1, microseconds(199), {}, 0}, {1, microseconds(199), {}, 0}, {1, microseconds(199), {}, 0},
        {1, microseconds(199), {}, 0},
        {1, microseconds(211), seconds(28904), 1}, {4545, microseconds(200), seconds(181960), 0, true},
        {1, microseconds(199), {}, 0}},
       false, milliseconds(-86400000), {}, milliseconds(46), 6, 1, 0, 115},
      // Two alerts 2.8 days apart above 512 posted 0.2 ms apart, all started in another order than
      // created, alerts arriving at a clock 21.6 h behind above them: windows placed while the
      // clock was open reached up over the arrivals and came back full with those alone, and the
      // gap below the oldest kept was then searched by halving toward such a window's lower end, a
      // request for every halving of days, until the bound was spent.
      {"two alerts days apart above a gap, shuffled, alerts arriving above them",
       {{2, microseconds(239613387368), seconds(72136), 0}, {512, microseconds(199), {}, 0}}, true,
       milliseconds(-77810112), milliseconds(19), milliseconds(46), 6, 1, 2, 40},
      {"started in another order than created", {{8000, microseconds(450000), seconds(0), 0}}, true, {}, {}, {}, 0, 0, 0,
       135},
      {"arrivals, endings and deletions while it reads", {{30000, microseconds(3000), seconds(0), 7}}, false,
       milliseconds(1500), milliseconds(20), milliseconds(30), 5, 3, 2, 445},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LapiModel lapi(clusters(c.clusters, c.shuffled));
    lapi.arrivals = c.arrivals;
    lapi.endings = c.endings;
    lapi.deletions = c.deletions;
    const auto at_start = lapi.active();
    SimulatedRead read{kStart, c.delay, c.jitter, c.skew};
    const auto r = read.run(lapi);
    ASSERT_FALSE(r.failure) << *r.failure << " (" << r.alerts << " alerts in " << r.stepper.pages() << " pages)";
    EXPECT_EQ(model_read_fault(lapi, at_start, r), "");
    EXPECT_LE(r.requests, c.most_requests);
    EXPECT_LE(r.requests, PageStepper::request_bound(r.alerts));
    EXPECT_LT(r.took, seconds(300));
    std::printf("%s: %zu requests for %zu alerts, %lld ms\n", c.name, r.requests, r.alerts,
                static_cast<long long>(r.took.count() / 1000));
    RecordProperty(c.name, std::to_string(r.requests) + " requests, " + std::to_string(r.took.count() / 1000) + " ms");
  }
}

// Lists whose density changes from one window to the next: bursts of dense bans minutes apart,
// gaps drawn evenly on a log scale from 0.2 ms to a day (pockets of bans a fraction of a
// millisecond apart between gaps of hours), and 2 ms bans with twenty instants of 500 posted in
// bulk among them. Each is exact and within the
// bound; a window below one that came back full is kept once the read reaches it, not asked for
// again (before, the spread lists spent the bound at 60,000 and 100,000, and the same window
// over an instant at the bottom of what it showed was asked for until the read gave up on it).
TEST(CrowdSecStepper, ListsOfChangingDensityAreReadWithinTheBound) {
  struct Case {
    const char* name;
    std::vector<LapiModel::Stored> stored;
    std::size_t most_requests;  // what this build needs, with a tenth to spare
  };
  auto instants = spread_alerts(kStart, 100000, microseconds(2000));
  for (std::size_t b = 1; b <= 20; ++b) {
    const std::size_t at = b * 100000 / 21;
    for (std::size_t i = 0; i < 500; ++i) {
      instants[at + i].start = instants[at].start;
      instants[at + i].created = instants[at].created - microseconds(20) * static_cast<std::int64_t>(i);
    }
  }
  std::vector<LapiModel::Stored> bursts;
  for (std::int64_t b = 0; b < 60; ++b) {
    const auto part = spread_alerts(kStart, 1000, microseconds(200), 1 + 1000 * (59 - b), std::chrono::milliseconds(600200) * b);
    bursts.insert(bursts.end(), part.begin(), part.end());
  }
  const Case cases[] = {
      {"60 bursts of 1,000 bans 0.2 ms apart, ten minutes apart", bursts, 1260},
      {"60,000 bans, gaps log-uniform from 0.2 ms to a day",
       log_spread_alerts(kStart, 60000, microseconds(200), std::chrono::hours(24), 1), 1880},
      {"100,000 bans, gaps log-uniform from 0.2 ms to a day",
       log_spread_alerts(kStart, 100000, microseconds(200), std::chrono::hours(24), 1), 3240},
      {"100,000 bans, gaps log-uniform from 0.2 ms to a day, another draw",
       log_spread_alerts(kStart, 100000, microseconds(200), std::chrono::hours(24), 2), 3100},
      {"100,000 bans 2 ms apart, 20 instants of 500 posted in bulk", instants, 2060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LapiModel lapi(c.stored);
    const auto at_start = lapi.active();
    SimulatedRead read{kStart};
    const auto r = read.run(lapi);
    ASSERT_FALSE(r.failure) << *r.failure << " (" << r.alerts << " alerts in " << r.stepper.pages() << " pages)";
    EXPECT_EQ(model_read_fault(lapi, at_start, r), "");
    EXPECT_LE(r.requests, c.most_requests);
    EXPECT_LE(r.most_held, PageStepper::kMostHeld);
    EXPECT_LT(r.took, seconds(300));
    std::printf("%s: %zu requests for %zu alerts, %lld ms\n", c.name, r.requests, r.alerts,
                static_cast<long long>(r.took.count() / 1000));
  }
}

// The read of the recent alerts: every alert started within its floor, whatever their order and
// however close, and none from before it; one that stops at `enough` has at least that many.
TEST(CrowdSecStepper, RecentAlertsAreReadDownToTheirFloor) {
  for (const std::size_t enough : {std::numeric_limits<std::size_t>::max(), std::size_t{5000}}) {
    SCOPED_TRACE(enough);
    // 12,000 bans 2 ms apart within the hour (ids 1 to 12,000), then 3,000 more a second apart
    // before it.
    LapiModel lapi(clusters({{12000, microseconds(2000), seconds(10), 0}, {3000, seconds(1), seconds(3600), 0}}, false));
    SimulatedRead read{kStart, milliseconds(30), milliseconds(10)};
    read.floor = std::chrono::minutes(60);
    read.enough = enough;
    const auto r = read.run(lapi);
    ASSERT_FALSE(r.failure) << *r.failure;
    for (const auto& [id, times] : r.read) EXPECT_LE(id, 12000) << "started before the floor";
    if (enough == std::numeric_limits<std::size_t>::max()) {
      EXPECT_EQ(r.alerts, 12000u);
    } else {
      EXPECT_GE(r.alerts, enough);
      EXPECT_LE(r.requests, PageStepper::request_bound(r.alerts));
    }
  }
}

// A local API that does not keep to `limit` (every page the same 5,000 alerts) is known by its
// first page past the limit: the read fails at once, not after its bound of requests.
TEST(CrowdSecStepper, ALocalApiThatIgnoresTheLimitFailsTheReadAtItsFirstPage) {
  crowdsec::PageStepper stepper;
  const auto asks = stepper.next(kStart);
  ASSERT_EQ(asks.size(), 1U);
  crowdsec::PageEntries page;
  for (std::int64_t i = 0; i < 5000; ++i) page.push_back({5000 - i, kStart - seconds(i)});
  EXPECT_EQ(stepper.take({page}), std::vector<bool>{false});
  ASSERT_TRUE(stepper.failure());
  EXPECT_EQ(*stepper.failure(), "the local API answered 5000 alerts for a page of 100: it does not keep to the limit asked for");
  EXPECT_TRUE(stepper.next(kStart).empty());
  EXPECT_EQ(stepper.requests(), 1U);
  // A full page is no such sign: it only places the next window.
  crowdsec::PageStepper other;
  (void)other.next(kStart);
  page.resize(crowdsec::kLapiPage);
  EXPECT_EQ(other.take({page}), std::vector<bool>{false});
  EXPECT_FALSE(other.failure());
  EXPECT_EQ(other.next(kStart).size(), 1U);
}

// An alert started centuries after the local API's clock (beyond the longest duration a request
// names) thins the density the first window shows: the window after it is placed too deep to name
// and comes back full. The read narrows from what that answer showed, as anywhere else, rather than
// failing as if a page lay beyond reach.
TEST(CrowdSecStepper, AnAlertCenturiesAheadOfTheClockDoesNotStopTheRead) {
  for (const std::size_t ahead : {std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE(ahead);
    auto stored = spread_alerts(kStart, 10000, microseconds(2000));
    for (std::size_t i = 0; i < ahead; ++i) stored[i * 1000].start = kStart + std::chrono::hours(24 * 365 * 300);
    LapiModel lapi(stored);
    const auto at_start = lapi.active();
    SimulatedRead read{kStart};
    const auto r = read.run(lapi);
    ASSERT_FALSE(r.failure) << *r.failure;
    EXPECT_EQ(model_read_fault(lapi, at_start, r), "");
  }
}

// A local API that does not know "sort" answers the oldest of a window with its newest: taken as
// the oldest, they would close the read of an instant with most of it unread. The read fails at
// the first such pair instead: 2,000 bans of one instant, and 10,000 2 ms apart with 300 of one
// instant among them, each posted in bulk (created 20 us apart).
TEST(CrowdSecStepper, ALocalApiThatIgnoresTheSortFailsTheReadOfAnInstant) {
  for (const std::size_t total : {std::size_t{2000}, std::size_t{10000}}) {
    SCOPED_TRACE(total);
    auto stored = spread_alerts(kStart, total, total == 2000 ? microseconds(20) : microseconds(2000));
    const std::size_t burst = total == 2000 ? total : 300;
    for (std::size_t i = 0; i < burst; ++i) {
      stored[4000 % total + i].start = stored[4000 % total].start;
      stored[4000 % total + i].created = stored[4000 % total].created - microseconds(20) * static_cast<std::int64_t>(i);
    }
    LapiModel lapi(stored);
    lapi.ignores_sort = true;
    SimulatedRead read{kStart};
    const auto r = read.run(lapi);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(*r.failure,
              "the local API answered the oldest alerts of a window (\"sort=ASC\") as it answered the newest: it does not keep "
              "to the order asked for");
  }
}

// The newest created page shows no start (1,266 posted in bulk without one, over 1,574 that show
// theirs, starts spread over a day): windows are placed by the starts answers show, and any window
// that holds those hundred answers with them again. The read fails at its first answer, as the
// stated rule allows, instead of spending its bound on windows placed by nothing.
TEST(CrowdSecStepper, ANewestPageWithoutStartsFailsTheReadAtItsFirstAnswer) {
  const auto stored =
      clusters({{1266, microseconds(938212), seconds(0), 1, true}, {1574, microseconds(199), seconds(0), 0}}, true);
  LapiModel lapi(stored);
  SimulatedRead read{kStart};
  const auto r = read.run(lapi);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(*r.failure, "no alert of the newest page shows a readable start_at");
  EXPECT_EQ(r.requests, 1U);
  std::vector<crowdsec::ListedAlert> listed;
  for (const auto& s : stored) listed.push_back({s.start, s.created, !s.untimed});
  EXPECT_TRUE(crowdsec::read_may_fail(listed, kStart, {}, read.service.per_answered * 100));
  // With one of every two of them showing its start, the rule does not allow it, and it reads whole.
  auto half = stored;
  for (std::size_t i = 0; i < 1266; i += 2) half[i].untimed = false;
  listed.clear();
  for (const auto& s : half) listed.push_back({s.start, s.created, !s.untimed});
  EXPECT_FALSE(crowdsec::read_may_fail(listed, kStart, {}, read.service.per_answered * 100));
  LapiModel other(half);
  const auto at_start = other.active();
  SimulatedRead again{kStart};
  const auto whole = again.run(other);
  ASSERT_FALSE(whole.failure) << *whole.failure;
  EXPECT_EQ(model_read_fault(other, at_start, whole), "");
}
