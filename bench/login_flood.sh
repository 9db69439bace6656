#!/usr/bin/env bash
# The login counts' sketches through the network: the server on a private PostgreSQL, flooded with
# failed logins (a fresh unknown name each, from a fresh 127.x.y.z client address each) at the
# highest rate it answers, while innocent users with 1 to 3 failures log in (bench/login_flood.py).
# Prints the rate of failed logins the server counted and how often an innocent pair, address or
# name was refused.
#   bench/login_flood.sh [SECONDS] [AFTER] [CONCURRENCY] [PROCS] [INNOCENTS]
#                                                  # default 300 60 (8 per core) 4 4
# CONCURRENCY is the flood's logins in flight; past a few per core it only lengthens the queue of
# password checks (the rate is the hashing's), and past 32 per core the checks' places are full and
# the rest are answered 503 at once. INNOCENTS rounds of each kind run at a time. QUORINDALE_BENCH_BINARY picks another built server;
# QUORINDALE_BENCH_SERVER_CPUS and QUORINDALE_BENCH_CLIENT_CPUS pin the server and the clients.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-300}"; after="${2:-60}"; concurrency="${3:-$(( 8 * $(nproc) ))}"; procs="${4:-4}"; innocents="${5:-4}"
users=20000
. bench/lib.sh
start_server_with_admin
# The innocent users, each used by one round only, all with the administrator's password (and so
# its hash: one hash for all).
psql -q "$db_url" -v hash="$admin_hash" -v users="$users" <<'SQL'
INSERT INTO users (id, username, password_hash, must_reset_password)
SELECT gen_random_uuid(), 'innocent-' || g, :'hash', false FROM generate_series(0, :users - 1) g;
SQL
echo "$(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
load_tool "$work/client_cpu" python3 bench/login_flood.py "$port" "$secs" "$after" "$concurrency" "$procs" "$admin_password" "$users" "$innocents"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); the clients took $(cat "$work/client_cpu") s of CPU"
# The server logs at warn: a failed or refused login writes nothing there.
echo "server log: $(wc -l < "$work/server.log") lines at warn or above; the first five:"
head -n 5 "$work/server.log" | cut -c1-300
