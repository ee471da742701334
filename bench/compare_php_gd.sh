#!/usr/bin/env bash
# Times bench_gd's calls in php-cli with its GD extension over the same
# 4000 x 3000 true-colour image and prints each beside ours with the ratio.
# Usage: bench/compare_php_gd.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
php_ms() {  # $1: PHP statement timed, $2: repetitions; milliseconds per repetition
  php -d memory_limit=-1 -r '$im = imagecreatetruecolor(4000, 3000); $c = 0; $__reps='"$2"'; $__t0=hrtime(true); for($__r=0;$__r<$__reps;$__r++){ '"$1"' } echo (hrtime(true)-$__t0)/($__reps*1e6), "\n";'
}
declare -A PHP
PHP[BM_FilledRectangle]=$(php_ms '$c = $c == 0xFF0000 ? 0x00FF00 : 0xFF0000; imagefilledrectangle($im, 0, 0, 3999, 2999, $c);' 20)
PHP[BM_FilledRectangleBlended]=$(php_ms 'imagefilledrectangle($im, 0, 0, 3999, 2999, 0x40FFFFFF);' 10)
PHP[BM_Lines1000]=$(php_ms 'for ($i = 0; $i < 1000; $i++) imageline($im, 0, $i * 3, 3999, 2999 - $i * 3, 0x0000FF);' 5)
PHP[BM_FillWholeImage]=$(php_ms '$c = $c == 0x123456 ? 0 : 0x123456; imagefill($im, 2000, 1500, $c);' 5)
compare_table bench_gd 28 ms/op 1e3 2
