#pragma once
// Steps shared by the group, tag and assignment handlers: their error replies and the rights of the
// caller.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/context.hpp"
#include "state/app_state.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"
#include "servers/group_queries.hpp"

namespace quorindale::servers {

// 500 "Database error" after logging the database's text under the groups' target (or the answer
// to values the store refused); the caller never sees the database's own text.
http::Response database_error(const Error& e);

// 403 "Global admin required" unless the caller is a global administrator.
std::optional<http::Response> require_global_admin(const api::AuthContext& ctx);

// The organisations whose groups and tags the caller sees: all for a global administrator, else
// those of its memberships.
OrganizationScope organization_scope(const api::AuthContext& ctx);
bool sees_organization(const api::AuthContext& ctx, const Uuid& organization_id);

// The server of the path for a group or tag assignment: 404 "Server not found" when there is none
// or the caller may not see it; with `edit`, 403 "Edit not allowed" below the editor role.
boost::asio::awaitable<tl::expected<entity::Server, http::Response>> assignable_server(AppState& st,
                                                                                     const api::AuthContext& ctx,
                                                                                     Uuid id, bool edit);

}  // namespace quorindale::servers
