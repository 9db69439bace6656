#pragma once
// History of a server's system figures and disks over a window [from, to] (both ends included).
// Windows shorter than 25 hours return the stored rows; longer ones are averaged by the database
// into buckets of 1, 5 or 15 minutes, so the number of rows is bounded by the window, whatever the
// agents' reporting interval. Bucket starts are whole multiples of the width counted from midnight
// UTC; a bucketed row carries a fresh random id, the bucket start as `time` and the server's id.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/disk_metric.hpp"
#include "entity/metric.hpp"

namespace quorindale::db {

// The bucket width for a window: none (raw rows) below 90000 s, 1 minute below 608400 s, 5
// minutes below 2595600 s, 15 minutes from there on. The duration is `to - from` in whole seconds,
// truncated toward zero; a negative window takes the raw form (and finds nothing).
std::optional<std::chrono::minutes> history_bucket_width(Timestamp from, Timestamp to);

// By `time` (bucket start) ascending.
boost::asio::awaitable<Result<std::vector<entity::Metric>>> get_metrics_history(const Db& db, Uuid server_id,
                                                                               Timestamp from, Timestamp to);

// By `time`, then mount point (bucketed form). With a mount point, only that mount point's rows.
boost::asio::awaitable<Result<std::vector<entity::DiskMetric>>> get_disk_metrics_history(
    const Db& db, Uuid server_id, Timestamp from, Timestamp to, std::optional<std::string> mount_point);

}  // namespace quorindale::db
