/*
 * Turns the body of a metrics report into one common shape, whichever of two JSON forms the agent
 * sent. The body is tried against the nested form and then the flat one, and the form that reads
 * is flattened into the same normalized struct, so later code need not know which arrived. Plugin
 * sections stay raw JSON at that stage and are decoded separately, each on its own, so a malformed
 * section does not make the report fail. The remaining helpers prepare detected services and
 * network addresses for use outside the report structs.
 */
#include "metrics/payload.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/log.hpp"

namespace quorindale::api {

// Consumes the report: strings and lists are moved out, so the argument must not be read
// afterwards.
NormalizedMetrics normalize(MetricsPayload&& report) {
  NormalizedMetrics out;
  out.hostname = std::move(report.agent.hostname);
  out.agent_version = std::move(report.agent.agent_version);
  out.os_name = std::move(report.agent.os_name);
  out.kernel_version = std::move(report.agent.kernel_version);
  out.detected_services = report.agent.detected_services;
  out.timestamp = report.timestamp;
  out.cpu_percent = report.system.cpu.percent;
  out.load_avg = report.system.cpu.load_avg;
  out.memory = report.system.memory;
  out.uptime_seconds = report.system.system.uptime_seconds;
  out.processes_count = report.system.system.processes_count;
  out.disks = std::move(report.system.disks);
  out.networks = std::move(report.system.networks);
  out.processes = std::move(report.system.processes);
  out.plugins = std::move(report.plugins);
  return out;
}

// The flat form brings no detected services, processes or plugins, so those members keep their
// defaults; with no plugins, read_report_sections returns at once.
NormalizedMetrics normalize(IncomingMetrics&& report) {
  NormalizedMetrics out;
  out.hostname = std::move(report.hostname);
  out.agent_version = std::move(report.agent_version);
  out.os_name = std::move(report.os_name);
  out.kernel_version = std::move(report.kernel_version);
  out.timestamp = report.timestamp;
  out.cpu_percent = report.cpu_percent;
  out.load_avg = report.load_avg;
  const auto& m = report.memory;
  // Filled by position: the order here must follow the member order of MemoryMetricsData, since
  // swapped numbers could still compile.
  out.memory = MemoryMetricsData{m.total, m.used, m.available, m.usage_percent, m.swap_total, m.swap_used};
  out.uptime_seconds = report.uptime_seconds;
  out.processes_count = report.processes_count;
  out.disks = std::move(report.disks);
  out.networks = std::move(report.networks);
  return out;
}

Result<NormalizedMetrics> parse_metrics_report(std::string_view body) {
  // The current form first; its error is never shown, since an older agent's body fails here too.
  auto current = json::read<MetricsPayload>(body, kReportReading);
  if (current) {
    logging::logger(kMetricsLogTarget)->debug("Parsed metrics using new payload format");
    return normalize(std::move(*current));
  }
  auto legacy = json::read<IncomingMetrics>(body, kReportReading);
  if (legacy) {
    logging::logger(kMetricsLogTarget)->debug("Parsed metrics using legacy format");
    return normalize(std::move(*legacy));
  }
  // A body that fits neither form is answered with the legacy reading's error as the reader gives
  // it: the reason and where reading stopped, without a field path.
  return fail(Error::Kind::Parse, "Invalid JSON: " + legacy.error().message());
}

template <>
tl::expected<K3sPluginData, json::ReadError> read_section<K3sPluginData>(const boost::json::value& value) {
  // The generic reader lets an array leave off trailing members that have defaults; an event in
  // array form must carry all seven.
  const boost::json::value* events = nullptr;
  if (const auto* obj = value.if_object()) {
    if (auto it = obj->find("events"); it != obj->end()) events = &it->value();
  } else if (const auto* arr = value.if_array(); arr && arr->size() > 18) {
    // In array form the events are the element at index 18, so the array needs at least 19
    // elements; a shorter one leaves the pointer null and goes straight to the generic reader.
    events = &(*arr)[18];
  }
  if (events && events->is_array()) {
    for (const auto& e : events->get_array()) {
      // Only events written as arrays are measured: one of 6 or 8 elements is refused, while an
      // event in object form passes on to the generic reader.
      if (const auto* a = e.if_array(); a && a->size() != 7) {
        json::ReadError err;
        err.category = json::ErrorCategory::Data;
        err.reason = "invalid length " + std::to_string(a->size()) + ", expected struct K3sEventInput with 7 elements";
        err.path = "events";
        return tl::unexpected(std::move(err));
      }
    }
  }
  return json::from_value<K3sPluginData>(value);
}

namespace {

// An absent section and one that fails to read both leave the output untouched; the read error is
// dropped here, so callers cannot tell the two apart.
template <class T>
void read_into(const PluginSections& plugins, std::string_view name, std::optional<T>& out) {
  auto it = plugins.find(std::string(name));
  if (it == plugins.end()) return;
  auto r = read_section<T>(it->second);
  if (r) out = std::move(*r);
}

}  // namespace

ReportSections read_report_sections(const PluginSections& plugins) {
  ReportSections s;
  if (plugins.empty()) return s;
  read_into(plugins, "docker", s.docker);
  read_into(plugins, "mysql", s.mysql);
  read_into(plugins, "nginx", s.nginx);
  read_into(plugins, "phpfpm", s.phpfpm);
  read_into(plugins, "postgres", s.postgres);
  read_into(plugins, "redis", s.redis);
  read_into(plugins, "proxmox", s.proxmox);
  read_into(plugins, "kubernetes", s.kubernetes);
  return s;
}

boost::json::value detected_services_to_json(const DetectedServicesInput& d) {
  // Inserted in byte order of the key names, so the stored text lists them sorted.
  boost::json::object o;
  // One slot for each of the 11 keys below; a new key should raise this number and go in at its
  // sorted place.
  o.reserve(11);
  o.emplace("bacula", d.bacula);
  o.emplace("crowdsec", d.crowdsec);
  o.emplace("docker", d.docker);
  o.emplace("k3s", d.k3s);
  o.emplace("kopia", d.kopia);
  o.emplace("mysql", d.mysql);
  o.emplace("nginx", d.nginx);
  o.emplace("php_fpm", d.php_fpm);
  o.emplace("postgresql", d.postgresql);
  o.emplace("proxmox", d.proxmox);
  o.emplace("redis", d.redis);
  return boost::json::value(std::move(o));
}

std::vector<std::string> collect_report_strings(const std::vector<NetworkMetricsInput>& networks) {
  std::vector<std::string> out;
  for (const auto& n : networks) {
    for (const auto& a : n.ip_addresses) {
      if (std::string_view(a).starts_with("127.") || a == "::1") continue;
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace quorindale::api
