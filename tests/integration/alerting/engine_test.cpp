// Engine cycles over a real database: events open after their duration, re-notify after their
// interval (not when acknowledged or snoozed), resolve, group several servers into one
// notification, and anomaly, offline and Kubernetes rules; failed sends land on the retry queue.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "alerting/engine.hpp"
#include "alerting/notifier.hpp"
#include "app/config.hpp"
#include "support/alerting_world.hpp"

namespace quorindale::test {
namespace {

namespace bj = boost::json;
using namespace quorindale::alerting;

struct EngineWorld : AlertingWorld {
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<AlertingEngine> engine;
  EngineWorld() {
    hook.on("POST", "/hook", FakeReply{204, {}, "", {}});
    notifier = build_notifier(server->state().db, config::NotificationsConfig{});
    engine = make_alerting_engine(server->state().db, notifier, EngineSettings{});
  }
  void cycle() {
    // Rule changes made by the test are seen at once.
    engine->rule_cache.remove(0);
    auto r = server->run(check_alerts(*engine));
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<std::string> descriptions() {
    std::vector<std::string> out;
    for (const auto& req : hook.requests()) {
      out.emplace_back(bj::parse(req.body).at("embeds").at(0).at("description").as_string());
    }
    return out;
  }
  std::vector<std::string> server_fields() {
    std::vector<std::string> out;
    for (const auto& req : hook.requests()) {
      out.emplace_back(bj::parse(req.body).at("embeds").at(0).at("fields").at(0).at("value").as_string());
    }
    return out;
  }
  // Moves the first-seen time of every pending condition back.
  void age_pending(std::chrono::seconds by) {
    std::lock_guard lock(engine->pending->mu);
    for (auto& [key, first] : engine->pending->first_seen) first -= by;
  }
};

std::string cpu_rule(EngineWorld& w, const std::string& server, const std::string& extra_cols = "",
                     const std::string& extra_vals = "") {
  std::string cols = "name, server_id, metric_type, operator, threshold, duration_seconds, severity, "
                     "re_notify_interval_seconds, use_anomaly_detection";
  std::string vals = "'CPU high', '" + server + "', 'cpu', '>', 90, 0, 'warning', 0, FALSE";
  if (!extra_cols.empty()) {
    cols += ", " + extra_cols;
    vals += ", " + extra_vals;
  }
  return w.add_rule(cols, vals);
}

TEST(AlertingEngine, OpensNotifiesAndResolvesOneEvent) {
  EngineWorld w;
  auto web = w.add_server("web-1", kOrgA);
  auto rule = cpu_rule(w, web);
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95.5");
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE resolved_at IS NULL"), "1");
  EXPECT_EQ(w.column("SELECT notified FROM alert_events"), "t");
  EXPECT_NE(w.column("SELECT last_notified_at FROM alert_events"), "NULL");
  EXPECT_EQ(w.column("SELECT trigger_value FROM alert_events"), "95.5");
  ASSERT_EQ(w.descriptions(), std::vector<std::string>{"CPU high threshold exceeded"});

  // Still breaching with no re-notification interval: nothing more.
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 1u);
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");

  // A server without a newer value keeps the event open; a value below resolves it with a notice.
  w.add_metric(web, "cpu_percent", "20");
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE resolved_at IS NOT NULL"), "1");
  EXPECT_EQ(w.descriptions().back(), "CPU high is now back to normal");
}

TEST(AlertingEngine, DurationWaitsAndStartsAgainWhenTheConditionBreaks) {
  EngineWorld w;
  auto web = w.add_server("web-1", kOrgA);
  auto rule = cpu_rule(w, web);
  sql(w.url, "UPDATE alert_rules SET duration_seconds = 60");
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95");
  w.cycle();  // first seen
  w.age_pending(std::chrono::seconds(30));
  w.cycle();  // 30 s
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "0");
  w.age_pending(std::chrono::seconds(30));
  w.cycle();  // 60 s: opens
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");

  // Another rule whose condition breaks between two cycles waits the whole duration again.
  auto other = w.add_server("web-2", kOrgA);
  cpu_rule(w, other, "", "");
  sql(w.url, "UPDATE alert_rules SET duration_seconds = 60 WHERE server_id = '" + other + "'");
  w.add_metric(other, "cpu_percent", "95");
  w.cycle();
  w.age_pending(std::chrono::seconds(59));
  w.add_metric(other, "cpu_percent", "10");
  w.cycle();  // breaks: the key is dropped
  w.add_metric(other, "cpu_percent", "95");
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE server_id = '" + other + "'"), "0");
}

TEST(AlertingEngine, ReNotifiesAfterTheIntervalUnlessAcknowledgedOrSnoozed) {
  EngineWorld w;
  auto web = w.add_server("web-1", kOrgA);
  auto rule = cpu_rule(w, web);
  sql(w.url, "UPDATE alert_rules SET re_notify_interval_seconds = 3600");
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95");
  w.cycle();
  ASSERT_EQ(w.hook.requests().size(), 1u);
  w.cycle();  // within the hour
  EXPECT_EQ(w.hook.requests().size(), 1u);

  sql(w.url, "UPDATE alert_events SET last_notified_at = now() - interval '3601 seconds'");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 2u);
  EXPECT_EQ(w.column("SELECT last_notified_at > now() - interval '1 minute' FROM alert_events"), "t");

  sql(w.url, "UPDATE alert_events SET last_notified_at = now() - interval '2 hours', snoozed_until = now() + "
             "interval '1 hour'");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 2u);  // snoozed
  sql(w.url, "UPDATE alert_events SET snoozed_until = now() - interval '1 minute'");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 3u);  // the snooze has passed

  sql(w.url, "UPDATE alert_events SET last_notified_at = now() - interval '2 hours', acknowledged_at = now()");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 3u);  // acknowledged: never again
  // ... but still resolved, with its notice.
  w.add_metric(web, "cpu_percent", "10");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 4u);
  EXPECT_EQ(w.descriptions().back(), "CPU high is now back to normal");
}

TEST(AlertingEngine, GroupsServersOfOneRuleIntoOneNotification) {
  EngineWorld w;
  auto web1 = w.add_server("web-1", kOrgA);
  auto web2 = w.add_server("web-2", kOrgA);
  auto db1 = w.add_server("db-1", kOrgA);
  auto other = w.add_server("b-1", kOrgB);
  auto rule = w.add_rule("name, organization_id, metric_type, operator, threshold, duration_seconds, severity, "
                         "re_notify_interval_seconds, use_anomaly_detection",
                         std::string("'CPU high', '") + kOrgA + "', 'cpu', '>', 80, 0, 'warning', 0, FALSE");
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  w.add_metric(web1, "cpu_percent", "91.24");
  w.add_metric(web2, "cpu_percent", "88.0");
  w.add_metric(db1, "cpu_percent", "95.5");
  w.add_metric(other, "cpu_percent", "99");
  w.cycle();
  ASSERT_EQ(w.hook.requests().size(), 1u);
  // Servers in host-name order.
  EXPECT_EQ(w.server_fields(), std::vector<std::string>{"db-1 (95.5), web-1 (91.2), web-2 (88.0)"});
  auto doc = bj::parse(w.hook.requests()[0].body);
  EXPECT_EQ(doc.at("embeds").at(0).at("fields").at(2).at("value").as_string(), "95.50");
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE notified"), "3");
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE server_id = '" + other + "'"), "0");
}

TEST(AlertingEngine, NothingSentLeavesEventsUnnotifiedAndGroupsReachTheDefaultWebhook) {
  EngineWorld w;
  auto web1 = w.add_server("web-1", kOrgA);
  auto web2 = w.add_server("web-2", kOrgA);
  w.add_rule("name, organization_id, metric_type, operator, threshold, duration_seconds, severity, "
             "re_notify_interval_seconds, use_anomaly_detection",
             std::string("'Load', '") + kOrgA + "', 'load', '>', 2, 0, 'warning', 0, FALSE");
  w.add_metric(web1, "load_avg1", "5");
  w.add_metric(web2, "load_avg1", "6");
  w.cycle();
  // No channel, no webhook anywhere: nothing delivered, nothing marked.
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE NOT notified"), "2");

  // The organisation's default webhook receives a grouped alert.
  sql(w.url, "DELETE FROM alert_events");
  sql(w.url, "UPDATE organizations SET webhook_url = '" + w.hook.base_url() + "/hook' WHERE id = '" + kOrgA + "'");
  w.cycle();
  ASSERT_EQ(w.hook.requests().size(), 1u);
  EXPECT_EQ(w.server_fields()[0], "web-1 (5.0), web-2 (6.0)");
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE notified"), "2");
}

TEST(AlertingEngine, AnomalyOfflineKubernetesAndOperators) {
  EngineWorld w;
  auto web = w.add_server("web-1", kOrgA);
  w.add_webhook_channel("Ops", "/hook", kOrgA);
  // mean 40 + 3 x 5 = 55 with 150 samples: 60 breaches, although the fixed threshold is 90.
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Anomalous CPU', '" + web + "', 'cpu', '>', 90, 0, 'warning', 0, TRUE, '" + w.hook.base_url() + "/hook'");
  sql(w.url, "INSERT INTO server_insights (id, server_id, insight_type, severity, title, description, category, metadata, "
             "created_at, updated_at) VALUES (gen_random_uuid(), '" + web + "', 'baseline_cpu', 'info', 't', 'd', 'c', "
             "'{\"mean\":40.0,\"stddev\":5.0,\"sample_count\":150}', now(), now())");
  w.add_metric(web, "cpu_percent", "60");
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Offline', '" + web + "', 'offline', '>', 120, 0, 'critical', 0, FALSE, '" + w.hook.base_url() + "/hook'");
  sql(w.url, "INSERT INTO k3s_metrics (id, time, server_id, nodes_total, nodes_ready, pods_total, pods_running, "
             "pods_pending, pods_failed, deployments_total, deployments_available, cpu_allocatable_millicores, "
             "cpu_requests_millicores, cpu_limits_millicores, memory_allocatable_bytes, memory_requests_bytes, "
             "memory_limits_bytes, pod_restarts_total) VALUES (gen_random_uuid(), now(), '" + web +
             "', 3, 2, 0, 0, 0, 0, 0, 0, 0, 1500, 0, 0, 0, 0, 0)");
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Nodes', '" + web + "', 'k3s_node_not_ready', '>=', 1, 0, 'warning', 0, FALSE, '" + w.hook.base_url() + "/hook'");
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Pressure', '" + web + "', 'k3s_cpu_pressure', '>', 0, 0, 'warning', 0, FALSE, '" + w.hook.base_url() + "/hook'");
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Odd op', '" + web + "', 'cpu', '=>', 1, 0, 'warning', 0, FALSE, '" + w.hook.base_url() + "/hook'");
  sql(w.url, "UPDATE servers SET last_seen = now() - interval '125.7 seconds' WHERE id = '" + web + "'");
  w.cycle();
  // Whole seconds since last seen (at least 125, a little more when the cycle is slow).
  EXPECT_EQ(w.column("SELECT e.trigger_value BETWEEN 125 AND 135 AND e.trigger_value = floor(e.trigger_value) FROM "
                     "alert_events e JOIN alert_rules r ON r.id = e.rule_id WHERE r.name = 'Offline'"), "t");
  auto opened = sql(w.url, "SELECT r.name || CASE WHEN r.name = 'Offline' THEN '' ELSE '=' || e.trigger_value END FROM "
                           "alert_events e JOIN alert_rules r ON r.id = e.rule_id ORDER BY r.name");
  std::vector<std::string> names;
  for (const auto& o : opened) names.push_back(*o);
  EXPECT_EQ(names, (std::vector<std::string>{"Anomalous CPU=60", "Nodes=1", "Offline"}));
  bool anomaly_message = false;
  for (const auto& d : w.descriptions()) anomaly_message = anomaly_message || d.find("baseline: 40.0 +/- 5.0") != std::string::npos;
  EXPECT_TRUE(anomaly_message);
}

TEST(AlertingEngine, FailedChannelsAreQueuedAndRetriedOnSchedule) {
  EngineWorld w;
  int failures_left = 2;
  w.hook.on("POST", "/flaky", [&](const RecordedRequest&) {
    return failures_left-- > 0 ? FakeReply::text("down", 503) : FakeReply{204, {}, "", {}};
  });
  auto web = w.add_server("web-1", kOrgA);
  auto rule = cpu_rule(w, web);
  w.add_webhook_channel("Flaky", "/flaky", kOrgA, rule);
  w.add_webhook_channel("Good", "/hook", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95");
  Timestamp now = now_utc();
  w.notifier->clock = [&] { return now; };
  ScopedLogCapture log(kNotifierLogTarget);
  w.cycle();
  EXPECT_EQ(w.column("SELECT notified FROM alert_events"), "t");  // one channel succeeded
  ASSERT_EQ(w.notifier->retry_queue.size(), 1u);

  auto pass = [&] { w.server->run([](Notifier& n) -> boost::asio::awaitable<int> {
                      co_await process_retry_queue(n);
                      co_return 0;
                    }(*w.notifier)); };
  now += std::chrono::seconds(59);
  pass();  // not due yet
  EXPECT_EQ(w.hook.requests().size(), 2u);
  now += std::chrono::seconds(1);
  pass();  // due exactly now: fails, attempt 2 in 300 s
  EXPECT_EQ(w.hook.requests().size(), 3u);
  now += std::chrono::seconds(299);
  pass();
  EXPECT_EQ(w.hook.requests().size(), 3u);
  now += std::chrono::seconds(1);
  pass();  // succeeds
  EXPECT_EQ(w.hook.requests().size(), 4u);
  EXPECT_TRUE(w.notifier->retry_queue.empty());
  auto lines = log->messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Failed to send notification to channel Flaky: Send error: Webhook returned error 503 Service "
                      "Unavailable: down (queued for retry)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Retry 1 failed for channel 'Flaky': Send error: Webhook returned error "
                                                  "503 Service Unavailable: down"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Retry succeeded for channel 'Flaky' (attempt 2)"), lines.end());
}

TEST(AlertingEngine, LatestMetricsOfALargeFleetComeInOneStatement) {
  EngineWorld w;
  // More servers than one statement could carry as separate bound values.
  sql(w.url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id) SELECT gen_random_uuid(), 'h' || g, "
                         "'k' || g, '") + kOrgA + "' FROM generate_series(1, 70000) g");
  auto web = w.add_server("zz-web", kOrgA);
  auto rule = cpu_rule(w, web);
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95");
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");
}

}  // namespace
}  // namespace quorindale::test
