#pragma once
// The page stepper of the local API's alert lists: which pages to ask for, and which of the pages
// read belong to the read. It does no I/O: the LAPI client asks for the cuts it names over HTTP,
// tests and the fuzz target over a model of the local API, and both hand the pages back.
//
//   PageStepper stepper;
//   for (auto cuts = stepper.next(now_utc()); !cuts.empty(); cuts = stepper.next(now_utc())) {
//     std::vector<std::optional<PageEntries>> pages = ...;   // one per cut, nullopt: not read
//     auto kept = stepper.take(pages);                       // kept[k]: page k belongs to the read
//   }
//   if (stepper.failure()) ...
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/time.hpp"

namespace quorindale::crowdsec {

inline constexpr std::size_t kLapiPage = 100;  // alerts of a page of the local API

// What the stepper needs of an alert of a page: its id and the second it was created in, as the
// local API shows them (either may be missing).
struct PageEntry {
  std::optional<std::int64_t> id;
  std::optional<Timestamp> created;
};
using PageEntries = std::vector<PageEntry>;

// The invariant over a whole read, which makes it exact: the pages kept cover one run without gaps
// of the local API's order (newest created first), from its newest alert down. A page is kept only
// when it shares an alert with what was read before (the runs overlap, so no gap) and brings an
// alert not read before (the run grows), or when it shares one and holds less than a page (nothing
// lies below it: the read is over). Every alert active from the start of the read to its end lies
// in that run and so in a kept page; an alert read twice is one alert.
//
// The bound: a read makes at most request_bound(n) requests, n the alerts it has read so far, side
// by side or one after another, guesses ahead and tries of cuts together, and never more than
// kMaxPages kept pages. A read that would pass it fails with "no page follows on from the alerts
// created at {time} after {requests} requests" (or "more than 2000 pages needed") and its caller
// keeps what it stored before.
class PageStepper {
 public:
  static constexpr std::size_t kBaseRequests = 64;
  static constexpr std::size_t kAlertsPerRequest = 4;
  static constexpr std::size_t kMaxPages = 2000;  // 200,000 alerts
  static constexpr std::size_t kMaxAhead = 16;    // pages asked for side by side
  static constexpr std::size_t request_bound(std::size_t alerts) { return kBaseRequests + alerts / kAlertsPerRequest; }

  // The read stops once `enough` alerts are in.
  explicit PageStepper(std::size_t enough = std::numeric_limits<std::size_t>::max()) : enough_(enough) {}

  // The cuts to ask for next, side by side: a page of the alerts created up to each (nullopt: the
  // newest page), on our clock at `now`. Empty once the read is over or failed.
  std::vector<std::optional<Timestamp>> next(Timestamp now);
  // The pages read for the cuts of the last next(), in their order (nullopt: not read). For each
  // page, whether it belongs to the read.
  std::vector<bool> take(const std::vector<std::optional<PageEntries>>& pages);

  bool done() const { return done_; }
  const std::optional<std::string>& failure() const { return failure_; }
  std::size_t requests() const { return requests_; }
  std::size_t pages() const { return pages_; }
  std::size_t alerts() const { return alerts_; }
  // The ids of the alerts read without a readable creation time, once each, as they came.
  const std::vector<std::optional<std::int64_t>>& untimed() const { return untimed_; }

 private:
  enum class Fit { Keep, Last, TooLow, TooHigh };
  Fit fit(const PageEntries& page) const;
  void keep(const PageEntries& page, std::optional<Timestamp> cut, bool last);
  void fail(std::string why);
  // What a page read at `cut` tells of the local API's clock: see skew_low_.
  void learn_skew(const PageEntries& page, Timestamp cut, Fit f);
  // After a page that did not fit at `cut_`: the next cut of the search, or a failure.
  void search_on(Fit f);

  std::size_t enough_;
  std::unordered_map<std::int64_t, std::size_t> seen_;  // each id read, and its place in read_times_
  std::vector<std::optional<Timestamp>> read_times_;   // the creations read, newest first
  std::unordered_set<std::int64_t> untimed_seen_;
  std::vector<std::optional<std::int64_t>> untimed_;
  std::size_t alerts_ = 0, requests_ = 0, pages_ = 0;
  bool started_ = false, done_ = false;
  std::optional<std::string> failure_;
  std::vector<std::optional<Timestamp>> pending_;

  std::optional<Timestamp> oldest_;            // the oldest creation read
  std::chrono::microseconds span_{0};          // of the last page kept, newest to oldest
  std::optional<Timestamp> last_cut_;          // the lowest cut kept (none: the newest page)
  std::chrono::microseconds last_move_{0};     // how far that cut moved from the one before
  std::size_t last_fresh_ = 0;                 // and how many alerts it brought
  std::chrono::microseconds skew_{0};          // how far the local API's cuts fall from ours
  // What the pages showed of it: a page at cut c holds an alert created at n or later, so the cut
  // landed at n or above (skew_ at most c - n); one newer than the page, created before m + 1 s,
  // lay above it (skew_ more than c - m - 1 s), as did the oldest read for a page below it all.
  std::optional<std::chrono::microseconds> skew_low_, skew_high_;
  std::optional<Timestamp> low_newest_;         // the newest creation of the last page below
  std::size_t ahead_ = 4;

  // The search for a cut once a guess did not fit.
  bool searching_ = false, by_move_ = false;
  int tries_ = 0, swept_ = 0;
  Timestamp cut_{}, upper_{};
  std::optional<Timestamp> low_, high_, centre_;
  std::chrono::microseconds step_{0}, reach_{0};
};

}  // namespace quorindale::crowdsec
