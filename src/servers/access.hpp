#pragma once
// The server a route names, for a caller who may see it. Used by the routes that answer a
// database failure with the database error's own text (billing, Kopia).
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "auth/context.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"

namespace quorindale::servers {

// The row of `id`, or the answer to give: 404 "Server not found" for a server that does not exist
// and, alike, for one the caller may not see; 500 with the database error's text.
boost::asio::awaitable<tl::expected<entity::Server, http::Response>> find_visible_server(const db::Db& db,
                                                                                         const api::AuthContext& ctx,
                                                                                         Uuid id);

}  // namespace quorindale::servers
