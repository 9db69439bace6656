#pragma once
// The server a route names, for a caller who may see it: the first step of every route on one
// server. A server the caller may not see is answered exactly like a missing one.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/context.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"

namespace quorindale::api {

// The log target of a failed lookup (the server registry's).
inline constexpr std::string_view kServersLogTarget = "quorindale_server::api::servers";

// How a lookup answers a database failure: `logged` under the registry's target and answered 500
// "Database error"; `error_text` with the database error's own text as the 500 body, nothing
// logged (the routes that show the failure itself: billing, Kopia, Cloudflare, groups and tags).
// Values the database refused are answered as the handler kit does in both forms.
enum class LookupFailure { logged, error_text };

// The row of `id`, or the answer to give: 404 "Server not found" for a missing or hidden server, a
// database failure in the given form.
boost::asio::awaitable<tl::expected<entity::Server, http::Response>> visible_server(const db::Db& db,
                                                                                    const AuthContext& ctx, Uuid id,
                                                                                    LookupFailure form);

}  // namespace quorindale::api
