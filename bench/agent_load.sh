#!/usr/bin/env bash
# Agent load: many agents post real-sized reports to the server on a private PostgreSQL, then the
# same rows go straight into PostgreSQL with libpq (the ceiling). Prints both figures.
#   bench/agent_load.sh [AGENTS] [SECONDS] [CLIENT_THREADS]     # default 200 15 2
#   QUORINDALE_BENCH_RATES="500 1000" adds runs at those offered rates (reports/s) for latency.
#   QUORINDALE_BENCH_POLL=10 makes every agent poll its command queue every 10 s in those runs too.
# QUORINDALE_BENCH_BINARY and QUORINDALE_BENCH_LOAD pick other built binaries (default: build/).
set -euo pipefail
cd "$(dirname "$0")/.."
agents="${1:-200}"; secs="${2:-15}"; client_threads="${3:-2}"
. bench/lib.sh
agent_load_binaries
start_server "max_connections = ${QUORINDALE_BENCH_POOL:-50}"

echo "$(nproc) cores; PostgreSQL with fsync=off, synchronous_commit=off (scripts/pg)"
"$load" server --port "$port" --agents "$agents" --seconds "$secs" --threads "$client_threads" || true
for rate in ${QUORINDALE_BENCH_RATES:-}; do
  "$load" server --port "$port" --agents "$agents" --seconds "$secs" --threads "$client_threads" --rate "$rate" \
    --poll-interval "${QUORINDALE_BENCH_POLL:-0}" || true
done
for trips in 1 4; do
  "$load" ceiling --database "$db_url" --agents "$agents" --seconds "$secs" --connections "${QUORINDALE_BENCH_POOL:-50}" \
    --round-trips "$trips" || true
done
