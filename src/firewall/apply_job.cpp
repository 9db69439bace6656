#include "firewall/apply_job.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "state/config.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/semaphore.hpp"
#include "core/text.hpp"
#include "db/entity.hpp"
#include "firewall/apply_script.hpp"
#include "firewall/jobs.hpp"
#include "firewall/queries.hpp"
#include "ssh/access.hpp"
#include "ssh/host_keys.hpp"

namespace quorindale::firewall {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "quorindale_server::api::firewall";
constexpr std::uint64_t kConnectTimeout = 30;
constexpr std::uint32_t kCheckTimeout = 10;
constexpr std::uint32_t kUploadTimeout = 15;
// The apply script's own bounds end it first; the rest is for the network.
constexpr std::uint32_t kApplyTimeout = kApplyScriptWorstCaseSeconds + 15;
// The probe and the upload answer one line. The apply script's output is judged whole: nft's words
// for a refused ruleset and the script's message. The roll-back's record is one line of nft's words.
constexpr std::size_t kProbeOutputLimit = 4096;
constexpr std::size_t kApplyOutputLimit = 1024 * 1024;
constexpr std::size_t kRollBackRecordLimit = 4096;
static_assert(kConnectTimeout + kCheckTimeout + kUploadTimeout + kApplyTimeout < kApplyJobTimeout.count(),
              "a job's claim outlives its SSH steps");

AsyncSemaphore& apply_permits() {
  static AsyncSemaphore permits(kApplyPermits);
  return permits;
}

std::atomic<std::uint32_t> g_revert_delay{kRevertDelaySeconds};

// Gives the server's slot back however the job ends.
struct SlotRelease {
  Uuid server_id;
  ~SlotRelease() { apply_jobs().finish(server_id); }
};

}  // namespace

std::uint32_t revert_delay_seconds() { return g_revert_delay.load(); }
void set_revert_delay_for_tests(std::uint32_t seconds) { g_revert_delay.store(seconds); }

RemoteOutcome run_firewall_apply_over_ssh(const ssh::Target& target, const ssh::HostKeyCheck& check,
                                          const std::string& script, std::uint32_t revert_delay) {
  auto session = ssh::connect_with_key(target, kConnectTimeout, check);
  if (!session) return {tl::unexpected(session.error()), false, {}};
  auto probe = ssh::run_command(**session, "command -v nft >/dev/null 2>&1 && echo NFT_OK || echo NFT_MISSING",
                                kCheckTimeout, std::nullopt, ssh::bounded(kProbeOutputLimit));
  if (!probe) return {tl::unexpected(probe.error()), false, {}};
  if (probe->stdout_text.find("NFT_MISSING") != std::string::npos)
    return {tl::unexpected(std::string("nftables is not installed. Install with: apt install nftables")), false, {}};
  auto upload = ssh::run_command(**session, build_upload_command(script), kUploadTimeout, std::nullopt,
                                 ssh::bounded(kProbeOutputLimit));
  if (!upload) return {tl::unexpected(upload.error()), false, {}};
  auto directory = parse_upload_directory(upload->stdout_text);
  if (!directory) {
    return {tl::unexpected("Failed to upload nftables config: " +
                           std::string(text::trim(upload->stderr_text, text::kAsciiSpace))),
            false, {}};
  }
  // Under the remote time bound too: the roll-back it arms lives in a session of its own, which the
  // bound's stop of the apply's process group does not reach.
  return {ssh::run_command(**session, build_apply_command(*directory, revert_delay), kApplyTimeout, apply_script(),
                           ssh::whole_output(kApplyOutputLimit)),
          true, *directory};
}

namespace {

// Whether the run may have left its roll-back armed past its end: its load was stopped at its
// bound, or its session failed once the apply script had gone out.
bool roll_back_outlives_the_run(const RemoteOutcome& outcome, const ApplyVerdict& verdict) {
  if (!outcome.apply_sent || outcome.directory.empty() || verdict.status != kStatusError) return false;
  if (!outcome.result) return true;
  return verdict.error && verdict.error->find("the roll-back stays armed") != std::string::npos;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds from the end of a run that left its roll-back armed to the reading of the roll-back's
// record: the delay, a restore at its bounds (the backup checked again, then loaded), and some slack.
std::uint32_t roll_back_window(std::uint32_t delay) { return delay + kRestoreWorstCaseSeconds + 10; }

// How often a record that still reads "armed" (its restore waits for the machine's lock) is read again.
constexpr auto kArmedAgain = std::chrono::seconds(30);
constexpr int kArmedReads = 5;

// Once a roll-back left armed has had its time, reads how it ended on the server; a restore that
// failed replaces the row's message with its record, unless a later apply wrote the row meanwhile.
// The roll-back stays remembered until its record has been read, so that a process that stops
// first leaves it to the next one (resume_roll_back_watches).
asio::awaitable<void> watch_roll_back(AppState st, ArmedRollBack armed) {
  auto ex = co_await asio::this_coro::executor;
  auto log = logging::logger(kLogTarget);
  const std::string server = armed.server_id.to_string();
  asio::steady_timer wait(ex);
  const std::int64_t left = armed.due - unix_now();
  wait.expires_after(std::chrono::seconds(std::max<std::int64_t>(left, 0)));
  co_await wait.async_wait(asio::use_awaitable);
  for (int reading = 1;; ++reading) {
    db::Filter<entity::Server> f;
    f.eq(&entity::Server::id, armed.server_id);
    auto row = co_await db::select_one(st.db, f);
    if (!row) {
      log->warn("Could not read the roll-back of server {}: {}", server, text::log_safe(row.error().message));
      co_return;  // remembered: read again at the next start
    }
    if (!*row) break;  // the server is gone, and its record with it
    auto target = co_await ssh::resolve_server_ssh_access(st, **row);
    if (!target) {
      log->warn("Could not read the roll-back of server {}: {}", server, text::log_safe(target.error().text));
      co_return;
    }
    auto check = co_await ssh::host_key_check(st.db);
    auto work = [t = std::move(*target), c = std::move(check), d = armed.directory]() -> ssh::CommandResult {
      auto session = ssh::connect_with_key(t, kConnectTimeout, c);
      if (!session) return tl::unexpected(session.error());
      return ssh::run_command(**session, build_roll_back_read_command(d), kCheckTimeout, std::nullopt,
                              ssh::bounded(kRollBackRecordLimit));
    };
    ssh::CommandResult read;
    try {
      read = co_await run_blocking(std::move(work));
    } catch (const std::exception& e) {
      read = tl::unexpected(std::string(e.what()));
    }
    if (!read) {
      log->warn("Could not read the roll-back of server {}: {}", server, text::log_safe(read.error()));
      co_return;
    }
    const auto record = text::trim(read->stdout_text, text::kAsciiSpace);
    if (record == "ROLLBACK_ARMED" && reading < kArmedReads) {
      wait.expires_after(kArmedAgain);
      co_await wait.async_wait(asio::use_awaitable);
      continue;
    }
    if (record.starts_with(kRollBackFailed)) {
      log->error("Firewall roll-back failed on server {}: {}", server, text::log_safe(record));
      co_await record_roll_back_failure(st.db, armed.server_id, armed.message, std::string(record));
    }
    break;
  }
  co_await forget_armed_roll_back(st.db, armed.server_id, armed.directory);
}

}  // namespace

asio::awaitable<void> apply_firewall_to_server(AppState st, entity::Server server, Uuid plan_id, Uuid job) {
  SlotRelease release{server.id};
  auto permit = co_await apply_permits().acquire();
  // Its time-out counts from here: a job that waited its turn is as young as one that did not. A
  // claim that is gone (its first write failed) is made now; one that another job holds means that
  // this one waited past the time-out and the server is that job's now.
  auto held = co_await renew_apply_claim(st.db, server.id, job);
  if (held && !*held) held = co_await claim_apply(st.db, server.id, job, apply_instance_name(st.config->server.port));
  if (held && !*held) co_return;
  auto log = logging::logger(kLogTarget);
  const std::string host(text::escape_controls(server.hostname));
  ApplyVerdict verdict;
  auto script = co_await prepare_apply_script(st.db, server, plan_id, st.config->ssh.firewall_whitelist_ips);
  if (!script) {
    verdict = {std::string(kStatusError), script.error().message};
  } else {
    auto target = co_await ssh::resolve_server_ssh_access(st, server);
    if (!target) {
      verdict = {std::string(kStatusError), target.error().text};
    } else {
      auto check = co_await ssh::host_key_check(st.db);
      const auto delay = revert_delay_seconds();
      auto work = [t = *target, check, s = std::move(*script), delay] {
        return run_firewall_apply_over_ssh(t, check, s, delay);
      };
      RemoteOutcome outcome;
      std::optional<std::string> failure;
      try {
        outcome = co_await run_blocking(std::move(work));
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
      if (failure) {
        log->error("SSH task panicked for {}: {}", host, text::log_safe(*failure));
        verdict = {std::string(kStatusError), "Internal error: " + *failure};
      } else if (!outcome.result) {
        log->error("SSH error for {}: {}", host, text::log_safe(outcome.result.error()));
        verdict = judge_ssh_failure(outcome.result.error(), outcome.apply_sent);
      } else {
        verdict = judge_apply_output(outcome.result->stdout_text, outcome.result->stderr_text,
                                     outcome.result->exit_code);
        if (verdict.status == kStatusSynced) {
          log->info("Firewall applied to server {} ({})", host, server.id.to_string());
        } else if (!verdict.error->starts_with("Unexpected output")) {
          log->warn("Firewall apply failed for {}: {}", host, text::log_safe(*verdict.error));
        }
      }
      if (!failure && roll_back_outlives_the_run(outcome, verdict)) {
        ArmedRollBack armed{server.id, outcome.directory, verdict.error.value_or(""),
                            unix_now() + roll_back_window(delay)};
        auto remembered = co_await remember_armed_roll_back(st.db, armed);
        if (!remembered) {
          log->warn("Could not remember the roll-back of server {}: {}", server.id.to_string(),
                    text::log_safe(remembered.error().message));
        }
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, watch_roll_back(st, std::move(armed)), asio::detached);
      }
    }
  }
  co_await set_firewall_status(st.db, server.id, verdict.status, verdict.error);
  co_await release_apply_claim(st.db, server.id, job);
}

asio::awaitable<std::size_t> resume_roll_back_watches(AppState st) {
  auto armed = co_await armed_roll_backs(st.db);
  if (!armed) {
    logging::logger(kLogTarget)->error("Could not read the armed firewall roll-backs: {}", armed.error().message);
    co_return 0;
  }
  auto ex = co_await asio::this_coro::executor;
  for (auto& a : *armed) asio::co_spawn(ex, watch_roll_back(st, std::move(a)), asio::detached);
  co_return armed->size();
}

}  // namespace quorindale::firewall
