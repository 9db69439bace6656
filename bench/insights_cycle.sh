#!/usr/bin/env bash
# One insights cycle over a seeded fleet on a private PostgreSQL: SERVERS servers (default 1000)
# with seven days of one report a minute each (metrics and one file system). Prints the seeding
# time, the cycle's duration and the peak resident memory of the process before and after it.
#   bench/insights_cycle.sh [SERVERS]
# QUORINDALE_BENCH_BINARY picks another built server (it only migrates the schema here).
set -euo pipefail
cd "$(dirname "$0")/.."
servers="${1:-1000}"
build_dir="${QUORINDALE_BUILD_DIR:-build}"
scripts/build insights_cycle >/dev/null
. bench/lib.sh
# The server migrates the schema; its own engines stay off so that only the bench's cycle runs.
start_server "$(printf '[insights]\nenabled = false\n[ssl]\nenabled = false')"
echo "$(nproc) cores; PostgreSQL with fsync=off, synchronous_commit=off (scripts/pg)"
"$build_dir/insights_cycle" --database "$db_url" --servers "$servers"
