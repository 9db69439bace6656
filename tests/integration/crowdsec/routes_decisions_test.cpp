// Manual decisions and their removal through the fake local API: the requests it receives, the
// answers of the routes, the refusal of a ban naming both an address and a range, the error replies,
// and that a changed record is used at once (the registry's client is rebuilt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "routes_world.hpp"
#include "support/database.hpp"

namespace quorindale::test::crowdsec_routes {
namespace crowdsec_routes_decisions_test {

namespace bj = boost::json;

// Plays administrator calls against a scripted local API and checks both ends: the route's reply
// and the request that arrived at the fake server. A test first sets the fake's answers with on,
// then makes the call, then reads the recorded requests through sent, which leaves out logins and
// other paths. The record is added while the fixture is built and logins are accepted in SetUp, so
// both are ready before a test body starts.
struct CrowdSecDecisions : ::testing::Test {
  World w;
  // Must stay below w: members are initialised in the order of their declaration, and this
  // initialiser already uses w.
  std::string id = w.add_crowdsec("main");
  void SetUp() override { w.accept_logins(); }

  // Counts everything since the fixture was built, so a later check in the same test includes
  // earlier calls. The path is matched without its query, which is recorded separately.
  std::vector<RecordedRequest> sent(const std::string& method, const std::string& path) {
    std::vector<RecordedRequest> out;
    // Moving the records out relies on requests() returning its own copy; with a reference into
    // the server's list, the next call would find emptied entries.
    for (auto& r : w.lapi.requests())
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
  }
};

TEST_F(CrowdSecDecisions, BanPostsOneAlertWithOneDecision) {
  w.lapi.on("POST", "/v1/alerts", FakeReply::json(R"(["1"])"));
  ScopedLogCapture log("quorindale_server::api::crowdsec");
  // The scope contradicts the range on purpose: the alert must still say Range, so the field that
  // is given decides and not the caller's scope.
  auto reply = w.admin_call("POST", "/api/v1/crowdsec/decisions", R"({"range":"192.0.2.0/24","scope":"Ip"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true})");
  auto posts = sent("POST", "/v1/alerts");
  // Must hold before posts[0] is read.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer tok-1");
  auto alert = bj::parse(posts[0].body).as_array().at(0);
  EXPECT_EQ(alert.at("scenario").as_string(), "manual 'ban' from Quorindale");
  EXPECT_EQ(bj::serialize(alert.at("source")), R"({"scope":"Range","value":"192.0.2.0/24"})");
  auto decision = alert.at("decisions").as_array().at(0);
  // The request named no duration, so 4h is the default filled in for the local API.
  EXPECT_EQ(decision.at("duration").as_string(), "4h");
  EXPECT_EQ(decision.at("value").as_string(), "192.0.2.0/24");
  // The log tells what the caller gave, not the default that was sent. Comparing the whole list
  // also proves that exactly one message was written.
  EXPECT_EQ(log->messages(), std::vector<std::string>{"crowdsec ban created target=192.0.2.0/24 duration=(none given)"});

  // Neither, or both: refused before anything reaches the local API.
  auto neither = w.admin_call("POST", "/api/v1/crowdsec/decisions", R"({"duration":"1h"})");
  EXPECT_EQ(neither.status, 400);
  EXPECT_EQ(neither.body, "ip or range is required");
  auto both = w.admin_call("POST", "/api/v1/crowdsec/decisions", R"({"ip":"192.0.2.1","range":"192.0.2.0/24"})");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body, "give either ip or range, not both");
  // Still the one post from the first ban, so neither refusal was passed on.
  EXPECT_EQ(sent("POST", "/v1/alerts").size(), 1u);

  // What the local API refuses reaches the caller with its status and text.
  w.lapi.on("POST", "/v1/alerts", FakeReply::text("invalid duration", 400));
  // The route does not judge the duration itself: "soon" goes through, and the local API's 400
  // comes back as 502.
  auto refused = w.admin_call("POST", "/api/v1/crowdsec/decisions", R"({"ip":"192.0.2.1","duration":"soon"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "LAPI 400: invalid duration");
}

TEST_F(CrowdSecDecisions, RemovalByFilterSendsTheFiltersInOneOrderAndReadsTheCount) {
  ScopedLogCapture log("quorindale_server::api::crowdsec");
  w.lapi.on("DELETE", "/v1/decisions", FakeReply::json(R"({"nbDeleted":"3"})"));
  // The filters are given in another order than they are sent. An empty ip is kept as a filter,
  // while type is dropped.
  auto reply =
      w.admin_call("DELETE", "/api/v1/crowdsec/decisions?scenario=ssh&origin=cscli&scope=Ip&ip=&type=ban");
  // The fake sends the count as the string "3"; the route answers with a number.
  EXPECT_EQ(reply.body, R"({"deleted":3})");
  // Scope and scenario under the keys the local API's delete knows.
  EXPECT_EQ(sent("DELETE", "/v1/decisions").back().query, "ip=&scopes=Ip&origin=cscli&scenario=ssh");
  EXPECT_EQ(log->messages(), std::vector<std::string>{
                                 "crowdsec decisions bulk deleted deleted=3 query=[ip=, scopes=Ip, origin=cscli, "
                                 "scenario=ssh]"});

  // The expected count is kept as text because it is pasted into the expected JSON.
  struct Count {
    std::string answer;
    std::string deleted;
  };
  // A whole number counts, even as a string with a plus sign. Negative, fractional, null or
  // unreadable counts become 0, and the removal is still reported as done.
  for (const auto& [answer, deleted] : std::vector<Count>{{R"({"nbDeleted":3})", "3"},
                                                          {R"({"nbDeleted":"+3"})", "3"},
                                                          {R"({"nbDeleted":-1})", "0"},
                                                          {R"({"nbDeleted":2.5})", "0"},
                                                          {R"({"nbDeleted":null})", "0"},
                                                          {"not json", "0"},
                                                          {"", "0"}}) {
    w.lapi.on("DELETE", "/v1/decisions", FakeReply::json(answer));
    EXPECT_EQ(w.admin_call("DELETE", "/api/v1/crowdsec/decisions?value=x").body, R"({"deleted":)" + deleted + "}")
        << answer;
  }
  // Since type is not sent on, a request with type alone would go out without a filter and must be
  // refused.
  auto none = w.admin_call("DELETE", "/api/v1/crowdsec/decisions?type=ban");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "at least one filter (ip/range/scope/value/origin/scenario) is required");
}

TEST_F(CrowdSecDecisions, RemovalOfOneDecisionKeepsTheLocalApisNotFound) {
  // A negative id is a valid number and is passed on, unlike "abc", which the access test expects
  // to be refused with 400.
  w.lapi.on("DELETE", "/v1/decisions/-5", FakeReply::json("{}"));
  w.lapi.on("DELETE", "/v1/decisions/8", FakeReply::text("no such decision", 404));
  w.lapi.on("DELETE", "/v1/decisions/9", FakeReply::text("oops", 500));
  EXPECT_EQ(w.admin_call("DELETE", "/api/v1/crowdsec/decisions/-5").body, R"({"ok":true})");
  auto missing = w.admin_call("DELETE", "/api/v1/crowdsec/decisions/8");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "LAPI 404: no such decision");
  // Only the 404 keeps its status; a 500 becomes 502, with the original status left in the text.
  auto failed = w.admin_call("DELETE", "/api/v1/crowdsec/decisions/9");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "LAPI 500: oops");
}

TEST_F(CrowdSecDecisions, AChangedRecordIsUsedByTheNextCall) {
  FakeHttpServer second;
  second.on("POST", "/v1/watchers/login", FakeReply::json(R"({"code":200,"expire":"2099-01-01T00:00:00Z","token":"t2"})"));
  second.on("DELETE", "/v1/decisions/1", FakeReply::json("{}"));
  // The first server keeps answering after the move, so a client that was not rebuilt would still
  // get 200. Only the request counts below reveal it.
  w.lapi.on("DELETE", "/v1/decisions/1", FakeReply::json("{}"));
  // Makes the registry use the old address and password once before the record changes.
  EXPECT_EQ(w.admin_call("DELETE", "/api/v1/crowdsec/decisions/1").status, 200);
  auto moved = w.admin_call("PUT", "/api/v1/crowdsec/servers/" + id,
                            R"({"lapi_url":")" + second.base_url() + R"(","machine_password":"pw2"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(w.admin_call("DELETE", "/api/v1/crowdsec/decisions/1").status, 200);
  // One login and one deletion, in that order; the indexes below depend on it.
  ASSERT_EQ(second.requests().size(), 2u);
  EXPECT_EQ(bj::parse(second.requests()[0].body).at("password").as_string(), "pw2");
  EXPECT_EQ(second.requests()[1].header("authorization"), "Bearer t2");
  // Only the call made before the change reached the first server.
  EXPECT_EQ(sent("DELETE", "/v1/decisions/1").size(), 1u);
}

}  // namespace crowdsec_routes_decisions_test
}  // namespace quorindale::test::crowdsec_routes
