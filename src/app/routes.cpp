/*
 * Builds the HTTP router from one constant table whose rows give a method, a path pattern, a
 * router kind, a handler and, for a few, a body rule. create_router wraps the handlers in closures
 * over one shared AppState, sorts them into a router per kind, puts jwt_auth_middleware on the
 * user router alone and then merges the three. A request for a user route therefore goes through
 * that middleware first, while the others get no layer here. route_table exposes the same rows for
 * reading, so both views come from a single list. The only handler defined here is the health
 * check.
 */
#include "app/routes.hpp"

#include <array>
#include <memory>

#include "alerting/handlers.hpp"
#include "actions/handlers.hpp"
#include "auth/handlers.hpp"
#include "billing/handlers.hpp"
#include "cloudflare/handlers.hpp"
#include "chat/handlers.hpp"
#include "desktop/handlers.hpp"
#include "kopia/handlers.hpp"
#include "auth/layer.hpp"
#include "auth/passkeys.hpp"
#include "auth/second_factor.hpp"
#include "auth/two_factor.hpp"
#include "auth/users.hpp"
#include "commands/handlers.hpp"
#include "crowdsec/handlers.hpp"
#include "logs/handlers.hpp"
#include "firewall/handlers.hpp"
#include "clone/preparation_routes.hpp"
#include "clone/run_routes.hpp"
#include "metrics/handlers.hpp"
#include "monitoring/views.hpp"
#include "push/handlers.hpp"
#include "servers/assignment.hpp"
#include "servers/groups.hpp"
#include "servers/handlers.hpp"
#include "ssh_keys/handlers.hpp"
#include "core/version.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

namespace {

// The kind of a row decides one thing in this code: which of the three routers in create_router
// receives it. Public rows get no authentication layer there, so whatever a public handler wants
// to know about its caller it has to find out itself. A row belongs here when it must be reachable
// before sign-in, as POST /api/v1/auth/login is.
constexpr RouterKind kPublic = RouterKind::Public;
// Rows of this kind go into a router of their own, and jwt_auth_middleware does not run for them:
// create_router adds that layer to the user router only. An agent handler therefore receives the
// request without any user check having been made on the way.
constexpr RouterKind kAgent = RouterKind::Agent;
// Marking a row with this kind is what puts it behind jwt_auth_middleware; the path plays no part
// in it. The /api/v1/admin paths carry the same kind as the rest, so the table itself draws no
// line between administrators and other users. When adding a row below, spell out Route{...} as
// the others do: the array's element type and length are both deduced from its initialisers, so no
// count needs updating.
constexpr RouterKind kUser = RouterKind::User;

// Registration order matters only for the Allow header of a 405 answer.
const std::array kRoutes{
    Route{"GET", "/api/v1/health", kPublic, &get_health},
    Route{"POST", "/api/v1/auth/login", kPublic, &login},
    Route{"POST", "/api/v1/auth/2fa/verify", kPublic, &verify_two_factor, &verify_two_factor_body_rule},
    Route{"POST", "/api/v1/auth/passkey/auth/start", kPublic, &start_passkey_two_factor},
    Route{"POST", "/api/v1/auth/passkey/auth/finish", kPublic, &finish_passkey_two_factor, &passkey_finish_body_rule},
    // Live streams: the handler authenticates the `token` query parameter itself.
    Route{"GET", "/api/v1/servers/:id/logs/stream", kPublic, &stream_server_logs},
    Route{"GET", "/api/v1/clone-jobs/:id/stream", kPublic, &clone::stream_clone_job},
    Route{"GET", "/api/v1/auth/me", kUser, &get_current_user},
    Route{"POST", "/api/v1/auth/change-password", kUser, &change_password},
    Route{"GET", "/api/v1/desktop/latest", kPublic, &desktop::get_desktop_latest},
    Route{"GET", "/api/v1/desktop/update/:target/:current_version", kPublic, &desktop::check_desktop_update},
    Route{"GET", "/api/v1/desktop/update/download/:filename", kPublic, &desktop::download_desktop_update},
    Route{"GET", "/api/v1/auth/2fa/status", kUser, &two_factor_status},
    Route{"POST", "/api/v1/auth/totp/setup", kUser, &setup_totp},
    Route{"POST", "/api/v1/auth/totp/confirm", kUser, &confirm_totp},
    Route{"DELETE", "/api/v1/auth/totp", kUser, &disable_totp},
    Route{"POST", "/api/v1/auth/recovery-codes/regenerate", kUser, &regenerate_recovery_codes},
    Route{"POST", "/api/v1/auth/passkey/register/start", kUser, &passkey_register_start},
    Route{"POST", "/api/v1/auth/passkey/register/finish", kUser, &passkey_register_finish},
    Route{"GET", "/api/v1/auth/passkeys", kUser, &passkey_list},
    Route{"DELETE", "/api/v1/auth/passkeys/:id", kUser, &passkey_delete},
    Route{"GET", "/api/v1/admin/users", kUser, &list_users},
    Route{"POST", "/api/v1/admin/users", kUser, &create_user},
    Route{"GET", "/api/v1/admin/users/:id", kUser, &get_user},
    Route{"PUT", "/api/v1/admin/users/:id", kUser, &update_user},
    Route{"DELETE", "/api/v1/admin/users/:id", kUser, &delete_user},
    Route{"POST", "/api/v1/admin/users/:id/reset-password", kUser, &reset_user_password},
    Route{"GET", "/api/v1/admin/users/:id/memberships", kUser, &list_memberships},
    Route{"POST", "/api/v1/admin/users/:id/memberships", kUser, &create_membership},
    Route{"PUT", "/api/v1/admin/users/:id/memberships/:mid", kUser, &update_membership},
    Route{"DELETE", "/api/v1/admin/users/:id/memberships/:mid", kUser, &delete_membership},
    Route{"GET", "/api/v1/admin/users/:id/memberships/:mid/scopes", kUser, &get_membership_scopes},
    Route{"PUT", "/api/v1/admin/users/:id/memberships/:mid/scopes", kUser, &set_membership_scopes},
    Route{"POST", "/api/v1/register", kAgent, &register_server},
    Route{"POST", "/api/v1/metrics", kAgent, &ingest_metrics, &metrics_body_rule},
    Route{"GET", "/api/v1/commands", kAgent, &commands::agent_poll_commands},
    Route{"POST", "/api/v1/commands/:id/ack", kAgent, &commands::acknowledge_command},
    Route{"POST", "/api/v1/commands/:id/status", kAgent, &commands::report_command_status,
          &commands::status_report_body_rule},
    Route{"GET", "/api/v1/servers", kUser, &list_servers},
    Route{"GET", "/api/v1/servers/:id", kUser, &get_server},
    Route{"PUT", "/api/v1/servers/:id", kUser, &update_server},
    Route{"DELETE", "/api/v1/servers/:id", kUser, &delete_server},
    Route{"GET", "/api/v1/servers/:id/api-key", kUser, &get_server_api_key},
    Route{"GET", "/api/v1/servers/:id/metrics", kUser, &monitoring::get_server_metrics_history},
    Route{"GET", "/api/v1/servers/:id/docker", kUser, &monitoring::get_server_docker},
    Route{"GET", "/api/v1/servers/:id/docker/history", kUser, &monitoring::get_server_docker_history},
    Route{"GET", "/api/v1/servers/:id/mysql", kUser, &monitoring::get_server_mysql},
    Route{"GET", "/api/v1/servers/:id/mysql/history", kUser, &monitoring::get_server_mysql_history},
    Route{"GET", "/api/v1/servers/:id/nginx", kUser, &monitoring::get_server_nginx},
    Route{"GET", "/api/v1/servers/:id/nginx/history", kUser, &monitoring::get_server_nginx_history},
    Route{"GET", "/api/v1/servers/:id/nginx/hostnames", kUser, &monitoring::get_server_nginx_hostnames},
    Route{"GET", "/api/v1/servers/:id/phpfpm", kUser, &monitoring::get_server_phpfpm},
    Route{"GET", "/api/v1/servers/:id/phpfpm/history", kUser, &monitoring::get_server_phpfpm_history},
    Route{"GET", "/api/v1/servers/:id/postgres", kUser, &monitoring::get_server_postgres},
    Route{"GET", "/api/v1/servers/:id/postgres/history", kUser, &monitoring::get_server_postgres_history},
    Route{"GET", "/api/v1/servers/:id/redis", kUser, &monitoring::get_server_redis},
    Route{"GET", "/api/v1/servers/:id/redis/history", kUser, &monitoring::get_server_redis_history},
    Route{"GET", "/api/v1/servers/:id/proxmox", kUser, &monitoring::get_server_proxmox},
    Route{"GET", "/api/v1/servers/:id/proxmox/history", kUser, &monitoring::get_server_proxmox_history},
    Route{"GET", "/api/v1/servers/:id/kubernetes", kUser, &monitoring::get_server_kubernetes},
    Route{"GET", "/api/v1/servers/:id/kubernetes/history", kUser, &monitoring::get_server_kubernetes_history},
    Route{"GET", "/api/v1/servers/:id/disks/history", kUser, &monitoring::get_server_disk_history},
    Route{"GET", "/api/v1/servers/:id/insights", kUser, &monitoring::get_server_insights},
    Route{"GET", "/api/v1/servers/:id/ssl", kUser, &monitoring::get_server_ssl_certificates},
    Route{"GET", "/api/v1/kopia/servers", kUser, &kopia::get_kopia_servers},
    Route{"POST", "/api/v1/kopia/servers", kUser, &kopia::create_kopia_server},
    Route{"PUT", "/api/v1/kopia/servers/:id", kUser, &kopia::update_kopia_server},
    Route{"DELETE", "/api/v1/kopia/servers/:id", kUser, &kopia::delete_kopia_server},
    Route{"POST", "/api/v1/kopia/servers/:id/test", kUser, &kopia::test_kopia_server},
    Route{"GET", "/api/v1/kopia/servers/:id/status", kUser, &kopia::get_kopia_server_status},
    Route{"GET", "/api/v1/kopia/servers/:id/sources", kUser, &kopia::get_kopia_server_sources},
    Route{"GET", "/api/v1/kopia/servers/:id/tasks", kUser, &kopia::get_kopia_server_tasks},
    Route{"GET", "/api/v1/servers/:id/kopia/sources", kUser, &kopia::list_server_kopia_sources},
    Route{"GET", "/api/v1/servers/:id/kopia/snapshots", kUser, &kopia::list_server_kopia_snapshots},
    Route{"POST", "/api/v1/servers/:id/kopia/backup", kUser, &kopia::trigger_server_kopia_backup},
    Route{"GET", "/api/v1/settings/billing", kUser, &billing::get_billing_settings},
    Route{"PUT", "/api/v1/settings/billing", kUser, &billing::update_billing_settings},
    Route{"GET", "/api/v1/servers/:id/billing", kUser, &billing::get_server_billing},
    Route{"PUT", "/api/v1/servers/:id/billing", kUser, &billing::update_server_billing},
    Route{"GET", "/api/v1/billing/summary", kUser, &billing::get_billing_summary},
    Route{"GET", "/api/v1/billing/overhead", kUser, &billing::list_overhead_items},
    Route{"POST", "/api/v1/billing/overhead", kUser, &billing::create_overhead_item},
    Route{"PUT", "/api/v1/billing/overhead/:id", kUser, &billing::update_overhead_item},
    Route{"DELETE", "/api/v1/billing/overhead/:id", kUser, &billing::delete_overhead_item},
    Route{"POST", "/api/v1/servers/:id/chat", kUser, &chat::server_chat},
    Route{"POST", "/api/v1/servers/:id/chat/execute", kUser, &chat::execute_approved_action},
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
    Route{"GET", "/api/v1/admin/commands", kUser, &commands::list_admin_commands},
    Route{"POST", "/api/v1/admin/commands", kUser, &commands::create_admin_command},
    Route{"POST", "/api/v1/admin/commands/bulk", kUser, &commands::create_bulk_commands},
    Route{"GET", "/api/v1/admin/commands/:id", kUser, &commands::get_admin_command},
    Route{"DELETE", "/api/v1/admin/commands/:id", kUser, &commands::cancel_command},
    Route{"GET", "/api/v1/admin/commands/:id/audit", kUser, &commands::get_command_audit},
    Route{"GET", "/api/v1/servers/:id/commands", kUser, &commands::list_server_commands},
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
    Route{"GET", "/api/v1/push/vapid-key", kUser, &push::get_vapid_key},
    Route{"POST", "/api/v1/push/subscribe", kUser, &push::subscribe_push},
    Route{"POST", "/api/v1/push/unsubscribe", kUser, &push::unsubscribe_push},
    Route{"GET", "/api/v1/push/subscriptions", kUser, &push::list_subscriptions},
    Route{"GET", "/api/v1/push/subscriptions/:id", kUser, &push::get_subscription},
    Route{"DELETE", "/api/v1/push/subscriptions/:id", kUser, &push::delete_subscription},
    Route{"POST", "/api/v1/push/register", kUser, &push::register_push_token},
    Route{"POST", "/api/v1/push/unregister", kUser, &push::unregister_push_token},
    Route{"POST", "/api/v1/push/test", kUser, &push::send_test_push},
    Route{"GET", "/api/v1/groups", kUser, &servers::list_groups},
    Route{"POST", "/api/v1/groups", kUser, &servers::create_group},
    Route{"GET", "/api/v1/groups/:id", kUser, &servers::get_group},
    Route{"PUT", "/api/v1/groups/:id", kUser, &servers::update_group},
    Route{"DELETE", "/api/v1/groups/:id", kUser, &servers::delete_group},
    Route{"GET", "/api/v1/tags", kUser, &servers::list_tags},
    Route{"POST", "/api/v1/tags", kUser, &servers::create_tag},
    Route{"GET", "/api/v1/tags/:id", kUser, &servers::get_tag},
    Route{"PUT", "/api/v1/tags/:id", kUser, &servers::update_tag},
    Route{"DELETE", "/api/v1/tags/:id", kUser, &servers::delete_tag},
    Route{"PUT", "/api/v1/servers/:id/group", kUser, &servers::set_server_group},
    Route{"GET", "/api/v1/servers/:id/tags", kUser, &servers::get_server_tags},
    Route{"PUT", "/api/v1/servers/:id/tags", kUser, &servers::set_server_tags},
    Route{"GET", "/api/v1/crowdsec/servers", kUser, &crowdsec::list_crowdsec_servers},
    Route{"POST", "/api/v1/crowdsec/servers", kUser, &crowdsec::create_crowdsec_server},
    Route{"PUT", "/api/v1/crowdsec/servers/:id", kUser, &crowdsec::update_crowdsec_server},
    Route{"DELETE", "/api/v1/crowdsec/servers/:id", kUser, &crowdsec::delete_crowdsec_server},
    Route{"POST", "/api/v1/crowdsec/servers/:id/test", kUser, &crowdsec::test_crowdsec_server},
    Route{"GET", "/api/v1/crowdsec/overview", kUser, &crowdsec::get_crowdsec_overview},
    Route{"GET", "/api/v1/crowdsec/decisions", kUser, &crowdsec::list_crowdsec_decisions},
    Route{"POST", "/api/v1/crowdsec/decisions", kUser, &crowdsec::add_crowdsec_decision},
    Route{"DELETE", "/api/v1/crowdsec/decisions", kUser, &crowdsec::delete_crowdsec_decisions},
    Route{"GET", "/api/v1/crowdsec/decisions/map", kUser, &crowdsec::get_crowdsec_decisions_map},
    Route{"GET", "/api/v1/servers/crowdsec-status", kUser, &crowdsec::get_fleet_crowdsec_status},
    Route{"GET", "/api/v1/servers/:id/crowdsec", kUser, &crowdsec::get_server_crowdsec_status},
    Route{"DELETE", "/api/v1/crowdsec/decisions/:id", kUser, &crowdsec::delete_crowdsec_decision},
    Route{"GET", "/api/v1/crowdsec/alerts", kUser, &crowdsec::list_crowdsec_alerts},
    Route{"GET", "/api/v1/crowdsec/alerts/:id", kUser, &crowdsec::get_crowdsec_alert},
    Route{"GET", "/api/v1/crowdsec/machines", kUser, &crowdsec::list_crowdsec_machines},
    Route{"DELETE", "/api/v1/crowdsec/machines/:id", kUser, &crowdsec::delete_crowdsec_machine},
    Route{"GET", "/api/v1/crowdsec/bouncers", kUser, &crowdsec::list_crowdsec_bouncers},
    Route{"DELETE", "/api/v1/crowdsec/bouncers/:id", kUser, &crowdsec::delete_crowdsec_bouncer},
    Route{"GET", "/api/v1/crowdsec/scenarios", kUser, &crowdsec::get_crowdsec_scenarios},
    Route{"GET", "/api/v1/crowdsec/hub", kUser, &crowdsec::get_crowdsec_hub},
    Route{"GET", "/api/v1/crowdsec/config", kUser, &crowdsec::get_crowdsec_config_files},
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
    Route{"POST", "/api/v1/firewall/apply", kUser, &apply_firewall},
    Route{"GET", "/api/v1/firewall/status", kUser, &get_firewall_status},
    // Server clone
    Route{"POST", "/api/v1/servers/:id/clone/preflight", kUser, &clone::clone_preflight},
    Route{"POST", "/api/v1/clone/fix", kUser, &clone::run_clone_fix},
    Route{"POST", "/api/v1/clone/setup-connectivity", kUser, &clone::setup_clone_connectivity},
    Route{"POST", "/api/v1/servers/:id/clone/analyze", kUser, &clone::create_clone_job},
    Route{"GET", "/api/v1/servers/:id/clone-jobs", kUser, &clone::list_clone_jobs},
    Route{"GET", "/api/v1/clone-jobs/:id", kUser, &clone::get_clone_job},
    Route{"POST", "/api/v1/clone-jobs/:id/plan", kUser, &clone::plan_clone_job},
    Route{"POST", "/api/v1/clone-jobs/:id/execute", kUser, &clone::execute_clone_job},
    Route{"POST", "/api/v1/clone-jobs/:id/cancel", kUser, &clone::cancel_clone_job},
    // Cloudflare
    Route{"POST", "/api/v1/cloudflare/sync", kUser, &cloudflare::sync_zones},
    Route{"GET", "/api/v1/cloudflare/zones", kUser, &cloudflare::list_cloudflare_zones},
    Route{"PUT", "/api/v1/cloudflare/zones/:zone_id/link", kUser, &cloudflare::link_zone_server},
    Route{"DELETE", "/api/v1/cloudflare/zones/:zone_id/link", kUser, &cloudflare::unlink_zone_server},
    Route{"POST", "/api/v1/cloudflare/zones/:zone_id/purge-cache", kUser, &cloudflare::purge_zone_cache_route},
    Route{"POST", "/api/v1/cloudflare/zones/:zone_id/pause", kUser, &cloudflare::set_zone_paused_route},
    Route{"POST", "/api/v1/cloudflare/zones/:zone_id/development-mode", kUser, &cloudflare::set_development_mode_route},
    Route{"GET", "/api/v1/cloudflare/zones/:zone_id/details", kUser, &cloudflare::get_zone_details},
    Route{"GET", "/api/v1/cloudflare/zones/:zone_id/analytics", kUser, &cloudflare::get_zone_analytics},
    Route{"POST", "/api/v1/cloudflare/zones/:zone_id/under-attack", kUser, &cloudflare::set_under_attack_route},
};

}  // namespace

// The span points straight at kRoutes, which has static storage, so callers may keep it without
// owning anything, and it shows the rows in registration order. kRoutes is const but not
// constexpr, so the static initialisers of another source file should not rely on the table being
// filled already.
std::span<const Route> route_table() { return kRoutes; }

// Neither the request nor the state is read, which is why both parameters are unnamed. A 200 from
// here means that the process is running and serving requests; it says nothing about the condition
// of anything held in AppState. Being a public route, it answers without a token.
asio::awaitable<http::Response> get_health(http::Request&, AppState&) {
  // The text is built by the first request that gets here and then shared by all later ones; C++
  // makes the initialisation of a local static happen once even when several threads arrive
  // together. With a kVersion of 1.2.3 it reads {"status":"ok","version":"1.2.3"}. The version is
  // pasted in without JSON escaping, so kVersion must not contain a quote, a backslash or a
  // control character.
  static const std::string body = std::string(R"({"status":"ok","version":")") + std::string(kVersion) + "\"}";
  // The function has to stay a coroutine, or otherwise return an awaitable, because its address
  // sits in the table beside handlers that do wait for something. The body is const and static, so
  // no request can alter what the next one is sent.
  co_return http::json(200, body);
}

// Works in a fixed order: wrap and sort the rows, put the layer on the user router, then merge.
// The state is taken by value, so the caller gives up its copy or moves it in, and the finished
// router owns it through its closures. Each call builds an independent router with its own
// AppState object, though all of them use the same table and the same body rules.
http::Router create_router(AppState state) {
  // Every handler closure and the authentication layer hold a share of this one object, so it
  // lives as long as any of them does. All requests work on the same AppState, not on a copy each.
  // The tasks that handlers return receive it only as a reference, so the router's closures must
  // not be destroyed while a request is still in progress.
  auto shared = std::make_shared<AppState>(std::move(state));
  // The slots are indexed by the numeric value of RouterKind, so each enumerator used in the table
  // has to lie in the range 0 to 2. A fourth kind needs a larger array here and one more merge
  // below; without the first its rows would index past the end, and without the second they would
  // never reach the result.
  http::Router routers[3];
  // For the health row, for example, this makes a closure around get_health, leaves the body rule
  // null and adds GET /api/v1/health to the public router. The closure copies the handler's
  // function pointer and does not refer to the row. That leaves the table and the closures
  // independent of each other once the loop is done.
  for (const auto& route : kRoutes) {
    // Not a coroutine: the handler's own task is the awaitable, one frame fewer a request.
    auto handler = [shared, fn = route.handler](http::Request& req) { return fn(req, *shared); };
    // The rules live for the whole process: shared without an owner.
    std::shared_ptr<const http::BodyRule> body;
    // route.body is a function returning a reference to the rule, and it is null for rows that
    // name none, which then pass a null pointer on. It is called here, once per row while the
    // router is built, not once per request, so the choice of rule is fixed from then on. The
    // aliasing constructor with an empty owner gives a pointer that is not null yet has no control
    // block: its use count is 0 and nothing is ever deleted through it. That is correct only while
    // the function returns an object with static lifetime, never a temporary or a local.
    if (route.body) body = std::shared_ptr<const http::BodyRule>(std::shared_ptr<void>(), &route.body());
    // Both handler and body are created afresh in each pass, so moving them out leaves nothing
    // behind that a later row could use. The table also relies on the router telling literal
    // segments from parameters: /api/v1/servers/crowdsec-status is added after /api/v1/servers/:id
    // and has the same shape, so its handler is reached only if the literal segment wins over the
    // parameter.
    routers[static_cast<int>(route.router)].add(route.method, route.path, std::move(handler), std::move(body));
  }
  // Every user route, and the 405 answer on a user path, passes authentication first.
  // Not a coroutine itself, so the layer's frame never refers to this closure.
  routers[static_cast<int>(RouterKind::User)].layer(
      [shared](http::Request& req, const http::Handler& next) { return jwt_auth_middleware(*shared, req, next); });
  // The merge has to come after the layer and go into a fresh router. If the layer were put on the
  // merged router instead, it would cover the public and agent routes too, and even POST
  // /api/v1/auth/login would have to pass jwt_auth_middleware.
  http::Router merged;
  // The slots are merged in the numeric order of RouterKind. No path pattern in the table appears
  // under two kinds, so the methods listed for a path all come from one router and this order does
  // not change them.
  merged.merge(std::move(routers[0]));
  // Giving a path a second method under a different kind, say a user GET on /api/v1/metrics beside
  // the agent POST, would split that path over two routers. Its behaviour, including which 405
  // answer applies, would then depend on how merge joins them, so check that before adding such a
  // row.
  merged.merge(std::move(routers[1]));
  // All three slots are now moved from and must not be used again; routes or layers added to them
  // after this point would not be part of the result.
  merged.merge(std::move(routers[2]));
  // The local shared pointer ends with this function, and from here on the closures inside the
  // returned router are what keeps the AppState alive.
  return merged;
}

}  // namespace quorindale::api
