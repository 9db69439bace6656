/*
 * Supplies the database reads behind the monitoring views: the newest row of a service's metrics,
 * its history over a time range, and per-server lists. The public functions mostly pick a row type
 * and hand over to one of the templates here, which take the table and its columns from that type.
 * Histories meet in capped_history, which limits the number of rows returned. Hostname,
 * certificate and insight lists have neither a time range nor a row cap.
 */
#include "monitoring/view_queries.hpp"

#include <string_view>

#include <fmt/format.h>

#include "db/entity.hpp"
#include "db/params.hpp"

namespace quorindale::monitoring {

namespace asio = boost::asio;

namespace {

// Works for a Row with `server_id` and `time` members. A server without rows yields an empty
// optional, not an error.
template <class Row>
Read<std::optional<Row>> newest_row(const db::Db& db, Uuid server_id) {
  db::Filter<Row> filter;
  filter.eq(&Row::server_id, server_id).order_by(&Row::time, db::Order::Desc);
  co_return co_await db::select_one(db, filter);
}

// The newest rows of the range, turned back into ascending order; both scans run on the table's
// (server_id, time) index. `extra` is a fixed condition on $4, never request text.
template <class Row>
Read<std::vector<Row>> capped_history(const db::Db& db, const db::Params& params, std::string_view extra = {}) {
  // The inner query sorts newest first so that LIMIT cuts off the oldest rows: a range holding 50
  // rows more than kHistoryRowCap loses its 50 oldest. `extra` sits inside that query, so the cap
  // counts only rows that match it. Both range ends are included, and a `from` later than `to`
  // finds nothing.
  const std::string sql = fmt::format(
      "SELECT * FROM (SELECT * FROM {} WHERE server_id = $1 AND time >= $2 AND time <= $3{} "
      "ORDER BY time DESC LIMIT {}) AS newest ORDER BY time ASC",
      Row::kTable, extra, kHistoryRowCap);
  co_return co_await db::fetch_all<Row>(db, sql, params);
}

template <class Row>
Read<std::vector<Row>> range_history(const db::Db& db, Uuid server_id, Timestamp from, Timestamp to) {
  // capped_history takes the parameters by reference, so they are kept in this frame and the call
  // is awaited here. Returning its awaitable unawaited would leave it with a dangling reference.
  db::Params params(server_id, from, to);
  co_return co_await capped_history<Row>(db, params);
}

// Orders by hostname alone and returns every stored row of the server, so the row type needs a
// `hostname` member but no time.
template <class Row>
Read<std::vector<Row>> by_hostname(const db::Db& db, Uuid server_id) {
  db::Filter<Row> filter;
  filter.eq(&Row::server_id, server_id).order_by(&Row::hostname, db::Order::Asc);
  co_return co_await db::select_all(db, filter);
}

// CASE turns the severity into a rank, since plain text order would put 'info' before 'warning'.
// Other severities share rank 3 and are then sorted by their text: 'info', 'zeta', 'critical',
// 'alpha' come out as critical, info, alpha, zeta. Rows of equal severity have no fixed order
// among themselves.
constexpr std::string_view kInsights =
    "SELECT * FROM server_insights WHERE server_id = $1 ORDER BY CASE severity WHEN 'critical' THEN 0 "
    "WHEN 'warning' THEN 1 WHEN 'info' THEN 2 ELSE 3 END, severity";

}  // namespace

// This and the next four functions differ only in the row type, which selects the table to read.
Read<std::optional<entity::MysqlMetric>> get_latest_mysql_metric(const db::Db& db, Uuid server_id) {
  co_return co_await newest_row<entity::MysqlMetric>(db, server_id);
}
Read<std::optional<entity::PostgresMetric>> get_latest_postgres_metric(const db::Db& db, Uuid server_id) {
  co_return co_await newest_row<entity::PostgresMetric>(db, server_id);
}
Read<std::optional<entity::NginxMetric>> get_latest_nginx_metric(const db::Db& db, Uuid server_id) {
  co_return co_await newest_row<entity::NginxMetric>(db, server_id);
}
Read<std::optional<entity::RedisMetric>> get_latest_redis_metric(const db::Db& db, Uuid server_id) {
  co_return co_await newest_row<entity::RedisMetric>(db, server_id);
}
Read<std::optional<entity::PhpfpmMetric>> get_latest_phpfpm_metric(const db::Db& db, Uuid server_id) {
  co_return co_await newest_row<entity::PhpfpmMetric>(db, server_id);
}

// The range histories from here to the K3s one return stored rows without averaging, so a long
// range can reach the cap and then begins later than `from`.
Read<std::vector<entity::MysqlMetric>> get_mysql_metric_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                                Timestamp to) {
  co_return co_await range_history<entity::MysqlMetric>(db, server_id, from, to);
}
Read<std::vector<entity::PostgresMetric>> get_postgres_metric_history(const db::Db& db, Uuid server_id,
                                                                      Timestamp from, Timestamp to) {
  co_return co_await range_history<entity::PostgresMetric>(db, server_id, from, to);
}
Read<std::vector<entity::NginxMetric>> get_nginx_metric_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                                Timestamp to) {
  co_return co_await range_history<entity::NginxMetric>(db, server_id, from, to);
}
Read<std::vector<entity::RedisMetric>> get_redis_metric_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                                Timestamp to) {
  co_return co_await range_history<entity::RedisMetric>(db, server_id, from, to);
}
Read<std::vector<entity::PhpfpmMetric>> get_phpfpm_metric_history(const db::Db& db, Uuid server_id,
                                                                   Timestamp from, Timestamp to) {
  co_return co_await range_history<entity::PhpfpmMetric>(db, server_id, from, to);
}
Read<std::vector<entity::K3sMetric>> get_k3s_metric_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                            Timestamp to) {
  co_return co_await range_history<entity::K3sMetric>(db, server_id, from, to);
}

Read<std::vector<entity::DockerContainer>> get_docker_container_history(const db::Db& db, Uuid server_id,
                                                                        Timestamp from, Timestamp to,
                                                                        std::optional<std::string> container_id) {
  // The statement without `extra` uses exactly three parameters, and PostgreSQL rejects a surplus
  // one, so the id is added only on the path that mentions $4. Without an id, the rows of all the
  // server's containers share one cap, so a busy server's history reaches less far back than that
  // of a single container.
  db::Params params(server_id, from, to);
  if (!container_id) co_return co_await capped_history<entity::DockerContainer>(db, params);
  params.add(*container_id);
  co_return co_await capped_history<entity::DockerContainer>(db, params, " AND container_id = $4");
}

Read<std::vector<entity::ProxmoxVm>> get_proxmox_vm_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                            Timestamp to, std::optional<std::int64_t> vmid) {
  db::Params params(server_id, from, to);
  // Tests whether an id was given, not its value: a `vmid` of 0 still filters. As with containers,
  // the unfiltered form shares the cap among the server's machines.
  if (!vmid) co_return co_await capped_history<entity::ProxmoxVm>(db, params);
  params.add(*vmid);
  co_return co_await capped_history<entity::ProxmoxVm>(db, params, " AND vmid = $4");
}

Read<std::vector<entity::NginxHostname>> get_nginx_hostnames(const db::Db& db, Uuid server_id) {
  co_return co_await by_hostname<entity::NginxHostname>(db, server_id);
}

Read<std::vector<entity::SslCertificate>> list_ssl_certificates(const db::Db& db, Uuid server_id) {
  co_return co_await by_hostname<entity::SslCertificate>(db, server_id);
}

Read<std::vector<entity::ServerInsight>> list_server_insights(const db::Db& db, Uuid server_id) {
  db::Params params(server_id);
  co_return co_await db::fetch_all<entity::ServerInsight>(db, kInsights, params);
}

}  // namespace quorindale::monitoring
