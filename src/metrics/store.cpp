#include "metrics/store.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <boost/json/value.hpp>

#include "db/params.hpp"
#include "db/pool.hpp"
#include "metrics/rows.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

namespace {

// Invariant: `last_seen` never goes backwards. Reports of one server take their time before they
// wait on its row and commit in any order; the later time is kept, whichever commits last.
constexpr std::string_view kUpdateServer =
    "UPDATE \"servers\" SET \"os_name\" = $2, \"kernel_version\" = $3, \"agent_version\" = $4, "
    "\"ip_addresses\" = $5, \"detected_services\" = $6, \"last_seen\" = GREATEST(\"last_seen\", $7) WHERE \"id\" = $1";

constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kSavepoint = "SAVEPOINT report_rows";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT report_rows";

// Lock space of the per-server host-name lock (pg_advisory_xact_lock with two keys). Reports of one
// server are stored concurrently, and the delete, the refresh and the insert each lock a different
// subset of the server's rows in the order of their own scan: two reports whose lists differ would
// take the same rows in opposite orders and deadlock. Taking this one lock first makes the
// host-name steps of one server's reports run one after another; each step's snapshot, taken after
// the lock, sees every name that the report before it committed.
constexpr std::int32_t kHostnameLockSpace = 0x4e676e48;
// The longest DNS name (RFC 1035: 255 bytes on the wire, 253 as text); also well inside the
// index key of the host-name rows.
constexpr std::size_t kMaxHostnameBytes = 253;
constexpr std::string_view kDeleteStaleHostnames =
    "DELETE FROM nginx_hostname WHERE server_id = $1 AND hostname <> ALL($2::text[])";
constexpr std::string_view kRefreshHostnames =
    "UPDATE nginx_hostname SET last_seen = $3 WHERE server_id = $1 AND hostname = ANY($2::text[])";
// Only names without a row reach the insert, so the serial key is not spent on names that exist.
// Under the lock no other report adds a name between our check and our insert; the conflict clause
// stays for writers that do not take it.
constexpr std::string_view kInsertNewHostnames =
    "INSERT INTO nginx_hostname (server_id, hostname, last_seen) "
    "SELECT $1, u.name, $3 FROM unnest($2::text[]) WITH ORDINALITY AS u(name, ord) "
    "WHERE NOT EXISTS (SELECT 1 FROM nginx_hostname n WHERE n.server_id = $1 AND n.hostname = u.name) "
    "ORDER BY u.ord "
    "ON CONFLICT (server_id, hostname) DO UPDATE SET last_seen = EXCLUDED.last_seen";

}  // namespace

void add_server_update(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report, Timestamp seen_at) {
  boost::json::value addresses = server_addresses_json(report.networks);
  std::optional<boost::json::value> services;
  if (report.detected_services) services = detected_services_to_json(*report.detected_services);
  db::Statement update{std::string(kUpdateServer), db::Params(server_id, report.os_name, report.kernel_version,
                                                              report.agent_version, addresses, services, seen_at)};
  batch.add(std::move(update), db::Batch::Expect::Updated);
}

std::size_t add_report_metrics(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report) {
  const Timestamp time = report.timestamp;
  std::size_t left_out = 0;
  db::add_rows(batch, metric_row(server_id, report));
  db::add_rows(batch, build_disk_metric_rows(report.disks, time, server_id));
  db::add_rows(batch, build_network_metric_rows(report.networks, time, server_id));

  const auto s = read_report_sections(report.plugins);
  if (s.docker) left_out += add_docker_containers(batch, server_id, time, s.docker->containers);
  if (s.mysql) db::add_rows(batch, mysql_metric_row(server_id, time, *s.mysql));
  if (s.nginx) left_out += add_nginx_metrics_and_hostnames(batch, server_id, time, *s.nginx);
  if (s.phpfpm) db::add_rows(batch, phpfpm_metric_row(server_id, time, *s.phpfpm));
  if (s.postgres) db::add_rows(batch, postgres_metric_row(server_id, time, *s.postgres));
  if (s.redis) db::add_rows(batch, redis_metric_row(server_id, time, *s.redis));
  if (s.proxmox) add_proxmox_vms(batch, server_id, time, s.proxmox->vms);
  const auto processes = build_process_metric_rows(report.processes, time, server_id);
  left_out += report.processes.size() - processes.size();
  db::add_rows(batch, processes);
  if (s.kubernetes) add_k3s_snapshot(batch, server_id, time, *s.kubernetes);
  return left_out;
}

asio::awaitable<ReportStored> store_report(const db::Db& db, Uuid server_id, const NormalizedMetrics& report,
                                           Timestamp seen_at) {
  // One transaction in one round trip: BEGIN, the server row's update and a savepoint, then the
  // rows and COMMIT after a sync of their own. A report whose request was abandoned before the
  // pipeline is sent (its stream reset, say) sends nothing; one abandoned while it waits (on a
  // lock) is cancelled before its COMMIT and rolled back. A refused row skips the rest up to the
  // sync, COMMIT included: only then is a second round trip needed, back to the savepoint, so the
  // server row's update stands. A refused update makes the rows fail too (the transaction has
  // failed), so nothing is stored; an update that finds no row leaves the rows to the foreign key
  // of every report table on servers, so nothing is stored either.
  db::Batch server, rows;
  server.add(db::Statement{std::string(kBegin), {}}, false);
  add_server_update(server, server_id, report, seen_at);
  server.add(db::Statement{std::string(kSavepoint), {}}, false);
  const std::size_t left_out = add_report_metrics(rows, server_id, report);
  rows.add(db::Statement{std::string(kCommit), {}}, false);
  auto tx = co_await db::hold_for_transaction(db);
  if (!tx) co_return ReportStored{fail(tx.error()), fail(tx.error()), left_out};
  const db::Batch* batches[] = {&server, &rows};
  auto outcome = co_await db::run_batches(*tx, batches);
  if (!outcome[0]) {
    // Invariant: a report whose server row was not updated stores nothing. The agent sends such a
    // report again, so storing its rows now would store them twice.
    (void)co_await db::rollback(*tx);
    Result<void> not_stored = fail(outcome[0].error());
    co_return ReportStored{std::move(outcome[0]), std::move(not_stored), left_out};
  }
  if (!outcome[1]) {
    auto undone = co_await db::execute_script(*tx, kRollbackToSavepoint);
    if (!undone) co_return ReportStored{fail(undone.error()), std::move(outcome[1]), left_out};
    auto committed = co_await db::commit(*tx);
    if (!committed) co_return ReportStored{fail(committed.error()), std::move(outcome[1]), left_out};
  }
  co_return ReportStored{std::move(outcome[0]), std::move(outcome[1]), left_out};
}

std::size_t add_docker_containers(db::Batch& out, const Uuid& server_id, Timestamp time,
                                  std::span<const DockerContainerInput> containers) {
  const auto rows = docker_container_rows(server_id, time, containers);
  db::add_rows(out, rows);
  return containers.size() - rows.size();
}

void add_proxmox_vms(db::Batch& out, const Uuid& server_id, Timestamp time, std::span<const ProxmoxVmInput> vms) {
  db::add_rows(out, proxmox_vm_rows(server_id, time, vms));
}

std::size_t add_sync_nginx_hostnames(db::Batch& out, const Uuid& server_id,
                                     const std::vector<std::string>& hostnames, Timestamp time) {
  // Each name once, at the place of its first appearance.
  std::vector<std::string> names;
  names.reserve(hostnames.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(hostnames.size());
  std::size_t left_out = 0;
  for (const auto& h : hostnames) {
    if (h.size() > kMaxHostnameBytes) {
      ++left_out;
      continue;
    }
    if (seen.insert(h).second) names.push_back(h);
  }
  out.add(db::object_lock(kHostnameLockSpace, server_id), false);
  out.add(db::Statement{std::string(kDeleteStaleHostnames), db::Params(server_id, names)}, false);
  if (names.empty()) return left_out;
  out.add(db::Statement{std::string(kRefreshHostnames), db::Params(server_id, names, time)}, false);
  out.add(db::Statement{std::string(kInsertNewHostnames), db::Params(server_id, names, time)}, false);
  return left_out;
}

std::size_t add_nginx_metrics_and_hostnames(db::Batch& out, const Uuid& server_id, Timestamp time,
                                            const NginxMetricsInput& section) {
  db::add_rows(out, nginx_metric_row(server_id, time, section));
  if (!section.hostnames) return 0;
  return add_sync_nginx_hostnames(out, server_id, *section.hostnames, time);
}

void add_k3s_snapshot(db::Batch& out, const Uuid& server_id, Timestamp time, const K3sPluginData& section) {
  db::add_rows(out, k3s_metric_row(server_id, time, section));
  db::add_rows(out, k3s_node_rows(server_id, time, section.nodes));
  db::add_rows(out, k3s_pod_rows(server_id, time, section.pods));
  db::add_rows(out, k3s_event_rows(server_id, time, section.events));
}

}  // namespace quorindale::api
