/*
 * Builds the text of multi-row INSERTs, sends batches of statements through the pipeline and
 * judges what comes back. Single and grouped runs both end in check_batch, which turns a count of
 * zero rows into an error where the batch expected some. A grouped run makes one statement group
 * per batch and matches results to batches by position, so the order must stay the same
 * throughout.
 */
#include "db/batch.hpp"

#include "db/error.hpp"

namespace quorindale::db {

namespace asio = boost::asio;

namespace detail {

std::string insert_rows_sql(const EntityMeta& m, std::size_t rows) {
  const std::size_t cols = m.columns.size();
  std::vector<std::size_t> all(cols);
  for (std::size_t i = 0; i < cols; ++i) all[i] = i;
  std::string sql = insert_head(m, all);
  // Eight characters for " VALUES ", then eight per value: enough for "$65535" with its comma and
  // blank.
  sql.reserve(sql.size() + 8 + rows * cols * 8);
  sql += " VALUES ";
  // Counts on across the tuples: two rows of three columns give ($1, $2, $3), ($4, $5, $6), the
  // order in which add_rows binds the values.
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ", (" : "(";
    for (std::size_t c = 0; c < cols; ++c) {
      if (c) sql += ", ";
      sql += '$';
      sql += std::to_string(++n);
    }
    sql += ')';
  }
  return sql;
}

}  // namespace detail

Result<void> check_batch(const Batch& batch, const std::vector<Rows>& results) {
  // The loop below indexes batch.expect by result, so the counts must agree first.
  if (results.size() != batch.statements.size()) {
    return fail(execution_error("the pipeline returned " + std::to_string(results.size()) + " results for " +
                                std::to_string(batch.statements.size()) + " statements"));
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].affected() != 0) continue;
    if (batch.expect[i] == Batch::Expect::Inserted) return fail(records_not_inserted());
    if (batch.expect[i] == Batch::Expect::Updated) return fail(records_not_updated());
  }
  return {};
}

asio::awaitable<Result<void>> run_batch(Tx& tx, const Batch& batch) {
  if (batch.empty()) co_return Result<void>{};
  auto results = co_await pipeline(tx, batch.statements);
  if (!results) co_return fail(results.error());
  co_return check_batch(batch, *results);
}

namespace {

std::vector<StatementGroup> groups_of(std::span<const Batch* const> batches) {
  std::vector<StatementGroup> groups;
  groups.reserve(batches.size());
  for (const Batch* b : batches) groups.emplace_back(b->statements);
  return groups;
}

std::vector<Result<void>> batch_outcomes(std::span<const Batch* const> batches,
                                         std::vector<Result<std::vector<Rows>>>& results) {
  std::vector<Result<void>> out;
  out.reserve(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // Checked first, as a failed group has no rows for check_batch to look at.
    if (!results[i]) {
      out.push_back(fail(results[i].error()));
    } else if (batches[i]->empty()) {
      out.emplace_back();
    } else {
      out.push_back(check_batch(*batches[i], *results[i]));
    }
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<Result<void>>> run_batches(const Db& db, std::span<const Batch* const> batches) {
  const auto groups = groups_of(batches);
  auto results = co_await pipeline(db, groups);
  co_return batch_outcomes(batches, results);
}

asio::awaitable<std::vector<Result<void>>> run_batches(Tx& tx, std::span<const Batch* const> batches) {
  const auto groups = groups_of(batches);
  auto results = co_await pipeline(tx, groups);
  co_return batch_outcomes(batches, results);
}

}  // namespace quorindale::db
