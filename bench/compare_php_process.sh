#!/usr/bin/env bash
# Times bench_process' runs in php-cli with proc_open (running `true`, and
# reading 16 MiB from `head -c 16777216 /dev/zero` through a pipe) and prints
# each beside ours with the ratio. Usage: bench/compare_php_process.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
php_ms() {  # $1: PHP statement timed, $2: repetitions; milliseconds per repetition
  php -n -d memory_limit=-1 -r '$__reps='"$2"'; $__t0=hrtime(true); for($__r=0;$__r<$__reps;$__r++){ '"$1"' } echo (hrtime(true)-$__t0)/($__reps*1e6), "\n";'
}
declare -A PHP
PHP[BM_ProcessRunTrue]=$(php_ms '$p = proc_open(["true"], [1 => ["pipe", "w"], 2 => ["pipe", "w"]], $pipes); stream_get_contents($pipes[1]); proc_close($p);' 50)
PHP[BM_ProcessRunCapture16MiB]=$(php_ms '$p = proc_open(["head", "-c", "16777216", "/dev/zero"], [1 => ["pipe", "w"], 2 => ["pipe", "w"]], $pipes); $s = stream_get_contents($pipes[1]); if (strlen($s) != 16777216) exit(1); proc_close($p);' 10)
compare_table bench_process 28 ms/op 1e3 2
