#pragma once
// What runs on a managed server to put a script into force: the upload command, which writes the
// script into a fresh directory that only root can enter, and the apply script, which waits its
// turn behind a run still under way on the machine (or answers that the server is busy), disarms
// the roll-backs that earlier runs left armed, saves the ruleset in force, arms a roll-back of its
// own, loads the new script and, once it is in force, disarms that roll-back and makes the script
// the boot-time ruleset. A roll-back only ever undoes its own run.
//
// The apply script is a POSIX shell script read from standard input (`sh -s`) with its arguments
// after "--" (build_apply_command): the work directory that the upload reported, the roll-back
// delay, the boot-time ruleset file and the time bounds below. Nothing in it comes from a request:
// the arguments are the directory name that mktemp made (checked by parse_upload_directory) and
// constants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorindale::firewall {

inline constexpr std::uint32_t kRevertDelaySeconds = 120;

// The time bounds of the apply script on the managed server. Each nft run (the backup listing, the
// load, the roll-back's restore) and the systemctl call is stopped past kNftBoundSeconds, with
// everything it started, and killed kKillGraceSeconds later if it is still there. A run waits at
// most kLockWaitSeconds for the machine's lock: longer than a bounded restore, so a roll-back that
// is restoring delays a run but never makes it fail as busy.
inline constexpr std::uint32_t kNftBoundSeconds = 20;
inline constexpr std::uint32_t kKillGraceSeconds = 2;
inline constexpr std::uint32_t kLockWaitSeconds = 2 * (kNftBoundSeconds + kKillGraceSeconds) + 8;
// The longest a restore can take: the backup checked again, then loaded.
inline constexpr std::uint32_t kRestoreWorstCaseSeconds = 2 * (kNftBoundSeconds + kKillGraceSeconds);
// The longest the apply script can run: the lock wait, six bounded runs (backup listing, its
// check, load, the restore's check and load after a refused load or of its own roll-back that it
// may wait for, systemctl) and a few seconds for its file operations. The job waits for the script longer than this, so a run it gave up on cannot
// still confirm a ruleset afterwards.
inline constexpr std::uint32_t kApplyScriptWorstCaseSeconds =
    kLockWaitSeconds + 6 * (kNftBoundSeconds + kKillGraceSeconds) + 10;
static_assert(kNftBoundSeconds + kKillGraceSeconds < kRevertDelaySeconds,
              "a load ends, stopped or not, before its roll-back fires");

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

// The command that runs the apply script (sent on its standard input) on the work directory, with
// the roll-back `revert_delay` seconds away and the bounds above.
std::string build_apply_command(std::string_view directory, std::uint32_t revert_delay);

// The command that tells how the roll-back of the run in `directory` ended: "ROLLBACK_ARMED" while it
// is armed, its record ("roll-back failed: ...") when its restore failed, "ROLLBACK_DONE" otherwise.
std::string build_roll_back_read_command(std::string_view directory);
inline constexpr std::string_view kRollBackFailed = "roll-back failed: ";

// The fixed apply script.
std::string_view apply_script();

}  // namespace quorindale::firewall
