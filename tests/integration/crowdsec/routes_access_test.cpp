// Who may call the CrowdSec routes: every change, the connection test, the server records and the
// configuration files for global administrators; the managed-server views by that server's access
// rules; the other views for any authenticated caller. Also the answers without an active server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "routes_world.hpp"

namespace quorindale::test::crowdsec_routes {
namespace crowdsec_routes_access_test {

// Sends tables of requests to the routes and compares each answer with the row's expected one. A
// row names method, target, body and expected status, and may add the exact reply text;
// expect_cases plays a whole table as one caller, the token deciding who that is. The first test
// keeps one active record and changes only the caller, the second keeps the administrator and has
// only a disabled record. Each test builds its own World, but the rows of a table share it and run
// in order, so a change that wrongly succeeded would alter what later rows see.
struct Case {
  std::string method;
  std::string target;
  std::string body;
  int status;
  // Without a value only the status is compared. An empty string is a value too and would demand
  // an empty body.
  std::optional<std::string> text = std::nullopt;
};

// A failed row does not stop the table, because the checks are EXPECT and not ASSERT. The name in
// who serves the failure message alone and has no influence on the request.
void expect_cases(World& w, const std::string& who, const std::string& token, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto reply = w.call(c.method, c.target, token, c.body);
    EXPECT_EQ(reply.status, c.status) << who << ": " << c.method << " " << c.target << ": " << reply.body;
    if (c.text) EXPECT_EQ(reply.body, *c.text) << who << ": " << c.method << " " << c.target;
  }
}

// Comparing this text, and not just the 403, ties a refusal to the role check.
const std::string kAdminOnly = "Global admin required";

TEST(CrowdSecRouteAccess, RolesDecideWhoReachesEachRoute) {
  World w;
  auto cs = w.add_crowdsec("main");
  // The id becomes part of the targets below; with an empty one those rows would address another
  // path.
  ASSERT_FALSE(cs.empty());
  const std::string servers = "/api/v1/crowdsec/servers";
  // Parses as JSON and carries the record's fields, so the viewer's 403 cannot be mistaken for the
  // 400 that a broken body gets.
  const std::string body = R"({"name":"x","lapi_url":"http://127.0.0.1:1","machine_id":"m","machine_password":"p"})";

  // The hub and scenario rows expect 503 and not 403: the viewer passes the role check and stops
  // only at the missing ssh_host, since the record was added without one. The configuration files
  // stop the same viewer earlier, with 403.
  expect_cases(w, "viewer", w.viewer,
               {
                   {"GET", servers, "", 403, kAdminOnly},
                   {"POST", servers, body, 403, kAdminOnly},
                   {"PUT", servers + "/" + cs, "{}", 403, kAdminOnly},
                   {"DELETE", servers + "/" + cs, "", 403, kAdminOnly},
                   {"POST", servers + "/" + cs + "/test", "", 403, kAdminOnly},
                   {"POST", "/api/v1/crowdsec/decisions", "{}", 403, kAdminOnly},
                   {"DELETE", "/api/v1/crowdsec/decisions?ip=1.2.3.4", "", 403, kAdminOnly},
                   {"DELETE", "/api/v1/crowdsec/decisions/5", "", 403, kAdminOnly},
                   {"DELETE", "/api/v1/crowdsec/machines/m1", "", 403, kAdminOnly},
                   {"DELETE", "/api/v1/crowdsec/bouncers/b1", "", 403, kAdminOnly},
                   {"GET", "/api/v1/crowdsec/config", "", 403, kAdminOnly},
                   // What the frame cannot read is refused before the role is looked at.
                   {"POST", servers, "{", 400},
                   {"PUT", servers + "/not-a-uuid", "{}", 400},
                   {"DELETE", "/api/v1/crowdsec/decisions/abc", "", 400},
                   // The views of the local copies are open to every authenticated caller.
                   {"GET", "/api/v1/crowdsec/decisions", "", 200, "[]"},
                   {"GET", "/api/v1/crowdsec/decisions/map", "", 200, "[]"},
                   {"GET", "/api/v1/crowdsec/alerts", "", 200, "[]"},
                   {"GET", "/api/v1/crowdsec/machines", "", 200, "[]"},
                   {"GET", "/api/v1/crowdsec/bouncers", "", 200, "[]"},
                   {"GET", "/api/v1/crowdsec/overview", "", 200,
                    R"({"active_decisions":0,"machines":0,"bouncers":0,"alerts_24h":0,"by_origin":[],"by_scenario":[]})"},
                   {"GET", "/api/v1/crowdsec/hub", "", 503,
                    "SSH bridge not configured (set ssh_host on the CrowdSec server)"},
                   {"GET", "/api/v1/crowdsec/scenarios", "", 503,
                    "SSH bridge not configured (set ssh_host on the CrowdSec server)"},
                   // A managed server of another organisation is answered like a missing one.
                   {"GET", std::string("/api/v1/servers/") + kWebA + "/crowdsec", "", 200},
                   {"GET", std::string("/api/v1/servers/") + kWebB + "/crowdsec", "", 404, "server not found"},
                   {"GET", std::string("/api/v1/servers/") + kMissing + "/crowdsec", "", 404, "server not found"},
               });
  // The counterpart to the viewer's refusals: the server list opens, the other organisation's
  // server is found, and the configuration request gets as far as the missing SSH bridge. That 503
  // therefore shows that the role was accepted.
  expect_cases(w, "admin", w.admin,
               {
                   {"GET", servers, "", 200},
                   {"GET", std::string("/api/v1/servers/") + kWebB + "/crowdsec", "", 200},
                   {"GET", "/api/v1/crowdsec/config", "", 503,
                    "SSH bridge not configured (set ssh_host on the CrowdSec server)"},
               });
  // An empty token means no login, which gives 401 and not 403, on a view that answers the viewer
  // with 200.
  expect_cases(w, "nobody", "", {{"GET", "/api/v1/crowdsec/decisions", "", 401}});

  // The fleet answer holds only the servers the caller may see.
  auto seen = boost::json::parse(w.call("GET", "/api/v1/servers/crowdsec-status", w.viewer).body).as_object();
  // Size and key are checked together: the size alone would also accept the wrong server, the key
  // alone an additional one.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.contains(kWebA));
  auto all = boost::json::parse(w.call("GET", "/api/v1/servers/crowdsec-status", w.admin).body).as_object();
  // Two entries for the administrator show that the viewer's single entry comes from filtering and
  // not from a world with one server.
  EXPECT_EQ(all.size(), 2u);
}

TEST(CrowdSecRouteAccess, WithoutAnActiveServerTheRoutesSayNoneIsConfigured) {
  World w;
  const std::string none = "No CrowdSec server configured";
  // Creating and deleting decisions answer with this longer text, while the views and the machine
  // deletion use the short one.
  const std::string none_long = "No CrowdSec server configured. Add one in the app to enable this feature.";
  // A disabled record is no active server.
  auto off = w.add_crowdsec("off");
  // Stops the test on failure, because with the record still enabled the 503 rows below would no
  // longer test the missing active server.
  ASSERT_EQ(w.admin_call("PUT", "/api/v1/crowdsec/servers/" + off, R"({"enabled":false})").status, 200);

  // The server list still answers 200, as it is needed to manage records when none is active. Hub
  // and configuration report the missing server and not the missing SSH bridge, so the active
  // server is looked up first.
  expect_cases(w, "admin", w.admin,
               {
                   {"GET", "/api/v1/crowdsec/servers", "", 200},
                   {"GET", "/api/v1/crowdsec/decisions", "", 503, none},
                   {"GET", "/api/v1/crowdsec/decisions/map", "", 503, none},
                   {"GET", "/api/v1/crowdsec/alerts", "", 503, none},
                   {"GET", "/api/v1/crowdsec/alerts/7", "", 503, none},
                   {"GET", "/api/v1/crowdsec/machines", "", 503, none},
                   {"GET", "/api/v1/crowdsec/bouncers", "", 503, none},
                   {"GET", "/api/v1/crowdsec/overview", "", 503, none},
                   {"GET", "/api/v1/crowdsec/hub", "", 503, none},
                   {"GET", "/api/v1/crowdsec/config", "", 503, none},
                   {"DELETE", "/api/v1/crowdsec/machines/m1", "", 503, none},
                   {"POST", "/api/v1/crowdsec/decisions", R"({"ip":"192.0.2.1"})", 503, none_long},
                   {"DELETE", "/api/v1/crowdsec/decisions/5", "", 503, none_long},
                   // The body is checked before the registry; the filters after it.
                   {"POST", "/api/v1/crowdsec/decisions", "{}", 400, "ip or range is required"},
                   {"DELETE", "/api/v1/crowdsec/decisions", "", 503, none_long},
               });
  // The status views report every server as not registered.
  auto status = w.admin_call("GET", std::string("/api/v1/servers/") + kWebA + "/crowdsec");
  // Unlike the CrowdSec views above, this one gives a full object with null in each unknown field,
  // so callers can read the same keys in either state.
  EXPECT_EQ(status.body,
            R"({"registered":false,"machine":null,"matched_ip":null,"process_running":null,"process_last_check":null})");
  // Covers the whole test, including adding and disabling the record: none of these steps may
  // contact the local API.
  EXPECT_TRUE(w.lapi.requests().empty());
}

}  // namespace crowdsec_routes_access_test
}  // namespace quorindale::test::crowdsec_routes
