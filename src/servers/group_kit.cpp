/*
 * Turns the caller's rights and failed lookups into values or ready replies for the handlers. The
 * organisation checks test the global administrator flag first and turn to memberships only
 * without it.
 */
#include "servers/group_kit.hpp"

#include <utility>

#include "api/kit.hpp"
#include "api/server_lookup.hpp"

namespace quorindale::servers {

namespace asio = boost::asio;

http::Response database_error(const Error& e) {
  return api::database_failure("quorindale_server::api::groups", "Database error", e);
}

// An empty result means the caller may go on.
std::optional<http::Response> require_global_admin(const api::AuthContext& ctx) {
  if (ctx.is_global_admin) return std::nullopt;
  return http::error(403, "Global admin required");
}

OrganizationScope organization_scope(const api::AuthContext& ctx) {
  OrganizationScope scope;
  scope.all = ctx.is_global_admin;
  // For a global administrator `ids` stays empty, so `all` has to be read first: an empty list
  // with `all` false means no organisation.
  if (!scope.all) {
    for (const auto& m : ctx.memberships) scope.ids.push_back(m.organization_id);
  }
  return scope;
}

bool sees_organization(const api::AuthContext& ctx, const Uuid& organization_id) {
  return ctx.is_global_admin || api::membership_in(ctx, organization_id) != nullptr;
}

asio::awaitable<tl::expected<entity::Server, http::Response>> assignable_server(AppState& st,
                                                                              const api::AuthContext& ctx, Uuid id,
                                                                              bool edit) {
  auto found = co_await api::visible_server(st.db, ctx, id, api::LookupFailure::error_text);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  // Checked only after the server was found visible, so a caller who may not see it gets the 404,
  // not a 403 that would reveal it exists.
  if (edit && !api::has_role_at_least(ctx, found->organization_id, api::Role::editor))
    co_return tl::unexpected(http::error(403, "Edit not allowed"));
  co_return std::move(*found);
}

}  // namespace quorindale::servers
