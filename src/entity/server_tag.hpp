#pragma once
// Assignment of one tag to one server; the pair is the key and the whole row.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <string_view>
#include "core/uuid.hpp"

namespace quorindale::entity {

struct ServerTag {
  static constexpr std::string_view kTable = "server_tags";
  static constexpr std::string_view kPrimaryKey[] = {"server_id", "tag_id"};

  Uuid server_id;
  Uuid tag_id;
};

BOOST_DESCRIBE_STRUCT(ServerTag, (), (server_id, tag_id))

}  // namespace quorindale::entity
