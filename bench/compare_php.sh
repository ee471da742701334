#!/usr/bin/env bash
# Times the same loops as bench_value in php-cli and prints ns per operation
# beside ours, with the ratio. Usage: bench/compare_php.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
N=100000
php_ns() {  # $1: PHP body run once per repetition; prints ns per operation
  php -r '$n='$N'; $reps=20; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$1"' } echo (hrtime(true)-$t)/($reps*'"$2"'), "\n";'
}
declare -A PHP
PHP[BM_StringAppend]=$(php_ns '$s=""; for($i=0;$i<$n;$i++) $s.="x";' $N)
PHP[BM_ArrayPushAndGetPacked]=$(php_ns '$a=[]; for($i=0;$i<$n;$i++) $a[]=$i; $sum=0; for($i=0;$i<$n;$i++) $sum+=$a[$i];' $((2*N)))
PHP[BM_ArraySetAndGetHashed]=$(php_ns '$a=[]; for($i=0;$i<$n;$i++) $a["key".$i]=$i; $sum=0; for($i=0;$i<$n;$i++) $sum+=$a["key".$i];' $((2*N)))
"$BUILD/bench/bench_value" --benchmark_format=csv 2>/dev/null | python3 -c '
import sys, csv
php = dict(a.split("=",1) for a in sys.argv[1:])
rows = [r for r in csv.reader(sys.stdin) if r and r[0].startswith("BM_")]
print("%-32s %12s %12s %9s" % ("benchmark", "ours ns/op", "php ns/op", "php/ours"))
for r in rows:
    name = r[0].split("/")[0]
    items = float(r[6]) if len(r) > 6 and r[6] else 0
    ours = 1e9 / items if items else float("nan")
    p = float(php.get(name, "nan"))
    print(f"{r[0]:32} {ours:12.2f} {p:12.2f} {p/ours:9.2f}")
' "BM_StringAppend=${PHP[BM_StringAppend]}" "BM_ArrayPushAndGetPacked=${PHP[BM_ArrayPushAndGetPacked]}" "BM_ArraySetAndGetHashed=${PHP[BM_ArraySetAndGetHashed]}"
