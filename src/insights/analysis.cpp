/*
 * Judges a week of one server's metrics and stores the results as insights.
 * analyze_server_insights loads the metric and disk series, passes them to decide_insights, and
 * then applies the returned decisions one by one. The checks do no I/O: through a shared Builder
 * they append a decision that either carries a finding to write or names a type whose insight is
 * to be deleted. Where a check appends nothing, the stored insight is left as it is. Checks take
 * the last row as the newest, so both series must be ordered oldest first.
 */
#include "insights/analysis.hpp"

#include <cmath>
#include <map>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "monitoring/history.hpp"

namespace quorindale::insights {

namespace asio = boost::asio;
using entity::DiskMetric;
using entity::Metric;
using namespace std::chrono;

namespace {

constexpr seconds kWeek{604800};
constexpr seconds kDay{86400};
constexpr seconds kTwoHours{7200};
constexpr seconds kHour{3600};
constexpr seconds kLeakWindow{21600};

constexpr const char* kSystem = "system";
constexpr const char* kBaselineCategory = "anomaly_baseline";

// The vector must not be empty, or this divides zero by zero; callers rule that out first.
double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// The present values of one optional field, in series order, widened to double.
template <class Row, class F>
std::vector<double> present(const std::vector<const Row*>& rows, F get) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const Row* r : rows) {
    // Rows without a value are skipped, so the result can be shorter than the input or empty.
    // Callers therefore check its size again before using back() or a mean.
    if (auto v = get(*r)) out.push_back(static_cast<double>(*v));
  }
  return out;
}

// The boundary itself is included. The result points into metrics, which must outlive it and must
// not be resized meanwhile.
std::vector<const Metric*> since(const std::vector<Metric>& metrics, Timestamp boundary) {
  std::vector<const Metric*> out;
  for (const auto& m : metrics) {
    if (m.time >= boundary) out.push_back(&m);
  }
  return out;
}

std::vector<const Metric*> all_of(const std::vector<Metric>& metrics) { return since(metrics, Timestamp::min()); }

// Collects the decisions of one run. All findings written through it share one expiry time, and
// out is borrowed from the caller.
struct Builder {
  Timestamp expires_at;
  std::vector<Decision>* out;

  void write(std::string type, std::string severity, std::string title, std::string description,
             const char* category = kSystem, std::optional<boost::json::value> metadata = std::nullopt) {
    // The type is copied here because the Decision below needs it too; only there is it moved.
    db::InsightFinding f{type,        std::move(severity), std::move(title), std::move(description),
                         category,    std::move(metadata), expires_at};
    out->push_back(Decision{std::move(type), std::move(f)});
  }
  // A decision without a finding makes analyze_server_insights delete the stored insight of this
  // type.
  void clear(std::string type) { out->push_back(Decision{std::move(type), std::nullopt}); }
};

// Each mount point is judged alone, under an insight type that ends in its name. A mount with
// fewer than 10 usage values gets no decision, neither a finding nor a clear.
void predict_disk_full(const std::vector<DiskMetric>& disks, Builder& b) {
  std::map<std::string, std::vector<const DiskMetric*>> by_mount;
  for (const auto& d : disks) by_mount[d.mount_point].push_back(&d);
  for (const auto& [mount, rows] : by_mount) {
    if (rows.size() < 10) continue;
    auto usage = present(rows, [](const DiskMetric& d) { return d.usage_percent; });
    if (usage.size() < 10) continue;
    const double current = usage.back();
    const double slope = trend_slope_per_day(usage);
    std::string type = "disk_full_prediction_" + mount;
    // A flat or falling trend has no date of filling up, and this also keeps the division below
    // from a zero or negative slope. A disk already at 100% has nothing left to predict.
    if (slope <= 0 || current >= 100.0) {
      b.clear(std::move(type));
      continue;
    }
    // At 70% and growing by 2% a day, (100 - 70) / 2 gives 15 days, a warning. From 90 days on,
    // the insight is cleared instead.
    const double days = (100.0 - current) / slope;
    std::string severity;
    std::string title;
    if (days < 7.0) {
      severity = "critical";
      title = fmt::format("Disk {} will be full in ~{:.0f} days", mount, days);
    } else if (days < 30.0) {
      severity = "warning";
      title = fmt::format("Disk {} filling up (~{:.0f} days left)", mount, days);
    } else if (days < 90.0) {
      severity = "info";
      title = fmt::format("Disk {} growing steadily", mount);
    } else {
      b.clear(std::move(type));
      continue;
    }
    b.write(std::move(type), std::move(severity), std::move(title),
            fmt::format("{} is at {:.1f}% and growing by {:.2f}%/day. Estimated full in {:.0f} days.", mount, current,
                        slope, days));
  }
}

// Reports a leak only if two signs agree: the last three window means each exceed the one before,
// and the fitted slope over all values is steep enough.
void detect_memory_leak(const std::vector<Metric>& metrics, Builder& b) {
  const std::string type = "memory_leak_detected";
  if (metrics.size() < 20) return b.clear(type);
  // Windows of at most six hours, each opened by the first row past the current one's end.
  std::vector<std::vector<double>> windows;
  std::vector<double> current;
  Timestamp window_start = metrics.front().time;
  for (const auto& m : metrics) {
    // A row exactly six hours after the start still belongs to the window. The next window starts
    // at the row's own time, so a gap in the data shifts the later windows.
    if (m.time - window_start > kLeakWindow) {
      if (!current.empty()) windows.push_back(std::move(current));
      // Brings the moved-from vector back to a known empty state. A window without any memory
      // value is not stored, so its neighbours are compared directly.
      current.clear();
      window_start = m.time;
    }
    if (m.memory_percent) current.push_back(*m.memory_percent);
  }
  if (!current.empty()) windows.push_back(std::move(current));
  // The three comparisons below need four windows. With fewer, i - 1 would wrap around below zero.
  if (windows.size() < 4) return b.clear(type);

  bool rising = true;
  for (std::size_t i = windows.size() - 3; i < windows.size(); ++i) {
    // Written as a negated "greater than", so equal means count as not rising.
    if (!(mean_of(windows[i]) > mean_of(windows[i - 1]))) rising = false;
  }
  auto memory = present(all_of(metrics), [](const Metric& m) { return m.memory_percent; });
  // The limit of 0.5 per hour equals 12 percentage points per day, and the slope has to exceed it.
  // Four non-empty windows guarantee that memory.back() exists below.
  const double slope_per_hour = trend_slope_per_day(memory) / 24.0;
  if (!rising || !(slope_per_hour > 0.5)) return b.clear(type);
  b.write(type, "warning", "Possible memory leak detected",
          fmt::format("Memory has been consistently increasing over 24h+ ({:+.1f}%/hr). Currently at {:.1f}%.",
                      slope_per_hour, memory.back()));
}

void detect_cpu_saturation(const std::vector<Metric>& metrics, Timestamp since_24h, Builder& b) {
  const std::string type = "cpu_saturation_pattern";
  auto rows = since(metrics, since_24h);
  if (rows.size() < 10) return b.clear(type);
  std::size_t saturated = 0;
  for (const Metric* m : rows) {
    if (m->cpu_percent && static_cast<double>(*m->cpu_percent) > 85.0) ++saturated;
  }
  // Rows without a CPU value stay in the denominator and so count as not saturated. Of 10 rows, 6
  // saturated ones give 0.6 and clear the insight, while 7 report it.
  const double share = static_cast<double>(saturated) / static_cast<double>(rows.size());
  if (!(share > 0.6)) return b.clear(type);
  b.write(type, "warning", "Sustained CPU saturation detected",
          fmt::format("{:.0f}% of samples in the last 24h had CPU > 85%. Consider scaling up or optimizing workload.",
                      share * 100.0));
}

void detect_load_anomaly(const std::vector<Metric>& metrics, Timestamp load_now, Builder& b) {
  const std::string type = "load_anomaly";
  if (metrics.size() < 20) return b.clear(type);
  auto load = [](const Metric& m) { return m.load_avg1; };
  auto week = present(all_of(metrics), load);
  if (week.empty()) return;  // nothing to judge: an older finding is left to expire
  const double baseline = mean_of(week);
  // Counts back from load_now, which is read after the queries, not from the start of the run.
  auto last_hour = present(since(metrics, load_now - kHour), load);
  // A baseline under 0.5 is not judged: on a nearly idle machine a rise from 0.1 to 0.3 would
  // already be threefold. It also rules out dividing by zero.
  if (last_hour.empty() || baseline < 0.5) return b.clear(type);
  const double current = mean_of(last_hour);
  // A last hour averaging 3.6 against a baseline of 1.5 gives 2.4 and is reported; exactly 2.0 is
  // not.
  const double ratio = current / baseline;
  if (!(ratio > 2.0)) return b.clear(type);
  b.write(type, "warning", "Load average anomaly detected",
          fmt::format("Current 1h load average ({:.2f}) is {:.1f}x higher than the 7-day baseline ({:.2f}). "
                      "Investigate unusual activity.",
                      current, ratio, baseline));
}

// Severity and title word by the mean: above 95 critical, above 90 warning, else info.
std::pair<const char*, const char*> level_of(double mean) {
  if (mean > 95.0) return {"critical", "critical"};
  if (mean > 90.0) return {"warning", "high"};
  return {"info", "elevated"};
}

void check_cpu_high(const std::vector<const Metric*>& recent, Builder& b) {
  const std::string type = "cpu_high";
  if (recent.size() < 4) return b.clear(type);
  auto cpu = present(recent, [](const Metric& m) { return m.cpu_percent; });
  if (cpu.empty()) return b.clear(type);
  const double mean = mean_of(cpu);
  std::size_t above = 0;
  for (double v : cpu) above += v > 80.0 ? 1 : 0;
  const double share = static_cast<double>(above) / static_cast<double>(cpu.size());
  // Both conditions must hold, so a few extreme samples are not enough: 100, 100, 70 and 70
  // average 85, but only half of them exceed 80, which clears the insight. Here the share is taken
  // over the values present, not over all rows.
  if (!(mean > 80.0 && share > 0.5)) return b.clear(type);
  auto [severity, word] = level_of(mean);
  b.write(type, severity, fmt::format("CPU {}: {:.0f}% average over 2h", word, mean),
          fmt::format("CPU has averaged {:.0f}% over the last 2 hours (currently {:.0f}%). {:.0f}% of samples "
                      "exceeded 80%.",
                      mean, cpu.back(), share * 100.0));
}

void check_memory_high(const std::vector<const Metric*>& recent, Builder& b) {
  const std::string type = "memory_high";
  if (recent.size() < 4) return b.clear(type);
  auto memory = present(recent, [](const Metric& m) { return m.memory_percent; });
  if (memory.empty()) return b.clear(type);
  const double mean = mean_of(memory);
  // The mean alone decides here. Since it is above 85, level_of yields "info" only for means up to
  // 90.
  if (!(mean > 85.0)) return b.clear(type);
  auto [severity, word] = level_of(mean);
  b.write(type, severity, fmt::format("Memory {}: {:.0f}% average over 2h", word, mean),
          fmt::format("Memory has averaged {:.0f}% over the last 2 hours (currently {:.0f}%). Consider investigating "
                      "high-memory processes.",
                      mean, memory.back()));
}

// Looks at the newest row alone, with no averaging. A missing total counts as 0 and clears the
// insight, as does a machine without swap. Using 3 of 4 GB gives 75%, an info; above 80% it
// becomes a warning.
void check_swap_usage(const std::vector<const Metric*>& recent, Builder& b) {
  const std::string type = "swap_usage_high";
  if (recent.empty()) return b.clear(type);
  const Metric& newest = *recent.back();
  const double total = static_cast<double>(newest.swap_total.value_or(0));
  const double used = static_cast<double>(newest.swap_used.value_or(0));
  if (total <= 0) return b.clear(type);
  const double percent = used / total * 100.0;
  if (!(percent > 50.0)) return b.clear(type);
  b.write(type, percent > 80.0 ? "warning" : "info", fmt::format("Swap usage at {:.0f}%", percent),
          fmt::format("Using {:.0f} MB / {:.0f} MB swap. High swap usage indicates memory pressure \u2014 consider "
                      "adding RAM or reducing workload.",
                      used / 1024 / 1024, total / 1024 / 1024));
}

// JSON has no notation for NaN or infinity, so such results are stored as null.
boost::json::value finite_or_null(double v) { return std::isfinite(v) ? boost::json::value(v) : nullptr; }

// Writes mean and standard deviation of four measures as findings of their own category. They are
// reference values rather than problems, so they are written whenever there are enough samples,
// whatever the numbers are.
void compute_anomaly_baselines(const std::vector<Metric>& metrics, std::uint64_t min_samples, Builder& b) {
  using Sample = std::optional<double> (*)(const Metric&);
  static constexpr std::pair<const char*, Sample> kBaselines[] = {
      {"baseline_cpu", [](const Metric& m) -> std::optional<double> { return m.cpu_percent; }},
      {"baseline_memory", [](const Metric& m) -> std::optional<double> { return m.memory_percent; }},
      {"baseline_load", [](const Metric& m) -> std::optional<double> { return m.load_avg1; }},
      {"baseline_swap",
       [](const Metric& m) -> std::optional<double> {
         // A row lacking either swap field is no sample, but a machine without swap counts as 0%
         // used, so it still gets a baseline.
         if (!m.swap_total || !m.swap_used) return std::nullopt;
         if (*m.swap_total <= 0) return 0.0;
         return static_cast<double>(*m.swap_used) / static_cast<double>(*m.swap_total) * 100.0;
       }},
  };
  const auto rows = all_of(metrics);
  for (const auto& [type, sample] : kBaselines) {
    auto values = present(rows, sample);
    const std::uint64_t n = values.size();
    if (n < min_samples) {
      b.clear(type);
      continue;
    }
    // With min_samples at 0 an empty series gets this far; it is then written with mean 0 and
    // sample count 0.
    const double mean = n == 0 ? 0.0 : mean_of(values);
    double stddev = 0.0;
    if (n >= 2) {
      double squares = 0;
      for (double v : values) squares += (v - mean) * (v - mean);
      // Divides by n, not n - 1: the values 2 and 4 have mean 3 and a sum of squares of 2, which
      // gives a deviation of 1. A single value keeps 0.
      stddev = std::sqrt(squares / static_cast<double>(n));
    }
    boost::json::object metadata;
    metadata["mean"] = finite_or_null(mean);
    metadata["stddev"] = finite_or_null(stddev);
    metadata["sample_count"] = n;
    b.write(type, "info", fmt::format("Baseline: mean={:.2f}, stddev={:.2f}", mean, stddev),
            fmt::format("Anomaly detection baseline computed from {} samples over 7 days.", n), kBaselineCategory,
            boost::json::value(std::move(metadata)));
  }
}

}  // namespace

// Fits a least-squares line and returns its slope. The values are placed evenly from day 0 to day
// 7 by their index, without looking at timestamps, so the result is per day for a series that
// spans a week. For 10, 20, 30 the positions are 0, 3.5 and 7, and the slope is 210 / 73.5, about
// 2.86.
double trend_slope_per_day(const std::vector<double>& values) {
  const std::size_t n = values.size();
  // A single value would make n - 1 zero in the division below.
  if (n < 2) return 0.0;
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = 7.0 * static_cast<double>(i) / static_cast<double>(n - 1);
    sx += x;
    sy += values[i];
    sxy += x * values[i];
    sxx += x * x;
  }
  const double dn = static_cast<double>(n);
  const double den = dn * sxx - sx * sx;
  if (std::abs(den) < 1e-10) return 0.0;
  return (dn * sxy - sx * sy) / den;
}

// Takes its times from clock and reads no clock itself, so the same input gives the same
// decisions. They come back in the order of the calls below.
std::vector<Decision> decide_insights(const std::vector<Metric>& metrics, const std::vector<DiskMetric>& disks,
                                      const RunClock& clock, std::uint64_t min_samples) {
  std::vector<Decision> out;
  // Findings expire one hour after the start of the run.
  Builder b{clock.start + kHour, &out};
  predict_disk_full(disks, b);
  detect_memory_leak(metrics, b);
  detect_cpu_saturation(metrics, clock.start - kDay, b);
  detect_load_anomaly(metrics, clock.load_now, b);
  // The last two hours are cut out once for the three checks that use them. The pointers refer to
  // metrics, which outlives them here.
  const auto recent = since(metrics, clock.start - kTwoHours);
  check_cpu_high(recent, b);
  check_memory_high(recent, b);
  check_swap_usage(recent, b);
  compute_anomaly_baselines(metrics, min_samples, b);
  return out;
}

asio::awaitable<Result<void>> analyze_server_insights(const db::Db& db, const entity::Server& server,
                                                      std::uint64_t min_samples) {
  const Timestamp start = now_utc();
  const Timestamp from = start - kWeek;
  // The database averages the week into one-minute buckets: one server's week is at most 10080
  // rows, and the engine holds at most five such series at a time.
  auto metrics = co_await db::get_metrics_history(db, server.id, from, start);
  if (!metrics) co_return fail(metrics.error());
  // With no metrics for the week the run succeeds without touching stored insights, and the disks
  // are not queried.
  if (metrics->empty()) co_return Result<void>{};
  auto disks = co_await db::get_disk_metrics_history(db, server.id, from, start, std::nullopt);
  if (!disks) co_return fail(disks.error());

  // The second time is taken only now, after both queries, and serves the load check alone.
  const RunClock clock{start, now_utc()};
  auto decisions = decide_insights(*metrics, *disks, clock, min_samples);
  // Applied one after another. The first failure ends the run, and this function does not undo the
  // decisions applied before it.
  for (auto& d : decisions) {
    if (d.finding) {
      auto written = co_await db::upsert_server_insight(db, server.id, std::move(*d.finding));
      if (!written) co_return fail(written.error());
    } else {
      auto cleared = co_await db::delete_server_insights_by_type(db, server.id, std::move(d.insight_type));
      if (!cleared) co_return fail(cleared.error());
    }
  }
  co_return Result<void>{};
}

}  // namespace quorindale::insights
