#!/usr/bin/env bash
# Instructions the server executes per request of GET /api/v1/health, HTTP/1.1 next to cleartext
# HTTP/2 with one stream per connection, counted by callgrind over a fixed number of requests
# (h2load for both). Unlike a rate, the count barely moves with the machine's load: what moves is
# only how the event loop batches its wake-ups (a few hundred instructions a request either way).
#   bench/h2_instructions.sh [REQUESTS] [CONNECTIONS]     # default 20000 16
# Writes the two profiles to .local/callgrind/ for callgrind_annotate. Needs valgrind and h2load:
#   apt-get install valgrind nghttp2-client
set -euo pipefail
cd "$(dirname "$0")/.."
requests="${1:-20000}"; conns="${2:-16}"
for tool in valgrind callgrind_control h2load; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install valgrind nghttp2-client" >&2; exit 1; }
done
profiles="$PWD/.local/callgrind"
mkdir -p "$profiles"
rm -f "$profiles"/callgrind.*
export QUORINDALE_BENCH_WRAPPER="valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$profiles/callgrind.%p"
. bench/lib.sh
start_server
url="http://127.0.0.1:$port/api/v1/health"
# Connections, sessions and caches warmed before counting starts.
h2load --h1 -n 2000 -c "$conns" "$url" >/dev/null
h2load -n 2000 -c "$conns" -m1 "$url" >/dev/null
callgrind_control -i on "$server_pid" >/dev/null 2>&1
callgrind_control -z "$server_pid" >/dev/null 2>&1
h2load --h1 -n "$requests" -c "$conns" "$url" >"$work/h1.out"
callgrind_control -d http1 "$server_pid" >/dev/null 2>&1
h2load -n "$requests" -c "$conns" -m1 "$url" >"$work/h2.out"
callgrind_control -d http2 "$server_pid" >/dev/null 2>&1
callgrind_control -i off "$server_pid" >/dev/null 2>&1
for out in "$work/h1.out" "$work/h2.out"; do
  grep -q " $requests succeeded" "$out" || { cat "$out" >&2; exit 1; }
done
per_request() {  # PROFILE
  awk -v n="$requests" '/^totals:/ {printf "%.0f", $2 / n}' "$1"
}
h1="$(per_request "$(grep -l 'Trigger: dump http1' "$profiles"/callgrind.*)")"
h2="$(per_request "$(grep -l 'Trigger: dump http2' "$profiles"/callgrind.*)")"
echo "$requests requests over $conns connections, GET /api/v1/health"
echo "instructions per request, HTTP/1.1:                $h1"
echo "instructions per request, HTTP/2, 1 stream/conn:   $h2   ratio to HTTP/1.1: $(python3 -c "print(f'{$h2/$h1*100:.0f}%')")"
echo "profiles: $(ls "$profiles"/callgrind.*.[12] | tr '\n' ' ')"
