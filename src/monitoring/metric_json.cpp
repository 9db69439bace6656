/*
 * Appends stored metric rows to a json::Writer as JSON objects. Metric rows are written key by
 * key, because their load average keys differ from the member names; the other rows go through the
 * generic json::detail::write_any. PostgreSQL rows are first copied into a PostgresMetricPoint,
 * which leaves out the ids. Everything is appended in call order, so the caller is responsible for
 * the text around each piece.
 */
#include "monitoring/metric_json.hpp"

#include <string_view>

namespace quorindale::api {

namespace {

// One member of an object being written: a comma unless it is the first, the key, the value.
template <class T>
void member(json::Writer& out, bool first, std::string_view key, const T& value) {
  // Exactly one member of an object, the first one written, may pass `first` as true; otherwise a
  // comma is missing or left over.
  if (!first) out.out += ',';
  out.string(key);
  out.out += ':';
  json::detail::write_any(out, value);
}

}  // namespace

void serialize_metric_point(const entity::Metric& row, json::Writer& out) {
  out.out += '{';
  member(out, true, "id", row.id);
  member(out, false, "time", row.time);
  member(out, false, "server_id", row.server_id);
  member(out, false, "cpu_percent", row.cpu_percent);
  // `load_avg1` becomes "load_avg_1"; the generic writer would use the member name and change the
  // key that readers of the answer see.
  member(out, false, "load_avg_1", row.load_avg1);
  member(out, false, "load_avg_5", row.load_avg5);
  member(out, false, "load_avg_15", row.load_avg15);
  member(out, false, "memory_total", row.memory_total);
  member(out, false, "memory_used", row.memory_used);
  member(out, false, "memory_percent", row.memory_percent);
  member(out, false, "swap_total", row.swap_total);
  member(out, false, "swap_used", row.swap_used);
  member(out, false, "processes_count", row.processes_count);
  member(out, false, "uptime_seconds", row.uptime_seconds);
  out.out += '}';
}

// These rows are described with their column names as members, so their generic form is the record.
void serialize_network_metric(const entity::NetworkMetric& row, json::Writer& out) {
  json::detail::write_any(out, row);
}

void serialize_process_status(const entity::ProcessMetric& row, json::Writer& out) {
  json::detail::write_any(out, row);
}

void serialize_disk_metric(const entity::DiskMetric& row, json::Writer& out) { json::detail::write_any(out, row); }

void serialize_processes_field(const std::vector<entity::ProcessMetric>& rows, json::Writer& out) {
  // Starts with a comma, so the enclosing object must already hold a member. Without rows the
  // field is still written, as an empty array.
  out.out += ",\"processes\":[";
  bool first = true;
  for (const auto& row : rows) {
    if (!first) out.out += ',';
    first = false;
    serialize_process_status(row, out);
  }
  out.out += ']';
}

PostgresMetricPoint postgres_metric_point(const entity::PostgresMetric& row) {
  // The values are matched to the members by position, not by name. Many neighbours share a type,
  // so swapping two of them would still compile and put figures under the wrong keys; keep this
  // list in the struct's declaration order.
  return PostgresMetricPoint{row.numbackends,  row.max_connections,  row.xact_commit,       row.xact_rollback,
                             row.blks_read,    row.blks_hit,         row.tup_returned,      row.tup_fetched,
                             row.tup_inserted, row.tup_updated,      row.tup_deleted,       row.cache_hit_ratio,
                             row.deadlocks,    row.conflicts,        row.temp_files,        row.temp_bytes,
                             row.is_replica,   row.replay_lag_bytes, row.replay_lag_seconds, row.database_size_bytes,
                             row.uptime_seconds, row.time};
}

void serialize_postgres_metric_point(const PostgresMetricPoint& point, json::Writer& out) {
  json::detail::write_any(out, point);
}

}  // namespace quorindale::api
