#include "api/kit.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorindale::api {

http::Response rejection(const http::Rejection& r) { return http::error(r.status, r.text); }

http::Response database_failure(std::string_view target, std::string_view what, const Error& e) {
  logging::logger(target)->error("{}: {}", what, text::log_safe(e.message));
  return http::error(500, "Database error");
}

http::Response database_failure_text(const Error& e) { return http::error(500, e.message); }

http::Response not_found(std::string_view text) { return http::error(404, std::string(text)); }

http::Extracted<CallerAndId> caller_and_id(const http::Request& req) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) return tl::unexpected(id.error());
  return CallerAndId{std::move(*ctx), *id};
}

}  // namespace quorindale::api
