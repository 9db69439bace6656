/*
 * Runs server actions over SSH and keeps their command rows and audit rows in step. An
 * asynchronous action goes through record_action_start, then job_base fills a JobSpec and
 * spawn_job detaches run_job, which does the SSH work through run_blocking, stores the outcome and
 * adds the end audit row. Such rows carry kSshSignature, by which is_action_busy and
 * fail_abandoned_ssh_commands tell them from other commands, and both take their age limit from
 * longest_ssh_job or an equal argument. run_diagnosis_script uses the same connection steps but
 * answers the request directly and writes no command row.
 */
#include "commands/ssh_jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "state/config.hpp"
#include "commands/queries.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "entity/command_audit_log.hpp"
#include "ssh/host_keys.hpp"
#include "core/principal.hpp"

namespace quorindale::actions {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// command_answer fills this by position, so the members must stay in the order of its initialiser.
// The description below has to name a new member as well.
struct CommandRecord {
  Uuid id;
  Uuid server_id;
  std::string command_type;
  bj::value payload;
  std::int32_t priority = 0;
  std::string signature;
  Timestamp issued_at;
  Timestamp expires_at;
  std::string status;
  std::optional<Timestamp> acknowledged_at;
  std::optional<Timestamp> completed_at;
  std::optional<std::string> result_message;
  std::string created_by;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(CommandRecord, (), (id, server_id, command_type, payload, priority, signature, issued_at,
                                          expires_at, status, acknowledged_at, completed_at, result_message,
                                          created_by, created_at))

struct CommandAnswer {
  CommandRecord command;
};
BOOST_DESCRIBE_STRUCT(CommandAnswer, (), (command))

entity::CommandAuditLog audit_row(const Uuid& command_id, const Uuid& server_id, std::string hostname,
                                  std::string command_type, std::string action, std::optional<std::string> old_status,
                                  std::string new_status, bj::value details, std::string actor_type,
                                  std::string actor_id) {
  // The row's id and timestamp are not set here and keep their defaults.
  entity::CommandAuditLog row{};
  row.command_id = command_id;
  row.server_id = server_id;
  row.hostname = std::move(hostname);
  row.command_type = std::move(command_type);
  row.action = std::move(action);
  row.old_status = std::move(old_status);
  row.new_status = std::move(new_status);
  row.details = std::move(details);
  row.actor_type = std::move(actor_type);
  row.actor_id = std::move(actor_id);
  return row;
}

// The job's final status write, retried: a command left "executing" would block its type on the
// server until the next start-up. When the outcome itself cannot be stored, the command still ends
// as "failed" with a fixed text.
asio::awaitable<bool> record_outcome(const AppState& st, const JobSpec& spec, JobOutcome& outcome) {
  auto log = logging::logger(kActionsLogTarget);
  auto ex = co_await asio::this_coro::executor;
  const std::string id = spec.command_id.to_string();
  // With kStatusWriteAttempts at 3 there are up to six tries: 0 to 2 store the real outcome, 3 to
  // 5 the fixed "failed" one.
  for (int attempt = 0; attempt < kStatusWriteAttempts * 2; ++attempt) {
    // `outcome` belongs to the caller, so the end audit row also shows the replaced status and
    // text.
    if (attempt == kStatusWriteAttempts) outcome = {"failed", std::string(kUnrecordedOutcome)};
    if (attempt > 0) {
      // The factor starts again with the second round: the pauses before tries 1 to 5 are 1000,
      // 1500, 500, 1000 and 1500 ms.
      asio::steady_timer pause(ex, kStatusWritePause * (attempt % kStatusWriteAttempts + 1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::optional<std::string> message = outcome.result_message;
    auto updated = co_await commands::update_command_status(st.db, spec.command_id, outcome.status, message);
    if (updated) co_return true;
    if (spec.short_status_failure_log) {
      log->error("Failed to update proxmox command {} status: {}", id, text::log_safe(updated.error().what()));
    } else {
      log->error("Failed to update command {} status to {}: {}", id, outcome.status,
                 text::log_safe(updated.error().what()));
    }
  }
  // After the last try the row is still "executing"; is_action_busy stops counting it once it is
  // older than longest_ssh_job.
  co_return false;
}

// Takes its arguments by value because it is detached: the caller's objects may be gone while the
// job still runs. Each way the SSH part can end, an exception included, leads to an outcome that
// is then written.
asio::awaitable<void> run_job(AppState st, JobSpec spec, ssh::HostKeyCheck check) {
  auto log = logging::logger(kActionsLogTarget);
  const std::string server = spec.server_id.to_string();
  JobOutcome outcome;
  try {
    // `spec` is captured by reference, so it has to stay in this coroutine's frame until the
    // blocking work has returned.
    auto work = [&spec, check]() -> ssh::CommandResult {
      auto session = ssh::connect_with_key(spec.target, spec.connect_timeout, check);
      if (!session) return tl::unexpected(session.error());
      // Without a script this stays empty and the command is run with no input of its own.
      std::optional<std::string_view> input;
      if (spec.script) input = *spec.script;
      return ssh::run_command(**session, spec.command, spec.command_timeout, input, ssh::bounded(kJobOutputLimit));
    };
    auto out = co_await run_blocking(std::move(work));
    if (!out) {
      const std::string error = text::storable(out.error());
      // The log texts are format strings that take the server id first and the error second; a
      // replacement in a JobSpec needs the same two places.
      log->error(fmt::runtime(spec.error_log), server, text::log_safe(error));
      outcome = {"failed", "SSH error: " + error};
    } else if (out->output_cut) {
      // The command was stopped at the cut, so how it would have ended is unknown.
      outcome = {"failed", combined_output(*out) + "\n" + ssh::output_cut_note(kJobOutputLimit)};
    } else {
      // A command that ran but exited with an error also comes here; `read` judges the exit code.
      // If `read` was never set, the call throws std::bad_function_call and the job ends as
      // "failed" through the handler below.
      outcome = spec.read(*out);
    }
  } catch (const std::exception& e) {
    const std::string error = text::storable(e.what());
    log->error(fmt::runtime(spec.panic_log), server, text::log_safe(error));
    outcome = {"failed", "Internal error: " + error};
  }
  // The texts come from the remote side and from libraries: whatever they hold, they are stored.
  outcome.result_message = text::storable(outcome.result_message);
  // Must come before the audit row is built, as it may replace the outcome. Its result is not
  // used: the audit row is written even when the status could not be stored.
  co_await record_outcome(st, spec, outcome);
  spec.end_details["output"] = outcome.result_message;
  auto row = audit_row(spec.command_id, spec.server_id, spec.hostname, spec.command_type, spec.end_action,
                       std::string("executing"), outcome.status, bj::value(std::move(spec.end_details)), "server",
                       "ssh");
  (void)co_await commands::insert_command_audit_entry(st.db, std::move(row));
}

}  // namespace

// For other callers the requested overrides are dropped without an error, and the empty ones are
// returned.
ssh::AccessOverrides permitted_overrides(const api::AuthContext& ctx, ssh::AccessOverrides requested) {
  if (ctx.is_global_admin) return requested;
  return {};
}

// The entity is copied into the described struct, whose outer member supplies the "command" key.
std::string command_answer(const entity::Command& c) {
  CommandAnswer answer{CommandRecord{c.id, c.server_id, c.command_type, c.payload, c.priority, c.signature, c.issued_at,
                                     c.expires_at, c.status, c.acknowledged_at, c.completed_at, c.result_message,
                                     c.created_by, c.created_at}};
  return json::write(answer);
}

std::chrono::seconds longest_ssh_job(const AppState& st) {
  const auto& ssh = st.config->ssh;
  // With a connect time-out of 30 s and an apt time-out of 600 s the result is 30 + 600 + 60 = 690
  // s; with an apt time-out of 60 s it is 30 + 120 + 60 = 210 s. A job given a longer command
  // time-out than this would stop counting as busy while it still runs.
  std::uint64_t command = std::max<std::uint64_t>(ssh.apt_timeout_seconds, 120);  // 120: the longest fixed time-out
  return std::chrono::seconds(ssh.timeout_seconds + command + 60);
}

// The age limit applies to SSH rows alone; an executing command with another signature blocks
// however old it is. With a limit of 690 s at 12:00:00, an SSH row issued at 11:48:30 still blocks
// and one from 11:48:29 does not. A database error is returned as such, not as "not busy".
asio::awaitable<Result<bool>> is_action_busy(const AppState& st, Uuid server_id, std::string command_type) {
  auto since = now_utc() - std::chrono::duration_cast<std::chrono::microseconds>(longest_ssh_job(st));
  const db::Params params(server_id, command_type, std::string_view(kSshSignature), since);
  auto rows = co_await db::query(st.db,
                                 "SELECT 1 FROM \"commands\" WHERE \"server_id\" = $1 AND \"command_type\" = $2 "
                                 "AND \"status\" = 'executing' AND (\"signature\" <> $3 OR \"issued_at\" >= $4) LIMIT 1",
                                 params);
  if (!rows) co_return fail(rows.error());
  co_return !rows->empty();
}

// The reverse of the age test in is_action_busy: given the same limit, it fails just the SSH rows
// that no longer block. Executing commands with another signature are left alone.
asio::awaitable<Result<std::uint64_t>> fail_abandoned_ssh_commands(const db::Db& db, std::chrono::seconds longest_job) {
  auto before = now_utc() - std::chrono::duration_cast<std::chrono::microseconds>(longest_job);
  const db::Params params(std::string_view(kSshSignature), before);
  co_return co_await db::execute(
      db,
      "UPDATE \"commands\" SET \"status\" = 'failed', \"completed_at\" = now(), "
      "\"result_message\" = 'Interrupted: the server stopped before the SSH command finished' "
      "WHERE \"status\" = 'executing' AND \"signature\" = $1 AND \"issued_at\" < $2",
      params);
}

asio::awaitable<Result<entity::Command>> record_action_start(const AppState& st, const entity::Server& server,
                                                             NewAction action) {
  entity::Command row{};
  row.id = Uuid::random();
  row.server_id = server.id;
  // Copied, not moved, because the audit row below needs the type again.
  row.command_type = action.command_type;
  row.payload = std::move(action.payload);
  row.priority = action.priority;
  // Not a computed signature but the marker that the busy check and the start-up clean-up search
  // for.
  row.signature = std::string(kSshSignature);
  // Cutting to the second makes the row look up to a second older than it is, which the 60 s
  // margin in longest_ssh_job absorbs.
  row.issued_at = std::chrono::floor<std::chrono::seconds>(now_utc());
  // With the default validity of 0 the expiry equals the issue time.
  row.expires_at = row.issued_at + std::chrono::duration_cast<std::chrono::microseconds>(action.validity);
  row.created_by = std::move(action.created_by);
  auto created = co_await commands::create_command(st.db, std::move(row));
  if (!created) co_return fail(created.error());
  std::string executing_status = "executing";
  std::optional<std::string> no_message;
  // The job may start only after this step: the busy check and the start-up clean-up look for
  // "executing" rows alone.
  auto executing = co_await commands::update_command_status(st.db, created->id, executing_status, no_message);
  if (!executing) co_return fail(executing.error());
  // No old status is given, since for the audit log the action begins here. The details and the
  // actor id are moved out of `action`, which is not used afterwards.
  auto audit = audit_row(executing->id, server.id, server.hostname, action.command_type, std::move(action.start_action),
                         std::nullopt, "executing", std::move(action.start_details), "admin",
                         std::move(action.start_actor_id));
  (void)co_await commands::insert_command_audit_entry(st.db, std::move(audit));
  co_return std::move(*executing);
}

// The host key check is fetched here, before the job is detached, so the job starts with it in
// hand. run_job receives its own copy of the state and takes over the spec; asio::detached
// discards whatever the job ends with.
asio::awaitable<void> spawn_job(const AppState& st, JobSpec spec) {
  auto ex = co_await asio::this_coro::executor;
  auto check = co_await ssh::host_key_check(st.db);
  asio::co_spawn(principal::outliving(ex), run_job(st, std::move(spec), std::move(check)), asio::detached);
}

// The exit code is not examined: a script that ended with an error still gives its output, and the
// caller has to look at exit_code. Output past the limit is answered with 502, unlike in a job,
// which keeps the part it has.
asio::awaitable<tl::expected<ssh::CommandOutput, http::Response>> run_diagnosis_script(const AppState& st,
                                                                                      ssh::Target target,
                                                                                      std::string script,
                                                                                      std::uint32_t command_timeout) {
  auto check = co_await ssh::host_key_check(st.db);
  const std::uint64_t connect_timeout = st.config->ssh.timeout_seconds;
  ssh::CommandResult out;
  try {
    // The closure owns the target and the wrapped script, so the blocking work does not depend on
    // the parameters.
    auto work = [t = std::move(target), input = script_input(script), check, connect_timeout,
                 command_timeout]() -> ssh::CommandResult {
      auto session = ssh::connect_with_key(t, connect_timeout, check);
      if (!session) return tl::unexpected(session.error());
      return ssh::run_command(**session, kScriptCommand, command_timeout, input, ssh::bounded(kDiagnosisOutputLimit));
    };
    out = co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return tl::unexpected(http::error(500, fmt::format("Task panicked: {}", e.what())));
  }
  if (!out) co_return tl::unexpected(http::error(500, "SSH error: " + out.error()));
  // A diagnosis is read whole: a cut one cannot be.
  if (out->output_cut)
    co_return tl::unexpected(
        http::error(502, ssh::output_cut_note(kDiagnosisOutputLimit) + ": a diagnosis is read whole, so it cannot be used"));
  co_return std::move(*out);
}

// Standard output "done\n" and standard error "warn\n" give "done\nwarn"; with blank standard
// error the result is "done" alone.
std::string combined_output(const ssh::CommandOutput& out) {
  std::string combined(utf8::trim(out.stdout_text));
  auto err = utf8::trim(out.stderr_text);
  if (!err.empty()) {
    combined += "\n";
    combined += err;
  }
  return text::storable(combined);
}

// "echo hi" becomes "{\necho hi\n}\n". The line feed before the closing brace is needed: without
// it a last line such as "echo hi" would take the brace as an argument. The script must hold at
// least one command, because bash rejects an empty brace group.
std::string script_input(std::string_view script) {
  std::string text = "{\n";
  text += script;
  text += "\n}\n";
  return text;
}

std::string failure_text(const ssh::CommandOutput& out) {
  return text::storable(utf8::trim(out.stderr_text.empty() ? out.stdout_text : out.stderr_text));
}

// Fills only what jobs have in common. The caller still sets the command, the end action and
// `read`, and a script if there is one, before spawn_job.
JobSpec job_base(const AppState& st, const entity::Command& command, const entity::Server& server,
                 ssh::Target target) {
  JobSpec spec;
  spec.command_id = command.id;
  spec.server_id = server.id;
  spec.hostname = server.hostname;
  spec.command_type = command.command_type;
  spec.target = std::move(target);
  spec.connect_timeout = st.config->ssh.timeout_seconds;
  // The cap keeps a large setting from wrapping in the narrower type: 4294967296 would otherwise
  // become 0.
  spec.command_timeout = static_cast<std::uint32_t>(std::min<std::uint64_t>(st.config->ssh.apt_timeout_seconds, UINT32_MAX));
  return spec;
}

// Finishes interrupted package set-ups, refreshes the lists, then installs. The first two steps
// may fail without stopping the rest, so the exit code is that of the install, which must stay
// last. apt-get waits up to 120 s for the package lock, the non-interactive front end keeps it
// from asking questions nobody can answer, and quoting keeps the specification one shell word.
std::string agent_update_command(std::string_view package_spec) {
  return "dpkg --configure -a 2>/dev/null || true; apt-get update -o DPkg::Lock::Timeout=120 -qq 2>&1 || true; "
         "DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades -o DPkg::Lock::Timeout=120 " +
         shell::quote(package_spec) + " 2>&1";
}

boost::asio::awaitable<void> spawn_agent_update_job(const AppState& st, const entity::Command& command,
                                                    const entity::Server& server, ssh::Target target,
                                                    std::string package_spec) {
  JobSpec spec = job_base(st, command, server, std::move(target));
  spec.command = agent_update_command(package_spec);
  spec.end_action = "ssh_update_completed";
  // Runs later inside the detached job, when `server` and `command` may no longer exist, so it
  // holds copies of the two ids.
  spec.read = [server_id = server.id, command_id = command.id](const ssh::CommandOutput& out) -> JobOutcome {
    if (out.exit_code == 0) {
      logging::logger(kActionsLogTarget)->info("SSH update succeeded for server {} (command {})", server_id.to_string(), command_id.to_string());
      return {"completed", "Update installed successfully via SSH\n" + std::string(utf8::trim(out.stdout_text))};
    }
    // The update command sends apt-get's errors to standard output, so standard error is normally
    // empty and failure_text falls back to the standard output.
    std::string text = failure_text(out);
    logging::logger(kActionsLogTarget)->warn("SSH update failed for server {} (exit {}): {}", server_id.to_string(),
                                               out.exit_code, text::log_safe(text));
    // An install that exits with 100, for example, is stored as "apt-get install failed (exit
    // 100): " followed by that text.
    return {"failed", fmt::format("apt-get install failed (exit {}): {}", out.exit_code, text)};
  };
  co_await spawn_job(st, std::move(spec));
}

}  // namespace quorindale::actions
