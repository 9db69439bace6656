#include "firewall/apply_script.hpp"

#include <cstdint>
#include <span>

#include "core/crypto.hpp"

namespace quorindale::firewall {

namespace {

constexpr std::string_view kDirectoryPrefix = "/tmp/quorindale_fw.";
constexpr std::size_t kDirectorySuffixLength = 10;

// Arguments: $1 the work directory, $2 the roll-back delay in seconds, $3 the boot-time ruleset, $4
// the bound in seconds of each nft run (20 when not given).
//
// Every nft run has that bound: a run past it is stopped (TERM, then KILL a second later) and the
// apply ends with an error, so a hung nft never keeps the script, and with it the lock, alive. A
// load stopped so leaves its roll-back armed: what the load may have put into force is undone on
// time, unless a later run disarms the roll-back first.
//
// A run is named by its work directory's suffix, and its roll-back is armed by the file
// armed.<name> in /run/quorindale_fw, a folder only root can write. The apply and the roll-back
// each claim that file by removing it, and removal succeeds for one of them only: the roll-back
// never fires after the new ruleset was confirmed, and a confirmation that comes too late says so
// instead of claiming success.
//
// A run holds the folder's lock from its start to its end, through the load and the confirmation,
// so runs on one machine (two server rows for one host, two instances) follow each other. A run
// that cannot have the lock within 20 seconds changes nothing and says the server is busy.
// Under the lock a new run first disarms every older one (it claims their files, stops their
// roll-backs and removes their work directories), so a roll-back left armed by a refused or cut
// run never restores its backup over a ruleset that a later run put into force. A roll-back
// restores while holding the lock too, so a restore under way ends before a new run looks; only
// while its own run is still under way (that run holds the lock, so no other can start) does it
// fire on time without waiting, and that run then waits for the restore to end before it lets the
// lock go. Commands started under the lock do not inherit its descriptor, so none that hangs
// keeps it beyond its run.
//
// The roll-back runs in a session of its own (setsid where there is one), so that nothing sent to
// the apply's process group when its session ends or times out stops it; stopping it stops its
// sleep too. It loads the backup with the same nft that saved it, whatever PATH holds by then. The
// backup begins with "flush ruleset", so loading it replaces the ruleset in force with the saved
// one instead of adding the saved rules to it.
constexpr std::string_view kApplyScript = R"sh(dir=$1 delay=$2 boot=$3 bound=${4:-20}
name=${dir#/tmp/quorindale_fw.}
case $dir in /tmp/quorindale_fw.*) ;; *) name= ;; esac
case $name in ??????????) ;; *) name= ;; esac
case $name in ''|*[!A-Za-z0-9]*) echo "FIREWALL_ERROR: invalid work directory"; exit 1 ;; esac
case $delay in ''|*[!0-9]*) echo "FIREWALL_ERROR: invalid roll-back delay"; exit 1 ;; esac
case $bound in ''|*[!0-9]*) echo "FIREWALL_ERROR: invalid nft time bound"; exit 1 ;; esac
if [ ! -d "$dir" ] || [ -L "$dir" ] || [ ! -O "$dir" ] || [ ! -f "$dir/new.nft" ]; then echo "FIREWALL_ERROR: work directory missing"; exit 1; fi
chmod 700 "$dir" || exit 1
nft_bin=$(command -v nft) || { echo "FIREWALL_ERROR: nft not found"; exit 1; }
command -v flock >/dev/null 2>&1 || { echo "FIREWALL_ERROR: flock not found"; exit 1; }
runs=/run/quorindale_fw
mkdir -p -m 700 "$runs" 2>/dev/null
if [ ! -d "$runs" ] || [ -L "$runs" ] || [ ! -O "$runs" ]; then echo "FIREWALL_ERROR: $runs is not a folder of this user"; exit 1; fi
exec 9>>"$runs/lock" || exit 1
flock -w 20 9 2>/dev/null || { rm -rf "$dir"; echo "FIREWALL_ERROR: another firewall apply is under way on this server"; exit 1; }
for armed in "$runs"/armed.*; do
  old=${armed#"$runs"/armed.}
  case $old in ??????????) ;; *) continue ;; esac
  case $old in "$name"|*[!A-Za-z0-9]*) continue ;; esac
  rm "$armed" 2>/dev/null && kill "$(cat "$runs/pid.$old" 2>/dev/null)" 2>/dev/null
  rm -f "$runs/pid.$old"
  rm -rf "/tmp/quorindale_fw.$old"
done
bounded_nft() {
  rm -f "$dir/nft.overdue"
  "$nft_bin" "$@" 9>&- & n=$!
  ( trap 'kill $s 2>/dev/null; exit 0' TERM; sleep "$bound" & s=$!; wait $s; : > "$dir/nft.overdue"; kill $n 2>/dev/null; sleep 1; kill -9 $n 2>/dev/null ) </dev/null >/dev/null 2>&1 9>&- &
  w=$!
  wait $n; r=$?
  kill $w 2>/dev/null
  [ -e "$dir/nft.overdue" ] && return 124
  return $r
}
{ echo 'flush ruleset'; bounded_nft list ruleset; } > "$dir/backup.nft" 2>/dev/null || { echo "FIREWALL_ERROR: could not save the ruleset in force"; exit 1; }
: > "$runs/armed.$name" || exit 1
detach=; command -v setsid >/dev/null 2>&1 && detach=setsid
nohup $detach sh -c 'trap "kill \$s 2>/dev/null; wait \$s; exit 0" TERM; sleep "$2" & s=$!; wait $s; trap - TERM; kill -0 "$6" 2>/dev/null || { exec 9>>"$4/lock"; flock -w 20 9 2>/dev/null; }; rm "$4/armed.$5" 2>/dev/null || exit 0; rm -f "$4/pid.$5"; "$3" -f "$1/backup.nft" && rm -rf "$1"' sh "$dir" "$delay" "$nft_bin" "$runs" "$name" "$$" </dev/null >/dev/null 2>&1 9>&- &
rollback=$!
echo $rollback > "$runs/pid.$name"
settle() { i=0; while kill -0 "$rollback" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.2; i=$((i + 1)); done; }
bounded_nft -f "$dir/new.nft" 2>&1; loaded=$?
[ -e "$dir/nft.overdue" ] && { echo "FIREWALL_ERROR: nft did not finish within $bound seconds; the roll-back stays armed"; exit 1; }
[ $loaded -eq 0 ] || { [ -e "$runs/armed.$name" ] || settle; echo "FIREWALL_ERROR: nft apply failed"; exit 1; }
rm "$runs/armed.$name" 2>/dev/null || { settle; echo "FIREWALL_ERROR: the roll-back ran before the new ruleset was confirmed"; exit 1; }
kill "$rollback" 2>/dev/null || true
rm -f "$runs/pid.$name"
cp "$dir/new.nft" "$boot" || { rm -rf "$dir"; echo "FIREWALL_ERROR: the new ruleset is in force but could not be saved as $boot"; exit 1; }
systemctl enable nftables >/dev/null 2>&1 9>&- || true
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
         "' | base64 -d > \"$d/new.nft\" && echo \"" + std::string(kUploadOk) +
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

std::string_view apply_script() { return kApplyScript; }

}  // namespace quorindale::firewall
