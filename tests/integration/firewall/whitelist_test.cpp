// Whitelisted addresses and the firewall status over HTTP, and what an apply job reads and records,
// on a real database.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "firewall/handlers.hpp"
#include "firewall/queries.hpp"
#include "integration/firewall/world.hpp"

namespace quorindale::test::firewall {
namespace firewall_whitelist_test {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
// A plain pointer, so the calls below turn it into a std::string before they append an id.
constexpr const char* kList = "/api/v1/user/whitelist-ips";

// Returns the id of the new entry. A refusal is recorded as a failure without ending the test, and
// gives an empty text, because the plain-text body of a refusal could not be parsed as JSON.
std::string add(World& w, const std::string& token, const std::string& address) {
  auto reply = w.call("POST", kList, token, R"({"ip_address":")" + address + "\"}");
  EXPECT_EQ(reply.status, 201) << address << ": " << reply.body;
  return reply.status == 201 ? std::string(bj::parse(reply.body).at("id").as_string()) : "";
}

TEST(FirewallWhitelist, EntriesAreTheCallersOwn) {
  World w;
  // Neither user belongs to an organisation, and both may keep a list all the same.
  const auto alice = w.user("alice", {});
  const auto bob = w.user("bob", {});
  ScopedLogCapture log(api::kFirewallLogTarget);

  auto created = w.call("POST", kList, alice, R"({"ip_address":"10.0.0.1","label":null})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto e = bj::parse(created.body).as_object();
  EXPECT_EQ(created.body, "{\"id\":\"" + std::string(e.at("id").as_string()) + "\",\"user_id\":\"" + w.user_id("alice") +
                              R"(","ip_address":"10.0.0.1","label":null,"created_at":")" +
                              std::string(e.at("created_at").as_string()) + "\"}");
  auto m = log->messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "User " + w.user_id("alice") + " added whitelist IP: 10.0.0.1"), m.end());

  auto again = w.call("POST", kList, alice, R"({"ip_address":"10.0.0.1"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "This IP is already in your whitelist");
  add(w, bob, "10.0.0.1");
  add(w, alice, "10.0.0.1/32");
  EXPECT_EQ(w.call("POST", kList, alice, R"({"ip_address":"2001:db8::/32","label":""})").status, 201);

  // Besides malformed texts, such as one with a space at the end or a prefix with a leading zero,
  // ranges that are too wide are refused. For IPv6 the limit can be read off here: /32 was
  // accepted above and /31 is not.
  const Texts refused = {"10.0.0.1 ", "10.0.0.300", "10.0.0.0/33", "fe80::1/129", "", "example.com",
                         "10.0.0.0/7", "0.0.0.0/0", "2001:db8::/31", "::/0", "10.0.0.0/08"};
  for (const auto& address : refused) {
    auto reply = w.call("POST", kList, alice, R"({"ip_address":")" + address + "\"}");
    EXPECT_EQ(reply.status, 400) << address << ": " << reply.body;
  }
  EXPECT_EQ(w.call("POST", kList, alice, R"({"label":"x"})").status, 422);
  // The address itself would be acceptable, so the refusal can only be due to the label of 101
  // characters.
  EXPECT_EQ(w.call("POST", kList, alice, R"({"ip_address":"10.9.9.9","label":")" + std::string(101, 'l') + "\"}").status, 400);

  // Newest first, the caller's entries only.
  sql(w.url, "UPDATE user_whitelist_ips SET created_at = CASE ip_address WHEN '10.0.0.1' THEN timestamptz '2020-01-01Z' "
             "WHEN '10.0.0.1/32' THEN timestamptz '2022-01-01Z' ELSE timestamptz '2021-01-01Z' END");
  // The dates set above differ from the order of creation: the /32 entry is from 2022, the IPv6
  // range from 2021 and the plain address from 2020. Only sorting by created_at gives the expected
  // order.
  auto list = bj::parse(w.call("GET", kList, alice).body).as_array();
  Texts addresses;
  for (const auto& item : list) addresses.emplace_back(item.at("ip_address").as_string());
  EXPECT_EQ(addresses, (Texts{"10.0.0.1/32", "2001:db8::/32", "10.0.0.1"}));
  EXPECT_EQ(w.call("GET", kList, w.user("carol", {})).body, "[]");

  // Deleting: another user's entry is not found; one's own is removed once.
  const std::string bobs = w.column("SELECT id FROM user_whitelist_ips WHERE user_id = '" + w.user_id("bob") + "'");
  // The entry exists, but for anyone other than its owner the answer is the one for an unknown id,
  // and the row stays.
  EXPECT_EQ(w.call("DELETE", std::string(kList) + "/" + bobs, alice).body, "IP not found");
  EXPECT_EQ(w.column("SELECT count(*) FROM user_whitelist_ips WHERE id = '" + bobs + "'"), "1");
  const std::string own(list[0].at("id").as_string());
  EXPECT_EQ(w.call("DELETE", std::string(kList) + "/" + own, alice).status, 204);
  EXPECT_EQ(w.call("DELETE", std::string(kList) + "/" + own, alice).status, 404);
  m = log->messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "User " + w.user_id("alice") + " removed whitelist IP: " + own), m.end());
  EXPECT_EQ(w.call("DELETE", std::string(kList) + "/nope", alice).status, 400);
}

// A change marks the planned servers whose scripts admit the caller's addresses.
TEST(FirewallWhitelist, ChangesMarkTheServersThatAdmitTheCaller) {
  World w;
  const auto plan = w.add_plan("p");
  const auto a1 = w.add_server("a1", kOrgA, plan);
  // In the right organisation but without a plan: its status must stay NULL, because there is no
  // script that a change could make out of date.
  const auto a2 = w.add_server("a2", kOrgA);
  const auto b1 = w.add_server("b1", kOrgB, plan);
  const auto global = w.user("global", {}, true);
  const auto editor_of_both = w.user("both", {{kOrgA, "editor"}, {kOrgB, "admin"}});
  const auto editor_a = w.user("editor", {{kOrgA, "editor"}});
  const auto viewer_a = w.user("viewer", {{kOrgA, "viewer"}});
  const auto loner = w.user("loner", {});

  struct Case {
    const std::string* token;
    Texts statuses;  // a1, a2, b1
  };
  const std::vector<Case> cases = {
      {&loner, {"synced", "NULL", "synced"}},
      {&viewer_a, {"synced", "NULL", "synced"}},  // a viewer's addresses are admitted nowhere
      {&editor_a, {"pending", "NULL", "synced"}},
      {&editor_of_both, {"pending", "NULL", "pending"}},
      {&global, {"pending", "NULL", "pending"}},
  };
  for (const auto& c : cases) {
    // Every caller starts from the same state, so a mark left by the one before cannot pass for a
    // new one. The server without a plan goes back to NULL.
    sql(w.url, "UPDATE servers SET firewall_status = CASE WHEN firewall_plan_id IS NULL THEN NULL ELSE 'synced' END");
    const auto id = add(w, *c.token, "192.0.2.1");
    EXPECT_EQ((Texts{w.status_of(a1), w.status_of(a2), w.status_of(b1)}), c.statuses) << "add";
    // Starts the deletion from another state than the addition. A server marked now must have been
    // marked by the deletion, and one that is "applying" is not spared.
    sql(w.url, "UPDATE servers SET firewall_status = CASE WHEN firewall_plan_id IS NULL THEN NULL ELSE 'applying' END");
    EXPECT_EQ(w.call("DELETE", std::string(kList) + "/" + id, *c.token).status, 204);
    // The same servers are marked, whatever their state; the others keep "applying".
    Texts expected = c.statuses;
    // Turns the expectation for adding into that for deleting. For editor_a, "pending", "NULL",
    // "synced" becomes "pending", "NULL", "applying".
    for (auto& status : expected) {
      if (status == "synced") status = "applying";
    }
    EXPECT_EQ((Texts{w.status_of(a1), w.status_of(a2), w.status_of(b1)}), expected) << "delete";
  }
}

TEST(FirewallStatus, ListsTheVisibleServersWithAPlan) {
  World w;
  const auto admin = w.server->admin_token();
  EXPECT_EQ(w.call("GET", "/api/v1/firewall/status", admin).body, "[]");
  const auto plan = w.add_plan("web");
  const auto a1 = w.add_server("a1", kOrgA, plan);
  // Has no plan and must therefore be missing from the status, even for the administrator, who
  // gets two entries for three servers.
  w.add_server("a2", kOrgA);
  const auto b1 = w.add_server("b1", kOrgB, plan);
  // A fixed time allows the comparison of the complete reply below, including the form of the
  // date.
  sql(w.url, "UPDATE servers SET firewall_status = 'synced', firewall_last_applied_at = '2026-01-02T03:04:05Z', "
             "firewall_last_error = NULL WHERE id = '" + a1 + "'");
  sql(w.url, "UPDATE servers SET firewall_status = 'error', firewall_last_error = 'boom' WHERE id = '" + b1 + "'");

  auto all = bj::parse(w.call("GET", "/api/v1/firewall/status", admin).body).as_array();
  ASSERT_EQ(all.size(), 2u);
  const auto only_a = w.user("viewer", {{kOrgA, "viewer"}});
  auto reply = w.call("GET", "/api/v1/firewall/status", only_a);
  EXPECT_EQ(reply.body, "[{\"server_id\":\"" + a1 + "\",\"hostname\":\"a1\",\"firewall_plan_id\":\"" + plan +
                            R"(","firewall_plan_name":"web","firewall_status":"synced","firewall_last_applied_at":"2026-01-02T03:04:05Z","firewall_last_error":null}])");
  // The role covers organisation B, but the scope names a server of A. Both have to admit a
  // server, so neither a1 nor b1 is listed.
  const auto scoped = w.user("scoped", {{kOrgB, "editor"}}, false, {{"server", a1.c_str()}});
  EXPECT_EQ(w.call("GET", "/api/v1/firewall/status", scoped).body, "[]");
}

// ---- what an apply job reads and records ----------------------------------------------------------------

TEST(FirewallApplyQueries, AdmittedAddressesComeFromEditorsAdminsAndGlobalAdministrators) {
  World w;
  const auto editor = w.user("editor", {{kOrgA, "editor"}});
  const auto viewer = w.user("viewer", {{kOrgA, "viewer"}});
  const auto other = w.user("other", {{kOrgB, "admin"}});
  // Qualifies twice, as an admin of A and as a global administrator, but the entry must be read
  // only once. The total of four checked below would otherwise be five.
  const auto both = w.user("both", {{kOrgA, "admin"}}, true);
  add(w, w.server->admin_token(), "198.51.100.1");  // the bootstrap administrator is global
  add(w, editor, "192.0.2.1");
  add(w, editor, "192.0.2.2");
  add(w, viewer, "192.0.2.66");
  add(w, other, "192.0.2.77");
  // The same address as the editor's first one, so that the result shows what becomes of
  // duplicates between users.
  add(w, both, "192.0.2.1");

  const auto org_a = Uuid::parse(kOrgA).value();
  auto addresses = w.server->run(quorindale::firewall::admitted_addresses(w.server->state().db, org_a));
  ASSERT_TRUE(addresses.has_value()) << addresses.error().message;
  auto got = *addresses;
  // Members with the right first (each user's entries oldest first), then the global administrators.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back(), "198.51.100.1");
  // Only the last place is certain, being that of the one administrator without a role in A. The
  // others are sorted because the order among members is not part of this check; the size was
  // asserted first so that end() - 1 is valid.
  std::sort(got.begin(), got.end() - 1);
  EXPECT_EQ(got, (Texts{"192.0.2.1", "192.0.2.1", "192.0.2.2", "198.51.100.1"}));

  // The first list is kept as it is, even with its repeated "a". From the second only what is not
  // there yet is appended: "b" is dropped, the first "c" is added and the second "c" is dropped
  // again.
  EXPECT_EQ(quorindale::firewall::merge_whitelist({"a", "b", "a"}, {"b", "c", "c"}), (Texts{"a", "b", "a", "c"}));
  auto none = w.server->run(quorindale::firewall::admitted_addresses(w.server->state().db, Uuid::parse(kMissing).value()));
  // Elsewhere only the global administrators' entries are admitted.
  auto elsewhere = none.value();
  std::sort(elsewhere.begin(), elsewhere.end());
  EXPECT_EQ(elsewhere, (Texts{"192.0.2.1", "198.51.100.1"}));
}

TEST(FirewallApplyQueries, ServerAddressesAndStatusWrites) {
  World w;
  entity::Server s{};
  // Only an array made up entirely of texts counts. A single number among the addresses empties
  // the whole result rather than being skipped, and other kinds of value give an empty list
  // instead of an error.
  for (const auto& [json, expected] : std::vector<std::pair<std::string, Texts>>{
           {R"(["192.0.2.1","2001:db8::1"])", {"192.0.2.1", "2001:db8::1"}},
           {R"("192.0.2.1")", {}},
           {R"(["192.0.2.1",7])", {}},
           {R"({"a":"192.0.2.1"})", {}},
           {"null", {}}}) {
    s.ip_addresses = bj::parse(json);
    EXPECT_EQ(quorindale::firewall::server_addresses(s), expected) << json;
  }
  // A column without a value differs from the JSON null tested above, and gives an empty list as
  // well.
  s.ip_addresses.reset();
  EXPECT_TRUE(quorindale::firewall::server_addresses(s).empty());

  const auto id = w.add_server("s1", kOrgA);
  const auto uuid = Uuid::parse(id).value();
  auto& db = w.server->state().db;
  sql(w.url, "UPDATE servers SET firewall_last_error = 'old' WHERE id = '" + id + "'");
  // The coroutine reads db and uuid through the lambda, which is a temporary that lives to the end
  // of this statement. It therefore has to be finished by the time run returns.
  w.server->run([&]() -> boost::asio::awaitable<int> {
    co_await quorindale::firewall::set_firewall_status(db, uuid, "synced", std::nullopt);
    co_return 0;
  }());
  // Success clears the old error, shown as "-", and sets the time of the last apply. Joined to a
  // text, the boolean becomes "true" rather than the "t" of a plain boolean column.
  EXPECT_EQ(w.column("SELECT firewall_status || coalesce(firewall_last_error, '-') || (firewall_last_applied_at IS NOT NULL) "
                     "FROM servers WHERE id = '" + id + "'"),
            "synced-true");
  const auto applied = w.column("SELECT firewall_last_applied_at FROM servers WHERE id = '" + id + "'");
  w.server->run([&]() -> boost::asio::awaitable<int> {
    co_await quorindale::firewall::set_firewall_status(db, uuid, "error", std::string("SSH error: x"));
    // A server that does not exist is passed over without an exception, so the coroutine still
    // reaches its end.
    co_await quorindale::firewall::set_firewall_status(db, Uuid::parse(kMissing).value(), "error", std::string("y"));
    co_return 0;
  }());
  EXPECT_EQ(w.column("SELECT firewall_status || firewall_last_error FROM servers WHERE id = '" + id + "'"), "errorSSH error: x");
  // A failure records its message but leaves the time of the last successful apply as it was.
  EXPECT_EQ(w.column("SELECT firewall_last_applied_at FROM servers WHERE id = '" + id + "'"), applied);
}

}  // namespace firewall_whitelist_test
}  // namespace quorindale::test::firewall
