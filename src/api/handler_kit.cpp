/*
 * Turns a rejected input into its response and reads a handler's caller before the path id, so a
 * missing context is reported before a malformed id.
 */
#include "api/handler_kit.hpp"

#include <utility>

namespace quorindale::api {

http::Response rejection(const http::Rejection& r) { return http::error(r.status, r.text); }

http::Extracted<CallerAndId> caller_and_id(const http::Request& req) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) return tl::unexpected(id.error());
  return CallerAndId{std::move(*ctx), *id};
}

}  // namespace quorindale::api
