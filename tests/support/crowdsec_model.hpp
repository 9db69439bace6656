#pragma once
// A model of the local API's alert list as crowdsec 1.4 pages it, and a read of it by the page
// stepper on a simulated clock: the same result on any machine at any load. Header only, for the
// tests (which also serve it over HTTP) and the fuzz target.
//
// The matching alerts come newest created first (oldest with "sort=ASC"), in pages of 100, each
// page a query of its own with the filters evaluated against its clock anew; "limit" 0 counts the
// matches first and pages until it has that many, a larger limit pages until it has the limit, so
// an answer whose matches shrank meanwhile never ends (here: counted in `hung`). "since" and
// "until" bound the start time, "created_before" the creation, each a duration before its now;
// the creation is shown to the second only, or not at all for an alert stored `untimed`. Before
// each request, alerts arrive (created then) and bans end, as many per request as asked.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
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
    bool untimed = false;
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
  std::int64_t next_id = 0;
  std::uint64_t turn = 0;
  std::size_t hung = 0, largest_limit = 0;
  std::set<std::int64_t> ever;  // every id it held at some time

  explicit LapiModel(std::vector<Stored> s) : stored(std::move(s)) {
    for (const auto& x : stored) {
      ever.insert(x.id);
      next_id = std::max(next_id, x.id + 1);
    }
  }

  std::set<std::int64_t> active() const {
    std::set<std::int64_t> out;
    for (const auto& s : stored)
      if (s.active) out.insert(s.id);
    return out;
  }

  // The answer to `q` reaching it when its clock shows `clock`; empty with `hung` counted for an
  // answer it would page on for ever.
  std::vector<Stored> answer(const Query& q, Timestamp clock) {
    ++turn;
    for (int i = 0; i < arrivals; ++i) {
      ever.insert(next_id);
      stored.push_back({next_id++, clock, clock + microseconds(i)});
    }
    for (int i = 0; i < endings && !stored.empty(); ++i) stored[(turn * 7919 + i * 104729) % stored.size()].active = false;
    largest_limit = std::max(largest_limit, q.limit);
    std::size_t limit = q.limit;
    std::vector<Stored> ret;
    bool counted = limit != 0;
    for (std::size_t offset = 0, pages = 0;; offset += 100, ++pages) {
      if (pages > 5000) {
        ++hung;
        return {};
      }
      std::vector<const Stored*> matching;
      for (const auto& s : stored) {
        if (q.active_only && !s.active) continue;
        if (q.since && s.start < clock - *q.since) continue;
        if (q.until && s.start > clock - *q.until) continue;
        if (q.created_before && s.created > clock - *q.created_before) continue;
        matching.push_back(&s);
      }
      std::sort(matching.begin(), matching.end(), [&](auto* x, auto* y) {
        const auto kx = std::pair(x->created, x->id), ky = std::pair(y->created, y->id);
        return q.ascending ? kx < ky : kx > ky;
      });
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
};

// A read of the active alerts by the page stepper over the model, on a simulated clock that starts
// at `start`: the cuts of one step leave side by side when our clock shows `now`, each reaching
// the local API `delay` and a varying part of `jitter` later, on its clock `skew` apart from ours;
// the answers are back a `delay` after the slowest, and the next step leaves then.
struct ModelRead {
  std::map<std::int64_t, int> read;  // each id read, and in how many kept pages
  std::size_t alerts = 0;            // the alerts as merged by id
  std::size_t requests = 0;
  std::size_t most_side_by_side = 0;
  std::vector<std::optional<std::int64_t>> untimed;
  std::optional<std::string> failure;
  crowdsec::PageStepper stepper;
  explicit ModelRead(std::size_t enough) : stepper(enough) {}
};

struct SimulatedRead {
  Timestamp now;
  std::chrono::microseconds delay{0}, jitter{0}, skew{0};
  std::chrono::microseconds service{1000};  // the local API's time for one page
  std::size_t enough = std::numeric_limits<std::size_t>::max();

  ModelRead run(LapiModel& lapi) {
    ModelRead out(enough);
    for (auto cuts = out.stepper.next(now); !cuts.empty(); cuts = out.stepper.next(now)) {
      out.most_side_by_side = std::max(out.most_side_by_side, cuts.size());
      std::vector<std::optional<crowdsec::PageEntries>> pages;
      std::vector<std::vector<LapiModel::Stored>> answers;
      std::chrono::microseconds slowest{0};
      for (const auto& cut : cuts) {
        LapiModel::Query q;
        q.active_only = true;
        if (cut) q.created_before = std::max(now - *cut, std::chrono::microseconds(0));
        ++out.requests;
        const auto late = jitter.count() > 0
                              ? std::chrono::microseconds(static_cast<std::int64_t>((lapi.turn * 2654435761u) % jitter.count()))
                              : std::chrono::microseconds(0);
        slowest = std::max(slowest, late);
        answers.push_back(lapi.answer(q, now + skew + delay + late));
        crowdsec::PageEntries entries;
        for (const auto& s : answers.back()) {
          entries.push_back({s.id, s.untimed ? std::nullopt
                                             : std::optional<Timestamp>(std::chrono::floor<std::chrono::seconds>(s.created))});
        }
        pages.push_back(std::move(entries));
      }
      now += 2 * delay + slowest + service;
      const auto kept = out.stepper.take(pages);
      for (std::size_t k = 0; k < kept.size(); ++k) {
        if (!kept[k]) continue;
        for (const auto& s : answers[k]) ++out.read[s.id];
      }
    }
    out.alerts = out.read.size();
    out.untimed = out.stepper.untimed();
    out.failure = out.stepper.failure();
    return out;
  }
};

// `count` alerts created `apart` from each other (and started as they were created, or, `shuffled`,
// in an order of their own), the newest `newest_ago` before `now`, numbered from `first_id`.
inline std::vector<LapiModel::Stored> spread_alerts(Timestamp now, std::size_t count, std::chrono::microseconds apart,
                                                    std::int64_t first_id = 1, std::chrono::microseconds newest_ago = {},
                                                    bool shuffled = false) {
  std::vector<LapiModel::Stored> out;
  const Timestamp newest = now - newest_ago;
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = first_id + static_cast<std::int64_t>(count - 1 - i);
    const Timestamp created = newest - apart * static_cast<std::int64_t>(i);
    const Timestamp start = shuffled ? newest - std::chrono::seconds((id * 7919) % 86400) : created;
    out.push_back({id, start, created});
  }
  return out;
}

// What a read must hold, whatever the local API did meanwhile: every alert active from its start to
// its end is in it, nothing it holds was never stored, no request could page on for ever, and the
// requests stay within the stepper's bound for the alerts it read. A read that stopped once it had
// `enough` need not hold every alert. The fault found, or "".
inline std::string model_read_fault(const LapiModel& lapi, const std::set<std::int64_t>& at_start, const ModelRead& r,
                                    std::size_t enough = std::numeric_limits<std::size_t>::max()) {
  if (r.requests > crowdsec::PageStepper::request_bound(r.alerts)) {
    return std::to_string(r.requests) + " requests for " + std::to_string(r.alerts) + " alerts";
  }
  if (r.stepper.requests() != r.requests) return "the stepper counted " + std::to_string(r.stepper.requests()) + " requests";
  if (r.stepper.alerts() != r.alerts) return "the stepper counted " + std::to_string(r.stepper.alerts()) + " alerts";
  if (lapi.hung != 0) return "a request that pages on for ever";
  if (lapi.largest_limit != 100) return "a limit of " + std::to_string(lapi.largest_limit);
  for (const auto& [id, times] : r.read)
    if (!lapi.ever.contains(id)) return "never stored: " + std::to_string(id);
  if (r.failure || r.alerts >= enough) return "";
  const auto at_end = lapi.active();
  for (auto id : at_start)
    if (at_end.contains(id) && !r.read.contains(id)) return "missed " + std::to_string(id);
  return "";
}

}  // namespace quorindale::test
