#pragma once
// The storing of one agent report: the server row's update and every metric row and section, sent
// together in one pipelined round trip as one implicit transaction, so either the whole report is
// stored or none of it.
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/batch.hpp"
#include "metrics/payload.hpp"

namespace quorindale::api {

// The statement that keeps the server row current: OS identity and agent version from the report,
// its interface addresses (loopback left out), its detected services (NULL when it has none), and
// `last_seen` = `seen_at`. The report's host name never renames the server.
void add_server_update(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report, Timestamp seen_at);

// Every statement that stores the report's rows: the metrics row, disks, networks, the known
// plugin sections and the watched processes, all stamped with the report's time.
void add_report_metrics(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report);

// Stores one accepted report: the server-row update and the statements of add_report_metrics, in
// one round trip as one implicit transaction, so a failure leaves nothing of the report behind. A
// server deleted meanwhile matches no row in the update, and the metrics row's foreign key then
// fails the whole batch. `report` must stay alive until the returned task completes.
boost::asio::awaitable<Result<void>> store_report(const db::Db& db, Uuid server_id, const NormalizedMetrics& report,
                                                  Timestamp seen_at);

// The sections' statements. An empty list adds none.
void add_docker_containers(db::Batch& out, const Uuid& server_id, Timestamp time,
                           std::span<const DockerContainerInput> containers);
void add_proxmox_vms(db::Batch& out, const Uuid& server_id, Timestamp time, std::span<const ProxmoxVmInput> vms);

// Brings the server's `nginx_hostname` rows into line with a reported list: names no longer
// reported are deleted, names still reported get `last_seen` = `time` (and keep their id), new
// names get a row each, in the order of their first appearance. Names compare byte for byte; an
// empty list deletes every row of the server. The statements bind the names as one array each,
// so their text never changes and the list has no length limit.
void add_sync_nginx_hostnames(db::Batch& out, const Uuid& server_id, const std::vector<std::string>& hostnames,
                              Timestamp time);

// The nginx section: its counters row, then, when the section has a `hostnames` list (an empty one
// included), the host-name set.
void add_nginx_metrics_and_hostnames(db::Batch& out, const Uuid& server_id, Timestamp time,
                                     const NginxMetricsInput& section);

// The Kubernetes section: the summary row (always), then the nodes, pods and events (each only
// when its list is not empty). The deployment list is not stored; its two counters are.
void add_k3s_snapshot(db::Batch& out, const Uuid& server_id, Timestamp time, const K3sPluginData& section);

}  // namespace quorindale::api
