#!/usr/bin/env bash
# Times the loops of bench_objects in php-cli and prints ns per operation
# beside ours, with the ratio. Usage: bench/compare_php_objects.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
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
PHP[BM_MethodCallByNameSite]=${PHP[BM_MethodCallByName]}
PHP[BM_MethodCallByNameDirect]=${PHP[BM_MethodCallByName]}
PHP[BM_PropertyReadByName]=$(php_ns '$s += $p->$prop;')
PHP[BM_PropertyReadByCallSite]=$(php_ns '$s += $p->x;')
PHP[BM_CallUserFuncByName]=$(php_ns '$s += $f(1, 2);')
PHP[BM_InstanceofByName]=$(php_ns '$s += $p instanceof $cls;')
compare_table bench_objects 32 ns/op 1e9
