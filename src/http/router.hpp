#pragma once
// Routes by method and path. Patterns are '/'-separated segments; a segment ":name" is a parameter
// that takes one whole, non-empty segment. Paths are compared as sent (still percent-encoded,
// case-sensitive, a trailing slash makes another path); a literal segment is tried before a
// parameter at the same position, and the parameter only when nothing below the literal matches.
// Registration order never decides a match; it orders the methods of a 405 answer's Allow header.
//
// Build a router with add/layer/merge/fallback, then turn it into a Handler once; the handler is
// immutable and shared by every connection.
#include "http/message.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorindale::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for `method` on `pattern`, its body read by `body` (nullptr: the server's
  // default rule). Registering a method twice on one path, or two patterns of the same shape with
  // different parameter names, throws std::logic_error.
  Router& add(std::string_view method, std::string_view pattern, Handler handler,
              std::shared_ptr<const BodyRule> body = nullptr);
  Router& get(std::string_view pattern, Handler h) { return add("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h, std::shared_ptr<const BodyRule> body = nullptr) {
    return add("POST", pattern, std::move(h), std::move(body));
  }
  Router& put(std::string_view pattern, Handler h) { return add("PUT", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return add("DELETE", pattern, std::move(h)); }

  // Wraps every route registered so far, and the router's 405 answer on their paths, in `layer`
  // (the authentication of a group of routes). Later layers run outside earlier ones.
  Router& layer(Layer layer);

  // Takes over every route of `other` (with its layers). A path present in both is combined only
  // when neither side has layers and no method repeats; otherwise std::logic_error.
  Router& merge(Router other);

  // Answers every request whose path matches no route (any method). Without one: empty 404.
  Router& fallback(Handler handler);

  // The finished router. Params are percent-decoded into Request::params before the route's layers
  // run; a HEAD request on a path with GET runs the GET handler (the server drops the body); an
  // exception from a route or the fallback is logged and answered 500.
  Handler into_handler() &&;
  // The same, with the body rule lookup of its routes (a HEAD request takes the rule of GET; a path
  // or method without a route has none). A request carrying `body_answer` gets that answer in place
  // of its handler, its 405 answer or the fallback, inside the route's layers.
  App into_app() &&;

  struct Endpoint;

 private:
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  Handler fallback_;
};

// The Allow value of a path's methods in registration order, HEAD right after GET.
std::string allow_header(const std::vector<std::string>& methods);

}  // namespace quorindale::http
