#pragma once
// Steps shared by the group, tag and assignment handlers: their error replies, the rights of the
// caller, and the counts of servers that a caller may see.
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/context.hpp"
#include "app/app_state.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"
#include "servers/group_queries.hpp"

namespace quorindale::servers {

// 403 "Global admin required" unless the caller is a global administrator.
std::optional<http::Response> require_global_admin(const api::AuthContext& ctx);

// The organisations whose groups and tags the caller sees: all for a global administrator, else
// those of its memberships.
OrganizationScope organization_scope(const api::AuthContext& ctx);
bool sees_organization(const api::AuthContext& ctx, const Uuid& organization_id);

// Per group or tag, how many of the placed servers the caller may see.
std::unordered_map<Uuid, std::int64_t> visible_counts(const api::AuthContext& ctx,
                                                      const std::vector<ServerPlacement>& placements);

// Sets each entry's `server_count` to the servers the caller may see, reading where they are
// placed; a global administrator sees every server, so the stored counts stand. Entries are
// GroupWithCount or TagWithCount.
template <class Entry, class Place>
boost::asio::awaitable<Result<void>> count_visible(const db::Db& db, const api::AuthContext& ctx,
                                                   std::vector<Entry>& entries, Place place) {
  if (ctx.is_global_admin || entries.empty()) co_return Result<void>{};
  std::vector<Uuid> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.id);
  auto placements = co_await place(db, ids);
  if (!placements) co_return fail(placements.error());
  auto counts = visible_counts(ctx, *placements);
  for (auto& e : entries) {
    auto it = counts.find(e.id);
    e.server_count = it == counts.end() ? 0 : it->second;
  }
  co_return Result<void>{};
}

// The server of the path for a group or tag assignment: 404 "Server not found" when there is none
// or the caller may not see it; with `edit`, 403 "Edit not allowed" below the editor role.
boost::asio::awaitable<tl::expected<entity::Server, http::Response>> assignable_server(AppState& st,
                                                                                     const api::AuthContext& ctx,
                                                                                     Uuid id, bool edit);

}  // namespace quorindale::servers
