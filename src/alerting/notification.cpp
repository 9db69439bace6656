/*
 * Builds the notification record and turns it into the texts that channels show: title, message,
 * value, metric label and threshold. The formatters read nothing but the record and look at the
 * event kind in `metric_type` first, since a process, reboot or website event has its own wording,
 * and then at `resolved`, severity or the baseline fields. Numbers pass through a few helpers that
 * fix their rounding and the spelling of NaN and infinity. Separate from the record, the end of
 * the code words send errors and HTTP status codes.
 */
#include "alerting/notification.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorindale::alerting {

// Copies the rule's fields, so the record no longer depends on the rule. `error` and the baseline
// fields stay empty; a caller that has them must set them before sending, because the formatters
// choose their wording by their presence.
AlertNotification new_alert_notification(const entity::AlertRule& rule, const Uuid& server_id,
                                         std::string_view server_name, float value, bool resolved) {
  AlertNotification n;
  n.rule_name = rule.name;
  n.server_name = std::string(server_name);
  n.metric_type = rule.metric_type;
  n.metric_key = rule.metric_key;
  n.operator_ = rule.operator_;
  n.value = value;
  n.threshold = rule.threshold;
  n.severity = rule.severity;
  n.resolved = resolved;
  n.rule_id = rule.id;
  n.server_id = server_id;
  n.timestamp = now_utc();
  return n;
}

// With no key and no baseline this takes the plain paths of the formatters: label "cpu", value
// "95.00", threshold "> 90", message "Test Alert threshold exceeded".
AlertNotification test_notification() {
  AlertNotification n;
  n.rule_name = "Test Alert";
  n.server_name = "test-server";
  n.metric_type = "cpu";
  n.operator_ = ">";
  n.value = 95.0f;
  n.threshold = 90.0f;
  n.severity = "warning";
  n.timestamp = now_utc();
  return n;
}

std::string shortest(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same float, and
  // the fixed format keeps exponents out. The longest finite result still fits in 64 bytes.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string fixed(float v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // to_chars with a precision rounds the exact binary value, halves to even.
  char buf[128];
  // Widening to double is exact, so the rounding works on the float's own value: 0.125 with 2
  // decimals gives "0.12". A finite float has at most 39 digits before the point, which leaves
  // ample room for the 0 to 2 decimals asked for here.
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

long whole_milliseconds(float v) {
  if (std::isnan(v)) return 0;
  // The limits are compared while the value is still a double, because converting an out-of-range
  // floating value to an integer is undefined. 123.9 becomes 123, and the infinities end at the
  // limits.
  double t = std::trunc(static_cast<double>(v));
  if (t > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (t < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<long>(t);
}

std::string key_or_unknown(const AlertNotification& n) { return n.metric_key ? *n.metric_key : "unknown"; }

std::string format_notification_title(const AlertNotification& n) {
  const auto& t = n.metric_type;
  // The event kinds come before the general `resolved` and severity tests, which would otherwise
  // give them a generic title. A reboot has one title whether or not it is resolved.
  if (t == "process") return n.resolved ? "Quorindale - Process Recovered" : "Quorindale - Process Down";
  if (t == "reboot") return "Quorindale - Server Rebooted";
  if (t == "website_down") return n.resolved ? "Quorindale - Site Back Online" : "Quorindale - Site Down";
  if (n.resolved) return "Quorindale - Alert Resolved";
  if (n.severity == "info") return "Quorindale - Info Alert";
  if (n.severity == "critical") return "Quorindale - CRITICAL Alert";
  // Any severity other than "info" and "critical", such as "warning", ends here.
  return "Quorindale - Alert Triggered";
}

std::string format_notification_message(const AlertNotification& n) {
  const auto& t = n.metric_type;
  if (t == "process") {
    return "Process '" + key_or_unknown(n) + (n.resolved ? "' is running again on " : "' is down on ") + n.server_name;
  }
  if (t == "reboot") return "Server " + n.server_name + " has rebooted";
  if (t == "website_down") {
    if (n.resolved) {
      return key_or_unknown(n) + " is back online on server " + n.server_name + " (" +
             std::to_string(whole_milliseconds(n.value)) + "ms)";
    }
    return key_or_unknown(n) + " is down on server " + n.server_name + ": " + (n.error ? *n.error : "Unknown error");
  }
  if (n.resolved) return n.rule_name + " is now back to normal";
  // The anomaly wording needs all three fields; if one is missing, the plain threshold sentence is
  // used.
  if (n.baseline_mean && n.baseline_stddev && n.anomaly_threshold) {
    float sigma = 0.0f;
    if (*n.baseline_stddev > 0.0f) sigma = (*n.anomaly_threshold - *n.baseline_mean) / *n.baseline_stddev;
    if (std::isnan(sigma)) sigma = 0.0f;
    return n.metric_type + " at " + fixed(n.value, 1) + " \u2014 baseline: " + fixed(*n.baseline_mean, 1) + " +/- " +
           fixed(*n.baseline_stddev, 1) + ", threshold: " + fixed(*n.anomaly_threshold, 1) + " (mean + " +
           fixed(sigma, 0) + "\u03c3)";
  }
  return n.rule_name + " threshold exceeded";
}

std::string format_value_text(const AlertNotification& n) {
  if (n.metric_type != "website_down") return fixed(n.value, 2);
  // For a website the value is a time in milliseconds once the site is back; while it is down, the
  // error text takes the value's place.
  if (n.resolved) return std::to_string(whole_milliseconds(n.value)) + "ms";
  if (n.error) return *n.error;
  return "Down";
}

std::string format_metric_label(const AlertNotification& n) {
  if (n.metric_type == "website_down") return "Domain: " + key_or_unknown(n);
  if (!n.metric_key) return n.metric_type;
  return n.metric_type + " (" + *n.metric_key + ")";
}

std::string format_threshold_text(const AlertNotification& n) {
  if (n.metric_type == "website_down") return "";
  // The rule's own threshold keeps its digits ("> 85.5"), while a computed one below is rounded to
  // one decimal. `anomaly_threshold` alone decides here, so a missing mean or deviation prints as
  // 0.0.
  if (!n.anomaly_threshold) return n.operator_ + " " + shortest(n.threshold);
  return n.operator_ + " " + fixed(*n.anomaly_threshold, 1) + " (baseline: " + fixed(n.baseline_mean.value_or(0.0f), 1) +
         " +/- " + fixed(n.baseline_stddev.value_or(0.0f), 1) + ")";
}

std::string NotifierError::display() const {
  switch (kind) {
    case Kind::Network: return "Network error: " + message;
    case Kind::Configuration: return "Configuration error: " + message;
    // Leaves the switch for the return below it, which also gives the function a result on that
    // path.
    case Kind::Send: break;
  }
  return "Send error: " + message;
}

std::string status_with_reason(int status) {
  static const std::pair<int, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace quorindale::alerting
