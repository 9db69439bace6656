#pragma once
// What runs on a managed server to put a script into force: the upload command, which writes the
// script into a fresh directory that only root can enter, and the apply script, which waits its
// turn behind a run still under way on the machine (or answers that the server is busy), disarms
// the roll-backs that earlier runs left armed, saves the ruleset in force, arms a roll-back of its
// own, loads the new script and, once it is in force, disarms that roll-back and makes the script
// the boot-time ruleset. A roll-back only ever undoes its own run.
//
// The apply script is a POSIX shell script read from standard input (`sh -s`) with its arguments
// after "--": the work directory that the upload reported, the roll-back delay in seconds, the
// boot-time ruleset file and the bound in seconds of each nft run. Nothing in it comes from a request: the arguments are the directory name
// that mktemp made (checked by parse_upload_directory) and two constants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorindale::firewall {

inline constexpr std::uint32_t kRevertDelaySeconds = 120;
// The bound of each nft run on the managed server: below the job's 30 s session time-out, so that a
// hung nft ends with the script's own message and releases the machine's lock.
inline constexpr std::uint32_t kNftBoundSeconds = 20;
inline constexpr std::string_view kBootRulesetPath = "/etc/nftables.conf";

// Markers the job reads from the outputs.
inline constexpr std::string_view kUploadOk = "UPLOAD_OK";
inline constexpr std::string_view kApplyOk = "FIREWALL_APPLY_OK";
inline constexpr std::string_view kApplyError = "FIREWALL_ERROR:";

// The command that creates the work directory and writes the script into it as "new.nft", with the
// script's bytes as standard Base64 on the command line; it prints "UPLOAD_OK <directory>".
std::string build_upload_command(std::string_view script);

// The work directory named by the upload's output, when it has the form mktemp gives it
// (/tmp/quorindale_fw. and ten letters or digits); nothing otherwise.
std::optional<std::string> parse_upload_directory(std::string_view upload_stdout);

// The fixed apply script.
std::string_view apply_script();

}  // namespace quorindale::firewall
