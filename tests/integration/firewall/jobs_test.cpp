// The selection of servers for an apply request and the reset of marks no job will clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/entity.hpp"
#include "db/pool.hpp"
#include "firewall/jobs.hpp"
#include "integration/firewall/world.hpp"

namespace quorindale::test::firewall {
namespace firewall_jobs_test {

using Texts = std::vector<std::string>;

// Sorting makes the comparisons below independent of the order in which the servers are selected.
// Repeated names are kept, so a server selected twice would still make a test fail.
Texts hosts(const std::vector<entity::Server>& servers) {
  Texts out;
  for (const auto& s : servers) out.push_back(s.hostname);
  std::sort(out.begin(), out.end());
  return out;
}

// The two halves depend on their order: the reset runs first, and the selection by status then
// also expects the servers which that reset put back to "pending".
TEST(FirewallApplyJobs, SelectionAndStaleReset) {
  World w;
  const auto plan = w.add_plan("p");
  const auto pending = w.add_server("pending", kOrgA, plan);
  const auto synced = w.add_server("synced", kOrgA, plan);
  const auto running = w.add_server("running", kOrgB, plan);
  const auto stale = w.add_server("stale", kOrgB, plan);
  // Pending but without a plan, this server shows that neither way of selecting picks up a server
  // that has no plan to apply.
  const auto unplanned = w.add_server("unplanned", kOrgA);
  auto set = [&](const std::string& id, const std::string& status) {
    // The text 'before' serves as a marker: a row that the reset leaves alone still carries it, so
    // the checks can tell an untouched row from a rewritten one.
    sql(w.url, "UPDATE servers SET firewall_status = '" + status + "', firewall_last_error = 'before' WHERE id = '" + id + "'");
  };
  set(pending, "pending");
  set(synced, "synced");
  set(running, "applying");
  set(stale, "applying");
  set(unplanned, "pending");
  auto& db = w.server->state().db;
  auto id = [](const std::string& text) { return Uuid::parse(text).value(); };

  // Another instance's job: a fresh claim keeps its mark, one older than the time-out does not. A
  // fresh claim of this instance that no job of this process holds was left by a process of this
  // instance that stopped mid-apply (claims written before instances were named count as another's).
  const std::string here = quorindale::firewall::apply_instance_name(8080);
  const auto elsewhere = w.add_server("elsewhere", kOrgB, plan);
  const auto unnamed = w.add_server("unnamed", kOrgB, plan);
  const auto abandoned = w.add_server("abandoned", kOrgB, plan);
  const auto restarted = w.add_server("restarted", kOrgB, plan);
  for (const auto& s : {elsewhere, unnamed, abandoned, restarted}) set(s, "applying");
  // Writes the claim row directly, since the test has to choose its age. An empty instance leaves
  // the member out altogether, so claim(unnamed, "", "4 minutes") stores an object with nothing
  // but the job.
  auto claim = [&](const std::string& server, const std::string& instance, const std::string& age) {
    const std::string named = instance.empty() ? "" : ",\"instance\":\"" + instance + "\"";
    sql(w.url, "INSERT INTO app_settings (key, value, updated_at) VALUES ('firewall_apply:" + server +
                   "', '{\"job\":\"" + std::string(kMissing) + "\"" + named + "}', now() - interval '" + age + "')");
  };
  // Four and six minutes lie on either side of the time-out. The 301 seconds in the next test
  // narrow it further.
  claim(elsewhere, "other-host:8080", "4 minutes");
  claim(unnamed, "", "4 minutes");
  claim(abandoned, "other-host:8080", "6 minutes");
  // At ten seconds this claim is far from timed out, so only the matching instance name, together
  // with the job's absence from the list passed in, can get it reset.
  claim(restarted, here, "10 seconds");

  // Only the marks whose job is no longer waiting or under way anywhere are reset.
  auto reset = w.server->run(quorindale::firewall::reset_stale_applies(db, {id(running)}, here));
  ASSERT_TRUE(reset.has_value()) << reset.error().message;
  // The three are stale, which has no claim row at all, abandoned and restarted. The server
  // running has no claim either, but its id is handed in as a job of this process.
  EXPECT_EQ(*reset, 3u);
  auto state = [&](const std::string& server) {
    return w.column("SELECT firewall_status || ':' || firewall_last_error FROM servers WHERE id = '" + server + "'");
  };
  EXPECT_EQ(state(stale), "pending:Reset: previous apply timed out");
  EXPECT_EQ(state(abandoned), "pending:Reset: previous apply timed out");
  EXPECT_EQ(state(restarted), "pending:Reset: previous apply timed out");
  EXPECT_EQ(state(running), "applying:before");
  EXPECT_EQ(state(elsewhere), "applying:before");
  EXPECT_EQ(state(unnamed), "applying:before");

  // Without a list the status decides: the three servers just reset join the one that was pending
  // from the start, while those still "applying" and the synced one stay out.
  auto by_status = w.server->run(quorindale::firewall::select_apply_servers(db, std::nullopt));
  EXPECT_EQ(hosts(by_status.value()), (Texts{"abandoned", "pending", "restarted", "stale"}));
  // With a list the status does not matter, so the synced server is chosen. Naming it twice yields
  // it once, and the unplanned and the unknown id drop out without an error.
  std::vector<Uuid> listed{id(synced), id(unplanned), id(synced), Uuid::parse(kMissing).value()};
  auto by_list = w.server->run(quorindale::firewall::select_apply_servers(db, listed));
  EXPECT_EQ(hosts(by_list.value()), (Texts{"synced"}));
  // An empty list is not the same as no list: it selects nothing, where std::nullopt selects by
  // status.
  auto none = w.server->run(quorindale::firewall::select_apply_servers(db, std::vector<Uuid>{}));
  EXPECT_TRUE(none.value().empty());
}

// Gives the release a value to return, so that the test can pass it to run like the other calls.
// The parameters are taken by value, so the coroutine's frame holds them while it is suspended.
boost::asio::awaitable<bool> release(db::Db db, Uuid server, Uuid job) {
  co_await quorindale::firewall::release_apply_claim(db, server, job);
  co_return true;
}

// One claim per server across instances: taken over only once it outlived the time-out or by a
// later process of the instance that made it, renewed and dropped only by its own job.
TEST(FirewallApplyJobs, ClaimsKeepOneJobPerServer) {
  World w;
  auto& db = w.server->state().db;
  // No servers row exists for this id; the claim functions work on app_settings alone here.
  const auto server = Uuid::random();
  const auto first = Uuid::random();
  const auto second = Uuid::random();
  const auto third = Uuid::random();
  namespace fw = quorindale::firewall;
  EXPECT_TRUE(w.server->run(fw::claim_apply(db, server, first, "a:8080")).value());
  EXPECT_FALSE(w.server->run(fw::claim_apply(db, server, second, "b:8080")).value());
  EXPECT_FALSE(w.server->run(fw::renew_apply_claim(db, server, second)).value());
  // A release by a job that does not hold the claim must leave it in place, which the successful
  // renewal by the first job on the next line proves.
  w.server->run(release(db, server, second));
  EXPECT_TRUE(w.server->run(fw::renew_apply_claim(db, server, first)).value());
  // Instance a restarted: its new process takes its predecessor's claim over at once.
  EXPECT_TRUE(w.server->run(fw::claim_apply(db, server, third, "a:8080")).value());
  // A failed renewal is how the displaced job can tell that the claim is no longer its own.
  EXPECT_FALSE(w.server->run(fw::renew_apply_claim(db, server, first)).value());

  // Ages the claim to one second over five minutes, after which even another instance may take it,
  // as b could not at the start.
  sql(w.url, "UPDATE app_settings SET updated_at = now() - interval '301 seconds' WHERE key = '" +
                 fw::apply_claim_key(server) + "'");
  EXPECT_TRUE(w.server->run(fw::claim_apply(db, server, second, "b:8080")).value());
  EXPECT_FALSE(w.server->run(fw::renew_apply_claim(db, server, third)).value());
  w.server->run(release(db, server, second));
  EXPECT_EQ(w.column("SELECT count(*) FROM app_settings WHERE key = '" + fw::apply_claim_key(server) + "'"), "0");
}

TEST(FirewallApplyJobs, PreparedScriptGathersPlanRulesAndAddresses) {
  World w;
  const auto plan = w.add_plan("p");
  w.add_rule(plan, R"({"direction":"in","protocol":"tcp","port":"22","action":"accept"})");
  const auto id = w.add_server("s1", kOrgA, plan);
  sql(w.url, "UPDATE servers SET ip_addresses = '[\"192.0.2.10\", \"fe80::1\"]' WHERE id = '" + id + "'");
  const auto editor = w.user("editor", {{kOrgA, "editor"}});
  const auto viewer = w.user("viewer", {{kOrgA, "viewer"}});
  // The three callers differ in what their addresses are worth: the editor's and the global
  // administrator's belong in the script, the viewer's does not.
  for (const auto& [token, address] : std::vector<std::pair<std::string, std::string>>{
           {editor, "198.51.100.1"}, {viewer, "198.51.100.66"}, {w.server->admin_token(), "198.51.100.2"}}) {
    EXPECT_EQ(w.call("POST", "/api/v1/user/whitelist-ips", token, R"({"ip_address":")" + address + "\"}").status, 201);
  }
  auto& db = w.server->state().db;
  // Read only after the SQL update above, so that the entity carries the new addresses. The first
  // value() unwraps the query's result, the second the row that may not have been found.
  auto server = w.server->run(db::find_by_key<entity::Server>(db, Uuid::parse(id).value())).value().value();
  // The first address is also the editor's, so the script must merge the two sources and name it
  // once.
  const std::vector<std::string> configured{"198.51.100.1", "203.0.113.9"};

  auto script = w.server->run(quorindale::firewall::prepare_apply_script(db, server, *server.firewall_plan_id, configured));
  ASSERT_TRUE(script.has_value()) << script.error().message;
  // One contiguous excerpt fixes the order as well as the content: the server's own address, then
  // the admitted addresses as one set, then the plan's rules.
  EXPECT_NE(script->find("    ip saddr 192.0.2.10 accept\n    ip saddr { 198.51.100.1, 198.51.100.2, 203.0.113.9 } accept\n\n"
                         "    tcp dport 22 accept\n"),
            std::string::npos)
      << *script;
  EXPECT_EQ(script->find("198.51.100.66"), std::string::npos);

  auto missing = w.server->run(quorindale::firewall::prepare_apply_script(db, server, Uuid::parse(kMissing).value(), {}));
  EXPECT_EQ(missing.error().message, "Plan not found");
  // Stored by SQL, past the checks of the HTTP routes, to show that preparing a script checks the
  // rules it reads and refuses the whole script for a bad one.
  sql(w.url, "UPDATE firewall_rules SET port = '22 23'");
  auto refused = w.server->run(quorindale::firewall::prepare_apply_script(db, server, *server.firewall_plan_id, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("port must be"), std::string::npos) << refused.error().message;
}

}  // namespace firewall_jobs_test
}  // namespace quorindale::test::firewall
