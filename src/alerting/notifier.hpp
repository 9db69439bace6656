#pragma once
// The notifier: one sender per channel kind, the cached lookup of a rule's channels, the dispatch of
// one notification to a rule's channels with its webhook fallbacks, and the queue of failed sends
// that the retry processor works every 30 s.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "alerting/notification.hpp"
#include "core/cache.hpp"
#include "core/result.hpp"
#include "db/pool.hpp"
#include "entity/alert_rule.hpp"
#include "entity/notification_channel.hpp"

namespace quorindale::config {
struct NotificationsConfig;
}

namespace quorindale::alerting {

// One channel kind: its type name and its send operation.
struct ChannelSender {
  std::string channel_type;
  std::function<boost::asio::awaitable<SendResult>(const AlertNotification&, const boost::json::value&)> send;
};

// Where the outside services are; tests point them at loopback fakes.
struct NotifierEndpoints {
  std::string pushover_base = "https://api.pushover.net";
  // Empty: the production or sandbox APNs host, as the settings choose.
  std::string apns_base;
};

struct PendingNotification {
  AlertNotification notification;
  std::string channel_type;
  std::string channel_name;
  boost::json::value channel_config;
  Timestamp next_retry_at;
  std::uint32_t attempt = 1;
};

using ChannelList = std::shared_ptr<const std::vector<entity::NotificationChannel>>;

// Failed sends waiting for their next try: one queue, shared by the notifiers made from the
// process's notifier with fresh_notifier, and worked by the retry processor.
struct RetryQueue {
  // Held only to append one item or to split the queue, never across a send (nor any await).
  std::mutex mutex;
  std::deque<PendingNotification> items;
};

struct Notifier {
  db::Db db;
  // Where its senders reach the outside services; the test push of the push routes uses the same.
  NotifierEndpoints endpoints;
  std::vector<std::shared_ptr<const ChannelSender>> senders;
  TtlCache<Uuid, ChannelList> rule_channel_cache{1000, std::chrono::seconds(120)};
  std::shared_ptr<RetryQueue> retry = std::make_shared<RetryQueue>();
  // The retry schedule's clock; tests move it.
  Clock clock = now_utc;
};

std::shared_ptr<Notifier> build_notifier(db::Db db, const config::NotificationsConfig& settings,
                                         const NotifierEndpoints& endpoints = {});

// A notifier of its own for one reboot detection or channel test: senders built anew from
// `settings` (logging what they enable, as at start-up) and an empty rule-channel cache, so the
// rules' channels are read from the database; the database, endpoints, clock and retry queue are
// those of `shared`.
std::shared_ptr<Notifier> fresh_notifier(const Notifier& shared, const config::NotificationsConfig& settings);

const ChannelSender* find_sender(const Notifier& notifier, std::string_view channel_type);

// The anomaly figures a notification carries for an alert raised on a baseline.
struct AnomalyBaseline {
  float mean = 0;
  float stddev = 0;
  float threshold = 0;
};

// A dispatch that had nothing to deliver to (no channel enabled, no webhook) succeeds: only failed
// sends are errors.
using DispatchResult = tl::expected<void, NotifierError>;

boost::asio::awaitable<Result<ChannelList>> get_rule_channels(Notifier& notifier, const Uuid& rule_id);
boost::asio::awaitable<SendResult> send_to_channel(Notifier& notifier, const entity::NotificationChannel& channel,
                                                   const AlertNotification& notification);
// The rule's webhook, else the default webhook of `organization_id` (looked up from the
// notification's server when not given).
boost::asio::awaitable<DispatchResult> dispatch_with_fallbacks(Notifier& notifier, const entity::AlertRule& rule,
                                                              const AlertNotification& notification,
                                                              std::optional<Uuid> organization_id = std::nullopt);
// Every enabled linked channel at once, each failure logged and queued; no link at all: the fallbacks.
boost::asio::awaitable<DispatchResult> notify_with_notification(Notifier& notifier, const entity::AlertRule& rule,
                                                               const AlertNotification& notification,
                                                               std::optional<Uuid> organization_id = std::nullopt);
boost::asio::awaitable<DispatchResult> notify_rule_channels(Notifier& notifier, const entity::AlertRule& rule,
                                                           const Uuid& server_id, std::string_view server_name,
                                                           float value, bool resolved,
                                                           const std::optional<AnomalyBaseline>& baseline);

void enqueue_notification_retry(Notifier& notifier, const AlertNotification& notification,
                                const entity::NotificationChannel& channel);
// One pass over the queue at the notifier's current time.
boost::asio::awaitable<void> process_retry_queue(Notifier& notifier);
// A pass every 30 s, for ever.
boost::asio::awaitable<void> run_retry_processor(std::shared_ptr<Notifier> notifier);

}  // namespace quorindale::alerting
