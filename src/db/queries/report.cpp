/*
 * Builds the SQL of a report's multi-row inserts and host-name updates, sends batches through
 * pipeline, and judges the outcome. Statements and their expectations travel in a Batch: the add
 * functions fill it, run_batch or run_batches sends it, and check_batch_results then compares the
 * affected row counts with the expectations. The two vectors of a Batch are read by the same
 * index, so they must stay equally long.
 */
#include "db/queries/report.hpp"

#include <string_view>
#include <unordered_set>

namespace quorindale::db {

namespace asio = boost::asio;

namespace detail {

// Placeholders are numbered on across tuples, so two rows of three columns give "($1, $2, $3),
// ($4, $5, $6)". The caller must bind values in that order, row by row and column by column, as
// add_rows does. At least one row is needed for a complete statement.
std::string insert_rows_sql(const EntityMeta& m, std::size_t rows) {
  const std::size_t cols = m.columns.size();
  std::vector<std::size_t> all(cols);
  for (std::size_t i = 0; i < cols; ++i) all[i] = i;
  std::string sql = insert_head(m, all);
  // Eight characters per value is the length of "$65535, ", the longest placeholder with its
  // separator.
  sql.reserve(sql.size() + 8 + rows * cols * 8);
  sql += " VALUES ";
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

namespace {

Result<void> check_batch_results(const Batch& batch, const std::vector<Rows>& results) {
  // This check must come first, because the loop uses the index of a result to look up its
  // expectation.
  if (results.size() != batch.statements.size()) {
    return fail(execution_error("the pipeline returned " + std::to_string(results.size()) + " results for " +
                                std::to_string(batch.statements.size()) + " statements"));
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Only a count of zero can fail, and only where the statement expects rows; under Anything it
    // passes. The first shortfall in statement order is the one reported.
    if (results[i].affected() != 0) continue;
    if (batch.expect[i] == Batch::Expect::Inserted) return fail(records_not_inserted());
    if (batch.expect[i] == Batch::Expect::Updated) return fail(records_not_updated());
  }
  return {};
}

}  // namespace

asio::awaitable<Result<void>> run_batch(Tx& tx, const Batch& batch) {
  if (batch.empty()) co_return Result<void>{};
  auto results = co_await pipeline(tx, batch.statements);
  if (!results) co_return fail(results.error());
  co_return check_batch_results(batch, *results);
}

// The span and the batches behind it are read again after the await, so the caller must keep both
// alive until the coroutine completes.
asio::awaitable<std::vector<Result<void>>> run_batches(const Db& db, std::span<const Batch* const> batches) {
  std::vector<StatementGroup> groups;
  groups.reserve(batches.size());
  for (const Batch* b : batches) groups.emplace_back(b->statements);
  auto results = co_await pipeline(db, groups);
  std::vector<Result<void>> out;
  out.reserve(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (!results[i]) {
      out.push_back(fail(results[i].error()));
    } else if (batches[i]->empty()) {
      out.emplace_back();
    } else {
      out.push_back(check_batch_results(*batches[i], *results[i]));
    }
  }
  co_return out;
}

asio::awaitable<Result<void>> insert_process_metrics(Tx& tx, std::vector<entity::ProcessMetric> rows) {
  Batch batch;
  add_rows(batch, rows);
  co_return co_await run_batch(tx, batch);
}

namespace {

// With an empty array the ALL comparison is true for each row, which is how an empty list clears
// the server's names.
constexpr std::string_view kDeleteStaleHostnames =
    "DELETE FROM nginx_hostname WHERE server_id = $1 AND hostname <> ALL($2::text[])";
constexpr std::string_view kRefreshHostnames =
    "UPDATE nginx_hostname SET last_seen = $3 WHERE server_id = $1 AND hostname = ANY($2::text[])";
// Only names without a row reach the insert, so the serial key is not spent on names that exist. A
// report of the same server stored at the same moment may add a name between our check and our
// insert; that name is then refreshed rather than failing the whole report.
constexpr std::string_view kInsertNewHostnames =
    "INSERT INTO nginx_hostname (server_id, hostname, last_seen) "
    "SELECT $1, u.name, $3 FROM unnest($2::text[]) WITH ORDINALITY AS u(name, ord) "
    "WHERE NOT EXISTS (SELECT 1 FROM nginx_hostname n WHERE n.server_id = $1 AND n.hostname = u.name) "
    "ORDER BY u.ord "
    "ON CONFLICT (server_id, hostname) DO UPDATE SET last_seen = EXCLUDED.last_seen";

}  // namespace

void add_sync_nginx_hostnames(Batch& out, const Uuid& server_id, const std::vector<std::string>& hostnames,
                              Timestamp time) {
  // Each name once, at the place of its first appearance.
  std::vector<std::string> names;
  names.reserve(hostnames.size());
  // The views point into the caller's strings, which stay put while the loop runs; for "b", "a",
  // "b" the third insert is refused and names holds "b", "a".
  std::unordered_set<std::string_view> seen;
  seen.reserve(hostnames.size());
  for (const auto& h : hostnames) {
    if (seen.insert(h).second) names.push_back(h);
  }
  // None of these three statements expects rows: a report with unchanged names deletes nothing and
  // inserts nothing, and that is a success.
  out.add(Statement{std::string(kDeleteStaleHostnames), Params(server_id, names)}, false);
  if (names.empty()) return;
  out.add(Statement{std::string(kRefreshHostnames), Params(server_id, names, time)}, false);
  out.add(Statement{std::string(kInsertNewHostnames), Params(server_id, names, time)}, false);
}

asio::awaitable<Result<void>> sync_nginx_hostnames(Tx& tx, Uuid server_id, std::vector<std::string> hostnames,
                                                   Timestamp time) {
  Batch batch;
  add_sync_nginx_hostnames(batch, server_id, hostnames, time);
  co_return co_await run_batch(tx, batch);
}

}  // namespace quorindale::db
