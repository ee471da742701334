#!/usr/bin/env bash
# Times the multibyte text operations of bench_mbstring in php-cli 8.2 with
# mbstring (same inputs) and prints each beside ours with the ratio.
# Usage: bench/compare_php_mbstring.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
SETUP='$t = ""; while (strlen($t) < (1 << 20)) $t .= "中文文本处理：你好，世界！这是一个测试句子 ABC 123。";
  $m = ""; while (strlen($m) < (1 << 20)) $m .= "<p class=\"x\">Tom & Jerry'"'"'s \"show\" 中文</p>\n";
  $g = mb_convert_encoding($t, "GBK");'
php_us() {  # $1: PHP expression timed, $2: repetitions; microseconds per repetition
  php -d memory_limit=-1 -r "$SETUP"' $__reps='"$2"'; $__t0=hrtime(true); for($__r=0;$__r<$__reps;$__r++){ $y = '"$1"'; } echo (hrtime(true)-$__t0)/($__reps*1e3), "\n";'
}
declare -A PHP
PHP[BM_MbStrlen1MB]=$(php_us 'mb_strlen($t)' 200)
PHP[BM_MbSubstr1MB]=$(php_us 'mb_substr($t, 100000, 1000)' 200)
PHP[BM_MbStrtolower1MB]=$(php_us 'mb_strtolower($t)' 50)
PHP[BM_MbConvertToGbk1MB]=$(php_us 'mb_convert_encoding($t, "GBK")' 20)
PHP[BM_MbConvertFromGbk1MB]=$(php_us 'mb_convert_encoding($g, "UTF-8", "GBK")' 20)
PHP[BM_Htmlspecialchars1MB]=$(php_us 'htmlspecialchars($m)' 50)
compare_table bench_mbstring 26 us/op 1e6 1
