#pragma once
// The Kopia routes: the registry of Kopia repository servers (global administrators register,
// change, delete and test them), the views of one Kopia server (its status and tasks for global
// administrators, its sources for everybody, limited to the servers each caller may see), and
// per managed server its sources, the snapshots of one source and the start of a backup.
//
// A source belongs to a managed server when its host is the server's Kopia host name (or, without
// one, its host name), compared without regard to ASCII case; an empty name on either side
// belongs to nothing. Database failures are answered 500 with the database error's own text;
// failures of the Kopia server itself 502 with the client's text (kopia/client.hpp).
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"

namespace quorindale::kopia {

inline constexpr std::string_view kKopiaApiLogTarget = "quorindale_server::api::kopia";

// The name a managed server's sources carry: its `kopia_hostname` when set, else its `hostname`.
std::string_view kopia_match_name(const entity::Server& server);
// Does a source of this host belong to a server of this match name?
bool kopia_host_matches(std::string_view host, std::string_view match_name);

// GET and POST /api/v1/kopia/servers, PUT and DELETE /api/v1/kopia/servers/:id
boost::asio::awaitable<http::Response> get_kopia_servers(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> create_kopia_server(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> update_kopia_server(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> delete_kopia_server(http::Request& req, AppState& st);
// POST /api/v1/kopia/servers/:id/test
boost::asio::awaitable<http::Response> test_kopia_server(http::Request& req, AppState& st);
// GET /api/v1/kopia/servers/:id/status, /tasks, /sources
boost::asio::awaitable<http::Response> get_kopia_server_status(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> get_kopia_server_tasks(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> get_kopia_server_sources(http::Request& req, AppState& st);
// GET /api/v1/servers/:id/kopia/sources, GET /api/v1/servers/:id/kopia/snapshots,
// POST /api/v1/servers/:id/kopia/backup
boost::asio::awaitable<http::Response> list_server_kopia_sources(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> list_server_kopia_snapshots(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> trigger_server_kopia_backup(http::Request& req, AppState& st);

}  // namespace quorindale::kopia
