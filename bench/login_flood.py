#!/usr/bin/env python3
"""Failed logins through the network, beside innocent users (see login_flood.sh).

    login_flood.py PORT SECONDS AFTER CONCURRENCY PROCS PASSWORD USERS INNOCENTS

PROCS processes keep CONCURRENCY logins in flight between them for SECONDS: each a POST
/api/v1/auth/login of a fresh unknown name with a wrong password, on a connection of its own from a
fresh client address (a 127.x.y.z source address bound before connecting). Meanwhile, and for AFTER
seconds more, innocent rounds run one after the other, INNOCENTS at a time of each of three kinds, each ending with the right
password (PASSWORD) of a user no round used before (innocent-0 ... innocent-USERS-1), after M wrong
ones (M = 1, 2, 3 in turn):
  pair     M wrong passwords of the user from a fresh address, then the right one from it;
  address  a fresh address tries M fresh unknown names, then the user's right password;
  name     M wrong passwords of the user, each from a fresh address, then the right one from another.
A 429 "Too many failed login attempts" is a refusal by the login counts, the figure measured; a
503 or a 429 "in progress" (no place among the password checks) is retried after its Retry-After,
as a client told to retry does, and counted apart.
"""
import asyncio
import json
import multiprocessing
import os
import statistics
import sys
import time

REFUSED = b"Too many failed login attempts"


def address(block, i):
    """The i-th address of a block of 127/8: block 0 (the flood) is 127.1-199.*.*, 1 the innocents'."""
    per_second_octet = 256 * 254
    first, rest = (1, 199) if block == 0 else (200, 55)
    return "127.%d.%d.%d" % (first + (i // per_second_octet) % rest, (i // 254) % 256, i % 254 + 1)


async def login(port, source, name, password, timeout=30.0):
    """(status, body, Retry-After) of one login on a connection of its own from `source`."""
    body = json.dumps({"username": name, "password": password}).encode()
    head = ("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)).encode()
    writer = None
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), timeout)
        writer.write(head + body)
        answer = await asyncio.wait_for(reader.read(), timeout)  # the server closes after its answer
    except (OSError, asyncio.TimeoutError) as e:
        return 0, type(e).__name__.encode(), None
    finally:
        if writer is not None:
            writer.close()
    head, _, rest = answer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    try:
        status = int(lines[0].split()[1])
    except (IndexError, ValueError):
        return 0, b"no status line", None
    retry = None
    for line in lines[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == b"retry-after":
            retry = value.strip().decode()
    return status, rest, retry


def kind_of(status, body):
    if status == 429:
        return "429 refused" if REFUSED in body else "429 in progress"
    return str(status)


def flood_process(port, seconds, concurrency, index, procs, out):
    """One flood process: `concurrency` workers; counts per second since `started` by answer kind."""
    async def run():
        started = time.monotonic()
        until = started + seconds
        counts = {}  # second -> kind -> n
        latencies = []
        next_login = [index]

        async def worker():
            while time.monotonic() < until:
                n = next_login[0]
                next_login[0] += procs
                t = time.monotonic()
                status, body, _ = await login(port, address(0, n), "flood-%d" % n, "wrong")
                done = time.monotonic()
                if status == 401 and len(latencies) < 200000:
                    latencies.append(done - t)
                bucket = counts.setdefault(int(done - started), {})
                kind = kind_of(status, body)
                bucket[kind] = bucket.get(kind, 0) + 1

        await asyncio.gather(*(worker() for _ in range(concurrency)))
        out.put({"counts": counts, "latencies": latencies, "addresses": (next_login[0] - index) // procs})

    asyncio.run(run())


async def innocents(port, seconds, password, users, per_kind, rounds_out):
    """Innocent rounds, each kind in a task of its own, until `seconds` have passed."""
    until = time.monotonic() + seconds
    started = time.monotonic()
    fresh = [0]
    user = [0]

    def next_address():
        fresh[0] += 1
        return address(1, fresh[0])

    async def attempt(source, name, pw, trace):
        """One login, retried while the answer is no place among the checks."""
        while True:
            t = time.monotonic()
            status, body, retry = await login(port, source, name, pw)
            kind = kind_of(status, body)
            trace.append((kind, time.monotonic() - t))
            if kind not in ("503", "429 in progress"):
                return kind
            await asyncio.sleep(float(retry or 1))

    async def rounds(kind):
        r = 0
        while time.monotonic() < until and user[0] < users:
            mistakes = 1 + r % 3
            r += 1
            name = "innocent-%d" % user[0]
            user[0] += 1
            trace = []
            answers = []
            at = time.monotonic() - started
            if kind == "pair":
                source = next_address()
                for _ in range(mistakes):
                    answers.append(await attempt(source, name, "wrong", trace))
                answers.append(await attempt(source, name, password, trace))
            elif kind == "address":
                source = next_address()
                for m in range(mistakes):
                    answers.append(await attempt(source, "unknown-%d-%d" % (fresh[0], m), "wrong", trace))
                answers.append(await attempt(source, name, password, trace))
            else:
                for _ in range(mistakes):
                    answers.append(await attempt(next_address(), name, "wrong", trace))
                answers.append(await attempt(next_address(), name, password, trace))
            rounds_out.append({"kind": kind, "at": at, "mistakes": mistakes, "answers": answers, "trace": trace})

    await asyncio.gather(*(rounds(k) for k in ("pair", "address", "name") for _ in range(per_kind)))


def summary(rounds, what):
    """Per kind: rounds, refused rounds (a 429 by the counts anywhere), wrong outcomes, retries."""
    print(what + ":")
    for kind in ("pair", "address", "name"):
        mine = [r for r in rounds if r["kind"] == kind]
        if not mine:
            continue
        refused = [r for r in mine if "429 refused" in r["answers"]]
        wrong = [r for r in mine if r not in refused and
                 (r["answers"][-1] != "200" or any(a != "401" for a in r["answers"][:-1]))]
        retried = sum(1 for r in mine for k, _ in r["trace"] if k in ("503", "429 in progress"))
        tries = sum(len(r["trace"]) for r in mine)
        times = [t for r in mine for k, t in r["trace"] if k in ("200", "401")]
        print("  %-7s %4d rounds with 1 to 3 failures: %d refused (429 by the counts), %d other outcomes; "
              "%d of %d tries found no place among the checks and were retried; answer p50 %.2f s, max %.2f s"
              % (kind, len(mine), len(refused), len(wrong), retried, tries,
                 statistics.median(times) if times else 0, max(times) if times else 0))
        for r in refused[:5]:
            print("    refused at %.0f s: %s" % (r["at"], r["answers"]))


def main():
    port, seconds, after, concurrency, procs = (int(a) for a in sys.argv[1:6])
    password, users, per_kind = sys.argv[6], int(sys.argv[7]), int(sys.argv[8])
    out = multiprocessing.Queue()
    floods = [multiprocessing.Process(target=flood_process,
                                      args=(port, seconds, concurrency // procs + (i < concurrency % procs), i, procs, out))
              for i in range(procs)]
    started = time.monotonic()
    for p in floods:
        p.start()
    rounds = []
    asyncio.run(innocents(port, seconds + after, password, users, per_kind, rounds))
    results = [out.get() for _ in floods]
    for p in floods:
        p.join()
    took = time.monotonic() - started

    counts = {}
    for res in results:
        for second, kinds in res["counts"].items():
            bucket = counts.setdefault(second, {})
            for k, n in kinds.items():
                bucket[k] = bucket.get(k, 0) + n
    totals = {}
    for kinds in counts.values():
        for k, n in kinds.items():
            totals[k] = totals.get(k, 0) + n
    sent = sum(totals.values())
    # The first and last seconds fill and drain the queue: the rate is read over the whole seconds between.
    steady = [counts.get(s, {}) for s in range(5, seconds - 1)]
    failed_per_second = [b.get("401", 0) for b in steady]
    minutes = [sum(failed_per_second[i:i + 60]) / 60 for i in range(0, len(failed_per_second) - 59, 60)]
    latencies = sorted(x for res in results for x in res["latencies"])
    print("flood: %d logins in %d s from %d fresh addresses, %d in flight (%d processes): %s"
          % (sent, seconds, sum(r["addresses"] for r in results), concurrency, procs,
             ", ".join("%d x %s" % (n, k) for k, n in sorted(totals.items()))))
    if failed_per_second:
        print("failed logins counted (401) a second, seconds 5 to %d: mean %.0f, median %.0f, lowest %d, highest %d; "
              "per minute: %s" % (seconds - 1, statistics.mean(failed_per_second), statistics.median(failed_per_second),
                                  min(failed_per_second), max(failed_per_second),
                                  ", ".join("%.0f" % m for m in minutes)))
    if latencies:
        print("flood's 401 answers: p50 %.2f s, p99 %.2f s" % (latencies[len(latencies) // 2],
                                                              latencies[int(len(latencies) * 0.99)]))
    print("fresh names refused (429 by the counts) on their first attempt: %d of %d"
          % (totals.get("429 refused", 0), sent))
    summary([r for r in rounds if r["at"] < seconds], "innocent rounds during the flood")
    summary([r for r in rounds if r["at"] >= seconds], "innocent rounds in the %d s after it" % after)
    last = [r for r in rounds if seconds - 300 <= r["at"] < seconds]
    if seconds > 300 and last:
        summary(last, "of them, in the flood's last 5 minutes")
    print("ran %.0f s" % took)


if __name__ == "__main__":
    main()
