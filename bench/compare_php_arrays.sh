#!/usr/bin/env bash
# Times the loops of bench_arrays in php-cli and prints ns per element beside
# ours, with the ratio. Usage: bench/compare_php_arrays.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
php_ns() {  # $1: setup, $2: PHP body run once per repetition, $3: elements per repetition, $4: repetitions
  php -d memory_limit=-1 -r "$1"' $reps='"$4"'; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$2"' } echo (hrtime(true)-$t)/($reps*'"$3"'), "\n";'
}
M=1000000
K=100000
declare -A PHP
PHP[BM_ForeachPacked]=$(php_ns '$n='$M'; $a=range(0,$n-1);' '$s=0; foreach($a as $k=>$v) $s+=$v+$k; if($s!=$n*($n-1)) exit(1);' $M 10)
PHP[BM_ArraySetGetPacked]=$(php_ns '$n='$K';' '$a=[]; for($i=0;$i<$n;$i++) $a[$i]=$i; $s=0; for($i=0;$i<$n;$i++) $s+=$a[$i];' $((2*K)) 20)
PHP[BM_ArraySetGetHashed]=$(php_ns '$n='$K'; $keys=[]; for($i=0;$i<$n;$i++) $keys[]="key".$i;' '$a=[]; for($i=0;$i<$n;$i++) $a[$keys[$i]]=$i; $s=0; for($i=0;$i<$n;$i++) $s+=$a[$keys[$i]];' $((2*K)) 20)
# The pseudo-random data of bench_arrays: x = (x * 1103515245 + 12345) mod 2^31.
RANDOM_INTS='$a=[]; $x=42; for($i=0;$i<$n;$i++){ $x=($x*1103515245+12345)%2147483648; $a[]=$x; }'
RANDOM_WORDS='$a=[]; $x=42; for($i=0;$i<$n;$i++){ $x=($x*1103515245+12345)%2147483648; $a[]="w".($x%$n); }'
PHP[BM_SortInts]=$(php_ns '$n='$M'; '"$RANDOM_INTS" '$b=$a; sort($b);' $M 3)
PHP[BM_SortStrings]=$(php_ns '$n='$M'; '"$RANDOM_WORDS" '$b=$a; sort($b);' $M 3)
PHP[BM_UsortInts]=$(php_ns '$n='$M'; '"$RANDOM_INTS" '$b=$a; usort($b, fn($x,$y)=>$x<=>$y);' $M 2)
compare_table bench_arrays 32 ns/el 1e9
