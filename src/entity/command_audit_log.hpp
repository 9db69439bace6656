#pragma once
// One recorded step in the life of a command (the table name is singular).
// Inserts supply `id` and `timestamp`, which have no database default.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CommandAuditLog {
  static constexpr std::string_view kTable = "command_audit_log";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid command_id;
  Uuid server_id;
  std::string hostname;
  std::string command_type;
  std::string action;
  std::optional<std::string> old_status;
  std::optional<std::string> new_status;
  std::optional<boost::json::value> details;  // SQL NULL is absent; JSON null is a present null
  Timestamp timestamp;
  std::string actor_type;
  std::string actor_id;  // text, not a UUID
};

BOOST_DESCRIBE_STRUCT(CommandAuditLog, (), (id, command_id, server_id, hostname, command_type,
    action, old_status, new_status, details, timestamp, actor_type, actor_id))

}  // namespace quorindale::entity
