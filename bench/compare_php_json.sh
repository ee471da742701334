#!/usr/bin/env bash
# Times json_encode, json_decode, serialize and unserialize of the 10 MB
# document of bench_json in php-cli and prints ms per document beside ours,
# with the ratio. Usage: bench/compare_php_json.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
SETUP='$doc = []; for ($i = 0; $i < 43000; $i++) { $doc[] = ["id" => $i, "name" => "user-$i", "email" => "user$i@example.com",
  "score" => $i * 0.25 + 0.1, "active" => $i % 2 == 0, "tags" => ["alpha", "beta", "g" . ($i % 10)],
  "bio" => "Lorem ipsum dolor sit amet, consectetur \u{e9}\u{4e2d} / \"quoted\" line\n",
  "nested" => ["a" => $i % 7, "b" => [1, 2, 3]]]; }
  $json = json_encode($doc); $ser = serialize($doc);'
php_ms() {  # $1: PHP body run once per repetition, $2: repetitions
  php -d memory_limit=-1 -d serialize_precision=-1 -r "$SETUP"' $reps='"$2"'; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$1"' } echo (hrtime(true)-$t)/($reps*1e6), "\n";'
}
php -d memory_limit=-1 -r "$SETUP"' fprintf(STDERR, "document: %d bytes of JSON, %d bytes serialized\n", strlen($json), strlen($ser));'
declare -A PHP
PHP[BM_JsonEncode10MB]=$(php_ms '$x = json_encode($doc);' 6)
PHP[BM_JsonDecode10MB]=$(php_ms '$x = json_decode($json, true);' 4)
PHP[BM_Serialize10MB]=$(php_ms '$x = serialize($doc);' 6)
PHP[BM_Unserialize10MB]=$(php_ms '$x = unserialize($ser);' 4)
compare_table bench_json 34 ms/doc 1e3
