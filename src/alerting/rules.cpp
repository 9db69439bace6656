/*
 * Turns stored metric rows into one number per rule and decides whether that number breaks the
 * rule. The reading functions return nothing when there is no data, which keeps "unknown" apart
 * from a reading of zero. The baseline readers pull the mean, deviation and sample count out of
 * JSON metadata for test_rule, which picks the threshold and hands the comparison to
 * operator_holds. No state is shared between calls.
 */
#include "alerting/rules.hpp"

#include <cmath>
#include <limits>

#include <boost/json/object.hpp>

namespace quorindale::alerting {

std::optional<float> swap_usage_percent(const entity::Metric* row) {
  if (!row || !row->swap_total || !row->swap_used) return std::nullopt;
  // A server with no swap reads as 0 percent, not as unknown, and the division below never sees a
  // zero total. With 512 used of 2048 the result is 25.
  if (*row->swap_total <= 0) return 0.0f;
  return static_cast<float>(*row->swap_used) / static_cast<float>(*row->swap_total) * 100.0f;
}

// With a key, the first row of that mount point answers, even if its own usage is empty. Without
// one, the fullest disk answers: 40, 70 and 55 give 70.
std::optional<float> disk_usage_reading(const std::vector<entity::DiskMetric>& rows, const std::optional<std::string>& key) {
  if (key) {
    for (const auto& r : rows) {
      if (r.mount_point == *key) return r.usage_percent;
    }
    return std::nullopt;
  }
  std::optional<float> best;
  for (const auto& r : rows) {
    if (!r.usage_percent || std::isnan(*r.usage_percent)) {
      if (r.usage_percent && !best) best = r.usage_percent;  // a NaN only when nothing else is there
      continue;
    }
    // Comparisons with NaN are false, so a NaN kept from an earlier row has to be replaced
    // explicitly by the first real number.
    if (!best || std::isnan(*best) || *r.usage_percent > *best) best = r.usage_percent;
  }
  return best;
}

// A missing counter counts as 0, but an unknown interface or an empty report gives no reading.
// Without a key the receive and transmit errors of the rows are summed.
std::optional<float> network_error_reading(const std::vector<entity::NetworkMetric>& rows,
                                           const std::optional<std::string>& key) {
  auto errors = [](const entity::NetworkMetric& r) {
    return static_cast<float>(r.rx_errors.value_or(0)) + static_cast<float>(r.tx_errors.value_or(0));
  };
  if (key) {
    for (const auto& r : rows) {
      if (r.interface == *key) return errors(r);
    }
    return std::nullopt;
  }
  if (rows.empty()) return std::nullopt;
  float sum = 0.0f;
  for (const auto& r : rows) sum += errors(r);
  return sum;
}

bool is_k3s_metric_type(std::string_view t) {
  return t == "k3s_pod_failed" || t == "k3s_pod_pending" || t == "k3s_pod_restarts" || t == "k3s_node_not_ready" ||
         t == "k3s_deployment_unavailable" || t == "k3s_cpu_pressure" || t == "k3s_memory_pressure";
}

std::optional<float> k3s_reading(std::string_view t, const entity::K3sMetric& k) {
  auto pressure = [](std::int64_t requested, std::int64_t allocatable) {
    // Avoids dividing by zero when no capacity is reported; otherwise 1500 requested of 2000
    // allocatable reads as 75.
    if (allocatable < 1) return 0.0f;
    return static_cast<float>(requested) / static_cast<float>(allocatable) * 100.0f;
  };
  if (t == "k3s_pod_failed") return static_cast<float>(k.pods_failed);
  if (t == "k3s_pod_pending") return static_cast<float>(k.pods_pending);
  if (t == "k3s_pod_restarts") return static_cast<float>(k.pod_restarts_total);
  if (t == "k3s_node_not_ready") return static_cast<float>(k.nodes_total - k.nodes_ready);
  if (t == "k3s_deployment_unavailable") return static_cast<float>(k.deployments_total - k.deployments_available);
  if (t == "k3s_cpu_pressure") return pressure(k.cpu_requests_millicores, k.cpu_allocatable_millicores);
  if (t == "k3s_memory_pressure") return pressure(k.memory_requests_bytes, k.memory_allocatable_bytes);
  return std::nullopt;
}

namespace {
// The returned pointer refers into `metadata`, so it is valid only while the caller's value lives
// and stays unchanged.
const boost::json::value* member(const std::optional<boost::json::value>& metadata, std::string_view key) {
  if (!metadata || !metadata->is_object()) return nullptr;
  return metadata->as_object().if_contains(key);
}
// Boost.JSON parses 5 as an integer and 5.0 as a double, so every numeric kind has to be accepted.
std::optional<double> number(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return std::nullopt;
}
}  // namespace

std::optional<double> read_baseline_mean(const std::optional<boost::json::value>& metadata) {
  return number(member(metadata, "mean"));
}
std::optional<double> read_baseline_stddev(const std::optional<boost::json::value>& metadata) {
  return number(member(metadata, "stddev"));
}
// Only integers count here: a double such as 50.0 gives nothing, and so does an unsigned value too
// large for the signed result.
std::optional<std::int64_t> read_baseline_sample_count(const std::optional<boost::json::value>& metadata) {
  const auto* v = member(metadata, "sample_count");
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

bool operator_holds(std::string_view op, float value, float threshold) {
  if (op == ">") return value > threshold;
  if (op == "<") return value < threshold;
  if (op == ">=") return value >= threshold;
  if (op == "<=") return value <= threshold;
  // The tolerance is absolute, about 0.00000012, so it absorbs rounding only for small values;
  // from 2 upwards only identical floats are equal.
  if (op == "==") return std::fabs(value - threshold) < std::numeric_limits<float>::epsilon();
  return false;
}

// `metadata` may be null or point to an empty optional; both leave the rule's own threshold in
// force.
RuleCondition test_rule(const entity::AlertRule& rule, float value, const std::optional<boost::json::value>* metadata,
                        std::int64_t anomaly_min_samples, float anomaly_default_sigma) {
  RuleCondition c;
  c.value = value;
  c.threshold = rule.threshold;
  if (rule.use_anomaly_detection && metadata && *metadata) {
    auto mean = read_baseline_mean(*metadata);
    float stddev = static_cast<float>(read_baseline_stddev(*metadata).value_or(0.0));
    std::int64_t samples = read_baseline_sample_count(*metadata).value_or(0);
    // A missing deviation was read as 0 and fails here, as does a NaN. With mean 40, deviation 5
    // and sigma 3 the threshold becomes 55, and `baseline` is filled only in this case.
    if (stddev > 0.0f && samples >= anomaly_min_samples) {
      float sigma = rule.anomaly_sigma.value_or(anomaly_default_sigma);
      float m = mean ? static_cast<float>(*mean) : 0.0f;
      c.threshold = m + sigma * stddev;
      c.baseline = AnomalyBaseline{m, stddev, c.threshold};
    }
  }
  c.triggered = operator_holds(rule.operator_, value, c.threshold);
  return c;
}

}  // namespace quorindale::alerting
