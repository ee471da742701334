#!/usr/bin/env bash
# Runs the library page's per-keystroke filter (trim and lower-case the
# query, match every name, build each matching tile's texts and action
# list, the count line) in php-cli over the same 500 records and query
# cycle as bench_library, and prints ms per keystroke beside ours. php-cli
# has no widgets, so its figure is the filter and the tile data alone; ours
# includes the tiles and the painted frame.
# Usage: bench/compare_php_library.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
SETUP='$states = ["ready" => "可使用", "creating" => "创作中", "failed" => "失败", "draft" => "草稿"]; $apps = [];
  $codes = ["ready", "creating", "failed", "draft"];
  for ($i = 0; $i < 500; $i++) { $a = ["id" => $i + 1, "name" => "客户管理 Tool $i", "state" => $codes[$i % 4],
    "current_version" => "1." . ($i % 9)]; if ($i % 5 == 0) { $a["source_app_id"] = 7; } $apps[] = $a; }
  $queries = ["", "t", "to", "too", "tool", "tool 4", "tool 49", "tool 4", "tool", "客户"];
  $render = function (array $apps, string $query) use ($states): array {
    $needle = mb_strtolower(trim($query)); $tiles = [];
    foreach ($apps as $app) {
      if ($needle !== "" && !str_contains(mb_strtolower((string) $app["name"]), $needle)) { continue; }
      $items = [];
      if (empty($app["source_app_id"])) {
        $items[] = ["label" => "继续创作", "id" => "resume-" . $app["id"], "onClick" => fn() => null];
        $items[] = ["label" => "重命名", "id" => "rename-" . $app["id"], "onClick" => fn() => null];
      }
      $items[] = ["label" => "移入回收站", "id" => "delete-" . $app["id"], "onClick" => fn() => null];
      $version = !empty($app["current_version"]) ? "v" . $app["current_version"] : "";
      $state = $states[$app["state"]] ?? (string) $app["state"];
      $meta = trim($state === "可使用" && $version !== "" ? $version : $version . "  " . $state);
      $tiles[] = ["id" => "open-" . $app["id"], "label" => "打开" . $app["name"], "title" => $app["name"],
        "meta" => $meta, "items" => $items];
    }
    return [($needle === "" ? "全部应用" : "搜索结果") . " · " . count($tiles), $tiles];
  };'
php_ms() {  # $1: PHP body run once per repetition, $2: repetitions
  php -d memory_limit=-1 -r "$SETUP"' $reps='"$2"'; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$1"' } echo (hrtime(true)-$t)/($reps*1e6), "\n";'
}
declare -A PHP
PHP[BM_LibraryKeystroke]=$(php_ms '$x = $render($apps, $queries[$r % 10]);' 2000)
PHP[BM_LibraryAllTiles]=$(php_ms '$x = $render($apps, "");' 1000)
compare_table bench_library 22 ms/key 1e3
