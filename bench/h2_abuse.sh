#!/usr/bin/env bash
# HTTP/2 clients that abandon their work (many streams, half of them reset, the connection closed
# abruptly, over and over) beside HTTP/1.1 readers of the same views and an agent posting reports,
# on the whole server with a private PostgreSQL and one server with a day of history. Prints the
# readers' 5xx (or missing) answers and the server's RSS before, at its peak, 10 s and 30 s after.
# FORM paced resets 20 ms after the requests and closes 20 ms later; FORM one-write sends
# requests and resets in one write, reads once and closes. WHO `same` has the readers use the
# abusers' token (the administrator's); `other` gives them a second user of their own.
#   bench/h2_abuse.sh [SECONDS] [ABUSERS] [STREAMS] [READERS] [FORM] [WHO]  # default 30 12 50 24 paced same
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"; abusers="${2:-12}"; streams="${3:-50}"; readers="${4:-24}"; form="${5:-paced}"; who="${6:-same}"
. bench/lib.sh
start_server_with_admin
token="$(curl -sf -H 'content-type: application/json' -d "{\"username\":\"admin\",\"password\":\"$admin_password\"}" \
  "http://127.0.0.1:$port/api/v1/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
reader_token="$token"
if [ "$who" = other ]; then
  reader_password="$(head -c 18 /dev/urandom | base64 | tr -d '+/=')"
  curl -sf -o /dev/null -H 'content-type: application/json' -H "Authorization: Bearer $token" \
    -d "{\"username\":\"reader\",\"temp_password\":\"$reader_password\",\"is_global_admin\":true}" \
    "http://127.0.0.1:$port/api/v1/admin/users"
  reader_token="$(curl -sf -H 'content-type: application/json' -d "{\"username\":\"reader\",\"password\":\"$reader_password\"}" \
    "http://127.0.0.1:$port/api/v1/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
fi
# One agent with a day of history (one row a minute), so the metrics and disk views read real rows.
agent_key="bench-h2-$(head -c 12 /dev/urandom | base64 | tr -d '+/=')"
curl -sf -o /dev/null -H 'content-type: application/json' -d "{\"hostname\":\"bench-h2\",\"api_key\":\"$agent_key\"}" \
  "http://127.0.0.1:$port/api/v1/register"
export QUORINDALE_BENCH_AGENT_KEY="$agent_key"
python3 bench/h2_abuse.py report | curl -sf -o /dev/null -H 'content-type: application/json' -H "X-API-Key: $agent_key" \
  --data-binary @- "http://127.0.0.1:$port/api/v1/metrics"
for table in metrics disk_metrics; do
  psql -q "$db_url" -c "INSERT INTO $table SELECT (jsonb_populate_record(NULL::$table, to_jsonb(m) ||
    jsonb_build_object('id', gen_random_uuid(), 'time', m.time - g * interval '1 minute'))).* FROM $table m,
    generate_series(1, 1440) g"
done
server_id="$(psql -tA "$db_url" -c "SELECT id FROM servers WHERE hostname = 'bench-h2'")"
echo "$(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/h2_abuse.py "$port" "$server_pid" "$token" "$secs" "$abusers" "$streams" "$readers" "$server_id" "$form" "$reader_token"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The server logs at warn: an abandoned request writes nothing; anything here is a failure.
echo "server log: $(wc -l < "$work/server.log") lines at warn or above; the first five:"
head -n 5 "$work/server.log" | cut -c1-300
