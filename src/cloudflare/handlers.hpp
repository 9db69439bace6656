#pragma once
// The Cloudflare routes: the zone sync, the zone list and details, the zone-to-server links, the
// traffic analytics and the zone switches. Zones are named by their Cloudflare identifier.
//
// Who may do what: every authenticated user may read (list, details, analytics); syncing and the
// switches need an editor or admin role in some organisation (or a global administrator); a link
// or unlink needs that role in the linked server's organisation. The zone list and details show
// only the servers the caller may see.
//
// Failures: 400 without a [cloudflare] section, 502 with the client's text when Cloudflare cannot
// be reached, answers unreadably or refuses, 500 with the database error's own text.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::cloudflare {

inline constexpr std::string_view kCloudflareApiLogTarget = "quorindale_server::api::cloudflare";

// POST /api/v1/cloudflare/sync
boost::asio::awaitable<http::Response> sync_zones(http::Request& req, AppState& st);
// GET /api/v1/cloudflare/zones
boost::asio::awaitable<http::Response> list_cloudflare_zones(http::Request& req, AppState& st);
// PUT and DELETE /api/v1/cloudflare/zones/:zone_id/link
boost::asio::awaitable<http::Response> link_zone_server(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> unlink_zone_server(http::Request& req, AppState& st);
// POST /api/v1/cloudflare/zones/:zone_id/purge-cache, /pause, /development-mode, /under-attack
boost::asio::awaitable<http::Response> purge_zone_cache_route(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> set_zone_paused_route(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> set_development_mode_route(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> set_under_attack_route(http::Request& req, AppState& st);
// GET /api/v1/cloudflare/zones/:zone_id/details
boost::asio::awaitable<http::Response> get_zone_details(http::Request& req, AppState& st);
// GET /api/v1/cloudflare/zones/:zone_id/analytics?since=&until=
boost::asio::awaitable<http::Response> get_zone_analytics(http::Request& req, AppState& st);

}  // namespace quorindale::cloudflare
