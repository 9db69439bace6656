// The Cloudflare routes over HTTP on a real database, against a loopback stand-in for API v4 and
// its GraphQL endpoint: the sync with its rows and links (zones and DNS records beyond 100), the
// zone list and details, the manual links, the switches, the analytics and who may do what.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "state/endpoints.hpp"
#include "cloudflare/handlers.hpp"
#include "cloudflare/records.hpp"
#include "support/database.hpp"
#include "support/fake_http_server.hpp"
#include "support/members.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace cloudflare_cloudflare_test {

namespace bj = boost::json;

// Runs a real test server whose Cloudflare base URL points at a local fake, so a test scripts the
// upstream answers with cf.on, calls the server's own routes, then checks the reply, the database
// rows and the requests the fake recorded. The helpers at the top build upstream JSON and cut it
// into pages; the fixture owns the fake, the server and three servers in two organisations.
// Upstream handlers must be in place before the route that needs them is called, and registering
// the same method and path again replaces the earlier answer.
constexpr const char* kToken = "cf-token-0123456789";
constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* kWeb1 = "5a000000-0000-4000-8000-0000000000a1";   // org A, addresses ["10.0.0.1"]
constexpr const char* kWeb2 = "5a000000-0000-4000-8000-0000000000a2";   // org A, ssh_host 10.0.0.2, no addresses
constexpr const char* kMixed = "5b000000-0000-4000-8000-0000000000b1";  // org B, ["10.0.0.3", 5], ssh_host 10.0.0.3
constexpr const char* kMissing = "5f000000-0000-4000-8000-0000000000ff";

// The zone's name is its id plus ".test", so expected names follow from ids. development_mode is a
// number here but a boolean in the database: the sync test expects 3 to be stored as true and
// negative values as false.
std::string zone_json(const std::string& id, int development_mode = 0) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(.test","status":"active","paused":false,"development_mode":)" +
         std::to_string(development_mode) + R"(,"plan":{"name":"Free Website"}})";
}

// The values are pasted in without JSON escaping, so they must not contain quotes or backslashes.
// The id is derived from the name, so records sharing a name also share an id.
std::string record(const std::string& type, const std::string& name, const std::string& content) {
  return R"({"id":"r-)" + name + R"(","type":")" + type + R"(","name":")" + name + R"(","content":")" + content + R"("})";
}

// total_pages tells the reader how many pages to fetch. An empty list still gives a valid
// successful page.
std::string list_page(const std::vector<std::string>& items, unsigned page, unsigned total_pages) {
  std::string joined;
  for (const auto& i : items) joined += (joined.empty() ? "" : ",") + i;
  return R"({"success":true,"errors":[],"result":[)" + joined + R"(],"result_info":{"page":)" + std::to_string(page) +
         R"(,"total_pages":)" + std::to_string(total_pages) + "}}";
}

// Page `page` of a listing split into pages of `per_page`.
std::string page_of(const std::vector<std::string>& all, const RecordedRequest& r, std::size_t per_page) {
  // "page=" also occurs inside "per_page=", so the search starts after that key. In
  // "per_page=50&page=3" it starts at 9 and finds the match at 12, and the number begins at 17.
  // With "per_page=100" alone nothing is found and page 1 is served.
  auto at = r.query.find("page=", r.query.find("per_page=") + 9);
  const std::size_t page = at == std::string::npos ? 1 : std::stoul(r.query.substr(at + 5));
  std::vector<std::string> items;
  // With 120 items and 50 per page, page 3 holds indexes 100 to 119, and the total is (120 + 49) /
  // 50 = 3. A page beyond the end comes back empty.
  for (std::size_t i = (page - 1) * per_page; i < all.size() && i < page * per_page; ++i) items.push_back(all[i]);
  return list_page(items, static_cast<unsigned>(page), static_cast<unsigned>((all.size() + per_page - 1) / per_page));
}

// `count` filler records with a CNAME to every server address, then the given ones.
std::vector<std::string> records_after_filler(std::size_t count, std::vector<std::string> tail) {
  // The result holds count + 2 + tail.size() records, in that order. Callers pick count so that a
  // tail record falls just inside or just outside the first 100.
  std::vector<std::string> all;
  for (std::size_t i = 0; i < count; ++i) all.push_back(record("TXT", "t" + std::to_string(i) + ".z.test", "v=x"));
  all.push_back(record("CNAME", "alias.z.test", "10.0.0.2"));
  all.push_back(record("a", "lower.z.test", "10.0.0.2"));
  for (auto& t : tail) all.push_back(std::move(t));
  return all;
}

// The plain test config plus a Cloudflare section holding the token that the sync test looks for
// in the Authorization header and in the log.
config::Config cloudflare_config() {
  auto config = test_config();
  config.cloudflare = config::CloudflareConfig{kToken};
  return config;
}

// The member order matters: start() reads cf.base_url() while server is being initialised, and url
// and admin are taken from server. Destruction runs in reverse, so the server goes away before the
// fake it talks to.
struct Cloudflare : ::testing::Test {
  FakeHttpServer cf;
  std::unique_ptr<TestServer> server = start(cloudflare_config());
  std::string url = server->database_url();
  std::string admin = server->admin_token();

  // Also called by a test that needs a second server with a different config. That server points
  // at the same fake, so any request it sent upstream would be recorded there too.
  std::unique_ptr<TestServer> start(config::Config config) {
    TestServerOptions options;
    options.adjust_state = [base = cf.base_url()](AppState& st) {
      auto endpoints = std::make_shared<OutsideEndpoints>();
      endpoints->cloudflare_api = base + "/client/v4";
      st.endpoints = endpoints;
    };
    return TestServer::start(std::move(config), options);
  }

  // The three servers cover the ways an address can be found: web1 by its address list, web2 only
  // by ssh_host, and mixed by ssh_host because its list contains a number. The first two belong to
  // org A, the third to org B.
  void SetUp() override {
    sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'a'), ('" + kOrgB + "', 'b')");
    sql(url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id, ip_addresses, ssh_host) VALUES ") +
                 "('" + kWeb1 + "', 'web1', 'k1', '" + kOrgA + "', '[\"10.0.0.1\"]', NULL), " + "('" + kWeb2 +
                 "', 'web2', 'k2', '" + kOrgA + "', NULL, '10.0.0.2'), " + "('" + kMixed + "', 'mixed', 'k3', '" +
                 kOrgB + "', '[\"10.0.0.3\", 5]', '10.0.0.3')");
  }

  // An empty token means the admin's, so a request without credentials has to go through call()
  // directly.
  HttpReply req(const std::string& method, const std::string& target, const std::string& token = {},
                std::string body = {}) {
    return call(server->port(), method, target, token.empty() ? admin : token, std::move(body));
  }
  // Returns the first value of the result as text, with SQL null as "NULL"; at(0) throws if there
  // is no row. A boolean selected on its own reads "t" or "f", but one joined with || reads "true"
  // or "false", which is why the expectations below differ.
  std::string column(const std::string& statement) { return sql(url, statement).at(0).value_or("NULL"); }
  // The plan "Pro" and the fixed timestamps differ from what a sync would write, so a test can
  // tell a stored row from a rewritten one. The zone_id column holds the upstream id; the row has
  // its own random id.
  void stored_zone(const std::string& zone_id, const std::string& name) {
    sql(url, "INSERT INTO cloudflare_zones (id, zone_id, name, status, paused, development_mode, plan, created_at, "
             "updated_at) VALUES (gen_random_uuid(), '" + zone_id + "', '" + name +
                 "', 'active', false, false, 'Pro', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  // The link refers to the upstream zone id, and tests store links for zones that have no row, so
  // the table has to accept that.
  void stored_link(const std::string& zone_id, const std::string& server_id) {
    sql(url, "INSERT INTO cloudflare_zone_servers (id, zone_id, server_id, created_at) VALUES (gen_random_uuid(), '" +
                 zone_id + "', '" + server_id + "', '2026-01-01T00:00:00Z')");
  }
  // The handler runs long after this call returns, so it keeps its own copy of the records. It
  // serves 100 per page whatever per_page the request names.
  void dns(const std::string& zone_id, std::vector<std::string> all) {
    cf.on("GET", "/client/v4/zones/" + zone_id + "/dns_records",
          [all](const RecordedRequest& r) { return FakeReply::json(page_of(all, r, 100)); });
  }
};

TEST_F(Cloudflare, SyncStoresEveryZoneAndLinksNewOnesToTheServersTheirRecordsName) {
  // 120 zones over three pages; z0's only server address sits at the end of its one page of records
  // that is read (the first 100), z3's just after it.
  std::vector<std::string> zones;
  // Only z0 gets a positive development_mode (3); the others get -1 to -119. Exactly one zone must
  // therefore end up with the flag set.
  for (int i = 0; i < 120; ++i) zones.push_back(zone_json("z" + std::to_string(i), i == 0 ? 3 : -i));
  cf.on("GET", "/client/v4/zones", [zones](const RecordedRequest& r) { return FakeReply::json(page_of(zones, r, 50)); });
  // These MX records hold web1's address, yet none of the 116 zones may be linked: the record type
  // decides, not the content alone.
  for (int i = 4; i < 120; ++i) dns("z" + std::to_string(i), {record("MX", "z.test", "10.0.0.1")});
  // 97 fillers, two non-matching records and this one make 100, so the address is the last record
  // read.
  dns("z0", records_after_filler(97, {record("A", "www.z0.test", "10.0.0.1")}));
  // One more filler makes this the 101st record, so z3 must stay without a link.
  dns("z3", records_after_filler(98, {record("A", "www.z3.test", "10.0.0.1")}));
  // A failed DNS read for one zone is counted in dns_errors and logged, while the zone itself is
  // still stored and the sync answers 200.
  cf.on("GET", "/client/v4/zones/z1/dns_records",
        FakeReply::json(R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})", 403));
  // web2 through its ssh_host, mixed only through its ssh_host (its address list holds a number).
  dns("z2", {record("AAAA", "v6.z2.test", "10.0.0.2"), record("A", "b.z2.test", "10.0.0.3"),
             record("A", "c.z2.test", "10.0.0.3")});
  // Upstream does not list this zone, so the sync must delete its row. Its link is expected to
  // survive, as "gone>web1" below shows.
  stored_zone("gone", "gone.test");
  stored_link("gone", kWeb1);
  // The capture must exist before the sync, or the warning about z1 would be missed.
  ScopedLogCapture log(cloudflare::kCloudflareApiLogTarget);

  auto first = req("POST", "/api/v1/cloudflare/sync");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"total":120,"created":120,"updated":0,"auto_linked":3,"dns_errors":1})");
  EXPECT_EQ(column("SELECT count(*) FROM cloudflare_zones"), "120");
  EXPECT_EQ(column("SELECT string_agg(zone_id || '>' || s.hostname, ',' ORDER BY zone_id, s.hostname) "
                   "FROM cloudflare_zone_servers l JOIN servers s ON s.id = l.server_id"),
            "gone>web1,z0>web1,z2>mixed,z2>web2");
  EXPECT_EQ(column("SELECT name || ' ' || status || ' ' || plan || ' ' || development_mode || ' ' || paused "
                   "FROM cloudflare_zones WHERE zone_id = 'z0'"),
            "z0.test active Free Website true false");
  EXPECT_EQ(column("SELECT bool_or(development_mode) FROM cloudflare_zones WHERE zone_id <> 'z0'"), "f");
  // The exact DNS query shows that a single page was requested for each zone; z3 would otherwise
  // have been linked from its second page.
  for (const auto& r : cf.requests()) {
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
    if (r.path.ends_with("/dns_records")) EXPECT_EQ(r.query, "per_page=100") << r.path;
  }
  bool warned = false;
  for (const auto& m : log->messages()) {
    // The token must not appear in any captured message, including the one about the failed read.
    EXPECT_EQ(m.find(kToken), std::string::npos) << m;
    warned = warned || (m.find("DNS read failed for zone") != std::string::npos && m.find("zone_id=z1") != std::string::npos);
  }
  EXPECT_TRUE(warned);

  // The second run rewrites every row, reads no DNS and re-links nothing, not even a removed link.
  ASSERT_EQ(req("DELETE", "/api/v1/cloudflare/zones/z2/link", admin, std::string(R"({"server_id":")") + kWeb2 + "\"}").status, 200);
  // Taken after the DELETE, so the difference checked below belongs to the second sync alone.
  const auto requests_before = cf.requests().size();
  // Old names and timestamps make the rewrite visible: a row the sync skipped would keep both and
  // drop out of the count of 120.
  sql(url, "UPDATE cloudflare_zones SET updated_at = '2026-01-01T00:00:00Z', name = 'old'");
  auto second = req("POST", "/api/v1/cloudflare/sync");
  EXPECT_EQ(second.body, R"({"total":120,"created":0,"updated":120,"auto_linked":0,"dns_errors":0})");
  // The three extra requests are the zone pages (50 + 50 + 20). Zones that already have a row
  // cause no DNS read.
  EXPECT_EQ(cf.requests().size(), requests_before + 3);
  EXPECT_EQ(column("SELECT count(*) FROM cloudflare_zones WHERE updated_at > '2026-01-02' AND name <> 'old'"), "120");
  EXPECT_EQ(column("SELECT count(*) FROM cloudflare_zone_servers WHERE zone_id = 'z2'"), "1");
}

TEST_F(Cloudflare, AZoneThatReturnsIsSyncedAgainWithoutBreakingOnItsOldLinks) {
  cf.on("GET", "/client/v4/zones", FakeReply::json(list_page({zone_json("back")}, 1, 1)));
  dns("back", {record("A", "back.test", "10.0.0.1")});
  // The zone has no row, so the sync treats it as new and reads its DNS, where web1 matches again.
  // The existing link must neither be duplicated nor make the insert fail, and it is not counted
  // in auto_linked.
  stored_link("back", kWeb1);  // left behind when the zone vanished earlier
  auto synced = req("POST", "/api/v1/cloudflare/sync");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body, R"({"total":1,"created":1,"updated":0,"auto_linked":0,"dns_errors":0})");
  EXPECT_EQ(column("SELECT count(*) FROM cloudflare_zone_servers WHERE zone_id = 'back'"), "1");

  // An empty account deletes nothing.
  cf.on("GET", "/client/v4/zones", FakeReply::json(list_page({}, 1, 1)));
  EXPECT_EQ(req("POST", "/api/v1/cloudflare/sync").body, R"({"total":0,"created":0,"updated":0,"auto_linked":0,"dns_errors":0})");
  EXPECT_EQ(column("SELECT count(*) FROM cloudflare_zones"), "1");
}

TEST_F(Cloudflare, ASyncThatCannotReadEveryZonePageWritesNothing) {
  cf.on("GET", "/client/v4/zones", [](const RecordedRequest& r) {
    // Page 1 succeeds and announces a second page, which then fails. z1 has been read by then but
    // must not be stored, so writing may start only once the whole list is in. The comparison also
    // fixes the order of the query parameters.
    if (r.query == "per_page=50&page=1") return FakeReply::json(list_page({zone_json("z1")}, 1, 2));
    return FakeReply::json(R"({"success":false,"errors":[{"code":1,"message":"rate limited"},{"code":2,"message":"try later"}]})", 429);
  });
  auto failed = req("POST", "/api/v1/cloudflare/sync");
  EXPECT_EQ(failed.status, 502);
  // The upstream 429 becomes a 502, and the error messages are joined with a comma.
  EXPECT_EQ(failed.body, "Cloudflare API error: rate limited, try later");
  cf.on("GET", "/client/v4/zones", FakeReply::text("<html>502 Bad Gateway</html>", 502));
  auto html = req("POST", "/api/v1/cloudflare/sync");
  EXPECT_EQ(html.status, 502);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(html.body.rfind("Failed to parse Cloudflare response: ", 0), 0u) << html.body;
  EXPECT_EQ(column("SELECT count(*) FROM cloudflare_zones"), "0");
}

TEST_F(Cloudflare, ZoneListShowsStoredZonesByNameWithTheServersTheCallerMaySee) {
  // Stored in reverse order of name, so the list has to be sorted to put za first.
  stored_zone("zb", "b.test");
  stored_zone("za", "a.test");
  stored_link("zb", kWeb1);
  stored_link("zb", kMixed);
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});

  auto all = bj::parse(req("GET", "/api/v1/cloudflare/zones").body).as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("zone_id").as_string(), "za");
  EXPECT_TRUE(all[0].at("servers").as_array().empty());
  EXPECT_EQ(all[1].at("servers").as_array().size(), 2u);
  EXPECT_EQ(all[1].at("created_at").as_string(), "2026-01-01T00:00:00Z");
  auto seen = bj::parse(req("GET", "/api/v1/cloudflare/zones", viewer).body).as_array();
  // The zone is visible to the viewer, but its link to the org B server is left out instead of the
  // zone being hidden or the request refused.
  ASSERT_EQ(seen[1].at("servers").as_array().size(), 1u);
  EXPECT_EQ(seen[1].at("servers").at(0).at("hostname").as_string(), "web1");
}

TEST_F(Cloudflare, ZoneDetailsReadTheFirstRecordPageAndMatchOnlyVisibleServers) {
  stored_zone("zd", "d.test");
  // 100 records are read: the last one, an address of web2's, is on the second page.
  dns("zd", records_after_filler(93, {record("A", "d.test", "10.0.0.1"), record("A", "x.d.test", "10.0.0.1"),
                                      record("A", "m.d.test", "10.0.0.3"), record("TXT", "t.d.test", "x"),
                                      record("TXT", "u.d.test", "x"), record("A", "late.d.test", "10.0.0.2")}));
  auto viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});

  auto details = bj::parse(req("GET", "/api/v1/cloudflare/zones/zd/details").body);
  // 93 fillers, the two non-matching records and the first five given ones fill the page;
  // late.d.test is the 101st.
  EXPECT_EQ(details.at("dns_records").as_array().size(), 100u);
  EXPECT_TRUE(details.at("dns_error").is_null());
  EXPECT_EQ(details.at("zone_ips"), bj::parse(R"(["10.0.0.1","10.0.0.3"])"));
  auto candidates = details.at("match_candidates").as_array();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(details.at("match_reason").as_string(), "2 servers match — ambiguous, manual link required");
  for (const auto& c : candidates) {
    if (c.at("hostname") == "mixed") {
      // The number in the stored list makes the whole list count as empty, including its valid
      // 10.0.0.3. The match comes from ssh_host alone and is labelled so.
      EXPECT_TRUE(c.at("server_ips").as_array().empty());
      // The text contains )" itself, which would end a plain raw string early, hence the delimiter
      // j.
      EXPECT_EQ(c.at("matching_ips"), bj::parse(R"j(["10.0.0.3 (ssh_host)"])j"));
    }
  }
  // The org A viewer sees web1 only, so for them web1 is the one server that would be linked.
  auto limited = bj::parse(req("GET", "/api/v1/cloudflare/zones/zd/details", viewer).body);
  EXPECT_EQ(limited.at("match_candidates").as_array().size(), 1u);
  EXPECT_EQ(limited.at("match_reason").as_string(), "Would auto-link to web1 on next sync");

  // An existing link takes precedence in the reason, even though two servers still match.
  stored_link("zd", kMixed);
  EXPECT_EQ(bj::parse(req("GET", "/api/v1/cloudflare/zones/zd/details").body).at("match_reason").as_string(),
            "Linked to 1 server(s)");
  // A failed read is still an answer.
  cf.on("GET", "/client/v4/zones/zd/dns_records",
        FakeReply::json(R"({"success":false,"errors":[{"code":9109,"message":"Unauthorized"}]})", 403));
  auto failed = bj::parse(req("GET", "/api/v1/cloudflare/zones/zd/details").body);
  EXPECT_EQ(failed.at("dns_error").as_string(), "Cloudflare DNS API error: Unauthorized");
  EXPECT_TRUE(failed.at("zone_ips").as_array().empty());
  // The failed read outranks the link stored above, which would otherwise give "Linked to 1
  // server(s)".
  EXPECT_EQ(failed.at("match_reason").as_string(), "Cannot check — DNS read permission missing on API token");

  auto unknown = req("GET", "/api/v1/cloudflare/zones/nope/details");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Zone not found. Run sync first.");
}

TEST_F(Cloudflare, LinksAreAddedOnceAndRemovedByHand) {
  stored_zone("zl", "l.test");
  const std::string web1 = std::string(R"({"server_id":")") + kWeb1 + "\"}";
  ASSERT_EQ(req("PUT", "/api/v1/cloudflare/zones/zl/link", admin, web1).body, R"({"ok":true})");
  // Kept to show that linking again leaves the first row as it was instead of replacing it with a
  // newer one.
  const std::string created = column("SELECT created_at FROM cloudflare_zone_servers");
  EXPECT_EQ(req("PUT", "/api/v1/cloudflare/zones/zl/link", admin, web1).body, R"({"ok":true})");
  EXPECT_EQ(column("SELECT count(*) || ' ' || max(created_at) FROM cloudflare_zone_servers"), "1 " + created);

  auto unknown_zone = req("PUT", "/api/v1/cloudflare/zones/never/link", admin, web1);
  EXPECT_EQ(unknown_zone.status, 404);
  EXPECT_EQ(unknown_zone.body, "Zone not found");
  // A well-formed id that no server has is a 404, while text that is not an id is rejected as
  // invalid input with 422.
  EXPECT_EQ(req("PUT", "/api/v1/cloudflare/zones/zl/link", admin, std::string(R"({"server_id":")") + kMissing + "\"}").status, 404);
  EXPECT_EQ(req("PUT", "/api/v1/cloudflare/zones/zl/link", admin, R"({"server_id":"nope"})").status, 422);

  EXPECT_EQ(req("DELETE", "/api/v1/cloudflare/zones/zl/link", admin, web1).body, R"({"ok":true})");
  // Removing a link that is already gone still answers ok, so a repeated request does no harm.
  EXPECT_EQ(req("DELETE", "/api/v1/cloudflare/zones/zl/link", admin, web1).body, R"({"ok":true})");
  EXPECT_EQ(column("SELECT count(*) FROM cloudflare_zone_servers"), "0");
}

TEST_F(Cloudflare, SwitchesSendOneRequestAndCopyTheNewStateIntoTheRow) {
  stored_zone("zs", "s.test");
  const std::string ok = R"({"success":true,"errors":[],"result":{"id":"x"}})";
  cf.on("PATCH", "/client/v4/zones/zs/settings/development_mode", FakeReply::json(ok));
  // Success in the body with HTTP status 500: the switch is expected to succeed, so the body's
  // success flag decides and not the status.
  cf.on("PATCH", "/client/v4/zones/zs/settings/security_level", FakeReply::json(ok, 500));
  // This id contains an escaped slash, question mark and hash. It has to reach the upstream path
  // still escaped, or it would split the path or start a query. No row exists for it, and the
  // purge must work all the same.
  cf.on("POST", "/client/v4/zones/a%2Fb%3Fc%23d/purge_cache", FakeReply::json(ok));
  cf.on("PATCH", "/client/v4/zones/zs",
        FakeReply::json(R"({"success":false,"errors":[{"code":1,"message":"denied"},{"code":2,"message":"really"}]})", 403));
  cf.on("PATCH", "/client/v4/zones/unsynced/settings/development_mode", FakeReply::text("<html>oops</html>", 502));

  // The unknown field "extra" is ignored.
  EXPECT_EQ(req("POST", "/api/v1/cloudflare/zones/zs/development-mode", admin, R"({"enabled":true,"extra":1})").body,
            R"({"ok":true})");
  // back() is the latest request the fake received, so it must be checked before another route is
  // called.
  EXPECT_EQ(bj::parse(cf.requests().back().body), bj::parse(R"({"value":"on"})"));
  // Only the flag and updated_at may change; paused, plan and created_at keep the stored values.
  EXPECT_EQ(column("SELECT development_mode || ' ' || paused || ' ' || plan || ' ' || (created_at = '2026-01-01T00:00:00Z') "
                   "|| ' ' || (updated_at > '2026-01-02') FROM cloudflare_zones"),
            "true false Pro true true");

  // Switching the mode off sets the level to "medium"; the level held before it was switched on is
  // not restored.
  auto medium = req("POST", "/api/v1/cloudflare/zones/zs/under-attack", admin, R"({"enabled":false})");
  EXPECT_EQ(medium.body, R"({"ok":true,"security_level":"medium"})");
  EXPECT_EQ(bj::parse(cf.requests().back().body), bj::parse(R"({"value":"medium"})"));

  EXPECT_EQ(req("POST", "/api/v1/cloudflare/zones/a%2Fb%3Fc%23d/purge-cache", admin, R"({"files":["x"]})").body, R"({"ok":true})");
  // The file list sent by the caller is not passed on; the whole cache is purged.
  EXPECT_EQ(bj::parse(cf.requests().back().body), bj::parse(R"({"purge_everything":true})"));

  auto refused = req("POST", "/api/v1/cloudflare/zones/zs/pause", admin, R"({"paused":true})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "Cloudflare pause error: denied, really");
  // A refused change must leave the row as it was, so the copy into the database comes after the
  // upstream answer.
  EXPECT_EQ(column("SELECT paused FROM cloudflare_zones"), "f");

  auto html = req("POST", "/api/v1/cloudflare/zones/unsynced/development-mode", admin, R"({"enabled":false})");
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.body.rfind("Failed to parse dev mode response: ", 0), 0u) << html.body;

  const auto sent = cf.requests().size();
  // A body without the required field is rejected before anything is sent upstream, as the
  // unchanged request count shows.
  EXPECT_EQ(req("POST", "/api/v1/cloudflare/zones/zs/pause", admin, "{}").status, 422);
  EXPECT_EQ(cf.requests().size(), sent);
}

TEST_F(Cloudflare, AnalyticsSumTheDayGroupsOfTheGraphqlAnswer) {
  // The groups are uneven on purpose: the second has no uniq, a negative byte count and a status
  // entry that is not an object, and the third has no sum.
  cf.on("POST", "/client/v4/graphql", FakeReply::json(R"({"data":{"viewer":{"zones":[{"httpRequests1dGroups":[
      {"sum":{"requests":10,"cachedRequests":4,"bytes":1000,"cachedBytes":400,"threats":1,"pageViews":7,
              "responseStatusMap":[{"edgeResponseStatus":200,"requests":8},{"edgeResponseStatus":404,"requests":2}]},
       "uniq":{"uniques":3}},
      {"sum":{"requests":5,"bytes":-3,"responseStatusMap":[{"edgeResponseStatus":200,"requests":5},"odd"]}},
      {"uniq":{"uniques":2}}]}]}},"errors":null})"));
  auto reply = req("GET", "/api/v1/cloudflare/zones/za/analytics?since=2026-02-01&until=today");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Requests are 10 + 5 and visitors 3 + 0 + 2. The -3 bytes count as 0, so 1000 remains. Status
  // 200 adds up to 8 + 5 = 13, and the "odd" entry is not skipped but becomes status 0 with 0
  // requests.
  EXPECT_EQ(reply.body, R"({"totals":{"requests":15,"cached_requests":4,"bytes":1000,"cached_bytes":400,"threats":1,)"
                        R"("unique_visitors":5,"page_views":7,"status_map":{"0":0,"200":13,"404":2}}})");
  auto sent = bj::parse(cf.requests().back().body);
  // Pins the length of the query text, so any edit to the query that changes its size must update
  // this number.
  EXPECT_EQ(sent.at("query").as_string().size(), 586u);
  EXPECT_EQ(sent.at("variables").at("zoneTag").as_string(), "za");
  EXPECT_EQ(sent.at("variables").at("since").as_string(), "2026-02-01");
  // "today" must be replaced before sending: a date such as 2026-02-01 has 10 characters, "today"
  // has 5.
  EXPECT_EQ(sent.at("variables").at("until").as_string().size(), 10u);

  // An entry in errors fails the request even when none has a message, which leaves the text after
  // the colon empty. An empty errors array is no failure by itself; there the missing groups
  // decide.
  struct Case {
    const char* answer;
    const char* expected;
  } failures[] = {
      {R"({"errors":[{"message":"zone not found"},{"x":1},{"message":"bad"}],"data":{}})",
       "Cloudflare GraphQL error: zone not found, bad"},
      {R"({"errors":[{"x":1}]})", "Cloudflare GraphQL error: "},
      {R"({"data":{"viewer":{"zones":[]}}})", "No analytics data"},
      {R"({"data":{"viewer":{"zones":[{"httpRequests1dGroups":null}]}},"errors":[]})", "No analytics data"},
  };
  for (const auto& c : failures) {
    cf.on("POST", "/client/v4/graphql", FakeReply::json(c.answer));
    auto r = req("GET", "/api/v1/cloudflare/zones/za/analytics");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, c.expected);
  }
  cf.on("POST", "/client/v4/graphql", FakeReply::text("not json"));
  EXPECT_EQ(req("GET", "/api/v1/cloudflare/zones/za/analytics").body.rfind("Failed to parse GraphQL response: ", 0), 0u);
}

TEST_F(Cloudflare, RoutesNeedingCloudflareAnswer400WithoutItsSection) {
  // A second server with its own database, so the zone must be inserted there and the token taken
  // from it. The zone has to exist for the details route to get as far as the configuration check.
  auto bare = start(test_config());
  sql(bare->database_url(), "INSERT INTO cloudflare_zones (id, zone_id, name, status, paused, development_mode, plan, "
                            "created_at, updated_at) VALUES (gen_random_uuid(), 'zc', 'c.test', 'active', false, false, "
                            "'Pro', now(), now())");
  const std::string token = bare->admin_token();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "/api/v1/cloudflare/sync", ""},
      {"GET", "/api/v1/cloudflare/zones/zc/details", ""},
      {"GET", "/api/v1/cloudflare/zones/zc/analytics", ""},
      {"POST", "/api/v1/cloudflare/zones/zc/purge-cache", ""},
      {"POST", "/api/v1/cloudflare/zones/zc/pause", R"({"paused":true})"},
      {"POST", "/api/v1/cloudflare/zones/zc/development-mode", R"({"enabled":true})"},
      {"POST", "/api/v1/cloudflare/zones/zc/under-attack", R"({"enabled":true})"},
  };
  for (const auto& c : cases) {
    auto r = call(bare->port(), c.method, c.path, token, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, std::string(cloudflare::kNotConfigured)) << c.path;
  }
  // An unknown zone gives 404 here and not 400, so the details route looks up the zone before it
  // checks the configuration.
  EXPECT_EQ(call(bare->port(), "GET", "/api/v1/cloudflare/zones/nope/details", token).status, 404);
  EXPECT_EQ(call(bare->port(), "GET", "/api/v1/cloudflare/zones", token).status, 200);
  // Neither server may have contacted the fake during this test.
  EXPECT_TRUE(cf.requests().empty());
}

TEST_F(Cloudflare, ChangesNeedAnEditorRoleWhileReadsAreOpenToEveryone) {
  stored_zone("zr", "r.test");
  const std::string ok = R"({"success":true,"errors":[]})";
  // The listing contains zr so that the sync, which runs first, does not delete the zone the later
  // cases use. With every upstream call answered successfully, a status other than 200 comes from
  // the permission checks.
  cf.on("GET", "/client/v4/zones", FakeReply::json(list_page({zone_json("zr")}, 1, 1)));
  dns("zr", {});
  cf.on("POST", "/client/v4/zones/zr/purge_cache", FakeReply::json(ok));
  cf.on("PATCH", "/client/v4/zones/zr", FakeReply::json(ok));
  cf.on("PATCH", "/client/v4/zones/zr/settings/development_mode", FakeReply::json(ok));
  cf.on("PATCH", "/client/v4/zones/zr/settings/security_level", FakeReply::json(ok));
  cf.on("POST", "/client/v4/graphql", FakeReply::json(R"({"data":{"viewer":{"zones":[{"httpRequests1dGroups":[]}]}}})"));

  // The order here is the column order of expected below, so a caller added or moved needs the
  // same change in every row and in the loop bound.
  const std::string tokens[] = {
      add_member(*server, "global", {}, true),
      add_member(*server, "org-admin", {{kOrgA, "admin", {}}}),
      add_member(*server, "org-editor", {{kOrgA, "editor", {}}}),
      add_member(*server, "org-viewer", {{kOrgA, "viewer", {}}}),
      add_member(*server, "outsider", {}),
      add_member(*server, "b-editor", {{kOrgB, "editor", {}}}),
  };
  const std::string link = std::string(R"({"server_id":")") + kWeb1 + "\"}";  // a server of org A
  // Sync and the switches accept an editor of any organisation, so b-editor gets 200. Linking
  // depends on the server: the org A viewer can see web1 but not change it (403), while the
  // outsider and b-editor cannot see it at all (404).
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int expected[6];  // per caller above
  } cases[] = {
      {"POST", "/api/v1/cloudflare/sync", "", {200, 200, 200, 403, 403, 200}},
      {"POST", "/api/v1/cloudflare/zones/zr/purge-cache", "", {200, 200, 200, 403, 403, 200}},
      {"POST", "/api/v1/cloudflare/zones/zr/pause", R"({"paused":false})", {200, 200, 200, 403, 403, 200}},
      {"POST", "/api/v1/cloudflare/zones/zr/development-mode", R"({"enabled":false})", {200, 200, 200, 403, 403, 200}},
      {"POST", "/api/v1/cloudflare/zones/zr/under-attack", R"({"enabled":false})", {200, 200, 200, 403, 403, 200}},
      {"PUT", "/api/v1/cloudflare/zones/zr/link", link, {200, 200, 200, 403, 404, 404}},
      {"DELETE", "/api/v1/cloudflare/zones/zr/link", link, {200, 200, 200, 403, 404, 404}},
      {"GET", "/api/v1/cloudflare/zones", "", {200, 200, 200, 200, 200, 200}},
      {"GET", "/api/v1/cloudflare/zones/zr/details", "", {200, 200, 200, 200, 200, 200}},
      {"GET", "/api/v1/cloudflare/zones/zr/analytics", "", {200, 200, 200, 200, 200, 200}},
  };
  // The cases share one database and run in order. Several callers repeat the same link and
  // unlink, which works because both may be repeated.
  for (const auto& c : cases) {
    for (int who = 0; who < 6; ++who) {
      auto r = req(c.method, c.path, tokens[who], c.body);
      EXPECT_EQ(r.status, c.expected[who]) << c.method << " " << c.path << " caller " << who << ": " << r.body;
    }
  }
  // Uses call() because req() would replace the empty token with the admin's.
  EXPECT_EQ(call(server->port(), "GET", "/api/v1/cloudflare/zones", "").status, 401);
}

}  // namespace cloudflare_cloudflare_test
}  // namespace quorindale::test
