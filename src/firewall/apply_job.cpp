#include "firewall/apply_job.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "state/config.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/semaphore.hpp"
#include "core/text.hpp"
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
  if (!session) return {tl::unexpected(session.error()), false};
  auto probe = ssh::run_command(**session, "command -v nft >/dev/null 2>&1 && echo NFT_OK || echo NFT_MISSING",
                                kCheckTimeout);
  if (!probe) return {tl::unexpected(probe.error()), false};
  if (probe->stdout_text.find("NFT_MISSING") != std::string::npos)
    return {tl::unexpected(std::string("nftables is not installed. Install with: apt install nftables")), false};
  auto upload = ssh::run_command(**session, build_upload_command(script), kUploadTimeout);
  if (!upload) return {tl::unexpected(upload.error()), false};
  auto directory = parse_upload_directory(upload->stdout_text);
  if (!directory) {
    return {tl::unexpected("Failed to upload nftables config: " +
                           std::string(text::trim(upload->stderr_text, text::kAsciiSpace))),
            false};
  }
  return {ssh::run_command(**session, build_apply_command(*directory, revert_delay), kApplyTimeout, apply_script()),
          true};
}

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
      auto work = [t = std::move(*target), check = std::move(check), s = std::move(*script),
                   delay = revert_delay_seconds()] { return run_firewall_apply_over_ssh(t, check, s, delay); };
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
    }
  }
  co_await set_firewall_status(st.db, server.id, verdict.status, verdict.error);
  co_await release_apply_claim(st.db, server.id, job);
}

}  // namespace quorindale::firewall
