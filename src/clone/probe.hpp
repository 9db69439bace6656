#pragma once
// What a clone's target server offers (system, cores, memory, free disk, PHP-FPM versions, nginx
// and MySQL), measured over SSH so that a plan can size pools and buffers for it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clone/analysis.hpp"
#include "clone/manifest.hpp"
#include "ssh/client.hpp"

namespace quorindale::clone {

struct TargetCapabilities {
  OsInfo os;
  std::uint32_t cpu_cores = 1;
  std::uint64_t ram_mb = 0;
  std::uint64_t disk_free_gb = 0;
  std::vector<std::string> php_versions;
  bool nginx_installed = false;
  bool mysql_installed = false;
  std::optional<std::string> mysql_version;

  friend bool operator==(const TargetCapabilities&, const TargetCapabilities&) = default;
};

// Decimal digits with at most one leading "+", within the type's range; anything else (empty text,
// a sign alone, blanks, "-") is nothing.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// The measurements over an open session (through its runner); blocking.
tl::expected<TargetCapabilities, std::string> measure_target(const CommandRunner& run);
// Connects with the time-out, measures and closes the session; blocking. The error is the SSH
// client's text or "Could not read /etc/os-release".
tl::expected<TargetCapabilities, std::string> probe_target_capabilities(const ssh::Target& target,
                                                                        std::uint64_t timeout_secs,
                                                                        const ssh::HostKeyCheck& check);

}  // namespace quorindale::clone
