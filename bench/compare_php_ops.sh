#!/usr/bin/env bash
# Times the loops of bench_ops in php-cli and prints ns per operation beside
# ours, with the ratio. Usage: bench/compare_php_ops.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
N=100000
php_ns() {  # $1: set-up, $2: loop body; prints ns per iteration
  php -n -r "$1"' $n='$N'; $t=hrtime(true); for($i=0;$i<$n;$i++){ '"$2"' } echo (hrtime(true)-$t)/$n, "\n";'
}
declare -A PHP
PHP[BM_AddInt]=$(php_ns '$s=0;' '$s = $s + $i;')
PHP[BM_AddFloat]=$(php_ns '$s=0.5;' '$s = $s + $i;')
PHP[BM_AddNumericString]=$(php_ns '$s=0; $x="12";' '$s = $s + $x;')
PHP[BM_ConcatString]=$(php_ns '$s=""; $x="x";' '$s .= $x;')
PHP[BM_ConcatInt]=$(php_ns '$s="";' '$s .= $i % 10;')
PHP[BM_LtInt]=$(php_ns '$c=0; $m=intdiv('$N', 2);' 'if ($i < $m) $c++;')
PHP[BM_EqIntFloat]=$(php_ns '$c=0; $f=7.0;' 'if ($i == $f) $c++;')
PHP[BM_EqString]=$(php_ns '$c=0; $a="abcdefghij"; $b=str_repeat("abcdefghij", 1);' 'if ($a == $b) $c++;')
PHP[BM_SpaceshipString]=$(php_ns '$c=0; $a="abcdefghij"; $b="abcdefghik";' '$c += $a <=> $b;')
PHP[BM_IdenticalInt]=$(php_ns '$c=0; $m=5;' 'if ($i === $m) $c++;')
args=()
for k in "${!PHP[@]}"; do args+=("$k=${PHP[$k]}"); done
"$BUILD/bench/bench_ops" --benchmark_format=csv 2>/dev/null | python3 -c '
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
' "${args[@]}"
