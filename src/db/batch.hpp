#pragma once
// A batch: statements gathered to be sent together in one round trip (libpq pipeline mode), and the
// multi-row INSERT of a list of records.
//
//   db::Batch batch;
//   db::add_rows(batch, metric_row);
//   db::add_rows(batch, disk_rows);
//   auto stored = co_await db::run_batch(tx, batch);
//
// A list is one INSERT with one VALUES tuple per row in list order, every value bound. A list too
// long for the 65,535 values one statement may carry is split into several statements; they run in
// the same batch, so the list is still stored whole or not at all.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"

namespace quorindale::db {

// Statements run together, in the order they were added.
struct Batch {
  // What a statement must report for the batch to succeed.
  enum class Expect {
    Anything,
    Inserted,  // at least one row inserted; otherwise "None of the records are inserted"
    Updated,   // at least one row updated; otherwise "None of the records are updated"
  };
  std::vector<Statement> statements;
  std::vector<Expect> expect;  // one per statement

  bool empty() const { return statements.empty(); }
  void add(Statement s, bool inserts_rows) { add(std::move(s), inserts_rows ? Expect::Inserted : Expect::Anything); }
  void add(Statement s, Expect e) {
    statements.push_back(std::move(s));
    expect.push_back(e);
  }
};

// Sends every statement of the batch on the transaction in one round trip. Completes with nothing,
// or with the first failure; the statements after a failed one do not run (and the transaction is
// then rolled back by its owner). An empty batch sends nothing.
boost::asio::awaitable<Result<void>> run_batch(Tx& tx, const Batch& batch);
// Several batches in the same one round trip, each one implicit transaction of its own (a sync
// after each): a batch takes effect or not whatever becomes of the others. One outcome per batch,
// in order; empty batches send nothing and succeed.
boost::asio::awaitable<std::vector<Result<void>>> run_batches(const Db& db, std::span<const Batch* const> batches);
// The same on a transaction's connection: the syncs commit nothing there.
boost::asio::awaitable<std::vector<Result<void>>> run_batches(Tx& tx, std::span<const Batch* const> batches);

// Whether the results of one batch's statements (as pipeline() gives them) meet what the batch
// expects of each; the first unmet expectation is the error.
Result<void> check_batch(const Batch& batch, const std::vector<Rows>& results);

namespace detail {
// "INSERT INTO "t" ("c1", ...) VALUES ($1, ...), (...)" for `rows` tuples of every column.
std::string insert_rows_sql(const EntityMeta& m, std::size_t rows);
}  // namespace detail

// The most rows of entity E that one INSERT of every column may carry.
template <Entity E>
constexpr std::size_t max_rows_per_insert() {
  return kMaxParams / kColumnCount<E>;
}

// Appends the INSERT statements of `rows` (every column, in column order); none for an empty list.
template <Entity E>
void add_rows(Batch& out, std::span<const E> rows) {
  const auto& m = meta<E>();
  constexpr std::size_t per_statement = max_rows_per_insert<E>();
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    const std::size_t n = std::min(per_statement, rows.size() - start);
    Statement s;
    s.sql = detail::insert_rows_sql(m, n);
    for (std::size_t r = start; r < start + n; ++r) {
      detail::bind_members(rows[r], s.params, [](std::size_t) { return true; });
    }
    out.add(std::move(s), true);
  }
}
template <Entity E>
void add_rows(Batch& out, const std::vector<E>& rows) {
  add_rows(out, std::span<const E>(rows));
}
template <Entity E>
void add_rows(Batch& out, const E& row) {
  add_rows(out, std::span<const E>(&row, 1));
}

}  // namespace quorindale::db
