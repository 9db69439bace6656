/*
 * Decides what a caller may do and loads the memberships those decisions rest on. The checks work
 * purely on the AuthContext they are given: a global administrator passes at once, and anyone else
 * is judged by the first membership found for the organisation. Memberships come from two queries,
 * joined in memory, and are shared through a cache keyed by user id. A cached list is served until
 * it expires or is invalidated, so code that changes a user's rights has to call the invalidation
 * afterwards.
 */
#include "api/context.hpp"

#include <utility>

#include "db/entity.hpp"
#include "entity/user_organization_membership.hpp"
#include "entity/user_resource_scope.hpp"

namespace quorindale::api {

using entity::UserOrganizationMembership;
using entity::UserResourceScope;

std::string_view role_text(Role role) {
  switch (role) {
    case Role::admin:
      return UserOrganizationMembership::kRoleAdmin;
    case Role::editor:
      return UserOrganizationMembership::kRoleEditor;
    case Role::viewer:
      break;
  }
  // Viewer leaves the switch by break, so this line also covers a value outside the enumerators
  // and the function returns on every path.
  return UserOrganizationMembership::kRoleViewer;
}

Role parse_role(std::string_view text) {
  if (text == UserOrganizationMembership::kRoleAdmin) return Role::admin;
  if (text == UserOrganizationMembership::kRoleEditor) return Role::editor;
  // Unknown text falls to the weakest role, so an unexpected value in the database cannot grant
  // more rights.
  return Role::viewer;
}

// Compares enumerator positions, viewer 0, editor 1, admin 2; reordering the enum would change who
// passes.
bool role_at_least(Role role, Role required) { return static_cast<int>(role) >= static_cast<int>(required); }

AuthContext legacy_api_key_auth_context() {
  AuthContext ctx;
  ctx.user_id = Uuid::nil();
  ctx.username = std::string(kLegacyApiKeyUsername);
  ctx.is_global_admin = true;
  return ctx;
}

bool is_legacy_api_key_context(const AuthContext& ctx) { return ctx.user_id.is_nil(); }

http::Extracted<AuthContext> auth_context_from_request_parts(const http::Request& req) {
  if (const auto* ctx = req.extensions.get<AuthContext>()) return *ctx;
  return tl::unexpected(http::Rejection{401, "Missing authentication context"});
}

const Membership* membership_in(const AuthContext& ctx, const Uuid& organization_id) {
  for (const auto& m : ctx.memberships) {
    if (m.organization_id == organization_id) return &m;
  }
  return nullptr;
}

std::optional<Role> role_in(const AuthContext& ctx, const Uuid& organization_id) {
  if (const auto* m = membership_in(ctx, organization_id)) return m->role;
  return std::nullopt;
}

bool has_role_at_least(const AuthContext& ctx, const Uuid& organization_id, Role required) {
  if (ctx.is_global_admin) return true;
  auto role = role_in(ctx, organization_id);
  return role && role_at_least(*role, required);
}

bool can_access_server(const AuthContext& ctx, const Uuid& organization_id, const Uuid& server_id,
                       const std::optional<Uuid>& group_id) {
  if (ctx.is_global_admin) return true;
  const Membership* m = membership_in(ctx, organization_id);
  if (!m) return false;
  // No scopes means no restriction, so this test has to come before the loop, which would
  // otherwise refuse an unrestricted member.
  if (m->scopes.empty()) return true;
  for (const auto& s : m->scopes) {
    if (s.scope_type == UserResourceScope::kScopeServer && s.resource_id == server_id) return true;
    // A server without a group can match only by its own id. One matching scope of either kind is
    // enough.
    if (group_id && s.scope_type == UserResourceScope::kScopeServerGroup && s.resource_id == *group_id) return true;
  }
  return false;
}

std::shared_ptr<AuthCache> build_auth_cache(AuthCache::Now now) {
  return std::make_shared<AuthCache>(kAuthCacheCapacity, kAuthCacheTtl, std::move(now));
}

boost::asio::awaitable<Result<MembershipList>> load_user_memberships(const db::Db& db, Uuid user_id) {
  db::Filter<UserOrganizationMembership> by_user;
  by_user.eq(&UserOrganizationMembership::user_id, user_id);
  auto rows = co_await db::select_all(db, by_user);
  if (!rows) co_return fail(rows.error());
  MembershipList out;
  // Returning here also keeps the second query from being built with an empty id list.
  if (rows->empty()) co_return out;

  std::vector<Uuid> ids;
  ids.reserve(rows->size());
  out.reserve(rows->size());
  for (auto& row : *rows) {
    ids.push_back(row.id);
    out.push_back(Membership{row.id, row.organization_id, parse_role(row.role), {}});
  }

  db::Filter<UserResourceScope> by_membership;
  by_membership.in(&UserResourceScope::membership_id, ids);
  auto scopes = co_await db::select_all(db, by_membership);
  // The whole load must fail here: memberships returned without their scopes would read as access
  // to the entire organisation.
  if (!scopes) co_return fail(scopes.error());
  for (auto& s : *scopes) {
    for (auto& m : out) {
      if (m.id == s.membership_id) {
        m.scopes.push_back(ResourceScope{std::move(s.scope_type), s.resource_id});
        break;
      }
    }
  }
  co_return out;
}

boost::asio::awaitable<Result<SharedMemberships>> load_auth_context_cached(AuthCache& cache, const db::Db& db,
                                                                          Uuid user_id) {
  if (auto hit = cache.lookup(user_id)) co_return std::move(*hit);
  auto loaded = co_await load_user_memberships(db, user_id);
  if (!loaded) co_return fail(loaded.error());
  // The list becomes const before it is shared, since the cache and several requests may hold the
  // same object at once.
  SharedMemberships shared = std::make_shared<const MembershipList>(std::move(*loaded));
  cache.insert(user_id, shared);
  co_return shared;
}

boost::asio::awaitable<void> invalidate_auth_context(AuthCache& cache, Uuid user_id) {
  // Being a coroutine, this removes nothing until the caller awaits it.
  cache.remove(user_id);
  co_return;
}

}  // namespace quorindale::api
