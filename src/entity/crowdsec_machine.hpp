#pragma once
// A machine copied from a CrowdSec local API; keyed by (server_id, machine_id).
// `server_id` is the crowdsec_servers row the copy came from, not a managed server.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CrowdsecMachine {
  static constexpr std::string_view kTable = "crowdsec_machines";
  static constexpr std::string_view kPrimaryKey[] = {"server_id", "machine_id"};

  Uuid server_id;
  std::string machine_id;
  std::optional<std::string> status;
  std::optional<Timestamp> last_heartbeat;
  std::optional<Timestamp> created_at_remote;
  std::optional<Timestamp> updated_at_remote;
  std::optional<std::string> ip_address;
  std::optional<std::string> version;
  std::optional<std::string> auth_type;
  std::optional<bool> is_validated;
  Timestamp fetched_at;
};

BOOST_DESCRIBE_STRUCT(CrowdsecMachine, (), (server_id, machine_id, status, last_heartbeat,
    created_at_remote, updated_at_remote, ip_address, version, auth_type, is_validated, fetched_at))

}  // namespace quorindale::entity
