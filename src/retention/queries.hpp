#pragma once
// Deletes that keep the database from growing without bound: old rows in bounded batches, and
// expired insights.
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"

namespace quorindale::db {

inline constexpr std::uint64_t kRetentionBatchSize = 10000;

// Deletes the rows of `table` whose `column` is strictly earlier than `cutoff`, 10000 rows per
// statement with a 50 ms pause after each full batch. `table`, `column` and `extra` go into the
// statement text: they must be fixed texts of the program (`extra` empty or starting with AND).
boost::asio::awaitable<Result<std::uint64_t>> delete_old_rows_batched(const Db& db, std::string_view table,
                                                                      std::string_view column,
                                                                      std::string_view extra, Timestamp cutoff);

// Deletes the insights whose expiry time has passed; insights without one stay.
boost::asio::awaitable<Result<std::uint64_t>> delete_expired_insights(const Db& db, Timestamp now = now_utc());

}  // namespace quorindale::db
