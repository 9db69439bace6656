// The test notification over HTTP against an HTTP/2 stand-in for APNs: it reaches the caller's own
// enabled iOS devices and nobody else's, counts what APNs accepted, and answers the missing
// settings and an unreadable key as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "alerting/apns.hpp"
#include "alerting/notifier.hpp"
#include "state/app_state.hpp"
#include "state/config.hpp"
#include "push/handlers.hpp"
#include "support/api_fixture.hpp"
#include "support/apns_key.hpp"
#include "support/database.hpp"
#include "support/fake_h2_server.hpp"
#include "support/http_client.hpp"

namespace quorindale::test {
namespace push_test_notification_test {

constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kLegacyKey = "legacy-admin-key";

// Only the key path varies, so a test can pick a readable key or a missing file while the rest of
// the APNs settings stay valid. The topic expected in requests and log lines is the bundle id set
// here.
config::Config with_apns(std::string key_path) {
  auto cfg = test_config();
  config::ApnsConfig apns;
  apns.key_path = std::move(key_path);
  apns.key_id = "KEY123";
  apns.team_id = "TEAM456";
  apns.bundle_id = "com.example.phone";
  cfg.alerting.notifications.apns = apns;
  cfg.server.admin_api_key = kLegacyKey;
  return cfg;
}

// The notifier, and with it the test push, reaches APNs at `apns_base`.
TestServerOptions apns_at(std::string apns_base) {
  TestServerOptions options;
  // The callback runs after this function has returned, so it owns its copy of the address.
  options.adjust_state = [base = std::move(apns_base)](AppState& st) {
    // The notifier is rebuilt from the state's own database and settings; only the APNs address
    // differs.
    st.notifier = alerting::build_notifier(st.db, st.config->alerting.notifications,
                                           alerting::NotifierEndpoints{.apns_base = base});
  };
  return options;
}

struct World : ApiWorld {
  World(config::Config cfg, TestServerOptions options = {}) : ApiWorld(std::move(cfg), std::move(options)) {
    sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'org-a')");
  }
  // The row is selected from users, so a misspelt user name inserts nothing and raises no error
  // here; the count in the reply would show it. The arguments go into the SQL text unescaped and
  // must hold no single quote.
  void device(const std::string& user, const std::string& token, const std::string& platform, bool enabled = true) {
    sql(url, "INSERT INTO expo_push_tokens (id, token, user_id, platform, enabled, created_at) SELECT "
             "gen_random_uuid(), '" + token + "', id, '" + platform + "', " + (enabled ? "true" : "false") +
                 ", now() FROM users WHERE username = '" + user + "'");
  }
  // A wrong status is recorded without ending the test, and the body is returned either way for
  // the caller to compare.
  std::string test_push(const std::string& token, const std::string& body, int status = 200) {
    auto reply = call("POST", "/api/v1/push/test", token, body);
    EXPECT_EQ(reply.status, status) << reply.body;
    return reply.body;
  }
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TestPush, ReachesOnlyTheCallersOwnEnabledIosDevices) {
  // The reply depends on the device token in the path: "rejected" is refused with a reason, "long"
  // is accepted with an apns-id, and any other token is accepted without one. This gives both
  // forms of the logged apns_id.
  FakeH2Server apns([](const RecordedRequest& r) {
    if (r.path.find("rejected") != std::string::npos) return FakeReply::json(R"({"reason":"BadDeviceToken"})", 400);
    if (r.path.find("long") != std::string::npos) return FakeReply{200, {{"apns-id", "abc-123"}}, "", {}};
    return FakeReply{200, {}, "", {}};
  });
  World w(with_apns(write_apns_key()), apns_at(apns.base_url()));
  const auto alice = w.user("alice", {{kOrgA, "viewer", {}}});
  const auto bob = w.user("bob", {{kOrgA, "admin", {}}});
  const auto carol = w.user("carol", {});
  // Of these six devices three count: short, long and rejected. The android one, the disabled one
  // and the one spelt "iOS" are left out, so the platform is matched by exact case.
  w.device("alice", "alice-short", "ios");
  w.device("alice", "alice-long-token-0123456789abcdef", "ios");
  w.device("alice", "alice-rejected-token-xyz", "ios");
  w.device("alice", "alice-android", "android");
  w.device("alice", "alice-upper", "iOS");
  w.device("alice", "alice-off", "ios", false);
  w.device("bob", "bob-token", "ios");
  w.device("admin", "admin-token", "ios");
  // A registered token is any text: it stays inside its path segment.
  w.device("carol", "carol/../../x?y", "ios");
  ScopedLogCapture push_log(push::kPushLogTarget);
  ScopedLogCapture apns_log(alerting::kApnsLogTarget);

  // The empty title is sent as given, the absent body gets its default and the unknown key is
  // ignored. Three devices are tried and one is refused, hence 2 of 3.
  EXPECT_EQ(w.test_push(alice, R"({"title":"","extra":1})"), R"({"sent_count":2,"total_tokens":3})");
  auto requests = apns.requests();
  std::vector<std::string> paths;
  for (const auto& r : requests) {
    EXPECT_EQ(r.version, 20);
    EXPECT_EQ(r.request.header("apns-topic"), "com.example.phone");
    EXPECT_EQ(r.request.header("apns-priority"), "10");
    for (const char* absent : {"apns-push-type", "apns-expiration", "apns-id", "apns-collapse-id"})
      EXPECT_FALSE(r.request.header(absent)) << absent;
    // rfind with position 0 tests for a prefix. A missing header becomes an empty string and fails
    // the check instead of throwing.
    EXPECT_EQ(r.request.header("authorization").value_or("").rfind("bearer ", 0), 0u);
    EXPECT_EQ(r.request.body, R"({"aps":{"alert":{"title":"","body":"Push notifications are working!"},)"
                              R"("badge":1,"sound":"default","mutable-content":0}})");
    paths.push_back(r.request.path);
  }
  // Sorting keeps the check independent of the order in which the devices were reached.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/3/device/alice-long-token-0123456789abcdef",
                                             "/3/device/alice-rejected-token-xyz", "/3/device/alice-short"}));
  // Only what APNs accepted is marked used; the refused device stays enabled.
  EXPECT_EQ(w.column("SELECT string_agg(token, ',' ORDER BY token) FROM expo_push_tokens WHERE last_used_at IS NOT NULL"),
            "alice-long-token-0123456789abcdef,alice-short");
  EXPECT_EQ(w.column("SELECT enabled FROM expo_push_tokens WHERE token = 'alice-rejected-token-xyz'"), "t");

  const auto pushed = push_log->messages();
  // The log shows only the first 20 characters of a token: "alice-rejected-token-xyz" loses its
  // "-xyz". The shorter "alice-short" appears whole below.
  EXPECT_TRUE(has(pushed, "Failed to send APNs test to token alice-rejected-token: APNs error: Notification was not "
                          "accepted by APNs (reason: BadDeviceToken)"));
  EXPECT_TRUE(has(pushed, "Sent test push to 2/3 tokens"));
  const auto sent = apns_log->messages();
  EXPECT_TRUE(has(sent, "Sending APNs notification to alice-short with topic com.example.phone"));
  EXPECT_TRUE(has(sent, "Sending APNs notification to alice-long-token-012 with topic com.example.phone"));
  EXPECT_TRUE(has(sent, "APNs response: code=200, apns_id=Some(\"abc-123\")"));
  EXPECT_TRUE(has(sent, "APNs response: code=200, apns_id=None"));

  // A global administrator, too, reaches only its own device; defaults fill an empty request.
  EXPECT_EQ(w.test_push(w.admin, "{}"), R"({"sent_count":1,"total_tokens":1})");
  requests = apns.requests();
  // Three requests from alice and one from the administrator. The size is asserted because back()
  // needs a list that is not empty.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests.back().request.path, "/3/device/admin-token");
  EXPECT_EQ(requests.back().request.body, R"({"aps":{"alert":{"title":"Quorindale Test","body":"Push notifications )"
                                          R"(are working!"},"badge":1,"sound":"default","mutable-content":0}})");

  EXPECT_EQ(w.test_push(carol, R"({"title":"T","body":"B"})"), R"({"sent_count":1,"total_tokens":1})");
  requests = apns.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Slashes and the question mark are percent-encoded while dots stay, so "../" in a token cannot
  // change the path and "?" cannot begin a query.
  EXPECT_EQ(requests.back().request.target, "/3/device/carol%2F..%2F..%2Fx%3Fy");

  // Without own devices: nothing sent, also for the administrative key, which is no user.
  push_log->clear();
  EXPECT_EQ(w.test_push(bob, "{}"), R"({"sent_count":1,"total_tokens":1})");
  sql(w.url, "DELETE FROM expo_push_tokens WHERE token = 'bob-token'");
  EXPECT_EQ(w.test_push(bob, "{}"), R"({"sent_count":0,"total_tokens":0})");
  EXPECT_TRUE(has(push_log->messages(), "Sent test push to 0/0 tokens"));
  // The administrative key travels in X-API-Key instead of a bearer token, so this request is
  // built by hand.
  auto by_key = http_request(w.server->port(), HttpCall{"POST", "/api/v1/push/test",
                                                        {{"X-API-Key", kLegacyKey}, {"Content-Type", "application/json"}},
                                                        "{}"});
  EXPECT_EQ(by_key.status, 200);
  EXPECT_EQ(by_key.body, R"({"sent_count":0,"total_tokens":0})");
  // 3 for alice and one each for the administrator, carol and bob make 6; the two pushes without
  // devices added none.
  EXPECT_EQ(apns.requests().size(), 6u);
}

TEST(TestPush, MissingSettingsUnreadableKeyAndBadRequests) {
  {
    World w(test_config());
    const auto alice = w.user("alice", {{kOrgA, "viewer", {}}});
    w.device("alice", "alice-token", "ios");
    // The wrong type gives 422 although APNs is not configured either, so the body is checked
    // before the settings.
    const std::vector<RouteCase> cases = {
        {"no settings", alice, "POST", "/api/v1/push/test", "{}", 400, "APNs not configured on server"},
        {"title of the wrong type", alice, "POST", "/api/v1/push/test", R"({"title":1})", 422},
        {"not JSON", alice, "POST", "/api/v1/push/test", "title", 400},
        {"no bearer token", "", "POST", "/api/v1/push/test", "{}", 401},
    };
    expect_route_cases(w, cases);
  }
  // The settings are complete but the key file does not exist, so the failure comes from opening
  // the key: 500, unlike the 400 for absent settings.
  World w(with_apns("/nonexistent/key.p8"));
  const auto alice = w.user("alice", {{kOrgA, "editor", {}}});
  ScopedLogCapture push_log(push::kPushLogTarget);
  const auto body = w.test_push(alice, "{}", 500);
  EXPECT_EQ(body.rfind("APNs configuration error: Failed to open APNs key file: ", 0), 0u) << body;
  // The logged reason must equal the one in the reply, so it is cut out of the body after the
  // fixed prefix.
  EXPECT_TRUE(has(push_log->messages(), "Failed to create APNs client: " +
                                            body.substr(std::string("APNs configuration error: ").size())));
}

}  // namespace push_test_notification_test
}  // namespace quorindale::test
