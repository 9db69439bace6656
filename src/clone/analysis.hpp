#pragma once
// The analysis of a clone job's source server: fixed probe commands run over one SSH session, their
// output read into a CloneManifest. A probe that fails leaves its part of the manifest empty; only
// an unreadable /etc/os-release fails the analysis.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clone/manifest.hpp"
#include "core/result.hpp"
#include "ssh/client.hpp"

namespace quorindale::clone {

// Log target of the probes' warnings.
inline constexpr std::string_view kAnalyzerLogTarget = "quorindale_server::clone::analyzer";

// Every remote command of the clone engine runs under its time-out on the managed server as well
// (the SSH client's runner does so), and is read whole up to a bound past which it fails with
// ssh::output_limit_error's text: a step's or a fix command's output (shown line by line, or
// answered whole), or a short answer (a public key, a deployed key, a login test).
inline constexpr std::size_t kCloneCommandOutputBytes = 16u << 20;
inline constexpr std::size_t kCloneShortOutputBytes = 64u << 10;

// The most a probe's output may hold: the server reads its probes whole for itself, and nothing it
// probes (configurations, listings, crontabs) comes near this.
inline constexpr std::size_t kMaxProbeOutputBytes = 16u << 20;

// Runs one command with a time-out in seconds: the seam between the probes and the SSH session.
using CommandRunner = std::function<ssh::CommandResult(std::string_view command, std::uint32_t timeout_secs)>;
// Over a session: an output past kMaxProbeOutputBytes is the error ssh::output_limit_error(...), and
// the rest of it is never read.
CommandRunner session_runner(ssh::Session& session);

// The command's standard output, or an empty text (after a warning) when it cannot run or exits
// with a status other than 0.
std::string run_probe(const CommandRunner& run, std::string_view command);
// ID, VERSION_ID and PRETTY_NAME of /etc/os-release, or "Could not read /etc/os-release".
tl::expected<OsInfo, std::string> read_os_info(const CommandRunner& run);
// The PHP versions that have an fpm directory under /etc/php/.
std::vector<std::string> list_php_versions(const CommandRunner& run);

// Every probe in order; blocking.
tl::expected<CloneManifest, std::string> analyze_server(const CommandRunner& run);
tl::expected<CloneManifest, std::string> analyze_clone_source(ssh::Session& session);

// The readers of single outputs, for the tests of their rules.
std::vector<std::string> parse_server_names(std::string_view config);
std::optional<std::string> parse_root(std::string_view config);
std::optional<std::string> parse_php_version(std::string_view config);
std::vector<CronEntry> parse_crontab(std::string_view listing);
// Output split at line feeds, a carriage return before one dropped, no empty last line.
std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace quorindale::clone
