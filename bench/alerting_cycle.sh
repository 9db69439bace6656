#!/usr/bin/env bash
# One alerting cycle over SERVERS servers and RULES host-metric rules (plus a fleet-wide disk,
# network and process rule) on a private PostgreSQL.
#   bench/alerting_cycle.sh [SERVERS] [RULES]     # default 10000 50
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build alerting_cycle >/dev/null
pgdir="$(mktemp -d /tmp/quorindale-bench-pg.XXXXXX)"
cleanup() { scripts/pg stop "$pgdir"; rm -rf "$pgdir"; }
trap cleanup EXIT
export QUORINDALE_TEST_DATABASE_URL="$(scripts/pg start "$pgdir")"
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); PostgreSQL with fsync=off, synchronous_commit=off (scripts/pg)"
"${QUORINDALE_BUILD_DIR:-build}/alerting_cycle" "${1:-10000}" "${2:-50}"
