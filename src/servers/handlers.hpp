#pragma once
// The server registry: agents register themselves; people list, inspect, edit and delete servers
// and read a server's agent key. Every handler that names one server answers a server the caller
// may not see exactly like a missing one (404 "Server not found").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "api/kit.hpp"
#include "api/server_lookup.hpp"
#include "api/context.hpp"
#include "servers/item.hpp"
#include "state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"

namespace quorindale::api {


// The agent's announcement. The positional form is [hostname, api_key, organization_id].
struct RegisterServer {
  std::string hostname;
  std::string api_key;
  std::optional<Uuid> organization_id;  // absent or null: the oldest organisation
};
BOOST_DESCRIBE_STRUCT(RegisterServer, (), (hostname, api_key, organization_id))
// As an array it holds all three values; the organisation may be null but not left out.
QUORINDALE_JSON_FULL_ARRAY(RegisterServer)

// Each member: absent leaves the column, null clears it, a value sets it. A null `hostname` leaves
// it too (the column cannot be empty of a value).
struct UpdateServer {
  json::Patch<std::string> hostname;
  json::Patch<Uuid> group_id;
  json::Patch<std::uint16_t> ssh_port;
  json::Patch<std::string> ssh_host;
  json::Patch<std::string> ssh_username;
  json::Patch<std::string> kopia_hostname;
  json::Patch<bool> backup_enabled;
  json::Patch<Uuid> firewall_plan_id;
};
BOOST_DESCRIBE_STRUCT(UpdateServer, (),
                      (hostname, group_id, ssh_port, ssh_host, ssh_username, kopia_hostname, backup_enabled,
                       firewall_plan_id))
QUORINDALE_JSON_FULL_ARRAY(UpdateServer)

struct ServerListQuery {
  std::optional<Uuid> organization_id;
  std::optional<Uuid> group_id;
  std::optional<Uuid> tag_id;
};
BOOST_DESCRIBE_STRUCT(ServerListQuery, (), (organization_id, group_id, tag_id))

// Stores a new server row with every column set. Without an organisation id the server joins the
// organisation created first; with one, the id is used as given and the schema judges it.
boost::asio::awaitable<Result<entity::Server>> create_server(db::Db db, std::string hostname, std::string api_key,
                                                             std::optional<Uuid> organization_id);

// The stored row with an update's changes and the columns they touch. Only named members count;
// naming `firewall_plan_id` (even with the same plan, or null) also resets the firewall status to
// "pending". Ports above 32767 keep their 16 bits in the smallint column.
struct ServerChange {
  entity::Server row;
  db::ColumnSet<entity::Server> columns;
};
ServerChange server_change(entity::Server stored, const UpdateServer& update);

// A server's group and tags for its item. Both are secondary: a failed query gives no group and no
// tags rather than an error.
boost::asio::awaitable<std::optional<GroupSummary>> load_server_group(db::Db db, std::optional<Uuid> group_id);
boost::asio::awaitable<std::vector<TagSummary>> load_server_tags(db::Db db, Uuid server_id);

// POST /api/v1/register (agent router: no authentication layer).
boost::asio::awaitable<http::Response> register_server(http::Request& req, AppState& st);
// GET /api/v1/servers?organization_id=&group_id=&tag_id=
boost::asio::awaitable<http::Response> list_servers(http::Request& req, AppState& st);
// GET /api/v1/servers/:id
boost::asio::awaitable<http::Response> get_server(http::Request& req, AppState& st);
// PUT /api/v1/servers/:id (editor or admin of the server's organisation)
boost::asio::awaitable<http::Response> update_server(http::Request& req, AppState& st);
// DELETE /api/v1/servers/:id (admin of the server's organisation)
boost::asio::awaitable<http::Response> delete_server(http::Request& req, AppState& st);
// GET /api/v1/servers/:id/api-key
boost::asio::awaitable<http::Response> get_server_api_key(http::Request& req, AppState& st);

}  // namespace quorindale::api
