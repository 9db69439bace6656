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
  if (requests_ == 0) {
    // Everything, the newest created first: fewer than a page is the whole list.
    Sent s{now, std::nullopt, std::nullopt, {}, false};
    s.ask = ask_for(now, std::nullopt, std::nullopt, s.floored);
    pending_.push_back(s);
  } else if (requests_ >= request_bound(alerts())) {
    fail("no window follows on from " + failed_at() + " after " + std::to_string(requests_) + " requests");
    return asks;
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
  } else if (cluster_) {
    Sent s{now, *cluster_ - kLeastReach, *cluster_ + kLeastReach, {}, false};
    s.ask = ask_for(now, s.from, s.to, s.floored);
    pending_.push_back(s);
  } else {
    const std::size_t room = request_bound(alerts()) - requests_;
    const std::size_t count = std::min({side_, room, kMostSideBySide});
    Timestamp to = *oldest_ + reach_;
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
      if (!open_below_ && width_.count() > 0) from = to - (k == 0 ? reach_ : overlap) - width_;
      Sent s{now, from, to, {}, false};
      if (open_above_) s.to.reset();
      s.ask = ask_for(now, from, s.to, s.floored);
      pending_.push_back(s);
      if (s.floored || open_above_) break;
      to = *from + overlap;
    }
  }
  requests_ += pending_.size();
  for (const auto& s : pending_) asks.push_back(s.ask);
  return asks;
}

bool PageStepper::shares(const PageEntries& page) const {
  for (const auto& e : page)
    if (e.id && kept_.contains(*e.id)) return true;
  return false;
}

void PageStepper::keep(const PageEntries& page) {
  ++pages_;
  for (const auto& e : page) {
    if (!e.id) {
      ++untimed_ids_;  // no id: no way to tell it from another, kept as it came
      untimed_.push_back(std::nullopt);
      continue;
    }
    if (!kept_.emplace(*e.id, e.started).second) continue;
    if (!e.started) {
      if (untimed_seen_.insert(*e.id).second) untimed_.push_back(e.id);
      continue;
    }
    oldest_ = oldest_ ? std::min(*oldest_, *e.started) : *e.started;
    by_start_.emplace(*e.started, *e.id);
  }
}

void PageStepper::learn_clock(const Sent& s, const PageEntries& page, bool full) {
  // A start shown inside the window lies within its bounds as the local API placed them: its
  // clock then was at least start + until after ours, and at most start + since.
  std::optional<microseconds> low, high;
  std::optional<Timestamp> shown_top;
  for (const auto& e : page) {
    if (!e.started) continue;
    const microseconds at = *e.started - s.at;
    if (s.ask.until) low = std::max(low.value_or(at + *s.ask.until), at + *s.ask.until);
    if (s.ask.since) high = std::min(high.value_or(at + *s.ask.since), at + *s.ask.since);
    shown_top = shown_top ? std::max(*shown_top, *e.started) : *e.started;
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
    std::optional<Timestamp> shown_low;
    for (const auto& e : page) {
      if (e.id) in.insert(*e.id);
      if (e.started) shown_low = shown_low ? std::min(*shown_low, *e.started) : *e.started;
    }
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
    std::optional<Timestamp> shown_low;
    for (const auto& e : page) {
      if (e.id) in.insert(*e.id);
      if (e.started) shown_low = shown_low ? std::min(*shown_low, *e.started) : *e.started;
    }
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
  if (!full && !s.to && s.from && s.ask.since && page.empty() && sample_top_) {
    // The top window met nothing although a full one showed alerts above its lower end: its lower
    // end lay above them all, and the clock further on than thought.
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
    } else if (seek_low_ && clock_ < *seek_low_) {
      clock_ = *seek_low_ + gallop_;
    } else if (seek_high_ && clock_ > *seek_high_) {
      clock_ = *seek_high_ - gallop_;
    }
    gallop_ = moved ? std::min(gallop_ * 4, kLongest / 4) : milliseconds(10);
    return;
  }
  // The way there varies from one request to the next, so the clock a request meets is ours plus
  // the skew plus a delay of its own. Windows are placed by the least of what the recent ones
  // allowed: a request that meets a later clock only lands its window higher, sharing more of
  // what was kept; one placed by a later clock than its own would land below it and share nothing.
  // A bound from an alert far from the window's end is loose: the estimate never rises to a
  // bound above it, only falls to one below; it rises to what a request showed only where the
  // window missed what it should share, or where it is behind by more than windows reach.
  if (high) {
    highs_[highs_at_++ % highs_.size()] = *high;
    highs_seen_ = std::min(highs_seen_ + 1, highs_.size());
    const auto least = *std::min_element(highs_.begin(), highs_.begin() + static_cast<std::ptrdiff_t>(highs_seen_));
    clock_ = std::min(clock_, least);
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
  seen_below_.clear();
  for (const auto& e : page) {
    if (e.id && e.started && !kept_.contains(*e.id) && *e.started < *oldest_) seen_below_.emplace_back(*e.id, *e.started);
  }
  if (below.size() >= 2 && below.front() - below.back() < kLeastReach) {
    // All it showed below started at one instant (or nearly): whether that instant alone holds a
    // page is what the next request asks.
    cluster_ = below.front();
    return;
  }
  std::size_t shared = 0;
  for (const auto& e : page) shared += e.id && kept_.contains(*e.id);
  if (shared > kLapiPage / 2) {
    // Most of it was kept already: the reach above the oldest kept crowds it.
    reach_ = std::max(kLeastReach, reach_ / 4);
  }
  std::optional<Timestamp> from;
  const std::size_t aimed = kAimed > rate_ * double(reach_.count()) + 20 ? kAimed - std::size_t(rate_ * double(reach_.count())) : 20;
  // (Never all it showed: the window held those and more, so it held too many.)
  if (!below.empty()) from = below[std::min(aimed, std::max<std::size_t>(below.size() * 3 / 4, 1)) - 1];
  if (s.from && s.to) {
    // An answer comes newest created first: where its starts follow that order it shows the
    // newest started of its window, and the rank places the next one; where they do not, it is a
    // sample of the window, and the next is at least a quarter narrower.
    bool ordered = true;
    std::optional<Timestamp> last;
    for (const auto& e : page) {
      if (!e.started) continue;
      if (last && *e.started > *last) ordered = false;
      last = e.started;
    }
    const Timestamp quarter = *s.from + (*s.to - *s.from) / 4;
    if (!ordered) from = from ? std::max(*from, quarter) : quarter;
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
      fail("more than 99 alerts started within " + std::to_string(kLeastReach.count()) + " us of " +
           format_rfc3339(*oldest_) + ": no window of them holds less than a page");
    }
    return;
  }
  open_below_ = false;
  width_ = std::max<microseconds>(*oldest_ - *from, microseconds(1));
  if (*from >= *oldest_) {
    reach_ /= 2;
    width_ = microseconds(1);
    if (reach_ < kLeastReach) {
      fail("more than 99 alerts started within " + std::to_string(2 * kLeastReach.count()) + " us of " +
           format_rfc3339(*oldest_) + ": no window of them holds less than a page");
    }
  }
}

std::vector<bool> PageStepper::take(const std::vector<std::optional<PageEntries>>& pages) {
  std::vector<bool> kept(pages.size(), false);
  if (failure_ || done_) return kept;
  if (pages.size() != pending_.size() || pages.empty()) {
    fail("pages read for other windows than were asked for");
    return kept;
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
  const auto pending = std::move(pending_);
  pending_.clear();
  bool all = true;
  for (std::size_t k = 0; k < pages.size() && !done_ && !failure_; ++k) {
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
              fail("more than 99 alerts started at " + format_rfc3339(starts.front()) +
                   ": no window of them holds less than a page");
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
      if (page.empty()) {
        all = false;  // the window lay above every alert: the clock is further on than thought
        break;
      }
      keep(page);
      kept[k] = true;
      top_ = true;
      // From here the estimate starts within what the tries allowed.
      if (seek_low_ && seek_high_) {
        clock_ = std::clamp(clock_, *seek_low_, *seek_high_);
      } else if (seek_low_ && clock_ < *seek_low_) {
        clock_ = *seek_low_;
      } else if (seek_high_ && clock_ > *seek_high_) {
        clock_ = *seek_high_;
      }
      if (!oldest_) {
        fail("no alert of the newest window shows a readable start_at");
        break;
      }
      std::vector<Timestamp> starts;
      for (const auto& e : page)
        if (e.started) starts.push_back(*e.started);
      const auto [lo, hi] = std::minmax_element(starts.begin(), starts.end());
      if (*hi > *lo && starts.size() > 1) rate_ = double(starts.size() - 1) / double((*hi - *lo).count());
      width_ = rate_ > 0 ? microseconds(static_cast<std::int64_t>(double(kAimed) / rate_)) : microseconds(0);
      open_below_ = width_.count() == 0;
      if (alerts() >= enough_) done_ = true;
      continue;
    }
    if (cluster_) {
      // The answer about one instant: a page there is more than any window can split.
      if (full) {
        fail("more than 99 alerts started within " + std::to_string(2 * kLeastReach.count()) + " us of " +
             format_rfc3339(*cluster_) + ": no window of them holds less than a page");
        break;
      }
      reach_ = std::max(kLeastReach, reach_ / 2);
      width_ = std::max<microseconds>(*oldest_ - (*cluster_ - kLeastReach), microseconds(1));
      open_below_ = false;
      cluster_.reset();
      all = false;
      break;
    }
    if (full) {
      if (k == 0) {
        if (s.from) full_from_ = full_from_ ? std::max(*full_from_, *s.from) : *s.from;
        narrow(s, page);
      }
      all = false;
      break;
    }
    if (!shares(page) && s.to) {
      // It lay below what was kept, or what it would have shared left the list (the oldest bans
      // end first): reach further up, past twice as many of the oldest kept each time, and once
      // past them all, open above.
      if (k == 0) {
        // Nothing at all: it may as well have landed above what it meant as below.
        if (page.empty()) width_ = std::min(width_ * 2, kLongest / 4);
        ++misses_;
        const std::size_t past = std::size_t{1} << std::min<std::size_t>(misses_, 20);
        if (past >= by_start_.size()) {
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
    const std::size_t had = alerts();
    // New alerts that may lie below what was kept (those above it arrived since).
    std::size_t fresh_below = 0;
    for (const auto& e : page) {
      if (e.id && kept_.contains(*e.id)) continue;
      if (!e.started || !before || *e.started < *before) ++fresh_below;
    }
    keep(page);
    kept[k] = true;
    const std::size_t fresh = alerts() - had;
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
      if (full_from_ && s.from && *full_from_ < *s.from && oldest_) {
        width_ = std::max<microseconds>(*oldest_ - (*full_from_ + (*s.from - *full_from_) / 2), microseconds(1));
        full_from_.reset();
      } else {
        open_below_ = true;
      }
      all = false;
      break;
    }
    full_from_.reset();
    {
      // The density below: what it brought over the starts they span (where the window landed,
      // not where it was meant, which the varying way there moves; and not across a gap above
      // them).
      std::optional<Timestamp> top_fresh;
      for (const auto& e : page)
        if (e.started && *e.started < *before) top_fresh = top_fresh ? std::max(*top_fresh, *e.started) : *e.started;
      const double span = top_fresh ? double((*top_fresh - *oldest_).count()) : 0.0;
      if (span > 0 && fresh_below > 1) rate_ = double(fresh_below - 1) / span;
    }
    const double aimed = std::max(20.0, double(kAimed) - rate_ * double(reach_.count()));
    const auto wanted = rate_ > 0 ? microseconds(static_cast<std::int64_t>(std::min(aimed / rate_, 1e17)))
                                  : width_ * 4;
    width_ = std::clamp(wanted, width_ / 4, std::max(width_ * 4, microseconds(1)));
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
  // Side by side while windows fit.
  if (all) {
    side_ = std::min(side_ * 2, kMostSideBySide);
  } else if (!all) {
    side_ = std::max<std::size_t>(side_ / 2, 1);
  }
  return kept;
}

}  // namespace quorindale::crowdsec
