#pragma once
// The server actions over SSH: the agent update, the nginx, PHP-FPM and MySQL monitoring set-ups
// and the Proxmox VM actions (recorded as commands, run by a background job), and the two MySQL
// diagnoses (run within the request, recorded nowhere).
#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/app_state.hpp"
#include "entity/command.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"
#include "ssh/client.hpp"

namespace quorindale::api {

boost::asio::awaitable<http::Response> trigger_update(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> configure_nginx(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> configure_mysql(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> configure_phpfpm(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> diagnose_mysql(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> capture_slow_queries(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> proxmox_vm_action(http::Request& req, AppState& st);

}  // namespace quorindale::api

namespace quorindale::actions {

// Starts the agent update job (apt-get install of `package_spec`, such as quorindale-agent=1.4.2)
// for a command row that is already "executing" with its start audit written; returns at once. The
// bulk creation of "update" commands over SSH starts its jobs here too.
boost::asio::awaitable<void> spawn_agent_update_job(const AppState& st, const entity::Command& command,
                                                    const entity::Server& server, ssh::Target target,
                                                    std::string package_spec);

}  // namespace quorindale::actions
