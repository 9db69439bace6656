#pragma once
// The checks before a clone: both servers there and editable by the caller, SSH logins working,
// the tools the copy needs present, room on the target, the target able to reach the source's SSH
// port, and the planner configured. Failed checks that a package would mend carry its command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "clone/analysis.hpp"
#include "core/json.hpp"
#include "ssh/client.hpp"

namespace quorindale::clone {

struct PreflightCheck {
  std::string name;
  bool passed = false;
  std::string message;
  std::optional<std::string> fix_command;  // only on a failed check; left out of the JSON when absent
};
BOOST_DESCRIBE_STRUCT(PreflightCheck, (), (name, passed, message, fix_command))
QUORINDALE_JSON_OMIT_EMPTY(PreflightCheck, fix_command)

struct PreflightResponse {
  bool ok = false;
  std::vector<PreflightCheck> checks;
};
BOOST_DESCRIBE_STRUCT(PreflightResponse, (), (ok, checks))

inline constexpr std::string_view kInstallRsync = "apt-get update -qq && apt-get install -y rsync";
inline constexpr std::string_view kInstallCertbot =
    "apt-get update -qq && apt-get install -y certbot python3-certbot-nginx";

struct SourceProbe {
  bool rsync_found = false;
  bool mysql_ok = false;
  bool certbot_found = false;
  std::uint64_t www_size_mb = 0;
};

struct TargetProbe {
  bool ssh_ok = false;
  bool rsync_found = false;
  bool source_reachable = false;
  std::uint64_t free_mb = 0;
};

// The probes over an open session (through its runner): every command runs whatever the one
// before gave; a command that cannot run counts as false or 0.
SourceProbe probe_source(const CommandRunner& run);
TargetProbe probe_target(const CommandRunner& run, std::string_view source_host, std::uint16_t source_port);

// The reachability test sent to the target, or nothing when the host is not tested: an empty host
// counts as reachable, a host with anything but letters, digits, ".", "-" and ":" as unreachable.
struct ReachabilityTest {
  std::optional<std::string> command;
  bool reachable_untested = false;
};
ReachabilityTest reachability_test(std::string_view source_host, std::uint16_t source_port);

// Connect (15 s) and probe; a failed connection gives everything false and 0. Blocking.
SourceProbe probe_source_server(const ssh::Target& target, const ssh::HostKeyCheck& check);
TargetProbe probe_target_server(const ssh::Target& target, std::string_view source_host, std::uint16_t source_port,
                                const ssh::HostKeyCheck& check);
// Connect (15 s) and run "echo ok" (10 s): whether it exited 0, or the SSH error. Blocking.
tl::expected<bool, std::string> test_ssh_login(const ssh::Target& target, const ssh::HostKeyCheck& check);

// The disk rule: the target must offer more than 120 % of the source's web root.
PreflightCheck target_disk_check(std::uint64_t free_mb, std::uint64_t www_size_mb);

}  // namespace quorindale::clone
