#pragma once
// Readings of a rule on one server, the anomaly threshold and the operator test: pure functions
// over rows the engine has loaded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "alerting/notifier.hpp"
#include "entity/disk_metric.hpp"
#include "entity/k3s_metric.hpp"
#include "entity/metric.hpp"
#include "entity/network_metric.hpp"

namespace quorindale::alerting {

std::optional<float> swap_usage_percent(const entity::Metric* row);
std::optional<float> disk_usage_reading(const std::vector<entity::DiskMetric>& rows, const std::optional<std::string>& key);
std::optional<float> network_error_reading(const std::vector<entity::NetworkMetric>& rows,
                                           const std::optional<std::string>& key);
// The seven Kubernetes readings; none for any other metric type.
std::optional<float> k3s_reading(std::string_view metric_type, const entity::K3sMetric& row);
bool is_k3s_metric_type(std::string_view metric_type);

std::optional<double> read_baseline_mean(const std::optional<boost::json::value>& metadata);
std::optional<double> read_baseline_stddev(const std::optional<boost::json::value>& metadata);
std::optional<std::int64_t> read_baseline_sample_count(const std::optional<boost::json::value>& metadata);

struct RuleCondition {
  float value = 0;
  float threshold = 0;
  bool triggered = false;
  std::optional<AnomalyBaseline> baseline;
};

// The threshold to apply (the rule's own, or mean + sigma x stddev of a usable baseline) and the
// operator test.
RuleCondition test_rule(const entity::AlertRule& rule, float value, const std::optional<boost::json::value>* metadata,
                        std::int64_t anomaly_min_samples, float anomaly_default_sigma);
bool operator_holds(std::string_view op, float value, float threshold);

}  // namespace quorindale::alerting
