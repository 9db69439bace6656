#pragma once
// The command queue's vocabulary and JSON forms: command types and statuses with their texts, the
// full command record as administrators see it, a command as the agent's poll delivers it, and
// one audit entry. Times are written with the offset "+00:00", and JSON values (payloads, audit
// details) with their object members in ascending key order, as agents rebuild them for the
// signature.
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "entity/command.hpp"
#include "entity/command_audit_log.hpp"

namespace quorindale::commands {

enum class CommandType { update, restart, health_check, configure_nginx, configure_mysql, configure_phpfpm };
BOOST_DESCRIBE_ENUM(CommandType, update, restart, health_check, configure_nginx, configure_mysql, configure_phpfpm)
QUORINDALE_JSON_ENUM_TEXTS(CommandType, "update", "restart", "health_check", "configure_nginx", "configure_mysql",
                           "configure_phpfpm")

enum class CommandStatus { pending, acknowledged, executing, completed, failed, cancelled, expired };
BOOST_DESCRIBE_ENUM(CommandStatus, pending, acknowledged, executing, completed, failed, cancelled, expired)
QUORINDALE_JSON_ENUM_TEXTS(CommandStatus, "pending", "acknowledged", "executing", "completed", "failed", "cancelled",
                           "expired")

std::string_view command_type_as_str(CommandType type);
std::string_view command_status_as_str(CommandStatus status);

// Both enumerations read from a JSON string holding one of their texts exactly, or from an object
// whose only member is such a text with the value null.
bool quorindale_json_read(json::Reader& r, CommandType& out);
bool quorindale_json_read(json::Reader& r, CommandStatus& out);

// RFC 3339 with the offset "+00:00" and a fraction only when there is one; years outside 0 to
// 9999 carry a sign.
std::string command_time_text(Timestamp t);

// An object's members in ascending byte order of their keys.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object);

// A JSON value with every object's members in ascending byte order of their keys.
void write_sorted_json(json::Writer& w, const boost::json::value& v);

// The full record: id, server_id, command_type, payload, priority, signature, issued_at,
// expires_at, status, acknowledged_at, completed_at, result_message, created_by, created_at.
void write_command_response(json::Writer& w, const entity::Command& c);
// As the poll delivers it: id, server_id, command_type, payload, priority, issued_at, expires_at,
// signature.
void write_agent_command(json::Writer& w, const entity::Command& c);
// id, command_id, server_id, hostname, command_type, action, old_status, new_status, details,
// timestamp, actor_type, actor_id.
void write_audit_entry(json::Writer& w, const entity::CommandAuditLog& e);

// {"<key>":[item,...]} with each item written by `write_item`.
template <class T, class F>
std::string json_list(std::string_view key, const std::vector<T>& items, F write_item) {
  std::string out = "{\"";
  out += key;
  out += "\":[";
  json::Writer w(out);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_item(w, items[i]);
  }
  out += "]}";
  return out;
}

}  // namespace quorindale::commands
