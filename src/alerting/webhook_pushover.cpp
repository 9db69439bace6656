// The two senders that are one HTTP request each: webhooks and Pushover.
#include <boost/describe.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>

#include "alerting/senders.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"

namespace quorindale::alerting {

namespace asio = boost::asio;

struct WebhookConfig {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(WebhookConfig, (), (url))

struct PushoverChannelConfig {
  std::string user_key;
  // When absent, pushover_priority() derives the priority from the alert itself.
  std::optional<std::int32_t> priority;
};
BOOST_DESCRIBE_STRUCT(PushoverChannelConfig, (), (user_key, priority))

namespace {

// Builds one entry of the embed's fields array. Boost.JSON keeps insertion order, so the keys are
// written as inline, name, value.
boost::json::object field(std::string_view name, std::string value, bool inline_) {
  boost::json::object f;
  f["inline"] = inline_;
  f["name"] = name;
  f["value"] = std::move(value);
  return f;
}

// An outside request: a failure before any answer is a network error; an answer is returned.
// `stop_at_success_head`: a 2xx head is the whole answer (its body is not read).
asio::awaitable<tl::expected<http_client::Response, NotifierError>> post(std::string url, std::string content_type,
                                                                         std::string body,
                                                                         bool stop_at_success_head = false) {
  // The strings come in by value and so live in the coroutine's frame. References to a caller's
  // temporaries could dangle once the request suspends.
  http_client::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", std::move(content_type)}};
  req.body = std::move(body);
  req.timeout = kNotifierHttpTimeout;
  req.stop_at_success_head = stop_at_success_head;
  auto r = co_await http_client::perform(std::move(req));
  // Only a request that got no answer ends here. A 404, for instance, is returned as a Response,
  // and the sender turns it into a Send error quoting its status and body.
  if (!r) co_return tl::unexpected(NotifierError{NotifierError::Kind::Network, r.error().message});
  co_return std::move(*r);
}

}  // namespace

std::string webhook_timestamp(Timestamp t) {
  std::string s = format_rfc3339(t);
  // Only the suffix changes, so 10:00:00Z becomes 10:00:00+00:00; a text without a final Z is
  // returned as it is.
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return s;
}

boost::json::value build_webhook_payload(const AlertNotification& n) {
  // The colour for every severity that is neither critical nor info. The resolved test comes
  // first, so a resolved critical alert gets 5763719 and not 15158332.
  std::int64_t color = 16750848;
  if (n.resolved) {
    color = 5763719;
  } else if (n.severity == "critical") {
    color = 15158332;
  } else if (n.severity == "info") {
    color = 3447003;
  }
  boost::json::array fields;
  fields.push_back(field("Server", n.server_name, true));
  // A website alert shows its domain in place of metric, value and threshold. Its value is shown
  // as a response time only once resolved, and the error, when there is one, gets a line of its
  // own because inline is false.
  if (n.metric_type == "website_down") {
    fields.push_back(field("Domain", key_or_unknown(n), true));
    if (n.resolved) fields.push_back(field("Response Time", std::to_string(whole_milliseconds(n.value)) + "ms", true));
    if (n.error) fields.push_back(field("Error", *n.error, false));
  } else {
    fields.push_back(field("Metric", format_metric_label(n), true));
    fields.push_back(field("Value", format_value_text(n), true));
    fields.push_back(field("Threshold", format_threshold_text(n), true));
  }
  boost::json::object embed;
  embed["color"] = color;
  embed["description"] = format_notification_message(n);
  embed["fields"] = std::move(fields);
  embed["timestamp"] = webhook_timestamp(n.timestamp);
  embed["title"] = format_notification_title(n);
  boost::json::object top;
  top["content"] = nullptr;
  top["embeds"] = boost::json::array{std::move(embed)};
  return top;
}

ChannelSender make_webhook_sender() {
  ChannelSender s;
  s.channel_type = "webhook";
  // The notification and the config are held by reference across the suspension, so the caller
  // must keep both alive until the awaitable has finished.
  s.send = [](const AlertNotification& n, const boost::json::value& config) -> asio::awaitable<SendResult> {
    auto cfg = json::from_value<WebhookConfig>(config);
    if (!cfg) co_return send_failure(NotifierError::Kind::Configuration, cfg.error().message());
    std::string body = boost::json::serialize(build_webhook_payload(n));
    // A 2xx head means delivered: a hook that then holds, trickles or floods its body must not make
    // the alert count as failed and be sent again.
    auto r = co_await post(cfg->url, "application/json", std::move(body), true);
    if (!r) co_return tl::unexpected(r.error());
    if (r->success()) co_return SendResult{};
    co_return send_failure(NotifierError::Kind::Send,
                           "Webhook returned error " + status_with_reason(r->status) + ": " + r->body);
  };
  return s;
}

// ---- Pushover ------------------------------------------------------------------------------------

std::string pushover_message(const AlertNotification& n) {
  // Starting from a std::string makes every following + a string concatenation; two plain
  // character pointers cannot be added.
  return std::string("[") + (n.resolved ? "RESOLVED" : "TRIGGERED") + "] " + n.rule_name + "\nServer: " +
         n.server_name + "\nMetric: " + format_metric_label(n) + "\nValue: " + format_value_text(n) +
         " (threshold: " + format_threshold_text(n) + ")";
}

// A configured priority wins over everything, even for a resolved alert. Without one, resolved is
// tested before severity, so a critical alert goes out with 2 and its resolution with -1. A
// severity other than critical or info gives 1.
int pushover_priority(const AlertNotification& n, std::optional<std::int32_t> configured) {
  if (configured) return *configured;
  if (n.resolved) return -1;
  if (n.severity == "critical") return 2;
  if (n.severity == "info") return 0;
  return 1;
}

namespace {
// application/x-www-form-urlencoded as the WHATWG URL standard writes it.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: std::isalnum is undefined for negative values, and c >> 4
  // must stay within 0 to 15 to index kHex. A newline becomes %0A, and the UTF-8 bytes C3 A9
  // become %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string pushover_form(const std::string& token, const std::string& user, const AlertNotification& n,
                          std::optional<std::int32_t> configured) {
  int priority = pushover_priority(n, configured);
  // Each text is encoded on its own, so an & or = in a rule name cannot start another form field.
  std::string body = "token=" + form_encode(token) + "&user=" + form_encode(user) +
                     "&title=" + form_encode(format_notification_title(n)) + "&message=" + form_encode(pushover_message(n)) +
                     "&priority=" + std::to_string(priority);
  // Pushover requires retry and expire with priority 2, its emergency level. The test uses the
  // final priority, so a configured 2 adds them for an info alert too.
  if (priority == 2) body += "&retry=60&expire=3600";
  return body;
}

ChannelSender make_pushover_sender(std::string api_token, std::string base_url) {
  ChannelSender s;
  s.channel_type = "pushover";
  // The running coroutine reaches token and base through this lambda object, so the ChannelSender
  // must outlive every send still in progress.
  s.send = [token = std::move(api_token), base = std::move(base_url)](
               const AlertNotification& n, const boost::json::value& config) -> asio::awaitable<SendResult> {
    auto cfg = json::from_value<PushoverChannelConfig>(config);
    if (!cfg) co_return send_failure(NotifierError::Kind::Configuration, cfg.error().message());
    // Unlike the webhook, this call leaves stop_at_success_head at false.
    auto r = co_await post(base + "/1/messages.json", "application/x-www-form-urlencoded",
                           pushover_form(token, cfg->user_key, n, cfg->priority));
    if (!r) co_return tl::unexpected(r.error());
    if (r->success()) co_return SendResult{};
    co_return send_failure(NotifierError::Kind::Send,
                           "Pushover API error " + status_with_reason(r->status) + ": " + r->body);
  };
  return s;
}

}  // namespace quorindale::alerting
