/*
 * Answers the monitoring routes of one server. open_view yields either a checked server id with
 * the parsed query or a finished refusal; a read then fetches the rows, and the body is built as
 * one string through json::Writer. list_view, snapshot_view and range_view hold the common courses
 * and take the read and the row converter or writer as function pointers, so many handlers only
 * bind those. Handlers with an extra filter or another body shape spell out the same steps
 * themselves.
 */
#include "monitoring/views.hpp"

#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/kit.hpp"
#include "http/extract.hpp"
#include "monitoring/history.hpp"
#include "monitoring/latest.hpp"
#include "monitoring/metric_json.hpp"
#include "monitoring/view_queries.hpp"
#include "monitoring/view_records.hpp"
#include "api/server_lookup.hpp"

namespace quorindale::monitoring {

namespace asio = boost::asio;

HistoryRange resolve_history_range(std::optional<Timestamp> from, std::optional<Timestamp> to, const Clock& clock) {
  HistoryRange range;
  // The default counts back from now, not from `to`. At noon on 10 May, a request with only `to` =
  // noon on 8 May gets `from` = noon on 9 May, which lies after `to` and so gives an empty range.
  range.from = from ? *from : clock() - std::chrono::hours(24);
  range.to = to ? *to : clock();
  return range;
}

namespace {

// Marks a view without parameters: open_view then does not look at the query string, so stray
// parameters are not refused.
struct NoQuery {};

// Logged under the servers target, as every handler on one server does.
http::Response database_error(const Error& e) {
  return api::database_failure(api::kServersLogTarget, "Database error", e);
}

// What a view holds once open_view has succeeded: the path id, already confirmed as visible to the
// caller, and the parsed parameters.
template <class Query>
struct OpenView {
  Uuid server_id;
  Query query;
};

// The frame's first steps, in its order: caller and path id, query string, visible server.
template <class Query>
asio::awaitable<tl::expected<OpenView<Query>, http::Response>> open_view(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  // Each refusal leaves here as a complete response, so a view only has to return it.
  if (!caller) co_return tl::unexpected(api::rejection(caller.error()));
  OpenView<Query> view{caller->id, {}};
  // Decided at compile time, so http::query is never instantiated for NoQuery.
  if constexpr (!std::is_same_v<Query, NoQuery>) {
    auto query = http::query<Query>(req.query);
    if (!query) co_return tl::unexpected(api::rejection(query.error()));
    view.query = std::move(*query);
  }
  // The lookup serves only as the access check; its value is dropped and the views go on with the
  // id alone. It must therefore stay ahead of every read of the server's data.
  auto server = co_await api::visible_server(st.db, caller->ctx, caller->id, api::LookupFailure::logged);
  if (!server) co_return tl::unexpected(std::move(server.error()));
  co_return view;
}

// Plain function pointers rather than callables, so they can sit in the constexpr Service tables
// below. A lambda with captures would not fit.
template <class Row>
using RowWriter = void (*)(const Row&, json::Writer&);
template <class Row>
using LatestRead = Read<std::optional<Row>> (*)(const db::Db&, Uuid);
template <class Row>
using RangeRead = Read<std::vector<Row>> (*)(const db::Db&, Uuid, Timestamp, Timestamp);

// The writer and the direct appends work on the same string, so the order of the statements is the
// order of the output. No rows give [], two rows give [r0,r1].
template <class Row>
void append_array(std::string& body, const std::vector<Row>& rows, RowWriter<Row> write) {
  json::Writer out(body);
  body += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) body += ',';
    write(rows[i], out);
  }
  body += ']';
}

template <class Row>
http::Response array_answer(const std::vector<Row>& rows, RowWriter<Row> write) {
  std::string body;
  append_array(body, rows, write);
  return http::json(200, std::move(body));
}

// Rows turned into their list items, written as one JSON array.
template <class Row, class Item>
http::Response item_answer(std::vector<Row>&& rows, Item (*to_item)(Row)) {
  std::vector<Item> items;
  items.reserve(rows.size());
  // Each row is moved into its converter and is spent afterwards. The order of the read is kept,
  // so sorting is the query's business.
  for (auto& row : rows) items.push_back(to_item(std::move(row)));
  return http::json(200, json::write(items));
}

// {"<list>":[...],"total_count":n,"running_count":m}: m counts the rows whose state word is
// exactly "running".
template <class Row>
http::Response inventory_answer(const std::vector<Row>& rows, std::string_view list,
                                std::optional<std::string> Row::*state) {
  std::size_t running = 0;
  // Compared as optionals, so a row without a state is simply unequal and needs no check of its
  // own; "Running" or "exited" are not counted either.
  for (const auto& row : rows) running += (row.*state == std::optional<std::string>("running")) ? 1 : 0;
  // The list name is copied in without escaping and must be a plain literal. Three containers of
  // which two run end as {"containers":[...],"total_count":3,"running_count":2}.
  std::string body = "{\"";
  body += list;
  body += "\":";
  append_array(body, rows, &serialize_report_point<Row>);
  body += ",\"total_count\":" + std::to_string(rows.size()) + ",\"running_count\":" + std::to_string(running) + '}';
  return http::json(200, std::move(body));
}

// Frame of the uncapped lists: a server with no rows answers an empty array. The item type is
// deduced from `to_item` in item_answer.
template <class Row>
View list_view(http::Request& req, AppState& st, Read<std::vector<Row>> (*read)(const db::Db&, Uuid),
               auto to_item) {
  auto view = co_await open_view<NoQuery>(req, st);
  if (!view) co_return std::move(view.error());
  auto rows = co_await read(st.db, view->server_id);
  if (!rows) co_return database_error(rows.error());
  co_return item_answer(std::move(*rows), to_item);
}

// The read has two layers: a failed read is the database error, while a successful one holding no
// row becomes {"metrics":null,"has_data":false}.
template <class Row>
View snapshot_view(http::Request& req, AppState& st, LatestRead<Row> read, RowWriter<Row> write) {
  auto view = co_await open_view<NoQuery>(req, st);
  if (!view) co_return std::move(view.error());
  auto row = co_await read(st.db, view->server_id);
  if (!row) co_return database_error(row.error());
  std::string body = "{\"metrics\":";
  json::Writer out(body);
  if (*row) {
    write(**row, out);
  } else {
    out.null();
  }
  body += *row ? ",\"has_data\":true}" : ",\"has_data\":false}";
  co_return http::json(200, std::move(body));
}

template <class Row>
View range_view(http::Request& req, AppState& st, RangeRead<Row> read, RowWriter<Row> write) {
  auto view = co_await open_view<MetricsRangeQuery>(req, st);
  if (!view) co_return std::move(view.error());
  // Resolved after open_view, so a default end is the moment after the server lookup, not the
  // arrival of the request.
  const auto range = resolve_history_range(view->query.from, view->query.to);
  auto rows = co_await read(st.db, view->server_id, range.from, range.to);
  if (!rows) co_return database_error(rows.error());
  co_return array_answer(*rows, write);
}

// Gives the Postgres row the RowWriter signature. It goes through the api point type because
// serialize_report_point has no instantiation for this row.
void write_postgres_point(const entity::PostgresMetric& row, json::Writer& out) {
  api::serialize_postgres_metric_point(api::postgres_metric_point(row), out);
}

}  // namespace

// ---- system figures and disks ---------------------------------------------------------------------

View get_server_metrics_history(http::Request& req, AppState& st) {
  co_return co_await range_view<entity::Metric>(req, st, &db::get_metrics_history, &api::serialize_metric_point);
}

// Written out instead of using range_view because its read takes the mount point as a fifth
// argument, which RangeRead has no room for.
View get_server_disk_history(http::Request& req, AppState& st) {
  auto view = co_await open_view<DiskHistoryQuery>(req, st);
  if (!view) co_return std::move(view.error());
  const auto range = resolve_history_range(view->query.from, view->query.to);
  // Stays an optional all the way to the read, so an absent mount point and an empty one remain
  // different requests.
  std::optional<std::string> mount_point = std::move(view->query.mount_point);
  auto rows = co_await db::get_disk_metrics_history(st.db, view->server_id, range.from, range.to, mount_point);
  if (!rows) co_return database_error(rows.error());
  co_return array_answer<entity::DiskMetric>(*rows, &api::serialize_disk_metric);
}

// ---- findings and host names ------------------------------------------------------------------------

View get_server_ssl_certificates(http::Request& req, AppState& st) {
  co_return co_await list_view<entity::SslCertificate>(req, st, &list_ssl_certificates, &ssl_certificate_response);
}

View get_server_insights(http::Request& req, AppState& st) {
  co_return co_await list_view<entity::ServerInsight>(req, st, &list_server_insights, &server_insight_response);
}

View get_server_nginx_hostnames(http::Request& req, AppState& st) {
  co_return co_await list_view<entity::NginxHostname>(req, st, &get_nginx_hostnames, &nginx_hostname_item);
}

// ---- Docker and Proxmox -------------------------------------------------------------------------------

View get_server_docker(http::Request& req, AppState& st) {
  auto view = co_await open_view<NoQuery>(req, st);
  if (!view) co_return std::move(view.error());
  auto rows = co_await db::get_latest_docker_containers(st.db, view->server_id);
  if (!rows) co_return database_error(rows.error());
  // The member pointer picks the column that carries the state word: `state` for containers,
  // `status` for VMs.
  co_return inventory_answer(*rows, "containers", &entity::DockerContainer::state);
}

View get_server_docker_history(http::Request& req, AppState& st) {
  auto view = co_await open_view<DockerHistoryQuery>(req, st);
  if (!view) co_return std::move(view.error());
  const auto range = resolve_history_range(view->query.from, view->query.to);
  std::optional<std::string> container_id = std::move(view->query.container_id);
  // The container id is the reason this does not use range_view; the range is resolved just as
  // there.
  auto rows = co_await get_docker_container_history(st.db, view->server_id, range.from, range.to, container_id);
  if (!rows) co_return database_error(rows.error());
  co_return array_answer<entity::DockerContainer>(*rows, &serialize_report_point<entity::DockerContainer>);
}

View get_server_proxmox(http::Request& req, AppState& st) {
  auto view = co_await open_view<NoQuery>(req, st);
  if (!view) co_return std::move(view.error());
  auto rows = co_await db::get_latest_proxmox_vms(st.db, view->server_id);
  if (!rows) co_return database_error(rows.error());
  co_return inventory_answer(*rows, "vms", &entity::ProxmoxVm::status);
}

View get_server_proxmox_history(http::Request& req, AppState& st) {
  auto view = co_await open_view<ProxmoxHistoryQuery>(req, st);
  if (!view) co_return std::move(view.error());
  const auto range = resolve_history_range(view->query.from, view->query.to);
  // The VM id is an optional number, so 0 is a filter value and only an absent parameter means all
  // VMs.
  auto rows = co_await get_proxmox_vm_history(st.db, view->server_id, range.from, range.to, view->query.vmid);
  if (!rows) co_return database_error(rows.error());
  co_return array_answer<entity::ProxmoxVm>(*rows, &serialize_report_point<entity::ProxmoxVm>);
}

// ---- services ------------------------------------------------------------------------------------------

namespace {

// A service's newest row, its history and the writer of one point.
template <class Row>
struct Service {
  LatestRead<Row> latest;
  RangeRead<Row> history;
  // Used when a table below names no writer. A row type without an instantiation of
  // serialize_report_point has to name its own, as kPostgres does, or the program fails to link.
  RowWriter<Row> write = &serialize_report_point<Row>;
};

// These tables must keep static storage: service_snapshot and service_history hold them by
// reference inside a coroutine frame, which runs after the calling handler has returned.
constexpr Service<entity::MysqlMetric> kMysql{&get_latest_mysql_metric, &get_mysql_metric_history};
constexpr Service<entity::PostgresMetric> kPostgres{&get_latest_postgres_metric, &get_postgres_metric_history,
                                                    &write_postgres_point};
constexpr Service<entity::NginxMetric> kNginx{&get_latest_nginx_metric, &get_nginx_metric_history};
constexpr Service<entity::RedisMetric> kRedis{&get_latest_redis_metric, &get_redis_metric_history};
constexpr Service<entity::PhpfpmMetric> kPhpfpm{&get_latest_phpfpm_metric, &get_phpfpm_metric_history};

template <class Row>
View service_snapshot(http::Request& req, AppState& st, const Service<Row>& s) {
  co_return co_await snapshot_view<Row>(req, st, s.latest, s.write);
}
template <class Row>
View service_history(http::Request& req, AppState& st, const Service<Row>& s) {
  co_return co_await range_view<Row>(req, st, s.history, s.write);
}

}  // namespace

// These handlers are not coroutines themselves; they hand back the inner awaitable, which starts
// only when awaited. Only references are passed on, so `req` and `st` must outlive that await.
View get_server_mysql(http::Request& req, AppState& st) { return service_snapshot(req, st, kMysql); }
View get_server_mysql_history(http::Request& req, AppState& st) { return service_history(req, st, kMysql); }
View get_server_postgres(http::Request& req, AppState& st) { return service_snapshot(req, st, kPostgres); }
View get_server_postgres_history(http::Request& req, AppState& st) { return service_history(req, st, kPostgres); }
View get_server_nginx(http::Request& req, AppState& st) { return service_snapshot(req, st, kNginx); }
View get_server_nginx_history(http::Request& req, AppState& st) { return service_history(req, st, kNginx); }
View get_server_redis(http::Request& req, AppState& st) { return service_snapshot(req, st, kRedis); }
View get_server_redis_history(http::Request& req, AppState& st) { return service_history(req, st, kRedis); }
View get_server_phpfpm(http::Request& req, AppState& st) { return service_snapshot(req, st, kPhpfpm); }
View get_server_phpfpm_history(http::Request& req, AppState& st) { return service_history(req, st, kPhpfpm); }

// ---- Kubernetes ------------------------------------------------------------------------------------------

View get_server_kubernetes(http::Request& req, AppState& st) {
  auto view = co_await open_view<NoQuery>(req, st);
  if (!view) co_return std::move(view.error());
  auto snapshot = co_await db::get_latest_k3s_snapshot(st.db, view->server_id);
  if (!snapshot) co_return database_error(snapshot.error());
  // One read brings all four parts, and each is written even when empty: a server without data
  // answers {"metrics":null,"nodes":[],"pods":[],"events":[]}. There is no has_data key here.
  std::string body = "{\"metrics\":";
  json::Writer out(body);
  if (snapshot->metric) {
    serialize_report_point(*snapshot->metric, out);
  } else {
    out.null();
  }
  body += ",\"nodes\":";
  // append_array opens its own writer on the same body; `out` is not used again after the summary,
  // so the two never interleave.
  append_array<entity::K3sNode>(body, snapshot->nodes, &serialize_report_point<entity::K3sNode>);
  body += ",\"pods\":";
  append_array<entity::K3sPod>(body, snapshot->pods, &serialize_report_point<entity::K3sPod>);
  body += ",\"events\":";
  append_array<entity::K3sEvent>(body, snapshot->events, &serialize_report_point<entity::K3sEvent>);
  body += '}';
  co_return http::json(200, std::move(body));
}

View get_server_kubernetes_history(http::Request& req, AppState& st) {
  // Reads the summary rows only, so this history fits the common range frame without a filter.
  co_return co_await range_view<entity::K3sMetric>(req, st, &get_k3s_metric_history,
                                                   &serialize_report_point<entity::K3sMetric>);
}

}  // namespace quorindale::monitoring
