#pragma once
// A model of the local API's alert list as crowdsec 1.4.6 pages it, and a read of it by the page
// stepper on a simulated clock: the same result on any machine at any load. Header only, for the
// tests (which also serve it over HTTP) and the fuzz target.
//
// The matching alerts come newest created first (oldest with "sort=ASC"), ties by id, in pages of
// 100, each page a query of its own with the filters evaluated against its clock anew; "limit" 0
// counts the matches first and pages until it has that many, a larger limit pages until it has the
// limit, so an answer whose matches shrank meanwhile never ends (here: counted in `hung`). "since"
// and "until" bound the start time, "created_before" the creation, each a duration before its now;
// the start is shown to the microsecond, or not at all for an alert stored `untimed`. Before each
// request, alerts arrive (created and started then), bans end and alerts are deleted, as many per
// request as asked. Its time for a request is what crowdsec 1.4.6 showed (stepper.hpp): a base, a
// part for every alert it holds and one for every alert it answers with, four served at once.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "crowdsec/stepper.hpp"

namespace quorindale::test {

struct LapiModel {
  using microseconds = std::chrono::microseconds;
  struct Stored {
    std::int64_t id;
    Timestamp start, created;
    bool active = true;
    bool untimed = false;  // its start is not shown
    bool deleted = false;
  };
  struct Query {
    bool active_only = false, ascending = false;
    std::size_t limit = 100;
    std::optional<microseconds> since, until, created_before;
  };

  std::vector<Stored> stored;
  microseconds page_time{0};  // how far its clock moves while it reads one page
  int arrivals = 0;           // new alerts before each request
  int endings = 0;            // bans that end before each request
  int deletions = 0;          // alerts deleted before each request
  bool ignores_sort = false;  // "sort" is not known: every answer comes newest created first
  std::int64_t next_id = 0;
  std::uint64_t turn = 0;
  std::size_t hung = 0, largest_limit = 0;

  // (Ids are small numbers, as the tests and the fuzz target number their alerts: what was held is
  // marked by id. A set of 120,000 ids, built and searched a few times a read, cost more than the
  // read itself under the fuzz target's sanitizers.)
  explicit LapiModel(std::vector<Stored> s) : stored(std::move(s)) {
    for (const auto& x : stored) next_id = std::max(next_id, x.id + 1);
    held_.assign(static_cast<std::size_t>(next_id), false);
    for (const auto& x : stored) held_[static_cast<std::size_t>(x.id)] = true;
    first_arrival_ = next_id;
    index();
  }

  // Whether it held `id` at some time.
  bool ever_held(std::int64_t id) const {
    return (id >= first_arrival_ && id < next_id) || (id >= 0 && id < first_arrival_ && held_[static_cast<std::size_t>(id)]);
  }

  // The ids of the active alerts, in the order stored.
  std::vector<std::int64_t> active() const {
    std::vector<std::int64_t> out;
    out.reserve(stored.size());
    for (const auto& s : stored)
      if (s.active && !s.deleted) out.push_back(s.id);
    return out;
  }

  // The answer to `q` reaching it when its clock shows `clock`; empty with `hung` counted for an
  // answer it would page on for ever.
  std::vector<Stored> answer(const Query& q, Timestamp clock) {
    ++turn;
    for (int i = 0; i < arrivals; ++i) stored.push_back({next_id++, clock, clock + microseconds(i)});
    for (int i = 0; i < endings && !stored.empty(); ++i) stored[(turn * 7919 + i * 104729) % stored.size()].active = false;
    for (int i = 0; i < deletions && !stored.empty(); ++i)
      stored[(turn * 15485863 + i * 32452843) % stored.size()].deleted = true;
    largest_limit = std::max(largest_limit, q.limit);
    if (ignores_sort && q.ascending) {
      Query newest = q;
      newest.ascending = false;
      return answer_at(newest, clock);
    }
    return answer_at(q, clock);
  }

 private:
  std::vector<Stored> answer_at(const Query& q, Timestamp clock) {
    if (q.limit > 0 && q.limit <= 100) return one_page(q, clock);
    std::size_t limit = q.limit;
    std::vector<Stored> ret;
    bool counted = limit != 0;
    for (std::size_t offset = 0, pages = 0;; offset += 100, ++pages) {
      if (pages > 5000) {
        ++hung;
        return {};
      }
      std::vector<const Stored*> matching;
      for (const auto& s : stored)
        if (matches(q, clock, s)) matching.push_back(&s);
      std::sort(matching.begin(), matching.end(), [&](auto* x, auto* y) { return before(q, *x, *y); });
      if (!counted) {
        limit = matching.size();
        counted = true;
      }
      std::vector<const Stored*> page(matching.begin() + std::min(offset, matching.size()),
                                      matching.begin() + std::min(offset + 100, matching.size()));
      const std::size_t diff = limit - ret.size();
      const std::size_t take = diff < 100 ? std::min(page.size(), diff) : page.size();
      for (std::size_t i = 0; i < take; ++i) ret.push_back(*page[i]);
      if ((diff < 100 && page.size() < diff) || ret.size() == limit || ret.empty() || ret.size() < 100) break;
      clock += page_time;
    }
    return ret;
  }

  std::vector<bool> held_;  // by id, those held at the start; arrivals from first_arrival_
  std::int64_t first_arrival_ = 0;
  std::vector<std::size_t> by_start_;    // the first `indexed_` stored, by start; arrivals after them
  std::vector<std::size_t> by_created_;  // the same, the newest created first
  std::size_t indexed_ = 0;

  void index() {
    // (Lists are mostly laid out newest first: then each order is known without sorting.)
    by_created_.resize(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) by_created_[i] = i;
    by_start_.assign(by_created_.rbegin(), by_created_.rend());
    const auto by_start = [&](auto a, auto b) { return stored[a].start < stored[b].start; };
    const auto by_created = [&](auto a, auto b) {
      return std::pair(stored[a].created, stored[a].id) > std::pair(stored[b].created, stored[b].id);
    };
    if (!std::is_sorted(by_start_.begin(), by_start_.end(), by_start)) std::sort(by_start_.begin(), by_start_.end(), by_start);
    if (!std::is_sorted(by_created_.begin(), by_created_.end(), by_created))
      std::sort(by_created_.begin(), by_created_.end(), by_created);
    indexed_ = stored.size();
  }
  static bool matches(const Query& q, Timestamp clock, const Stored& s) {
    if (s.deleted || (q.active_only && !s.active)) return false;
    if (q.since && s.start < clock - *q.since) return false;
    if (q.until && s.start > clock - *q.until) return false;
    if (q.created_before && s.created > clock - *q.created_before) return false;
    return true;
  }
  static bool before(const Query& q, const Stored& x, const Stored& y) {
    const auto kx = std::pair(x.created, x.id), ky = std::pair(y.created, y.id);
    return q.ascending ? kx < ky : kx > ky;
  }
  // One page, found by start through the index: what a request of the page stepper costs here.
  std::vector<Stored> one_page(const Query& q, Timestamp clock) {
    auto lo = by_start_.begin(), hi = by_start_.end();
    if (q.since) {
      const Timestamp from = clock - *q.since;
      lo = std::partition_point(by_start_.begin(), by_start_.end(), [&](auto i) { return stored[i].start < from; });
    }
    if (q.until) {
      const Timestamp to = clock - *q.until;
      hi = std::partition_point(lo, by_start_.end(), [&](auto i) { return stored[i].start <= to; });
    }
    std::vector<const Stored*> matching;
    bool found = false;
    if (hi - lo > 2000) {
      // A wide window: in the order of creation from the cut, until a page matches, or for as many
      // steps as the window holds alerts (where those lie deep in that order, reading the window
      // by start is the shorter way).
      auto first = by_created_.begin();
      if (q.created_before) {
        const Timestamp cut = clock - *q.created_before;
        first = std::partition_point(by_created_.begin(), by_created_.end(), [&](auto i) { return stored[i].created > cut; });
      }
      auto steps = hi - lo;
      auto take = [&](auto from, auto to) {
        for (; from != to && matching.size() < q.limit && steps > 0; ++from, --steps)
          if (matches(q, clock, stored[*from])) matching.push_back(&stored[*from]);
        found = from == to || matching.size() == q.limit;
      };
      if (q.ascending) {
        take(std::make_reverse_iterator(by_created_.end()), std::make_reverse_iterator(first));
      } else {
        take(first, by_created_.end());
      }
    }
    if (!found) {
      matching.clear();
      for (auto it = lo; it < hi; ++it)
        if (matches(q, clock, stored[*it])) matching.push_back(&stored[*it]);
    }
    for (std::size_t i = indexed_; i < stored.size(); ++i)
      if (matches(q, clock, stored[i])) matching.push_back(&stored[i]);
    const std::size_t n = std::min(matching.size(), q.limit);
    // The first page in order: chosen in time linear in what matched, then sorted (a heap of a page
    // costs more than the read itself where tens of thousands match).
    const auto order = [&](auto* x, auto* y) { return before(q, *x, *y); };
    const auto end = matching.begin() + static_cast<std::ptrdiff_t>(n);
    if (n < matching.size()) std::nth_element(matching.begin(), end, matching.end(), order);
    std::sort(matching.begin(), end, order);
    std::vector<Stored> ret;
    for (std::size_t i = 0; i < n; ++i) ret.push_back(*matching[i]);
    return ret;
  }
};

// The local API's time for requests, as crowdsec 1.4.6 with sqlite showed it on this machine
// (stepper.hpp): about 5 ms a request, 1 us more for every alert it holds, 0.6 ms for every alert
// it answers with, four requests served at once.
struct LapiService {
  std::chrono::microseconds per_request{5000}, per_held{1}, per_answered{600};
  std::size_t at_once = 4;
};

// A read of the active alerts (or, with `floor`, of those started within it) by the page stepper
// over the model, on a simulated clock that starts at `start`: the windows of one step leave side
// by side when our clock shows `now`, each reaching the local API `delay` and a varying part of
// `jitter` later, on its clock `skew` apart from ours; the answers are back a `delay` after the
// local API served them all, and the next step leaves then.
struct ModelRead {
  std::unordered_map<std::int64_t, int> read;  // each id read, and in how many kept pages
  std::size_t alerts = 0;            // the alerts as merged by id
  std::size_t requests = 0;
  std::size_t most_side_by_side = 0;
  std::size_t most_held = 0;          // the most answers held for later at once
  std::size_t largest_kept = 0;      // the most alerts of kept pages held at once
  std::chrono::microseconds took{0};
  std::vector<std::optional<std::int64_t>> untimed;
  std::optional<std::string> failure;
  crowdsec::PageStepper stepper;
  ModelRead(std::size_t enough, std::optional<std::chrono::microseconds> floor) : stepper(enough, floor) {}
};

struct SimulatedRead {
  Timestamp now;
  std::chrono::microseconds delay{0}, jitter{0}, skew{0};
  LapiService service{};
  std::size_t enough = std::numeric_limits<std::size_t>::max();
  std::optional<std::chrono::microseconds> floor;  // a read of the recent alerts, not the active
  std::size_t fail_at = 0;                         // the request so numbered is not answered

  ModelRead run(LapiModel& lapi) {
    ModelRead out(enough, floor);
    const Timestamp began = now;
    std::unordered_map<std::size_t, std::vector<LapiModel::Stored>> held;  // by the number of its request
    for (auto asks = out.stepper.next(now); !asks.empty(); asks = out.stepper.next(now)) {
      out.most_side_by_side = std::max(out.most_side_by_side, asks.size());
      std::vector<std::optional<crowdsec::PageEntries>> pages;
      std::vector<std::vector<LapiModel::Stored>> answers;
      std::chrono::microseconds slowest{0}, busy{0};
      for (const auto& ask : asks) {
        LapiModel::Query q;
        q.active_only = !floor;
        q.since = ask.since;
        q.until = ask.until;
        q.created_before = ask.created_before;
        q.ascending = ask.ascending;
        ++out.requests;
        const auto late = jitter.count() > 0
                              ? std::chrono::microseconds(static_cast<std::int64_t>((lapi.turn * 2654435761u) % jitter.count()))
                              : std::chrono::microseconds(0);
        slowest = std::max(slowest, late);
        answers.push_back(lapi.answer(q, now + skew + delay + late));
        busy += service.per_request + service.per_held * static_cast<std::int64_t>(lapi.stored.size()) +
                service.per_answered * static_cast<std::int64_t>(answers.back().size());
        if (out.requests == fail_at) {
          pages.push_back(std::nullopt);
          continue;
        }
        crowdsec::PageEntries entries;
        // The creation shown to the second, as the local API shows it.
        for (const auto& s : answers.back())
          entries.push_back({s.id, s.untimed ? std::nullopt : std::optional<Timestamp>(s.start),
                             std::chrono::floor<std::chrono::seconds>(s.created)});
        pages.push_back(std::move(entries));
      }
      now += 2 * delay + slowest + busy / static_cast<std::int64_t>(std::min(asks.size(), service.at_once));
      const auto kept = out.stepper.take(pages, now);
      const std::size_t first = out.requests - asks.size();
      for (std::size_t k = 0; k < kept.size(); ++k) {
        if (!kept[k]) continue;
        for (const auto& s : answers[k]) ++out.read[s.id];
      }
      // Earlier answers kept now, and those held for later (no others are kept).
      for (const auto number : out.stepper.kept_late()) {
        for (const auto& s : held.at(number)) ++out.read[s.id];
      }
      std::unordered_map<std::size_t, std::vector<LapiModel::Stored>> holding;
      for (const auto number : out.stepper.holding()) {
        if (number >= first) {
          holding.emplace(number, std::move(answers[number - first]));
        } else {
          holding.emplace(number, std::move(held.at(number)));
        }
      }
      held = std::move(holding);
      out.most_held = std::max(out.most_held, held.size());
      out.largest_kept = std::max(out.largest_kept, out.read.size());
    }
    out.took = now - began;
    out.alerts = out.read.size();
    out.untimed = out.stepper.untimed();
    out.failure = out.stepper.failure();
    return out;
  }
};

// `count` alerts created `apart` from each other (and started as they were created, or, `shuffled`,
// in an order of their own within a day), the newest `newest_ago` before `now`, numbered from
// `first_id`.
inline std::vector<LapiModel::Stored> spread_alerts(Timestamp now, std::size_t count, std::chrono::microseconds apart,
                                                    std::int64_t first_id = 1, std::chrono::microseconds newest_ago = {},
                                                    bool shuffled = false) {
  std::vector<LapiModel::Stored> out;
  out.reserve(count);
  const Timestamp newest = now - newest_ago;
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = first_id + static_cast<std::int64_t>(count - 1 - i);
    const Timestamp created = newest - apart * static_cast<std::int64_t>(i);
    const Timestamp start = shuffled ? newest - std::chrono::seconds((id * 7919) % 86400) : created;
    out.push_back({id, start, created});
  }
  return out;
}

// `count` alerts whose gaps are drawn evenly on a log scale from `least` to `most` (dense pockets
// and gaps of hours alike, as a long-lived installation's bans lie), the newest `newest_ago` before
// `now`, started as created, numbered from `first_id`; `seed` picks the draw.
inline std::vector<LapiModel::Stored> log_spread_alerts(Timestamp now, std::size_t count, std::chrono::microseconds least,
                                                        std::chrono::microseconds most, std::uint64_t seed,
                                                        std::int64_t first_id = 1,
                                                        std::chrono::microseconds newest_ago = {}) {
  std::vector<LapiModel::Stored> out;
  out.reserve(count);
  Timestamp at = now - newest_ago;
  const double lo = std::log(double(std::max<std::int64_t>(least.count(), 1)));
  const double hi = std::log(double(std::max(most, least).count()));
  for (std::size_t i = 0; i < count; ++i) {
    // splitmix64: the same draw on every machine.
    std::uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    const double u = double(z >> 11) / double(1ULL << 53);
    if (i > 0) at -= std::chrono::microseconds(static_cast<std::int64_t>(std::exp(lo + u * (hi - lo))));
    out.push_back({first_id + static_cast<std::int64_t>(count - 1 - i), at, at});
  }
  return out;
}

// What a read must hold, whatever the local API did meanwhile: every alert active from its start to
// its end is in it (for a read of the recent alerts: every one held throughout that started within
// its floor of both ends), nothing it holds was never stored, no request could page on for ever,
// and the requests stay within the stepper's bound for the alerts it read. A read that stopped once
// it had `enough` need not hold every alert. The fault found, or "".
inline std::string model_read_fault(const LapiModel& lapi, const std::vector<std::int64_t>& at_start, const ModelRead& r,
                                    std::size_t enough = std::numeric_limits<std::size_t>::max()) {
  if (r.requests > crowdsec::PageStepper::request_bound(r.alerts)) {
    return std::to_string(r.requests) + " requests for " + std::to_string(r.alerts) + " alerts";
  }
  if (r.stepper.requests() != r.requests) return "the stepper counted " + std::to_string(r.stepper.requests()) + " requests";
  if (r.stepper.alerts() != r.alerts) return "the stepper counted " + std::to_string(r.stepper.alerts()) + " alerts";
  if (lapi.hung != 0) return "a request that pages on for ever";
  if (lapi.largest_limit != 100) return "a limit of " + std::to_string(lapi.largest_limit);
  for (const auto& [id, times] : r.read)
    if (!lapi.ever_held(id)) return "never stored: " + std::to_string(id);
  if (r.failure || r.alerts >= enough) return "";
  std::vector<bool> at_end(static_cast<std::size_t>(lapi.next_id), false);
  for (const auto id : lapi.active()) at_end[static_cast<std::size_t>(id)] = true;
  for (auto id : at_start)
    if (at_end[static_cast<std::size_t>(id)] && !r.read.contains(id)) return "missed " + std::to_string(id);
  return "";
}

}  // namespace quorindale::test
