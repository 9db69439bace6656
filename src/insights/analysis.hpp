#pragma once
// The insight analysis of one server: from its last seven days of one-minute buckets it decides,
// for every kind of finding, whether the finding holds (written, with an expiry one hour after the
// run's start), no longer holds (cleared) or cannot be judged (left alone). Deciding is a pure
// function of the two series and the clock readings; `analyze_server_insights` loads the series,
// decides and applies the decisions in order, stopping at the first database error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"
#include "entity/disk_metric.hpp"
#include "entity/metric.hpp"
#include "entity/server.hpp"
#include "insights/queries.hpp"

namespace quorindale::insights {

// One decision of a run: write `finding`, or clear the server's row of `insight_type`.
struct Decision {
  std::string insight_type;
  std::optional<db::InsightFinding> finding;  // none: clear
};

// The clock readings of one run: `start` fixes the windows and the expiry; the load anomaly takes
// its one-hour boundary from a later reading.
struct RunClock {
  Timestamp start;
  Timestamp load_now;
};

// Trend slope per day of values placed evenly over seven days (x from 0 to 7); 0 when the
// points do not spread.
double trend_slope_per_day(const std::vector<double>& values);

// Every decision of one run over non-empty `metrics` (by time) and `disks` (by time, then mount
// point), in the order they are applied: disk predictions, memory leak, CPU saturation, load
// anomaly, high CPU, high memory, swap, the four baselines.
std::vector<Decision> decide_insights(const std::vector<entity::Metric>& metrics,
                                      const std::vector<entity::DiskMetric>& disks, const RunClock& clock,
                                      std::uint64_t min_samples);

// Loads the server's series of the last seven days and writes or clears its findings. No metric
// in that week: nothing is read further, written or cleared. The first database error ends the
// run; what was written before it stays.
boost::asio::awaitable<Result<void>> analyze_server_insights(const db::Db& db, const entity::Server& server,
                                                             std::uint64_t min_samples);

}  // namespace quorindale::insights
