#!/usr/bin/env bash
# One insights cycle over a seeded fleet on a private PostgreSQL: SERVERS servers (default 1000)
# with seven days of one report a minute each. Prints the seeding time, the cycle's duration and
# the peak resident memory of the process before and after the cycle.
#   bench/insights_cycle.sh [SERVERS]
set -euo pipefail
cd "$(dirname "$0")/.."
servers="${1:-1000}"
build_dir="${QUORINDALE_BUILD_DIR:-build}"
scripts/build quorindale-server insights_cycle >/dev/null
work="$(mktemp -d /tmp/quorindale-bench.XXXXXX)"
db_url="$(scripts/pg start "$work/pg")"
trap 'scripts/pg stop "$work/pg"; rm -rf "$work"' EXIT
# The schema, from a server start that migrates and stops.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/config.toml" <<TOML
[server]
host = "127.0.0.1"
port = $port
[database]
url = "$db_url"
[insights]
enabled = false
[ssl]
enabled = false
[logging]
level = "warn"
TOML
"$build_dir/quorindale-server" "$work/config.toml" >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/api/v1/health" >/dev/null && break; sleep 0.1; done
kill "$pid"; wait "$pid" 2>/dev/null || true
echo "$(nproc) cores; PostgreSQL with fsync=off, synchronous_commit=off (scripts/pg)"
"$build_dir/insights_cycle" --database "$db_url" --servers "$servers"
