// GCC 12 pairs Asio's aligned coroutine-frame allocation with the sized delete of the frame and
// warns about a mismatch that is not there (the frame's own operator delete frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "api/server_lookup.hpp"

#include <utility>

#include "api/kit.hpp"
#include "db/entity.hpp"

namespace quorindale::api {

namespace {

constexpr std::string_view kServerNotFound = "Server not found";

bool visible(const AuthContext& ctx, const entity::Server& s) {
  return can_access_server(ctx, s.organization_id, s.id, s.group_id);
}

using ServerLookup = tl::expected<entity::Server, http::Response>;

}  // namespace

boost::asio::awaitable<ServerLookup> visible_server(const db::Db& db, const AuthContext& ctx, Uuid id,
                                                    LookupFailure form) {
  auto found = co_await db::find_by_key<entity::Server>(db, id);
  if (!found) {
    http::Response failure = form == LookupFailure::logged
                                 ? database_failure(kServersLogTarget, "Database error", found.error())
                                 : database_failure_text(found.error());
    co_return tl::unexpected(std::move(failure));
  }
  if (!*found || !visible(ctx, **found)) co_return tl::unexpected(not_found(kServerNotFound));
  co_return std::move(**found);
}

}  // namespace quorindale::api
