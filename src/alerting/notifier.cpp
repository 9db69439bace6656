/*
 * Delivers alert notifications through the channels linked to a rule, or through a webhook of the
 * rule or its organization when no channel is linked. A notifier holds one sender per configured
 * channel type; a dispatch looks up the rule's channels, sends to the enabled ones side by side
 * and queues a copy for those that fail. A separate loop takes due items from that queue and sends
 * them again until they succeed or run out of attempts. Dispatches and the loop share the queue
 * under its mutex, which is released before anything is awaited.
 */
#include "alerting/notifier.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "alerting/queries.hpp"
#include "alerting/senders.hpp"
#include "state/config.hpp"
#include "core/fan_out.hpp"
#include "core/client_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorindale::alerting {

namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

const char* kind_word(const AlertNotification& n) { return n.resolved ? "resolution" : "alert"; }

// Runs every send side by side and waits for all; results in the order of the channels.
asio::awaitable<std::vector<SendResult>> send_all(Notifier& notifier, const std::vector<const entity::NotificationChannel*>& channels,
                                                 const AlertNotification& notification) {
  // Sized in advance so that each task writes its own slot and the vector never reallocates. The
  // tasks borrow the notifier, channels and notification, which must therefore stay alive until
  // the run has ended.
  auto results = std::make_shared<std::vector<SendResult>>(channels.size());
  std::vector<core::Task> tasks;
  tasks.reserve(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    tasks.push_back([&notifier, channel = channels[i], &notification, results, i]() -> asio::awaitable<Result<void>> {
      // An exception becomes an ordinary failed result in this channel's slot, so the caller logs
      // and queues it like any other failure.
      try {
        (*results)[i] = co_await send_to_channel(notifier, *channel, notification);
      } catch (const std::exception& e) {
        (*results)[i] = send_failure(NotifierError::Kind::Send, e.what());
      }
      co_return Result<void>{};  // a failed send never cancels the others
    });
  }
  (void)co_await core::run_side_by_side(std::move(tasks));
  co_return std::move(*results);
}

// Wraps a bare URL in a channel config, so that the webhook sender serves rules and organizations
// that have no stored channel.
asio::awaitable<SendResult> send_webhook(Notifier& notifier, const std::string& url, const AlertNotification& n) {
  const ChannelSender* webhook = find_sender(notifier, "webhook");
  if (!webhook) co_return send_failure(NotifierError::Kind::Configuration, "Webhook channel not available");
  boost::json::value config = boost::json::object{{"url", url}};
  co_return co_await webhook->send(n, config);
}

}  // namespace

std::shared_ptr<Notifier> build_notifier(db::Db db, const config::NotificationsConfig& settings,
                                         const NotifierEndpoints& endpoints) {
  auto log = logging::logger(kNotifierLogTarget);
  auto notifier = std::make_shared<Notifier>();
  notifier->db = db;
  notifier->endpoints = endpoints;
  // Registered whatever the settings say, because the webhook fallbacks look this sender up too.
  notifier->senders.push_back(std::make_shared<const ChannelSender>(make_webhook_sender()));
  if (settings.email) {
    auto email = make_email_sender(*settings.email);
    // A sender that cannot be built is logged and left out, and the notifier still works for the
    // others. Sends to a channel of that type then return a configuration error from
    // send_to_channel.
    if (!email) {
      log->warn("Failed to initialize email notifier: {}", email.error().display());
    } else {
      notifier->senders.push_back(std::make_shared<const ChannelSender>(std::move(*email)));
      log->info("Email notification channel enabled");
    }
  }
  if (settings.pushover) {
    notifier->senders.push_back(
        std::make_shared<const ChannelSender>(make_pushover_sender(settings.pushover->api_token, endpoints.pushover_base)));
    log->info("Pushover notification channel enabled");
  }
  if (!settings.apns) {
    log->info("APNs not configured, mobile push notifications disabled");
  } else {
    auto apns = make_apns_sender(db, *settings.apns, endpoints.apns_base);
    if (!apns) {
      log->warn("Failed to initialize APNs notifier: {}", apns.error().display());
    } else {
      notifier->senders.push_back(std::make_shared<const ChannelSender>(std::move(*apns)));
      log->info("APNs notification channel enabled (mobile_push)");
    }
  }
  return notifier;
}

// Builds new senders from changed settings but keeps using the existing retry queue and clock, so
// notifications already waiting are retried with the new senders. The channel cache is not carried
// over.
std::shared_ptr<Notifier> fresh_notifier(const Notifier& shared, const config::NotificationsConfig& settings) {
  auto notifier = build_notifier(shared.db, settings, shared.endpoints);
  notifier->retry = shared.retry;
  notifier->clock = shared.clock;
  return notifier;
}

// The pointer is borrowed from the notifier's sender list and is null when the type has no sender,
// so callers must test it.
const ChannelSender* find_sender(const Notifier& notifier, std::string_view channel_type) {
  for (const auto& s : notifier.senders) {
    if (s->channel_type == channel_type) return s.get();
  }
  return nullptr;
}

asio::awaitable<Result<ChannelList>> get_rule_channels(Notifier& notifier, const Uuid& rule_id) {
  if (auto hit = notifier.rule_channel_cache.lookup(rule_id)) co_return *hit;
  auto rows = co_await queries::find_rule_channels(notifier.db, rule_id);
  // A failed query is not cached, so the next call asks the database again. An empty list is
  // cached like any other.
  if (!rows) co_return fail(rows.error());
  ChannelList list = std::make_shared<const std::vector<entity::NotificationChannel>>(std::move(*rows));
  notifier.rule_channel_cache.insert(rule_id, list);
  co_return list;
}

asio::awaitable<SendResult> send_to_channel(Notifier& notifier, const entity::NotificationChannel& channel,
                                            const AlertNotification& notification) {
  const ChannelSender* sender = find_sender(notifier, channel.channel_type);
  if (!sender) {
    co_return send_failure(NotifierError::Kind::Configuration, "No implementation for channel type: " + channel.channel_type);
  }
  auto r = co_await sender->send(notification, channel.config);
  // Only success is logged here; a failure goes back to the caller, which knows whether it will be
  // retried.
  if (r) {
    logging::logger(kNotifierLogTarget)
        ->info("Sent {} notification via {} channel '{}'", kind_word(notification), channel.channel_type,
               text::log_client(channel.name));
  }
  co_return r;
}

// The rule's own webhook wins, and the organization's is tried only when the rule has none. A
// failure is returned to the caller without being queued, unlike a failed channel send.
asio::awaitable<DispatchResult> dispatch_with_fallbacks(Notifier& notifier, const entity::AlertRule& rule,
                                                       const AlertNotification& notification,
                                                       std::optional<Uuid> organization_id) {
  auto log = logging::logger(kNotifierLogTarget);
  if (rule.webhook_url) {
    auto r = co_await send_webhook(notifier, *rule.webhook_url, notification);
    if (!r) co_return tl::unexpected(r.error());
    log->info("Sent {} notification via legacy webhook", kind_word(notification));
    co_return DispatchResult{};
  }
  Result<std::optional<entity::Organization>> org;
  // A caller that knows the organization spares the lookup through the server.
  if (organization_id) {
    org = co_await queries::find_organization(notifier.db, *organization_id);
  } else {
    org = co_await queries::find_server_organization(notifier.db, notification.server_id);
  }
  if (!org || !*org || !(*org)->webhook_url) co_return DispatchResult{};
  auto r = co_await send_webhook(notifier, *(*org)->webhook_url, notification);
  if (!r) co_return tl::unexpected(r.error());
  log->info("Sent {} notification via client default webhook", kind_word(notification));
  co_return DispatchResult{};
}

asio::awaitable<DispatchResult> notify_with_notification(Notifier& notifier, const entity::AlertRule& rule,
                                                        const AlertNotification& notification,
                                                        std::optional<Uuid> organization_id) {
  auto channels = co_await get_rule_channels(notifier, rule.id);
  if (!channels) co_return tl::unexpected(NotifierError{NotifierError::Kind::Configuration, channels.error().message});
  // No links at all leads to the webhooks. Links that are all disabled do not: that case ends
  // further down as a success with nothing sent.
  if ((*channels)->empty()) co_return co_await dispatch_with_fallbacks(notifier, rule, notification, organization_id);

  // The pointers lead into the list that `channels` holds, so it has to stay in scope through the
  // sends and the loop over the results.
  std::vector<const entity::NotificationChannel*> enabled;
  for (const auto& c : **channels) {
    if (c.enabled) enabled.push_back(&c);
  }
  if (enabled.empty()) co_return DispatchResult{};
  auto results = co_await send_all(notifier, enabled, notification);
  bool any = false;
  auto log = logging::logger(kNotifierLogTarget);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Results are in the order of `enabled`, so index i names the channel that failed. One success
    // makes the whole dispatch a success, while the failed channels are still queued one by one.
    if (results[i]) {
      any = true;
      continue;
    }
    log->error("Failed to send notification to channel {}: {} (queued for retry)", text::log_client(enabled[i]->name),
               results[i].error().display());
    enqueue_notification_retry(notifier, notification, *enabled[i]);
  }
  if (!any) {
    co_return tl::unexpected(NotifierError{NotifierError::Kind::Send, "All notification channels failed (queued for retry)"});
  }
  co_return DispatchResult{};
}

asio::awaitable<DispatchResult> notify_rule_channels(Notifier& notifier, const entity::AlertRule& rule,
                                                    const Uuid& server_id, std::string_view server_name, float value,
                                                    bool resolved, const std::optional<AnomalyBaseline>& baseline) {
  auto notification = new_alert_notification(rule, server_id, server_name, value, resolved);
  // The three fields are set together, which is what selects the anomaly wording in the message.
  if (baseline) {
    notification.baseline_mean = baseline->mean;
    notification.baseline_stddev = baseline->stddev;
    notification.anomaly_threshold = baseline->threshold;
  }
  co_return co_await notify_with_notification(notifier, rule, notification);
}

void enqueue_notification_retry(Notifier& notifier, const AlertNotification& notification,
                                const entity::NotificationChannel& channel) {
  // Copies the channel's type, name and config, so the retry needs no channel row and uses the
  // config as it was at the time of failure. The item starts as attempt 1, due in 60 seconds.
  PendingNotification item{notification, channel.channel_type, channel.name, channel.config,
                           notifier.clock() + seconds(60), 1};
  std::lock_guard lock(notifier.retry->mutex);
  notifier.retry->items.push_back(std::move(item));
}

// One pass over the queue. An item is tried at most three times: 60 seconds after the first
// failure, 300 seconds after attempt 1 fails and 900 seconds after attempt 2 fails. Each delay is
// a minimum, since an item waits for the next pass.
asio::awaitable<void> process_retry_queue(Notifier& notifier) {
  const Timestamp pass_time = notifier.clock();
  std::vector<PendingNotification> due;
  {
    // The due items are moved out under the lock, and the block ends before the first await. A
    // mutex held across a suspension could block other threads or be unlocked on the wrong one.
    // Items queued during the sends join the live queue and wait for a later pass.
    std::lock_guard lock(notifier.retry->mutex);
    if (notifier.retry->items.empty()) co_return;
    std::deque<PendingNotification> waiting;
    for (auto& item : notifier.retry->items) {
      if (item.next_retry_at <= pass_time) {
        due.push_back(std::move(item));
      } else {
        waiting.push_back(std::move(item));
      }
    }
    notifier.retry->items.swap(waiting);
  }
  auto log = logging::logger(kNotifierLogTarget);
  for (auto& item : due) {
    const ChannelSender* sender = find_sender(notifier, item.channel_type);
    // The item has already left the queue, so skipping it here drops it.
    if (!sender) continue;
    SendResult r;
    try {
      r = co_await sender->send(item.notification, item.channel_config);
    } catch (const std::exception& e) {
      r = send_failure(NotifierError::Kind::Send, e.what());
    }
    if (r) {
      log->info("Retry succeeded for channel '{}' (attempt {})", text::log_client(item.channel_name), item.attempt);
      continue;
    }
    if (item.attempt < 3) {
      // Keeps the number of the attempt that just failed, for the delay and the log, before the
      // item is advanced. The log must also come before the move below, which empties the item's
      // name.
      std::uint32_t n = item.attempt;
      item.attempt = n + 1;
      item.next_retry_at = notifier.clock() + (n == 1 ? seconds(300) : seconds(900));
      log->warn("Retry {} failed for channel '{}': {}", n, text::log_client(item.channel_name), r.error().display());
      std::lock_guard lock(notifier.retry->mutex);
      notifier.retry->items.push_back(std::move(item));
    } else {
      log->error("All retries exhausted for channel '{}': {}", text::log_client(item.channel_name), r.error().display());
    }
  }
}

// Takes the pointer by value so that the notifier lives as long as the loop. The first pass runs
// at once.
asio::awaitable<void> run_retry_processor(std::shared_ptr<Notifier> notifier) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Counted from the previous deadline, not from the end of the pass, so the schedule does not
    // drift. After a pass of 70 seconds the overdue deadlines expire at once until the loop has
    // caught up.
    next += seconds(30);
    // An exception from a pass is logged and the loop goes on. The timer wait stands outside the
    // try, so cancelling it ends the loop.
    try {
      co_await process_retry_queue(*notifier);
    } catch (const std::exception& e) {
      logging::logger(kNotifierLogTarget)->error("Retry pass failed: {}", e.what());
    }
  }
}

}  // namespace quorindale::alerting
