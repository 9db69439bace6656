/*
 * Maps rejections, store errors and missing records to HTTP answers, and reads the caller together
 * with a path id. Both database-failure helpers offer the error to refused_values first and build
 * a 500 only when it yields nothing.
 */
#include "api/kit.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorindale::api {

http::Response rejection(const http::Rejection& r) { return http::error(r.status, r.text); }

std::optional<http::Response> refused_values(const Error& e) {
  switch (e.refusal) {
    case Error::Refusal::None: return std::nullopt;
    case Error::Refusal::Invalid: return http::error(400, e.refusal_text);
    case Error::Refusal::Missing: return http::error(404, e.refusal_text);
    case Error::Refusal::Conflict: return http::error(409, e.refusal_text);
  }
  // Reached only by a value outside the four cases; the callers then treat it as a failure of the
  // store and answer 500.
  return std::nullopt;
}

http::Response database_failure(std::string_view target, std::string_view what, const Error& e) {
  if (auto refused = refused_values(e)) return std::move(*refused);
  logging::logger(target)->error("{}: {}", what, text::log_safe(e.message));
  return http::error(500, "Database error");
}

http::Response database_failure_text(const Error& e) {
  if (auto refused = refused_values(e)) return std::move(*refused);
  return http::error(500, e.message);
}

http::Response not_found(std::string_view text) { return http::error(404, std::string(text)); }

http::Extracted<CallerAndId> caller_and_id(const http::Request& req, std::string_view param) {
  // The context is checked first, so a request with bad credentials and a bad id gets the
  // rejection for its credentials.
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(ctx.error());
  auto id = http::path_param<Uuid>(req.params, param);
  if (!id) return tl::unexpected(id.error());
  return CallerAndId{std::move(*ctx), *id};
}

}  // namespace quorindale::api
