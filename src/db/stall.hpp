#pragma once
// Which request work of the pool has stalled, and so may be cut to make room for a principal
// holding nothing (db/pool_state.hpp): internal to db/, never included from outside but by its
// tests. A small rule of plain values, apart from the connections it is asked about.
#include <chrono>
#include <unordered_set>

namespace quorindale::db::detail {

// How long a connection must have been silent, its statement's answers awaited, before its work
// may count as stalled: a statement answered within this time is under way, though on a loaded
// machine even a quick one takes tens of milliseconds. Silence alone does not tell a statement
// waiting on a lock from one computing a large answer: the server is asked which of its processes
// have waited on a lock as long, and only those are cut.
inline constexpr std::chrono::milliseconds kStalledAfter{250};

// Whether work has stalled: it is not being cut already, its connection has been silent for
// kStalledAfter while its answers are awaited (`silent`), and its server process (`pid`) is among
// `on_lock`, the processes the server said have waited on a lock as long, asked `asked_ago`
// before now. The answer is about the statement then in flight on that process, so it counts only
// for work silent since before the question was sent: silence began with the statement in flight
// now, so that statement was the one the server saw (an earlier one on the same connection may
// have got its lock and ended since, and the next one be computing). `on_lock` is null when the
// server could not be asked in time (the watch connection could not be opened, or the question
// failed or outlived its bound): silence alone tells then.
//
// Invariant: work silent for less than kStalledAfter, or being cut, never counts as stalled,
// whatever the server says; with the server's answer, work counts only if the statement in flight
// now is the one the server named (silent since before the question), so a statement computing a
// large answer is not cut while the server can be asked, whatever the statements before it on the
// same process waited for; the answer only takes work out of what silence alone counts, never adds
// to it.
inline bool stalled_work(bool cut, std::chrono::steady_clock::duration silent, int pid,
                         const std::unordered_set<int>* on_lock,
                         std::chrono::steady_clock::duration asked_ago = std::chrono::steady_clock::duration::zero()) {
  if (cut || silent < kStalledAfter) return false;
  return !on_lock || (silent >= asked_ago && on_lock->count(pid) > 0);
}

}  // namespace quorindale::db::detail
