#pragma once
// The pool's shared state (idle connections, the line of waiting tasks) and the lease of one
// connection: internal to db/, never included from outside.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/blocking.hpp"
#include "db/connection.hpp"

namespace quorindale::db {

namespace detail {

struct Waiter {
  std::function<void(Result<ConnPtr>)> complete;
  std::unique_ptr<boost::asio::steady_timer> timer;
};

}  // namespace detail

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = detail::Clock;
  using ConnPtr = detail::ConnPtr;
  using Waiter = detail::Waiter;
  Pool(boost::asio::any_io_executor e, PoolOptions o, std::string u, bool log)
      : ex(std::move(e)), opt(o), url(std::move(u)), log_statements(log), strand(boost::asio::make_strand(ex)) {}
  ~Pool() {
    if (maintenance) boost::asio::post(strand, [t = maintenance] { t->cancel(); });
  }

  boost::asio::any_io_executor ex;
  PoolOptions opt;
  std::string url;
  bool log_statements;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::shared_ptr<boost::asio::steady_timer> maintenance;

  std::mutex mu;
  std::deque<ConnPtr> idle;  // front: most recently returned
  std::size_t open = 0;      // open or being opened
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands idle connections, or the right to open one, to waiting tasks in the order they came.
  // Called with `mu` held.
  void dispatch() {
    while (!waiters.empty()) {
      ConnPtr c;
      if (!idle.empty()) {
        c = std::move(idle.front());
        idle.pop_front();
      } else if (open < opt.max_connections) {
        ++open;  // a null connection: the waiter opens one in this slot
      } else {
        return;
      }
      auto w = std::move(waiters.front());
      waiters.pop_front();
      finish(w, std::move(c));
    }
  }

  void finish(const std::shared_ptr<Waiter>& w, Result<ConnPtr> r) {
    auto complete = std::move(w->complete);
    boost::asio::post(strand, [w] { w->timer->cancel(); });
    complete(std::move(r));
  }

  void release(ConnPtr c) {
    bool keep = PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE &&
                PQpipelineStatus(c->pg) == PQ_PIPELINE_OFF;
    // A statement still running (its task was abandoned mid-query, outside a pipeline) is cancelled
    // on the server and its results read to the end, in the background, before the connection
    // comes back here; it keeps its slot meanwhile. Closing it instead would make every abandoned
    // request cost a new backend, which a client resetting streams in a loop turns into a storm.
    if (!keep && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_ACTIVE &&
        PQpipelineStatus(c->pg) == PQ_PIPELINE_OFF) {
      drain(std::move(c));
      return;
    }
    ConnPtr closing;
    {
      std::lock_guard lock(mu);
      if (keep) {
        c->last_used = Clock::now();
        idle.push_front(std::move(c));
      } else {
        --open;
        closing = std::move(c);
      }
      dispatch();
    }
    // A statement still running (in a pipeline, or one a drain gave up on) is cancelled on the
    // server as the connection closes, or the server would run it to its end for nobody.
    if (closing && PQtransactionStatus(closing->pg) == PQTRANS_ACTIVE) {
      if (PGcancel* cancel = PQgetCancel(closing->pg)) {
        post_blocking([cancel] {
          char error[256];
          PQcancel(cancel, error, sizeof error);
          PQfreeCancel(cancel);
        });
      }
    }
  }

  // Cancels the running statement, reads what is left of its exchange (at most kDrainLimit) and
  // releases the connection again: idle if it came out clean, closed otherwise. In pool.cpp.
  void drain(ConnPtr c);

  void give_up_slot() {
    std::lock_guard lock(mu);
    --open;
    dispatch();
  }

  void on_timeout(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    auto it = std::find(waiters.begin(), waiters.end(), w);
    if (it == waiters.end()) return;  // served meanwhile
    waiters.erase(it);
    auto complete = std::move(w->complete);
    complete(fail(acquire_error(kPoolTimedOut)));
  }

  // The waiter stopped waiting: out of the line, and told so (nothing when it was served meanwhile:
  // its connection then comes back through its lease).
  void leave_line(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    auto it = std::find(waiters.begin(), waiters.end(), w);
    if (it == waiters.end()) return;
    waiters.erase(it);
    finish(w, fail(acquire_error("the wait for a connection was abandoned")));
  }

  // Closes idle connections past the idle limit (above the minimum) or the lifetime; says whether a
  // connection should be opened to restore the minimum (the slot is then taken).
  bool tidy() {
    auto now = Clock::now();
    std::vector<ConnPtr> closing;
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end();) {
      bool old = now - (*it)->created >= opt.max_lifetime;
      bool unused = now - (*it)->last_used >= opt.idle_timeout && open > opt.min_connections;
      if (old || unused) {
        closing.push_back(std::move(*it));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
    if (open < opt.min_connections && waiters.empty()) {
      ++open;
      return true;
    }
    return false;
  }
};

namespace detail {
struct Lease {
  std::shared_ptr<Pool> pool;
  ConnPtr conn;
  Lease(std::shared_ptr<Pool> p, ConnPtr c) : pool(std::move(p)), conn(std::move(c)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn) pool->release(std::move(conn));
  }
};
}  // namespace detail

namespace detail {
// A connection of the pool for one statement or transaction, waiting in line when none is free.
boost::asio::awaitable<Result<std::unique_ptr<Lease>>> acquire(const std::shared_ptr<Pool>& pool);
}  // namespace detail

}  // namespace quorindale::db
