#!/usr/bin/env bash
# The masker's time on 1 MiB of each unit of masker words that once made it quadratic, and on
# ordinary lines (bench/mask_time.cpp).
#   bench/mask_time.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build mask_time >/dev/null
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"${QUORINDALE_BUILD_DIR:-build}/mask_time"
