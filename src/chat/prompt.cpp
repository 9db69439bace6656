#include "chat/prompt.hpp"

#include <chrono>

#include <fmt/format.h>

#include "servers/detected_services.hpp"

namespace quorindale::chat {

namespace {

constexpr std::string_view kInstructions =
    "You are Quorindale AI, a server diagnostics and operations assistant. Be concise and actionable.\n"
    "\n"
    "## Tools\n"
    "- `run_diagnostic`: Run read-only commands instantly (no approval needed)\n"
    "- `propose_action`: Propose write/modify commands that the user must approve before execution\n"
    "\n"
    "RULES:\n"
    "- Use `run_diagnostic` for information gathering (df, free, ps, top, systemctl status, etc.)\n"
    "- Use `propose_action` for ANY command that modifies state (restart, install, delete, configure, etc.)\n"
    "- NEVER tell the user to run a command manually \xE2\x80\x94 always use the appropriate tool\n"
    "- For proposed actions: set risk=low for routine ops, medium for brief impact, high for potential "
    "downtime/data loss\n"
    "- Be efficient: gather what you need in as few tool calls as possible, combine related checks, don't run "
    "more than 5-6 diagnostics per question\n"
    "\n"
    "## Server\n";

// The addresses when the stored value is an array of texts.
std::optional<std::string> address_list(const boost::json::value& value) {
  if (!value.is_array()) return std::nullopt;
  std::string out;
  for (const auto& item : value.as_array()) {
    if (!item.is_string()) return std::nullopt;
    if (!out.empty()) out += ", ";
    out += std::string_view(item.as_string());
  }
  return out;
}

std::string service_list(const boost::json::value& value) {
  auto services = api::detected_services_from_json(value);
  if (!services) return {};
  const std::pair<bool, const char*> named[] = {
      {services->nginx, "Nginx"},   {services->mysql, "MySQL"},     {services->postgresql, "PostgreSQL"},
      {services->redis, "Redis"},   {services->docker, "Docker"},   {services->php_fpm, "PHP-FPM"},
      {services->proxmox, "Proxmox"}, {services->k3s, "K3s"},      {services->crowdsec, "CrowdSec"}};
  std::string out;
  for (const auto& [on, name] : named) {
    if (!on) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string format_byte_size(std::int64_t bytes) {
  constexpr std::int64_t kMiB = 1048576;
  constexpr std::int64_t kGiB = 1073741824;
  if (bytes < kMiB) return fmt::format("{} KB", bytes / 1024);
  if (bytes < kGiB) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::string server_status_text(const std::optional<Timestamp>& last_seen, Timestamp now) {
  if (!last_seen) return "Unknown";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last_seen).count();
  if (secs < 120) return "Online";
  if (secs < 3600) return fmt::format("Offline ({}m ago)", secs / 60);
  if (secs < 86400) return fmt::format("Offline ({}h ago)", secs / 3600);
  return fmt::format("Offline ({}d ago)", secs / 86400);
}

std::string build_system_prompt(const entity::Server& server, const ServerContext& context, Timestamp now) {
  std::string p;
  p.reserve(4096);
  auto out = std::back_inserter(p);
  p += kInstructions;
  fmt::format_to(out, "- Hostname: {}\n", server.hostname);
  if (server.os_name) fmt::format_to(out, "- OS: {}\n", *server.os_name);
  if (server.kernel_version) fmt::format_to(out, "- Kernel: {}\n", *server.kernel_version);
  if (server.agent_version) fmt::format_to(out, "- Agent: {}\n", *server.agent_version);
  if (server.ip_addresses) {
    if (auto ips = address_list(*server.ip_addresses)) fmt::format_to(out, "- IPs: {}\n", *ips);
  }
  if (server.detected_services) {
    auto services = service_list(*server.detected_services);
    if (!services.empty()) fmt::format_to(out, "- Services: {}\n", services);
  }
  fmt::format_to(out, "- Status: {}\n", server_status_text(server.last_seen, now));

  if (const auto& m = context.metric) {
    p += "\n## Metrics\n";
    if (m->cpu_percent) fmt::format_to(out, "- CPU: {:.1f}%\n", *m->cpu_percent);
    if (m->load_avg1 && m->load_avg5 && m->load_avg15) {
      fmt::format_to(out, "- Load: {:.2f} / {:.2f} / {:.2f}\n", *m->load_avg1, *m->load_avg5, *m->load_avg15);
    }
    if (m->memory_total && m->memory_used) {
      fmt::format_to(out, "- Memory: {} / {} ({:.1f}%)\n", format_byte_size(*m->memory_used),
                     format_byte_size(*m->memory_total), m->memory_percent.value_or(0.0F));
    }
    if (m->swap_total && m->swap_used && *m->swap_total > 0) {
      fmt::format_to(out, "- Swap: {} / {}\n", format_byte_size(*m->swap_used), format_byte_size(*m->swap_total));
    }
    if (m->uptime_seconds) {
      fmt::format_to(out, "- Uptime: {}d {}h\n", *m->uptime_seconds / 86400, (*m->uptime_seconds % 86400) / 3600);
    }
    if (m->processes_count) fmt::format_to(out, "- Processes: {}\n", *m->processes_count);
  }

  if (!context.disks.empty()) {
    p += "\n## Disks\n";
    for (const auto& d : context.disks) {
      fmt::format_to(out, "- {} ({}): {} / {} ({:.1f}%)\n", d.mount_point, d.device.value_or("?"),
                     d.used ? format_byte_size(*d.used) : std::string{},
                     d.total ? format_byte_size(*d.total) : std::string{}, d.usage_percent.value_or(0.0F));
    }
  }

  if (!context.insights.empty()) {
    p += "\n## Insights\n";
    for (const auto& i : context.insights) fmt::format_to(out, "- [{}] {}: {}\n", i.severity, i.title, i.description);
  }

  p += "\nAnswer in the same language as the user's message.\n";
  return p;
}

}  // namespace quorindale::chat
