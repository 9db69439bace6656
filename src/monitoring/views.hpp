#pragma once
// The monitoring views of one server: read-only GET routes under /api/v1/servers/:id/ that show
// its latest snapshot of a kind of data or that data's history over a time range.
//
// Every view runs the same frame: the caller and the path id, then the query string (so a bad
// query is refused even for an unknown server), then the server lookup with the access check (a
// server the caller may not see is answered exactly like a missing one, 404 "Server not found"),
// then the view's read. Database failures are logged and answered 500 "Database error". A server
// without data of the view's kind answers the view's empty form, never 404.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "core/time.hpp"
#include "http/message.hpp"

namespace quorindale::monitoring {

// The range of a history: both ends included, each an RFC 3339 date-time with its offset.
struct MetricsRangeQuery {
  std::optional<Timestamp> from;
  std::optional<Timestamp> to;
};
BOOST_DESCRIBE_STRUCT(MetricsRangeQuery, (), (from, to))

struct DiskHistoryQuery {
  std::optional<Timestamp> from;
  std::optional<Timestamp> to;
  std::optional<std::string> mount_point;  // as stored; an empty value asks for the empty text
};
BOOST_DESCRIBE_STRUCT(DiskHistoryQuery, (), (from, to, mount_point))

struct DockerHistoryQuery {
  std::optional<Timestamp> from;
  std::optional<Timestamp> to;
  std::optional<std::string> container_id;  // likewise
};
BOOST_DESCRIBE_STRUCT(DockerHistoryQuery, (), (from, to, container_id))

struct ProxmoxHistoryQuery {
  std::optional<Timestamp> from;
  std::optional<Timestamp> to;
  std::optional<std::int64_t> vmid;
};
BOOST_DESCRIBE_STRUCT(ProxmoxHistoryQuery, (), (from, to, vmid))

struct HistoryRange {
  Timestamp from;
  Timestamp to;
};

// `from` when given, else 24 hours before now; then `to` when given, else now (the clock is read
// for each default, `from` first). Nothing orders the two: a `from` after `to` is an empty range.
HistoryRange resolve_history_range(std::optional<Timestamp> from, std::optional<Timestamp> to,
                                   const Clock& clock = now_utc);

using View = boost::asio::awaitable<http::Response>;

// Histories of the system figures and the disks: stored rows below 25 hours, averaged buckets of
// 1, 5 or 15 minutes beyond (monitoring/history.hpp). No row cap.
View get_server_metrics_history(http::Request& req, AppState& st);
View get_server_disk_history(http::Request& req, AppState& st);

// Lists of the engines' findings and of nginx's host names, times written with "+00:00".
View get_server_ssl_certificates(http::Request& req, AppState& st);
View get_server_insights(http::Request& req, AppState& st);
View get_server_nginx_hostnames(http::Request& req, AppState& st);

// Inventories: the rows of the newest report with a total and a "running" count; histories of
// stored rows, newest 5000 of the range in ascending time.
View get_server_docker(http::Request& req, AppState& st);
View get_server_docker_history(http::Request& req, AppState& st);
View get_server_proxmox(http::Request& req, AppState& st);
View get_server_proxmox_history(http::Request& req, AppState& st);

// Services: {"metrics": newest point or null, "has_data": bool}; histories as above.
View get_server_mysql(http::Request& req, AppState& st);
View get_server_mysql_history(http::Request& req, AppState& st);
View get_server_postgres(http::Request& req, AppState& st);
View get_server_postgres_history(http::Request& req, AppState& st);
View get_server_nginx(http::Request& req, AppState& st);
View get_server_nginx_history(http::Request& req, AppState& st);
View get_server_redis(http::Request& req, AppState& st);
View get_server_redis_history(http::Request& req, AppState& st);
View get_server_phpfpm(http::Request& req, AppState& st);
View get_server_phpfpm_history(http::Request& req, AppState& st);

// Kubernetes: the newest summary, nodes, pods and events, each from its own table's newest time;
// the history holds the summaries only, capped like the others.
View get_server_kubernetes(http::Request& req, AppState& st);
View get_server_kubernetes_history(http::Request& req, AppState& st);

}  // namespace quorindale::monitoring
