// The SSH bridge to the CrowdSec host: one connection per call, made with the configured key file,
// commands built from single-quoted words.
#include <spdlog/spdlog.h>

#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "crowdsec/crowdsec.hpp"
#include "ssh/client.hpp"
#include "ssh/host_keys.hpp"

namespace asio = boost::asio;

namespace quorindale::crowdsec {

namespace {

constexpr std::string_view kNotConfiguredText =
    "SSH not configured for CrowdSec (set crowdsec.ssh_host / ssh_username and ssh.private_key_path)";

struct Resolved {
  std::string host;
  std::string username;
  std::string key_path;
  std::uint16_t port = 22;
  std::uint64_t timeout = 30;
};

// Combines the server's address with the shared SSH settings: a target without its own username
// takes the default one. Without a key path it returns nothing, which the callers report as
// NotConfigured before any connection is tried. An empty host is not checked here;
// ssh_target_from_crowdsec_server filters it out.
std::optional<Resolved> resolve(const CrowdSecSshTarget& target, const config::SshConfig& ssh) {
  if (!ssh.private_key_path) return std::nullopt;
  return Resolved{target.host, target.username.value_or(ssh.default_username), *ssh.private_key_path, target.port,
                  ssh.timeout_seconds};
}

SshBridgeError bridge_error(SshBridgeError::Kind kind, std::string text, std::int32_t exit = 0) {
  return SshBridgeError{kind, std::move(text), exit};
}

// Opens the connection and turns its error text into an Ssh error. It blocks while doing so, which
// is why it is called only inside the jobs handed to run_blocking.
tl::expected<ssh::SessionPtr, SshBridgeError> connect(const Resolved& where, const ssh::HostKeyCheck& check) {
  auto session = ssh::connect_with_key_file(where.host, where.port, where.username, where.key_path, where.timeout, check);
  if (!session) return tl::unexpected(bridge_error(SshBridgeError::Kind::Ssh, session.error()));
  return std::move(*session);
}

// Clamps instead of cutting off high bits: 4294967296 seconds would turn into 0 in a plain cast,
// but becomes 4294967295 here.
std::uint32_t command_timeout(std::uint64_t seconds) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, UINT32_MAX));
}

}  // namespace

std::string SshBridgeError::display() const {
  switch (kind) {
    // Ignores text, so callers build this kind with an empty one.
    case Kind::NotConfigured: return std::string(kNotConfiguredText);
    case Kind::Ssh: return "SSH error: " + text;
    case Kind::RemoteFailed: return "Remote command failed (exit " + std::to_string(exit) + "): " + text;
    case Kind::Parse: return "Failed to parse remote output: " + text;
  }
  return text;
}

namespace {

// A remote command that exited non-zero: logged and returned with its standard error bounded.
SshBridgeError remote_failure(const char* event, const SshCommandOutput& out) {
  // Bounded once, before use, so the log line and the returned error carry the same shortened
  // text; only the logged copy goes through log_safe.
  auto stderr_text = text::bounded(out.stderr_text, kRemoteErrorTextBytes);
  logging::logger(kSshBridgeLogTarget)->warn("{} exit={} stderr={}", event, out.exit, text::log_safe(stderr_text));
  return bridge_error(SshBridgeError::Kind::RemoteFailed, std::move(stderr_text), out.exit);
}

}  // namespace

std::optional<CrowdSecSshTarget> ssh_target_from_crowdsec_server(const entity::CrowdsecServer& server) {
  if (!server.ssh_host || server.ssh_host->empty()) return std::nullopt;
  return CrowdSecSshTarget{*server.ssh_host, server.ssh_username,
                           static_cast<std::uint16_t>(static_cast<std::uint32_t>(server.ssh_port) & 0xFFFFu)};
}

// Keeps order and count, one quoted word per argument, so joining the result with spaces preserves
// the argument boundaries.
std::vector<std::string> shell_quote_args(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const auto& a : args) quoted.push_back(shell::quote(a));
  return quoted;
}

// Runs one command on its own connection. A command that ran and exited non-zero is a successful
// result here, so callers must look at exit themselves. The other arguments are taken by value,
// but db is a reference and must outlive the await.
asio::awaitable<tl::expected<SshCommandOutput, SshBridgeError>> ssh_bridge_run(const db::Db& db,
                                                                               CrowdSecSshTarget target,
                                                                               config::SshConfig ssh,
                                                                               std::string command,
                                                                               std::size_t max_output_bytes) {
  using R = tl::expected<SshCommandOutput, SshBridgeError>;
  auto where = resolve(target, ssh);
  if (!where) co_return tl::unexpected(bridge_error(SshBridgeError::Kind::NotConfigured, {}));
  // Awaited before the job is built, because the job is an ordinary function that cannot suspend;
  // the finished check is captured by copy.
  auto check = co_await ssh::host_key_check(db);
  try {
    // The lambda owns what it uses, as it runs on the blocking pool, apart from this coroutine.
    auto job = [where = *where, command = std::move(command), check, max_output_bytes]() -> R {
      auto session = connect(where, check);
      if (!session) return tl::unexpected(std::move(session.error()));
      auto out = ssh::run_command(**session, command, command_timeout(where.timeout), std::nullopt,
                                  ssh::whole_output(max_output_bytes));
      if (!out) return tl::unexpected(bridge_error(SshBridgeError::Kind::Ssh, out.error()));
      return SshCommandOutput{std::move(out->stdout_text), std::move(out->stderr_text), out->exit_code};
    };
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    // Reports an exception that escapes the job as an ordinary Ssh error, so callers handle both
    // in one way.
    co_return tl::unexpected(bridge_error(SshBridgeError::Kind::Ssh, std::string("join error: ") + e.what()));
  }
}

asio::awaitable<tl::expected<std::string, SshBridgeError>> run_cscli_over_ssh(const db::Db& db,
                                                                              CrowdSecSshTarget target,
                                                                              config::SshConfig ssh,
                                                                              std::string cscli_path,
                                                                              std::vector<std::string> args) {
  // The path is quoted like every other word: a stored path cannot add commands to the line.
  std::string command = shell::quote(cscli_path);
  // For the path /usr/bin/cscli and the arguments machines and list, the line becomes
  // '/usr/bin/cscli' 'machines' 'list'.
  for (const auto& word : shell_quote_args(args)) command += " " + word;
  auto out = co_await ssh_bridge_run(db, std::move(target), std::move(ssh), std::move(command), kCscliMaxOutputBytes);
  if (!out) co_return tl::unexpected(std::move(out.error()));
  if (out->exit != 0) co_return tl::unexpected(remote_failure("ssh command failed", *out));
  co_return std::move(out->stdout_text);
}

// Sends the command as given, without quoting, so any variable part must already be quoted by the
// caller.
asio::awaitable<tl::expected<boost::json::value, SshBridgeError>> ssh_bridge_exec(const db::Db& db,
                                                                                  std::string command,
                                                                                  CrowdSecSshTarget target,
                                                                                  config::SshConfig ssh) {
  auto out = co_await ssh_bridge_run(db, std::move(target), std::move(ssh), std::move(command), kBridgeListingMaxBytes);
  if (!out) co_return tl::unexpected(std::move(out.error()));
  // Checked before parsing, so a failed command is reported with its standard error and not as bad
  // JSON.
  if (out->exit != 0) co_return tl::unexpected(remote_failure("cscli ssh command failed", *out));
  auto value = json::read<boost::json::value>(out->stdout_text);
  if (!value) co_return tl::unexpected(bridge_error(SshBridgeError::Kind::Parse, value.error().message()));
  co_return std::move(*value);
}

// Separates two levels of failure: missing settings or a failed connection fail the whole call,
// while trouble with a single file is kept in its entry. On success there is one entry per path,
// in the order given.
asio::awaitable<tl::expected<std::vector<ConfigFile>, SshBridgeError>> ssh_bridge_read_files(
    const db::Db& db, CrowdSecSshTarget target, config::SshConfig ssh, std::vector<std::string> paths) {
  using R = tl::expected<std::vector<ConfigFile>, SshBridgeError>;
  auto where = resolve(target, ssh);
  if (!where) co_return tl::unexpected(bridge_error(SshBridgeError::Kind::NotConfigured, {}));
  auto check = co_await ssh::host_key_check(db);
  try {
    auto job = [where = *where, paths = std::move(paths), check]() -> R {
      auto session = connect(where, check);
      if (!session) return tl::unexpected(std::move(session.error()));
      std::vector<ConfigFile> files;
      for (const auto& path : paths) {
        // The time-out and the output bound apply to each file anew, so with 30 seconds and four
        // paths the reads may add up to about 120 seconds.
        auto out = ssh::run_command(**session, "cat " + shell::quote(path), command_timeout(where.timeout),
                                    std::nullopt, ssh::whole_output(kBridgeConfigFileMaxBytes));
        // There is no exit code in this case, so the SSH error text is stored as it is and the
        // loop goes on with the same session.
        if (!out) {
          files.push_back({path, "", out.error()});
        } else if (out->exit_code != 0) {
          // Standard output is dropped even if part of the file arrived. The error reads "exit 1:
          // " followed by the trimmed, shortened standard error.
          files.push_back(
              {path, "", "exit " + std::to_string(out->exit_code) + ": " +
                             text::bounded(utf8::trim(out->stderr_text), kRemoteErrorTextBytes)});
        } else {
          files.push_back({path, std::move(out->stdout_text), std::nullopt});
        }
      }
      return files;
    };
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return tl::unexpected(bridge_error(SshBridgeError::Kind::Ssh, std::string("join error: ") + e.what()));
  }
}

asio::awaitable<tl::expected<std::vector<ConfigFile>, SshBridgeError>> read_crowdsec_config_files(
    const db::Db& db, CrowdSecSshTarget target, config::SshConfig ssh) {
  std::vector<std::string> paths(std::begin(kCrowdSecConfigPaths), std::end(kCrowdSecConfigPaths));
  co_return co_await ssh_bridge_read_files(db, std::move(target), std::move(ssh), std::move(paths));
}

}  // namespace quorindale::crowdsec
