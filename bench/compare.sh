#!/usr/bin/env bash
# Runs one bench side by side on an earlier revision and on the working tree, alternately, and
# prints each round and, for every figure, both medians and their ratio.
#
#   bench/compare.sh [-n ROUNDS] [--script-here] REV BENCH [BENCH ARGS...]     # default 3 rounds
#   bench/compare.sh 0b2d3aa h2_health.sh 4 128 8 10
#   bench/compare.sh -n 5 HEAD~1 agent_load.sh 1000 15 2
#
# REV is checked out once into .local/compare/<commit> (a detached worktree with a build folder of
# its own) and built there by its own scripts the first time; later runs reuse it. Each round runs
# REV's copy of bench/BENCH in REV's tree, then the working tree's copy in the working tree, so
# both run the bench as it stood in their own tree against their own build. With --script-here
# both sides run the working tree's copy, REV's side with QUORINDALE_BENCH_BINARY set to REV's
# server (for the benches that take it: health, h2_health, h2_abuse), so that figures the bench
# gained since REV are printed for both. The order alternates from round to round, so a machine
# that grows busier hurts both alike.
#
# A figure is a number in a line of the bench's output, named by the line's text before its first
# ": " (or before its first number) and by the words on either side of the number. Figures that
# only one side prints are listed apart.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
script_here=""
while [ $# -gt 0 ]; do
  case "$1" in
    -n) rounds="$2"; shift 2 ;;
    --script-here) script_here=1; shift ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
rev="$1"; bench="$2"; shift 2
bench="${bench#bench/}"
[ -x "bench/$bench" ] || { echo "no bench/$bench in the working tree" >&2; exit 2; }
commit="$(git rev-parse --verify "$rev^{commit}")"
old=".local/compare/$commit"
if [ ! -d "$old" ]; then
  mkdir -p .local/compare
  git worktree add --detach "$old" "$commit" >/dev/null
fi
[ -n "$script_here" ] || [ -x "$old/bench/$bench" ] || { echo "$rev has no bench/$bench" >&2; exit 2; }
if [ -n "$script_here" ]; then
  (cd "$old" && scripts/build quorindale-server >/dev/null)
  old_binary="$PWD/$old/build/quorindale-server"
fi
here="$PWD"
out="$(mktemp -d /tmp/quorindale-compare.XXXXXX)"
trap 'rm -rf "$out"' EXIT

args=("$@")
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then order="old new"; else order="new old"; fi
  for side in $order; do
    dir="$here"; binary=()
    if [ "$side" = old ]; then
      if [ -n "$script_here" ]; then binary=(env QUORINDALE_BENCH_BINARY="$old_binary"); else dir="$old"; fi
    fi
    echo "== round $r, $side ($( [ "$side" = old ] && git rev-parse --short "$commit" || echo "working tree")), load $(cut -d' ' -f1-3 /proc/loadavg)"
    if ! (cd "$dir" && ${binary[@]+"${binary[@]}"} "bench/$bench" "${args[@]}") >"$out/$side.$r" 2>"$out/$side.$r.err"; then
      echo "bench/$bench failed on the $side side:" >&2
      cat "$out/$side.$r.err" >&2
      exit 1
    fi
    cat "$out/$side.$r"
  done
done

echo
echo "== medians of $rounds rounds: $(git rev-parse --short "$commit") against the working tree"
python3 - "$out" "$rounds" <<'PY'
import re, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
# A number stands on its own: not inside a word, a version (HTTP/1.1) or a path.
number = re.compile(r"(?<![\w/.])-?\d[\d,]*(?:\.\d+)?%?")
def figures(path):
    found = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        if ": " in line:
            name, rest = line.split(": ", 1)
        else:
            m = number.search(line)
            if not m:
                continue
            name, rest = line[: m.start()], line[m.start():]
        name = " ".join(name.split())
        if not name or name.startswith("=="):
            continue
        for m in number.finditer(rest):
            before = rest[: m.start()].split()
            after = rest[m.end():].split()
            label = " ".join(w.strip(",;()=") for w in (before[-1:] + after[:1]) if w.strip(",;()="))
            key = f"{name}: {label}" if label else name
            found.setdefault(key, float(m.group().rstrip("%").replace(",", "")))
    return found
sides = {s: [figures(f"{folder}/{s}.{r}") for r in range(1, rounds + 1)] for s in ("old", "new")}
names = []
for s in ("old", "new"):
    for run in sides[s]:
        for n in run:
            if n not in names:
                names.append(n)
width = max((len(n) for n in names), default=10)
print(f"{'figure':<{width}}  {'old':>14}  {'new':>14}  {'new/old':>8}")
for n in names:
    vals = {s: [run[n] for run in sides[s] if n in run] for s in sides}
    if not vals["old"] or not vals["new"]:
        side = "old" if vals["old"] else "new"
        print(f"{n:<{width}}  only on the {side} side: {statistics.median(vals[side]):g}")
        continue
    o, w = statistics.median(vals["old"]), statistics.median(vals["new"])
    ratio = f"{w / o * 100:.0f}%" if o else "-"
    print(f"{n:<{width}}  {o:>14,.1f}  {w:>14,.1f}  {ratio:>8}")
PY
