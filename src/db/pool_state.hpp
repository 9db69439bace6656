#pragma once
// The pool's shared state (idle connections, the line of waiting tasks) and the lease of one
// connection: internal to db/, never included from outside.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
  std::string principal;  // whom the waiting task works for; empty: the engines
};

// One principal's connections and its waiting tasks, first come first served.
struct PrincipalLine {
  std::size_t held = 0;  // connections lent, being opened or drained for it
  std::deque<std::shared_ptr<Waiter>> waiting;
};

}  // namespace detail

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = detail::Clock;
  using ConnPtr = detail::ConnPtr;
  using Waiter = detail::Waiter;
  using PrincipalLine = detail::PrincipalLine;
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
  // Tasks waiting, by principal (the engines' under the empty key), and the principals that have
  // waiting tasks in the order of their turns. One principal holds at most `share()` connections
  // at once (the engines are not bounded), so a user, an agent or an address that floods the
  // server leaves the rest of the pool to the others; and a freed connection goes to the next
  // principal in turn, so another principal's task never waits behind a long line of one.
  std::unordered_map<std::string, PrincipalLine> lines;
  std::deque<std::string> turns;
  std::size_t waiting = 0;

  // A quarter of the pool, at least one connection.
  std::size_t share() const { return std::max<std::size_t>(1, opt.max_connections / 4); }
  bool may_take(const std::string& principal, const PrincipalLine& line) const {
    return principal.empty() || line.held < share();
  }
  bool free_slot() const { return !idle.empty() || open < opt.max_connections; }
  // Counts a connection (or a slot being opened) for `principal`. Called with `mu` held.
  void charge(const std::string& principal) {
    if (!principal.empty()) ++lines[principal].held;
  }
  void discharge(const std::string& principal) {
    if (principal.empty()) return;
    auto it = lines.find(principal);
    if (it == lines.end()) return;
    if (it->second.held > 0) --it->second.held;
    if (it->second.held == 0 && it->second.waiting.empty()) lines.erase(it);
  }
  // Whether a task of `principal` may take a free connection now without waiting in line: the
  // line is served whenever a connection frees, so a free one means no task in line may take it.
  bool may_take_now(const std::string& principal) {
    if (!free_slot()) return false;
    if (principal.empty()) return true;
    auto it = lines.find(principal);
    return it == lines.end() || may_take(principal, it->second);
  }
  // An idle connection, or a null one: the right to open one in a slot now counted as open.
  ConnPtr take_slot() {
    ConnPtr c;
    if (!idle.empty()) {
      c = std::move(idle.front());
      idle.pop_front();
    } else {
      ++open;
    }
    return c;
  }
  void enqueue(const std::shared_ptr<Waiter>& w) {
    auto& line = lines[w->principal];
    if (line.waiting.empty()) turns.push_back(w->principal);
    line.waiting.push_back(w);
    ++waiting;
  }
  // Takes `w` out of its principal's line; false when it is no longer in it (served meanwhile).
  bool unqueue(const std::shared_ptr<Waiter>& w) {
    auto it = lines.find(w->principal);
    if (it == lines.end()) return false;
    auto& q = it->second.waiting;
    auto at = std::find(q.begin(), q.end(), w);
    if (at == q.end()) return false;
    q.erase(at);
    --waiting;
    if (q.empty()) {
      turns.erase(std::find(turns.begin(), turns.end(), w->principal));
      if (it->second.held == 0) lines.erase(it);
    }
    return true;
  }

  // Hands idle connections, or the right to open one, to waiting tasks: one to each principal in
  // turn that is below its share, each principal's tasks in the order they came. Called with `mu`
  // held.
  void dispatch() {
    while (waiting > 0 && free_slot()) {
      bool served = false;
      for (std::size_t tried = 0, n = turns.size(); tried < n && !served; ++tried) {
        std::string principal = std::move(turns.front());
        turns.pop_front();
        auto& line = lines[principal];
        if (!may_take(principal, line)) {
          turns.push_back(std::move(principal));
          continue;
        }
        auto w = std::move(line.waiting.front());
        line.waiting.pop_front();
        --waiting;
        charge(principal);
        if (!line.waiting.empty()) turns.push_back(std::move(principal));
        finish(w, take_slot());
        served = true;
      }
      if (!served) return;  // every waiting principal holds its share
    }
  }

  void finish(const std::shared_ptr<Waiter>& w, Result<ConnPtr> r) {
    auto complete = std::move(w->complete);
    boost::asio::post(strand, [w] { w->timer->cancel(); });
    complete(std::move(r));
  }

  // The connection comes back from a task of `principal` (empty: the engines, or no task).
  void release(ConnPtr c, const std::string& principal = {}) {
    const auto tx = PQtransactionStatus(c->pg);
    const bool sound = PQstatus(c->pg) == CONNECTION_OK && PQpipelineStatus(c->pg) == PQ_PIPELINE_OFF;
    bool keep = sound && tx == PQTRANS_IDLE;
    // A statement still running (its task was abandoned mid-query, outside a pipeline) is cancelled
    // on the server and its results read to the end, and a transaction left open is rolled back, in
    // the background, before the connection comes back here; it keeps its slot meanwhile. Closing
    // it instead would make every abandoned request cost a new backend, which a client resetting
    // streams in a loop turns into a storm.
    if (sound && (tx == PQTRANS_ACTIVE || tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR)) {
      drain(std::move(c), principal);
      return;
    }
    ConnPtr closing;
    {
      std::lock_guard lock(mu);
      discharge(principal);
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

  // Cancels the running statement, reads what is left of its exchange, rolls back a transaction
  // left open (at most kDrainLimit in all) and releases the connection again: idle if it came out
  // clean, closed otherwise. It still counts
  // for `principal` meanwhile, so abandoned work cannot take a principal past its share. In pool.cpp.
  void drain(ConnPtr c, std::string principal);

  void give_up_slot(const std::string& principal = {}) {
    std::lock_guard lock(mu);
    discharge(principal);
    --open;
    dispatch();
  }

  void on_timeout(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    if (!unqueue(w)) return;  // served meanwhile
    auto complete = std::move(w->complete);
    complete(fail(acquire_error(kPoolTimedOut)));
  }

  // The waiter stopped waiting: out of the line, and told so (nothing when it was served meanwhile:
  // its connection then comes back through its lease).
  void leave_line(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    if (!unqueue(w)) return;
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
    if (open < opt.min_connections && waiting == 0) {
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
  std::string principal;  // the connection counts for it until it is back
  Lease(std::shared_ptr<Pool> p, ConnPtr c, std::string who)
      : pool(std::move(p)), conn(std::move(c)), principal(std::move(who)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn) pool->release(std::move(conn), principal);
  }
};
}  // namespace detail

namespace detail {
// A connection of the pool for one statement or transaction, waiting in line when none is free.
boost::asio::awaitable<Result<std::unique_ptr<Lease>>> acquire(const std::shared_ptr<Pool>& pool);
}  // namespace detail

}  // namespace quorindale::db
