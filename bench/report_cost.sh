#!/usr/bin/env bash
# What one metrics report costs: the agent load's back-to-back run (bench/agent_load.sh's server
# part) with PostgreSQL's statements counted (pg_stat_statements) and the CPU of the server and of
# PostgreSQL's processes sampled, each divided by the reports stored over the steady part of the
# run (the registrations before it left out), and the server's system calls and context switches
# (perf stat).
#   bench/report_cost.sh [AGENTS] [SECONDS] [CLIENT_THREADS]     # default 1000 15 2
# QUORINDALE_BENCH_BINARY and QUORINDALE_BENCH_LOAD pick other built binaries (default: build/).
# QUORINDALE_BENCH_RECORD=FILE records instead where the server's futex and epoll_ctl calls and its
# context switches come from (perf record with call graphs, 5 s of the window) into FILE, to read
# with `perf report -i FILE --no-children -g folded,0,caller,count`; the per-report counts of perf
# stat are then not printed.
set -euo pipefail
cd "$(dirname "$0")/.."
agents="${1:-1000}"; secs="${2:-15}"; client_threads="${3:-2}"
. bench/lib.sh
agent_load_binaries
QUORINDALE_BENCH_PG_PRELOAD=pg_stat_statements start_server "max_connections = ${QUORINDALE_BENCH_POOL:-50}"
url="$db_url"
pg_dir="$work"
scripts_pg_dir="$work/pg"
psql -qAt "$url" -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
postmaster="$(head -n 1 "$scripts_pg_dir/data/postmaster.pid")"
hz="$(getconf CLK_TCK)"

# One sample: time, server CPU ticks, PostgreSQL CPU ticks (every process of the postmaster's,
# the ended ones included through its children's counts), the server-row updates so far (one per
# report on every build).
sample() {
  python3 - "$server_pid" "$postmaster" <<'PY'
import os, sys, time
server, postmaster = sys.argv[1], int(sys.argv[2])
def fields(pid):
    s = open(f"/proc/{pid}/stat").read()
    return s[s.rindex(")") + 2:].split()
f = fields(server)
scpu = int(f[11]) + int(f[12])
pm = fields(postmaster)
pcpu = sum(int(x) for x in pm[11:15])
for p in os.listdir("/proc"):
    if not p.isdigit():
        continue
    try:
        g = fields(p)
    except OSError:
        continue
    if int(g[1]) == postmaster:
        pcpu += sum(int(x) for x in g[11:15])
print(f"{time.time():.3f} {scpu} {pcpu}")
PY
}
updates() {
  psql -qAt "$url" -c "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query LIKE 'UPDATE \"servers\" SET \"os_name\"%'"
}

echo "$(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); binary $QUORINDALE_BENCH_BINARY"
"$load" server --port "$port" --agents "$agents" --seconds "$secs" --threads "$client_threads" >"$pg_dir/load.out" 2>&1 &
load_pid=$!
# Wait for the posting to start (the registrations come first), then let it settle.
for _ in $(seq 1200); do [ "$(updates)" -gt "$agents" ] && break; sleep 0.1; done
sleep 2
psql -qAt "$url" -c "SELECT pg_stat_statements_reset()" >/dev/null
read -r t0 s0 p0 <<<"$(sample)"
u0="$(updates)"
# The server's system calls and context switches over the window (perf's counters, which cost
# the server little, unlike strace).
events="task-clock,context-switches,raw_syscalls:sys_enter"
for c in sendto recvfrom read write writev readv epoll_wait epoll_ctl futex timerfd_settime poll sendmsg recvmsg; do
  events="$events,syscalls:sys_enter_$c"
done
if [ -n "${QUORINDALE_BENCH_RECORD:-}" ]; then
  perf record -q -e syscalls:sys_enter_futex,syscalls:sys_enter_epoll_ctl,sched:sched_switch --call-graph dwarf,16384 \
    -p "$server_pid" -o "$QUORINDALE_BENCH_RECORD" -- sleep $(( secs - 5 > 5 ? 5 : secs - 5 > 1 ? secs - 5 : 1 )) 2>/dev/null
  sleep $(( secs - 5 > 5 ? secs - 10 : 0 ))
else
  perf stat -x, -e "$events" -p "$server_pid" -o "$pg_dir/perf.txt" -- sleep $(( secs - 5 > 1 ? secs - 5 : 1 )) 2>/dev/null \
    || sleep $(( secs - 5 > 1 ? secs - 5 : 1 ))
fi
read -r t1 s1 p1 <<<"$(sample)"
u1="$(updates)"
psql -qAt -F $'\t' "$url" -c "SELECT calls, rows, round(total_exec_time::numeric, 1), left(regexp_replace(query, '\\s+', ' ', 'g'), 90)
  FROM pg_stat_statements WHERE calls > 0 ORDER BY calls DESC LIMIT 25" >"$pg_dir/statements.txt"
wait "$load_pid" || true
cat "$pg_dir/load.out"
python3 - "$t0" "$t1" "$s0" "$s1" "$p0" "$p1" "$u0" "$u1" "$hz" "$pg_dir/statements.txt" "$pg_dir/perf.txt" <<'PY'
import sys
t0, t1, s0, s1, p0, p1, u0, u1, hz = map(float, sys.argv[1:10])
n = u1 - u0
secs = t1 - t0
print(f"cost window: {secs:.1f} s, {n:,.0f} reports ({n / secs:,.0f}/s)")
print(f"server CPU per report: {(s1 - s0) / hz / n * 1e6:,.0f} us ({(s1 - s0) / hz / secs:.2f} cores)")
print(f"PostgreSQL CPU per report: {(p1 - p0) / hz / n * 1e6:,.0f} us ({(p1 - p0) / hz / secs:.2f} cores)")
total = 0
lines = []
for line in open(sys.argv[10]):
    calls, rows, ms, q = line.rstrip("\n").split("\t", 3)
    total += int(calls)
    lines.append((int(calls), float(ms), q))
# pg_stat_statements was reset at t0: its counts cover the window and a little after.
upd = next((c for c, _, q in lines if q.startswith('UPDATE "servers" SET "os_name"')), None) or n
print(f"statements per report: {total / upd:.2f}")
for c, ms, q in lines[:14]:
    print(f"  {c / upd:6.2f} per report, {ms / c * 1000:7.0f} us each: {q}")
import os
if os.path.exists(sys.argv[11]):
    print("server, per report (perf stat over the window):")
    for line in open(sys.argv[11]):
        f = line.strip().split(",")
        if len(f) < 3 or not f[0].replace(".", "").isdigit():
            continue
        v, event = float(f[0]), f[2].replace("syscalls:sys_enter_", "")
        if event == "task-clock":
            print(f"  task-clock: {v / n * 1000:,.0f} us")
        else:
            print(f"  {event}: {v / n:.2f}")
PY

