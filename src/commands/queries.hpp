#pragma once
// The agent command queue: commands and their audit log. Statuses are plain text compared byte for
// byte; which changes of status are allowed is the callers' decision, not this module's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"
#include "entity/command.hpp"
#include "entity/command_audit_log.hpp"

namespace quorindale::db {

// commands.<column> = text (`status`, `command_type`).
Filter<entity::Command> command_column_eq_str(std::string entity::Command::*column, std::string_view text);
// commands.server_id = id.
Filter<entity::Command> command_server_id_eq(const Uuid& server_id);


// Stores the command with the caller's id, server, type, payload, priority, signature, issue and
// expiry times and creator, as "pending" with no acknowledgement, completion or message, and the
// current time as `created_at` (whatever `command` holds in those columns); returns the stored row.
// An id already in use is the database error.
boost::asio::awaitable<Result<entity::Command>> create_command(const Db& db, entity::Command command);

boost::asio::awaitable<Result<std::optional<entity::Command>>> find_command_by_id(const Db& db, Uuid id);

// Sets the status, and with it `acknowledged_at` (for exactly "acknowledged") or `completed_at`
// (for exactly "completed" or "failed") to the current time, and `result_message` when one is
// given; every other column keeps its value. Returns the row as stored. No such command: the
// not-found error "Command not found", nothing written.
boost::asio::awaitable<Result<entity::Command>> update_command_status(const Db& db, Uuid id, std::string status,
                                                                      std::optional<std::string> result_message);

// "pending" commands of the server, whether or not past their expiry.
boost::asio::awaitable<Result<std::uint64_t>> count_pending_commands(const Db& db, Uuid server_id);
// Does the server have a command of this type in "executing".
boost::asio::awaitable<Result<bool>> has_executing_command_of_type(const Db& db, Uuid server_id,
                                                                   std::string command_type);


// Stores one audit row from the caller's columns with a new id and the current time as
// `timestamp` (whatever `entry` holds in those two); returns the stored row.
boost::asio::awaitable<Result<entity::CommandAuditLog>> insert_command_audit_entry(const Db& db,
                                                                                   entity::CommandAuditLog entry);

}  // namespace quorindale::db
