#!/usr/bin/env bash
# Times the loops of bench_objects in php-cli and prints ns per operation
# beside ours, with the ratio. Usage: bench/compare_php_objects.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
N=1000000
PRE='class Point { public $x; public $y; function getX() { return $this->x; } }
class Point3 extends Point { public $z; }
function add($a, $b) { return $a + $b; }
$p = new Point3; $p->x = 3; $m = "getX"; $f = "add"; $prop = "x"; $cls = "Point";'
php_ns() {  # $1: loop body; prints ns per iteration
  php -r "$PRE"' $n='$N'; $s=0; $t=hrtime(true); for($i=0;$i<$n;$i++){ '"$1"' } echo (hrtime(true)-$t)/$n, "\n";'
}
declare -A PHP
PHP[BM_MethodCallByName]=$(php_ns '$s += $p->$m();')
PHP[BM_PropertyReadByName]=$(php_ns '$s += $p->$prop;')
PHP[BM_PropertyReadByCallSite]=$(php_ns '$s += $p->x;')
PHP[BM_CallUserFuncByName]=$(php_ns '$s += $f(1, 2);')
PHP[BM_InstanceofByName]=$(php_ns '$s += $p instanceof $cls;')
args=()
for k in "${!PHP[@]}"; do args+=("$k=${PHP[$k]}"); done
"$BUILD/bench/bench_objects" --benchmark_format=csv 2>/dev/null | python3 -c '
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
