#include "db/connection.hpp"

#include <poll.h>

#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorindale::db::detail {

namespace asio = boost::asio;
using asio::awaitable;

const std::string kLogTarget = "quorindale_server::db";

std::string trim(std::string_view s) { return std::string(text::trim_end(s, "\n ")); }

PgResult wrap(PGresult* r) { return PgResult(r, PQclear); }


awaitable<void> leave_if_abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "database wait abandoned");
  }
}

awaitable<Ready> wait_one(Conn& c, bool write, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto tok = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(c.sock->get_executor(), deadline);
  auto which = write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
  auto r = co_await (c.sock->async_wait(which, tok) || timer.async_wait(tok));
  co_await leave_if_abandoned();
  if (r.index() == 1) co_return Ready::Timeout;
  auto [ec] = std::get<0>(r);
  if (ec) co_return Ready::Error;
  co_return write ? Ready::Write : Ready::Read;
}

namespace {

// Whether the answer awaited is whole once what has come is read. On a thread kept busy (a loaded
// machine, a sanitizer build) an answer can sit unread while the bound passes, and the timer's turn
// come before the socket's: an answer that came counts, so that a connection is given up only for
// the silence it kept, never for this thread's delay.
bool answered_already(Conn& c) { return PQconsumeInput(c.pg) && !PQisBusy(c.pg); }

void on_answer_timer(const std::shared_ptr<AnswerTimer>& t, const boost::system::error_code& ec);

constexpr auto kCancelAgain = std::chrono::milliseconds(1);

void set_answer_timer(const std::shared_ptr<AnswerTimer>& t, Clock::time_point at) {
  t->set_for = at;
  t->timer.expires_at(at);  // a handler still pending goes off as cancelled and does nothing
  t->timer.async_wait([t](const boost::system::error_code& ec) { on_answer_timer(t, ec); });
}

void on_answer_timer(const std::shared_ptr<AnswerTimer>& t, const boost::system::error_code& ec) {
  if (ec) return;  // moved, or its connection is gone
  std::lock_guard lock(t->mu);
  t->set_for = Clock::time_point::max();
  if (t->until == Clock::time_point::max() || !t->sock) return;
  if (Clock::now() < t->until) {
    set_answer_timer(t, t->until);
    return;
  }
  t->expired = true;
  t->sock->cancel();
  // The wait may not have reached its socket yet (its task was held up since it began), so that
  // the cancel found nothing to end: it is cancelled again shortly, until it ends.
  set_answer_timer(t, Clock::now() + kCancelAgain);
}

// One wait on the connection's socket under its answer timer, from its start to its end (also when
// the waiting task's frame is destroyed instead of resumed).
class BoundedWait {
 public:
  BoundedWait(Conn& c, Clock::time_point until) {
    if (!c.answer_timer) c.answer_timer = std::make_shared<AnswerTimer>(c.sock->get_executor());
    t_ = c.answer_timer.get();
    std::lock_guard lock(t_->mu);
    t_->until = until;
    t_->sock = c.sock.get();
    t_->expired = false;
    if (until < t_->set_for) set_answer_timer(c.answer_timer, until);
  }
  ~BoundedWait() { end(); }
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;
  // Whether the wait passed its bound before it ended.
  bool end() {
    if (!t_) return false;
    std::lock_guard lock(t_->mu);
    t_->until = Clock::time_point::max();
    t_->sock = nullptr;
    return std::exchange(t_, nullptr)->expired;
  }

 private:
  AnswerTimer* t_ = nullptr;
};

// Past its holder's time for answers, or silent for longer than its limit, a connection is lost
// (unless what it sent meanwhile completes the answer awaited): the wait ends, and so does every
// one after it. Only a wait for answers gets that allowance: one that sends gives up at the bound.
awaitable<Ready> wait_bounded(Conn& c, bool or_write) {
  using namespace asio::experimental::awaitable_operators;
  const auto now = Clock::now();
  if (!c.unanswered && now >= c.answer_by && !or_write && answered_already(c)) co_return Ready::Read;
  if (c.unanswered || now >= c.answer_by) {
    c.unanswered = true;
    co_return Ready::Error;
  }
  auto until = c.answer_by;
  if (c.silence_limit != Clock::duration::zero() && until - now > c.silence_limit) until = now + c.silence_limit;
  auto tok = asio::as_tuple(asio::use_awaitable);
  if (or_write) {
    // Rare (a send that filled the socket's buffer): a timer of its own.
    asio::steady_timer timer(c.sock->get_executor(), until);
    auto r = co_await (c.sock->async_wait(asio::posix::descriptor_base::wait_read, tok) ||
                       c.sock->async_wait(asio::posix::descriptor_base::wait_write, tok) || timer.async_wait(tok));
    co_await leave_if_abandoned();
    if (r.index() == 2) {
      c.unanswered = true;
      co_return Ready::Error;
    }
    auto [ec] = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    if (ec) co_return Ready::Error;
    co_return r.index() == 0 ? Ready::Read : Ready::Write;
  }
  BoundedWait wait(c, until);
  auto [ec] = co_await c.sock->async_wait(asio::posix::descriptor_base::wait_read, tok);
  const bool expired = wait.end();
  co_await leave_if_abandoned();
  if (expired) {
    if (!ec || answered_already(c)) co_return Ready::Read;
    c.unanswered = true;
    co_return Ready::Error;
  }
  co_return ec ? Ready::Error : Ready::Read;
}

bool bounded(const Conn& c) {
  return c.answer_by != Clock::time_point::max() || c.silence_limit != Clock::duration::zero() || c.unanswered;
}

// Marks the connection silent for as long as one wait for its answers lasts.
class Silence {
 public:
  explicit Silence(Conn& c) : c_(c) {
    c_.silent_since.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()), std::memory_order_relaxed);
  }
  ~Silence() { c_.silent_since.store(0, std::memory_order_relaxed); }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  Conn& c_;
};

}  // namespace

awaitable<Ready> wait_read(Conn& c) {
  Silence silence(c);
  if (bounded(c)) co_return co_await wait_bounded(c, false);
  auto [ec] = co_await c.sock->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
  if (ec) co_await leave_if_abandoned();
  co_return ec ? Ready::Error : Ready::Read;
}

awaitable<Ready> wait_read_or_write(Conn& c) {
  using namespace asio::experimental::awaitable_operators;
  Silence silence(c);
  if (bounded(c)) co_return co_await wait_bounded(c, true);
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto r = co_await (c.sock->async_wait(asio::posix::descriptor_base::wait_read, tok) ||
                     c.sock->async_wait(asio::posix::descriptor_base::wait_write, tok));
  auto [ec] = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
  if (ec) co_await leave_if_abandoned();
  if (ec) co_return Ready::Error;
  co_return r.index() == 0 ? Ready::Read : Ready::Write;
}


awaitable<tl::expected<ConnPtr, ConnectFailure>> open_connection(asio::any_io_executor ex, const std::string& url,
                                                                  Clock::time_point deadline) {
  auto c = std::make_unique<Conn>();
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {url.c_str(), nullptr};
  c->pg = PQconnectStartParams(keys, values, 1);
  if (!c->pg) co_return tl::unexpected(ConnectFailure{false, "out of memory"});
  if (PQstatus(c->pg) == CONNECTION_BAD) co_return tl::unexpected(ConnectFailure{false, c->error()});
  // Notices (IF NOT EXISTS that found its object, and the like) are not errors: keep them off stderr.
  PQsetNoticeProcessor(c->pg, [](void*, const char*) {}, nullptr);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return tl::unexpected(ConnectFailure{false, c->error()});
    // libpq may move to another socket between steps (another address, a retry without TLS), so the
    // descriptor is taken afresh for every wait.
    c->drop_socket();
    int fd = PQsocket(c->pg);
    if (fd < 0) co_return tl::unexpected(ConnectFailure{false, c->error()});
    c->sock = std::make_unique<asio::posix::stream_descriptor>(ex, fd);
    auto ready = co_await wait_one(*c, st == PGRES_POLLING_WRITING, deadline);
    if (ready == Ready::Timeout) co_return tl::unexpected(ConnectFailure{true, std::string(kPoolTimedOut)});
    if (ready == Ready::Error) co_return tl::unexpected(ConnectFailure{false, "socket wait failed"});
    st = PQconnectPoll(c->pg);
  }
  c->drop_socket();
  c->sock = std::make_unique<asio::posix::stream_descriptor>(ex, PQsocket(c->pg));
  if (PQsetnonblocking(c->pg, 1) != 0) co_return tl::unexpected(ConnectFailure{false, c->error()});
  if (PGcancel* cancel = PQgetCancel(c->pg)) c->cancel_handle.reset(cancel, PQfreeCancel);
  c->created = c->last_used = Clock::now();
  co_return c;
}

bool send_cancel(const std::shared_ptr<PGcancel>& cancel) {
  if (!cancel) return false;
  char error[256] = {};
  if (!PQcancel(cancel.get(), error, sizeof error)) {
    logging::logger(kLogTarget)->warn("Database cancel request not sent: {}", std::string_view(error));
    return false;
  }
  return true;
}

awaitable<bool> flush(Conn& c) {
  for (;;) {
    int r = PQflush(c.pg);
    if (r == 0) co_return true;
    if (r < 0) co_return false;
    auto ready = co_await wait_read_or_write(c);
    if (ready == Ready::Error) co_return false;
    if (ready == Ready::Read && !PQconsumeInput(c.pg)) co_return false;
  }
}

awaitable<bool> read_results(Conn& c, std::vector<PgResult>& out) {
  // What libpq holds already is taken before the socket is read: in a pipeline each statement's
  // results end on their own, and those after the first have mostly come with it, so reading the
  // socket first would cost a system call that finds nothing for each of them. The socket is read
  // whenever what is held is not whole, and before every wait, so nothing that came is left unread
  // while the answer is awaited.
  for (bool read = false;; read = true) {
    if (read && !PQconsumeInput(c.pg)) co_return false;
    while (!PQisBusy(c.pg)) {
      PGresult* r = PQgetResult(c.pg);
      if (!r) co_return true;
      out.push_back(wrap(r));
    }
    if (!read) continue;
    if (co_await wait_read(c) == Ready::Error) co_return false;
  }
}


std::optional<Failure> result_failure(const PgResult& r) {
  auto st = PQresultStatus(r.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY || st == PGRES_PIPELINE_SYNC) {
    return std::nullopt;
  }
  if (st == PGRES_PIPELINE_ABORTED) return Failure{"statement not run: an earlier statement of the pipeline failed", "", ""};
  // The primary message only: the detail line can quote the values of a row.
  const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
  const char* detail = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_DETAIL);
  std::string msg = primary ? primary : trim(PQresultErrorMessage(r.get()));
  if (msg.empty()) msg = PQresStatus(st);
  return Failure{msg, state ? state : "", detail ? detail : ""};
}

bool usable_idle(Conn& c, Clock::time_point now, const PoolOptions& opt) {
  if (PQstatus(c.pg) != CONNECTION_OK || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return false;
  if (now - c.created >= opt.max_lifetime) return false;
  // Without a round trip: an idle connection has nothing to read unless the server is ending it
  // (a FATAL message, end of file), so anything readable retires it.
  pollfd pfd{PQsocket(c.pg), POLLIN, 0};
  int r = ::poll(&pfd, 1, 0);
  if (r != 0) return false;
  return true;
}


Failure lost(Conn& c) { return Failure{c.error(), "", ""}; }

awaitable<tl::expected<std::vector<PgResult>, Failure>> run_simple(Conn& c, const std::string& sql) {
  std::vector<PgResult> results;
  if (!PQsendQuery(c.pg, sql.c_str())) co_return tl::unexpected(lost(c));
  if (!co_await flush(c) || !co_await read_results(c, results)) co_return tl::unexpected(lost(c));
  for (auto& r : results) {
    if (auto f = result_failure(r)) co_return tl::unexpected(*f);
  }
  co_return results;
}

}  // namespace quorindale::db::detail
