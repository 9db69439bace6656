#pragma once
// The command queue over HTTP. Agents (by their API key): the poll, the acknowledgement and the
// status report. People with access to a server: the command lists, one command, its audit trail;
// with the edit right on it: creation, bulk creation (queued) and cancellation.
//
// These handlers log nothing and answer a database failure with status 500 and the database
// error's own text. A server or command the caller may not see is answered like a missing one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "state/app_state.hpp"
#include "commands/records.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "http/message.hpp"

namespace quorindale::commands {

// The agent's status report; also [status, message].
struct UpdateCommandStatus {
  CommandStatus status = CommandStatus::pending;
  std::optional<std::string> message;
};
BOOST_DESCRIBE_STRUCT(UpdateCommandStatus, (), (status, message))
QUORINDALE_JSON_FULL_ARRAY(UpdateCommandStatus)

struct CreateCommand {
  Uuid server_id;
  CommandType command_type = CommandType::update;
  boost::json::value payload;  // required; JSON null is a value
  std::int32_t priority = 0;
  std::int32_t expiration_minutes = 60;
};
BOOST_DESCRIBE_STRUCT(CreateCommand, (), (server_id, command_type, payload, priority, expiration_minutes))
QUORINDALE_JSON_DEFAULTS(CreateCommand, priority, expiration_minutes)

enum class BulkTargetType { servers, organization, tag, all };
BOOST_DESCRIBE_ENUM(BulkTargetType, servers, organization, tag, all)

// {"type": "servers", "ids": [...]}, {"type": "organization", "organization_id": ...},
// {"type": "tag", "tag": ...} or {"type": "all"}; members another variant names are ignored.
struct BulkTarget {
  BulkTargetType type = BulkTargetType::all;
  std::vector<Uuid> ids;
  Uuid organization_id;
  std::string tag;
};
bool quorindale_json_read(json::Reader& r, BulkTarget& out);
void quorindale_json_write(json::Writer& w, const BulkTarget& target);

struct BulkCommandRequest {
  CommandType command_type = CommandType::update;
  boost::json::value payload;  // absent: null
  BulkTarget target;
  std::int32_t priority = 5;
};
BOOST_DESCRIBE_STRUCT(BulkCommandRequest, (), (command_type, payload, target, priority))
QUORINDALE_JSON_DEFAULTS(BulkCommandRequest, payload, priority)

// The largest status report read.
inline constexpr std::size_t kStatusReportBodyLimit = 65'536;
// The most commands the two lists answer.
inline constexpr std::int64_t kCommandListLimit = 100;

// GET /api/v1/commands (agent)
boost::asio::awaitable<http::Response> agent_poll_commands(http::Request& req, AppState& st);
// POST /api/v1/commands/:id/ack (agent)
boost::asio::awaitable<http::Response> acknowledge_command(http::Request& req, AppState& st);
// POST /api/v1/commands/:id/status (agent)
boost::asio::awaitable<http::Response> report_command_status(http::Request& req, AppState& st);
// The status report's body as the connection reads it: the path's id and the key header are
// checked first (no body byte is read without them), then at most kStatusReportBodyLimit bytes.
const http::BodyRule& status_report_body_rule();

// GET /api/v1/admin/commands
boost::asio::awaitable<http::Response> list_admin_commands(http::Request& req, AppState& st);
// POST /api/v1/admin/commands
boost::asio::awaitable<http::Response> create_admin_command(http::Request& req, AppState& st);
// POST /api/v1/admin/commands/bulk
boost::asio::awaitable<http::Response> create_bulk_commands(http::Request& req, AppState& st);
// GET /api/v1/admin/commands/:id
boost::asio::awaitable<http::Response> get_admin_command(http::Request& req, AppState& st);
// DELETE /api/v1/admin/commands/:id
boost::asio::awaitable<http::Response> cancel_command(http::Request& req, AppState& st);
// GET /api/v1/admin/commands/:id/audit
boost::asio::awaitable<http::Response> get_command_audit(http::Request& req, AppState& st);
// GET /api/v1/servers/:id/commands
boost::asio::awaitable<http::Response> list_server_commands(http::Request& req, AppState& st);

}  // namespace quorindale::commands
