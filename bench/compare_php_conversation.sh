#!/usr/bin/env bash
# Runs the conversation refresh's change keys in php-cli over the same
# conversation records as bench_conversation (10, 100 and 1000 messages):
# json_encode and SHA-256 of the messages, the progress key's JSON and the
# action key's hash, per reply. php-cli has no widgets, so its figure is the
# keys alone; ours includes the run header, the send control and the
# progress box, and for a changed reply the transcript drawn and painted.
# Usage: bench/compare_php_conversation.sh <build-dir>
set -euo pipefail
BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
php_ms() {  # $1: messages, $2: repetitions
  php -d memory_limit=-1 -r '$n='"$1"'; $m = [];
    for ($i = 0; $i < $n; $i++) { $u = $i % 2 == 0;
      $x = ["id" => "m$i", "role" => $u ? "user" : "assistant", "content" => ["text" => "第 $i 条：按月份统计支出并导出表格"]];
      if ($u) { $x["client_message_id"] = "0123456789abcdef0123456789abcd" . (10 + $i % 90); } $m[] = $x; }
    $c = ["id" => "c1", "title" => "记账本", "app_id" => "a1", "messages" => $m,
      "latest_run" => ["id" => "r1", "state" => "running", "progress" => ["current" => "coding"], "wallet" => ["available_minor" => 1000000]],
      "latest_design" => null];
    $reps='"$2"'; $t = hrtime(true);
    for ($r = 0; $r < $reps; $r++) {
      $run = $c["latest_run"] ?? null; $state = $run["state"] ?? "draft";
      $h = hash("sha256", json_encode($c["messages"] ?? null));
      $p = json_encode([$state, $run["id"] ?? "", $run["progress"]["current"] ?? ""]);
      $a = hash("sha256", json_encode([$state, $run["id"] ?? "", $run["last_error_code"] ?? "", $run["wallet"] ?? null, $c["latest_design"] ?? null]));
    }
    echo (hrtime(true) - $t) / ($reps * 1e3), "\n";'
}
# Ours first (wall and CPU time per reply), then php-cli's keys per size.
out=$(bench_output bench_conversation --benchmark_format=console)
echo "$out" | grep '^BM_'
for n in 10 100 1000; do
  printf 'php-cli keys only, %4d messages: %10.1f us/reply\n' "$n" "$(php_ms "$n" $((200000 / n)))"
done
