/*
 * Writes findings and notification marks with one SQL statement per call and turns "no row
 * touched" into an error where a row is required. Findings go through an upsert keyed by server
 * and kind; the two alert event marks share one helper that reads the returned ids. No state is
 * kept apart from the upsert text, which is built once.
 */
#include "insights/queries.hpp"

#include "db/entity.hpp"
#include "db/batch.hpp"
#include "entity/server_insight.hpp"

namespace quorindale::db {

namespace asio = boost::asio;

namespace {

// Built on the first call and reused. `id` and `created_at` are missing from the update list on
// purpose of the conflict case: a refreshed finding keeps the stored ones.
const std::string& upsert_insight_sql() {
  static const std::string sql =
      detail::insert_rows_sql(meta<entity::ServerInsight>(), 1) +
      " ON CONFLICT (server_id, insight_type) DO UPDATE SET severity = EXCLUDED.severity, title = EXCLUDED.title, "
      "description = EXCLUDED.description, category = EXCLUDED.category, metadata = EXCLUDED.metadata, "
      "updated_at = EXCLUDED.updated_at, expires_at = EXCLUDED.expires_at";
  return sql;
}

asio::awaitable<Result<void>> update_alert_event(const Db& db, std::string_view sql, const Params& params) {
  auto rows = co_await query(db, sql, params);
  if (!rows) co_return fail(rows.error());
  // The statement must end in RETURNING: an empty result is how a missing event is recognised.
  if (rows->empty()) co_return fail(records_not_updated("alert_events"));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> upsert_server_insight(const Db& db, Uuid server_id, InsightFinding finding,
                                                    Timestamp now) {
  entity::ServerInsight row;
  row.id = Uuid::random();  // kept only when the finding is new
  row.server_id = server_id;
  row.insight_type = std::move(finding.insight_type);
  row.severity = std::move(finding.severity);
  row.title = std::move(finding.title);
  row.description = std::move(finding.description);
  row.category = std::move(finding.category);
  row.metadata = std::move(finding.metadata);
  row.created_at = now;
  row.updated_at = now;
  row.expires_at = finding.expires_at;
  Params params;
  // The filter accepts every member, since the INSERT names the whole row.
  detail::bind_members(row, params, [](std::size_t) { return true; });
  auto n = co_await execute(db, upsert_insight_sql(), params);
  if (!n) co_return fail(n.error());
  // A conflict updates without a condition and so counts as a row too; 0 means that nothing was
  // stored.
  if (*n == 0) co_return fail(records_not_inserted());
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> delete_server_insights_by_type(const Db& db, Uuid server_id,
                                                                      std::string insight_type) {
  Params params(server_id, insight_type);
  co_return co_await execute(db, "DELETE FROM server_insights WHERE server_id = $1 AND insight_type = $2", params);
}

asio::awaitable<Result<void>> mark_alert_event_notified(const Db& db, Uuid event_id) {
  Params params(event_id);
  co_return co_await update_alert_event(db, "UPDATE alert_events SET notified = true WHERE id = $1 RETURNING id",
                                        params);
}

asio::awaitable<Result<void>> set_alert_event_last_notified_at(const Db& db, Uuid event_id, Timestamp now) {
  // The time is $1 and the event $2, the reverse of the function's own parameter order.
  Params params(now, event_id);
  co_return co_await update_alert_event(db, "UPDATE alert_events SET last_notified_at = $1 WHERE id = $2 RETURNING id",
                                        params);
}

}  // namespace quorindale::db
