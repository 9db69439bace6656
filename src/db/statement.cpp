// Running statements on a leased connection: prepared-statement reuse, bound values, pipelines,
// transactions and statement logging.
#include "db/pool.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/principal.hpp"
#include "db/pool_state.hpp"

namespace quorindale::db {

namespace asio = boost::asio;
using asio::awaitable;
using namespace detail;

namespace {

enum class Form { Query, Execution };

Error statement_error(Form form, const Failure& f) {
  return form == Form::Query ? query_error(f.message, f.sqlstate, f.detail) : execution_error(f.message, f.sqlstate, f.detail);
}

// A statement of request work that its bounds ended (57014: its running time; 55P03: its wait for a
// lock) failed for the load, not for a fault of the database: its request is answered as one that
// found no connection in time. The engines' work has no such bounds and no request to mark.
awaitable<void> note_if_bounded(const Error& e) {
  if (e.sqlstate != "57014" && e.sqlstate != "55P03") co_return;
  auto ex = co_await asio::this_coro::executor;
  principal::note_pool_exhausted(ex);
}

// A statement of request work waits for a lock no longer than its request may still wait: for a
// request whose deadline comes before the lock bound would end that wait, the session's bound is
// lowered to the time left (one round trip more, for requests that have spent most of their time
// already) and set back when the connection is next lent. A request past its deadline keeps a
// bound of a millisecond: its statements run, but wait for no lock. Statements that compute are
// left alone: a request whose place came in time is not refused for the work it then does.
constexpr std::chrono::milliseconds kLeastLockBound{1};
constexpr std::chrono::milliseconds kLockBoundSlack{50};

awaitable<void> bound_lock_wait(Pool& pool, Conn& c) {
  if (!c.request_bounds || c.lock_bound.count() <= 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  const auto arrived = principal::arrival_of(ex);
  if (!arrived) co_return;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*arrived + pool.opt.acquire_timeout - Clock::now());
  const auto bound = std::clamp(left, kLeastLockBound, pool.opt.request_lock_timeout);
  if (bound + kLockBoundSlack >= c.lock_bound) co_return;
  // Marked first: a session whose answer is lost has its bounds set again all the same.
  c.lock_bound_lowered = true;
  const std::string sql = fmt::format("SET lock_timeout = {}", bound.count());
  // A failure here (a lost connection, an aborted transaction) fails the statement that follows.
  auto set = co_await run_simple(c, sql);
  if (set) c.lock_bound = bound;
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
    return Failure{fmt::format("too many bound values in one statement: {} (at most {})", params.size(), kMaxParams), "", ""};
  }
  for (const auto& p : params.values()) {
    // Text cannot hold a NUL byte; the text form would cut the value short there.
    if (p.text && p.text->find('\0') != std::string::npos) {
      return Failure{"invalid byte sequence for encoding \"UTF8\": 0x00", "22021", ""};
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

awaitable<Result<Rows>> send_statement(Pool& pool, Conn& c, std::string_view sql, const Params& params, Form form);

// Work the pool cut to make room for another principal sends nothing more: it fails as a
// cancelled statement does (57014), answered as overload.
const Failure kCutFailure{"the statement was cancelled to make room for other requests", "57014", ""};

// Its preparation included: planning takes the table's locks too.
awaitable<Result<Rows>> run_statement(Pool& pool, Conn& c, std::string_view sql, const Params& params, Form form) {
  Result<Rows> rows = fail(statement_error(form, kCutFailure));
  if (!c.cut) {
    co_await bound_lock_wait(pool, c);
    rows = co_await send_statement(pool, c, sql, params, form);
  }
  if (!rows) co_await note_if_bounded(rows.error());
  co_return rows;
}

awaitable<Result<Rows>> send_statement(Pool& pool, Conn& c, std::string_view sql, const Params& params, Form form) {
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
  if (results.empty()) co_return fail(statement_error(form, Failure{"no result", "", ""}));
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
  if (!tx.open()) co_return fail(statement_error(form, Failure{"the transaction is closed", "", ""}));
  auto& lease = tx.lease();
  co_return co_await run_statement(*lease.pool, *lease.conn, sql, params, form);
}

awaitable<Result<void>> script(Pool& pool, Conn& c, std::string_view sql) {
  if (c.cut) {
    Error e = execution_error(kCutFailure.message, kCutFailure.sqlstate, "");
    co_await note_if_bounded(e);
    co_return fail(std::move(e));
  }
  co_await bound_lock_wait(pool, c);
  auto started = Clock::now();
  auto r = co_await run_simple(c, std::string(sql));
  log_statement(pool, sql, Clock::now() - started, nullptr);
  if (!r) {
    Error e = execution_error(r.error().message, r.error().sqlstate, r.error().detail);
    co_await note_if_bounded(e);
    co_return fail(std::move(e));
  }
  co_return Result<void>{};
}

}  // namespace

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
awaitable<GroupResults> send_groups(Pool& pool, Conn& c, std::span<const StatementGroup> groups);

awaitable<GroupResults> pipeline_on(Pool& pool, Conn& c, std::span<const StatementGroup> groups) {
  GroupResults out;
  if (c.cut) {
    out.assign(groups.size(), fail(execution_error(kCutFailure.message, kCutFailure.sqlstate, "")));
  } else {
    co_await bound_lock_wait(pool, c);
    out = co_await send_groups(pool, c, groups);
  }
  for (const auto& group : out) {
    if (!group) co_await note_if_bounded(group.error());
  }
  co_return out;
}

awaitable<GroupResults> send_groups(Pool& pool, Conn& c, std::span<const StatementGroup> groups) {
  GroupResults out(groups.size(), std::vector<Rows>{});
  std::vector<bool> send(groups.size(), false);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    send[g] = true;
    for (const auto& s : groups[g]) {
      if (auto f = check_params(s.params)) {
        out[g] = fail(execution_error(f->message, f->sqlstate, f->detail));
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
        const Error e = execution_error(name.error().message, name.error().sqlstate, name.error().detail);
        for (std::size_t h = 0; h < groups.size(); ++h) {
          if (send[h]) out[h] = fail(e);
        }
        co_return out;
      }
      names[g].push_back(std::move(*name));
    }
  }
  if (!any) co_return out;
  // Nothing is sent for a task abandoned before now: a pipeline may end with its own COMMIT.
  co_await leave_if_abandoned();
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
    // What was read before a connection broke still counts: a group whose sync arrived is whole,
    // and its outcome is known, whatever becomes of the groups after it.
    std::vector<PgResult> results;
    const bool read = co_await read_results(c, results);
    for (auto& r : results) {
      if (g >= groups.size()) break;
      const auto st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_SYNC) {
        if (first) {
          out[g] = fail(execution_error(first->message, first->sqlstate, first->detail));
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
    if (!read && g < groups.size()) co_return lost(g);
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

Statement object_lock(std::int32_t space, const Uuid& id) {
  return Statement{"SELECT pg_advisory_xact_lock($1, hashtext($2::text))", Params(space, id)};
}

awaitable<Result<void>> lock_object(Tx& tx, std::int32_t space, const Uuid& id) {
  const Statement lock = object_lock(space, id);
  auto taken = co_await query(tx, lock.sql, lock.params);
  if (!taken) co_return fail(taken.error());
  co_return Result<void>{};
}

awaitable<Result<Tx>> begin(const Db& db) {
  auto lease = co_await acquire(db);
  if (!lease) co_return fail(lease.error());
  auto r = co_await script(*db, *(*lease)->conn, "BEGIN");
  if (!r) co_return fail(r.error());
  co_return Tx(std::move(*lease));
}

awaitable<Result<Tx>> hold_for_transaction(const Db& db) {
  auto lease = co_await acquire(db);
  if (!lease) co_return fail(lease.error());
  co_return Tx(std::move(*lease));
}

Backend backend_of(Tx& tx) {
  if (!tx.open() || !tx.lease().conn) return {};
  const Conn& c = *tx.lease().conn;
  return Backend{PQbackendPID(c.pg), c.backend_start};
}

void answer_by(Tx& tx, std::chrono::steady_clock::time_point by) {
  if (tx.open() && tx.lease().conn) tx.lease().conn->answer_by = by;
}

awaitable<GroupResults> pipeline(Tx& tx, std::span<const StatementGroup> groups) {
  if (!tx.open()) co_return GroupResults(groups.size(), fail(execution_error("the transaction is closed")));
  co_return co_await pipeline_on(*tx.lease().pool, *tx.lease().conn, groups);
}

awaitable<Result<void>> commit(Tx& tx) {
  if (!tx.open()) co_return fail(execution_error("the transaction is closed"));
  auto& lease = tx.lease();
  auto r = co_await run_simple(*lease.conn, "COMMIT");
  Tx done = std::move(tx);  // the connection goes back to the pool (or is closed) whatever happened
  if (!r) {
    // A cut or a bound can land on COMMIT itself (the cancel sent for the statement before it
    // arriving late): the load's failure, answered as such.
    Error e = execution_error(r.error().message, r.error().sqlstate, r.error().detail);
    co_await note_if_bounded(e);
    co_return fail(std::move(e));
  }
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
  if (!r) {
    Error e = execution_error(r.error().message, r.error().sqlstate, r.error().detail);
    co_await note_if_bounded(e);
    co_return fail(std::move(e));
  }
  co_return Result<void>{};
}


}  // namespace quorindale::db
