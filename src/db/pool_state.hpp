#pragma once
// The pool's shared state (idle connections, the line of waiting tasks) and the lease of one
// connection: internal to db/, never included from outside.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/semaphore.hpp"
#include "db/connection.hpp"
#include "db/stall.hpp"
#include "core/fair_queue.hpp"
#include "core/principal.hpp"

namespace quorindale::db {

class Pool;

namespace detail {

// One place of the pool, charged to a principal from the moment the pool grants it: a connection
// lent, or the right to open one (no connection yet). The place is given back by the destructor
// and by nothing else: the connection goes back idle, to a drain, or is closed, and the place goes
// to the next waiting task. Made unarmed (it holds no place then) so that a task allocates it, and
// copies its principal, before it takes the pool's lock; `arm` under the lock neither allocates
// nor throws.
struct Lease {
  std::shared_ptr<Pool> pool;  // set while the lease holds a place
  ConnPtr conn;
  std::string principal;  // the place counts for it until it is given back
  bool drained = false;   // its connection was drained once already: closed if still not idle
  // Among the leases of request work that may be cut (`Pool::enrol`), newest first; under the
  // pool's lock.
  Lease* older = nullptr;
  Lease* newer = nullptr;
  bool enrolled = false;
  bool cut = false;  // its work was cut to make room: its connection is drained when given back
  bool stalled = false;  // its work was seen waiting on a lock (its principal's standing for room)
  // The request it works for, told how its statements came out (none for the engines).
  std::shared_ptr<principal::Cell> cell;

  explicit Lease(std::string who) : principal(std::move(who)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  void arm(std::shared_ptr<Pool> p, ConnPtr c) noexcept {
    pool = std::move(p);
    conn = std::move(c);
  }
  ~Lease();
};

struct Waiter;
using WaiterQueue = FairQueue<std::shared_ptr<Waiter>>;

struct Waiter {
  std::function<void(Result<std::unique_ptr<Lease>>)> complete;
  bool timed_out = false;  // set under the pool's lock when its deadline ended its wait
  std::unique_ptr<boost::asio::steady_timer> timer;
  std::unique_ptr<Lease> lease;  // unarmed until the pool serves the waiter; its principal is whom the task works for
  WaiterQueue::Id id = 0;        // its place in the queue, once it waits
};

}  // namespace detail

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = detail::Clock;
  using ConnPtr = detail::ConnPtr;
  using Lease = detail::Lease;
  using Waiter = detail::Waiter;
  Pool(boost::asio::any_io_executor e, PoolOptions o, std::string u, bool log)
      : ex(std::move(e)),
        opt(o),
        url(std::move(u)),
        log_statements(log),
        strand(boost::asio::make_strand(ex)),
        shares(FairLimits::for_pool(opt.max_connections)) {}
  ~Pool() {
    if (maintenance) boost::asio::post(strand, [t = maintenance] { t->cancel(); });
    if (room_timer) boost::asio::post(strand, [t = room_timer] { t->cancel(); });
    if (!ending_timers.empty()) {
      boost::asio::post(strand, [ts = std::move(ending_timers)] {
        for (const auto& t : ts) t->cancel();
      });
    }
  }

  boost::asio::any_io_executor ex;
  PoolOptions opt;
  std::string url;
  bool log_statements;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::shared_ptr<boost::asio::steady_timer> maintenance;

  // How long a principal holding nothing waits before work is cut to make room for it
  // (core/fair_queue.hpp): with a cut that ends within a few milliseconds, such a principal gets a
  // place within 100 ms when the places it could take are held by work that does not end
  // (statements waiting on a lock).
  static constexpr auto kRoomAfter = std::chrono::milliseconds(50);
  // How long work must have been silent to count as stalled (db/stall.hpp).
  static constexpr auto kStalledAfter = detail::kStalledAfter;
  // How long the server may take to say which of its processes wait on a lock (the connection
  // opened for it included); past it, silence alone tells which work has stalled, as the server
  // cannot be asked.
  static constexpr auto kWatchBound = std::chrono::milliseconds(500);

  std::mutex mu;
  std::deque<ConnPtr> idle;  // front: most recently returned
  // The places in use (each held by a Lease) and the tasks waiting, by principal: who may take a
  // freed place is decided there alone (core/fair_queue.hpp).
  detail::WaiterQueue shares;

  // The leases of request work that hold a connection ready for statements, newest first. Under
  // `mu`.
  Lease* newest = nullptr;
  std::shared_ptr<boost::asio::steady_timer> room_timer;  // on the strand
  bool room_armed = false;                                 // under `mu`
  // What requests' ends told of their principals' work (went through or not), waiting to be
  // recorded in the shares: a request can end anywhere, the pool's lock held or not, so it takes
  // only this lock of its own, and the pool records what came under its own lock.
  std::mutex ended_mu;
  std::vector<std::pair<std::string, bool>> ended;  // key, went through; under `ended_mu`
  std::atomic<bool> any_ended{false};
  // Set once the pool is made (`listen_for_ends`); a request's cell may outlive the pool.
  std::shared_ptr<const principal::Cell::WorkListener> work_listener;
  static constexpr std::size_t kEndedKept = 65536;
  void listen_for_ends() {
    work_listener = std::make_shared<const principal::Cell::WorkListener>(
        [weak = weak_from_this()](const std::string& key, bool went) {
          auto p = weak.lock();
          if (!p) return;
          std::lock_guard lock(p->ended_mu);
          if (p->ended.size() < kEndedKept) p->ended.emplace_back(key, went);
          p->any_ended.store(true, std::memory_order_release);
        });
  }
  // Records what requests' ends told. Called with `mu` held.
  void record_ended() {
    if (!any_ended.load(std::memory_order_acquire)) return;
    std::vector<std::pair<std::string, bool>> told;
    {
      std::lock_guard lock(ended_mu);
      told.swap(ended);
      any_ended.store(false, std::memory_order_relaxed);
    }
    for (const auto& [key, went] : told) shares.remember(key, !went);
  }
  // The connection that asks the server which processes wait on a lock, outside the places (when
  // every place holds stalled work, none is free to ask with); opened on first need and kept. On
  // the strand, and out of here while it asks.
  ConnPtr watch;

  // The back-off timers of the tasks that end server processes the pool lost touch with
  // (db/backend_end.cpp), on the strand: the pool's end cancels their waits, so that no such task
  // outlives it. `endings_later` counts those that outlive their requests, bounded. Under `mu`.
  std::vector<std::shared_ptr<boost::asio::steady_timer>> ending_timers;
  std::size_t endings_later = 0;

  // A lease of request work whose connection is ready may be cut from now on. Called with `mu`
  // held, once its connection is set up.
  void enrol(Lease& lease) {
    if (lease.principal.empty() || lease.enrolled) return;
    lease.enrolled = true;
    lease.older = newest;
    lease.newer = nullptr;
    if (newest) newest->newer = &lease;
    newest = &lease;
  }
  void unenrol(Lease& lease) {
    if (!lease.enrolled) return;
    if (lease.older) lease.older->newer = lease.newer;
    if (lease.newer) lease.newer->older = lease.older;
    if (newest == &lease) newest = lease.older;
    lease.enrolled = false;
    lease.older = lease.newer = nullptr;
  }
  // Ends a lease's work: its statements fail as overload from now on, and the one running is
  // cancelled on the server. Called with `mu` held: the lease's connection stays with it meanwhile.
  // A cancel the server did not take leaves the statement running: room is then made elsewhere.
  void cut_work(Lease& lease) {
    lease.cut = true;
    if (!lease.conn) return;
    lease.conn->cut = true;
    auto cancel = lease.conn->cancel_handle;
    if (!cancel) {
      shares.cut_failed(lease.principal);
      return;
    }
    // Told before the cancel counts as ended: the drain of the cut lease keeps its place until
    // then, so the cut that failed is still the queue's to undo. A cancel that cannot be sent now
    // fails the cut at once.
    const bool sending = cancel_later(cancel, lease.conn->cancels, [weak = weak_from_this(), victim = lease.principal] {
      if (auto pool = weak.lock()) {
        std::lock_guard lock(pool->mu);
        pool->shares.cut_failed(victim);
      }
    });
    if (!sending) shares.cut_failed(lease.principal);
  }

  // Cancel requests being sent, each holding a blocking thread: libpq's cancel request has no
  // time-out of its own, so where the server cannot be reached (a partition) each holds its
  // thread until TCP gives up, minutes later, or for good when the network went silent after it
  // connected; and the blocking threads are also the password checks', the outbound calls' and
  // the static files'. So at most kCancelsAtOnce of the pool's are sent at a time, and one more is
  // not sent: a cut then fails at once (the scheduler makes room elsewhere), a drain waits for its
  // statement's own end within its limit, and a closing connection's statement is left to its
  // bounds. Where the server answers, a cancel takes a round trip, so the bound is not met.
  //
  // Invariant: at most kCancelsAtOnce of the pool's cancel requests are being sent at any moment,
  // whatever becomes of them; each holds a permit of `cancels_sending` from before it is posted
  // until its thread returns from it, given back by the permit's destructor.
  static constexpr std::size_t kCancelsAtOnce = 8;
  AsyncSemaphore cancels_sending{kCancelsAtOnce};
  // Sends `cancel` on a blocking thread if fewer than kCancelsAtOnce are being sent: `pending`
  // counts it from now until it was answered, and `failed` runs there if the server did not take
  // it. False when it could not be sent (logged): nothing was counted or posted.
  bool cancel_later(std::shared_ptr<PGcancel> cancel, std::shared_ptr<std::atomic<int>> pending = {},
                    std::function<void()> failed = {}) {
    auto permit = cancels_sending.try_acquire();
    if (!permit) {
      logging::logger(detail::kLogTarget)
          ->warn("Database cancel request not sent: {} are being sent already", kCancelsAtOnce);
      return false;
    }
    if (pending) pending->fetch_add(1);
    post_blocking([cancel = std::move(cancel), pending = std::move(pending), failed = std::move(failed),
                   permit = std::make_shared<AsyncSemaphore::Permit>(std::move(permit))] {
      if (!detail::send_cancel(cancel) && failed) failed();
      if (pending) pending->fetch_sub(1);
    });
    return true;
  }
  // Whether the lease's work has stalled at `now`, by the rule of db/stall.hpp: `on_lock` names
  // the server processes that had waited on a lock for kStalledAfter when asked at `asked_at`
  // (null: the server could not be asked, silence alone tells). Called with `mu` held.
  static bool stalled(const Lease& l, Clock::time_point now, const std::unordered_set<int>* on_lock,
                      Clock::time_point asked_at = Clock::time_point::max()) {
    return l.conn && detail::stalled_work(l.cut, l.conn->silent_for(now), PQbackendPID(l.conn->pg), on_lock,
                                          on_lock ? now - asked_at : Clock::duration::zero());
  }
  // Whether any lease's work is silent long enough to be asked about. Called with `mu` held.
  bool any_silent(Clock::time_point now) const {
    for (const Lease* l = newest; l; l = l->older) {
      if (stalled(*l, now, nullptr)) return true;
    }
    return false;
  }
  // Cuts work to make room as the shares decide, by what `on_lock` says of the server's processes
  // when asked at `asked_at` (see `stalled`). What is cut is what was counted: the work's silence
  // is its holder's to end at any moment, so it is looked at once. Called with `mu` held.
  void make_room(Clock::time_point now, const std::unordered_set<int>* on_lock,
                 Clock::time_point asked_at = Clock::time_point::max()) {
    record_ended();
    // Each principal's stalled work, newest first.
    std::unordered_map<std::string, std::vector<Lease*>> stuck;
    for (Lease* l = newest; l; l = l->older) {
      if (!stalled(*l, now, on_lock, asked_at)) continue;
      l->stalled = true;
      stuck[l->principal].push_back(l);
    }
    shares.make_room(
        now, kRoomAfter,
        [&](const std::string& victim, const std::string&) {
          // The victim's newest stalled request work not cut yet.
          auto it = stuck.find(victim);
          if (it == stuck.end()) return;
          for (Lease* l : it->second) {
            if (!l->cut) {
              cut_work(*l);
              return;
            }
          }
        },
        [&](const std::string& p) {
          auto it = stuck.find(p);
          return it == stuck.end() ? std::size_t{0} : it->second.size();
        });
  }
  // While tasks wait, the timer makes room when the shares say it may be due, and at least every
  // kRoomAfter. Called with `mu` held.
  void arm_room_timer() {
    if (room_armed || !room_timer || !opt.make_room) return;
    room_armed = true;
    boost::asio::post(strand, [weak = weak_from_this(), timer = room_timer] {
      timer->expires_after(kRoomAfter);
      timer->async_wait([weak, timer](boost::system::error_code ec) {
        if (!ec)
          if (auto p = weak.lock()) p->on_room_timer();
      });
    });
  }
  // On the strand: when room may be wanted, asks the server which work waits on a lock (in
  // pool.cpp), then makes room and sets the timer again.
  void on_room_timer();
  // The timer again, at the time the shares name or within kRoomAfter, while tasks wait. On the
  // strand.
  void rearm_room_timer(Clock::time_point now) {
    Clock::time_point next;
    {
      std::lock_guard lock(mu);
      if (shares.waiting() == 0) {
        room_armed = false;
        return;
      }
      next = shares.next_room(kRoomAfter);
    }
    if (next <= now || next > now + kRoomAfter) next = now + kRoomAfter;
    room_timer->expires_at(next);
    room_timer->async_wait([weak = weak_from_this(), timer = room_timer](boost::system::error_code ec) {
      if (!ec)
        if (auto p = weak.lock()) p->on_room_timer();
    });
  }

  // Connections open or being opened: every place in use holds one or will, or gives its place
  // back; the idle ones hold none. Called with `mu` held.
  std::size_t open() const { return shares.in_use() + idle.size(); }

  // Arms `lease` with a place for its principal when it may take one now: an idle connection, or
  // the right to open one. Called with `mu` held.
  bool take_now(Lease& lease) {
    if (!shares.try_take(lease.principal)) return false;
    lease.arm(shared_from_this(), take_idle(lease.principal));
    enrol_if_ready(lease);
    return true;
  }
  // A lease of request work armed with a connection that needs no setting up is enrolled as it is
  // armed, in the same hold of the lock: nothing of it runs yet, so nothing of it counts as stalled
  // (a connection awaiting no answers is never silent), and the request is spared a second hold of
  // the pool's lock, which every report's transaction would otherwise contend for. One that needs
  // setting up is enrolled once set up (`acquire`), so that a bounds-setting is never cut. Called
  // with `mu` held.
  void enrol_if_ready(Lease& lease) {
    if (lease.cell && lease.conn && lease.conn->request_bounds == !lease.principal.empty() &&
        !lease.conn->lock_bound_lowered) {
      enrol(lease);
    }
  }
  // The most recently returned idle connection whose session bounds suit `principal`'s work (so
  // that it needs no round trip to set them), else the most recently returned one.
  ConnPtr take_idle(const std::string& principal) {
    if (idle.empty()) return nullptr;
    const bool request = !principal.empty();
    auto at = std::find_if(idle.begin(), idle.end(), [&](const ConnPtr& c) { return c->request_bounds == request; });
    if (at == idle.end()) at = idle.begin();
    ConnPtr c = std::move(*at);
    idle.erase(at);
    return c;
  }

  // Hands the free places to waiting tasks, as the shares decide; a task whose deadline has come
  // is told so instead, and takes no place. Called with `mu` held.
  void dispatch() {
    expire_due();
    std::shared_ptr<Waiter> w;
    std::string principal;
    while (shares.serve_next(w, principal)) {
      w->lease->arm(shared_from_this(), take_idle(principal));
      enrol_if_ready(*w->lease);
      finish(w, std::move(w->lease));
    }
  }

  void finish(const std::shared_ptr<Waiter>& w, Result<std::unique_ptr<Lease>> r) {
    auto complete = std::move(w->complete);
    boost::asio::post(strand, [w] { w->timer->cancel(); });
    complete(std::move(r));
  }

  // The end of a lease's place (from its destructor only): a connection in the middle of an
  // exchange goes to a drain, which takes the place over; a clean one goes back idle; any other is
  // closed. Then the place goes to the next waiting task.
  // The lock is taken once: out of the cut's reach first (a cut reads the lease's connection and
  // marks it under the lock), and, unless the connection goes to a drain, the place handed on in
  // the same hold. The connection's checks in between only read libpq's state: no system call.
  void give_back(Lease& lease) {
    std::unique_lock lock(mu);
    unenrol(lease);
    if (lease.cell) lease.cell->mark_work(!lease.stalled && !lease.cut);
    ConnPtr c = std::move(lease.conn);
    bool keep = false;
    if (c) {
      const auto tx = PQtransactionStatus(c->pg);
      // A connection whose holder stopped waiting for its answers is never lent again: what it
      // would read next belongs to the exchange given up.
      const bool sound = PQstatus(c->pg) == CONNECTION_OK && PQpipelineStatus(c->pg) == PQ_PIPELINE_OFF &&
                         !c->unanswered;
      c->answer_by = Clock::time_point::max();
      keep = sound && tx == PQTRANS_IDLE && !lease.cut;
      // A statement still running (its task was abandoned mid-query, outside a pipeline) is
      // cancelled on the server and its results read to the end, and a transaction left open is
      // rolled back, in the background, before the connection comes back here; the drain holds
      // the place meanwhile, charged to the same principal. Closing it instead would make every
      // abandoned request cost a new backend, which a client resetting streams in a loop turns
      // into a storm. Work that was cut is drained alike, its cancel request answered first: the
      // principal it was cut for would otherwise wait for a new backend to start, on a loaded
      // machine a few hundred milliseconds. A connection drained once already is closed instead:
      // a drain never drains.
      if (sound && !lease.drained &&
          (lease.cut || tx == PQTRANS_ACTIVE || tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR)) {
        auto next = std::make_unique<Lease>(std::move(lease.principal));
        next->drained = true;
        next->stalled = lease.stalled || lease.cut;
        next->arm(std::move(lease.pool), std::move(c));
        lock.unlock();
        drain(std::move(next));
        return;
      }
    }
    ConnPtr closing;
    record_ended();
    shares.give_back(lease.principal, lease.stalled || lease.cut);
    if (keep) {
      c->last_used = Clock::now();
      idle.push_front(std::move(c));
    } else {
      closing = std::move(c);
    }
    dispatch();
    lock.unlock();
    // A statement still running (in a pipeline, or one a drain gave up on) is cancelled on the
    // server as the connection closes, or the server would run it to its end for nobody.
    if (closing && PQtransactionStatus(closing->pg) == PQTRANS_ACTIVE) {
      if (auto cancel = closing->cancel_handle) cancel_later(std::move(cancel));
    }
  }

  // Cancels the running statement, reads what is left of its exchange, rolls back a transaction
  // left open (at most kDrainLimit in all), then ends the lease: its connection idle if it came
  // out clean, closed otherwise. The lease keeps the place charged to its principal meanwhile, so
  // abandoned work cannot take a principal past its share. In pool.cpp.
  void drain(std::unique_ptr<Lease> lease);

  // Every waiting task whose deadline has come leaves the queue, told so. Called with `mu` held.
  void expire_due() {
    shares.expire(Clock::now(), [](std::shared_ptr<Waiter> w, const std::string&) {
      w->timed_out = true;
      auto complete = std::move(w->complete);
      complete(fail(acquire_error(kPoolTimedOut)));
    });
  }

  // A waiter's timer came at its deadline: it leaves with every other task whose deadline has come
  // (nothing when it was served meanwhile).
  void on_timeout() {
    std::lock_guard lock(mu);
    expire_due();
  }

  // The waiter stopped waiting: out of the line, and told so (nothing when it was served meanwhile:
  // its connection then comes back through its lease).
  void leave_line(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    if (!shares.unqueue(w->id)) return;
    finish(w, fail(acquire_error("the wait for a connection was abandoned")));
  }

  // Closes idle connections past the idle limit (above the minimum) or the lifetime; arms `slot`
  // (an engines' lease) with a place to open a connection in when the minimum is to be restored.
  void tidy(Lease& slot) {
    auto now = Clock::now();
    std::vector<ConnPtr> closing;
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end();) {
      bool old = now - (*it)->created >= opt.max_lifetime;
      bool unused = now - (*it)->last_used >= opt.idle_timeout && open() > opt.min_connections;
      if (old || unused) {
        closing.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    if (open() < opt.min_connections && shares.waiting() == 0 && shares.try_take(slot.principal)) {
      slot.arm(shared_from_this(), nullptr);
    }
  }
};

namespace detail {
inline Lease::~Lease() {
  if (pool) pool->give_back(*this);
}
}  // namespace detail

namespace detail {
// A connection of the pool for one statement or transaction, waiting in line when none is free.
boost::asio::awaitable<Result<std::unique_ptr<Lease>>> acquire(const std::shared_ptr<Pool>& pool);
}  // namespace detail

}  // namespace quorindale::db
