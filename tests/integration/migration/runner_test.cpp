// The migration runner on an empty database with small lists of its own: the record table, the log
// lines, pending by name, the refusal of recorded names the list lacks, one transaction for the run,
// the whole seconds of applied_at, and the reverting of migrations; then the program's own list on
// the test template.
#include <gtest/gtest.h>

#include <set>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "migration/runner.hpp"
#include "support/database.hpp"

namespace migration_runner_test {

namespace {

namespace asio = boost::asio;
namespace db = quorindale::db;
namespace mig = quorindale::migration;
using asio::awaitable;
using quorindale::Result;
using quorindale::Timestamp;
using quorindale::test::sql;

// The three lists' steps depend on each other in one place: kC alters the table that kA creates,
// so kA must come first, while kB stands alone and can be left out and applied later. kB's up step
// holds two statements in one string.
const mig::Migration kA{"m20240101_000001_a", "CREATE TABLE a (id int)", "DROP TABLE a"};
const mig::Migration kB{"m20240101_000002_b", "CREATE TABLE b (id int); CREATE INDEX idx_b ON b (id)", "DROP TABLE b"};
const mig::Migration kC{"m20240101_000003_c", "ALTER TABLE a ADD COLUMN c text", "ALTER TABLE a DROP COLUMN c"};
// The first statement succeeds and the second fails, so a missing table d shows that the work done
// before the error was undone too.
const mig::Migration kBroken{"m20240101_000004_broken", "CREATE TABLE d (id int); SELECT * FROM no_such_table",
                             "DROP TABLE d"};

// Each test starts on its own empty database, so whatever is recorded there comes from that test.
// State passes from one run to the next only through the database, because every run opens its own
// pool.
class MigrationRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = quorindale::test::empty_database();
  }

  // The lambda captures nothing and takes url, list and clock by value: parameters are kept in the
  // coroutine frame and stay valid across each co_await. A failed connection comes back as the
  // same kind of error as a failed migration.
  Result<void> run(std::vector<mig::Migration> list, quorindale::Clock clock = quorindale::now_utc) {
    // Without this, messages() would also hold the lines of earlier runs in the same test.
    capture_->clear();
    return quorindale::test::run(
        [](std::string u, std::vector<mig::Migration> l, quorindale::Clock c) -> awaitable<Result<void>> {
          auto pool = co_await db::connect_database(u, 2);
          if (!pool) co_return quorindale::fail(pool.error());
          co_return co_await mig::run_migrations(*pool, l, c);
        }(url_, std::move(list), std::move(clock)));
  }

  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    for (auto& v : sql(url_, "SELECT version FROM seaql_migrations ORDER BY version")) out.push_back(*v);
    return out;
  }
  // to_regclass yields NULL for an unknown name where a cast to regclass would raise an error. It
  // finds any relation, so an index name such as idx_b works as well. The boolean arrives as text,
  // "t" or "f".
  bool table_exists(const std::string& name) {
    return *sql(url_, "SELECT to_regclass('" + name + "') IS NOT NULL")[0] == "t";
  }

  std::string url_;
  quorindale::test::ScopedLogCapture capture_{"quorindale_server::migration"};
};

using Lines = std::vector<std::string>;

TEST_F(MigrationRunner, FreshRunAppliesAllInOrderThenASecondRunHasNothingToDo) {
  // 0.9 s after a whole second: the fraction is dropped.
  auto clock = [] { return Timestamp(std::chrono::microseconds(1'700'000'000'900'000)); };
  ASSERT_TRUE(run({kA, kB, kC}, clock));
  EXPECT_EQ(capture_->messages(), (Lines{"Applying all pending migrations", "Applying migration 'm20240101_000001_a'",
                                         "Migration 'm20240101_000001_a' has been applied",
                                         "Applying migration 'm20240101_000002_b'",
                                         "Migration 'm20240101_000002_b' has been applied",
                                         "Applying migration 'm20240101_000003_c'",
                                         "Migration 'm20240101_000003_c' has been applied"}));
  EXPECT_EQ(recorded(), (Lines{kA.name.data(), kB.name.data(), kC.name.data()}));
  // 1,700,000,000,900,000 microseconds are 1,700,000,000.9 seconds, so truncation stores
  // 1700000000 where rounding would store 1700000001.
  EXPECT_EQ(sql(url_, "SELECT DISTINCT applied_at FROM seaql_migrations")[0], "1700000000");
  EXPECT_TRUE(table_exists("a") && table_exists("b") && table_exists("idx_b"));
  // The record table's shape.
  EXPECT_EQ(sql(url_,
                "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ', ' ORDER BY ordinal_position) "
                "FROM information_schema.columns WHERE table_name = 'seaql_migrations'")[0],
            "version character varying NO, applied_at bigint NO");
  // A key over several columns would come back as a comma-separated list and fail the comparison.
  EXPECT_EQ(sql(url_, "SELECT string_agg(a.attname, ',') FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                      "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = 'seaql_migrations'::regclass AND i.indisprimary")[0],
            "version");

  // Running kA again would fail because table a exists, so success also shows that recorded
  // migrations are skipped.
  ASSERT_TRUE(run({kA, kB, kC}));
  EXPECT_EQ(capture_->messages(), (Lines{"Applying all pending migrations", "No pending migrations"}));
  EXPECT_EQ(recorded().size(), 3u);
}

TEST_F(MigrationRunner, PendingIsDecidedByNameNotPosition) {
  ASSERT_TRUE(run({kA, kC}));
  // Names 1 and 3 are recorded and 2 is new. A runner that looked only past the latest recorded
  // name would miss kB, and one that skipped as many entries as there are rows would run kC again.
  ASSERT_TRUE(run({kA, kB, kC}));
  EXPECT_EQ(capture_->messages(), (Lines{"Applying all pending migrations", "Applying migration 'm20240101_000002_b'",
                                         "Migration 'm20240101_000002_b' has been applied"}));
  EXPECT_EQ(recorded().size(), 3u);
}

TEST_F(MigrationRunner, RecordedNameTheListLacksStopsTheRunBeforeAnyMigration) {
  ASSERT_TRUE(run({kA}));
  // Two unknown names, so that the error has to list both and not stop at the first.
  sql(url_, "INSERT INTO seaql_migrations VALUES ('m20990101_000099_gone', 1), ('m20990101_000098_also_gone', 2)");
  auto r = run({kA, kB});
  ASSERT_FALSE(r);
  // One line per name, in no promised order.
  std::set<std::string> lines;
  std::string text = r.error().message;
  // The last piece has no newline after it: find gives npos, substr cuts the oversized length to
  // what is left, and the piece is inserted before the loop ends.
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    lines.insert(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(lines, (std::set<std::string>{
                       "Migration file of version 'm20990101_000099_gone' is missing, this migration has been applied "
                       "but its file is missing",
                       "Migration file of version 'm20990101_000098_also_gone' is missing, this migration has been "
                       "applied but its file is missing"}));
  EXPECT_FALSE(table_exists("b"));
  // The three rows are kA and the two inserted ones; kB added none.
  EXPECT_EQ(recorded().size(), 3u);
}

TEST_F(MigrationRunner, AFailingMigrationLeavesNothingOfItsRun) {
  // On an empty database not even the record table stays.
  auto first = run({kA, kBroken});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Execution Error: relation \"no_such_table\" does not exist");
  // Table a came from a migration that had succeeded, yet it goes too, because PostgreSQL rolls
  // back CREATE TABLE with the rest of the transaction.
  EXPECT_FALSE(table_exists("a") || table_exists("d") || table_exists("seaql_migrations"));
  EXPECT_EQ(capture_->messages().back(), "Applying migration 'm20240101_000004_broken'");

  // A run that starts at a later position undoes only its own part.
  ASSERT_TRUE(run({kA}));
  // kA is already recorded and committed, so this run covers kB, kC and kBroken, and the failure
  // undoes those three.
  ASSERT_FALSE(run({kA, kB, kC, kBroken}));
  EXPECT_EQ(recorded(), (Lines{kA.name.data()}));
  EXPECT_TRUE(table_exists("a"));
  EXPECT_FALSE(table_exists("b"));
  // kC leaves a column and no table of its own, so its rollback has to be checked inside table a,
  // which stays.
  EXPECT_EQ(sql(url_, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'a' AND column_name = 'c'")[0],
            "0");
  // The next run begins again at the first pending one.
  ASSERT_TRUE(run({kA, kB, kC}));
  EXPECT_EQ(recorded().size(), 3u);
}

TEST_F(MigrationRunner, ClockBeforeTheEpochStopsTheRun) {
  // One microsecond before the epoch is the closest case: cut toward zero it would become second 0
  // and look valid.
  auto r = run({kA}, [] { return Timestamp(std::chrono::microseconds(-1)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SystemTime before UNIX EPOCH!");
  EXPECT_FALSE(table_exists("a"));
}

TEST_F(MigrationRunner, RevertRunsDownStepsInReverseAndForgetsThem) {
  ASSERT_TRUE(run({kA, kB, kC}));
  auto r = quorindale::test::run([](std::string u) -> awaitable<Result<void>> {
    auto pool = co_await db::connect_database(u, 1);
    if (!pool) co_return quorindale::fail(pool.error());
    std::vector<mig::Migration> list = {kA, kB, kC};  // a named list: g++ 12 cannot keep a braced one in a coroutine
    // A count of 2 takes the last two entries, kC and then kB, and leaves kA recorded with its
    // table.
    co_return co_await mig::revert_migrations(*pool, list, 2);
  }(url_));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(recorded(), (Lines{kA.name.data()}));
  EXPECT_TRUE(table_exists("a"));
  EXPECT_FALSE(table_exists("b"));
}

// The program's list, through the test template: every name recorded, in list order, once.
TEST(ProgramMigrations, TemplateHoldsTheWholeListAndNothingIsPending) {
  auto url = quorindale::test::fresh_database();
  const auto& list = mig::all_migrations();
  auto names = sql(url, "SELECT version FROM seaql_migrations");
  std::set<std::string> got;
  for (auto& n : names) got.insert(*n);
  std::set<std::string> want;
  for (const auto& m : list) want.insert(std::string(m.name));
  // Equality works both ways: it fails on a listed migration that was not recorded and on a
  // recorded name that the list lacks.
  EXPECT_EQ(got, want);
  auto logger = quorindale::logging::logger("quorindale_server::migration");
  // The info level lets the runner's progress lines reach the sink added below.
  logger->set_level(spdlog::level::info);
  auto capture = std::make_shared<quorindale::test::LogCapture>();
  logger->sinks().push_back(capture);
  auto r = quorindale::test::run([](std::string u) -> awaitable<Result<void>> {
    auto pool = co_await db::connect_database(u, 1);
    if (!pool) co_return quorindale::fail(pool.error());
    co_return co_await mig::apply_pending_migrations(*pool);
  }(url));
  // The sink is removed before the assertions, since a failing ASSERT_TRUE returns from the test
  // at once and would leave it on the shared logger. pop_back takes off the last sink, the one
  // pushed above.
  logger->sinks().pop_back();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(capture->messages(), (Lines{"Applying all pending migrations", "No pending migrations"}));
}

}  // namespace

}  // namespace migration_runner_test
