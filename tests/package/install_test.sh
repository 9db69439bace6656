#!/usr/bin/env bash
# The package as an operator meets it, installed with dpkg into this machine: the system user, its
# folders and a configuration that only root and the user's group can read; the service neither
# enabled nor started while no database is configured; the operator's configuration kept over a
# reinstall; removal keeps configuration, state and logs; purging leaves no file and no folder of the
# package. The system user stays, as Debian keeps system users.
#
# $1: the folder where the build test left the .deb.
set -euo pipefail
dir="$1"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "installing a package needs root"
debs=("$dir"/quorindale-server_*.deb)
deb="${debs[0]}"
[ -f "$deb" ] || fail "no package in $dir (the build test makes it)"
package=quorindale-server
config=/etc/quorindale/config.toml

# One install at a time on this machine (other work trees run this test too), and none into a
# machine where the package is installed for real. A run that was killed halfway leaves its mark,
# so the next run may purge what it left.
exec 9>/run/lock/quorindale-package-test.lock
flock -w 1800 9 || fail "another run of this test holds the lock"
mark=/run/lock/quorindale-package-test.installed
status_of() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true; }
# dpkg refuses at once while another dpkg or apt holds its lock: wait for that one.
run_dpkg() {
  local err
  err="$(mktemp)"
  for _ in $(seq 120); do
    if dpkg "$@" 2>"$err"; then
      rm -f "$err"
      return 0
    fi
    if ! grep -q "lock" "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    sleep 5
  done
  cat "$err" >&2
  rm -f "$err"
  return 1
}
case "$(status_of)" in
  "" | not-installed) ;;
  *)
    [ -e "$mark" ] || fail "$package is installed on this machine ($(status_of)): this test installs and purges it; remove it first"
    run_dpkg -P "$package" >/dev/null
    ;;
esac
for leftover in /etc/quorindale /var/lib/quorindale /var/log/quorindale; do
  [ ! -e "$leftover" ] || fail "$leftover exists before the install"
done

# Every path outside the places that change on their own (caches, temporary files, dpkg's and apt's
# own databases, the journal), before and after.
snapshot() {
  find /etc /usr /opt /srv /var -xdev \( -path /var/cache -o -path /var/tmp -o -path /var/lib/dpkg \
    -o -path /var/lib/apt -o -path /var/log/journal \) -prune -o -print 2>/dev/null | LC_ALL=C sort
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
snapshot >"$work/before"

touch "$mark"
run_dpkg -i "$deb" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "dpkg -i failed"
}
cat "$work/install.log"
[ "$(status_of)" = installed ] || fail "status after dpkg -i: $(status_of)"
# While the configuration names no database, the installer tells what to do next.
grep -q "set \[database\] url" "$work/install.log" || fail "no word on the database URL at install"

# The system user, with its own group, no login and the state folder as its home.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd quorindale) || fail "no user quorindale"
[ "$uid" -lt 1000 ] || fail "quorindale is no system user (uid $uid)"
[ "$(getent group quorindale | cut -d: -f3)" = "$gid" ] || fail "the user's group is not quorindale"
[ "$home" = /var/lib/quorindale ] || fail "home $home"
[ "$shell" = /usr/sbin/nologin ] || fail "shell $shell"

# Folders and configuration: owners and modes.
mode() { stat -c '%U:%G %a' "$1"; }
[ "$(mode /var/lib/quorindale)" = "quorindale:quorindale 750" ] || fail "/var/lib/quorindale: $(mode /var/lib/quorindale)"
[ "$(mode /var/log/quorindale)" = "quorindale:quorindale 750" ] || fail "/var/log/quorindale: $(mode /var/log/quorindale)"
[ "$(mode $config)" = "root:quorindale 640" ] || fail "$config: $(mode $config)"
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q "^ $config " || fail "$config is not a conffile"

# The unit is installed but not enabled, and no server runs: there is no database to use.
[ -f /lib/systemd/system/quorindale.service ] || fail "no unit"
enabled="$(systemctl is-enabled quorindale.service 2>&1 || true)"
[ "$enabled" = disabled ] || fail "the unit is $enabled"
! pgrep -f '^/usr/bin/quorindale-server' >/dev/null || fail "an installed server runs"

# The programs run, and the service's user reads the configuration, which it refuses for the
# missing URL.
hash="$(printf 'a password' | /usr/bin/quorindale-hash-password)"
[[ "$hash" == '$argon2id$v=19$m=19456,t=2,p=1$'* ]] || fail "quorindale-hash-password printed $hash"
status=0
refused="$(setpriv --reuid quorindale --regid quorindale --init-groups /usr/bin/quorindale-server $config 2>&1)" || status=$?
[ "$status" -eq 1 ] || fail "the server on the installed configuration exited with $status: $refused"
grep -q 'missing field `url`' <<<"$refused" || fail "the server did not refuse for the URL: $refused"
man -w quorindale-server quorindale-hash-password >/dev/null || fail "no manual pages"
# systemd finds nothing wrong with the installed unit, its manual page included.
verify="$(systemd-analyze verify /lib/systemd/system/quorindale.service 2>&1)" || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

# The operator configures the service, and it keeps state and logs; a reinstall keeps all of it.
sed -i 's|^# url = .*|url = "postgres://quorindale@127.0.0.1:9/quorindale"|' $config
grep -q '^url = ' $config || fail "could not set the URL"
echo state >/var/lib/quorindale/id_ed25519
echo log >/var/log/quorindale/server.log.2026-01-01
echo key >/etc/quorindale/apns.p8
run_dpkg -i "$deb" >"$work/reinstall.log" 2>&1 || {
  cat "$work/reinstall.log" >&2
  fail "dpkg -i over the installed package failed"
}
grep -q '^url = ' $config || fail "the reinstall replaced the operator's configuration"
[ "$(mode $config)" = "root:quorindale 640" ] || fail "$config after the reinstall: $(mode $config)"
! grep -q "set \[database\] url" "$work/reinstall.log" || fail "a word on the database URL, which is set"
enabled="$(systemctl is-enabled quorindale.service 2>&1 || true)"
[ "$enabled" = disabled ] || fail "the reinstall made the unit $enabled"

# Removal keeps configuration, state and logs; purging removes everything.
run_dpkg -r "$package" >/dev/null
[ "$(status_of)" = config-files ] || fail "status after dpkg -r: $(status_of)"
for kept in $config /etc/quorindale/apns.p8 /var/lib/quorindale/id_ed25519 /var/log/quorindale/server.log.2026-01-01; do
  [ -f "$kept" ] || fail "dpkg -r removed $kept"
done
[ ! -e /usr/bin/quorindale-server ] || fail "dpkg -r left the server"
run_dpkg -P "$package" >/dev/null
rm -f "$mark"
[ "$(status_of)" = not-installed ] || [ -z "$(status_of)" ] || fail "status after dpkg -P: $(status_of)"
[ -z "$(dpkg-statoverride --list | grep quorindale)" ] || fail "a stat override is left: $(dpkg-statoverride --list | grep quorindale)"
ls /var/lib/dpkg/info/$package.* >/dev/null 2>&1 && fail "dpkg's records of the package are left"

snapshot >"$work/after"
# What the kept system user changes: the user database (and its backups and lock, on the first run).
left="$(comm -13 "$work/before" "$work/after" | grep -vxE '/etc/(passwd|group|shadow|gshadow)-|/etc/\.pwd\.lock' || true)"
[ -z "$left" ] || fail "dpkg -P left these:
$left"
gone="$(comm -23 "$work/before" "$work/after")"
[ -z "$gone" ] || fail "gone after the install and purge:
$gone"
echo "installed, reinstalled, removed and purged: nothing left"
