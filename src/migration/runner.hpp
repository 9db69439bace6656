#pragma once
// Applies the pending migrations of a list, all of them in one transaction: either every pending
// migration of a run is applied and recorded, or (on the first error) none is.
#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"
#include "migration/migration.hpp"

namespace quorindale::migration {

// The record of applied migrations: `version` (the stored name, the key) and `applied_at` (whole
// seconds since the Unix epoch).
inline constexpr const char* kAppliedTable = "seaql_migrations";

// Creates the record table when missing, refuses a recorded name the list lacks, then applies every
// entry of `list` whose name is not recorded, in list order, recording each after its up step, and
// commits. `clock` gives the time written into `applied_at`.
boost::asio::awaitable<Result<void>> run_migrations(const db::Db& db, const std::vector<Migration>& list,
                                                    Clock clock = now_utc);

// Runs the down steps of the last `count` applied entries of `list` (in reverse list order) and
// removes their records, in one transaction. The server never calls this; tests of migrations do.
boost::asio::awaitable<Result<void>> revert_migrations(const db::Db& db, const std::vector<Migration>& list,
                                                       std::size_t count);

// What start-up calls: the program's own list.
inline boost::asio::awaitable<Result<void>> apply_pending_migrations(const db::Db& db) {
  return run_migrations(db, all_migrations());
}

}  // namespace quorindale::migration
