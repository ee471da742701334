#!/usr/bin/env bash
# Times bench_streams' workloads in php-cli on the same kind of files and
# prints each beside ours (wall ms per whole workload) with the ratio
# php/ours (above 1 means we are faster). The 8-thread rows run 8 php-cli
# processes at once, one file each. Usage: bench/compare_php_streams.sh <build-dir>
# Environment: TAVUN_BENCH_STREAMS_DIR, TAVUN_BENCH_STREAMS_MB (as bench_streams).
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
DIR=${TAVUN_BENCH_STREAMS_DIR:-/tmp/tavun_bench_streams}
MB=${TAVUN_BENCH_STREAMS_MB:-1024}
export TAVUN_BENCH_STREAMS_DIR=$DIR TAVUN_BENCH_STREAMS_MB=$MB
OURS=$(bench_output bench_streams --benchmark_format=csv)

# One workload in php-cli: $1 the PHP body ($f is the file, $n the bytes),
# $2 the file name stem, $3 the bytes, $4 how many processes at once; wall ms.
php_ms() {
  local body=$1 stem=$2 bytes=$3 procs=$4 i
  for ((i = 0; i < procs; i++)); do
    php -n -d memory_limit=-1 -r '$f = "'"$DIR/$stem$i"'"; $n = '"$bytes"'; if (str_starts_with("'"$stem"'", "php_read")) { $h = fopen($f, "w"); $s = str_repeat("x", 1 << 20); for ($k = 0; $k < $n; $k += 1 << 20) fwrite($h, $s); fclose($h); }' &
  done
  wait
  local t0=$(date +%s%N)
  for ((i = 0; i < procs; i++)); do
    php -n -d memory_limit=-1 -r '$f = "'"$DIR/$stem$i"'"; $n = '"$bytes"'; '"$body" &
  done
  wait
  echo $(( ($(date +%s%N) - t0) / 1000000 ))
}
W8K='$h = fopen($f, "w"); $s = str_repeat("x", 8192); for ($k = 0; $k < $n; $k += 8192) fwrite($h, $s); fclose($h);'
W1M='$h = fopen($f, "w"); $s = str_repeat("x", 1 << 20); for ($k = 0; $k < $n; $k += 1 << 20) fwrite($h, $s); fclose($h);'
R8K='$h = fopen($f, "r"); $g = 0; while (($s = fread($h, 8192)) !== "" && $s !== false) $g += strlen($s); fclose($h); if ($g != $n) exit(1);'
R1M='$h = fopen($f, "r"); $g = 0; while (($s = fread($h, 1 << 20)) !== "" && $s !== false) $g += strlen($s); fclose($h); if ($g != $n) exit(1);'
GETS='$h = fopen($f, "r"); $c = 0; while (fgets($h) !== false) $c++; fclose($h);'
CSV='$h = fopen($f, "r"); $c = 0; while (fgetcsv($h) !== false) $c++; fclose($h); if ($c != 1000000) exit(1);'
B=$((MB << 20)); B8=$((B / 8))
declare -A PHP
PHP[BM_Fwrite1GB_8K]=$(php_ms "$W8K" php_write $B 1)
PHP[BM_Fwrite1GB_1M]=$(php_ms "$W1M" php_write $B 1)
PHP[BM_Fread1GB_8K]=$(php_ms "$R8K" php_read $B 1)
PHP[BM_Fread1GB_1M]=$(php_ms "$R1M" php_read $B 1)
PHP[BM_Fgets100MB]=$(php_ms "$GETS" lines 0 1)
PHP[BM_Fgetcsv1e6]=$(php_ms "$CSV" rows 0 1)
PHP[BM_Fwrite1GB_8K_8T]=$(php_ms "$W8K" php_write $B8 8)
PHP[BM_Fwrite1GB_1M_8T]=$(php_ms "$W1M" php_write $B8 8)
PHP[BM_Fread1GB_8K_8T]=$(php_ms "$R8K" php_read $B8 8)
PHP[BM_Fread1GB_1M_8T]=$(php_ms "$R1M" php_read $B8 8)
PHP[BM_Fgets100MB_8T]=$(php_ms "$GETS" lines 0 8)
PHP[BM_Fgetcsv1e6_8T]=$(php_ms "$CSV" rows 0 8)
rm -f "$DIR"/php_write* "$DIR"/php_read*
args=()
for k in "${!PHP[@]}"; do args+=("$k=${PHP[$k]}"); done
python3 -c '
import sys, csv, io
php = dict(a.split("=", 1) for a in sys.argv[2:])
rows = [r for r in csv.reader(io.StringIO(sys.argv[1])) if r]
head = rows[0]
name, real, unit = head.index("name"), head.index("real_time"), head.index("time_unit")
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
print("%-24s %12s %12s %9s" % ("benchmark", "ours ms", "php ms", "php/ours"))
for r in rows[1:]:
    if not r[name].startswith("BM_"):
        continue
    key = r[name].split("/")[0]
    ours = float(r[real]) * scale[r[unit]]
    # With threads the report divides the wall time by the threads too.
    threads = [int(x.split(":")[1]) for x in r[name].split("/") if x.startswith("threads:")]
    if threads:
        ours *= threads[0]
    p = float(php[key]) if key in php else None
    print("%-24s %12.0f %12s %9s" % (key, ours, "%.0f" % p if p else "-", "%.2f" % (p / ours) if p else "-"))
' "$OURS" "${args[@]}"
