/*
 * Moves a database schema forward or back by comparing an ordered list of migrations with the
 * names recorded in the kAppliedTable table. Both directions work inside db::transaction and read
 * the recorded names once, through recorded_names, on that same transaction. A failed step becomes
 * the error result of the transaction body, so no later step runs. Going forward creates the table
 * first; going back expects it to exist.
 */
#include "migration/runner.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"

namespace quorindale::migration {

namespace asio = boost::asio;

namespace {

const std::string kLogTarget = "quorindale_server::migration";

Result<std::set<std::string>> to_set(Result<std::vector<std::string>> rows) {
  if (!rows) return fail(rows.error());
  return std::set<std::string>(rows->begin(), rows->end());
}

// Reads through the open transaction, so run_migrations can query the table it has just created,
// before the commit.
asio::awaitable<Result<std::set<std::string>>> recorded_names(db::Tx& tx) {
  auto rows = co_await db::fetch_all<std::string>(tx, fmt::format("SELECT \"version\" FROM \"{}\"", kAppliedTable));
  co_return to_set(std::move(rows));
}

}  // namespace

asio::awaitable<Result<void>> run_migrations(const db::Db& db, const std::vector<Migration>& list, Clock clock) {
  auto log = logging::logger(kLogTarget);
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<void>> {
    auto created = co_await db::execute_script(
        tx, fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" (\"version\" varchar NOT NULL PRIMARY KEY, "
                        "\"applied_at\" bigint NOT NULL)",
                        kAppliedTable));
    if (!created) co_return fail(created.error());
    log->info("Applying all pending migrations");

    auto recorded = co_await recorded_names(tx);
    if (!recorded) co_return fail(recorded.error());
    // These are views, not copies: the caller's `list` must stay unchanged while the run is
    // awaited.
    std::set<std::string_view> known;
    for (const auto& m : list) known.insert(m.name);
    std::vector<std::string> missing;
    // Gathers the unknown names before failing, so one error reports them together, in name order.
    // With A and B recorded but only A listed, the run stops naming B, before an up step has run.
    for (const auto& name : *recorded) {
      if (!known.count(name)) {
        missing.push_back(fmt::format(
            "Migration file of version '{}' is missing, this migration has been applied but its file is missing", name));
      }
    }
    if (!missing.empty()) co_return fail(Error(Error::Kind::Other, fmt::format("{}", fmt::join(missing, "\n"))));

    std::vector<const Migration*> pending;
    // `recorded` is not updated during the run: an unrecorded name listed twice is pending twice,
    // and its second insert violates the primary key.
    for (const auto& m : list) {
      if (!recorded->count(std::string(m.name))) pending.push_back(&m);
    }
    if (pending.empty()) log->info("No pending migrations");

    for (const Migration* m : pending) {
      log->info("Applying migration '{}'", m->name);
      auto up = co_await db::execute_script(tx, m->up);
      if (!up) co_return fail(up.error());
      log->info("Migration '{}' has been applied", m->name);
      // Read after each up step, so entries of one run can carry different times. The sign is
      // tested before the conversion, which would truncate half a second before the epoch to 0.
      auto since_epoch = clock().time_since_epoch();
      if (since_epoch.count() < 0) co_return fail(Error(Error::Kind::Other, "SystemTime before UNIX EPOCH!"));
      // Whole seconds: the fraction is dropped, not rounded.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
      auto stored = co_await db::execute(
          tx, fmt::format("INSERT INTO \"{}\" (\"version\", \"applied_at\") VALUES ($1, $2)", kAppliedTable),
          db::Params(std::string(m->name), static_cast<std::int64_t>(seconds)));
      if (!stored) co_return fail(stored.error());
    }
    co_return Result<void>{};
  });
}

asio::awaitable<Result<void>> revert_migrations(const db::Db& db, const std::vector<Migration>& list,
                                                std::size_t count) {
  auto log = logging::logger(kLogTarget);
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<void>> {
    auto recorded = co_await recorded_names(tx);
    if (!recorded) co_return fail(recorded.error());
    // An entry without a record is skipped without using up `count`: with A, B, C listed, A and B
    // recorded and `count` 1, C is passed over and B rolled back. A `count` larger than the number
    // of recorded entries simply runs to the start of the list and succeeds.
    for (auto it = list.rbegin(); it != list.rend() && count > 0; ++it) {
      if (!recorded->count(std::string(it->name))) continue;
      --count;
      log->info("Rolling back migration '{}'", it->name);
      auto down = co_await db::execute_script(tx, it->down);
      if (!down) co_return fail(down.error());
      auto removed = co_await db::execute(
          tx, fmt::format("DELETE FROM \"{}\" WHERE \"version\" = $1", kAppliedTable), db::Params(std::string(it->name)));
      if (!removed) co_return fail(removed.error());
      log->info("Migration '{}' has been rolled back", it->name);
    }
    co_return Result<void>{};
  });
}

}  // namespace quorindale::migration
