#!/usr/bin/env bash
# Times the byte-string operations of bench_strings in php-cli (same inputs)
# and prints each beside ours with the ratio; then coreutils base64 on the
# same 10 MB. Usage: bench/compare_php_strings.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
SETUP='$w = ["lorem ", "ipsum ", "dolor ", "sit ", "amet ", "consectetur ", "adipiscing ", "elit "];
  $h = ""; for ($i = 0; strlen($h) < (1 << 20) - 8; $i++) $h .= $w[$i % 8]; $h .= "needle!";
  $t = ""; while (strlen($t) < (1 << 20)) $t .= "The quick brown fox jumps over the lazy dog. ";
  $parts = []; for ($i = 0; $i < 1000000; $i++) $parts[] = (string)$i; $line = implode(",", $parts);
  $pairs = ["quick" => "slow", "fox" => "cat", "lazy" => "eager", "The" => "A"];
  $x = 12345; $bin = ""; $chunk = ""; for ($i = 0; $i < 4096; $i++) { $x = ($x * 1103515245 + 12345) & 0xFFFFFFFF; $chunk .= chr($x >> 24); }
  $bin = str_repeat($chunk, 2560); $b64 = base64_encode($bin);'
php_us() {  # $1: PHP expression timed, $2: repetitions; microseconds per repetition
  php -n -d memory_limit=-1 -r "$SETUP"' $__reps='"$2"'; $__t0=hrtime(true); for($__r=0;$__r<$__reps;$__r++){ $y = '"$1"'; } echo (hrtime(true)-$__t0)/($__reps*1e3), "\n";'
}
declare -A PHP
PHP[BM_Strpos1MB]=$(php_us 'strpos($h, "needle!")' 2000)
PHP[BM_StrContains1MB]=$(php_us 'str_contains($h, "needle!")' 2000)
PHP[BM_StrReplace1MB]=$(php_us 'str_replace("fox", "cat", $t)' 200)
PHP[BM_Strtr1MB]=$(php_us 'strtr($t, $pairs)' 100)
PHP[BM_Explode1M]=$(php_us 'explode(",", $line)' 20)
PHP[BM_Implode1M]=$(php_us 'implode(",", $parts)' 20)
PHP[BM_Base64Encode10MB]=$(php_us 'base64_encode($bin)' 20)
PHP[BM_Base64Decode10MB]=$(php_us 'base64_decode($b64)' 20)
compare_table bench_strings 24 us/op 1e6 1
# coreutils base64 over the same 10 MB (a file in tmpfs when there is one).
tmp=$(mktemp); trap 'rm -f "$tmp" "$tmp.b64"' EXIT
php -n -d memory_limit=-1 -r "$SETUP"' file_put_contents("'"$tmp"'", $bin); file_put_contents("'"$tmp"'.b64", $b64);'
cu_ms() {  # $1: base64 arguments, $2: input; ms per run (best of 5)
  python3 - "$1" "$2" <<'PY'
import subprocess, sys, time
best = min((lambda t0: (subprocess.run(["base64"] + sys.argv[1].split() + [sys.argv[2]], stdout=subprocess.DEVNULL, check=True), time.perf_counter() - t0)[1])(time.perf_counter()) for _ in range(5))
print("%.1f" % (best * 1e3))
PY
}
echo "coreutils base64 -w0 encode 10 MB: $(cu_ms -w0 "$tmp") ms; base64 -d: $(cu_ms -d "$tmp.b64") ms (process start included)"
