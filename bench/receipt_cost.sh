#!/usr/bin/env bash
# The receipts' cost on the database part of the report path: the same reports stored straight into
# PostgreSQL with libpq, by transactions that carry what settles a lost COMMIT, the build before's way
# (a savepoint and txid_current()) and the receipts' way (a savepoint, the body's SHA-256 and the
# receipt's insert), in alternating rounds on one PostgreSQL, so that the machine's drift falls on
# both alike. Everything else of the report path is the same code on both sides, so the ratio of the
# rates bounds the receipts' share of the whole path from above.
#   bench/receipt_cost.sh [ROUNDS] [SECONDS] [AGENTS] [CONNECTIONS]     # default 10 10 1000 50
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-10}"; secs="${2:-10}"; agents="${3:-1000}"; connections="${4:-50}"
build_dir="${QUORINDALE_BUILD_DIR:-build}"
scripts/build quorindale-server agent_load >/dev/null
export QUORINDALE_BENCH_BINARY="$build_dir/quorindale-server"
load="$build_dir/agent_load"
. bench/lib.sh
start_server "max_connections = $connections"
echo "$(nproc) cores; PostgreSQL with fsync=off, synchronous_commit=off (scripts/pg); load $(cut -d' ' -f1-3 /proc/loadavg)"
# The server registers the agents' servers; its own figure is not what is measured here.
"$load" server --port "$port" --agents "$agents" --seconds 3 --threads 2 >/dev/null || true
run() {  # OUTCOME -> reports/s
  "$load" ceiling --database "$db_url" --agents "$agents" --seconds "$secs" --connections "$connections" \
    --outcome "$1" | sed -n 's/.* = \([0-9]*\) reports\/s.*/\1/p'
}
txid=(); receipt=()
for r in $(seq "$rounds"); do
  # The order alternates, so neither side always runs on a PostgreSQL the other just warmed.
  if [ $((r % 2)) -eq 1 ]; then t=$(run txid); c=$(run receipt); else c=$(run receipt); t=$(run txid); fi
  txid+=("$t"); receipt+=("$c")
  echo "round $r: txid $t reports/s, receipt $c reports/s, receipt/txid $((100 * c / t))%, load $(cut -d' ' -f1 /proc/loadavg)"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }
ratios=(); for i in "${!txid[@]}"; do ratios+=("$((1000 * receipt[i] / txid[i]))"); done
mt=$(median "${txid[@]}"); mc=$(median "${receipt[@]}"); mr=$(median "${ratios[@]}")
echo "median: txid $mt reports/s, receipt $mc reports/s ($((100 * mc / mt))%); paired rounds' median receipt/txid $((mr / 10)).$((mr % 10))%"
