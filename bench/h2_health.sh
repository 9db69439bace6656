#!/usr/bin/env bash
# Requests per second of GET /api/v1/health over cleartext HTTP/2 (h2load, prior knowledge) next to
# HTTP/1.1 (wrk), same server, same connections, on loopback. Prints the figures and their ratio.
#   bench/h2_health.sh [THREADS] [CONNECTIONS] [SECONDS] [STREAMS]     # default 4 128 10 10
# STREAMS is h2load's concurrent streams per connection for its second run (the first uses 1, as
# wrk keeps one request in flight per connection). Needs h2load and wrk:
#   apt-get install nghttp2-client wrk
# The load tools' own CPU time per request is printed too: where they share the cores with the
# server, a tool that costs more per request leaves the server less. QUORINDALE_BENCH_SERVER_CPUS
# and QUORINDALE_BENCH_CLIENT_CPUS give each side cores of its own (see bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
threads="${1:-4}"; conns="${2:-128}"; secs="${3:-10}"; streams="${4:-10}"
for tool in h2load wrk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install nghttp2-client wrk" >&2; exit 1; }
done
. bench/lib.sh
start_server
url="http://127.0.0.1:$port/api/v1/health"

# The server's CPU time (user and system, in clock ticks) so far; around a run, divided by the
# requests the run made, it is the CPU time per request, which a busy machine disturbs far less
# than the rate.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
per_request() {  # TICKS_BEFORE TICKS_AFTER REQUESTS
  python3 -c "print(f'{($2 - $1) / $(getconf CLK_TCK) / $3 * 1e6:.1f}')"
}
# The load tool's CPU seconds, divided by the requests, in µs per request.
tool_per_request() {  # CPU_FILE REQUESTS
  python3 -c "print(f'{float(open(\"$1\").read()) / $2 * 1e6:.1f}')"
}
before="$(cpu_ticks)"
load_tool "$work/wrk.cpu" wrk -t"$threads" -c"$conns" -d"${secs}s" "$url" >"$work/wrk.out"
h1_requests="$(awk '/requests in/ {print $1}' "$work/wrk.out")"
h1_cpu="$(per_request "$before" "$(cpu_ticks)" "$h1_requests")"
h1_tool="$(tool_per_request "$work/wrk.cpu" "$h1_requests")"
h1="$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")"
h2() {  # STREAMS: sets $h2_rate, $h2_cpu and $h2_tool
  local before requests
  before="$(cpu_ticks)"
  load_tool "$work/h2load.cpu" h2load -t"$threads" -c"$conns" -m"$1" -D"$secs" "$url" >"$work/h2load.out"
  grep -q ' 0 failed' "$work/h2load.out" || { cat "$work/h2load.out" >&2; }
  requests="$(awk '/^requests:/ {print $6}' "$work/h2load.out")"
  h2_cpu="$(per_request "$before" "$(cpu_ticks)" "$requests")"
  h2_tool="$(tool_per_request "$work/h2load.cpu" "$requests")"
  h2_rate="$(awk '/^finished in/ {print $4}' "$work/h2load.out")"
}
h2 1; h2_single="$h2_rate"; h2_single_cpu="$h2_cpu"; h2_single_tool="$h2_tool"
h2 "$streams"; h2_multi="$h2_rate"; h2_multi_cpu="$h2_cpu"; h2_multi_tool="$h2_tool"
ratio() { python3 -c "print(f'{float(\"$1\")/float(\"$2\")*100:.0f}%')"; }
if [ -n "${QUORINDALE_BENCH_SERVER_CPUS:-}${QUORINDALE_BENCH_CLIENT_CPUS:-}" ]; then
  placement="server on cores ${QUORINDALE_BENCH_SERVER_CPUS:-any}, load tools on cores ${QUORINDALE_BENCH_CLIENT_CPUS:-any}"
else
  placement="server and load tools sharing them"
fi
echo "$(nproc) cores, $placement; $threads threads, $conns connections, ${secs}s each"
echo "HTTP/1.1 (wrk):                    $h1 req/s"
echo "HTTP/2 (h2load, 1 stream/conn):    $h2_single req/s   ratio to HTTP/1.1: $(ratio "$h2_single" "$h1")"
echo "HTTP/2 (h2load, $streams streams/conn):  $h2_multi req/s   ratio to HTTP/1.1: $(ratio "$h2_multi" "$h1")"
echo "server CPU per request, HTTP/1.1:  $h1_cpu us"
echo "server CPU per request, HTTP/2, 1 stream/conn:  $h2_single_cpu us"
echo "server CPU per request, HTTP/2, $streams streams/conn:  $h2_multi_cpu us"
echo "load tool CPU per request, HTTP/1.1 (wrk):  $h1_tool us"
echo "load tool CPU per request, HTTP/2 (h2load), 1 stream/conn:  $h2_single_tool us"
echo "load tool CPU per request, HTTP/2 (h2load), $streams streams/conn:  $h2_multi_tool us"
