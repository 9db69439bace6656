#include "api/router.hpp"

#include <array>
#include <memory>

#include "alerting/handlers.hpp"
#include "auth/handlers.hpp"
#include "auth/layer.hpp"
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
    Route{"GET", "/api/v1/alerts/rules", kUser, &list_alert_rules},
    Route{"POST", "/api/v1/alerts/rules", kUser, &create_alert_rule},
    Route{"GET", "/api/v1/alerts/rules/:id", kUser, &get_alert_rule},
    Route{"PUT", "/api/v1/alerts/rules/:id", kUser, &update_alert_rule_handler},
    Route{"DELETE", "/api/v1/alerts/rules/:id", kUser, &delete_alert_rule_handler},
    Route{"GET", "/api/v1/alerts/active", kUser, &list_active_alerts},
    Route{"GET", "/api/v1/alerts/history", kUser, &list_alert_history},
    Route{"POST", "/api/v1/alerts/:id/acknowledge", kUser, &acknowledge_alert},
    Route{"POST", "/api/v1/alerts/:id/snooze", kUser, &snooze_alert},
    Route{"GET", "/api/v1/alerts/rules/:id/channels", kUser, &get_rule_channels_handler},
    Route{"PUT", "/api/v1/alerts/rules/:id/channels", kUser, &set_rule_channels},
    Route{"POST", "/api/v1/alerts/rules/:rule_id/channels/:channel_id", kUser, &link_channel},
    Route{"DELETE", "/api/v1/alerts/rules/:rule_id/channels/:channel_id", kUser, &unlink_channel},
    Route{"GET", "/api/v1/channels", kUser, &list_channels},
    Route{"POST", "/api/v1/channels", kUser, &create_channel},
    Route{"GET", "/api/v1/channels/:id", kUser, &get_channel},
    Route{"PUT", "/api/v1/channels/:id", kUser, &update_channel},
    Route{"DELETE", "/api/v1/channels/:id", kUser, &delete_channel},
    Route{"POST", "/api/v1/channels/:id/test", kUser, &test_channel},
};

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

asio::awaitable<http::Response> get_health(http::Request&, AppState&) {
  static const std::string body = std::string(R"({"status":"ok","version":")") + std::string(kVersion) + "\"}";
  co_return http::json(200, body);
}

http::Router create_router(AppState state) {
  auto shared = std::make_shared<AppState>(std::move(state));
  http::Router routers[3];
  for (const auto& route : kRoutes) {
    auto handler = [shared, fn = route.handler](http::Request& req) -> asio::awaitable<http::Response> {
      co_return co_await fn(req, *shared);
    };
    // The rules live for the whole process: shared without an owner.
    std::shared_ptr<const http::BodyRule> body;
    if (route.body) body = std::shared_ptr<const http::BodyRule>(std::shared_ptr<void>(), &route.body());
    routers[static_cast<int>(route.router)].add(route.method, route.path, std::move(handler), std::move(body));
  }
  // Every user route, and the 405 answer on a user path, passes authentication first.
  // Not a coroutine itself, so the layer's frame never refers to this closure.
  routers[static_cast<int>(RouterKind::User)].layer(
      [shared](http::Request& req, const http::Handler& next) { return jwt_auth_middleware(*shared, req, next); });
  http::Router merged;
  merged.merge(std::move(routers[0]));
  merged.merge(std::move(routers[1]));
  merged.merge(std::move(routers[2]));
  return merged;
}

}  // namespace quorindale::api
