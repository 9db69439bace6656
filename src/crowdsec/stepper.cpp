// The page stepper. Each next page is asked for with a cut inside the pages read: a page holds the
// newest alerts created up to its cut, a run without gaps of the local API's order, wherever the
// cut fell on the local API's clock (the cut is a duration before its own now, the times it shows
// are whole seconds, and its clock may differ from ours). A cut that fell too low brings a page
// that shares nothing with what was read, one too high brings nothing new; it is then moved,
// halving the distance once both sides are known, so a second in which more than a page of alerts
// were created is crossed too. Alerts created during the read are newer than every cut and come
// with the next read; one whose ban ends during the read is simply no longer listed. Where the
// next cuts can be guessed (from the last page's span of seconds, or from how far the last cuts
// moved), several are asked for side by side, more while the guesses hold, so a distant local API
// costs a round trip per several pages, not per page.
#include "crowdsec/stepper.hpp"

#include <algorithm>

namespace quorindale::crowdsec {

namespace {

using std::chrono::microseconds;
const Timestamp kEpoch{};
// The last second a cut can name (9999-12-31T23:59:59Z). Cuts and the steps between them stay
// within the epoch and this, so that a search that keeps doubling its step can neither overflow
// the clock's count nor ask for a year of five digits.
const Timestamp kLatest{std::chrono::seconds(253402300799)};
const microseconds kLongest = kLatest - kEpoch;

Timestamp within_range(Timestamp t) { return std::clamp(t, kEpoch, kLatest); }
microseconds doubled(microseconds d) { return std::min(d * 2, kLongest); }

// The newest creation a page shows (its alerts come newest first).
std::optional<Timestamp> newest_shown(const PageEntries& page) {
  for (const auto& e : page)
    if (e.created) return e.created;
  return std::nullopt;
}

}  // namespace

PageStepper::Fit PageStepper::fit(const PageEntries& page) const {
  std::size_t shared = 0, fresh = 0;
  for (const auto& e : page) {
    if (!e.id) continue;  // proves neither an overlap nor progress
    if (seen_.contains(*e.id)) {
      ++shared;
    } else {
      ++fresh;
    }
  }
  if (shared == 0) return Fit::TooLow;
  if (page.size() < kLapiPage) return Fit::Last;
  return fresh > 0 ? Fit::Keep : Fit::TooHigh;
}

void PageStepper::keep(const PageEntries& page, std::optional<Timestamp> cut, bool last) {
  std::size_t fresh = 0;
  std::optional<Timestamp> newest, oldest;
  for (const auto& e : page) {
    bool is_new = true;
    if (e.id) {
      is_new = seen_.emplace(*e.id, read_times_.size()).second;
      if (is_new) read_times_.push_back(e.created);
    }
    fresh += is_new;
    if (!e.created) {
      if (!e.id || untimed_seen_.insert(*e.id).second) untimed_.push_back(e.id);
      continue;
    }
    newest = newest ? std::max(*newest, *e.created) : *e.created;
    oldest = oldest ? std::min(*oldest, *e.created) : *e.created;
  }
  alerts_ += fresh;
  ++pages_;
  if (oldest) {
    oldest_ = oldest_ ? std::min(*oldest_, *oldest) : *oldest;
    span_ = *newest - *oldest;
  }
  if (cut && (!last_cut_ || *cut < *last_cut_)) {
    last_move_ = last_cut_ ? *last_cut_ - *cut : microseconds{0};
    last_cut_ = cut;
  }
  last_fresh_ = fresh;
  if (last || page.size() < kLapiPage || alerts_ >= enough_) done_ = true;
}

void PageStepper::learn_skew(const PageEntries& page, Timestamp cut, Fit f) {
  using std::chrono::seconds;
  std::optional<microseconds> low, high;
  const auto newest = newest_shown(page);
  if (newest) high = cut - *newest;
  if (f == Fit::TooLow) {
    // Below every alert read, so below the oldest, created before the end of its second.
    if (oldest_) low = cut - *oldest_ - seconds(1);
  } else if (!page.empty() && page[0].id) {
    // The alert read just before the page's newest lay above the cut (a page holds the newest
    // alerts up to its cut); the first of those before it that shows a time bounds it.
    if (const auto it = seen_.find(*page[0].id); it != seen_.end()) {
      for (std::size_t p = it->second; p-- > 0;) {
        if (!read_times_[p]) continue;
        low = cut - *read_times_[p] - seconds(1);
        break;
      }
    }
  }
  auto lo = skew_low_, hi = skew_high_;
  if (low) lo = lo ? std::max(*lo, *low) : *low;
  if (high) hi = hi ? std::min(*hi, *high) : *high;
  // The delay varies from one request to the next: bounds that no longer meet start again here.
  if (lo && hi && *lo >= *hi) lo = low, hi = high;
  skew_low_ = lo;
  skew_high_ = hi;
  // The upper bound is sure to reach the oldest alert read, but a page that straddled a gap leaves
  // it far too high: a cut that far above would bring back what was read. No more than 2 s above
  // the lower bound, then: a cut a little short only costs a step of the search.
  if (hi) {
    skew_ = lo ? std::min(*hi, *lo + seconds(2)) : *hi;
  } else if (lo && skew_ <= *lo) {
    skew_ = *lo + seconds(2);
  }
}

void PageStepper::fail(std::string why) {
  failure_ = std::move(why);
  searching_ = false;
}

std::vector<std::optional<Timestamp>> PageStepper::next(Timestamp now) {
  pending_.clear();
  if (done_ || failure_) return {};
  if (!started_) {
    started_ = true;
    pending_.push_back(std::nullopt);
    ++requests_;
    return pending_;
  }
  const std::size_t bound = request_bound(alerts_);
  if (pages_ >= kMaxPages) {
    fail("more than " + std::to_string(kMaxPages) + " pages needed");
    return {};
  }
  if (!oldest_) {
    fail("no alert of the newest page has a readable created_at");
    return {};
  }
  if (requests_ >= bound) {
    fail("no page follows on from the alerts created at " + format_rfc3339(*oldest_) + " after " +
         std::to_string(requests_) + " requests");
    return {};
  }
  if (searching_) {
    pending_.push_back(cut_);
    ++requests_;
    return pending_;
  }
  // A cut at the last one's brings nothing new (for the newest page: a cut at now, on a clock that
  // may run apart from ours).
  const Timestamp upper = last_cut_ ? *last_cut_ : now;
  upper_ = upper;
  // The end of the second in which the oldest alert read was created. Where the page lies within a
  // second or two that cut brings little or nothing: the last cut's move again, as far as brings
  // about 60 new alerts, or else the middle of what is left of that second. So too where that end
  // lies at or above the last cut: the alerts at the foot of the last page showed no time, and
  // only the cuts' moves tell how far down the next page lies.
  const Timestamp reach = *oldest_ + std::chrono::seconds(1) + skew_;
  const Timestamp second_end = std::min(reach, upper);
  const bool dense = span_ < std::chrono::seconds(2);
  by_move_ = dense || reach >= upper;
  Timestamp guess = second_end;
  microseconds ahead_step{0};
  if (by_move_ && last_move_.count() > 0) {
    const double scale = std::clamp(60.0 / double(std::max<std::size_t>(last_fresh_, 1)), 0.5, 4.0);
    const auto move = microseconds(static_cast<std::int64_t>(double(last_move_.count()) * scale));
    guess = upper - move;
    ahead_step = move;
  } else if (dense) {
    guess = second_end - (second_end - std::min(*oldest_ + skew_, second_end)) / 2;
  } else if (span_ >= std::chrono::seconds(3)) {
    ahead_step = span_ * 85 / 100;
  }
  pending_.push_back(within_range(guess));
  // Guesses ahead: no more than the bound lets through, nor than `enough` asks for.
  std::size_t wanted = ahead_step.count() > 0 ? ahead_ : 1;
  wanted = std::min(wanted, bound - requests_);
  if (enough_ != std::numeric_limits<std::size_t>::max()) {
    wanted = std::min(wanted, std::max<std::size_t>((enough_ - std::min(enough_, alerts_)) / 60 + 1, 1));
  }
  while (pending_.size() < wanted) pending_.push_back(within_range(*pending_.back() - ahead_step));
  requests_ += pending_.size();
  return pending_;
}

std::vector<bool> PageStepper::take(const std::vector<std::optional<PageEntries>>& pages) {
  std::vector<bool> kept(pages.size(), false);
  if (pages.size() != pending_.size() || pages.empty()) {
    fail("pages read for other cuts than were asked for");
    return kept;
  }
  // A local API that answers more than a page does not keep to `limit`: no page of it can be told
  // to follow on from another, so the read ends at its first such page rather than at its bound.
  for (const auto& page : pages) {
    if (page && page->size() > kLapiPage) {
      fail("the local API answered " + std::to_string(page->size()) + " alerts for a page of " +
           std::to_string(kLapiPage) + ": it does not keep to the limit asked for");
      return kept;
    }
  }
  if (!pending_[0]) {
    // The newest page: the read starts with it, whatever it holds.
    if (!pages[0]) {
      fail("the newest page was not read");
      return kept;
    }
    keep(*pages[0], std::nullopt, false);
    kept[0] = true;
    return kept;
  }
  if (searching_) {
    if (!pages[0]) {
      fail("a page was not read");
      return kept;
    }
    const Fit f = fit(*pages[0]);
    learn_skew(*pages[0], cut_, f);
    if (f == Fit::TooLow) low_newest_ = newest_shown(*pages[0]);
    if (f == Fit::Keep || f == Fit::Last) {
      searching_ = false;
      keep(*pages[0], cut_, f == Fit::Last);
      kept[0] = true;
    } else {
      search_on(f);
    }
    return kept;
  }
  // Each answer in order, kept when it fits what was read so far (an earlier one kept included).
  std::size_t count = 0;
  std::optional<Fit> first;
  for (std::size_t k = 0; k < pages.size() && !done_; ++k) {
    if (!pages[k]) continue;
    const Fit f = fit(*pages[k]);
    if (k == 0) first = f;
    if (k == 0 && f == Fit::TooLow) low_newest_ = newest_shown(*pages[k]);
    learn_skew(*pages[k], *pending_[k], f);
    if (f != Fit::Keep && f != Fit::Last) continue;
    keep(*pages[k], pending_[k], f == Fit::Last);
    kept[k] = true;
    ++count;
  }
  if (count == pages.size() && count > 1) {
    ahead_ = std::min(ahead_ * 2, kMaxAhead);
  } else if (count < pages.size() && pages.size() > 1) {
    ahead_ = std::max<std::size_t>(ahead_ / 2, 2);
  }
  if (count > 0 || done_) return kept;
  if (!first) {
    fail("a page was not read");
    return kept;
  }
  // The first guess did not fit: move its cut until one does, halving the distance once both sides
  // are known. Each cut lands on the local API's clock a little later than asked (the way there),
  // by more or less from one request to the next; where a page spans less than that varies, the
  // two sides found can cross. A range that closed without a page that fits is then swept around
  // its middle, ever wider, until a cut lands inside what was read. The bound on the requests of
  // the read ends a search that finds none.
  searching_ = true;
  low_.reset();
  high_ = last_cut_;
  centre_.reset();
  cut_ = *pending_[0];
  step_ = by_move_ ? std::max<microseconds>(last_move_, std::chrono::milliseconds(100))
                 : microseconds(std::chrono::seconds(1));
  reach_ = std::max<microseconds>(2 * last_move_, std::chrono::milliseconds(20));
  swept_ = 0;
  tries_ = 0;
  search_on(*first);
  return kept;
}

void PageStepper::search_on(Fit f) {
  ++tries_;
  if (f == Fit::TooLow) {
    low_ = cut_;
    if (cut_ == kEpoch && !high_) {
      fail("no page follows on from the alerts created at " + format_rfc3339(*oldest_) + " after " +
           std::to_string(requests_) + " requests");
      return;
    }
  } else {
    high_ = cut_;
  }
  if (!centre_ && low_ && high_ && *high_ - *low_ < microseconds(2)) centre_ = *low_ + (*high_ - *low_) / 2;
  if (centre_) {
    // Offsets of 1/2, -1/2, 1/4, -1/4, 3/4, -3/4, 1/8, ... of the reach; after 16, twice as far.
    if (swept_ == 16) {
      swept_ = 0;
      reach_ = doubled(reach_);
    }
    const int k = swept_ / 2 + 1;
    int bits = 0, reversed = 0;
    for (int v = k; v > 0; v >>= 1) ++bits;
    for (int b = 0; b < bits; ++b) reversed |= ((k >> b) & 1) << (bits - 1 - b);
    const double fraction = double(reversed) / double(1 << bits);
    const auto offset = microseconds(static_cast<std::int64_t>(double(reach_.count()) * fraction));
    cut_ = within_range(swept_ % 2 ? *centre_ - offset : *centre_ + offset);
    ++swept_;
  } else if (f == Fit::TooLow && low_newest_ && *low_newest_ < *oldest_ &&
             cut_ + (*oldest_ + std::chrono::seconds(1) - *low_newest_) < high_.value_or(upper_)) {
    // The page below showed its newest alert: that far again above the cut, plus the rest of the
    // second of the oldest read, lands past the oldest read, however far apart the clocks are.
    // Where a gap lies below the oldest read that cut could reach far into what was read, so the
    // step goes on doubling up to it. (Where the two were a second or less apart, alerts are dense
    // there: the step or the halving below finds the cut in fewer tries.)
    cut_ = within_range(std::min(cut_ + (*oldest_ + std::chrono::seconds(1) - *low_newest_), cut_ + step_));
    step_ = doubled(step_);
  } else if (low_ && high_) {
    cut_ = *low_ + (*high_ - *low_) / 2;
  } else {
    cut_ = within_range(low_ ? *low_ + step_ : *high_ - step_);
    step_ = doubled(step_);
  }
}

}  // namespace quorindale::crowdsec
