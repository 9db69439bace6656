/*
 * Runs the SQL behind the command queue and its audit log. A command enters as "pending" through
 * one of the two creation functions, is read by polls while its expiry lies ahead, and leaves that
 * status through a status update or the sweep inside a poll. Rivals are settled in the database,
 * by an advisory lock on creation and row locks on conditional updates and sweeps, so nothing here
 * keeps queue state between calls. Database failures travel back in Result; an unaccepted
 * conditional update is an empty optional, not an error. Write times come from this process's
 * clock, while a poll's two times come from its caller.
 */
#include "commands/queries.hpp"

namespace quorindale::commands {

namespace asio = boost::asio;
using entity::Command;

namespace {

// Lock space of the per-server creation lock (pg_advisory_xact_lock with two keys).
constexpr std::int32_t kCreationLockSpace = 0x436d6451;

// The list has to name its table: in the conditional update it stands beside "before", which also
// has "id" and "status", and bare names would be ambiguous there.
const std::string& command_columns() { return db::meta<Command>().select_list; }

}  // namespace

// The member pointer picks the column, so only plain std::string members of Command fit; an
// optional text column does not.
db::Filter<Command> command_column_eq_str(std::string Command::*column, std::string_view text) {
  db::Filter<Command> f;
  f.eq(column, text);
  return f;
}

db::Filter<Command> command_server_id_eq(const Uuid& server_id) {
  db::Filter<Command> f;
  f.eq(&Command::server_id, server_id);
  return f;
}

// Takes neither the creation lock nor the pending count, so no limit applies here. The id and
// signature are stored as the caller set them; neither is generated.
asio::awaitable<Result<Command>> create_command(const db::Db& db, Command command) {
  command.status = "pending";
  command.acknowledged_at.reset();
  command.completed_at.reset();
  command.result_message.reset();
  command.created_at = now_utc();
  co_return co_await db::insert(db, command);
}

// Sends the lock and the count together, then signs and inserts in the same transaction. The
// advisory lock lasts until that transaction ends, so a second creation for the server counts only
// after the first has committed or rolled back. The signer runs while the lock is held, so a slow
// one delays other creations for that server.
asio::awaitable<Result<LimitedCreation>> create_command_within_limit(const db::Db& db, Command command,
                                                                     std::int32_t max_pending,
                                                                     const CommandSigner& sign,
                                                                     CreationStep* failed_step) {
  CreationStep step_holder = CreationStep::Count;
  CreationStep& step = failed_step ? *failed_step : step_holder;
  // Set before the transaction opens, so a failure to open it reads as Count, whatever the
  // caller's variable held.
  step = CreationStep::Count;
  // The limit widened with its sign, then read unsigned: a negative limit is out of reach.
  const auto limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(max_pending));
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<LimitedCreation>> {
    // The count must be a statement of its own after the lock: its snapshot then sees every
    // creation committed by whoever held the lock before.
    std::vector<db::Statement> steps{
        db::object_lock(kCreationLockSpace, command.server_id),
        {"SELECT (SELECT COUNT(*) FROM \"commands\" WHERE \"server_id\" = $1 AND \"status\" = 'pending') AS "
         "\"pending\", $2::jsonb AS \"payload\"",
         db::Params(command.server_id, command.payload)},
    };
    auto rows = co_await db::pipeline(tx, steps);
    if (!rows) co_return fail(rows.error());
    // Results follow the order of the statements: index 0 belongs to the lock, index 1 to the
    // count and payload.
    const auto& answer = rows->at(1);
    if (answer.empty()) co_return fail(db::record_not_found("no rows returned by the pending count"));
    auto pending = answer[0].get<std::int64_t>("pending");
    if (!pending) co_return fail(pending.error());
    auto stored_payload = answer[0].get<boost::json::value>("payload");
    if (!stored_payload) co_return fail(stored_payload.error());
    LimitedCreation out;
    out.pending = static_cast<std::uint64_t>(*pending);
    // With a limit of 20, a count of 19 goes on to the insert, while 20 returns with `created`
    // empty and nothing written. A limit of -1 has become 18446744073709551615, which no count
    // reaches.
    if (out.pending >= limit) co_return out;

    // jsonb does not keep the order of object keys, so a signature over the caller's form might
    // not match what is read back later. The payload must be replaced before signing.
    command.payload = std::move(*stored_payload);
    // The signer sees the caller's status, times and message, because those columns are reset only
    // afterwards; a signature must not depend on them.
    command.signature = sign(command);
    command.status = "pending";
    command.acknowledged_at.reset();
    command.completed_at.reset();
    command.result_message.reset();
    command.created_at = now_utc();
    // From here on a failure reads as Insert, including one at commit. A successful creation
    // leaves this value too, so the step means something only after an error.
    step = CreationStep::Insert;
    auto created = co_await db::insert(tx, command);
    if (!created) co_return fail(created.error());
    out.created = std::move(*created);
    co_return out;
  });
}

asio::awaitable<Result<std::optional<Command>>> find_command_by_id(const db::Db& db, Uuid id) {
  co_return co_await db::find_by_key<Command>(db, id);
}

asio::awaitable<Result<Command>> update_command_status(const db::Db& db, Uuid id, std::string status,
                                                       std::optional<std::string> result_message) {
  auto found = co_await find_command_by_id(db, id);
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(db::row_gone("commands", "RecordNotFound Error: Command not found"));
  Command row = std::move(**found);
  const Timestamp now = now_utc();
  // The mask grows with the columns set below: "executing" without a message writes only the
  // status, while "completed" with one writes status, completion time and message.
  auto changed = db::columns(&Command::status);
  row.status = status;
  if (status == "acknowledged") {
    row.acknowledged_at = now;
    changed.bits |= db::columns(&Command::acknowledged_at).bits;
  }
  if (status == "completed" || status == "failed") {
    row.completed_at = now;
    changed.bits |= db::columns(&Command::completed_at).bits;
  }
  if (result_message) {
    row.result_message = std::move(result_message);
    changed.bits |= db::columns(&Command::result_message).bits;
  }
  co_return co_await db::update(db, row, changed);
}

// Two acknowledgements racing with FromStatus::Pending: the first turns "pending" into
// "acknowledged"; the second waits for the row lock, finds "acknowledged", matches no row and
// returns empty. With NotFinal a repeated "executing" is accepted and reports "executing" as the
// old status.
asio::awaitable<Result<std::optional<StatusChange>>> update_command_status_if(const db::Db& db, Uuid id,
                                                                              std::string status,
                                                                              std::optional<std::string> result_message,
                                                                              FromStatus from) {
  // The locked sub-select yields the status as it was when this statement got the row, so the
  // old status handed back is the one this write replaced.
  const std::string condition = from == FromStatus::Pending
                                    ? "\"before\".\"status\" = 'pending'"
                                    : "\"before\".\"status\" NOT IN ('cancelled', 'expired', 'completed', 'failed')";
  const std::string sql =
      "UPDATE \"commands\" SET \"status\" = $2::text, "
      "\"result_message\" = COALESCE($3::text, \"commands\".\"result_message\"), "
      "\"acknowledged_at\" = CASE WHEN $2::text = 'acknowledged' THEN $4::timestamptz "
      "ELSE \"commands\".\"acknowledged_at\" END, "
      "\"completed_at\" = CASE WHEN $2::text IN ('completed', 'failed') THEN $4::timestamptz "
      "ELSE \"commands\".\"completed_at\" END "
      "FROM (SELECT \"id\", \"status\" FROM \"commands\" WHERE \"id\" = $1 FOR UPDATE) AS \"before\" "
      "WHERE \"commands\".\"id\" = \"before\".\"id\" AND " +
      condition + " RETURNING \"before\".\"status\" AS \"old_status\", " + command_columns();
  // The order must match $1 to $4. An absent message binds as NULL, and COALESCE then keeps the
  // stored one; an empty string is not NULL and replaces it.
  db::Params params(id, status, result_message, now_utc());
  auto rows = co_await db::query(db, sql, params);
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return std::optional<StatusChange>{};
  auto command = db::read_row<Command>((*rows)[0]);
  if (!command) co_return fail(command.error());
  auto old_status = (*rows)[0].get<std::string>("old_status");
  if (!old_status) co_return fail(old_status.error());
  co_return StatusChange{std::move(*old_status), std::move(*command)};
}

// Both halves of the statement see one snapshot, so a row swept here still looks "pending" to the
// SELECT, and only the expiry test keeps it out. `read_time` must therefore not be earlier than
// `sweep_time`: with a sweep at 12:00 and a read at 11:58, a command expiring at 11:59 would be
// marked expired and still returned. Returned rows are not changed, so a command comes back on
// later polls until its status changes or it expires.
asio::awaitable<Result<std::vector<Command>>> poll_commands(const db::Db& db, Uuid server_id, Timestamp sweep_time,
                                                           Timestamp read_time) {
  // SKIP LOCKED: a poll never waits for (or deadlocks with) another poll sweeping the same rows,
  // nor for an acknowledgement or cancel holding one; whoever holds the row decides its status.
  static const std::string sql =
      "WITH \"swept\" AS (UPDATE \"commands\" SET \"status\" = 'expired' WHERE \"id\" IN "
      "(SELECT \"id\" FROM \"commands\" WHERE \"status\" = 'pending' AND \"expires_at\" < $2 "
      "FOR UPDATE SKIP LOCKED)) "
      "SELECT " + command_columns() + " FROM \"commands\" WHERE \"commands\".\"server_id\" = $1 "
      "AND \"commands\".\"status\" = 'pending' AND \"commands\".\"expires_at\" > $3 "
      "ORDER BY \"commands\".\"priority\" DESC, \"commands\".\"issued_at\" ASC";
  db::Params params(server_id, sweep_time, read_time);
  co_return co_await db::fetch_all<Command>(db, sql, params);
}

asio::awaitable<Result<std::vector<Command>>> list_recent_commands(const db::Db& db, std::int64_t limit) {
  db::Filter<Command> filter;
  filter.order_by(&Command::created_at, db::Order::Desc).limit(limit);
  co_return co_await db::select_all(db, filter);
}

asio::awaitable<Result<std::vector<Command>>> list_commands_of_server(const db::Db& db, Uuid server_id,
                                                                     std::int64_t limit) {
  auto filter = command_server_id_eq(server_id);
  filter.order_by(&Command::created_at, db::Order::Desc).limit(limit);
  co_return co_await db::select_all(db, filter);
}

// Expired commands count until a poll sweeps them; a poll by any server does, as the sweep is not
// limited to one.
asio::awaitable<Result<std::uint64_t>> count_pending_commands(const db::Db& db, Uuid server_id) {
  auto filter = command_server_id_eq(server_id);
  filter.eq(&Command::status, std::string_view("pending"));
  co_return co_await db::count(db, filter);
}

asio::awaitable<Result<bool>> has_executing_command_of_type(const db::Db& db, Uuid server_id,
                                                            std::string command_type) {
  auto filter = command_server_id_eq(server_id);
  filter.eq(&Command::command_type, command_type).eq(&Command::status, std::string_view("executing"));
  auto n = co_await db::count(db, filter);
  if (!n) co_return fail(n.error());
  co_return *n > 0;
}

asio::awaitable<Result<entity::CommandAuditLog>> insert_command_audit_entry(const db::Db& db,
                                                                            entity::CommandAuditLog entry) {
  // Unlike a command's id, this one is made here, so storing the same entry twice gives two rows.
  entry.id = Uuid::random();
  entry.timestamp = now_utc();
  co_return co_await db::insert(db, entry);
}

asio::awaitable<Result<std::vector<entity::CommandAuditLog>>> list_command_audit_entries(const db::Db& db,
                                                                                        Uuid command_id) {
  db::Filter<entity::CommandAuditLog> filter;
  filter.eq(&entity::CommandAuditLog::command_id, command_id)
      .order_by(&entity::CommandAuditLog::timestamp, db::Order::Asc);
  co_return co_await db::select_all(db, filter);
}

// LIMIT 1 keeps the tag lookup a single value, since PostgreSQL rejects a scalar subquery with
// several rows. An unknown name makes it NULL, which matches no link, so the result is an empty
// list. IN, unlike a join, lists a server once even if its tag link is duplicated.
asio::awaitable<Result<std::vector<entity::Server>>> list_servers_with_tag_name(const db::Db& db,
                                                                               std::string tag_name) {
  static const std::string sql =
      "SELECT " + db::meta<entity::Server>().select_list +
      " FROM \"servers\" WHERE \"servers\".\"id\" IN (SELECT \"server_id\" FROM \"server_tags\" WHERE \"tag_id\" = "
      "(SELECT \"id\" FROM \"tags\" WHERE \"name\" = $1 LIMIT 1)) ORDER BY \"servers\".\"hostname\" ASC";
  db::Params params(tag_name);
  co_return co_await db::fetch_all<entity::Server>(db, sql, params);
}

}  // namespace quorindale::commands
