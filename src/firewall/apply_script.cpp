#include "firewall/apply_script.hpp"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/shell.hpp"

namespace quorindale::firewall {

namespace {

constexpr std::string_view kDirectoryPrefix = "/tmp/quorindale_fw.";
constexpr std::size_t kDirectorySuffixLength = 10;

// Arguments: $1 the work directory, $2 the roll-back delay, $3 the boot-time ruleset, $4 the bound
// of each nft run, $5 the longest wait for the machine's lock, $6 the grace from TERM to KILL of a
// run past its bound (all in seconds; build_apply_command gives them).
//
// Every nft run goes through `bounded`: the backup listing, the load, and the roll-back's restore
// (which defines it from the same text). A run past its bound is stopped with its whole process
// group (`timeout` puts it in a group of its own; TERM, then KILL after the grace) and counts as
// status 124, so no hung nft, nor anything it started, keeps the script or the lock alive. The
// shell's own report of a stopped command ("Terminated", "Killed") goes to /dev/null, also when the
// script waits for a roll-back it stopped (dash reports one that TERM ended before its trap was
// set): what the caller reads is nft's output and the script's message. Nothing run so reads the script's standard
// input or holds the lock's descriptor.
//
// A run is named by its work directory's suffix, and its roll-back is armed by the file
// armed.<name> in /run/quorindale_fw, a folder only root can write. The apply and the roll-back
// each claim that file by removing it, and removal succeeds for one of them only: the roll-back
// never fires after the new ruleset was confirmed, and a confirmation that comes too late says so
// instead of claiming success. A load stopped at its bound leaves its roll-back armed: what the
// load may have put into force is undone on time, unless a later run disarms the roll-back first.
//
// A run holds the folder's lock from its start to its end, through the load and the confirmation,
// so runs on one machine (two server rows for one host, two instances) follow each other. A run
// that cannot have the lock within its wait changes nothing and says the server is busy; the wait
// is longer than a bounded restore, so a roll-back restoring never makes a run fail.
// Under the lock a new run first disarms every older one (it claims their files, stops their
// roll-backs and removes their work directories), so a roll-back left armed by a refused or cut
// run never restores its backup over a ruleset that a later run put into force. A roll-back
// restores while holding the lock too, so a restore under way ends before a new run looks; only
// while its own run is still under way (that run holds the lock, so no other can start) does it
// fire on time without waiting, and that run then waits for the restore to end before it lets the
// lock go.
//
// Every way out removes the work directory, except while the run's roll-back is armed: the
// roll-back then owns it (the backup is there) and removes it once it has restored, or the later
// run that disarms it does.
//
// The roll-back runs in a session of its own (setsid where there is one), so that nothing sent to
// the apply's process group when its session ends or times out stops it. It writes its armed and
// pid files itself once it runs there, and the run loads nothing before they exist: a roll-back
// still starting in the run's group when a cut came would have been stopped with the run, leaving
// an armed file that nothing fires. It fires without the lock only while its run is still running;
// a run that was killed may linger as a zombie, which `kill -0` still finds, so the roll-back first
// tries the lock, which a zombie no longer holds. Stopped by TERM at any moment of its life, it
// stops its sleep and ends only once the sleep has. It loads the backup with
// the same nft that saved it, whatever PATH holds by then. The backup begins with "flush ruleset",
// so loading it replaces the ruleset in force with the saved one instead of adding the saved rules
// to it.
//
// Invariant: the ruleset is the old one or the new one, whole; a new one not confirmed in time is
// replaced by the old one, or the failure is recorded. So nothing is loaded before the backup is
// proven whole: nft exits 0 when it cannot write its output, so the listing goes through `cat`,
// whose write errors count, the file must end with its end line, and `nft -c` must accept it. The
// restore proves it again: the backup's SHA-256 digest, taken right after that check and handed to
// the roll-back on its command line, must still be the file's, and `nft -c` must still accept it;
// a backup that changed or no longer passes is not loaded, and the failure is recorded. Writes to
// the work directory and the run folder send the shell's own complaints to /dev/null, so that a
// full file system ends the run with the script's message rather than the shell's. A
// refused load is restored at once rather than at the roll-back's delay. A restore that fails
// (refused or stopped at its bound) writes "roll-back failed: <nft's words>; the backup is kept at
// <path>" to failed.<name> in the run folder and keeps the work directory; the run that waited for
// it ends with that record.
constexpr std::string_view kApplyScript = R"sh(dir=$1 delay=$2 boot=$3 bound=${4:-20} lock_wait=${5:-30} grace=${6:-2}
name=${dir#/tmp/quorindale_fw.}
case $dir in /tmp/quorindale_fw.*) ;; *) name= ;; esac
case $name in ??????????) ;; *) name= ;; esac
case $name in ''|*[!A-Za-z0-9]*) echo "FIREWALL_ERROR: invalid work directory"; exit 1 ;; esac
for seconds in "$delay" "$bound" "$lock_wait" "$grace"; do
  case $seconds in ''|*[!0-9]*) echo "FIREWALL_ERROR: invalid time argument"; exit 1 ;; esac
done
if [ ! -d "$dir" ] || [ -L "$dir" ] || [ ! -O "$dir" ] || [ ! -f "$dir/new.nft" ]; then echo "FIREWALL_ERROR: work directory missing"; exit 1; fi
keep=
trap '[ -n "$keep" ] || rm -rf "$dir" 2>/dev/null' EXIT
trap 'exit 1' HUP INT PIPE TERM
chmod 700 "$dir" || exit 1
nft_bin=$(command -v nft) || { echo "FIREWALL_ERROR: nft not found"; exit 1; }
for tool in flock timeout sha256sum; do
  command -v $tool >/dev/null 2>&1 || { echo "FIREWALL_ERROR: $tool not found"; exit 1; }
done
backup_end='# end of the saved ruleset'
bounded_text='bounded() {
  { ( timeout -k "$grace" "$bound" "$@" </dev/null 2>&3 3>&- 9>&-; exit $? ) 3>&2 2>/dev/null; }
  set -- $?
  case $1 in 124|137) return 124 ;; esac
  return $1
}
running() {
  case $(sed "s/.*) //" "/proc/$1/stat" 2>/dev/null) in
    Z*|X*) return 1 ;;
    "") kill -0 "$1" 2>/dev/null ;;
  esac
}
restore() {
  if [ "$(sha256sum < "$dir/backup.nft" 2>/dev/null)" != "$digest" ]; then
    out="the backup changed after its check"
  else
    out=$(bounded "$nft_bin" -c -f "$dir/backup.nft" 2>&1); status=$?
    if [ $status -eq 124 ]; then
      out="nft did not check the backup within $bound seconds"
    elif [ $status -ne 0 ]; then
      out="nft refuses the backup: $out"
    else
      out=$(bounded "$nft_bin" -f "$dir/backup.nft" 2>&1); status=$?
      [ $status -eq 124 ] && out="nft did not finish within $bound seconds"
      [ $status -eq 0 ] && { rm -rf "$dir"; return 0; }
    fi
  fi
  printf "%s" "roll-back failed: $out; the backup is kept at $dir/backup.nft" | tr "\n" " " > "$runs/failed.$name"
  return 1
}
'
eval "$bounded_text"
runs=/run/quorindale_fw
mkdir -p -m 700 "$runs" 2>/dev/null
if [ ! -d "$runs" ] || [ -L "$runs" ] || [ ! -O "$runs" ]; then echo "FIREWALL_ERROR: $runs is not a folder of this user"; exit 1; fi
exec 9>>"$runs/lock" || exit 1
flock -w "$lock_wait" 9 2>/dev/null || { echo "FIREWALL_ERROR: another firewall apply is under way on this server"; exit 1; }
for armed in "$runs"/armed.*; do
  old=${armed#"$runs"/armed.}
  case $old in ??????????) ;; *) continue ;; esac
  case $old in "$name"|*[!A-Za-z0-9]*) continue ;; esac
  rm "$armed" 2>/dev/null && kill "$(cat "$runs/pid.$old" 2>/dev/null)" 2>/dev/null
  rm -f "$runs/pid.$old"
  rm -rf "/tmp/quorindale_fw.$old"
done
{ echo 'flush ruleset'; bounded "$nft_bin" list ruleset 2>/dev/null; echo $? 2>/dev/null > "$dir/listed"; echo "$backup_end"; } | cat > "$dir/backup.nft" 2>/dev/null; wrote=$?
listed=$(cat "$dir/listed" 2>/dev/null)
[ "$listed" = 124 ] && { echo "FIREWALL_ERROR: nft did not list the ruleset in force within $bound seconds"; exit 1; }
[ $wrote -eq 0 ] && [ -n "$listed" ] && [ "$(tail -n 1 "$dir/backup.nft" 2>/dev/null)" = "$backup_end" ] || { echo "FIREWALL_ERROR: could not write the backup of the ruleset in force (is the file system of $dir full?)"; exit 1; }
[ "$listed" = 0 ] || { echo "FIREWALL_ERROR: could not save the ruleset in force"; exit 1; }
checked=$(bounded "$nft_bin" -c -f "$dir/backup.nft" 2>&1); status=$?
[ $status -eq 124 ] && { echo "FIREWALL_ERROR: nft did not check the backup within $bound seconds"; exit 1; }
[ $status -eq 0 ] || { echo "FIREWALL_ERROR: nft refuses the backup of the ruleset in force: $checked"; exit 1; }
digest=$(sha256sum < "$dir/backup.nft" 2>/dev/null) || { echo "FIREWALL_ERROR: could not take the digest of the backup"; exit 1; }
keep=1
detach=; command -v setsid >/dev/null 2>&1 && detach=setsid
nohup $detach sh -c "$bounded_text"'dir=$1 delay=$2 nft_bin=$3 runs=$4 name=$5 apply=$6 bound=$7 lock_wait=$8 grace=$9 digest=${10}
stop= s=
trap '\''stop=1; [ -z "$s" ] || kill "$s" 2>/dev/null'\'' TERM
: 2>/dev/null > "$runs/armed.$name" || exit 1
echo $$ 2>/dev/null > "$runs/pid.$name" || { rm -f "$runs/armed.$name"; exit 1; }
sleep "$delay" & s=$!
[ -n "$stop" ] || wait "$s"
if [ -n "$stop" ]; then kill "$s" 2>/dev/null; wait "$s"; exit 0; fi
trap - TERM
exec 9>>"$runs/lock"
flock -n 9 2>/dev/null || running "$apply" || flock -w "$lock_wait" 9 2>/dev/null
rm "$runs/armed.$name" 2>/dev/null || exit 0
rm -f "$runs/pid.$name"
restore' sh "$dir" "$delay" "$nft_bin" "$runs" "$name" "$$" "$bound" "$lock_wait" "$grace" "$digest" </dev/null >/dev/null 2>&1 9>&- &
rollback=$!
i=0
until [ -s "$runs/pid.$name" ]; do
  if [ $i -ge $((bound * 10)) ] || ! running "$rollback"; then
    rm -f "$runs/armed.$name"; kill "$rollback" 2>/dev/null; wait "$rollback" 2>/dev/null; keep=
    echo "FIREWALL_ERROR: could not arm the roll-back in $runs"; exit 1
  fi
  # A sleep that takes no fraction (some small systems') sleeps a whole second: ten tenths.
  sleep 0.1 2>/dev/null || { sleep 1; i=$((i + 9)); }
  i=$((i + 1))
done
# Once the restore of this run has ended: one that failed ends the run with its record after the
# cause ($1), the backup kept where the record says.
rollback_failed() {
  [ -e "$runs/failed.$name" ] || return 0
  keep=1
  echo "FIREWALL_ERROR: $1$(cat "$runs/failed.$name")"
  exit 1
}
bounded "$nft_bin" -f "$dir/new.nft" 2>&1; loaded=$?
[ $loaded -eq 124 ] && { [ -e "$runs/armed.$name" ] || { wait "$rollback" 2>/dev/null; rollback_failed "nft did not finish within $bound seconds; "; }; echo "FIREWALL_ERROR: nft did not finish within $bound seconds; the roll-back stays armed"; exit 1; }
if [ $loaded -ne 0 ]; then
  if rm "$runs/armed.$name" 2>/dev/null; then
    kill "$rollback" 2>/dev/null; wait "$rollback" 2>/dev/null; rm -f "$runs/pid.$name"
    restore || keep=1
  else
    wait "$rollback" 2>/dev/null
  fi
  rollback_failed "nft apply failed; "
  echo "FIREWALL_ERROR: nft apply failed"; exit 1
fi
rm -f "$runs/pid.$name"
rm "$runs/armed.$name" 2>/dev/null || { wait "$rollback" 2>/dev/null; rollback_failed "the roll-back ran before the new ruleset was confirmed; "; echo "FIREWALL_ERROR: the roll-back ran before the new ruleset was confirmed"; exit 1; }
keep=
kill "$rollback" 2>/dev/null
wait "$rollback" 2>/dev/null
cp "$dir/new.nft" "$boot" || { echo "FIREWALL_ERROR: the new ruleset is in force but could not be saved as $boot"; exit 1; }
bounded systemctl enable nftables >/dev/null 2>&1 || true
rm -rf "$dir"
echo "FIREWALL_APPLY_OK"
)sh";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string build_upload_command(std::string_view script) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(script.data());
  const std::string encoded = crypto::base64_encode(std::span<const std::uint8_t>(bytes, script.size()));
  // Base64 holds no quote, so the single quotes keep it one word whatever the script contains.
  return "umask 077; d=$(mktemp -d " + std::string(kDirectoryPrefix) + "XXXXXXXXXX) && echo '" + encoded +
         "' | base64 -d > \"$d/new.nft\" && [ \"$(wc -c < \"$d/new.nft\")\" -eq " + std::to_string(script.size()) +
         " ] && echo \"" + std::string(kUploadOk) +
         " $d\" || { [ -n \"$d\" ] && rm -rf \"$d\"; exit 1; }";
}

std::optional<std::string> parse_upload_directory(std::string_view upload_stdout) {
  const std::string marker = std::string(kUploadOk) + " ";
  auto at = upload_stdout.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = upload_stdout.substr(at + marker.size());
  auto end = rest.find_first_of("\r\n");
  auto directory = rest.substr(0, end);
  if (!directory.starts_with(kDirectoryPrefix) || directory.size() != kDirectoryPrefix.size() + kDirectorySuffixLength)
    return std::nullopt;
  for (char c : directory.substr(kDirectoryPrefix.size())) {
    if (!is_alnum(c)) return std::nullopt;
  }
  return std::string(directory);
}

std::string build_apply_command(std::string_view directory, std::uint32_t revert_delay) {
  return fmt::format("sh -s -- {} {} {} {} {} {}", shell::quote(directory), revert_delay, shell::quote(kBootRulesetPath),
                     kNftBoundSeconds, kLockWaitSeconds, kKillGraceSeconds);
}

std::string build_roll_back_read_command(std::string_view directory) {
  const std::string name(directory.substr(std::min(directory.size(), kDirectoryPrefix.size())));
  return fmt::format("r=/run/quorindale_fw n={}; if [ -e \"$r/failed.$n\" ]; then cat \"$r/failed.$n\"; "
                     "elif [ -e \"$r/armed.$n\" ]; then echo ROLLBACK_ARMED; else echo ROLLBACK_DONE; fi",
                     shell::quote(name));
}

std::string_view apply_script() { return kApplyScript; }

}  // namespace quorindale::firewall
