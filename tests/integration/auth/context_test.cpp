// The authentication context: memberships read from the database, the server access check over
// them, and the cache that serves them to authenticated requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <chrono>
#include <optional>

#include "api/context.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"

namespace auth_context_test {

using namespace quorindale;
using namespace quorindale::api;
using quorindale::test::fresh_database;
using quorindale::test::run;
using quorindale::test::sql;

namespace {

// Dereferences the parse result unchecked, so the text must be a valid UUID, as the constants
// below are.
Uuid id(const char* text) { return *Uuid::parse(text); }

// Two organisations, two groups, four servers, six users.
constexpr const char* kOrgA = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kOrgB = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kGroup1 = "90000000-0000-4000-8000-000000000001";
constexpr const char* kGroup2 = "90000000-0000-4000-8000-000000000002";
constexpr const char* kServerA1 = "50000000-0000-4000-8000-0000000000a1";  // A, group 1
constexpr const char* kServerA2 = "50000000-0000-4000-8000-0000000000a2";  // A, group 2
constexpr const char* kServerA3 = "50000000-0000-4000-8000-0000000000a3";  // A, no group
// Its group belongs to organisation A. A scope on group 1 held through a membership of A must
// still not reach this server, which the group-scoped user checks.
constexpr const char* kServerB1 = "50000000-0000-4000-8000-0000000000b1";  // B, group 1
constexpr const char* kAdmin = "10000000-0000-4000-8000-000000000001";
constexpr const char* kWhole = "10000000-0000-4000-8000-000000000002";
constexpr const char* kServerScoped = "10000000-0000-4000-8000-000000000003";
constexpr const char* kGroupScoped = "10000000-0000-4000-8000-000000000004";
constexpr const char* kOtherOrg = "10000000-0000-4000-8000-000000000005";
constexpr const char* kNobody = "10000000-0000-4000-8000-000000000006";

// The values are pasted into the SQL, so they must not contain quotes. The password hash is a
// dummy, as nobody logs in here. load_context takes the administrator flag from its caller and not
// from this row.
void add_user(const std::string& url, const char* user, const char* name, bool global_admin = false) {
  sql(url, std::string("INSERT INTO users (id, username, password_hash, is_global_admin) VALUES ('") + user +
               "', '" + name + "', 'x', " + (global_admin ? "true" : "false") + ")");
}

void add_membership(const std::string& url, const char* membership, const char* user, const char* org,
                    const char* role) {
  sql(url, std::string("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES ('") +
               membership + "', '" + user + "', '" + org + "', '" + role + "')");
}

void add_scope(const std::string& url, const char* membership, const char* type, const char* resource) {
  sql(url, std::string("INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES "
                       "(gen_random_uuid(), '") +
               membership + "', '" + type + "', '" + resource + "')");
}

// Rows are inserted after the rows they name: organisations, groups, servers, then users,
// memberships and scopes. The last digit of a membership's id repeats that of its user. The scoped
// memberships have the roles editor and admin, so the tests show that a high role does not widen a
// scope.
std::string seeded_database() {
  auto url = fresh_database();
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'org-a'), ('" + kOrgB +
               "', 'org-b')");
  sql(url, std::string("INSERT INTO server_groups (id, name, organization_id) VALUES ('") + kGroup1 + "', 'g1', '" +
               kOrgA + "'), ('" + kGroup2 + "', 'g2', '" + kOrgA + "')");
  auto server = [&](const char* s, const char* org, const char* group) {
    // A missing group has to become the bare word NULL; in quotes it would be a text that is no
    // UUID.
    std::string g = group ? std::string("'") + group + "'" : "NULL";
    sql(url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id, group_id) VALUES ('") + s +
                 "', 'h-" + s + "', 'key-" + s + "', '" + org + "', " + g + ")");
  };
  server(kServerA1, kOrgA, kGroup1);
  server(kServerA2, kOrgA, kGroup2);
  server(kServerA3, kOrgA, nullptr);
  server(kServerB1, kOrgB, kGroup1);

  add_user(url, kAdmin, "admin", true);
  add_user(url, kWhole, "whole");
  add_user(url, kServerScoped, "server-scoped");
  add_user(url, kGroupScoped, "group-scoped");
  add_user(url, kOtherOrg, "other-org");
  add_user(url, kNobody, "nobody");
  add_membership(url, "20000000-0000-4000-8000-000000000002", kWhole, kOrgA, "viewer");
  add_membership(url, "20000000-0000-4000-8000-000000000003", kServerScoped, kOrgA, "editor");
  add_scope(url, "20000000-0000-4000-8000-000000000003", "server", kServerA1);
  add_scope(url, "20000000-0000-4000-8000-000000000003", "server", kServerA3);
  add_membership(url, "20000000-0000-4000-8000-000000000004", kGroupScoped, kOrgA, "admin");
  add_scope(url, "20000000-0000-4000-8000-000000000004", "server_group", kGroup1);
  // A member of B whose scope names a server of A: the scope must not leak across organisations.
  add_membership(url, "20000000-0000-4000-8000-000000000005", kOtherOrg, kOrgB, "admin");
  add_scope(url, "20000000-0000-4000-8000-000000000005", "server", kServerA2);
  return url;
}

AuthContext load_context(const std::string& url, const char* user, bool global_admin) {
  // The coroutine refers to its captures through the lambda object, which lives until the end of
  // the full expression. run must finish the coroutine within it, as it does here by returning the
  // list; storing the awaitable for later would leave the captures dangling.
  auto memberships = run([&]() -> boost::asio::awaitable<MembershipList> {
    auto db = co_await db::connect_database(url, 2);
    const Uuid user_id = id(user);
    auto r = co_await load_user_memberships(*db, user_id);
    co_return r.value();
  }());
  return AuthContext{id(user), "u", global_admin, std::move(memberships)};
}

struct ServerRow {
  const char* id;
  const char* org;
  const char* group;  // nullptr: no group
};
// The order matches the columns of Case::expected, and the in-memory test takes its servers by
// index, so a new row belongs at the end and needs a further column in each case.
constexpr ServerRow kServers[] = {
    {kServerA1, kOrgA, kGroup1},
    {kServerA2, kOrgA, kGroup2},
    {kServerA3, kOrgA, nullptr},
    {kServerB1, kOrgB, kGroup1},
};

bool access(const AuthContext& ctx, const ServerRow& s) {
  std::optional<Uuid> group;
  if (s.group) group = id(s.group);
  return can_access_server(ctx, id(s.org), id(s.id), group);
}

}  // namespace

TEST(AuthContext, CanAccessServerFromStoredMemberships) {
  auto url = seeded_database();
  struct Case {
    const char* name;
    const char* user;
    bool global_admin;
    std::vector<bool> expected;  // A1 (group 1), A2 (group 2), A3 (no group), B1 (org B, group 1)
  };
  // The administrator has no stored membership, so its four grants come from the flag. The group
  // scope covers A1 alone: A2 is in the other group, A3 in none, and B1 is in the same group but
  // in organisation B.
  const Case cases[] = {
      {"global admin without memberships", kAdmin, true, {true, true, true, true}},
      {"whole organisation, viewer", kWhole, false, {true, true, true, false}},
      {"server scopes (grouped and ungrouped)", kServerScoped, false, {true, false, true, false}},
      {"group scope", kGroupScoped, false, {true, false, false, false}},
      {"other organisation, scope naming A2", kOtherOrg, false, {false, false, false, false}},
      {"no membership", kNobody, false, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    auto ctx = load_context(url, c.user, c.global_admin);
    for (std::size_t i = 0; i < std::size(kServers); ++i) {
      EXPECT_EQ(access(ctx, kServers[i]), c.expected[i]) << c.name << ", server " << kServers[i].id;
    }
  }
}

TEST(AuthContext, CanAccessServerEdgeCasesInMemory) {
  const ServerRow a1 = kServers[0], a2 = kServers[1], a3 = kServers[2];
  // Only the first membership of an organisation decides, even if a later one is unrestricted.
  AuthContext two;
  two.memberships.push_back(Membership{Uuid::random(), id(kOrgA), Role::admin, {{"server", id(kServerA1)}}});
  two.memberships.push_back(Membership{Uuid::random(), id(kOrgA), Role::admin, {}});
  EXPECT_TRUE(access(two, a1));
  EXPECT_FALSE(access(two, a2));

  // Types are compared byte for byte; an unknown type matches nothing.
  AuthContext caps;
  // Each entry names something that would grant one server if its type matched: A3 directly, A1
  // through group 1, A2 by its id. Three denials therefore test the three types separately, and
  // show that scopes which match nothing do not turn into access to the whole organisation.
  caps.memberships.push_back(
      Membership{Uuid::random(), id(kOrgA), Role::admin,
                 {{"Server", id(kServerA3)}, {"SERVER_GROUP", id(kGroup1)}, {"tag", id(kServerA2)}}});
  EXPECT_FALSE(access(caps, a1));
  EXPECT_FALSE(access(caps, a2));
  EXPECT_FALSE(access(caps, a3));

  // A whole-organisation membership grants every server whatever the role.
  for (Role role : {Role::viewer, Role::editor, Role::admin}) {
    AuthContext whole;
    whole.memberships.push_back(Membership{Uuid::random(), id(kOrgA), role, {}});
    EXPECT_TRUE(access(whole, a1) && access(whole, a2) && access(whole, a3)) << role_text(role);
  }

  // The context has neither a user nor memberships, yet it reaches the four servers, so its access
  // does not depend on membership rows.
  auto legacy = legacy_api_key_auth_context();
  EXPECT_TRUE(legacy.user_id.is_nil());
  EXPECT_TRUE(is_legacy_api_key_context(legacy));
  EXPECT_EQ(legacy.username, "__legacy_api_key__");
  EXPECT_TRUE(legacy.memberships.empty());
  for (const auto& s : kServers) EXPECT_TRUE(access(legacy, s));
}

TEST(AuthContext, RolesExtractorAndJsonForm) {
  EXPECT_TRUE(parse_role("admin") == Role::admin);
  EXPECT_TRUE(parse_role("editor") == Role::editor);
  EXPECT_TRUE(parse_role("viewer") == Role::viewer);
  // Role names are compared with their case, and an unknown one falls back to viewer, the lowest
  // role, and not to an error.
  EXPECT_TRUE(parse_role("Admin") == Role::viewer);
  EXPECT_TRUE(parse_role("owner") == Role::viewer);

  AuthContext ctx;
  ctx.memberships.push_back(Membership{Uuid::random(), id(kOrgA), Role::viewer, {}});
  ctx.memberships.push_back(Membership{Uuid::random(), id(kOrgA), Role::admin, {}});  // never consulted
  ctx.memberships.push_back(Membership{Uuid::random(), id(kOrgB), Role::editor, {}});
  // The viewer entry comes first, so the later admin entry for the same organisation does not
  // raise the role. In B editor satisfies editor but not admin, and an organisation without a
  // membership fails even for viewer.
  EXPECT_TRUE(role_in(ctx, id(kOrgA)) == Role::viewer);
  EXPECT_FALSE(has_role_at_least(ctx, id(kOrgA), Role::editor));
  EXPECT_TRUE(has_role_at_least(ctx, id(kOrgB), Role::editor));
  EXPECT_FALSE(has_role_at_least(ctx, id(kOrgB), Role::admin));
  EXPECT_FALSE(has_role_at_least(ctx, Uuid::random(), Role::viewer));
  ctx.is_global_admin = true;
  EXPECT_TRUE(has_role_at_least(ctx, Uuid::random(), Role::admin));

  http::Request req;
  auto missing = auth_context_from_request_parts(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 401);
  EXPECT_EQ(missing.error().text, "Missing authentication context");
  req.extensions.insert(ctx);
  auto copy = auth_context_from_request_parts(req);
  ASSERT_TRUE(copy);
  copy->memberships.clear();  // the handler's copy is its own
  EXPECT_EQ(req.extensions.get<AuthContext>()->memberships.size(), 3u);

  // The first id is the membership's own, the second the organisation's. Two different values are
  // used so that swapped keys would show, and the whole text is compared, so the order of the keys
  // counts too.
  Membership m{id(kOrgA), id(kOrgB), Role::editor, {}};
  EXPECT_EQ(json::write(m), std::string("{\"id\":\"") + kOrgA + "\",\"organization_id\":\"" + kOrgB +
                                "\",\"role\":\"editor\",\"scopes\":[]}");
  m.scopes.push_back({"server_group", id(kGroup1)});
  EXPECT_EQ(json::write(m.scopes), std::string("[{\"scope_type\":\"server_group\",\"resource_id\":\"") + kGroup1 + "\"}]");
}

// The seed gives this user no membership, so the three added here are all there is to load: one
// with two scopes and two with none, which would show scopes attached to the wrong membership.
TEST(AuthContext, LoadsEveryMembershipWithItsOwnScopes) {
  auto url = seeded_database();
  const char* m1 = "30000000-0000-4000-8000-000000000001";
  const char* m2 = "30000000-0000-4000-8000-000000000002";
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('c0000000-0000-4000-8000-000000000003', 'c')"));
  add_membership(url, m1, kNobody, kOrgA, "editor");
  add_scope(url, m1, "server", kServerA1);
  add_scope(url, m1, "server_group", kGroup2);
  add_membership(url, m2, kNobody, kOrgB, "admin");
  add_membership(url, "30000000-0000-4000-8000-000000000003", kNobody, "c0000000-0000-4000-8000-000000000003",
                 "viewer");

  auto ctx = load_context(url, kNobody, false);
  ASSERT_EQ(ctx.memberships.size(), 3u);
  // Memberships are looked up by id and scopes are sorted before the comparison, so the test does
  // not depend on the order in which the database returns rows.
  std::map<std::string, Membership> by_id;
  for (auto& m : ctx.memberships) by_id[m.id.to_string()] = m;
  // Checked first because operator[] would insert a default membership for a missing id, and the
  // checks below would then read that.
  ASSERT_EQ(by_id.count(m1), 1u);
  const auto& scoped = by_id[m1];
  EXPECT_EQ(scoped.organization_id, id(kOrgA));
  EXPECT_TRUE(scoped.role == Role::editor);
  std::vector<std::pair<std::string, std::string>> scopes;
  for (auto& s : scoped.scopes) scopes.emplace_back(s.scope_type, s.resource_id.to_string());
  std::sort(scopes.begin(), scopes.end());
  EXPECT_EQ(scopes, (std::vector<std::pair<std::string, std::string>>{{"server", kServerA1}, {"server_group", kGroup2}}));
  EXPECT_TRUE(by_id[m2].role == Role::admin);
  EXPECT_TRUE(by_id[m2].scopes.empty());
  EXPECT_TRUE(by_id["30000000-0000-4000-8000-000000000003"].role == Role::viewer);
  EXPECT_TRUE(by_id["30000000-0000-4000-8000-000000000003"].scopes.empty());

  EXPECT_TRUE(load_context(url, kAdmin, true).memberships.empty());
}

TEST(AuthContext, CacheServesStaleMembershipsUntilInvalidatedOrExpired) {
  auto url = seeded_database();
  // The cache's clock adds this offset to a fixed start, so time moves by a store and not by
  // sleeping. The clock holds its own share of the counter, which stays valid for as long as the
  // cache may call it.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);  // milliseconds past the start
  const auto start = AuthCache::Clock::now();
  auto cache = build_auth_cache([offset, start] { return start + std::chrono::milliseconds(offset->load()); });
  const char* membership = "40000000-0000-4000-8000-000000000001";

  // The size shows the contents, and comparing the shared lists shows whether they were loaded
  // again: a reload of unchanged rows has the same size but is another list.
  struct Seen {
    std::size_t size;
    bool same_list;  // the same shared list as the previous read
  };
  auto seen = run([&]() -> boost::asio::awaitable<std::vector<Seen>> {
    auto db = co_await db::connect_database(url, 2);
    std::vector<Seen> out;
    SharedMemberships previous;
    const Uuid nobody = id(kNobody), whole = id(kWhole);
    auto read = [&]() -> boost::asio::awaitable<void> {
      auto r = co_await load_auth_context_cached(*cache, *db, nobody);
      auto list = r.value();
      out.push_back(Seen{list->size(), list == previous});
      previous = list;
    };
    co_await read();  // 0: miss, empty list cached
    add_membership(url, membership, kNobody, kOrgA, "viewer");
    co_await read();  // 1: hit, still empty
    // Another user's entry survives this user's invalidation.
    auto other = co_await load_auth_context_cached(*cache, *db, whole);
    co_await invalidate_auth_context(*cache, nobody);
    co_await invalidate_auth_context(*cache, nobody);  // absent: no effect
    co_await read();  // 2: reloaded, sees the membership
    // lookup is not given the database, so an entry that was wrongly removed cannot be filled
    // again and hide the mistake. This is result 3; a missing entry gives size 0 and false.
    auto other_now = cache->lookup(whole);
    out.push_back(Seen{other_now ? (*other_now)->size() : 0u, other_now && *other_now == *other});

    sql(url, std::string("DELETE FROM user_organization_memberships WHERE id = '") + membership + "'");
    // Read 2 cached the list at offset 0. At 29 s it is still served although its row is gone, and
    // at 31 s it is loaded again and empty, so the lifetime lies between the two. It runs from
    // insertion: had the hit at 29 s renewed it, the 31 s read would still be a hit.
    offset->store(29'000);
    co_await read();  // 4: 29 s after insertion: still cached
    offset->store(31'000);
    co_await read();  // 5: expired, reloaded without the membership
    co_return out;
  }());
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].size, 0u);
  EXPECT_EQ(seen[1].size, 0u);
  EXPECT_TRUE(seen[1].same_list);
  EXPECT_EQ(seen[2].size, 1u);
  EXPECT_FALSE(seen[2].same_list);
  EXPECT_EQ(seen[3].size, 1u) << "the other user's entry was removed";
  EXPECT_TRUE(seen[3].same_list);
  EXPECT_EQ(seen[4].size, 1u);
  EXPECT_TRUE(seen[4].same_list);
  EXPECT_EQ(seen[5].size, 0u);
}

TEST(AuthContext, DatabaseFailureIsReturnedAndNotCached) {
  auto url = seeded_database();
  auto cache = build_auth_cache();
  auto results = run([&]() -> boost::asio::awaitable<std::vector<bool>> {
    auto db = co_await db::connect_database(url, 2);
    std::vector<bool> out;
    const Uuid whole = id(kWhole);
    // Renaming the scopes table makes the load fail while the connection and the memberships table
    // stay usable, and renaming it back restores the same rows.
    sql(url, "ALTER TABLE user_resource_scopes RENAME TO user_resource_scopes_away");
    auto failed = co_await load_auth_context_cached(*cache, *db, whole);
    out.push_back(failed.has_value());
    // The failed load must leave no entry, or later requests would be answered from it until it
    // expired. The retry has to reach the database and returns the user's one membership.
    out.push_back(cache->lookup(whole).has_value());
    sql(url, "ALTER TABLE user_resource_scopes_away RENAME TO user_resource_scopes");
    auto ok = co_await load_auth_context_cached(*cache, *db, whole);
    out.push_back(ok.has_value() && (*ok)->size() == 1);
    out.push_back(cache->lookup(whole).has_value());
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<bool>{false, false, true, true}));
}

}  // namespace auth_context_test
