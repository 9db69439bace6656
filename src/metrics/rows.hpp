#pragma once
// Every conversion of an agent report into the rows of the metric tables, in one place.
//
// Rules shared by every row built here: a new random UUID per row, the report time as `time`, the
// reporting server as `server_id`, every column written explicitly; unsigned report figures go
// into the signed column of the same width with the same bits (no range check); texts are copied
// as they are. Nothing is de-duplicated: every entry of a list is one row, in list order, except
// that a process whose name, or a container whose id, is longer than an index of that column can
// hold (db::kIndexKeyTextBytes) is left out.
#include <span>
#include <vector>

#include <boost/json/value.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "entity/disk_metric.hpp"
#include "entity/docker_container.hpp"
#include "entity/k3s_event.hpp"
#include "entity/k3s_metric.hpp"
#include "entity/k3s_node.hpp"
#include "entity/k3s_pod.hpp"
#include "entity/metric.hpp"
#include "entity/mysql_metric.hpp"
#include "entity/network_metric.hpp"
#include "entity/nginx_metric.hpp"
#include "entity/phpfpm_metric.hpp"
#include "entity/postgres_metric.hpp"
#include "entity/process_metric.hpp"
#include "entity/proxmox_vm.hpp"
#include "entity/redis_metric.hpp"
#include "metrics/payload.hpp"

namespace quorindale::api {

// The report's own figures: the metrics row, and one row per disk, interface and watched process.
entity::Metric metric_row(const Uuid& server_id, const NormalizedMetrics& report);
std::vector<entity::DiskMetric> build_disk_metric_rows(const std::vector<DiskMetricsInput>& disks, Timestamp time,
                                                       const Uuid& server_id);
std::vector<entity::NetworkMetric> build_network_metric_rows(const std::vector<NetworkMetricsInput>& networks,
                                                             Timestamp time, const Uuid& server_id);
std::vector<entity::ProcessMetric> build_process_metric_rows(const std::vector<ProcessStatusInput>& processes,
                                                             Timestamp time, const Uuid& server_id);

// The `ip_addresses` column of the server row: every interface address of the report in order,
// loopback left out, as a JSON array of texts.
boost::json::value server_addresses_json(const std::vector<NetworkMetricsInput>& networks);

// The section rows written in place, one column per field of the same name.
entity::MysqlMetric mysql_metric_row(const Uuid& server_id, Timestamp time, const MysqlMetricsInput& in);
entity::PostgresMetric postgres_metric_row(const Uuid& server_id, Timestamp time, const PostgresMetricsInput& in);
entity::PhpfpmMetric phpfpm_metric_row(const Uuid& server_id, Timestamp time, const PhpFpmMetricsInput& in);
entity::RedisMetric redis_metric_row(const Uuid& server_id, Timestamp time, const RedisMetricsInput& in);

// The Docker, Proxmox and nginx sections.
std::vector<entity::DockerContainer> docker_container_rows(const Uuid& server_id, Timestamp time,
                                                           std::span<const DockerContainerInput> containers);
std::vector<entity::ProxmoxVm> proxmox_vm_rows(const Uuid& server_id, Timestamp time,
                                               std::span<const ProxmoxVmInput> vms);
entity::NginxMetric nginx_metric_row(const Uuid& server_id, Timestamp time, const NginxMetricsInput& n);

// The Kubernetes section: its summary row, nodes (a node without conditions holds JSON null),
// pods and events (the event's time is the agent's text, unparsed).
entity::K3sMetric k3s_metric_row(const Uuid& server_id, Timestamp time, const K3sPluginData& s);
std::vector<entity::K3sNode> k3s_node_rows(const Uuid& server_id, Timestamp time,
                                           const std::vector<K3sNodeInput>& nodes);
std::vector<entity::K3sPod> k3s_pod_rows(const Uuid& server_id, Timestamp time, const std::vector<K3sPodInput>& pods);
std::vector<entity::K3sEvent> k3s_event_rows(const Uuid& server_id, Timestamp time,
                                             const std::vector<K3sEventInput>& events);

}  // namespace quorindale::api
