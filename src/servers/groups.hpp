#pragma once
// Server groups (named, coloured sets of servers within one organisation) and tags (named,
// coloured labels of one organisation that servers carry). Everyone reads the groups and tags of
// their own organisations (global administrators: all of them); only global administrators create,
// change and delete them.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "http/message.hpp"

namespace quorindale::servers {

inline constexpr std::string_view kDefaultGroupColor = "#6366f1";
inline constexpr std::string_view kDefaultTagColor = "#8b5cf6";

struct CreateGroup {
  Uuid organization_id;
  std::string name;
  std::optional<std::string> color;  // absent or null: the default colour
  std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(CreateGroup, (), (organization_id, name, color, description))

// Absent or null leaves a field as stored: a description can be replaced, never cleared.
struct UpdateGroup {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> color;
};
BOOST_DESCRIBE_STRUCT(UpdateGroup, (), (name, description, color))

struct CreateTag {
  Uuid organization_id;
  std::string name;
  std::optional<std::string> color;  // absent or null: the default colour
};
BOOST_DESCRIBE_STRUCT(CreateTag, (), (organization_id, name, color))

// Absent or null leaves a field as stored.
struct UpdateTag {
  std::optional<std::string> name;
  std::optional<std::string> color;
};
BOOST_DESCRIBE_STRUCT(UpdateTag, (), (name, color))

// GET /api/v1/groups
boost::asio::awaitable<http::Response> list_groups(http::Request& req, AppState& st);
// POST /api/v1/groups
boost::asio::awaitable<http::Response> create_group(http::Request& req, AppState& st);
// GET /api/v1/groups/:id
boost::asio::awaitable<http::Response> get_group(http::Request& req, AppState& st);
// PUT /api/v1/groups/:id
boost::asio::awaitable<http::Response> update_group(http::Request& req, AppState& st);
// DELETE /api/v1/groups/:id (the group's servers stay, without a group)
boost::asio::awaitable<http::Response> delete_group(http::Request& req, AppState& st);

// GET /api/v1/tags
boost::asio::awaitable<http::Response> list_tags(http::Request& req, AppState& st);
// POST /api/v1/tags
boost::asio::awaitable<http::Response> create_tag(http::Request& req, AppState& st);
// GET /api/v1/tags/:id
boost::asio::awaitable<http::Response> get_tag(http::Request& req, AppState& st);
// PUT /api/v1/tags/:id
boost::asio::awaitable<http::Response> update_tag(http::Request& req, AppState& st);
// DELETE /api/v1/tags/:id (the tag comes off every server)
boost::asio::awaitable<http::Response> delete_tag(http::Request& req, AppState& st);

}  // namespace quorindale::servers
