#pragma once
// A label that can be put on servers of one organisation.
// JSON form: written directly, every column as a key in column order.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct Tag {
  static constexpr std::string_view kTable = "tags";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid organization_id;
  std::string name;
  std::string color;
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(Tag, (), (id, organization_id, name, color, created_at))

}  // namespace quorindale::entity
