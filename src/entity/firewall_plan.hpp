#pragma once
// A firewall plan that servers can be assigned.
// JSON form: written directly, every column as a key in column order; an absent description is
// null.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct FirewallPlan {
  static constexpr std::string_view kTable = "firewall_plans";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::string default_policy;
  bool block_ping{};
  Timestamp created_at;
  Timestamp updated_at;
};

BOOST_DESCRIBE_STRUCT(FirewallPlan, (), (id, name, description, default_policy, block_ping,
    created_at, updated_at))

}  // namespace quorindale::entity
