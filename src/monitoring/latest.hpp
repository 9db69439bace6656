#pragma once
// The newest state of a server: its newest metrics row, and the snapshot of each inventory table
// (the rows of that table at the server's greatest `time` in it; every row of one report carries
// the report time, so a snapshot is the content of the newest report that touched the table).
// Each table has its own newest time: the disks and the processes of one answer may come from
// different reports. A server without rows gives an empty optional or an empty list.
//
// The reads of many servers are one statement for the whole list, bound as a single array (so the
// text never changes and the list has no length limit), with one index lookup per server.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/params.hpp"
#include "db/pool.hpp"
#include "entity/disk_metric.hpp"
#include "entity/docker_container.hpp"
#include "entity/k3s_event.hpp"
#include "entity/k3s_metric.hpp"
#include "entity/k3s_node.hpp"
#include "entity/k3s_pod.hpp"
#include "entity/metric.hpp"
#include "entity/network_metric.hpp"
#include "entity/process_metric.hpp"
#include "entity/proxmox_vm.hpp"

namespace quorindale::db {

// A list of UUIDs bound as one uuid[] value.
struct UuidArray {
  const std::vector<Uuid>& ids;
};
Param to_param(const UuidArray& a);

// The newest Kubernetes summary with the node, pod and event snapshots. The four reads run side by
// side, so a report stored between them can make them come from different reports.
struct K3sSnapshot {
  std::optional<entity::K3sMetric> metric;
  std::vector<entity::K3sNode> nodes;
  std::vector<entity::K3sPod> pods;
  std::vector<entity::K3sEvent> events;
};

// The newest CPU and memory figures of one server; both absent for a server that never reported.
struct ServerCpuMemory {
  Uuid server_id;
  std::optional<float> cpu_percent;
  std::optional<float> memory_percent;
};
BOOST_DESCRIBE_STRUCT(ServerCpuMemory, (), (server_id, cpu_percent, memory_percent))

// ---- one row of one server -----------------------------------------------------------------

boost::asio::awaitable<Result<std::optional<entity::Metric>>> get_latest_metric(const Db& db, Uuid server_id);
// The newest row of one watched process (name compared exactly).
boost::asio::awaitable<Result<std::optional<entity::ProcessMetric>>> get_latest_process_metric_by_name(
    const Db& db, Uuid server_id, std::string name);
boost::asio::awaitable<Result<std::optional<entity::K3sMetric>>> find_latest_k3s_metric(const Db& db, Uuid server_id);

// ---- snapshots of one server ---------------------------------------------------------------

// In the database's order.
boost::asio::awaitable<Result<std::vector<entity::DiskMetric>>> get_latest_disk_metrics(const Db& db, Uuid server_id);
boost::asio::awaitable<Result<std::vector<entity::NetworkMetric>>> get_latest_network_metrics(const Db& db,
                                                                                             Uuid server_id);
// By name.
boost::asio::awaitable<Result<std::vector<entity::ProcessMetric>>> get_latest_process_metrics(const Db& db,
                                                                                             Uuid server_id);
// By container name.
boost::asio::awaitable<Result<std::vector<entity::DockerContainer>>> get_latest_docker_containers(const Db& db,
                                                                                                 Uuid server_id);
// By name.
boost::asio::awaitable<Result<std::vector<entity::ProxmoxVm>>> get_latest_proxmox_vms(const Db& db, Uuid server_id);
// Nodes and pods in the database's order; events by `last_timestamp` (as text) newest first, those
// without one last. Any failed read fails the whole call.
boost::asio::awaitable<Result<K3sSnapshot>> get_latest_k3s_snapshot(const Db& db, Uuid server_id);

// ---- many servers --------------------------------------------------------------------------

// The newest metrics row of each listed server that has one, ordered by server id (a server
// listed twice appears once). An empty list sends nothing.
boost::asio::awaitable<Result<std::vector<entity::Metric>>> get_latest_metrics_for_servers(
    const Db& db, std::vector<Uuid> server_ids);
// One row per listed id, in list order (an id listed twice gives two rows). An empty list sends
// nothing.
boost::asio::awaitable<Result<std::vector<ServerCpuMemory>>> get_latest_cpu_memory_for_servers(
    const Db& db, std::vector<Uuid> server_ids);

}  // namespace quorindale::db
