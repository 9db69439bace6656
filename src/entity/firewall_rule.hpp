#pragma once
// One rule of a firewall plan; plans list their rules by `position`.
// JSON form: written directly, every column as a key in column order; absent values are null.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct FirewallRule {
  static constexpr std::string_view kTable = "firewall_rules";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid firewall_plan_id;
  std::optional<std::string> port;
  std::optional<std::string> protocol;
  std::string direction;
  std::optional<std::string> source;
  std::string action;
  std::int32_t position{};
  std::optional<std::string> description;
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(FirewallRule, (), (id, firewall_plan_id, port, protocol, direction, source,
    action, position, description, created_at))

}  // namespace quorindale::entity
