/*
 * Creates PostgreSQL databases for tests over blocking libpq connections, runs statements on them
 * and captures log output. A migrated database comes from copying a template whose name is derived
 * from the migration list, and the template is built first if the server lacks it. Names of
 * databases handed to tests go into a process-wide list, which an exit handler walks to drop them.
 * Failed statements surface as exceptions carrying the server's message, except in try_exec, which
 * returns the text, and in the exit handler, which ignores them.
 */
#include "support/database.hpp"

#include <algorithm>

#include "app/logging.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "db/pool.hpp"
#include "migration/runner.hpp"

namespace quorindale::test {
namespace {

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// Conn owns the handle before the status check because libpq wants PQfinish even after a failed
// connection; the throw then releases it. A null handle means libpq could not allocate one.
Conn connect_blocking(const std::string& url) {
  Conn c(PQconnectdb(url.c_str()));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to the test PostgreSQL: " + std::string(c ? PQerrorMessage(c.get()) : "?"));
  }
  // libpq's default processor prints notices to stderr.
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A null result needs no check of its own: PQresultStatus reports it as a fatal error. With
// several statements in one string, PQexec returns only the last result, or the one that failed.
PgResult exec_checked(PGconn* c, const std::string& statement) {
  PgResult r(PQexec(c, statement.c_str()), PQclear);
  auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error(fmt::format("{}: {}", statement, PQresultErrorMessage(r.get())));
  }
  return r;
}

// PQgetvalue gives an empty string for NULL too, so PQgetisnull must be asked first to keep the
// two apart.
std::optional<std::string> value_at(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}

std::vector<std::optional<std::string>> exec(PGconn* c, const std::string& statement) {
  auto r = exec_checked(c, statement);
  std::vector<std::optional<std::string>> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    // PostgreSQL allows rows without columns (SELECT FROM t); such a row still counts as one
    // entry, so callers can test for emptiness.
    out.push_back(PQnfields(r.get()) == 0 ? std::nullopt : value_at(r.get(), i, 0));
  }
  return out;
}

// A fingerprint of the migration list: a changed list gets a template of its own.
std::string list_fingerprint() {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    // Ends each string with a byte that UTF-8 text cannot contain, so moving a character from a
    // name to its script ("ab", "c" against "a", "bc") changes the sequence being hashed.
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& m : migration::all_migrations()) {
    mix(m.name);
    mix(m.up);
  }
  return fmt::format("{:016x}", h);
}

std::mutex created_mutex;
std::vector<std::string> created;

// Runs from atexit, where an escaping exception would terminate the process. It therefore connects
// directly instead of through connect_blocking, and gives up quietly when the server is gone.
void drop_created() {
  std::lock_guard lock(created_mutex);
  if (created.empty()) return;
  const char* base = std::getenv("QUORINDALE_TEST_DATABASE_URL");
  if (!base) return;
  Conn c(PQconnectdb(base));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) return;
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  for (const auto& name : created) {
    // FORCE ends sessions still connected to the database, which would otherwise make the drop
    // fail.
    PQclear(PQexec(c.get(), fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name).c_str()));
  }
  created.clear();
}

// The counter separates names within a process, the pid separates processes running together, and
// the salt covers a pid that is used again on the same server. Process 4242 might get
// qtest_4242_0badcafe_0, then the same with _1.
std::string new_name() {
  static std::atomic<int> counter{0};
  static const std::uint32_t salt = std::random_device{}();
  return fmt::format("qtest_{}_{:08x}_{}", ::getpid(), salt, counter++);
}

// Call this only once the database exists. The exit handler is registered on the first call,
// however many threads arrive together.
void remember(const std::string& name) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(drop_created); });
  std::lock_guard lock(created_mutex);
  created.push_back(name);
}

// The name goes into the literal unescaped, so it must not contain a quote; the names built here
// are letters, digits and underscores.
bool database_exists(PGconn* c, const std::string& name) {
  return !exec(c, fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", name)).empty();
}

// Builds the template under a temporary name and renames it when complete, so a template that
// exists is always whole (a run that died half-way leaves only the temporary one, which is redone).
void ensure_template(const std::string& base, const std::string& name) {
  Conn admin = connect_blocking(base);
  // Needs no lock: the final name appears only through the rename, after the migrations succeeded.
  if (database_exists(admin.get(), name)) return;
  exec(admin.get(), "SELECT pg_advisory_lock(727274001)");
  try {
    // Looks again, since another process may have finished the template while this one waited for
    // the lock.
    if (!database_exists(admin.get(), name)) {
      std::string building = name + "_building";
      exec(admin.get(), fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", building));
      exec(admin.get(), fmt::format("CREATE DATABASE \"{}\"", building));
      auto url = database_url(base, building);
      // db is local to the coroutine and so destroyed before run returns. That matters for the
      // rename below, which PostgreSQL refuses while other sessions are connected to the database.
      auto result = run([](std::string u) -> boost::asio::awaitable<Result<void>> {
        auto db = co_await db::connect_database(u, 2);
        if (!db) co_return fail(db.error());
        co_return co_await migration::run_migrations(*db, migration::all_migrations());
      }(url));
      if (!result) throw std::runtime_error("migrating the template database failed: " + result.error().message);
      exec(admin.get(), fmt::format("ALTER DATABASE \"{}\" RENAME TO \"{}\"", building, name));
    }
  } catch (...) {
    // The advisory lock belongs to the session, not to a transaction, so a failed statement does
    // not release it.
    exec(admin.get(), "SELECT pg_advisory_unlock(727274001)");
    throw;
  }
  exec(admin.get(), "SELECT pg_advisory_unlock(727274001)");
}

}  // namespace

std::string base_database_url() {
  const char* url = std::getenv("QUORINDALE_TEST_DATABASE_URL");
  if (!url || !*url) {
    throw std::runtime_error(
        "QUORINDALE_TEST_DATABASE_URL is not set: start a PostgreSQL with `scripts/pg start DIR` and export its URL "
        "(scripts/test does both)");
  }
  return url;
}

std::string database_url(const std::string& base, const std::string& name) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) throw std::runtime_error("QUORINDALE_TEST_DATABASE_URL is not a URL");
  // The parse result only refers to the text of base; this owning copy can be edited. Only the
  // path changes, so user, host, port and query parameters carry over.
  boost::urls::url u(*parsed);
  u.set_path("/" + name);
  return std::string(u.buffer());
}

std::string random_text(std::size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(n, ' ');
  for (auto& c : out) c = kAlphabet[pick(random)];
  return out;
}

std::string fresh_database() {
  auto base = base_database_url();
  // The prefix has 20 characters and the fingerprint 16; with "_building" that makes 45, within
  // PostgreSQL's 63-byte limit, past which names are cut short.
  auto tpl = "quorindale_template_" + list_fingerprint();
  ensure_template(base, tpl);
  auto name = new_name();
  Conn admin = connect_blocking(base);
  // Copying refuses while another session is connected to the template, which a process that
  // builds it may briefly be: try again for a while.
  for (int attempt = 0;; ++attempt) {
    try {
      exec(admin.get(), fmt::format("CREATE DATABASE \"{}\" TEMPLATE \"{}\"", name, tpl));
      break;
    } catch (const std::runtime_error& e) {
      // Any other error is rethrown at once. Attempts 0 to 49 each sleep 100 ms, so the copy is
      // given up after about 5 seconds, on the 51st failure.
      if (attempt >= 50 || std::string(e.what()).find("being accessed by other users") == std::string::npos) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  remember(name);
  return database_url(base, name);
}

std::string empty_database() {
  auto base = base_database_url();
  auto name = new_name();
  Conn admin = connect_blocking(base);
  exec(admin.get(), fmt::format("CREATE DATABASE \"{}\"", name));
  remember(name);
  return database_url(base, name);
}

std::vector<std::optional<std::string>> sql(const std::string& url, const std::string& statement) {
  Conn c = connect_blocking(url);
  return exec(c.get(), statement);
}

// The mutex cannot be moved, so moving a SqlSession hands over the pointer to this struct. A
// moved-from session holds null and may only be assigned to or destroyed.
struct SqlSession::Impl {
  Conn conn;
  std::mutex mu;  // one statement at a time on the connection, whichever thread sends it
};

SqlSession::SqlSession(const std::string& url) : impl_(new Impl{connect_blocking(url)}) {}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
SqlSession::~SqlSession() = default;
SqlSession::SqlSession(SqlSession&&) noexcept = default;
SqlSession& SqlSession::operator=(SqlSession&&) noexcept = default;

std::string SqlSession::try_exec(std::string_view script) {
  std::lock_guard lock(impl_->mu);
  // The copy supplies the terminating zero that PQexec needs and a string_view does not promise. A
  // blank script is neither status below, but its error text is empty, so it reads as success.
  PgResult r(PQexec(impl_->conn.get(), std::string(script).c_str()), PQclear);
  auto st = PQresultStatus(r.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
  return PQresultErrorMessage(r.get());
}

std::vector<std::optional<std::string>> SqlSession::column(const std::string& statement) {
  std::lock_guard lock(impl_->mu);
  return exec(impl_->conn.get(), statement);
}

std::vector<std::vector<std::optional<std::string>>> SqlSession::rows(const std::string& statement) {
  std::lock_guard lock(impl_->mu);
  auto r = exec_checked(impl_->conn.get(), statement);
  std::vector<std::vector<std::optional<std::string>>> out(PQntuples(r.get()));
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    for (int j = 0; j < PQnfields(r.get()); ++j) out[i].push_back(value_at(r.get(), i, j));
  }
  return out;
}

namespace {

// Server threads may be logging while a capture comes or goes, and spdlog reads a logger's list of
// sinks without a lock: a capture removed from that list could be destroyed under a thread still
// writing into it. So each logger gets one distributing sink, on its first capture, and captures
// join and leave that one under its own lock, which its writers hold too.
std::shared_ptr<spdlog::sinks::dist_sink_mt> capture_point(const std::shared_ptr<spdlog::logger>& logger) {
  // Guards the map and makes sure that two first captures of one logger add a single sink. Entries
  // stay for the life of the process.
  static std::mutex mutex;
  static std::map<const spdlog::logger*, std::shared_ptr<spdlog::sinks::dist_sink_mt>> points;
  std::lock_guard lock(mutex);
  auto& point = points[logger.get()];
  if (!point) {
    point = std::make_shared<spdlog::sinks::dist_sink_mt>();
    logger->sinks().push_back(point);
  }
  return point;
}

}  // namespace

ScopedLogCapture::ScopedLogCapture(std::string_view target, spdlog::level::level_enum level)
    : logger_(logging::logger(target)), capture_(std::make_shared<LogCapture>()) {
  // The level applies to the whole logger, its other sinks included, and remains set after the
  // capture ends.
  logger_->set_level(level);
  capture_point(logger_)->add_sink(capture_);
}

ScopedLogCapture::~ScopedLogCapture() { capture_point(logger_)->remove_sink(capture_); }

// The wait starts when the result is awaited, not when the function is called.
boost::asio::awaitable<void> async_sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorindale::test
