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

// A local API in the manner of crowdsec 1.4: alerts answered newest created first; "since" and
// "until" bound their start times as durations before its own now; "limit" 0 answers every match,
// up to 100 that many (oldest created first for "sort=ASC"), and a larger limit is answered only
// when about that many match (else the real one pages on for ever: here a 500, noted). Each answer
// of more than a page may list an alert twice and lose its last, as the real one's pages do when an
// alert arrives between two of them.
struct PagingLapi : FakeLapi {
  struct Stored {
    std::int64_t id;
    Timestamp start;
    std::int64_t created;  // order of creation
  };
  struct Seen {
    std::vector<std::string> queries;
    std::size_t largest = 0;  // alerts in the largest answer
    std::size_t hung = 0;     // limits the real one would never answer
    std::size_t fail_at = 0;  // the request answered 503 (1 for the first; 0: none)
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  // `repeats`: alerts that come in while each answer of more than a page is paged.
  PagingLapi(std::vector<Stored> stored, std::size_t repeats) {
    http.on("GET", "/v1/alerts", [stored = std::move(stored), repeats, seen = seen](const RecordedRequest& r) {
      seen->queries.push_back(r.query);
      if (seen->queries.size() == seen->fail_at) return FakeReply::text("busy", 503);
      std::optional<Timestamp> after, before;
      std::size_t limit = 100;
      bool ascending = false;
      const Timestamp now = now_utc();
      for (std::size_t at = 0; at < r.query.size();) {
        auto end = r.query.find('&', at);
        if (end == std::string::npos) end = r.query.size();
        const auto pair = r.query.substr(at, end - at);
        at = end + 1;
        const auto eq = pair.find('=');
        const auto key = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (key == "limit") limit = std::stoul(value);
        if (key == "sort") ascending = value == "ASC";
        if (key != "since" && key != "until") continue;
        EXPECT_TRUE(value.ends_with("ms")) << r.query;
        const auto ago = std::chrono::milliseconds(std::stoll(value));
        (key == "since" ? after : before) = now - ago;
      }
      std::vector<const Stored*> matching;
      for (const auto& a : stored) {
        if ((!after || a.start >= *after) && (!before || a.start <= *before)) matching.push_back(&a);
      }
      std::sort(matching.begin(), matching.end(),
                [=](auto* x, auto* y) {
                  // By creation, then by id, as the local API orders them.
                  const auto kx = std::pair(x->created, x->id), ky = std::pair(y->created, y->id);
                  return ascending ? kx < ky : kx > ky;
                });
      if (limit > 100 && matching.size() >= 100 && matching.size() + 99 < limit) {
        ++seen->hung;
        return FakeReply::text("paging on for ever", 500);
      }
      if (limit != 0 && matching.size() > limit) matching.resize(limit);
      seen->largest = std::max(seen->largest, matching.size());
      // Each arrival repeats one at a page's end and pushes one off the end of the counted answer.
      if (limit == 0 && matching.size() > 100 + repeats) {
        matching.insert(matching.begin() + 100, matching.begin() + 100 - std::min<std::size_t>(repeats, 100),
                        matching.begin() + 100);
        matching.resize(matching.size() - std::min<std::size_t>(repeats, 100));
      }
      std::string body = "[";
      for (std::size_t i = 0; i < matching.size(); ++i) {
        const auto id = std::to_string(matching[i]->id);
        body += (i ? "," : "") + std::string(R"({"id":)") + id + R"(,"start_at":")" +
                format_rfc3339(matching[i]->start) + R"(","decisions":[{"id":)" + id + "}]}";
      }
      return FakeReply::json(body + "]");
    });
  }
};

using Stored = PagingLapi::Stored;

// `count` alerts `apart` from each other in start time, the newest `newest_ago` before now, numbered
// from `first_id` and created in start order (or, `shuffled`, in an order of their own).
std::vector<Stored> spread(std::size_t count, std::chrono::milliseconds apart, bool shuffled = false,
                           std::int64_t first_id = 1, std::chrono::milliseconds newest_ago = {}) {
  std::vector<Stored> out;
  const Timestamp newest = now_utc() - newest_ago;
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = first_id + static_cast<std::int64_t>(count - 1 - i);
    const Timestamp start = newest - apart * static_cast<std::int64_t>(i);
    // Created as they started, or in an order of their own.
    const auto rank = shuffled ? (id * 7919) % static_cast<std::int64_t>(count * 13 + 1)
                               : start.time_since_epoch().count();
    out.push_back({id, start, rank});
  }
  return out;
}

std::vector<Stored> joined(std::vector<std::vector<Stored>> parts) {
  std::vector<Stored> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The active decisions are read in pieces that each answer a bounded number of alerts, never with
// a limit the local API would page on for ever, and every stored alert is read once, whatever the
// spread of their start times, the order they were created in, and the repeats within an answer.
TEST(CrowdSecLapi, ActiveDecisionsAreReadInBoundedPiecesWithNoneMissedOrRepeated) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::hours;
  struct Case {
    const char* name;
    std::vector<Stored> stored;
    std::size_t largest;  // the bound on one answer's alerts
  } cases[] = {
      {"a few", spread(40, seconds(1)), 40},
      {"one second apart", spread(12000, seconds(1)), 5000},
      {"created in another order", spread(12000, seconds(1), true), 5000},
      {"dense, then sparse, then one far back",
       joined({spread(3000, milliseconds(1)), spread(3000, seconds(2), false, 3001, seconds(5)),
               spread(1, {}, false, 9000, hours(48))}),
       5000},
      {"one instant holds more than a piece", spread(5500, milliseconds(0)), 5500},
  };
  for (std::size_t repeats : {0, 1, 100}) {
    for (auto& c : cases) {
      // More than a page pushed off an answer is found again below its last alert, where the
      // local API's creation order follows the start times, and once the window has moved on
      // (this fake pushes as many off every answer, and an instant cannot be split).
      const std::string_view name = c.name;
      if (repeats >= 100 && (name == "created in another order" || name == "one instant holds more than a piece")) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(repeats) + " arriving");
      std::set<std::int64_t> expected;
      for (const auto& a : c.stored) expected.insert(a.id);
      PagingLapi lapi(c.stored, repeats);
      auto client = lapi.client();
      auto decisions = go(lapi_list_active_decisions(*client));
      ASSERT_TRUE(decisions) << decisions.error().display();
      std::set<std::int64_t> ids;
      for (const auto& d : *decisions) ids.insert(*d.id);
      EXPECT_EQ(ids, expected);
      EXPECT_EQ(decisions->size(), expected.size());
      EXPECT_LE(lapi.seen->largest, c.largest);
      EXPECT_EQ(lapi.seen->hung, 0u);
      EXPECT_LT(lapi.seen->queries.size(), 80u);
      for (const auto& q : lapi.seen->queries) EXPECT_EQ(q.rfind("has_active_decision=true&limit=", 0), 0u) << q;
    }
  }
}

// The recent alerts: those started inside the window, the newest kLapiAlertsBound of them.
TEST(CrowdSecLapi, RecentAlertsKeepTheWindowAndTheBound) {
  using std::chrono::seconds;
  struct Case {
    std::size_t recent;
    std::size_t read;
  } cases[] = {{40, 40}, {4000, 4000}, {5300, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recent);
    // The recent ones half a second apart, and older ones outside the window of an hour and a half.
    auto stored = joined({spread(c.recent, std::chrono::milliseconds(500), false, 100000),
                          spread(300, seconds(1), false, 1, std::chrono::hours(2))});
    PagingLapi lapi(stored, 1);
    auto client = lapi.client();
    auto alerts = go(lapi_list_recent_alerts(*client, std::chrono::minutes(90)));
    ASSERT_TRUE(alerts) << alerts.error().display();
    ASSERT_EQ(alerts->size(), c.read);
    std::set<std::int64_t> ids;
    for (const auto& a : *alerts) ids.insert(*a.id);
    EXPECT_EQ(ids.size(), c.read);
    // The newest first, and none from before the window.
    const auto newest = 100000 + static_cast<std::int64_t>(c.recent) - 1;
    EXPECT_EQ(*alerts->front().id, newest);
    EXPECT_EQ(*ids.begin(), newest + 1 - static_cast<std::int64_t>(c.read));
    EXPECT_EQ(lapi.seen->hung, 0u);
    for (const auto& q : lapi.seen->queries) EXPECT_NE(q.find("since="), std::string::npos) << q;
  }
}

// A piece that fails fails the read, and its error tells how far the read got.
TEST(CrowdSecLapi, AFailingPieceFailsTheWholeRead) {
  PagingLapi lapi(spread(6000, std::chrono::seconds(1)), 0);
  lapi.seen->fail_at = 4;  // the probe after the first window
  auto client = lapi.client();
  auto decisions = go(lapi_list_active_decisions(*client));
  ASSERT_FALSE(decisions);
  EXPECT_EQ(decisions.error().kind, LapiError::Kind::Status);
  EXPECT_EQ(decisions.error().text.rfind("busy (list read in part: 1 pieces, ", 0), 0u) << decisions.error().text;
}

}  // namespace crowdsec_engine_lapi_test
