// Reboot detection on a sequence of reports with a falling uptime: the event opens, is notified once
// through a notifier of the detection's own (also when there is nothing to deliver to), which reads
// the rule's channels as they are now and shares the process's retry queue, and is resolved at once.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "alerting/notifier.hpp"
#include "alerting/reboot.hpp"
#include "state/config.hpp"
#include "support/alerting_world.hpp"

namespace quorindale::test {
namespace alerting_reboot_test {

namespace bj = boost::json;

TEST(RebootDetection, FallingUptimeRaisesOneResolvedNotifiedEvent) {
  TestServerOptions with_pushover;
  with_pushover.adjust_state = [](AppState& st) {
    auto config = *st.config;
    config.alerting.notifications.pushover = config::PushoverConfig{"app-token"};
    st.config = std::make_shared<const config::Config>(std::move(config));
  };
  AlertingWorld w(with_pushover);
  w.hook.on("POST", "/hook", FakeReply{204, {}, "", {}});
  auto web = w.add_server("web-1", kOrgA);
  auto other = w.add_server("web-2", kOrgB);
  auto rule = w.add_rule("name, organization_id, metric_type, operator, threshold, duration_seconds, severity, "
                         "re_notify_interval_seconds, use_anomaly_detection",
                         std::string("'Rebooted', '") + kOrgA + "', 'reboot', '>', 0, 0, 'critical', 0, FALSE");
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection", "'Other', '" + other + "', 'reboot', '>', 0, 0, 'warning', 0, FALSE");
  auto off = w.add_rule("name, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
                        "use_anomaly_detection", "'Off', 'reboot', '>', 0, 0, 'warning', 0, FALSE");
  sql(w.url, "UPDATE alert_rules SET enabled = FALSE WHERE id = '" + off + "'");
  auto ops = w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  auto detect = [&](const std::string& host, std::uint64_t uptime) {
    w.server->run([&]() -> boost::asio::awaitable<int> {
      co_await alerting::detect_reboot(w.server->state(), host, uptime, *Uuid::parse(web));
      co_return 0;
    }());
  };
  ScopedLogCapture log(alerting::kRebootLogTarget);
  ScopedLogCapture notifier_log(alerting::kNotifierLogTarget);
  auto set_ups = [&] {
    auto lines = notifier_log->messages();
    return std::count(lines.begin(), lines.end(), "Pushover notification channel enabled");
  };
  w.add_metric(web, "uptime_seconds", "5000", "2 minutes");
  detect("web-1", 5000);  // the first report: nothing to compare with
  w.add_metric(web, "uptime_seconds", "5060", "1 minute");
  detect("web-1", 5060);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "0");
  w.add_metric(web, "uptime_seconds", "30");
  detect("agent-name", 30);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");
  EXPECT_EQ(w.column("SELECT notified AND resolved_at IS NOT NULL AND trigger_value = 30 FROM alert_events"), "t");
  ASSERT_EQ(w.hook.requests().size(), 1u);
  auto embed = bj::parse(w.hook.requests()[0].body).at("embeds").at(0);
  EXPECT_EQ(embed.at("title").as_string(), "Quorindale - Server Rebooted");
  EXPECT_EQ(embed.at("description").as_string(), "Server agent-name has rebooted");
  auto lines = log->messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Reboot detected on server " + web + " (uptime 5060 -> 30)"), lines.end());
  EXPECT_EQ(set_ups(), 1);  // the detection's notifier, built from the settings

  // The next report climbs again: no second event.
  w.add_metric(web, "uptime_seconds", "90", "-1 minute");
  detect("web-1", 90);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");

  EXPECT_EQ(set_ups(), 1);  // no reboot, no notifier

  // A failing channel is queued on the process's retry queue, which its retry processor drains.
  w.hook.on("POST", "/hook", FakeReply::text("down", 500));
  w.add_metric(web, "uptime_seconds", "10", "-2 minutes");
  detect("web-1", 10);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE NOT notified AND resolved_at IS NOT NULL"), "1");
  {
    std::lock_guard lock(w.server->state().notifier->retry->mutex);
    EXPECT_EQ(w.server->state().notifier->retry->items.size(), 1u);
  }

  // Unlinked a moment after the last detection: the next one does not notify the channel. With
  // nothing left to deliver to (no channel, no webhook), the event still counts as notified.
  w.hook.on("POST", "/hook", FakeReply{204, {}, "", {}});
  auto unlinked = w.call("DELETE", "/api/v1/alerts/rules/" + rule + "/channels/" + ops, w.server->admin_token());
  ASSERT_EQ(unlinked.status, 204) << unlinked.body;
  w.add_metric(web, "uptime_seconds", "5", "-3 minutes");
  detect("web-1", 5);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE notified AND resolved_at IS NOT NULL"), "2");
  EXPECT_EQ(w.hook.requests().size(), 2u);
  EXPECT_EQ(set_ups(), 3);
}

}  // namespace alerting_reboot_test
}  // namespace quorindale::test
