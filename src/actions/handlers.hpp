#pragma once
// The server actions over SSH: the agent update, the nginx, PHP-FPM and MySQL monitoring set-ups
// and the Proxmox VM actions (recorded as commands, run by a background job), and the two MySQL
// diagnoses (run within the request, recorded nowhere).
#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::api {

boost::asio::awaitable<http::Response> trigger_update(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> configure_nginx(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> configure_mysql(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> configure_phpfpm(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> diagnose_mysql(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> capture_slow_queries(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> proxmox_vm_action(http::Request& req, AppState& st);

}  // namespace quorindale::api
