// The LAPI client against a loopback fake of the local API: the watcher login and its token, one
// renewal after a 401, cached reads and their invalidation by changes, the manual decision body,
// filters, and the decode and status errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <boost/json/parse.hpp>

#include "crowdsec/crowdsec.hpp"
#include "support/database.hpp"
#include "support/fake_http_server.hpp"

namespace crowdsec_engine_lapi_test {

using namespace quorindale;
using namespace quorindale::crowdsec;
using namespace quorindale::test;
namespace asio = boost::asio;

namespace {

constexpr const char* kAlerts =
    R"([{"id":1,"decisions":[{"id":10,"type":"ban","value":"1.2.3.4"},{"id":11}]},{"id":2},)"
    R"({"id":3,"decisions":[{"id":12}]}])";

// A LAPI whose login hands out "t1", "t2", ... and counts the logins.
struct FakeLapi {
  FakeHttpServer http;
  std::shared_ptr<std::atomic<int>> logins = std::make_shared<std::atomic<int>>(0);
  FakeLapi() {
    auto counter = logins;
    http.on("POST", "/v1/watchers/login", [counter](const RecordedRequest&) {
      int n = ++*counter;
      return FakeReply::json(R"({"code":200,"expire":"2099-01-01T12:00:00+02:00","token":"t)" + std::to_string(n) +
                             "\"}");
    });
  }
  LapiClientPtr client() { return build_lapi_client(http.base_url() + "//", "watcher", "s3cret", true).value(); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : http.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

template <class T>
T go(asio::awaitable<T> task) {
  return run(std::move(task), 2);
}

}  // namespace

TEST(CrowdSecLapi, LogsInOnceAndSendsTheToken) {
  FakeLapi lapi;
  lapi.http.on("GET", "/v1/alerts", FakeReply::json(kAlerts));
  auto client = lapi.client();
  auto decisions = go(lapi_list_decisions(*client, {{"offset", "10"}, {"limit", "5000"}}));
  ASSERT_TRUE(decisions) << decisions.error().display();
  ASSERT_EQ(decisions->size(), 3u);  // alert after alert, each alert's decisions in order
  EXPECT_EQ((*decisions)[0].id, 10);
  EXPECT_EQ((*decisions)[2].id, 12);

  auto login = lapi.requests_to("/v1/watchers/login");
  ASSERT_EQ(login.size(), 1u);  // the base URL's trailing slashes are dropped
  EXPECT_EQ(boost::json::parse(login[0].body), boost::json::parse(R"({"machine_id":"watcher","password":"s3cret"})"));
  auto reads = lapi.requests_to("/v1/alerts");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].query, "has_active_decision=true&limit=5000");  // offset is not a filter
  EXPECT_EQ(reads[0].header("Authorization"), "Bearer t1");
  EXPECT_EQ(reads[0].header("User-Agent"), "quorindale-server/0.1.250");
  // The expiry is read with its offset, so the token is reused.
  ASSERT_TRUE(client->token);
  EXPECT_EQ(format_rfc3339(client->token->expires_at), "2099-01-01T10:00:00Z");
  ASSERT_TRUE(go(lapi_list_alerts(*client, {{"limit", "1"}})));
  EXPECT_EQ(*lapi.logins, 1);
  // A test of the login always logs in again.
  ASSERT_TRUE(go(lapi_test_login(*client)));
  EXPECT_EQ(*lapi.logins, 2);
  EXPECT_EQ(client->token->token, "t2");
}

TEST(CrowdSecLapi, RenewsARefusedTokenOnceOnly) {
  FakeLapi lapi;
  auto calls = std::make_shared<std::atomic<int>>(0);
  lapi.http.on("GET", "/v1/alerts/7", [calls](const RecordedRequest&) {
    return ++*calls == 1 ? FakeReply::json("{}", 401) : FakeReply::json(R"({"id":7})");
  });
  lapi.http.on("GET", "/v1/alerts/8", FakeReply::text("still no", 401));
  auto client = lapi.client();
  ScopedLogCapture log(kClientLogTarget);
  auto alert = go(lapi_get_alert(*client, 7));
  ASSERT_TRUE(alert) << alert.error().display();
  EXPECT_EQ(alert->id, 7);
  EXPECT_EQ(*lapi.logins, 2);
  EXPECT_EQ(lapi.requests_to("/v1/alerts/7").back().header("Authorization"), "Bearer t2");
  auto warnings = log->messages();
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "crowdsec lapi 401, refreshing token"), 1);

  auto refused = go(lapi_get_alert(*client, 8));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LapiError::Kind::Status);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().text, "still no");
  EXPECT_EQ(lapi.requests_to("/v1/alerts/8").size(), 2u);  // no third send
}

TEST(CrowdSecLapi, CachesGoodReadsUntilAChange) {
  FakeLapi lapi;
  lapi.http.on("GET", "/v1/alerts", FakeReply::json(kAlerts));
  lapi.http.on("GET", "/v1/alerts/404", FakeReply::text("no such alert", 404));
  lapi.http.on("GET", "/v1/alerts/500", FakeReply::text(std::string(300, 'e'), 500));
  lapi.http.on("DELETE", "/v1/decisions/10", FakeReply::json("null", 500));
  lapi.http.on("DELETE", "/v1/decisions/11", FakeReply::json("null"));
  auto client = lapi.client();
  ASSERT_TRUE(go(lapi_list_alerts(*client, {{"since", "60m"}, {"limit", "5000"}})));
  ASSERT_TRUE(go(lapi_list_alerts(*client, {{"since", "60m"}, {"limit", "5000"}})));
  ASSERT_EQ(lapi.requests_to("/v1/alerts").size(), 1u);
  EXPECT_EQ(lapi.requests_to("/v1/alerts")[0].query, "since=60m&limit=5000");  // the given order

  for (int id : {404, 500}) {
    auto first = go(lapi_get_alert(*client, id));
    auto second = go(lapi_get_alert(*client, id));
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(lapi.requests_to("/v1/alerts/" + std::to_string(id)).size(), 2u);  // errors are not cached
  }
  EXPECT_EQ(go(lapi_get_alert(*client, 404)).error().status, 404);
  EXPECT_EQ(go(lapi_get_alert(*client, 500)).error().text.size(), 300u);  // the whole body

  // A failed change keeps the cache; a successful one empties the alert reads.
  auto failed = go(lapi_delete_decision(*client, 10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  ASSERT_TRUE(go(lapi_list_alerts(*client, {{"limit", "5000"}, {"since", "60m"}})));
  EXPECT_EQ(lapi.requests_to("/v1/alerts").size(), 1u);
  ASSERT_TRUE(go(lapi_delete_decision(*client, 11)));
  ASSERT_TRUE(go(lapi_list_alerts(*client, {{"limit", "5000"}, {"since", "60m"}})));
  EXPECT_EQ(lapi.requests_to("/v1/alerts").size(), 2u);
}

TEST(CrowdSecLapi, PostsOneManualAlertAndRefusesAmbiguousRequests) {
  FakeLapi lapi;
  lapi.http.on("POST", "/v1/alerts", FakeReply::json(R"(["1"])"));
  auto client = lapi.client();
  AddDecisionRequest captcha;
  captcha.range = "10.0.0.0/24";
  captcha.type = "captcha";
  ASSERT_TRUE(go(lapi_add_decision(*client, captcha)));
  auto posted = lapi.requests_to("/v1/alerts");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  auto body = boost::json::parse(posted[0].body);
  ASSERT_EQ(body.as_array().size(), 1u);
  const auto& alert = body.as_array()[0].as_object();
  EXPECT_EQ(alert.at("scenario"), "manual 'captcha' from Quorindale");
  EXPECT_EQ(alert.at("message"), "manual");
  EXPECT_EQ(alert.at("machine_id"), "quorindale");
  EXPECT_EQ(alert.at("events_count"), 1);
  EXPECT_EQ(alert.at("start_at"), alert.at("created_at"));
  EXPECT_NE(alert.at("created_at").as_string().find("+00:00"), std::string::npos);
  EXPECT_EQ(alert.at("source"), boost::json::parse(R"({"scope":"Range","value":"10.0.0.0/24"})"));
  EXPECT_EQ(alert.at("decisions"),
            boost::json::parse(R"([{"duration":"4h","origin":"quorindale","scenario":"manual","scope":"Range",)"
                               R"("simulated":false,"type":"captcha","value":"10.0.0.0/24"}])"));
  // The members the local API requires beyond those; keys in ascending order, compact.
  EXPECT_EQ(alert.at("capacity"), 0);
  EXPECT_EQ(alert.at("leakspeed"), "0");
  EXPECT_EQ(alert.at("simulated"), false);
  EXPECT_EQ(alert.at("events"), boost::json::array{});
  EXPECT_EQ(posted[0].body.rfind("[{\"capacity\":0,\"created_at\":", 0), 0u);

  AddDecisionRequest both;
  both.ip = "1.2.3.4";
  both.range = "1.2.3.0/24";
  AddDecisionRequest neither;
  for (const auto& request : {both, neither}) {
    auto refused = go(lapi_add_decision(*client, request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LapiError::Kind::Decode);
  }
  EXPECT_EQ(lapi.requests_to("/v1/alerts").size(), 1u);
}

TEST(CrowdSecLapi, DeletesByFilterAndCountsWhatTheAnswerSays) {
  FakeLapi lapi;
  lapi.http.on("DELETE", "/v1/decisions", FakeReply::json(R"({"nbDeleted":"3"})"));
  auto client = lapi.client();
  auto count = go(lapi_delete_decisions(*client, {{"ip", "1.2.3.4"}, {"scenarios_containing", "ssh bf"}}));
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(lapi.requests_to("/v1/decisions")[0].query, "ip=1.2.3.4&scenarios_containing=ssh+bf");
}

TEST(CrowdSecLapi, ReportsLoginAndDecodeFailures) {
  struct Case {
    FakeReply login;
    LapiError::Kind kind;
    const char* fragment;
  };
  const Case cases[] = {
      {FakeReply::text("bad credentials", 401), LapiError::Kind::Status, "LAPI returned 401 Unauthorized: bad credentials"},
      {FakeReply::json("{}"), LapiError::Kind::Decode, "Invalid LAPI response: login: missing token"},
      {FakeReply::json(R"({"token":"x","code":"200"})"), LapiError::Kind::Decode, "login: "},
      {FakeReply::json(""), LapiError::Kind::Decode, "login: "},
  };
  for (const auto& c : cases) {
    FakeHttpServer http;
    http.on("POST", "/v1/watchers/login", c.login);
    auto client = build_lapi_client(http.base_url(), "m", "p", true).value();
    auto token = go(lapi_token(*client));
    ASSERT_FALSE(token) << c.fragment;
    EXPECT_EQ(token.error().kind, c.kind);
    EXPECT_NE(token.error().display().find(c.fragment), std::string::npos) << token.error().display();
    EXPECT_FALSE(client->token);
  }
  // Without an expiry the token lives 50 minutes.
  FakeHttpServer http;
  http.on("POST", "/v1/watchers/login", FakeReply::json(R"({"token":"x","extra":[1]})"));
  auto client = build_lapi_client(http.base_url(), "m", "p", true).value();
  ASSERT_TRUE(go(lapi_token(*client)));
  auto left = std::chrono::duration_cast<std::chrono::minutes>(client->token->expires_at - now_utc()).count();
  EXPECT_TRUE(left == 49 || left == 50) << left;

  // Answers that are not a list of alerts.
  EXPECT_TRUE(decode_lapi_alert_list("").value().empty());
  EXPECT_TRUE(decode_lapi_alert_list("[] \n").value().empty());
  auto trailing = decode_lapi_alert_list("[]x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text.find("trailing characters"), std::string::npos) << trailing.error().text;
  EXPECT_NE(trailing.error().text.find("(body 3 bytes, near col "), std::string::npos) << trailing.error().text;
  EXPECT_NE(trailing.error().text.find(": \u2026[]x\u2026)"), std::string::npos) << trailing.error().text;
  // The local API's answer when nothing matches.
  EXPECT_TRUE(decode_lapi_alert_list("null").value().empty());
  EXPECT_TRUE(decode_lapi_alert_list(" null\n").value().empty());
  EXPECT_FALSE(decode_lapi_alert_list("null x"));
  EXPECT_FALSE(decode_lapi_alert_list("{}"));
  auto empty_one = decode_lapi_alert("");
  ASSERT_FALSE(empty_one);
  EXPECT_EQ(empty_one.error().text.rfind("empty body: ", 0), 0u);
}

}  // namespace crowdsec_engine_lapi_test

namespace crowdsec_engine_lapi_test {
namespace {

// A local API holding alerts one second apart in their start times, stored (and so answered,
// newest stored first) in an order of their own; it keeps to "since" and "until" (times before its
// now, in microseconds or minutes) and answers at most "limit" of the matching alerts, all of them
// for a limit of 0.
struct PagingLapi : FakeLapi {
  std::shared_ptr<std::vector<std::string>> queries = std::make_shared<std::vector<std::string>>();
  explicit PagingLapi(int count) {
    const Timestamp base = now_utc() - std::chrono::hours(1);
    http.on("GET", "/v1/alerts", [=, queries = queries](const RecordedRequest& r) {
      queries->push_back(r.query);
      std::optional<Timestamp> after, before;
      std::size_t limit = 100;
      const Timestamp now = now_utc();
      for (std::size_t at = 0; at < r.query.size();) {
        auto end = r.query.find('&', at);
        if (end == std::string::npos) end = r.query.size();
        const auto pair = r.query.substr(at, end - at);
        at = end + 1;
        const auto eq = pair.find('=');
        const auto key = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (key == "limit") limit = std::stoul(value) == 0 ? std::size_t(-1) : std::stoul(value);
        if (key != "since" && key != "until") continue;
        const auto ago = value.ends_with("us") ? std::chrono::microseconds(std::stoll(value))
                                               : std::chrono::microseconds(std::chrono::minutes(std::stoll(value)));
        if (key == "since") after = now - ago;
        if (key == "until") before = now - ago;
      }
      std::vector<std::pair<int, int>> matching;  // (stored rank, id)
      for (int id = 1; id <= count; ++id) {
        const Timestamp start = base - std::chrono::seconds(id);
        if ((after && start < *after) || (before && start > *before)) continue;
        matching.emplace_back((id * 37) % count, id);
      }
      std::sort(matching.rbegin(), matching.rend());
      std::string body = "[";
      for (std::size_t i = 0; i < matching.size() && i < limit; ++i) {
        const auto start = format_rfc3339(base - std::chrono::seconds(matching[i].second));
        body += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(matching[i].second) + R"(,"start_at":")" +
                start + R"(","decisions":[{"id":)" + std::to_string(matching[i].second) + "}]}";
      }
      return FakeReply::json(body + "]");
    });
  }
};

}  // namespace

// One request reads the whole list (limit 0), whatever order the local API answers in, up to the
// bound of the alert list; the active decisions have no such bound.
TEST(CrowdSecLapi, AlertListsAreReadWholeInOneRequest) {
  struct Case {
    int stored;
    std::size_t read;
  } cases[] = {
      {40, 40},
      {437, 437},    // stored in another order than their start times
      {5300, 5000},  // no more than the bound
  };
  for (const auto& c : cases) {
    PagingLapi lapi(c.stored);
    auto client = lapi.client();
    auto alerts = go(lapi_list_all_alerts(*client, {{"since", "10080m"}, {"limit", "7"}}, std::chrono::seconds(0)));
    ASSERT_TRUE(alerts) << alerts.error().display();
    std::set<std::int64_t> ids;
    for (const auto& a : *alerts) ids.insert(*a.id);
    EXPECT_EQ(alerts->size(), c.read) << c.stored;
    EXPECT_EQ(ids.size(), c.read) << c.stored;
    ASSERT_EQ(lapi.queries->size(), 1u);
    EXPECT_EQ(lapi.queries->front(), "limit=0&since=10080m");
  }

  PagingLapi lapi(5300);
  auto client = lapi.client();
  auto decisions = go(lapi_list_active_decisions(*client));
  ASSERT_TRUE(decisions) << decisions.error().display();
  EXPECT_EQ(decisions->size(), 5300u);
  ASSERT_EQ(lapi.queries->size(), 1u);
  EXPECT_EQ(lapi.queries->front(), "has_active_decision=true&limit=0");
}

}  // namespace crowdsec_engine_lapi_test
