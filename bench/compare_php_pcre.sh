#!/usr/bin/env bash
# Times the same preg calls as bench_pcre in php-cli (whose preg uses the
# PCRE2 JIT) and prints ms per call beside ours, with the ratio.
# Usage: [ROUNDS=n] bench/compare_php_pcre.sh <build-dir>
# With ROUNDS above 1 it prints the median of n rounds, the median and range
# of the rounds' own ratios (each round on one processor), and the ratio of
# each side's best round.
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
SETUP='
$w=["lorem ","ipsum ","dolor ","sit ","amet ","consectetur ","adipiscing ","elit "];
$big=""; for($i=0; strlen($big) < (10<<20)-8; $i++) $big.=$w[$i%8]; $big.="needle!";
$log=""; for($i=0; strlen($log) < (1<<20); $i++) $log.="2026-12-27 10:".(10+$i%50).":00 [INFO] request $i served in ".($i%97)."ms\n";
$prose=""; while(strlen($prose) < (1<<20)) $prose.="The quick brown fox jumps over the lazy dog, 42 times. ";
$path=str_repeat("a", 28);'
php_ms() {  # $1: one call; prints ms per call
  php -d pcre.backtrack_limit=1000000 -r "$SETUP"' $reps=20; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$1"'; } echo (hrtime(true)-$t)/($reps*1e6), "\n";'
}
php_all() {  # fills PHP with php-cli figure of each benchmark
  PHP[BM_PcreLiteral10MB]=$(php_ms 'preg_match("/needle/", $big)')
  PHP[BM_PcreClassQuantifier]=$(php_ms 'preg_match_all("/[a-z]+,\\s\\d+/", $prose)')
  PHP[BM_PcreAlternation10]=$(php_ms 'preg_match_all("/apple|banana|cherry|grape|lemon|mango|peach|pear|plum|lazy/", $prose)')
  PHP[BM_PcreLogLine]=$(php_ms 'preg_match_all("/^(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):\\d\\d \\[(\\w+)\\] (.*)$/m", $log)')
  PHP[BM_PcreReplaceBackrefs]=$(php_ms 'preg_replace("/(\\w+) (fox|dog)/", "\$2 \$1", $prose)')
  PHP[BM_PcreSplitClass]=$(php_ms 'preg_split("/[\\s,.]+/", $prose)')
  PHP[BM_PcrePathological]=$(php_ms 'preg_match("/(a+)+[bc]/", $path)')
}
ROUNDS=${ROUNDS:-1}
if [ "$ROUNDS" -le 1 ]; then
  declare -A PHP
  php_all
  compare_table bench_pcre 28 ms/call 1e3 3
  exit 0
fi
# Several rounds, each timing php-cli and ours one after the other; the
# median of each column and of the rounds' own ratios (both sides of one
# round share the machine's load), with the ratios' range.
# Each round runs both sides on one processor (the next one each round, when
# taskset is there): the processors of a shared machine differ by up to 2x,
# so a round's ratio compares like with like.
CPUS=$(nproc)
for ((round = 1; round <= ROUNDS; round++)); do
  (
    if command -v taskset >/dev/null; then taskset -cp $(( (round - 1) % CPUS )) $BASHPID >/dev/null; fi
    declare -A PHP
    php_all
    compare_table bench_pcre 28 ms/call 1e3 3
  )
done | python3 -c '
import sys, statistics
rows = {}
order = []
for line in sys.stdin:
    f = line.split()
    if len(f) != 4 or not f[0].startswith("BM_"):
        continue
    if f[0] not in rows:
        rows[f[0]] = []
        order.append(f[0])
    rows[f[0]].append(tuple(float(x) if x != "-" else None for x in f[1:]))
print("%-28s %12s %12s %9s %15s %9s" % ("benchmark", "ours ms/call", "php ms/call", "php/ours", "range", "best/best"))
for name in order:
    r = rows[name]
    med = lambda k: statistics.median(x[k] for x in r if x[k] is not None)
    best = lambda k: min(x[k] for x in r if x[k] is not None)
    ratios = [x[2] for x in r if x[2] is not None]
    rng = "%.3f-%.3f" % (min(ratios), max(ratios)) if ratios else "-"
    print("%-28s %12.3f %12.3f %9.3f %15s %9.3f" % (name, med(0), med(1), statistics.median(ratios) if ratios else float("nan"), rng, best(1) / best(0)))
'
