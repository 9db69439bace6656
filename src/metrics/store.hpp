#pragma once
// The storing of one agent report: the server row's update and every metric row and section, sent
// together in one pipelined round trip.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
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
// `last_seen` = the later of its stored value and `seen_at`. The report's host name never renames
// the server.
void add_server_update(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report, Timestamp seen_at);

// Every statement that stores the report's rows: the metrics row, disks, networks, the known
// plugin sections and the watched processes, all stamped with the report's time. Yields how many
// values were left out because they cannot be stored (see add_sync_nginx_hostnames and rows.hpp);
// `metric_id` is set to the id of the report's metrics row.
std::size_t add_report_metrics(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report,
                               Uuid& metric_id);

// What became of the two parts of a stored report.
struct ReportStored {
  Result<void> server;  // the server-row update; "None of the records are updated": no such server
  Result<void> rows;    // every row of the report, all or nothing
  std::size_t left_out = 0;  // values that cannot be stored, left out of the rows
  Uuid metric_id;            // the report's metrics row, once stored
  bool resent = false;       // the same body from the same server was stored before: nothing new was
};

// Stores one accepted report in one transaction of two round trips: the server-row update, which
// stands even when a row of the report is refused (so that `last_seen` and the inventory move),
// and the report's receipt with the statements of add_report_metrics, which take effect together
// or not at all; then the commit. When the update fails (a server deleted meanwhile matches no
// row) nothing of the report is stored and `rows` carries the same error. A task abandoned before
// the commit stores nothing. `body`, the report as it came, is recognised when the same server
// sends it again while its receipt is kept: it is then not stored again, and `resent` says so.
// A connection lost while the transaction ends is settled on other connections: once the old
// transaction can no longer commit, its receipt says whether it did; one that did not is tried
// again. `report` must stay alive until the returned task completes.
boost::asio::awaitable<ReportStored> store_report(const db::Db& db, Uuid server_id, const NormalizedMetrics& report,
                                                  Timestamp seen_at, std::string_view body);

// The sections' statements. An empty list adds none. Each yields the entries it left out.
std::size_t add_docker_containers(db::Batch& out, const Uuid& server_id, Timestamp time,
                           std::span<const DockerContainerInput> containers);
void add_proxmox_vms(db::Batch& out, const Uuid& server_id, Timestamp time, std::span<const ProxmoxVmInput> vms);

// Brings the server's `nginx_hostname` rows into line with a reported list: names no longer
// reported are deleted, names still reported get `last_seen` = `time` (and keep their id), new
// names get a row each, in the order of their first appearance. Names compare byte for byte; an
// empty list deletes every row of the server. The statements bind the names as one array each,
// so their text never changes and the list has no length limit. A name longer than a DNS name can
// be (253 bytes) is left out, as if it had not been reported; the count of those is returned.
std::size_t add_sync_nginx_hostnames(db::Batch& out, const Uuid& server_id, const std::vector<std::string>& hostnames,
                              Timestamp time);

// The nginx section: its counters row, then, when the section has a `hostnames` list (an empty one
// included), the host-name set.
std::size_t add_nginx_metrics_and_hostnames(db::Batch& out, const Uuid& server_id, Timestamp time,
                                     const NginxMetricsInput& section);

// The Kubernetes section: the summary row (always), then the nodes, pods and events (each only
// when its list is not empty). The deployment list is not stored; its two counters are.
void add_k3s_snapshot(db::Batch& out, const Uuid& server_id, Timestamp time, const K3sPluginData& section);

}  // namespace quorindale::api
