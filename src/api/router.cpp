#include "api/router.hpp"

#include <array>
#include <memory>

#include "actions/handlers.hpp"
#include "auth/handlers.hpp"
#include "auth/layer.hpp"
#include "logs/handlers.hpp"
#include "metrics/handlers.hpp"
#include "servers/handlers.hpp"
#include "ssh_keys/handlers.hpp"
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
    // Live streams: the handler authenticates the `token` query parameter itself.
    Route{"GET", "/api/v1/servers/:id/logs/stream", kPublic, &stream_server_logs},
    Route{"GET", "/api/v1/auth/me", kUser, &get_current_user},
    Route{"POST", "/api/v1/auth/change-password", kUser, &change_password},
    Route{"POST", "/api/v1/register", kAgent, &register_server},
    Route{"POST", "/api/v1/metrics", kAgent, &ingest_metrics, &metrics_body_rule},
    Route{"GET", "/api/v1/servers", kUser, &list_servers},
    Route{"GET", "/api/v1/servers/:id", kUser, &get_server},
    Route{"PUT", "/api/v1/servers/:id", kUser, &update_server},
    Route{"DELETE", "/api/v1/servers/:id", kUser, &delete_server},
    Route{"GET", "/api/v1/servers/:id/api-key", kUser, &get_server_api_key},
    // Server views
    Route{"GET", "/api/v1/servers/:id/nginx/log-files", kUser, &list_nginx_log_files},
    Route{"POST", "/api/v1/servers/:id/proxmox/vms/:vmid/action", kUser, &proxmox_vm_action},
    // Server actions
    Route{"POST", "/api/v1/servers/:id/update", kUser, &trigger_update},
    Route{"POST", "/api/v1/servers/:id/configure-nginx", kUser, &configure_nginx},
    Route{"POST", "/api/v1/servers/:id/configure-mysql", kUser, &configure_mysql},
    Route{"POST", "/api/v1/servers/:id/configure-phpfpm", kUser, &configure_phpfpm},
    Route{"POST", "/api/v1/servers/:id/diagnose-mysql", kUser, &diagnose_mysql},
    Route{"POST", "/api/v1/servers/:id/diagnose-mysql/slow-queries", kUser, &capture_slow_queries},
    // SSH keys
    Route{"GET", "/api/v1/ssh-keys", kUser, &list_ssh_keys},
    Route{"POST", "/api/v1/ssh-keys", kUser, &create_ssh_key},
    Route{"POST", "/api/v1/ssh-keys/generate", kUser, &generate_ssh_key},
    Route{"DELETE", "/api/v1/ssh-keys/:id", kUser, &delete_ssh_key},
    Route{"GET", "/api/v1/servers/:id/ssh-key", kUser, &get_server_ssh_key},
    Route{"POST", "/api/v1/servers/:id/ssh-key", kUser, &assign_server_ssh_key},
    Route{"DELETE", "/api/v1/servers/:id/ssh-key", kUser, &unassign_server_ssh_key},
    Route{"POST", "/api/v1/servers/:id/ssh-key/test", kUser, &test_server_ssh_key},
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
