/*
 * Reads the newest stored state of one server or of a list of servers. Single newest rows come
 * from a Filter sorted by descending time, through `newest` or directly; inventory tables go
 * through `snapshot`, which binds the server id to one of the fixed statements. The K3s read
 * combines both kinds and awaits them together. Reads for many servers bind the whole id list as
 * one array parameter, which to_param writes as PostgreSQL array text.
 */
#include "monitoring/latest.hpp"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/entity.hpp"

namespace quorindale::db {

namespace asio = boost::asio;

namespace {

// The type sent along with the text built by to_param; the two must agree, and the `$1::uuid[]`
// casts in the statements expect the same type.
constexpr Oid kUuidArray = 2951;

// The MAX(time) subquery and the outer condition both run on the (server_id, time) index.
constexpr std::string_view kDisks =
    "SELECT * FROM disk_metrics WHERE server_id = $1 AND time = (SELECT MAX(time) FROM disk_metrics WHERE "
    "server_id = $1)";
// For a server without rows MAX(time) is NULL, and a comparison with NULL is never true, so the
// result is an empty list and not an error. The other snapshot statements rely on the same rule.
constexpr std::string_view kNetworks =
    "SELECT * FROM network_metrics WHERE server_id = $1 AND time = (SELECT MAX(time) FROM network_metrics WHERE "
    "server_id = $1)";
constexpr std::string_view kProcesses =
    "SELECT * FROM process_metrics WHERE server_id = $1 AND time = (SELECT MAX(time) FROM process_metrics WHERE "
    "server_id = $1) ORDER BY name ASC";
constexpr std::string_view kContainers =
    "SELECT * FROM docker_containers WHERE server_id = $1 AND time = (SELECT MAX(time) FROM docker_containers WHERE "
    "server_id = $1) ORDER BY container_name ASC";
constexpr std::string_view kVms =
    "SELECT * FROM proxmox_vms WHERE server_id = $1 AND time = (SELECT MAX(time) FROM proxmox_vms WHERE "
    "server_id = $1) ORDER BY name ASC";
constexpr std::string_view kK3sNodes =
    "SELECT * FROM k3s_nodes WHERE server_id = $1 AND time = (SELECT MAX(time) FROM k3s_nodes WHERE server_id = $1)";
constexpr std::string_view kK3sPods =
    "SELECT * FROM k3s_pods WHERE server_id = $1 AND time = (SELECT MAX(time) FROM k3s_pods WHERE server_id = $1)";
constexpr std::string_view kK3sEvents =
    "SELECT * FROM k3s_events WHERE server_id = $1 AND time = (SELECT MAX(time) FROM k3s_events WHERE server_id = "
    "$1) ORDER BY last_timestamp DESC NULLS LAST";

// One LIMIT 1 index lookup per distinct server, instead of DISTINCT ON over every row of them.
constexpr std::string_view kLatestMetricsForServers =
    "SELECT m.* FROM (SELECT DISTINCT id FROM unnest($1::uuid[]) AS u(id)) s "
    "CROSS JOIN LATERAL (SELECT * FROM metrics WHERE server_id = s.id ORDER BY time DESC LIMIT 1) m "
    "ORDER BY m.server_id";
// WITH ORDINALITY numbers the array elements so that the final sort can restore list order,
// duplicates included. The LEFT JOIN keeps an id without metrics and gives it nulls; the CROSS
// JOIN in the statement above drops such an id. For the list B, A, B with rows only for A, this
// returns B with nulls, A with figures, B with nulls.
constexpr std::string_view kLatestCpuMemoryForServers =
    "SELECT s.id as server_id, m.cpu_percent, m.memory_percent "
    "FROM unnest($1::uuid[]) WITH ORDINALITY AS s(id, ord) "
    "LEFT JOIN LATERAL ("
    "SELECT cpu_percent, memory_percent FROM metrics WHERE server_id = s.id ORDER BY time DESC LIMIT 1"
    ") m ON true "
    "ORDER BY s.ord";

// `sql` is only a view, so its text must outlive the await; the callers pass constants.
template <class E>
asio::awaitable<Result<std::vector<E>>> snapshot(const Db& db, std::string_view sql, Uuid server_id) {
  Params params(server_id);
  co_return co_await fetch_all<E>(db, sql, params);
}

// The entity type is deduced from the member pointer, so callers name only the server column. E
// must also have a `time` member, since the descending sort on it is what makes the selected row
// the newest.
template <class E, class M>
asio::awaitable<Result<std::optional<E>>> newest(const Db& db, M E::*server_column, Uuid server_id) {
  Filter<E> filter;
  filter.eq(server_column, server_id).order_by(&E::time, Order::Desc);
  co_return co_await select_one(db, filter);
}

}  // namespace

// Writes the ids as `{id1,id2}`, in list order and with duplicates kept, which the ordinality in
// kLatestCpuMemoryForServers depends on. UUID text holds no commas, braces or spaces, so the
// elements need no quoting. An empty list gives `{}`.
Param to_param(const UuidArray& a) {
  std::string s = "{";
  for (std::size_t i = 0; i < a.ids.size(); ++i) {
    if (i) s.push_back(',');
    s += a.ids[i].to_string();
  }
  s.push_back('}');
  return Param{kUuidArray, std::move(s)};
}

asio::awaitable<Result<std::optional<entity::Metric>>> get_latest_metric(const Db& db, Uuid server_id) {
  co_return co_await newest(db, &entity::Metric::server_id, server_id);
}

asio::awaitable<Result<std::optional<entity::ProcessMetric>>> get_latest_process_metric_by_name(const Db& db,
                                                                                               Uuid server_id,
                                                                                               std::string name) {
  // Looks for the newest row with this name at whatever time it was stored, so a process absent
  // from the latest snapshot is still found here, though get_latest_process_metrics no longer
  // lists it.
  Filter<entity::ProcessMetric> filter;
  filter.eq(&entity::ProcessMetric::server_id, server_id)
      .eq(&entity::ProcessMetric::name, name)
      .order_by(&entity::ProcessMetric::time, Order::Desc);
  co_return co_await select_one(db, filter);
}

asio::awaitable<Result<std::optional<entity::K3sMetric>>> find_latest_k3s_metric(const Db& db, Uuid server_id) {
  co_return co_await newest(db, &entity::K3sMetric::server_id, server_id);
}

asio::awaitable<Result<std::vector<entity::DiskMetric>>> get_latest_disk_metrics(const Db& db, Uuid server_id) {
  co_return co_await snapshot<entity::DiskMetric>(db, kDisks, server_id);
}

asio::awaitable<Result<std::vector<entity::NetworkMetric>>> get_latest_network_metrics(const Db& db, Uuid server_id) {
  co_return co_await snapshot<entity::NetworkMetric>(db, kNetworks, server_id);
}

asio::awaitable<Result<std::vector<entity::ProcessMetric>>> get_latest_process_metrics(const Db& db, Uuid server_id) {
  co_return co_await snapshot<entity::ProcessMetric>(db, kProcesses, server_id);
}

asio::awaitable<Result<std::vector<entity::DockerContainer>>> get_latest_docker_containers(const Db& db,
                                                                                          Uuid server_id) {
  co_return co_await snapshot<entity::DockerContainer>(db, kContainers, server_id);
}

asio::awaitable<Result<std::vector<entity::ProxmoxVm>>> get_latest_proxmox_vms(const Db& db, Uuid server_id) {
  co_return co_await snapshot<entity::ProxmoxVm>(db, kVms, server_id);
}

asio::awaitable<Result<K3sSnapshot>> get_latest_k3s_snapshot(const Db& db, Uuid server_id) {
  using namespace asio::experimental::awaitable_operators;
  // Calling these coroutines only creates them; no read starts until the combined co_await below.
  // `db` is held by reference and must stay valid until then.
  auto metric = find_latest_k3s_metric(db, server_id);
  auto nodes = snapshot<entity::K3sNode>(db, kK3sNodes, server_id);
  auto pods = snapshot<entity::K3sPod>(db, kK3sPods, server_id);
  auto events = snapshot<entity::K3sEvent>(db, kK3sEvents, server_id);
  // Waits for all four reads. A database failure arrives as an error Result, not as an exception,
  // so it does not cancel the other three; the checks below then return the first error in the
  // order metric, nodes, pods, events.
  auto [m, n, p, e] = co_await (std::move(metric) && std::move(nodes) && std::move(pods) && std::move(events));
  if (!m) co_return fail(m.error());
  if (!n) co_return fail(n.error());
  if (!p) co_return fail(p.error());
  if (!e) co_return fail(e.error());
  // Filled only after the four checks, so a partly read snapshot is never returned. An absent
  // metric or an empty list is not an error.
  K3sSnapshot out;
  out.metric = std::move(*m);
  out.nodes = std::move(*n);
  out.pods = std::move(*p);
  out.events = std::move(*e);
  co_return out;
}

asio::awaitable<Result<std::vector<entity::Metric>>> get_latest_metrics_for_servers(const Db& db,
                                                                                   std::vector<Uuid> server_ids) {
  if (server_ids.empty()) co_return std::vector<entity::Metric>{};
  // UuidArray only refers to `server_ids`; that is enough because the list is a by-value
  // parameter, kept in this coroutine's frame until the query has finished.
  Params params(UuidArray{server_ids});
  co_return co_await fetch_all<entity::Metric>(db, kLatestMetricsForServers, params);
}

asio::awaitable<Result<std::vector<ServerCpuMemory>>> get_latest_cpu_memory_for_servers(const Db& db,
                                                                                        std::vector<Uuid> server_ids) {
  if (server_ids.empty()) co_return std::vector<ServerCpuMemory>{};
  Params params(UuidArray{server_ids});
  // The statement renames `s.id` to `server_id`, so its three columns carry the member names of
  // ServerCpuMemory.
  co_return co_await fetch_all<ServerCpuMemory>(db, kLatestCpuMemoryForServers, params);
}

}  // namespace quorindale::db
