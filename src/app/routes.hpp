#pragma once
// The route table of the API: the one place where a route is declared, and the assembly of the
// public, agent and user routers into one.
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace quorindale::api {

// Public routes need no credentials; agent routes check the agent's key in their handlers; user
// routes pass the request-authentication layer first.
enum class RouterKind { Public, Agent, User };

using RouteHandler = boost::asio::awaitable<http::Response> (*)(http::Request&, AppState&);

struct Route {
  std::string_view method;
  std::string_view path;
  RouterKind router;
  RouteHandler handler;
  // How the route takes its body, when not by the JSON default (2 MiB, 413).
  const http::BodyRule& (*body)() = nullptr;
};

std::span<const Route> route_table();

// Builds the merged router with the state attached. Performs no I/O and logs nothing.
http::Router create_router(AppState state);

boost::asio::awaitable<http::Response> get_health(http::Request& req, AppState& state);

}  // namespace quorindale::api
