#pragma once
// The PostgreSQL connection pool. Connections are libpq connections in non-blocking mode; every wait on
// a connection's socket is an Asio async_wait, so a task waiting for the database holds no thread.
//
//   auto db = co_await db::connect_database(cfg.url, cfg.max_connections);   // Result<Db>
//   auto rows = co_await db::fetch_all<entity::Tag>(*db, "SELECT ... WHERE \"id\" = $1", db::Params(id));
//   auto r = co_await db::transaction(*db, [&](db::Tx& tx) -> asio::awaitable<Result<int>> { ... });
//
// `Db` is the handle every holder copies (a shared pointer: a copy costs a reference-count increment);
// the pool lives as long as any copy. A statement on a `Db` borrows a connection for that statement;
// a statement on a `Tx` runs on the transaction's connection. Statements with bound values are
// prepared once per connection and reused.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/fwd.hpp"
#include "db/params.hpp"
#include "db/row.hpp"

namespace quorindale::db {

struct PoolOptions {
  std::uint32_t max_connections = 50;  // at least 1
  std::uint32_t min_connections = 1;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Longest wait for a connection, the opening of a new one included.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  // How often idle and old connections are closed and the minimum is restored.
  std::chrono::milliseconds maintenance_interval = std::chrono::seconds(30);
  // Prepared statements kept per connection (least recently used ones are released).
  std::size_t statement_cache = 256;
  // The bounds of request work (a task with a principal) on the server: a statement that runs
  // longer, or waits longer for a lock, is cancelled and fails, so that blocked requests give their
  // connections back well within the acquire time-out and the task next in line gets one. The
  // engines' work keeps the server's own settings. 0: no bound.
  std::chrono::milliseconds request_statement_timeout = std::chrono::seconds(8);
  std::chrono::milliseconds request_lock_timeout = std::chrono::seconds(4);
  // Whether request work is cut to make room for a principal holding nothing when the places stand
  // still (db/pool_state.hpp); off only where the turns alone are to be seen.
  bool make_room = true;
};

// The variable that switches statement logging on: set to any valid UTF-8 text (also the empty text),
// every statement is logged at debug level with its text (never its bound values), rows and time, or
// at warning level when it ran 1 second or longer.
inline constexpr const char* kStatementLogVariable = "QUORINDALE_SQL_LOG";

namespace detail {
struct Lease;
}

// A transaction on one pooled connection. Made by begin() or transaction(); a Tx dropped without
// commit or rollback (an exception, an abandoned task) is rolled back in the background before its
// connection is lent out again (or the connection is closed, which ends the transaction on the
// server without committing): it never commits.
class Tx {
 public:
  Tx();
  explicit Tx(std::unique_ptr<detail::Lease> lease);
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();
  detail::Lease& lease() { return *lease_; }
  bool open() const { return lease_ != nullptr; }

 private:
  std::unique_ptr<detail::Lease> lease_;
};

// Checks the URL the way connect_database does: it must parse, with the scheme postgres or
// postgresql. The error text never contains the password.
Result<void> check_database_url(std::string_view url);

// Opens the pool at once (one connection, tested) within the connect time-out. Runs on the calling
// coroutine's executor, which then drives every connection of the pool.
boost::asio::awaitable<Result<Db>> connect_database(std::string url, std::uint32_t max_connections);
boost::asio::awaitable<Result<Db>> connect_database(std::string url, PoolOptions options);

struct PoolStatus {
  std::size_t open = 0;     // connections open or being opened
  std::size_t idle = 0;     // of those, waiting in the pool
  std::size_t waiting = 0;  // tasks waiting for a connection
  std::size_t ending = 0;   // tasks of their own ending server processes (end_backend_later)
};
PoolStatus status(const Db& db);
bool statement_logging(const Db& db);

// One statement with bound values. query() is for statements that return rows ("Query Error" on
// failure); execute() for the others ("Execution Error"), and yields the rows affected.
boost::asio::awaitable<Result<Rows>> query(const Db& db, std::string_view sql, const Params& params = {});
boost::asio::awaitable<Result<Rows>> query(Tx& tx, std::string_view sql, const Params& params = {});
boost::asio::awaitable<Result<std::uint64_t>> execute(const Db& db, std::string_view sql, const Params& params = {});
boost::asio::awaitable<Result<std::uint64_t>> execute(Tx& tx, std::string_view sql, const Params& params = {});

// A script of one or more statements without bound values (simple query protocol), such as a
// migration step. The first failing statement ends it; the ones after it do not run.
boost::asio::awaitable<Result<void>> execute_script(Tx& tx, std::string_view sql);
boost::asio::awaitable<Result<void>> execute_script(const Db& db, std::string_view sql);

// Several statements sent together on the transaction's connection without waiting for each answer
// (libpq pipeline mode): one round trip for the lot. Each yields its rows; the first failure is
// returned, and the statements after it are not run.
struct Statement {
  std::string sql;
  Params params;
};
boost::asio::awaitable<Result<std::vector<Rows>>> pipeline(Tx& tx, const std::vector<Statement>& statements);
// The same on a pooled connection outside any transaction. The statements up to the one sync form
// a single implicit transaction on the server, so they all take effect or none does, at the cost
// of one round trip instead of the three of begin, pipeline and commit.
boost::asio::awaitable<Result<std::vector<Rows>>> pipeline(const Db& db, const std::vector<Statement>& statements);
// Groups of statements in the same one round trip, each group ended by its own sync. Outside a
// transaction each group is an implicit transaction of its own: it takes effect, or not, whatever
// becomes of the other groups. One result per group, in order: its rows, or its first failure (a
// lost connection fails every group whose end was not seen; one of them may still have committed).
using StatementGroup = std::span<const Statement>;
boost::asio::awaitable<std::vector<Result<std::vector<Rows>>>> pipeline(const Db& db,
                                                                        std::span<const StatementGroup> groups);

// The statement that takes a transaction's advisory lock of one object: `space` names the kind of
// object (a constant of the module that owns it), `id` the object. Transactions that take the same
// lock run one after another, and each statement after it sees what the holder before committed:
// a set of rows that is deleted and inserted again under it is always exactly one writer's.
Statement object_lock(std::int32_t space, const Uuid& id);
boost::asio::awaitable<Result<void>> lock_object(Tx& tx, std::int32_t space, const Uuid& id);

// The one order of locks for the whole server. A set of link rows ties an owner to targets (a
// server's tags, a rule's channels, a membership's scopes): the writers of link rows replace or add
// them, and deleting an owner or a target deletes them by the schema's cascades. Every writer of
// link rows takes its locks in this order, and in no other:
//
//   1. the targets that the new links name: their rows, FOR KEY SHARE, in key order, in one
//      statement (lock_rows, entity.hpp). A target deleted meanwhile is not among them: the
//      request answers that it is gone, and writes nothing;
//   2. the owner's set: lock_object(space, owner), so that the writers of one set run one after
//      another and each sees what the one before committed;
//   3. the owner's row, FOR KEY SHARE (lock_rows): none means the owner was deleted meanwhile;
//   4. the link rows themselves: delete, insert.
//
// The inserts' foreign-key checks then find every row they lock already held. A delete of an owner
// takes the owner's set lock (2) before its own DELETE, which locks the owner's row (3) and then,
// through the cascades, its links (4). A delete of a target needs nothing before its DELETE: it
// locks the target's row (1) and then the links (4), and no writer that holds link rows waits for
// a target it has not locked already. A delete that cascades further (a server's rules and their
// channel links) meets step 3 of those owners: their writers hold the owner's row before they
// touch a link, or wait for it before they hold one. So no two of these transactions wait for
// each other, and a race lost to a delete ends as "gone", never as a deadlock.

boost::asio::awaitable<Result<Tx>> begin(const Db& db);
// A connection held for a transaction whose "BEGIN" the caller sends itself, as the first statement
// of its first pipeline, saving begin()'s round trip; commit() and rollback() end it as usual.
boost::asio::awaitable<Result<Tx>> hold_for_transaction(const Db& db);
// The database server process behind the transaction's connection, known from the connection's
// start and kept when the connection breaks: what another connection ends it by
// (pg_terminate_backend) when this one lost touch with it. `pid` is its pg_backend_pid (0 for a
// closed transaction); `started` its backend_start in seconds since the epoch, as text, read with
// the first statements of request work on the connection (empty for the engines' connections),
// which tells it apart from a later process given the same pid (after a restart of the database).
struct Backend {
  std::int32_t pid = 0;
  std::string started;
};
Backend backend_of(Tx& tx);
// Ends `backend` (pg_terminate_backend) and waits until it is gone, asking on connections of the
// pool every 20 ms until PostgreSQL answers that no such process exists (ended now, or gone
// before) or `until` comes: true once it is gone. Each answer is waited for until `until` at most.
// The process is named by its pid and its start, so that a later process given the same pid
// (after a restart of the database) is left alone; one of an unknown start by its pid alone.
boost::asio::awaitable<bool> end_backend(const Db& db, const Backend& backend,
                                         std::chrono::steady_clock::time_point until);
// The same from a task of its own that outlives the calling request (for a transaction given up
// while its process may live on holding its locks: a connection lost without the database
// noticing), with a back-off from half a second to 15 s between tries, for 10 minutes; logged
// when it ends the process. Only a process of a known start is ended so, and at most as many at
// once as the pool has places; past that, or after the 10 minutes, the process is left to the
// database's own time-outs, with a warning. The task ends with the pool, waits included.
boost::asio::awaitable<void> end_backend_later(const Db& db, const Backend& backend);
// The answers of the statements on the transaction's connection are waited for until `by` at
// most. Past it the connection counts as lost: the statement in hand and every one after it fail
// as on a broken connection (no SQLSTATE), and the connection is closed when the transaction
// goes, never lent again. For work that must settle a lost outcome within its own time.
void answer_by(Tx& tx, std::chrono::steady_clock::time_point by);
// Groups of statements on the transaction's connection in one round trip, each ended by a sync
// (which, inside the transaction, commits nothing): one result per group, as pipeline(db, groups).
boost::asio::awaitable<std::vector<Result<std::vector<Rows>>>> pipeline(Tx& tx, std::span<const StatementGroup> groups);
boost::asio::awaitable<Result<void>> commit(Tx& tx);
boost::asio::awaitable<Result<void>> rollback(Tx& tx);

// Rows as records (or plain values: the first column).
template <class T, class Exec>
boost::asio::awaitable<Result<std::vector<T>>> fetch_all(Exec& ex, std::string_view sql, const Params& params = {}) {
  auto rows = co_await query(ex, sql, params);
  if (!rows) co_return fail(rows.error());
  co_return read_rows<T>(*rows);
}

// The first row, or nothing.
template <class T, class Exec>
boost::asio::awaitable<Result<std::optional<T>>> fetch_optional(Exec& ex, std::string_view sql,
                                                                const Params& params = {}) {
  auto rows = co_await query(ex, sql, params);
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return std::optional<T>{};
  auto r = read_row<T>((*rows)[0]);
  if (!r) co_return fail(r.error());
  co_return std::optional<T>(std::move(*r));
}

// The first row; no row is a RecordNotFound error.
template <class T, class Exec>
boost::asio::awaitable<Result<T>> fetch_one(Exec& ex, std::string_view sql, const Params& params = {}) {
  auto rows = co_await query(ex, sql, params);
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return fail(record_not_found("no rows returned by a query that expected to return at least one row"));
  co_return read_row<T>((*rows)[0]);
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Runs `body` in a transaction: committed when it returns a value, rolled back when it returns an
// error (which is then returned unchanged). A failed commit is returned as the error.
template <class F>
auto transaction(const Db& db, F body) -> std::invoke_result_t<F&, Tx&> {
  using Awaitable = std::invoke_result_t<F&, Tx&>;
  using R = typename Awaitable::value_type;
  static_assert(IsResult<R>::value, "the transaction body returns awaitable<Result<T>>");
  auto tx = co_await begin(db);
  if (!tx) co_return R(fail(tx.error()));
  R result = co_await body(*tx);
  if (result) {
    auto c = co_await commit(*tx);
    if (!c) co_return R(fail(c.error()));
  } else {
    (void)co_await rollback(*tx);
  }
  co_return result;
}

}  // namespace quorindale::db
