#pragma once
// The executor of an approved clone plan. The execute route moves the job to "executing" and
// spawns `run_clone_job`, which runs the steps one after the other: `dns` steps through the
// Cloudflare DNS switch, every other step as shell commands over one SSH connection per step on the
// blocking pool. Progress goes to live viewers (clone/broadcast.hpp); the job row records the running
// step, the results of the finished steps and the outcome.
//
// A cancelled job is not run further: before each step the executor moves `current_step` only while
// the job is still "executing", and stops when it is not. Final statuses are written only to a job
// that has not finished meanwhile, so a cancelled job stays cancelled.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "state/app_state.hpp"
#include "clone/broadcast.hpp"
#include "clone/context.hpp"
#include "clone/plan.hpp"
#include "ssh/client.hpp"

namespace quorindale::clone {

inline constexpr std::string_view kExecutorLogTarget = "quorindale_server::clone::executor";

// Runs the plan of the job; its outcome is the job row, the progress events and the log.
boost::asio::awaitable<void> run_clone_job(AppState st, Uuid job_id, ClonePlan plan, CloneExecutionContext ctx);

// The step runner of every category but `dns`; blocking. A `files` step runs on the source, the
// others on the target (the source when there is no separate target). Nothing connects in a dry
// run or for a step without commands.
StepOutcome run_step_commands(const CloneStep& step, const CloneExecutionContext& ctx, const ProgressSender& tx,
                              std::uint64_t timeout_secs, const ssh::HostKeyCheck& check);

// The failure text of a command that did not exit with 0: the command cut to its first 80 bytes
// (never inside a character), the exit status (or the signal) and the trimmed standard error.
std::string command_failure_text(const CloneStep& step, std::string_view command, const ssh::CommandOutput& out);

}  // namespace quorindale::clone
