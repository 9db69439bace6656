#pragma once
// Small steps that many handlers share: the answer to an extractor's rejection, and the caller with
// the `:id` of the path, read in the order the handlers' inputs are taken.
#include <utility>

#include "api/auth_context.hpp"
#include "core/uuid.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"

namespace quorindale::api {

// The plain-text answer of a rejected input.
http::Response rejection(const http::Rejection& r);

struct CallerAndId {
  AuthContext ctx;
  Uuid id;
};

// The authentication context first, then the path's `id` as a UUID.
http::Extracted<CallerAndId> caller_and_id(const http::Request& req);

template <class T>
struct CallerAndBody {
  AuthContext ctx;
  T body;
};

// The authentication context first, then the JSON body as a T.
template <class T>
http::Extracted<CallerAndBody<T>> caller_and_body(const http::Request& req) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(ctx.error());
  auto body = http::json_body<T>(req.header("content-type"), req.body);
  if (!body) return tl::unexpected(body.error());
  return CallerAndBody<T>{std::move(*ctx), std::move(*body)};
}

}  // namespace quorindale::api
