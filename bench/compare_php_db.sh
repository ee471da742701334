#!/usr/bin/env bash
# PDO over SQLite, ours beside php-cli's pdo_sqlite on the same database
# file, one pinned run each (both on the same processor): 10^4 inserts in one
# transaction through a prepared statement, and point selects by primary key
# through a prepared statement. Prints rows per second.
# Usage: bash bench/compare_php_db.sh [BUILD_DIR, default build-release]
set -euo pipefail
BUILD=${1:-build-release}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export TAVUN_BENCH_DB="$dir/bench.sqlite"
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(( $(nproc) - 1 ))"); fi
echo "ours:"
"${pin[@]}" "$BUILD/bench/bench_db" --benchmark_min_time=1 2>/dev/null | grep -E "^BM_" |
  sed -E 's/^(BM_[A-Za-z]+).* items_per_second=([0-9.]+[kMG]?)\/s.*/  \1 rows\/s: \2/'
cat > "$dir/bench.php" <<'PHP'
<?php
$db = new PDO('sqlite:' . $argv[1]);
$db->exec('DROP TABLE IF EXISTS bench; CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)');
$ins = $db->prepare('INSERT INTO bench(id, name, score) VALUES (?, ?, ?)');
$rounds = 0; $start = hrtime(true);
do {
    $db->beginTransaction();
    for ($i = 0; $i < 10000; $i++) $ins->execute([$rounds * 10000 + $i, "name$i", $i * 0.5]);
    $db->commit();
    $rounds++;
} while (hrtime(true) - $start < 1e9);
printf("  BM_PdoInsertTransaction rows/s: %.0f\n", $rounds * 10000 / ((hrtime(true) - $start) / 1e9));
$sel = $db->prepare('SELECT name, score FROM bench WHERE id = ?');
$n = 0; $start = hrtime(true);
do {
    for ($k = 0; $k < 10000; $k++, $n++) {
        $sel->execute([$n % 10000]);
        if (!is_array($sel->fetch(PDO::FETCH_ASSOC))) exit(1);
    }
} while (hrtime(true) - $start < 1e9);
printf("  BM_PdoPointSelect rows/s: %.0f\n", $n / ((hrtime(true) - $start) / 1e9));
PHP
echo "php-cli:"
"${pin[@]}" php "$dir/bench.php" "$TAVUN_BENCH_DB"
