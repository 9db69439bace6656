/*
 * Turns a drop in a server's uptime between two consecutive reports into alert events. The earlier
 * uptime is fetched first, and only a real fall leads on to loading the rules. Each rule then goes
 * through create, send, mark and resolve in that order, all on the one notifier built for this
 * call. A failed lookup ends the pass, while a failed event creation costs only its own rule.
 */
#include "alerting/reboot.hpp"

#include <limits>

#include "alerting/notifier.hpp"
#include "alerting/queries.hpp"
#include "state/app_state.hpp"
#include "state/config.hpp"
#include "core/log.hpp"

namespace quorindale::alerting {

namespace asio = boost::asio;

asio::awaitable<void> detect_reboot(AppState& state, std::string_view hostname, std::uint64_t uptime_seconds,
                                    const Uuid& server_id, const Uuid& report_id) {
  auto log = logging::logger(kRebootLogTarget);
  auto previous = co_await queries::find_previous_uptime(state.db, server_id, report_id);
  if (!previous) {
    log->warn("Failed to fetch previous metric for reboot detection: {}", previous.error().message);
    co_return;
  }
  // Two layers can be empty: the outer one when there is no earlier report, the inner one when
  // that report carried no uptime. Neither leaves anything to compare.
  if (!*previous || !**previous) co_return;
  const std::int64_t before = ***previous;
  // A plain cast of a value above the signed maximum would come out negative and pass for a
  // reboot, so such values are capped instead.
  const std::int64_t now = uptime_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(uptime_seconds);
  // Equal uptimes do not count as a fall: 500 then 500 stops here, 500 then 20 goes on.
  if (now >= before) co_return;
  log->info("Reboot detected on server {} (uptime {} -> {})", server_id.to_string(), before, now);

  auto rules = co_await queries::find_reboot_rules(state.db, server_id);
  if (!rules) {
    log->warn("Failed to fetch reboot rules: {}", rules.error().message);
    co_return;
  }
  if (rules->empty() || !state.notifier) co_return;
  // A notifier of this detection: each rule's channels are read now, so a link removed a moment
  // ago is not notified; a failed channel lands on the process's retry queue.
  auto own = fresh_notifier(*state.notifier, state.config->alerting.notifications);
  Notifier& notifier = *own;
  const float value = static_cast<float>(now);
  for (const auto& rule : *rules) {
    auto event = co_await queries::create_alert_event(state.db, rule.id, server_id, value);
    if (!event) {
      log->error("Failed to create reboot alert event for rule {}: {}", rule.id.to_string(), event.error().message);
      continue;
    }
    auto notification = new_alert_notification(rule, server_id, hostname, value, false);
    auto sent = co_await notify_with_notification(notifier, rule, notification);
    if (sent) {
      auto marked = co_await queries::mark_alert_event_notified(state.db, event->id);
      if (!marked) log->error("Failed to mark reboot alert as notified: {}", marked.error().message);
    }
    // Runs whether or not the sending worked, since no later step here would close the event.
    auto resolved = co_await queries::resolve_alert_event(state.db, event->id);
    if (!resolved) log->error("Failed to auto-resolve reboot alert: {}", resolved.error().message);
  }
}

}  // namespace quorindale::alerting
