#pragma once
// A managed server's log files: live streaming of one file over a WebSocket (`tail -f` over SSH),
// and the discovery of the access and error logs that its nginx configuration writes to.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "core/uuid.hpp"
#include "http/message.hpp"

namespace quorindale::api {

inline constexpr std::string_view kLogsLogTarget = "quorindale_server::api::logs";
inline constexpr std::size_t kMaxLogStreamsPerServer = 3;
// The seconds within which a stream whose client has gone has ended and given back its place.
inline constexpr int kStreamEndSecs = 5;

// GET /api/v1/servers/:id/logs/stream?path=&lines=&token= (public router: the token authenticates).
boost::asio::awaitable<http::Response> stream_server_logs(http::Request& req, AppState& st);
// GET /api/v1/servers/:id/nginx/log-files
boost::asio::awaitable<http::Response> list_nginx_log_files(http::Request& req, AppState& st);

// The streams of a server now open (or admitted and about to open).
std::size_t active_log_streams(const Uuid& server_id);

// The path rule of a stream, on the path as received: nothing when allowed, else the refusal text
// ("Path not allowed: {}" or "Invalid path").
std::optional<std::string> log_path_refusal(std::string_view path);
// The remote command of a stream: resolves the path on the managed server and follows it only when
// the resolved path is a regular file still under the allowed folders, without hidden components.
std::string log_stream_command(std::string_view path, std::uint32_t lines);

struct LogFileEntry {
  std::string path;
  std::string log_type;  // "access" or "error"
  std::optional<std::string> server_name;
};
BOOST_DESCRIBE_STRUCT(LogFileEntry, (), (path, log_type, server_name))

// The log files named in the output of "nginx -T", in order of discovery, each path once.
std::vector<LogFileEntry> parse_nginx_log_files(std::string_view config_dump);

}  // namespace quorindale::api
