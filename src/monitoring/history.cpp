/*
 * Builds and runs the SQL that reads a server's metrics and disk history over a time window. The
 * length of the window alone decides the form: history_bucket_width gives either no width, for the
 * stored rows, or a width that is formatted into kBucket, whose text then goes into the bucketed
 * statement. Ids, times and the mount point travel as bound parameters; only fixed text and the
 * width are formatted in.
 */
#include "monitoring/history.hpp"

#include <string_view>

#include <fmt/format.h>

namespace quorindale::db {

namespace asio = boost::asio;

namespace {

// date_bin from a midnight-UTC origin gives bucket starts at whole multiples of the width in the
// day. The same expression is the output `time` and the grouping (by position).
constexpr std::string_view kBucket = "date_bin(INTERVAL '{} minutes', time, TIMESTAMPTZ '2000-01-01 00:00:00+00')";

constexpr std::string_view kMetricsRaw =
    "SELECT * FROM metrics WHERE server_id = $1 AND time >= $2 AND time <= $3 ORDER BY time ASC";
// Grouping is by position because PostgreSQL would take the name `time` in GROUP BY as the table's
// column, giving one group per stored time. The window filters stored rows, not bucket starts, so
// the first bucket may begin before `from`: with 5 minutes and a `from` of 10:07, a row of 10:08
// lands in 10:05. AVG skips nulls.
constexpr std::string_view kMetricsBucketed =
    "SELECT gen_random_uuid() AS id, {} AS time, $1::uuid AS server_id, "
    "AVG(cpu_percent)::real AS cpu_percent, AVG(load_avg1)::real AS load_avg1, AVG(load_avg5)::real AS load_avg5, "
    "AVG(load_avg15)::real AS load_avg15, AVG(memory_total)::bigint AS memory_total, "
    "AVG(memory_used)::bigint AS memory_used, AVG(memory_percent)::real AS memory_percent, "
    "AVG(swap_total)::bigint AS swap_total, AVG(swap_used)::bigint AS swap_used, "
    "AVG(processes_count)::int AS processes_count, MAX(uptime_seconds)::bigint AS uptime_seconds "
    "FROM metrics WHERE server_id = $1 AND time >= $2 AND time <= $3 GROUP BY 2 ORDER BY 2";

constexpr std::string_view kDisksRaw =
    "SELECT * FROM disk_metrics WHERE server_id = $1 AND time >= $2 AND time <= $3{} ORDER BY time ASC";
// The first placeholder takes the bucket, the second the optional mount condition. Grouping by
// mount point as well keeps file systems apart; the read and write counters keep the bucket's
// largest value instead of an average.
constexpr std::string_view kDisksBucketed =
    "SELECT gen_random_uuid() AS id, {} AS time, $1::uuid AS server_id, mount_point, "
    "MAX(device) AS device, MAX(fs_type) AS fs_type, AVG(total)::bigint AS total, AVG(used)::bigint AS used, "
    "AVG(available)::bigint AS available, AVG(usage_percent)::real AS usage_percent, "
    "MAX(read_bytes)::bigint AS read_bytes, MAX(write_bytes)::bigint AS write_bytes, "
    "MAX(read_ops)::bigint AS read_ops, MAX(write_ops)::bigint AS write_ops "
    "FROM disk_metrics WHERE server_id = $1 AND time >= $2 AND time <= $3{} GROUP BY 2, mount_point "
    "ORDER BY 2, mount_point";

constexpr std::string_view kMountPoint = " AND mount_point = $4";

}  // namespace

std::optional<std::chrono::minutes> history_bucket_width(Timestamp from, Timestamp to) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  // The limits are 25 hours, 7 days and 1 hour, and 30 days and 1 hour. A window of 89999.9 s
  // truncates to 89999 and stays raw, while 90000 s gets 1-minute buckets.
  if (seconds < 90000) return std::nullopt;
  if (seconds < 608400) return std::chrono::minutes(1);
  if (seconds < 2595600) return std::chrono::minutes(5);
  return std::chrono::minutes(15);
}

asio::awaitable<Result<std::vector<entity::Metric>>> get_metrics_history(const Db& db, Uuid server_id, Timestamp from,
                                                                        Timestamp to) {
  Params params(server_id, from, to);
  auto width = history_bucket_width(from, to);
  if (!width) co_return co_await fetch_all<entity::Metric>(db, kMetricsRaw, params);
  const std::string sql =
      fmt::format(fmt::runtime(kMetricsBucketed), fmt::format(fmt::runtime(kBucket), width->count()));
  co_return co_await fetch_all<entity::Metric>(db, sql, params);
}

asio::awaitable<Result<std::vector<entity::DiskMetric>>> get_disk_metrics_history(
    const Db& db, Uuid server_id, Timestamp from, Timestamp to, std::optional<std::string> mount_point) {
  Params params(server_id, from, to);
  // Must be added fourth, since kMountPoint refers to it as $4; the condition and the value are
  // present or absent together.
  if (mount_point) params.add(*mount_point);
  const std::string_view mount_condition = mount_point ? kMountPoint : std::string_view();
  auto width = history_bucket_width(from, to);
  std::string sql;
  if (!width) {
    sql = fmt::format(fmt::runtime(kDisksRaw), mount_condition);
  } else {
    sql = fmt::format(fmt::runtime(kDisksBucketed), fmt::format(fmt::runtime(kBucket), width->count()),
                      mount_condition);
  }
  co_return co_await fetch_all<entity::DiskMetric>(db, sql, params);
}

}  // namespace quorindale::db
