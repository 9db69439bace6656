// Server groups and tags over HTTP: who may read and write them, the lists limited to the caller's
// organisations with counts of all their servers, their changes, and the assignment of groups and
// tags to servers with the server list's filters following it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/api_fixture.hpp"
#include "support/database.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace servers_groups_test {

namespace bj = boost::json;

// Each test builds a World, a fresh server with two organisations, three groups, three tags and
// five servers, and then sends requests as users of different roles and scopes. Replies are
// checked first, and then the tables are read directly with SQL, so that a refusal is also shown
// to have written nothing. The later tests send many requests at the same moment and accept any
// outcome that some serial order could give, while partial or mixed tag sets fail. Expected counts
// throughout rest on the rows World inserts.
constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* kAlpha = "9a000000-0000-4000-8000-0000000000a1";  // A
constexpr const char* kBeta = "9a000000-0000-4000-8000-0000000000a2";   // A, empty
constexpr const char* kGamma = "9b000000-0000-4000-8000-0000000000b1";  // B
constexpr const char* kTagA = "7a000000-0000-4000-8000-0000000000a1";
// Tag tz starts on no server, so a filter by it finds just what a test has assigned.
constexpr const char* kTagA2 = "7a000000-0000-4000-8000-0000000000a2";
constexpr const char* kTagB = "7b000000-0000-4000-8000-0000000000b1";
constexpr const char* kA1 = "5a000000-0000-4000-8000-0000000000a1";  // A, alpha, tag A
constexpr const char* kA2 = "5a000000-0000-4000-8000-0000000000a2";  // A, alpha, tag A
constexpr const char* kA3 = "5a000000-0000-4000-8000-0000000000a3";  // A, no group
constexpr const char* kB1 = "5b000000-0000-4000-8000-0000000000b1";  // B, gamma, tag B
constexpr const char* kB2 = "5b000000-0000-4000-8000-0000000000b2";  // B, yet in A's group alpha (old data)
// A well-formed id that no row carries. It gets past the parsing of ids, so it yields 404 where
// "abc" yields 400.
constexpr const char* kMissing = "5f000000-0000-4000-8000-0000000000ff";

// Rows go in from the referenced to the referring: organisations, groups and tags, servers, then
// links. The four links are a1, a2 and b2 with ta, and b1 with tb; the counts of 3 and 1 in the
// list test, and the single link left after ta is deleted, come from these.
struct World : ApiWorld {
  World() {
    exec(std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'org-a'), ('" + kOrgB +
         "', 'org-b')");
    exec(std::string("INSERT INTO server_groups (id, name, color, organization_id) VALUES ('") + kAlpha +
         "', 'alpha', '#aaa', '" + kOrgA + "'), ('" + kBeta + "', 'beta', '#bbb', '" + kOrgA + "'), ('" + kGamma +
         "', 'gamma', '#ccc', '" + kOrgB + "')");
    exec(std::string("INSERT INTO tags (id, name, color, organization_id) VALUES ('") + kTagA + "', 'ta', '#111', '" +
         kOrgA + "'), ('" + kTagA2 + "', 'tz', '#112', '" + kOrgA + "'), ('" + kTagB + "', 'tb', '#222', '" + kOrgB +
         "')");
    add_server(kA1, "a1", kOrgA, kAlpha);
    add_server(kA2, "a2", kOrgA, kAlpha);
    add_server(kA3, "a3", kOrgA, nullptr);
    add_server(kB1, "b1", kOrgB, kGamma);
    add_server(kB2, "b2", kOrgB, kAlpha);
    exec(std::string("INSERT INTO server_tags (server_id, tag_id) VALUES ('") + kA1 + "', '" + kTagA + "'), ('" + kA2 +
         "', '" + kTagA + "'), ('" + kB1 + "', '" + kTagB + "'), ('" + kB2 + "', '" + kTagA + "')");
  }
  // A null group becomes the bare SQL word NULL, not a quoted string. The API key is derived from
  // the host name, so distinct hosts also get distinct keys.
  void add_server(const char* id, const char* host, const char* org, const char* group) {
    std::string g = group ? std::string("'") + group + "'" : "NULL";
    exec(std::string("INSERT INTO servers (id, hostname, api_key, organization_id, group_id) VALUES ('") + id + "', '" +
         host + "', 'key-" + host + "', '" + org + "', " + g + ")");
  }
  // A server without a group is reported as the text "NULL", which the tests compare with.
  std::string group_of(const char* server_id) {
    return column(std::string("SELECT group_id FROM servers WHERE id = '") + server_id + "'");
  }
  // The ids come back sorted and joined by commas, whatever order a request named them in. Without
  // links string_agg gives SQL NULL, which coalesce turns into an empty string.
  std::string tags_of(const char* server_id) {
    return column(std::string("SELECT coalesce(string_agg(tag_id::text, ',' ORDER BY tag_id), '') FROM server_tags "
                              "WHERE server_id = '") + server_id + "'");
  }
};

// The ids are plain C strings, which cannot be joined with + among themselves; starting from a
// std::string makes that work.
std::string path(const std::string& prefix, const char* id, const std::string& suffix = {}) {
  return prefix + id + suffix;
}

// (name, server_count) of each list entry, in the answer's order.
std::vector<std::pair<std::string, std::int64_t>> counts(const HttpReply& reply) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  const auto doc = bj::parse(reply.body);  // outlives the loop over its array
  for (const auto& e : doc.as_array())
    out.emplace_back(std::string(e.at("name").as_string()), e.at("server_count").as_int64());
  return out;
}
using Counts = std::vector<std::pair<std::string, std::int64_t>>;

// ---- rights ----------------------------------------------------------------------------------------

TEST(GroupsAndTags, RightsOfEveryRoute) {
  World w;
  const auto viewer = w.user("viewer", {{kOrgA, "viewer", {}}});
  const auto org_admin = w.user("org-admin", {{kOrgA, "admin", {}}});
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  // An editor of organisation A whose role is limited to server a3. Any other server, even in the
  // same organisation, has to look unknown to this user.
  const auto one_server = w.user("one-server", {{kOrgA, "editor", {{"server", kA3}}}});
  const auto nobody = w.user("nobody", {});
  // The same body serves groups and tags, as both need an organisation and a name.
  const std::string group_body = std::string(R"({"organization_id":")") + kOrgA + R"(","name":"new"})";

  // The cases also fix the order of checks. A body without a name gives 422 even to a caller who
  // lacks the right; a viewer naming an unknown group gets 403, not 404, so the role is checked
  // before the group is looked up.
  const std::vector<RouteCase> cases = {
      {"no token", "", "GET", "/api/v1/groups", "", 401},
      {"viewer", viewer, "POST", "/api/v1/groups", group_body, 403, "Global admin required"},
      {"org admin", org_admin, "POST", "/api/v1/groups", group_body, 403, "Global admin required"},
      {"org admin", org_admin, "POST", "/api/v1/tags", group_body, 403, "Global admin required"},
      {"org admin, no name", org_admin, "POST", "/api/v1/tags", std::string(R"({"organization_id":")") + kOrgA + "\"}",
       422},
      {"org admin", org_admin, "PUT", path("/api/v1/groups/", kAlpha), "{}", 403, "Global admin required"},
      {"org admin", org_admin, "DELETE", path("/api/v1/groups/", kAlpha), "", 403, "Global admin required"},
      {"viewer", viewer, "PUT", path("/api/v1/tags/", kTagA), R"({"name":"x"})", 403, "Global admin required"},
      {"viewer", viewer, "DELETE", path("/api/v1/tags/", kTagA), "", 403, "Global admin required"},
      {"viewer, unknown", viewer, "PUT", path("/api/v1/groups/", kMissing), "{}", 403, "Global admin required"},
      {"admin, unknown", w.admin, "PUT", path("/api/v1/groups/", kMissing), "{}", 404, "Group not found"},
      {"admin, unknown", w.admin, "PUT", path("/api/v1/tags/", kMissing), "{}", 404, "Tag not found"},
      {"admin, unknown", w.admin, "GET", path("/api/v1/tags/", kMissing), "", 404, "Tag not found"},
      {"viewer", viewer, "GET", path("/api/v1/groups/", kAlpha), "", 200},
      {"viewer", viewer, "GET", path("/api/v1/tags/", kTagA), "", 200},
      {"viewer, other organisation", viewer, "GET", path("/api/v1/groups/", kGamma), "", 404, "Group not found"},
      {"viewer, other organisation", viewer, "GET", path("/api/v1/tags/", kTagB), "", 404, "Tag not found"},
      {"admin, other organisation", w.admin, "GET", path("/api/v1/groups/", kGamma), "", 200},
      {"bad id", w.admin, "GET", "/api/v1/groups/abc", "", 400},
      {"bad id", w.admin, "DELETE", "/api/v1/tags/abc", "", 400},
      // Assignment: access first (404 like an unknown server), then the editor role.
      {"viewer", viewer, "GET", path("/api/v1/servers/", kA1, "/tags"), "", 200},
      {"viewer", viewer, "PUT", path("/api/v1/servers/", kA1, "/group"), "{}", 403, "Edit not allowed"},
      {"viewer", viewer, "PUT", path("/api/v1/servers/", kA1, "/tags"), R"({"tag_ids":[]})", 403, "Edit not allowed"},
      {"nobody", nobody, "GET", path("/api/v1/servers/", kA1, "/tags"), "", 404, "Server not found"},
      {"nobody", nobody, "PUT", path("/api/v1/servers/", kA1, "/group"), "{}", 404, "Server not found"},
      {"scoped elsewhere", one_server, "GET", path("/api/v1/servers/", kA1, "/tags"), "", 404, "Server not found"},
      {"scoped elsewhere", one_server, "PUT", path("/api/v1/servers/", kA1, "/tags"), R"({"tag_ids":[]})", 404,
       "Server not found"},
      {"editor, other organisation", editor, "PUT", path("/api/v1/servers/", kB1, "/group"), "{}", 404,
       "Server not found"},
      {"editor, unknown server", editor, "PUT", path("/api/v1/servers/", kMissing, "/tags"), R"({"tag_ids":[]})", 404,
       "Server not found"},
      {"editor, foreign group", editor, "PUT", path("/api/v1/servers/", kA3, "/group"),
       std::string(R"({"group_id":")") + kGamma + "\"}", 404, "Group not found"},
      {"editor, no such group", editor, "PUT", path("/api/v1/servers/", kA3, "/group"),
       std::string(R"({"group_id":")") + kMissing + "\"}", 404, "Group not found"},
      {"editor, foreign tag", editor, "PUT", path("/api/v1/servers/", kA1, "/tags"),
       std::string(R"({"tag_ids":[")") + kTagA2 + R"(",")" + kTagB + "\"]}", 404, "Tag not found"},
      {"editor, no tag_ids", editor, "PUT", path("/api/v1/servers/", kA1, "/tags"), R"({"tags":[]})", 422},
      {"bad server id", editor, "PUT", "/api/v1/servers/abc/tags", R"({"tag_ids":[]})", 400},
  };
  // All cases share one World. The ones that succeed are reads and the rest are refused, so no
  // case changes what a later one finds.
  expect_route_cases(w, cases);
  // Every refusal left everything as it was.
  EXPECT_EQ(w.column("SELECT count(*) FROM server_groups"), "3");
  EXPECT_EQ(w.column("SELECT string_agg(name, ',' ORDER BY name) FROM tags"), "ta,tb,tz");
  EXPECT_EQ(w.group_of(kA3), "NULL");
  // The refused request named tz, a valid tag, before the foreign tb. That a1 still has only ta
  // shows that the valid part was not stored either.
  EXPECT_EQ(w.tags_of(kA1), kTagA);
}

// ---- lists -------------------------------------------------------------------------------------------

TEST(GroupsAndTags, ListsShowTheCallersOrganisationsAndCountAllTheirServers) {
  World w;
  const auto viewer = w.user("viewer", {{kOrgA, "viewer", {}}});
  const auto alpha_scoped = w.user("alpha-scoped", {{kOrgA, "editor", {{"server_group", kAlpha}}}});
  const auto one_server = w.user("one-server", {{kOrgA, "viewer", {{"server", kA1}}}});
  // Full viewer of B, but in A limited to a3, which is in no group and has no tag. A's groups and
  // tags are listed all the same: membership decides, not the servers in scope.
  const auto both = w.user("both", {{kOrgB, "viewer", {}}, {kOrgA, "viewer", {{"server", kA3}}}});
  const auto nobody = w.user("nobody", {});

  struct Case {
    std::string who;
    std::string token;
    Counts groups;
    Counts tags;
  };
  // A count takes in every server of the group or tag, also those the caller may not see: b2
  // belongs to B but names A's group alpha and carries A's tag ta.
  const Counts a_groups = {{"alpha", 3}, {"beta", 0}}, a_tags = {{"ta", 3}, {"tz", 0}};
  // The expected order is by name across organisations, so B's tag tb stands between ta and tz of
  // A.
  const Counts all_groups = {{"alpha", 3}, {"beta", 0}, {"gamma", 1}}, all_tags = {{"ta", 3}, {"tb", 1}, {"tz", 0}};
  const std::vector<Case> cases = {
      {"global admin", w.admin, all_groups, all_tags},
      {"viewer of A", viewer, a_groups, a_tags},
      {"scoped to alpha", alpha_scoped, a_groups, a_tags},
      {"scoped to a1", one_server, a_groups, a_tags},
      {"B, and a3 of A", both, all_groups, all_tags},
      {"no membership", nobody, {}, {}},
  };
  // The status is asserted before the body is parsed, because an error text is not the JSON array
  // that counts() needs; its parse would throw and hide the real reply.
  for (const auto& c : cases) {
    auto groups = w.call("GET", "/api/v1/groups", c.token);
    ASSERT_EQ(groups.status, 200) << c.who << ": " << groups.body;
    EXPECT_EQ(counts(groups), c.groups) << c.who;
    auto tags = w.call("GET", "/api/v1/tags", c.token);
    ASSERT_EQ(tags.status, 200) << c.who << ": " << tags.body;
    EXPECT_EQ(counts(tags), c.tags) << c.who;
  }
  // Compared as raw text, so that an empty list is an array and not null.
  EXPECT_EQ(w.call("GET", "/api/v1/groups", nobody).body, "[]");
  // Entries carry exactly these keys, in this order.
  auto groups = w.call("GET", "/api/v1/groups", viewer);
  // Boost.JSON keeps the keys of an object in the order they were read, so serialising the entry
  // again also checks their order. Entry 1 is beta, the group without servers, which shows that a
  // count of zero is sent as 0.
  EXPECT_EQ(bj::serialize(bj::parse(groups.body).as_array().at(1)),
            std::string(R"({"id":")") + kBeta + R"(","name":"beta","color":"#bbb","description":null,"server_count":0})");
  auto tags = w.call("GET", "/api/v1/tags", viewer);
  EXPECT_EQ(bj::serialize(bj::parse(tags.body).as_array().at(1)),
            std::string(R"({"id":")") + kTagA2 + R"(","name":"tz","color":"#112","server_count":0})");
}

// ---- changes ------------------------------------------------------------------------------------------

// Text PostgreSQL cannot hold is refused before anything is written, naming the field.
TEST(GroupsAndTags, NulTextIsRefusedAndNothingChanges) {
  World w;
  // An object left open: each body continues it with a comma and further keys, then closes it.
  const std::string org = std::string(R"({"organization_id":")") + kOrgA + "\"";
  const std::string prefix = "Invalid text in the JSON body: ";
  struct Case {
    std::string method, target, body, text;
  };
  for (const Case& c : {
           // The column counts from 1 and points at the last digit of the escape. After the
           // organisation part, the text up to the opening quote of the name takes 9 characters,
           // "we" two more and the escape six: 9 + 2 + 6 = 17. In the raw string the escape stays
           // six characters, so the JSON parser is what meets it.
           Case{"POST", "/api/v1/groups", org + R"(,"name":"we\u0000b"})",
                prefix + "name: NUL character (\\u0000) in a string at line 1 column " + std::to_string(org.size() + 17)},
           Case{"POST", "/api/v1/tags", org + R"(,"name":"t","color":"#\u0000"})",
                prefix + "color: NUL character (\\u0000) in a string at line 1 column " + std::to_string(org.size() + 28)},
           Case{"PUT", path("/api/v1/groups/", kAlpha), R"({"description":"\u0000"})",
                prefix + "description: NUL character (\\u0000) in a string at line 1 column 22"},
       }) {
    auto reply = w.call(c.method, c.target, w.admin, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
  }
  // Joining a NULL description would make the whole string NULL, and string_agg would drop that
  // group; coalesce keeps each name in the result.
  EXPECT_EQ(w.column("SELECT string_agg(name || ':' || coalesce(description, ''), ',' ORDER BY name) FROM server_groups"),
            "alpha:,beta:,gamma:");
  EXPECT_EQ(w.column("SELECT count(*) FROM tags"), "3");
}

// One group is followed through its life: the values it gets by default, partial changes and a
// name clash. The deletion is then tried on alpha, which has servers.
TEST(GroupsAndTags, GroupsAreCreatedChangedAndDeleted) {
  World w;
  // The extra text starts with its own comma and continues the object after organization_id.
  auto create = [&](const std::string& extra, const char* org = kOrgA) {
    return w.call("POST", "/api/v1/groups", w.admin,
                  std::string(R"({"organization_id":")") + org + "\"" + extra + "}");
  };
  auto made = create(R"(,"name":"web","unknown":1)");
  ASSERT_EQ(made.status, 200) << made.body;
  auto doc = bj::parse(made.body).as_object();
  const std::string id(doc.at("id").as_string());
  // The id and the creation time are chosen by the server, so they are taken from the reply and
  // put back into the expected text. What is really compared is the remaining values, the order of
  // the keys and that the unknown key is not echoed.
  EXPECT_EQ(made.body, R"({"id":")" + id + R"(","organization_id":")" + kOrgA +
                           R"(","name":"web","color":"#6366f1","description":null,"created_at":")" +
                           std::string(doc.at("created_at").as_string()) + "\"}");
  // A null colour counts as absent and gets the default, while an empty string on the next line is
  // a value and is stored as such.
  EXPECT_EQ(bj::parse(create(R"(,"name":"db","color":null)").body).at("color"), "#6366f1");
  EXPECT_EQ(bj::parse(create(R"(,"name":"empty","color":"","description":"d")").body).at("color"), "");

  // The schema decides: the same name in one organisation, an unknown organisation, a long colour.
  auto twice = create(R"(,"name":"web")");
  EXPECT_EQ(twice.status, 409);
  EXPECT_TRUE(twice.body.ends_with("already in use")) << twice.body;
  // Names are unique within one organisation only, so "web" is free in B.
  EXPECT_EQ(create(R"(,"name":"web")", kOrgB).status, 200);
  EXPECT_EQ(create(R"(,"name":"x")", kMissing).status, 404);
  // Nine characters with the hash are too long for a colour; the seven of the default fit.
  EXPECT_EQ(create(R"(,"name":"y","color":"#12345678")").status, 400);

  const auto target = "/api/v1/groups/" + id;
  auto same = w.call("PUT", target, w.admin, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  // An empty change returns the very body of the creation, so no field is reset to its default.
  EXPECT_EQ(same.body, made.body);
  auto changed = w.call("PUT", target, w.admin, R"({"description":"front","color":"#000"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // In a change null means "leave as it is", not "clear": the description stays "front" while the
  // name changes. The colour, not named at all, stays too.
  auto kept = w.call("PUT", target, w.admin, R"({"description":null,"name":"web2"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  auto kept_doc = bj::parse(kept.body);
  EXPECT_EQ(kept_doc.at("description"), "front");
  EXPECT_EQ(kept_doc.at("color"), "#000");
  EXPECT_EQ(kept_doc.at("name"), "web2");
  EXPECT_EQ(kept_doc.at("created_at"), doc.at("created_at"));
  auto clash = w.call("PUT", target, w.admin, R"({"name":"alpha"})");
  EXPECT_EQ(clash.status, 409) << clash.body;
  // Reading the group again gives the same text as before the clash, so the refused rename left no
  // trace.
  EXPECT_EQ(w.call("GET", target, w.admin).body, kept.body);

  // Deleting a group with servers leaves the servers, without a group.
  auto gone = w.call("DELETE", path("/api/v1/groups/", kAlpha), w.admin);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // a1 was in alpha; its reference is cleared with the group, and the count below shows that no
  // server went with it.
  EXPECT_EQ(w.group_of(kA1), "NULL");
  EXPECT_EQ(w.column("SELECT count(*) FROM servers"), "5");
  EXPECT_EQ(w.call("GET", path("/api/v1/groups/", kAlpha), w.admin).status, 404);
  // Deleting an unknown group is answered like a successful delete, while reading or changing one
  // gives 404. Repeating a delete therefore does no harm.
  EXPECT_EQ(w.call("DELETE", path("/api/v1/groups/", kMissing), w.admin).status, 204);
}

// The same course as for groups, with the differences of tags: no description, another default
// colour and a limit on the length of the name.
TEST(GroupsAndTags, TagsAreCreatedChangedAndDeleted) {
  World w;
  auto create = [&](const std::string& extra) {
    return w.call("POST", "/api/v1/tags", w.admin, std::string(R"({"organization_id":")") + kOrgA + "\"" + extra + "}");
  };
  auto made = create(R"(,"name":"prod")");
  ASSERT_EQ(made.status, 200) << made.body;
  auto doc = bj::parse(made.body).as_object();
  const std::string id(doc.at("id").as_string());
  EXPECT_EQ(made.body, R"({"id":")" + id + R"(","organization_id":")" + kOrgA + R"(","name":"prod","color":"#8b5cf6","created_at":")" +
                           std::string(doc.at("created_at").as_string()) + "\"}");
  EXPECT_EQ(bj::parse(create(R"(,"name":"n","color":null)").body).at("color"), "#8b5cf6");
  // 50 characters is the longest name accepted; 51 is refused with 400. Different letters keep the
  // two names apart, so the second cannot fail as a duplicate.
  EXPECT_EQ(create(",\"name\":\"" + std::string(50, 'x') + "\"").status, 200);
  EXPECT_EQ(create(",\"name\":\"" + std::string(51, 'y') + "\"").status, 400);
  EXPECT_EQ(create(R"(,"name":"prod")").status, 409);

  const auto target = "/api/v1/tags/" + id;
  // A null name is treated as not given, so the whole body equals that of the creation.
  EXPECT_EQ(w.call("PUT", target, w.admin, R"({"name":null})").body, made.body);
  auto renamed = w.call("PUT", target, w.admin, R"({"name":"live","color":""})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(bj::parse(renamed.body).at("color"), "");
  EXPECT_EQ(w.call("PUT", target, w.admin, R"({"name":"ta"})").status, 409);
  // The rename to the taken name "ta" was refused, so the tag is still called "live".
  EXPECT_EQ(bj::parse(w.call("GET", target, w.admin).body).at("name"), "live");

  // Deleting a tag takes it off its servers; the servers stay.
  EXPECT_EQ(w.call("DELETE", path("/api/v1/tags/", kTagA), w.admin).status, 204);
  EXPECT_EQ(w.tags_of(kA1), "");
  // Three of the four initial links belonged to ta; the one between b1 and tb is left. The tags
  // made in this test were never put on a server.
  EXPECT_EQ(w.column("SELECT count(*) FROM server_tags"), "1");
  EXPECT_EQ(w.column("SELECT count(*) FROM servers"), "5");
  EXPECT_EQ(w.call("GET", path("/api/v1/tags/", kTagA), w.admin).status, 404);
}

// ---- assignment -----------------------------------------------------------------------------------------

TEST(GroupsAndTags, ServersAreMovedBetweenGroupsAndTheListFollows) {
  World w;
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  const auto alpha_scoped = w.user("alpha-scoped", {{kOrgA, "editor", {{"server_group", kAlpha}}}});

  auto put_a3 = w.call("PUT", path("/api/v1/servers/", kA3, "/group"), editor,
                       std::string(R"({"group_id":")") + kBeta + "\"}");
  ASSERT_EQ(put_a3.status, 200) << put_a3.body;
  // The reply names the new group and the server, compared as text and so with this order of keys.
  EXPECT_EQ(put_a3.body, std::string(R"({"group_id":")") + kBeta + R"(","server_id":")" + kA3 + "\"}");
  EXPECT_EQ(w.group_of(kA3), kBeta);
  auto listed = w.call("GET", std::string("/api/v1/servers?group_id=") + kBeta, editor);
  ASSERT_EQ(listed.status, 200);
  // The size must be asserted before entry 0 is read. One result is right because beta had no
  // servers until a3 was moved there.
  ASSERT_EQ(bj::parse(listed.body).as_array().size(), 1u);
  EXPECT_EQ(bj::parse(listed.body).as_array()[0].at("id"), kA3);
  // The same group again is written again; none (null or absent) takes the server out.
  EXPECT_EQ(w.call("PUT", path("/api/v1/servers/", kA3, "/group"), editor,
                   std::string(R"({"group_id":")") + kBeta + "\"}").status,
            200);
  auto out = w.call("PUT", path("/api/v1/servers/", kA3, "/group"), editor, R"({"group_id":null})");
  EXPECT_EQ(out.body, std::string(R"({"group_id":null,"server_id":")") + kA3 + "\"}");
  EXPECT_EQ(w.group_of(kA3), "NULL");
  // The detail view wraps the server in a "server" object, where having no group is an explicit
  // null, not a missing key.
  EXPECT_EQ(bj::parse(w.call("GET", path("/api/v1/servers/", kA3), editor).body).at("server").at("group"), nullptr);

  // A caller scoped to a group may move a server out of it, and then no longer sees the server.
  auto moved = w.call("PUT", path("/api/v1/servers/", kA1, "/group"), alpha_scoped,
                      std::string(R"({"group_id":")") + kBeta + "\"}");
  EXPECT_EQ(moved.status, 200) << moved.body;
  // The scope was the group alpha, which a1 has just left, so a1 now looks like an unknown server
  // to this caller. The target, beta, needed only to belong to the same organisation, not to the
  // caller's scope.
  EXPECT_EQ(w.call("GET", path("/api/v1/servers/", kA1, "/tags"), alpha_scoped).status, 404);
  // a2 is still in alpha here, so the caller may edit it; the empty body takes it out of its
  // group.
  EXPECT_EQ(w.call("PUT", path("/api/v1/servers/", kA2, "/group"), alpha_scoped, "{}").status, 200);
  EXPECT_EQ(w.group_of(kA2), "NULL");
}

// The steps build on one another: a3 starts without tags, gets two, keeps them through two refused
// requests and is then cleared.
TEST(GroupsAndTags, TagSetsAreReplacedWholeOrNotAtAll) {
  World w;
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  const auto viewer = w.user("viewer", {{kOrgA, "viewer", {}}});
  const auto tags_path = path("/api/v1/servers/", kA3, "/tags");

  EXPECT_EQ(w.call("GET", tags_path, viewer).body, "[]");
  // The larger id is sent first on purpose. The reply repeats the ids in the order of the request,
  // while tags_of below gives them sorted.
  auto set = w.call("PUT", tags_path, editor,
                    std::string(R"({"extra":true,"tag_ids":[")") + kTagA2 + R"(",")" + kTagA + "\"]}");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, std::string(R"({"server_id":")") + kA3 + R"(","tag_ids":[")" + kTagA2 + R"(",")" + kTagA + "\"]}");
  auto read = w.call("GET", tags_path, viewer);
  ASSERT_EQ(read.status, 200);
  auto tags = bj::parse(read.body).as_array();
  ASSERT_EQ(tags.size(), 2u);
  std::vector<std::string> names;
  for (const auto& t : tags) names.emplace_back(t.at("name").as_string());
  // Sorted here, as the order of this list is not part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ta", "tz"}));
  // Five keys, one more than the four of an entry in the list of all tags.
  EXPECT_EQ(tags[0].as_object().size(), 5u);

  // The server list's tag filter follows the new set.
  auto tagged = w.call("GET", std::string("/api/v1/servers?tag_id=") + kTagA2, editor);
  ASSERT_EQ(bj::parse(tagged.body).as_array().size(), 1u);
  EXPECT_EQ(bj::parse(tagged.body).as_array()[0].at("id"), kA3);

  // An id given twice collides in the database (409), and the earlier set stays whole.
  auto twice = w.call("PUT", tags_path, editor,
                      std::string(R"({"tag_ids":[")") + kTagA + R"(",")" + kTagA + "\"]}");
  EXPECT_EQ(twice.status, 409);
  EXPECT_TRUE(twice.body.ends_with("already in use")) << twice.body;
  // Replacing a set removes the old links as well as adding the new ones, so a failure on the
  // duplicate must undo the removal too; otherwise a3 would be left with no tags or with one.
  EXPECT_EQ(w.tags_of(kA3), std::string(kTagA) + "," + kTagA2);

  // A foreign tag refuses the whole request before anything is written.
  EXPECT_EQ(w.call("PUT", tags_path, editor, std::string(R"({"tag_ids":[")") + kTagB + "\"]}").status, 404);
  EXPECT_EQ(w.tags_of(kA3), std::string(kTagA) + "," + kTagA2);

  // An empty array is a valid set and removes all tags. Leaving tag_ids out is something else and
  // gives 422.
  auto cleared = w.call("PUT", tags_path, editor, R"({"tag_ids":[]})");
  EXPECT_EQ(cleared.body, std::string(R"({"server_id":")") + kA3 + R"(","tag_ids":[]})");
  EXPECT_EQ(w.call("GET", tags_path, viewer).body, "[]");
  EXPECT_EQ(w.call("GET", std::string("/api/v1/servers?tag_id=") + kTagA2, editor).body, "[]");
}

// Replacements of one server's set that arrive together run one after another: none collides
// with another on the key or deadlocks, identical ones included, and the stored set is exactly
// one request's, never a mix.
TEST(GroupsAndTags, ParallelTagReplacementsOfOneServerEachSucceedWhole) {
  World w;
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  std::vector<std::string> tag_ids;
  for (int i = 0; i < 6; ++i) {
    // The index becomes the last two hex digits, so the ids sort in the same order as their
    // numbers.
    tag_ids.push_back(fmt::format("7a000000-0000-4000-8000-0000000001{:02x}", i));
    w.exec("INSERT INTO tags (id, name, color, organization_id) VALUES ('" + tag_ids.back() + "', 'p" +
           std::to_string(i) + "', '#123', '" + kOrgA + "')");
  }
  // 40 requests over 10 different sets (each sent four times), in orders that differ, so that
  // without the lock two of them would take the same rows in opposite orders.
  constexpr int kRequests = 40;
  // Entry i of both vectors belongs to request i: the body to send, and the set as tags_of would
  // show it.
  std::vector<std::string> bodies, sets;
  for (int i = 0; i < kRequests; ++i) {
    // The bits of the mask choose the tags and the masks run from 1 to 10, so no set is empty. For
    // i = 6 the mask is 7 and picks tags 0, 1 and 2; for i = 5 it is 6 and picks 1 and 2.
    const int mask = i % 10 + 1;
    std::vector<std::string> chosen;
    for (int t = 0; t < 6; ++t) {
      if (mask & (1 << t)) chosen.push_back(tag_ids[t]);
    }
    // Odd requests name their tags backwards: request 5 sends 2, 1 while request 6 sends 0, 1, 2,
    // so the two meet tags 1 and 2 in opposite orders.
    if (i % 2) std::reverse(chosen.begin(), chosen.end());
    std::string body = R"({"tag_ids":[)";
    for (std::size_t k = 0; k < chosen.size(); ++k) body += (k ? ",\"" : "\"") + chosen[k] + "\"";
    bodies.push_back(body + "]}");
    // Sorted only after the body is built, to match the order in which tags_of joins the ids.
    std::sort(chosen.begin(), chosen.end());
    std::string set;
    for (const auto& id : chosen) set += (set.empty() ? "" : ",") + id;
    sets.push_back(set);
  }
  const auto tags_path = path("/api/v1/servers/", kA3, "/tags");
  // The latch holds each thread until all 40 have arrived, so the requests start together. Its
  // count must equal the number of threads, or they would wait for ever.
  std::latch start(kRequests);
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kRequests; ++i) {
    // launch::async is needed: a deferred call would run only inside get() and block there on the
    // latch, waiting for the others. The index is captured by value because the loop goes on
    // changing it; the bodies are only read by now.
    replies.push_back(std::async(std::launch::async, [&, i] {
      start.arrive_and_wait();
      return w.call("PUT", tags_path, editor, bodies[i]);
    }));
  }
  // Every reply is awaited before the stored set is read, so no replacement is still running at
  // that point.
  for (int i = 0; i < kRequests; ++i) {
    auto reply = replies[i].get();
    EXPECT_EQ(reply.status, 200) << "request " << i << ": " << reply.body;
  }
  const std::string stored = w.tags_of(kA3);
  // Any of the requests may have run last, so the stored set only has to equal one of the
  // requested ones. A mix of two sets would normally match none of them.
  EXPECT_TRUE(std::set<std::string>(sets.begin(), sets.end()).count(stored)) << stored;
}

// A delete of a tag, or of a server, while its servers' tag sets are replaced, and a group
// assigned to a server being deleted: each race ends as what the other request left (the tag or
// server gone: 404; the set written: 200), never as a deadlock or a key collision.
TEST(GroupsAndTags, DeletesRacingReplacementsEndAsTheOtherRequestLeftThem) {
  World w;
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  const auto body = [](const std::vector<std::string>& ids) {
    std::string b = R"({"tag_ids":[)";
    for (std::size_t k = 0; k < ids.size(); ++k) b += (k ? ",\"" : "\"") + ids[k] + "\"";
    return b + "]}";
  };
  const auto tag_path = [](const std::string& server) { return "/api/v1/servers/" + server + "/tags"; };
  // A 404 passes only with the expected text. A 409 from a key collision or a 500 from a deadlock
  // fails, as does a 404 about some other object.
  const auto expect_gone_or_written = [](const HttpReply& r, const std::string& gone, const std::string& what) {
    EXPECT_TRUE(r.status == 200 || (r.status == 404 && r.body == gone)) << what << ": " << r.status << " " << r.body;
  };
  // Which request wins depends on timing, so the race is repeated. The round is written as two hex
  // digits of the id, and 59 is 3b, so the ids stay well-formed.
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = fmt::format("7a000000-0000-4000-8000-0000000002{:02x}", round);
    w.exec("INSERT INTO tags (id, name, color, organization_id) VALUES ('" + tag + "', 'r" + std::to_string(round) +
           "', '#123', '" + kOrgA + "')");
    // The new tag is already on a1 and a2, so the delete has links to remove while the
    // replacements are removing and writing the same ones.
    w.exec("INSERT INTO server_tags (server_id, tag_id) VALUES ('" + std::string(kA1) + "', '" + tag + "'), ('" + kA2 +
           "', '" + tag + "')");
    // The replies come back in the order of the calls, with the delete at index 0. The two middle
    // sets name the new tag and tz in opposite orders, and a1 gets two replacements at once, which
    // is where locks taken in differing orders would block one another.
    const auto replies = all_at_once({
        [&] { return w.call("DELETE", std::string("/api/v1/tags/") + tag, w.admin); },
        [&] { return w.call("PUT", tag_path(kA1), editor, body({tag, kTagA2})); },
        [&] { return w.call("PUT", tag_path(kA2), editor, body({kTagA2, tag})); },
        [&] { return w.call("PUT", tag_path(kA3), editor, body({tag})); },
        [&] { return w.call("PUT", tag_path(kA1), editor, body({kTagA})); },
    });
    // Nobody else deletes the tag, so the delete must succeed wherever it falls among the others.
    EXPECT_EQ(replies[0].status, 204) << "round " << round << ": " << replies[0].body;
    for (std::size_t i = 1; i < replies.size(); ++i) {
      expect_gone_or_written(replies[i], "Tag not found", fmt::format("round {} tag put {}", round, i));
    }
    // The result is zero in every order: a set written before the delete loses its link along with
    // the tag, and one that comes after it is refused. A link left over would point to a tag that
    // is gone.
    EXPECT_EQ(w.column("SELECT count(*) FROM server_tags WHERE tag_id = '" + tag + "'"), "0") << round;
  }

  // The same race with the server as the object that disappears. Each round needs a new server, as
  // the delete always succeeds; it starts in alpha and with tag ta, so it has both a group and a
  // link to clean up.
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = fmt::format("5a000000-0000-4000-8000-0000000003{:02x}", round);
    w.add_server(id.c_str(), ("race-" + std::to_string(round)).c_str(), kOrgA, kAlpha);
    w.exec("INSERT INTO server_tags (server_id, tag_id) VALUES ('" + id + "', '" + kTagA + "')");
    const std::string server_path = "/api/v1/servers/" + id;
    // Two changes of the tag set and two of the group run against the delete. Their tags and the
    // group beta exist throughout, so the only 404 that can be right is the one about the server.
    const auto replies = all_at_once({
        [&] { return w.call("DELETE", server_path, w.admin); },
        [&] { return w.call("PUT", tag_path(id), editor, body({kTagA2, kTagA})); },
        [&] { return w.call("PUT", tag_path(id), editor, body({kTagA})); },
        [&] { return w.call("PUT", server_path + "/group", editor, std::string(R"({"group_id":")") + kBeta + "\"}"); },
        [&] { return w.call("PUT", server_path + "/group", editor, R"({"group_id":null})"); },
    });
    EXPECT_EQ(replies[0].status, 204) << "round " << round << ": " << replies[0].body;
    for (std::size_t i = 1; i < replies.size(); ++i) {
      expect_gone_or_written(replies[i], "Server not found", fmt::format("round {} server call {}", round, i));
    }
    EXPECT_EQ(w.column("SELECT count(*) FROM server_tags WHERE server_id = '" + id + "'"), "0") << round;
  }
}

// A tag list past what one statement may carry (65,535 bound values, two per link) is stored
// whole; the same list naming one tag twice stores nothing of it.
TEST(GroupsAndTags, TagListsPastOneStatementsBoundValuesAreStoredWhole) {
  World w;
  const auto editor = w.user("editor", {{kOrgA, "editor", {}}});
  // With two bound values per link, 40,000 links need 80,000, more than the 65,535 one statement
  // can carry, so the links cannot all be bound in a single insert.
  constexpr int kTags = 40000;
  w.exec("INSERT INTO tags (id, name, color, organization_id) SELECT gen_random_uuid(), 'bulk-' || n, '#123', '" +
         std::string(kOrgA) + "' FROM generate_series(1, " + std::to_string(kTags) + ") n");
  // The database generates the ids, so they are read back for the request. The assertion below
  // makes sure the list really is long enough to pass the limit.
  const auto ids = sql(w.url, "SELECT id::text FROM tags WHERE name LIKE 'bulk-%' ORDER BY name");
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTags));
  std::string body = R"({"tag_ids":[)";
  for (std::size_t k = 0; k < ids.size(); ++k) body += (k ? ",\"" : "\"") + ids[k].value_or("") + "\"";
  const auto tags_path = path("/api/v1/servers/", kA3, "/tags");

  // The list with its last id repeated, 40,001 entries in all. The collision is at the very end,
  // when many links may already have been written, and none of them may remain.
  const auto twice = w.call("PUT", tags_path, editor, body + ",\"" + ids.back().value_or("") + "\"]}");
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(w.tags_of(kA3), "");

  // The same list without the repeat is accepted, so the earlier refusal was due to the duplicate
  // and not to the length.
  const auto stored = w.call("PUT", tags_path, editor, body + "]}");
  // The reply may repeat all the ids, so a failure message shows only its first 200 characters.
  EXPECT_EQ(stored.status, 200) << stored.body.substr(0, 200);
  // Counted in the table itself, and then once more through the API, which shows that reading a
  // set of this size is not cut short either.
  EXPECT_EQ(w.column(std::string("SELECT count(*) FROM server_tags WHERE server_id = '") + kA3 + "'"),
            std::to_string(kTags));
  const auto listed = w.call("GET", tags_path, editor);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(bj::parse(listed.body).as_array().size(), static_cast<std::size_t>(kTags));
}

}  // namespace servers_groups_test
}  // namespace quorindale::test
