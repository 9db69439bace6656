// Ending the database server process of a connection the pool lost touch with: at once, while a
// request waits for the outcome, or later, from a task of its own.
#include "db/pool.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/principal.hpp"
#include "db/pool_state.hpp"

namespace quorindale::db {

namespace asio = boost::asio;
using asio::awaitable;
using namespace detail;
using namespace std::chrono_literals;

namespace {

// Ends the process; no row once it is gone. Invariant: a process is signalled only where
// pg_stat_activity shows that pid with that start, so a pid handed out again after a restart of
// the database (the old process gone with the restart) never ends the new one. Only a connection
// that never served request work lacks its start.
constexpr std::string_view kEndBackend =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1 AND extract(epoch FROM backend_start) = $2::numeric";
constexpr std::string_view kEndBackendByPid = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1";

// The longest wait for one answer: a connection that stalls is given up and the next try takes
// another.
constexpr auto kAskLimit = 10s;

// The waits between tries: from `first`, doubling up to `longest`; back to `first` once the process
// was signalled, which then goes within moments.
struct Backoff {
  Clock::duration first;
  Clock::duration longest;
};
// While a request waits (the ended process takes moments to go; a restarting database longer).
constexpr Backoff kWhileWaited{20ms, 20ms};
// From a task of its own: the database may stay out of reach for minutes (a partition, a restart).
constexpr Backoff kLater{500ms, 15s};
constexpr auto kLaterLimit = std::chrono::minutes(10);

// An ending's back-off timer, registered with the pool, whose end cancels its wait; the ending of
// a task of its own also holds one of the pool's places for such tasks. Both are given back by the
// destructor, and by nothing else.
struct Ending {
  std::weak_ptr<Pool> pool;
  std::shared_ptr<asio::steady_timer> timer;
  bool later = false;
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;
  Ending(std::weak_ptr<Pool> p, std::shared_ptr<asio::steady_timer> t, bool l)
      : pool(std::move(p)), timer(std::move(t)), later(l) {}
  ~Ending() {
    auto p = pool.lock();
    if (!p) return;
    std::lock_guard lock(p->mu);
    std::erase(p->ending_timers, timer);
    if (later) --p->endings_later;
  }
};

// Invariant: at most as many tasks of their own end processes at once as the pool has places
// (each process was lost with a place of the pool: one outage of the whole pool fits); none is
// registered once the bound is reached.
std::unique_ptr<Ending> register_ending(const Db& db, bool later) {
  auto timer = std::make_shared<asio::steady_timer>(db->strand);
  std::lock_guard lock(db->mu);
  if (later) {
    if (db->endings_later >= db->opt.max_connections) return nullptr;
    ++db->endings_later;
  }
  db->ending_timers.push_back(timer);
  return std::make_unique<Ending>(db, std::move(timer), later);
}

enum class Asked { Gone, Signalled, NoAnswer };

// One try, on a connection of its own outside any transaction (each statement stands alone).
awaitable<Asked> ask_to_end(const Db& db, const Backend& backend, Clock::time_point until) {
  auto asking = co_await hold_for_transaction(db);
  if (!asking) co_return Asked::NoAnswer;
  answer_by(*asking, std::min(until, Clock::now() + kAskLimit));
  const bool by_start = !backend.started.empty();
  const Params params = by_start ? Params(backend.pid, backend.started) : Params(backend.pid);
  auto rows = co_await query(*asking, by_start ? kEndBackend : kEndBackendByPid, params);
  if (!rows) co_return Asked::NoAnswer;
  co_return rows->empty() ? Asked::Gone : Asked::Signalled;
}

// On the pool's strand, where alone the timer is touched: the pool's end cancels it there, after
// any wait begun here.
awaitable<bool> wait_on_strand(std::weak_ptr<Pool> weak, std::shared_ptr<asio::steady_timer> timer, Clock::duration d) {
  if (weak.expired()) co_return false;
  timer->expires_after(d);
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && !weak.expired();
}

// Waits `d`: false when the pool went meanwhile.
awaitable<bool> pause(std::weak_ptr<Pool> weak, std::shared_ptr<asio::steady_timer> timer, Clock::duration d) {
  auto strand = timer->get_executor();
  auto waiting = asio::co_spawn(strand, wait_on_strand(std::move(weak), std::move(timer), d), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

struct Ended {
  bool gone = false;       // the database said no such process exists
  bool signalled = false;  // one of our tries ended it
};

awaitable<Ended> end_until(std::weak_ptr<Pool> weak, const Ending& ending, const Backend& backend,
                           Clock::time_point until, Backoff backoff) {
  Ended out;
  auto delay = backoff.first;
  for (;;) {
    {
      // The pool is held for one try only: between tries its end ends the ending.
      Db db = weak.lock();
      if (!db) co_return out;
      const Asked asked = co_await ask_to_end(db, backend, until);
      if (asked == Asked::Gone) {
        out.gone = true;
        co_return out;
      }
      if (asked == Asked::Signalled) {
        out.signalled = true;
        delay = backoff.first;
      }
    }
    if (Clock::now() + delay > until) co_return out;
    auto paused = pause(weak, ending.timer, delay);
    if (!co_await std::move(paused)) co_return out;
    delay = std::min(delay * 2, backoff.longest);
  }
}

awaitable<void> end_later(std::weak_ptr<Pool> weak, std::unique_ptr<Ending> ending, Backend backend) {
  const auto until = Clock::now() + kLaterLimit;
  auto ending_it = end_until(weak, *ending, backend, until, kLater);
  const Ended ended = co_await std::move(ending_it);
  auto log = logging::logger(kLogTarget);
  if (ended.gone && ended.signalled) {
    log->info("Ended database server process {} (started {}): its connection was lost in a transaction",
              backend.pid, backend.started);
  } else if (!ended.gone && !weak.expired()) {
    log->warn("Database server process {} (started {}) could not be ended within {} minutes: its connection was "
              "lost in a transaction, which the database's own time-outs end",
              backend.pid, backend.started, std::chrono::duration_cast<std::chrono::minutes>(kLaterLimit).count());
  }
}

}  // namespace

awaitable<bool> end_backend(const Db& db, const Backend& backend, Clock::time_point until) {
  const auto ending = register_ending(db, false);
  auto ending_it = end_until(db, *ending, backend, until, kWhileWaited);
  const Ended ended = co_await std::move(ending_it);
  co_return ended.gone;
}

awaitable<void> end_backend_later(const Db& db, const Backend& backend) {
  auto log = logging::logger(kLogTarget);
  // A pid alone could name a later process given the same pid: such a process is not ended later.
  if (backend.pid == 0 || backend.started.empty()) co_return;
  auto ending = register_ending(db, true);
  if (!ending) {
    log->warn("Database server process {} (started {}) is not ended: {} others are being ended already; the "
              "database's own time-outs end it",
              backend.pid, backend.started, db->opt.max_connections);
    co_return;
  }
  // Work that outlives the request: it keeps the request's principal (its share of the pool) but
  // not its deadline.
  auto ex = principal::outliving(co_await asio::this_coro::executor);
  asio::co_spawn(ex, end_later(db, std::move(ending), backend), asio::detached);
}

}  // namespace quorindale::db
