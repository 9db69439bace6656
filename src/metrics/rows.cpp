/*
 * Builds the database rows of one report, in memory only: the main metric row, one row per disk,
 * interface or watched process, and the rows of the plugin sections. The MySQL, PostgreSQL,
 * PHP-FPM and Redis rows are filled by matching column and field names at compile time, while the
 * others are assigned by hand. Each row gets its own random id, the time it is given and the
 * reporting server's id. Unsigned figures keep their bits in signed columns, so very large ones
 * appear negative. Processes and containers whose key text is too long for an index are left out,
 * so those lists can be shorter than their input.
 */
#include "metrics/rows.hpp"

#include <string_view>

#include <boost/describe/members.hpp>
#include <boost/json/array.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core/json.hpp"
#include "db/entity.hpp"

namespace quorindale::api {

namespace {

// Unsigned report figures go into the signed column of the same width with the same bits.
template <class U>
std::int64_t bits64(U v) {
  // A value from 2^63 up turns negative: 18446744073709551615 is stored as -1, and casting back to
  // unsigned restores it. Signed 64-bit input, as in the Kubernetes records, passes unchanged.
  return static_cast<std::int64_t>(v);
}
// Meant for 32-bit input, where 4294967295 becomes -1; a wider argument would compile but lose its
// upper half.
template <class U>
std::int32_t bits32(U v) {
  return static_cast<std::int32_t>(v);
}

// Whether a text fits an index of its column (see db::kIndexKeyTextBytes); the row of one that does
// not is left out, so that it does not fail the whole report.
bool indexable(std::string_view text) { return static_cast<std::int64_t>(text.size()) <= db::kIndexKeyTextBytes; }

// Keeps order and duplicates, and copies the characters, so the result does not depend on the
// input's lifetime. An empty list gives an empty JSON array, not null.
boost::json::value string_array(const std::vector<std::string>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(std::string_view(s));
  return a;
}

// A new row of a report: a fresh id, the report time and the reporting server.
template <class Row>
Row report_row(const Uuid& server_id, Timestamp time) {
  // Value-initialised, so a plain number that a caller forgets to assign is zero rather than
  // indeterminate.
  Row r{};
  r.id = Uuid::random();
  r.time = time;
  r.server_id = server_id;
  return r;
}

// ---- section rows: every field goes into the column of the same name ----------------------

void put(std::optional<std::int64_t>& col, std::uint64_t v) { col = same_bits(v); }
// The column is taken by non-const reference, so its type must match an overload exactly; the
// value's type then picks among those left. A column of a type with no overload here stops the
// build.
void put(std::optional<std::int64_t>& col, std::int64_t v) { col = v; }
// An absent figure leaves the column NULL, which keeps "not reported" apart from a reported 0.
void put(std::optional<std::int64_t>& col, const std::optional<std::int64_t>& v) { col = v; }
void put(std::optional<double>& col, double v) { col = v; }
void put(std::optional<double>& col, const std::optional<double>& v) { col = v; }
void put(std::optional<bool>& col, bool v) { col = v; }
void put(std::optional<bool>& col, const std::optional<bool>& v) { col = v; }
void put(std::string& col, const std::string& v) { col = v; }
// A plain string always fills the nullable column: an empty text is stored as empty, not as NULL.
void put(std::optional<std::string>& col, const std::string& v) { col = v; }
void put(std::optional<std::string>& col, const std::optional<std::string>& v) { col = v; }
// The Redis keyspace list: a JSON array of {"db", "keys", "expires"} objects, in list order.
void put(std::optional<boost::json::value>& col, const std::vector<RedisKeyspaceDbInput>& v) {
  col = json::to_value(v);
}

// Lists the public members named in the type's BOOST_DESCRIBE_STRUCT, each with its name and
// member pointer. A member left out of that macro is invisible to the matching below.
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

// How many columns of Row (past id, time and server_id) have a field of the same name in In.
template <class Row, class In>
constexpr std::size_t matched_columns() {
  // Names are unique within a struct, so a column adds at most one. With columns id, time,
  // server_id, a, b and fields a, c the result is 1; 1 + 3 is not 5, so section_row would not
  // compile. The unmatched field c is not reported by this count.
  std::size_t n = 0;
  boost::mp11::mp_for_each<Members<Row>>([&](auto col) {
    using C = decltype(col);
    boost::mp11::mp_for_each<Members<In>>([&](auto field) {
      if (std::string_view(C::name) == std::string_view(decltype(field)::name)) ++n;
    });
  });
  return n;
}

// Walks the columns and, for each, the input's fields, copying where the names agree, so
// declaration order does not matter. The 3 in the assertion stands for id, time and server_id,
// which come from the arguments and not from the section. A field that has no column is dropped
// without an error.
template <class Row, class In>
Row section_row(const Uuid& server_id, Timestamp time, const In& in) {
  // A column without its field (or a renamed field) would silently stay NULL: refuse to build.
  static_assert(matched_columns<Row, In>() + 3 == boost::mp11::mp_size<Members<Row>>::value,
                "every column of the section's table has a field of the same name");
  Row row{};
  row.id = Uuid::random();
  row.time = time;
  row.server_id = server_id;
  boost::mp11::mp_for_each<Members<Row>>([&](auto col) {
    using C = decltype(col);
    boost::mp11::mp_for_each<Members<In>>([&](auto field) {
      using F = decltype(field);
      // The test must be `if constexpr`: with a plain `if`, put() would have to compile for every
      // pairing of column and field, including a text field with a numeric column.
      if constexpr (std::string_view(C::name) == std::string_view(F::name)) put(row.*C::pointer, in.*F::pointer);
    });
  });
  return row;
}

}  // namespace

// The counters are unsigned here, so they go through the put() overload that keeps their bits. The
// replica fields are optional and stay NULL when the agent sent none.
entity::MysqlMetric mysql_metric_row(const Uuid& server_id, Timestamp time, const MysqlMetricsInput& in) {
  return section_row<entity::MysqlMetric>(server_id, time, in);
}
entity::PostgresMetric postgres_metric_row(const Uuid& server_id, Timestamp time, const PostgresMetricsInput& in) {
  return section_row<entity::PostgresMetric>(server_id, time, in);
}
entity::PhpfpmMetric phpfpm_metric_row(const Uuid& server_id, Timestamp time, const PhpFpmMetricsInput& in) {
  return section_row<entity::PhpfpmMetric>(server_id, time, in);
}
// The keyspace field is the one list among the four sections built by name, and has its own put()
// overload that writes it as JSON.
entity::RedisMetric redis_metric_row(const Uuid& server_id, Timestamp time, const RedisMetricsInput& in) {
  return section_row<entity::RedisMetric>(server_id, time, in);
}

// Loopback addresses are already filtered out by collect_report_strings. When nothing is left the
// result is an empty array, so a caller cannot tell "no interfaces" from "loopback only".
boost::json::value server_addresses_json(const std::vector<NetworkMetricsInput>& networks) {
  return string_array(collect_report_strings(networks));
}

// Takes only the report's single figures. Disks, interfaces, processes and plugin sections have
// their own builders, and memory.available is not copied.
entity::Metric metric_row(const Uuid& server_id, const NormalizedMetrics& r) {
  entity::Metric m;
  m.id = Uuid::random();
  m.time = r.timestamp;
  m.server_id = server_id;
  m.cpu_percent = r.cpu_percent;
  m.load_avg1 = r.load_avg.one;
  m.load_avg5 = r.load_avg.five;
  m.load_avg15 = r.load_avg.fifteen;
  m.memory_total = same_bits(r.memory.total);
  m.memory_used = same_bits(r.memory.used);
  m.memory_percent = r.memory.usage_percent;
  m.swap_total = same_bits(r.memory.swap_total);
  m.swap_used = same_bits(r.memory.swap_used);
  // The argument is 32-bit, so this picks the 32-bit overload of same_bits, unlike the byte counts
  // above.
  m.processes_count = same_bits(r.processes_count);
  m.uptime_seconds = same_bits(r.uptime_seconds);
  return m;
}


std::vector<entity::DiskMetric> build_disk_metric_rows(const std::vector<DiskMetricsInput>& disks, Timestamp time,
                                                       const Uuid& server_id) {
  // Keeps a missing I/O counter NULL; a reported 0 stays 0.
  auto opt = [](const std::optional<std::uint64_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return same_bits(*v);
  };
  std::vector<entity::DiskMetric> rows;
  rows.reserve(disks.size());
  for (const auto& d : disks) {
    // The values are positional and must follow the entity's member order. Neighbours such as
    // total, used and available share a type, so swapping two of them would still compile and
    // store wrong figures.
    rows.push_back(entity::DiskMetric{Uuid::random(), time, server_id, d.mount_point, d.device, d.fs_type,
                                      same_bits(d.total), same_bits(d.used), same_bits(d.available), d.usage_percent,
                                      opt(d.read_bytes), opt(d.write_bytes), opt(d.read_ops), opt(d.write_ops)});
  }
  return rows;
}

std::vector<entity::NetworkMetric> build_network_metric_rows(const std::vector<NetworkMetricsInput>& networks,
                                                             Timestamp time, const Uuid& server_id) {
  std::vector<entity::NetworkMetric> rows;
  rows.reserve(networks.size());
  for (const auto& n : networks) {
    // Positional as well, with six counters of one type in a row. The MAC address and the IP
    // addresses are not part of this row.
    rows.push_back(entity::NetworkMetric{Uuid::random(), time, server_id, n.interface, same_bits(n.rx_bytes),
                                         same_bits(n.tx_bytes), same_bits(n.rx_packets), same_bits(n.tx_packets),
                                         same_bits(n.rx_errors), same_bits(n.tx_errors), n.is_up});
  }
  return rows;
}

std::vector<entity::ProcessMetric> build_process_metric_rows(const std::vector<ProcessStatusInput>& processes,
                                                             Timestamp time, const Uuid& server_id) {
  std::vector<entity::ProcessMetric> rows;
  rows.reserve(processes.size());
  for (const auto& p : processes) {
    // Skips only this process; the rest of the report is still stored. The limit counts bytes, not
    // characters, so a non-ASCII name reaches it sooner.
    if (!indexable(p.name)) continue;
    std::optional<std::int32_t> pid;
    if (p.pid) pid = same_bits(*p.pid);
    rows.push_back(entity::ProcessMetric{Uuid::random(), time, server_id, p.name, p.running, p.check_method, pid});
  }
  return rows;
}


// Takes just the container list, not the section's host totals. Only the container id is checked
// against the index limit; a long name or image does not drop the row.
std::vector<entity::DockerContainer> docker_container_rows(const Uuid& server_id, Timestamp time,
                                                           std::span<const DockerContainerInput> containers) {
  std::vector<entity::DockerContainer> rows;
  rows.reserve(containers.size());
  for (const auto& c : containers) {
    if (!indexable(c.id)) continue;
    auto r = report_row<entity::DockerContainer>(server_id, time);
    r.container_id = c.id;
    r.container_name = c.name;
    r.image = c.image;
    r.state = c.state;
    r.status = c.status;
    r.cpu_percent = c.cpu_percent;
    r.memory_used = bits64(c.memory_used);
    r.memory_limit = bits64(c.memory_limit);
    r.memory_percent = c.memory_percent;
    r.network_rx = bits64(c.network_rx);
    r.network_tx = bits64(c.network_tx);
    r.block_read = bits64(c.block_read);
    r.block_write = bits64(c.block_write);
    r.pids = bits64(c.pids);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Every machine sent gets a row, with no length check. Tags that were not sent stay absent in the
// row.
std::vector<entity::ProxmoxVm> proxmox_vm_rows(const Uuid& server_id, Timestamp time, std::span<const ProxmoxVmInput> vms) {
  std::vector<entity::ProxmoxVm> rows;
  rows.reserve(vms.size());
  for (const auto& v : vms) {
    auto r = report_row<entity::ProxmoxVm>(server_id, time);
    r.vmid = bits64(v.vmid);
    r.name = v.name;
    r.status = v.status;
    r.cpus = bits32(v.cpus);
    r.cpu_percent = v.cpu_percent;
    r.memory_max = bits64(v.memory_max);
    r.memory_used = bits64(v.memory_used);
    r.memory_percent = v.memory_percent;
    r.disk_max = bits64(v.disk_max);
    r.disk_used = bits64(v.disk_used);
    r.net_in = bits64(v.net_in);
    r.net_out = bits64(v.net_out);
    r.uptime = bits64(v.uptime);
    r.tags = v.tags;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The hostnames list is not copied: it concerns the server's own record rather than this sample,
// so whoever stores the section must handle it separately.
entity::NginxMetric nginx_metric_row(const Uuid& server_id, Timestamp time, const NginxMetricsInput& n) {
  auto r = report_row<entity::NginxMetric>(server_id, time);
  r.active_connections = bits64(n.active_connections);
  r.accepts = bits64(n.accepts);
  r.handled = bits64(n.handled);
  r.requests = bits64(n.requests);
  r.reading = bits64(n.reading);
  r.writing = bits64(n.writing);
  r.waiting = bits64(n.waiting);
  return r;
}

// Stores the agent's own totals without checking them against the lists: nodes_total of 3 with two
// nodes listed is stored as 3. Nodes, pods and events get rows from the builders below, and
// deployments get none.
entity::K3sMetric k3s_metric_row(const Uuid& server_id, Timestamp time, const K3sPluginData& s) {
  auto r = report_row<entity::K3sMetric>(server_id, time);
  r.nodes_total = s.nodes_total;
  r.nodes_ready = s.nodes_ready;
  r.pods_total = s.pods_total;
  r.pods_running = s.pods_running;
  r.pods_pending = s.pods_pending;
  r.pods_failed = s.pods_failed;
  r.deployments_total = s.deployments_total;
  r.deployments_available = s.deployments_available;
  r.cpu_allocatable_millicores = bits64(s.cpu_allocatable_millicores);
  r.cpu_requests_millicores = bits64(s.cpu_requests_millicores);
  r.cpu_limits_millicores = bits64(s.cpu_limits_millicores);
  r.memory_allocatable_bytes = bits64(s.memory_allocatable_bytes);
  r.memory_requests_bytes = bits64(s.memory_requests_bytes);
  r.memory_limits_bytes = bits64(s.memory_limits_bytes);
  r.pod_restarts_total = bits64(s.pod_restarts_total);
  return r;
}

std::vector<entity::K3sNode> k3s_node_rows(const Uuid& server_id, Timestamp time, const std::vector<K3sNodeInput>& nodes) {
  std::vector<entity::K3sNode> rows;
  rows.reserve(nodes.size());
  for (const auto& n : nodes) {
    auto r = report_row<entity::K3sNode>(server_id, time);
    r.name = n.name;
    r.status = n.status;
    // A node sent without roles is stored with an empty array.
    r.roles = string_array(n.roles);
    r.cpu_allocatable_millicores = bits64(n.cpu_allocatable_millicores);
    r.memory_allocatable_bytes = bits64(n.memory_allocatable_bytes);
    r.pods_allocatable = n.pods_allocatable;
    r.cpu_requests_millicores = bits64(n.cpu_requests_millicores);
    r.cpu_limits_millicores = bits64(n.cpu_limits_millicores);
    r.memory_requests_bytes = bits64(n.memory_requests_bytes);
    r.memory_limits_bytes = bits64(n.memory_limits_bytes);
    r.pods_count = n.pods_count;
    r.conditions = n.conditions;  // a node without conditions holds JSON null
    rows.push_back(std::move(r));
  }
  return rows;
}

// Figures the agent left out were read as 0 and a missing node name as empty text, so these rows
// cannot tell them from values really sent.
std::vector<entity::K3sPod> k3s_pod_rows(const Uuid& server_id, Timestamp time, const std::vector<K3sPodInput>& pods) {
  std::vector<entity::K3sPod> rows;
  rows.reserve(pods.size());
  for (const auto& p : pods) {
    auto r = report_row<entity::K3sPod>(server_id, time);
    r.name = p.name;
    r.namespace_ = p.namespace_;
    r.status = p.status;
    r.node = p.node;
    r.restart_count = p.restart_count;
    r.containers_ready = p.containers_ready;
    r.containers_total = p.containers_total;
    r.cpu_requests_millicores = bits64(p.cpu_requests_millicores);
    r.cpu_limits_millicores = bits64(p.cpu_limits_millicores);
    r.memory_requests_bytes = bits64(p.memory_requests_bytes);
    r.memory_limits_bytes = bits64(p.memory_limits_bytes);
    rows.push_back(std::move(r));
  }
  return rows;
}

// One row per list entry, with no merging: an event with a count of 5 gives one row holding 5, and
// two equal entries give two rows with different ids.
std::vector<entity::K3sEvent> k3s_event_rows(const Uuid& server_id, Timestamp time, const std::vector<K3sEventInput>& events) {
  std::vector<entity::K3sEvent> rows;
  rows.reserve(events.size());
  for (const auto& e : events) {
    auto r = report_row<entity::K3sEvent>(server_id, time);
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

}  // namespace quorindale::api
