// Engine cycles over a real database: events open after their duration, re-notify after their
// interval (not when acknowledged or snoozed, once per interval when there is nothing to deliver
// to), resolve, group several servers into one notification, and anomaly, offline, disk, network,
// process and Kubernetes rules (their rows read once per cycle, whatever the fleet); failed sends
// land on the retry queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "alerting/engine.hpp"
#include "alerting/notifier.hpp"
#include "state/config.hpp"
#include "db/pool.hpp"
#include "support/alerting_world.hpp"

namespace quorindale::test {
namespace alerting_engine_test {

namespace bj = boost::json;
using namespace quorindale::alerting;

// Joins the database, the fake hook and an engine built directly by the test, so that a test
// decides when a cycle runs. The engine holds the same notifier as the member here, which lets a
// test replace its clock or look into its retry queue and have the engine's sends follow.
struct EngineWorld : AlertingWorld {
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<AlertingEngine> engine;
  EngineWorld() {
    // A bodiless 204 counts as a delivered notification. Tests that need failures register a path
    // of their own, so this one stays good.
    hook.on("POST", "/hook", FakeReply{204, {}, "", {}});
    notifier = build_notifier(server->state().db, config::NotificationsConfig{});
    engine = make_alerting_engine(server->state().db, notifier, EngineSettings{});
  }
  // Runs one evaluation to its end before returning, so the rows and recorded requests can be
  // checked right after the call. It returns void because ASSERT_TRUE needs that; a failed
  // assertion leaves this helper but not the calling test.
  void cycle() {
    // Rule changes made by the test are seen at once.
    engine->rule_cache.remove(0);
    auto r = server->run(check_alerts(*engine));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Reads the text of the first embed of each recorded request, whatever path it came in on, in
  // recorded order, so back() is the latest notification. A body of another shape makes at()
  // throw, which fails the test.
  std::vector<std::string> descriptions() {
    std::vector<std::string> out;
    for (const auto& req : hook.requests()) {
      out.emplace_back(bj::parse(req.body).at("embeds").at(0).at("description").as_string());
    }
    return out;
  }
  // Reads the first field of the first embed, which lists the servers with their values. A grouped
  // notification gives one string here, not one per server.
  std::vector<std::string> server_fields() {
    std::vector<std::string> out;
    for (const auto& req : hook.requests()) {
      out.emplace_back(bj::parse(req.body).at("embeds").at(0).at("fields").at(0).at("value").as_string());
    }
    return out;
  }
  // Moves the first-seen time of every pending condition back.
  void age_pending(std::chrono::seconds by) {
    // The engine's cycles use the same map, so it is changed under its mutex.
    std::lock_guard lock(engine->pending->mu);
    // Shifting the stored time lets a condition look older without sleeping. Calls add up: two of
    // 30 s make 60 s. Conditions that no cycle has seen yet have no entry and are not touched, so
    // a cycle must come first.
    for (auto& [key, first] : engine->pending->first_seen) first -= by;
  }
};

// Adds a rule "cpu > 90" for one server and returns its id. Duration 0 opens the event in the
// first breaching cycle, and interval 0 means no reminders; tests that need other times update the
// row afterwards. The extra columns and values are pasted into the SQL as they are, so they must
// match in number and order, and strings must bring their own quotes.
std::string cpu_rule(EngineWorld& w, const std::string& server, const std::string& extra_cols = "",
                     const std::string& extra_vals = "") {
  std::string cols = "name, server_id, metric_type, operator, threshold, duration_seconds, severity, "
                     "re_notify_interval_seconds, use_anomaly_detection";
  std::string vals = "'CPU high', '" + server + "', 'cpu', '>', 90, 0, 'warning', 0, FALSE";
  // The column list alone decides whether anything is appended; values passed without columns are
  // ignored.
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
  // With duration 0, one cycle both opens the event and sends it: 95.5 > 90.
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE resolved_at IS NULL"), "1");
  EXPECT_EQ(w.column("SELECT notified FROM alert_events"), "t");
  // The helper gives a database null back as the text "NULL", so this checks that a time was
  // written.
  EXPECT_NE(w.column("SELECT last_notified_at FROM alert_events"), "NULL");
  EXPECT_EQ(w.column("SELECT trigger_value FROM alert_events"), "95.5");
  // An assertion that stops the test, since back() on an empty list further down would be
  // undefined.
  ASSERT_EQ(w.descriptions(), std::vector<std::string>{"CPU high threshold exceeded"});

  // Still breaching with no re-notification interval: nothing more.
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 1u);
  // The breaching condition finds its open event again and does not insert a second one.
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");

  // A server without a newer value keeps the event open; a value below resolves it with a notice.
  w.add_metric(web, "cpu_percent", "20");
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE resolved_at IS NOT NULL"), "1");
  // The resolution notice goes to the same hook after the opening one, so it is the last
  // description.
  EXPECT_EQ(w.descriptions().back(), "CPU high is now back to normal");
}

TEST(AlertingEngine, DurationWaitsAndStartsAgainWhenTheConditionBreaks) {
  EngineWorld w;
  auto web = w.add_server("web-1", kOrgA);
  auto rule = cpu_rule(w, web);
  // The helper writes duration 0, so the wait is set here, before the first cycle reads the rule.
  sql(w.url, "UPDATE alert_rules SET duration_seconds = 60");
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95");
  w.cycle();  // first seen
  // The pending entry exists only since the cycle above; ageing before it would have moved
  // nothing.
  w.age_pending(std::chrono::seconds(30));
  w.cycle();  // 30 s
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "0");
  // Brings the total to 30 + 30 = 60 s plus the moments the test itself took, which reaches the
  // duration of 60.
  w.age_pending(std::chrono::seconds(30));
  w.cycle();  // 60 s: opens
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");

  // Another rule whose condition breaks between two cycles waits the whole duration again.
  auto other = w.add_server("web-2", kOrgA);
  cpu_rule(w, other, "", "");
  sql(w.url, "UPDATE alert_rules SET duration_seconds = 60 WHERE server_id = '" + other + "'");
  w.add_metric(other, "cpu_percent", "95");
  w.cycle();
  // One second short of the duration, so the condition is still pending when the value of 10
  // arrives.
  w.age_pending(std::chrono::seconds(59));
  w.add_metric(other, "cpu_percent", "10");
  w.cycle();  // breaks: the key is dropped
  // The condition holds again, but its wait starts from the next cycle; the 59 s from before the
  // break do not count towards it.
  w.add_metric(other, "cpu_percent", "95");
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE server_id = '" + other + "'"), "0");
}

// Works through the states of one open event by rewriting its times in the database, so no real
// hour has to pass. The order matters: each step builds on the request count and the times left by
// the step before.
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

  // The interval is measured from the last notification. At 3601 s it has just passed the 3600 s
  // of the rule.
  sql(w.url, "UPDATE alert_events SET last_notified_at = now() - interval '3601 seconds'");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 2u);
  // The reminder must write a fresh time. With the old one left in place, the next cycle would
  // find the event overdue again.
  EXPECT_EQ(w.column("SELECT last_notified_at > now() - interval '1 minute' FROM alert_events"), "t");

  // Two hours is well past the interval, so the snooze is the one thing holding the reminder back.
  sql(w.url, "UPDATE alert_events SET last_notified_at = now() - interval '2 hours', snoozed_until = now() + "
             "interval '1 hour'");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 2u);  // snoozed
  // The snoozed cycle sent nothing and left the last notification two hours back, so ending the
  // snooze is enough to make the reminder due.
  sql(w.url, "UPDATE alert_events SET snoozed_until = now() - interval '1 minute'");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 3u);  // the snooze has passed

  // The reminder above refreshed the time, so it is moved back again. The snooze lies in the past
  // by now, which leaves the acknowledgement as the reason for silence.
  sql(w.url, "UPDATE alert_events SET last_notified_at = now() - interval '2 hours', acknowledged_at = now()");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 3u);  // acknowledged: never again
  // ... but still resolved, with its notice.
  w.add_metric(web, "cpu_percent", "10");
  w.cycle();
  EXPECT_EQ(w.hook.requests().size(), 4u);
  EXPECT_EQ(w.descriptions().back(), "CPU high is now back to normal");
}

// Three breaching servers of one organisation give three events but one request. A fourth server
// in another organisation breaches the number too and must stay out.
TEST(AlertingEngine, GroupsServersOfOneRuleIntoOneNotification) {
  EngineWorld w;
  auto web1 = w.add_server("web-1", kOrgA);
  auto web2 = w.add_server("web-2", kOrgA);
  auto db1 = w.add_server("db-1", kOrgA);
  auto other = w.add_server("b-1", kOrgB);
  // The rule names an organisation and no server, which makes it cover the servers of that
  // organisation.
  auto rule = w.add_rule("name, organization_id, metric_type, operator, threshold, duration_seconds, severity, "
                         "re_notify_interval_seconds, use_anomaly_detection",
                         std::string("'CPU high', '") + kOrgA + "', 'cpu', '>', 80, 0, 'warning', 0, FALSE");
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  w.add_metric(web1, "cpu_percent", "91.24");
  w.add_metric(web2, "cpu_percent", "88.0");
  w.add_metric(db1, "cpu_percent", "95.5");
  w.add_metric(other, "cpu_percent", "99");
  w.cycle();
  // Stops the test here when nothing was sent, because the first request is indexed below.
  ASSERT_EQ(w.hook.requests().size(), 1u);
  // Servers in host-name order.
  EXPECT_EQ(w.server_fields(), std::vector<std::string>{"db-1 (95.5), web-1 (91.2), web-2 (88.0)"});
  auto doc = bj::parse(w.hook.requests()[0].body);
  // The value field has two decimals, whereas the server list rounds to one, as with 91.24 shown
  // as 91.2. The value is that of db-1, which is both first in the list and the highest of the
  // three.
  EXPECT_EQ(doc.at("embeds").at(0).at("fields").at(2).at("value").as_string(), "95.50");
  // The one successful send marks the events of the whole group, not just the first.
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE notified"), "3");
  // Its 99 is above 80, but the server belongs to kOrgB, outside the scope of the rule.
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE server_id = '" + other + "'"), "0");
}

TEST(AlertingEngine, NothingToDeliverMarksEventsNotifiedAndGroupsReachTheDefaultWebhook) {
  EngineWorld w;
  auto web1 = w.add_server("web-1", kOrgA);
  auto web2 = w.add_server("web-2", kOrgA);
  // The rule has no webhook of its own and no channel is linked to it, so the organisation's
  // webhook is the remaining destination, and that is unset in the first cycle.
  w.add_rule("name, organization_id, metric_type, operator, threshold, duration_seconds, severity, "
             "re_notify_interval_seconds, use_anomaly_detection",
             std::string("'Load', '") + kOrgA + "', 'load', '>', 2, 0, 'warning', 0, FALSE");
  w.add_metric(web1, "load_avg1", "5");
  w.add_metric(web2, "load_avg1", "6");
  w.cycle();
  // No channel, no webhook anywhere: nothing to deliver to, which is no failure.
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE notified AND last_notified_at IS NOT NULL"), "2");
  EXPECT_TRUE(w.hook.requests().empty());

  // The organisation's default webhook receives a grouped alert.
  sql(w.url, "DELETE FROM alert_events");
  // The events were deleted above, so the next cycle opens them afresh and sends an opening
  // notification; the old ones were already marked as notified and, with interval 0, would have
  // stayed quiet.
  sql(w.url, "UPDATE organizations SET webhook_url = '" + w.hook.base_url() + "/hook' WHERE id = '" + kOrgA + "'");
  w.cycle();
  ASSERT_EQ(w.hook.requests().size(), 1u);
  // Both servers share one request, in host-name order and with one decimal.
  EXPECT_EQ(w.server_fields()[0], "web-1 (5.0), web-2 (6.0)");
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE notified"), "2");
}

// Puts five rules on one server and runs a single cycle. Three must open and two must not, so a
// kind that fails to give a value must not disturb the others.
TEST(AlertingEngine, AnomalyOfflineKubernetesAndOperators) {
  EngineWorld w;
  auto web = w.add_server("web-1", kOrgA);
  w.add_webhook_channel("Ops", "/hook", kOrgA);
  // mean 40 + 3 x 5 = 55 with 150 samples: 60 breaches, although the fixed threshold is 90.
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Anomalous CPU', '" + web + "', 'cpu', '>', 90, 0, 'warning', 0, TRUE, '" + w.hook.base_url() + "/hook'");
  // The baseline is a row of insights whose metadata holds the mean, the deviation and the sample
  // count. It must be there before the cycle that evaluates the rule.
  sql(w.url, "INSERT INTO server_insights (id, server_id, insight_type, severity, title, description, category, metadata, "
             "created_at, updated_at) VALUES (gen_random_uuid(), '" + web + "', 'baseline_cpu', 'info', 't', 'd', 'c', "
             "'{\"mean\":40.0,\"stddev\":5.0,\"sample_count\":150}', now(), now())");
  // 60 is above the baseline limit of 55 and below the fixed 90, so an event here can come from
  // the baseline alone.
  w.add_metric(web, "cpu_percent", "60");
  // The threshold of an offline rule is in seconds of silence: more than 120 opens the event.
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Offline', '" + web + "', 'offline', '>', 120, 0, 'critical', 0, FALSE, '" + w.hook.base_url() + "/hook'");
  // Feeds both Kubernetes rules below. Three nodes with two ready leave one not ready, and 1500
  // millicores are requested against an allocatable amount of 0.
  sql(w.url, "INSERT INTO k3s_metrics (id, time, server_id, nodes_total, nodes_ready, pods_total, pods_running, "
             "pods_pending, pods_failed, deployments_total, deployments_available, cpu_allocatable_millicores, "
             "cpu_requests_millicores, cpu_limits_millicores, memory_allocatable_bytes, memory_requests_bytes, "
             "memory_limits_bytes, pod_restarts_total) VALUES (gen_random_uuid(), now(), '" + web +
             "', 3, 2, 0, 0, 0, 0, 0, 0, 0, 1500, 0, 0, 0, 0, 0)");
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Nodes', '" + web + "', 'k3s_node_not_ready', '>=', 1, 0, 'warning', 0, FALSE, '" + w.hook.base_url() + "/hook'");
  // With 0 allocatable there is no ratio to compute. The rule must stay quiet, even though some
  // CPU is requested and the threshold is 0.
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Pressure', '" + web + "', 'k3s_cpu_pressure', '>', 0, 0, 'warning', 0, FALSE, '" + w.hook.base_url() + "/hook'");
  // The operator is not a known one. Read as ">=", it would hold for 60 against 1; as it stands it
  // must match nothing and open no event.
  w.add_rule("name, server_id, metric_type, operator, threshold, duration_seconds, severity, re_notify_interval_seconds, "
             "use_anomaly_detection, webhook_url",
             "'Odd op', '" + web + "', 'cpu', '=>', 1, 0, 'warning', 0, FALSE, '" + w.hook.base_url() + "/hook'");
  // 125.7 s is past the 120 s threshold, and the fraction lets the check below show that the
  // stored value is cut to whole seconds.
  sql(w.url, "UPDATE servers SET last_seen = now() - interval '125.7 seconds' WHERE id = '" + web + "'");
  w.cycle();
  // Whole seconds since last seen (at least 125, a little more when the cycle is slow).
  EXPECT_EQ(w.column("SELECT e.trigger_value BETWEEN 125 AND 135 AND e.trigger_value = floor(e.trigger_value) FROM "
                     "alert_events e JOIN alert_rules r ON r.id = e.rule_id WHERE r.name = 'Offline'"), "t");
  // The offline value depends on how long the cycle took, so it is left out of the exact
  // comparison and checked as a range above.
  auto opened = sql(w.url, "SELECT r.name || CASE WHEN r.name = 'Offline' THEN '' ELSE '=' || e.trigger_value END FROM "
                           "alert_events e JOIN alert_rules r ON r.id = e.rule_id ORDER BY r.name");
  std::vector<std::string> names;
  for (const auto& o : opened) names.push_back(*o);
  // "Pressure" and "Odd op" are missing from the list, which is the proof that they did not open.
  EXPECT_EQ(names, (std::vector<std::string>{"Anomalous CPU=60", "Nodes=1", "Offline"}));
  bool anomaly_message = false;
  // Searches all descriptions, so the test does not depend on the order in which the rules were
  // sent.
  for (const auto& d : w.descriptions()) anomaly_message = anomaly_message || d.find("baseline: 40.0 +/- 5.0") != std::string::npos;
  EXPECT_TRUE(anomaly_message);
}

TEST(AlertingEngine, FailedChannelsAreQueuedAndRetriedOnSchedule) {
  EngineWorld w;
  // Each request to the fake is answered on a thread of its own connection.
  std::atomic<int> failures_left{2};
  // The counter is read before it is lowered: the requests see 2 and 1 and get 503, and the third
  // sees 0 and gets 204. That is the first send, one failed retry and one that succeeds.
  w.hook.on("POST", "/flaky", [&](const RecordedRequest&) {
    return failures_left-- > 0 ? FakeReply::text("down", 503) : FakeReply{204, {}, "", {}};
  });
  auto web = w.add_server("web-1", kOrgA);
  auto rule = cpu_rule(w, web);
  w.add_webhook_channel("Flaky", "/flaky", kOrgA, rule);
  w.add_webhook_channel("Good", "/hook", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95");
  Timestamp now = now_utc();
  // Replaces the clock before the cycle, because the due time of the queued item is worked out
  // when the send fails. The lambda refers to the local variable, so moving that variable on is
  // enough to move the notifier's time.
  w.notifier->clock = [&] { return now; };
  ScopedLogCapture log(kNotifierLogTarget);
  w.cycle();
  EXPECT_EQ(w.column("SELECT notified FROM alert_events"), "t");  // one channel succeeded
  // One item for two channels: the delivered one is not queued, so a retry does not send it twice.
  ASSERT_EQ(w.notifier->retry->items.size(), 1u);

  // Makes one pass over the queue. The notifier is handed to the coroutine as a parameter and not
  // captured, since captures live in the lambda object, which may be gone when a coroutine
  // resumes, while parameters are kept in its frame.
  auto pass = [&] { w.server->run([](Notifier& n) -> boost::asio::awaitable<int> {
                      co_await process_retry_queue(n);
                      co_return 0;
                    }(*w.notifier)); };
  // The first retry is due 60 s after the failure, so 59 s must do nothing.
  now += std::chrono::seconds(59);
  pass();  // not due yet
  // The two requests are the opening sends, one to each channel.
  EXPECT_EQ(w.hook.requests().size(), 2u);
  now += std::chrono::seconds(1);
  pass();  // due exactly now: fails, attempt 2 in 300 s
  EXPECT_EQ(w.hook.requests().size(), 3u);
  // The second wait counts from the failed retry: 299 s is one short of 300, and the further
  // second below makes it due.
  now += std::chrono::seconds(299);
  pass();
  EXPECT_EQ(w.hook.requests().size(), 3u);
  now += std::chrono::seconds(1);
  pass();  // succeeds
  EXPECT_EQ(w.hook.requests().size(), 4u);
  // A successful retry takes its item off the queue, so later passes have nothing to send.
  EXPECT_TRUE(w.notifier->retry->items.empty());
  auto lines = log->messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Failed to send notification to channel Flaky: Send error: Webhook returned error 503 Service "
                      "Unavailable: down (queued for retry)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Retry 1 failed for channel 'Flaky': Send error: Webhook returned error "
                                                  "503 Service Unavailable: down"),
            lines.end());
  // The attempt number counts retries, not sends: the opening send is not included, so the third
  // request is attempt 2.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Retry succeeded for channel 'Flaky' (attempt 2)"), lines.end());
}

// A channel's name is a client's text: the failure line holds at most its first 256 bytes, escaped,
// and its whole length.
TEST(AlertingEngine, AFailedChannelIsLoggedWithItsNameCut) {
  EngineWorld w;
  w.hook.on("POST", "/down", FakeReply::text("down", 503));
  auto web = w.add_server("web-1", kOrgA);
  auto rule = cpu_rule(w, web);
  // The name holds a backslash and the letter n, not a line break: 3 bytes, and 1003 with the 1000
  // that follow.
  const std::string name = "a\\n" + std::string(1000, 'x');
  w.add_webhook_channel(name, "/down", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95");
  ScopedLogCapture log(kNotifierLogTarget);
  w.cycle();
  auto lines = log->messages();
  // Escaping doubles the backslash, so the beginning takes 4 bytes, and 252 more fill the limit of
  // 256. The limit thus counts escaped bytes, while the length in brackets is that of the name
  // before escaping.
  const std::string shown = "a\\\\n" + std::string(252, 'x') + "... (1003 bytes)";
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Failed to send notification to channel " + shown +
                          ": Send error: Webhook returned error 503 Service Unavailable: down (queued for retry)"),
            lines.end())
      << (lines.empty() ? std::string() : lines.front());
}

TEST(AlertingEngine, LatestMetricsOfALargeFleetComeInOneStatement) {
  EngineWorld w;
  // More servers than one statement could carry as separate bound values.
  sql(w.url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id) SELECT gen_random_uuid(), 'h' || g, "
                         "'k' || g, '") + kOrgA + "' FROM generate_series(1, 70000) g");
  // One server with a value among 70,000 without any, so exactly one event can open.
  auto web = w.add_server("zz-web", kOrgA);
  auto rule = cpu_rule(w, web);
  w.add_webhook_channel("Ops", "/hook", kOrgA, rule);
  w.add_metric(web, "cpu_percent", "95");
  // PostgreSQL allows 65,535 bound values in a statement. One value per server would make the
  // statement fail, and the check inside cycle() would report it.
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "1");
}

// A rule on `metric_type` (and `metric_key`, when not empty) scoped by `scope` ("server_id = id",
// "organization_id = id", or empty for every server).
std::string kind_rule(EngineWorld& w, const std::string& name, const std::pair<std::string, std::string>& scope,
                      const std::string& type, const std::string& key, const std::string& op, const std::string& threshold) {
  std::string cols = "name, metric_type, metric_key, operator, threshold, duration_seconds, severity, "
                     "re_notify_interval_seconds, use_anomaly_detection";
  // An empty key becomes a database null and not an empty string. The threshold goes in without
  // quotes, so it must be text that reads as a number.
  std::string vals = "'" + name + "', '" + type + "', " + (key.empty() ? "NULL" : "'" + key + "'") + ", '" + op + "', " +
                     threshold + ", 0, 'warning', 0, FALSE";
  // Without a scope neither column is written, which leaves the rule open to servers of every
  // organisation.
  if (!scope.first.empty()) {
    cols += ", " + scope.first;
    vals += ", '" + scope.second + "'";
  }
  return w.add_rule(cols, vals);
}

// Gives each event as "rule:host=value". Resolved events are included, as there is no filter on
// them. Sorting is done here and not in the query, so the order does not hang on the collation of
// the database.
std::vector<std::string> opened_events(EngineWorld& w) {
  std::vector<std::string> out;
  for (const auto& row : sql(w.url, "SELECT r.name || ':' || s.hostname || '=' || e.trigger_value FROM alert_events e "
                                    "JOIN alert_rules r ON r.id = e.rule_id JOIN servers s ON s.id = e.server_id")) {
    out.push_back(*row);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Counts the lines that contain the text, once per line however often it occurs there. The cast
// turns the signed result of count_if into the unsigned type the checks compare with.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

TEST(AlertingEngine, DiskNetworkProcessAndKubernetesRulesReadEachServersNewestRows) {
  EngineWorld w;
  auto web1 = w.add_server("web-1", kOrgA);
  auto web2 = w.add_server("web-2", kOrgA);
  auto db1 = w.add_server("db-1", kOrgB);
  w.add_server("idle", kOrgA);  // no rows of any kind: no value, no event
  // Builds one row for an INSERT. now() is the same throughout a statement, so rows given the same
  // age there share an exact time and form one report. A negative age dates the row in the future.
  auto at = [](const std::string& id, const std::string& age, const std::string& rest) {
    return "(gen_random_uuid(), now() - interval '" + age + "', '" + id + "', " + rest + ")";
  };
  // An older report of each kind says otherwise; only each server's newest one counts.
  sql(w.url, "INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) VALUES " +
                 at(web1, "10 minutes", "'/', 99") + ", " + at(web1, "0 s", "'/', 50") + ", " + at(web1, "0 s", "'/var', 95") +
                 ", " + at(web1, "0 s", "'/tmp', NULL") + ", " + at(web2, "0 s", "'/', 92") + ", " +
                 at(db1, "0 s", "'/', 97") + ", " + at(db1, "0 s", "'/data', NULL"));
  // The newest report of web-1 adds up to 3 + 2 = 5 over its two interfaces, with nulls as 0. The
  // older one would give 200.
  sql(w.url, "INSERT INTO network_metrics (id, time, server_id, interface, rx_errors, tx_errors) VALUES " +
                 at(web1, "10 minutes", "'eth0', 100, 100") + ", " + at(web1, "0 s", "'eth0', 3, NULL") + ", " +
                 at(web1, "0 s", "'lo', NULL, 2") + ", " + at(web2, "0 s", "'eth0', 0, 0"));
  // The newest rows turn the older ones around: nginx now runs on web-1 and has stopped on web-2.
  // A running process counts as 1 and a stopped one as 0.
  sql(w.url, "INSERT INTO process_metrics (id, time, server_id, name, running) VALUES " +
                 at(web1, "5 minutes", "'nginx', FALSE") + ", " + at(web1, "0 s", "'nginx', TRUE") + ", " +
                 at(web2, "5 minutes", "'nginx', TRUE") + ", " + at(web2, "0 s", "'nginx', FALSE") + ", " +
                 at(web2, "0 s", "'cron', FALSE") + ", " + at(db1, "0 s", "'cron', FALSE"));
  // The failed pods are put last, so the number that matters ends each row below.
  const std::string k3s_cols = "nodes_total, nodes_ready, pods_total, pods_running, pods_pending, deployments_total, "
                               "deployments_available, cpu_allocatable_millicores, cpu_requests_millicores, "
                               "cpu_limits_millicores, memory_allocatable_bytes, memory_requests_bytes, "
                               "memory_limits_bytes, pod_restarts_total, pods_failed";
  sql(w.url, "INSERT INTO k3s_metrics (id, time, server_id, " + k3s_cols + ") VALUES " +
                 at(web1, "5 minutes", "1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5") + ", " +
                 at(web1, "0 s", "1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0") + ", " +
                 at(db1, "0 s", "1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2"));
  const std::pair<std::string, std::string> all{}, org_a{"organization_id", kOrgA}, org_b{"organization_id", kOrgB},
      on_web1{"server_id", web1};
  // For web-1 the newest report has 50, 95 and a null, so 95 is taken and the null is passed over.
  // Its older 99 does not count, and db-1 is in the other organisation.
  kind_rule(w, "Disk", org_a, "disk", "", ">", "90");        // the fullest file system of the report
  // Looks at "/" alone: web-1 has 50 there and stays quiet despite its 95 on /var, while web-2
  // with 92 and db-1 with 97 open.
  kind_rule(w, "Root", all, "disk", "/", ">", "90");         // one mount point
  kind_rule(w, "Errors", on_web1, "network", "", ">", "4");  // the report's sum, empty counts as 0
  // The threshold of 0 separates a reported 0 from no report: web-2 opens with 0, while db-1 and
  // the idle server have no network rows and open nothing.
  kind_rule(w, "Eth0", all, "network", "eth0", ">=", "0");
  kind_rule(w, "Eth1", org_a, "network", "eth1", ">=", "0");  // no such interface
  // db-1 has no nginx row at all. A process that was not reported is not taken as stopped, so
  // web-2 alone opens.
  kind_rule(w, "Nginx", all, "process", "nginx", "<", "1");
  kind_rule(w, "Cron", org_b, "process", "cron", "<", "1");  // web-2's stopped cron is not covered
  // A process rule that names no process has nothing to look up and opens no event, although
  // stopped processes exist.
  kind_rule(w, "No key", all, "process", "", "<", "1");
  kind_rule(w, "Pods", all, "k3s_pod_failed", "", ">", "0");
  w.cycle();
  EXPECT_EQ(opened_events(w), (std::vector<std::string>{"Cron:db-1=0", "Disk:web-1=95", "Disk:web-2=92", "Errors:web-1=5",
                                                        "Eth0:web-1=3", "Eth0:web-2=0", "Nginx:web-2=0", "Pods:db-1=2",
                                                        "Root:db-1=97", "Root:web-2=92"}));

  // A newer report replaces the whole of the older one: web-1's /var is gone, and it resolves.
  sql(w.url, "WITH seen AS (UPDATE servers SET last_seen = now() WHERE id = '" + web1 +
                 "') INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) VALUES " +
                 at(web1, "-1 second", "'/', 60"));
  // The new row is dated one second ahead, which makes it newer than the "0 s" rows however fast
  // the test runs. What remains for web-1 is 60 on "/", no longer above 90.
  w.cycle();
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events e JOIN alert_rules r ON r.id = e.rule_id WHERE r.name = 'Disk' "
                     "AND e.server_id = '" + web1 + "' AND e.resolved_at IS NOT NULL"), "1");
}

TEST(AlertingEngine, StatementsPerCycleDoNotGrowWithTheFleet) {
  EngineWorld w;
  // A pool that logs every statement it runs, for the engine under count.
  setenv(db::kStatementLogVariable, "", 1);
  auto pool = w.server->run(db::connect_database(w.url, 4));
  // Cleared once the pool exists, so pools opened later in the process do not log their statements
  // as well.
  unsetenv(db::kStatementLogVariable);
  ASSERT_TRUE(pool) << pool.error().message;
  // This engine, and not the one in the fixture, runs the counted cycles, as it is the one built
  // on the logging pool.
  auto engine = make_alerting_engine(*pool, w.notifier, EngineSettings{});
  const std::pair<std::string, std::string> all{};
  // Seven rules over five kinds of data. Disk and process have two rules each, which shows that
  // rules of one kind share a read.
  kind_rule(w, "Cpu", all, "cpu", "", ">", "90");
  kind_rule(w, "Disk", all, "disk", "", ">", "90");
  kind_rule(w, "Root", all, "disk", "/", ">", "90");
  kind_rule(w, "Errors", all, "network", "", ">", "10");
  kind_rule(w, "Nginx", all, "process", "nginx", "<", "1");
  kind_rule(w, "Sshd", all, "process", "sshd", "<", "1");
  kind_rule(w, "Pods", all, "k3s_pod_failed", "", ">", "0");
  // Every server reports quietly, so that a cycle only reads.
  auto add_fleet = [&](int from, int to) {
    std::string range = "generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") g";
    sql(w.url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id) SELECT gen_random_uuid(), "
                           "'h' || g, 'k' || g, '") + kOrgA + "' FROM " + range);
    // Limits the report rows to the servers of this batch, so the second call does not add reports
    // for the first three servers.
    std::string only = " WHERE s.hostname IN (SELECT 'h' || g FROM " + range + ")";
    std::string fleet = "FROM servers s" + only;
    sql(w.url, "INSERT INTO metrics (id, time, server_id, cpu_percent) SELECT gen_random_uuid(), now(), s.id, 10 " + fleet);
    // The two mount points are crossed with the servers, giving two rows per server at the same
    // time.
    sql(w.url, "INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) SELECT gen_random_uuid(), "
               "now(), s.id, m, 40 FROM servers s, (VALUES ('/'), ('/var')) v(m)" + only);
    sql(w.url, "INSERT INTO network_metrics (id, time, server_id, interface, rx_errors, tx_errors) SELECT "
               "gen_random_uuid(), now(), s.id, 'eth0', 0, 0 " + fleet);
    sql(w.url, "INSERT INTO process_metrics (id, time, server_id, name, running) SELECT gen_random_uuid(), now(), s.id, "
               "p, TRUE FROM servers s, (VALUES ('nginx'), ('sshd')) v(p)" + only);
    sql(w.url, "INSERT INTO k3s_metrics (id, time, server_id, nodes_total, nodes_ready, pods_total, pods_running, "
               "pods_pending, pods_failed, deployments_total, deployments_available, cpu_allocatable_millicores, "
               "cpu_requests_millicores, cpu_limits_millicores, memory_allocatable_bytes, memory_requests_bytes, "
               "memory_limits_bytes, pod_restarts_total) SELECT gen_random_uuid(), now(), s.id, 1, 1, 0, 0, 0, 0, 0, 0, "
               "0, 0, 0, 0, 0, 0, 0 " + fleet);
  };
  // Runs one cycle and returns how many statements it logged. The capture lives for a single call,
  // so counts do not add up from one call to the next.
  auto statements = [&] {
    ScopedLogCapture log("quorindale_server::db", spdlog::level::debug);
    // Dropping the cached rules makes each counted cycle read them again. Otherwise later cycles
    // could come out one statement lower for a reason unrelated to the fleet.
    engine->rule_cache.remove(0);
    auto r = w.server->run(check_alerts(*engine));
    EXPECT_TRUE(r) << r.error().message;
    return count_of(log->messages(), "statement: ");
  };
  add_fleet(1, 3);
  auto few = statements();
  // Adds 57 servers to the first 3. Their fresh reports make the second cycle read each kind
  // again, so the two counts can be compared.
  add_fleet(4, 60);
  auto many = statements();
  // The counts hold for cycles without events, since opening or notifying would add statements of
  // its own.
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "0");
  // The rules, the servers, the open events, the newest metrics, and one read per further kind.
  EXPECT_EQ(few, 8u);
  // Both cycles make 3 reads for rules, servers and open events, 1 for the metrics and 4 for disk,
  // network, process and Kubernetes: 8 for 3 servers as for 60.
  EXPECT_EQ(many, few);
  // Nothing reported since: the rules, the servers and the open events, and no report row.
  EXPECT_EQ(statements(), 3u);
}

TEST(AlertingEngine, ReNotifiesOncePerIntervalWhenThereIsNothingToDeliver) {
  EngineWorld w;
  w.hook.on("POST", "/down", FakeReply::text("down", 500));
  struct Case {
    std::string rule;
    bool notified;  // after the first cycle
  };
  const std::vector<Case> cases{
      {"No channel", true},        // no channel, no webhook, an organisation without one
      {"Disabled channel", true},  // its only channel is switched off
      {"Failing webhook", false},  // a delivery that fails
  };
  // The index ties each case to its set-up: 0 is left without a destination, 1 gets a disabled
  // channel and 2 a failing webhook. Reordering the list above would mix them up.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto server = w.add_server("web-" + std::to_string(i), kOrgA);
    auto rule = kind_rule(w, cases[i].rule, {"server_id", server}, "cpu", "", ">", "90");
    // kind_rule writes an interval of 0, which means no reminders, so the interval is set here.
    sql(w.url, "UPDATE alert_rules SET re_notify_interval_seconds = 300 WHERE id = '" + rule + "'");
    w.add_metric(server, "cpu_percent", "95");
    if (i == 1) w.add_webhook_channel("Off", "/hook", kOrgA, rule, false);
    if (i == 2) sql(w.url, "UPDATE alert_rules SET webhook_url = '" + w.hook.base_url() + "/down' WHERE id = '" + rule + "'");
  }
  ScopedLogCapture log(kEngineLogTarget);
  // Joining a boolean to text gives "true" or "false", unlike the "t" of a plain boolean column.
  // The result is a pair: marked as notified, and a notification time written.
  auto notified = [&](const std::string& rule) {
    return w.column("SELECT e.notified || ',' || (e.last_notified_at IS NOT NULL) FROM alert_events e JOIN alert_rules r "
                    "ON r.id = e.rule_id WHERE r.name = '" + rule + "'");
  };
  for (int n = 0; n < 4; ++n) w.cycle();
  for (const auto& c : cases) {
    // The failed delivery leaves both false, so its event has no notification time to measure the
    // interval from.
    EXPECT_EQ(notified(c.rule), c.notified ? "true,true" : "false,false") << c.rule;
    // The interval has not passed in these four cycles, so even the event whose send failed is not
    // tried again.
    EXPECT_EQ(count_of(log->messages(), "Re-notifying: " + c.rule + " "), 0u) << c.rule;
  }

  // Once the interval has passed: one re-notification each, then quiet again for those with
  // nothing to deliver to; the failing one is tried again in every cycle.
  sql(w.url, "UPDATE alert_events SET triggered_at = triggered_at - interval '301 seconds', "
             "last_notified_at = last_notified_at - interval '301 seconds'");
  w.cycle();
  // The second cycle tells the cases apart: where there was nothing to deliver, the first one
  // wrote a new time and the event is quiet. The failing event still has a null time, since taking
  // an interval from null gives null, and is due again by its trigger time.
  w.cycle();
  EXPECT_EQ(count_of(log->messages(), "Re-notifying: No channel "), 1u);
  EXPECT_EQ(count_of(log->messages(), "Re-notifying: Disabled channel "), 1u);
  EXPECT_EQ(count_of(log->messages(), "Re-notifying: Failing webhook "), 2u);
  // Two of the three events carry a fresh time; the one that failed has none.
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events WHERE last_notified_at > now() - interval '1 minute'"), "2");
  std::string sent;
  for (const auto& m : log->messages()) sent += m + "\n";  // shown when a delivery is missing
  EXPECT_EQ(w.hook.requests().size(), 3u) << sent;  // the failing webhook: the first send and two retries
}

}  // namespace alerting_engine_test
}  // namespace quorindale::test
