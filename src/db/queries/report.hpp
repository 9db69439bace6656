#pragma once
// The writes of one agent report. A report is stored in one transaction on one connection: its
// statements are gathered into a Batch and sent together with run_batch (libpq pipeline mode: one
// round trip for the lot), or each insert_* function runs its own statements on the transaction.
//
//   auto stored = co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<void>> {
//     db::Batch batch;
//     db::add_rows(batch, metric_row);
//     db::add_rows(batch, disk_rows);
//     if (docker) db::add_docker_containers(batch, server_id, time, docker->containers);
//     if (nginx) db::add_nginx_metrics_and_hostnames(batch, server_id, time, *nginx);
//     if (k3s) db::add_k3s_snapshot(batch, server_id, time, *k3s);
//     co_return co_await db::run_batch(tx, batch);
//   });
//
// Rules shared by every row built here: a new random UUID per row, the report time as `time`, the
// reporting server as `server_id`, every column written explicitly; unsigned report figures go
// into the signed column of the same width with the same bits (no range check); texts are copied
// as they are. Nothing is de-duplicated: every entry of a list is one row.
//
// A list is one INSERT with one VALUES tuple per row in list order, every value bound. A list too
// long for the 65,535 values one statement may carry is split into several statements; they run in
// the report's transaction, so the list is still stored whole or not at all.
//
// The section builders are templates over the report's own records (DockerContainerInput,
// ProxmoxVmInput, NginxMetricsInput, K3sPluginData, ...): they read the members by their report
// names and need nothing else of those types.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"
#include "entity/docker_container.hpp"
#include "entity/k3s_event.hpp"
#include "entity/k3s_metric.hpp"
#include "entity/k3s_node.hpp"
#include "entity/k3s_pod.hpp"
#include "entity/nginx_metric.hpp"
#include "entity/process_metric.hpp"
#include "entity/proxmox_vm.hpp"

namespace quorindale::db {

// Statements run together, in the order they were added.
struct Batch {
  // What a statement must report for the batch to succeed.
  enum class Expect {
    Anything,
    Inserted,  // at least one row inserted; otherwise "None of the records are inserted"
    Updated,   // at least one row updated; otherwise "None of the records are updated"
  };
  std::vector<Statement> statements;
  std::vector<Expect> expect;  // one per statement

  bool empty() const { return statements.empty(); }
  void add(Statement s, bool inserts_rows) { add(std::move(s), inserts_rows ? Expect::Inserted : Expect::Anything); }
  void add(Statement s, Expect e) {
    statements.push_back(std::move(s));
    expect.push_back(e);
  }
};

// Sends every statement of the batch on the transaction in one round trip. Completes with nothing,
// or with the first failure; the statements after a failed one do not run (and the transaction is
// then rolled back by its owner). An empty batch sends nothing.
boost::asio::awaitable<Result<void>> run_batch(Tx& tx, const Batch& batch);
// Several batches in one round trip on a pooled connection, each one implicit transaction of its
// own (a sync after each): a batch takes effect or not whatever becomes of the others, and a
// failing statement leaves nothing of its batch behind. One outcome per batch, in order; empty
// batches send nothing and succeed. An `expect` shortfall is only seen once its batch has been
// committed: it is reported as the failure, but undoes nothing, so mark only statements whose
// shortfall also makes a later statement of the batch fail.
boost::asio::awaitable<std::vector<Result<void>>> run_batches(const Db& db, std::span<const Batch* const> batches);

namespace detail {
// "INSERT INTO "t" ("c1", ...) VALUES ($1, ...), (...)" for `rows` tuples of every column.
std::string insert_rows_sql(const EntityMeta& m, std::size_t rows);

template <class U>
std::int64_t bits64(U v) {
  return static_cast<std::int64_t>(v);
}
template <class U>
std::int32_t bits32(U v) {
  return static_cast<std::int32_t>(v);
}
inline boost::json::value json_or_null(const boost::json::value& v) { return v; }
inline boost::json::value json_or_null(const std::optional<boost::json::value>& v) {
  return v ? *v : boost::json::value(nullptr);
}
// A new row of a report: a fresh id, the report time and the reporting server.
template <class Row>
Row report_row(const Uuid& server_id, Timestamp time) {
  Row r{};
  r.id = Uuid::random();
  r.time = time;
  r.server_id = server_id;
  return r;
}
template <class List>
boost::json::value string_array(const List& items) {
  boost::json::array a;
  a.reserve(std::size(items));
  for (const auto& s : items) a.emplace_back(std::string_view(s));
  return a;
}
}  // namespace detail

// The most rows of entity E that one INSERT of every column may carry.
template <Entity E>
constexpr std::size_t max_rows_per_insert() {
  return kMaxParams / kColumnCount<E>;
}

// Appends the INSERT statements of `rows` (every column, in column order); none for an empty list.
template <Entity E>
void add_rows(Batch& out, std::span<const E> rows) {
  const auto& m = meta<E>();
  constexpr std::size_t per_statement = max_rows_per_insert<E>();
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    const std::size_t n = std::min(per_statement, rows.size() - start);
    Statement s;
    s.sql = detail::insert_rows_sql(m, n);
    for (std::size_t r = start; r < start + n; ++r) {
      detail::bind_members(rows[r], s.params, [](std::size_t) { return true; });
    }
    out.add(std::move(s), true);
  }
}
template <Entity E>
void add_rows(Batch& out, const std::vector<E>& rows) {
  add_rows(out, std::span<const E>(rows));
}
template <Entity E>
void add_rows(Batch& out, const E& row) {
  add_rows(out, std::span<const E>(&row, 1));
}

// Stores rows of any metric table on the report's transaction (the metrics row, disks, networks,
// the MySQL, PostgreSQL, PHP-FPM and Redis sections, ...). An empty list sends nothing.
template <Entity E>
boost::asio::awaitable<Result<void>> insert_rows(Tx& tx, std::vector<E> rows) {
  Batch batch;
  add_rows(batch, rows);
  co_return co_await run_batch(tx, batch);
}

// ---- processes, Docker containers, Proxmox VMs ----------------------------------------------

// The watched processes, rows already built by the caller (one per reported entry).
boost::asio::awaitable<Result<void>> insert_process_metrics(Tx& tx, std::vector<entity::ProcessMetric> rows);

template <class Containers>
std::vector<entity::DockerContainer> docker_container_rows(const Uuid& server_id, Timestamp time,
                                                           const Containers& containers) {
  std::vector<entity::DockerContainer> rows;
  rows.reserve(std::size(containers));
  for (const auto& c : containers) {
    auto r = detail::report_row<entity::DockerContainer>(server_id, time);
    r.container_id = c.id;
    r.container_name = c.name;
    r.image = c.image;
    r.state = c.state;
    r.status = c.status;
    r.cpu_percent = c.cpu_percent;
    r.memory_used = detail::bits64(c.memory_used);
    r.memory_limit = detail::bits64(c.memory_limit);
    r.memory_percent = c.memory_percent;
    r.network_rx = detail::bits64(c.network_rx);
    r.network_tx = detail::bits64(c.network_tx);
    r.block_read = detail::bits64(c.block_read);
    r.block_write = detail::bits64(c.block_write);
    r.pids = detail::bits64(c.pids);
    rows.push_back(std::move(r));
  }
  return rows;
}

template <class Containers>
void add_docker_containers(Batch& out, const Uuid& server_id, Timestamp time, const Containers& containers) {
  add_rows(out, docker_container_rows(server_id, time, containers));
}

// The `containers` of a report's Docker section. An empty list sends nothing.
template <class Containers>
boost::asio::awaitable<Result<void>> insert_docker_containers(Tx& tx, Uuid server_id, Timestamp time,
                                                              const Containers& containers) {
  Batch batch;
  add_docker_containers(batch, server_id, time, containers);
  co_return co_await run_batch(tx, batch);
}

template <class Vms>
std::vector<entity::ProxmoxVm> proxmox_vm_rows(const Uuid& server_id, Timestamp time, const Vms& vms) {
  std::vector<entity::ProxmoxVm> rows;
  rows.reserve(std::size(vms));
  for (const auto& v : vms) {
    auto r = detail::report_row<entity::ProxmoxVm>(server_id, time);
    r.vmid = detail::bits64(v.vmid);
    r.name = v.name;
    r.status = v.status;
    r.cpus = detail::bits32(v.cpus);
    r.cpu_percent = v.cpu_percent;
    r.memory_max = detail::bits64(v.memory_max);
    r.memory_used = detail::bits64(v.memory_used);
    r.memory_percent = v.memory_percent;
    r.disk_max = detail::bits64(v.disk_max);
    r.disk_used = detail::bits64(v.disk_used);
    r.net_in = detail::bits64(v.net_in);
    r.net_out = detail::bits64(v.net_out);
    r.uptime = detail::bits64(v.uptime);
    r.tags = v.tags;
    rows.push_back(std::move(r));
  }
  return rows;
}

template <class Vms>
void add_proxmox_vms(Batch& out, const Uuid& server_id, Timestamp time, const Vms& vms) {
  add_rows(out, proxmox_vm_rows(server_id, time, vms));
}

// The `vms` of a report's Proxmox section. An empty list sends nothing.
template <class Vms>
boost::asio::awaitable<Result<void>> insert_proxmox_vms(Tx& tx, Uuid server_id, Timestamp time, const Vms& vms) {
  Batch batch;
  add_proxmox_vms(batch, server_id, time, vms);
  co_return co_await run_batch(tx, batch);
}

// ---- nginx -----------------------------------------------------------------------------------

template <class Nginx>
entity::NginxMetric nginx_metric_row(const Uuid& server_id, Timestamp time, const Nginx& n) {
  auto r = detail::report_row<entity::NginxMetric>(server_id, time);
  r.active_connections = detail::bits64(n.active_connections);
  r.accepts = detail::bits64(n.accepts);
  r.handled = detail::bits64(n.handled);
  r.requests = detail::bits64(n.requests);
  r.reading = detail::bits64(n.reading);
  r.writing = detail::bits64(n.writing);
  r.waiting = detail::bits64(n.waiting);
  return r;
}

// Brings the server's `nginx_hostname` rows into line with a reported list: names no longer
// reported are deleted, names still reported get `last_seen` = `time` (and keep their id), new
// names get a row each, in the order of their first appearance. Names compare byte for byte; an
// empty list deletes every row of the server. The statements bind the names as one array each,
// so their text never changes and the list has no length limit.
void add_sync_nginx_hostnames(Batch& out, const Uuid& server_id, const std::vector<std::string>& hostnames,
                              Timestamp time);
boost::asio::awaitable<Result<void>> sync_nginx_hostnames(Tx& tx, Uuid server_id, std::vector<std::string> hostnames,
                                                          Timestamp time);

// The nginx section: its counters row, then, when the section has a `hostnames` list (an empty one
// included), the host-name set.
template <class Nginx>
void add_nginx_metrics_and_hostnames(Batch& out, const Uuid& server_id, Timestamp time, const Nginx& section) {
  add_rows(out, nginx_metric_row(server_id, time, section));
  if (section.hostnames) add_sync_nginx_hostnames(out, server_id, *section.hostnames, time);
}

template <class Nginx>
boost::asio::awaitable<Result<void>> insert_nginx_metrics_and_hostnames(Tx& tx, Uuid server_id, Timestamp time,
                                                                        const Nginx& section) {
  Batch batch;
  add_nginx_metrics_and_hostnames(batch, server_id, time, section);
  co_return co_await run_batch(tx, batch);
}

// ---- Kubernetes ------------------------------------------------------------------------------

template <class K3s>
entity::K3sMetric k3s_metric_row(const Uuid& server_id, Timestamp time, const K3s& s) {
  auto r = detail::report_row<entity::K3sMetric>(server_id, time);
  r.nodes_total = s.nodes_total;
  r.nodes_ready = s.nodes_ready;
  r.pods_total = s.pods_total;
  r.pods_running = s.pods_running;
  r.pods_pending = s.pods_pending;
  r.pods_failed = s.pods_failed;
  r.deployments_total = s.deployments_total;
  r.deployments_available = s.deployments_available;
  r.cpu_allocatable_millicores = detail::bits64(s.cpu_allocatable_millicores);
  r.cpu_requests_millicores = detail::bits64(s.cpu_requests_millicores);
  r.cpu_limits_millicores = detail::bits64(s.cpu_limits_millicores);
  r.memory_allocatable_bytes = detail::bits64(s.memory_allocatable_bytes);
  r.memory_requests_bytes = detail::bits64(s.memory_requests_bytes);
  r.memory_limits_bytes = detail::bits64(s.memory_limits_bytes);
  r.pod_restarts_total = detail::bits64(s.pod_restarts_total);
  return r;
}

template <class Nodes>
std::vector<entity::K3sNode> k3s_node_rows(const Uuid& server_id, Timestamp time, const Nodes& nodes) {
  std::vector<entity::K3sNode> rows;
  rows.reserve(std::size(nodes));
  for (const auto& n : nodes) {
    auto r = detail::report_row<entity::K3sNode>(server_id, time);
    r.name = n.name;
    r.status = n.status;
    r.roles = detail::string_array(n.roles);
    r.cpu_allocatable_millicores = detail::bits64(n.cpu_allocatable_millicores);
    r.memory_allocatable_bytes = detail::bits64(n.memory_allocatable_bytes);
    r.pods_allocatable = n.pods_allocatable;
    r.cpu_requests_millicores = detail::bits64(n.cpu_requests_millicores);
    r.cpu_limits_millicores = detail::bits64(n.cpu_limits_millicores);
    r.memory_requests_bytes = detail::bits64(n.memory_requests_bytes);
    r.memory_limits_bytes = detail::bits64(n.memory_limits_bytes);
    r.pods_count = n.pods_count;
    r.conditions = detail::json_or_null(n.conditions);  // a node without conditions holds JSON null
    rows.push_back(std::move(r));
  }
  return rows;
}

template <class Pods>
std::vector<entity::K3sPod> k3s_pod_rows(const Uuid& server_id, Timestamp time, const Pods& pods) {
  std::vector<entity::K3sPod> rows;
  rows.reserve(std::size(pods));
  for (const auto& p : pods) {
    auto r = detail::report_row<entity::K3sPod>(server_id, time);
    r.name = p.name;
    r.namespace_ = p.namespace_;
    r.status = p.status;
    r.node = p.node;
    r.restart_count = p.restart_count;
    r.containers_ready = p.containers_ready;
    r.containers_total = p.containers_total;
    r.cpu_requests_millicores = detail::bits64(p.cpu_requests_millicores);
    r.cpu_limits_millicores = detail::bits64(p.cpu_limits_millicores);
    r.memory_requests_bytes = detail::bits64(p.memory_requests_bytes);
    r.memory_limits_bytes = detail::bits64(p.memory_limits_bytes);
    rows.push_back(std::move(r));
  }
  return rows;
}

template <class Events>
std::vector<entity::K3sEvent> k3s_event_rows(const Uuid& server_id, Timestamp time, const Events& events) {
  std::vector<entity::K3sEvent> rows;
  rows.reserve(std::size(events));
  for (const auto& e : events) {
    auto r = detail::report_row<entity::K3sEvent>(server_id, time);
    r.event_type = e.event_type;
    r.reason = e.reason;
    r.message = e.message;
    r.namespace_ = e.namespace_;
    r.involved_object = e.involved_object;
    r.count = e.count;
    r.last_timestamp = e.last_timestamp;  // the agent's text, unparsed
    rows.push_back(std::move(r));
  }
  return rows;
}

// The Kubernetes section: the summary row (always), then the nodes, pods and events (each only
// when its list is not empty). The deployment list is not stored; its two counters are.
template <class K3s>
void add_k3s_snapshot(Batch& out, const Uuid& server_id, Timestamp time, const K3s& section) {
  add_rows(out, k3s_metric_row(server_id, time, section));
  add_rows(out, k3s_node_rows(server_id, time, section.nodes));
  add_rows(out, k3s_pod_rows(server_id, time, section.pods));
  add_rows(out, k3s_event_rows(server_id, time, section.events));
}

template <class K3s>
boost::asio::awaitable<Result<void>> insert_k3s_snapshot(Tx& tx, Uuid server_id, Timestamp time,
                                                         const K3s& section) {
  Batch batch;
  add_k3s_snapshot(batch, server_id, time, section);
  co_return co_await run_batch(tx, batch);
}

}  // namespace quorindale::db
