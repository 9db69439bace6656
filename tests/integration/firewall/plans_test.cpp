// Firewall plans and rules over HTTP on a real database: who may do what, the JSON forms, the
// order of rules, the checks of rule values and the marking of the plan's servers.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "firewall/handlers.hpp"
#include "integration/firewall/world.hpp"

namespace quorindale::test::firewall {
namespace firewall_plans_test {

namespace bj = boost::json;

// Compares whole messages, so a line with extra text before or after it does not count.
bool logged(ScopedLogCapture& log, const std::string& line) {
  auto m = log->messages();
  return std::find(m.begin(), m.end(), line) != m.end();
}

// Every route of the feature, as every kind of caller. Changes by callers who may not make them
// leave plans, rules, entries and server states as they were.
TEST(FirewallRoutes, RoleRulesOfEveryRoute) {
  // The callers who may change nothing go first and are checked against a snapshot. The global
  // administrator goes last, because those calls do change the data.
  World w;
  const auto admin = w.server->admin_token();
  const auto viewer = w.user("viewer", {{kOrgA, "viewer"}});
  const auto org_admin = w.user("orgadmin", {{kOrgA, "admin"}});
  const auto plan = w.add_plan("p");
  // The administrator's DELETE needs a plan without servers to get its 204, as p has one and would
  // be refused.
  const auto spare = w.add_plan("spare");
  const auto rule = w.add_rule(plan, R"({"direction":"in","protocol":"tcp","port":"22","action":"accept"})");
  const auto rule2 = w.add_rule(plan, R"({"direction":"in","port":"80","action":"accept"})");
  const auto server = w.add_server("s1", kOrgA, plan);
  w.user("owner", {{kOrgA, "editor"}});
  // Inserted by SQL for a user who makes no call in this test, so the id belongs to none of the
  // callers. Even the global administrator gets 404 for it.
  const auto foreign_entry = w.column(
      "INSERT INTO user_whitelist_ips (id, user_id, ip_address, created_at) SELECT gen_random_uuid(), id, "
      "'203.0.113.1', now() FROM users WHERE username = 'owner' RETURNING id");

  struct Route {
    std::string method, target, body;
    int member_status;  // a signed-in caller without the global-administrator flag
    int admin_status;   // the global administrator (run last)
  };
  const std::string p = "/api/v1/firewall-plans/" + plan;
  // The administrator runs these in order, so a row may rely on those before it: the reorder names
  // rule2 before the DELETE removes it. The port "22;" gives members 403 and the administrator
  // 400, which shows that the role is checked before the values. Applying to an empty list selects
  // no server.
  const std::vector<Route> routes = {
      {"GET", "/api/v1/firewall-plans", "", 200, 200},
      {"POST", "/api/v1/firewall-plans", R"({"name":"n"})", 403, 201},
      {"GET", p, "", 200, 200},
      {"PUT", p, R"({"name":"renamed"})", 403, 200},
      {"DELETE", "/api/v1/firewall-plans/" + spare, "", 403, 204},
      {"POST", p + "/rules", R"({"direction":"in","port":"22;","action":"accept"})", 403, 400},
      {"POST", p + "/rules", R"({"direction":"in","action":"accept"})", 403, 201},
      {"PUT", p + "/rules/" + rule, R"({"port":"2222"})", 403, 200},
      {"PUT", p + "/rules/reorder", "{\"rule_ids\":[\"" + rule2 + "\",\"" + rule + "\"]}", 403, 204},
      {"DELETE", p + "/rules/" + rule2, "", 403, 204},
      {"GET", "/api/v1/user/whitelist-ips", "", 200, 200},
      {"DELETE", "/api/v1/user/whitelist-ips/" + foreign_entry, "", 404, 404},
      {"POST", "/api/v1/firewall/apply", R"({"server_ids":[]})", 200, 200},
      {"GET", "/api/v1/firewall/status", "", 200, 200},
  };
  // Folds the state into one text for a single comparison. The coalesce calls matter because
  // joining NULL with || gives NULL, which string_agg would skip, hiding the row. The last
  // subquery returns one value only while there is a single server.
  auto snapshot = [&] {
    return w.column("SELECT concat_ws('|', (SELECT string_agg(name || default_policy, ',' ORDER BY id) FROM firewall_plans),"
                    " (SELECT string_agg(coalesce(port, '-') || position, ',' ORDER BY id) FROM firewall_rules),"
                    " (SELECT count(*) FROM user_whitelist_ips), (SELECT coalesce(firewall_status, 'none') FROM servers))");
  };
  const auto before = snapshot();
  for (const auto& r : routes) {
    auto anonymous = w.call(r.method, r.target, "", r.body);
    EXPECT_EQ(anonymous.status, 401) << r.method << " " << r.target;
    // An organisation's admin fares exactly like its viewer here: plans and rules belong to no
    // organisation, so only the global flag opens them.
    for (const auto* token : {&viewer, &org_admin}) {
      auto reply = w.call(r.method, r.target, *token, r.body);
      EXPECT_EQ(reply.status, r.member_status) << r.method << " " << r.target << ": " << reply.body;
      if (r.member_status == 403) {
        EXPECT_EQ(reply.body, "Global admin required");
      }
    }
  }
  EXPECT_EQ(snapshot(), before);
  // Whitelist entries are the caller's own: everyone may add one.
  for (const auto* token : {&viewer, &org_admin, &admin}) {
    // Comes after the snapshot comparison, which counts these entries. All three callers add the
    // same address and succeed, since an address has to be unique only within one user's list.
    auto reply = w.call("POST", "/api/v1/user/whitelist-ips", *token, R"({"ip_address":"198.51.100.9"})");
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  EXPECT_EQ(w.call("POST", "/api/v1/user/whitelist-ips", "", R"({"ip_address":"198.51.100.9"})").status, 401);
  for (const auto& r : routes) {
    auto reply = w.call(r.method, r.target, admin, r.body);
    EXPECT_EQ(reply.status, r.admin_status) << r.method << " " << r.target << ": " << reply.body;
  }
  // Several of the calls above would have marked the server, so this shows only that a mark was
  // made and that it was still there at the end. The tests below look at single changes.
  EXPECT_EQ(w.status_of(server), "pending");
}

TEST(FirewallPlans, CreateListDetail) {
  World w;
  const auto admin = w.server->admin_token();
  // The capture has to exist before the plan is created, or the message would be logged unseen.
  ScopedLogCapture log(api::kFirewallLogTarget);
  EXPECT_EQ(w.call("GET", "/api/v1/firewall-plans", admin).body, "[]");

  // An unknown member is ignored rather than refused, and the members left out take their
  // defaults: "drop" for the policy, false for block_ping and null for the description.
  auto created = w.call("POST", "/api/v1/firewall-plans", admin, R"({"name":"b","ignored":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto b = bj::parse(created.body).as_object();
  const std::string b_id(b.at("id").as_string());
  // Comparing the whole body fixes the order of the members too. The id and the time come from the
  // reply itself; using created_at twice also demands that both times are equal on creation.
  EXPECT_EQ(created.body, "{\"id\":\"" + b_id + R"(","name":"b","description":null,"default_policy":"drop","block_ping":false,"created_at":)" +
                              bj::serialize(b.at("created_at")) + ",\"updated_at\":" + bj::serialize(b.at("created_at")) + "}");
  EXPECT_TRUE(logged(log, "Created firewall plan: b (" + b_id + ")"));

  // An empty name is accepted, whereas a missing one is refused below with 422.
  auto a = w.call("POST", "/api/v1/firewall-plans", admin, R"({"name":"","description":"d","default_policy":"accept","block_ping":true})");
  ASSERT_EQ(a.status, 201);
  EXPECT_NE(a.body.find(R"("name":"","description":"d","default_policy":"accept","block_ping":true)"), std::string::npos);
  const std::string a_id(bj::parse(a.body).at("id").as_string());

  // Refusals store nothing.
  const std::string long_name(101, 'n');
  // One character over the limit, and the body must name the field and the limit.
  auto too_long = w.call("POST", "/api/v1/firewall-plans", admin, R"({"name":")" + long_name + "\"}");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, "`name` must be at most 100 characters");
  // Eleven characters make a well-formed request with an unacceptable value, hence 400. A wrong
  // type or a missing member is refused as a form that does not fit, with 422.
  EXPECT_EQ(w.call("POST", "/api/v1/firewall-plans", admin, R"({"name":"x","default_policy":"12345678901"})").status, 400);
  EXPECT_EQ(w.call("POST", "/api/v1/firewall-plans", admin, R"({"name":"x","block_ping":"yes"})").status, 422);
  EXPECT_EQ(w.call("POST", "/api/v1/firewall-plans", admin, R"({"description":"x"})").status, 422);
  EXPECT_EQ(w.column("SELECT count(*) FROM firewall_plans"), "2");

  // b: rules at positions 3, 1, 2 and one server; "" sorts first and has neither.
  for (int pos : {3, 1, 2}) {
    // Goes round the route because that assigns positions itself. Inserting in the order 3, 1, 2
    // means that the detail reply can only list p1, p2, p3 if it sorts by position. The port text
    // carries the position so that it can be recognised there.
    sql(w.url, "INSERT INTO firewall_rules (id, firewall_plan_id, direction, action, position, port, created_at) VALUES "
               "(gen_random_uuid(), '" + b_id + "', 'in', 'accept', " + std::to_string(pos) + ", 'p" + std::to_string(pos) + "', now())");
  }
  w.add_server("s1", kOrgA, b_id);
  // This viewer belongs to organisation B while the plan's only server is in A. The count of 1
  // below therefore covers all servers of the plan, not just those the caller may see.
  const auto viewer = w.user("viewer", {{kOrgB, "viewer"}});
  auto list = bj::parse(w.call("GET", "/api/v1/firewall-plans", viewer).body).as_array();
  ASSERT_EQ(list.size(), 2u);
  // The plan with the empty name was created second but comes first, so the list is ordered by
  // name and not by age.
  EXPECT_EQ(list[0].at("id").as_string(), a_id);
  EXPECT_EQ(list[0].at("rules_count").as_int64(), 0);
  EXPECT_EQ(list[1].at("rules_count").as_int64(), 3);
  EXPECT_EQ(list[1].at("servers_count").as_int64(), 1);
  // The list and the detail have different forms: block_ping appears only in the detail, and the
  // list has a count in place of the rules themselves.
  EXPECT_FALSE(list[1].as_object().contains("block_ping"));
  std::vector<std::string> keys;
  // Boost.JSON keeps the members of an object in the order of the text, so this loop sees the
  // order that was sent.
  for (const auto& kv : list[1].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "default_policy", "rules_count", "servers_count",
                                            "created_at", "updated_at"}));

  auto detail = w.call("GET", "/api/v1/firewall-plans/" + b_id, viewer);
  ASSERT_EQ(detail.status, 200);
  auto d = bj::parse(detail.body).as_object();
  std::vector<std::string> ports;
  for (const auto& r : d.at("rules").as_array()) ports.emplace_back(r.at("port").as_string());
  EXPECT_EQ(ports, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(d.at("servers_count").as_int64(), 1);
  EXPECT_NE(detail.body.find(R"("block_ping":false,"created_at")"), std::string::npos);
  // A plan without rules has an empty array, not null and not a missing member.
  EXPECT_NE(w.call("GET", "/api/v1/firewall-plans/" + a_id, viewer).body.find(R"("rules":[],"servers_count":0})"), std::string::npos);
  EXPECT_EQ(w.call("GET", std::string("/api/v1/firewall-plans/") + kMissing, viewer).body, "Plan not found");
  // An id that is no UUID is refused as a bad request, unlike a well-formed id that no plan has.
  EXPECT_EQ(w.call("GET", "/api/v1/firewall-plans/not-a-uuid", viewer).status, 400);
}

TEST(FirewallPlans, UpdateChangesNamedColumnsAndMarksOnlyThePlansServers) {
  World w;
  const auto admin = w.server->admin_token();
  const auto p = w.add_plan("p");
  const auto q = w.add_plan("q");
  // The old date makes the update visible without depending on the clock, and the description
  // gives the null in the request something it could overwrite.
  sql(w.url, "UPDATE firewall_plans SET description = 'keep', updated_at = '2000-01-01T00:00:00Z' WHERE id = '" + p + "'");
  const auto s1 = w.add_server("s1", kOrgA, p);
  const auto s2 = w.add_server("s2", kOrgA, q);
  const auto s3 = w.add_server("s3", kOrgB);
  sql(w.url, "UPDATE servers SET firewall_status = 'synced'");
  // The server whose mark must change starts as "applying", so the test also shows that a change
  // during an apply sets it back to "pending". The other two stay "synced" as a control: one has
  // another plan, one has none.
  sql(w.url, "UPDATE servers SET firewall_status = 'applying' WHERE id = '" + s1 + "'");
  ScopedLogCapture log(api::kFirewallLogTarget);

  // In an update null means the same as leaving the member out, so "keep" survives. Although no
  // value changes, updated_at moves and the plan's server is marked.
  auto reply = w.call("PUT", "/api/v1/firewall-plans/" + p, admin, R"({"description":null})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("name":"p","description":"keep","default_policy":"drop")"), std::string::npos);
  EXPECT_EQ(w.column("SELECT updated_at > '2001-01-01' FROM firewall_plans WHERE id = '" + p + "'"), "t");
  EXPECT_TRUE(logged(log, "Updated firewall plan: " + p));
  EXPECT_EQ(w.status_of(s1), "pending");
  EXPECT_EQ(w.status_of(s2), "synced");
  EXPECT_EQ(w.status_of(s3), "synced");

  // An empty text, unlike null, is stored, so this is how a description is emptied.
  reply = w.call("PUT", "/api/v1/firewall-plans/" + p, admin, R"({"description":"","block_ping":true,"default_policy":"accept"})");
  EXPECT_NE(reply.body.find(R"("description":"","default_policy":"accept","block_ping":true)"), std::string::npos) << reply.body;
  EXPECT_EQ(w.call("PUT", std::string("/api/v1/firewall-plans/") + kMissing, admin, "{}").body, "Plan not found");
  EXPECT_EQ(w.call("PUT", "/api/v1/firewall-plans/" + p, admin, R"({"name":")" + std::string(101, 'x') + "\"}").status, 400);
}

TEST(FirewallPlans, DeleteRefusesPlansInUse) {
  World w;
  const auto admin = w.server->admin_token();
  const auto p = w.add_plan("p");
  // The rule is here to be watched: it must outlive the refused deletions and go together with the
  // plan.
  w.add_rule(p, R"({"direction":"in","action":"accept"})");
  const auto s1 = w.add_server("s1", kOrgA, p);
  // In another organisation than s1, so the number in the refusal counts servers across
  // organisations.
  const auto s2 = w.add_server("s2", kOrgB, p);
  auto reply = w.call("DELETE", "/api/v1/firewall-plans/" + p, admin);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "2 server(s) still use this plan. Unassign them first.");
  // Freeing one server is not enough. The number in the message falls from 2 to 1 and the plan
  // stays.
  sql(w.url, "UPDATE servers SET firewall_plan_id = NULL WHERE id = '" + s2 + "'");
  EXPECT_EQ(w.call("DELETE", "/api/v1/firewall-plans/" + p, admin).body, "1 server(s) still use this plan. Unassign them first.");
  EXPECT_EQ(w.column("SELECT count(*) FROM firewall_rules"), "1");

  sql(w.url, "UPDATE servers SET firewall_plan_id = NULL WHERE id = '" + s1 + "'");
  ScopedLogCapture log(api::kFirewallLogTarget);
  EXPECT_EQ(w.call("DELETE", "/api/v1/firewall-plans/" + p, admin).status, 204);
  EXPECT_EQ(w.column("SELECT count(*) FROM firewall_rules"), "0");
  // Deleting a plan that is already gone succeeds again, whereas a rule deleted twice is reported
  // as not found.
  EXPECT_EQ(w.call("DELETE", "/api/v1/firewall-plans/" + p, admin).status, 204);
  EXPECT_TRUE(logged(log, "Deleted firewall plan: " + p));
}

// ---- rules -------------------------------------------------------------------------------------------

TEST(FirewallRules, CreateTakesTheNextPositionAndChecksForms) {
  World w;
  const auto admin = w.server->admin_token();
  const auto p = w.add_plan("p");
  const auto s1 = w.add_server("s1", kOrgA, p);
  const std::string rules = "/api/v1/firewall-plans/" + p + "/rules";

  // The position in the request is ignored and the first rule gets 1. An empty direction passes,
  // although an empty action, port, protocol or source is refused further down.
  auto first = w.call("POST", rules, admin, R"({"direction":"","action":"accept","position":99})");
  ASSERT_EQ(first.status, 201) << first.body;
  auto r = bj::parse(first.body).as_object();
  EXPECT_EQ(first.body, "{\"id\":" + bj::serialize(r.at("id")) + ",\"firewall_plan_id\":\"" + p +
                            R"(","port":null,"protocol":null,"direction":"","source":null,"action":"accept","position":1,"description":null,"created_at":)" +
                            bj::serialize(r.at("created_at")) + "}");
  EXPECT_EQ(w.status_of(s1), "pending");
  // Separates the highest position plus one from the number of rules plus one: with a single rule
  // at 7 the next one must get 8, not 2.
  sql(w.url, "UPDATE firewall_rules SET position = 7");
  w.add_rule(p, R"({"direction":"in","action":"accept"})");
  EXPECT_EQ(w.column("SELECT max(position) FROM firewall_rules"), "8");

  sql(w.url, "UPDATE servers SET firewall_status = 'synced'");
  const auto count = w.column("SELECT count(*) FROM firewall_rules");
  struct Case {
    std::string body;
    int status;
  };
  // Values that the script could not take are refused with 400, wrong types and missing members
  // with 422. In the raw strings \n is a JSON escape, so the server receives a port ending in a
  // real line break. Each faulty body has a single fault, so it is clear which check refused it.
  const std::vector<Case> cases = {
      {R"({"direction":"in","port":"*","action":"accept"})", 201},
      {R"({"direction":"in","port":"1000-2000","protocol":"udp","action":"drop"})", 201},
      {R"({"direction":"in","port":"ssh","source":"10.0.0.0/8","action":"accept"})", 201},
      {R"({"direction":"in","source":"192.168.1.5","action":"accept"})", 201},
      {R"({"direction":"in","source":"2001:db8::/32","action":"accept"})", 201},
      {R"({"direction":"in","port":"22 23","action":"accept"})", 400},
      {R"({"direction":"in","port":"22;","action":"accept"})", 400},
      {R"({"direction":"in","port":"{22}","action":"accept"})", 400},
      {R"({"direction":"in","port":"22\n","action":"accept"})", 400},
      {R"({"direction":"in","port":"","action":"accept"})", 400},
      {R"({"direction":"in","protocol":"","action":"accept"})", 400},
      {R"({"direction":"in","source":"","action":"accept"})", 400},
      {R"({"direction":"in","source":"example.com","action":"accept"})", 400},
      {R"({"direction":"in","source":"10.0.0.0/33","action":"accept"})", 400},
      {R"({"direction":"in","action":""})", 400},
      {R"({"direction":"in","action":"accept;drop"})", 400},
      {R"({"direction":"in","port":22,"action":"accept"})", 422},
      {R"({"direction":"in"})", 422},
      {R"({"direction":"in","action":"accept","description":")" + std::string(256, 'd') + "\"}", 400},
  };
  int created = 0;
  for (const auto& c : cases) {
    auto reply = w.call("POST", rules, admin, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    if (c.status == 201) ++created;
    if (c.status == 400) {
      // A refusal must begin with the name of the field at fault. For the description, whose
      // length is checked, the name stands in backquotes.
      EXPECT_TRUE(reply.body.find("port") == 0 || reply.body.find("protocol") == 0 || reply.body.find("source") == 0 ||
                  reply.body.find("action") == 0 || reply.body.find("`description`") == 0)
          << reply.body;
    }
  }
  // Two rules existed before the table and five of its rows are accepted, which makes seven. Any
  // refused row that was stored all the same would show up here.
  EXPECT_EQ(w.column("SELECT count(*) FROM firewall_rules"), std::to_string(std::stoi(count) + created));
  EXPECT_EQ(w.call("POST", std::string("/api/v1/firewall-plans/") + kMissing + "/rules", admin,
                   R"({"direction":"in","action":"accept"})").body, "Plan not found");
}

TEST(FirewallRules, RefusedChangesMarkNoServer) {
  World w;
  const auto admin = w.server->admin_token();
  const auto p = w.add_plan("p");
  const auto rule = w.add_rule(p, R"({"direction":"in","action":"accept"})");
  const auto s1 = w.add_server("s1", kOrgA, p);
  // Set after the rule and the server were added, so that a "pending" at the end could only come
  // from one of the refused calls.
  sql(w.url, "UPDATE servers SET firewall_status = 'synced'");
  const std::string base = "/api/v1/firewall-plans/" + p + "/rules";
  EXPECT_EQ(w.call("POST", base, admin, R"({"direction":"in","port":"a b","action":"accept"})").status, 400);
  EXPECT_EQ(w.call("PUT", base + "/" + rule, admin, R"({"source":"host.example"})").status, 400);
  EXPECT_EQ(w.call("PUT", base + "/" + rule, admin, R"({"description":")" + std::string(256, 'd') + "\"}").status, 400);
  EXPECT_EQ(w.call("DELETE", base + "/" + std::string(kMissing), admin).status, 404);
  EXPECT_EQ(w.status_of(s1), "synced");
}

TEST(FirewallRules, UpdateDeleteAndReorder) {
  World w;
  const auto admin = w.server->admin_token();
  const auto p = w.add_plan("p");
  const auto q = w.add_plan("q");
  // The three rules of p get positions 1 to 3 in order of creation. Their ports have the same
  // numbers at first, which keeps the later position texts readable.
  const auto a = w.add_rule(p, R"({"direction":"in","port":"1","action":"accept","description":"a"})");
  const auto b = w.add_rule(p, R"({"direction":"in","port":"2","action":"accept"})");
  const auto c = w.add_rule(p, R"({"direction":"in","port":"3","action":"accept"})");
  // Positions are counted for each plan on its own, so this first rule of q gets 1 as well.
  const auto other = w.add_rule(q, R"({"direction":"in","port":"9","action":"accept"})");
  const auto s1 = w.add_server("s1", kOrgA, p);
  const auto s2 = w.add_server("s2", kOrgA, q);
  const auto s3 = w.add_server("s3", kOrgA);
  sql(w.url, "UPDATE servers SET firewall_status = 'synced'");
  const std::string base = "/api/v1/firewall-plans/" + p + "/rules/";
  // Sorted by port, so each rule keeps its place in the text whatever its position: "1:2" reads as
  // the rule with port 1 at position 2.
  auto positions = [&] {
    return w.column("SELECT string_agg(port || ':' || position, ',' ORDER BY port) FROM firewall_rules WHERE firewall_plan_id = '" + p + "'");
  };

  // An update that names nothing still succeeds and marks the servers of this plan, and of this
  // plan only.
  auto unchanged = w.call("PUT", base + a, admin, "{}");
  ASSERT_EQ(unchanged.status, 200);
  EXPECT_NE(unchanged.body.find(R"("port":"1","protocol":null,"direction":"in","source":null,"action":"accept","position":1,"description":"a")"), std::string::npos);
  EXPECT_EQ(w.status_of(s1), "pending");
  EXPECT_EQ(w.status_of(s2), "synced");
  EXPECT_EQ(w.status_of(s3), "synced");
  // The rules for null and empty text are those of plans: the null port leaves "1" in place, while
  // the empty description replaces "a".
  auto changed = w.call("PUT", base + a, admin, R"({"port":null,"protocol":"tcp","source":"*","description":""})");
  EXPECT_NE(changed.body.find(R"("port":"1","protocol":"tcp","direction":"in","source":"*","action":"accept","position":1,"description":"")"), std::string::npos)
      << changed.body;
  // The rule exists, but under the other plan. The plan in the path has to match too, so neither
  // the update nor the deletion reaches it, and its port stays 9.
  EXPECT_EQ(w.call("PUT", base + other, admin, R"({"port":"5"})").body, "Rule not found");
  EXPECT_EQ(w.call("DELETE", base + other, admin).body, "Rule not found");
  EXPECT_EQ(w.column("SELECT port FROM firewall_rules WHERE id = '" + other + "'"), "9");

  // Reorder: [C, A, B], then an unknown id first uses up its place, then an empty list.
  EXPECT_EQ(w.call("PUT", base + "reorder", admin, "{\"rule_ids\":[\"" + c + "\",\"" + a + "\",\"" + b + "\"]}").status, 204);
  // Each rule takes its place in the list: port 3 gets position 1, port 1 gets 2 and port 2 gets
  // 3.
  EXPECT_EQ(positions(), "1:2,2:3,3:1");
  // The foreign rule takes up place 1 without an error, so a gets 2, not 1. The rules not named, b
  // and c, keep 3 and 1, which leaves the text as it was.
  EXPECT_EQ(w.call("PUT", base + "reorder", admin, "{\"rule_ids\":[\"" + other + "\",\"" + a + "\"]}").status, 204);
  EXPECT_EQ(positions(), "1:2,2:3,3:1");
  EXPECT_EQ(w.column("SELECT position FROM firewall_rules WHERE id = '" + other + "'"), "1");
  // For an id given twice the later place counts: b is given 1 and then 2, and c gets 3. As a is
  // not named and stays at 2, two rules now share a position, which is allowed.
  EXPECT_EQ(w.call("PUT", base + "reorder", admin, "{\"rule_ids\":[\"" + b + "\",\"" + b + "\",\"" + c + "\"]}").status, 204);
  EXPECT_EQ(positions(), "1:2,2:2,3:3");
  // Puts the mark back, so that the "pending" below must come from the empty reordering.
  sql(w.url, "UPDATE servers SET firewall_status = 'synced'");
  EXPECT_EQ(w.call("PUT", base + "reorder", admin, R"({"rule_ids":[]})").status, 204);
  EXPECT_EQ(w.status_of(s1), "pending");
  // A malformed id in the body gives 422, where one in the path gives 400.
  EXPECT_EQ(w.call("PUT", base + "reorder", admin, R"({"rule_ids":["nope"]})").status, 422);
  // A reordering under an unknown plan succeeds without effect: written, it would have put a at 1,
  // but the last check still finds it at 2.
  EXPECT_EQ(w.call("PUT", std::string("/api/v1/firewall-plans/") + kMissing + "/rules/reorder", admin,
                   "{\"rule_ids\":[\"" + a + "\"]}").status, 204);

  EXPECT_EQ(w.call("DELETE", base + b, admin).status, 204);
  EXPECT_EQ(w.call("DELETE", base + b, admin).body, "Rule not found");
  // Deleting does not close the gap: the remaining rules keep 2 and 3, and nothing is at 1 any
  // more.
  EXPECT_EQ(positions(), "1:2,3:3");
}

// A reorder that fails part-way leaves every position as it was and marks no server.
TEST(FirewallRules, FailedReorderChangesNothing) {
  World w;
  const auto admin = w.server->admin_token();
  const auto p = w.add_plan("p");
  w.add_rule(p, R"({"direction":"in","port":"1","action":"accept"})");
  const auto b = w.add_rule(p, R"({"direction":"in","port":"2","action":"accept"})");
  const auto c = w.add_rule(p, R"({"direction":"in","port":"3","action":"accept"})");
  const auto s1 = w.add_server("s1", kOrgA, p);
  sql(w.url, "UPDATE servers SET firewall_status = 'synced'");
  // Makes the database fail for a single row. Returning NEW lets the updates of other rows
  // through; in a BEFORE trigger a NULL there would silently skip them.
  sql(w.url, "CREATE FUNCTION refuse_b() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "IF NEW.id = '" + b + "' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$");
  sql(w.url, "CREATE TRIGGER refuse_b BEFORE UPDATE ON firewall_rules FOR EACH ROW EXECUTE FUNCTION refuse_b()");

  // The order matters: c comes first and would move from 3 to 1 before the update of b raises the
  // error. Only a rollback of the whole request can leave c at 3.
  auto reply = w.call("PUT", "/api/v1/firewall-plans/" + p + "/rules/reorder", admin,
                      "{\"rule_ids\":[\"" + c + "\",\"" + b + "\"]}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Database error");  // the cause goes to the log only
  EXPECT_EQ(w.column("SELECT string_agg(port || ':' || position, ',' ORDER BY port) FROM firewall_rules"), "1:1,2:2,3:3");
  // The mark belongs to the same unit of work as the positions, so it must not remain after a
  // failure either.
  EXPECT_EQ(w.status_of(s1), "synced");
}

// Rules appended at once each get a position of their own, and reorderings at once, which write
// the same rows in opposite orders, all succeed with the positions of one of them.
TEST(FirewallRules, ConcurrentAppendsAndReordersOfOnePlanRunOneAfterAnother) {
  World w;
  const auto admin = w.server->admin_token();
  const auto p = w.add_plan("p");
  const std::string rules = "/api/v1/firewall-plans/" + p + "/rules";
  // Both the number of threads and the count of the latch. The two must be equal, as with fewer
  // threads than the count all of them would wait for ever.
  constexpr int kCalls = 20;
  // Runs call(0) to call(19) on threads of their own and returns the statuses in the order of the
  // numbers. The latch holds every thread until the last has arrived, so that the requests really
  // overlap.
  auto at_once = [&](auto call) {
    std::latch start(kCalls);
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < kCalls; ++i) {
      // std::launch::async is needed, since a deferred call would only start inside get() and then
      // wait alone at the latch. The number is captured by value because the loop goes on changing
      // it; start and call outlive the threads, which are all joined through get().
      replies.push_back(std::async(std::launch::async, [&, i] {
        start.arrive_and_wait();
        return call(i);
      }));
    }
    std::vector<int> statuses;
    for (auto& r : replies) statuses.push_back(r.get().status);
    return statuses;
  };
  auto appended = at_once([&](int i) {
    return w.call("POST", rules, admin, R"({"direction":"in","action":"accept","port":")" + std::to_string(i) + "\"}");
  });
  EXPECT_EQ(appended, std::vector<int>(kCalls, 201));
  // Twenty different positions from 1 to 20 leave room for neither a gap nor a duplicate.
  EXPECT_EQ(w.column("SELECT count(DISTINCT position) || ' ' || min(position) || ' ' || max(position) FROM "
                     "firewall_rules"),
            "20 1 20");

  // Builds the ids as quoted, comma-separated text that fits straight into the JSON array of the
  // request.
  const auto ids = w.column("SELECT string_agg('\"' || id || '\"', ',' ORDER BY position) FROM firewall_rules");
  const auto reversed =
      w.column("SELECT string_agg('\"' || id || '\"', ',' ORDER BY position DESC) FROM firewall_rules");
  // Odd calls send the one order and even calls the other, ten each. Without taking turns, two of
  // them could each lock a row the other needs next; PostgreSQL ends such a deadlock by failing
  // one, which would show as a status other than 204.
  auto reordered = at_once([&](int i) {
    return w.call("PUT", rules + "/reorder", admin, "{\"rule_ids\":[" + (i % 2 ? ids : reversed) + "]}");
  });
  EXPECT_EQ(reordered, std::vector<int>(kCalls, 204));
  const auto order = w.column("SELECT string_agg('\"' || id || '\"', ',' ORDER BY position) FROM firewall_rules");
  // Which call comes last is left to chance, so either order is right. A mixture of the two would
  // match neither.
  EXPECT_TRUE(order == ids || order == reversed) << order;
}

}  // namespace firewall_plans_test
}  // namespace quorindale::test::firewall
