/*
 * Loads the row first, because the access check needs its organisation and group, and hands back
 * either the row or a finished error reply.
 */
#include "servers/access.hpp"

#include <utility>

#include "servers/queries.hpp"

namespace quorindale::servers {

boost::asio::awaitable<tl::expected<entity::Server, http::Response>> find_visible_server(const db::Db& db,
                                                                                         const api::AuthContext& ctx,
                                                                                         Uuid id) {
  auto found = co_await db::find_server_by_id(db, id);
  if (!found) co_return tl::unexpected(http::error(500, found.error().message));
  // The test for an empty result must stay first: the access check reads fields of the row.
  if (!*found || !api::can_access_server(ctx, (*found)->organization_id, (*found)->id, (*found)->group_id))
    co_return tl::unexpected(http::error(404, "Server not found"));
  co_return std::move(**found);
}

}  // namespace quorindale::servers
