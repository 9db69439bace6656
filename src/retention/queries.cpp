/*
 * Each delete is a statement run through `execute` with its time bound as $1. The batched one
 * repeats the same statement until a batch comes back short, then returns the summed count; the
 * one for insights runs once, with no row limit.
 */
#include "retention/queries.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quorindale::db {

namespace asio = boost::asio;

asio::awaitable<Result<std::uint64_t>> delete_old_rows_batched(const Db& db, std::string_view table,
                                                               std::string_view column, std::string_view extra,
                                                               Timestamp cutoff) {
  // Rows are picked by their physical location, so this works on any table whatever its key.
  const std::string sql = fmt::format("DELETE FROM {0} WHERE ctid IN (SELECT ctid FROM {0} WHERE {1} < $1 {2} LIMIT {3})",
                                      table, column, extra, kRetentionBatchSize);
  std::uint64_t total = 0;
  for (;;) {
    auto deleted = co_await execute(db, sql, Params(cutoff));
    // A failure drops the count so far: the caller gets the error, not how many rows earlier
    // batches deleted.
    if (!deleted) co_return fail(deleted.error());
    total += *deleted;
    // A batch below the limit ends the loop: 25000 matching rows go as 10000, 10000 and 5000,
    // while exactly 20000 need a third statement that deletes 0.
    if (*deleted < kRetentionBatchSize) co_return total;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<std::uint64_t>> delete_expired_insights(const Db& db, Timestamp now) {
  co_return co_await execute(db, "DELETE FROM server_insights WHERE expires_at IS NOT NULL AND expires_at < $1",
                             Params(now));
}

}  // namespace quorindale::db
