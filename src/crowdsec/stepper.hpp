#pragma once
// The page stepper of the local API's alert lists: which windows of start times to ask for, and
// which of the answers belong to the read. It does no I/O: the LAPI client asks for the windows it
// names over HTTP, tests and the fuzz target over a model of the local API, and both hand the
// answers back.
//
//   PageStepper stepper;
//   for (auto asks = stepper.next(now_utc()); !asks.empty(); asks = stepper.next(now_utc())) {
//     std::vector<std::optional<PageEntries>> pages = ...;   // one per ask, nullopt: not read
//     auto kept = stepper.take(pages);                       // kept[k]: answer k belongs to the read
//   }
//   if (stepper.failure()) ...
//
// What the local API (crowdsec 1.4.6, measured) offers a list read, and why the read is built so:
// - "limit" up to 100 is one query of its store: the newest created first (ties by id, newest
//   first; "sort=ASC" the other way). A larger limit pages inside the local API, each page a query
//   of its own, and when fewer than limit - 100 match by then it pages on for ever; "limit" 0
//   counts first and does the same, in time that grows with the square of the list (7.7 s for
//   10,000 alerts). So every request asks for a page of at most 100.
// - "since" and "until" bound the start time ("start_at", the agent's, as stored), "created_before"
//   the creation; each is a duration before the local API's own clock when it takes the request
//   (Go's syntax, to the nanosecond, negative allowed, plus "d" for days). There is no bound from
//   below on the creation, no offset and no id filter: unknown filters are refused with 500.
// - The answer shows "created_at" to the second only, but "start_at" to the nanosecond
//   ("2026-12-19 06:54:38.15192 +0000 UTC").
// - One request costs it about 5 ms plus 1 us for every alert of its store ("has_active_decision"
//   checks each), plus about 0.6 ms for each alert it answers with; it serves about four at once.
//   At 120,000 alerts: 100-220 ms a page alone, 25-60 ms a page with 8 side by side (load 18-21 on
//   15 cores).
//
// So a read cannot step by creation: dense pages (100 alerts within 200 ms) all show one second,
// and no cut can be placed inside them. It reads windows of start times instead: a window whose
// answer holds fewer than 100 alerts holds every alert that matched within it at that moment,
// whatever the order, and the start times it shows place the next window.
//
// The invariant over a whole read, which makes it exact: the windows kept cover the start times
// without gaps, from the top (the first kept window is open above) down to the bottom (the last is
// open below, or reaches the read's floor). A window is kept only when its answer holds fewer than
// a page, and, after the first, when it overlaps what is whole: it shares an alert with what was
// kept (both windows held that alert's start time, wherever the local API's clock placed them), or
// its upper end is proven to lie at or above the lowest start proven whole. The proof of where a
// window landed: the local API took the request after it left and before its answer came, so its
// clock then lay within what the shown starts allow of its clock less ours, widened by the time
// the answer took (the creation stamps keep the estimate from starting below them, but prove no
// window's place: a clock set back since they were made leaves them ahead of it). Where that
// leaves the clock open by more than a full answer's starts span and the time an answer takes (the
// newest alerts alone, far above the rest, show little of it), each full answer and each window
// that left out alerts a full one showed halves what is open, as windows placed by its upper end
// would move it by a few alerts a request; so does a window that showed alerts below the oldest
// kept and left that one out, where the clock is open by far more than a window reaches above it
// (a few alerts hours ahead of the clock, alerts arriving at it: the windows that bound it from
// above landed in the gap between the two). While the top window is sought, a full answer or one
// that showed nothing takes the estimate half way between what the tries proved, where that is
// open by far more than the answer's starts span (alerts arriving crowd the top, and each bound
// moves by what they span); where every try came back full, so that none proved the clock from
// below, a full answer halves between the creation stamps and what was proven above.
//
// A window no narrowing splits (a page or more started at one instant, or within 100 us) is read
// in the order of creation instead: runs of a page each, the newest created ("sort" as given),
// the oldest ("sort=ASC"), and the newest created before a cut ("created_before"), each run one
// stretch of that order. Runs that share an alert overlap; once overlapping runs reach from the
// top run to a bottom one (the oldest, or one of less than a page), they hold every alert that
// lay within all their windows, from the highest of their proven lower ends to the lowest of their
// proven upper ends; the window after it is placed below the instant within what is proven, and
// its alerts kept outside that count for no overlap. Where windows make no headway for kStuck
// requests, the rest of the list is read so, open below.
//
// A window side by side below one that came back full (or that missed) is whole where it landed
// all the same: its answer is held (at most kMostHeld of them, see holding()) and kept once what is
// whole reaches it, so a full answer costs that one request, not the windows below it too.
//
// The bound: a read makes at most request_bound(n) = 48 + n / 30 requests, n the alerts it kept so
// far, windows side by side, full answers, windows that missed and runs together; a step that
// would pass it is not sent. What a read costs on the real local API: 141 requests for 10,000
// bans 2 ms apart, 794 for 60,000 100 ms away, 1,549 for 120,000 (bench/README.md): about 1.3
// requests a page of 100. Where the density changes from one window to the next it costs more,
// as no window can be sized from the alerts above it: in the model, 2.5-2.9 a page for gaps drawn
// evenly on a log scale from 0.2 ms to a day (each gap independent of the one before), 1.9 for
// bursts of bans 0.2 ms apart minutes apart. A read that would pass the bound fails with "no window follows on from the alerts started at {time} after
// {requests} requests" (or "... from the newest alerts ..."); one whose window of an instant shows
// no creation time fails with "more than 99 alerts started at {time} and the oldest of the newest
// created shows no creation time ..."; a page started further back than the longest duration the
// local API reads, and shown so, fails with "more than 99 alerts started over 2000000 hours
// before ..."; a local API that answers more than a page fails the read at that answer ("... does
// not keep to the limit asked for"), one that answers the oldest of a window with its newest at its
// first read of an instant ("... does not keep to the order asked for"). Its caller keeps what it
// stored before.
//
// When a read may fail (read_may_fail below, which the tests and the fuzz target hold it to): only
// where no window can be sure to hold fewer than a page and still share an alert with what was
// kept. With `near` twice what the way to the local API varies by from one request to the next,
// plus 400 us (a window reaches at least 100 us above the oldest kept, and two windows side by
// side each land within the variation): 90 alerts started within `near`, not all at one instant
// (a window that holds them and shares one has room for few others, fewer than may arrive); a
// page of alerts in a row by start, not all at one instant, that lies within two spans of `near`
// (no window holds the lower part and shares one of the upper with fewer than a page); 200 or
// more started at one instant, of which a page was created within `near` and the time the local
// API takes to serve a page beyond an empty answer (0.6 ms an alert, 60 ms for a page: a bulk post
// stores them tens of microseconds apart, and a cut by creation lands where the clock is placed,
// which an answer's arrival bounds only to within its round trip, serving included: no cut is
// sure to land between them); half a page in a row by start that shows no start (no start read
// places the window past them); 90 started after the local API's clock when the read starts
// (agents ahead of it: the top window must hold them all); or a page of the newest created that
// shows no start at all (windows are placed by the starts answers show, and any window that holds
// those hundred answers with them again: nothing places the top window, and the read fails at its
// first answer with "no alert of the newest page shows a readable start_at"). Windows of start
// times are placed by where their lower ends landed, which the serving after the local API took its
// clock does not move: for them the serving is not part of how the way varies.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/time.hpp"

namespace quorindale::crowdsec {

inline constexpr std::size_t kLapiPage = 100;  // alerts of a page of the local API

// What the stepper needs of an alert of an answer: its id, its start time and the second of its
// creation as the local API shows them (any may be missing).
struct PageEntry {
  std::optional<std::int64_t> id;
  std::optional<Timestamp> started;
  std::optional<Timestamp> created;
};
using PageEntries = std::vector<PageEntry>;

// One request: the alerts started from `since` to `until` before the local API's now (the pairs
// "since" and "until"), either open when absent; of those, with `created_before`, the ones created
// up to that long before its now; the newest created first, or with `ascending` the oldest
// ("sort=ASC").
struct PageAsk {
  std::optional<std::chrono::microseconds> since, until;
  std::optional<std::chrono::microseconds> created_before;
  bool ascending = false;
};

// An alert of a list as it is stored, for read_may_fail: its start, its creation (both on the local
// API's clock) and whether the answers show its start.
struct ListedAlert {
  Timestamp started, created;
  bool timed = true;
};

// Whether a read of `alerts` may fail: the rule stated above, as a function of what the list holds,
// the local API's clock when the read starts (`their_now`), how much the way to it varies from one
// request to the next (`varies`), and how much longer it takes to serve a page than none (`served`).
bool read_may_fail(std::vector<ListedAlert> alerts, Timestamp their_now, std::chrono::microseconds varies,
                   std::chrono::microseconds served);

class PageStepper {
 public:
  static constexpr std::size_t kBaseRequests = 48;
  static constexpr std::size_t kAlertsPerRequest = 30;
  static constexpr std::size_t kMostSideBySide = 8;
  static constexpr std::size_t kMostHeld = 2 * kMostSideBySide;
  static constexpr std::size_t kStuck = 32;  // requests without a new alert before the rest is read by creation
  static constexpr std::size_t request_bound(std::size_t alerts) { return kBaseRequests + alerts / kAlertsPerRequest; }

  // The read stops once `enough` alerts are in; `floor`: no window reaches further back than that
  // before the local API's now (the read's own "since"), and the lowest window stops there.
  explicit PageStepper(std::size_t enough = std::numeric_limits<std::size_t>::max(),
                       std::optional<std::chrono::microseconds> floor = std::nullopt)
      : enough_(enough), floor_(floor) {}

  // The windows to ask for next, side by side, on our clock at `now`. Empty once the read is over
  // or failed.
  std::vector<PageAsk> next(Timestamp now);
  // The answers to the windows of the last next(), in their order (nullopt: not read), all back by
  // `received` on our clock (none: not known). For each, whether it belongs to the read.
  std::vector<bool> take(const std::vector<std::optional<PageEntries>>& pages,
                         std::optional<Timestamp> received = std::nullopt);

  // Answers the stepper may keep later: an answer below one that stopped its step holds every
  // alert where it landed, and is kept once what is whole reaches it, instead of being asked for
  // again. Each is named by the number of its request in the read, from 0 (the k-th answer of a
  // step whose first request is number r: r + k). After take(): the answers held (the caller keeps
  // these, at most kMostHeld, and may drop every other not kept), and the earlier ones it kept now,
  // as if take() had returned true for them.
  const std::vector<std::size_t>& holding() const { return holding_; }
  const std::vector<std::size_t>& kept_late() const { return kept_late_; }

  bool done() const { return done_; }
  const std::optional<std::string>& failure() const { return failure_; }
  std::size_t requests() const { return requests_; }
  std::size_t pages() const { return pages_; }
  std::size_t alerts() const { return kept_.size() + untimed_ids_; }
  // The start of the oldest alert kept: how far down the read got.
  const std::optional<Timestamp>& reached() const { return oldest_; }
  // The ids of the alerts kept without a readable start time, once each, as they came.
  const std::vector<std::optional<std::int64_t>>& untimed() const { return untimed_; }

 private:
  using us = std::chrono::microseconds;
  struct Sent {
    Timestamp at;                     // our clock when it left
    std::optional<Timestamp> from, to;  // the window meant, on the local API's clock (open: none)
    PageAsk ask;
    bool floored = false;             // its lower end is the read's floor or open
    bool probe = false;               // asked only for what it shows of the clock
  };
  // A window of start times that no narrowing splits, read in the order of creation instead: runs
  // of a page each (the newest created, the oldest, and the newest created before a cut), which
  // together hold the whole window once they overlap from the top run to the bottom one.
  struct Run {
    Sent sent;
    std::vector<std::int64_t> ids;  // as answered
    bool full = false;
    PageEntries page;
    std::optional<Timestamp> received;
  };
  // Runs that share an alert, together: one stretch of the order of creation.
  struct Group {
    std::vector<std::size_t> runs;
    std::unordered_set<std::int64_t> ids;
    bool top = false, bottom = false;     // it holds the newest created, the oldest
    std::optional<std::int64_t> oldest;   // the oldest its newest-first runs reached
  };
  struct Chain {
    Timestamp at;                 // the lowest start of the instant (or the few microseconds) that holds a page
    us below{0};                  // how far below it the window reaches
    std::optional<Timestamp> to;  // its upper end (none: open above)
    std::vector<Run> runs;
    std::vector<std::size_t> parent;           // of each run, toward its group's root
    std::unordered_map<std::size_t, Group> groups;  // by root
    std::unordered_map<std::int64_t, std::size_t> owner;  // a run that holds each alert
    std::vector<std::size_t> cuts;             // the runs under a cut
    void clear() {
      runs.clear();
      parent.clear();
      groups.clear();
      owner.clear();
      cuts.clear();
    }
    // Clears the runs for a window placed anew: where the cuts before landed, and how far they
    // reached, says nothing of the new window's runs (a cut that once met the top run, kept as a
    // bound, held every later cut below it).
    void restart() {
      clear();
      gallop = std::chrono::seconds(1);
      step = std::chrono::seconds(1);
      last_hit.reset();
      hit_before.reset();
    }
    std::size_t root(std::size_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    }
    // Adds run `i` and joins it with every group it shares an alert with; its group's root.
    std::size_t join(std::size_t i);
    std::unordered_map<std::int64_t, Timestamp> created;  // the second each alert shows as its creation
    Timestamp cut{};              // the next cut, on the local API's clock
    std::size_t tries = 0;        // windows tried for it
    bool rest = false;            // all below what is whole (open below)
    us gallop{std::chrono::seconds(1)};  // how far the next cut reaches past the last, bounded on one side
    std::optional<Timestamp> last_hit, hit_before;  // the cuts that last reached further down
    us step{std::chrono::seconds(1)};                 // how far below the last the next is tried
  };
  // A window answered with fewer than a page below one that stopped its step: whole where it
  // landed, kept once what is whole reaches it.
  struct Held {  // (see holding())
    Sent sent;
    PageEntries page;
    std::optional<Timestamp> received;
    std::size_t number;  // of its request in the read, from 0
  };

  void take_held(std::vector<bool>& kept, std::size_t first);
  void found_top();  // the top window is kept
  // Where the next window's lower end is measured from (it lies the width below): the oldest kept,
  // or, below an instant read by creation, its ceiling, less the reach. A width taken from the
  // oldest kept there would place every window as far below where it was meant as the ceiling
  // lies below that, and the same answer would come back until the bound was spent. Once the
  // oldest kept lies below the ceiling, from the oldest kept: a reach grown across a gap (a day and
  // more, where one alert lay that far below the rest) took the ceiling less the reach as far
  // below the oldest kept, and every window reached down that far.
  Timestamp window_base() const;
  // The width that places the next window's lower end at `from`.
  us width_to(Timestamp from) const;
  void enter_chain(Timestamp at, bool open_above);
  // Where windows make no headway, the rest of the list is read in the order of creation.
  void enter_rest_chain();
  std::vector<bool> take_chain(const std::vector<std::optional<PageEntries>>& pages);
  // The chain's runs so far: settled (done, retried or the next cut placed).
  void settle_chain();
  // What an answer proves of the local API's clock, given that it took the request between its
  // sending and its answer's arrival: see skew_low_.
  void learn_bounds(const Sent& s, const PageEntries& page);
  // The longest of the recent answers' round trips (none: no answer timed yet).
  std::optional<us> longest_round_trip() const;
  // How far a window may land from where it was meant, at most, by what the answers proved.
  us uncertainty() const;
  // The middle of what is known of the clock, where that is wider than a dense page spans.
  std::optional<us> middle_clock() const;
  // A window not full that left out alerts a full answer showed it should hold: it landed above
  // them, and while the clock is open by more than a page spans, the estimate goes half way up
  // what is left of it (the same window is asked for again). Whether it did.
  bool halve_up(const Sent& s, const PageEntries& page);
  // The estimate to the middle of what is known of the clock (`up`: never lower than it is, else
  // never higher), while that is open by more than a page spans. Whether it did.
  bool halve(bool up);
  // A new guide from below (aim_low_): the higher of it and the one kept, where that still holds.
  void guide_from_below(us low);
  // Where the window of `s` landed, as far as proven: its lower end at most, its upper end at least.
  std::optional<Timestamp> lower_at_most(const Sent& s, const PageEntries& page,
                                         std::optional<Timestamp> received) const;
  std::optional<Timestamp> upper_at_least(const Sent& s, const PageEntries& page) const;
  // A window kept: how far down the read is proven whole.
  void cover(const Sent& s, const PageEntries& page);
  // It overlaps what is proven whole, by where it landed.
  bool meets(const Sent& s, const PageEntries& page) const;
  void fail(std::string why);
  void keep(const PageEntries& page, bool extra = false);
  // Brings the estimate of the local API's clock into what the answer to `s` shows of it.
  void learn_clock(const Sent& s, const PageEntries& page, bool full);
  PageAsk ask_for(Timestamp now, std::optional<Timestamp> from, std::optional<Timestamp> to, bool& floored) const;
  bool shares(const PageEntries& page) const;
  // After a full answer to `s`: the next window below the oldest kept holds fewer.
  void narrow(const Sent& s, const PageEntries& page);
  std::string failed_at() const;

  std::size_t enough_;
  std::optional<us> floor_;
  std::unordered_map<std::int64_t, std::optional<Timestamp>> kept_;  // each id kept, and its start
  std::set<std::pair<Timestamp, std::int64_t>> by_start_;             // the kept with a start, by it
  std::size_t untimed_ids_ = 0;                                       // kept alerts without an id
  std::unordered_set<std::int64_t> untimed_seen_;
  std::vector<std::optional<std::int64_t>> untimed_;
  std::size_t requests_ = 0, pages_ = 0;
  bool done_ = false;
  std::optional<std::string> failure_;
  std::vector<Sent> pending_;

  bool top_ = false;                   // the window open above is kept
  std::optional<Timestamp> top_from_;  // where the top window is to reach down to
  std::optional<Timestamp> sample_top_;  // the newest start full answers showed
  std::vector<std::pair<std::int64_t, Timestamp>> seen_below_;  // what a full one showed below the kept
  std::size_t top_rank_ = 80;          // a full top answer places the next try at this rank of it
  std::optional<Timestamp> oldest_;    // the start of the oldest alert kept
  us clock_{0};                        // the local API's clock as its requests meet it, less ours
  us reach_{std::chrono::milliseconds(2)};  // how far above the oldest kept a window reaches
  us width_{0};                        // how far below it (0: not known yet)
  us gallop_{std::chrono::milliseconds(10)};
  std::optional<us> seek_low_, seek_high_;  // what the tries for the top window showed of the clock
  std::array<us, 16> highs_{};              // the latest clocks the recent requests allowed
  std::size_t highs_at_ = 0, highs_seen_ = 0;
  std::array<us, 16> spreads_{};            // how much later the recent ones met it, at least
  std::size_t spreads_at_ = 0, spreads_seen_ = 0;
  double rate_ = 0;                    // alerts per microsecond below the oldest kept
  bool open_below_ = false;            // the next window reaches down to the floor
  std::vector<Held> held_;             // windows below a hole, kept once it is read
  std::vector<std::size_t> holding_, kept_late_;
  std::optional<Chain> chain_;         // a window read in the order of creation
  std::optional<Timestamp> ceiling_;   // below an instant read so: no window reaches it again
  // The read is whole from here up (every alert started there and active throughout is kept).
  std::optional<Timestamp> covered_;
  // Alerts kept from a chain's runs outside what it proved: never taken as a window's overlap.
  std::unordered_set<std::int64_t> extras_;
  // The local API's clock less ours, as proven: an alert a window showed lay within the window as
  // placed when the local API took the request, after it left and before its answer came.
  std::optional<us> skew_low_, skew_high_;
  std::optional<us> made_low_;         // the same from below, by the creation stamps it showed
  bool stamps_ahead_ = false;          // creation stamps passed what windows proved: not used
  // The same from below, by alerts a full answer showed that a window meant to hold them left out
  // (a guide only: they may have left the list; dropped where it passes what is proven above).
  std::optional<us> aim_low_;
  bool halving_ = false;               // the estimate is placed by halving
  us dense_span_{0};                   // what the starts of the last full answer below the kept spanned
  bool proven_ = true;                 // the proofs agreed so far
  std::optional<Timestamp> received_;
  std::array<us, 16> rtts_{};          // how long the recent answers took
  std::size_t rtts_at_ = 0, rtts_seen_ = 0;
  std::size_t progress_at_ = 0, progress_alerts_ = 0;  // the requests and alerts when the read last grew
  std::size_t misses_ = 0;             // windows in a row that shared nothing
  std::optional<Timestamp> full_from_; // the lower end of the last window that was full
  bool open_above_ = false;            // the next window is open above: it needs to share nothing
  std::size_t side_ = 1;
};

}  // namespace quorindale::crowdsec
