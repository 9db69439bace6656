#pragma once
// The firewall routes: plans and their ordered rules (read by every user, changed by global
// administrators only), each user's own whitelisted addresses, and the firewall status of the
// servers the caller may see. A failed database call is answered 500 with the database error's
// own text and logs nothing.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::api {

inline constexpr std::string_view kFirewallLogTarget = "quorindale_server::api::firewall";

// GET, POST /api/v1/firewall-plans; GET, PUT, DELETE /api/v1/firewall-plans/:id
boost::asio::awaitable<http::Response> list_firewall_plans(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> create_firewall_plan(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> get_firewall_plan(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> update_firewall_plan(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> delete_firewall_plan(http::Request& req, AppState& st);

// POST /api/v1/firewall-plans/:id/rules; PUT, DELETE /api/v1/firewall-plans/:id/rules/:rule_id;
// PUT /api/v1/firewall-plans/:id/rules/reorder
boost::asio::awaitable<http::Response> create_firewall_rule(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> update_firewall_rule(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> delete_firewall_rule(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> reorder_firewall_rules(http::Request& req, AppState& st);

// GET, POST /api/v1/user/whitelist-ips; DELETE /api/v1/user/whitelist-ips/:id
boost::asio::awaitable<http::Response> list_whitelist_ips(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> create_whitelist_ip(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> delete_whitelist_ip(http::Request& req, AppState& st);

// POST /api/v1/firewall/apply: starts one background job per eligible server and answers at once.
boost::asio::awaitable<http::Response> apply_firewall(http::Request& req, AppState& st);
// GET /api/v1/firewall/status
boost::asio::awaitable<http::Response> get_firewall_status(http::Request& req, AppState& st);

}  // namespace quorindale::api
