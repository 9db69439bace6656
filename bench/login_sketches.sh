#!/usr/bin/env bash
# The login counts' sketches under a flood of failed logins, in-process on a simulated clock
# (bench/login_sketches.cpp): how often an innocent pair, address or name with 1 to 3 failures is
# first refused.
#   bench/login_sketches.sh [RATE] [MINUTES] [LOG2 PAIR COLUMNS] [LOG2 ADDRESS COLUMNS] [LOG2 NAME COLUMNS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build login_sketches >/dev/null
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"${QUORINDALE_BUILD_DIR:-build}/login_sketches" "$@"
