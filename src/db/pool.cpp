#include "db/pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/principal.hpp"
#include "core/text.hpp"
#include "db/pool_state.hpp"

namespace quorindale::db {

namespace asio = boost::asio;
using asio::awaitable;
using namespace detail;

namespace {

bool read_statement_logging() {
  return text::env_utf8(kStatementLogVariable).has_value();
}

awaitable<void> maintain(std::weak_ptr<Pool> weak, std::shared_ptr<asio::steady_timer> timer,
                         std::chrono::milliseconds every) {
  for (;;) {
    timer->expires_after(every);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto pool = weak.lock();
    if (!pool) co_return;
    // The engines' place for the connection that restores the minimum; given back idle with it,
    // or empty when it could not be opened.
    Lease slot{std::string()};
    pool->tidy(slot);
    if (slot.pool) {
      auto c = co_await open_connection(pool->ex, pool->url, Clock::now() + pool->opt.connect_timeout);
      if (c) slot.conn = std::move(*c);
    }
  }
}

// Waits in line for a place: `lease`, armed once the pool serves the waiter (its connection, or
// none: the right to open one). `timed_out` tells a wait its deadline ended.
awaitable<Result<std::unique_ptr<Lease>>> wait_in_line(const std::shared_ptr<Pool>& pool, Clock::time_point deadline,
                                                       std::unique_ptr<Lease> lease, bool& timed_out) {
  auto w = std::make_shared<Waiter>();
  w->lease = std::move(lease);
  w->timer = std::make_unique<asio::steady_timer>(pool->strand, deadline);
  using Served = Result<std::unique_ptr<Lease>>;
  Served served = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Served)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        w->complete = [h](Served r) {
          auto ex = asio::get_associated_executor(*h);
          auto value = std::make_shared<Served>(std::move(r));
          asio::post(ex, [h, value]() mutable { (*h)(std::move(*value)); });
        };
        std::weak_ptr<Pool> weak = pool;
        // The handler keeps the waiter (and so the timer) alive until it has run on the strand.
        w->timer->async_wait([weak, w](boost::system::error_code ec) {
          if (ec) return;
          if (auto p = weak.lock()) p->on_timeout();
        });
        // A task that stops waiting (its request was abandoned) leaves the line at once.
        if (slot.is_connected()) {
          slot.assign([weak, waiter = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
            auto p = weak.lock();
            auto w = waiter.lock();
            if (p && w) p->leave_line(w);
          });
        }
        std::lock_guard lock(pool->mu);
        w->id = pool->shares.enqueue(w->lease->principal, w, deadline);
        pool->dispatch();
        if (pool->shares.waiting() > 0) pool->arm_room_timer();
      },
      asio::use_awaitable);
  timed_out = w->timed_out;
  co_return served;
}

// The settings of a session for the work it is lent to next: the bounds of request work, or the
// server's own for the engines.
// A transaction of request work never waits idle longer than its request may take in all: one the
// server lost touch with (a connection given up, a FIN lost in the network) would otherwise hold
// its locks, and every later request on the same rows, until TCP noticed, hours later.
std::string session_bounds(const PoolOptions& opt, bool request) {
  if (!request) return "RESET statement_timeout; RESET lock_timeout; RESET idle_in_transaction_session_timeout";
  return fmt::format("SET statement_timeout = {}; SET lock_timeout = {}; SET idle_in_transaction_session_timeout = {}",
                     opt.request_statement_timeout.count(), opt.request_lock_timeout.count(),
                     opt.acquire_timeout.count());
}

// How long past the statement time-out of request work a connection may stay silent while its
// answers are awaited.
constexpr auto kStallMargin = std::chrono::seconds(2);

// How long a cancelled statement may take to end before its connection is closed instead.
constexpr auto kDrainLimit = std::chrono::seconds(10);

// Ends what an abandoned task left on the connection: the running statement's exchange, then an
// open transaction. True when the connection is idle again.
awaitable<bool> finish_exchange(Conn& c) {
  if (PQtransactionStatus(c.pg) == PQTRANS_ACTIVE) {
    std::vector<PgResult> results;
    if (!co_await flush(c) || !co_await read_results(c, results)) co_return false;
  }
  const auto tx = PQtransactionStatus(c.pg);
  if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
    if (!co_await run_simple(c, "ROLLBACK")) co_return false;
  }
  co_return PQtransactionStatus(c.pg) == PQTRANS_IDLE;
}

// The same for work that may have been cut or cancelled: once its exchange is finished, the
// cancel requests sent for it (by a cut, or by its drain) are awaited too (each is answered once
// the server has signalled the statement, so none can reach the next one sent), and the
// connection may be lent again.
awaitable<bool> finish_cut(Conn& c) {
  if (!co_await finish_exchange(c)) co_return false;
  asio::steady_timer wait(c.sock->get_executor());
  while (c.cancels->load() > 0) {
    wait.expires_after(std::chrono::milliseconds(2));
    co_await wait.async_wait(asio::use_awaitable);
  }
  c.cut = false;
  co_return true;
}

awaitable<void> drain_abandoned(std::unique_ptr<Lease> lease) {
  auto& c = lease->conn;
  try {
    // Sent from a blocking thread while the drain reads what is left, and awaited within the
    // drain's limit: a cancel request that the network holds (a partition) never holds the
    // drain's place past it. One that cannot be sent now is not: the statement ends by itself.
    if (PQtransactionStatus(c->pg) == PQTRANS_ACTIVE && c->cancel_handle) {
      lease->pool->cancel_later(c->cancel_handle, c->cancels);
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(lease->pool->ex, kDrainLimit);
    auto race = finish_cut(*c) || limit.async_wait(asio::use_awaitable);
    auto finished = co_await std::move(race);
    if (finished.index() == 0 && std::get<0>(finished)) co_return;  // the lease puts it back idle
  } catch (...) {
  }
  c.reset();  // closed; the lease gives its place back
}

// The server processes waiting on a lock (for kStalledAfter at least), asked over the pool's watch
// connection (opened first when it has none); nullopt when the server could not be asked within
// kWatchBound. The pool may be gone meanwhile: the connection is then closed with the task.
awaitable<void> room_round(std::weak_ptr<Pool> weak) {
  ConnPtr watch;
  std::string url;
  asio::any_io_executor ex;
  {
    auto pool = weak.lock();
    if (!pool) co_return;
    watch = std::move(pool->watch);
    url = pool->url;
    ex = pool->ex;
  }
  const auto bound = Clock::now() + Pool::kWatchBound;
  if (!watch) {
    auto opened = co_await open_connection(ex, url, bound);
    if (opened) watch = std::move(*opened);
  }
  std::optional<std::unordered_set<int>> on_lock;
  Clock::time_point asked_at = Clock::time_point::min();
  if (watch) {
    watch->answer_by = bound;
    // The processes that have waited on a lock as long as work must be silent to count as stalled:
    // a statement's silence begins as it is sent, its lock wait some time later on a loaded server.
    static_assert(Pool::kStalledAfter == std::chrono::milliseconds(250));
    asked_at = Clock::now();
    auto asked = co_await run_simple(
        *watch, "SELECT DISTINCT pid FROM pg_locks WHERE NOT granted AND waitstart <= clock_timestamp() - interval '250 ms'");
    watch->answer_by = Clock::time_point::max();
    if (asked && !watch->unanswered && !asked->empty() && PQresultStatus(asked->back().get()) == PGRES_TUPLES_OK) {
      on_lock.emplace();
      PGresult* rows = asked->back().get();
      for (int i = 0; i < PQntuples(rows); ++i) on_lock->insert(std::atoi(PQgetvalue(rows, i, 0)));
    } else {
      watch.reset();  // asked afresh next time
    }
  }
  auto pool = weak.lock();
  if (!pool) co_return;
  pool->watch = std::move(watch);
  const auto now = Clock::now();
  {
    std::lock_guard lock(pool->mu);
    pool->make_room(now, on_lock ? &*on_lock : nullptr, asked_at);
  }
  pool->rearm_room_timer(now);
}

}  // namespace

void Pool::on_room_timer() {
  const auto now = Clock::now();
  bool ask = false;
  {
    std::lock_guard lock(mu);
    // The server is asked only when a principal is owed room and some work has been silent long
    // enough to have stalled: the cost of a round trip, at most once a kRoomAfter while it lasts.
    ask = shares.room_wanted(now, kRoomAfter) && any_silent(now);
  }
  if (ask) {
    // A round that failed (out of memory, say) must not leave room unmade for good: the timer is
    // armed again as after any round.
    asio::co_spawn(strand, room_round(weak_from_this()), [weak = weak_from_this()](std::exception_ptr failed) {
      if (!failed) return;
      if (auto pool = weak.lock()) pool->rearm_room_timer(Clock::now());
    });
    return;
  }
  rearm_room_timer(now);
}

void Pool::drain(std::unique_ptr<Lease> lease) {
  asio::co_spawn(ex, drain_abandoned(std::move(lease)), asio::detached);
}

awaitable<Result<std::unique_ptr<detail::Lease>>> detail::acquire(const std::shared_ptr<Pool>& pool) {
  // Whom the calling task works for: its request's principal, carried on its executor.
  auto current = co_await asio::this_coro::executor;
  // A request's waits all end by one deadline, the acquire time-out counted from its arrival,
  // however many connections it waits for; the engines' each wait the acquire time-out.
  const auto arrived = principal::arrival_of(current);
  const auto deadline = arrived.value_or(Clock::now()) + pool->opt.acquire_timeout;
  // Allocated before the lock is taken, and armed under it with the place.
  auto lease = std::make_unique<Lease>(principal::key_of(current));
  // The request is told how its statements come out, and tells the pool as it ends.
  if (auto cell = principal::request_cell(current)) {
    cell->listen(pool->work_listener);
    lease->cell = std::move(cell);
  }
  bool armed;
  {
    std::lock_guard lock(pool->mu);
    armed = pool->take_now(*lease);
  }
  if (!armed) {
    bool timed_out = false;
    auto line = wait_in_line(pool, deadline, std::move(lease), timed_out);
    auto r = co_await std::move(line);
    if (!r) {
      co_await leave_if_abandoned();
      if (timed_out) {
        principal::note_pool_exhausted(current);
        const auto now = status(pool);
        logging::logger(kLogTarget)
            ->warn("Database pool exhausted: no connection within {} ms ({} open, {} waiting)",
                   pool->opt.acquire_timeout.count(), now.open, now.waiting);
      }
      co_return fail(r.error());
    }
    // Served, even if abandoned meanwhile: the lease gives its place back when the next wait
    // throws.
    lease = std::move(*r);
  }
  // We hold a place: a connection to test, or none yet. A connection that fails the test, or that
  // has outlived its lifetime, is closed and replaced in the same place.
  auto& c = lease->conn;
  if (c && !usable_idle(*c, Clock::now(), pool->opt)) {
    // Out of the cut's reach before its connection goes (it was enrolled as it was armed).
    if (lease->enrolled) {
      std::lock_guard lock(pool->mu);
      pool->unenrol(*lease);
    }
    c.reset();
  }
  if (!c) {
    // Abandoned while it opens, or failing to: the lease gives the place back.
    auto opened = co_await open_connection(pool->ex, pool->url, deadline);
    if (!opened) {
      if (opened.error().timed_out) principal::note_pool_exhausted(current);
      co_return fail(acquire_error(opened.error().message));
    }
    c = std::move(*opened);
  }
  const bool request = !lease->principal.empty();
  if (c->request_bounds != request || c->lock_bound_lowered) {
    // Sent once for a connection that last served the other kind of work (or none): idle
    // connections of the right kind are lent first.
    auto sql = session_bounds(pool->opt, request);
    // The same round trip reads what names the server process for good, which a report that
    // loses touch with its connection ends it by.
    const bool identify = request && c->backend_start.empty();
    // The start as seconds since the epoch, exact to the microsecond, so that it reads back the
    // same whatever the asking session's date style and time zone.
    if (identify) sql += "; SELECT extract(epoch FROM backend_start)::text FROM pg_stat_activity WHERE pid = pg_backend_pid()";
    // A connection that stalls while a request's bounds are set is given up by the rule that
    // gives up its statements (the silence limit below): silent past what the server may take,
    // plus a margin. The server answers these at once, so the limit is the margin alone: a
    // request whose place came by its deadline waits here at most kStallMargin of silence more,
    // and is then answered as overload, rather than held until TCP notices. Not the deadline
    // itself: on a loaded machine the round trip of a request served late outlasts what is left
    // of it (under ThreadSanitizer with every core busy, one in six of a herd's ran past its
    // request's deadline, the longest taking 1.8 s), and a request whose place came in time is
    // not refused for the work it then does, as its statements are not. (The engines' own work
    // keeps no such bound.)
    const auto silence = c->silence_limit;
    if (request) c->silence_limit = kStallMargin;
    auto set = co_await run_simple(*c, sql);
    if (!set) {
      c->silence_limit = silence;
      // Given up: the request found no usable connection in time, as overload.
      if (c->unanswered) principal::note_pool_exhausted(current);
      co_return fail(acquire_error(set.error().message));
    }
    c->request_bounds = request;
    c->lock_bound_lowered = false;
    c->lock_bound = request ? pool->opt.request_lock_timeout : std::chrono::milliseconds(0);
    // The server ends a statement of request work at its time-out, so an answer that has not begun
    // to come by then (and a margin for the network) never will: the connection has stalled.
    c->silence_limit = request && pool->opt.request_statement_timeout.count() > 0
                           ? Clock::duration(pool->opt.request_statement_timeout + kStallMargin)
                           : Clock::duration::zero();
    if (identify && !set->empty()) {
      PGresult* started = set->back().get();
      if (PQntuples(started) == 1 && !PQgetisnull(started, 0, 0)) c->backend_start = PQgetvalue(started, 0, 0);
    }
  }
  // Only a request's own work may be cut to make room: its client is answered 503 and tries
  // again. Work that outlives its request (a job, an answer sent later) has nobody to try again,
  // and a cut would record a failure that no one caused, so it is never cut, as the engines' is not.
  if (lease->cell && !lease->enrolled) {
    std::lock_guard lock(pool->mu);
    pool->enrol(*lease);
  }
  co_return std::move(lease);
}

Tx::Tx() = default;
Tx::Tx(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::~Tx() = default;

Result<void> check_database_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(connection_error("invalid database URL: the text does not parse as a URL"));
  auto scheme = u->scheme();
  if (scheme != "postgres" && scheme != "postgresql") {
    return fail(connection_error(
        fmt::format("unsupported database URL scheme \"{}\" (expected postgres or postgresql)", std::string(scheme))));
  }
  return {};
}

namespace {
// libpq quotes parts of a URL it cannot read; make sure the password never travels with them.
std::string without_password(std::string message, std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_password()) return message;
  for (std::string secret : {std::string(u->encoded_password()), std::string(u->password())}) {
    if (secret.empty()) continue;
    for (std::size_t at; (at = message.find(secret)) != std::string::npos;) message.replace(at, secret.size(), "****");
  }
  return message;
}
}  // namespace

awaitable<Result<Db>> connect_database(std::string url, std::uint32_t max_connections) {
  PoolOptions options;
  options.max_connections = max_connections;
  co_return co_await connect_database(std::move(url), options);
}

awaitable<Result<Db>> connect_database(std::string url, PoolOptions options) {
  options.max_connections = std::max<std::uint32_t>(1, options.max_connections);
  options.min_connections = std::clamp<std::uint32_t>(options.min_connections, 1, options.max_connections);
  bool log = read_statement_logging();
  if (auto ok = check_database_url(url); !ok) co_return fail(ok.error());
  {
    // A URL that libpq's own URL reading rejects fails here, before any connection attempt.
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &err);
    if (!parsed) {
      std::string msg = err ? trim(err) : "invalid connection URL";
      if (err) PQfreemem(err);
      co_return fail(connection_error(without_password(msg, url)));
    }
    PQconninfoFree(parsed);
  }
  auto ex = co_await asio::this_coro::executor;
  auto pool = std::make_shared<Pool>(ex, options, url, log);
  pool->listen_for_ends();
  auto deadline = Clock::now() + options.connect_timeout;
  {
    // The first connection, in an engines' place: idle once tested, or given back with the error.
    Lease first{std::string()};
    {
      std::lock_guard lock(pool->mu);
      pool->take_now(first);
    }
    auto c = co_await open_connection(ex, url, deadline);
    if (!c) {
      if (c.error().timed_out) co_return fail(acquire_error(kPoolTimedOut));
      co_return fail(connection_error(without_password(c.error().message, url)));
    }
    first.conn = std::move(*c);
    // Test the connection before the pool counts as open.
    auto test = co_await run_simple(*first.conn, "SELECT 1");
    if (!test) co_return fail(connection_error(test.error().message));
  }
  pool->maintenance = std::make_shared<asio::steady_timer>(pool->strand);
  pool->room_timer = std::make_shared<asio::steady_timer>(pool->strand);
  asio::co_spawn(pool->strand, maintain(pool, pool->maintenance, options.maintenance_interval), asio::detached);
  co_return pool;
}

PoolStatus status(const Db& db) {
  std::lock_guard lock(db->mu);
  return PoolStatus{db->open(), db->idle.size(), db->shares.waiting(), db->endings_later};
}

bool statement_logging(const Db& db) { return db->log_statements; }

}  // namespace quorindale::db
