// Reboot detection on a sequence of reports with a falling uptime: the event opens, is notified once
// through a notifier of the detection's own (also when there is nothing to deliver to), which reads
// the rule's channels as they are now and shares the process's retry queue, and is resolved at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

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
  auto detect = [&](const std::string& host, std::uint64_t uptime, const std::string& report) {
    w.server->run([&]() -> boost::asio::awaitable<int> {
      co_await alerting::detect_reboot(w.server->state(), host, uptime, *Uuid::parse(web), *Uuid::parse(report));
      co_return 0;
    }());
  };
  ScopedLogCapture log(alerting::kRebootLogTarget);
  ScopedLogCapture notifier_log(alerting::kNotifierLogTarget);
  auto set_ups = [&] {
    auto lines = notifier_log->messages();
    return std::count(lines.begin(), lines.end(), "Pushover notification channel enabled");
  };
  // The first report: nothing to compare with.
  detect("web-1", 5000, w.add_metric(web, "uptime_seconds", "5000", "2 minutes"));
  detect("web-1", 5060, w.add_metric(web, "uptime_seconds", "5060", "1 minute"));
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "0");
  detect("agent-name", 30, w.add_metric(web, "uptime_seconds", "30"));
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
  detect("web-1", 90, w.add_metric(web, "uptime_seconds", "90", "-1 minute"));
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");

  EXPECT_EQ(set_ups(), 1);  // no reboot, no notifier

  // A failing channel is queued on the process's retry queue, which its retry processor drains.
  w.hook.on("POST", "/hook", FakeReply::text("down", 500));
  detect("web-1", 10, w.add_metric(web, "uptime_seconds", "10", "-2 minutes"));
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
  detect("web-1", 5, w.add_metric(web, "uptime_seconds", "5", "-3 minutes"));
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE notified AND resolved_at IS NOT NULL"), "2");
  EXPECT_EQ(w.hook.requests().size(), 2u);
  EXPECT_EQ(set_ups(), 3);
}

// The report is told apart from the others by its own row: one stored in the same second as the
// report before it is compared with that report whatever their random ids, and a report older
// than the newest is compared with the second-newest row, or with nothing when that row is itself.
TEST(RebootDetection, TheCurrentReportIsSkippedByItsOwnRow) {
  AlertingWorld w;
  auto web = w.add_server("web-1", kOrgA);
  constexpr const char* kLow = "00000000-0000-4000-8000-000000000001";
  constexpr const char* kHigh = "ffffffff-ffff-4fff-bfff-ffffffffffff";
  struct Case {
    const char* name;
    // Rows as (id, seconds before a fixed time, uptime); the last one is the current report.
    std::vector<std::tuple<std::string, int, int>> rows;
    bool reboot;
  };
  const Case cases[] = {
      {"a tie, the current id lower", {{kHigh, 0, 5000}, {kLow, 0, 30}}, true},
      {"a tie, the current id higher", {{kLow, 0, 5000}, {kHigh, 0, 30}}, true},
      {"a tie, no drop", {{kHigh, 0, 30}, {kLow, 0, 30}}, false},
      {"older than the newest: the second-newest is another", {{kLow, 0, 100}, {"", 60, 50}, {kHigh, 120, 10}}, true},
      {"older than the newest: the second-newest is itself", {{kLow, 0, 5000}, {kHigh, 60, 10}}, false},
  };
  ScopedLogCapture log(alerting::kRebootLogTarget);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(w.url, "DELETE FROM metrics");
    log->clear();
    std::string current;
    for (const auto& [id, before, uptime] : c.rows) {
      current = id.empty() ? "gen_random_uuid()" : "'" + id + "'";
      current = w.column("INSERT INTO metrics (id, time, server_id, uptime_seconds) VALUES (" + current +
                         ", '2026-01-01T12:00:00Z'::timestamptz - " + std::to_string(before) + " * interval '1 second', '" +
                         web + "', " + std::to_string(uptime) + ") RETURNING id");
    }
    const auto uptime = static_cast<std::uint64_t>(std::get<2>(c.rows.back()));
    w.server->run([&]() -> boost::asio::awaitable<int> {
      co_await alerting::detect_reboot(w.server->state(), "web-1", uptime, *Uuid::parse(web), *Uuid::parse(current));
      co_return 0;
    }());
    auto lines = log->messages();
    const bool detected = std::any_of(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with("Reboot detected on server "); });
    EXPECT_EQ(detected, c.reboot);
  }
}

}  // namespace alerting_reboot_test
}  // namespace quorindale::test
