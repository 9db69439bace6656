/*
 * Holds the table of API routes and builds the router that serves them. create_router sorts each
 * entry into one of three routers by its kind, puts authentication around the user router alone,
 * and merges the three. The handlers share a single AppState, kept alive by the closures that hold
 * it.
 */
#include "api/router.hpp"

#include <array>
#include <memory>

#include "auth/handlers.hpp"
#include "auth/layer.hpp"
#include "firewall/handlers.hpp"
#include "metrics/handlers.hpp"
#include "servers/handlers.hpp"
#include "core/version.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

namespace {

constexpr RouterKind kPublic = RouterKind::Public;
constexpr RouterKind kAgent = RouterKind::Agent;
constexpr RouterKind kUser = RouterKind::User;

// Registration order matters only for the Allow header of a 405 answer.
const std::array kRoutes{
    Route{"GET", "/api/v1/health", kPublic, &get_health},
    Route{"POST", "/api/v1/auth/login", kPublic, &login},
    Route{"GET", "/api/v1/auth/me", kUser, &get_current_user},
    Route{"POST", "/api/v1/auth/change-password", kUser, &change_password},
    Route{"POST", "/api/v1/register", kAgent, &register_server},
    Route{"POST", "/api/v1/metrics", kAgent, &ingest_metrics, &metrics_body_rule},
    Route{"GET", "/api/v1/servers", kUser, &list_servers},
    Route{"GET", "/api/v1/servers/:id", kUser, &get_server},
    Route{"PUT", "/api/v1/servers/:id", kUser, &update_server},
    Route{"DELETE", "/api/v1/servers/:id", kUser, &delete_server},
    Route{"GET", "/api/v1/servers/:id/api-key", kUser, &get_server_api_key},
    Route{"GET", "/api/v1/firewall-plans", kUser, &list_firewall_plans},
    Route{"POST", "/api/v1/firewall-plans", kUser, &create_firewall_plan},
    Route{"GET", "/api/v1/firewall-plans/:id", kUser, &get_firewall_plan},
    Route{"PUT", "/api/v1/firewall-plans/:id", kUser, &update_firewall_plan},
    Route{"DELETE", "/api/v1/firewall-plans/:id", kUser, &delete_firewall_plan},
    Route{"POST", "/api/v1/firewall-plans/:id/rules", kUser, &create_firewall_rule},
    Route{"PUT", "/api/v1/firewall-plans/:id/rules/:rule_id", kUser, &update_firewall_rule},
    Route{"DELETE", "/api/v1/firewall-plans/:id/rules/:rule_id", kUser, &delete_firewall_rule},
    Route{"PUT", "/api/v1/firewall-plans/:id/rules/reorder", kUser, &reorder_firewall_rules},
    Route{"GET", "/api/v1/user/whitelist-ips", kUser, &list_whitelist_ips},
    Route{"POST", "/api/v1/user/whitelist-ips", kUser, &create_whitelist_ip},
    Route{"DELETE", "/api/v1/user/whitelist-ips/:id", kUser, &delete_whitelist_ip},
    Route{"GET", "/api/v1/firewall/status", kUser, &get_firewall_status},
};

}  // namespace

// The span views a table with static storage, so callers may keep it for as long as the process
// runs.
std::span<const Route> route_table() { return kRoutes; }

asio::awaitable<http::Response> get_health(http::Request&, AppState&) {
  // Built once, on the first request, and reused afterwards. The version is inserted as it is, so
  // it must hold nothing that JSON would need escaped.
  static const std::string body = std::string(R"({"status":"ok","version":")") + std::string(kVersion) + "\"}";
  co_return http::json(200, body);
}

http::Router create_router(AppState state) {
  auto shared = std::make_shared<AppState>(std::move(state));
  // Indexed by the numeric value of RouterKind, so its values must stay within 0 to 2; a further
  // kind needs a larger array and a merge of its own.
  http::Router routers[3];
  for (const auto& route : kRoutes) {
    // This lambda is a coroutine, and its captures live in the closure, not in the coroutine
    // frame. The stored handler must therefore outlive every call still running.
    auto handler = [shared, fn = route.handler](http::Request& req) -> asio::awaitable<http::Response> {
      co_return co_await fn(req, *shared);
    };
    // The rules live for the whole process: shared without an owner.
    std::shared_ptr<const http::BodyRule> body;
    // A route without a rule passes a null pointer, as all but the metrics route do. The aliasing
    // constructor with an empty owner gives a non-null pointer that never deletes the rule.
    if (route.body) body = std::shared_ptr<const http::BodyRule>(std::shared_ptr<void>(), &route.body());
    routers[static_cast<int>(route.router)].add(route.method, route.path, std::move(handler), std::move(body));
  }
  // Every user route, and the 405 answer on a user path, passes authentication first.
  // Not a coroutine itself, so the layer's frame never refers to this closure.
  routers[static_cast<int>(RouterKind::User)].layer(
      [shared](http::Request& req, const http::Handler& next) { return jwt_auth_middleware(*shared, req, next); });
  // Merging follows the layer call, so authentication wraps the user routes only; a layer put on
  // the merged router would also cover login and the agent routes.
  http::Router merged;
  merged.merge(std::move(routers[0]));
  merged.merge(std::move(routers[1]));
  merged.merge(std::move(routers[2]));
  return merged;
}

}  // namespace quorindale::api
