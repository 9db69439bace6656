#pragma once
// The handler kit: the answers every handler gives the same way. Feature handlers include this
// header (and no other of api/), so a refusal, a database failure and a missing record look and
// log alike on every route.
//
//   auto id = http::path_param<Uuid>(req.params, "id");
//   if (!id) co_return api::rejection(id.error());
//   auto server = co_await servers::find_server_by_id(st.db, *id);
//   if (!server) co_return api::database_failure(kLogTarget, "Database error", server.error());
//   if (!*server) co_return api::not_found("Server not found");
#include <optional>
#include <string_view>
#include <utility>

#include "api/context.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"

namespace quorindale::api {

// A refused extraction (body, path, query, credentials) as its answer: its status and text.
http::Response rejection(const http::Rejection& r);

// The answer to values the store refused (Error::refusal): 400 for a value too long or out of
// range, 404 for a reference to a missing row or a write whose own row is gone (db::is_not_found;
// a route with a text of its own for that row checks for it first), 409 for a key already taken
// or a row still in use; the body is the refusal's text. Nothing for a failure of the store itself.
std::optional<http::Response> refused_values(const Error& e);

// The refusal's answer when the store refused the caller's values; otherwise 500 "Database error",
// after logging "{what}: {error}" at error level under the caller's target, so the log line names
// the route's module and the step that failed.
http::Response database_failure(std::string_view target, std::string_view what, const Error& e);

// The same, with the database error's own text as the 500 body and nothing logged: the answer of
// the routes whose callers are shown the failure itself (the command queue).
http::Response database_failure_text(const Error& e);

// 404 with the caller's text ("Server not found").
http::Response not_found(std::string_view text);

// The inputs most routes on one record take, read in the frame's order: the authentication
// context first, then the path's `id` (or the named parameter) as a UUID, or the JSON body.
struct CallerAndId {
  AuthContext ctx;
  Uuid id;
};
http::Extracted<CallerAndId> caller_and_id(const http::Request& req, std::string_view param = "id");

template <class T>
struct CallerAndBody {
  AuthContext ctx;
  T body;
};

template <class T>
http::Extracted<CallerAndBody<T>> caller_and_body(const http::Request& req) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(ctx.error());
  auto body = http::json_body<T>(req.header("content-type"), req.body);
  if (!body) return tl::unexpected(body.error());
  return CallerAndBody<T>{std::move(*ctx), std::move(*body)};
}

}  // namespace quorindale::api
