#pragma once
// The firewall feature's reads and writes: plans, their rules, users' whitelisted addresses, the
// marking of servers whose script is out of date, and what an apply job reads and records. A
// missing row is an empty optional; every other failure is the database error, unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/firewall_plan.hpp"
#include "entity/firewall_rule.hpp"
#include "entity/server.hpp"
#include "entity/user_whitelist_ip.hpp"

namespace quorindale::firewall {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusApplying = "applying";
inline constexpr std::string_view kStatusSynced = "synced";
inline constexpr std::string_view kStatusError = "error";

// ---- plans -----------------------------------------------------------------------------------------

// Every plan by name in the database's text order.
Task<std::vector<entity::FirewallPlan>> list_plans(const db::Db& db);
Task<std::optional<entity::FirewallPlan>> find_plan(const db::Db& db, Uuid id);
Task<entity::FirewallPlan> insert_plan(const db::Db& db, const entity::FirewallPlan& plan);
// Writes the columns the update names plus updated_at; no row is "None of the records are updated".
struct PlanChange {
  std::optional<std::string> name, description, default_policy;
  std::optional<bool> block_ping;
};
Task<entity::FirewallPlan> update_plan(const db::Db& db, entity::FirewallPlan stored, const PlanChange& change);
Task<std::uint64_t> delete_plan(const db::Db& db, Uuid id);
Task<std::uint64_t> count_plan_rules(const db::Db& db, Uuid plan_id);
Task<std::uint64_t> count_plan_servers(const db::Db& db, Uuid plan_id);

// ---- rules -----------------------------------------------------------------------------------------

// A plan's rules by ascending position.
Task<std::vector<entity::FirewallRule>> plan_rules(const db::Db& db, Uuid plan_id);
// Stores the rule after the plan's last one: its position is the highest of the plan's rules plus
// one (1 for the first), whatever the record held.
Task<entity::FirewallRule> append_rule(const db::Db& db, entity::FirewallRule rule);
Task<std::optional<entity::FirewallRule>> find_rule(const db::Db& db, Uuid plan_id, Uuid rule_id);
struct RuleChange {
  std::optional<std::string> port, protocol, direction, source, action, description;
};
// Writes only the columns the change names; a change naming none writes nothing and returns the rule.
Task<entity::FirewallRule> update_rule(const db::Db& db, entity::FirewallRule stored, const RuleChange& change);
Task<std::uint64_t> delete_rule(const db::Db& db, Uuid plan_id, Uuid rule_id);
// Gives the listed rules of the plan the positions 1, 2, 3 ... of their place in the list, in one
// transaction; ids that name no rule of the plan use up their place and change nothing.
Task<void> reorder_rules(const db::Db& db, Uuid plan_id, const std::vector<Uuid>& rule_ids);

// ---- whitelisted addresses ----------------------------------------------------------------------------

// The user's own entries, newest first.
Task<std::vector<entity::UserWhitelistIp>> list_whitelist(const db::Db& db, Uuid user_id);
Task<entity::UserWhitelistIp> insert_whitelist(const db::Db& db, const entity::UserWhitelistIp& entry);
Task<std::uint64_t> delete_whitelist(const db::Db& db, Uuid user_id, Uuid entry_id);

// ---- marking servers out of date ---------------------------------------------------------------------

// Sets "pending" on every server of the plan; failures are dropped.
boost::asio::awaitable<void> mark_plan_servers_pending(const db::Db& db, Uuid plan_id);
// Sets "pending" on every server with a plan whose script admits the user's addresses: all of them
// for a global administrator, else those of the organisations where the user is editor or admin.
// One statement; failures are dropped.
boost::asio::awaitable<void> mark_user_servers_pending(const db::Db& db, Uuid user_id);

// ---- status list ----------------------------------------------------------------------------------------

// Every server that has a plan, in the database's order.
Task<std::vector<entity::Server>> servers_with_plan(const db::Db& db);

// ---- apply jobs ------------------------------------------------------------------------------------------

// The whitelisted addresses admitted on the servers of an organisation: those of its editors and
// administrators, then those of the global administrators who are not among them, each user's
// entries oldest first. Viewers' entries are not admitted: a whitelist entry is written by its
// owner alone, so only those who may change the organisation's servers open them.
Task<std::vector<std::string>> admitted_addresses(const db::Db& db, Uuid organization_id);

// The user addresses, then each configured entry that is not already among them (exact text).
std::vector<std::string> merge_whitelist(std::vector<std::string> user_addresses,
                                         const std::vector<std::string>& configured);

// The server's own addresses: its ip_addresses as a JSON array of strings, else none.
std::vector<std::string> server_addresses(const entity::Server& server);

// Records an apply's outcome on the server row: the status, the error (or none), and for "synced"
// the time. A missing row or a failed write is dropped.
boost::asio::awaitable<void> set_firewall_status(const db::Db& db, Uuid server_id, std::string_view status,
                                                 std::optional<std::string> error);
// A roll-back that a run left armed past its end, which the server reads back on the managed server
// once its window has passed. Kept in app_settings ("firewall_roll_back:{server id}:{directory}")
// until it has been read, so that a process that stops inside the window leaves it to the next one.
struct ArmedRollBack {
  Uuid server_id;
  std::string directory;  // the run's work directory, which names its roll-back
  std::string message;    // the row's error as the run left it
  std::int64_t due = 0;   // Unix seconds: when the record is read
};
boost::asio::awaitable<Result<void>> remember_armed_roll_back(const db::Db& db, const ArmedRollBack& armed);
// Failures are dropped: an entry left behind is read once more at the next start, which changes nothing.
boost::asio::awaitable<void> forget_armed_roll_back(const db::Db& db, Uuid server_id, std::string_view directory);
boost::asio::awaitable<Result<std::vector<ArmedRollBack>>> armed_roll_backs(const db::Db& db);

// Replaces the row's error `was` with `record` while the row still holds it (no later apply wrote
// the row since).
boost::asio::awaitable<void> record_roll_back_failure(const db::Db& db, Uuid server_id, std::string was,
                                                      std::string record);

}  // namespace quorindale::firewall
