#pragma once
// The agent's metrics endpoint, POST /api/v1/metrics, and the storing of one report.
//
// The agent authenticates with its server's API key in the X-API-Key header; the key is looked up
// through the agent-key cache, so a known key costs no query. One report is stored in one
// transaction on one connection: the server row's update and every metric row and section are sent
// together in one pipelined round trip. Either the whole report is stored or none of it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "api/metrics_payload.hpp"
#include "app_state.hpp"
#include "core/result.hpp"
#include "db/pool.hpp"
#include "entity/metric.hpp"
#include "entity/mysql_metric.hpp"
#include "entity/phpfpm_metric.hpp"
#include "entity/postgres_metric.hpp"
#include "entity/redis_metric.hpp"
#include "http/message.hpp"

namespace quorindale::db {
struct Batch;
}

namespace quorindale::api {

// The largest report body read.
inline constexpr std::size_t kMetricsBodyLimit = 1'048'576;

boost::asio::awaitable<http::Response> ingest_metrics(http::Request& req, AppState& state);

// The report body as the connection reads it: the key header is checked first (no body byte is read
// without it), then at most kMetricsBodyLimit bytes; the failures in the endpoint's own texts.
const http::BodyRule& metrics_body_rule();

// The server that owns the key: from the cache, else from the database (then cached). No server
// has the key: nothing, and nothing is cached.
boost::asio::awaitable<Result<std::shared_ptr<const entity::Server>>> lookup_agent_server(AgentKeyCache& cache,
                                                                                           db::Db db,
                                                                                           std::string api_key);

// The statement that keeps the server row current: OS identity and agent version from the report,
// its interface addresses (loopback left out), its detected services (NULL when it has none), and
// `last_seen` = `seen_at`. The report's host name never renames the server.
void add_server_update(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report, Timestamp seen_at);

// Every statement that stores the report's rows: the metrics row, disks, networks, the known
// plugin sections and the watched processes, all stamped with the report's time.
void add_report_metrics(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report);

// What became of the two parts of a stored report.
struct ReportStored {
  Result<void> server;  // the server-row update; "None of the records are updated": no such server
  Result<void> rows;    // every row of the report, all or nothing
};

// Stores one accepted report in one round trip as two implicit transactions: the server-row
// update, committed on its own so that `last_seen` and the inventory move even when a row of the
// report is refused, then the statements of add_report_metrics, which take effect together or not
// at all. A server deleted meanwhile matches no row in the update, and the metrics row's foreign
// key then fails the rows as well. `report` must stay alive until the returned task completes.
boost::asio::awaitable<ReportStored> store_report(const db::Db& db, Uuid server_id, const NormalizedMetrics& report,
                                                  Timestamp seen_at);

// The section rows written in place, one column per field of the same name.
entity::MysqlMetric mysql_metric_row(const Uuid& server_id, Timestamp time, const MysqlMetricsInput& in);
entity::PostgresMetric postgres_metric_row(const Uuid& server_id, Timestamp time, const PostgresMetricsInput& in);
entity::PhpfpmMetric phpfpm_metric_row(const Uuid& server_id, Timestamp time, const PhpFpmMetricsInput& in);
entity::RedisMetric redis_metric_row(const Uuid& server_id, Timestamp time, const RedisMetricsInput& in);
entity::Metric metric_row(const Uuid& server_id, const NormalizedMetrics& report);

}  // namespace quorindale::api
