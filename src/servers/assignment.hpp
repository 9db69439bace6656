#pragma once
// A server's group and tags: putting a server into a group of its organisation or taking it out,
// and reading or replacing the whole set of its tags. Reading needs access to the server; changing
// also needs the editor role in its organisation.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "http/message.hpp"

namespace quorindale::servers {

struct SetServerGroup {
  std::optional<Uuid> group_id;  // absent or null: out of its group
};
BOOST_DESCRIBE_STRUCT(SetServerGroup, (), (group_id))

struct SetServerTags {
  std::vector<Uuid> tag_ids;  // the complete new set, in this order
};
BOOST_DESCRIBE_STRUCT(SetServerTags, (), (tag_ids))

// The answers echo the request; members in ascending key order.
struct GroupChange {
  std::optional<Uuid> group_id;
  Uuid server_id;
};
BOOST_DESCRIBE_STRUCT(GroupChange, (), (group_id, server_id))

struct TagsChange {
  Uuid server_id;
  std::vector<Uuid> tag_ids;
};
BOOST_DESCRIBE_STRUCT(TagsChange, (), (server_id, tag_ids))

// PUT /api/v1/servers/:id/group
boost::asio::awaitable<http::Response> set_server_group(http::Request& req, AppState& st);
// GET /api/v1/servers/:id/tags
boost::asio::awaitable<http::Response> get_server_tags(http::Request& req, AppState& st);
// PUT /api/v1/servers/:id/tags
boost::asio::awaitable<http::Response> set_server_tags(http::Request& req, AppState& st);

}  // namespace quorindale::servers
