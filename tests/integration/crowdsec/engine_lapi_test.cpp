// The LAPI client against a loopback fake of the local API: the watcher login and its token, one
// renewal after a 401, cached reads and their invalidation by changes, the manual decision body,
// filters, and the decode and status errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

#include <rapidcheck.h>

#include <boost/json/parse.hpp>

#include "crowdsec/crowdsec.hpp"
#include "support/database.hpp"
#include "support/crowdsec_model.hpp"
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

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Stored = LapiModel::Stored;

// The model of the local API (support/crowdsec_model.hpp) served over HTTP on the wall clock, for
// the LAPI client's own path: the queries it sends, the pages it merges, its errors. Each request
// may be answered 503 (`fail_at`: the request so numbered, 1 the first).
struct ModelLapi : FakeLapi {
  struct State {
    std::mutex mutex;
    LapiModel model{{}};
    std::size_t fail_at = 0;
    std::size_t fail_from = 0;  // and every request after it (side by side, they may come in any order)
    std::vector<std::string> queries;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  explicit ModelLapi(std::vector<Stored> stored) {
    state->model = LapiModel(std::move(stored));
    http.on("GET", "/v1/alerts", [st = state](const RecordedRequest& r) { return answer(*st, r.query); });
  }

 private:
  static microseconds parse_duration(const std::string& v) {
    const auto digits = v.find_first_not_of("-0123456789");
    const long long n = std::stoll(v.substr(0, digits));
    const std::string unit = v.substr(digits);
    if (unit == "us") return microseconds(n);
    if (unit == "ms") return milliseconds(n);
    if (unit == "s") return seconds(n);
    if (unit == "m") return std::chrono::minutes(n);
    ADD_FAILURE() << "duration " << v;
    return {};
  }

  static FakeReply answer(State& st, const std::string& query) {
    std::lock_guard lock(st.mutex);
    st.queries.push_back(query);
    if (st.queries.size() == st.fail_at || (st.fail_from && st.queries.size() >= st.fail_from))
      return FakeReply::text("busy", 503);
    LapiModel::Query q;
    for (std::size_t at = 0; at < query.size();) {
      auto end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      const auto pair = query.substr(at, end - at);
      at = end + 1;
      const auto eq = pair.find('=');
      const auto key = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (key == "limit") q.limit = std::stoul(value);
      if (key == "sort") q.ascending = value == "ASC";
      if (key == "has_active_decision") q.active_only = value == "true";
      if (key == "since") q.since = parse_duration(value);
      if (key == "until") q.until = parse_duration(value);
      if (key == "created_before") q.created_before = parse_duration(value);
    }
    const auto ret = st.model.answer(q, now_utc());
    if (st.model.hung) return FakeReply::text("paging on for ever", 500);
    if (ret.empty()) return FakeReply::json("null");
    std::string body = "[";
    for (std::size_t i = 0; i < ret.size(); ++i) {
      const auto id = std::to_string(ret[i].id);
      const auto started = ret[i].untimed ? std::string() : R"(,"start_at":")" + format_rfc3339(ret[i].start) + "\"";
      body += (i ? "," : "") + std::string(R"({"id":)") + id + R"(,"created_at":")" +
              format_rfc3339(std::chrono::floor<seconds>(ret[i].created)) + "\"" + started +
              R"(,"decisions":[{"id":)" + id + "}]}";
    }
    return FakeReply::json(body + "]");
  }
};

std::vector<Stored> spread(std::size_t count, microseconds apart, std::int64_t first_id = 1,
                           microseconds newest_ago = {}, bool shuffled = false) {
  return spread_alerts(now_utc(), count, apart, first_id, newest_ago, shuffled);
}

std::vector<Stored> joined(std::vector<std::vector<Stored>> parts) {
  std::vector<Stored> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// On the simulated clock: `count` alerts `apart`, the newest `newest_ago` before kStart.
const Timestamp kStart = Timestamp{} + std::chrono::hours(24 * 365 * 50);
std::vector<Stored> sim(std::size_t count, microseconds apart, std::int64_t first_id = 1, microseconds newest_ago = {},
                        bool shuffled = false) {
  return spread_alerts(kStart, count, apart, first_id, newest_ago, shuffled);
}

struct ModelCase {
  const char* name;
  std::vector<Stored> stored;
  microseconds skew{0};
  int arrivals = 0, endings = 0;
  std::size_t most_requests;
  microseconds jitter{0};
  microseconds delay{0};
};

}  // namespace

// The active alerts are read one page per request, in windows of start times, and none is missed
// or repeated, in about one request per page and a few more: alerts far apart, close together,
// started in another order than created, a thousand a second, a local API whose clock is behind or
// ahead of ours, alerts arriving and bans ending while it is read, a varying delay on the way. All
// on a simulated clock, so the counts are the same on any machine.
TEST(CrowdSecLapi, ActiveDecisionsAreReadOnePageAtATimeWithNoneMissedOrRepeated) {
  ModelCase cases[] = {
      {"a few", sim(40, seconds(1)), {}, 0, 0, 1},
      {"exactly a page", sim(100, seconds(1)), {}, 0, 0, 7},
      {"one second apart", sim(12000, seconds(1)), {}, 0, 0, 170},
      {"started in another order", sim(6000, milliseconds(450), 1, {}, true), {}, 0, 0, 105},
      {"a thousand a second, then sparse, then one far back",
       joined({sim(3000, milliseconds(1)), sim(3000, seconds(2), 3001, seconds(5)),
               sim(1, {}, 9000, std::chrono::hours(48))}),
       {}, 0, 0, 110},
      {"its clock 7 s behind", sim(5000, milliseconds(300)), -seconds(7), 0, 0, 90},
      {"its clock 7 s ahead", sim(5000, milliseconds(300)), seconds(7), 0, 0, 90},
      {"alerts arriving and bans ending", sim(8000, milliseconds(450)), {}, 5, 2, 120, {}, milliseconds(100)},
      // A page spans 50 ms here, close to the requests' varying delay.
      {"two thousand a second, 30 ms of varying delay", sim(2000, microseconds(500)), {}, 0, 0, 80,
       milliseconds(30), milliseconds(100)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LapiModel lapi(c.stored);
    lapi.page_time = milliseconds(20);
    lapi.arrivals = c.arrivals;
    lapi.endings = c.endings;
    const auto at_start = lapi.active();
    SimulatedRead read{kStart, c.delay, c.jitter, c.skew};
    const auto r = read.run(lapi);
    EXPECT_FALSE(r.failure) << *r.failure;
    EXPECT_EQ(model_read_fault(lapi, at_start, r), "");
    EXPECT_LE(r.requests, c.most_requests);
    RecordProperty(c.name, std::to_string(r.requests));
  }
}

// The same over generated installations: clusters of alerts started from a few microseconds to
// seconds apart with gaps between them, some of one instant, some without a start time, starts
// that follow the creation or not, clock skew, a varying delay on the way, and arrivals, endings
// and deletions during the read: each read exact, and failed only where the rule below allows.
TEST(CrowdSecLapi, ActiveDecisionsReadWholeOverGeneratedInstallations) {
  const bool ok = rc::check([] {
    const auto clusters = *rc::gen::container<std::vector<std::tuple<int, int, int>>>(
        static_cast<std::size_t>(*rc::gen::inRange(1, 10)),
        rc::gen::tuple(rc::gen::inRange(1, 300), rc::gen::inRange(0, 2000000), rc::gen::inRange(0, 600)));
    const bool shuffled = *rc::gen::arbitrary<bool>();
    const int skew_ms = *rc::gen::inRange(-10000, 10000);
    const int arrivals = *rc::gen::inRange(0, 6), endings = *rc::gen::inRange(0, 3), deletions = *rc::gen::inRange(0, 2);
    const int jitter_ms = *rc::gen::inRange(0, 100), delay_ms = *rc::gen::inRange(0, 200);
    const int untimed_every = *rc::gen::element(0, 3, 7, 40);  // 0: none
    // Or spread: each cluster's gaps evenly on a log scale from 0.2 ms to its spacing.
    const bool spread = *rc::gen::arbitrary<bool>();
    const auto draw = *rc::gen::arbitrary<std::uint64_t>();
    std::vector<Stored> stored;
    std::int64_t id = 1;
    microseconds back{0};
    for (const auto& [count, apart_us, gap_s] : clusters) {
      back += seconds(gap_s);
      auto part = spread && apart_us > 200
                      ? log_spread_alerts(kStart, static_cast<std::size_t>(count), microseconds(200), microseconds(apart_us),
                                          draw + static_cast<std::uint64_t>(id), id, back)
                      : sim(static_cast<std::size_t>(count), microseconds(apart_us), id, back, shuffled);
      back += microseconds(apart_us) * count;
      id += count;
      stored.insert(stored.end(), part.begin(), part.end());
    }
    for (std::size_t i = 0; untimed_every > 0 && i < stored.size(); i += static_cast<std::size_t>(untimed_every))
      stored[i].untimed = true;
    LapiModel lapi(stored);
    lapi.arrivals = arrivals;
    lapi.endings = endings;
    lapi.deletions = deletions;
    const auto at_start = lapi.active();
    SimulatedRead read{kStart, milliseconds(delay_ms), milliseconds(jitter_ms), milliseconds(skew_ms)};
    const auto r = read.run(lapi);
    RC_TAG(r.failure ? "refused: a page started closer together than the delay varies" : "read whole");
    const auto fault = model_read_fault(lapi, at_start, r);
    RC_LOG() << fault;
    RC_ASSERT(fault.empty());
    // A failure only where the stepper's rule allows one (read_may_fail), and saying so.
    if (r.failure) {
      RC_LOG() << *r.failure;
      RC_ASSERT(r.failure->find("more than 99 alerts started") != std::string::npos ||
                r.failure->find("no window follows on") != std::string::npos);
      std::vector<ListedAlert> listed;
      for (const auto& s : stored) listed.push_back({s.start, s.created, !s.untimed});
      RC_ASSERT(read_may_fail(std::move(listed), kStart + milliseconds(skew_ms), milliseconds(jitter_ms),
                              read.service.per_answered * static_cast<std::int64_t>(kLapiPage)));
    }
  });
  EXPECT_TRUE(ok);
}

// 1,000 bans, 200 of them (or 300) stored with one exact start time, posted one by one or in one
// bulk post (created 20 us apart): no window of start times splits that instant, so its window is
// read in the order of creation. The read is exact and within the stepper's bound, near and 100 ms
// away, at a steady and at a varying delay.
TEST(CrowdSecLapi, ABurstAtOneInstantIsReadInTheOrderOfCreation) {
  struct Case {
    const char* name;
    std::size_t burst;
    bool bulk;
    milliseconds delay, jitter;
  } cases[] = {
      {"200 posted one by one, 100 ms away", 200, false, milliseconds(100), {}},
      {"200 posted one by one, 30 ms varying", 200, false, milliseconds(100), milliseconds(30)},
      {"300 posted in bulk, 100 ms away", 300, true, milliseconds(100), {}},
      {"300 posted in bulk, near", 300, true, {}, {}},
      {"150 at the top, posted in bulk", 150, true, milliseconds(100), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool top = c.burst == 150;
    auto burst = sim(c.burst, milliseconds(40), 401, top ? seconds(0) : seconds(200));
    for (auto& b : burst) b.start = burst.front().start;
    if (c.bulk)
      for (std::size_t i = 0; i < burst.size(); ++i) burst[i].created = burst.front().created - microseconds(20) * static_cast<std::int64_t>(i);
    LapiModel lapi(joined({top ? std::vector<Stored>{} : sim(400, milliseconds(300)), burst,
                           sim(400, milliseconds(300), 1000, seconds(top ? 1 : 220))}));
    const auto at_start = lapi.active();
    SimulatedRead read{kStart, c.delay, c.jitter};
    const auto r = read.run(lapi);
    EXPECT_FALSE(r.failure) << *r.failure;
    EXPECT_EQ(model_read_fault(lapi, at_start, r), "");
    EXPECT_EQ(r.alerts, at_start.size());
    RecordProperty(c.name, std::to_string(r.requests));
  }
}

// Alerts without a start time are kept with their page and never taken for a window's bound, and
// each is named once.
TEST(CrowdSecLapi, AlertsWithoutAStartTimeAreReadWithTheirPage) {
  auto stored = sim(15000, milliseconds(450));
  std::set<std::int64_t> untimed;
  for (std::size_t i = 0; i < stored.size(); i += 37) {
    stored[i].untimed = true;
    untimed.insert(stored[i].id);
  }
  stored.back().untimed = true;  // the oldest of all
  untimed.insert(stored.back().id);
  LapiModel lapi(stored);
  SimulatedRead read{kStart, milliseconds(100)};
  const auto r = read.run(lapi);
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.alerts, 15000u);
  std::set<std::int64_t> named;
  for (const auto& id : r.untimed) EXPECT_TRUE(named.insert(id.value()).second) << *id;
  EXPECT_EQ(named, untimed);
}

// Over HTTP: more than a page started at one instant is read whole, its window in the order of
// creation ("created_before" and "sort=ASC" beside the windows), asking nothing that could page on
// for ever.
TEST(CrowdSecLapi, MoreThanAPageStartedAtOneInstantIsReadWhole) {
  ModelLapi lapi(joined({spread(150, {}), spread(300, seconds(1), 1000, seconds(10))}));
  auto client = lapi.client();
  auto decisions = go(lapi_list_active_decisions(*client));
  ASSERT_TRUE(decisions) << decisions.error().text;
  std::set<std::int64_t> ids;
  for (const auto& d : *decisions) ids.insert(*d.id);
  EXPECT_EQ(ids.size(), 450u);
  EXPECT_EQ(decisions->size(), 450u);
  EXPECT_EQ(lapi.state->model.hung, 0u);
  EXPECT_EQ(lapi.state->model.largest_limit, 100u);
  bool by_creation = false;
  for (const auto& q : lapi.state->queries) {
    EXPECT_EQ(q.rfind("has_active_decision=true&limit=100", 0), 0u) << q;
    by_creation = by_creation || q.find("created_before=") != std::string::npos || q.find("sort=ASC") != std::string::npos;
  }
  EXPECT_TRUE(by_creation);
}

// Over HTTP: every active ban is read, those of alerts without a start time too, each alert
// lacking one named in a warning.
TEST(CrowdSecLapi, ActiveDecisionsOverHttpKeepAlertsWithoutAStartTime) {
  auto stored = spread(1500, milliseconds(450));
  stored[7].untimed = stored[700].untimed = stored.back().untimed = true;
  ModelLapi lapi(stored);
  ScopedLogCapture log(kClientLogTarget);
  auto client = lapi.client();
  auto decisions = go(lapi_list_active_decisions(*client));
  ASSERT_TRUE(decisions) << decisions.error().display();
  std::set<std::int64_t> ids;
  for (const auto& d : *decisions) ids.insert(*d.id);
  EXPECT_EQ(ids.size(), 1500u);
  EXPECT_EQ(decisions->size(), 1500u);
  std::string warnings;
  for (const auto& m : log->messages()) warnings += m + "\n";
  for (const auto* s : {&stored[7], &stored[700], &stored.back()}) {
    EXPECT_NE(warnings.find("alert " + std::to_string(s->id) + " without a readable start_at"), std::string::npos)
        << warnings;
  }
}

// The recent alerts: those started inside the window, the newest kLapiAlertsBound of them.
TEST(CrowdSecLapi, RecentAlertsKeepTheWindowAndTheBound) {
  struct Case {
    std::size_t recent;
    std::size_t least, most;
  } cases[] = {{40, 41, 41}, {4000, 4001, 4010}, {5300, 5000, 5000}};  // one arrives before each request
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recent);
    // The recent ones half a second apart, and older ones outside the window of an hour and a half.
    auto stored = joined({spread(c.recent, milliseconds(500), 100000),
                          spread(300, seconds(1), 1, std::chrono::hours(2))});
    ModelLapi lapi(stored);
    lapi.state->model.arrivals = 1;
    auto client = lapi.client();
    auto alerts = go(lapi_list_recent_alerts(*client, std::chrono::minutes(90)));
    ASSERT_TRUE(alerts) << alerts.error().display();
    ASSERT_GE(alerts->size(), c.least);
    ASSERT_LE(alerts->size(), c.most);
    std::set<std::int64_t> ids;
    for (const auto& a : *alerts) ids.insert(*a.id);
    EXPECT_EQ(ids.size(), alerts->size());
    // The newest first (one that arrived), every recent one unless the bound cut it, and none from
    // before the window.
    EXPECT_GE(*alerts->front().id, 100000 + static_cast<std::int64_t>(c.recent));
    if (c.recent < kLapiAlertsBound) {
      for (std::int64_t id = 100000; id < 100000 + static_cast<std::int64_t>(c.recent); ++id) EXPECT_TRUE(ids.contains(id)) << id;
    }
    EXPECT_GE(*ids.begin(), 100000);
    EXPECT_EQ(lapi.state->model.hung, 0u);
    EXPECT_EQ(lapi.state->model.largest_limit, 100u);
    // Each window reaches no further back than the 90 minutes.
    for (const auto& q : lapi.state->queries) {
      EXPECT_EQ(q.rfind("limit=100&since=", 0), 0u) << q;
      EXPECT_LE(std::stoll(q.substr(16)), 5400000000LL) << q;
    }
  }
}

// A read still running at its deadline (the cycle's interval) stops before its next request,
// saying how far it got; the one before the deadline reads whole.
TEST(CrowdSecLapi, AReadPastItsDeadlineStopsAndSaysHowFarItGot) {
  ModelLapi lapi(spread(3000, milliseconds(2)));
  auto client = lapi.client();
  const ReadLimits passed{now_utc() - seconds(1), seconds(300)};
  auto late = go(lapi_list_active_decisions(*client, passed));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text.rfind("the read passed its 300 s (list read in part: ", 0), 0u) << late.error().text;
  EXPECT_NE(late.error().text.find("the next cycle reads again"), std::string::npos) << late.error().text;
  const auto asked = lapi.state->queries.size();
  EXPECT_LE(asked, 1u);
  const ReadLimits ahead{now_utc() + seconds(300), seconds(300)};
  auto read = go(lapi_list_active_decisions(*client, ahead));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->size(), 3000u);
}

// A page that fails fails the read, and its error tells how far the read got.
TEST(CrowdSecLapi, AFailingPageFailsTheWholeRead) {
  // From the third request on every page fails: whichever window leads its step fails.
  ModelLapi lapi(spread(6000, milliseconds(1)));
  lapi.state->fail_from = 3;
  auto client = lapi.client();
  auto decisions = go(lapi_list_active_decisions(*client));
  ASSERT_FALSE(decisions);
  EXPECT_EQ(decisions.error().kind, LapiError::Kind::Status);
  EXPECT_EQ(decisions.error().text.rfind("busy (list read in part: ", 0), 0u) << decisions.error().text;
}

}  // namespace crowdsec_engine_lapi_test
