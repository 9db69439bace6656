/*
 * Gathers the facts for the checks before a clone by running short shell commands on the source
 * and the target. The connecting functions open an SSH session, wrap it in a runner and pass that
 * to the probes, which know nothing of SSH. Probes turn failures into false or 0, whereas the
 * login test hands the SSH error back.
 */
#include "clone/preflight.hpp"

#include <fmt/format.h>

#include "clone/probe.hpp"
#include "core/utf8.hpp"

namespace quorindale::clone {

namespace {

constexpr std::uint64_t kProbeConnectSecs = 15;

// A command that could not run and one that exited non-zero look the same to the caller.
bool exits_zero(const CommandRunner& run, std::string_view command, std::uint32_t timeout) {
  auto out = run(command, timeout);
  return out && out->exit_code == 0;
}

// The trimmed standard output with every trailing `strip` removed, read as a number; 0 otherwise.
std::uint64_t number_from(const CommandRunner& run, std::string_view command, std::uint32_t timeout,
                          std::string_view strip = {}) {
  // The exit code is not looked at; only the text decides. With "M" as `strip`, " 51234M" becomes
  // "51234" before it is read.
  auto out = run(command, timeout);
  if (!out) return 0;
  auto t = utf8::trim(out->stdout_text);
  while (!strip.empty() && t.ends_with(strip)) t.remove_suffix(strip.size());
  return read_unsigned(t).value_or(0);
}

// The host is placed inside a quoted shell command, so quotes, spaces, "$", ";" and "/" must stay
// out of this set.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':';
}

}  // namespace

SourceProbe probe_source(const CommandRunner& run) {
  SourceProbe p;
  p.rsync_found = exits_zero(run, "command -v rsync || which rsync", 5);
  p.mysql_ok = exits_zero(run, "mysql -e 'SELECT 1' 2>/dev/null", 5);
  p.certbot_found = exits_zero(run, "which certbot", 5);
  // du prints the size and the path; awk keeps the size.
  p.www_size_mb = number_from(run, "du -sm /var/www/ 2>/dev/null | awk '{print $1}'", 10);
  return p;
}

ReachabilityTest reachability_test(std::string_view host, std::uint16_t port) {
  if (host.empty()) return ReachabilityTest{std::nullopt, true};
  for (char c : host) {
    if (!is_host_char(c)) return ReachabilityTest{std::nullopt, false};
  }
  // /dev/tcp is a bash feature, hence the explicit bash; `timeout` ends an attempt that gets no
  // answer.
  return ReachabilityTest{fmt::format("timeout 5 bash -c 'echo >/dev/tcp/{}/{}' 2>/dev/null", host, port), false};
}

TargetProbe probe_target(const CommandRunner& run, std::string_view source_host, std::uint16_t source_port) {
  TargetProbe p;
  p.ssh_ok = exits_zero(run, "echo ok", 5);
  p.rsync_found = exits_zero(run, "command -v rsync || which rsync", 5);
  // df prints a heading first, so tail keeps only the value line, which still carries its "M"
  // unit.
  p.free_mb = number_from(run, "df -BM --output=avail / 2>/dev/null | tail -1", 5, "M");
  auto test = reachability_test(source_host, source_port);
  p.source_reachable = test.command ? exits_zero(run, *test.command, 10) : test.reachable_untested;
  return p;
}

SourceProbe probe_source_server(const ssh::Target& target, const ssh::HostKeyCheck& check) {
  auto session = ssh::connect_with_key(target, kProbeConnectSecs, check);
  // The connection error is dropped: the default-built probe already means that nothing was found.
  if (!session) return {};
  return probe_source(session_runner(**session));
}

TargetProbe probe_target_server(const ssh::Target& target, std::string_view source_host, std::uint16_t source_port,
                                const ssh::HostKeyCheck& check) {
  auto session = ssh::connect_with_key(target, kProbeConnectSecs, check);
  if (!session) return {};
  return probe_target(session_runner(**session), source_host, source_port);
}

tl::expected<bool, std::string> test_ssh_login(const ssh::Target& target, const ssh::HostKeyCheck& check) {
  auto session = ssh::connect_with_key(target, kProbeConnectSecs, check);
  // Unlike the probes, this keeps a failed login apart from a command that ran and exited
  // non-zero.
  if (!session) return tl::unexpected(session.error());
  auto out = ssh::run_command(**session, "echo ok", 10, std::nullopt, ssh::whole_output(kCloneShortOutputBytes));
  if (!out) return tl::unexpected(out.error());
  return out->exit_code == 0;
}

PreflightCheck target_disk_check(std::uint64_t free_mb, std::uint64_t www_size_mb) {
  // size * 120 / 100, in a width where the product cannot overflow.
  auto need = static_cast<unsigned __int128>(www_size_mb) * 120 / 100;
  // Strictly more is required: for a web root of 1000 MB the need is 1200, so 1200 MB free fails
  // and 1201 passes. A size of 0 still needs 1 MB free.
  bool passed = free_mb > need;
  return PreflightCheck{"target_disk", passed,
                        passed ? fmt::format("Target disk: {} MB free (need ~{} MB)", free_mb, www_size_mb)
                               : fmt::format("Insufficient disk: {} MB free, need ~{} MB", free_mb, www_size_mb),
                        std::nullopt};
}

}  // namespace quorindale::clone
