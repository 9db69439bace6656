// The server registry over HTTP: agent registration, the server list with its visibility and
// filters, the detail, the update, the deletion and the agent-key route, on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "auth/guards.hpp"
#include "servers/agent_keys.hpp"
#include "servers/handlers.hpp"
#include "support/api_fixture.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace servers_handlers_test {

namespace bj = boost::json;

// The ids are spliced into SQL text and URLs and compared with what the database prints, so they
// must stay well-formed UUIDs in lower case.
constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* kGroupA = "9a000000-0000-4000-8000-00000000000a";
constexpr const char* kGroupB = "9b000000-0000-4000-8000-00000000000b";
constexpr const char* kTagX = "7a000000-0000-4000-8000-00000000000a";
constexpr const char* kTagY = "7b000000-0000-4000-8000-00000000000b";
// Host names sort in the order a1 < a2 < a3 < b1 < b2.
constexpr const char* kA1 = "5a000000-0000-4000-8000-0000000000a1";  // A, group A, tags X and Y
constexpr const char* kA2 = "5a000000-0000-4000-8000-0000000000a2";  // A, no group, tag X
constexpr const char* kA3 = "5a000000-0000-4000-8000-0000000000a3";  // A, group A
constexpr const char* kB1 = "5b000000-0000-4000-8000-0000000000b1";  // B, group B
constexpr const char* kB2 = "5b000000-0000-4000-8000-0000000000b2";  // B, no group
// World inserts no row with this id, so it can stand for an unknown server, organisation or group.
// The detail test also uses it as the known id of a metrics row.
constexpr const char* kMissing = "5f000000-0000-4000-8000-0000000000ff";

// One server per test binary run would hide leaks between cases; each test gets its own world.
struct World {
  // Must stay declared before url: members are initialised in declaration order, and url is read
  // from the running server.
  std::unique_ptr<TestServer> server;
  std::string url;

  World() : server(TestServer::start()), url(server->database_url()) {
    // Rows are inserted before the rows that refer to them: organisations, then groups and tags,
    // then servers, and the server-tag links last.
    sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'org-a'), ('" + kOrgB +
                 "', 'org-b')");
    sql(url, std::string("INSERT INTO server_groups (id, name, color, organization_id) VALUES ('") + kGroupA +
                 "', 'ga', '#aaa', '" + kOrgA + "'), ('" + kGroupB + "', 'gb', '#bbb', '" + kOrgB + "')");
    sql(url, std::string("INSERT INTO tags (id, name, color, organization_id) VALUES ('") + kTagX + "', 'tx', '#111', '" +
                 kOrgA + "'), ('" + kTagY + "', 'ty', '#222', '" + kOrgA + "')");
    add_server(kA1, "a1", kOrgA, kGroupA);
    add_server(kA2, "a2", kOrgA, nullptr);
    add_server(kA3, "a3", kOrgA, kGroupA);
    add_server(kB1, "b1", kOrgB, kGroupB);
    add_server(kB2, "b2", kOrgB, nullptr);
    // Tag X sits on a1 and a2 and tag Y on a1 alone, so a filter on X and group A together has one
    // match, a1.
    sql(url, std::string("INSERT INTO server_tags (server_id, tag_id) VALUES ('") + kA1 + "', '" + kTagX + "'), ('" +
                 kA1 + "', '" + kTagY + "'), ('" + kA2 + "', '" + kTagX + "')");
  }

  // A null group becomes the bare word NULL, while a given one is quoted. The agent key is built
  // from the host name, so "a1" gets "key-a1", which the cache, conflict and api-key tests spell
  // out by hand. The arguments go in unescaped and must hold no single quote.
  void add_server(const char* id, const char* host, const char* org, const char* group) {
    std::string g = group ? std::string("'") + group + "'" : "NULL";
    sql(url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id, group_id) VALUES ('") + id +
                 "', '" + host + "', 'key-" + host + "', '" + org + "', " + g + ")");
  }

  // Each grant names an organisation, a role and a list of scopes. The tests rely on an empty list
  // covering the whole organisation and on a filled one narrowing the grant to the groups or
  // servers it names. The returned string is the token passed to call and get.
  std::string user(const std::string& name, const std::vector<Grant>& grants) {
    return seed_user(*server, name, grants);
  }

  // An empty token stands for a caller who is not logged in, as agents are when they register.
  // Passing false for json_type is how the tests provoke a 415.
  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 std::string body = {}, bool json_type = true) {
    return api_call(server->port(), method, target, token, std::move(body), json_type);
  }
  HttpReply get(const std::string& target, const std::string& token) { return call("GET", target, token); }

  // Gives the first value of the result as the database prints it, so booleans read "t" or "f". An
  // SQL NULL becomes the text "NULL", and a statement without rows throws from at(0).
  std::string column(const std::string& statement) { return sql(url, statement).at(0).value_or("NULL"); }
};

// Keeps the order of the reply, so comparisons also check the sorting. It throws if the body is
// not a JSON array of objects with host names, which is why callers assert status 200 first.
std::vector<std::string> hostnames(const HttpReply& reply) {
  std::vector<std::string> out;
  const auto doc = bj::parse(reply.body);
  for (const auto& item : doc.as_array()) out.emplace_back(item.at("hostname").as_string());
  return out;
}

using Names = std::vector<std::string>;

// ---- registration ---------------------------------------------------------------------------------

TEST(ServersRegister, StoresANewServerInTheOldestOrganisation) {
  World w;
  // Dates organisation B back to 2000, which makes it the oldest although World inserts it after
  // A. The checks below then show that the choice goes by created_at.
  sql(w.url, std::string("UPDATE organizations SET created_at = '2000-01-01T00:00:00Z' WHERE id = '") + kOrgB + "'");
  ScopedLogCapture log(api::kServersLogTarget);

  auto reply = w.call("POST", "/api/v1/register", "", R"({"hostname":"new-host","api_key":"k-new"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto id = std::string(bj::parse(reply.body).at("server_id").as_string());
  // Comparing the raw text pins the key order and shows that the reply carries nothing beyond
  // these two fields, the agent key included.
  EXPECT_EQ(reply.body, R"({"hostname":"new-host","server_id":")" + id + "\"}");
  EXPECT_EQ(w.column("SELECT organization_id FROM servers WHERE id = '" + id + "'"), kOrgB);
  EXPECT_EQ(w.column("SELECT api_key FROM servers WHERE id = '" + id + "'"), "k-new");
  EXPECT_EQ(w.column("SELECT billing_vat_applicable FROM servers WHERE id = '" + id + "'"), "t");
  // concat_ws skips NULLs, so the empty result shows that none of these columns was given a
  // visible default. A port of 22 would turn it into "22", and a backup flag of false into "f".
  EXPECT_EQ(w.column("SELECT concat_ws(',', group_id, os_name, kernel_version, agent_version, ip_addresses, "
                     "detected_services, ssh_port, ssh_host, ssh_key_id, ssh_username, kopia_hostname, backup_enabled, "
                     "billing_cost_server_ttc, billing_notes, firewall_plan_id, firewall_status, last_seen) "
                     "FROM servers WHERE id = '" + id + "'"),
            "");
  // The age is measured on the database's own clock and in both directions, so a creation time in
  // the future would fail as well.
  EXPECT_EQ(w.column("SELECT abs(extract(epoch FROM now() - created_at)) < 60 FROM servers WHERE id = '" + id + "'"),
            "t");
  auto messages = log->messages();
  // Searches the captured messages instead of comparing the whole list, so other lines under the
  // same log target do no harm.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Registered server new-host with id " + id), messages.end());

  // A null organisation is the same as none; empty texts are stored as they are.
  auto empty = w.call("POST", "/api/v1/register", "", R"({"hostname":"","api_key":"","organization_id":null})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto empty_id = std::string(bj::parse(empty.body).at("server_id").as_string());
  // In SQL, || gives NULL as soon as one operand is NULL, and column would then return "NULL". The
  // expected id followed by two bars therefore proves that both texts were stored as empty
  // strings.
  EXPECT_EQ(w.column("SELECT organization_id || '|' || hostname || '|' || api_key FROM servers WHERE id = '" +
                     empty_id + "'"),
            std::string(kOrgB) + "||");

  // The organisation given is used as it stands.
  auto given = w.call("POST", "/api/v1/register", "",
                      std::string(R"({"hostname":"a1","api_key":"k-given","organization_id":")") + kOrgB + "\"}");
  ASSERT_EQ(given.status, 200) << given.body;
}

TEST(ServersRegister, RefusalsStoreNothing) {
  World w;
  ScopedLogCapture log(api::kServersLogTarget);
  // Queries afresh at each call, so the value kept in before can be compared with the table after
  // the refusals.
  auto count = [&] { return w.column("SELECT count(*) FROM servers"); };
  const auto before = count();

  struct Case {
    std::string body;
    bool json_type;
    int status;
    std::string text;
  };
  // The columns in the parse errors count characters from 1. The first broken body ends after its
  // 16th character, the comma. The body without a key is complete at its closing brace, also 16.
  // In the last, the second "api_key" runs from 31 to 39, so the duplicate is reported at its
  // closing quote.
  const std::vector<Case> cases = {
      {R"({"hostname":"x","api_key":"k"})", false, 415, "Expected request with `Content-Type: application/json`"},
      {R"({"hostname":"x",)", true, 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 16"},
      {R"({"hostname":"x"})", true, 422,
       "Failed to deserialize the JSON body into the target type: missing field `api_key` at line 1 column 16"},
      {R"({"hostname":"x","api_key":"k","api_key":"k"})", true, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `api_key` at line 1 column 39"},
      // The same host name in the same organisation, an agent key already taken, an unknown organisation.
      {std::string(R"({"hostname":"a1","api_key":"fresh","organization_id":")") + kOrgA + "\"}", true, 409,
       "Organization ID and hostname already in use"},
      {R"({"hostname":"brand-new","api_key":"key-a1"})", true, 409, "API key already in use"},
      {std::string(R"({"hostname":"x","api_key":"k2","organization_id":")") + kMissing + "\"}", true, 404,
       "Organization not found"},
  };
  // The cases share one world, so a row stored by mistake in one of them would still show in the
  // count taken after the loop.
  for (const auto& c : cases) {
    auto reply = w.call("POST", "/api/v1/register", "", c.body, c.json_type);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
  EXPECT_EQ(count(), before);
  // The conflicts with a1's host name and key must not have overwritten the existing row: a
  // repeated registration is an error, not an update.
  EXPECT_EQ(w.column(std::string("SELECT api_key FROM servers WHERE id = '") + kA1 + "'"), "key-a1");
  // Refusals of the caller's values are no database failure: nothing is logged as one.
  auto messages = log->messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Database error: "); }),
            0);
}

TEST(ServersRegister, WithoutAnyOrganisationTheAgentGetsADatabaseError) {
  // Starts a bare server instead of a World, which would insert organisations of its own.
  auto server = TestServer::start();
  // Clears whatever organisations a fresh database starts with, so that there is no oldest one to
  // fall back on.
  sql(server->database_url(), "DELETE FROM organizations");
  ScopedLogCapture log(api::kServersLogTarget);
  auto reply = http_request(server->port(), HttpCall{"POST", "/api/v1/register",
                                                     {{"Content-Type", "application/json"}},
                                                     R"({"hostname":"h","api_key":"k"})"});
  EXPECT_EQ(reply.status, 500);
  // The agent sees the general text, while the reason appears in the log alone.
  EXPECT_EQ(reply.body, "Database error");
  // Comparing the whole list also shows that the failure is logged once.
  EXPECT_EQ(log->messages(),
            std::vector<std::string>{"Database error: Custom Error: No organization exists to attach the server to"});
  EXPECT_EQ(sql(server->database_url(), "SELECT count(*) FROM servers").at(0), "0");
}

// One address registers at most kRegistrationsPerAddress agents in its window: the next is refused
// 429 with Retry-After before anything is stored, registrations that failed are given back, and
// another address still registers.
TEST(ServersRegister, OneAddressIsRefusedPastItsRegistrationLimit) {
  auto server = TestServer::start();
  auto count = [&] { return sql(server->database_url(), "SELECT count(*) FROM servers").at(0).value_or("?"); };
  // The source address is a parameter because the limit is counted per address. The key doubles as
  // the host name, so distinct keys avoid both kinds of conflict and a repeated key runs into
  // them.
  auto reg = [&](const std::string& source, const std::string& key) {
    return http_request_from(source, server->port(),
                             HttpCall{"POST", "/api/v1/register", {{"Content-Type", "application/json"}},
                                      R"({"hostname":")" + key + R"(","api_key":")" + key + "\"}"});
  };
  const auto before = count();
  // A refused insert (the key taken) makes no server and counts for nothing.
  ASSERT_EQ(reg("127.0.0.5", "k-0").status, 200);
  EXPECT_EQ(reg("127.0.0.5", "k-0").status, 409);
  // Starts at 1 because k-0 has already used one registration. With a limit of 5, k-0 to k-4 would
  // make five. If the 409 above had kept its slot, the last turn of this loop would get 429
  // instead of 200.
  for (int i = 1; i < api::kRegistrationsPerAddress; ++i) {
    ASSERT_EQ(reg("127.0.0.5", "k-" + std::to_string(i)).status, 200) << i;
  }
  const auto full = count();
  auto refused = reg("127.0.0.5", "k-past");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many registrations");
  // A missing header reads as 0 and fails the next check, instead of throwing out of the test.
  const auto retry = std::stoll(refused.header("Retry-After").value_or("0"));
  EXPECT_GT(retry, 0);
  // The wait may not exceed the window itself, since by then the oldest counted registration has
  // lapsed.
  EXPECT_LE(retry, api::kRegistrationWindow.count());
  EXPECT_EQ(count(), full);
  // Compares the difference, so servers already in the database before the test would not matter.
  EXPECT_EQ(std::stoll(full) - std::stoll(before), api::kRegistrationsPerAddress);
  EXPECT_EQ(reg("127.0.0.6", "k-other").status, 200);
}

// ---- list -------------------------------------------------------------------------------------------

TEST(ServersList, VisibilityFollowsMembershipsAndScopes) {
  World w;
  const auto admin = w.server->admin_token();
  // Has the whole of A through an empty scope list but just group B inside B, so b2, which has no
  // group, must stay out of the list.
  const auto whole_a_scoped_b = w.user("mixed", {{kOrgA, "viewer", {}}, {kOrgB, "viewer", {{"server_group", kGroupB}}}});
  const auto one_server = w.user("one", {{kOrgA, "viewer", {{"server", kA3}}}});
  // An administrator of A whose single scope is a server of B. The scope matches nothing in A and
  // opens nothing in B, so the list is empty.
  const auto foreign_scope = w.user("foreign", {{kOrgA, "admin", {{"server", kB1}}}});
  const auto nobody = w.user("nobody", {});

  struct Case {
    std::string token;
    std::string query;
    Names expected;
  };
  // Filters narrow what the caller may see and are combined with each other: tag X gives a1 and
  // a2, group A gives a1 and a3, and both together leave a1. An unknown parameter is ignored.
  // Filtering by an organisation or group without visible servers gives an empty list with status
  // 200, not a refusal.
  const std::vector<Case> cases = {
      {admin, "", {"a1", "a2", "a3", "b1", "b2"}},
      {whole_a_scoped_b, "", {"a1", "a2", "a3", "b1"}},
      {one_server, "", {"a3"}},
      {foreign_scope, "", {}},
      {nobody, "", {}},
      {admin, std::string("?organization_id=") + kOrgB, {"b1", "b2"}},
      {one_server, std::string("?organization_id=") + kOrgB, {}},
      {admin, std::string("?group_id=") + kGroupA, {"a1", "a3"}},
      {admin, std::string("?tag_id=") + kTagX, {"a1", "a2"}},
      {admin, std::string("?tag_id=") + kTagX + "&group_id=" + kGroupA + "&unrelated=1", {"a1"}},
      {admin, std::string("?group_id=") + kMissing, {}},
      {whole_a_scoped_b, std::string("?organization_id=") + kOrgB + "&group_id=" + kGroupB, {"b1"}},
  };
  for (const auto& c : cases) {
    auto reply = w.get("/api/v1/servers" + c.query, c.token);
    ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
    EXPECT_EQ(hostnames(reply), c.expected) << c.query;
  }
  // Checks the raw body, because an empty list has to be written as an array and not as null.
  EXPECT_EQ(w.get("/api/v1/servers", nobody).body, "[]");
}

TEST(ServersList, ItemsCarryGroupTagsAndNewestFigures) {
  World w;
  // a1: two reports, the newer one counts; a2: only a memory figure; a3 and the rest never reported.
  sql(w.url, std::string("INSERT INTO metrics (id, time, server_id, cpu_percent, memory_percent) VALUES "
                         "(gen_random_uuid(), '2024-01-01T00:00:00Z', '") + kA1 + "', 90, 80), "
                         "(gen_random_uuid(), '2024-01-02T00:00:00Z', '" + kA1 + "', 12.5, 0.1), "
                         "(gen_random_uuid(), '2024-01-02T00:00:00Z', '" + kA2 + "', NULL, 40)");
  auto reply = w.get(std::string("/api/v1/servers?organization_id=") + kOrgA, w.server->admin_token());
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Held by value: the parsed document is a temporary, and the references taken below point into
  // this array.
  auto items = bj::parse(reply.body).as_array();
  ASSERT_EQ(items.size(), 3u);

  const auto& a1 = items[0].as_object();
  EXPECT_EQ(bj::serialize(a1.at("group")), std::string(R"({"id":")") + kGroupA + R"(","name":"ga","color":"#aaa"})");
  // The names are sorted before comparing, so the test does not depend on the order of tags in the
  // reply.
  std::vector<std::string> tag_names;
  for (const auto& t : a1.at("tags").as_array()) tag_names.emplace_back(t.at("name").as_string());
  std::sort(tag_names.begin(), tag_names.end());
  EXPECT_EQ(tag_names, (Names{"tx", "ty"}));
  // Looks at the raw text to pin how the numbers are written. The closing brace in the pattern
  // also shows that the two figures are the last fields of the item.
  EXPECT_NE(reply.body.find(R"("status":"unknown","cpu_percent":12.5,"memory_percent":0.1})"), std::string::npos)
      << reply.body;
  EXPECT_EQ(a1.find("api_key"), a1.end());

  const auto& a2 = items[1].as_object();
  EXPECT_TRUE(a2.at("group").is_null());
  EXPECT_EQ(a2.at("tags").as_array().size(), 1u);
  // A figure without a value is left out of the item, whereas a missing group is present as null.
  EXPECT_EQ(a2.find("cpu_percent"), a2.end());
  // to_number accepts an integer or a floating value, so 40 and 40.0 both pass.
  EXPECT_EQ(a2.at("memory_percent").to_number<double>(), 40.0);

  const auto& a3 = items[2].as_object();
  EXPECT_EQ(a3.find("cpu_percent"), a3.end());
  EXPECT_EQ(a3.find("memory_percent"), a3.end());
  EXPECT_TRUE(a3.at("tags").as_array().empty());
  EXPECT_EQ(a3.find("firewall_last_error"), a3.end());
}

TEST(ServersList, QueryAndAuthenticationRefusals) {
  World w;
  auto bad = w.get("/api/v1/servers?organization_id=nope", w.server->admin_token());
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string: ")) << bad.body;
  // A repeated parameter is refused, rather than letting the first or the last value win.
  auto twice = w.get(std::string("/api/v1/servers?tag_id=") + kTagX + "&tag_id=" + kTagY, w.server->admin_token());
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
  EXPECT_EQ(w.get("/api/v1/servers", "").status, 401);
  EXPECT_EQ(w.get("/api/v1/servers", "not-a-token").status, 401);
}

// ---- detail -----------------------------------------------------------------------------------------

TEST(ServersDetail, NewestSnapshotOfEachTable) {
  World w;
  const std::string s = kA1;
  // The newest row gets a fixed id so that the reply can be matched literally below. Its half
  // second checks that fractions come out as three digits, .500.
  sql(w.url, "INSERT INTO metrics (id, time, server_id, cpu_percent, load_avg1) VALUES "
             "(gen_random_uuid(), '2024-01-01T00:00:00Z', '" + s + "', 90, 1), "
             "('" + std::string(kMissing) + "', '2024-01-02T00:00:00.5Z', '" + s + "', 0.5, 2)");
  // Two disks share the newest time and both belong to the snapshot, while /old from the day
  // before must drop out.
  sql(w.url, "INSERT INTO disk_metrics (id, time, server_id, mount_point) VALUES "
             "(gen_random_uuid(), '2024-01-01T00:00:00Z', '" + s + "', '/old'), "
             "(gen_random_uuid(), '2024-01-02T00:00:00Z', '" + s + "', '/'), "
             "(gen_random_uuid(), '2024-01-02T00:00:00Z', '" + s + "', '/data')");
  sql(w.url, "INSERT INTO network_metrics (id, time, server_id, interface, is_up) VALUES "
             "(gen_random_uuid(), '2024-01-02T00:00:00Z', '" + s + "', 'eth0', NULL)");
  // The newest processes are a day later than the newest disks. Each table therefore needs its own
  // latest time: one time shared by the whole reply would leave the disk list empty.
  sql(w.url, "INSERT INTO process_metrics (id, time, server_id, name, running, pid) VALUES "
             "(gen_random_uuid(), '2024-01-01T00:00:00Z', '" + s + "', 'old', true, 1), "
             "(gen_random_uuid(), '2024-01-03T00:00:00Z', '" + s + "', 'zed', false, NULL), "
             "(gen_random_uuid(), '2024-01-03T00:00:00Z', '" + s + "', 'alpha', true, 7)");
  // The scope is group A, which holds both a1 and a3, so the same user can read the two servers
  // queried here.
  const auto viewer = w.user("viewer", {{kOrgA, "viewer", {{"server_group", kGroupA}}}});

  auto reply = w.get("/api/v1/servers/" + s, viewer);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto doc = bj::parse(reply.body).as_object();
  std::vector<std::string> keys;
  // Boost.JSON keeps the keys of an object in the order they were parsed, so this compares the
  // order of the fields too.
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (Names{"server", "latest_metrics", "disks", "networks", "processes"}));
  EXPECT_EQ(doc.at("server").at("hostname").as_string(), "a1");
  EXPECT_EQ(doc.at("server").at("group").at("name").as_string(), "ga");
  EXPECT_EQ(doc.at("server").at("tags").as_array().size(), 2u);
  // Matches raw text because parsing would hide the format: a whole load is written 2.0, and a
  // missing figure is null here, unlike in the list, where it is left out. The column load_avg1
  // appears as load_avg_1.
  EXPECT_NE(reply.body.find(std::string(R"("latest_metrics":{"id":")") + kMissing +
                            R"(","time":"2024-01-02T00:00:00.500Z","server_id":")" + s +
                            R"(","cpu_percent":0.5,"load_avg_1":2.0,"load_avg_5":null,)"),
            std::string::npos)
      << reply.body;
  std::vector<std::string> mounts;
  for (const auto& d : doc.at("disks").as_array()) mounts.emplace_back(d.at("mount_point").as_string());
  std::sort(mounts.begin(), mounts.end());
  EXPECT_EQ(mounts, (Names{"/", "/data"}));
  // Pins the number of fields per disk, so adding or dropping one has to be matched here.
  EXPECT_EQ(doc.at("disks").as_array()[0].as_object().size(), 14u);
  ASSERT_EQ(doc.at("networks").as_array().size(), 1u);
  EXPECT_TRUE(doc.at("networks").as_array()[0].at("is_up").is_null());
  auto processes = doc.at("processes").as_array();
  ASSERT_EQ(processes.size(), 2u);
  // alpha was inserted after zed yet comes first, so the order of the reply is not that of
  // insertion.
  EXPECT_EQ(processes[0].at("name").as_string(), "alpha");
  EXPECT_EQ(processes[1].at("name").as_string(), "zed");
  EXPECT_TRUE(processes[1].at("pid").is_null());
  EXPECT_FALSE(processes[1].at("running").as_bool());

  // A server that never reported.
  auto quiet = w.get(std::string("/api/v1/servers/") + kA3, viewer);
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_TRUE(quiet.body.ends_with(R"(,"latest_metrics":null,"disks":[],"networks":[],"processes":[]})"))
      << quiet.body;
}

TEST(ServersDetail, InvisibleAndMissingServersLookTheSame) {
  World w;
  const auto group_scoped = w.user("scoped", {{kOrgA, "admin", {{"server_group", kGroupA}}}});
  // One server outside the scope in the user's own organisation, one in another organisation and
  // one that does not exist. Status and text must agree, or a caller could tell which ids are in
  // use.
  for (const char* id : {kA2, kB1, kMissing}) {
    auto reply = w.get(std::string("/api/v1/servers/") + id, group_scoped);
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(reply.body, "Server not found") << id;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  // The administrator does get b1, so the 404 above came from visibility and not from a missing
  // row.
  EXPECT_EQ(w.get(std::string("/api/v1/servers/") + kB1, w.server->admin_token()).status, 200);
  auto bad = w.get("/api/v1/servers/not-a-uuid", w.server->admin_token());
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
}

// ---- update -----------------------------------------------------------------------------------------

std::shared_ptr<const entity::Server> cached_row(const char* id) {
  auto row = std::make_shared<entity::Server>();
  row->id = *Uuid::parse(id);
  return row;
}

TEST(ServersUpdate, WritesOnlyNamedColumnsAndForgetsTheCachedAgentKey) {
  World w;
  // Gives the columns values that differ from what the update sends or leaves out, so that a
  // change and a preserved value can be told apart.
  sql(w.url, std::string("UPDATE servers SET ssh_host = 'old-host', ssh_username = 'root', firewall_status = "
                         "'applied', backup_enabled = true WHERE id = '") + kA1 + "'");
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  // A reference to the running server's own cache. The tests fill it by hand, so no agent request
  // is needed before checking what an update or deletion drops.
  auto& cache = *w.server->state().agent_key_cache;
  cache.insert("key-a1", cached_row(kA1));
  // The control entry: its survival shows that the update removes the key of the changed server
  // and does not empty the cache.
  cache.insert("key-a2", cached_row(kA2));
  ScopedLogCapture log(api::kServersLogTarget);

  const std::string target = std::string("/api/v1/servers/") + kA1;
  auto reply = w.call("PUT", target, editor,
                      R"({"hostname":"renamed","group_id":null,"ssh_port":65535,"ssh_host":"","firewall_plan_id":null})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto item = bj::parse(reply.body).as_object();
  EXPECT_EQ(item.at("hostname").as_string(), "renamed");
  EXPECT_TRUE(item.at("group_id").is_null());
  EXPECT_TRUE(item.at("group").is_null());
  EXPECT_EQ(item.at("ssh_port").as_int64(), 65535);
  EXPECT_EQ(item.at("ssh_host").as_string(), "");
  EXPECT_EQ(item.at("ssh_username").as_string(), "root");  // not named: unchanged
  // The status was applied before. The body names firewall_plan_id, if only with null, and the
  // status is pending afterwards.
  EXPECT_EQ(item.at("firewall_status").as_string(), "pending");
  EXPECT_EQ(item.at("tags").as_array().size(), 2u);
  // The port is kept in a signed 16-bit column, so 65535 is stored as 65535 - 65536 = -1, and the
  // reply has to turn it back. Direct SQL on this column must expect negative numbers for ports
  // above 32767.
  EXPECT_EQ(w.column(std::string("SELECT ssh_port FROM servers WHERE id = '") + kA1 + "'"), "-1");
  // An empty text is stored as such and does not become NULL. Clearing a column takes an explicit
  // null, as with group_id.
  EXPECT_EQ(w.column(std::string("SELECT ssh_host IS NULL FROM servers WHERE id = '") + kA1 + "'"), "f");
  EXPECT_EQ(w.column(std::string("SELECT backup_enabled FROM servers WHERE id = '") + kA1 + "'"), "t");
  EXPECT_FALSE(cache.lookup("key-a1").has_value());
  EXPECT_TRUE(cache.lookup("key-a2").has_value());
  EXPECT_EQ(log->messages(), std::vector<std::string>{std::string("Updated server ") + kA1});

  // An empty object changes nothing, keeps the firewall status, and still drops the cached row.
  cache.insert("key-a1", cached_row(kA1));
  auto same = w.call("PUT", target, editor, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(bj::parse(same.body).at("hostname").as_string(), "renamed");
  EXPECT_EQ(bj::parse(same.body).at("firewall_status").as_string(), "pending");
  EXPECT_FALSE(cache.lookup("key-a1").has_value());

  // A null host name leaves it; a new group shows up in the answer.
  auto regroup = w.call("PUT", target, editor, std::string(R"({"hostname":null,"group_id":")") + kGroupA + "\"}");
  ASSERT_EQ(regroup.status, 200) << regroup.body;
  EXPECT_EQ(bj::parse(regroup.body).at("hostname").as_string(), "renamed");
  EXPECT_EQ(bj::parse(regroup.body).at("group").at("name").as_string(), "ga");
}

TEST(ServersUpdate, RightsAndRefusals) {
  World w;
  const auto viewer = w.user("viewer", {{kOrgA, "viewer", {}}});
  const auto scoped_editor = w.user("scoped", {{kOrgA, "editor", {{"server", kA2}}}});
  const auto admin = w.server->admin_token();
  const std::string a1 = std::string("/api/v1/servers/") + kA1;

  struct Case {
    std::string target;
    std::string token;
    std::string body;
    int status;
    std::string text;
  };
  // A viewer can see a1 and so gets 403, while an editor whose scope is a2 gets 404 because a1 is
  // hidden from him. Ports must fit 0 to 65535, so 70000 and -1 both fail with 422. An empty text
  // in a case means that just the status is checked.
  const std::vector<Case> cases = {
      {a1, viewer, R"({"hostname":"x"})", 403, "Edit not allowed"},
      {a1, scoped_editor, R"({"hostname":"x"})", 404, "Server not found"},
      {std::string("/api/v1/servers/") + kMissing, admin, R"({"hostname":"x"})", 404, "Server not found"},
      // The body is judged before the server is looked up.
      {std::string("/api/v1/servers/") + kMissing, admin, R"({"ssh_port":70000})", 422, ""},
      {a1, admin, R"({"ssh_port":-1})", 422, ""},
      {a1, admin, R"({"hostname":)", 400, ""},
      // Another server of the same organisation already has this host name.
      {a1, admin, R"({"hostname":"a2"})", 409, "Organization ID and hostname already in use"},
      {a1, admin, std::string(R"({"group_id":")") + kMissing + "\"}", 400, "Group not found"},
      // A group of another organisation is refused, even for a global administrator.
      {a1, admin, std::string(R"({"group_id":")") + kGroupB + "\"}", 400, "Group not found"},
  };
  for (const auto& c : cases) {
    auto reply = w.call("PUT", c.target, c.token, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (!c.text.empty()) EXPECT_EQ(reply.body, c.text) << c.body;
  }
  EXPECT_EQ(w.call("PUT", a1, admin, R"({"hostname":"x"})", false).status, 415);
  // Checked once after the whole series: a host name written by one of the refused requests would
  // still be visible here.
  EXPECT_EQ(w.column(std::string("SELECT hostname FROM servers WHERE id = '") + kA1 + "'"), "a1");

  // A refused group leaves the row as it was.
  EXPECT_EQ(w.column(std::string("SELECT group_id FROM servers WHERE id = '") + kA1 + "'"), kGroupA);
}

// ---- deletion ---------------------------------------------------------------------------------------

TEST(ServersDelete, OnlyAdministratorsDeleteAndTheAgentKeyStopsAtOnce) {
  World w;
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  const auto org_admin = w.user("boss", {{kOrgA, "admin", {}}});
  const auto outsider = w.user("outsider", {{kOrgB, "admin", {}}});
  auto& cache = *w.server->state().agent_key_cache;
  cache.insert("key-a1", cached_row(kA1));
  const std::string a1 = std::string("/api/v1/servers/") + kA1;

  auto refused = w.call("DELETE", a1, editor);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Admin role required to delete");
  // An administrator of another organisation gets 404 and not 403, because the server is invisible
  // to him.
  EXPECT_EQ(w.call("DELETE", a1, outsider).status, 404);
  // A refused deletion must leave the cached key in place, since the server still exists.
  EXPECT_TRUE(cache.lookup("key-a1").has_value());

  // Capturing starts after the refusals, so the comparison below covers the deletion alone.
  ScopedLogCapture log(api::kServersLogTarget);
  auto deleted = w.call("DELETE", a1, org_admin);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(w.column(std::string("SELECT count(*) FROM servers WHERE id = '") + kA1 + "'"), "0");
  // World gave a1 two tag links, and both must go with the server.
  EXPECT_EQ(w.column(std::string("SELECT count(*) FROM server_tags WHERE server_id = '") + kA1 + "'"), "0");
  // Without this drop, the key would still be found in the cache after its row was gone.
  EXPECT_FALSE(cache.lookup("key-a1").has_value());
  EXPECT_EQ(log->messages(), std::vector<std::string>{std::string("Deleted server ") + kA1 + " by boss"});

  auto again = w.call("DELETE", a1, org_admin);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Server not found");
  // The administrator token works on b2, although this test gives it no grant in B.
  EXPECT_EQ(w.call("DELETE", std::string("/api/v1/servers/") + kB2, w.server->admin_token()).status, 204);
}

// ---- agent key --------------------------------------------------------------------------------------

TEST(ServersApiKey, EditorsAndAdminsOfTheServersOrganisationReadItsKeyViewersDoNot) {
  World w;
  // Empties a2's key, to show that an empty key is returned as an empty string and not treated as
  // missing.
  sql(w.url, std::string("UPDATE servers SET api_key = '' WHERE id = '") + kA2 + "'");
  const auto viewer = w.user("viewer", {{kOrgA, "viewer", {}}});
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  const auto org_admin = w.user("boss", {{kOrgA, "admin", {}}});
  // Editor in A, viewer in B: the role of the server's own organisation decides.
  const auto mixed = w.user("mixed", {{kOrgA, "editor", {}}, {kOrgB, "viewer", {}}});
  // Scoped to a2, so a1 is hidden from this user although the editor role is held in the same
  // organisation.
  const auto scoped_editor = w.user("scoped", {{kOrgA, "editor", {{"server", kA2}}}});
  const std::string root = w.server->admin_token();
  auto key_of = [](const char* id) { return std::string("/api/v1/servers/") + id + "/api-key"; };
  struct Case {
    const char* who;
    std::string token;
    const char* server;
    int status;
    std::string body;
  };
  // Visibility is decided before the role: a server the caller cannot see gives 404 even to an
  // editor, and 403 is left for viewers who can see it. The same mixed user gets both outcomes,
  // 200 in A and 403 in B, so the highest role held anywhere does not count.
  const std::vector<Case> cases = {
      {"viewer", viewer, kA1, 403, "Editor role required"},
      {"editor", editor, kA1, 200, R"({"api_key":"key-a1"})"},
      {"editor, empty key", editor, kA2, 200, R"({"api_key":""})"},
      {"organisation admin", org_admin, kA1, 200, R"({"api_key":"key-a1"})"},
      {"global admin", root, kB1, 200, R"({"api_key":"key-b1"})"},
      {"editor of A", mixed, kA1, 200, R"({"api_key":"key-a1"})"},
      {"viewer of B", mixed, kB1, 403, "Editor role required"},
      // Hidden servers stay hidden, whatever the role.
      {"viewer, other organisation", viewer, kB1, 404, "Server not found"},
      {"editor, other organisation", editor, kB1, 404, "Server not found"},
      {"editor outside the scopes", scoped_editor, kA1, 404, "Server not found"},
      {"editor, no such server", editor, kMissing, 404, "Server not found"},
  };
  for (const auto& c : cases) {
    auto reply = w.get(key_of(c.server), c.token);
    EXPECT_EQ(reply.status, c.status) << c.who;
    EXPECT_EQ(reply.body, c.body) << c.who;
  }
}

}  // namespace servers_handlers_test
}  // namespace quorindale::test
