#!/usr/bin/env bash
# Runs every workload of the suite in the runtime (bench_suite), in php-cli
# without JIT and in php-cli with the tracing JIT, back to back, ROUNDS times
# (5), every process pinned to the same one processor (CPU, by default the
# last one), and prints one table: ns per operation of each as the median
# (min-max) over the rounds, and the ratios php/runtime and php JIT/runtime
# the same way (above 1: the runtime is faster), with a note on each row
# whose two sides do not do the same work. Then the size-scaling lines: ns
# per operation at 10^4 to 10^7 elements for array set/get, the prepared
# string keys (both key forms), sparse int keys and sort. Every figure is
# wall time of the timed part, taken inside the process (start-up, set-up
# and the warm-up passes of the short rows are left out on both sides).
#
# Usage: bench/suite/compare.sh [build-dir]   (needs build-dir/bench/bench_suite)
# ROUNDS=n sets the rounds, CPU=k the processor; SCALING=0 leaves the
# scaling lines out. BEFORE=other-build-dir runs that build's bench_suite
# (an earlier commit's) in the same rounds and adds its column and the
# before/after ratio (above 1: the change made it faster); a workload the
# earlier suite does not know is left empty there. ONLY=w1,w2 runs only the
# rows of those workloads (and leaves the scaling lines out).
set -euo pipefail
BUILD=${1:-build-release}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PHPDIR=$HERE/../php
SUITE=$BUILD/bench/bench_suite
ROUNDS=${ROUNDS:-5}
SCALING=${SCALING:-1}
CPU=${CPU:-$(($(nproc) - 1))}
command -v taskset >/dev/null || { echo "taskset not found (util-linux)" >&2; exit 1; }
PIN=(taskset -c "$CPU")
[ -x "$SUITE" ] || { echo "no $SUITE: build the benchmarks first" >&2; exit 1; }
BEFORE_SUITE=${BEFORE:+$BEFORE/bench/bench_suite}
[ -z "$BEFORE_SUITE" ] || [ -x "$BEFORE_SUITE" ] || { echo "no $BEFORE_SUITE" >&2; exit 1; }
command -v php >/dev/null || { echo "php-cli not found" >&2; exit 1; }

PHP_PLAIN=("${PIN[@]}" php -d memory_limit=-1 -d opcache.enable_cli=0)
PHP_JIT=("${PIN[@]}" php -d memory_limit=-1 -d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=64M)
JIT_ON=$("${PHP_JIT[@]}" -r 'echo function_exists("opcache_get_status") && (opcache_get_status()["jit"]["on"] ?? false) ? 1 : 0;')

# label | workload | n [| note]. The php column of a workload without a php
# script (PHP has no threads) is left empty. A note says how the two sides
# differ where they do not do the same work.
ROWS=(
  "string append .= \"x\", 10^3 (repeated to 10^6 appends)|string_append|1000"
  "string append .= \"x\", 10^5 (repeated to 10^6 appends)|string_append|100000"
  "string append .= \"x\", 10^7|string_append|10000000"
  "string append \$s = \$s . \"x\", 10^7|string_concat|10000000|no php counterpart: php copies the whole string on every \$s = \$s . \"x\" (3.8 µs per append at 10^5); ours is the append of a new head per result, as every .= was before"
  "packed \$a[\$i] set then get, 10^6|packed_set_get|1000000"
  "string keys built (\"key\".\$i) set then get, 10^6|hashed_built|1000000|not like for like: php's string hash is not keyed (times 33 plus the next byte), so keys that differ in their last bytes take neighbouring slots of its index and its probes stay in cache; ours is keyed against hash flooding, so every probe lands at random (the scattered row below gives php's probes the same spread)"
  "string keys prepared set then get, 10^6|hashed_prepared|1000000|not like for like: php's unkeyed hash keeps these keys' probes in neighbouring slots (see the built row)"
  "string keys built (\$i.\"key\"), scattered by both hashes, 10^6|hashed_built_scattered|1000000"
  "string keys prepared (\$i.\"key\"), scattered by both hashes, 10^6|hashed_prepared_scattered|1000000"
  "sparse int keys (\$i*7919) set then get, 10^6|sparse_int_keys|1000000"
  "foreach (\$a as \$k => \$v), 10^6|foreach|1000000"
  "call of a compiled function, 10^7|function_calls|10000000"
  "dynamic method call \$p->\$m(), 10^6|method_calls_dynamic|1000000"
  "sort of 10^6 random ints (per element)|sort|1000000"
  "usort 10^6, compiled comparator (per element)|usort_compiled|1000000"
  "unset(\$a[\$i]) on 10^3|unset_loop|1000"
  "unset(\$a[\$i]) on 10^4|unset_loop|10000"
  "unset(\$a[\$i]) on 10^5|unset_loop|100000"
  "unset(\$a[\$i]) on 10^6|unset_loop|1000000"
  "array_pop on 10^3|array_pop_loop|1000"
  "array_pop on 10^4|array_pop_loop|10000"
  "array_pop on 10^5|array_pop_loop|100000"
  "array_pop on 10^6|array_pop_loop|1000000"
  "write after current(\$a), 10^3|write_after_builtin|1000"
  "write after current(\$a), 10^4|write_after_builtin|10000"
  "write after current(\$a), 10^5|write_after_builtin|100000"
  "write after current(\$a), 10^6|write_after_builtin|1000000"
  "write after passing \$a by value to a function, 10^4|pass_then_write|10000"
  "write after passing \$a by value to a function, 10^6|pass_then_write|1000000"
  "json_encode, 10^5 records (per record)|json_encode|100000"
  "json_decode, 10^5 records (per record)|json_decode|100000"
  "serialize, 10^5 records (per record)|serialize|100000"
  "unserialize, 10^5 records (per record)|unserialize|100000"
  "throw and catch, script throw, 10^5|throw_script|100000"
  "throw and catch, raised by 1 % 0, 10^5|throw_runtime|100000"
  "fiber switch (resume + suspend), 2*10^4|fiber_switch|20000"
  "thread spawn and join, 10^3|thread_spawn_join|1000|no php counterpart (php-cli has no threads)"
  "allocation: new Point, 10^6|allocation|1000000"
  "loop \$s = \$s + 1 beside 10^6 live arrays, 10^7|live_heap_loop|1000000"
  "collection pause, 10^6 live objects (per object)|gc_pause|1000000|not like for like: ours is a full trace of the heap; php's gc_collect_cycles scans only its buffer of possible cycle roots (acyclic objects are freed by reference counts), so php does far less work here"
)
SCALE_WORKLOADS=(packed_set_get hashed_prepared hashed_prepared_scattered sparse_int_keys sort)
SCALE_SIZES=(10000 100000 1000000 10000000)

OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# measure KIND WORKLOAD N: one run, its ns/op on stdout; a failed run ends
# the script with the command's own error output.
measure() {
  local kind=$1 w=$2 n=$3 out
  case $kind in
    runtime) out=$("${PIN[@]}" "$SUITE" "$w" "$n" 2>&1) || { echo "failed: $SUITE $w $n: $out" >&2; exit 1; } ;;
    before)
      [ -n "$BEFORE_SUITE" ] || { echo "-"; return; }
      out=$("${PIN[@]}" "$BEFORE_SUITE" "$w" "$n" 2>/dev/null) || out="-" ;;
    php | jit)
      [ -f "$PHPDIR/$w.php" ] || { echo "-"; return; }
      if [ "$kind" = jit ]; then
        [ "$JIT_ON" = 1 ] || { echo "-"; return; }
        out=$("${PHP_JIT[@]}" "$PHPDIR/$w.php" "$n" 2>&1) || { echo "failed: php (JIT) $w.php $n: $out" >&2; exit 1; }
      else
        out=$("${PHP_PLAIN[@]}" "$PHPDIR/$w.php" "$n" 2>&1) || { echo "failed: php $w.php $n: $out" >&2; exit 1; }
      fi ;;
  esac
  echo "$out"
}

run_row() {  # section label workload n [note]
  local r rt p j b
  for ((r = 1; r <= ROUNDS; r++)); do
    b=$(measure before "$3" "$4")
    rt=$(measure runtime "$3" "$4")
    p=$(measure php "$3" "$4")
    j=$(measure jit "$3" "$4")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$r" "$rt" "$p" "$j" "${5:-}" "$b" >>"$OUT"
  done
}

ONLY=${ONLY:-}
for row in "${ROWS[@]}"; do
  IFS='|' read -r label w n note <<<"$row"
  [ -z "$ONLY" ] || [[ ",$ONLY," == *",$w,"* ]] || continue
  run_row table "$label" "$w" "$n" "${note:-}"
done
if [ "$SCALING" = 1 ] && [ -z "$ONLY" ]; then
  for w in "${SCALE_WORKLOADS[@]}"; do
    for n in "${SCALE_SIZES[@]}"; do run_row scale "$w@$n" "$w" "$n"; done
  done
fi

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$OUT" "$ROUNDS" "$JIT_ON" "$CPU" "$LOAD_BEFORE" "$LOAD_AFTER" "${BEFORE_SUITE:+1}" <<'EOF'
import sys, statistics
rows, order, notes = {}, [], {}
for line in open(sys.argv[1]):
    section, label, _, rt, p, j, note, b = line.rstrip("\n").split("\t")
    key = (section, label)
    if key not in rows:
        rows[key] = []
        order.append(key)
    if note:
        notes[key] = note
    rows[key].append((float(rt), None if p == "-" else float(p), None if j == "-" else float(j),
                      None if b in ("-", "") else float(b)))

def ns(v):
    return "-" if v is None else ("%.0f" % v if v >= 100 else "%.1f" % v)

def med(vals):
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None

def spread(vals):  # median (min-max) of a column
    vals = [v for v in vals if v is not None]
    if not vals:
        return "-"
    return "%s (%s-%s)" % (ns(statistics.median(vals)), ns(min(vals)), ns(max(vals)))

def fig(q):  # two decimals, or two significant digits below 0.1
    return "%.2f" % q if q >= 0.1 else "%.2g" % q

def ratio(runs, col):
    q = [r[col] / r[0] for r in runs if r[col] is not None and r[0] > 0]
    if not q:
        return "-"
    return "%s (%s-%s)" % (fig(statistics.median(q)), fig(min(q)), fig(max(q)))

before = len(sys.argv) > 7 and sys.argv[7] == "1"
head_b, rule_b = ("| before ns/op ", "---:|") if before else ("", "")
tail_b, trule_b = ("| before/runtime (above 1: faster now) ", "---:|") if before else ("", "")
print("| workload %s| runtime ns/op | php ns/op | php JIT ns/op | php/runtime (above 1: runtime faster) "
      "| php JIT/runtime (above 1: runtime faster) %s| note |" % (head_b, tail_b))
print("|---|%s---:|---:|---:|---:|---:|%s---|" % (rule_b, trule_b))
for key in order:
    if key[0] != "table":
        continue
    runs = rows[key]
    b_cell = "%s | " % spread(r[3] for r in runs) if before else ""
    b_ratio = "%s | " % ratio(runs, 3) if before else ""
    print("| %s | %s%s | %s | %s | %s | %s | %s%s |" % (key[1], b_cell, spread(r[0] for r in runs),
          spread(r[1] for r in runs), spread(r[2] for r in runs), ratio(runs, 1), ratio(runs, 2), b_ratio,
          notes.get(key, "")))
scale = [k for k in order if k[0] == "scale"]
if scale:
    print()
    print("Time per operation by size (median ns/op: runtime / php / php JIT)")
    print()
    sizes = {}
    for key in scale:
        sizes.setdefault(key[1].split("@")[0], []).append(rows[key])
    names = {"packed_set_get": "array set/get", "hashed_prepared": "string keys (\"key\" . $i, not like for like)",
             "hashed_prepared_scattered": "string keys ($i . \"key\")", "sparse_int_keys": "sparse int keys", "sort": "sort"}
    print("| workload | 10^4 | 10^5 | 10^6 | 10^7 |")
    print("|---|---:|---:|---:|---:|")
    for w, per_size in sizes.items():
        cells = ["%s / %s / %s" % (ns(med(r[0] for r in runs)), ns(med(r[1] for r in runs)), ns(med(r[2] for r in runs)))
                 for runs in per_size]
        print("| %s | %s |" % (names.get(w, w), " | ".join(cells)))
print()
print("%s rounds, each workload run back to back in the runtime, php-cli and php-cli with the tracing JIT%s," %
      (sys.argv[2], "" if sys.argv[3] == "1" else " (JIT not available: its column is empty)"))
print("every process pinned to processor %s; wall time of the timed part inside each process, median" % sys.argv[4])
print("(min-max) over the rounds. Ratios are php time over runtime time: above 1 the runtime is faster,")
print("below 1 php-cli is. The rows that time 1000 operations (unset, array_pop, the writes after a call)")
print("do so after an untimed warm-up pass on both sides.")
print("Load average (1, 5, 15 min) before the run: %s; after: %s." % (sys.argv[5], sys.argv[6]))
EOF
