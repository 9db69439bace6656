#pragma once
// Stored metric rows as the JSON records of the API answers. Each writer appends one compact object
// straight to the answer's text from the row: every key always present (null for an absent value),
// in the record's fixed order. Used by the server detail and by the monitoring views' histories.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "entity/disk_metric.hpp"
#include "entity/metric.hpp"
#include "entity/network_metric.hpp"
#include "entity/postgres_metric.hpp"
#include "entity/process_metric.hpp"

namespace quorindale::api {

// Every column of `metrics` under its own name, except the load averages, which are written as
// "load_avg_1", "load_avg_5" and "load_avg_15".
void serialize_metric_point(const entity::Metric& row, json::Writer& out);
// Every column of `network_metrics`, in column order.
void serialize_network_metric(const entity::NetworkMetric& row, json::Writer& out);
// Every column of `process_metrics`, in column order.
void serialize_process_status(const entity::ProcessMetric& row, json::Writer& out);
// Every column of `disk_metrics`, in column order.
void serialize_disk_metric(const entity::DiskMetric& row, json::Writer& out);

// Inside an open object that already has a member: `,"processes":[...]`.
void serialize_processes_field(const std::vector<entity::ProcessMetric>& rows, json::Writer& out);

// The counters and time of one PostgreSQL report, without its id and server id; `time` is last.
struct PostgresMetricPoint {
  std::optional<std::int64_t> numbackends;
  std::optional<std::int64_t> max_connections;
  std::optional<std::int64_t> xact_commit;
  std::optional<std::int64_t> xact_rollback;
  std::optional<std::int64_t> blks_read;
  std::optional<std::int64_t> blks_hit;
  std::optional<std::int64_t> tup_returned;
  std::optional<std::int64_t> tup_fetched;
  std::optional<std::int64_t> tup_inserted;
  std::optional<std::int64_t> tup_updated;
  std::optional<std::int64_t> tup_deleted;
  std::optional<double> cache_hit_ratio;
  std::optional<std::int64_t> deadlocks;
  std::optional<std::int64_t> conflicts;
  std::optional<std::int64_t> temp_files;
  std::optional<std::int64_t> temp_bytes;
  std::optional<bool> is_replica;
  std::optional<std::int64_t> replay_lag_bytes;
  std::optional<double> replay_lag_seconds;
  std::optional<std::int64_t> database_size_bytes;
  std::optional<std::int64_t> uptime_seconds;
  Timestamp time;
};
BOOST_DESCRIBE_STRUCT(PostgresMetricPoint, (),
                      (numbackends, max_connections, xact_commit, xact_rollback, blks_read, blks_hit, tup_returned,
                       tup_fetched, tup_inserted, tup_updated, tup_deleted, cache_hit_ratio, deadlocks, conflicts,
                       temp_files, temp_bytes, is_replica, replay_lag_bytes, replay_lag_seconds, database_size_bytes,
                       uptime_seconds, time))

PostgresMetricPoint postgres_metric_point(const entity::PostgresMetric& row);
void serialize_postgres_metric_point(const PostgresMetricPoint& point, json::Writer& out);

}  // namespace quorindale::api
