#include "commands/queries.hpp"

namespace quorindale::db {

namespace asio = boost::asio;

Filter<entity::Command> command_column_eq_str(std::string entity::Command::*column, std::string_view text) {
  Filter<entity::Command> f;
  f.eq(column, text);
  return f;
}

Filter<entity::Command> command_server_id_eq(const Uuid& server_id) {
  Filter<entity::Command> f;
  f.eq(&entity::Command::server_id, server_id);
  return f;
}

asio::awaitable<Result<entity::Command>> create_command(const Db& db, entity::Command command) {
  command.status = "pending";
  command.acknowledged_at.reset();
  command.completed_at.reset();
  command.result_message.reset();
  command.created_at = now_utc();
  co_return co_await insert(db, command);
}

asio::awaitable<Result<std::optional<entity::Command>>> find_command_by_id(const Db& db, Uuid id) {
  co_return co_await find_by_key<entity::Command>(db, id);
}

asio::awaitable<Result<entity::Command>> update_command_status(const Db& db, Uuid id, std::string status,
                                                               std::optional<std::string> result_message) {
  auto found = co_await find_command_by_id(db, id);
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(record_not_found("Command not found"));
  entity::Command row = std::move(**found);
  const Timestamp now = now_utc();
  auto changed = columns(&entity::Command::status);
  row.status = status;
  if (status == "acknowledged") {
    row.acknowledged_at = now;
    changed.bits |= columns(&entity::Command::acknowledged_at).bits;
  }
  if (status == "completed" || status == "failed") {
    row.completed_at = now;
    changed.bits |= columns(&entity::Command::completed_at).bits;
  }
  if (result_message) {
    row.result_message = std::move(result_message);
    changed.bits |= columns(&entity::Command::result_message).bits;
  }
  co_return co_await update(db, row, changed);
}

asio::awaitable<Result<std::uint64_t>> count_pending_commands(const Db& db, Uuid server_id) {
  auto filter = command_server_id_eq(server_id);
  filter.eq(&entity::Command::status, std::string_view("pending"));
  co_return co_await count(db, filter);
}

asio::awaitable<Result<bool>> has_executing_command_of_type(const Db& db, Uuid server_id, std::string command_type) {
  auto filter = command_server_id_eq(server_id);
  filter.eq(&entity::Command::command_type, command_type).eq(&entity::Command::status, std::string_view("executing"));
  auto n = co_await count(db, filter);
  if (!n) co_return fail(n.error());
  co_return *n > 0;
}

asio::awaitable<Result<entity::CommandAuditLog>> insert_command_audit_entry(const Db& db,
                                                                            entity::CommandAuditLog entry) {
  entry.id = Uuid::random();
  entry.timestamp = now_utc();
  co_return co_await insert(db, entry);
}

}  // namespace quorindale::db
