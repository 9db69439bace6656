#include "servers/group_kit.hpp"

#include <utility>

#include "servers/queries.hpp"

namespace quorindale::servers {

namespace asio = boost::asio;

http::Response database_failure(const Error& e) { return http::error(500, e.message); }

std::optional<http::Response> require_global_admin(const api::AuthContext& ctx) {
  if (ctx.is_global_admin) return std::nullopt;
  return http::error(403, "Global admin required");
}

OrganizationScope organization_scope(const api::AuthContext& ctx) {
  OrganizationScope scope;
  scope.all = ctx.is_global_admin;
  if (!scope.all) {
    for (const auto& m : ctx.memberships) scope.ids.push_back(m.organization_id);
  }
  return scope;
}

bool sees_organization(const api::AuthContext& ctx, const Uuid& organization_id) {
  return ctx.is_global_admin || api::membership_in(ctx, organization_id) != nullptr;
}

std::unordered_map<Uuid, std::int64_t> visible_counts(const api::AuthContext& ctx,
                                                      const std::vector<ServerPlacement>& placements) {
  std::unordered_map<Uuid, std::int64_t> counts;
  for (const auto& p : placements) {
    if (api::can_access_server(ctx, p.organization_id, p.id, p.group_id)) ++counts[p.through];
  }
  return counts;
}

asio::awaitable<tl::expected<entity::Server, http::Response>> assignable_server(AppState& st,
                                                                              const api::AuthContext& ctx, Uuid id,
                                                                              bool edit) {
  auto found = co_await db::find_server_by_id(st.db, id);
  if (!found) co_return tl::unexpected(database_failure(found.error()));
  // A server the caller may not see is answered like a missing one.
  if (!*found || !api::can_access_server(ctx, (*found)->organization_id, (*found)->id, (*found)->group_id))
    co_return tl::unexpected(http::error(404, "Server not found"));
  if (edit && !api::has_role_at_least(ctx, (*found)->organization_id, api::Role::editor))
    co_return tl::unexpected(http::error(403, "Edit not allowed"));
  co_return std::move(**found);
}

}  // namespace quorindale::servers
