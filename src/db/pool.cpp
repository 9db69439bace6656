#include "db/pool.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorindale::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

namespace {

const std::string kLogTarget = "quorindale_server::db";

// libpq's messages end in a line feed.
std::string trim(std::string_view s) { return std::string(text::trim_end(s, "\n ")); }

bool read_statement_logging() {
  return text::env_utf8(kStatementLogVariable).has_value();
}

// ---- connections -------------------------------------------------------------------------------

struct Prepared {
  std::string name;
  std::list<std::string>::iterator lru;
};

struct Conn {
  PGconn* pg = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> sock;
  Clock::time_point created = Clock::now();
  Clock::time_point last_used = Clock::now();
  std::unordered_map<std::string, Prepared> prepared;
  std::list<std::string> lru;  // front: most recently used key
  std::uint64_t next_statement = 0;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    drop_socket();
    if (pg) PQfinish(pg);
  }
  void drop_socket() {
    if (sock) {
      sock->release();  // libpq owns the descriptor
      sock.reset();
    }
  }
  std::string error() const { return pg ? trim(PQerrorMessage(pg)) : std::string("no connection"); }
};
using ConnPtr = std::unique_ptr<Conn>;

using PgResult = std::shared_ptr<pg_result>;
PgResult wrap(PGresult* r) { return PgResult(r, PQclear); }

enum class Ready { Read, Write, Timeout, Error };

awaitable<Ready> wait_one(Conn& c, bool write, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto tok = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(c.sock->get_executor(), deadline);
  auto which = write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
  auto r = co_await (c.sock->async_wait(which, tok) || timer.async_wait(tok));
  if (r.index() == 1) co_return Ready::Timeout;
  auto [ec] = std::get<0>(r);
  if (ec) co_return Ready::Error;
  co_return write ? Ready::Write : Ready::Read;
}

awaitable<Ready> wait_read(Conn& c) {
  auto [ec] = co_await c.sock->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
  co_return ec ? Ready::Error : Ready::Read;
}

awaitable<Ready> wait_read_or_write(Conn& c) {
  using namespace asio::experimental::awaitable_operators;
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto r = co_await (c.sock->async_wait(asio::posix::descriptor_base::wait_read, tok) ||
                     c.sock->async_wait(asio::posix::descriptor_base::wait_write, tok));
  auto [ec] = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
  if (ec) co_return Ready::Error;
  co_return r.index() == 0 ? Ready::Read : Ready::Write;
}

// Opens one connection; fails with libpq's message, or with kPoolTimedOut at the deadline.
struct ConnectFailure {
  bool timed_out = false;
  std::string message;
};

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
  c->created = c->last_used = Clock::now();
  co_return c;
}

// Sends what libpq has buffered, reading input meanwhile so that neither side's buffers fill up.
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

// The results of one sent command, up to libpq's end marker (or, in pipeline mode, one sync).
awaitable<bool> read_results(Conn& c, std::vector<PgResult>& out) {
  for (;;) {
    if (!PQconsumeInput(c.pg)) co_return false;
    while (!PQisBusy(c.pg)) {
      PGresult* r = PQgetResult(c.pg);
      if (!r) co_return true;
      out.push_back(wrap(r));
    }
    if (co_await wait_read(c) == Ready::Error) co_return false;
  }
}

struct Failure {
  std::string message;
  std::string sqlstate;
};

std::optional<Failure> result_failure(const PgResult& r) {
  auto st = PQresultStatus(r.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY || st == PGRES_PIPELINE_SYNC) {
    return std::nullopt;
  }
  if (st == PGRES_PIPELINE_ABORTED) return Failure{"statement not run: an earlier statement of the pipeline failed", ""};
  // The primary message only: the detail line can quote the values of a row.
  const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
  std::string msg = primary ? primary : trim(PQresultErrorMessage(r.get()));
  if (msg.empty()) msg = PQresStatus(st);
  return Failure{msg, state ? state : ""};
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

}  // namespace

// ---- the pool ----------------------------------------------------------------------------------

struct Waiter {
  std::function<void(Result<ConnPtr>)> complete;
  std::unique_ptr<asio::steady_timer> timer;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor e, PoolOptions o, std::string u, bool log)
      : ex(std::move(e)), opt(o), url(std::move(u)), log_statements(log), strand(asio::make_strand(ex)) {}
  ~Pool() {
    if (maintenance) asio::post(strand, [t = maintenance] { t->cancel(); });
  }

  asio::any_io_executor ex;
  PoolOptions opt;
  std::string url;
  bool log_statements;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::steady_timer> maintenance;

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
    asio::post(strand, [w] { w->timer->cancel(); });
    complete(std::move(r));
  }

  void release(ConnPtr c) {
    bool keep = PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE &&
                PQpipelineStatus(c->pg) == PQ_PIPELINE_OFF;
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
  }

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

namespace {

awaitable<void> maintain(std::weak_ptr<Pool> weak, std::shared_ptr<asio::steady_timer> timer,
                         std::chrono::milliseconds every) {
  for (;;) {
    timer->expires_after(every);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto pool = weak.lock();
    if (!pool) co_return;
    if (pool->tidy()) {
      auto c = co_await open_connection(pool->ex, pool->url, Clock::now() + pool->opt.connect_timeout);
      if (c) {
        pool->release(std::move(*c));
      } else {
        pool->give_up_slot();
      }
    }
  }
}

// Waits in line for a connection (or for the right to open one: a null connection).
awaitable<Result<ConnPtr>> wait_in_line(const std::shared_ptr<Pool>& pool, Clock::time_point deadline) {
  auto w = std::make_shared<Waiter>();
  w->timer = std::make_unique<asio::steady_timer>(pool->strand, deadline);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<ConnPtr>)>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        w->complete = [h](Result<ConnPtr> r) {
          auto ex = asio::get_associated_executor(*h);
          auto value = std::make_shared<Result<ConnPtr>>(std::move(r));
          asio::post(ex, [h, value]() mutable { (*h)(std::move(*value)); });
        };
        std::weak_ptr<Pool> weak = pool;
        w->timer->async_wait([weak, w](boost::system::error_code ec) {
          if (ec) return;
          if (auto p = weak.lock()) p->on_timeout(w);
        });
        std::lock_guard lock(pool->mu);
        pool->waiters.push_back(w);
        pool->dispatch();
      },
      asio::use_awaitable);
}

awaitable<Result<std::unique_ptr<detail::Lease>>> acquire(const std::shared_ptr<Pool>& pool) {
  auto deadline = Clock::now() + pool->opt.acquire_timeout;
  ConnPtr c;
  bool have_slot = false;
  {
    std::lock_guard lock(pool->mu);
    if (pool->waiters.empty()) {
      if (!pool->idle.empty()) {
        c = std::move(pool->idle.front());
        pool->idle.pop_front();
        have_slot = true;
      } else if (pool->open < pool->opt.max_connections) {
        ++pool->open;
        have_slot = true;
      }
    }
  }
  if (!have_slot) {
    auto r = co_await wait_in_line(pool, deadline);
    if (!r) co_return fail(r.error());
    c = std::move(*r);
  }
  // We hold a slot: a connection to test, or none yet. A connection that fails the test, or that
  // has outlived its lifetime, is closed and replaced in the same slot.
  if (c && !usable_idle(*c, Clock::now(), pool->opt)) c.reset();
  if (!c) {
    auto opened = co_await open_connection(pool->ex, pool->url, deadline);
    if (!opened) {
      pool->give_up_slot();
      co_return fail(acquire_error(opened.error().message));
    }
    c = std::move(*opened);
  }
  co_return std::make_unique<detail::Lease>(pool, std::move(c));
}

// ---- statements --------------------------------------------------------------------------------

enum class Form { Query, Execution };

Error statement_error(Form form, const Failure& f) {
  return form == Form::Query ? query_error(f.message, f.sqlstate) : execution_error(f.message, f.sqlstate);
}

void log_statement(Pool& pool, std::string_view sql, Clock::duration took, const Rows* rows) {
  if (!pool.log_statements) return;
  auto log = logging::logger(kLogTarget);
  double ms = std::chrono::duration<double, std::milli>(took).count();
  std::uint64_t affected = 0, returned = 0;
  if (rows && rows->raw()) {
    returned = rows->size();
    const char* n = PQcmdTuples(rows->raw());
    affected = (n && *n) ? std::strtoull(n, nullptr, 10) : 0;
  }
  if (took >= std::chrono::seconds(1)) {
    log->warn("slow statement: {}; rows_affected={} rows_returned={} elapsed={:.3}ms", sql, affected, returned, ms);
  } else {
    log->debug("statement: {}; rows_affected={} rows_returned={} elapsed={:.3}ms", sql, affected, returned, ms);
  }
}

std::optional<Failure> check_params(const Params& params) {
  if (params.size() > kMaxParams) {
    return Failure{fmt::format("too many bound values in one statement: {} (at most {})", params.size(), kMaxParams), ""};
  }
  for (const auto& p : params.values()) {
    // Text cannot hold a NUL byte; the text form would cut the value short there.
    if (p.text && p.text->find('\0') != std::string::npos) {
      return Failure{"invalid byte sequence for encoding \"UTF8\": 0x00", "22021"};
    }
  }
  return std::nullopt;
}

std::string cache_key(std::string_view sql, const Params& params) {
  std::string key(sql);
  key.push_back('\0');
  for (const auto& p : params.values()) key += fmt::format("{},", p.type);
  return key;
}

Failure lost(Conn& c) { return Failure{c.error(), ""}; }

// Sends the simple-protocol text (no bound values) and returns its results.
awaitable<tl::expected<std::vector<PgResult>, Failure>> run_simple(Conn& c, const std::string& sql) {
  std::vector<PgResult> results;
  if (!PQsendQuery(c.pg, sql.c_str())) co_return tl::unexpected(lost(c));
  if (!co_await flush(c) || !co_await read_results(c, results)) co_return tl::unexpected(lost(c));
  for (auto& r : results) {
    if (auto f = result_failure(r)) co_return tl::unexpected(*f);
  }
  co_return results;
}

// The prepared statement for this text and these parameter types on this connection, preparing it
// on first use.
awaitable<tl::expected<std::string, Failure>> prepared_name(Pool& pool, Conn& c, std::string_view sql,
                                                            const Params& params) {
  auto key = cache_key(sql, params);
  if (auto it = c.prepared.find(key); it != c.prepared.end()) {
    c.lru.splice(c.lru.begin(), c.lru, it->second.lru);
    co_return it->second.name;
  }
  std::string name = fmt::format("q{}", ++c.next_statement);
  std::vector<Oid> types;
  types.reserve(params.size());
  for (const auto& p : params.values()) types.push_back(p.type);
  std::string text(sql);
  if (!PQsendPrepare(c.pg, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data())) {
    co_return tl::unexpected(lost(c));
  }
  std::vector<PgResult> results;
  if (!co_await flush(c) || !co_await read_results(c, results)) co_return tl::unexpected(lost(c));
  for (auto& r : results) {
    if (auto f = result_failure(r)) co_return tl::unexpected(*f);
  }
  c.lru.push_front(key);
  c.prepared.emplace(std::move(key), Prepared{name, c.lru.begin()});
  if (c.prepared.size() > pool.opt.statement_cache) {
    auto old = c.prepared.find(c.lru.back());
    std::string drop = "DEALLOCATE " + old->second.name;
    c.prepared.erase(old);
    c.lru.pop_back();
    // Inside a failed transaction this fails too; the statement then lives until the connection closes.
    (void)co_await run_simple(c, drop);
  }
  co_return name;
}

void forget_prepared(Conn& c, std::string_view sql, const Params& params) {
  auto it = c.prepared.find(cache_key(sql, params));
  if (it == c.prepared.end()) return;
  c.lru.erase(it->second.lru);
  c.prepared.erase(it);
}

struct Bound {
  std::vector<const char*> values;
  explicit Bound(const Params& params) {
    values.reserve(params.size());
    for (const auto& p : params.values()) values.push_back(p.text ? p.text->c_str() : nullptr);
  }
};

// Statements with this many values or more are the one-off kind (a multi-row insert whose row
// count varies): sent unnamed, parsed and run in one round trip, and not kept.
constexpr std::size_t kPrepareLimit = 256;

bool prepare_worthwhile(const Params& params) { return params.size() < kPrepareLimit; }

// Queues the execution: of the prepared statement `name`, or, with no name, of the text itself.
bool send_execution(Conn& c, std::string_view sql, const std::string& name, const Params& params) {
  Bound bound(params);
  int n = static_cast<int>(params.size());
  if (!name.empty()) return PQsendQueryPrepared(c.pg, name.c_str(), n, bound.values.data(), nullptr, nullptr, 1) != 0;
  std::vector<Oid> types;
  types.reserve(params.size());
  for (const auto& p : params.values()) types.push_back(p.type);
  std::string text(sql);
  return PQsendQueryParams(c.pg, text.c_str(), n, types.data(), bound.values.data(), nullptr, nullptr, 1) != 0;
}

awaitable<Result<Rows>> run_statement(Pool& pool, Conn& c, std::string_view sql, const Params& params, Form form) {
  if (auto f = check_params(params)) co_return fail(statement_error(form, *f));
  auto started = Clock::now();
  std::string name;
  if (prepare_worthwhile(params)) {
    auto prepared = co_await prepared_name(pool, c, sql, params);
    if (!prepared) co_return fail(statement_error(form, prepared.error()));
    name = std::move(*prepared);
  }
  if (!send_execution(c, sql, name, params)) co_return fail(statement_error(form, lost(c)));
  std::vector<PgResult> results;
  if (!co_await flush(c) || !co_await read_results(c, results)) co_return fail(statement_error(form, lost(c)));
  for (auto& r : results) {
    if (auto f = result_failure(r)) {
      if (f->sqlstate == "26000") forget_prepared(c, sql, params);  // the statement was released behind our back
      log_statement(pool, sql, Clock::now() - started, nullptr);
      co_return fail(statement_error(form, *f));
    }
  }
  if (results.empty()) co_return fail(statement_error(form, Failure{"no result", ""}));
  Rows rows(results.back());
  log_statement(pool, sql, Clock::now() - started, &rows);
  co_return rows;
}

awaitable<Result<Rows>> on_pool(const Db& db, std::string_view sql, const Params& params, Form form) {
  auto lease = co_await acquire(db);
  if (!lease) co_return fail(lease.error());
  co_return co_await run_statement(*db, *(*lease)->conn, sql, params, form);
}

awaitable<Result<Rows>> on_tx(Tx& tx, std::string_view sql, const Params& params, Form form) {
  if (!tx.open()) co_return fail(statement_error(form, Failure{"the transaction is closed", ""}));
  auto& lease = tx.lease();
  co_return co_await run_statement(*lease.pool, *lease.conn, sql, params, form);
}

awaitable<Result<void>> script(Pool& pool, Conn& c, std::string_view sql) {
  auto started = Clock::now();
  auto r = co_await run_simple(c, std::string(sql));
  log_statement(pool, sql, Clock::now() - started, nullptr);
  if (!r) co_return fail(execution_error(r.error().message, r.error().sqlstate));
  co_return Result<void>{};
}

}  // namespace

// ---- public operations -------------------------------------------------------------------------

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
  auto deadline = Clock::now() + options.connect_timeout;
  pool->open = 1;
  auto c = co_await open_connection(ex, url, deadline);
  if (!c) {
    if (c.error().timed_out) co_return fail(acquire_error(kPoolTimedOut));
    co_return fail(connection_error(without_password(c.error().message, url)));
  }
  // Test the connection before the pool counts as open.
  auto test = co_await run_simple(**c, "SELECT 1");
  if (!test) co_return fail(connection_error(test.error().message));
  pool->release(std::move(*c));
  pool->maintenance = std::make_shared<asio::steady_timer>(pool->strand);
  asio::co_spawn(pool->strand, maintain(pool, pool->maintenance, options.maintenance_interval), asio::detached);
  co_return pool;
}

PoolStatus status(const Db& db) {
  std::lock_guard lock(db->mu);
  return PoolStatus{db->open, db->idle.size(), db->waiters.size()};
}

bool statement_logging(const Db& db) { return db->log_statements; }

awaitable<Result<Rows>> query(const Db& db, std::string_view sql, const Params& params) {
  co_return co_await on_pool(db, sql, params, Form::Query);
}
awaitable<Result<Rows>> query(Tx& tx, std::string_view sql, const Params& params) {
  co_return co_await on_tx(tx, sql, params, Form::Query);
}
awaitable<Result<std::uint64_t>> execute(const Db& db, std::string_view sql, const Params& params) {
  auto r = co_await on_pool(db, sql, params, Form::Execution);
  if (!r) co_return fail(r.error());
  co_return r->affected();
}
awaitable<Result<std::uint64_t>> execute(Tx& tx, std::string_view sql, const Params& params) {
  auto r = co_await on_tx(tx, sql, params, Form::Execution);
  if (!r) co_return fail(r.error());
  co_return r->affected();
}

awaitable<Result<void>> execute_script(Tx& tx, std::string_view sql) {
  if (!tx.open()) co_return fail(execution_error("the transaction is closed"));
  co_return co_await script(*tx.lease().pool, *tx.lease().conn, sql);
}

awaitable<Result<void>> execute_script(const Db& db, std::string_view sql) {
  auto lease = co_await acquire(db);
  if (!lease) co_return fail(lease.error());
  co_return co_await script(*db, *(*lease)->conn, sql);
}

namespace {

using GroupResults = std::vector<Result<std::vector<Rows>>>;

// Every group's executions, each group followed by its own sync, sent together; then each group's
// results up to its sync. A group whose bound values cannot be sent fails alone and is not sent.
awaitable<GroupResults> pipeline_on(Pool& pool, Conn& c, std::span<const StatementGroup> groups) {
  GroupResults out(groups.size(), std::vector<Rows>{});
  std::vector<bool> send(groups.size(), false);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    send[g] = true;
    for (const auto& s : groups[g]) {
      if (auto f = check_params(s.params)) {
        out[g] = fail(execution_error(f->message, f->sqlstate));
        send[g] = false;
        break;
      }
    }
  }
  auto lost = [&](std::size_t from) {
    const Error e = execution_error(c.error());
    for (std::size_t g = from; g < groups.size(); ++g) {
      if (send[g]) out[g] = fail(e);
    }
    return std::move(out);
  };
  // Prepare what is new first (each a round trip, once per connection), then send every execution
  // and the syncs together.
  std::vector<std::vector<std::string>> names(groups.size());
  bool any = false;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!send[g]) continue;
    any = true;
    for (const auto& s : groups[g]) {
      if (!prepare_worthwhile(s.params)) {
        names[g].emplace_back();
        continue;
      }
      auto name = co_await prepared_name(pool, c, s.sql, s.params);
      if (!name) {
        const Error e = execution_error(name.error().message, name.error().sqlstate);
        for (std::size_t h = 0; h < groups.size(); ++h) {
          if (send[h]) out[h] = fail(e);
        }
        co_return out;
      }
      names[g].push_back(std::move(*name));
    }
  }
  if (!any) co_return out;
  auto started = Clock::now();
  if (!PQenterPipelineMode(c.pg)) co_return lost(0);
  bool sent = true;
  for (std::size_t g = 0; g < groups.size() && sent; ++g) {
    if (!send[g]) continue;
    for (std::size_t i = 0; i < groups[g].size() && sent; ++i) {
      sent = send_execution(c, groups[g][i].sql, names[g][i], groups[g][i].params);
    }
    sent = sent && PQpipelineSync(c.pg) != 0;
  }
  if (!sent || !co_await flush(c)) co_return lost(0);
  // Each statement's results end with a null result; a sync ends its group (and is not followed by
  // one, so a read may run on into the next group). After a failure the server skips the rest of
  // that group (PGRES_PIPELINE_ABORTED), not the groups after it.
  auto next_sent = [&](std::size_t from) {
    while (from < groups.size() && !send[from]) ++from;
    return from;
  };
  std::size_t g = next_sent(0);
  std::vector<Rows> rows;
  std::optional<Failure> first;
  while (g < groups.size()) {
    std::vector<PgResult> results;
    if (!co_await read_results(c, results)) co_return lost(g);
    for (auto& r : results) {
      if (g >= groups.size()) break;
      const auto st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_SYNC) {
        if (first) {
          out[g] = fail(execution_error(first->message, first->sqlstate));
        } else {
          out[g] = std::move(rows);
        }
        rows = {};
        first.reset();
        g = next_sent(g + 1);
        continue;
      }
      if (auto f = result_failure(r)) {
        if (!first) first = f;
        continue;
      }
      if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) rows.emplace_back(r);
    }
  }
  // A connection that cannot leave pipeline mode is closed when it goes back to the pool.
  if (!PQexitPipelineMode(c.pg)) {
    std::vector<PgResult> rest;
    if (co_await read_results(c, rest)) PQexitPipelineMode(c.pg);
  }
  for (std::size_t h = 0; h < groups.size(); ++h) {
    if (!send[h]) continue;
    for (const auto& s : groups[h]) log_statement(pool, s.sql, Clock::now() - started, nullptr);
  }
  co_return out;
}

awaitable<Result<std::vector<Rows>>> pipeline_on(Pool& pool, Conn& c, const std::vector<Statement>& statements) {
  if (statements.empty()) co_return std::vector<Rows>{};
  const StatementGroup one[] = {statements};
  auto results = co_await pipeline_on(pool, c, one);
  co_return std::move(results.front());
}

}  // namespace

awaitable<Result<std::vector<Rows>>> pipeline(Tx& tx, const std::vector<Statement>& statements) {
  if (!tx.open()) co_return fail(execution_error("the transaction is closed"));
  co_return co_await pipeline_on(*tx.lease().pool, *tx.lease().conn, statements);
}

awaitable<Result<std::vector<Rows>>> pipeline(const Db& db, const std::vector<Statement>& statements) {
  if (statements.empty()) co_return std::vector<Rows>{};
  auto lease = co_await acquire(db);
  if (!lease) co_return fail(lease.error());
  co_return co_await pipeline_on(*db, *(*lease)->conn, statements);
}

awaitable<GroupResults> pipeline(const Db& db, std::span<const StatementGroup> groups) {
  const bool any = std::any_of(groups.begin(), groups.end(), [](const StatementGroup& g) { return !g.empty(); });
  if (!any) co_return GroupResults(groups.size(), std::vector<Rows>{});
  auto lease = co_await acquire(db);
  if (!lease) co_return GroupResults(groups.size(), fail(lease.error()));
  co_return co_await pipeline_on(*db, *(*lease)->conn, groups);
}

awaitable<Result<Tx>> begin(const Db& db) {
  auto lease = co_await acquire(db);
  if (!lease) co_return fail(lease.error());
  auto r = co_await script(*db, *(*lease)->conn, "BEGIN");
  if (!r) co_return fail(r.error());
  co_return Tx(std::move(*lease));
}

awaitable<Result<void>> commit(Tx& tx) {
  if (!tx.open()) co_return fail(execution_error("the transaction is closed"));
  auto& lease = tx.lease();
  auto r = co_await run_simple(*lease.conn, "COMMIT");
  Tx done = std::move(tx);  // the connection goes back to the pool (or is closed) whatever happened
  if (!r) co_return fail(execution_error(r.error().message, r.error().sqlstate));
  // COMMIT of a transaction that had failed answers ROLLBACK without an error.
  if (!r->empty() && std::string_view(PQcmdStatus(r->back().get())) == "ROLLBACK") {
    co_return fail(execution_error("the transaction was rolled back: one of its statements had failed"));
  }
  co_return Result<void>{};
}

awaitable<Result<void>> rollback(Tx& tx) {
  if (!tx.open()) co_return Result<void>{};
  auto r = co_await run_simple(*tx.lease().conn, "ROLLBACK");
  Tx done = std::move(tx);
  if (!r) co_return fail(execution_error(r.error().message, r.error().sqlstate));
  co_return Result<void>{};
}

}  // namespace quorindale::db
