# Sourced by benchmark scripts: starts the server on a private PostgreSQL and stops both on exit.
#   start_server [EXTRA_TOML]   sets $work (a scratch folder), $db_url (the PostgreSQL URL) and $port
#                               (the server's port); EXTRA_TOML goes into the [database] section
# QUORINDALE_BENCH_BINARY picks another built server (default build/quorindale-server);
# QUORINDALE_BENCH_PG_PRELOAD, libraries PostgreSQL loads at its start (shared_preload_libraries:
# pg_stat_statements, say), set before the server starts;
# QUORINDALE_BENCH_WRAPPER, a command the server runs under (valgrind, say).
# QUORINDALE_BENCH_SERVER_CPUS and QUORINDALE_BENCH_CLIENT_CPUS (taskset lists, "0-3" say) give the
# server and the load tools cores of their own, so that the rate is the server's and not what is
# left of a machine the tools share with it.

# For the agent-load benches: builds the server and the load tool unless both are given, and sets
# QUORINDALE_BENCH_BINARY and $load.
agent_load_binaries() {
  local build_dir="${QUORINDALE_BUILD_DIR:-build}"
  if [ -z "${QUORINDALE_BENCH_BINARY:-}" ] || [ -z "${QUORINDALE_BENCH_LOAD:-}" ]; then
    scripts/build quorindale-server agent_load >/dev/null
  fi
  export QUORINDALE_BENCH_BINARY="${QUORINDALE_BENCH_BINARY:-$build_dir/quorindale-server}"
  load="${QUORINDALE_BENCH_LOAD:-$build_dir/agent_load}"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start_server() {
  [ -n "${QUORINDALE_BENCH_BINARY:-}" ] || scripts/build quorindale-server >/dev/null
  local binary="${QUORINDALE_BENCH_BINARY:-${QUORINDALE_BUILD_DIR:-build}/quorindale-server}"
  work="$(mktemp -d /tmp/quorindale-bench.XXXXXX)"
  db_url="$(scripts/pg start "$work/pg")"
  trap stop_server EXIT
  if [ -n "${QUORINDALE_BENCH_PG_PRELOAD:-}" ]; then
    psql -qAt "$db_url" -c "ALTER SYSTEM SET shared_preload_libraries = '$QUORINDALE_BENCH_PG_PRELOAD'"
    scripts/pg stop "$work/pg"
    db_url="$(scripts/pg start "$work/pg")"
  fi
  port="$(free_port)"
  cat >"$work/config.toml" <<TOML
[server]
host = "127.0.0.1"
port = $port
[database]
url = "$db_url"
${1:-}
[logging]
level = "warn"
TOML
  local pin=()
  [ -z "${QUORINDALE_BENCH_SERVER_CPUS:-}" ] || pin=(taskset -c "$QUORINDALE_BENCH_SERVER_CPUS")
  ${pin[@]+"${pin[@]}"} ${QUORINDALE_BENCH_WRAPPER:-} "$binary" "$work/config.toml" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 600); do curl -sf "http://127.0.0.1:$port/api/v1/health" >/dev/null && return 0; sleep 0.1; done
  echo "the server did not start; its log:" >&2
  cat "$work/server.log" >&2
  return 1
}

# start_server with an [auth] section: the administrator "admin" with a random password, which it
# sets in $admin_password (its Argon2 string in $admin_hash), and a random JWT secret.
start_server_with_admin() {  # [EXTRA_TOML]
  admin_password="$(head -c 18 /dev/urandom | base64 | tr -d '+/=')"
  admin_hash="$(printf '%s' "$admin_password" | scripts/hash-password)"
  local secret
  secret="$(head -c 48 /dev/urandom | base64 | tr -d '+/=')"
  start_server "${1:-}
[auth]
admin_username = \"admin\"
admin_password_hash = \"$admin_hash\"
jwt_secret = \"$secret\""
}

# Runs a load tool on its cores (QUORINDALE_BENCH_CLIENT_CPUS) and writes the CPU time (user and
# system, in seconds) that it took to the file CPU_OUT.
load_tool() {  # CPU_OUT CMD...
  local out="$1"; shift
  local pin=()
  [ -z "${QUORINDALE_BENCH_CLIENT_CPUS:-}" ] || pin=(taskset -c "$QUORINDALE_BENCH_CLIENT_CPUS")
  python3 -c 'import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:])
r = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write(f"{r.ru_utime + r.ru_stime}\n")
sys.exit(rc)' "$out" ${pin[@]+"${pin[@]}"} "$@"
}

stop_server() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  scripts/pg stop "$work/pg"
  rm -rf "$work"
}
