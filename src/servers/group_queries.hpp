#pragma once
// The statements of server groups, tags and their assignment to servers. Every failure is the
// database error, handed back unchanged; nothing here logs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/server.hpp"
#include "entity/tag.hpp"

namespace quorindale::servers {

// One entry of the group list. `server_count` counts every server whose group it is.
struct GroupWithCount {
  Uuid id;
  std::string name;
  std::string color;
  std::optional<std::string> description;
  std::int64_t server_count = 0;
};
BOOST_DESCRIBE_STRUCT(GroupWithCount, (), (id, name, color, description, server_count))

// One entry of the tag list. `server_count` counts the servers that carry the tag.
struct TagWithCount {
  Uuid id;
  std::string name;
  std::string color;
  std::int64_t server_count = 0;
};
BOOST_DESCRIBE_STRUCT(TagWithCount, (), (id, name, color, server_count))

// Which organisations a list covers: every one, or only these.
struct OrganizationScope {
  bool all = false;
  std::vector<Uuid> ids;
};

// The groups (tags) of the scope's organisations by name, each with its count of servers.
boost::asio::awaitable<Result<std::vector<GroupWithCount>>> list_groups_with_counts(const db::Db& db,
                                                                                   const OrganizationScope& scope);
boost::asio::awaitable<Result<std::vector<TagWithCount>>> list_tags_with_counts(const db::Db& db,
                                                                               const OrganizationScope& scope);

// The tags a server carries, in the order the database gives them: at most two statements.
boost::asio::awaitable<Result<std::vector<entity::Tag>>> find_server_tags(const db::Db& db, Uuid server_id);

// How a replacement of a server's tags ended: stored, or nothing written because a named tag is
// not one of the organisation's (or was deleted meanwhile) or the server was deleted meanwhile.
enum class TagsReplaced { done, tag_missing, server_missing };

// Replaces the server's whole tag set in one transaction, under the locks of db/pool.hpp's order:
// a failure (an id given twice, a tag or the server gone) leaves the earlier set in place.
// Replacements of one server run one after another, so the stored set is always exactly one
// request's; every id must name a tag of the organisation.
boost::asio::awaitable<Result<TagsReplaced>> replace_server_tags(const db::Db& db, Uuid server_id,
                                                                 Uuid organization_id,
                                                                 const std::vector<Uuid>& tag_ids);

// Deletes the server (the schema's cascades take what refers to it) under its tag set's lock;
// yields the number of rows removed.
boost::asio::awaitable<Result<std::uint64_t>> delete_server(const db::Db& db, Uuid server_id);

// Writes the server's group column alone and returns the stored row; no row is "None of the
// records are updated".
boost::asio::awaitable<Result<entity::Server>> set_server_group_id(const db::Db& db, Uuid server_id,
                                                                   std::optional<Uuid> group_id);

}  // namespace quorindale::servers
