#pragma once
// One libpq connection in non-blocking mode and the waits on its socket: internal to db/ (the pool and
// the statement runner share it), never included from outside.
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libpq-fe.h>
#include <tl/expected.hpp>

#include "db/pool.hpp"

namespace quorindale::db::detail {

using Clock = std::chrono::steady_clock;

extern const std::string kLogTarget;

// libpq's messages end in a line feed.
std::string trim(std::string_view s);

struct Prepared {
  std::string name;
  std::list<std::string>::iterator lru;
};

// The one timer that bounds a connection's waits for answers, shared with its handler (which may run
// on any thread, and after the connection is gone). It is not set for each wait: a wait states its
// bound in `until`, and the timer is moved only to come sooner. When it goes off it looks at the
// wait in progress: one past its bound is marked `expired` and its socket wait cancelled; one with
// time left sets the timer for its own bound. So a connection whose answers come moves its timer
// about once per bound's length, not once per wait, and no wait outlasts its bound.
//
// Invariant: while a wait is in progress the timer is set for its bound or sooner, and only that
// wait is marked or cancelled (the wait's start and end and the handler hold `mu`); a wait past its
// bound is cancelled again every millisecond until it ends, so a cancel that came before the wait
// reached its socket is not lost, and it ends within that millisecond and its thread's delay. Once
// no wait is in progress the timer goes off at most once more, for a time set before, and is set
// for nothing after it.
struct AnswerTimer {
  explicit AnswerTimer(const boost::asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mu;
  boost::asio::steady_timer timer;
  Clock::time_point set_for = Clock::time_point::max();  // max: not set
  Clock::time_point until = Clock::time_point::max();    // the bound of the wait in progress; max: none
  boost::asio::posix::stream_descriptor* sock = nullptr;  // the socket of the wait in progress
  bool expired = false;
};

struct Conn {
  PGconn* pg = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> sock;
  Clock::time_point created = Clock::now();
  Clock::time_point last_used = Clock::now();
  std::unordered_map<std::string, Prepared> prepared;
  std::list<std::string> lru;  // front: most recently used key
  std::uint64_t next_statement = 0;
  // The session holds the statement and lock time-outs of request work; otherwise the server's own.
  bool request_bounds = false;
  // Lowered below the request work's lock bound for a request whose deadline comes sooner; the
  // session's bounds are set again before it is lent to another.
  bool lock_bound_lowered = false;
  std::chrono::milliseconds lock_bound{0};
  // The server process's start (pg_stat_activity.backend_start in seconds since the epoch, as
  // text), read with the session's first bounds of request work; empty until then. With the
  // process id it names the process for all time: a process id is handed out again once its
  // process is gone.
  std::string backend_start;
  // Answers are waited for until then at most (the end of the time the exchange in hand may take);
  // past it nothing more is read or sent and `unanswered` is set: the connection is lost to its
  // holder, as if it had broken, and closed when given back.
  Clock::time_point answer_by = Clock::time_point::max();
  // The longest silence while answers are awaited (zero: none): past the statement time-out of
  // request work, which the server keeps, a connection that says nothing has stalled.
  Clock::duration silence_limit = Clock::duration::zero();
  bool unanswered = false;
  // Made at the first bounded wait; null before.
  std::shared_ptr<AnswerTimer> answer_timer;
  // The pool cut its work to make room for another principal (set under the pool's lock from any
  // thread): its statements fail at once as overload, and it is lent again only once drained and
  // every cancel request sent for it answered (`cancels`), so that none reaches the next work.
  std::atomic<bool> cut{false};
  // Cancel requests sent for its work and not answered yet; shared with the threads that send them.
  std::shared_ptr<std::atomic<int>> cancels = std::make_shared<std::atomic<int>>(0);
  // What a cancel request needs, taken once the connection is open: the pool cuts work from
  // another thread than its holder's, and libpq lets no two threads touch one connection, while
  // a cancel request may be sent from any thread (and outlives the connection if need be).
  std::shared_ptr<PGcancel> cancel_handle;
  // While answers are awaited, since when the connection has said nothing (the clock's count; 0
  // while nothing is awaited): work whose connection keeps silent has stalled (a statement waiting
  // on a lock, say), work whose answers come is under way. Set by its holder, read under the
  // pool's lock from any thread.
  std::atomic<Clock::rep> silent_since{0};
  // How long it has been silent at `now` while answers are awaited (zero: nothing awaited).
  Clock::duration silent_for(Clock::time_point now) const {
    const auto since = silent_since.load(std::memory_order_relaxed);
    return since == 0 ? Clock::duration::zero() : now - Clock::time_point(Clock::duration(since));
  }

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (answer_timer) {
      std::lock_guard lock(answer_timer->mu);
      answer_timer->sock = nullptr;
      answer_timer->until = Clock::time_point::max();
      answer_timer->timer.cancel();
    }
    drop_socket();
    if (pg) PQfinish(pg);
  }
  void drop_socket() {
    if (sock) {
      sock->release();  // libpq owns the descriptor
      sock.reset();
    }
  }
  std::string error() const {
    if (unanswered) return "no answer from the database in time: the connection was given up";
    return pg ? trim(PQerrorMessage(pg)) : std::string("no connection");
  }
};

struct ConnectFailure {
  bool timed_out = false;
  std::string message;
};

struct Failure {
  std::string message;
  std::string sqlstate;
  std::string detail;  // read for the names of a refusal only; it can quote the row's values
};
using ConnPtr = std::unique_ptr<Conn>;

// Asks the server to cancel what the connection of `cancel` runs (blocking: call it on a blocking
// thread); a request the server did not take is logged, since the work it was sent for goes on.
bool send_cancel(const std::shared_ptr<PGcancel>& cancel);

using PgResult = std::shared_ptr<pg_result>;
PgResult wrap(PGresult* r);

enum class Ready { Read, Write, Timeout, Error };

// A task whose work was abandoned (per-operation cancellation: its HTTP/2 stream was reset, its
// connection closed) leaves the database by an exception at the wait it was in: a connection whose
// statement was cut off is then cancelled and drained by the pool before it is lent out again (or
// closed, inside a transaction or a pipeline), and a slot or a place in line is given back. Throws boost::system::system_error (operation_aborted) when the
// calling task is cancelled; nothing otherwise.
boost::asio::awaitable<void> leave_if_abandoned();

boost::asio::awaitable<Ready> wait_one(Conn& c, bool write, Clock::time_point deadline);
boost::asio::awaitable<Ready> wait_read(Conn& c);
boost::asio::awaitable<Ready> wait_read_or_write(Conn& c);

// Opens one connection; fails with libpq's message, or with kPoolTimedOut at the deadline.
boost::asio::awaitable<tl::expected<ConnPtr, ConnectFailure>> open_connection(boost::asio::any_io_executor ex,
                                                                              const std::string& url,
                                                                              Clock::time_point deadline);
// Sends what libpq has buffered, reading input meanwhile so that neither side's buffers fill up.
boost::asio::awaitable<bool> flush(Conn& c);
// The results of one sent command, up to libpq's end marker (or, in pipeline mode, one sync).
boost::asio::awaitable<bool> read_results(Conn& c, std::vector<PgResult>& out);

std::optional<Failure> result_failure(const PgResult& r);
// The connection's own error, once it has failed to send or receive.
Failure lost(Conn& c);
// Whether an idle connection may be lent out again, judged without a round trip.
bool usable_idle(Conn& c, Clock::time_point now, const PoolOptions& opt);

// Sends the simple-protocol text (no bound values) and returns its results.
boost::asio::awaitable<tl::expected<std::vector<PgResult>, Failure>> run_simple(Conn& c, const std::string& sql);

}  // namespace quorindale::db::detail
