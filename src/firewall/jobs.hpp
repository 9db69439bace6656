#pragma once
// The bookkeeping of apply jobs, ahead of the job runner itself: which servers have a job under way
// in this process, the selection of servers for an apply request, the reset of marks left by jobs
// that no longer run, and the judgement of a job's outcome into the status written to its server.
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

// Sets "pending" with "Reset: previous apply timed out" on every server still marked "applying"
// whose job is not among `running`: only marks that no job of this process will ever clear.
boost::asio::awaitable<Result<std::uint64_t>> reset_stale_applies(const db::Db& db, const std::vector<Uuid>& running);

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
