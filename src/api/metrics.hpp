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

// The X-API-Key header (name in any letter case, the first when there are several), or nothing
// when it is absent or holds a byte other than a tab or visible ASCII. Not trimmed.
std::optional<std::string> read_x_api_key_header(const http::Headers& headers);

boost::asio::awaitable<http::Response> ingest_metrics(http::Request& req, AppState& state);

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

// Stores one accepted report: the server-row update and the statements of add_report_metrics, in
// one round trip as one implicit transaction, so a failure leaves nothing of the report behind. A
// server deleted meanwhile matches no row in the update, and the metrics row's foreign key then
// fails the whole batch. `report` must stay alive until the returned task completes.
boost::asio::awaitable<Result<void>> store_report(const db::Db& db, Uuid server_id, const NormalizedMetrics& report,
                                                  Timestamp seen_at);

// The section rows written in place, one column per field of the same name.
entity::MysqlMetric mysql_metric_row(const Uuid& server_id, Timestamp time, const MysqlMetricsInput& in);
entity::PostgresMetric postgres_metric_row(const Uuid& server_id, Timestamp time, const PostgresMetricsInput& in);
entity::PhpfpmMetric phpfpm_metric_row(const Uuid& server_id, Timestamp time, const PhpFpmMetricsInput& in);
entity::RedisMetric redis_metric_row(const Uuid& server_id, Timestamp time, const RedisMetricsInput& in);
entity::Metric metric_row(const Uuid& server_id, const NormalizedMetrics& report);

}  // namespace quorindale::api
