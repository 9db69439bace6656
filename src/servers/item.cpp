/*
 * Turns a stored server row into the item shown to people. build_server_item takes the row
 * together with the group and tag summaries its caller has loaded, moves the texts across and
 * passes the two JSON columns through decoders that yield nothing on a mismatch. The status is
 * worked out from last_seen and the clock at that moment, so an item kept for later goes stale. No
 * query is made here and no state is shared.
 */
#include "servers/item.hpp"

#include <chrono>

namespace quorindale::api {

ServerStatus server_status(const std::optional<Timestamp>& last_seen, Timestamp now) {
  if (!last_seen) return ServerStatus::unknown;
  // duration_cast truncates toward zero, so 119.9 s is still 119 and a future time is negative.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_seen).count();
  // Silence of 119 s gives online and 120 s gives offline; the negative count of a future report
  // falls on the online side.
  return elapsed > 119 ? ServerStatus::offline : ServerStatus::online;
}

std::optional<std::vector<std::string>> ip_addresses_from_json(const boost::json::value& value) {
  const auto* arr = value.if_array();
  if (!arr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  return out;
}

ServerItem build_server_item(entity::Server server, std::optional<GroupSummary> group, std::vector<TagSummary> tags,
                             const Clock& clock) {
  ServerItem item;
  item.id = server.id;
  item.hostname = std::move(server.hostname);
  item.organization_id = server.organization_id;
  item.group_id = server.group_id;
  item.group = std::move(group);
  item.tags = std::move(tags);
  item.os_name = std::move(server.os_name);
  item.kernel_version = std::move(server.kernel_version);
  item.agent_version = std::move(server.agent_version);
  if (server.ip_addresses) item.ip_addresses = ip_addresses_from_json(*server.ip_addresses);
  // A null column and one that does not decode both leave the member empty, so a reader of the
  // item cannot tell them apart.
  if (server.detected_services) {
    if (auto services = detected_services_from_json(*server.detected_services)) item.detected_services = *services;
  }
  // The column is a smallint: ports above 32767 are stored with their 16 bits as a negative number.
  if (server.ssh_port) item.ssh_port = static_cast<std::uint16_t>(*server.ssh_port);
  item.ssh_host = std::move(server.ssh_host);
  item.ssh_key_id = server.ssh_key_id;
  item.ssh_username = std::move(server.ssh_username);
  item.kopia_hostname = std::move(server.kopia_hostname);
  item.backup_enabled = server.backup_enabled;
  item.firewall_plan_id = server.firewall_plan_id;
  item.firewall_status = std::move(server.firewall_status);
  item.firewall_last_applied_at = server.firewall_last_applied_at;
  item.firewall_last_error = std::move(server.firewall_last_error);
  item.last_seen = server.last_seen;
  item.status = server.last_seen ? server_status(server.last_seen, clock()) : ServerStatus::unknown;
  return item;
}

}  // namespace quorindale::api
