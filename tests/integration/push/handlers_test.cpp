// Push registrations over HTTP: the VAPID key, browser subscriptions with their visibility and
// their removal by their own user only, and mobile device tokens that belong to the user who
// registered them last (or, once that user is deleted, to no one), and the byte limits of tokens
// and endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "push/handlers.hpp"
#include "push/queries.hpp"
#include "support/api_fixture.hpp"
#include "support/database.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace push_handlers_test {

namespace bj = boost::json;

// Drives the push endpoints of a test server over HTTP and checks both the reply and, through SQL,
// the rows it left. Every test builds its own World, which adds two organisations; users created
// on it yield the tokens that later calls send. States the endpoints don't produce, such as
// ownerless rows, backdated times or disabled tokens, are written with direct SQL between calls.
// Many checks count whole tables or build on rows of earlier steps, so the order of calls within a
// test matters. The last test leaves HTTP aside and runs the push queries directly on the server's
// database.
constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
// Has the form of a UUID but is never inserted, so a lookup with it meets an absent row and not a
// malformed id.
constexpr const char* kMissing = "5f000000-0000-4000-8000-0000000000ff";

// Without this, test_config() has no browser push and the endpoints answer "not configured". An
// empty public_key still counts as configured, because what matters is that the section is set.
config::Config with_browser_push(std::string public_key) {
  auto cfg = test_config();
  cfg.alerting.notifications.browser_push = config::BrowserPushConfig{"private", std::move(public_key), "mailto:a@b"};
  return cfg;
}

struct World : ApiWorld {
  // The organisations are inserted once the base class has set up the database behind url, and
  // before a test can create users with roles in them.
  explicit World(config::Config cfg = with_browser_push("BPUB")) : ApiWorld(std::move(cfg)) {
    sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'org-a'), ('" + kOrgB +
                 "', 'org-b')");
  }
  // Creating a user returns its token, not its id, so checks on owner columns look the id up here.
  // The name goes into the SQL text as it is and must contain no single quote.
  std::string user_id(const std::string& name) { return column("SELECT id FROM users WHERE username = '" + name + "'"); }

  // Subscribes `endpoint` and returns the stored row's id.
  std::string subscribe(const std::string& token, const std::string& endpoint, const char* org,
                        const std::string& extra = {}) {
    // `extra` is spliced in after the keys object, so it must start with its own comma, as in
    // `,"user_agent":"UA"`.
    std::string body = R"({"endpoint":")" + endpoint + R"(","keys":{"p256dh":"P","auth":"A"})" + extra;
    // A null org leaves the member out altogether. Only the global administrator subscribes that
    // way here, since a viewer without an organisation gets 403.
    if (org) body += std::string(R"(,"organization_id":")") + org + "\"";
    body += "}";
    auto reply = call("POST", "/api/v1/push/subscribe", token, body);
    // A fatal ASSERT needs a void function, so this can only be an EXPECT. If the call was refused
    // with a plain text body, the parse below throws and ends the test.
    EXPECT_EQ(reply.status, 201) << endpoint << ": " << reply.body;
    return std::string(bj::parse(reply.body).at("id").as_string());
  }
};

// Body for calls whose status is itself under test, unlike World::subscribe, which expects 201. A
// null org leaves the organisation out.
std::string subscribe_body(const char* org) {
  std::string body = R"({"endpoint":"https://push.example/x","keys":{"p256dh":"P","auth":"A"})";
  if (org) body += std::string(R"(,"organization_id":")") + org + "\"";
  return body + "}";
}

// ---- VAPID key and the right to subscribe -----------------------------------------------------------

TEST(PushSubscriptions, KeyAndSubscribeRightsWithAndWithoutBrowserPush) {
  {
    // This World lives only in the inner block, so it is gone before the second one, with browser
    // push configured, is built.
    World w(test_config());
    const auto stranger = w.user("stranger", {{kOrgB, "admin", {}}});
    auto key = w.call("GET", "/api/v1/push/vapid-key", stranger);
    EXPECT_EQ(key.status, 404);
    EXPECT_EQ(key.body, "Browser push notifications not configured");
    // The global administrator may subscribe without an organisation, so this request passes the
    // rights check and gets as far as the missing configuration.
    auto by_admin = w.call("POST", "/api/v1/push/subscribe", w.admin, subscribe_body(nullptr));
    EXPECT_EQ(by_admin.status, 400);
    EXPECT_EQ(by_admin.body, "Browser push notifications not configured");
    // The right comes first.
    auto refused = w.call("POST", "/api/v1/push/subscribe", stranger, subscribe_body(kOrgA));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Forbidden");
  }
  World w(with_browser_push(""));
  const auto viewer = w.user("viewer", {{kOrgA, "viewer", {}}});
  // The empty key is handed out with its normal reply instead of the 404 above.
  EXPECT_EQ(w.call("GET", "/api/v1/push/vapid-key", viewer).body, R"({"public_key":""})");
  struct Case {
    std::string who;
    std::string token;
    std::string body;
    int status;
  };
  // A missing right gives 403, a body of the wrong shape 422, a missing token 401. The "no auth
  // key" body also lacks an organisation, which alone would be 403 for this viewer; its 422 shows
  // that the body is checked before the right.
  const std::vector<Case> cases = {
      {"viewer, other organisation", viewer, subscribe_body(kOrgB), 403},
      {"viewer, no organisation", viewer, subscribe_body(nullptr), 403},
      {"no keys", viewer, R"({"endpoint":"e","organization_id":")" + std::string(kOrgA) + "\"}", 422},
      {"no auth key", viewer, R"({"endpoint":"e","keys":{"p256dh":"P"}})", 422},
      {"bad organisation", w.admin, R"({"endpoint":"e","keys":{"p256dh":"P","auth":"A"},"organization_id":"x"})", 422},
      {"no token", "", subscribe_body(kOrgA), 401},
  };
  for (const auto& c : cases) {
    auto reply = w.call("POST", "/api/v1/push/subscribe", c.token, c.body);
    EXPECT_EQ(reply.status, c.status) << c.who << ": " << reply.body;
  }
  EXPECT_EQ(w.column("SELECT count(*) FROM push_subscriptions"), "0");
  // The role of viewer in the organisation is enough to subscribe there.
  auto ok = w.call("POST", "/api/v1/push/subscribe", viewer, subscribe_body(kOrgA));
  ASSERT_EQ(ok.status, 201) << ok.body;
  const std::string id(bj::parse(ok.body).at("id").as_string());
  // The id is taken from the reply itself, so this line proves only the shape; the query below
  // ties the id to a stored row and its owner.
  EXPECT_EQ(ok.body, R"({"id":")" + id + R"(","message":"Subscription registered successfully"})");
  EXPECT_EQ(w.column("SELECT user_id FROM push_subscriptions WHERE id = '" + id + "'"), w.user_id("viewer"));
}

// ---- storing, listing, reading ----------------------------------------------------------------------

TEST(PushSubscriptions, AKnownEndpointKeepsItsRowAndListsShowWhatTheCallerSees) {
  World w;
  const auto viewer = w.user("viewer", {{kOrgA, "viewer", {}}});
  const auto other = w.user("other", {{kOrgB, "editor", {}}});
  const auto first = w.subscribe(viewer, "https://push.example/1", kOrgA, R"(,"user_agent":"UA","extra":1)");
  // The old date shows whether the second subscribe keeps created_at, and it makes this row the
  // oldest in the lists below.
  sql(w.url, "UPDATE push_subscriptions SET created_at = '2024-01-01T00:00:00Z'");
  const auto again = w.subscribe(viewer, "https://push.example/1", kOrgA);
  EXPECT_EQ(again, first);
  // concat_ws skips nulls. The second call sent no user_agent, which clears the stored one, so
  // only the "t" of the date comparison remains; a kept value would give "UA|t".
  EXPECT_EQ(w.column("SELECT concat_ws('|', user_agent, created_at = '2024-01-01T00:00:00Z') FROM push_subscriptions"),
            "t");
  const auto no_org = w.subscribe(w.admin, "https://push.example/admin", nullptr);
  const auto of_b = w.subscribe(other, "https://push.example/b", kOrgB);
  EXPECT_EQ(w.column("SELECT count(*) FROM push_subscriptions"), "3");

  // Returns the ids in the order of the reply, so callers can check sorting too. It also checks on
  // each call that the key material of a subscription is not listed.
  auto ids = [&](const std::string& token, const std::string& query = {}) {
    auto reply = w.call("GET", "/api/v1/push/subscriptions" + query, token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.find("p256dh"), std::string::npos);
    std::vector<std::string> out;
    // The parsed document outlives the loop: the array is a part of it.
    const auto doc = bj::parse(reply.body);
    for (const auto& s : doc.at("subscriptions").as_array()) out.emplace_back(s.at("id").as_string());
    return out;
  };
  // Newest first.
  EXPECT_EQ(ids(w.admin), (std::vector<std::string>{of_b, no_org, first}));
  // The viewer's role is in the first organisation only, so the administrator's row without an
  // organisation stays hidden as well.
  EXPECT_EQ(ids(viewer), (std::vector<std::string>{first}));
  // Filtering by an organisation the caller has no role in gives an empty list with status 200,
  // not an error. A malformed id in the query gives 400, where the same fault in a subscribe body
  // gives 422.
  EXPECT_EQ(ids(viewer, std::string("?organization_id=") + kOrgB), std::vector<std::string>{});
  EXPECT_EQ(ids(w.admin, std::string("?organization_id=") + kOrgB), (std::vector<std::string>{of_b}));
  EXPECT_EQ(w.call("GET", "/api/v1/push/subscriptions?organization_id=x", viewer).status, 400);

  auto one = w.call("GET", "/api/v1/push/subscriptions/" + first, viewer);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, R"({"id":")" + first + R"(","organization_id":")" + kOrgA +
                          R"(","user_agent":null,"endpoint":"https://push.example/1","created_at":"2024-01-01T00:00:00Z"})");
  // Existing but hidden rows get the same answer as an absent one, so a caller can't tell them
  // apart. The std::string around kMissing gives the braced list a single element type, without
  // which the loop would not compile.
  for (const auto& hidden : {no_org, of_b, std::string(kMissing)}) {
    auto reply = w.call("GET", "/api/v1/push/subscriptions/" + hidden, viewer);
    EXPECT_EQ(reply.status, 404) << hidden;
    EXPECT_EQ(reply.body, "Subscription not found");
  }
}

// ---- removal by the own user only ----------------------------------------------------------------------

TEST(PushSubscriptions, OnlyTheirOwnUserRemovesSubscriptions) {
  World w;
  const auto owner = w.user("owner", {{kOrgA, "viewer", {}}});
  const auto colleague = w.user("colleague", {{kOrgA, "admin", {}}});
  const auto mine = w.subscribe(owner, "https://push.example/mine", kOrgA);
  w.subscribe(colleague, "https://push.example/theirs", kOrgA);
  // A row of before subscriptions had owners.
  const auto unowned = w.subscribe(w.admin, "https://push.example/unowned", kOrgA);
  // Subscribing stores the caller as owner, so a row without one has to be made by SQL.
  sql(w.url, "UPDATE push_subscriptions SET user_id = NULL WHERE id = '" + unowned + "'");

  const std::string not_found = "Subscription not found";
  // The cases share three rows and depend on their order: the refusals on a row come before its
  // removal, or their 404 would prove nothing. "owner again" repeats the delete that has just
  // succeeded. Each row is removed exactly once, which leaves the table empty.
  const std::vector<RouteCase> cases = {
      // A colleague sees the subscription but may not remove it, by id or by endpoint.
      {"colleague by id", colleague, "DELETE", "/api/v1/push/subscriptions/" + mine, "", 404, not_found},
      {"colleague by endpoint", colleague, "POST", "/api/v1/push/unsubscribe", R"({"endpoint":"https://push.example/mine"})", 404, not_found},
      {"owner, unowned row", owner, "DELETE", "/api/v1/push/subscriptions/" + unowned, "", 404, not_found},
      {"owner, unknown endpoint", owner, "POST", "/api/v1/push/unsubscribe", R"({"endpoint":"https://nowhere"})", 404, not_found},
      {"owner, no endpoint", owner, "POST", "/api/v1/push/unsubscribe", R"({})", 422},
      {"owner by id", owner, "DELETE", "/api/v1/push/subscriptions/" + mine, "", 204, ""},
      {"owner again", owner, "DELETE", "/api/v1/push/subscriptions/" + mine, "", 404, not_found},
      {"colleague by endpoint", colleague, "POST", "/api/v1/push/unsubscribe", R"({"endpoint":"https://push.example/theirs"})", 204, ""},
      {"global admin, unowned", w.admin, "DELETE", "/api/v1/push/subscriptions/" + unowned, "", 204, ""},
  };
  expect_route_cases(w, cases);
  EXPECT_EQ(w.column("SELECT count(*) FROM push_subscriptions"), "0");

  // Subscribing a known endpoint from the browser makes it the new user's.
  const auto moved = w.subscribe(owner, "https://push.example/shared", kOrgA);
  EXPECT_EQ(w.subscribe(colleague, "https://push.example/shared", kOrgA), moved);
  // The row kept its id but changed hands, so the former owner now gets the 404 of a stranger.
  EXPECT_EQ(w.call("DELETE", "/api/v1/push/subscriptions/" + moved, owner).status, 404);
  EXPECT_EQ(w.call("DELETE", "/api/v1/push/subscriptions/" + moved, colleague).status, 204);
}

// ---- mobile device tokens --------------------------------------------------------------------------------

TEST(PushTokens, TokensBelongToTheUserWhoRegisteredThemLast) {
  World w;
  // This user has no role in any organisation, so registering a device needs only a login.
  const auto phone_user = w.user("phone-user", {});
  const auto other = w.user("other", {{kOrgA, "admin", {}}});
  // Must exist before the first registration, whose log line is looked for at the end.
  ScopedLogCapture log(push::kPushLogTarget);
  auto reg = [&](const std::string& token, const std::string& body) {
    return w.call("POST", "/api/v1/push/register", token, body);
  };

  auto empty = reg(phone_user, R"({"token":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "Push token cannot be empty");
  // A missing token is a body of the wrong shape, 422, while an empty one is well formed and
  // refused with 400.
  EXPECT_EQ(reg(phone_user, R"({"device_name":"x"})").status, 422);
  EXPECT_EQ(w.column("SELECT count(*) FROM expo_push_tokens"), "0");

  auto first = reg(phone_user, R"({"token":"device-token-0123456789abcdef","device_name":"Phone","extra":1})");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id(bj::parse(first.body).at("id").as_string());
  EXPECT_EQ(first.body, R"({"id":")" + id + R"(","message":"ios push token registered successfully"})");
  // The request named no platform, so "ios" was filled in. A new token starts enabled and has
  // never been used.
  EXPECT_EQ(w.column("SELECT concat_ws('|', user_id, device_name, platform, enabled, last_used_at IS NULL) FROM "
                     "expo_push_tokens"),
            w.user_id("phone-user") + "|Phone|ios|t|t");
  // Only an absent platform becomes ios: an empty one is kept, hence the message that starts with
  // a space. A token of one space is accepted too, and this second row is the one used for the
  // ownerless case below.
  auto other_platform = reg(phone_user, R"({"token":" ","platform":""})");
  EXPECT_EQ(bj::parse(other_platform.body).at("message"), " push token registered successfully");

  // Another user cannot remove the phone's token: it is answered like an unknown one.
  auto foreign = w.call("POST", "/api/v1/push/unregister", other, R"({"token":"device-token-0123456789abcdef"})");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "Token not found");
  // Even the global administrator can't remove a token whose owner still exists.
  EXPECT_EQ(w.call("POST", "/api/v1/push/unregister", w.admin, R"({"token":"device-token-0123456789abcdef"})").status,
            404);
  EXPECT_EQ(w.column("SELECT count(*) FROM expo_push_tokens"), "2");

  // Registering it again from the device moves it to the new user and keeps the row.
  sql(w.url, "UPDATE expo_push_tokens SET enabled = false, last_used_at = '2024-05-01T00:00:00Z', "
             "created_at = '2024-01-01T00:00:00Z'");
  auto moved = reg(other, R"({"token":"device-token-0123456789abcdef","platform":"android"})");
  ASSERT_EQ(moved.status, 201) << moved.body;
  EXPECT_EQ(std::string(bj::parse(moved.body).at("id").as_string()), id);
  // Re-registering enables the token, replaces the platform and clears the device name that was
  // not sent, but keeps both dates. coalesce puts "-" for the null name, which concat_ws would
  // otherwise drop without a trace.
  EXPECT_EQ(w.column("SELECT concat_ws('|', user_id, coalesce(device_name, '-'), platform, enabled, "
                     "last_used_at = '2024-05-01T00:00:00Z', created_at = '2024-01-01T00:00:00Z') FROM "
                     "expo_push_tokens WHERE id = '" + id + "'"),
            w.user_id("other") + "|-|android|t|t|t");
  EXPECT_EQ(w.call("POST", "/api/v1/push/unregister", phone_user, R"({"token":"device-token-0123456789abcdef"})")
                .status,
            404);
  auto removed = w.call("POST", "/api/v1/push/unregister", other, R"({"token":"device-token-0123456789abcdef"})");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(w.call("POST", "/api/v1/push/unregister", other, R"({"token":"device-token-0123456789abcdef"})").status,
            404);

  // A token without owner (stored before tokens had one) is removed by a global administrator.
  sql(w.url, "UPDATE expo_push_tokens SET user_id = NULL");
  EXPECT_EQ(w.call("POST", "/api/v1/push/unregister", phone_user, R"({"token":" "})").status, 404);
  EXPECT_EQ(w.call("POST", "/api/v1/push/unregister", w.admin, R"({"token":" "})").status, 204);
  EXPECT_EQ(w.column("SELECT count(*) FROM expo_push_tokens"), "0");

  // The row id is logged, never the token.
  auto messages = log->messages();
  // The id is that of the first registration; the later move to android logs under another
  // platform.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Registered ios push token: " + id), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Unregistered push token"), messages.end());
  // Searching for the common start of the token also catches a shortened one.
  for (const auto& m : messages) EXPECT_EQ(m.find("device-token"), std::string::npos) << m;
}

// A token outlives its deleted user (its owner is no foreign key) and is then removed like one
// without owner: by a global administrator, by no one else.
TEST(PushTokens, ATokenOfADeletedUserIsRemovedByAGlobalAdministrator) {
  World w;
  const auto phone_user = w.user("phone-user", {});
  const auto other = w.user("other", {{kOrgA, "admin", {}}});
  const std::string body = R"({"token":"device-token-of-a-deleted-user"})";
  ASSERT_EQ(w.call("POST", "/api/v1/push/register", phone_user, body).status, 201);
  const auto deleted = w.call("DELETE", "/api/v1/admin/users/" + w.user_id("phone-user"), w.admin);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  // The owner column still holds the deleted user's id. Were it set to null on deletion, this test
  // would only repeat the ownerless case.
  ASSERT_EQ(w.column("SELECT count(*) FROM expo_push_tokens WHERE user_id IS NOT NULL"), "1");

  // An administrator of an organisation is not a global one.
  EXPECT_EQ(w.call("POST", "/api/v1/push/unregister", other, body).status, 404);
  EXPECT_EQ(w.call("POST", "/api/v1/push/unregister", w.admin, body).status, 204);
  EXPECT_EQ(w.column("SELECT count(*) FROM expo_push_tokens"), "0");
}

// A token or endpoint under the tables' unique indexes is refused past its limit in bytes, before
// the statement, whether or not PostgreSQL could have compressed it; nothing is stored.
TEST(PushTokens, TokensAndEndpointsPastTheirIndexLimitAreRefused) {
  World w;
  const auto user = w.user("user", {{kOrgA, "viewer", {}}});
  struct Case {
    std::string what;
    std::string text;
    int status;
  };
  // The limit is inclusive, so 2,000 passes. The repeated letter would compress to very little,
  // yet is refused by its plain length. The texts go into JSON unescaped and must hold no quotes
  // or backslashes.
  const std::vector<Case> cases = {
      {"1,000 random characters", random_text(1000), 201},
      {"2,000 random characters", random_text(2000), 201},
      {"3,000 random characters", random_text(3000), 400},
      {"9,000 random characters", random_text(9000), 400},
      {"200,000 times one letter", std::string(200000, 'a'), 400},
  };
  for (const auto& c : cases) {
    auto token = w.call("POST", "/api/v1/push/register", user, R"({"token":")" + c.text + R"("})");
    EXPECT_EQ(token.status, c.status) << "token, " << c.what << ": " << token.body;
    auto endpoint = w.call("POST", "/api/v1/push/subscribe", user,
                           R"({"endpoint":")" + c.text + R"(","keys":{"p256dh":"P","auth":"A"},"organization_id":")" +
                               kOrgA + "\"}");
    EXPECT_EQ(endpoint.status, c.status) << "endpoint, " << c.what << ": " << endpoint.body;
    if (c.status == 400) {
      EXPECT_EQ(token.body, "`token` must be at most 2000 bytes");
      EXPECT_EQ(endpoint.body, "`endpoint` must be at most 2000 bytes");
    }
  }
  // Each text is tried both as token and as endpoint, so the two accepted lengths leave two rows
  // in each table.
  EXPECT_EQ(w.column("SELECT count(*) FROM expo_push_tokens"), "2");
  EXPECT_EQ(w.column("SELECT count(*) FROM push_subscriptions"), "2");
}

// Runs the queries directly, with rows inserted by SQL because registering over HTTP always
// enables a token. 'a-iOS' differs from 'a-ios' only in case, to show that platforms are compared
// exactly.
TEST(PushTokens, SendsReachTheEnabledTokensOfOnePlatformAndOfTheirOwnerOnly) {
  World w;
  w.user("a", {});
  w.user("b", {});
  const auto a = w.user_id("a");
  const auto b = w.user_id("b");
  sql(w.url, "INSERT INTO expo_push_tokens (id, token, user_id, platform, enabled, created_at) VALUES "
             "(gen_random_uuid(), 'a-ios', '" + a + "', 'ios', true, now()), "
             "(gen_random_uuid(), 'a-off', '" + a + "', 'ios', false, now()), "
             "(gen_random_uuid(), 'a-android', '" + a + "', 'android', true, now()), "
             "(gen_random_uuid(), 'a-iOS', '" + a + "', 'iOS', true, now()), "
             "(gen_random_uuid(), 'b-ios', '" + b + "', 'ios', true, now())");
  // An empty platform or owner means no filter on it. The result is sorted so that the checks
  // don't depend on row order; by bytes 'O' comes before 'o', which puts "a-iOS" ahead of "a-ios".
  auto tokens = [&](std::optional<std::string> platform, std::optional<Uuid> owner) {
    auto rows = w.server->run(push::get_push_tokens(w.server->state().db, std::move(platform), owner)).value();
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.token);
    std::sort(out.begin(), out.end());
    return out;
  };
  // parse yields an optional that is passed on as it is. If it were empty, the owner filter would
  // vanish and the first check would fail on the extra "b-ios".
  const auto owner_a = Uuid::parse(a);
  EXPECT_EQ(tokens("ios", owner_a), std::vector<std::string>{"a-ios"});
  EXPECT_EQ(tokens(std::nullopt, owner_a), (std::vector<std::string>{"a-android", "a-iOS", "a-ios"}));
  EXPECT_EQ(tokens("ios", std::nullopt), (std::vector<std::string>{"a-ios", "b-ios"}));

  const auto used = Uuid::parse(w.column("SELECT id FROM expo_push_tokens WHERE token = 'b-ios'"));
  ASSERT_TRUE(used);
  ASSERT_TRUE(w.server->run(push::mark_push_tokens_used(w.server->state().db, {*used})));
  // string_agg joins the tokens of all marked rows, so the single name proves that no other row
  // was touched.
  EXPECT_EQ(w.column("SELECT string_agg(token, ',') FROM expo_push_tokens WHERE last_used_at IS NOT NULL"), "b-ios");
}

}  // namespace push_handlers_test
}  // namespace quorindale::test
