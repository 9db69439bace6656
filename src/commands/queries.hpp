#pragma once
// The agent command queue in the database: commands and their audit log. Statuses are plain text
// compared byte for byte. Every change that depends on a command's current status is one
// conditional statement, so two requests that race for the same command cannot both win.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"
#include "entity/command.hpp"
#include "entity/command_audit_log.hpp"
#include "entity/server.hpp"

namespace quorindale::commands {

// commands.<column> = text (`status`, `command_type`).
db::Filter<entity::Command> command_column_eq_str(std::string entity::Command::*column, std::string_view text);
// commands.server_id = id.
db::Filter<entity::Command> command_server_id_eq(const Uuid& server_id);

// Stores the command with the caller's id, server, type, payload, priority, signature, issue and
// expiry times and creator, as "pending" with no acknowledgement, completion or message, and the
// current time as `created_at` (whatever `command` holds in those columns); returns the stored row.
// An id already in use is the database error.
boost::asio::awaitable<Result<entity::Command>> create_command(const db::Db& db, entity::Command command);

// Computes the signature of a command whose payload is already in its stored form.
using CommandSigner = std::function<std::string(const entity::Command&)>;

struct LimitedCreation {
  std::optional<entity::Command> created;  // empty: the server was at its limit
  std::uint64_t pending = 0;               // the server's pending commands before this one
};

// Where a failed creation stopped: at the lock and count, or at the insert.
enum class CreationStep { Count, Insert };

// Creates a command unless the server already has `max_pending` or more "pending" commands (the
// count compared unsigned with the limit widened with its sign: 0 refuses all, a negative limit
// none). Count and insert run in one transaction under a per-server lock, so concurrent creations
// cannot together pass the limit. The payload is first put into the form the jsonb column gives
// back, and `sign` sees the command with that payload: what is signed is what agents receive.
// On failure `failed_step` (when given) tells which step failed.
boost::asio::awaitable<Result<LimitedCreation>> create_command_within_limit(const db::Db& db, entity::Command command,
                                                                            std::int32_t max_pending,
                                                                            const CommandSigner& sign,
                                                                            CreationStep* failed_step = nullptr);

boost::asio::awaitable<Result<std::optional<entity::Command>>> find_command_by_id(const db::Db& db, Uuid id);

// Sets the status, and with it `acknowledged_at` (for exactly "acknowledged") or `completed_at`
// (for exactly "completed" or "failed") to the current time, and `result_message` when one is
// given; every other column keeps its value. Returns the row as stored. No such command: the
// not-found error "Command not found", nothing written. Unconditional: for the server's own jobs.
boost::asio::awaitable<Result<entity::Command>> update_command_status(const db::Db& db, Uuid id, std::string status,
                                                                      std::optional<std::string> result_message);

// Which current statuses a conditional status write accepts.
enum class FromStatus {
  Pending,   // exactly "pending"
  NotFinal,  // anything but "cancelled", "expired", "completed" and "failed"
};

struct StatusChange {
  std::string old_status;
  entity::Command command;  // as written
};

// The same column changes as update_command_status, in one statement that applies only when the
// command's current status is accepted by `from`. Nothing: no such command, or its status was not
// accepted (nothing written).
boost::asio::awaitable<Result<std::optional<StatusChange>>> update_command_status_if(
    const db::Db& db, Uuid id, std::string status, std::optional<std::string> result_message, FromStatus from);

// One agent poll in one statement: every server's "pending" commands that expired before
// `sweep_time` become "expired" (rows another poll is sweeping at that moment are left to it), and
// the server's "pending" commands that expire after `read_time` are read, highest priority first,
// then oldest issue first.
boost::asio::awaitable<Result<std::vector<entity::Command>>> poll_commands(const db::Db& db, Uuid server_id,
                                                                          Timestamp sweep_time, Timestamp read_time);

// The newest commands by creation time, of every server or of one.
boost::asio::awaitable<Result<std::vector<entity::Command>>> list_recent_commands(const db::Db& db,
                                                                                 std::int64_t limit);
boost::asio::awaitable<Result<std::vector<entity::Command>>> list_commands_of_server(const db::Db& db, Uuid server_id,
                                                                                    std::int64_t limit);

// "pending" commands of the server, whether or not past their expiry.
boost::asio::awaitable<Result<std::uint64_t>> count_pending_commands(const db::Db& db, Uuid server_id);
// Does the server have a command of this type in "executing".
boost::asio::awaitable<Result<bool>> has_executing_command_of_type(const db::Db& db, Uuid server_id,
                                                                   std::string command_type);

// Stores one audit row from the caller's columns with a new id and the current time as
// `timestamp` (whatever `entry` holds in those two); returns the stored row.
boost::asio::awaitable<Result<entity::CommandAuditLog>> insert_command_audit_entry(const db::Db& db,
                                                                                   entity::CommandAuditLog entry);
// A command's audit entries, oldest first.
boost::asio::awaitable<Result<std::vector<entity::CommandAuditLog>>> list_command_audit_entries(const db::Db& db,
                                                                                               Uuid command_id);

// The servers that carry the first tag the database finds with this exact name (of whichever
// organisation), by host name.
boost::asio::awaitable<Result<std::vector<entity::Server>>> list_servers_with_tag_name(const db::Db& db,
                                                                                      std::string tag_name);

}  // namespace quorindale::commands
