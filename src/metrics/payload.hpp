#pragma once
// The agent's metrics report: the records of its current (nested) and legacy (flat) forms, the
// per-service sections under `plugins`, and their reading.
//
// Every record is read by the project's strict JSON reader: keys match exactly, unknown keys are
// skipped, a declared key given twice fails, and a record may also be sent as an array of its values
// in declaration order (trailing members that may be absent can be left off). Unsigned figures are
// read as unsigned and keep their bits when they are stored in the signed columns.
//
// A report of either form becomes one NormalizedMetrics; the plugin sections stay JSON values until
// the report is stored, when read_report_sections turns the eight known ones into their records (a
// section that does not read is simply absent).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::api {

// The log target of the metrics endpoint and of report reading.
inline constexpr std::string_view kMetricsLogTarget = "quorindale_server::api::metrics";

// ---------------------------------------------------------------------------------------------
// Shared by both forms

struct LoadAverage {
  float one = 0;
  float five = 0;
  float fifteen = 0;
};
BOOST_DESCRIBE_STRUCT(LoadAverage, (), (one, five, fifteen))

struct MemoryMetricsData {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  float usage_percent = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
};
BOOST_DESCRIBE_STRUCT(MemoryMetricsData, (), (total, used, available, usage_percent, swap_total, swap_used))

// One mounted file system.
struct DiskMetricsInput {
  std::string mount_point;
  std::string device;
  std::string fs_type;
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  float usage_percent = 0;
  std::optional<std::uint64_t> read_bytes;
  std::optional<std::uint64_t> write_bytes;
  std::optional<std::uint64_t> read_ops;
  std::optional<std::uint64_t> write_ops;
};
BOOST_DESCRIBE_STRUCT(DiskMetricsInput, (), (mount_point, device, fs_type, total, used, available, usage_percent,
                                             read_bytes, write_bytes, read_ops, write_ops))

// One network interface. `mac_address` is required but stored nowhere; `ip_addresses` feeds the
// server's address list.
struct NetworkMetricsInput {
  std::string interface;
  std::string mac_address;
  std::vector<std::string> ip_addresses;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t tx_errors = 0;
  bool is_up = false;
};
BOOST_DESCRIBE_STRUCT(NetworkMetricsInput, (), (interface, mac_address, ip_addresses, rx_bytes, tx_bytes, rx_packets,
                                                tx_packets, rx_errors, tx_errors, is_up))

// One process the agent is told to watch.
struct ProcessStatusInput {
  std::string name;
  bool running = false;
  std::optional<std::string> check_method;
  std::optional<std::uint32_t> pid;
};
BOOST_DESCRIBE_STRUCT(ProcessStatusInput, (), (name, running, check_method, pid))

// The eleven services an agent may find on its machine; every flag defaults to false.
struct DetectedServicesInput {
  bool nginx = false;
  bool mysql = false;
  bool postgresql = false;
  bool redis = false;
  bool docker = false;
  bool php_fpm = false;
  bool bacula = false;
  bool proxmox = false;
  bool kopia = false;
  bool crowdsec = false;
  bool k3s = false;
};
BOOST_DESCRIBE_STRUCT(DetectedServicesInput, (), (nginx, mysql, postgresql, redis, docker, php_fpm, bacula, proxmox,
                                                  kopia, crowdsec, k3s))
QUORINDALE_JSON_DEFAULT_ALL(DetectedServicesInput)

// ---------------------------------------------------------------------------------------------
// Current form

struct AgentInfo {
  std::string hostname;
  std::string agent_version;
  std::string os_name;
  std::string kernel_version;
  std::optional<DetectedServicesInput> detected_services;
};
BOOST_DESCRIBE_STRUCT(AgentInfo, (), (hostname, agent_version, os_name, kernel_version, detected_services))

struct CpuMetricsData {
  float percent = 0;
  std::vector<float> per_core;
  LoadAverage load_avg;
};
BOOST_DESCRIBE_STRUCT(CpuMetricsData, (), (percent, per_core, load_avg))

struct SystemInfoData {
  std::uint64_t uptime_seconds = 0;
  std::uint32_t processes_count = 0;
  std::string os_name;
  std::string kernel_version;
};
BOOST_DESCRIBE_STRUCT(SystemInfoData, (), (uptime_seconds, processes_count, os_name, kernel_version))

struct SystemMetricsData {
  CpuMetricsData cpu;
  MemoryMetricsData memory;
  std::vector<DiskMetricsInput> disks;
  std::vector<NetworkMetricsInput> networks;
  SystemInfoData system;
  std::vector<ProcessStatusInput> processes;  // missing: none watched
};
BOOST_DESCRIBE_STRUCT(SystemMetricsData, (), (cpu, memory, disks, networks, system, processes))
QUORINDALE_JSON_DEFAULTS(SystemMetricsData, processes)

// Section name -> the section's JSON value as sent; a name given twice keeps its later value.
using PluginSections = std::map<std::string, boost::json::value>;

struct MetricsPayload {
  AgentInfo agent;
  Timestamp timestamp{};
  SystemMetricsData system;
  PluginSections plugins;  // missing: no sections
};
BOOST_DESCRIBE_STRUCT(MetricsPayload, (), (agent, timestamp, system, plugins))
QUORINDALE_JSON_DEFAULTS(MetricsPayload, plugins)

// ---------------------------------------------------------------------------------------------
// Legacy flat form

struct MemoryMetrics {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  float usage_percent = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
};
BOOST_DESCRIBE_STRUCT(MemoryMetrics, (), (total, used, available, usage_percent, swap_total, swap_used))

struct IncomingMetrics {
  std::string hostname;
  Timestamp timestamp{};
  float cpu_percent = 0;
  std::vector<float> cpu_per_core;
  LoadAverage load_avg;
  MemoryMetrics memory;
  std::vector<DiskMetricsInput> disks;
  std::vector<NetworkMetricsInput> networks;
  std::uint64_t uptime_seconds = 0;
  std::uint32_t processes_count = 0;
  std::string os_name;
  std::string kernel_version;
  std::optional<std::string> agent_version;
};
BOOST_DESCRIBE_STRUCT(IncomingMetrics, (), (hostname, timestamp, cpu_percent, cpu_per_core, load_avg, memory, disks,
                                            networks, uptime_seconds, processes_count, os_name, kernel_version,
                                            agent_version))

// ---------------------------------------------------------------------------------------------
// The one internal record both forms become. It owns everything; nothing refers to the body.

struct NormalizedMetrics {
  std::string hostname;
  std::optional<std::string> agent_version;
  std::string os_name;
  std::string kernel_version;
  std::optional<DetectedServicesInput> detected_services;
  Timestamp timestamp{};
  float cpu_percent = 0;
  LoadAverage load_avg;
  MemoryMetricsData memory;
  std::uint64_t uptime_seconds = 0;
  std::uint32_t processes_count = 0;
  std::vector<DiskMetricsInput> disks;
  std::vector<NetworkMetricsInput> networks;
  std::vector<ProcessStatusInput> processes;
  PluginSections plugins;
};

NormalizedMetrics normalize(MetricsPayload&& report);
NormalizedMetrics normalize(IncomingMetrics&& report);

// The body as a current-form report, else as a legacy one; each must be the whole body (blanks may
// follow). When neither reads, the error is the legacy reading's "Invalid JSON: ..." message, the
// text the agent is answered with.
Result<NormalizedMetrics> parse_metrics_report(std::string_view body);

// ---------------------------------------------------------------------------------------------
// Plugin sections

struct MysqlMetricsInput {
  std::uint64_t connections = 0;
  std::uint64_t threads_connected = 0;
  std::uint64_t threads_running = 0;
  std::uint64_t max_connections = 0;
  std::uint64_t queries = 0;
  std::uint64_t questions = 0;
  std::uint64_t slow_queries = 0;
  std::uint64_t com_select = 0;
  std::uint64_t com_insert = 0;
  std::uint64_t com_update = 0;
  std::uint64_t com_delete = 0;
  std::uint64_t innodb_buffer_pool_pages_total = 0;
  std::uint64_t innodb_buffer_pool_pages_free = 0;
  std::uint64_t innodb_buffer_pool_read_requests = 0;
  std::uint64_t innodb_buffer_pool_reads = 0;
  std::uint64_t innodb_row_lock_waits = 0;
  std::uint64_t innodb_row_lock_time_ms = 0;
  bool is_replica = false;
  std::optional<std::int64_t> seconds_behind_master;
  std::optional<bool> slave_io_running;
  std::optional<bool> slave_sql_running;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t uptime = 0;
};
BOOST_DESCRIBE_STRUCT(MysqlMetricsInput, (), (connections, threads_connected, threads_running, max_connections, queries,
                                              questions, slow_queries, com_select, com_insert, com_update, com_delete,
                                              innodb_buffer_pool_pages_total, innodb_buffer_pool_pages_free,
                                              innodb_buffer_pool_read_requests, innodb_buffer_pool_reads,
                                              innodb_row_lock_waits, innodb_row_lock_time_ms, is_replica,
                                              seconds_behind_master, slave_io_running, slave_sql_running,
                                              bytes_received, bytes_sent, uptime))

struct PostgresMetricsInput {
  std::int64_t numbackends = 0;
  std::int64_t max_connections = 0;
  std::int64_t xact_commit = 0;
  std::int64_t xact_rollback = 0;
  std::int64_t blks_read = 0;
  std::int64_t blks_hit = 0;
  std::int64_t tup_returned = 0;
  std::int64_t tup_fetched = 0;
  std::int64_t tup_inserted = 0;
  std::int64_t tup_updated = 0;
  std::int64_t tup_deleted = 0;
  double cache_hit_ratio = 0;
  std::int64_t deadlocks = 0;
  std::int64_t conflicts = 0;
  std::int64_t temp_files = 0;
  std::int64_t temp_bytes = 0;
  bool is_replica = false;
  std::optional<std::int64_t> replay_lag_bytes;
  std::optional<double> replay_lag_seconds;
  std::int64_t database_size_bytes = 0;
  std::int64_t uptime_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(PostgresMetricsInput, (), (numbackends, max_connections, xact_commit, xact_rollback, blks_read,
                                                 blks_hit, tup_returned, tup_fetched, tup_inserted, tup_updated,
                                                 tup_deleted, cache_hit_ratio, deadlocks, conflicts, temp_files,
                                                 temp_bytes, is_replica, replay_lag_bytes, replay_lag_seconds,
                                                 database_size_bytes, uptime_seconds))

// One PHP-FPM pool's status page.
struct PhpFpmMetricsInput {
  std::string pool;
  std::string process_manager;
  std::int64_t start_time = 0;
  std::int64_t start_since = 0;
  std::int64_t accepted_conn = 0;
  std::int64_t listen_queue = 0;
  std::int64_t max_listen_queue = 0;
  std::int64_t listen_queue_len = 0;
  std::int64_t idle_processes = 0;
  std::int64_t active_processes = 0;
  std::int64_t total_processes = 0;
  std::int64_t max_active_processes = 0;
  std::int64_t max_children_reached = 0;
  std::int64_t slow_requests = 0;
};
BOOST_DESCRIBE_STRUCT(PhpFpmMetricsInput, (), (pool, process_manager, start_time, start_since, accepted_conn,
                                               listen_queue, max_listen_queue, listen_queue_len, idle_processes,
                                               active_processes, total_processes, max_active_processes,
                                               max_children_reached, slow_requests))

struct RedisKeyspaceDbInput {
  std::uint32_t db = 0;
  std::int64_t keys = 0;
  std::int64_t expires = 0;
};
BOOST_DESCRIBE_STRUCT(RedisKeyspaceDbInput, (), (db, keys, expires))

struct RedisMetricsInput {
  std::string redis_version;
  std::int64_t uptime_in_seconds = 0;
  std::string redis_mode;
  std::int64_t connected_clients = 0;
  std::int64_t blocked_clients = 0;
  std::int64_t maxclients = 0;
  std::int64_t rejected_connections = 0;
  std::int64_t used_memory = 0;
  std::int64_t used_memory_rss = 0;
  std::int64_t used_memory_peak = 0;
  std::int64_t maxmemory = 0;
  double mem_fragmentation_ratio = 0;
  std::string maxmemory_policy;
  std::optional<double> memory_used_pct;
  std::int64_t total_connections_received = 0;
  std::int64_t total_commands_processed = 0;
  std::int64_t instantaneous_ops_per_sec = 0;
  std::int64_t keyspace_hits = 0;
  std::int64_t keyspace_misses = 0;
  std::int64_t expired_keys = 0;
  std::int64_t evicted_keys = 0;
  std::int64_t total_net_input_bytes = 0;
  std::int64_t total_net_output_bytes = 0;
  double cache_hit_ratio = 0;
  std::int64_t rdb_last_save_time = 0;
  std::int64_t rdb_changes_since_last_save = 0;
  std::string rdb_last_bgsave_status;
  bool aof_enabled = false;
  std::int64_t aof_last_rewrite_time_sec = 0;
  std::string role;
  std::int64_t connected_slaves = 0;
  std::optional<std::string> master_link_status;
  std::optional<std::int64_t> master_last_io_seconds_ago;
  std::int64_t master_repl_offset = 0;
  std::int64_t total_keys = 0;
  std::int64_t total_expires = 0;
  std::int64_t db_count = 0;
  std::vector<RedisKeyspaceDbInput> keyspace;
};
BOOST_DESCRIBE_STRUCT(RedisMetricsInput, (), (redis_version, uptime_in_seconds, redis_mode, connected_clients,
                                              blocked_clients, maxclients, rejected_connections, used_memory,
                                              used_memory_rss, used_memory_peak, maxmemory, mem_fragmentation_ratio,
                                              maxmemory_policy, memory_used_pct, total_connections_received,
                                              total_commands_processed, instantaneous_ops_per_sec, keyspace_hits,
                                              keyspace_misses, expired_keys, evicted_keys, total_net_input_bytes,
                                              total_net_output_bytes, cache_hit_ratio, rdb_last_save_time,
                                              rdb_changes_since_last_save, rdb_last_bgsave_status, aof_enabled,
                                              aof_last_rewrite_time_sec, role, connected_slaves, master_link_status,
                                              master_last_io_seconds_ago, master_repl_offset, total_keys,
                                              total_expires, db_count, keyspace))

struct DockerContainerInput {
  std::string id;
  std::string name;
  std::string image;
  std::string state;
  std::string status;  // missing: empty
  double cpu_percent = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_limit = 0;
  double memory_percent = 0;
  std::uint64_t network_rx = 0;
  std::uint64_t network_tx = 0;
  std::uint64_t block_read = 0;
  std::uint64_t block_write = 0;
  std::uint64_t pids = 0;  // missing: 0
};
BOOST_DESCRIBE_STRUCT(DockerContainerInput, (), (id, name, image, state, status, cpu_percent, memory_used,
                                                 memory_limit, memory_percent, network_rx, network_tx, block_read,
                                                 block_write, pids))
QUORINDALE_JSON_DEFAULTS(DockerContainerInput, status, pids)

// The host totals are required but not stored; only the containers are.
struct DockerPluginData {
  std::uint64_t container_count = 0;
  std::uint64_t running_count = 0;
  std::uint64_t total_memory_used = 0;
  double total_cpu_percent = 0;
  std::vector<DockerContainerInput> containers;
};
BOOST_DESCRIBE_STRUCT(DockerPluginData, (), (container_count, running_count, total_memory_used, total_cpu_percent,
                                             containers))

struct NginxMetricsInput {
  std::uint64_t active_connections = 0;
  std::uint64_t accepts = 0;
  std::uint64_t handled = 0;
  std::uint64_t requests = 0;
  std::uint64_t reading = 0;
  std::uint64_t writing = 0;
  std::uint64_t waiting = 0;
  // Missing or null: the server's host names are left as they are; a list (even empty) replaces them.
  std::optional<std::vector<std::string>> hostnames;
};
BOOST_DESCRIBE_STRUCT(NginxMetricsInput, (), (active_connections, accepts, handled, requests, reading, writing,
                                              waiting, hostnames))

struct ProxmoxVmInput {
  std::uint64_t vmid = 0;
  std::string name;
  std::string status;
  std::uint32_t cpus = 0;
  double cpu_percent = 0;
  std::uint64_t memory_max = 0;
  std::uint64_t memory_used = 0;
  double memory_percent = 0;
  std::uint64_t disk_max = 0;
  std::uint64_t disk_used = 0;
  std::uint64_t net_in = 0;
  std::uint64_t net_out = 0;
  std::uint64_t uptime = 0;
  std::optional<std::string> tags;
};
BOOST_DESCRIBE_STRUCT(ProxmoxVmInput, (), (vmid, name, status, cpus, cpu_percent, memory_max, memory_used,
                                           memory_percent, disk_max, disk_used, net_in, net_out, uptime, tags))

// The node's totals and name are required but not stored; only the machines are.
struct ProxmoxPluginData {
  std::uint64_t vm_count = 0;
  std::uint64_t running_count = 0;
  std::uint64_t total_memory_used = 0;
  double total_cpu_percent = 0;
  std::string node;
  std::vector<ProxmoxVmInput> vms;
};
BOOST_DESCRIBE_STRUCT(ProxmoxPluginData, (), (vm_count, running_count, total_memory_used, total_cpu_percent, node, vms))

struct K3sNodeInput {
  std::string name;
  std::string status;
  std::vector<std::string> roles;
  std::int64_t cpu_allocatable_millicores = 0;
  std::int64_t memory_allocatable_bytes = 0;
  std::int32_t pods_allocatable = 0;
  std::int64_t cpu_requests_millicores = 0;
  std::int64_t cpu_limits_millicores = 0;
  std::int64_t memory_requests_bytes = 0;
  std::int64_t memory_limits_bytes = 0;
  std::int32_t pods_count = 0;
  boost::json::value conditions;  // any JSON value as sent; missing: JSON null
};
BOOST_DESCRIBE_STRUCT(K3sNodeInput, (), (name, status, roles, cpu_allocatable_millicores, memory_allocatable_bytes,
                                         pods_allocatable, cpu_requests_millicores, cpu_limits_millicores,
                                         memory_requests_bytes, memory_limits_bytes, pods_count, conditions))
QUORINDALE_JSON_DEFAULTS(K3sNodeInput, roles, cpu_allocatable_millicores, memory_allocatable_bytes, pods_allocatable,
                         cpu_requests_millicores, cpu_limits_millicores, memory_requests_bytes, memory_limits_bytes,
                         pods_count, conditions)

struct K3sPodInput {
  std::string name;
  std::string namespace_;
  std::string status;
  std::string node;
  std::int32_t restart_count = 0;
  std::int32_t containers_ready = 0;
  std::int32_t containers_total = 0;
  std::int64_t cpu_requests_millicores = 0;
  std::int64_t cpu_limits_millicores = 0;
  std::int64_t memory_requests_bytes = 0;
  std::int64_t memory_limits_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(K3sPodInput, (), (name, namespace_, status, node, restart_count, containers_ready,
                                        containers_total, cpu_requests_millicores, cpu_limits_millicores,
                                        memory_requests_bytes, memory_limits_bytes))
QUORINDALE_JSON_DEFAULTS(K3sPodInput, node, restart_count, containers_ready, containers_total, cpu_requests_millicores,
                         cpu_limits_millicores, memory_requests_bytes, memory_limits_bytes)

// Read and checked with the section, never stored.
struct K3sDeploymentInput {
  std::string name;
  std::string namespace_;
  std::int32_t replicas_desired = 0;
  std::int32_t replicas_ready = 0;
  std::int32_t replicas_available = 0;
  std::int32_t replicas_unavailable = 0;
};
BOOST_DESCRIBE_STRUCT(K3sDeploymentInput, (), (name, namespace_, replicas_desired, replicas_ready, replicas_available,
                                               replicas_unavailable))
QUORINDALE_JSON_DEFAULTS(K3sDeploymentInput, replicas_desired, replicas_ready, replicas_available,
                         replicas_unavailable)

struct K3sEventInput {
  std::string event_type;
  std::string reason;
  std::string message;
  std::string namespace_;
  std::string involved_object;
  std::int32_t count = 0;
  std::optional<std::string> last_timestamp;  // the agent's text, never parsed
};
BOOST_DESCRIBE_STRUCT(K3sEventInput, (), (event_type, reason, message, namespace_, involved_object, count,
                                          last_timestamp))
QUORINDALE_JSON_DEFAULT_ALL(K3sEventInput)

struct K3sPluginData {
  std::int32_t nodes_total = 0;
  std::int32_t nodes_ready = 0;
  std::int32_t pods_total = 0;
  std::int32_t pods_running = 0;
  std::int32_t pods_pending = 0;
  std::int32_t pods_failed = 0;
  std::int32_t deployments_total = 0;
  std::int32_t deployments_available = 0;
  std::int64_t cpu_allocatable_millicores = 0;
  std::int64_t cpu_requests_millicores = 0;
  std::int64_t cpu_limits_millicores = 0;
  std::int64_t memory_allocatable_bytes = 0;
  std::int64_t memory_requests_bytes = 0;
  std::int64_t memory_limits_bytes = 0;
  std::int64_t pod_restarts_total = 0;
  std::vector<K3sNodeInput> nodes;
  std::vector<K3sPodInput> pods;
  std::vector<K3sDeploymentInput> deployments;
  std::vector<K3sEventInput> events;
};
BOOST_DESCRIBE_STRUCT(K3sPluginData, (), (nodes_total, nodes_ready, pods_total, pods_running, pods_pending, pods_failed,
                                          deployments_total, deployments_available, cpu_allocatable_millicores,
                                          cpu_requests_millicores, cpu_limits_millicores, memory_allocatable_bytes,
                                          memory_requests_bytes, memory_limits_bytes, pod_restarts_total, nodes, pods,
                                          deployments, events))
QUORINDALE_JSON_DEFAULTS(K3sPluginData, nodes, pods, deployments, events)

// The known sections of one report, each present only when its entry read as its record.
struct ReportSections {
  std::optional<DockerPluginData> docker;
  std::optional<MysqlMetricsInput> mysql;
  std::optional<NginxMetricsInput> nginx;
  std::optional<PhpFpmMetricsInput> phpfpm;
  std::optional<PostgresMetricsInput> postgres;
  std::optional<RedisMetricsInput> redis;
  std::optional<ProxmoxPluginData> proxmox;
  std::optional<K3sPluginData> kubernetes;
};

// Looks up the eight known names (exact, case-sensitive); other names are ignored. A section that
// does not read is absent and leaves no trace.
ReportSections read_report_sections(const PluginSections& plugins);

// How an agent's report is read, in either form. Agents' texts (process names, container
// states, Kubernetes messages) are stored as PostgreSQL text and jsonb, which cannot hold NUL: it is
// dropped, once, for the whole report. A 32-bit float beyond its range narrows to an infinity, as
// the agent's own narrowing does, rather than losing the whole report. In either form a value
// under a key that the report does not know (a newer agent's) is passed over whatever its depth;
// what is read (records, lists, the values kept under `plugins`) keeps the depth limit.
inline constexpr json::ReadOptions kReportReading{json::Trailing::Reject, json::Nul::Drop,
                                                  json::FloatOverflow::Infinity, json::SkipDepth::Unbounded};

// One section read from its JSON value: the record, or the reading error (which callers drop).
template <class T>
tl::expected<T, json::ReadError> read_section(const boost::json::value& value) {
  return json::from_value<T>(value);
}
// The Kubernetes section has one rule beyond its records: an event sent as an array carries all
// seven values.
template <>
tl::expected<K3sPluginData, json::ReadError> read_section<K3sPluginData>(const boost::json::value& value);

// ---------------------------------------------------------------------------------------------
// Detected services, the address list and the rows of a report

// The stored form: an object of all eleven flags, keys in byte order of their names.
boost::json::value detected_services_to_json(const DetectedServicesInput& services);

// Every interface address in report order, without loopback ("127." prefix, or exactly "::1");
// nothing is parsed, trimmed or de-duplicated.
std::vector<std::string> collect_report_strings(const std::vector<NetworkMetricsInput>& networks);

// Unsigned figures go into the signed columns of the same width with the same bits.
inline std::int64_t same_bits(std::uint64_t v) { return static_cast<std::int64_t>(v); }
inline std::int32_t same_bits(std::uint32_t v) { return static_cast<std::int32_t>(v); }

}  // namespace quorindale::api
