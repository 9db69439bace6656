#!/usr/bin/env bash
# The Debian package builds from a clean copy of the tree (scripts/package, with the source package),
# holds what an operator relies on, and lintian finds no error and no warning in the source and the
# binary packages: each override in debian/*.lintian-overrides says why. Leaves the .deb in the
# folder $1 for the install test.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$1"
mkdir -p "$out"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The build shares the cores with the other tests, whose time bounds must hold: it takes only what
# they leave (the idle scheduling class, below every niced task). Its output (every compile line)
# goes to a file; a failure shows the end of it.
log="$out/build.log"
if ! chrt --idle 0 nice -n 19 ionice -c 2 -n 7 "$root/scripts/package" --source "$out" >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  fail "the package did not build (the whole log: $log)"
fi
deb="$(tail -n 1 "$log")"
[ -f "$deb" ] || fail "scripts/package named $deb, which is not there"
echo "built $deb"

# The package's version is the server's.
server_version="$(sed -n 's/.*kVersion = "\(.*\)".*/\1/p' "$root/src/core/version.hpp")"
[ "$(dpkg-deb -f "$deb" Version)" = "$server_version" ] ||
  fail "package version $(dpkg-deb -f "$deb" Version), server version $server_version"

# Its files, with the modes that matter (the configuration holds secrets).
contents="$(dpkg-deb -c "$deb" | awk '{print $1, $6}')"
for want in \
  "-rwxr-xr-x ./usr/bin/quorindale-server" \
  "-rwxr-xr-x ./usr/bin/quorindale-hash-password" \
  "-rw-r----- ./etc/quorindale/config.toml" \
  "-rw-r--r-- ./lib/systemd/system/quorindale.service" \
  "-rw-r--r-- ./usr/lib/sysusers.d/quorindale-server.conf" \
  "-rw-r--r-- ./usr/lib/tmpfiles.d/quorindale-server.conf" \
  "-rw-r--r-- ./usr/share/man/man1/quorindale-server.1.gz" \
  "-rw-r--r-- ./usr/share/man/man1/quorindale-hash-password.1.gz" \
  "-rw-r--r-- ./usr/share/doc/quorindale-server/copyright" \
  "-rw-r--r-- ./usr/share/doc/quorindale-server/changelog.gz" \
  "-rw-r--r-- ./usr/share/doc/quorindale-server/README.md"; do
  grep -qxF -- "$want" <<<"$contents" || fail "not in the package: $want; it holds:
$contents"
done
# The configuration is a conffile: an upgrade never overwrites the operator's.
ctrl="$(mktemp -d)"
trap 'rm -rf "$ctrl"' EXIT
dpkg-deb -e "$deb" "$ctrl"
[ "$(cat "$ctrl/conffiles")" = "/etc/quorindale/config.toml" ] || fail "conffiles: $(cat "$ctrl/conffiles")"
# The libraries the programs link, and what the maintainer scripts and the server call.
depends="$(dpkg-deb -f "$deb" Depends)"
for want in libpq5 libssh-4 openssh-client "systemd | systemd-standalone-sysusers"; do
  grep -qF -- "$want" <<<"$depends" || fail "Depends lacks $want: $depends"
done

# lintian on all that the build made: the source package, the server's package and that of its
# debug symbols, as listed by the build's .changes.
changes=("$(dirname "$deb")"/quorindale-server_*.changes)
status=0
report="$(lintian --fail-on error,warning --tag-display-limit 0 "${changes[@]}" 2>&1)" || status=$?
echo "lintian ${changes[*]}:"
echo "$report"
[ "$status" -eq 0 ] || fail "lintian exited with status $status"
! grep -E '^[EW]: ' <<<"$report" || fail "lintian reports errors or warnings"
