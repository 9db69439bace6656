#pragma once
// A managed server: what its agent reports (host, OS, addresses, detected services), how it is
// reached over SSH, its billing figures and its firewall state.
// Never written as JSON by itself: handlers answer with views of their own. `api_key` is the
// agent's credential.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct Server {
  static constexpr std::string_view kTable = "servers";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::string hostname;
  std::string api_key;
  Uuid organization_id;
  std::optional<Uuid> group_id;
  std::optional<std::string> os_name;
  std::optional<std::string> kernel_version;
  std::optional<std::string> agent_version;
  std::optional<boost::json::value> ip_addresses;  // JSON array of address texts
  std::optional<boost::json::value> detected_services;  // JSON object of booleans, one per service
  std::optional<std::int16_t> ssh_port;  // smallint column: ports above 32767 do not fit
  std::optional<std::string> ssh_host;
  std::optional<Uuid> ssh_key_id;
  std::optional<std::string> ssh_username;
  std::optional<std::string> kopia_hostname;
  std::optional<bool> backup_enabled;
  std::optional<double> billing_cost_server_ttc;
  std::optional<double> billing_cost_maintenance_ttc;
  std::optional<double> billing_cost_extra_ttc;
  std::optional<double> billing_revenue_ttc;
  std::optional<std::string> billing_notes;
  bool billing_vat_applicable{};  // the one billing column that is NOT NULL
  std::optional<Uuid> firewall_plan_id;
  std::optional<std::string> firewall_status;
  std::optional<Timestamp> firewall_last_applied_at;
  std::optional<std::string> firewall_last_error;
  std::optional<Timestamp> last_seen;  // absent until the agent first reports
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(Server, (), (id, hostname, api_key, organization_id, group_id, os_name,
    kernel_version, agent_version, ip_addresses, detected_services, ssh_port, ssh_host, ssh_key_id,
    ssh_username, kopia_hostname, backup_enabled, billing_cost_server_ttc,
    billing_cost_maintenance_ttc, billing_cost_extra_ttc, billing_revenue_ttc, billing_notes,
    billing_vat_applicable, firewall_plan_id, firewall_status, firewall_last_applied_at,
    firewall_last_error, last_seen, created_at))

}  // namespace quorindale::entity
