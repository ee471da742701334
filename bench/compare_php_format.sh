#!/usr/bin/env bash
# Times sprintf of mixed formats, number_format and 1000-digit bcmul and
# bcdiv in php-cli and prints ns per call beside ours, with the ratio; then
# the same products and quotients in bc(1).
# Usage: bench/compare_php_format.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
DIGITS='function digits($n, $seed) { $s = ""; for ($i = 0; $i < $n; $i++) $s .= chr(ord("1") + ($i * 7 + $seed) % 9); return $s; }'
php_ns() {  # $1: setup, $2: PHP body, $3: repetitions
  php -n -d extension=bcmath -r "$DIGITS $1"' $reps='"$3"'; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$2"' } echo (hrtime(true)-$t)/$reps, "\n";'
}
declare -A PHP
PHP[BM_SprintfMixed]=$(php_ns '' '$x = sprintf("%05d|%-8s|%.3f|%x|%e|%'"'"'*10.2f|%s|%u", 42, "name", 3.14159265, 255, 1234.5678, -2.5, "tail", -1);' 1000000)
PHP[BM_NumberFormat]=$(php_ns '' '$x = number_format(1234567.891, 2);' 1000000)
PHP[BM_Bcmul1000]=$(php_ns '$a = digits(1000, 1); $b = digits(1000, 4);' '$x = bcmul($a, $b);' 2000)
PHP[BM_Bcdiv1000]=$(php_ns '$a = digits(2000, 2); $b = digits(1000, 5);' '$x = bcdiv($a, $b);' 500)
compare_table bench_format 20 ns/op 1e9 2
if command -v bc >/dev/null; then
  bc_ns() {  # $1: expression over a and b, $2: repetitions, $3 $4: digits of a and b
    local a b start end
    a=$(php -r "$DIGITS echo digits($3, ${5:-1});")
    b=$(php -r "$DIGITS echo digits($4, ${6:-4});")
    start=$(date +%s%N)
    printf 'a=%s\nb=%s\nfor(i=0;i<%d;i++){c=%s}\nquit\n' "$a" "$b" "$2" "$1" | BC_LINE_LENGTH=0 bc -q >/dev/null
    end=$(date +%s%N)
    echo $(( (end - start) / $2 ))
  }
  echo "bc(1), ns per operation (includes bc's own loop):"
  echo "  bcmul 1000 x 1000 digits: $(bc_ns 'a*b' 2000 1000 1000 1 4)"
  echo "  bcdiv 2000 / 1000 digits: $(bc_ns 'a/b' 500 2000 1000 2 5)"
fi
