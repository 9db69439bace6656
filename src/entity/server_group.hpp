#pragma once
// A group of servers within one organisation.
// JSON form: written directly, every column as a key in column order; an absent description is
// null.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct ServerGroup {
  static constexpr std::string_view kTable = "server_groups";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid organization_id;
  std::string name;
  std::string color;
  std::optional<std::string> description;
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(ServerGroup, (), (id, organization_id, name, color, description, created_at))

}  // namespace quorindale::entity
