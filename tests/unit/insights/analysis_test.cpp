// The insight decisions over hand-made series with hand-checked results: a filling disk, a memory
// leak, a stable server that raises nothing, too few samples, and the thresholds at their edges.
#include "insights/analysis.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace quorindale;
using namespace quorindale::insights;
using namespace std::chrono;

namespace {

const Timestamp kStart = sys_days(2026y / 3 / 10) + hours(12);
const RunClock kClock{kStart, kStart};

// `n` rows one minute apart ending at the run's start; `fill` sets each row's values (i from 0).
std::vector<entity::Metric> series(int n, const std::function<void(entity::Metric&, int)>& fill) {
  std::vector<entity::Metric> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[i].time = kStart - minutes(n - 1 - i);
    fill(out[i], i);
  }
  return out;
}

// A week spread evenly over `n` rows (the analysis places values by index, not by time).
std::vector<entity::Metric> week(int n, const std::function<void(entity::Metric&, int)>& fill) {
  std::vector<entity::Metric> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[i].time = kStart - seconds(604800) + seconds(604800) * i / (n - 1);
    fill(out[i], i);
  }
  return out;
}

std::vector<entity::DiskMetric> disk(const std::string& mount, const std::vector<std::optional<float>>& usage) {
  std::vector<entity::DiskMetric> out(usage.size());
  for (std::size_t i = 0; i < usage.size(); ++i) {
    out[i].mount_point = mount;
    out[i].time = kStart - minutes(static_cast<int>(usage.size() - i));
    out[i].usage_percent = usage[i];
  }
  return out;
}

const Decision* find(const std::vector<Decision>& ds, const std::string& type) {
  for (const auto& d : ds)
    if (d.insight_type == type) return &d;
  return nullptr;
}

// "write <severity> | <title> | <description>", "clear" or "none".
std::string outcome(const std::vector<Decision>& ds, const std::string& type) {
  const Decision* d = find(ds, type);
  if (!d) return "none";
  if (!d->finding) return "clear";
  return "write " + d->finding->severity + " | " + d->finding->title + " | " + d->finding->description;
}

std::string title(const std::vector<Decision>& ds, const std::string& type) {
  const Decision* d = find(ds, type);
  return d && d->finding ? d->finding->severity + " | " + d->finding->title : "clear or none";
}

}  // namespace

TEST(InsightAnalysis, TrendSlopePlacesValuesOverSevenDays) {
  EXPECT_DOUBLE_EQ(trend_slope_per_day({70, 84}), 2.0);
  EXPECT_DOUBLE_EQ(trend_slope_per_day({5, 5, 5}), 0.0);
  EXPECT_NEAR(trend_slope_per_day({0, 7, 14, 21}), 3.0, 1e-12);
}

TEST(InsightAnalysis, AFillingDiskIsPredictedAndFlatOrFullOnesAreCleared) {
  std::vector<std::optional<float>> filling;
  for (int i = 0; i <= 14; ++i) filling.push_back(70.0f + static_cast<float>(i));  // 70 -> 84: 2 points a day
  auto disks = disk("/var", filling);
  auto flat = disk("/srv", std::vector<std::optional<float>>(12, 40.0f));
  disks.insert(disks.end(), flat.begin(), flat.end());
  auto full = disk("/full", {90, 92, 94, 96, 98, 99, 99.5f, 99.9f, 100, 100});
  disks.insert(disks.end(), full.begin(), full.end());
  auto short_one = disk("/short", std::vector<std::optional<float>>(9, 50.0f));
  disks.insert(disks.end(), short_one.begin(), short_one.end());
  std::vector<std::optional<float>> sparse(12, 50.0f);
  sparse[0] = sparse[1] = sparse[2] = std::nullopt;  // 12 buckets, 9 values
  auto sparse_one = disk("/sparse", sparse);
  disks.insert(disks.end(), sparse_one.begin(), sparse_one.end());

  auto ds = decide_insights(series(30, [](auto&, int) {}), disks, kClock, 100);
  EXPECT_EQ(outcome(ds, "disk_full_prediction_/var"),
            "write warning | Disk /var filling up (~8 days left) | /var is at 84.0% and growing by 2.00%/day. "
            "Estimated full in 8 days.");
  EXPECT_EQ(outcome(ds, "disk_full_prediction_/srv"), "clear");
  EXPECT_EQ(outcome(ds, "disk_full_prediction_/full"), "clear");
  EXPECT_EQ(outcome(ds, "disk_full_prediction_/short"), "none");
  EXPECT_EQ(outcome(ds, "disk_full_prediction_/sparse"), "none");
  const Decision* var = find(ds, "disk_full_prediction_/var");
  EXPECT_EQ(var->finding->category, "system");
  EXPECT_FALSE(var->finding->metadata);
  EXPECT_EQ(var->finding->expires_at, kStart + hours(1));

  // The estimate's bands: below 7 days critical, exactly 7 warning, 35 info, 93 cleared.
  struct Band {
    float last;  // from 0 in 10 even steps: slope = last / 7 per day
    const char* expected;
  };
  for (const Band& b : {Band{70, "critical | Disk /d will be full in ~3 days"},
                        Band{100.0f * 7 / 14, "warning | Disk /d filling up (~7 days left)"},
                        Band{100.0f * 7 / 42, "info | Disk /d growing steadily"},
                        Band{7.0f, "clear or none"}}) {
    std::vector<std::optional<float>> v;
    for (int i = 0; i < 10; ++i) v.push_back(b.last * static_cast<float>(i) / 9);
    EXPECT_EQ(title(decide_insights(series(1, [](auto&, int) {}), disk("/d", v), kClock, 0), "disk_full_prediction_/d"),
              b.expected)
        << b.last;
  }
}

TEST(InsightAnalysis, AMemoryLeakIsFoundAndEqualWindowMeansBreakTheRise) {
  // 10 % to 98 % over the week: 88 points in 168 hours, 0.52 an hour.
  auto leak = week(2017, [](entity::Metric& m, int i) { m.memory_percent = 10.0f + 88.0f * i / 2016; });
  auto ds = decide_insights(leak, {}, kClock, 100);
  EXPECT_EQ(outcome(ds, "memory_leak_detected"),
            "write warning | Possible memory leak detected | Memory has been consistently increasing over 24h+ "
            "(+0.5%/hr). Currently at 98.0%.");

  // Four six-hour windows with means 50, 52, 52, 55: not rising, whatever the slope.
  const float means[] = {50, 52, 52, 55};
  auto windows = [&](seconds apart, const std::function<float(int)>& value) {
    std::vector<entity::Metric> rows(20);
    for (int i = 0; i < 20; ++i) {
      rows[i].time = kStart - hours(30) + apart * (i / 5);  // five rows per group, at one time
      rows[i].memory_percent = value(i / 5);
    }
    return rows;
  };
  const auto six_hours = seconds(21600);
  EXPECT_EQ(outcome(decide_insights(windows(six_hours + minutes(10), [&](int g) { return means[g]; }), {}, kClock, 100),
                    "memory_leak_detected"),
            "clear");
  // Steeply rising groups: a group that starts exactly six hours after the window's start stays in
  // that window (two windows: cleared); one second later it opens a new one (four: written).
  auto steep = [](int g) { return 10.0f + 30.0f * static_cast<float>(g); };
  EXPECT_EQ(outcome(decide_insights(windows(six_hours, steep), {}, kClock, 100), "memory_leak_detected"), "clear");
  EXPECT_EQ(title(decide_insights(windows(six_hours + seconds(1), steep), {}, kClock, 100), "memory_leak_detected"),
            "warning | Possible memory leak detected");
}

TEST(InsightAnalysis, AStableServerRaisesNothingAndWritesItsBaselines) {
  auto stable = series(200, [](entity::Metric& m, int) {
    m.cpu_percent = 20;
    m.memory_percent = 40;
    m.load_avg1 = 0.8f;
    m.swap_total = 1 << 30;
    m.swap_used = 0;
  });
  auto ds = decide_insights(stable, disk("/", std::vector<std::optional<float>>(20, 40.0f)), kClock, 100);
  for (const auto& d : ds) {
    if (d.insight_type.rfind("baseline_", 0) == 0) continue;
    EXPECT_FALSE(d.finding) << d.insight_type;
  }
  EXPECT_EQ(ds.size(), 11u);  // one disk, six system findings, four baselines
  const Decision* cpu = find(ds, "baseline_cpu");
  ASSERT_TRUE(cpu && cpu->finding);
  EXPECT_EQ(cpu->finding->severity, "info");
  EXPECT_EQ(cpu->finding->category, "anomaly_baseline");
  EXPECT_EQ(cpu->finding->title, "Baseline: mean=20.00, stddev=0.00");
  EXPECT_EQ(cpu->finding->description, "Anomaly detection baseline computed from 200 samples over 7 days.");
  EXPECT_EQ(boost::json::serialize(*cpu->finding->metadata), R"({"mean":2E1,"stddev":0E0,"sample_count":200})");
  EXPECT_EQ(find(ds, "baseline_swap")->finding->title, "Baseline: mean=0.00, stddev=0.00");
}

TEST(InsightAnalysis, TooFewSamplesClearWhatNeedsThem) {
  auto few = series(19, [](entity::Metric& m, int) {
    m.memory_percent = 99;
    m.load_avg1 = 9;
  });
  auto ds = decide_insights(few, {}, kClock, 100);
  EXPECT_EQ(outcome(ds, "memory_leak_detected"), "clear");
  EXPECT_EQ(outcome(ds, "load_anomaly"), "clear");
  EXPECT_EQ(outcome(ds, "baseline_memory"), "clear");
  // 99 CPU samples against a minimum of 100 clear that baseline while memory's 100 are written.
  auto baselines = series(100, [](entity::Metric& m, int i) {
    if (i > 0) m.cpu_percent = 10;
    m.memory_percent = static_cast<float>(i % 2 == 0 ? 30 : 50);
  });
  ds = decide_insights(baselines, {}, kClock, 100);
  EXPECT_EQ(outcome(ds, "baseline_cpu"), "clear");
  EXPECT_EQ(title(ds, "baseline_memory"), "info | Baseline: mean=40.00, stddev=10.00");
  // One sample is enough when the minimum is one.
  ds = decide_insights(series(1, [](entity::Metric& m, int) { m.cpu_percent = 42; }), {}, kClock, 1);
  EXPECT_EQ(boost::json::serialize(*find(ds, "baseline_cpu")->finding->metadata),
            R"({"mean":4.2E1,"stddev":0E0,"sample_count":1})");
}

TEST(InsightAnalysis, ThresholdsAtTheirEdges) {
  // CPU over the last two hours: mean 95 with 80 % of values above 80 is "high", not "critical".
  auto cpu95 = series(5, [](entity::Metric& m, int i) { m.cpu_percent = i == 0 ? 75.0f : 100.0f; });
  EXPECT_EQ(outcome(decide_insights(cpu95, {}, kClock, 100), "cpu_high"),
            "write warning | CPU high: 95% average over 2h | CPU has averaged 95% over the last 2 hours (currently "
            "100%). 80% of samples exceeded 80%.");
  // Mean 90 but only half of the values above 80.
  auto half = series(4, [](entity::Metric& m, int i) { m.cpu_percent = i % 2 ? 80.0f : 100.0f; });
  EXPECT_EQ(outcome(decide_insights(half, {}, kClock, 100), "cpu_high"), "clear");
  // Memory: 85.0 is not above 85; 85.1 is "elevated".
  auto mem = [](float v) { return series(4, [v](entity::Metric& m, int) { m.memory_percent = v; }); };
  EXPECT_EQ(outcome(decide_insights(mem(85.0f), {}, kClock, 100), "memory_high"), "clear");
  EXPECT_EQ(title(decide_insights(mem(85.1f), {}, kClock, 100), "memory_high"),
            "info | Memory elevated: 85% average over 2h");
  // Swap: 3 GiB of 4 GiB is 75 %, "info"; no total clears.
  auto swap = series(1, [](entity::Metric& m, int) {
    m.swap_total = 4ll << 30;
    m.swap_used = 3ll << 30;
  });
  EXPECT_EQ(outcome(decide_insights(swap, {}, kClock, 100), "swap_usage_high"),
            "write info | Swap usage at 75% | Using 3072 MB / 4096 MB swap. High swap usage indicates memory "
            "pressure \u2014 consider adding RAM or reducing workload.");
  EXPECT_EQ(outcome(decide_insights(series(1, [](auto&, int) {}), {}, kClock, 100), "swap_usage_high"), "clear");
  // CPU saturation: exactly 60 % of the last day's rows above 85 (85.0 itself not counted) is not enough.
  auto sat = series(10, [](entity::Metric& m, int i) { m.cpu_percent = i < 6 ? 90.0f : 85.0f; });
  EXPECT_EQ(outcome(decide_insights(sat, {}, kClock, 100), "cpu_saturation_pattern"), "clear");
  auto sat7 = series(10, [](entity::Metric& m, int i) { m.cpu_percent = i < 7 ? 90.0f : 10.0f; });
  EXPECT_EQ(title(decide_insights(sat7, {}, kClock, 100), "cpu_saturation_pattern"),
            "warning | Sustained CPU saturation detected");
}

TEST(InsightAnalysis, LoadAnomalyAgainstTheWeeksBaseline) {
  // 200 minutes; the last hour (61 rows, both ends included) at `recent`, the rest at `old_value`.
  auto load = [](float old_value, float recent) {
    return series(200, [=](entity::Metric& m, int i) { m.load_avg1 = i >= 139 ? recent : old_value; });
  };
  auto ds = decide_insights(load(1.0f, 5.0f), {}, kClock, 100);
  // Baseline over the whole series: (139 + 305) / 200 = 2.22; ratio 5 / 2.22 = 2.25.
  EXPECT_EQ(outcome(ds, "load_anomaly"),
            "write warning | Load average anomaly detected | Current 1h load average (5.00) is 2.3x higher than the "
            "7-day baseline (2.22). Investigate unusual activity.");
  // A baseline below 0.5 (here 0.47) clears, whatever the ratio.
  EXPECT_EQ(outcome(decide_insights(load(0.1f, 1.3f), {}, kClock, 100), "load_anomaly"), "clear");
  // No load value at all: the finding is neither written nor cleared.
  EXPECT_EQ(outcome(decide_insights(series(30, [](auto&, int) {}), {}, kClock, 100), "load_anomaly"), "none");
}
