#pragma once
// The one JSON shape in which the servers API shows a server to people: an element of the server
// list, the `server` member of the detail, the answer of an update. Built from the stored row with
// the group and tag summaries the caller loaded; the online status is derived when it is built.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "servers/detected_services.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "entity/server.hpp"

namespace quorindale::api {

// A group or a tag as a server item shows it.
struct GroupSummary {
  Uuid id;
  std::string name;
  std::string color;
  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};
BOOST_DESCRIBE_STRUCT(GroupSummary, (), (id, name, color))

struct TagSummary {
  Uuid id;
  std::string name;
  std::string color;
  friend bool operator==(const TagSummary&, const TagSummary&) = default;
};
BOOST_DESCRIBE_STRUCT(TagSummary, (), (id, name, color))

enum class ServerStatus { online, offline, unknown };
BOOST_DESCRIBE_ENUM(ServerStatus, online, offline, unknown)
QUORINDALE_JSON_ENUM_TEXTS(ServerStatus, "online", "offline", "unknown")

struct ServerItem {
  Uuid id;
  std::string hostname;
  Uuid organization_id;
  std::optional<Uuid> group_id;
  std::optional<GroupSummary> group;
  std::vector<TagSummary> tags;
  std::optional<std::string> os_name;
  std::optional<std::string> kernel_version;
  std::optional<std::string> agent_version;
  std::optional<std::vector<std::string>> ip_addresses;
  std::optional<DetectedServices> detected_services;
  std::optional<std::uint16_t> ssh_port;
  std::optional<std::string> ssh_host;
  std::optional<Uuid> ssh_key_id;
  std::optional<std::string> ssh_username;
  std::optional<std::string> kopia_hostname;
  std::optional<bool> backup_enabled;
  std::optional<Uuid> firewall_plan_id;
  std::optional<std::string> firewall_status;
  std::optional<Timestamp> firewall_last_applied_at;
  std::optional<std::string> firewall_last_error;  // key left out when absent
  std::optional<Timestamp> last_seen;
  ServerStatus status = ServerStatus::unknown;
  std::optional<float> cpu_percent;     // only the server list fills it; key left out when absent
  std::optional<float> memory_percent;  // likewise
};
BOOST_DESCRIBE_STRUCT(ServerItem, (),
                      (id, hostname, organization_id, group_id, group, tags, os_name, kernel_version, agent_version,
                       ip_addresses, detected_services, ssh_port, ssh_host, ssh_key_id, ssh_username, kopia_hostname,
                       backup_enabled, firewall_plan_id, firewall_status, firewall_last_applied_at,
                       firewall_last_error, last_seen, status, cpu_percent, memory_percent))
QUORINDALE_JSON_OMIT_EMPTY(ServerItem, firewall_last_error, cpu_percent, memory_percent)

// An agent that has not reported for 120 whole seconds is offline; one never seen is unknown. A
// last report in the future (clock skew) counts as online.
ServerStatus server_status(const std::optional<Timestamp>& last_seen, Timestamp now);

// The ip_addresses column: an array of texts, else nothing.
std::optional<std::vector<std::string>> ip_addresses_from_json(const boost::json::value& value);

// Cannot fail: a column that does not decode only makes its own member null. Reads the clock only
// when the server has been seen.
ServerItem build_server_item(entity::Server server, std::optional<GroupSummary> group, std::vector<TagSummary> tags,
                             const Clock& clock = now_utc);

}  // namespace quorindale::api
