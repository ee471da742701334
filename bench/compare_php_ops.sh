#!/usr/bin/env bash
# Times the loops of bench_ops in php-cli and prints ns per operation beside
# ours, with the ratio. Usage: bench/compare_php_ops.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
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
compare_table bench_ops 32 ns/op 1e9
