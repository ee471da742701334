#!/usr/bin/env bash
# Times date() of a full format (10^6 calls), strtotime of five common forms
# and mktime in php-cli and prints ns per call beside ours, with the ratio.
# Both sides read dates in Asia/Shanghai. Usage: bench/compare_php_datetime.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
php_ns() {  # $1: PHP body run once per call (uses $i), $2: calls, $3: calls per body
  php -n -d date.timezone=Asia/Shanghai -r '$n='"$2"'; $t=hrtime(true); for($i=0;$i<$n;$i++){ '"$1"' } echo (hrtime(true)-$t)/($n*'"${3:-1}"'), "\n";'
}
FULL='d D j l N S w z W F m M n t L o X x Y y a A B g G h H i s u v e I O P p T Z c r U'
declare -A PHP
PHP[BM_DateFullFormat]=$(php_ns '$x = date("'"$FULL"'", 1705285800 + $i);' 1000000)
PHP[BM_StrtotimeFiveForms]=$(php_ns '$b = 1705285800; $x = strtotime("2024-01-15 10:30:00", $b) + strtotime("+1 day", $b)
  + strtotime("next monday", $b) + strtotime("first day of next month", $b) + strtotime("Mon, 15 Jan 2024 10:30:00 GMT", $b);' 200000 5)
PHP[BM_Mktime]=$(php_ns '$x = mktime(12, 30, 15, 6, $i % 28 + 1, 2024);' 1000000)
compare_table bench_datetime 24 ns/op 1e9
