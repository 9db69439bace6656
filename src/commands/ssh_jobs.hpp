#pragma once
// What the server actions over SSH share. An asynchronous action records a command row in
// "executing" with a start audit row, answers with the row at once, and a detached job then runs
// its script over SSH and writes "completed" or "failed" with an end audit row. A synchronous
// diagnosis runs its script within the request and records nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "state/app_state.hpp"
#include "api/context.hpp"
#include "core/result.hpp"
#include "entity/command.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"
#include "ssh/access.hpp"
#include "ssh/client.hpp"

namespace quorindale::actions {

inline constexpr std::string_view kActionsLogTarget = "quorindale_server::api::commands";
inline constexpr std::string_view kSshSignature = "ssh-executed";

// The caller's SSH overrides count only for global administrators: anyone else acts through the
// server's stored access, so a stored key cannot be aimed at a host of the caller's choosing.
ssh::AccessOverrides permitted_overrides(const api::AuthContext& ctx, ssh::AccessOverrides requested);

// The command record as the command API writes it: {"command": {...}}.
std::string command_answer(const entity::Command& command);

// An "executing" SSH command of this type on the server. A row older than the longest an SSH job
// can run (connect and command time-outs, with a margin) was left by a stopped process and no
// longer blocks.
boost::asio::awaitable<Result<bool>> is_action_busy(const AppState& st, Uuid server_id, std::string command_type);

// At start-up: SSH commands still "executing" that no job of a running process can still be
// working on are marked "failed". Returns how many.
boost::asio::awaitable<Result<std::uint64_t>> fail_abandoned_ssh_commands(const db::Db& db,
                                                                          std::chrono::seconds longest_job);
// The longest an SSH job of these actions runs with the configured time-outs.
std::chrono::seconds longest_ssh_job(const AppState& st);

// What an asynchronous action records before its job starts.
struct NewAction {
  std::string command_type;
  boost::json::value payload;
  std::int32_t priority = 5;
  std::chrono::seconds validity{0};
  std::string created_by;
  std::string start_action;   // "ssh_update_started", ...
  std::string start_actor_id;
  boost::json::value start_details;
};

// The command row ("pending", then "executing") and the start audit row (whose failure is ignored).
// A failed insert or update is the database error (the row stays "pending" after a failed update).
boost::asio::awaitable<Result<entity::Command>> record_action_start(const AppState& st, const entity::Server& server,
                                                                    NewAction action);

// A job's final status write is tried this often, pausing kStatusWritePause times the attempt
// between tries; then the command is ended as "failed" with kUnrecordedOutcome, tried as often.
inline constexpr int kStatusWriteAttempts = 3;
inline constexpr std::chrono::milliseconds kStatusWritePause{500};
inline constexpr std::string_view kUnrecordedOutcome = "Failed to record the command's result";
// The output a command job keeps for its row, and the output a diagnosis may print (it is read
// whole): past them the command is stopped and the row or the answer says the output was cut.
inline constexpr std::size_t kJobOutputLimit = 1024 * 1024;
inline constexpr std::size_t kDiagnosisOutputLimit = 8 * 1024 * 1024;

// How a job's run ended.
struct JobOutcome {
  std::string status;          // "completed" or "failed"
  std::string result_message;
};

// What a job runs and how it reads the result; `read` turns a finished command into the outcome.
struct JobSpec {
  Uuid command_id;
  Uuid server_id;
  std::string hostname;
  std::string command_type;
  ssh::Target target;
  std::uint64_t connect_timeout = 30;
  std::uint32_t command_timeout = 600;
  std::string command;                 // the exec command ("bash -s" for a script)
  std::optional<std::string> script;   // sent on standard input
  std::string end_action;              // "ssh_update_completed", ...
  boost::json::object end_details;     // "output" is added
  std::function<JobOutcome(const ssh::CommandOutput&)> read;
  // Log and message texts of the two SSH failures.
  std::string panic_log = "SSH task panicked for server {}: {}";
  std::string error_log = "SSH error for server {}: {}";
  // The log line of a failed status write; the default names the status too.
  bool short_status_failure_log = false;  // "Failed to update proxmox command {} status: {}"
};

// Starts the job on the calling coroutine's executor and returns at once; the job is not tracked.
boost::asio::awaitable<void> spawn_job(const AppState& st, JobSpec spec);

// Runs a script on the server within the request (the synchronous diagnoses): the command's
// output, or the answer to give ("Task panicked: {}", "SSH error: {}", both 500).
boost::asio::awaitable<tl::expected<ssh::CommandOutput, http::Response>> run_diagnosis_script(
    const AppState& st, ssh::Target target, std::string script, std::uint32_t command_timeout);

// The trimmed standard output, then a line feed and the trimmed standard error when there is one,
// made storable (text::storable).
std::string combined_output(const ssh::CommandOutput& out);

// How a script travels: the exec command is the shell, the script its standard input. The script is
// read whole before it runs (it is one brace group), so a command inside that reads its standard
// input gets end-of-file instead of the rest of the script.
inline constexpr std::string_view kScriptCommand = "bash -s";
std::string script_input(std::string_view script);

// The text a failed command is reported with: its error output, or its output when that is empty.
std::string failure_text(const ssh::CommandOutput& out);

// A job's row, server, target and the configured connect and command time-outs.
JobSpec job_base(const AppState& st, const entity::Command& command, const entity::Server& server,
                 ssh::Target target);

// Installs or upgrades the agent package (a specification such as quorindale-agent=1.4.2).
std::string agent_update_command(std::string_view package_spec);

// Starts the agent update job (apt-get install of `package_spec`) for a command row that is already
// "executing" with its start audit written; returns at once. The update route and the bulk
// creation of "update" commands over SSH both start their jobs here.
boost::asio::awaitable<void> spawn_agent_update_job(const AppState& st, const entity::Command& command,
                                                    const entity::Server& server, ssh::Target target,
                                                    std::string package_spec);

}  // namespace quorindale::actions
