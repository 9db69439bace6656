#!/usr/bin/env bash
# Requests per second of GET /api/v1/health over cleartext HTTP/2 (h2load, prior knowledge) next to
# HTTP/1.1 (wrk), same server, same connections, on loopback. Prints the figures and their ratio.
#   bench/h2_health.sh [THREADS] [CONNECTIONS] [SECONDS] [STREAMS]     # default 4 128 10 10
# STREAMS is h2load's concurrent streams per connection for its second run (the first uses 1, as
# wrk keeps one request in flight per connection). Needs h2load and wrk:
#   apt-get install nghttp2-client wrk
set -euo pipefail
cd "$(dirname "$0")/.."
threads="${1:-4}"; conns="${2:-128}"; secs="${3:-10}"; streams="${4:-10}"
for tool in h2load wrk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install nghttp2-client wrk" >&2; exit 1; }
done
. bench/lib.sh
start_server
url="http://127.0.0.1:$port/api/v1/health"

h1="$(wrk -t"$threads" -c"$conns" -d"${secs}s" "$url" | awk '/Requests\/sec/ {print $2}')"
h2() {
  h2load -t"$threads" -c"$conns" -m"$1" -D"$secs" "$url" >"$work/h2load.out"
  grep -q ' 0 failed' "$work/h2load.out" || { cat "$work/h2load.out" >&2; }
  awk '/^finished in/ {print $4}' "$work/h2load.out"
}
h2_single="$(h2 1)"
h2_multi="$(h2 "$streams")"
ratio() { python3 -c "print(f'{float(\"$1\")/float(\"$2\")*100:.0f}%')"; }
echo "$(nproc) cores; $threads threads, $conns connections, ${secs}s each"
echo "HTTP/1.1 (wrk):                    $h1 req/s"
echo "HTTP/2 (h2load, 1 stream/conn):    $h2_single req/s   ratio to HTTP/1.1: $(ratio "$h2_single" "$h1")"
echo "HTTP/2 (h2load, $streams streams/conn):  $h2_multi req/s   ratio to HTTP/1.1: $(ratio "$h2_multi" "$h1")"
