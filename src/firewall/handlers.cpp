/*
 * Answers the HTTP routes for firewall plans, their rules, users' own whitelisted addresses, the
 * apply request and the status list. A handler first calls read_call, which yields typed values or
 * a finished error response, then awaits the query functions and answers with JSON or an empty
 * 204. Plan updates, rule changes and whitelist changes are stored first, and only then are the
 * servers they touch marked pending. apply_firewall selects servers, takes a slot in the process
 * registry and a claim in the database for a server, and spawns a detached job that outlasts the
 * request.
 */
#include "firewall/handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "api/kit.hpp"
#include "api/context.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/error.hpp"
#include "state/config.hpp"
#include "firewall/address.hpp"
#include "firewall/apply_job.hpp"
#include "firewall/jobs.hpp"
#include "firewall/queries.hpp"
#include "firewall/records.hpp"
#include "firewall/script.hpp"
#include "http/extract.hpp"
#include "core/principal.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::FirewallPlan;
using entity::FirewallRule;
using namespace quorindale::firewall;

namespace {

constexpr std::string_view kPlanNotFound = "Plan not found";
constexpr std::string_view kRuleNotFound = "Rule not found";

// The database error's text goes to the log, never to the caller.
http::Response database_error(const Error& e) { return api::database_failure(kFirewallLogTarget, "Database error", e); }

http::Response admin_required() { return http::error(403, "Global admin required"); }

// Stands for "this route takes no body": read_call compares its Body with this type and then
// leaves the request's body unread.
struct NoBody {};

// What a handler reads from its request, in the frame's order: the caller, the path's ids, the
// body; then, for the changing routes, the global-administrator test. The first that fails is the
// answer, before any database access.
template <class Body>
struct Call {
  AuthContext ctx;
  Uuid id;       // the path's `id`, when the route has one
  Uuid rule_id;  // the path's `rule_id`, when the route has one
  Body body;
};

// How many ids read_call takes from the path. An id that is not asked for stays value-initialised
// in Call, so a handler must ask for the ids it uses.
enum class Ids { none, id, id_and_rule };
enum class Needs { member, global_admin };

// Gathers the input of a handler, or the response to send instead, so a handler only has to test
// the result and return its error. Handlers without a body call it with no template argument and
// get NoBody.
template <class Body = NoBody>
tl::expected<Call<Body>, http::Response> read_call(const http::Request& req, Ids ids, Needs needs) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(rejection(ctx.error()));
  Call<Body> call{std::move(*ctx), {}, {}, {}};
  if (ids != Ids::none) {
    auto id = http::path_param<Uuid>(req.params, "id");
    if (!id) return tl::unexpected(rejection(id.error()));
    call.id = *id;
  }
  if (ids == Ids::id_and_rule) {
    auto rule_id = http::path_param<Uuid>(req.params, "rule_id");
    if (!rule_id) return tl::unexpected(rejection(rule_id.error()));
    call.rule_id = *rule_id;
  }
  // Decided at compile time, so json_body is not instantiated for NoBody.
  if constexpr (!std::is_same_v<Body, NoBody>) {
    auto body = http::json_body<Body>(req.header("content-type"), req.body);
    if (!body) return tl::unexpected(rejection(body.error()));
    call.body = std::move(*body);
  }
  // Comes last, so a caller who is no administrator and sends a malformed id or body gets the
  // answer for that input, not the 403.
  if (needs == Needs::global_admin && !call.ctx.is_global_admin) return tl::unexpected(admin_required());
  return call;
}

// The first rule member outside its form, as the 400 answer.
std::optional<http::Response> rule_form_error(const std::optional<std::string>& port,
                                              const std::optional<std::string>& protocol,
                                              const std::optional<std::string>& source,
                                              const std::optional<std::string>& action) {
  // Absent members are passed on as empty optionals, which lets creation and partial update share
  // one test.
  if (auto e = rule_values_error(port, protocol, source, action)) return http::error(400, *e);
  return std::nullopt;
}

}  // namespace

// ---- plans -----------------------------------------------------------------------------------------

asio::awaitable<http::Response> list_firewall_plans(http::Request& req, AppState& st) {
  auto call = read_call(req, Ids::none, Needs::member);
  if (!call) co_return std::move(call.error());
  auto plans = co_await list_plans(st.db);
  if (!plans) co_return database_error(plans.error());
  std::vector<FirewallPlanSummary> out;
  out.reserve(plans->size());
  // Two counting queries run for a plan, one after the other, so the number of queries grows with
  // the list: 10 plans take 1 + 20 queries.
  for (auto& p : *plans) {
    // The counts are secondary: a failed one shows 0.
    auto rules = co_await count_plan_rules(st.db, p.id);
    auto servers = co_await count_plan_servers(st.db, p.id);
    out.push_back(FirewallPlanSummary{p.id, std::move(p.name), std::move(p.description), std::move(p.default_policy),
                                      rules.value_or(0), servers.value_or(0), p.created_at, p.updated_at});
  }
  co_return http::json(200, json::write(out));
}

// Stores a new plan and answers 201 with the row as the insert returned it. No server is marked
// pending here, because the id is fresh and no server can refer to it yet.
asio::awaitable<http::Response> create_firewall_plan(http::Request& req, AppState& st) {
  auto call = read_call<CreateFirewallPlan>(req, Ids::none, Needs::global_admin);
  if (!call) co_return std::move(call.error());
  auto& body = call->body;
  // One reading of the clock fills both time fields, so a new plan starts with equal creation and
  // update times.
  const auto now = now_utc();
  // A policy left out becomes "drop" and a missing block_ping becomes false. The strings are moved
  // out of the body, which must not be read for them afterwards.
  FirewallPlan row{Uuid::random(), std::move(body.name), std::move(body.description),
                   body.default_policy.value_or("drop"), body.block_ping.value_or(false), now, now};
  auto stored = co_await insert_plan(st.db, row);
  if (!stored) co_return database_error(stored.error());
  // The name is text the caller chose, so it passes through log_safe before it reaches the log;
  // the id is generated here and needs no such step.
  logging::logger(kFirewallLogTarget)
      ->info("Created firewall plan: {} ({})", text::log_safe(stored->name), stored->id.to_string());
  co_return http::json(201, json::write(*stored));
}

// Returns one plan with its rules. A failure to read the rules fails the request, whereas a failed
// server count only shows as 0.
asio::awaitable<http::Response> get_firewall_plan(http::Request& req, AppState& st) {
  auto call = read_call(req, Ids::id, Needs::member);
  if (!call) co_return std::move(call.error());
  const Uuid id = call->id;
  // The result has two layers: the outer one is empty when the query failed, the inner one when no
  // such plan exists. Both must be tested before the double dereference below.
  auto plan = co_await find_plan(st.db, id);
  if (!plan) co_return database_error(plan.error());
  if (!*plan) co_return not_found(kPlanNotFound);
  auto rules = co_await plan_rules(st.db, id);
  if (!rules) co_return database_error(rules.error());
  auto servers = co_await count_plan_servers(st.db, id);
  auto& p = **plan;
  FirewallPlanDetail detail{p.id,         std::move(p.name), std::move(p.description), std::move(p.default_policy),
                            p.block_ping, p.created_at,      p.updated_at,             std::move(*rules),
                            servers.value_or(0)};
  co_return http::json(200, json::write(detail));
}

// Looks the plan up, lets update_plan store the requested change and marks the plan's servers
// pending.
asio::awaitable<http::Response> update_firewall_plan(http::Request& req, AppState& st) {
  auto call = read_call<UpdateFirewallPlan>(req, Ids::id, Needs::global_admin);
  if (!call) co_return std::move(call.error());
  const Uuid id = call->id;
  auto plan = co_await find_plan(st.db, id);
  if (!plan) co_return database_error(plan.error());
  if (!*plan) co_return not_found(kPlanNotFound);
  auto& body = call->body;
  PlanChange change{std::move(body.name), std::move(body.description), std::move(body.default_policy), body.block_ping};
  // The loaded plan is moved into the call, so `plan` must not be read after this line; the answer
  // is built from `stored`.
  auto stored = co_await update_plan(st.db, std::move(**plan), change);
  // Deleted since the look-up: answered as the look-up would answer now.
  if (!stored) co_return db::is_not_found(stored.error()) ? not_found(kPlanNotFound) : database_error(stored.error());
  // Runs only once the update is stored: a refused or failed update leaves by the return above and
  // marks nothing.
  co_await mark_plan_servers_pending(st.db, id);
  logging::logger(kFirewallLogTarget)->info("Updated firewall plan: {}", id.to_string());
  co_return http::json(200, json::write(*stored));
}

// Refuses with 409 while servers use the plan. With a count of 3 the message begins "3 server(s)
// still use this plan".
asio::awaitable<http::Response> delete_firewall_plan(http::Request& req, AppState& st) {
  auto call = read_call(req, Ids::id, Needs::global_admin);
  if (!call) co_return std::move(call.error());
  const Uuid id = call->id;
  // A failed count lets the delete go ahead: the foreign key then unlinks the servers.
  auto servers = co_await count_plan_servers(st.db, id);
  if (servers && *servers > 0)
    co_return http::error(409, fmt::format("{} server(s) still use this plan. Unassign them first.", *servers));
  // What a successful delete returns is not looked at, so this route has no "Plan not found"
  // answer, unlike delete_firewall_rule, which tests its count.
  auto deleted = co_await delete_plan(st.db, id);
  if (!deleted) co_return database_error(deleted.error());
  logging::logger(kFirewallLogTarget)->info("Deleted firewall plan: {}", id.to_string());
  co_return http::empty(204);
}

// ---- rules -----------------------------------------------------------------------------------------

asio::awaitable<http::Response> create_firewall_rule(http::Request& req, AppState& st) {
  auto call = read_call<CreateFirewallRule>(req, Ids::id, Needs::global_admin);
  if (!call) co_return std::move(call.error());
  auto& body = call->body;
  // A copy in the optional form that rule_form_error takes. body.action itself must stay intact,
  // since it is moved into the row further down.
  const std::optional<std::string> action(body.action);
  if (auto refused = rule_form_error(body.port, body.protocol, body.source, action)) co_return std::move(*refused);

  // The values are checked before this point, so a malformed rule gets its 400 without a query,
  // even when the plan does not exist.
  const Uuid plan_id = call->id;
  auto plan = co_await find_plan(st.db, plan_id);
  if (!plan) co_return database_error(plan.error());
  if (!*plan) co_return not_found(kPlanNotFound);
  FirewallRule row{Uuid::random(),         plan_id,           std::move(body.port),
                   std::move(body.protocol), std::move(body.direction), std::move(body.source),
                   std::move(body.action),   0,                 std::move(body.description),
                   now_utc()};
  // The row is given up here; the response uses what append_rule returned rather than the values
  // built above.
  auto stored = co_await append_rule(st.db, std::move(row));
  if (!stored) {
    // The plan, the rule's one reference, was deleted since the look-up.
    if (stored.error().refusal == Error::Refusal::Missing) co_return not_found(kPlanNotFound);
    co_return database_error(stored.error());
  }
  co_await mark_plan_servers_pending(st.db, plan_id);
  co_return http::json(201, json::write(*stored));
}

// Changes a rule in the order form test, look-up, update, marking. The action is optional here, so
// it goes into the form test as it is.
asio::awaitable<http::Response> update_firewall_rule(http::Request& req, AppState& st) {
  auto call = read_call<UpdateFirewallRule>(req, Ids::id_and_rule, Needs::global_admin);
  if (!call) co_return std::move(call.error());
  auto& body = call->body;
  if (auto refused = rule_form_error(body.port, body.protocol, body.source, body.action)) co_return std::move(*refused);

  const Uuid plan_id = call->id;
  // The look-up takes the plan's id together with the rule's, so both parts of the path have a say
  // in which rule is found.
  auto rule = co_await find_rule(st.db, plan_id, call->rule_id);
  if (!rule) co_return database_error(rule.error());
  if (!*rule) co_return not_found(kRuleNotFound);
  RuleChange change{std::move(body.port),   std::move(body.protocol), std::move(body.direction),
                    std::move(body.source), std::move(body.action),   std::move(body.description)};
  auto stored = co_await update_rule(st.db, std::move(**rule), change);
  // Deleted since the look-up, alone or with its plan.
  if (!stored) co_return db::is_not_found(stored.error()) ? not_found(kRuleNotFound) : database_error(stored.error());
  co_await mark_plan_servers_pending(st.db, plan_id);
  co_return http::json(200, json::write(*stored));
}

// Deletes without a look-up first: the number of deleted rows tells a missing rule (0, answered
// 404) from a removed one. The servers are marked pending only in the second case.
asio::awaitable<http::Response> delete_firewall_rule(http::Request& req, AppState& st) {
  auto call = read_call(req, Ids::id_and_rule, Needs::global_admin);
  if (!call) co_return std::move(call.error());
  auto deleted = co_await delete_rule(st.db, call->id, call->rule_id);
  if (!deleted) co_return database_error(deleted.error());
  if (*deleted == 0) co_return not_found(kRuleNotFound);
  co_await mark_plan_servers_pending(st.db, call->id);
  co_return http::empty(204);
}

// Hands the ids in the order the caller sent them to reorder_rules. There is no look-up of the
// plan and no 404 here; a failure is answered as a database error, and nothing is marked.
asio::awaitable<http::Response> reorder_firewall_rules(http::Request& req, AppState& st) {
  auto call = read_call<ReorderRules>(req, Ids::id, Needs::global_admin);
  if (!call) co_return std::move(call.error());
  auto done = co_await reorder_rules(st.db, call->id, call->body.rule_ids);
  if (!done) co_return database_error(done.error());
  co_await mark_plan_servers_pending(st.db, call->id);
  co_return http::empty(204);
}

// ---- whitelisted addresses ----------------------------------------------------------------------------

asio::awaitable<http::Response> list_whitelist_ips(http::Request& req, AppState& st) {
  auto call = read_call(req, Ids::none, Needs::member);
  if (!call) co_return std::move(call.error());
  // The user comes from the authenticated context and not from the request's path or body, so
  // callers list their own entries.
  auto entries = co_await list_whitelist(st.db, call->ctx.user_id);
  if (!entries) co_return database_error(entries.error());
  co_return http::json(200, json::write(*entries));
}

asio::awaitable<http::Response> create_whitelist_ip(http::Request& req, AppState& st) {
  auto call = read_call<CreateWhitelistIp>(req, Ids::none, Needs::member);
  if (!call) co_return std::move(call.error());
  auto& body = call->body;
  // Parsing must succeed before the width test, which dereferences the entry. The parsed form
  // serves only these two tests; the row stores the text as it was sent.
  auto entry = parse_address_entry(body.ip_address);
  if (!entry)
    co_return http::error(400, "ip_address must be an IPv4 or IPv6 address, optionally with a prefix length");
  if (!is_narrow_enough(*entry))
    co_return http::error(400, fmt::format("ip_address prefix too wide: at least /{} for IPv4 and /{} for IPv6",
                                           kMinWhitelistPrefixV4, kMinWhitelistPrefixV6));

  const Uuid user_id = call->ctx.user_id;
  entity::UserWhitelistIp row{Uuid::random(), user_id, std::move(body.ip_address), std::move(body.label), now_utc()};
  auto stored = co_await insert_whitelist(st.db, row);
  if (!stored) {
    // A duplicate is recognised by the error's kind or, failing that, by "duplicate" or "unique"
    // in its text. It becomes a 409, and other failures are answered as database errors.
    const auto& text = stored.error().message;
    if (stored.error().kind == Error::Kind::UniqueViolation || text.find("duplicate") != std::string::npos ||
        text.find("unique") != std::string::npos)
      co_return http::error(409, "This IP is already in your whitelist");
    co_return database_error(stored.error());
  }
  logging::logger(kFirewallLogTarget)->info("User {} added whitelist IP: {}", user_id.to_string(), stored->ip_address);
  co_await mark_user_servers_pending(st.db, user_id);
  co_return http::json(201, json::write(*stored));
}

asio::awaitable<http::Response> delete_whitelist_ip(http::Request& req, AppState& st) {
  auto call = read_call(req, Ids::id, Needs::member);
  if (!call) co_return std::move(call.error());
  const Uuid user_id = call->ctx.user_id;
  // The caller's id goes into the delete beside the entry's id, and a count of 0 is answered 404
  // with no further detail.
  auto deleted = co_await delete_whitelist(st.db, user_id, call->id);
  if (!deleted) co_return database_error(deleted.error());
  if (*deleted == 0) co_return not_found("IP not found");
  logging::logger(kFirewallLogTarget)->info("User {} removed whitelist IP: {}", user_id.to_string(), call->id.to_string());
  co_await mark_user_servers_pending(st.db, user_id);
  co_return http::empty(204);
}

// ---- apply ------------------------------------------------------------------------------------------

asio::awaitable<http::Response> apply_firewall(http::Request& req, AppState& st) {
  // Starts jobs and reports what became of the selected servers. Example: of four, one is not
  // permitted, one has no SSH key, one already has a job and one is free; the answer holds skipped
  // 2, one error and started 1.
  auto call = read_call<ApplyRequest>(req, Ids::none, Needs::member);
  if (!call) co_return std::move(call.error());
  const auto& ctx = call->ctx;
  // Marks left by jobs that no longer run go back to "pending", also those of a process of this
  // instance that stopped mid-apply; a job waiting or under way, in this process or another
  // instance, keeps its mark.
  const std::string instance = apply_instance_name(st.config->server.port);
  // Must precede the selection: without a list of ids only pending servers are selected, so a mark
  // reset here lets its server be picked up by this same request. The running jobs are passed so
  // that their marks survive.
  auto reset = co_await reset_stale_applies(st.db, apply_jobs().running(), instance);
  (void)reset;
  auto servers = co_await select_apply_servers(st.db, call->body.server_ids);
  if (!servers) co_return database_error(servers.error());

  auto ex = co_await asio::this_coro::executor;
  ApplyResponse answer;
  for (auto& s : *servers) {
    // A global administrator may apply anywhere. Others need both access to the server and at
    // least the editor role in its organization; membership alone is not enough.
    const bool may_apply = ctx.is_global_admin || (can_access_server(ctx, s.organization_id, s.id, s.group_id) &&
                                                   has_role_at_least(ctx, s.organization_id, Role::editor));
    // Both cases raise the same counter, so the answer does not tell a caller which servers were
    // held back for lack of permission. The plan test also guards the dereference further down.
    if (!may_apply || !s.firewall_plan_id) {
      ++answer.skipped;
      continue;
    }
    // Tested before the slot is taken, so this exit has nothing to give back.
    if (!s.ssh_key_id) {
      answer.errors.push_back(ApplyServerError{s.id, s.hostname, "No SSH key assigned"});
      continue;
    }
    // One job per server at a time, in this process (the slot) and across instances (the claim):
    // two would load rulesets and arm roll-backs on the same server at once.
    if (!apply_jobs().try_start(s.id)) {
      ++answer.skipped;
      continue;
    }
    const Uuid job = Uuid::random();
    auto claimed = co_await claim_apply(st.db, s.id, job, instance);
    if (claimed && !*claimed) {
      // No job will be spawned to free the slot, so it is freed here; otherwise this process would
      // refuse the server until it restarts.
      apply_jobs().finish(s.id);
      ++answer.skipped;
      continue;
    }
    // Done before the job is spawned. Marked afterwards, a quick job could already have written
    // its final status, and "applying" would overwrite it.
    auto marked = co_await mark_server_applying(st.db, s.id);
    (void)marked;
    // Copied out first, because `s` is moved in the call below and the order in which arguments
    // are evaluated is not fixed.
    const Uuid plan_id = *s.firewall_plan_id;
    // The job gets the same id that was written into the claim, since renewing and releasing match
    // on it. Detached means that the response does not wait for the outcome, which shows up later
    // in the server's status.
    asio::co_spawn(principal::outliving(ex), apply_firewall_to_server(st, std::move(s), plan_id, job), asio::detached);
    ++answer.started;
  }
  co_return http::json(200, json::write(answer));
}

// ---- status -----------------------------------------------------------------------------------------

asio::awaitable<http::Response> get_firewall_status(http::Request& req, AppState& st) {
  // Lists servers that have a plan, as far as the caller may see them.
  auto call = read_call(req, Ids::none, Needs::member);
  if (!call) co_return std::move(call.error());
  auto servers = co_await servers_with_plan(st.db);
  if (!servers) co_return database_error(servers.error());
  std::vector<FirewallServerStatus> out;
  for (auto& s : *servers) {
    // Servers out of the caller's reach are left out silently, with no count or error.
    if (!can_access_server(call->ctx, s.organization_id, s.id, s.group_id)) continue;
    std::optional<std::string> plan_name;
    if (s.firewall_plan_id) {
      // The name is a courtesy: when the look-up fails or the plan is gone, the server is still
      // listed with its plan id and no name.
      auto plan = co_await find_plan(st.db, *s.firewall_plan_id);
      if (plan && *plan) plan_name = std::move((*plan)->name);
    }
    out.push_back(FirewallServerStatus{s.id, std::move(s.hostname), s.firewall_plan_id, std::move(plan_name),
                                       std::move(s.firewall_status), s.firewall_last_applied_at,
                                       std::move(s.firewall_last_error)});
  }
  co_return http::json(200, json::write(out));
}

}  // namespace quorindale::api
