/*
 * Measures a server by running short shell commands through a CommandRunner and turning their
 * output into a TargetCapabilities. probe_target_capabilities opens the SSH session and hands a
 * runner over it to measure_target, which does the measuring. Only a failure to read the system
 * information fails the whole measurement; a number that cannot be parsed leaves its field at the
 * default.
 */
#include "clone/probe.hpp"

#include "core/utf8.hpp"

namespace quorindale::clone {

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With a max of 255, a value of 25 may take a 5, as
    // (255 - 5) / 10 is 25, but not a 6, as 249 / 10 is 24. The subtraction needs a max of at
    // least 9.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

tl::expected<TargetCapabilities, std::string> measure_target(const CommandRunner& run) {
  auto os = read_os_info(run);
  if (!os) return tl::unexpected(os.error());
  TargetCapabilities caps;
  caps.os = std::move(*os);
  caps.php_versions = list_php_versions(run);
  // The trimmed output with every trailing `strip` removed.
  auto number = [&](std::string_view command, std::string_view strip) {
    auto out = run_probe(run, command);
    auto t = utf8::trim(out);
    while (!strip.empty() && t.ends_with(strip)) t.remove_suffix(strip.size());
    return std::string(t);
  };
  if (auto n = read_unsigned(number("nproc 2>/dev/null", {}), UINT32_MAX)) {
    caps.cpu_cores = static_cast<std::uint32_t>(*n);
  }
  caps.ram_mb = read_unsigned(number("awk '/MemTotal/ {print int($2/1024)}' /proc/meminfo 2>/dev/null", {}))
                    .value_or(0);
  // An output such as "57G" must lose its unit first, because read_unsigned accepts no letters.
  caps.disk_free_gb = read_unsigned(number("df -BG --output=avail / 2>/dev/null | tail -1", "G")).value_or(0);
  caps.nginx_installed = !utf8::trim(run_probe(run, "which nginx 2>/dev/null")).empty();
  caps.mysql_installed = !utf8::trim(run_probe(run, "which mysql 2>/dev/null")).empty();
  if (caps.mysql_installed) {
    auto version = utf8::trim(run_probe(run, "mysql --version 2>/dev/null"));
    if (!version.empty()) caps.mysql_version = std::string(version);
  }
  return caps;
}

tl::expected<TargetCapabilities, std::string> probe_target_capabilities(const ssh::Target& target,
                                                                        std::uint64_t timeout_secs,
                                                                        const ssh::HostKeyCheck& check) {
  auto session = ssh::connect_with_key(target, timeout_secs, check);
  if (!session) return tl::unexpected(session.error());
  return measure_target(session_runner(**session));
}

}  // namespace quorindale::clone
