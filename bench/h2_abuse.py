#!/usr/bin/env python3
"""HTTP/2 clients that abandon their work, beside HTTP/1.1 readers (see h2_abuse.sh).

    h2_abuse.py PORT PID TOKEN SECONDS [ABUSERS] [STREAMS] [READERS] [SERVER_ID] [FORM]
                            # default 12 50 24, FORM paced
    h2_abuse.py report      prints an agent report of "bench-h2" (QUORINDALE_BENCH_AGENT_KEY posts them)

Each abuser opens a cleartext HTTP/2 connection, sends STREAMS database-backed GETs at once,
resets half of them and closes the connection abruptly (RST), over and over. FORM "paced" resets
20 ms after the requests and closes 20 ms after that; FORM "one-write" sends the preface,
SETTINGS, the requests and the resets in one write, reads once (10 or 1,000 bytes, in turn) and
closes.
Readers read the same views over HTTP/1.1 meanwhile, and every fifth of their requests posts an
agent report. Prints the readers' answers by status (and
how many got none), the server's RSS before, at its peak and 10 s after, and whether PID lived.
"""
import http.client
import os
import socket
import struct
import sys
import threading
import time



def report():
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    disks = ",".join('{"mount_point":"/m%d","device":"/dev/sd%c1","fs_type":"ext4","total":1000,"used":400,'
                     '"available":600,"usage_percent":40}' % (i, ord("a") + i) for i in range(4))
    return ('{"agent":{"hostname":"bench-h2","agent_version":"2.0.1","os_name":"Debian GNU/Linux",'
            '"kernel_version":"6.1.0-18"},"timestamp":"%s","system":{"cpu":{"percent":12.5,"per_core":[10,15],'
            '"load_avg":{"one":0.5,"five":0.25,"fifteen":0.125}},"memory":{"total":8000,"used":3000,'
            '"available":5000,"usage_percent":37.5,"swap_total":100,"swap_used":1},"disks":[%s],"networks":[],'
            '"system":{"uptime_seconds":3600,"processes_count":40,"os_name":"x","kernel_version":"x"},'
            '"processes":[]}}' % (now, disks))


if sys.argv[1:] == ["report"]:
    print(report())
    sys.exit(0)

port, pid, token, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
abusers = int(sys.argv[5]) if len(sys.argv) > 5 else 12
streams = int(sys.argv[6]) if len(sys.argv) > 6 else 50
readers = int(sys.argv[7]) if len(sys.argv) > 7 else 24
server_id = sys.argv[8] if len(sys.argv) > 8 and sys.argv[8] else None
form = sys.argv[9] if len(sys.argv) > 9 else "paced"
reader_token = sys.argv[10] if len(sys.argv) > 10 else token
if form not in ("paced", "one-write"):
    sys.exit(f"unknown form {form!r}: paced or one-write")
agent_key = os.environ.get("QUORINDALE_BENCH_AGENT_KEY")
paths = ["/api/v1/servers", "/api/v1/alerts/history", "/api/v1/alerts/active", "/api/v1/auth/me"]
if server_id:
    paths = [f"/api/v1/servers/{server_id}/metrics?hours=24", "/api/v1/servers", "/api/v1/alerts/history",
             f"/api/v1/servers/{server_id}/disks/history?hours=24"]


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value):
    # Literal field without indexing, new name: no compression state, so every block is alike.
    n, v = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(n), 7) + n + hpack_int(len(v), 7) + v


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def block(path):
    return (literal(":method", "GET") + literal(":scheme", "http") + literal(":path", path) +
            literal(":authority", "127.0.0.1") + literal("authorization", "Bearer " + token))


blocks = [block(p) for p in paths]
stop = time.monotonic() + seconds
abuse_rounds = [0]


def abuser():
    requests = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
    for i in range(streams):
        requests += frame(1, 0x5, 2 * i + 1, blocks[i % len(blocks)])
    resets = b"".join(frame(3, 0, 2 * i + 1, struct.pack(">I", 8)) for i in range(0, streams, 2))
    rounds = 0
    while time.monotonic() < stop:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            if form == "one-write":
                s.sendall(requests + resets)
                s.recv(10 if rounds % 2 == 0 else 1000)
            else:
                s.sendall(requests)
                time.sleep(0.02)
                s.sendall(resets)
                time.sleep(0.02)
            rounds += 1
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            abuse_rounds[0] += 1
        except OSError:
            time.sleep(0.05)


answers = {}
latencies = []
lock = threading.Lock()


def reader():
    i = 0
    while time.monotonic() < stop:
        path = paths[i % len(paths)]
        i += 1
        began = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
            if agent_key and i % 5 == 0:
                c.request("POST", "/api/v1/metrics", body=report(),
                          headers={"X-API-Key": agent_key, "Content-Type": "application/json"})
            else:
                c.request("GET", path, headers={"Authorization": "Bearer " + reader_token})
            status = c.getresponse().status
            c.close()
        except (OSError, http.client.HTTPException):
            status = "none"
        with lock:
            answers[status] = answers.get(status, 0) + 1
            latencies.append(time.monotonic() - began)


def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


before = rss_kib()
peak = [before]
sampling = [True]


def sampler():
    while sampling[0]:
        peak[0] = max(peak[0], rss_kib())
        time.sleep(0.2)


threads = [threading.Thread(target=abuser) for _ in range(abusers)]
threads += [threading.Thread(target=reader) for _ in range(readers)]
watch = threading.Thread(target=sampler)
watch.start()
for t in threads:
    t.start()
for t in threads:
    t.join()
time.sleep(10)
after = rss_kib()
time.sleep(20)
sampling[0] = False
watch.join()
later = rss_kib()
failed = sum(n for s, n in answers.items() if s == "none" or s >= 500)
total = sum(answers.values())
print(f"{abusers} HTTP/2 abusers ({form}) x {streams} streams, {readers} HTTP/1.1 readers, {seconds:.0f} s: "
      f"{abuse_rounds[0]} abusive connections")
print(f"HTTP/1.1 answers: {total}, 5xx or none: {failed}; by status: {dict(sorted(answers.items(), key=str))}")
latencies.sort()
if latencies:
    def pct(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000
    print(f"HTTP/1.1 latency: median {pct(0.5):.0f} ms, 99th percentile {pct(0.99):.0f} ms, most {latencies[-1] * 1000:.0f} ms")
print(f"RSS: before {before // 1024} MiB, peak {peak[0] // 1024} MiB, 10 s after {after // 1024} MiB, "
      f"30 s after {later // 1024} MiB")
print("server pid unchanged" if os.path.exists(f"/proc/{pid}") else "server gone")
