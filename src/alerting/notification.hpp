#pragma once
// The notification record that every channel receives, its wording, and the error of a send.
// Senders read only this record: every channel words the same event the same way.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "entity/alert_rule.hpp"

namespace quorindale::alerting {

inline constexpr std::string_view kNotifierLogTarget = "quorindale_server::alerting::notifier";

struct AlertNotification {
  std::string rule_name;
  std::string server_name;
  std::string metric_type;  // also the event kind: "process", "reboot", "website_down"
  std::optional<std::string> metric_key;
  std::string operator_;
  float value = 0;
  float threshold = 0;
  std::string severity;
  bool resolved = false;
  std::optional<std::string> error;
  Uuid rule_id;
  Uuid server_id;
  Timestamp timestamp;
  std::optional<float> baseline_mean;
  std::optional<float> baseline_stddev;
  std::optional<float> anomaly_threshold;
};

AlertNotification new_alert_notification(const entity::AlertRule& rule, const Uuid& server_id,
                                         std::string_view server_name, float value, bool resolved);

// The fixed notification of the channel test.
AlertNotification test_notification();

std::string format_notification_title(const AlertNotification& n);
std::string format_notification_message(const AlertNotification& n);
std::string format_value_text(const AlertNotification& n);
std::string format_metric_label(const AlertNotification& n);
std::string format_threshold_text(const AlertNotification& n);

// Number forms of the texts.
std::string shortest(float v);                  // 90, 85.5, NaN, inf
std::string fixed(float v, int decimals);       // exact value rounded half to even
long whole_milliseconds(float v);               // truncated, clamped to 32 bits, NaN -> 0
// `metric_key`, or "unknown".
std::string key_or_unknown(const AlertNotification& n);

struct NotifierError {
  enum class Kind { Network, Configuration, Send };
  Kind kind = Kind::Send;
  std::string message;
  std::string display() const;  // "Network error: {}", "Configuration error: {}", "Send error: {}"
};
using SendResult = tl::expected<void, NotifierError>;
inline tl::unexpected<NotifierError> send_failure(NotifierError::Kind kind, std::string message) {
  return tl::unexpected<NotifierError>(NotifierError{kind, std::move(message)});
}

// "404 Not Found"; a code without a standard phrase is followed by "<unknown status code>".
std::string status_with_reason(int status);

}  // namespace quorindale::alerting
