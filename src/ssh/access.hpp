#pragma once
// A managed server's SSH access: host, port, user name and the decrypted private key of the key
// assigned to it, from the server's row, its `ssh_keys` row, the [ssh] settings and the credential
// key. Every missing piece is the refusal (status and text) that the calling handler answers as it is.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/kit.hpp"
#include "state/app_state.hpp"
#include "api/context.hpp"
#include "entity/server.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "ssh/client.hpp"


namespace quorindale::ssh {

// The caller of a route on one server: its authentication context and the path's server id (401
// "Missing authentication context" and the path refusal otherwise, in that order).
using ServerCaller = api::CallerAndId;  // read by api::caller_and_id

// The log target of the database faults met here.
inline constexpr const char* kAccessLogTarget = "quorindale_server::api::ssh";

// What an operation on a server demands of the caller in the server's organisation.
enum class AccessLevel { View, Edit, Admin };

// The server of `id` when the caller may act on it at `level`: 500 "Database error" (the cause logged),
// 404 "Server not found" for a missing server and for one the caller cannot see, 403 "Permission
// denied" when the caller's role is too low (global administrators pass every level).
boost::asio::awaitable<http::Extracted<entity::Server>> check_server_command_access(const AppState& st,
                                                                                   const api::AuthContext& ctx,
                                                                                   Uuid id, AccessLevel level);

// read_server_caller, then check_server_command_access: the caller and the server, or the answer.
struct ServerCall {
  api::AuthContext ctx;
  entity::Server server;
};
boost::asio::awaitable<tl::expected<ServerCall, http::Response>> open_server_call(const http::Request& req,
                                                                               const AppState& st,
                                                                               AccessLevel level);

// Values a caller may give in place of the server's own.
struct AccessOverrides {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
};

// The explicit host (even empty), else `ssh_host`, else the first entry of `ip_addresses` (a JSON
// array of strings) that does not begin with "fe80:"; else 400 "Server '{}' has no IP addresses and
// no ssh_host configured".
http::Extracted<std::string> pick_ssh_host(const entity::Server& server, const std::optional<std::string>& host);

// Host, port (22 by default) and user name ([ssh] default_username by default) first, then the
// key: 400 without an assigned key or when its row is gone, 500 "Database error" (the cause logged),
// 500 without a credential key, 500 when the stored key does not decrypt.
boost::asio::awaitable<http::Extracted<Target>> resolve_server_ssh_access(const AppState& st,
                                                                         const entity::Server& server,
                                                                         AccessOverrides overrides);
// The server's own access, without overrides.
boost::asio::awaitable<http::Extracted<Target>> resolve_server_ssh_access(const AppState& st,
                                                                         const entity::Server& server);

}  // namespace quorindale::ssh
