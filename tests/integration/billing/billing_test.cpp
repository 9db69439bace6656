// The billing routes over HTTP on a real database: settings, overhead items, per-server figures and
// the summary, with global administrators, organisation roles and scoped members.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json/parse.hpp>

#include "support/database.hpp"
#include "support/members.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace billing_billing_test {

namespace bj = boost::json;

// Fixed ids let the tests insert rows straight through SQL and compare whole JSON replies
// literally. kMissing is well formed but is never inserted, so it reaches the lookup and gets a
// 404 instead of a malformed-id reply.
constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* kGroupA = "9a000000-0000-4000-8000-00000000000a";
constexpr const char* kA1 = "5a000000-0000-4000-8000-0000000000a1";  // org A, group A
constexpr const char* kA2 = "5a000000-0000-4000-8000-0000000000a2";  // org A, no group
constexpr const char* kB1 = "5b000000-0000-4000-8000-0000000000b1";  // org B, no group
constexpr const char* kMissing = "5f000000-0000-4000-8000-0000000000ff";

// googletest builds a new fixture object for each test, so each one starts its own server. Members
// are initialised in declaration order: url and admin read from server, which therefore has to
// stay first.
struct Billing : ::testing::Test {
  std::unique_ptr<TestServer> server = TestServer::start();
  std::string url = server->database_url();
  std::string admin = server->admin_token();

  // Rows go in from the outside inwards: organisations, then the group that names org A, then the
  // servers that name both.
  void SetUp() override {
    sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'a'), ('" + kOrgB + "', 'b')");
    sql(url, std::string("INSERT INTO server_groups (id, name, color, organization_id) VALUES ('") + kGroupA +
                 "', 'web', '#abc', '" + kOrgA + "')");
    // The billing columns are left out on purpose, so every server starts with whatever the schema
    // gives them. The api_key values are distinct and short because a later check reads one back
    // after a billing update.
    sql(url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id, group_id) VALUES ") + "('" +
                 kA1 + "', 'a1', 'k1', '" + kOrgA + "', '" + kGroupA + "'), ('" + kA2 + "', 'a2', 'k2', '" + kOrgA +
                 "', NULL), ('" + kB1 + "', 'b1', 'k3', '" + kOrgB + "', NULL)");
  }

  // The token decides who is calling. The body defaults to empty for GET and DELETE, and is taken
  // by value so it can be moved into the call.
  HttpReply req(const std::string& method, const std::string& target, const std::string& token,
                std::string body = {}) {
    return call(server->port(), method, target, token, std::move(body));
  }
  // Gives the first value of the result as text, so counts compare as "0" and booleans as "t". An
  // SQL null becomes the text "NULL", which makes a comparison fail readably.
  std::string column(const std::string& statement) { return sql(url, statement).at(0).value_or("NULL"); }
};

TEST_F(Billing, SettingsDefaultUntilAnAdministratorStoresExactlyTheThreeKeys) {
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});
  auto got = req("GET", "/api/v1/settings/billing", viewer);
  ASSERT_EQ(got.status, 200);
  // No settings row exists yet, so these are the built-in defaults. Comparing the raw text also
  // fixes the key order and the 20.0 form of the rate.
  EXPECT_EQ(got.body, R"({"enabled":false,"default_vat_rate":20.0,"currency":"EUR"})");

  // The body is read before the rights: a malformed one gets the reader's answer from anybody.
  EXPECT_EQ(req("PUT", "/api/v1/settings/billing", viewer, R"({"enabled":"yes"})").status, 422);
  // An empty object is a valid body, so this request gets past the reader and is stopped by the
  // rights check.
  auto refused = req("PUT", "/api/v1/settings/billing", viewer, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Global admin required");
  EXPECT_EQ(column("SELECT count(*) FROM app_settings WHERE key = 'billing'"), "0");

  // An unreadable stored value counts as the defaults, and the next update rewrites it whole.
  sql(url, "INSERT INTO app_settings (key, value, updated_at) VALUES ('billing', "
           "'{\"enabled\":true,\"currency\":\"CHF\",\"old\":1}', '2000-01-01T00:00:00Z')");
  // The stored row lacks default_vat_rate, and the readable parts are not merged in: enabled comes
  // back false although true is stored, and the currency is EUR, not CHF.
  EXPECT_EQ(req("GET", "/api/v1/settings/billing", viewer).body, R"({"enabled":false,"default_vat_rate":20.0,"currency":"EUR"})");
  // enabled is left out here, so its false in the reply comes from the defaults that replaced the
  // unreadable row. The currency keeps its spaces and case.
  auto put = req("PUT", "/api/v1/settings/billing", admin, R"({"default_vat_rate":7,"currency":" chf "})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"enabled":false,"default_vat_rate":7.0,"currency":" chf "})");
  // Compared as jsonb: exactly these three keys, the rate as the number 7.
  EXPECT_EQ(column(R"(SELECT value = '{"enabled":false,"currency":" chf ","default_vat_rate":7}'::jsonb )"
                   "FROM app_settings WHERE key = 'billing'"),
            "t");
  // The row was seeded with a date in 2000, so a recent value shows that the update refreshes the
  // timestamp as well as the value.
  EXPECT_EQ(column("SELECT updated_at > now() - interval '1 minute' FROM app_settings WHERE key = 'billing'"), "t");

  // 150 is outside 0-100. The empty currency is sent along with it, yet the reply carries only the
  // rate's message.
  auto bad = req("PUT", "/api/v1/settings/billing", admin, R"({"default_vat_rate":150,"currency":""})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "default_vat_rate must be 0-100");
  EXPECT_EQ(req("GET", "/api/v1/settings/billing", viewer).body, R"({"enabled":false,"default_vat_rate":7.0,"currency":" chf "})");
}

TEST_F(Billing, FirstSettingsUpdateWithAnEmptyBodyStoresTheDefaults) {
  // Unlike the previous test, no row exists beforehand, so this update has to create it.
  auto put = req("PUT", "/api/v1/settings/billing", admin, "{}");
  ASSERT_EQ(put.status, 200);
  // jsonb equality ignores key order and treats 20 and 20.0 as equal, so only the set of keys and
  // their values matter.
  EXPECT_EQ(column(R"(SELECT value = '{"enabled":false,"currency":"EUR","default_vat_rate":20}'::jsonb )"
                   "FROM app_settings WHERE key = 'billing'"),
            "t");
  EXPECT_EQ(column("SELECT updated_at > now() - interval '1 minute' FROM app_settings WHERE key = 'billing'"), "t");
}

TEST_F(Billing, OverheadItemsAreListedLargestFirstAndChangedOnlyByGlobalAdministrators) {
  // Despite the user name, this member is an administrator of organisation A. That is enough to
  // read overhead items but not to change them.
  auto member = add_member(*server, "editor", {{kOrgA, "admin", {}}});
  EXPECT_EQ(req("GET", "/api/v1/billing/overhead", member).body, "[]");
  EXPECT_EQ(req("POST", "/api/v1/billing/overhead", member, R"({"name":"x","amount_ttc":1})").status, 403);
  // Without amount_ttc the body cannot be read, and that answer comes before the 403 the same
  // member gets for a complete body.
  EXPECT_EQ(req("POST", "/api/v1/billing/overhead", member, R"({"name":"x"})").status, 422);

  auto first = req("POST", "/api/v1/billing/overhead", admin, R"({"name":"  rent ","amount_ttc":5})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto first_doc = bj::parse(first.body).as_object();
  EXPECT_EQ(first_doc.at("name").as_string(), "rent");
  EXPECT_TRUE(first_doc.at("notes").is_null());
  // Both timestamps are equal on creation, which gives the later update check a baseline.
  EXPECT_EQ(first_doc.at("created_at"), first_doc.at("updated_at"));
  const std::string id(first_doc.at("id").as_string());
  ASSERT_EQ(req("POST", "/api/v1/billing/overhead", admin, R"({"name":"power","amount_ttc":120,"notes":" dc "})").status, 200);
  // The amount equals that of rent, to set up a tie in the list order, and notes made only of
  // spaces are stored as null.
  ASSERT_EQ(req("POST", "/api/v1/billing/overhead", admin, R"({"name":"free","amount_ttc":5,"notes":"  "})").status, 200);

  // The first body breaks both rules and expects the name's message, which fixes the order of the
  // checks. The second sits just below the lower bound of zero.
  struct Refusal {
    const char* body;
    const char* text;
  } refusals[] = {
      {R"({"name":" ","amount_ttc":-1})", "name cannot be empty"},
      {R"({"name":"n","amount_ttc":-0.01})", "amount_ttc must be >= 0"},
  };
  for (const auto& r : refusals) {
    auto reply = req("POST", "/api/v1/billing/overhead", admin, r.body);
    EXPECT_EQ(reply.status, 400) << r.body;
    EXPECT_EQ(reply.body, r.text) << r.body;
  }

  // power (120) leads. rent and free tie at 5 and keep the order they were created in, which is
  // not alphabetical.
  auto list = bj::parse(req("GET", "/api/v1/billing/overhead", member).body).as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("name").as_string(), "power");
  EXPECT_EQ(list[0].at("notes").as_string(), "dc");
  EXPECT_EQ(list[1].at("name").as_string(), "rent");
  EXPECT_EQ(list[2].at("name").as_string(), "free");
  EXPECT_TRUE(list[2].at("notes").is_null());

  const std::string item = "/api/v1/billing/overhead/" + id;
  // An update with no fields keeps the name and created_at but still moves updated_at.
  auto unchanged = req("PUT", item, admin, "{}");
  ASSERT_EQ(unchanged.status, 200);
  auto unchanged_doc = bj::parse(unchanged.body).as_object();
  EXPECT_EQ(unchanged_doc.at("name").as_string(), "rent");
  EXPECT_NE(unchanged_doc.at("updated_at"), first_doc.at("updated_at"));
  EXPECT_EQ(unchanged_doc.at("created_at"), first_doc.at("created_at"));
  auto noted = req("PUT", item, admin, R"({"amount_ttc":7,"notes":"lease"})");
  EXPECT_EQ(bj::parse(noted.body).at("notes").as_string(), "lease");
  // A null note counts as not given, so "lease" stays; the empty string in the next request is
  // what clears it.
  EXPECT_EQ(bj::parse(req("PUT", item, admin, R"({"notes":null})").body).at("notes").as_string(), "lease");
  EXPECT_TRUE(bj::parse(req("PUT", item, admin, R"({"notes":""})").body).at("notes").is_null());
  // Inside the raw string the backslash reaches the JSON parser, which decodes it to a tab;
  // trimming then leaves an empty name.
  EXPECT_EQ(req("PUT", item, admin, R"({"name":"\t"})").body, "name cannot be empty");
  EXPECT_EQ(req("PUT", item, member, "{}").status, 403);
  // The name is invalid too, but the 404 wins: the item is looked up before its new name is
  // judged.
  auto missing = req("PUT", std::string("/api/v1/billing/overhead/") + kMissing, admin, R"({"name":""})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Overhead item not found");
  // The 7 comes from the update that set the note. The refused requests and those that left out
  // the amount did not disturb it or the name.
  EXPECT_EQ(column("SELECT amount_ttc || ' ' || name FROM billing_overhead WHERE id = '" + id + "'"), "7 rent");

  // A name longer than its column is refused before the statement, naming the field and its limit.
  auto long_name = req("POST", "/api/v1/billing/overhead", admin, R"({"name":")" + std::string(300, 'n') + R"(","amount_ttc":1})");
  EXPECT_EQ(long_name.status, 400);
  // Only the start of the message is compared, so the column limit can change as long as it stays
  // below 300.
  EXPECT_TRUE(long_name.body.starts_with("`name` must be at most ")) << long_name.body;

  EXPECT_EQ(req("DELETE", item, member, "").status, 403);
  EXPECT_EQ(req("DELETE", item, admin, "").status, 204);
  auto again = req("DELETE", item, admin, "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Overhead item not found");
  // An id that does not parse gets 400, whereas a well-formed id with no row gets 404.
  EXPECT_EQ(req("DELETE", "/api/v1/billing/overhead/nope", admin, "").status, 400);
}

TEST_F(Billing, ServerFiguresFollowAccessAndTheOrganisationAdminRole) {
  const std::string a1 = std::string("/api/v1/servers/") + kA1 + "/billing";
  const std::string a2 = std::string("/api/v1/servers/") + kA2 + "/billing";
  // An empty scope list covers the whole organisation. The editor reaches a1 through its group,
  // org_admin is limited to a1 alone, and the outsider is an administrator, but of organisation B.
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});
  auto editor = add_member(*server, "editor", {{kOrgA, "editor", {{"server_group", kGroupA}}}});
  auto org_admin = add_member(*server, "orgadmin", {{kOrgA, "admin", {{"server", kA1}}}});
  auto outsider = add_member(*server, "outsider", {{kOrgB, "admin", {}}});

  auto fresh = req("GET", a1, viewer);
  ASSERT_EQ(fresh.status, 200);
  // The fixture set no figures, so the amounts are null rather than zero, and vat_applicable is
  // true by default.
  EXPECT_EQ(fresh.body, std::string(R"({"server_id":")") + kA1 +
                            R"(","cost_server_ttc":null,"cost_maintenance_ttc":null,"cost_extra_ttc":null,)"
                            R"("revenue_ttc":null,"notes":null,"vat_applicable":true})");
  EXPECT_EQ(req("GET", a1, editor).status, 200);
  // A server the caller may not see gets the same text as one that does not exist, so the reply
  // does not reveal it.
  EXPECT_EQ(req("GET", a1, outsider).body, "Server not found");
  EXPECT_EQ(req("GET", a2, org_admin).status, 404);  // scoped to a1 only
  EXPECT_EQ(req("GET", std::string("/api/v1/servers/") + kMissing + "/billing", admin).status, 404);

  // Viewer and editor can see a1 and are refused for their role. For a2 below, org_admin has the
  // role but no access, so the answer is 404.
  EXPECT_EQ(req("PUT", a1, viewer, "{}").body, "Admin role required");
  EXPECT_EQ(req("PUT", a1, editor, "{}").status, 403);
  EXPECT_EQ(req("PUT", a2, org_admin, "{}").status, 404);
  // The numeric note makes the body unreadable, and that is reported even to a caller who cannot
  // see the server.
  EXPECT_EQ(req("PUT", a1, outsider, R"({"notes":1})").status, 422);

  // The extra cost may be negative, here -50, unlike an overhead amount. The note keeps its spaces
  // and the unknown key is ignored.
  auto set = req("PUT", a1, org_admin,
                 R"({"cost_server_ttc":30,"cost_extra_ttc":-50,"revenue_ttc":1200.5,"notes":" n ","vat_applicable":false,"other":1})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, std::string(R"({"server_id":")") + kA1 +
                          R"(","cost_server_ttc":30.0,"cost_maintenance_ttc":null,"cost_extra_ttc":-50.0,)"
                          R"("revenue_ttc":1200.5,"notes":" n ","vat_applicable":false})");
  // Every update replaces the amounts and the note; the flag stays unless given.
  auto cleared = req("PUT", a1, admin, R"({"vat_applicable":null,"revenue_ttc":9})");
  // The amounts and note missing from the request fall to null, while the null flag counts as not
  // given and keeps the false set before.
  EXPECT_EQ(cleared.body, std::string(R"({"server_id":")") + kA1 +
                              R"(","cost_server_ttc":null,"cost_maintenance_ttc":null,"cost_extra_ttc":null,)"
                              R"("revenue_ttc":9.0,"notes":null,"vat_applicable":false})");
  // The billing update shares its row with the server's identity, so this checks that hostname and
  // key are untouched.
  EXPECT_EQ(column(std::string("SELECT hostname || api_key FROM servers WHERE id = '") + kA1 + "'"), "a1k1");
}

TEST_F(Billing, SummaryCoversTheServersEachCallerMaySee) {
  sql(url, std::string("UPDATE servers SET billing_cost_server_ttc = 40, billing_revenue_ttc = 100 WHERE id = '") +
               kA1 + "'");
  sql(url, std::string("UPDATE servers SET billing_cost_maintenance_ttc = 80, billing_revenue_ttc = 50 WHERE id = '") +
               kB1 + "'");
  sql(url, "INSERT INTO billing_overhead (id, name, amount_ttc, created_at, updated_at) VALUES "
           "(gen_random_uuid(), 'rent', 30, now(), now())");
  // The three members cover a scope of one server without figures, a whole organisation, and no
  // membership at all.
  auto scoped = add_member(*server, "scoped", {{kOrgA, "viewer", {{"server", kA2}}}});
  auto org_a = add_member(*server, "orga", {{kOrgA, "viewer", {}}});
  auto nobody = add_member(*server, "nobody", {});

  // Global administrator: a1 (40 / 100), a2 (nothing), b1 (80 / 50); overhead 30.
  auto all_reply = req("GET", "/api/v1/billing/summary", admin);
  ASSERT_EQ(all_reply.status, 200) << all_reply.body;
  // Null amounts count as zero: cost 40 + 80 = 120, revenue 100 + 50 = 150, margin 30, and 30 /
  // 150 = 20 percent. Overhead is not part of server_totals.
  EXPECT_NE(all_reply.body.find(R"("server_totals":{"cost_server_ttc":40.0,"cost_maintenance_ttc":80.0,)"
                                R"("cost_extra_ttc":0.0,"cost_total_ttc":120.0,"revenue_ttc":150.0,"margin_ttc":30.0,)"
                                R"("margin_percent":20.0})"),
            std::string::npos)
      << all_reply.body;
  auto all = bj::parse(all_reply.body).as_object();
  // as_double throws unless the JSON number was parsed as a floating-point value, so these checks
  // also require amounts to be written as 20.0, not 20. Counts, read with as_int64, must be plain
  // integers.
  EXPECT_EQ(all.at("vat_rate").as_double(), 20.0);
  EXPECT_EQ(all.at("currency").as_string(), "EUR");
  EXPECT_EQ(all.at("server_count").as_int64(), 3);
  // a2 has no figures, so it is counted as a server but not as configured.
  EXPECT_EQ(all.at("configured_count").as_int64(), 2);
  EXPECT_EQ(all.at("overhead_total_ttc").as_double(), 30.0);
  // totals adds the overhead: 120 + 30 = 150 against revenue of 150. The margin percent is 0 and
  // not null, because there is revenue to divide by.
  EXPECT_EQ(all.at("totals").at("cost_total_ttc").as_double(), 150.0);
  EXPECT_EQ(all.at("totals").at("margin_ttc").as_double(), 0.0);
  EXPECT_EQ(all.at("totals").at("margin_percent").as_double(), 0.0);
  auto groups = all.at("by_group").as_array();
  ASSERT_EQ(groups.size(), 2u);
  // Servers without a group share one entry, even across organisations. It stands before web,
  // whose cost is 40.
  EXPECT_TRUE(groups[0].at("group_id").is_null());  // a2 and b1: cost 80
  EXPECT_EQ(groups[0].at("server_count").as_int64(), 2);
  EXPECT_EQ(groups[1].at("group_name").as_string(), "web");
  EXPECT_EQ(groups[1].at("group_color").as_string(), "#abc");
  // Group figures leave out overhead: (100 - 40) / 100 = 60 percent.
  EXPECT_EQ(groups[1].at("totals").at("margin_percent").as_double(), 60.0);
  auto rows = all.at("servers").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("hostname").as_string(), "a1");
  EXPECT_EQ(rows[0].at("group_name").as_string(), "web");
  EXPECT_EQ(rows[1].at("cost_total_ttc").as_double(), 0.0);
  // With no revenue there is nothing to divide by, so the percentage is null. For b1 below it is
  // (50 - 80) / 50 = -60.
  EXPECT_TRUE(rows[1].at("margin_percent").is_null());
  EXPECT_EQ(rows[2].at("margin_percent").as_double(), -60.0);
  EXPECT_EQ(all.at("overhead").as_array().size(), 1u);

  // Organisation A's viewer: a1 and a2 only, and the whole overhead.
  auto a = bj::parse(req("GET", "/api/v1/billing/summary", org_a).body).as_object();
  EXPECT_EQ(a.at("server_count").as_int64(), 2);
  EXPECT_EQ(a.at("server_totals").at("cost_total_ttc").as_double(), 40.0);
  // Overhead is not shared out between organisations: 40 + 30 = 70, and 100 - 70 leaves a margin
  // of 30, or 30 percent of revenue.
  EXPECT_EQ(a.at("totals").at("cost_total_ttc").as_double(), 70.0);
  EXPECT_EQ(a.at("totals").at("margin_ttc").as_double(), 30.0);
  EXPECT_EQ(a.at("totals").at("margin_percent").as_double(), 30.0);

  // Scoped to a2, which has no figures.
  auto s = bj::parse(req("GET", "/api/v1/billing/summary", scoped).body).as_object();
  EXPECT_EQ(s.at("server_count").as_int64(), 1);
  EXPECT_EQ(s.at("configured_count").as_int64(), 0);
  EXPECT_EQ(s.at("servers").at(0).at("server_id").as_string(), kA2);
  // The server adds neither cost nor revenue, so the margin is just the overhead, taken off zero.
  EXPECT_EQ(s.at("totals").at("margin_ttc").as_double(), -30.0);

  // A user without memberships still gets a normal reply: no servers or groups, but the overhead
  // item and its 30 in the totals.
  auto none = bj::parse(req("GET", "/api/v1/billing/summary", nobody).body).as_object();
  EXPECT_TRUE(none.at("servers").as_array().empty());
  EXPECT_TRUE(none.at("by_group").as_array().empty());
  EXPECT_EQ(none.at("totals").at("cost_total_ttc").as_double(), 30.0);
  EXPECT_TRUE(none.at("totals").at("margin_percent").is_null());
  EXPECT_EQ(none.at("overhead").as_array().size(), 1u);
}

}  // namespace billing_billing_test
}  // namespace quorindale::test
