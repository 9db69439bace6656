#!/usr/bin/env bash
# HTTP/2 clients that abandon their work (many streams, half of them reset, the connection closed
# abruptly, over and over) beside HTTP/1.1 readers of the same views, on the whole server with a
# private PostgreSQL. Prints the readers' 5xx (or missing) answers and the server's RSS before, at
# its peak and 10 s after the abuse.
#   bench/h2_abuse.sh [SECONDS] [ABUSERS] [STREAMS] [READERS]     # default 30 12 50 24
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"; abusers="${2:-12}"; streams="${3:-50}"; readers="${4:-24}"
password="$(head -c 18 /dev/urandom | base64 | tr -d '+/=')"
hash="$(printf '%s' "$password" | scripts/hash-password)"
secret="$(head -c 48 /dev/urandom | base64 | tr -d '+/=')"
. bench/lib.sh
start_server "
[auth]
admin_username = \"admin\"
admin_password_hash = \"$hash\"
jwt_secret = \"$secret\""
token="$(curl -sf -H 'content-type: application/json' -d "{\"username\":\"admin\",\"password\":\"$password\"}" \
  "http://127.0.0.1:$port/api/v1/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
echo "$(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/h2_abuse.py "$port" "$server_pid" "$token" "$secs" "$abusers" "$streams" "$readers"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
