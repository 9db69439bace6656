#!/usr/bin/env bash
# Requests per second of GET /api/v1/health against nginx serving the same body from a file,
# with the same wrk settings, both on loopback. Prints both figures and the ratio.
#   bench/health.sh [THREADS] [CONNECTIONS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
threads="${1:-4}"; conns="${2:-128}"; secs="${3:-10}"
command -v wrk >/dev/null && command -v nginx >/dev/null || {
  apt-get install -y -qq wrk nginx >/dev/null
}
. bench/lib.sh
start_server
nginx_stop() { [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; }
trap 'nginx_stop; stop_server' EXIT

nport="$(free_port)"
mkdir -p "$work/www/api/v1"
printf '{"status":"ok","version":"0.1.250"}' >"$work/www/api/v1/health"
cat >"$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
NGINX
nginx -c "$work/nginx.conf"
sleep 0.5

run() { wrk -t"$threads" -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours="$(run "http://127.0.0.1:$port/api/v1/health")"
theirs="$(run "http://127.0.0.1:$nport/api/v1/health")"
echo "wrk -t$threads -c$conns -d${secs}s, $(nproc) cores"
echo "quorindale /api/v1/health: $ours req/s"
echo "nginx static file:         $theirs req/s"
python3 -c "print(f'ratio: {float(\"$ours\")/float(\"$theirs\")*100:.0f}%')"
