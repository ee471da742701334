#!/usr/bin/env bash
# Times bench_files' loops in php-cli (the same fixture tree) and prints each
# beside ours with the ratio: 10^5 stat and file_exists calls of one file,
# and glob over 100,000 files. php-cli keeps a stat cache for the last path
# it asked about; we keep none. Usage: bench/compare_php_files.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
DIR=${TAVUN_BENCH_FILES_DIR:-/tmp/tavun_bench_files}
export TAVUN_BENCH_FILES_DIR=$DIR
php_ms() {  # $1: PHP statement timed, $2: repetitions; milliseconds per repetition
  php -n -d memory_limit=-1 -r '$d = "'"$DIR"'"; $__reps='"$2"'; $__t0=hrtime(true); for($__r=0;$__r<$__reps;$__r++){ '"$1"' } echo (hrtime(true)-$__t0)/($__reps*1e6), "\n";'
}
bench_output bench_files --benchmark_filter=BM_Glob100k/0 > /dev/null  # makes the tree
declare -A PHP
PHP[BM_Stat1e5]=$(php_ms 'for ($i = 0; $i < 100000; $i++) $s = stat("$d/f.txt");' 5)
PHP[BM_FileExists1e5]=$(php_ms 'for ($i = 0; $i < 100000; $i++) $s = file_exists("$d/f.txt");' 5)
PHP[BM_Glob100k]=$(php_ms '$g = glob("$d/many/*.txt"); if (count($g) != 100000) exit(1);' 5)
compare_table bench_files 24 ms/op 1e3 2
