#pragma once
// The bookkeeping of apply jobs, ahead of the job runner itself: which servers have a job under way
// in this process, the selection of servers for an apply request, the reset of marks left by jobs
// that no longer run, and the judgement of a job's outcome into the status written to its server.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/server.hpp"

namespace quorindale::firewall {

// The servers with an apply job under way (waiting for its turn or running). Both jobs of one server
// would work on the same ruleset: a second one is refused while the first lasts.
class ApplyJobRegistry {
 public:
  // True when no job of that server was under way; the caller then owns the slot until finish().
  bool try_start(Uuid server_id);
  void finish(Uuid server_id);
  std::vector<Uuid> running() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<Uuid> running_;
};

// The one registry of the process.
ApplyJobRegistry& apply_jobs();

// The longest an apply job may take from its turn to its status write: its SSH steps are bounded
// by 30 s (connect), 10 s (nft check), 15 s (upload) and, for the apply script, its own worst case
// with a margin (apply_job.cpp checks that they add up to less). A claim older than this belongs
// to a job that no longer runs.
inline constexpr std::chrono::seconds kApplyJobTimeout{300};

// The claim of a server's apply job, shared by every instance through PostgreSQL: the row
// "firewall_apply:{server id}" of app_settings names the job and the instance that runs it, and is
// renewed when the job's turn comes. A claim of another instance younger than kApplyJobTimeout
// keeps every other job off the server. A claim of this instance counts only while this process
// runs its job: one that no job of this process holds was left by an earlier process of this
// instance that stopped mid-apply, and is stale at once.
std::string apply_claim_key(Uuid server_id);
// The name of this instance in its claims: the machine's host name and the configured port, which
// stay the same when the instance is restarted and differ between instances on one machine.
std::string apply_instance_name(std::uint16_t port);
// True when the job of `instance` now holds the claim: there was none, only one older than
// kApplyJobTimeout, or one of the same instance. The caller holds the server's slot in
// apply_jobs(), so no job of this process holds a claim of this instance on the server.
boost::asio::awaitable<Result<bool>> claim_apply(const db::Db& db, Uuid server_id, Uuid job,
                                                 const std::string& instance);
// True when the job still holds its claim, which now counts from this moment.
boost::asio::awaitable<Result<bool>> renew_apply_claim(const db::Db& db, Uuid server_id, Uuid job);
// Drops the job's claim (nothing when another job holds the server now); failures are dropped.
boost::asio::awaitable<void> release_apply_claim(const db::Db& db, Uuid server_id, Uuid job);

// Sets "pending" with "Reset: previous apply timed out" on every server still marked "applying"
// whose job is neither among `running` (this process's jobs, waiting or under way) nor holds a
// claim of another instance younger than kApplyJobTimeout: only marks no job will clear, among them
// those of a process of this `instance` that stopped mid-apply.
boost::asio::awaitable<Result<std::uint64_t>> reset_stale_applies(const db::Db& db, const std::vector<Uuid>& running,
                                                                  const std::string& instance);

// Sets "applying" on the server, no other column.
boost::asio::awaitable<Result<std::uint64_t>> mark_server_applying(const db::Db& db, Uuid server_id);

// The servers an apply request selects: the listed ones that have a plan, or without a list every
// server with a plan whose status is "pending".
boost::asio::awaitable<Result<std::vector<entity::Server>>> select_apply_servers(
    const db::Db& db, const std::optional<std::vector<Uuid>>& server_ids);

// What a job does before it reaches the server: reads the plan and its rules, gathers the server's
// own addresses and the whitelist (admitted users' entries, then the configured ones not among
// them) and builds the script. The error is the text the job records: the database's, "Plan not
// found", or the generation's.
boost::asio::awaitable<Result<std::string>> prepare_apply_script(const db::Db& db, const entity::Server& server,
                                                                 Uuid plan_id,
                                                                 const std::vector<std::string>& configured_whitelist);

// What a job records on its server.
struct ApplyVerdict {
  std::string status;  // "synced" or "error"
  std::optional<std::string> error;
  friend bool operator==(const ApplyVerdict&, const ApplyVerdict&) = default;
};

// The apply script ran and answered: its markers, then its exit status, decide.
ApplyVerdict judge_apply_output(std::string_view out, std::string_view err, int exit_code);

// The SSH work failed with `ssh_error`. When the apply script had already been sent, its outcome on
// the server is unknown: the message says that the new ruleset may already be in force.
ApplyVerdict judge_ssh_failure(std::string_view ssh_error, bool apply_script_sent);

}  // namespace quorindale::firewall
