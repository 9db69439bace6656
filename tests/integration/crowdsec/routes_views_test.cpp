// The views of the local copies over HTTP, with rows seeded for the active CrowdSec server and for
// an inactive one: the exact answers of the decision, alert, machine and bouncer lists with their
// filters, the alert detail from a row or from the fake local API, the overview and the map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "routes_world.hpp"

namespace quorindale::test::crowdsec_routes {
namespace crowdsec_routes_views_test {

namespace bj = boost::json;

// The "id" members of a JSON array, joined by commas.
std::string ids(const std::string& body) {
  // A numeric id is written bare and a missing one as null. An empty array gives an empty string.
  // A body that is no JSON array throws, so an error reply cannot pass for an empty list.
  std::string out;
  auto list = bj::parse(body);
  for (const auto& v : list.as_array()) {
    if (!out.empty()) out += ",";
    out += bj::serialize(v.at("id"));
  }
  return out;
}

// Members are initialised in the order they are declared, and that order matters: the world must
// exist before servers are added, and "main" must be added after "other" to be the active one.
// GoogleTest builds a new fixture for each test, so rows do not carry over.
struct CrowdSecViews : ::testing::Test {
  World w;
  std::string other = w.add_crowdsec("other");  // created first: not the active one
  std::string active = w.add_crowdsec("main");

  // The values follow the column list from lapi_id to fetched_at, in that order. They go into the
  // statement as they are, so the caller writes the SQL quotes and may use expressions such as
  // now().
  void decision(const std::string& server, const std::string& values) {
    w.exec("INSERT INTO crowdsec_decisions (id, server_id, lapi_id, origin, decision_type, scope, value, duration, "
           "scenario, until, simulated, fetched_at) VALUES (gen_random_uuid(), '" + server + "', " + values + ")");
  }
  // Unlike decision(), the caller names the columns, so a test can leave out those it wants null.
  // fetched_at is set here and must not be among them.
  void alert(const std::string& server, const std::string& columns, const std::string& values) {
    w.exec("INSERT INTO crowdsec_alerts (id, server_id, fetched_at, " + columns + ") VALUES (gen_random_uuid(), '" +
           server + "', now(), " + values + ")");
  }
  // Reads go through the viewer's session, so the tests also show that these views do not need an
  // administrator.
  HttpReply get(const std::string& target) { return w.call("GET", target, w.viewer); }
};

// The order follows fetched_at: 12 at 10:00:01, 11 at 10:00:00, 13 at 09:00. Row 99 is newer than
// all of them and has the same address as 11, so it would show up in the list and in the address
// filters if the server were not respected.
TEST_F(CrowdSecViews, DecisionListAnswersTheActiveServersRowsNewestFirstWithFilters) {
  decision(active, "11, 'crowdsec', 'ban', 'Ip', '192.0.2.1', '3h', 'crowdsecurity/ssh-bf', '2030-01-01T00:00:00Z', "
                   "false, '2026-01-01 10:00:00+00'");
  decision(active, "12, 'cscli', 'ban', 'Range', '192.0.2.0/24', '4h', 'SSH manual', '2030-01-01T00:00:00.25Z', "
                   "false, '2026-01-01 10:00:01+00'");
  decision(active, "13, NULL, 'captcha', 'Ip', '198.51.100.7', NULL, NULL, NULL, true, '2026-01-01 09:00:00+00'");
  decision(other, "99, 'crowdsec', 'ban', 'Ip', '192.0.2.1', '3h', 'x', NULL, false, '2026-01-02 00:00:00+00'");

  // The "id" in the answer is the lapi_id, not the row's own key. The stored end is rewritten
  // rather than passed through: "Z" becomes "+00:00" and ".25" becomes ".250".
  EXPECT_EQ(get("/api/v1/crowdsec/decisions").body,
            R"([{"id":12,"origin":"cscli","type":"ban","scope":"Range","value":"192.0.2.0/24","duration":"4h",)"
            R"("scenario":"SSH manual","simulated":false,"until":"2030-01-01T00:00:00.250+00:00"},)"
            R"({"id":11,"origin":"crowdsec","type":"ban","scope":"Ip","value":"192.0.2.1","duration":"3h",)"
            R"("scenario":"crowdsecurity/ssh-bf","simulated":false,"until":"2030-01-01T00:00:00+00:00"},)"
            R"({"id":13,"origin":null,"type":"captcha","scope":"Ip","value":"198.51.100.7","duration":null,)"
            R"("scenario":null,"simulated":true,"until":null}])");

  // The expected ids are in answer order, and an empty text means an empty list.
  struct Filter {
    std::string query;
    std::string ids;
  };
  // "%25" decodes to "%", which matches every scenario that is set, so 13 with its null scenario
  // is missing. An empty scope is compared as a value and finds nothing; it does not switch the
  // filter off. active=true keeps all three rows, even 13 without an end, and active=false keeps
  // none. A limit of 0 means no rows, not "no limit".
  for (const auto& [query, expected] : std::vector<Filter>{
           {"scenario=ssh", "11"},  // case-sensitive substring
           {"scenario=%25", "12,11"},
           {"ip=192.0.2.1", "11"},
           {"value=192.0.2.1", "11"},
           {"ip=192.0.2.1&range=192.0.2.0/24", ""},  // both compare the same column
           {"scope=", ""},
           {"type=captcha&scope=Ip", "13"},
           {"origin=cscli", "12"},
           {"active=true", "12,11,13"},
           {"active=false", ""},
           {"limit=1", "12"},
           {"limit=1&offset=1", "11"},
           {"limit=0", ""},
           {"offset=10", ""},
       }) {
    auto reply = get("/api/v1/crowdsec/decisions?" + query);
    // A filter that finds nothing is still a 200 with an empty array.
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    EXPECT_EQ(ids(reply.body), expected) << query;
  }
  // Bad paging and flag values are refused, not replaced by defaults, and that includes an offset
  // that is present but empty.
  for (const std::string bad : {"limit=-1", "limit=abc", "offset=", "active=yes"}) {
    EXPECT_EQ(get("/api/v1/crowdsec/decisions?" + bad).status, 400) << bad;
  }
  EXPECT_EQ(get("/api/v1/crowdsec/decisions?scope=a&scope=b").body,
            "Failed to deserialize query string: duplicate field `scope`");
}

TEST_F(CrowdSecViews, AlertListAndDetail) {
  // This row sets every column the answer shows except the source range, which must come out as
  // null.
  alert(active,
        "lapi_id, machine_id, scenario, scenario_hash, scenario_version, message, events_count, start_at, stop_at, "
        "created_at_remote, source_scope, source_value, source_ip, source_cn, source_as_name, source_as_number, "
        "source_latitude, source_longitude, decisions_json",
        "21, 'm1', 'crowdsecurity/ssh-bf', 'h', '0.1', 'Ip 192.0.2.1 performed ssh-bf', 6, '2026-03-01 12:00:05+00', "
        "'2026-03-01 12:00:05.25+00', '2026-03-01 00:00:00+00', 'Ip', '192.0.2.1', '192.0.2.1', 'FR', 'Example', "
        "'64500', 48.86, 2.35, '[{\"id\":11,\"type\":\"ban\",\"value\":\"192.0.2.1\"}]'");
  // The second element of decisions_json is a text and not an object, which makes the list
  // unreadable as a whole.
  alert(active, "lapi_id, scenario, created_at_remote, source_value, decisions_json",
        "22, 'SSH thing', '2026-02-28 23:59:59+00', '198.51.100.7', '[{\"id\":1},\"x\"]'");
  alert(active, "lapi_id", "23");  // no remote creation time
  alert(other, "lapi_id, scenario, created_at_remote", "99, 'crowdsecurity/ssh-bf', '2026-03-02 00:00:00+00'");

  // The same text is expected from the list and from the detail route, so both must build an alert
  // alike. Members missing from the stored decision, such as origin, appear as null.
  const std::string a21 =
      R"({"id":21,"machine_id":"m1","scenario":"crowdsecurity/ssh-bf","scenario_hash":"h","scenario_version":"0.1",)"
      R"("message":"Ip 192.0.2.1 performed ssh-bf","events_count":6,"start_at":"2026-03-01T12:00:05+00:00",)"
      R"("stop_at":"2026-03-01T12:00:05.250+00:00","created_at":"2026-03-01T00:00:00+00:00",)"
      R"("source":{"scope":"Ip","value":"192.0.2.1","ip":"192.0.2.1","range":null,"cn":"FR","as_name":"Example",)"
      R"("as_number":"64500","latitude":48.86,"longitude":2.35},)"
      R"("decisions":[{"id":11,"origin":null,"type":"ban","scope":null,"value":"192.0.2.1","duration":null,)"
      R"("scenario":null,"simulated":null,"until":null}]})";
  // Only 21 has a source scope; 22 and 23 leave it null and so drop out.
  auto listed = get("/api/v1/crowdsec/alerts?scope=Ip");
  EXPECT_EQ(listed.body, "[" + a21 + "]");
  // One unreadable element drops the stored decisions; a stored alert always has a source.
  auto second = bj::parse(get("/api/v1/crowdsec/alerts?scenario=SSH").body).at(0);
  // The first element, with id 1, is readable on its own but is dropped together with the bad one.
  EXPECT_EQ(bj::serialize(second.at("decisions")), "[]");
  EXPECT_TRUE(second.at("source").is_object());

  struct Filter {
    std::string query;
    std::string ids;
  };
  // The window includes its start and excludes its end: 21 was created exactly at midnight, so
  // since finds it and until does not. 02:00 at offset +02:00 is that same midnight in UTC. A date
  // that cannot be read is ignored, so the full list comes back, with 23 first because it has no
  // remote time.
  for (const auto& [query, expected] : std::vector<Filter>{
           {"", "23,21,22"},  // no remote time first, then newest first
           {"since=2026-03-01T00:00:00Z", "21"},  // the window ignores alerts without a remote time
           {"until=2026-03-01T00:00:00Z", "22"},
           {"since=2026-03-01T02:00:00%2B02:00", "21"},
           {"since=2026-03-01T02:00:00+02:00", "23,21,22"},  // "+" reads as a blank: no date-time
           {"since=yesterday", "23,21,22"},
           {"scenario=ssh", "21"},
           {"scope=ip", ""},
           {"value=198.51.100.7", "22"},
           {"limit=2", "23,21"},
           {"limit=0", ""},
       }) {
    auto reply = get("/api/v1/crowdsec/alerts?" + query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    EXPECT_EQ(ids(reply.body), expected) << query;
  }
  // An empty limit is refused, unlike an unreadable since, which is ignored.
  EXPECT_EQ(get("/api/v1/crowdsec/alerts?limit=").status, 400);

  // A stored alert is answered from its row, without asking the local API.
  EXPECT_EQ(get("/api/v1/crowdsec/alerts/21").body, a21);
  // This covers all calls so far, lists included. It has to stand before the fetches below, which
  // do reach the fake API.
  EXPECT_TRUE(w.lapi.requests().empty());

  // One stored only for another server is asked of the active server's local API.
  w.accept_logins();
  // The stored row 99 of the other server has a different scenario, so "remote" in the answer
  // proves where it came from.
  w.lapi.on("GET", "/v1/alerts/99", FakeReply::json(R"({"id":99,"scenario":"remote","extra":1,"source":null})"));
  w.lapi.on("GET", "/v1/alerts/404", FakeReply::text("alert not found", 404));
  w.lapi.on("GET", "/v1/alerts/500", FakeReply::text("boom", 500));
  w.lapi.on("GET", "/v1/alerts/7", FakeReply::json("not json"));
  // The member "extra" is dropped and missing members become null, except decisions, which becomes
  // an empty list. A null source stays null here, while an alert from a row gets a source object.
  EXPECT_EQ(get("/api/v1/crowdsec/alerts/99").body,
            R"({"id":99,"machine_id":null,"scenario":"remote","scenario_hash":null,"scenario_version":null,)"
            R"("message":null,"events_count":null,"start_at":null,"stop_at":null,"created_at":null,"source":null,)"
            R"("decisions":[]})");
  // The last request is the fetch of the alert, which must carry the bearer token.
  EXPECT_EQ(w.lapi.requests().back().header("authorization"), "Bearer tok-1");
  // A 404 from the local API is passed on as 404. Its other failures, here a 500 and a body that
  // is not JSON, become 502, which tells the caller that the upstream failed and not this server.
  auto not_found = get("/api/v1/crowdsec/alerts/404");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, "LAPI 404: alert not found");
  auto failed = get("/api/v1/crowdsec/alerts/500");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "LAPI 500: boom");
  auto unreadable = get("/api/v1/crowdsec/alerts/7");
  EXPECT_EQ(unreadable.status, 502);
  // Only the prefix is fixed, since the rest is the parser's own message.
  EXPECT_EQ(unreadable.body.rfind("LAPI decode error: ", 0), 0u) << unreadable.body;
  // The id in the path must be a number, so this one is refused as a bad request.
  EXPECT_EQ(get("/api/v1/crowdsec/alerts/abc").status, 400);
}

TEST_F(CrowdSecViews, MachineAndBouncerListsAnswerMissingFlagsAsNull) {
  // is_validated is stored as NULL and must be answered as null, not false: "unknown" and "not
  // validated" are different states.
  w.exec("INSERT INTO crowdsec_machines (server_id, machine_id, ip_address, is_validated, fetched_at) VALUES ('" +
         active + "', 'web-a', '10.0.0.1', NULL, now())");
  // The heartbeat has six fractional digits and all of them must survive, where a quarter of a
  // second is written with three.
  w.exec("INSERT INTO crowdsec_machines (server_id, machine_id, status, last_heartbeat, created_at_remote, version, "
         "auth_type, is_validated, fetched_at) VALUES ('" + active +
         "', 'm2', 'validated', '2026-03-01 12:00:05.123456+00', '2026-01-01 00:00:00+00', 'v1.6', 'password', true, "
         "now())");
  // A row of the inactive server, which must be absent from the answer.
  w.exec("INSERT INTO crowdsec_machines (server_id, machine_id, is_validated, fetched_at) VALUES ('" + other +
         "', 'elsewhere', true, now())");
  // No lapi_id is given, so this bouncer is answered with a null id.
  w.exec("INSERT INTO crowdsec_bouncers (id, server_id, name, revoked, fetched_at) VALUES (gen_random_uuid(), '" +
         active + "', 'fw', NULL, now())");
  w.exec("INSERT INTO crowdsec_bouncers (id, server_id, lapi_id, name, revoked, ip_address, bouncer_type, version, "
         "last_pull, auth_type, created_at_remote, fetched_at) VALUES (gen_random_uuid(), '" + active +
         "', 3, 'nginx', false, '10.0.0.9', 'crowdsec-nginx-bouncer', 'v1', '2026-03-01 12:00:05+00', 'api-key', "
         "'2026-01-01 00:00:00+00', now())");

  // The comparison of the full text also fixes the order of the members and that empty ones are
  // present as null. "web-a" stands before "m2", so the list is not sorted by machine_id.
  EXPECT_EQ(get("/api/v1/crowdsec/machines").body,
            R"([{"machine_id":"web-a","status":null,"last_heartbeat":null,"created_at":null,"updated_at":null,)"
            R"("ip_address":"10.0.0.1","version":null,"auth_type":null,"is_validated":null},)"
            R"({"machine_id":"m2","status":"validated","last_heartbeat":"2026-03-01T12:00:05.123456+00:00",)"
            R"("created_at":"2026-01-01T00:00:00+00:00","updated_at":null,"ip_address":null,"version":"v1.6",)"
            R"("auth_type":"password","is_validated":true}])");
  EXPECT_EQ(get("/api/v1/crowdsec/bouncers").body,
            R"([{"id":null,"name":"fw","revoked":null,"ip_address":null,"type":null,"version":null,"last_pull":null,)"
            R"("auth_type":null,"created_at":null},)"
            R"({"id":3,"name":"nginx","revoked":false,"ip_address":"10.0.0.9","type":"crowdsec-nginx-bouncer",)"
            R"("version":"v1","last_pull":"2026-03-01T12:00:05+00:00","auth_type":"api-key",)"
            R"("created_at":"2026-01-01T00:00:00+00:00"}])");
}

// Times are relative to now(), because the overview counts alerts over a moving day. The seeded
// rows serve both views, and several count in one but not in the other.
TEST_F(CrowdSecViews, OverviewAndMapSumUpTheActiveServer) {
  // This decision ended in 2000 and is still among the five counted as active.
  decision(active, "1, 'crowdsec', 'ban', 'Ip', '192.0.2.1', '4h', 'a', '2000-01-01T00:00:00Z', false, now() - interval '2 minutes'");
  decision(active, "2, 'crowdsec', 'ban', 'Ip', '192.0.2.2', '4h', 'a', NULL, false, now() - interval '1 minute'");
  decision(active, "3, 'crowdsec', 'ban', 'Ip', '192.0.2.2', '4h', 'b', NULL, false, now() - interval '3 minutes'");
  // Decisions 4 and 5 have no scenario and 5 has no origin. Missing values get no group, so
  // by_origin adds up to 4 and by_scenario to 3, though five decisions are counted.
  decision(active, "4, 'cscli', 'ban', 'Range', '192.0.2.0/24', '4h', NULL, NULL, false, now()");
  decision(active, "5, NULL, 'ban', 'ip', '192.0.2.1', '4h', NULL, NULL, false, now()");
  decision(other, "6, 'other', 'ban', 'Ip', '192.0.2.1', '4h', 'a', NULL, false, now()");
  w.exec("INSERT INTO crowdsec_machines (server_id, machine_id, is_validated, fetched_at) VALUES ('" + active +
         "', 'm1', true, now()), ('" + active + "', 'm2', true, now())");
  w.exec("INSERT INTO crowdsec_bouncers (id, server_id, name, revoked, fetched_at) VALUES (gen_random_uuid(), '" +
         active + "', 'fw', false, now())");
  const std::string cols = "lapi_id, created_at_remote, source_value, source_cn, source_latitude, source_longitude";
  // Coordinates are rounded to one decimal to form a cell: 48.86, 48.94 and 48.91 all become 48.9,
  // so the two addresses end up in one entry.
  alert(active, cols, "31, now() - interval '1 hour', '192.0.2.1', 'FR', 48.86, 2.3");
  // At 25 hours this alert is outside the last day, and 33 has no remote time, so alerts_24h is 3:
  // numbers 31, 34 and 35. Being left out of that count does not keep an alert from placing an
  // address on the map.
  alert(active, cols, "32, now() - interval '25 hours', '192.0.2.2', NULL, 48.94, 2.3");
  alert(active, cols, "33, NULL, '192.0.2.2', 'DE', 48.91, 2.3");
  alert(active, cols, "34, now(), '192.0.2.0/24', 'NL', 10, 10");    // a range is never placed
  alert(active, cols, "35, now(), '192.0.2.1', 'US', 40.0, NULL");  // no longitude
  alert(other, cols, "36, now(), '192.0.2.1', 'FR', 1, 1");

  // Every decision of the active server whatever its end; alerts of the last day with a remote time.
  EXPECT_EQ(get("/api/v1/crowdsec/overview").body,
            R"({"active_decisions":5,"machines":2,"bouncers":1,"alerts_24h":3,)"
            R"("by_origin":[["crowdsec",3],["cscli",1]],"by_scenario":[["a",2],["b",1]]})");
  // Both addresses fall into the cell 48.9/2.3; the newest decision names the sample address and
  // the newest alert (an alert without a remote time sorts first) the sample country.
  EXPECT_EQ(get("/api/v1/crowdsec/decisions/map").body,
            R"([{"lat":48.9,"lon":2.3,"count":2,"sample_ip":"192.0.2.2","sample_country":"DE"}])");
}

}  // namespace crowdsec_routes_views_test
}  // namespace quorindale::test::crowdsec_routes
