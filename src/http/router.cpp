/*
 * Collects routes while the program is set up, then compiles them once into a tree that answers
 * requests. Registration groups the methods of one path shape into an endpoint, to which layers
 * are attached and which merging may combine with another router's. Compiling moves the endpoints
 * into a segment tree whose nodes hold indexes into a list of compiled endpoints. A request walks
 * that tree, gets its decoded parameters, and runs the endpoint's layers around a choice by
 * method, with exceptions turned into a 500. The body rule lookup walks the same tree, so both
 * agree on which route a path belongs to.
 */
#include "http/router.hpp"

#include "http/log.hpp"

#include <algorithm>
#include <exception>
#include <array>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

namespace quorindale::http {

namespace asio = boost::asio;

// One path shape with all its methods. Parameters and layers belong to the path, so every method
// registered on it shares them.
struct Router::Endpoint {
  std::string shape;                      // pattern with every parameter written ":"
  std::vector<std::string> segments;      // literal text, or ":" for a parameter
  std::vector<std::string> param_names;   // in pattern order
  struct Method {
    std::string name;
    Handler handler;
    std::shared_ptr<const BodyRule> body;
  };
  std::vector<Method> methods;  // registration order
  std::vector<Layer> layers;              // innermost first
};

namespace {

// Bounds the capture array that match_node fills on the stack; parse_pattern refuses a pattern
// with more.
constexpr std::size_t kMaxParams = 16;

struct Pattern {
  std::vector<std::string> segments;
  std::vector<std::string> names;
  std::string shape;
};

// Splits a pattern at each slash and keeps empty segments. "/users/:id" gives the segments "users"
// and ":", the name "id" and the shape "/users/:"; "/" gives one empty segment, and "/a/" gives
// "a" and an empty one, which is why a trailing slash makes another path.
Pattern parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  }
  Pattern p;
  std::string_view rest = pattern.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Any segment starting with a colon becomes a parameter, so no literal can ever equal the ":"
    // marker that into_app tests for.
    if (!seg.empty() && seg.front() == ':') {
      if (seg.size() == 1) throw std::logic_error("route parameter without a name: " + std::string(pattern));
      p.names.emplace_back(seg.substr(1));
      p.segments.emplace_back(":");
    } else {
      p.segments.emplace_back(seg);
    }
    p.shape += '/';
    p.shape += p.segments.back();
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (p.names.size() > kMaxParams) throw std::logic_error("too many route parameters: " + std::string(pattern));
  return p;
}

struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;  // in `shorter_first` order
  std::unique_ptr<Node> param;
  // Index into Compiled::endpoints; -1 marks a node that is only a step towards longer patterns.
  int endpoint = -1;
};

// Orders a node's literal segments by length, then text: a search then compares texts only among
// segments of the length it looks for, and most steps are one comparison of two lengths.
bool shorter_first(std::string_view a, std::string_view b) {
  // By this order "b" comes before "aa". Insertion in into_app and the search in literal_child
  // must both use it, or the binary search misses children.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The child of `node` for the literal segment `seg`; null when it has none.
const Node* literal_child(const Node& node, std::string_view seg) {
  auto it = std::lower_bound(node.literals.begin(), node.literals.end(), seg,
                             [](const auto& entry, std::string_view s) { return shorter_first(entry.first, s); });
  // The lower bound is only the first entry not ordered before `seg`, so its text still has to be
  // compared.
  return it != node.literals.end() && it->first == seg ? it->second.get() : nullptr;
}

using Captures = std::array<std::string_view, kMaxParams>;

// `rest` is what follows a '/', `done` says no segment is left.
int match_node(const Node& node, std::string_view rest, bool done, Captures& caps, std::size_t n) {
  // May be -1 when the path stops at an inner node; the caller then goes on to its next
  // alternative.
  if (done) return node.endpoint;
  auto slash = rest.find('/');
  bool last = slash == std::string_view::npos;
  std::string_view seg = rest.substr(0, slash);
  std::string_view next = last ? std::string_view() : rest.substr(slash + 1);
  // With "/a/:x/c" and "/:y/b" registered, "/a/b" enters the literal "a", fails below it, and then
  // matches through the parameter with y = "a".
  if (const Node* child = literal_child(node, seg)) {
    int found = match_node(*child, next, last, caps, n);
    if (found >= 0) return found;
  }
  if (node.param && !seg.empty() && n < kMaxParams) {
    // A failed branch may leave captures behind, but only from its own index on. The branch that
    // succeeds has written every entry below its final count, so stale values are never read.
    caps[n] = seg;
    int found = match_node(*node.param, next, last, caps, n + 1);
    if (found >= 0) return found;
  }
  return -1;
}

// Lets functions that are not coroutines return a finished response; the response is kept in this
// coroutine's frame.
asio::awaitable<Response> ready(Response r) { co_return r; }

struct CompiledEndpoint {
  std::vector<std::string> param_names;
  Handler run;  // layers around the method dispatch
  std::vector<std::pair<std::string, std::shared_ptr<const BodyRule>>> bodies;  // by method
};

struct Compiled {
  Node root;
  std::vector<CompiledEndpoint> endpoints;
  Handler fallback;
};

// Builds the innermost handler of a path. It runs inside the layers, so they also see the 405
// answer.
Handler method_dispatch(std::vector<std::pair<std::string, Handler>> methods) {
  std::vector<std::string> names;
  for (auto& [m, h] : methods) names.push_back(m);
  // Computed once here, while the names are still at hand, rather than for each 405.
  auto allow = allow_header(names);
  auto table = std::make_shared<std::vector<std::pair<std::string, Handler>>>(std::move(methods));
  return [table, allow](Request& req) -> asio::awaitable<Response> {
    // Answered from the head by the route's body rule: the layers have run, the handler does not.
    if (req.body_answer) return answer_copy(req.body_answer);
    const Handler* get = nullptr;
    for (const auto& [m, h] : *table) {
      if (m == req.method) return h(req);
      // Only remembered, not called: a HEAD handler registered after GET must still win, so the
      // whole table is searched first.
      if (m == "GET") get = &h;
    }
    if (get && req.method == "HEAD") return (*get)(req);
    Response r = empty(405);
    r.headers.items.push_back({"allow", allow});
    return ready(std::move(r));
  };
}

asio::awaitable<Response> guarded(const Handler& handler, Request& req) {
  // A catch block may not contain co_await, so the exception is kept and examined after the block,
  // once the cancellation state is known.
  std::exception_ptr failure;
  try {
    co_return co_await handler(req);
  } catch (...) {
    failure = std::current_exception();
  }
  // A request its client abandoned (an HTTP/2 stream reset, its connection gone) ends by an
  // exception at its next wait: no fault of the handler. It goes on to the connection's edge, which
  // drops it without an answer and without an error line.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  try {
    // Thrown again only to recover its type, and with it the text for the log.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    detail::http_log().error("Request handler failed: {}", e.what());
  } catch (...) {
    detail::http_log().error("Request handler failed");
  }
  co_return error(500, "Internal Server Error");
}

// Not a coroutine, so a request costs no frame of its own here. The handler it returns lives in
// `c`, which the app's handler holds, and a connection holds its app while a request runs.
asio::awaitable<Response> dispatch(const Compiled& c, Request& req) {
  std::string_view path = req.path;
  Captures caps;
  int ep = -1;
  // A path without a leading slash, such as the "*" of an OPTIONS request, matches no route.
  if (!path.empty() && path.front() == '/') ep = match_node(c.root, path.substr(1), false, caps, 0);
  if (ep < 0) {
    if (req.body_answer) return answer_copy(req.body_answer);
    if (!c.fallback) return ready(empty(404));
    return guarded(c.fallback, req);
  }
  const auto& endpoint = c.endpoints[static_cast<std::size_t>(ep)];
  req.params.clear();
  for (std::size_t i = 0; i < endpoint.param_names.size(); ++i) {
    // Decoding comes after matching, so an encoded slash does not split a segment: "/files/a%2Fb"
    // on "/files/:name" gives "a/b". The captures are views into `req.path`, which must stay
    // unchanged until this loop ends.
    req.params.emplace_back(endpoint.param_names[i], percent_decode(caps[i]));
  }
  return guarded(endpoint.run, req);
}

// The returned pointer is owned by `c` and valid only as long as it. Null stands both for no
// matching route and for a method registered without a rule.
const BodyRule* find_body_rule(const Compiled& c, std::string_view method, std::string_view path) {
  if (path.empty() || path.front() != '/') return nullptr;
  Captures caps;
  int ep = match_node(c.root, path.substr(1), false, caps, 0);
  if (ep < 0) return nullptr;
  const auto& bodies = c.endpoints[static_cast<std::size_t>(ep)].bodies;
  for (const auto& [m, rule] : bodies) {
    if (m == method) return rule.get();
  }
  // Reached only when HEAD has no entry of its own, mirroring the choice in method_dispatch.
  if (method == "HEAD") {
    for (const auto& [m, rule] : bodies) {
      if (m == "GET") return rule.get();
    }
  }
  return nullptr;
}

}  // namespace

// GET and POST give "GET,HEAD,POST"; with HEAD registered explicitly it keeps its own place and is
// not added again.
std::string allow_header(const std::vector<std::string>& methods) {
  bool has_head = std::find(methods.begin(), methods.end(), "HEAD") != methods.end();
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ',';
    out += m;
    if (m == "GET" && !has_head) out += ",HEAD";
  }
  return out;
}

// These members are defined here because destroying the endpoint pointers needs the complete
// Endpoint type, which the header only declares.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler,
                    std::shared_ptr<const BodyRule> body) {
  Pattern p = parse_pattern(pattern);
  for (auto& ep : endpoints_) {
    if (ep->shape != p.shape) continue;
    // The names are stored once per path, so "/a/:id" and "/a/:name", both of shape "/a/:", cannot
    // live together.
    if (ep->param_names != p.names) {
      throw std::logic_error("route " + std::string(pattern) + " names its parameters differently from an earlier route");
    }
    for (auto& m : ep->methods) {
      if (m.name == method) throw std::logic_error("method " + std::string(method) + " registered twice on " + std::string(pattern));
    }
    // The method joins the existing endpoint, so layers already on that path cover it too.
    ep->methods.push_back({std::string(method), std::move(handler), std::move(body)});
    return *this;
  }
  auto ep = std::make_unique<Endpoint>();
  ep->shape = std::move(p.shape);
  ep->segments = std::move(p.segments);
  ep->param_names = std::move(p.names);
  ep->methods.push_back({std::string(method), std::move(handler), std::move(body)});
  endpoints_.push_back(std::move(ep));
  return *this;
}

Router& Router::layer(Layer layer) {
  // Each endpoint gets its own copy; a path first registered after this call is not wrapped.
  for (auto& ep : endpoints_) ep->layers.push_back(layer);
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& theirs : other.endpoints_) {
    auto mine = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const auto& ep) { return ep->shape == theirs->shape; });
    if (mine == endpoints_.end()) {
      endpoints_.push_back(std::move(theirs));
      continue;
    }
    // Layers wrap a path's whole method dispatch, so combining the two sides would put one
    // router's methods under the other's layers.
    if (!(*mine)->layers.empty() || !theirs->layers.empty() || (*mine)->param_names != theirs->param_names) {
      throw std::logic_error("path " + theirs->shape + " is in two routers");
    }
    for (auto& m : theirs->methods) {
      for (auto& mm : (*mine)->methods) {
        if (mm.name == m.name) throw std::logic_error("method " + m.name + " registered twice on " + theirs->shape);
      }
      (*mine)->methods.push_back(std::move(m));
    }
  }
  // This router's own fallback wins over the merged one.
  if (other.fallback_ && !fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Handler Router::into_handler() && { return std::move(*this).into_app().handler; }

App Router::into_app() && {
  auto c = std::make_shared<Compiled>();
  c->fallback = std::move(fallback_);
  for (auto& ep : endpoints_) {
    Node* node = &c->root;
    for (const auto& seg : ep->segments) {
      if (seg == ":") {
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
        continue;
      }
      auto it = std::lower_bound(node->literals.begin(), node->literals.end(), seg,
                                 [](const auto& entry, const std::string& s) { return shorter_first(entry.first, s); });
      // Inserting at the lower bound keeps the children sorted for literal_child.
      if (it == node->literals.end() || it->first != seg) it = node->literals.emplace(it, seg, std::make_unique<Node>());
      node = it->second.get();
    }
    // The index the endpoint will have once pushed at the end of this round. Shapes are unique in
    // the list, so no node is assigned twice.
    node->endpoint = static_cast<int>(c->endpoints.size());
    std::vector<std::pair<std::string, Handler>> handlers;
    std::vector<std::pair<std::string, std::shared_ptr<const BodyRule>>> bodies;
    for (auto& m : ep->methods) {
      handlers.emplace_back(m.name, std::move(m.handler));
      bodies.emplace_back(m.name, std::move(m.body));
    }
    Handler run = method_dispatch(std::move(handlers));
    // With layers A then B the result is B around A around the method dispatch.
    for (auto& l : ep->layers) run = wrap(std::move(run), std::move(l));
    c->endpoints.push_back({std::move(ep->param_names), std::move(run), std::move(bodies)});
  }
  endpoints_.clear();
  // Both functions of the App share this one compiled table, which lives until the last of them is
  // gone; being const, it can be read by concurrent requests without a lock.
  std::shared_ptr<const Compiled> frozen = std::move(c);
  return App([frozen](Request& req) { return dispatch(*frozen, req); },
             [frozen](std::string_view method, std::string_view path) { return find_body_rule(*frozen, method, path); });
}

}  // namespace quorindale::http
