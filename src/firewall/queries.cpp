/*
 * Reads and writes the firewall tables, mostly with one statement per call, and hands database
 * errors back to the caller. Appending a rule, reordering rules and deleting a plan first take the
 * same per-plan lock, so for one plan they run one after another. The functions that mark servers
 * or record an apply's status drop their errors instead. An apply's address lists come from
 * admitted_addresses, merge_whitelist and server_addresses, and set_firewall_status stores its
 * outcome. Roll-back entries stay in app_settings from remember_armed_roll_back until
 * forget_armed_roll_back, keyed by server and directory.
 */
#include "firewall/queries.hpp"

#include <algorithm>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"

namespace quorindale::firewall {

namespace asio = boost::asio;
using entity::FirewallPlan;
using entity::FirewallRule;
using entity::Server;
using entity::UserWhitelistIp;

namespace {

// A value given replaces the column (optional or not); none leaves it.
template <class E, class M, class V>
void set_if(E& row, db::ColumnSet<E>& columns, M E::*member, const std::optional<V>& value) {
  // An absent value sets no bit either, which is how update_rule can tell that a change names
  // nothing. It also means that no change can put an optional column back to null.
  if (!value) return;
  row.*member = *value;
  columns.bits.set(db::column_position(member));
}

// Lock space of a plan's rule order (db::lock_object): an appended rule's position and a reordering
// are decided one after another, so two appends never share a position and two reorderings, which
// would write the same rows in different orders, never deadlock.
constexpr std::int32_t kRuleOrderLockSpace = 0x46775275;

// The base filter of the rule queries below. find_rule and delete_rule add the rule id to it, so a
// rule id that belongs to another plan matches no row.
db::Filter<FirewallRule> rules_of(Uuid plan_id) {
  db::Filter<FirewallRule> f;
  f.eq(&FirewallRule::firewall_plan_id, plan_id);
  return f;
}

}  // namespace

// ---- plans -----------------------------------------------------------------------------------------

Task<std::vector<FirewallPlan>> list_plans(const db::Db& db) {
  db::Filter<FirewallPlan> f;
  f.order_by(&FirewallPlan::name);
  co_return co_await db::select_all(db, f);
}

Task<std::optional<FirewallPlan>> find_plan(const db::Db& db, Uuid id) {
  co_return co_await db::find_by_key<FirewallPlan>(db, id);
}

Task<FirewallPlan> insert_plan(const db::Db& db, const FirewallPlan& plan) { co_return co_await db::insert(db, plan); }

// Works on its own copy of the stored plan: the given values are laid over it and only the columns
// marked in the set are written.
Task<FirewallPlan> update_plan(const db::Db& db, FirewallPlan stored, const PlanChange& change) {
  db::ColumnSet<FirewallPlan> columns;
  set_if(stored, columns, &FirewallPlan::name, change.name);
  set_if(stored, columns, &FirewallPlan::description, change.description);
  set_if(stored, columns, &FirewallPlan::default_policy, change.default_policy);
  set_if(stored, columns, &FirewallPlan::block_ping, change.block_ping);
  stored.updated_at = now_utc();
  // Marked whatever the change holds, so the column set is never empty here and a change that
  // names nothing still moves updated_at. update_rule has no such column and needs its early
  // return.
  columns.bits.set(db::column_position(&FirewallPlan::updated_at));
  co_return co_await db::update(db, stored, columns);
}

Task<std::uint64_t> delete_plan(const db::Db& db, Uuid id) {
  // The plan's rule-order lock before its row (the lock order of db/pool.hpp): an append or a
  // reordering under way ends first.
  const std::vector<db::Statement> statements{
      db::object_lock(kRuleOrderLockSpace, id),
      db::Statement{R"(DELETE FROM "firewall_plans" WHERE "id" = $1)", db::Params(id)}};
  // The results come back in statement order: the lock first, the DELETE last.
  auto done = co_await db::pipeline(db, statements);
  if (!done) co_return fail(done.error());
  // The last result is the DELETE's, so this is 1 for a plan that existed and 0 for an unknown id.
  // Adding a statement after the DELETE would change what is counted.
  co_return done->back().affected();
}

Task<std::uint64_t> count_plan_rules(const db::Db& db, Uuid plan_id) {
  auto f = rules_of(plan_id);
  co_return co_await db::count(db, f);
}

Task<std::uint64_t> count_plan_servers(const db::Db& db, Uuid plan_id) {
  db::Filter<Server> f;
  f.eq(&Server::firewall_plan_id, plan_id);
  co_return co_await db::count(db, f);
}

// ---- rules -----------------------------------------------------------------------------------------

Task<std::vector<FirewallRule>> plan_rules(const db::Db& db, Uuid plan_id) {
  auto f = rules_of(plan_id);
  f.order_by(&FirewallRule::position);
  co_return co_await db::select_all(db, f);
}

// The rule is taken by value because its position is overwritten. The lambda refers to it by
// reference, which holds because this coroutine awaits the transaction to its end before its frame
// goes away.
Task<FirewallRule> append_rule(const db::Db& db, FirewallRule rule) {
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<FirewallRule>> {
    // The lock has to come before the read of the last position. Otherwise two appends could both
    // read 3 as the highest and both store 4.
    auto locked = co_await db::lock_object(tx, kRuleOrderLockSpace, rule.firewall_plan_id);
    if (!locked) co_return fail(locked.error());
    auto f = rules_of(rule.firewall_plan_id);
    // Descending order puts the highest position first, so select_one yields the plan's last rule.
    f.order_by(&FirewallRule::position, db::Order::Desc);
    auto last = co_await db::select_one(tx, f);
    if (!last) co_return fail(last.error());
    // Two layers are read here: the result was checked above, and the optional inside it is empty
    // for a plan without rules. A highest position of 3 gives 4, no rule gives 1. Gaps are not
    // filled: positions 1 and 3 also give 4.
    rule.position = *last ? (*last)->position + 1 : 1;
    co_return co_await db::insert(tx, rule);
  });
}

Task<std::optional<FirewallRule>> find_rule(const db::Db& db, Uuid plan_id, Uuid rule_id) {
  auto f = rules_of(plan_id);
  // Both ids must match, so a rule of another plan comes back as an empty optional, just like an
  // unknown id.
  f.eq(&FirewallRule::id, rule_id);
  co_return co_await db::select_one(db, f);
}

Task<FirewallRule> update_rule(const db::Db& db, FirewallRule stored, const RuleChange& change) {
  db::ColumnSet<FirewallRule> columns;
  set_if(stored, columns, &FirewallRule::port, change.port);
  set_if(stored, columns, &FirewallRule::protocol, change.protocol);
  set_if(stored, columns, &FirewallRule::direction, change.direction);
  set_if(stored, columns, &FirewallRule::source, change.source);
  set_if(stored, columns, &FirewallRule::action, change.action);
  set_if(stored, columns, &FirewallRule::description, change.description);
  // Without a marked column there is nothing to SET, so the caller's copy comes back without a
  // database call. That also means that the row is not checked to still exist.
  if (columns.empty()) co_return stored;
  co_return co_await db::update(db, stored, columns);
}

// The remaining rules keep their positions: removing the second of 1, 2, 3 leaves 1 and 3. Their
// order is unchanged, and append_rule counts on from the highest.
Task<std::uint64_t> delete_rule(const db::Db& db, Uuid plan_id, Uuid rule_id) {
  auto f = rules_of(plan_id);
  f.eq(&FirewallRule::id, rule_id);
  co_return co_await db::delete_where(db, f);
}

Task<void> reorder_rules(const db::Db& db, Uuid plan_id, const std::vector<Uuid>& rule_ids) {
  // An empty list would only take and release the lock, so it succeeds without a round trip.
  if (rule_ids.empty()) co_return Result<void>{};
  // One round trip; the statements form one implicit transaction, so a failure leaves every
  // position as it was. A later occurrence of an id overwrites an earlier one.
  std::vector<db::Statement> statements;
  statements.reserve(rule_ids.size() + 1);
  // The lock must be the first statement, so that no row is written before a concurrent append or
  // reordering of this plan has finished.
  statements.push_back(db::object_lock(kRuleOrderLockSpace, plan_id));
  // The place in the list, counted from 1, becomes the position. For the list A, B, A the
  // statements set A to 1, B to 2 and A to 3, so B ends up before A. A rule that is not listed
  // keeps the position it had.
  for (std::size_t i = 0; i < rule_ids.size(); ++i) {
    statements.push_back({R"(UPDATE "firewall_rules" SET "position" = $1 WHERE "id" = $2 AND "firewall_plan_id" = $3)",
                          db::Params(static_cast<std::int32_t>(i + 1), rule_ids[i], plan_id)});
  }
  auto done = co_await db::pipeline(db, statements);
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

// ---- whitelisted addresses ----------------------------------------------------------------------------

Task<std::vector<UserWhitelistIp>> list_whitelist(const db::Db& db, Uuid user_id) {
  db::Filter<UserWhitelistIp> f;
  f.eq(&UserWhitelistIp::user_id, user_id);
  f.order_by(&UserWhitelistIp::created_at, db::Order::Desc);
  co_return co_await db::select_all(db, f);
}

Task<UserWhitelistIp> insert_whitelist(const db::Db& db, const UserWhitelistIp& entry) {
  co_return co_await db::insert(db, entry);
}

Task<std::uint64_t> delete_whitelist(const db::Db& db, Uuid user_id, Uuid entry_id) {
  db::Filter<UserWhitelistIp> f;
  f.eq(&UserWhitelistIp::id, entry_id);
  // The owner is part of the condition, so an entry of another user is left alone and the count
  // returned is 0.
  f.eq(&UserWhitelistIp::user_id, user_id);
  co_return co_await db::delete_where(db, f);
}

// ---- marking servers out of date ---------------------------------------------------------------------

asio::awaitable<void> mark_plan_servers_pending(const db::Db& db, Uuid plan_id) {
  // There is no condition on the current status: a server that is synced, applying or in error
  // becomes pending too. The last error and the time of the last apply stay as they are.
  auto done = co_await db::execute(db, R"(UPDATE "servers" SET "firewall_status" = $1 WHERE "firewall_plan_id" = $2)",
                                   db::Params(kStatusPending, plan_id));
  (void)done;  // the change that called this stands either way
}

// The organisations whose servers admit a user's addresses, as a condition on "servers" with the
// user id as $1 (kept in step with admitted_addresses).
constexpr std::string_view kAdmittedOrganisations =
    R"((EXISTS (SELECT 1 FROM "users" WHERE "id" = $1 AND "is_global_admin"))"
    R"( OR "organization_id" IN (SELECT "organization_id" FROM "user_organization_memberships")"
    R"( WHERE "user_id" = $1 AND "role" IN ('editor', 'admin'))))";

asio::awaitable<void> mark_user_servers_pending(const db::Db& db, Uuid user_id) {
  // The user id has to be $1 because the shared condition refers to it by that number, so the
  // status takes $2. The condition brings its own outer parentheses; without them its OR would
  // bind looser than this AND and let in servers that have no plan.
  const std::string sql = R"(UPDATE "servers" SET "firewall_status" = $2 WHERE "firewall_plan_id" IS NOT NULL AND )" +
                          std::string(kAdmittedOrganisations);
  auto done = co_await db::execute(db, sql, db::Params(user_id, kStatusPending));
  (void)done;
}

// ---- status list ----------------------------------------------------------------------------------------

Task<std::vector<Server>> servers_with_plan(const db::Db& db) {
  db::Filter<Server> f;
  // Only the plan column is tested, so servers of any status are returned.
  f.not_null(&Server::firewall_plan_id);
  co_return co_await db::select_all(db, f);
}

// ---- apply jobs ------------------------------------------------------------------------------------------

Task<std::vector<std::string>> admitted_addresses(const db::Db& db, Uuid organization_id) {
  // Members first, then the global administrators who are not members with such a role.
  constexpr std::string_view sql = R"(
    WITH admitted AS (
      SELECT DISTINCT "user_id", 0 AS "rank" FROM "user_organization_memberships"
        WHERE "organization_id" = $1 AND "role" IN ('editor', 'admin')
      UNION ALL
      SELECT "id", 1 FROM "users" WHERE "is_global_admin" AND "id" NOT IN (
        SELECT "user_id" FROM "user_organization_memberships"
          WHERE "organization_id" = $1 AND "role" IN ('editor', 'admin'))
    )
    SELECT w."ip_address" FROM "user_whitelist_ips" w JOIN admitted a ON a."user_id" = w."user_id"
      ORDER BY a."rank", w."user_id", w."created_at", w."id")";
  // UNION ALL removes no duplicates, so the NOT IN keeps a global administrator who is also an
  // editor or admin here from being listed twice; one who is only a viewer here still comes in
  // with rank 1. An address that two users both entered appears twice.
  co_return co_await db::fetch_all<std::string>(db, sql, db::Params(organization_id));
}

std::vector<std::string> merge_whitelist(std::vector<std::string> user_addresses,
                                         const std::vector<std::string>& configured) {
  // The search covers entries already appended, so a repeat within the configured list is added
  // once: a, b merged with b, c, c gives a, b, c. Repeats that were already among the user
  // addresses stay.
  for (const auto& entry : configured) {
    if (std::find(user_addresses.begin(), user_addresses.end(), entry) == user_addresses.end())
      user_addresses.push_back(entry);
  }
  return user_addresses;
}

std::vector<std::string> server_addresses(const Server& server) {
  std::vector<std::string> out;
  if (!server.ip_addresses || !server.ip_addresses->is_array()) return out;
  for (const auto& v : server.ip_addresses->get_array()) {
    // One element that is not a string discards the whole list, including the strings gathered
    // before it.
    if (!v.is_string()) return {};
    out.emplace_back(v.get_string());
  }
  return out;
}

asio::awaitable<void> set_firewall_status(const db::Db& db, Uuid server_id, std::string_view status,
                                          std::optional<std::string> error) {
  // The error quotes the remote apply's output: a NUL in it would fail this write and leave the
  // server's status as the job found it.
  if (error) error = text::storable(*error);
  // Only a synced outcome moves the time of the last apply. In both branches an absent error is
  // written as NULL, which clears the message of an earlier run.
  if (status == kStatusSynced) {
    auto done = co_await db::execute(
        db,
        R"(UPDATE "servers" SET "firewall_status" = $2, "firewall_last_error" = $3, "firewall_last_applied_at" = $4 WHERE "id" = $1)",
        db::Params(server_id, status, error, now_utc()));
    (void)done;
  } else {
    // The time of the last apply is left out on purpose of the statement, so a failed run still
    // shows when the server was last synced.
    auto done = co_await db::execute(
        db, R"(UPDATE "servers" SET "firewall_status" = $2, "firewall_last_error" = $3 WHERE "id" = $1)",
        db::Params(server_id, status, error));
    (void)done;
  }
}

namespace {

// Builds the key for both storing and deleting, so the two always agree. The prefix must also stay
// in step with the LIKE pattern in armed_roll_backs, or stored entries would no longer be found.
std::string armed_roll_back_key(Uuid server_id, std::string_view directory) {
  return "firewall_roll_back:" + server_id.to_string() + ":" + std::string(directory);
}

// Receives one row of the query in armed_roll_backs, whose column aliases have the names and the
// order of these members.
struct ArmedRollBackRow {
  Uuid server_id;
  std::string directory;
  std::string message;
  std::int64_t due = 0;
};
BOOST_DESCRIBE_STRUCT(ArmedRollBackRow, (), (server_id, directory, message, due))

}  // namespace

asio::awaitable<Result<void>> remember_armed_roll_back(const db::Db& db, const ArmedRollBack& armed) {
  // jsonb_build_object accepts arguments of any type, so the casts are needed to give the
  // parameters a type. Storing the same server and directory again replaces the entry.
  constexpr std::string_view sql = R"(
    INSERT INTO "app_settings" ("key", "value", "updated_at")
      VALUES ($1, jsonb_build_object('server_id', $2::text, 'directory', $3::text, 'message', $4::text,
                                     'due', $5::bigint), now())
    ON CONFLICT ("key") DO UPDATE SET "value" = EXCLUDED."value", "updated_at" = EXCLUDED."updated_at")";
  auto done = co_await db::execute(db, sql,
                                   db::Params(armed_roll_back_key(armed.server_id, armed.directory), armed.server_id,
                                              armed.directory, text::storable(armed.message), armed.due));
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

asio::awaitable<void> forget_armed_roll_back(const db::Db& db, Uuid server_id, std::string_view directory) {
  auto done = co_await db::execute(db, R"(DELETE FROM "app_settings" WHERE "key" = $1)",
                                   db::Params(armed_roll_back_key(server_id, directory)));
  (void)done;
}

asio::awaitable<Result<std::vector<ArmedRollBack>>> armed_roll_backs(const db::Db& db) {
  // An underscore in LIKE matches any character, so the backslashes make it literal; the raw
  // string passes them on unchanged. A single entry whose server_id or due does not cast fails the
  // whole read.
  constexpr std::string_view sql = R"(
    SELECT ("value"->>'server_id')::uuid AS "server_id", "value"->>'directory' AS "directory",
           "value"->>'message' AS "message", ("value"->>'due')::bigint AS "due"
      FROM "app_settings" WHERE "key" LIKE 'firewall\_roll\_back:%' ORDER BY "value"->>'due')";
  auto rows = co_await db::fetch_all<ArmedRollBackRow>(db, sql);
  if (!rows) co_return fail(rows.error());
  std::vector<ArmedRollBack> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back({r.server_id, std::move(r.directory), std::move(r.message), r.due});
  co_return out;
}

// The status and the old error are both conditions, so a row that has since been marked pending or
// given another error is left untouched. `was` goes through text::storable because
// set_firewall_status stored the error in that form, and the raw text might not compare equal.
asio::awaitable<void> record_roll_back_failure(const db::Db& db, Uuid server_id, std::string was, std::string record) {
  auto done = co_await db::execute(
      db,
      R"(UPDATE "servers" SET "firewall_last_error" = $4 WHERE "id" = $1 AND "firewall_status" = $2 AND "firewall_last_error" = $3)",
      db::Params(server_id, kStatusError, text::storable(was), text::storable(record)));
  (void)done;
}

}  // namespace quorindale::firewall
