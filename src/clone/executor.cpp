/*
 * Drives a clone plan from its first step to a recorded outcome. Run holds the state of one job:
 * go() claims a step by moving the job row, hands it to run_step, adds the result to a growing
 * list and stores that list before the next step. A critical failure ends the job at once, while
 * other failures are collected and reported when the plan has run through. Final statuses pass
 * through finish(), and run_clone_job wraps the whole run so that an exception is recorded as a
 * failure too.
 */
#include "clone/executor.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "state/config.hpp"
#include "clone/analysis.hpp"
#include "clone/dns_switch.hpp"
#include "clone/job.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "ssh/host_keys.hpp"

namespace quorindale::clone {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kShownCommandBytes = 80;

// Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands on
// a first byte. If a three-byte character occupies the indexes 79 to 81, the cut moves from 80 to
// 79 and the result is 79 bytes long.
std::string shorten(std::string_view command) {
  if (command.size() <= kShownCommandBytes) return std::string(command);
  std::size_t end = kShownCommandBytes;
  while (end > 0 && (static_cast<unsigned char>(command[end]) & 0xC0) == 0x80) --end;
  return std::string(command.substr(0, end));
}

std::string command_list_text(const std::vector<std::string>& commands) {
  std::string out = "[";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i) out += ", ";
    out += config::debug_quote(commands[i]);
  }
  return out + "]";
}

CloneProgressEvent step_event(const CloneStep& step, std::string stream, std::string line) {
  return {"target", step.name, "", std::move(stream), std::move(line)};
}

}  // namespace

std::string command_failure_text(const CloneStep& step, std::string_view command, const ssh::CommandOutput& out) {
  const char* what = step.category == CloneStepCategory::files ? "Transfer" : "Command";
  const auto stderr_text = utf8::trim(out.stderr_text);
  if (out.exit_signal) {
    return fmt::format("{} `{}` failed (signal {}): {}", what, shorten(command), *out.exit_signal, stderr_text);
  }
  return fmt::format("{} `{}` failed (exit {}): {}", what, shorten(command), out.exit_code, stderr_text);
}

// Runs the commands in order over one session and stops at the first that cannot be run or does
// not succeed, so a later command can count on the earlier ones. Every failure comes back as text
// for the caller to weigh against step.critical.
StepOutcome run_step_commands(const CloneStep& step, const CloneExecutionContext& ctx, const ProgressSender& tx,
                              std::uint64_t timeout_secs, const ssh::HostKeyCheck& check) {
  if (ctx.dry_run) {
    logging::logger(kExecutorLogTarget)->info("DRY RUN \u2014 would execute: {}", command_list_text(step.commands));
    return {};
  }
  if (step.commands.empty()) return {};
  // The category fixes the side shown to viewers, not the machine: without a separate target, a
  // step outside `files` connects to the source but its events still say "target".
  const bool on_source = step.category == CloneStepCategory::files;
  const ssh::Target& where = on_source || !ctx.target_ssh ? ctx.source_ssh : *ctx.target_ssh;
  const std::string side = on_source ? "source" : "target";
  auto session = ssh::connect_with_key(where, timeout_secs, check);
  if (!session) return tl::unexpected(session.error());
  // The configured value has 64 bits, the command timeout 32. Clamping turns 5000000000 into
  // 4294967295, where a bare cast would wrap to 705032704. Each command gets this whole time for
  // itself; it is not shared across the step.
  const auto command_timeout =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout_secs, std::numeric_limits<std::uint32_t>::max()));
  for (const auto& command : step.commands) {
    tx.send({side, step.name, command, "status", "$ " + command});
    auto out = ssh::run_command(**session, command, command_timeout, std::nullopt,
                                ssh::whole_output(kCloneCommandOutputBytes));
    if (!out) return tl::unexpected(out.error());
    // Sent before the exit status is looked at, so the output of a failing command reaches viewers
    // as well. The two streams follow one another, which means that viewers cannot see how their
    // lines were interleaved.
    for (auto line : output_lines(out->stdout_text)) tx.send({side, step.name, command, "stdout", std::string(line)});
    for (auto line : output_lines(out->stderr_text)) {
      if (!line.empty()) tx.send({side, step.name, command, "stderr", std::string(line)});
    }
    // A command ended by a signal reports no exit status: that is no success either.
    if (out->exit_code != 0 || out->exit_signal) return tl::unexpected(command_failure_text(step, command, *out));
  }
  return {};
}

namespace {

// Lives in the coroutine frame of run_clone_job, so references to its members stay valid across
// every co_await in the methods. `results` gets one entry per executed step, in plan order, and is
// written out whole each time.
struct Run {
  AppState st;
  Uuid job_id;
  ClonePlan plan;
  CloneExecutionContext ctx;
  ProgressSender tx;
  std::shared_ptr<spdlog::logger> log = logging::logger(kExecutorLogTarget);
  std::vector<CloneStep> results;
  std::vector<std::string> soft_failures;  // "name: error" of the non-critical steps that failed

  std::string id() const { return job_id.to_string(); }

  // Puts status, results, error and time into one conditional statement, so a reader does not find
  // a final status without its results. An absent error is written as NULL and not skipped,
  // because assigning it still sets the outer optional of the change. An empty row in the answer
  // means that the job had already finished or is gone.
  asio::awaitable<Result<std::optional<entity::CloneJob>>> write_final(CloneJobStatus status,
                                                                     std::optional<std::string> error) {
    JobChange change;
    change.status = status;
    change.steps = clone_steps_to_json(results);
    change.error_message = std::move(error);
    change.completed_at = now_utc();
    co_return co_await update_unfinished_job(st.db, job_id, change);
  }

  // The final status, written only while the job has not finished otherwise (a cancellation wins).
  // When the write fails, one more write tries to leave the job failed rather than executing.
  asio::awaitable<bool> finish(CloneJobStatus status, std::optional<std::string> error) {
    auto written = co_await write_final(status, std::move(error));
    if (written) {
      if (!*written) log->info("Clone job {} finished meanwhile; its status stays as it is", id());
      co_return true;
    }
    log->error("Failed to update job status: {}", written.error().message);
    // A failed attempt to write Failed is not repeated, so a lasting database fault costs at most
    // two writes.
    if (status != CloneJobStatus::Failed) {
      std::optional<std::string> reason = fmt::format("Failed to record the final status: {}", written.error().message);
      auto failed = co_await write_final(CloneJobStatus::Failed, std::move(reason));
      if (!failed) log->error("Failed to update job status: {}", failed.error().message);
    }
    // Also false when the second write succeeded: the status asked for was not recorded, and go()
    // then leaves out its closing log line.
    co_return false;
  }

  asio::awaitable<StepOutcome> run_step(const CloneStep& step, const ssh::HostKeyCheck& check) {
    // The DNS switch is itself a coroutine and is awaited directly; the SSH runner blocks its
    // thread and therefore goes to the blocking pool below.
    if (step.category == CloneStepCategory::dns) {
      auto switched = co_await switch_cloudflare_dns(st, ctx, tx);
      co_return switched;
    }
    const std::uint64_t timeout = st.config->ssh.apt_timeout_seconds;
    // An exception from the blocking work becomes an ordinary step failure here, so step.critical
    // decides whether the job goes on. Let through, it would end the whole run in run_clone_job.
    try {
      // Captures copies, so the pool thread holds no reference into this coroutine's state.
      auto work = [step, context = ctx, sender = tx, timeout, check] {
        return run_step_commands(step, context, sender, timeout, check);
      };
      co_return co_await run_blocking(std::move(work));
    } catch (const std::exception& e) {
      co_return tl::unexpected(fmt::format("Task panicked: {}", e.what()));
    }
  }

  // False when the run has ended.
  asio::awaitable<bool> record_steps() {
    // Uses the update without a status condition: when a job is cancelled during a step, that
    // step's result is still stored, and the status is left alone because it is not part of the
    // change.
    JobChange change;
    change.steps = clone_steps_to_json(results);
    auto written = co_await update_job(st.db, job_id, change);
    if (written) co_return true;
    std::optional<std::string> what = fmt::format("Failed to record step results: {}", written.error().message);
    log->error("{}", *what);
    co_await finish(CloneJobStatus::Failed, std::move(what));
    co_return false;
  }

  asio::awaitable<void> go() {
    auto check = co_await ssh::host_key_check(st.db);
    const auto n = plan.steps.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& step = plan.steps[i];
      // Moving to the next step is also the check for a cancellation: only an executing job moves.
      JobChange at;
      // Stored counting from 0, while the texts for viewers and the log count from 1: the first of
      // five steps is stored as 0 and shown as [Step 1/5].
      at.current_step = static_cast<std::int32_t>(i);
      auto moved = co_await update_job_from_status(st.db, job_id, CloneJobStatus::Executing, at);
      if (!moved) {
        log->error("Failed to update current step: {}", moved.error().message);
      } else if (!*moved) {
        log->info("Clone job {}: no longer executing, stopped before step {}/{}", id(), i + 1, n);
        tx.send(step_event(step, "status", "Clone job cancelled"));
        co_return;
      }
      log->info("Clone job {}: executing step {}/{} \u2014 {}", id(), i + 1, n, step.name);
      tx.send(step_event(step, "status", fmt::format("[Step {}/{}] {}", i + 1, n, step.description)));

      auto outcome = co_await run_step(step, check);
      // The outcome is set on a copy; the plan's own step keeps the status it came with.
      CloneStep done = step;
      if (outcome) {
        log->info("Clone job {}: step '{}' completed", id(), step.name);
        tx.send(step_event(step, "status", fmt::format("\u2713 Step completed: {}", step.name)));
        done.status = CloneStepStatus::completed;
        results.push_back(std::move(done));
        if (!co_await record_steps()) co_return;
        continue;
      }
      const std::string& error = outcome.error();
      log->warn("Clone job {}: step '{}' failed: {}", id(), step.name, error);
      tx.send(step_event(step, "stderr", fmt::format("\u2717 Step failed: {}", error)));
      done.status = CloneStepStatus::failed;
      results.push_back(std::move(done));
      // No record_steps() is needed on this path, since finish() writes `results` along with the
      // final status.
      if (step.critical) {
        std::optional<std::string> reason = error;
        co_await finish(CloneJobStatus::Failed, std::move(reason));
        co_return;
      }
      soft_failures.push_back(fmt::format("{}: {}", step.name, error));
      if (!co_await record_steps()) co_return;
    }

    if (soft_failures.empty()) {
      tx.send({"target", "final", "", "status", "Clone job completed successfully"});
      std::optional<std::string> no_error;
      if (co_await finish(CloneJobStatus::Completed, std::move(no_error))) {
        log->info("Clone job {} completed successfully", id());
      }
      co_return;
    }
    // The plan ran to its end, but not cleanly: the job says which steps failed.
    const auto summary = fmt::format("{} of {} steps failed: {}", soft_failures.size(), n,
                                     fmt::join(soft_failures, "; "));
    tx.send({"target", "final", "", "stderr", "Clone job completed with failed steps: " + summary});
    // Such a job is Completed and carries an error message, for example "2 of 7 steps failed:
    // ..."; after a clean run the message is NULL.
    std::optional<std::string> recorded = summary;
    if (co_await finish(CloneJobStatus::Completed, std::move(recorded))) {
      log->warn("Clone job {} completed with failed steps: {}", id(), summary);
    }
  }
};

}  // namespace

// Takes its arguments by value because the coroutine can outlive the caller that spawned it.
asio::awaitable<void> run_clone_job(AppState st, Uuid job_id, ClonePlan plan, CloneExecutionContext ctx) {
  Run run{std::move(st), job_id, std::move(plan), std::move(ctx), register_clone_progress(job_id)};
  // C++ does not allow co_await inside a catch handler, so the handler only keeps the text and the
  // failure is recorded after it.
  std::optional<std::string> fault;
  try {
    co_await run.go();
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (fault) {
    // Nothing may leave the job "executing" for ever.
    run.log->error("Clone job {} stopped: {}", run.id(), *fault);
    // A second exception is swallowed, so that the progress entry registered at the start is still
    // removed below.
    try {
      std::optional<std::string> reason = fmt::format("Execution stopped: {}", *fault);
      co_await run.finish(CloneJobStatus::Failed, std::move(reason));
    } catch (const std::exception&) {
    }
  }
  unregister_clone_progress(job_id);
}

}  // namespace quorindale::clone
