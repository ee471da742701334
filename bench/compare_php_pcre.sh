#!/usr/bin/env bash
# Times the same preg calls as bench_pcre in php-cli (whose preg uses the
# PCRE2 JIT) and prints ms per call beside ours, with the ratio.
# Usage: bench/compare_php_pcre.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
SETUP='
$w=["lorem ","ipsum ","dolor ","sit ","amet ","consectetur ","adipiscing ","elit "];
$big=""; for($i=0; strlen($big) < (10<<20)-8; $i++) $big.=$w[$i%8]; $big.="needle!";
$log=""; for($i=0; strlen($log) < (1<<20); $i++) $log.="2026-12-27 10:".(10+$i%50).":00 [INFO] request $i served in ".($i%97)."ms\n";
$prose=""; while(strlen($prose) < (1<<20)) $prose.="The quick brown fox jumps over the lazy dog, 42 times. ";
$path=str_repeat("a", 28);'
php_ms() {  # $1: one call; prints ms per call
  php -d pcre.backtrack_limit=1000000 -r "$SETUP"' $reps=20; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$1"'; } echo (hrtime(true)-$t)/($reps*1e6), "\n";'
}
declare -A PHP
PHP[BM_PcreLiteral10MB]=$(php_ms 'preg_match("/needle/", $big)')
PHP[BM_PcreClassQuantifier]=$(php_ms 'preg_match_all("/[a-z]+,\\s\\d+/", $prose)')
PHP[BM_PcreAlternation10]=$(php_ms 'preg_match_all("/apple|banana|cherry|grape|lemon|mango|peach|pear|plum|lazy/", $prose)')
PHP[BM_PcreLogLine]=$(php_ms 'preg_match_all("/^(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):\\d\\d \\[(\\w+)\\] (.*)$/m", $log)')
PHP[BM_PcreReplaceBackrefs]=$(php_ms 'preg_replace("/(\\w+) (fox|dog)/", "\$2 \$1", $prose)')
PHP[BM_PcreSplitClass]=$(php_ms 'preg_split("/[\\s,.]+/", $prose)')
PHP[BM_PcrePathological]=$(php_ms 'preg_match("/(a+)+b/", $path)')
compare_table bench_pcre 28 ms/call 1e3 3
