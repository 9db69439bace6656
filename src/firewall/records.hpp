#pragma once
// The JSON forms of the firewall routes: request bodies and the answers that are not a table row
// as it stands (plan and rule records are written straight from their entities).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "entity/firewall_rule.hpp"

namespace quorindale::firewall {

// An element of the plan list: no block_ping, two counts.
struct FirewallPlanSummary {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::string default_policy;
  std::uint64_t rules_count = 0;
  std::uint64_t servers_count = 0;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(FirewallPlanSummary, (),
                      (id, name, description, default_policy, rules_count, servers_count, created_at, updated_at))

// The plan with its rules in ascending position and its server count.
struct FirewallPlanDetail {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::string default_policy;
  bool block_ping = false;
  Timestamp created_at;
  Timestamp updated_at;
  std::vector<entity::FirewallRule> rules;
  std::uint64_t servers_count = 0;
};
BOOST_DESCRIBE_STRUCT(FirewallPlanDetail, (),
                      (id, name, description, default_policy, block_ping, created_at, updated_at, rules, servers_count))

// Absent and null members alike take the default (create) or keep the stored value (update).
struct CreateFirewallPlan {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> default_policy;
  std::optional<bool> block_ping;
};
BOOST_DESCRIBE_STRUCT(CreateFirewallPlan, (), (name, description, default_policy, block_ping))

struct UpdateFirewallPlan {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> default_policy;
  std::optional<bool> block_ping;
};
BOOST_DESCRIBE_STRUCT(UpdateFirewallPlan, (), (name, description, default_policy, block_ping))

struct CreateFirewallRule {
  std::optional<std::string> port;
  std::optional<std::string> protocol;
  std::string direction;
  std::optional<std::string> source;
  std::string action;
  std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(CreateFirewallRule, (), (port, protocol, direction, source, action, description))

struct UpdateFirewallRule {
  std::optional<std::string> port;
  std::optional<std::string> protocol;
  std::optional<std::string> direction;
  std::optional<std::string> source;
  std::optional<std::string> action;
  std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(UpdateFirewallRule, (), (port, protocol, direction, source, action, description))

struct ReorderRules {
  std::vector<Uuid> rule_ids;
};
BOOST_DESCRIBE_STRUCT(ReorderRules, (), (rule_ids))

struct CreateWhitelistIp {
  std::string ip_address;
  std::optional<std::string> label;
};
BOOST_DESCRIBE_STRUCT(CreateWhitelistIp, (), (ip_address, label))

// Absent or null: every server with a plan whose status is "pending"; a list (also empty): exactly
// the listed servers that have a plan.
struct ApplyRequest {
  std::optional<std::vector<Uuid>> server_ids;
};
BOOST_DESCRIBE_STRUCT(ApplyRequest, (), (server_ids))

struct ApplyServerError {
  Uuid server_id;
  std::string hostname;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ApplyServerError, (), (server_id, hostname, error))

struct ApplyResponse {
  std::uint64_t started = 0;
  std::uint64_t skipped = 0;
  std::vector<ApplyServerError> errors;
};
BOOST_DESCRIBE_STRUCT(ApplyResponse, (), (started, skipped, errors))

// One row of the firewall status list.
struct FirewallServerStatus {
  Uuid server_id;
  std::string hostname;
  std::optional<Uuid> firewall_plan_id;
  std::optional<std::string> firewall_plan_name;
  std::optional<std::string> firewall_status;
  std::optional<Timestamp> firewall_last_applied_at;
  std::optional<std::string> firewall_last_error;
};
BOOST_DESCRIBE_STRUCT(FirewallServerStatus, (),
                      (server_id, hostname, firewall_plan_id, firewall_plan_name, firewall_status,
                       firewall_last_applied_at, firewall_last_error))

}  // namespace quorindale::firewall
