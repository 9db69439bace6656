// The channels, rules, links and events routes over HTTP: every route's role rules as one table,
// validation messages, masking of channel secrets for viewers, links, history and marking events.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "alerting/notifier.hpp"
#include "support/alerting_world.hpp"

namespace quorindale::test {
namespace alerting_api_test {

namespace bj = boost::json;

// A fresh world for each test: a global administrator, an editor and a viewer of organisation A,
// and a stranger who administers only organisation B. Organisation A owns one server, one rule
// with a secret webhook URL, one channel linked to that rule, and one event.
struct ApiWorld : AlertingWorld {
  std::string admin, editor, viewer, stranger;
  std::string web, rule, channel, event;
  ApiWorld() {
    admin = server->admin_token();
    editor = user("ed", {{kOrgA, "editor", {}}});
    viewer = user("vi", {{kOrgA, "viewer", {}}});
    stranger = user("st", {{kOrgB, "admin", {}}});
    web = add_server("web-1", kOrgA);
    rule = add_rule("name, organization_id, metric_type, operator, threshold, duration_seconds, severity, "
                    "re_notify_interval_seconds, use_anomaly_detection, webhook_url",
                    std::string("'Org CPU', '") + kOrgA + "', 'cpu', '>', 90, 0, 'warning', 0, FALSE, 'https://hooks.example.org/secret-path'");
    channel = add_webhook_channel("Ops", "/hook", kOrgA, rule);
    // The event has no resolved_at, so it counts as active, and it was triggered just now, so the
    // history shows it without a from parameter.
    event = column("INSERT INTO alert_events (id, rule_id, server_id, triggered_at, trigger_value, notified) VALUES "
                   "(gen_random_uuid(), '" + rule + "', '" + web + "', now(), 95, TRUE) RETURNING id");
  }
  // A fresh channel and rule for routes that delete or change what they name.
  std::string spare_channel() { return add_webhook_channel("Spare", "/spare", kOrgA); }
  // The rule starts with no channel linked and no webhook URL.
  std::string spare_rule() {
    return add_rule("name, organization_id, metric_type, operator, threshold, duration_seconds, severity, "
                    "re_notify_interval_seconds, use_anomaly_detection",
                    std::string("'Spare', '") + kOrgA + "', 'load', '>', 1, 0, 'warning', 0, FALSE");
  }
};

// Calls each route as the four callers in turn and then without a token. Where a path names
// something of organisation A, the viewer's changes get 403, as it may see the thing, while the
// stranger mostly gets 404, as if it did not exist; the channel test route answers 403 to both.
TEST(AlertingApi, RoleRulesOfEveryRoute) {
  ApiWorld w;
  struct Case {
    const char* method;
    // A function rather than a text, as it runs again for each call. A DELETE that succeeds for
    // the administrator would otherwise leave the editor a 404 for the same path.
    std::function<std::string(ApiWorld&)> target;
    std::string body;
    // The status each caller must get, in the order the callers are listed in the loop below.
    int admin, editor, viewer, stranger;
  };
  auto rule_path = [](const char* tail) { return [tail](ApiWorld& w) { return "/api/v1/alerts/rules/" + w.rule + tail; }; };
  auto fixed_path = [](const char* p) { return [p](ApiWorld&) { return std::string(p); }; };
  std::string org_rule = std::string(R"({"name":"n","organization_id":")") + kOrgA + R"(","metric_type":"cpu","operator":">","threshold":1})";
  std::string org_channel = std::string(R"({"name":"c","channel_type":"webhook","config":{"url":"http://x"},"organization_id":")") + kOrgA + "\"}";
  std::vector<Case> cases = {
      {"GET", fixed_path("/api/v1/alerts/rules"), "", 200, 200, 200, 200},
      {"POST", fixed_path("/api/v1/alerts/rules"), org_rule, 201, 201, 403, 403},
      {"GET", rule_path(""), "", 200, 200, 200, 404},
      {"PUT", rule_path(""), R"({"threshold":91})", 200, 200, 403, 404},
      {"DELETE", [](ApiWorld& w) { return "/api/v1/alerts/rules/" + w.spare_rule(); }, "", 204, 204, 403, 404},
      {"GET", fixed_path("/api/v1/alerts/active"), "", 200, 200, 200, 200},
      {"GET", fixed_path("/api/v1/alerts/history"), "", 200, 200, 200, 200},
      {"POST", [](ApiWorld& w) { return "/api/v1/alerts/" + w.event + "/acknowledge"; }, "{}", 200, 200, 403, 404},
      {"POST", [](ApiWorld& w) { return "/api/v1/alerts/" + w.event + "/snooze"; }, R"({"duration_minutes":5})", 200, 200, 403, 404},
      {"GET", rule_path("/channels"), "", 200, 200, 200, 404},
      {"PUT", rule_path("/channels"), "", 200, 200, 403, 404},
      {"POST", [](ApiWorld& w) { return "/api/v1/alerts/rules/" + w.rule + "/channels/" + w.spare_channel(); }, "", 201, 201, 403, 404},
      {"DELETE", [](ApiWorld& w) {
         // The link is written straight to the database, so that the DELETE has one to remove; a
         // channel without a link would give 404 even to the administrator.
         auto c = w.spare_channel();
         sql(w.url, "INSERT INTO alert_rule_channels VALUES ('" + w.rule + "', '" + c + "')");
         return "/api/v1/alerts/rules/" + w.rule + "/channels/" + c;
       }, "", 204, 204, 403, 404},
      {"GET", fixed_path("/api/v1/channels"), "", 200, 200, 200, 200},
      {"POST", fixed_path("/api/v1/channels"), org_channel, 201, 201, 403, 403},
      {"GET", [](ApiWorld& w) { return "/api/v1/channels/" + w.channel; }, "", 200, 200, 200, 404},
      {"PUT", [](ApiWorld& w) { return "/api/v1/channels/" + w.channel; }, R"({"name":"Ops"})", 200, 200, 403, 404},
      {"DELETE", [](ApiWorld& w) { return "/api/v1/channels/" + w.spare_channel(); }, "", 204, 204, 403, 404},
      {"POST", [](ApiWorld& w) { return "/api/v1/channels/" + w.channel + "/test"; }, "", 200, 200, 403, 403},
  };
  // Keeps a row from being dropped unnoticed; a row added for a new route has to raise the number
  // too.
  ASSERT_EQ(cases.size(), 19u);
  // The channel test route really sends to the world's webhook, so the fake endpoint must have an
  // answer ready before the loop.
  w.hook.on("POST", "/hook", FakeReply{204, {}, "", {}});
  for (auto& c : cases) {
    std::pair<const std::string*, int> callers[] = {{&w.admin, c.admin}, {&w.editor, c.editor}, {&w.viewer, c.viewer},
                                                    {&w.stranger, c.stranger}};
    // Callers are held as pointers to their tokens, so that the failure message can tell by
    // address which one it was.
    for (const auto& [token, expected] : callers) {
      std::string body = c.body;
      std::string target = c.target(w);
      // The replacement of a rule's links needs a channel id known only at run time, so its row
      // has an empty body and gets it here. The PUT of a single channel ends in an id, not in
      // /channels, and keeps its own body.
      if (std::string(c.method) == "PUT" && target.ends_with("/channels")) body = "{\"channel_ids\":[\"" + w.channel + "\"]}";
      auto reply = w.call(c.method, target, *token, body);
      EXPECT_EQ(reply.status, expected) << c.method << " " << target << " as " << (token == &w.admin ? "admin"
                                            : token == &w.editor ? "editor" : token == &w.viewer ? "viewer" : "stranger")
                                        << ": " << reply.body;
    }
    // The body is the table's own, which for the replacement of links is empty: a missing token
    // must give 401 before the body is looked at.
    EXPECT_EQ(w.call(c.method, c.target(w), "", c.body).status, 401) << c.method;
  }
}

// An editor stores a channel with nested secrets and reads it back whole; the viewer then reads
// the same channel alone and in the list, and gets only masks.
TEST(AlertingApi, ViewersSeeNoByteOfAnySecret) {
  ApiWorld w;
  // Which members are secrets is not known: a bearer token in a header, a chat id that is a number.
  const std::string config = R"({"url":"https://hooks.example.org/T0123/secret-path",)"
                             R"("headers":{"Authorization":"Bearer s3cr3t-t0k3n"},"chat_id":987654321,)"
                             R"("retries":[3,5],"verify_tls":true,"note":null})";
  auto created = w.call("POST", "/api/v1/channels", w.editor,
                        std::string(R"({"name":"Chat","channel_type":"webhook","organization_id":")") + kOrgA +
                            R"(","config":)" + config + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  // Copied into a string of its own, as the parsed document is a temporary that is gone after this
  // statement.
  const std::string id(bj::parse(created.body).at("id").as_string());
  // The comparison is between parsed values, and Boost.JSON compares objects without regard to the
  // order of their keys.
  EXPECT_EQ(bj::parse(created.body).at("config"), bj::parse(config));
  EXPECT_EQ(bj::parse(w.call("GET", "/api/v1/channels/" + id, w.editor).body).at("config"), bj::parse(config));

  // Every text and number masked whole, with one fixed mask; structure, booleans and nulls stay.
  const auto masked = bj::parse(R"({"chat_id":"****","headers":{"Authorization":"****"},"note":null,)"
                                R"("retries":["****","****"],"url":"****","verify_tls":true})");
  EXPECT_EQ(bj::parse(w.call("GET", "/api/v1/channels/" + id, w.viewer).body).at("config"), masked);
  const std::string listed = w.call("GET", "/api/v1/channels", w.viewer).body;
  // Counts the matches, so that a list without the channel fails instead of passing with no
  // comparison made.
  int seen = 0;
  // Kept in a variable because the loop below holds a reference into it; before C++23, a temporary
  // inside the range expression would be destroyed before the first round.
  const auto listed_value = bj::parse(listed);
  for (const auto& channel : listed_value.at("channels").as_array()) {
    if (channel.at("id").as_string() == id) {
      ++seen;
      EXPECT_EQ(channel.at("config"), masked);
    }
  }
  EXPECT_EQ(seen, 1);
  // Not a prefix, not a digit of any secret of any listed channel (the world's own webhook too).
  for (const char* secret : {"http", "Bear", "s3cr", "hooks", "987654", "127.0.0.1"}) {
    EXPECT_EQ(listed.find(secret), std::string::npos) << secret << " in " << listed;
  }

  const std::string rule_url = "https://hooks.example.org/secret-path";
  // The rule's webhook URL gets the same fixed mask as a channel's values, alone and in the list,
  // so its length does not show either.
  EXPECT_EQ(bj::parse(w.call("GET", "/api/v1/alerts/rules/" + w.rule, w.viewer).body).at("webhook_url"), "****");
  EXPECT_EQ(w.call("GET", "/api/v1/alerts/rules", w.viewer).body.find("hooks"), std::string::npos);
  // The world has a single rule, so index 0 is the one whose URL the editor must see in full.
  EXPECT_EQ(bj::parse(w.call("GET", "/api/v1/alerts/rules", w.editor).body).at(0).at("webhook_url").as_string(),
            rule_url);
}

// Refuses configurations that lack what their type needs, then follows stored channels through an
// update and through real test sends, one that arrives and two that fail.
TEST(AlertingApi, ChannelValidationAndKeyOrder) {
  ApiWorld w;
  // Type names and config keys are matched exactly: Email is no type and URL does not stand for
  // url. A null user_key counts as missing, and an empty recipients array is as bad as none, while
  // mobile_push takes even a null config.
  struct Case {
    std::string body;
    int status;
    // Empty where only the status is checked.
    std::string message;
  } cases[] = {
      {R"({"name":"a","channel_type":"Email","config":{}})", 400,
       "Invalid channel type: Email. Must be one of: webhook, email, pushover, browser_push, mobile_push"},
      {R"({"name":"a","channel_type":"email","config":{"recipients":[]}})", 400, "Email config must include non-empty 'recipients' array"},
      {R"({"name":"a","channel_type":"webhook","config":{"URL":"x"}})", 400, "Webhook config must include 'url' field"},
      {R"({"name":"a","channel_type":"pushover","config":{"user_key":null}})", 400, "Pushover config must include 'user_key' field"},
      {R"({"name":"a","channel_type":"browser_push","config":{}})", 400, "Browser push config must include 'subscription_id' field"},
      {R"({"name":"a","channel_type":"mobile_push","config":null})", 201, ""},
      {R"({"name":"a","channel_type":"webhook","config":{"url":"x"},"enabled":null})", 422, ""},
  };
  for (const auto& c : cases) {
    auto reply = w.call("POST", "/api/v1/channels", w.admin, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << reply.body;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.body, c.message);
    }
  }
  // Sent with url before a; the answer must hold a before url, as the keys come back sorted. The
  // channel belongs to no organisation, and its port 1 on the loopback address is there for the
  // failing send further down.
  auto made = w.call("POST", "/api/v1/channels", w.admin, R"({"name":"k","channel_type":"webhook","config":{"url":"http://127.0.0.1:1/u","a":1}})");
  ASSERT_EQ(made.status, 201);
  auto doc = bj::parse(made.body);
  EXPECT_TRUE(doc.at("enabled").as_bool());
  EXPECT_NE(made.body.find(R"("config":{"a":1,"url":"http://127.0.0.1:1/u"})"), std::string::npos);
  // Without an organization_id the channel would be global, which an editor of one organisation
  // may not create, however valid the config.
  EXPECT_EQ(w.call("POST", "/api/v1/channels", w.editor, R"({"name":"k","channel_type":"webhook","config":{"url":"u"}})").status, 403);
  // The update checks the stored type.
  auto id = std::string(doc.at("id").as_string());
  // The request names no type, so recipients, which would suit an email channel, is measured
  // against the stored webhook type and refused.
  EXPECT_EQ(w.call("PUT", "/api/v1/channels/" + id, w.admin, R"({"config":{"recipients":["x"]}})").body,
            "Webhook config must include 'url' field");
  w.hook.on("POST", "/hook", FakeReply{204, {}, "", {}});
  // The capture has to exist before the test call, because the line looked for is logged while the
  // request is served.
  ScopedLogCapture notifier_log(alerting::kNotifierLogTarget);
  auto tested = bj::parse(w.call("POST", "/api/v1/channels/" + w.channel + "/test", w.editor).body);
  EXPECT_EQ(tested.at("message").as_string(), "Test notification sent successfully");
  // Each test builds its notifier from the settings, and says what it set up.
  auto lines = notifier_log->messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "APNs not configured, mobile push notifications disabled"), lines.end());
  // This is the first request the fake endpoint has received in this world, as creating channels
  // sends nothing to it. The fields are read by position, so their order is part of what is
  // checked.
  auto embed = bj::parse(w.hook.requests().at(0).body).at("embeds").at(0);
  EXPECT_EQ(embed.at("title").as_string(), "Quorindale - Alert Triggered");
  EXPECT_EQ(embed.at("description").as_string(), "Test Alert threshold exceeded");
  EXPECT_EQ(embed.at("fields").at(0).at("value").as_string(), "test-server");
  // The measured value is written with two decimals, but the threshold in the next check without
  // any: 95.00 against > 90.
  EXPECT_EQ(embed.at("fields").at(2).at("value").as_string(), "95.00");
  EXPECT_EQ(embed.at("fields").at(3).at("value").as_string(), "> 90");
  // A send that fails is told in the JSON member success, with the reason in message, not by a
  // reply without a JSON body.
  auto test_push = w.call("POST", "/api/v1/channels/" + id + "/test", w.admin);
  EXPECT_EQ(bj::parse(test_push.body).at("success").as_bool(), false);
  // Unlike a null user_key above, a null subscription_id passes creation, so the failure comes
  // only at the send, where this type has no implementation.
  auto browser = w.call("POST", "/api/v1/channels", w.admin, R"({"name":"b","channel_type":"browser_push","config":{"subscription_id":null}})");
  auto browser_id = std::string(bj::parse(browser.body).at("id").as_string());
  EXPECT_EQ(bj::parse(w.call("POST", "/api/v1/channels/" + browser_id + "/test", w.admin).body).at("message").as_string(),
            "Failed to send test notification: Configuration error: No implementation for channel type: browser_push");
}

// Sends bodies that must be refused with an exact message and leave no row, then checks the
// defaults of a valid rule and what an update may change.
TEST(AlertingApi, RuleValidation) {
  ApiWorld w;
  std::string org = kOrgA;
  // Some bodies have two faults and so fix the order of the checks. Metric CPU with operator = is
  // told about the operator, and an unknown server with that same operator gets 404, so the server
  // is looked up before the operator is judged.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"name":"n","metric_type":"cpu","operator":">","threshold":1})", 403, "Global rules require global admin"},
      {R"({"name":"n","organization_id":")" + org + R"(","metric_type":"CPU","operator":"=","threshold":1})", 400,
       R"(Invalid operator. Must be one of: [">", "<", ">=", "<=", "=="])"},
      {R"({"name":"n","organization_id":")" + org + R"(","metric_type":"offlin","operator":">","threshold":1})", 400,
       R"(Invalid metric_type. Must be one of: ["cpu", "memory", "disk", "network", "load", "swap", "offline", "reboot", "process", "website_down", "k3s_node_not_ready", "k3s_pod_failed", "k3s_pod_pending", "k3s_pod_restarts", "k3s_deployment_unavailable", "k3s_cpu_pressure", "k3s_memory_pressure"])"},
      {R"({"name":"n","organization_id":")" + org + R"(","metric_type":"disk","operator":">","threshold":1,"use_anomaly_detection":true})",
       400, R"(Anomaly detection is only supported for metric types: ["cpu", "memory", "load", "swap"])"},
      {R"({"name":"n","server_id":"5f000000-0000-4000-8000-0000000000ff","metric_type":"cpu","operator":"=","threshold":1})", 404,
       "Server not found"},
      // A threshold beyond the real column's range is refused, never stored as infinity.
      {R"({"name":"n","organization_id":")" + org + R"(","metric_type":"cpu","operator":">","threshold":1e39})", 422,
       "Failed to deserialize the JSON body into the target type: threshold: invalid value: floating point "
       "`1000000000000000000000000000000000000000.0`, expected f32 at line 1 column 120"},
      {R"({"name":"n\u0000","organization_id":")" + org + R"(","metric_type":"cpu","operator":">","threshold":1})", 400,
       "Invalid text in the JSON body: name: NUL character (\\u0000) in a string at line 1 column 16"},
      {R"({"name":"n","organization_id":")" + org + R"(","metric_type":"cpu","metric_key":"\u0000","operator":">","threshold":1})",
       400, "Invalid text in the JSON body: metric_key: NUL character (\\u0000) in a string at line 1 column 109"},
      // The column holds 16 characters.
      {R"({"name":"n","organization_id":")" + org + R"(","metric_type":"cpu","operator":">","threshold":1,"severity":"critical-critical"})",
       400, "`severity` must be at most 16 characters"},
  };
  // Compared with the count after the loop, so that a case answered with an error but stored all
  // the same is caught.
  const std::string rules_before = w.column("SELECT count(*) FROM alert_rules");
  for (const auto& c : cases) {
    auto reply = w.call("POST", "/api/v1/alerts/rules", w.editor, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.message);
  }
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_rules"), rules_before);
  // Gives only the members without a default; the checks below expect severity warning and a
  // duration of 0 seconds.
  auto made = w.call("POST", "/api/v1/alerts/rules", w.editor,
                     R"({"name":"n","organization_id":")" + org + R"(","metric_type":"load","operator":">","threshold":1.5})");
  ASSERT_EQ(made.status, 201);
  auto doc = bj::parse(made.body);
  EXPECT_EQ(doc.at("severity").as_string(), "warning");
  EXPECT_EQ(doc.at("duration_seconds").as_int64(), 0);
  auto id = std::string(doc.at("id").as_string());
  // Allowed because the stored metric is load, one of the four that support anomaly detection; the
  // disk rule above was refused for the same flag.
  EXPECT_EQ(w.call("PUT", "/api/v1/alerts/rules/" + id, w.editor, R"({"use_anomaly_detection":true})").status, 200);
  // The text has 17 characters, one more than the column holds. The update must refuse it as
  // creation does, and the stored severity must still be warning.
  auto long_severity = w.call("PUT", "/api/v1/alerts/rules/" + id, w.editor, R"({"severity":"critical-critical"})");
  EXPECT_EQ(long_severity.status, 400);
  EXPECT_EQ(long_severity.body, "`severity` must be at most 16 characters");
  EXPECT_EQ(w.column("SELECT severity FROM alert_rules WHERE id = '" + id + "'"), "warning");
  // A null in an update reads as a member not given: the stored URL stays and cannot be cleared
  // this way.
  auto nulls = w.call("PUT", "/api/v1/alerts/rules/" + w.rule, w.editor, R"({"webhook_url":null})");
  EXPECT_EQ(bj::parse(nulls.body).at("webhook_url").as_string(), "https://hooks.example.org/secret-path");
}

// Adding links one at a time and replacing the whole set follow different rules for duplicates and
// for channels of another organisation.
TEST(AlertingApi, LinksDuplicatesAndScopes) {
  ApiWorld w;
  auto base = "/api/v1/alerts/rules/" + w.rule + "/channels";
  // Linking again what is already linked succeeds with 201 and adds no second row.
  EXPECT_EQ(w.call("POST", base + "/" + w.channel, w.editor).status, 201);  // already linked
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_rule_channels WHERE rule_id = '" + w.rule + "'"), "1");
  // In a replacement, the same channel twice is a conflict. The one link from before must still be
  // there afterwards: had the old set been removed and the new one failed, the count would be 0.
  auto twice = w.call("PUT", base, w.editor, "{\"channel_ids\":[\"" + w.channel + "\",\"" + w.channel + "\"]}");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "Rule ID and channel ID already in use");
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_rule_channels WHERE rule_id = '" + w.rule + "'"), "1");
  // The replacement names the channel that is out of scope, as its body may list several, while
  // the single link answers 404 for the same channel.
  auto foreign = w.add_webhook_channel("B", "/b", kOrgB);
  EXPECT_EQ(w.call("PUT", base, w.editor, "{\"channel_ids\":[\"" + foreign + "\"]}").body,
            "Channel " + foreign + " is out of your scope");
  EXPECT_EQ(w.call("POST", base + "/" + foreign, w.editor).status, 404);
  const std::string missing = "5f000000-0000-4000-8000-0000000000ff";
  // An id that belongs to no channel gets a message different from that for a channel out of
  // scope.
  EXPECT_EQ(w.call("PUT", base, w.editor, "{\"channel_ids\":[\"" + missing + "\"]}").body, "Channel " + missing + " not found");
  // An empty list is valid and removes every link. The DELETE after it therefore finds no link,
  // although both the rule and the channel still exist.
  auto emptied = w.call("PUT", base, w.editor, R"({"channel_ids":[]})");
  EXPECT_EQ(emptied.body, "{\"rule_id\":\"" + w.rule + "\",\"channel_ids\":[]}");
  EXPECT_EQ(w.call("DELETE", base + "/" + w.channel, w.editor).body, "Link not found");
}

// A channel deleted while a rule's links that name it are replaced, a link added while the set is
// replaced, and a rule deleted meanwhile: each race ends as what the other request left (the
// channel or rule gone, the link or set written), never as a deadlock or a key collision.
TEST(AlertingApi, DeletesAndLinksRacingReplacementsEndAsTheOtherRequestLeftThem) {
  ApiWorld w;
  const auto links_path = [](const std::string& rule) { return "/api/v1/alerts/rules/" + rule + "/channels"; };
  // Builds the replacement's body; ids a and b give {"channel_ids":["a","b"]}, in the order given,
  // which the races below depend on.
  const auto body = [](const std::vector<std::string>& ids) {
    std::string b = R"({"channel_ids":[)";
    for (std::size_t k = 0; k < ids.size(); ++k) b += (k ? ",\"" : "\"") + ids[k] + "\"";
    return b + "]}";
  };
  const auto count = [&](const std::string& where) {
    return w.column("SELECT count(*) FROM alert_rule_channels WHERE " + where);
  };
  // Which request wins depends on timing, so a single round could miss a bad interleaving.
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    // Linked to the rule from the start, so the deletion and the replacements all work on the same
    // link rows.
    const auto gone = w.add_webhook_channel("Gone", "/gone", kOrgA, w.rule);
    const auto added = w.spare_channel();
    const auto base = links_path(w.rule);
    // The replies are read by index, in the order of the calls. The replacements list the shared
    // channels in opposite orders, as gone before w.channel and then after it, which is how
    // transactions that lock rows in the order given would deadlock.
    const auto replies = all_at_once({
        [&] { return w.call("DELETE", "/api/v1/channels/" + gone, w.editor); },
        [&] { return w.call("PUT", base, w.editor, body({gone, w.channel})); },
        [&] { return w.call("PUT", base, w.editor, body({w.channel, gone, added})); },
        [&] { return w.call("POST", base + "/" + added, w.editor); },
        [&] { return w.call("PUT", base, w.editor, body({added, w.channel})); },
    });
    const std::string what = "round " + std::to_string(round);
    EXPECT_EQ(replies[0].status, 204) << what << ": " << replies[0].body;
    // These two name the channel being deleted. One that comes before the deletion writes its set
    // and gets 200, one that comes after must be told that the channel is not found; a server
    // error is never right.
    for (int i : {1, 2}) {
      const auto& r = replies[i];
      EXPECT_TRUE(r.status == 200 || (r.status == 400 && r.body == "Channel " + gone + " not found"))
          << what << " put " << i << ": " << r.status << " " << r.body;
    }
    // The link and the last replacement name only channels that stay, so they must succeed in
    // every order. The link gets 201 even when a replacement has already written the same row.
    EXPECT_EQ(replies[3].status, 201) << what << ": " << replies[3].body;
    EXPECT_EQ(replies[4].status, 200) << what << ": " << replies[4].body;
    // Whichever request came last, no link may name the deleted channel. The other links are not
    // counted, as they depend on the order.
    EXPECT_EQ(count("channel_id = '" + gone + "'"), "0") << what;
  }

  // Now the rule itself goes while its links are replaced, added and removed. The deletion must
  // win in the end, and the others either came before it or find no rule.
  for (int round = 0; round < kRounds; ++round) {
    const auto rule = w.spare_rule();
    const auto channel = w.spare_channel();
    const auto base = links_path(rule);
    const auto replies = all_at_once({
        [&] { return w.call("DELETE", "/api/v1/alerts/rules/" + rule, w.editor); },
        [&] { return w.call("PUT", base, w.editor, body({channel, w.channel})); },
        [&] { return w.call("POST", base + "/" + channel, w.editor); },
        [&] { return w.call("DELETE", base + "/" + channel, w.editor); },
    });
    const std::string what = "round " + std::to_string(round);
    EXPECT_EQ(replies[0].status, 204) << what << ": " << replies[0].body;
    EXPECT_TRUE(replies[1].status == 200 || (replies[1].status == 404 && replies[1].body == "Rule not found"))
        << what << ": " << replies[1].status << " " << replies[1].body;
    EXPECT_TRUE(replies[2].status == 201 || (replies[2].status == 404 && replies[2].body == "Rule not found"))
        << what << ": " << replies[2].status << " " << replies[2].body;
    // A 404 here can mean that the link was not there yet or that the rule was already gone, so
    // the body is only printed, not compared.
    EXPECT_TRUE(replies[3].status == 204 || replies[3].status == 404) << what << ": " << replies[3].body;
    // A link written just before the deletion must go with the rule.
    EXPECT_EQ(count("rule_id = '" + rule + "'"), "0") << what;
  }
}

// Editing the rule is not enough: a link makes the channel send for that rule, so the caller must
// also be allowed to edit the channel.
TEST(AlertingApi, LinkingAChannelTakesTheRightToEditIt) {
  ApiWorld w;
  // A viewer of the channel's organisation who edits rules of another one.
  auto both = w.user("both", {{kOrgA, "viewer", {}}, {kOrgB, "editor", {}}});
  auto b_rule = w.add_rule("name, organization_id, metric_type, operator, threshold, duration_seconds, severity, "
                           "re_notify_interval_seconds, use_anomaly_detection",
                           std::string("'B load', '") + kOrgB + "', 'load', '>', 1, 0, 'warning', 0, FALSE");
  auto base = "/api/v1/alerts/rules/" + b_rule + "/channels";
  auto own = w.add_webhook_channel("B own", "/b", kOrgB);
  // Counts in the database itself, so that a refused request that still wrote something shows.
  auto links = [&] { return w.column("SELECT count(*) FROM alert_rule_channels WHERE rule_id = '" + b_rule + "'"); };

  // The first channel would be allowed, the second not. The whole set is refused, and the count of
  // 0 below shows that the allowed one was not written either.
  auto put = w.call("PUT", base, both, "{\"channel_ids\":[\"" + own + "\",\"" + w.channel + "\"]}");
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.body, "Channel " + w.channel + " is out of your scope");
  // The answer is 403 and not 404, because as a viewer of organisation A this user can see the
  // channel. An editor who cannot see the other organisation's channel gets 404 in the test of
  // duplicates and scopes.
  auto post = w.call("POST", base + "/" + w.channel, both);
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, "Edit not allowed");
  EXPECT_EQ(links(), "0");

  // Its own organisation's channel it links; a global administrator links any.
  EXPECT_EQ(w.call("PUT", base, both, "{\"channel_ids\":[\"" + own + "\"]}").status, 200);
  // Adds to the set just written rather than replacing it, hence the 2 links below.
  EXPECT_EQ(w.call("POST", base + "/" + w.channel, w.admin).status, 201);
  EXPECT_EQ(links(), "2");
}

// Adds a second, older event to the world's active one, then reads the lists, marks the active
// event, and at last deletes the rule.
TEST(AlertingApi, EventsHistoryAcknowledgeAndSnooze) {
  ApiWorld w;
  // Triggered 8 days ago and resolved now: it is not active, and the history without a from
  // parameter leaves it out, so that window goes by the time of triggering. With from in the year
  // 2000 both events are listed.
  sql(w.url, "INSERT INTO alert_events (id, rule_id, server_id, triggered_at, resolved_at, notified) VALUES "
             "(gen_random_uuid(), '" + w.rule + "', '" + w.web + "', now() - interval '8 days', now(), TRUE)");
  EXPECT_EQ(bj::parse(w.call("GET", "/api/v1/alerts/active", w.viewer).body).as_array().size(), 1u);
  EXPECT_EQ(bj::parse(w.call("GET", "/api/v1/alerts/active", w.stranger).body).as_array().size(), 0u);
  EXPECT_EQ(bj::parse(w.call("GET", "/api/v1/alerts/history", w.viewer).body).as_array().size(), 1u);
  EXPECT_EQ(bj::parse(w.call("GET", "/api/v1/alerts/history?from=2000-01-01T00:00:00Z", w.viewer).body).as_array().size(), 2u);
  // A server of another organisation is answered as if it did not exist, instead of with an empty
  // list.
  EXPECT_EQ(w.call("GET", "/api/v1/alerts/history?server_id=" + w.web, w.stranger).body, "Server not found");
  EXPECT_EQ(w.call("GET", "/api/v1/alerts/history?from=yesterday", w.viewer).status, 400);

  // The name recorded is that of the token's user; the username in the body has no effect, so
  // nobody can acknowledge in another's name.
  auto acked = bj::parse(w.call("POST", "/api/v1/alerts/" + w.event + "/acknowledge", w.editor, R"({"username":"mallory"})").body);
  EXPECT_EQ(acked.at("acknowledged_by").as_string(), "ed");
  EXPECT_EQ(w.call("POST", "/api/v1/alerts/" + w.event + "/snooze", w.editor, R"({"duration_minutes":0})").body,
            "Duration must be positive");
  // The largest signed 64-bit number parses as an integer, but so many minutes from now is beyond
  // any timestamp, so it must be refused as bad input and not overflow.
  EXPECT_EQ(w.call("POST", "/api/v1/alerts/" + w.event + "/snooze", w.editor, R"({"duration_minutes":9223372036854775807})").status, 400);
  auto snoozed = w.call("POST", "/api/v1/alerts/" + w.event + "/snooze", w.editor, R"({"duration_minutes":60})");
  ASSERT_EQ(snoozed.status, 200);
  // The database compares with its own clock, and a minute to either side allows for the time
  // between the request and this query. PostgreSQL writes true as t.
  EXPECT_EQ(w.column("SELECT snoozed_until BETWEEN now() + interval '59 minutes' AND now() + interval '61 minutes' FROM "
                     "alert_events WHERE id = '" + w.event + "'"), "t");
  // For the same unknown id the editor and the administrator get different texts, so both are
  // checked.
  EXPECT_EQ(w.call("POST", "/api/v1/alerts/5f000000-0000-4000-8000-0000000000ff/acknowledge", w.editor, "{}").body,
            "Alert not found");
  EXPECT_EQ(w.call("POST", "/api/v1/alerts/5f000000-0000-4000-8000-0000000000ff/acknowledge", w.admin, "{}").body,
            "Alert event not found");
  // The rule's deletion takes its events and links along.
  EXPECT_EQ(w.call("DELETE", "/api/v1/alerts/rules/" + w.rule, w.editor).status, 204);
  // Counts the whole table, which works because both events of this world belong to the deleted
  // rule.
  EXPECT_EQ(w.column("SELECT count(*) FROM alert_events"), "0");
  // The second deletion finds nothing and says Alert rule not found, while the routes for a rule's
  // channels say Rule not found.
  EXPECT_EQ(w.call("DELETE", "/api/v1/alerts/rules/" + w.rule, w.editor).body, "Alert rule not found");
}

}  // namespace alerting_api_test
}  // namespace quorindale::test
