#!/usr/bin/env bash
# Times the same loops as bench_value in php-cli and prints ns per operation
# beside ours, with the ratio. Usage: bench/compare_php.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
N=100000
php_ns() {  # $1: PHP body run once per repetition; prints ns per operation
  php -r '$n='$N'; $reps=20; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$1"' } echo (hrtime(true)-$t)/($reps*'"$2"'), "\n";'
}
declare -A PHP
PHP[BM_StringAppend]=$(php_ns '$s=""; for($i=0;$i<$n;$i++) $s.="x";' $N)
PHP[BM_ArrayPushAndGetPacked]=$(php_ns '$a=[]; for($i=0;$i<$n;$i++) $a[]=$i; $sum=0; for($i=0;$i<$n;$i++) $sum+=$a[$i];' $((2*N)))
PHP[BM_ArraySetAndGetHashed]=$(php_ns '$a=[]; for($i=0;$i<$n;$i++) $a["key".$i]=$i; $sum=0; for($i=0;$i<$n;$i++) $sum+=$a["key".$i];' $((2*N)))
compare_table bench_value 32 ns/op 1e9
