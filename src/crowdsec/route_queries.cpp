/*
 * Runs the SQL behind the CrowdSec pages and picks the server that the client registry connects
 * to. Plain lookups go through db::Filter and the db helpers; statements with optional conditions,
 * ranges, joins or grouping are put together as text. In the assembled ones the server condition
 * comes first as $1, and each later value gets its placeholder number from the same db::Params
 * that binds it, so text and values stay in step whichever filters are set. Nothing is kept
 * between calls, and database errors go back to the caller through Result.
 */
#include "crowdsec/route_queries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/entity.hpp"
#include "db/pool.hpp"

namespace quorindale::crowdsec {

namespace asio = boost::asio;
using entity::CrowdsecAlert;
using entity::CrowdsecBouncer;
using entity::CrowdsecDecision;
using entity::CrowdsecMachine;
using entity::CrowdsecServer;

namespace {

// The select of every column of one entity, from its own table.
template <class E>
std::string select_all_columns() {
  const auto& m = db::meta<E>();
  return "SELECT " + m.select_list + " FROM " + m.quoted_table;
}

// Appends "AND <ref> <op> $n" with the value bound (the WHERE of the caller comes first).
template <class E, class M, class V>
void add_condition(std::string& sql, db::Params& params, M E::*member, std::string_view op, const V& value) {
  // The placeholder number is what params.add returns, so the value must be added to the same
  // Params that is later run with this text. After the server condition has taken $1, a first
  // filter on scope adds "AND ... = $2".
  sql += " AND " + db::column_ref(member) + " " + std::string(op) + " $" + std::to_string(params.add(value));
}

// The pattern of a substring filter; the text's own "%" and "_" stay wildcards.
std::string contains_pattern(const std::string& text) { return "%" + text + "%"; }

}  // namespace

// ---- CrowdSec server records ----------------------------------------------------------------------

asio::awaitable<Result<std::vector<CrowdsecServer>>> list_crowdsec_server_rows(const db::Db& db) {
  db::Filter<CrowdsecServer> filter;
  filter.order_by(&CrowdsecServer::name);
  co_return co_await db::select_all(db, filter);
}

asio::awaitable<Result<std::optional<CrowdsecServer>>> find_crowdsec_server_row(const db::Db& db, Uuid id) {
  co_return co_await db::find_by_key<CrowdsecServer>(db, id);
}

asio::awaitable<Result<CrowdsecServer>> insert_crowdsec_server_row(const db::Db& db, const CrowdsecServer& row) {
  co_return co_await db::insert(db, row);
}

asio::awaitable<Result<CrowdsecServer>> update_crowdsec_server_row(const db::Db& db, const CrowdsecServer& row,
                                                                   const std::vector<std::string>& changed) {
  db::ColumnSet<CrowdsecServer> set;
  const auto& columns = db::meta<CrowdsecServer>().columns;
  for (const auto& name : changed) {
    // The position in the metadata's column list is the bit to set, so a third column sets bit 2.
    // A name that matches no column is skipped without an error, and a repeated name sets the same
    // bit again.
    auto it = std::find(columns.begin(), columns.end(), name);
    if (it != columns.end()) set.bits.set(static_cast<std::size_t>(it - columns.begin()));
  }
  co_return co_await db::update(db, row, set);
}

asio::awaitable<Result<std::uint64_t>> delete_crowdsec_server_row(const db::Db& db, Uuid id) {
  // delete_by_key takes a whole entity, so an otherwise blank row carries the id.
  CrowdsecServer key{};
  key.id = id;
  co_return co_await db::delete_by_key(db, key);
}

// ---- decisions --------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<CrowdsecDecision>>> find_crowdsec_decisions(const db::Db& db, Uuid server_id,
                                                                             const DecisionFilter& f,
                                                                             std::int64_t limit,
                                                                             std::int64_t offset) {
  db::Params params;
  std::string sql = select_all_columns<CrowdsecDecision>() + " WHERE " +
                    db::column_ref(&CrowdsecDecision::server_id) + " = $" + std::to_string(params.add(server_id));
  if (f.scope) add_condition(sql, params, &CrowdsecDecision::scope, "=", *f.scope);
  if (f.value) add_condition(sql, params, &CrowdsecDecision::value, "=", *f.value);
  if (f.type) add_condition(sql, params, &CrowdsecDecision::decision_type, "=", *f.type);
  if (f.origin) add_condition(sql, params, &CrowdsecDecision::origin, "=", *f.origin);
  if (f.scenario) add_condition(sql, params, &CrowdsecDecision::scenario, "LIKE", contains_pattern(*f.scenario));
  if (f.ip) add_condition(sql, params, &CrowdsecDecision::value, "=", *f.ip);
  if (f.range) add_condition(sql, params, &CrowdsecDecision::value, "=", *f.range);
  if (f.active) {
    auto until = db::column_ref(&CrowdsecDecision::until);
    auto now = "$" + std::to_string(params.add(now_utc()));
    // The parentheses keep the OR inside the server condition; without them, decisions of other
    // servers that end later would match as well. A decision that ends exactly now counts as
    // expired. One without an end is missing from the expired list, since NULL <= now is not true
    // in SQL.
    sql += *f.active ? " AND (" + until + " IS NULL OR " + until + " > " + now + ")"
                     : " AND " + until + " <= " + now;
  }
  sql += " ORDER BY " + db::column_ref(&CrowdsecDecision::fetched_at) + " DESC";
  // Numbering goes on after whatever filters were set: with scope and active given, the server is
  // $1, scope $2, now $3, limit $4 and offset $5. Neither number is clamped here, and PostgreSQL
  // refuses negative ones, so the caller has to keep them in range.
  sql += " LIMIT $" + std::to_string(params.add(limit));
  sql += " OFFSET $" + std::to_string(params.add(offset));
  co_return co_await db::fetch_all<CrowdsecDecision>(db, sql, params);
}

// ---- alerts -----------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<CrowdsecAlert>>> find_crowdsec_alerts(const db::Db& db, Uuid server_id,
                                                                       const AlertFilter& f, std::int64_t limit) {
  db::Params params;
  std::string sql = select_all_columns<CrowdsecAlert>() + " WHERE " + db::column_ref(&CrowdsecAlert::server_id) +
                    " = $" + std::to_string(params.add(server_id));
  if (f.scope) add_condition(sql, params, &CrowdsecAlert::source_scope, "=", *f.scope);
  if (f.value) add_condition(sql, params, &CrowdsecAlert::source_value, "=", *f.value);
  if (f.scenario) add_condition(sql, params, &CrowdsecAlert::scenario, "LIKE", contains_pattern(*f.scenario));
  // The range includes since and excludes until, so two ranges that meet at one instant share no
  // alert. Either bound also drops alerts without a remote creation time, which an unbounded read
  // lists first.
  if (f.since) add_condition(sql, params, &CrowdsecAlert::created_at_remote, ">=", *f.since);
  if (f.until) add_condition(sql, params, &CrowdsecAlert::created_at_remote, "<", *f.until);
  sql += " ORDER BY " + db::column_ref(&CrowdsecAlert::created_at_remote) + " DESC";
  sql += " LIMIT $" + std::to_string(params.add(limit));
  co_return co_await db::fetch_all<CrowdsecAlert>(db, sql, params);
}

asio::awaitable<Result<std::optional<CrowdsecAlert>>> find_crowdsec_alert(const db::Db& db, Uuid server_id,
                                                                        std::int64_t lapi_id) {
  db::Filter<CrowdsecAlert> filter;
  // The alert number is matched together with the server, so the same lapi_id stored for another
  // server is not returned.
  filter.eq(&CrowdsecAlert::server_id, server_id).eq(&CrowdsecAlert::lapi_id, lapi_id);
  co_return co_await db::select_one(db, filter);
}

// ---- machines and bouncers ------------------------------------------------------------------------

asio::awaitable<Result<std::vector<CrowdsecMachine>>> find_crowdsec_machines(const db::Db& db, Uuid server_id) {
  db::Filter<CrowdsecMachine> filter;
  filter.eq(&CrowdsecMachine::server_id, server_id).order_by(&CrowdsecMachine::last_heartbeat, db::Order::Desc);
  co_return co_await db::select_all(db, filter);
}

asio::awaitable<Result<std::vector<CrowdsecBouncer>>> find_crowdsec_bouncers(const db::Db& db, Uuid server_id) {
  db::Filter<CrowdsecBouncer> filter;
  filter.eq(&CrowdsecBouncer::server_id, server_id).order_by(&CrowdsecBouncer::last_pull, db::Order::Desc);
  co_return co_await db::select_all(db, filter);
}

// ---- overview and map ---------------------------------------------------------------------------------

asio::awaitable<Result<OverviewCounts>> count_crowdsec_rows(const db::Db& db, Uuid server_id, Timestamp since) {
  // Four separate statements, one after the other: rows written in between may show in a later
  // count and not in an earlier one. The first failure ends the call, so a partly filled result is
  // never returned.
  OverviewCounts out;
  db::Filter<CrowdsecDecision> decisions;
  decisions.eq(&CrowdsecDecision::server_id, server_id);
  auto n = co_await db::count(db, decisions);
  if (!n) co_return fail(n.error());
  out.decisions = *n;

  db::Filter<CrowdsecMachine> machines;
  machines.eq(&CrowdsecMachine::server_id, server_id);
  n = co_await db::count(db, machines);
  if (!n) co_return fail(n.error());
  out.machines = *n;

  db::Filter<CrowdsecBouncer> bouncers;
  bouncers.eq(&CrowdsecBouncer::server_id, server_id);
  n = co_await db::count(db, bouncers);
  if (!n) co_return fail(n.error());
  out.bouncers = *n;

  db::Params params;
  std::string sql = "SELECT COUNT(*) FROM " + db::meta<CrowdsecAlert>().quoted_table + " WHERE " +
                    db::column_ref(&CrowdsecAlert::server_id) + " = $" + std::to_string(params.add(server_id));
  add_condition(sql, params, &CrowdsecAlert::created_at_remote, ">=", since);
  auto alerts = co_await db::fetch_one<std::int64_t>(db, sql, params);
  if (!alerts) co_return fail(alerts.error());
  // COUNT(*) comes back as a signed bigint but is never negative, so the cast keeps its value.
  out.alerts_since = static_cast<std::uint64_t>(*alerts);
  co_return out;
}

namespace {

// The member names match the aliases "key" and "n" in kTopKeys; change them together.
struct KeyCount {
  std::optional<std::string> key;
  std::int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(KeyCount, (), (key, n))

// The column name comes from DecisionKey only, never from request text.
constexpr std::string_view kTopKeys = R"sql(SELECT {0} AS key, COUNT(*) AS n
FROM crowdsec_decisions
WHERE server_id = $1 AND {0} IS NOT NULL
GROUP BY {0}
ORDER BY n DESC
LIMIT 10)sql";

// Groups banned addresses into cells of a tenth of a degree: 48.8566, 2.3522 falls into 48.9, 2.4.
// The cast to numeric is needed because PostgreSQL rounds to a number of digits only for that
// type. The join repeats a decision for each alert on the same address, so 2 decisions and 3
// alerts give 6 rows, and COUNT(DISTINCT) still counts one address. The two samples are sorted
// apart, so the country may come from another address of the cell than sample_ip.
constexpr std::string_view kDecisionMap = R"sql(SELECT
  ROUND(a.source_latitude::numeric, 1)::real AS lat,
  ROUND(a.source_longitude::numeric, 1)::real AS lon,
  COUNT(DISTINCT d.value)::bigint AS count,
  (ARRAY_AGG(d.value ORDER BY d.fetched_at DESC))[1] AS sample_ip,
  (ARRAY_AGG(a.source_cn ORDER BY a.created_at_remote DESC))[1] AS sample_country
FROM crowdsec_decisions d
JOIN crowdsec_alerts a
  ON a.server_id = d.server_id
  AND a.source_value = d.value
WHERE d.server_id = $1
  AND d.scope = 'Ip'
  AND a.source_latitude IS NOT NULL
  AND a.source_longitude IS NOT NULL
GROUP BY 1, 2
ORDER BY count DESC
LIMIT 5000)sql";

// DISTINCT ON keeps the first row of each server_id, which the descending time makes the newest
// check. The LEFT JOIN keeps servers that were never checked, with both process fields NULL. The
// text must end without a WHERE, because server_process_rows appends its own.
constexpr std::string_view kServerProcesses = R"sql(WITH latest_pm AS (
  SELECT DISTINCT ON (server_id) server_id, running, time
  FROM process_metrics
  WHERE name = 'crowdsec'
  ORDER BY server_id, time DESC
)
SELECT s.id AS server_id, s.hostname, s.organization_id, s.group_id, s.ip_addresses,
  pm.running AS process_running, pm.time AS process_last_check
FROM servers s
LEFT JOIN latest_pm pm ON pm.server_id = s.id)sql";

// PostgreSQL puts NULLs first in a descending order; NULLS LAST moves machines that never sent a
// heartbeat to the end.
constexpr std::string_view kStatusMachines =
    "SELECT machine_id, status, last_heartbeat, ip_address, version, auth_type, is_validated "
    "FROM crowdsec_machines WHERE server_id = $1 ORDER BY last_heartbeat DESC NULLS LAST";

}  // namespace

asio::awaitable<Result<std::vector<std::pair<std::string, std::int64_t>>>> top_decision_keys(const db::Db& db,
                                                                                          DecisionKey column,
                                                                                          Uuid server_id) {
  // The column name cannot be a bound value, so it is formatted into the three {0} places, while
  // $1 passes through unchanged for the server id. Anything but Origin selects scenario, so a new
  // DecisionKey needs its own case here.
  auto sql = fmt::format(fmt::runtime(kTopKeys), column == DecisionKey::Origin ? "origin" : "scenario");
  auto rows = co_await db::fetch_all<KeyCount>(db, sql, db::Params(server_id));
  if (!rows) co_return fail(rows.error());
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // The statement already leaves out NULL keys; the check guards the dereference. Rows are
    // appended in the order of the query, most frequent first.
    if (row.key) out.emplace_back(std::move(*row.key), row.n);
  }
  co_return out;
}

asio::awaitable<Result<std::vector<DecisionMapPoint>>> decision_map_points(const db::Db& db, Uuid server_id) {
  co_return co_await db::fetch_all<DecisionMapPoint>(db, kDecisionMap, db::Params(server_id));
}

// ---- CrowdSec status of managed servers ----------------------------------------------------------------

asio::awaitable<Result<std::vector<ServerProcessRow>>> server_process_rows(const db::Db& db,
                                                                         std::optional<Uuid> server_id) {
  if (!server_id) co_return co_await db::fetch_all<ServerProcessRow>(db, kServerProcesses);
  // The id here is that of a managed server (servers.id), not of a CrowdSec server. An unknown id
  // gives an empty list, not an error.
  std::string sql = std::string(kServerProcesses) + " WHERE s.id = $1";
  co_return co_await db::fetch_all<ServerProcessRow>(db, sql, db::Params(*server_id));
}

asio::awaitable<Result<std::vector<StatusMachineRow>>> status_machine_rows(const db::Db& db,
                                                                         Uuid crowdsec_server_id) {
  co_return co_await db::fetch_all<StatusMachineRow>(db, kStatusMachines, db::Params(crowdsec_server_id));
}

asio::awaitable<Result<std::optional<entity::CrowdsecServer>>> find_crowdsec_server(const db::Db& db) {
  db::Filter<entity::CrowdsecServer> filter;
  // With several servers enabled, the one with the latest updated_at wins, so saving another one
  // with a newer time switches the active server. With none enabled the result is empty, which
  // crowdsec_registry_get_client turns into NotConfigured.
  filter.eq(&entity::CrowdsecServer::enabled, true).order_by(&entity::CrowdsecServer::updated_at, db::Order::Desc);
  co_return co_await db::select_one(db, filter);
}

}  // namespace quorindale::crowdsec
