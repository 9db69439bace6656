/*
 * Keeps two apply jobs from working on one server, chooses the servers to work on, builds a job's
 * script and turns its outcome into a status. Exclusion has two levels: a mutex-guarded set within
 * the process, and a row in app_settings shared by the instances, whose age and instance name
 * decide whether it still counts. The slot has to be held before the claim is requested, because a
 * claim of the same instance is taken over at once. Renewal and release match on the job id, so a
 * job that lost its claim cannot touch its successor's.
 */
#include "firewall/jobs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "core/text.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"
#include "firewall/apply_script.hpp"
#include "firewall/queries.hpp"
#include "firewall/script.hpp"

namespace quorindale::firewall {

namespace asio = boost::asio;
using entity::Server;

// Test and entry are one step under the lock: insert reports true only when the id was not there,
// so of two simultaneous callers exactly one wins.
bool ApplyJobRegistry::try_start(Uuid server_id) {
  std::lock_guard lock(mutex_);
  return running_.insert(server_id).second;
}

void ApplyJobRegistry::finish(Uuid server_id) {
  std::lock_guard lock(mutex_);
  running_.erase(server_id);
}

// Returns a copy made under the lock; jobs may start or finish as soon as it is returned.
std::vector<Uuid> ApplyJobRegistry::running() const {
  std::lock_guard lock(mutex_);
  return {running_.begin(), running_.end()};
}

ApplyJobRegistry& apply_jobs() {
  static ApplyJobRegistry registry;
  return registry;
}

namespace {

// Used both by apply_claim_key and by the SQL in reset_stale_applies, which joins it to the
// server's id. The two keys must come out identical, or the reset would overlook live claims.
constexpr std::string_view kClaimPrefix = "firewall_apply:";

// The job time-out as a double, since PostgreSQL's make_interval takes its seconds in that type.
double claim_lifetime() { return static_cast<double>(kApplyJobTimeout.count()); }

}  // namespace

std::string apply_claim_key(Uuid server_id) { return std::string(kClaimPrefix) + server_id.to_string(); }

std::string apply_instance_name(std::uint16_t port) {
  char host[256] = {};
  // One byte is held back so that the zeroed buffer still ends the string when the name is cut
  // short. If the call fails the name is empty, and port 8080 gives ":8080".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(port);
}

asio::awaitable<Result<bool>> claim_apply(const db::Db& db, Uuid server_id, Uuid job, const std::string& instance) {
  // A conflicting claim is taken over when it has outlived every job's time-out, or when an
  // earlier process of this instance left it.
  constexpr std::string_view sql = R"(
    INSERT INTO "app_settings" ("key", "value", "updated_at")
      VALUES ($1, jsonb_build_object('job', $2::text, 'instance', $4::text), now())
    ON CONFLICT ("key") DO UPDATE SET "value" = EXCLUDED."value", "updated_at" = EXCLUDED."updated_at"
      WHERE "app_settings"."updated_at" < now() - make_interval(secs => $3)
        OR "app_settings"."value"->>'instance' = $4::text)";
  // Insert and takeover are a single statement, so two instances cannot both win. Ages are
  // measured with the database's now(), which makes differences between the machines' clocks
  // irrelevant.
  auto done =
      co_await db::execute(db, sql, db::Params(apply_claim_key(server_id), job, claim_lifetime(), instance));
  if (!done) co_return fail(done.error());
  // One row means inserted or taken over, none means the WHERE clause protected the existing
  // claim. Another instance's claim aged 100 seconds gives false; at 301 seconds, past the limit
  // of 300, it gives true.
  co_return *done == 1;
}

asio::awaitable<Result<bool>> renew_apply_claim(const db::Db& db, Uuid server_id, Uuid job) {
  auto done = co_await db::execute(
      db, R"(UPDATE "app_settings" SET "updated_at" = now() WHERE "key" = $1 AND "value"->>'job' = $2::text)",
      db::Params(apply_claim_key(server_id), job));
  if (!done) co_return fail(done.error());
  // No row matches when the claim is gone or carries another job's id.
  co_return *done == 1;
}

asio::awaitable<void> release_apply_claim(const db::Db& db, Uuid server_id, Uuid job) {
  auto done = co_await db::execute(db, R"(DELETE FROM "app_settings" WHERE "key" = $1 AND "value"->>'job' = $2::text)",
                                   db::Params(apply_claim_key(server_id), job));
  (void)done;  // a claim left behind ages out
}

asio::awaitable<Result<std::uint64_t>> reset_stale_applies(const db::Db& db, const std::vector<Uuid>& running,
                                                           const std::string& instance) {
  // The order here fixes the placeholders $1 to $6 in the statement below.
  db::Params params(kStatusPending, "Reset: previous apply timed out", kStatusApplying, kClaimPrefix, claim_lifetime(),
                    instance);
  // A live claim of another instance protects the mark. The age test is the exact opposite of the
  // one in claim_apply, so a claim aged exactly 300 seconds is live in both. IS DISTINCT FROM also
  // counts a claim without an instance name as foreign, where a plain <> would yield null.
  std::string sql = R"(UPDATE "servers" SET "firewall_status" = $1, "firewall_last_error" = $2 WHERE "firewall_status" = $3)"
                    R"( AND NOT EXISTS (SELECT 1 FROM "app_settings" a WHERE a."key" = $4 || "servers"."id"::text)"
                    R"( AND a."updated_at" >= now() - make_interval(secs => $5))"
                    R"( AND a."value"->>'instance' IS DISTINCT FROM $6::text))";
  // Ids are bound, not written into the text; with two running jobs they become $7 and $8.
  for (const auto& id : running) sql += " AND \"id\" <> $" + std::to_string(params.add(id));
  co_return co_await db::execute(db, sql, params);
}

asio::awaitable<Result<std::uint64_t>> mark_server_applying(const db::Db& db, Uuid server_id) {
  co_return co_await db::execute(db, R"(UPDATE "servers" SET "firewall_status" = $1 WHERE "id" = $2)",
                                 db::Params(kStatusApplying, server_id));
}

asio::awaitable<Result<std::vector<Server>>> select_apply_servers(const db::Db& db,
                                                                  const std::optional<std::vector<Uuid>>& server_ids) {
  db::Filter<Server> f;
  f.not_null(&Server::firewall_plan_id);
  // A list selects by id whatever the status, so a synced server can be applied again. An empty
  // list still counts as a list and does not fall back to the pending servers.
  if (server_ids) {
    f.in(&Server::id, *server_ids);
  } else {
    f.eq(&Server::firewall_status, kStatusPending);
  }
  co_return co_await db::select_all(db, f);
}

asio::awaitable<Result<std::string>> prepare_apply_script(const db::Db& db, const Server& server, Uuid plan_id,
                                                         const std::vector<std::string>& configured_whitelist) {
  // Plan and rules are read when the job prepares, so edits made since the request are included.
  // The plan is the one passed in, even if the server has been given another meanwhile.
  auto plan = co_await find_plan(db, plan_id);
  if (!plan) co_return fail(plan.error());
  if (!*plan) co_return fail("Plan not found");
  auto rules = co_await plan_rules(db, plan_id);
  if (!rules) co_return fail(rules.error());
  auto admitted = co_await admitted_addresses(db, server.organization_id);
  if (!admitted) co_return fail(admitted.error());
  const auto whitelist = merge_whitelist(std::move(*admitted), configured_whitelist);
  const auto own = server_addresses(server);
  co_return build_nftables_script(**plan, *rules, own, whitelist);
}

ApplyVerdict judge_apply_output(std::string_view out, std::string_view err, int exit_code) {
  // The success marker is tested first and outweighs the exit status.
  if (out.find(kApplyOk) != std::string_view::npos) return {std::string(kStatusSynced), std::nullopt};
  if (out.find(kApplyError) != std::string_view::npos || exit_code != 0) {
    // Standard error is preferred and standard output is the fallback: "FIREWALL_ERROR: busy" with
    // an empty `err` is recorded as that text.
    auto message = text::trim(err.empty() ? out : err, text::kAsciiSpace);
    return {std::string(kStatusError), std::string(message)};
  }
  // Reached only with exit status 0 and neither marker, so silence from the script counts as an
  // error and not as success.
  return {std::string(kStatusError), fmt::format("Unexpected output (exit {})", exit_code)};
}

ApplyVerdict judge_ssh_failure(std::string_view ssh_error, bool apply_script_sent) {
  if (!apply_script_sent) return {std::string(kStatusError), fmt::format("SSH error: {}", ssh_error)};
  return {std::string(kStatusError),
          fmt::format("SSH error: {}; the apply script was sent, so the new ruleset may already be in force "
                      "(it is rolled back after {} seconds unless it was confirmed)",
                      ssh_error, kRevertDelaySeconds)};
}

}  // namespace quorindale::firewall
