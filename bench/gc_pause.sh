#!/usr/bin/env bash
# The collection pause by live cells and processors: bench_gc's
# BM_CollectPause/L/M at L = 10^5, 10^6 and 10^7 live cells, each run pinned
# (taskset) to the processors 0 to P-1 with M = P markers (P = 1, 2, 4 and
# every processor of the process, where M = 0 lets the collector take its
# default), ROUNDS rounds (3), and prints the median (min-max) wall time of
# one collection in ms. BEFORE=other-build-dir runs that build's bench_gc in
# the same rounds, back to back with this one, and adds its column and the
# ratio before/after (above 1: faster now); an earlier bench_gc without the
# marker argument is run as it is (its own marker count) on the same
# processors. NICE=n runs every process at that niceness (root only below 0)
# so that a busy machine disturbs the figures less.
#
# Usage: bench/gc_pause.sh [build-dir]   (needs build-dir/bench/bench_gc, a Release build)
set -euo pipefail
BUILD=${1:-build-release}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_SCRIPT=gc_pause.sh
source "$HERE/compare_lib.sh"
need_tool taskset python3
ROUNDS=${ROUNDS:-3}
ALL=$(nproc)
PROCS=(1 2 4 "$ALL")
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# run LABEL BINARY P: one pass of the three sizes on P processors.
run() {
  local label=$1 bin=$2 p=$3 m filter
  m=$p
  [ "$p" = "$ALL" ] && m=0
  if "$bin" --benchmark_list_tests 2> /dev/null | grep -q '^BM_CollectPause/100000/1/'; then
    filter="^BM_CollectPause/[0-9]+/$m/"
  else
    filter="^BM_CollectPause/"
  fi
  BENCH_PREFIX=(nice -n "${NICE:-0}" taskset -c "0-$((p - 1))")
  bench_output "$bin" --benchmark_filter="$filter" --benchmark_format=csv |
    grep '^"BM_' | awk -F, -v l="$label" -v p="$p" '{ split($1, a, "/"); print l "," p "," a[2] "," $3 }' >> "$out"
}

for ((r = 0; r < ROUNDS; r++)); do
  for p in "${PROCS[@]}"; do
    [ -z "${BEFORE:-}" ] || run before "$BEFORE/bench/bench_gc" "$p"
    run after "$BUILD/bench/bench_gc" "$p"
  done
done

python3 - "$out" "${PROCS[@]}" << 'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    label, p, live, ms = line.strip().split(",")
    rows[(label, int(p), int(live))].append(float(ms))
procs = [int(p) for p in sys.argv[2:]]
before = any(k[0] == "before" for k in rows)
def cell(v):
    return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v)) if v else "-"
head = "| live cells | processors = markers | pause ms |"
if before:
    head = "| live cells | processors = markers | before ms | after ms | before/after |"
print(head)
print("|" + "---|" * (head.count("|") - 1))
for live in sorted({k[2] for k in rows}):
    for p in procs:
        a = rows.get(("after", p, live), [])
        if before:
            b = rows.get(("before", p, live), [])
            ratio = "%.2f" % (statistics.median(b) / statistics.median(a)) if a and b else "-"
            print("| %d | %d | %s | %s | %s |" % (live, p, cell(b), cell(a), ratio))
        else:
            print("| %d | %d | %s |" % (live, p, cell(a)))
PY
