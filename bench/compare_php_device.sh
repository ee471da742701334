#!/usr/bin/env bash
# Times php-cli's json_encode and json_decode of the device document of
# bench_device (20 000 records) and prints microseconds per document beside the device
# JSON codec's, with the ratio; the event latency rows have no php figure.
# Usage: bench/compare_php_device.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
SETUP='$doc = []; for ($i = 0; $i < 20000; $i++) { $doc[] = ["id" => $i, "name" => "sensor-$i",
  "value" => $i * 0.25 + 0.1, "ok" => $i % 2 == 0, "tags" => ["alpha", "beta"], "text" => "caf\u{e9} \"quoted\"\n"]; }
  $json = json_encode($doc);'
php_ms() {  # $1: PHP body run once per repetition, $2: repetitions
  php -d memory_limit=-1 -d serialize_precision=-1 -r "$SETUP"' $reps='"$2"'; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$1"' } echo (hrtime(true)-$t)/($reps*1e3), "\n";'
}
declare -A PHP
PHP[BM_DeviceJsonEncode]=$(php_ms '$x = json_encode($doc);' 20)
PHP[BM_DeviceJsonDecode]=$(php_ms '$x = json_decode($json, true);' 20)
compare_table bench_device 32 us/op 1e6 1
