// The page stepper. The first request asks for everything: an answer of fewer than a page is the
// whole list. Otherwise its start times place the first window, open above, to hold about 80; then
// each window reaches a little above the oldest alert kept (so that it shares it, proving the
// overlap) and as far below as the alerts met so far suggest holds about 80 more. A full answer
// narrows the window, from the start times it shows; a window that shares nothing reaches further
// up; one that brings nothing new is followed by one open below, whose answer, full or not, shows
// where the next alerts lie (so a gap of days costs one request). Where windows keep fitting and
// their overlaps hold a few alerts, several leave side by side, each overlapping the one above.
//
// The local API places a window on its own clock at the moment it takes the request: ours apart
// by any skew, plus the way there, which varies. What each answer shows (which known alerts fell
// inside it) bounds that moment, and the estimate follows; the reach above the oldest kept grows
// when a window missed it and shrinks back while windows fit.
#include "crowdsec/stepper.hpp"

#include <algorithm>

namespace quorindale::crowdsec {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
// The longest duration a request names (Go's durations end near 2,562,047 hours): a window bound
// further away is left open.
constexpr microseconds kLongest = std::chrono::hours(2000000);
constexpr microseconds kLeastReach{100};
constexpr microseconds kMostReach = std::chrono::hours(24);
constexpr std::size_t kAimed = 80;  // alerts a window is meant to hold
// A clock open by more than this after the top window is found is not known (what the creation
// stamps prove is loose by a second, and the way there varies by tens of milliseconds).
constexpr microseconds kOpenClock = std::chrono::seconds(10);

std::optional<microseconds> within(microseconds d) {
  if (d > kLongest || d < -kLongest) return std::nullopt;
  return d;
}

}  // namespace

void PageStepper::fail(std::string why) {
  failure_ = std::move(why);
  pending_.clear();
}

std::string PageStepper::failed_at() const {
  return oldest_ ? "the alerts started at " + format_rfc3339(*oldest_) : std::string("the newest alerts");
}

PageAsk PageStepper::ask_for(Timestamp now, std::optional<Timestamp> from, std::optional<Timestamp> to,
                             bool& floored) const {
  const Timestamp theirs = now + clock_;
  PageAsk ask;
  floored = !from;
  if (from) ask.since = within(theirs - *from);
  if (!ask.since) floored = true;
  if (floor_ && (!ask.since || *ask.since >= *floor_)) {
    ask.since = floor_;
    floored = true;
  }
  if (to) ask.until = within(theirs - *to);
  return ask;
}

std::vector<PageAsk> PageStepper::next(Timestamp now) {
  std::vector<PageAsk> asks;
  if (done_ || failure_) return asks;
  pending_.clear();
  if (requests_ > 0 && requests_ >= request_bound(alerts())) {
    fail("no window follows on from " + failed_at() + " after " + std::to_string(requests_) + " requests");
    return asks;
  }
  if (alerts() > progress_alerts_) {
    progress_alerts_ = alerts();
    progress_at_ = requests_;
  }
  // (Not while the top window is sought: it has nothing to keep until it is found, and the
  // clock may be as far off as a day, which windows find sooner than cuts.)
  if (top_ && !chain_ && requests_ - progress_at_ >= kStuck) enter_rest_chain();
  if (requests_ == 0) {
    // Everything, the newest created first: fewer than a page is the whole list.
    Sent s{now, std::nullopt, std::nullopt, {}, false};
    s.ask = ask_for(now, std::nullopt, std::nullopt, s.floored);
    pending_.push_back(s);
  } else if (chain_) {
    // The window, the newest created first; for the first runs also the oldest first, side by
    // side; then the newest created before the cut.
    Sent s{now, chain_->at - chain_->below, chain_->to, {}, false};
    if (chain_->rest) s.from.reset();
    s.ask = ask_for(now, s.from, s.to, s.floored);
    if (chain_->runs.empty()) {
      pending_.push_back(s);
      s.ask.ascending = true;
      pending_.push_back(s);
      if (!skew_low_) {
        // Nothing has shown yet how far on the local API's clock is at least (what places the
        // window after this one): a narrow window about the instant shows it.
        const us r = std::max<us>(uncertainty(), milliseconds(1));
        Sent p{now, chain_->at - r, chain_->at + r, {}, false, true};
        p.ask = ask_for(now, p.from, p.to, p.floored);
        pending_.push_back(p);
      }
    } else {
      s.ask.created_before = within(now + clock_ - chain_->cut);
      pending_.push_back(s);
    }
  } else if (!top_) {
    // Open above, down to the rank of the sample that should leave it less than full.
    if (!top_from_) {
      fail("no alert of the newest page shows a readable start_at");
      return asks;
    }
    const Timestamp from = *top_from_;
    Sent s{now, from, std::nullopt, {}, false};
    s.ask = ask_for(now, from, std::nullopt, s.floored);
    pending_.push_back(s);
  } else {
    const std::size_t room = request_bound(alerts()) - requests_;
    const std::size_t count = std::min({side_, room, kMostSideBySide});
    Timestamp to = *oldest_ + reach_;
    if (ceiling_) to = std::min(to, *ceiling_);
    // Windows side by side overlap by a few alerts' worth, so that each shares one with the next.
    // (each lands on its own clock, so by the spread of the way there as well).
    const microseconds spread =
        spreads_seen_ ? *std::max_element(spreads_.begin(), spreads_.begin() + static_cast<std::ptrdiff_t>(spreads_seen_))
                      : microseconds(0);
    const microseconds overlap =
        (rate_ > 0 ? std::max(reach_, microseconds(static_cast<std::int64_t>(std::min(6.0 / rate_, 1e15)))) : reach_) +
        spread;
    for (std::size_t k = 0; k < count; ++k) {
      std::optional<Timestamp> from;
      if (!open_below_ && width_.count() > 0) from = (k == 0 ? window_base() : to - overlap) - width_;
      Sent s{now, from, to, {}, false};
      if (open_above_) s.to = ceiling_;
      s.ask = ask_for(now, from, s.to, s.floored);
      pending_.push_back(s);
      if (s.floored || open_above_) break;
      to = *from + overlap;
    }
  }
  // A step never passes the bound: a probe (asked only for what it shows of the clock) is left
  // out where there is no room for it, and a step that needs more room than is left fails now.
  if (requests_ > 0 && requests_ + pending_.size() > request_bound(alerts())) {
    std::erase_if(pending_, [](const Sent& s) { return s.probe; });
    if (requests_ + pending_.size() > request_bound(alerts())) {
      fail("no window follows on from " + failed_at() + " after " + std::to_string(requests_) + " requests");
      return asks;
    }
  }
  requests_ += pending_.size();
  for (const auto& s : pending_) asks.push_back(s.ask);
  return asks;
}

bool PageStepper::shares(const PageEntries& page) const {
  for (const auto& e : page)
    if (e.id && kept_.contains(*e.id) && !extras_.contains(*e.id)) return true;
  return false;
}

void PageStepper::keep(const PageEntries& page, bool extra) {
  ++pages_;
  for (const auto& e : page) {
    if (!e.id) {
      ++untimed_ids_;  // no id: no way to tell it from another, kept as it came
      untimed_.push_back(std::nullopt);
      continue;
    }
    if (!kept_.emplace(*e.id, e.started).second) {
      // Kept before outside what a chain proved, and now by a window that is part of the read.
      if (extra || !extras_.erase(*e.id)) continue;
    } else if (extra) {
      extras_.insert(*e.id);
    }
    if (!e.started) {
      if (untimed_seen_.insert(*e.id).second) untimed_.push_back(e.id);
      continue;
    }
    if (extra) continue;
    oldest_ = oldest_ ? std::min(*oldest_, *e.started) : *e.started;
    by_start_.emplace(*e.started, *e.id);
  }
}

void PageStepper::learn_bounds(const Sent& s, const PageEntries& page) {
  if (!received_) return;
  // Its start is shown to the microsecond at most; one more covers the rounding.
  for (const auto& e : page) {
    if (!e.started) continue;
    if (s.ask.since) {
      const us high = *e.started - s.at + *s.ask.since + us(1);
      skew_high_ = std::min(skew_high_.value_or(high), high);
    }
    if (s.ask.until) {
      const us low = *e.started - *received_ + *s.ask.until;
      skew_low_ = std::max(skew_low_.value_or(low), low);
    }
  }
  // The local API stamps an alert's creation with its own clock: it was on at least that far when
  // it answered (shown to the second, which only loosens the bound).
  // Loose by up to that second: kept apart, so that it proves what it can without widening what
  // windows are placed by.
  for (const auto& e : page) {
    if (!e.created || stamps_ahead_) continue;
    const us low = *e.created - *received_;
    made_low_ = std::max(made_low_.value_or(low), low);
  }
  // Stamps that pass what the windows proved were made on a clock since set back: they prove
  // nothing of it from here on, and what the windows proved stands.
  if (made_low_ && skew_high_ && *made_low_ > *skew_high_) {
    stamps_ahead_ = true;
    made_low_.reset();
  }
  // Bounds that cross: the clocks drifted apart, or the local API took its now elsewhere than
  // between the request and its answer. Nothing is proven by where windows landed from here on.
  if (skew_low_ && skew_high_ && *skew_low_ > *skew_high_) proven_ = false;
}

std::optional<PageStepper::us> PageStepper::longest_round_trip() const {
  if (rtts_seen_ == 0) return std::nullopt;
  return *std::max_element(rtts_.begin(), rtts_.begin() + static_cast<std::ptrdiff_t>(rtts_seen_));
}

std::optional<PageStepper::us> PageStepper::middle_clock() const {
  if (!proven_ || !skew_high_ || dense_span_.count() <= 0) return std::nullopt;
  // (Not by the creation stamps: shown to the second, they leave it open by that much on their own.)
  std::optional<us> low = skew_low_;
  // What is proven from below is as wide as the way there and back at least (the local API took
  // each request somewhere between its leaving and its answer's arrival, and an answer of a page
  // takes tens of milliseconds longer to serve than an empty one); a window that left out alerts
  // a full answer showed bounds it as the upper bound does, by where a lower end landed, with no
  // such slack.
  us slack = longest_round_trip().value_or(us(0));
  if (aim_low_ && *aim_low_ <= *skew_high_ && (!low || *aim_low_ > *low)) {
    low = aim_low_;
    slack = us(0);
  }
  if (!low || *low > *skew_high_ || *skew_high_ - *low <= dense_span_ + slack) return std::nullopt;
  return *low + (*skew_high_ - *low) / 2;
}

bool PageStepper::halve_up(const Sent& s, const PageEntries& page) {
  if (!s.ask.since || seen_below_.empty() || !proven_) return false;
  std::optional<us> least = skew_low_;
  if (made_low_) least = least ? std::max(*least, *made_low_) : *made_low_;
  // (While the clock is halved, no lower than what guides it from below.)
  if (halving_ && aim_low_ && skew_high_ && *aim_low_ <= *skew_high_) least = least ? std::max(*least, *aim_low_) : *aim_low_;
  if (s.ask.until && !least) return false;
  std::unordered_set<std::int64_t> in;
  for (const auto& e : page)
    if (e.id) in.insert(*e.id);
  // An alert a full answer showed that this one left out lay below the window as it landed, where
  // it cannot have lain above it (its upper end landed at or above where the least clock proven
  // places it): the clock was on at least that far when it took the request. A guide only: the
  // alert may have left the list, and the bound is dropped where it passes what is proven above.
  bool shown = false;
  for (const auto& [id, started] : seen_below_) {
    if (in.contains(id) || (s.ask.until && started > s.at + *least - *s.ask.until)) continue;
    guide_from_below(started - s.at + *s.ask.since);
    shown = true;
  }
  return shown && halve(true);
}

void PageStepper::guide_from_below(us low) {
  // A guide that passed what is proven above came from an alert that left the list (or a clock
  // set back): it is dropped, not kept as the floor of every later guide. Kept, it would hide each
  // sound guide below it, and the halving would go on between bounds that no longer narrow.
  if (aim_low_ && skew_high_ && *aim_low_ > *skew_high_) aim_low_.reset();
  aim_low_ = aim_low_ ? std::max(*aim_low_, low) : low;
}

bool PageStepper::halve(bool up) {
  if (const auto mid = middle_clock()) {
    clock_ = up ? std::max(clock_, *mid) : std::min(clock_, *mid);
    halving_ = true;
    return true;
  }
  if (halving_ && proven_ && skew_high_) {
    // Known to within a page's span now: placed by the upper bound again, as where it was never
    // open (a window placed by a clock behind lands above what it was meant to hold, and the
    // spread of the way there, which the windows side by side overlap by, takes that in).
    clock_ = *skew_high_;
  }
  halving_ = false;
  return false;
}

PageStepper::us PageStepper::uncertainty() const {
  const us rtt = longest_round_trip().value_or(milliseconds(10));
  if (proven_ && skew_low_ && skew_high_) return std::min(rtt + (*skew_high_ - *skew_low_), kLongest / 16);
  return std::min(2 * rtt + milliseconds(10), kLongest / 16);
}

std::optional<Timestamp> PageStepper::lower_at_most(const Sent& s, const PageEntries& page,
                                                    std::optional<Timestamp> received) const {
  std::optional<Timestamp> at;
  for (const auto& e : page)
    if (e.started) at = at ? std::min(*at, *e.started) : *e.started;
  if (proven_ && received && skew_high_ && s.ask.since) {
    const Timestamp landed = *received + *skew_high_ - *s.ask.since;
    at = at ? std::min(*at, landed) : landed;
  }
  return at;
}

std::optional<Timestamp> PageStepper::upper_at_least(const Sent& s, const PageEntries& page) const {
  std::optional<Timestamp> at;
  for (const auto& e : page)
    if (e.started) at = at ? std::max(*at, *e.started) : *e.started;
  // (Not by the creation stamps: a clock set back since they were made leaves them ahead of it,
  // and a window proven to reach higher than it did would leave a gap.)
  const auto& skew_low = skew_low_;
  if (proven_ && skew_low && s.ask.until) {
    const Timestamp landed = s.at + *skew_low - *s.ask.until;
    at = at ? std::max(*at, landed) : landed;
  }
  return at;
}

void PageStepper::cover(const Sent& s, const PageEntries& page) {
  const auto low = lower_at_most(s, page, received_);
  if (low) covered_ = covered_ ? std::min(*covered_, *low) : *low;
}

bool PageStepper::meets(const Sent& s, const PageEntries& page) const {
  if (!s.ask.until) return true;
  const auto high = upper_at_least(s, page);
  return covered_ && high && *high >= *covered_;
}

void PageStepper::learn_clock(const Sent& s, const PageEntries& page, bool full) {
  // A start shown inside the window lies within its bounds as the local API placed them: its
  // clock then was at least start + until after ours, and at most start + since.
  std::optional<microseconds> low, high;
  std::optional<Timestamp> shown_top, shown_low;
  for (const auto& e : page) {
    if (!e.started) continue;
    const microseconds at = *e.started - s.at;
    if (s.ask.until) low = std::max(low.value_or(at + *s.ask.until), at + *s.ask.until);
    if (s.ask.since) high = std::min(high.value_or(at + *s.ask.since), at + *s.ask.since);
    shown_top = shown_top ? std::max(*shown_top, *e.started) : *e.started;
    shown_low = shown_low ? std::min(*shown_low, *e.started) : *e.started;
  }
  if (!full && s.ask.until && shown_top) {
    // The lowest kept alert above the highest shown that the answer left out lay above the window
    // (unless it left the list meanwhile: only a guide, dropped when it contradicts what was
    // shown).
    std::unordered_set<std::int64_t> in;
    for (const auto& e : page)
      if (e.id) in.insert(*e.id);
    auto it = by_start_.upper_bound({*shown_top, std::numeric_limits<std::int64_t>::max()});
    while (it != by_start_.end() && in.contains(it->second)) ++it;
    if (it != by_start_.end()) {
      const microseconds bound = it->first - s.at + *s.ask.until;
      if (!low || bound > *low) high = std::min(high.value_or(bound), bound);
    }
  }
  if (!full && s.ask.since && shown_top) {
    // The highest kept alert below the lowest shown that the answer left out lay below the window.
    std::unordered_set<std::int64_t> in;
    for (const auto& e : page)
      if (e.id) in.insert(*e.id);
    auto it = by_start_.lower_bound({*shown_low, std::numeric_limits<std::int64_t>::min()});
    while (it != by_start_.begin()) {
      --it;
      if (in.contains(it->second)) continue;
      const microseconds bound = it->first - s.at + *s.ask.since;
      if (!high || bound < *high) low = std::max(low.value_or(bound), bound);
      break;
    }
  }
  if (!full && !seen_below_.empty()) {
    // Alerts a full answer showed below what was kept, that this one left out: beyond its bounds
    // (the same guide as above).
    std::unordered_set<std::int64_t> in;
    for (const auto& e : page)
      if (e.id) in.insert(*e.id);
    for (const auto& [id, started] : seen_below_) {
      if (in.contains(id)) continue;
      if (s.ask.since && shown_low && started < *shown_low) {
        const microseconds bound = started - s.at + *s.ask.since;
        if (!high || bound < *high) low = std::max(low.value_or(bound), bound);
      } else if (s.ask.until && shown_top && started > *shown_top) {
        const microseconds bound = started - s.at + *s.ask.until;
        if (!low || bound > *low) high = std::min(high.value_or(bound), bound);
      }
    }
  }
  if (!full && !s.to && s.from && s.ask.since && !shown_top && sample_top_) {
    // The top window met nothing that shows its start although a full one showed alerts above its
    // lower end: its lower end lay above them all, and the clock further on than thought.
    const microseconds bound = *sample_top_ - s.at + *s.ask.since;
    low = std::max(low.value_or(bound), bound);
  }
  if (low && high && *low > *high) return;
  // Too far on is what loses a window (it lands below what it should share), too far back only
  // costs room: the estimate goes to the bound the answer showed, never past it, but while the top
  // window is sought (the clock may be a day apart) it gallops past a bound on one side.
  const bool moved = (low && clock_ < *low) || (high && clock_ > *high);
  const bool seeking = !top_;
  if (seeking) {
    // What the tries so far showed together (each a little apart, as the way there varies):
    // between a bound on each side it halves; with one side only it gallops.
    if (low) seek_low_ = std::max(seek_low_.value_or(*low), *low);
    if (high) seek_high_ = std::min(seek_high_.value_or(*high), *high);
    if (seek_low_ && seek_high_ && *seek_low_ > *seek_high_) seek_low_ = low, seek_high_ = high;
    if (seek_low_ && seek_high_) {
      // A bound may be far from the clock (an alert far from the window's end): past the one it
      // crossed by the gallop, no further than half way to the other.
      const microseconds mid = *seek_low_ + (*seek_high_ - *seek_low_) / 2;
      if (clock_ < *seek_low_) clock_ = std::min(*seek_low_ + gallop_, mid);
      if (clock_ > *seek_high_) clock_ = std::max(*seek_high_ - gallop_, mid);
      if (!full && !shown_top && *seek_high_ - *seek_low_ > kOpenClock) clock_ = std::max(clock_, mid);
    } else if (seek_low_ && clock_ < *seek_low_) {
      clock_ = *seek_low_ + gallop_;
    } else if (seek_high_ && clock_ > *seek_high_) {
      clock_ = *seek_high_ - gallop_;
    }
    // A full answer bounds the clock from above only by the lowest start it showed, which lies far
    // above where the window's lower end landed when the newest alerts crowd the top (as alerts
    // arriving during the read do), and an answer that shows nothing bounds it from below only by
    // the newest start seen: each such bound moves by what those alerts span, and a gallop from it
    // starts over at every answer that moved nothing. Where what is known is open by far more than
    // that, the estimate goes half way instead. Where every try came back full, none bounds the
    // clock from below: the creation stamps do (alerts arriving are stamped with the clock as it
    // takes them), and a clock set back since they were made leaves the estimate no lower than
    // the gallop would.
    const std::optional<microseconds> least = seek_low_ ? seek_low_ : made_low_;
    if (full && shown_top && least && seek_high_ && *least <= *seek_high_) {
      const microseconds open = *seek_high_ - *least;
      if (open > std::max(kOpenClock, 4 * (*shown_top - *shown_low))) clock_ = std::min(clock_, *least + open / 2);
    }
    gallop_ = moved ? std::min(gallop_ * 4, kLongest / 4) : milliseconds(10);
    return;
  }
  // The way there varies from one request to the next, so the clock a request meets is ours plus
  // the skew plus a delay of its own. Windows are placed by the least of what the recent ones
  // allowed: a request that meets a later clock only lands its window higher, sharing more of
  // what was kept; one placed by a later clock than its own would land below it and share nothing.
  // A bound from an alert far from the window's end is loose: the estimate does not rise to one
  // bound above it, only falls to one below (it rises below the least of a full run of them, see
  // below); it rises to what a request showed from below only where the window missed what it
  // should share, or where it is behind by more than windows reach.
  // While the clock is halved, what this answer showed from below counts as a window that left out
  // alerts does: where its window landed, as the upper bound is placed.
  if (low && halving_) guide_from_below(*low);
  if (high) {
    highs_[highs_at_++ % highs_.size()] = *high;
    highs_seen_ = std::min(highs_seen_ + 1, highs_.size());
    // (Not by one below what is proven from below: that one came from a kept alert the answer
    // left out because it left the list, and kept among the recent, it would pull the estimate
    // back below the proven clock after each window that placed it right.)
    std::optional<us> least;
    for (std::size_t i = 0; i < highs_seen_; ++i) {
      if (proven_ && skew_low_ && highs_[i] < *skew_low_) continue;
      least = least ? std::min(*least, highs_[i]) : highs_[i];
    }
    if (least) clock_ = std::min(clock_, *least);
    // An estimate left behind all the recent bounds from above (placed while the top window was
    // sought, which cares only for where the clock lies to within the gallop) lands every window
    // that far above the oldest kept, holding mostly what was kept: once a full run of requests
    // agrees on a bound above it, it rises to within the reach below the least of them (a bound
    // loose by less than the reach still lands the window over the oldest kept).
    if (least && top_ && !halving_ && !chain_ && highs_seen_ == highs_.size() && *least - clock_ > 4 * reach_)
      clock_ = *least - reach_;
  }
  if (low && *low > clock_ && ((s.to && !shares(page)) || *low - clock_ > std::max<microseconds>(4 * reach_, milliseconds(200)))) {
    clock_ = *low;
    highs_seen_ = 0;
  }
  // How much later than that a request met the clock, at least: the spread of the way there.
  if (low) {
    spreads_[spreads_at_++ % spreads_.size()] = std::max<microseconds>(*low - clock_, microseconds(0));
    spreads_seen_ = std::min(spreads_seen_ + 1, spreads_.size());
  }
}

void PageStepper::narrow(const Sent& s, const PageEntries& page) {
  // The starts it showed below the oldest kept, newest first: a window down to the aimed rank of
  // them holds about that many, where the answer showed the newest started (as it does when
  // alerts start in the order they are created); no further than half the window at most.
  std::vector<Timestamp> below;
  for (const auto& e : page) {
    if (e.started && (!e.id || !kept_.contains(*e.id)) && *e.started < *oldest_) below.push_back(*e.started);
  }
  std::sort(below.rbegin(), below.rend());
  // (What the lower half of them spans: the next window's lower end is placed among those, and a
  // page of sparse alerts above dense ones spans far more than the clock needs to be known by.)
  if (below.size() >= 2) {
    const us whole = below.front() - below.back(), lower = below[below.size() / 2] - below.back();
    dense_span_ = whole > 4 * lower ? lower : whole;
  }
  seen_below_.clear();
  for (const auto& e : page) {
    if (e.id && e.started && !kept_.contains(*e.id) && *e.started < *oldest_) seen_below_.emplace_back(*e.id, *e.started);
  }
  if (below.size() >= 2 && below.front() - below.back() < kLeastReach) {
    // All it showed below started at one instant (or nearly): that instant may hold a page by
    // itself, which no window of start times splits.
    enter_chain(below.back(), false);
    return;
  }
  // (Kept already, or started at or above the oldest kept since: alerts arriving at the local
  // API's clock gather just above the oldest kept where it lies near that clock, and where the list
  // is sparse the reach spans seconds of them; counted as kept only, they filled every window and
  // the reach stayed.)
  std::size_t crowding = 0;
  for (const auto& e : page) crowding += (e.id && kept_.contains(*e.id)) || (e.started && *e.started >= *oldest_);
  if (crowding > kLapiPage / 2) {
    // Most of it lay above the oldest kept: the reach above it crowds it.
    reach_ = std::max(kLeastReach, reach_ / 4);
  }
  std::optional<Timestamp> from;
  const std::size_t aimed = kAimed > rate_ * double(reach_.count()) + 20 ? kAimed - std::size_t(rate_ * double(reach_.count())) : 20;
  // (Never all it showed: the window held those and more, so it held too many.)
  if (!below.empty()) from = below[std::min(aimed, std::max<std::size_t>(below.size() * 3 / 4, 1)) - 1];
  if (from && *from == below.back() && below.front() != below.back()) {
    // The rank fell among alerts of one instant at the bottom of what it showed (many started at
    // once, created after the rest): a window down to it is this one again. Just above the
    // instant instead, so that the next window holds what lies above it, and the one after meets
    // the instant alone and reads it by creation.
    from = *from + us(1);
  }
  if (s.from && s.to) {
    // An answer comes newest created first: where its starts follow that order it shows the
    // newest started of its window, and the rank places the next one; where they do not, it is a
    // sample of the window, and the next holds at most about half of it.
    bool ordered = true;
    std::optional<Timestamp> last;
    for (const auto& e : page) {
      if (!e.started) continue;
      if (last && *e.started > *last) ordered = false;
      last = e.started;
    }
    // (Half of what the starts it showed span, not of the window: most of a window may be a gap.)
    const Timestamp half = below.size() >= 2 ? below.back() + (below.front() - below.back()) / 2
                                             : *s.from + (*s.to - *s.from) / 2;
    if (!ordered) from = from ? std::max(*from, half) : half;
  }
  if (!from && !s.to) {
    // Open above and full, with nothing shown below the oldest kept: less below.
    width_ /= 2;
    return;
  }
  if (!from) {
    // Full with nothing shown below the oldest kept: the reach above it alone holds a page.
    reach_ /= 2;
    if (reach_ < kLeastReach) {
      reach_ = kLeastReach;
      enter_chain(*oldest_, false);
    }
    return;
  }
  open_below_ = false;
  width_ = width_to(*from);
  if (*from >= *oldest_) {
    reach_ /= 2;
    width_ = microseconds(1);
    if (reach_ < kLeastReach) {
      reach_ = kLeastReach;
      enter_chain(*oldest_, false);
    }
  }
}

Timestamp PageStepper::window_base() const {
  return ceiling_ && *ceiling_ < *oldest_ ? *ceiling_ - reach_ : *oldest_;
}

PageStepper::us PageStepper::width_to(Timestamp from) const {
  return std::max<us>(window_base() - from, us(1));
}

void PageStepper::found_top() {
  top_ = true;
  // From here the estimate starts within what the tries allowed.
  if (seek_low_ && seek_high_) {
    clock_ = std::clamp(clock_, *seek_low_, *seek_high_);
  } else if (seek_low_ && clock_ < *seek_low_) {
    clock_ = *seek_low_;
  } else if (seek_high_ && clock_ > *seek_high_) {
    clock_ = *seek_high_;
  }
  // Where the tries left the clock open by far more than a window's reach (the top window found
  // across a gap, which shows nothing of where its lower end lay), the estimate is a guess within
  // that span, and a guess too far on lands every window below what it should share. So it
  // starts from the least clock the windows proved: a window placed so lands at or above where it
  // was meant, which costs room, and its answer bounds the clock from below. (Not from the
  // creation stamps: they bound it only by how long ago the newest alert was made, and a clock
  // placed a minute back lands every window of a sparse list a minute above what it meant.)
  std::optional<us> least = seek_low_;
  if (skew_low_) least = least ? std::max(*least, *skew_low_) : *skew_low_;
  std::optional<us> most = seek_high_;
  if (skew_high_) most = most ? std::min(*most, *skew_high_) : *skew_high_;
  if (proven_ && least && most && *least <= *most && *most - *least > kOpenClock && clock_ - *least > kOpenClock)
    clock_ = *least;
  // And never below what is proven, the creation stamps included: a clock too far back lands
  // every window above what it meant, past the newest alerts where they lie far apart.
  if (made_low_) least = least ? std::max(*least, *made_low_) : *made_low_;
  if (proven_ && least && most && *least <= *most && clock_ < *least) clock_ = *least;
}

void PageStepper::take_held(std::vector<bool>& kept, std::size_t first) {
  // Each held window that shares an alert with what is whole, or is proven to reach it, extends
  // it as a window kept in its own step would; one kept may bring the next within reach.
  for (bool more = true; more && !done_;) {
    more = false;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      const PageEntries& page = it->page;
      const auto high = upper_at_least(it->sent, page);
      if (!shares(page) && !(covered_ && high && *high >= *covered_)) continue;
      keep(page);
      if (const auto low = lower_at_most(it->sent, page, it->received)) covered_ = covered_ ? std::min(*covered_, *low) : *low;
      if (it->number >= first) {
        kept[it->number - first] = true;
      } else {
        kept_late_.push_back(it->number);
      }
      const bool floored = it->sent.floored;
      held_.erase(it);
      if (floored || alerts() >= enough_) done_ = true;
      more = true;
      break;
    }
  }
  // Held windows lie below what is whole; none reaches above it any more once it passes them.
  if (covered_)
    std::erase_if(held_, [&](const Held& h) {
      const auto low = lower_at_most(h.sent, h.page, h.received);
      return low && *low >= *covered_;
    });
}

void PageStepper::enter_chain(Timestamp at, bool open_above) {
  held_.clear();
  Chain c;
  c.at = at;
  // Far enough below the instant that the window after it can be placed between the two, by
  // what is proven of the clock.
  c.below = 3 * uncertainty() + milliseconds(1);
  if (!open_above) {
    // Up into what is proven whole, by as much as a window may land off.
    const Timestamp whole = covered_.value_or(*oldest_);
    c.to = std::max(*oldest_ + reach_, whole + 2 * uncertainty());
  }
  chain_ = std::move(c);
}

void PageStepper::enter_rest_chain() {
  held_.clear();
  Chain c;
  c.rest = true;
  c.at = covered_.value_or(oldest_.value_or(Timestamp{}));
  // Up into what is proven whole where the clock is known well enough to place that; else the
  // whole list again.
  const bool placed = top_ && covered_ && proven_ && skew_low_ && skew_high_ && clock_ >= *skew_low_ &&
                      clock_ <= *skew_high_ + uncertainty();
  if (placed) c.to = *covered_ + 2 * uncertainty();
  chain_ = std::move(c);
}

std::size_t PageStepper::Chain::join(std::size_t i) {
  parent.push_back(i);
  const Run& r = runs[i];
  Group g;
  g.runs.push_back(i);
  g.ids.insert(r.ids.begin(), r.ids.end());
  g.top = !r.sent.ask.created_before && (!r.sent.ask.ascending || !r.full);
  g.bottom = r.sent.ask.ascending || !r.full;
  if (!r.sent.ask.ascending && !r.ids.empty()) g.oldest = r.ids.back();
  groups.emplace(i, std::move(g));
  std::size_t at = i;
  for (auto id : r.ids) {
    auto [it, fresh] = owner.emplace(id, i);
    if (fresh) continue;
    std::size_t a = root(at), b = root(it->second);
    if (a == b) continue;
    // The smaller into the larger.
    if (groups[a].ids.size() < groups[b].ids.size()) std::swap(a, b);
    Group& into = groups[a];
    Group& from = groups[b];
    // Both are stretches of one order that overlap: the one whose oldest the other does not hold
    // reaches further down.
    if (!into.oldest || (from.oldest && into.ids.contains(*from.oldest) && !from.ids.contains(*into.oldest))) {
      into.oldest = from.oldest;
    } else if (from.oldest && !into.ids.contains(*from.oldest)) {
      into.oldest = from.oldest;
    }
    into.ids.insert(from.ids.begin(), from.ids.end());
    into.runs.insert(into.runs.end(), from.runs.begin(), from.runs.end());
    into.top = into.top || from.top;
    into.bottom = into.bottom || from.bottom;
    groups.erase(b);
    parent[b] = a;
    at = a;
  }
  return root(i);
}

std::vector<bool> PageStepper::take_chain(const std::vector<std::optional<PageEntries>>& pages) {
  std::vector<bool> kept(pages.size(), false);
  const auto pending = std::move(pending_);
  pending_.clear();
  for (std::size_t k = 0; k < pages.size(); ++k) {
    if (!pages[k]) {
      // A run lost: the window is read again from its first runs.
      chain_->clear();
      return kept;
    }
  }
  // The newest created and the oldest of one window, both full, hold the same alerts in the same
  // order only where the local API ignored "sort" (where a page and no more matched, the oldest
  // come in the other order): no run of it can be told to hold the oldest, and the read ends.
  if (pages.size() >= 2 && !pending[0].ask.ascending && pending[1].ask.ascending && !pending[0].ask.created_before &&
      pages[0]->size() >= kLapiPage && pages[1]->size() >= kLapiPage) {
    const auto same = [](const PageEntry& a, const PageEntry& b) { return a.id && a.id == b.id; };
    if (std::equal(pages[0]->begin(), pages[0]->end(), pages[1]->begin(), pages[1]->end(), same)) {
      fail("the local API answered the oldest alerts of a window (\"sort=ASC\") as it answered the newest: it does not keep "
           "to the order asked for");
      return kept;
    }
  }
  Chain& c = *chain_;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    if (pending[k].probe) continue;
    const PageEntries& page = *pages[k];
    Run r{pending[k], {}, page.size() >= kLapiPage, page, received_};
    for (const auto& e : page) {
      if (!e.id) continue;
      r.ids.push_back(*e.id);
      if (e.created) c.created.emplace(*e.id, *e.created);
    }
    // Kept as they come, each alert read being one the local API held; until the runs prove the
    // window whole, none of them counts as part of what is whole.
    keep(page, true);
    kept[k] = true;
    c.runs.push_back(std::move(r));
    const std::size_t at = c.runs.size() - 1;
    std::optional<std::int64_t> oldest_before;
    std::size_t fresh = c.runs[at].ids.size();
    for (const auto& entry : c.groups) {
      const Group& g = entry.second;
      if (!g.top) continue;
      oldest_before = g.oldest;
      fresh = static_cast<std::size_t>(std::count_if(c.runs[at].ids.begin(), c.runs[at].ids.end(),
                                                     [&g](auto id) { return !g.ids.contains(id); }));
    }
    const std::size_t joined = c.join(at);
    if (const auto& cb = c.runs[at].sent.ask.created_before) {
      c.cuts.push_back(at);
      if (c.groups[joined].top && c.groups[joined].oldest != oldest_before) {
        // It reached further down: the next cut goes on from here, by as far again as would
        // have brought nearly a page (the alerts are created at much the same pace), at most eight
        // times as far.
        const Timestamp cut = c.runs[at].sent.at - *cb;
        c.hit_before = c.last_hit;
        c.last_hit = cut;
        if (c.hit_before && *c.hit_before > cut) {
          const us moved = *c.hit_before - cut;
          c.gallop = std::min(moved * 8, moved * 97 / static_cast<std::int64_t>(std::max<std::size_t>(fresh, 1)));
        } else {
          c.gallop = std::chrono::seconds(1);
        }
        c.step = c.gallop;
      }
    }
  }
  settle_chain();
  return kept;
}

void PageStepper::settle_chain() {
  Chain& c = *chain_;
  // Runs that share an alert overlap in the order of creation; overlapping runs from the top run
  // (the newest created, no cut) to a bottom one (the oldest created, or one of less than a page)
  // hold every alert of the window in between.
  std::optional<std::size_t> whole;
  for (const auto& [root, g] : c.groups)
    if (g.top && g.bottom) whole = root;
  if (whole) {
    // Whole for the alerts that lay within every run's window: from the highest of their proven
    // lower ends up to the lowest of their proven upper ends.
    std::optional<Timestamp> low, high;
    bool low_open = true, high_open = true, low_known = true, high_known = true, floored = true;
    for (const std::size_t i : c.groups[*whole].runs) {
      const Run& r = c.runs[i];
      floored = floored && r.sent.floored;
      if (r.sent.ask.since) {
        const auto l = lower_at_most(r.sent, r.page, r.received);
        if (!l) low_known = false;
        else low = low ? std::max(*low, *l) : *l;
        low_open = false;
      }
      if (r.sent.ask.until) {
        const auto h = upper_at_least(r.sent, r.page);
        if (!h) high_known = false;
        else high = high ? std::min(*high, *h) : *h;
        high_open = false;
      }
    }
    const us margin = uncertainty();
    ++c.tries;
    if (!high_open && (!high_known || !covered_ || *high < *covered_)) {
      // Not proven to reach what is whole above it: up further (for the rest of the list, after
      // a second try, to the top).
      if (c.rest && c.tries >= 2) {
        c.to.reset();
      } else if (c.to) {
        c.to = *c.to + 2 * margin;
      }
      c.restart();
      return;
    }
    if (!floored && (!low_known || low_open || !low || *low > c.at - 2 * margin)) {
      // Not proven to reach far enough below the instant for the next window to fit in between:
      // further down by what it fell short, and a margin more, as the runs' proofs now place the
      // clock (the margin may have grown since the window was placed: doubling alone can fall
      // short again, and each try reads the instant anew).
      const us short_by = low_known && !low_open && low ? *low - (c.at - 2 * margin) : c.below;
      c.below = std::min(std::max(c.below * 2, c.below + short_by + margin), kLongest / 4);
      c.restart();
      return;
    }
    if (floored) {
      done_ = true;
      chain_.reset();
      return;
    }
    covered_ = covered_ ? std::min(*covered_, *low) : *low;
    for (auto it = extras_.begin(); it != extras_.end();) {
      const auto& started = kept_.at(*it);
      if (started && *started >= *covered_) {
        oldest_ = oldest_ ? std::min(*oldest_, *started) : *started;
        by_start_.emplace(*started, *it);
        it = extras_.erase(it);
      } else {
        ++it;
      }
    }
    ceiling_ = c.at - margin - us(1);
    if (!top_) found_top();
    if (!oldest_) oldest_ = *covered_;
    rate_ = 0;
    width_ = us(0);
    open_below_ = true;
    misses_ = 0;
    open_above_ = false;
    full_from_.reset();
    seen_below_.clear();
    side_ = 1;
    chain_.reset();
    if (alerts() >= enough_) done_ = true;
    return;
  }
  // Not whole yet: the next cut goes just above the creation of the oldest alert the top runs
  // reached, where a run of the newest created before it shares that one and reaches further
  // down. The top runs together are one stretch of the order of creation, from the newest down
  // to that alert: a run under a cut that shares one of them was cut above it, one that shares
  // none below it.
  std::optional<std::size_t> top_group;
  for (const auto& [root, g] : c.groups)
    if (g.top) top_group = root;
  if (!top_group) {
    c.clear();
    return;
  }
  const auto frontier = c.groups[*top_group].oldest;
  const auto made = frontier ? c.created.find(*frontier) : c.created.end();
  if (made == c.created.end()) {
    fail("more than 99 alerts started at " + format_rfc3339(c.at) +
         " and the oldest of the newest created shows no creation time: no run of them follows on");
    return;
  }
  // Where that alert was created is shown to the second, on the local API's clock; the cuts
  // land where our estimate of that clock puts them, which may be far off (this is how a read
  // goes on where windows of start times made no headway). So each cut tried bounds where the
  // next one goes, on the estimate as it is now: above it reached those alerts, below it did
  // not; from the second shown it gallops out until it has a bound on each side, then halves.
  // Since the last cut that reached further down, only the cuts after it bound the next: above,
  // one that reached the stretch from the top; below, one that did not (it bounds the next as
  // long as the stretch has not grown past it, which is only known by trying).
  std::optional<Timestamp> low, high;
  if (c.last_hit) high = *c.last_hit + clock_;
  for (const std::size_t i : c.cuts) {
    const Run& r = c.runs[i];
    const Timestamp at = r.sent.at + clock_ - *r.sent.ask.created_before;
    if (c.root(i) == *top_group) {
      high = high ? std::min(*high, at) : at;
    } else if (!high || at < *high) {
      low = low ? std::max(*low, at) : at;
    }
  }
  if (low && high && *low < *high) {
    c.cut = *low + (*high - *low) / 2;
  } else if (high) {
    // Down from the last that reached further, by about what the cut before it moved (the
    // alerts are created at much the same pace), or gallop.
    c.cut = *high - std::max(std::min(c.step, c.gallop), us(1));
    c.gallop = std::min(c.gallop * 4, kLongest / 16);
    // A cut that met the stretch and reached no further lay above its oldest: the next goes
    // four times as far, not the same step again (across a gap in the order of creation, such
    // as the hours between two posts in bulk, a step sized by the alerts above it is tiny).
    c.step = std::min(c.step * 4, kLongest / 16);
  } else if (low) {
    c.cut = *low + c.gallop;
    c.gallop = std::min(c.gallop * 4, kLongest / 16);
  } else {
    c.cut = made->second + std::chrono::milliseconds(500);
  }
}

std::vector<bool> PageStepper::take(const std::vector<std::optional<PageEntries>>& pages,
                                    std::optional<Timestamp> received) {
  std::vector<bool> kept(pages.size(), false);
  if (failure_ || done_) return kept;
  if (pages.size() != pending_.size() || pages.empty()) {
    fail("pages read for other windows than were asked for");
    return kept;
  }
  received_ = received;
  kept_late_.clear();
  holding_.clear();
  if (received) {
    rtts_[rtts_at_++ % rtts_.size()] = std::max<us>(*received - pending_.front().at, us(0));
    rtts_seen_ = std::min(rtts_seen_ + 1, rtts_.size());
  }
  for (std::size_t k = 0; k < pages.size(); ++k)
    if (pages[k]) learn_bounds(pending_[k], *pages[k]);
  // The clock a request meets lies between the local API's clock when it left and when its answer
  // came: an estimate outside what was proven is brought back within it.
  if (proven_ && skew_low_ && clock_ < *skew_low_) clock_ = *skew_low_;
  if (const auto rtt = longest_round_trip(); proven_ && skew_high_ && rtt) {
    if (clock_ > *skew_high_ + *rtt) clock_ = *skew_high_ + *rtt;
  }
  // A local API that answers more than a page does not keep to `limit`: no answer of it can be
  // told complete, so the read ends at its first such page rather than at its bound.
  for (const auto& page : pages) {
    if (page && page->size() > kLapiPage) {
      fail("the local API answered " + std::to_string(page->size()) + " alerts for a page of " +
           std::to_string(kLapiPage) + ": it does not keep to the limit asked for");
      return kept;
    }
  }
  if (chain_) return take_chain(pages);
  const auto pending = std::move(pending_);
  pending_.clear();
  bool all = true;
  std::size_t k = 0;
  for (; k < pages.size() && !done_ && !failure_; ++k) {
    const Sent& s = pending[k];
    if (!pages[k]) {
      if (k == 0) fail("a page was not read");
      all = false;
      break;
    }
    const PageEntries& page = *pages[k];
    const bool full = page.size() >= kLapiPage;
    learn_clock(s, page, full);
    if (!top_) {
      if (full) {
        // Its starts place the next try: down to the aimed rank of what it showed, or of what the
        // try before showed when this one moved it no higher.
        std::vector<Timestamp> starts;
        seen_below_.clear();
        for (const auto& e : page) {
          if (!e.started) continue;
          starts.push_back(*e.started);
          if (e.id) seen_below_.emplace_back(*e.id, *e.started);
        }
        std::sort(starts.rbegin(), starts.rend());
        if (starts.size() >= 2 && starts.front() - starts.back() < kLeastReach) {
          // A page of the newest started at one instant (or nearly): read by creation from there up.
          enter_chain(starts.back(), true);
          break;
        }
        if (!starts.empty()) {
          // Down to the aimed rank of what it showed, and at least half way up from where it
          // reached (where alerts did not start in the order they were created, a page is a
          // sample of its window, and the rank alone may move little).
          Timestamp meant = starts[std::min(top_rank_, starts.size()) - 1];
          sample_top_ = sample_top_ ? std::max(*sample_top_, starts.front()) : starts.front();
          if (s.from && *s.from < starts.front()) meant = std::max(meant, *s.from + (starts.front() - *s.from) / 2);
          if (s.from && starts.back() < *s.from) {
            // It reached below the start meant: the clock is further back than thought.
          } else if (s.from && meant <= *s.from) {
            top_rank_ = top_rank_ / 2;
            if (top_rank_ == 0) {
              // The newest starts crowd one instant: read by creation from there up.
              enter_chain(starts.back(), true);
              break;
            }
          } else {
            top_from_ = meant;
            top_rank_ = kAimed;
          }
        }
        if (requests_ == 1 && !top_from_) {
          fail("no alert of the newest page shows a readable start_at");
          break;
        }
        all = false;
        break;
      }
      if (s.floored || !s.from) {
        // Open below and less than a page: everything.
        keep(page);
        kept[k] = true;
        done_ = true;
        break;
      }
      // (Nor where none of it shows its start and nothing proves where its lower end landed: the
      // window lay above every alert that shows one, as far as it shows, and so on above.)
      const bool timed = std::any_of(page.begin(), page.end(), [](const auto& e) { return e.started.has_value(); });
      if (page.empty() || (!timed && !lower_at_most(s, page, received_))) {
        all = false;  // the window lay above every alert: the clock is further on than thought
        break;
      }
      keep(page);
      kept[k] = true;
      cover(s, page);
      found_top();
      // None of it shows its start (a few of the newest without one): the window is whole down
      // to where its lower end is proven to have landed, and the next reaches from there.
      if (!oldest_ && covered_) oldest_ = *covered_;
      if (!oldest_) {
        fail("no alert of the newest window shows a readable start_at");
        break;
      }
      std::vector<Timestamp> starts;
      for (const auto& e : page)
        if (e.started) starts.push_back(*e.started);
      const auto [lo, hi] = std::minmax_element(starts.begin(), starts.end());
      if (starts.size() > 1 && *hi > *lo) rate_ = double(starts.size() - 1) / double((*hi - *lo).count());
      width_ = rate_ > 0 ? microseconds(static_cast<std::int64_t>(double(kAimed) / rate_)) : microseconds(0);
      open_below_ = width_.count() == 0;
      if (alerts() >= enough_) done_ = true;
      continue;
    }
    if (full) {
      const auto nameable = [&](const PageEntry& e) {
        return e.started && (!e.id || !kept_.contains(*e.id)) && s.at + clock_ - *e.started <= kLongest;
      };
      if (k == 0 && s.from && !s.ask.since && std::none_of(page.begin(), page.end(), nameable)) {
        // Its lower end lay further back than any duration the local API reads, and so did all it
        // showed: no window below it can be asked for. (Where it showed alerts within reach, the
        // window was only placed too deep, by a density that an alert far from the rest, centuries
        // ahead, made thin: narrowing places the next.)
        fail("more than 99 alerts started over " + std::to_string(kLongest.count() / 3600000000) +
             " hours before the local API's clock: no window of them can be asked for");
        break;
      }
      if (k == 0) {
        // (Only where it showed alerts below the oldest kept: full with alerts above it alone, as
        // where alerts arrive at a clock above a gap, it says nothing of what lies below, and a
        // gap searched by halving toward it would take a request for every halving of the gap.)
        const bool below = std::any_of(page.begin(), page.end(), [&](const PageEntry& e) {
          return e.started && *e.started < *oldest_ && (!e.id || !kept_.contains(*e.id));
        });
        if (s.from && below) full_from_ = full_from_ ? std::max(*full_from_, *s.from) : *s.from;
        narrow(s, page);
        // Where the clock is open by more than such a page spans (a top window that held a few
        // alerts far above these showed little of it), the window may have landed anywhere within
        // that: placed by the upper bound, as everywhere else, it lands below where it was meant,
        // and each full answer moves that bound by a few alerts only. So the clock is halved
        // between what is proven (or shown by windows that landed above what they were meant to
        // hold) until it is known to within a page's span.
        if (!chain_) halve(false);
      }
      all = false;
      break;
    }
    if (!shares(page) && !meets(s, page)) {
      // It lay below what was kept, or what it would have shared left the list (the oldest bans
      // end first): reach further up, past twice as many of the oldest kept each time, and once
      // past them all, open above.
      if (k == 0 && halve_up(s, page)) {
        all = false;
        break;
      }
      std::optional<Timestamp> shown_top;
      for (const auto& e : page)
        if (e.started) shown_top = shown_top ? std::max(*shown_top, *e.started) : *e.started;
      if (k == 0 && shown_top && !by_start_.empty() && *shown_top < by_start_.begin()->first && proven_ && skew_low_ &&
          skew_high_ && clock_ > *skew_low_ && *skew_high_ - *skew_low_ > std::max(kOpenClock, 4 * reach_)) {
        // It showed alerts below the oldest kept and left that one out: it landed below it
        // (unless that alert left the list), while the clock is open by far more than a window
        // reaches above the oldest kept (what is proven from above loose: the windows that bound
        // it landed in a gap below what was kept, as where alerts arriving during the read lie
        // hours below a few far ahead). Each such miss moves that bound by the reach alone: the
        // estimate goes half way down to what is proven from below instead (a window placed so
        // lands higher than meant, which costs room only), and the same window is asked again.
        // Halving only nears what is proven from below, and a window placed there is proven to
        // reach what is whole, which no halving short of it is (where the alerts it would share
        // left the list, every try misses until the estimate is within the reach of it): once
        // what is left is within the open this halving is for, the estimate goes all the way.
        clock_ = *skew_low_ + (clock_ - *skew_low_) / 2;
        if (clock_ - *skew_low_ <= std::max(kOpenClock, 4 * reach_)) clock_ = *skew_low_;
        all = false;
        break;
      }
      if (k == 0) {
        // Nothing at all: it may as well have landed above what it meant as below.
        if (page.empty()) width_ = std::min(width_ * 2, kLongest / 4);
        ++misses_;
        const std::size_t past = std::size_t{1} << std::min<std::size_t>(misses_, 20);
        if (past >= by_start_.size() && alerts() >= kLapiPage && proven_ && skew_low_ && clock_ - *skew_low_ > reach_) {
          // Past every alert kept, and a window open above would hold a page of them again, full
          // each time: it reaches instead as far above the oldest kept as the clock may lie below
          // the estimate, so that wherever it landed it is proven to reach what is whole (below
          // the last alerts of a list, where nothing shows where a window landed, windows that
          // reached less were never proven to, however often they came back empty).
          reach_ = std::min(clock_ - *skew_low_ + kLeastReach, kMostReach);
        } else if (past >= by_start_.size()) {
          open_above_ = true;
        } else {
          auto it = by_start_.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(past));
          reach_ = std::min(std::max(reach_ * 2, it->first - *oldest_ + milliseconds(1)), kMostReach);
        }
      }
      all = false;
      break;
    }
    misses_ = 0;
    open_above_ = false;
    const std::optional<Timestamp> before = oldest_;
    // New alerts that may lie below what was kept (those above it arrived since).
    std::size_t fresh_below = 0;
    for (const auto& e : page) {
      if (e.id && kept_.contains(*e.id)) continue;
      if (!e.started || !before || *e.started < *before) ++fresh_below;
    }
    keep(page);
    kept[k] = true;
    cover(s, page);
    if (halving_) halve(true);
    if (s.floored || alerts() >= enough_) {
      done_ = true;
      break;
    }
    if (fresh_below > 0 && before && oldest_ && *oldest_ >= *before && s.from) {
      // New alerts below, but none showing its start: the next window reaches over all of this
      // one again (it shares them) and as far again below.
      width_ = std::min((*before - *s.from) * 2, kLongest / 4);
      all = false;
      break;
    }
    if (fresh_below == 0 || !before || !oldest_ || *oldest_ >= *before) {
      // Nothing new below: a gap. Where a window reaching further was full, the next one reaches
      // half way down to its lower end; otherwise down to the floor, and its answer shows where
      // the next alerts lie.
      // Alerts a full answer showed within the window as meant, left out: it landed higher than
      // meant, the clock further on than thought, by up to the depth the window was meant to
      // reach (a bound only where they are still held; a rise too far shows as alerts below the
      // window as meant, which bring the estimate back).
      if (s.from && before) {
        std::unordered_set<std::int64_t> in;
        for (const auto& e : page)
          if (e.id) in.insert(*e.id);
        const bool missed = std::any_of(seen_below_.begin(), seen_below_.end(), [&](const auto& x) {
          return x.second >= *s.from && x.second < *before && !in.contains(x.first);
        });
        if (missed && halve_up(s, page)) {
          all = false;
          break;
        }
        if (missed) {
          clock_ += std::min<microseconds>(*before - *s.from, kLongest / 16);
          // (Never past what is proven above: a clock too far on lands every window below what it
          // should share.)
          if (proven_ && skew_high_) clock_ = std::min(clock_, *skew_high_);
        }
      }
      if (full_from_ && s.from && *full_from_ + microseconds(1) < *s.from && oldest_) {
        // Half way between the lowest end that held nothing new and the highest that was full,
        // until the two meet.
        width_ = width_to(*full_from_ + (*s.from - *full_from_) / 2);
      } else {
        full_from_.reset();
        open_below_ = true;
      }
      all = false;
      break;
    }
    // The lower end of a full window that reached below this one (see below).
    const std::optional<Timestamp> full_below =
        full_from_ && s.from && *full_from_ + microseconds(1) < *s.from ? full_from_ : std::nullopt;
    full_from_.reset();
    {
      // The density below: what it brought over the starts they span (where the window landed,
      // not where it was meant, which the varying way there moves; and not across a gap above
      // them).
      std::optional<Timestamp> top_fresh;
      for (const auto& e : page)
        if (e.started && *e.started < *before) top_fresh = top_fresh ? std::max(*top_fresh, *e.started) : *e.started;
      const double span = top_fresh ? double((*top_fresh - *oldest_).count()) : 0.0;
      if (span > 0 && fresh_below > 1) {
        rate_ = double(fresh_below - 1) / span;
      } else if (fresh_below == 1 && *oldest_ < *before) {
        // One new alert: as far below the oldest before as the next may be below it (where the
        // list thins out, a density kept from above would hold the windows to one alert each).
        rate_ = 1.0 / double((*before - *oldest_).count());
      }
    }
    const double aimed = std::max(20.0, double(kAimed) - rate_ * double(reach_.count()));
    const auto wanted = rate_ > 0 ? microseconds(static_cast<std::int64_t>(std::min(aimed / rate_, 1e17)))
                                  : width_ * 4;
    width_ = std::clamp(wanted, width_ / 4, std::max(width_ * 4, microseconds(1)));
    if (full_below && fresh_below < kAimed / 4) {
      // A window that fit below a full one brought a few alerts: the rest of what the full one
      // held lies in what it left out, bunched (alerts arriving at the local API's clock while
      // the read passes a few far ahead of it), and a width sized by the sparse ones would reach
      // back into them and come back full each time. So the next window reaches at most half way
      // down to the full one's lower end, and that end is kept for the window after it, until the
      // two meet.
      const Timestamp mid = *full_below + (*s.from - *full_below) / 2;
      if (window_base() > mid) width_ = std::min(width_, width_to(mid));
      full_from_ = full_below;
    }
    // Back toward what the variation of the clock needs, and never much past the few oldest kept
    // (a reach grown past alerts that left the list would fill the windows with kept ones).
    // The clock is known to about the space between two alerts (what a window shows of it), so a
    // window reaches at least two of those above the oldest kept.
    const microseconds least =
        std::max(kLeastReach, rate_ > 0 ? microseconds(static_cast<std::int64_t>(std::min(2.0 / rate_, 1e15))) : kLeastReach);
    reach_ = std::max(least, reach_ * 7 / 8);
    if (by_start_.size() > 4) {
      const auto fourth = std::next(by_start_.begin(), 4)->first - *oldest_;
      reach_ = std::max(least, std::min(reach_, std::max<microseconds>(2 * fourth, milliseconds(2))));
    }
  }
  if (!top_ || failure_ || done_) return kept;
  // The windows below the one that stopped the step, each answered with fewer than a page: whole
  // within where they landed, held until what is whole reaches them (instead of asked for again).
  const std::size_t first = requests_ - pages.size();
  for (std::size_t j = k + 1; j < pages.size() && !chain_; ++j) {
    if (!pages[j] || pages[j]->size() >= kLapiPage || !pending[j].to || pending[j].probe) continue;
    if (held_.size() >= kMostHeld) held_.erase(held_.begin());
    held_.push_back({pending[j], *pages[j], received_, first + j});
  }
  if (!chain_) take_held(kept, first);
  holding_.clear();
  for (const auto& h : held_) holding_.push_back(h.number);
  if (failure_ || done_) return kept;
  // Side by side while windows fit.
  if (all) {
    side_ = std::min(side_ * 2, kMostSideBySide);
  } else if (!all) {
    side_ = std::max<std::size_t>(side_ / 2, 1);
  }
  return kept;
}

bool read_may_fail(std::vector<ListedAlert> alerts, Timestamp their_now, microseconds varies, microseconds served) {
  // Two requests side by side land up to twice the variation apart, and a window reaches at least
  // a little above the oldest kept, on each side of it.
  const microseconds near = 2 * varies + 4 * kLeastReach;
  // A cut by creation lands where the clock is placed, which is known only to within an answer's
  // round trip, its serving included.
  const microseconds near_cut = near + served;
  std::stable_sort(alerts.begin(), alerts.end(), [](const auto& a, const auto& b) { return a.started < b.started; });
  const std::size_t page = kLapiPage, nearly = 90, untimed = kLapiPage / 2;
  const std::size_t n = alerts.size();
  // 90 started within `near`, not all at one instant.
  for (std::size_t i = 0; i + nearly <= n; ++i) {
    const auto span = alerts[i + nearly - 1].started - alerts[i].started;
    if (span > microseconds(0) && span <= near) return true;
  }
  // A page in a row, not all at one instant, that lies within two spans of `near`.
  for (std::size_t i = 0; i + page <= n; ++i) {
    if (alerts[i + page - 1].started == alerts[i].started) continue;
    std::size_t groups = 1;
    Timestamp first = alerts[i].started;
    for (std::size_t k = i + 1; k < i + page && groups <= 2; ++k) {
      if (alerts[k].started - first <= near) continue;
      ++groups;
      first = alerts[k].started;
    }
    if (groups <= 2) return true;
  }
  // 200 or more started at one instant, a page of them created within `near_cut`.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && alerts[j].started == alerts[i].started) ++j;
    if (j - i >= 2 * page) {
      std::vector<Timestamp> made;
      for (std::size_t k = i; k < j; ++k) made.push_back(alerts[k].created);
      std::sort(made.begin(), made.end());
      for (std::size_t k = 0; k + page <= made.size(); ++k)
        if (made[k + page - 1] - made[k] <= near_cut) return true;
    }
    i = j;
  }
  // Half a page in a row by start that shows no start.
  std::size_t run = 0;
  for (const auto& a : alerts) {
    run = a.timed ? 0 : run + 1;
    if (run >= untimed) return true;
  }
  // A page of the newest created that shows no start.
  if (n >= page) {
    std::vector<const ListedAlert*> newest;
    for (const auto& a : alerts) newest.push_back(&a);
    std::stable_sort(newest.begin(), newest.end(), [](const auto* a, const auto* b) { return a->created > b->created; });
    const auto shows = [](const auto* a) { return a->timed; };
    if (std::none_of(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(page), shows)) return true;
  }
  // 90 started after the local API's clock.
  return static_cast<std::size_t>(std::count_if(alerts.begin(), alerts.end(), [&](const auto& a) {
           return a.started > their_now;
         })) >= nearly;
}

}  // namespace quorindale::crowdsec
