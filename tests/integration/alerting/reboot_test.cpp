// Reboot detection on a sequence of reports with a falling uptime: the event opens, is notified once
// through the server's notifier (also when there is nothing to deliver to) and is resolved at once.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "alerting/notifier.hpp"
#include "alerting/reboot.hpp"
#include "support/alerting_world.hpp"

namespace quorindale::test {
namespace alerting_reboot_test {

namespace bj = boost::json;

TEST(RebootDetection, FallingUptimeRaisesOneResolvedNotifiedEvent) {
  AlertingWorld w;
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
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  auto detect = [&](const std::string& host, std::uint64_t uptime) {
    w.server->run([&]() -> boost::asio::awaitable<int> {
      co_await alerting::detect_reboot(w.server->state(), host, uptime, *Uuid::parse(web));
      co_return 0;
    }());
  };
  ScopedLogCapture log(alerting::kRebootLogTarget);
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

  // The next report climbs again: no second event.
  w.add_metric(web, "uptime_seconds", "90", "-1 minute");
  detect("web-1", 90);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");

  // A failing channel is queued on the server's own notifier, whose queue is drained.
  w.hook.on("POST", "/hook", FakeReply::text("down", 500));
  w.add_metric(web, "uptime_seconds", "10", "-2 minutes");
  detect("web-1", 10);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE NOT notified AND resolved_at IS NOT NULL"), "1");
  {
    std::lock_guard lock(w.server->state().notifier->retry_mutex);
    EXPECT_EQ(w.server->state().notifier->retry_queue.size(), 1u);
  }

  // With nothing left to deliver to (no channel, no webhook), the event still counts as notified.
  sql(w.url, "DELETE FROM alert_rule_channels");
  w.server->state().notifier->rule_channel_cache.remove(*Uuid::parse(rule));
  w.add_metric(web, "uptime_seconds", "5", "-3 minutes");
  detect("web-1", 5);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE notified AND resolved_at IS NOT NULL"), "2");
  EXPECT_EQ(w.hook.requests().size(), 2u);
}

}  // namespace alerting_reboot_test
}  // namespace quorindale::test
