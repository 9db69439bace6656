#pragma once
// A rule that the alerting engine evaluates.
// JSON form: written directly, every column as a key in column order; `operator` is the member
// `operator_` (C++ keyword). Floats are written in their shortest single-precision form, null when
// not finite. The text enumerations (metric_type, operator, severity) are kept as text unchecked.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct AlertRule {
  static constexpr std::string_view kTable = "alert_rules";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::optional<Uuid> organization_id;
  std::optional<Uuid> server_id;
  std::string name;
  std::string metric_type;
  // which instance (a mount point, ...) when the metric needs one
  std::optional<std::string> metric_key;
  std::string operator_;  // column "operator"
  float threshold{};  // real column
  std::int32_t duration_seconds{};
  std::optional<std::string> webhook_url;
  bool enabled{};
  bool use_anomaly_detection{};
  std::optional<float> anomaly_sigma;  // real column; the rule's own sigma
  std::string severity;
  std::int32_t re_notify_interval_seconds{};
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(AlertRule, (), (id, organization_id, server_id, name, metric_type, metric_key,
    operator_, threshold, duration_seconds, webhook_url, enabled, use_anomaly_detection,
    anomaly_sigma, severity, re_notify_interval_seconds, created_at))

}  // namespace quorindale::entity
