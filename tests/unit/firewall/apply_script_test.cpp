// The upload command and the apply script, run for real: the upload on this machine, the apply
// inside a private network namespace against the real nft, with a short roll-back delay and a fake
// systemctl first on PATH.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "entity/firewall_rule.hpp"
#include "firewall/apply_script.hpp"
#include "firewall/script.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/property.hpp"

namespace quorindale::firewall {
namespace {

std::string plan_script(std::string policy) {
  entity::FirewallPlan p{};
  p.default_policy = std::move(policy);
  entity::FirewallRule r{};
  r.id = Uuid::random();
  r.direction = "in";
  r.protocol = "tcp";
  r.port = "22";
  r.action = "accept";
  const std::vector<std::string> whitelist{"198.51.100.7"};
  return build_nftables_script(p, std::vector<entity::FirewallRule>{r}, {}, whitelist).value();
}

// Runs the upload command as the job sends it; returns the work directory it reported.
std::string upload(const std::string& script) {
  test::ChildProcess sh({"/bin/sh", "-c", build_upload_command(script)});
  EXPECT_EQ(sh.wait(std::chrono::seconds(30)), 0) << sh.err();
  auto dir = parse_upload_directory(sh.out());
  EXPECT_TRUE(dir.has_value()) << sh.out();
  return dir.value_or("");
}

TEST(FirewallUpload, WritesTheScriptIntoAFreshPrivateDirectory) {
  const std::string script = "line 'with quotes' and $(not run) `nor this`\n\\ end\n";
  const auto first = upload(script);
  const auto second = upload(script);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(test::read_file(first + "/new.nft"), script);
  auto perms = std::filesystem::status(first).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(first);
  std::filesystem::remove_all(second);
}

TEST(FirewallUpload, DirectoryIsReadOnlyInTheFormMktempGivesIt) {
  EXPECT_EQ(parse_upload_directory("UPLOAD_OK /tmp/quorindale_fw.Ab3dE6gH9j\n"), "/tmp/quorindale_fw.Ab3dE6gH9j");
  EXPECT_EQ(parse_upload_directory("noise\nUPLOAD_OK /tmp/quorindale_fw.Ab3dE6gH9j\r\n"), "/tmp/quorindale_fw.Ab3dE6gH9j");
  for (const char* bad : {"", "UPLOAD_OK", "UPLOAD_OK /tmp/quorindale_fw.short", "UPLOAD_OK /tmp/quorindale_fw.Ab3dE6gH9jX",
                          "UPLOAD_OK /tmp/quorindale_fw.Ab3d/../../x", "UPLOAD_OK /etc/quorindale_fw.Ab3dE6gH9j",
                          "UPLOAD_OK /tmp/quorindale_fw.Ab3dE6gH9'"})
    EXPECT_FALSE(parse_upload_directory(bad)) << bad;
}

TEST(FirewallApplyScript, UsesNoFixedNamesInTmp) {
  const std::string text(apply_script());
  EXPECT_EQ(text.find("/tmp/quorindale_fw_"), std::string::npos);
  EXPECT_EQ(text.find("/etc/nftables.conf"), std::string::npos);  // the boot file is an argument
  EXPECT_NE(text.find("echo 'flush ruleset'; bounded \"$nft_bin\" list ruleset"), std::string::npos);
  EXPECT_NE(text.find("FIREWALL_ERROR: nft apply failed"), std::string::npos);
  EXPECT_TRUE(text.ends_with("echo \"FIREWALL_APPLY_OK\"\n"));
}

// The namespace starts with a table of another program and an older quorindale table; `before`
// holds that ruleset as nft lists it.
constexpr const char* kSetUp = R"sh(
work=$(mktemp -d)
mkdir "$work/bin"
printf '#!/bin/sh\necho "$*" >> "%s/systemctl.log"\n' "$work" > "$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
PATH="$work/bin:$PATH"
cat > "$work/initial.nft" <<'END'
table inet other {
  chain c {
    type filter hook input priority 10; policy accept;
    tcp dport 1 accept
  }
}
table inet quorindale {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport 2 accept
  }
}
END
nft -f "$work/initial.nft" || echo SETUP_FAILED
nft list ruleset > "$work/before"
# Waits (at most a minute) until the file exists: what a loaded machine reaches late is awaited.
await_file() { i=0; while [ ! -e "$1" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done; }
# Whether the process runs. A killed process whose parent was killed with it is a zombie until init
# reaps it, and init may reap late (seconds, on some machines), while `kill -0` still finds it.
running() { s=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1); [ -n "$s" ] && [ "$s" != Z ] && [ "$s" != X ]; }
)sh";

// An nft that loads the new script and then hangs, as a session cut or a time-out would leave it.
constexpr const char* kHangingNft = R"sh(
printf '#!/bin/sh\n/usr/sbin/nft "$@" || exit $?\ncase "$2" in */new.nft) : > "%s/hanging"; sleep %s ;; esac\n' "$work" "$hang" > "$work/bin/nft"
chmod +x "$work/bin/nft"
)sh";

// `cut_when_hanging ARGS...` runs the apply as `timeout` cuts it (the whole process group is
// killed, the status is 124) once its load hangs: a fixed time could pass before a loaded machine
// even reaches the load.
constexpr const char* kCutWhenHanging = R"sh(
cut_when_hanging() {
  rm -f "$work/hanging"
  timeout 120 sh -s -- "$@" < "$apply" & t=$!
  await_file "$work/hanging"
  kill -ALRM $t; wait $t
}
)sh";

// Waits (at most a minute) until the roll-back has run and removed the work directory.
constexpr const char* kAwaitRollBack = R"sh(
end=$(( $(date +%s) + 60 )); while [ -d "$dir" ] && [ "$(date +%s)" -lt $end ]; do sleep 0.2; done
[ -d "$dir" ] && echo ROLLBACK_PENDING
nft list ruleset > "$work/after"
cmp -s "$work/before" "$work/after" && echo RESTORED_EXACTLY
)sh";

// An nft that does as files in $work say, per step (list, check, load, restore): hang_<step> makes it
// hang in a child process (one that ignores TERM too when ignore_term exists, so only KILL ends
// it), fail_<step> makes it refuse. The children's pids go to $work/children; `children_left`
// names those still running.
constexpr const char* kScriptedNft = R"sh(
cat > "$work/bin/nft" <<END
#!/bin/sh
case "\$1 \$2" in list*) step=list ;; -c*) step=check ;; *-f*/backup.nft) step=restore ;; *) step=load ;; esac
if [ -e "$work/hang_\$step" ]; then
  [ -e "$work/ignore_term" ] && trap '' TERM
  : > "$work/hanging_\$step"
  sleep 600 & echo \$! >> "$work/children"; wait
fi
[ -e "$work/fail_\$step" ] && { echo "Error: \$step refused"; exit 1; }
exec /usr/sbin/nft "\$@"
END
chmod +x "$work/bin/nft"
children_left() { for p in $(cat "$work/children" 2>/dev/null); do running "$p" && echo "CHILD_LEFT $p"; done; }
armed() { ls /run/quorindale_fw | grep -c '^armed\.'; }
)sh";

struct ApplyRun {
  test::ShellRun run;
  std::string dir;
};

ApplyRun run_apply(const std::string& script, const std::string& scenario) {
  ApplyRun r;
  r.dir = upload(script);
  const std::string apply_file = test::temp_dir() + "/apply.sh";
  test::write_file(apply_file, std::string(apply_script()));
  r.run = test::run_in_netns(std::string("dir='") + r.dir + "'\napply='" + apply_file + "'\n" + kSetUp + scenario +
                             "\nrm -rf \"$work\" \"$dir\"\n");
  std::filesystem::remove_all(std::filesystem::path(apply_file).parent_path());
  return r;
}

bool has(const test::ShellRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

TEST(FirewallApplyScript, SuccessPutsTheScriptInForceAndDisarmsTheRollBack) {
  const auto script = plan_script("drop");
  // A roll-back delay a loaded machine keeps (at 1 s, the load of a sanitizer run beside it let the
  // roll-back fire before the confirmation); the ruleset is checked again past it.
  auto r = run_apply(script, R"sh(
sh -s -- "$dir" 8 "$work/boot.nft" < "$apply"; echo "exit=$?"
[ -d "$dir" ] || echo DIR_REMOVED
cat "$work/systemctl.log"
# The disarmed roll-back (its arguments name the directory) has ended before the run did.
for f in /proc/[0-9]*/cmdline; do case "$(tr '\0' ' ' < "$f" 2>/dev/null)" in *"$dir"*) echo "ROLLBACK_LEFT $f" ;; esac; done
nft list ruleset > "$work/applied"
sleep 9
nft list ruleset | cmp -s - "$work/applied" && echo STILL_IN_FORCE
nft list table inet other | grep -q 'tcp dport 1 accept' && echo OTHER_TABLE_KEPT
nft list table inet quorindale | grep -q 'tcp dport 2 accept' || echo OLD_TABLE_REPLACED
echo "---boot"; cat "$work/boot.nft"
)sh");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_FALSE(has(r.run, "SETUP_FAILED"));
  EXPECT_TRUE(has(r.run, "FIREWALL_APPLY_OK\nexit=0\nDIR_REMOVED\nenable nftables\n")) << r.run.out;
  EXPECT_FALSE(has(r.run, "ROLLBACK_LEFT")) << r.run.out;
  EXPECT_TRUE(has(r.run, "STILL_IN_FORCE")) << r.run.out;
  EXPECT_TRUE(has(r.run, "OTHER_TABLE_KEPT"));
  EXPECT_TRUE(has(r.run, "OLD_TABLE_REPLACED"));
  EXPECT_TRUE(r.run.out.ends_with("---boot\n" + script)) << r.run.out;
}

TEST(FirewallApplyScript, RefusedScriptIsRolledBackToExactlyTheSavedRuleset) {
  auto r = run_apply(plan_script("bogus"), std::string(R"sh(
sh -s -- "$dir" 1 "$work/boot.nft" < "$apply" > "$work/out"; echo "exit=$?"
grep -c 'FIREWALL_ERROR: nft apply failed' "$work/out"
grep -q FIREWALL_APPLY_OK "$work/out" && echo CLAIMED_SUCCESS
head -n 1 "$dir/backup.nft" 2>/dev/null
[ -e "$work/boot.nft" ] && echo BOOT_WRITTEN
)sh") + kAwaitRollBack);
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.run, "exit=1\n1\n")) << r.run.out;
  EXPECT_FALSE(has(r.run, "CLAIMED_SUCCESS"));
  EXPECT_FALSE(has(r.run, "BOOT_WRITTEN"));
  EXPECT_FALSE(has(r.run, "ROLLBACK_PENDING")) << r.run.out;
  EXPECT_TRUE(has(r.run, "RESTORED_EXACTLY")) << r.run.out;
}

TEST(FirewallApplyScript, CutSessionAfterTheLoadIsRolledBack) {
  // The apply's whole process group is killed (as `timeout` does) while nft "hangs" after loading
  // the new script; the roll-back, in a session of its own, still fires.
  auto r = run_apply(plan_script("drop"), std::string("hang=30\n") + kHangingNft + kCutWhenHanging + R"sh(
cut_when_hanging "$dir" 4 "$work/boot.nft" > "$work/out"; echo "exit=$?"
grep -q FIREWALL_APPLY_OK "$work/out" && echo CLAIMED_SUCCESS
)sh" + kAwaitRollBack);
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_FALSE(has(r.run, "CLAIMED_SUCCESS"));
  EXPECT_FALSE(has(r.run, "ROLLBACK_PENDING")) << r.run.out;
  EXPECT_TRUE(has(r.run, "RESTORED_EXACTLY")) << r.run.out;
}

TEST(FirewallApplyScript, ConfirmationAfterTheRollBackIsNoSuccess) {
  // nft returns only after the roll-back delay: the roll-back has claimed the marker first.
  auto r = run_apply(plan_script("drop"), std::string("hang=3\n") + kHangingNft + R"sh(
sh -s -- "$dir" 1 "$work/boot.nft" < "$apply"; echo "exit=$?"
[ -e "$work/boot.nft" ] && echo BOOT_WRITTEN
)sh" + kAwaitRollBack);
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.run, "FIREWALL_ERROR: the roll-back ran before the new ruleset was confirmed\nexit=1\n")) << r.run.out;
  EXPECT_FALSE(has(r.run, "FIREWALL_APPLY_OK"));
  EXPECT_FALSE(has(r.run, "BOOT_WRITTEN"));
  EXPECT_TRUE(has(r.run, "RESTORED_EXACTLY")) << r.run.out;
}

TEST(FirewallApplyScript, HungNftEndsAtItsBoundAndALaterApplySucceeds) {
  // The load hangs far past the run's 8 s bound: the run stops it, says so and ends, releasing the
  // machine's lock with its roll-back still armed; a good apply right after it succeeds (instead of
  // finding the server busy) and disarms that roll-back.
  const auto second = upload(plan_script("accept"));
  auto r = run_apply(plan_script("drop"), "second='" + second + "'" + R"sh(
printf '#!/bin/sh\n/usr/sbin/nft "$@" || exit $?\ncase "$2" in */new.nft) [ -e "%s/hang" ] && { echo $$ > "%s/nft.pid"; exec sleep 600; } ;; esac\nexit 0\n' "$work" "$work" > "$work/bin/nft"
chmod +x "$work/bin/nft"
: > "$work/hang"
sh -s -- "$dir" 60 "$work/boot.nft" 8 < "$apply"; echo "first=$?"
running "$(cat "$work/nft.pid")" && echo NFT_STILL_RUNNING
ls /run/quorindale_fw | grep -c '^armed\.'
rm "$work/hang"
sh -s -- "$second" 60 "$work/boot.nft" 8 < "$apply"; echo "second=$?"
ls /run/quorindale_fw | grep -c '^armed\.'
nft list table inet quorindale | grep -q 'policy accept' && echo SECOND_IN_FORCE
[ -d "$dir" ] || echo FIRST_DIR_REMOVED
rm -rf "$second"
)sh");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.run, "FIREWALL_ERROR: nft did not finish within 8 seconds; the roll-back stays armed\nfirst=1\n1\n"))
      << r.run.out;
  EXPECT_FALSE(has(r.run, "NFT_STILL_RUNNING")) << r.run.out;
  EXPECT_TRUE(has(r.run, "FIREWALL_APPLY_OK\nsecond=0\n0\nSECOND_IN_FORCE\nFIRST_DIR_REMOVED\n")) << r.run.out;
}

TEST(FirewallApplyScript, EveryNftRunStopsAtItsBoundWithWhatItStarted) {
  // Runs bounded to 5 s, with a lock wait of 20 s and 1 s from TERM to KILL. A hung step ends the
  // run with the script's own message alone (no shell report of the stopped command) and leaves no
  // process of it behind; every way out removes the work directory, once the roll-back that needs
  // it, if armed, has restored; a restore that hangs is stopped too and holds the next run back
  // only until then.
  std::string dirs;
  for (int i = 1; i <= 5; ++i) dirs += "d" + std::to_string(i) + "='" + upload(plan_script("accept")) + "'\n";
  auto r = run_apply(plan_script("drop"), dirs + kScriptedNft + R"sh(
run() { sh -s -- "$1" "$2" "$work/boot.nft" 5 20 1 < "$apply" > "$work/out" 2>&1; echo "$3=$?"; cat "$work/out"; }
: > "$work/hang_list"; : > "$work/ignore_term"
run "$d1" 30 list
[ -d "$d1" ] || echo D1_REMOVED
echo "armed=$(armed)"
rm "$work/hang_list" "$work/ignore_term"
: > "$work/hang_load"
run "$d2" 30 load
[ -d "$d2" ] && echo D2_KEPT
echo "armed=$(armed)"
rm "$work/hang_load"
: > "$work/fail_load"; : > "$work/hang_restore"
run "$d3" 1 refused
[ -d "$d2" ] || echo D2_REMOVED
await_file "$work/hanging_restore"
rm "$work/fail_load" "$work/hang_restore"
run "$d4" 30 next
[ -f "$d3/backup.nft" ] && echo D3_BACKUP_KEPT
[ -d "$d4" ] || echo D4_REMOVED
: > "$work/hang_check"
run "$d5" 30 check
[ -d "$d5" ] || echo D5_REMOVED
rm "$work/hang_check"
: > "$work/fail_load"; : > "$work/fail_restore"
run "$dir" 1 unrestorable
[ -f "$dir/backup.nft" ] && echo BACKUP_KEPT
echo "armed=$(armed)"
grep -l 'roll-back failed' /run/quorindale_fw/failed.* | wc -l
children_left
)sh");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.run, "list=1\nFIREWALL_ERROR: nft did not list the ruleset in force within 5 seconds\nD1_REMOVED\narmed=0\n"))
      << r.run.out;
  EXPECT_TRUE(has(r.run, "load=1\nFIREWALL_ERROR: nft did not finish within 5 seconds; the roll-back stays armed\n"
                         "D2_KEPT\narmed=1\n"))
      << r.run.out;
  // A refused load is restored at once; a restore that hangs is stopped at its bound and recorded,
  // its backup kept for the operator.
  EXPECT_TRUE(has(r.run, "refused=1\nError: load refused\nFIREWALL_ERROR: nft apply failed; roll-back failed: nft did "
                         "not finish within 5 seconds; the backup is kept at /tmp/quorindale_fw."))
      << r.run.out;
  EXPECT_TRUE(has(r.run, "D2_REMOVED\n")) << r.run.out;
  EXPECT_TRUE(has(r.run, "next=0\nFIREWALL_APPLY_OK\nD3_BACKUP_KEPT\nD4_REMOVED\n")) << r.run.out;
  EXPECT_TRUE(has(r.run, "check=1\nFIREWALL_ERROR: nft did not check the backup within 5 seconds\nD5_REMOVED\n"))
      << r.run.out;
  EXPECT_TRUE(has(r.run, "unrestorable=1\nError: load refused\nFIREWALL_ERROR: nft apply failed; roll-back failed: "
                         "Error: restore refused; the backup is kept at /tmp/quorindale_fw."))
      << r.run.out;
  EXPECT_TRUE(has(r.run, "BACKUP_KEPT\narmed=0\n2\n")) << r.run.out;
  EXPECT_FALSE(has(r.run, "CHILD_LEFT")) << r.run.out;
}

TEST(FirewallApplyScript, LaterRunDisarmsTheRollBackOfACutOne) {
  // The first run is cut while its load hangs, its roll-back armed for 3 s; a second run then
  // succeeds. Past the first run's delay the second ruleset is still in force, and the first
  // run's directory is gone.
  const auto second = upload(plan_script("accept"));
  auto r = run_apply(plan_script("drop"), "second='" + second + "'" + kCutWhenHanging + R"sh(
printf '#!/bin/sh\n/usr/sbin/nft "$@" || exit $?\ncase "$2" in */new.nft) [ -e "%s/hang" ] && { : > "%s/hanging"; sleep 30; } ;; esac\nexit 0\n' "$work" "$work" > "$work/bin/nft"
chmod +x "$work/bin/nft"
: > "$work/hang"
cut_when_hanging "$dir" 3 "$work/boot.nft" > /dev/null; echo "first=$?"
rm "$work/hang"
sh -s -- "$second" 30 "$work/boot.nft" < "$apply"; echo "second=$?"
nft list ruleset > "$work/applied"
sleep 3
nft list ruleset | cmp -s - "$work/applied" && echo SECOND_STILL_IN_FORCE
[ -d "$dir" ] || echo FIRST_DIR_REMOVED
rm -rf "$second"
)sh");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.run, "first=124\n")) << r.run.out;
  EXPECT_TRUE(has(r.run, "FIREWALL_APPLY_OK\nsecond=0\n")) << r.run.out;
  EXPECT_TRUE(has(r.run, "SECOND_STILL_IN_FORCE")) << r.run.out;
  EXPECT_TRUE(has(r.run, "FIRST_DIR_REMOVED")) << r.run.out;
}

TEST(FirewallApplyScript, RunsOnOneMachineFollowEachOther) {
  // The first run's load takes 3 s. A second run started meanwhile waits for the first to be
  // confirmed instead of disarming it and removing its work directory; both succeed, the second's
  // ruleset ends in force, and no roll-back is left armed. A run that cannot have the lock within its
  // bound changes nothing and says the server is busy.
  const auto second = upload(plan_script("accept"));
  const auto third = upload(plan_script("accept"));
  auto r = run_apply(plan_script("drop"), "second='" + second + "'\nthird='" + third + R"sh('
printf '#!/bin/sh\ncase "$2" in */new.nft) [ -e "%s/slow" ] && { : > "%s/loading"; sleep 3; } ;; esac\nexec /usr/sbin/nft "$@"\n' "$work" "$work" > "$work/bin/nft"
chmod +x "$work/bin/nft"
: > "$work/slow"
sh -s -- "$dir" 30 "$work/boot.nft" < "$apply" > "$work/first" 2>&1 &
first=$!
await_file "$work/loading"
rm "$work/slow"
sh -s -- "$second" 30 "$work/boot.nft" < "$apply" > "$work/second" 2>&1; echo "second=$?"
wait $first; echo "first=$?"
cat "$work/first"
nft list table inet quorindale | grep -q 'policy accept' && echo SECOND_IN_FORCE
ls /run/quorindale_fw | grep -c '^armed\.'
ls /run/quorindale_fw | grep -c '^pid\.'
nft list ruleset > "$work/applied"
flock /run/quorindale_fw/lock sh -c ": > '$work/held'; sleep 8" &
await_file "$work/held"
sh -s -- "$third" 30 "$work/boot.nft" 20 3 2 < "$apply"; echo "third=$?"
[ -d "$third" ] || echo THIRD_DIR_REMOVED
nft list ruleset | cmp -s - "$work/applied" && echo UNCHANGED
wait
rm -rf "$second" "$third"
)sh");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.run, "second=0\nfirst=0\nFIREWALL_APPLY_OK\nSECOND_IN_FORCE\n0\n0\n")) << r.run.out;
  EXPECT_TRUE(has(r.run, "FIREWALL_ERROR: another firewall apply is under way on this server\nthird=1\n"
                         "THIRD_DIR_REMOVED\nUNCHANGED\n"))
      << r.run.out;
}

// One run of the apply under generated faults: each nft step (list, check, load, restore) may fail
// or hang, the work directory's file system may be full from the backup on (a 4 KiB tmpfs that the
// new script alone fills), and the run may be killed with its whole process group at some moment,
// as a cut session or a killed server leaves it. Once the roll-back that may be armed has had its
// time, the ruleset must be the old one or the new one, whole; the new one must have been
// confirmed, or its failed roll-back recorded with the backup kept where the record says.
// A full file system under the work directory: the run ends with the script's own message on its
// standard output, and the shell says nothing on its standard error, which would stand in the
// row in place of that message.
TEST(FirewallApplyScript, FullFileSystemEndsWithTheScriptsOwnMessage) {
  auto r = run_apply(plan_script("drop"), R"sh(
cp "$dir/new.nft" "$work/new.nft"
mount -t tmpfs -o size=4k,mode=700 tmpfs "$dir" && cp "$work/new.nft" "$dir/new.nft" || echo SETUP_FAILED
head -c 4096 /dev/zero > "$dir/filler" 2>/dev/null
sh -s -- "$dir" 3 "$work/boot.nft" 2 10 1 < "$apply" > "$work/out" 2> "$work/err"; echo "exit=$?"
echo "OUT $(cat "$work/out")"
echo "ERR $(cat "$work/err")"
nft list ruleset > "$work/after"
cmp -s "$work/before" "$work/after" && echo RULESET=OLD
umount "$dir"
)sh");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_FALSE(has(r.run, "SETUP_FAILED")) << r.run.out;
  EXPECT_TRUE(has(r.run, "exit=1\nOUT FIREWALL_ERROR: could not write the backup of the ruleset in force")) << r.run.out;
  EXPECT_TRUE(has(r.run, "\nERR \n")) << r.run.out;
  EXPECT_TRUE(has(r.run, "RULESET=OLD")) << r.run.out;
}

// A backup changed after its check (here cut to its first line, which nft still accepts) is not
// restored: the roll-back records that, keeps the backup, and the tables of the ruleset in force
// stay as they are instead of becoming neither the old ruleset nor the new one.
TEST(FirewallApplyScript, BackupChangedAfterItsCheckIsNotRestored) {
  auto r = run_apply(plan_script("drop"), std::string("hang=30\n") + kHangingNft + kCutWhenHanging + R"sh(
cut_when_hanging "$dir" 4 "$work/boot.nft" > "$work/out"; echo "exit=$?"
nft list ruleset > "$work/loaded"
printf 'flush ruleset\n' > "$dir/backup.nft"
name=${dir#/tmp/quorindale_fw.}
await_file "/run/quorindale_fw/failed.$name"
echo "RECORD $(cat "/run/quorindale_fw/failed.$name")"
[ -e "$dir/backup.nft" ] && echo BACKUP_KEPT
nft list ruleset > "$work/after"
cmp -s "$work/loaded" "$work/after" && echo RULESET=UNTOUCHED
rm -f "/run/quorindale_fw/failed.$name"
)sh");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.run, "RECORD roll-back failed: the backup changed after its check; the backup is kept at " + r.dir +
                             "/backup.nft"))
      << r.run.out;
  EXPECT_TRUE(has(r.run, "BACKUP_KEPT")) << r.run.out;
  EXPECT_TRUE(has(r.run, "RULESET=UNTOUCHED")) << r.run.out;
}

TEST(FirewallApplyScript, RulesetIsTheOldOrTheConfirmedNewOneWhateverFails) {
  // Each case runs the apply for real, some for tens of seconds: a few cases, shrunk on failure.
  auto params = rc::detail::configuration().testParams;
  params.maxSuccess = 10;
  auto property = [] {
    std::string faults;
    for (const char* step : {"list", "check", "load", "restore"}) {
      const int fault = *rc::gen::weightedElement<int>({{6, 0}, {1, 1}, {1, 2}});
      if (fault == 1) faults += std::string(": > \"$work/fail_") + step + "\"\n";
      if (fault == 2) faults += std::string(": > \"$work/hang_") + step + "\"\n";
    }
    const bool full = *rc::gen::weightedElement<bool>({{4, false}, {1, true}});
    const int cut_tenths = *rc::gen::weightedElement<int>({{3, 0}, {1, *rc::gen::inRange(1, 80)}});
    RC_LOG() << faults << "full=" << full << " cut=" << cut_tenths << "\n";
    auto r = run_apply(plan_script("drop"), std::string(kScriptedNft) + R"sh(
/usr/sbin/nft -f "$dir/new.nft"; /usr/sbin/nft list ruleset > "$work/new_ref"
{ echo 'flush ruleset'; cat "$work/before"; } | /usr/sbin/nft -f - || echo SETUP_FAILED
)sh" + "full=" + (full ? "1" : "") + "\ncut=" + std::to_string(cut_tenths) + "\n" + faults + R"sh(
# An rm that notes when the run itself claims its armed file (its roll-back has a session of its
# own): a run cut after that has confirmed the new ruleset, though it never said so. The note is
# made before the claim and taken back if the claim fails, so a cut between the two leaves it.
sid() { sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f4; }
cat > "$work/bin/rm" <<END
#!/bin/sh
case "\$*" in
  */armed.${dir#/tmp/quorindale_fw.})
    [ "\$(sed 's/.*) //' /proc/\$\$/stat | cut -d' ' -f4)" = "$(sid $$)" ] || exec /bin/rm "\$@"
    : > "$work/claimed_by_run"
    /bin/rm "\$@" && exit 0
    set -- \$?; /bin/rm -f "$work/claimed_by_run"; exit \$1 ;;
esac
exec /bin/rm "\$@"
END
chmod +x "$work/bin/rm"
if [ -n "$full" ]; then
  cp "$dir/new.nft" "$work/new.nft"
  mount -t tmpfs -o size=4k,mode=700 tmpfs "$dir" && cp "$work/new.nft" "$dir/new.nft" || echo SETUP_FAILED
  head -c 4096 /dev/zero > "$dir/filler" 2>/dev/null
fi
if [ "$cut" -gt 0 ]; then
  timeout -s KILL "$(printf '%d.%d' $((cut / 10)) $((cut % 10)))" sh -s -- "$dir" 3 "$work/boot.nft" 2 10 1 < "$apply" > "$work/out" 2>&1
else
  sh -s -- "$dir" 3 "$work/boot.nft" 2 10 1 < "$apply" > "$work/out" 2>&1
fi
echo "exit=$?"; cat "$work/out"
# The roll-back's time: its delay, a bounded restore and the grace, with room for a loaded machine.
# A roll-back forked just before the cut may arm itself only after the run has ended: what still
# runs with the work directory among its arguments is awaited too.
with_dir_left() { for f in /proc/[0-9]*/cmdline; do case "$(tr '\0' ' ' < "$f" 2>/dev/null)" in *"$dir"*) return 0 ;; esac; done; return 1; }
end=$(( $(date +%s) + 30 ))
while { ls /run/quorindale_fw | grep -q '^armed\.\|^pid\.' || with_dir_left; } && [ "$(date +%s)" -lt $end ]; do sleep 0.2; done
ls /run/quorindale_fw | grep -q '^armed\.' && echo STILL_ARMED
# A roll-back claims its files before it restores, under the folder's lock: its restore has ended
# once the lock is free.
flock -w 30 /run/quorindale_fw/lock true
# A step cut with the run still ends at its bound (its `timeout` outlives the shell that ran it).
end=$(( $(date +%s) + 10 ))
while [ -n "$(children_left)" ] && [ "$(date +%s)" -lt $end ]; do sleep 0.2; done
nft list ruleset > "$work/after"
cmp -s "$work/before" "$work/after" && echo RULESET=OLD
cmp -s "$work/new_ref" "$work/after" && echo RULESET=NEW
[ -e "$work/claimed_by_run" ] && echo CLAIMED_BY_RUN
for f in /run/quorindale_fw/failed.*; do
  [ -e "$f" ] || continue
  echo "RECORD $(cat "$f")"
  kept=$(sed 's/.*the backup is kept at //' "$f")
  [ -s "$kept" ] && echo BACKUP_KEPT
done
children_left
[ -n "$full" ] && umount "$dir"
)sh");
    const auto& out = r.run.out;
    RC_LOG() << out << "status=" << r.run.status << "\nerr=" << r.run.err << "\n";
    RC_ASSERT(r.run.status == 0);
    RC_ASSERT(!has(r.run, "SETUP_FAILED"));
    RC_ASSERT(!has(r.run, "STILL_ARMED"));
    RC_ASSERT(!has(r.run, "CHILD_LEFT"));
    const bool old_one = has(r.run, "RULESET=OLD"), new_one = has(r.run, "RULESET=NEW");
    RC_ASSERT(old_one || new_one);
    const bool confirmed = has(r.run, "FIREWALL_APPLY_OK");
    const bool recorded = has(r.run, "RECORD roll-back failed: ");
    const bool claimed = has(r.run, "CLAIMED_BY_RUN");
    if (confirmed) RC_ASSERT(new_one && claimed);
    // Cut after its claim, a run leaves the new ruleset confirmed but unannounced.
    if (new_one && !confirmed) RC_ASSERT(recorded || (claimed && cut_tenths > 0));
    if (recorded) RC_ASSERT(has(r.run, "BACKUP_KEPT"));
    // A backup that could not be written or checked stops the run before the ruleset is touched.
    if (full && cut_tenths == 0) RC_ASSERT(has(r.run, "FIREWALL_ERROR: could not write the backup") && old_one);
    RC_ASSERT(out.find("FIREWALL_ERROR:") != std::string::npos || confirmed || cut_tenths > 0);
  };
  quorindale::test::check_property("FirewallApplyScript/RulesetIsTheOldOrTheConfirmedNewOneWhateverFails", params, property);
}

}  // namespace
}  // namespace quorindale::firewall
