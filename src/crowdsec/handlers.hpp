#pragma once
// The CrowdSec routes: the CrowdSec server records, the views of the local copies (decisions,
// alerts, machines, bouncers, overview, map), the changes made through the local API and cscli,
// the hub, scenario and configuration-file views over the SSH bridge, and the CrowdSec status of
// managed servers.
//
// Who may call: changes, the connection test, the server records (they show addresses and user
// names) and the configuration files are for global administrators; the CrowdSec status of a
// managed server follows the access rules of that server; every other view is open to any
// authenticated caller.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::crowdsec {

inline constexpr std::string_view kCrowdSecApiLogTarget = "quorindale_server::api::crowdsec";

using Handler = boost::asio::awaitable<http::Response>;

// ---- CrowdSec server records (handlers_servers.cpp) ----
Handler list_crowdsec_servers(http::Request& req, AppState& st);
Handler create_crowdsec_server(http::Request& req, AppState& st);
Handler update_crowdsec_server(http::Request& req, AppState& st);
Handler delete_crowdsec_server(http::Request& req, AppState& st);
Handler test_crowdsec_server(http::Request& req, AppState& st);

// ---- views of the local copies (handlers_views.cpp) ----
Handler get_crowdsec_overview(http::Request& req, AppState& st);
Handler list_crowdsec_decisions(http::Request& req, AppState& st);
Handler get_crowdsec_decisions_map(http::Request& req, AppState& st);
Handler list_crowdsec_alerts(http::Request& req, AppState& st);
Handler get_crowdsec_alert(http::Request& req, AppState& st);
Handler list_crowdsec_machines(http::Request& req, AppState& st);
Handler list_crowdsec_bouncers(http::Request& req, AppState& st);

// ---- changes through the local API and cscli (handlers_actions.cpp) ----
Handler add_crowdsec_decision(http::Request& req, AppState& st);
Handler delete_crowdsec_decisions(http::Request& req, AppState& st);
Handler delete_crowdsec_decision(http::Request& req, AppState& st);
Handler delete_crowdsec_machine(http::Request& req, AppState& st);
Handler delete_crowdsec_bouncer(http::Request& req, AppState& st);

// ---- the CrowdSec host over the SSH bridge (handlers_bridge.cpp) ----
Handler get_crowdsec_hub(http::Request& req, AppState& st);
Handler get_crowdsec_scenarios(http::Request& req, AppState& st);
Handler get_crowdsec_config_files(http::Request& req, AppState& st);

// ---- CrowdSec status of managed servers (handlers_status.cpp) ----
Handler get_fleet_crowdsec_status(http::Request& req, AppState& st);
Handler get_server_crowdsec_status(http::Request& req, AppState& st);

}  // namespace quorindale::crowdsec
