// The CrowdSec server records over HTTP: creation with its defaults and checks, the list, field by
// field updates, deletion with the local copies, and the connection test against the fake local API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "routes_world.hpp"

namespace quorindale::test::crowdsec_routes {
namespace crowdsec_routes_servers_test {

namespace bj = boost::json;

// The body is parsed only to check the times; the comparison works on the raw text, cut just
// before created_at. The result therefore has no closing brace, and the expected literals end
// without one. A member that came after created_at would be cut off too and go unchecked, so this
// relies on the times closing the object. Should created_at be absent, at() throws before the cut
// is made.
std::string without_times(std::string body) {
  // The two times are the moment of the call; everything else is compared exactly.
  auto v = bj::parse(body).as_object();
  EXPECT_TRUE(v.at("created_at").is_string());
  EXPECT_TRUE(v.at("updated_at").is_string());
  auto cut = body.find(R"(,"created_at")");
  return body.substr(0, cut);
}

// The request sends enabled as false and an empty password, yet the record comes back enabled and
// the password column still holds an encrypted value. A create therefore ignores enabled, and an
// empty password is encrypted like any other.
TEST(CrowdSecServerRecords, CreateStoresDefaultsAndOnlyTheEncryptedPassword) {
  World w;
  auto reply = w.admin_call("POST", "/api/v1/crowdsec/servers",
                            R"({"name":"main","lapi_url":"http://lapi:8080","machine_id":"m","machine_password":"",)"
                            R"("enabled":false,"ssh_host":null})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto id = std::string(bj::parse(reply.body).at("id").as_string());
  EXPECT_EQ(without_times(reply.body),
            R"({"id":")" + id + R"(","name":"main","lapi_url":"http://lapi:8080","machine_id":"m","verify_tls":true,)"
                R"("ssh_host":null,"ssh_port":22,"ssh_username":null,"enabled":true,"cscli_mode":"local",)"
                R"("cscli_path":"/usr/bin/cscli")");
  // The LIKE result is read as text, so a true boolean arrives as "t".
  EXPECT_EQ(w.column("SELECT machine_password LIKE 'enc:v1:%' FROM crowdsec_servers"), "t");
  // The search covers the whole list body, so neither a member name nor a value may contain the
  // word.
  EXPECT_EQ(w.admin_call("GET", "/api/v1/crowdsec/servers").body.find("password"), std::string::npos);

  // What decides where a command runs is checked on create and update alike.
  for (const std::string extra : {R"("ssh_port":0)", R"("ssh_port":65536)", R"("cscli_path":"cscli")",
                                  R"("cscli_path":"/usr/bin/cscli; rm -rf /")", R"("cscli_path":"/opt/$(id)/cscli")",
                                  R"("cscli_path":"/opt/a b/cscli")", R"("cscli_path":"")"}) {
    // The bad member is appended to the same create request each time, so the cases differ only in
    // that one setting.
    auto refused = w.admin_call("POST", "/api/v1/crowdsec/servers",
                                R"({"name":"x","lapi_url":"u","machine_id":"m","machine_password":"p",)" + extra + "}");
    EXPECT_EQ(refused.status, 400) << extra << ": " << refused.body;
    // The same member alone is sent as an update of the record created above, which shows that the
    // check does not depend on the rest of the request.
    EXPECT_EQ(w.admin_call("PUT", "/api/v1/crowdsec/servers/" + id, "{" + extra + "}").status, 400) << extra;
  }
  // Seven bad values on two routes make fourteen refused calls, and none may leave a trace: there
  // is still one row with its defaults. min() just reads the value of that single row beside the
  // count.
  EXPECT_EQ(w.column("SELECT count(*) || ' ' || min(ssh_port) || ' ' || min(cscli_path) FROM crowdsec_servers"),
            "1 22 /usr/bin/cscli");
  // 65535 is the highest port accepted, next to the refused 65536. The path shows that digits, a
  // dot and a hyphen in a directory name pass the check that stops blanks, semicolons and "$(".
  auto ok = w.admin_call("PUT", "/api/v1/crowdsec/servers/" + id, R"({"ssh_port":65535,"cscli_path":"/opt/cs-1.6/cscli"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// "beta" is added before "alpha", so a list in order of creation would fail here.
TEST(CrowdSecServerRecords, ListIsOrderedByNameAndKeepsDisabledRecords) {
  World w;
  auto b = w.add_crowdsec("beta");
  w.add_crowdsec("alpha");
  // Disabling takes an update, since a create answers enabled true even when false is sent.
  ASSERT_EQ(w.admin_call("PUT", "/api/v1/crowdsec/servers/" + b, R"({"enabled":false})").status, 200);
  auto list = bj::parse(w.admin_call("GET", "/api/v1/crowdsec/servers").body).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name").as_string(), "alpha");
  EXPECT_EQ(list[1].at("name").as_string(), "beta");
  EXPECT_FALSE(list[1].at("enabled").as_bool());
}

// The steps run on one record and build on each other: the last accepted update depends on the
// address stored by the one before it.
TEST(CrowdSecServerRecords, UpdateChangesOnlyWhatIsGivenAndGuardsTheStoredPassword) {
  World w;
  auto id = w.add_crowdsec("main", R"("ssh_host":"cs.example","ssh_username":"ops")");
  const std::string path = "/api/v1/crowdsec/servers/" + id;
  // Both values are read before the first update, as the later checks compare the row with them.
  auto stored_password = w.column("SELECT machine_password FROM crowdsec_servers");
  auto before = w.column("SELECT updated_at FROM crowdsec_servers");

  // Nulls and an empty password change nothing; updated_at always moves.
  auto same = w.admin_call("PUT", path, R"({"ssh_host":null,"ssh_username":null,"machine_password":""})");
  ASSERT_EQ(same.status, 200) << same.body;
  // A null means "not given" here, so sending null does not clear an SSH host that is already set.
  EXPECT_EQ(bj::parse(same.body).at("ssh_host").as_string(), "cs.example");
  EXPECT_EQ(w.column("SELECT machine_password FROM crowdsec_servers"), stored_password);
  // The database compares the times itself, with the earlier one put back into the query as text.
  // The test is strict, so an unchanged time fails.
  EXPECT_EQ(w.column("SELECT updated_at > '" + before + "' FROM crowdsec_servers"), "t");

  // A new address must come with the password: the stored one would go to the new address.
  auto refused = w.admin_call("PUT", path, R"({"lapi_url":"http://elsewhere:8080"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "machine_password is required when lapi_url changes");
  auto moved = w.admin_call("PUT", path, R"({"lapi_url":"http://elsewhere:8080","machine_password":"new"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Three facts are joined into one text: the new address, that the encrypted value differs from
  // the old one, and that it still has the encrypted form. Joining turns a boolean into "true",
  // not the "t" of a plain boolean column.
  EXPECT_EQ(w.column("SELECT lapi_url || ' ' || (machine_password <> '" + stored_password +
                     "') || ' ' || (machine_password LIKE 'enc:v1:%') FROM crowdsec_servers"),
            "http://elsewhere:8080 true true");
  // No password is needed although lapi_url is present, because it equals the address stored by
  // the step above. The guard looks at a change of value, not at the presence of the member.
  EXPECT_EQ(w.admin_call("PUT", path, R"({"name":"renamed","lapi_url":"http://elsewhere:8080"})").status, 200);

  auto missing = w.admin_call("PUT", std::string("/api/v1/crowdsec/servers/") + kMissing, R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "CrowdSec server not found");
  // A port of the wrong JSON type gives 422, while a number out of range gives 400, as in the
  // create test.
  EXPECT_EQ(w.admin_call("PUT", path, R"({"ssh_port":"22"})").status, 422);
}

// Both servers get the same rows in four tables, so only server_id tells whose they are and a
// delete by any other key would show.
TEST(CrowdSecServerRecords, DeleteTakesTheLocalCopiesAndRefusesUnknownIds) {
  World w;
  auto id = w.add_crowdsec("main");
  auto other = w.add_crowdsec("other");
  for (const auto& cs : {id, other}) {
    // lapi_id 1 is used for both servers: such ids are unique within one server at most, never
    // across servers.
    w.exec("INSERT INTO crowdsec_decisions (id, server_id, lapi_id, simulated, fetched_at) VALUES (gen_random_uuid(), '" +
           cs + "', 1, false, now())");
    w.exec("INSERT INTO crowdsec_alerts (id, server_id, lapi_id, fetched_at) VALUES (gen_random_uuid(), '" + cs +
           "', 1, now())");
    w.exec("INSERT INTO crowdsec_machines (server_id, machine_id, is_validated, fetched_at) VALUES ('" + cs +
           "', 'm1', true, now())");
    w.exec("INSERT INTO crowdsec_bouncers (id, server_id, name, revoked, fetched_at) VALUES (gen_random_uuid(), '" + cs +
           "', 'b1', false, now())");
  }
  EXPECT_EQ(w.admin_call("DELETE", "/api/v1/crowdsec/servers/" + id).status, 204);
  for (const std::string table : {"crowdsec_decisions", "crowdsec_alerts", "crowdsec_machines", "crowdsec_bouncers"}) {
    // string_agg lists the owner of every remaining row. The result must be exactly the other
    // server's id: a leftover row would add a second id, and a delete that reached too far would
    // remove the expected one.
    EXPECT_EQ(w.column("SELECT string_agg(server_id::text, ',') FROM " + table), other) << table;
  }
  // Repeating the call shows that the first one removed the record itself, since an id that no
  // longer exists gives 404 and not another 204.
  auto again = w.admin_call("DELETE", "/api/v1/crowdsec/servers/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "CrowdSec server not found");
}

TEST(CrowdSecServerRecords, ConnectionTestLogsInWithTheRecordsOwnCredentials) {
  World w;
  auto id = w.add_crowdsec("main", R"("machine_id":"watcher")");
  // The record is disabled first, so the test also shows that a connection can be tried while the
  // server is switched off.
  ASSERT_EQ(w.admin_call("PUT", "/api/v1/crowdsec/servers/" + id, R"({"enabled":false})").status, 200);
  const std::string test = "/api/v1/crowdsec/servers/" + id + "/test";

  // The fake API has to accept logins before the first call, which expects success.
  w.accept_logins();
  EXPECT_EQ(w.admin_call("POST", test).body, R"({"success":true,"error":null})");
  // The last request received is the login itself, so nothing further is asked of the API after
  // it.
  auto login = w.lapi.requests().back();
  EXPECT_EQ(login.target, "/v1/watchers/login");
  auto sent = bj::parse(login.body);
  EXPECT_EQ(sent.at("machine_id").as_string(), "watcher");
  // The password reaches the API in plain form, although the table keeps it encrypted.
  EXPECT_EQ(sent.at("password").as_string(), "pw");

  // This replaces the login answer set above. The route reports a refused login in its JSON body,
  // building the error from the status, its reason phrase and the text of the reply.
  w.lapi.on("POST", "/v1/watchers/login", FakeReply::text("bad credentials", 401));
  EXPECT_EQ(w.admin_call("POST", test).body,
            R"({"success":false,"error":"LAPI returned 401 Unauthorized: bad credentials"})");

  // This record points at port 1 of the local host instead of the fake API, so the failure comes
  // from the connection and not from an HTTP answer.
  auto dead = w.add_crowdsec("dead", R"("lapi_url":"http://127.0.0.1:1")");
  auto unreachable = bj::parse(w.admin_call("POST", "/api/v1/crowdsec/servers/" + dead + "/test").body);
  EXPECT_FALSE(unreachable.at("success").as_bool());
  // Only the start of the error is compared, as the rest depends on the failed connection. rfind
  // with position 0 is a "starts with" test.
  EXPECT_EQ(std::string(unreachable.at("error").as_string()).rfind("HTTP error: ", 0), 0u);

  // An unknown record is an error of the call itself and gives 404, unlike a failed login, which
  // is a regular answer with success false.
  auto missing = w.admin_call("POST", std::string("/api/v1/crowdsec/servers/") + kMissing + "/test");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "CrowdSec server not found");
}

}  // namespace crowdsec_routes_servers_test
}  // namespace quorindale::test::crowdsec_routes
