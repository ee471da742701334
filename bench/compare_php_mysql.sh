#!/usr/bin/env bash
# PDO over MySQL, ours beside php-cli's pdo_mysql (mysqlnd) against one
# MariaDB started here on a free port in a temporary directory: point
# selects by primary key and single-row autocommit inserts through prepared
# statements, emulated and native. Both clients are pinned to the same
# processor, the server to the others. Prints rows per second.
# Usage: bash bench/compare_php_mysql.sh [BUILD_DIR, default build-release]
set -euo pipefail
BUILD=${1:-build-release}
dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=$(id -un)
cleanup() { [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null; sleep 1; rm -rf "$dir"; }
trap cleanup EXIT
cat > "$dir/init.sql" <<SQL
CREATE DATABASE IF NOT EXISTS shop;
CREATE USER IF NOT EXISTS 'app'@'%' IDENTIFIED BY 'secret';
GRANT ALL ON *.* TO 'app'@'%';
SQL
mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" --skip-test-db >/dev/null 2>&1
last=$(( $(nproc) - 1 ))
pin=(); server_pin=()
if command -v taskset >/dev/null && (( last > 0 )); then
  pin=(taskset -c "$last"); server_pin=(taskset -c "0-$(( last - 1 ))")
fi
"${server_pin[@]}" mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/sock" --port="$port" \
  --bind-address=127.0.0.1 --user="$user" --pid-file="$dir/pid" --init-file="$dir/init.sql" \
  --skip-name-resolve --log-error="$dir/error.log" >/dev/null 2>&1 &
for _ in $(seq 300); do [ -S "$dir/sock" ] && [ -f "$dir/pid" ] && break; sleep 0.1; done
sleep 1
export TAVUN_BENCH_MYSQL_DSN="mysql:host=127.0.0.1;port=$port;dbname=shop"
echo "ours:"
"${pin[@]}" "$BUILD/bench/bench_mysql" --benchmark_min_time=1 2>/dev/null | grep -E "^BM_" |
  sed -E 's/^(BM_[A-Za-z]+\/emulated:[01]).* items_per_second=([0-9.]+[kMG]?)\/s.*/  \1 rows\/s: \2/'
cat > "$dir/bench.php" <<'PHP'
<?php
foreach ([1, 0] as $emulated) {
    $db = new PDO($argv[1], 'app', 'secret', [PDO::ATTR_EMULATE_PREPARES => (bool)$emulated]);
    $db->exec('DROP TABLE IF EXISTS bench');
    $db->exec('CREATE TABLE bench (id INT PRIMARY KEY, name VARCHAR(40), score DOUBLE)');
    $ins = $db->prepare('INSERT INTO bench (id, name, score) VALUES (?, ?, ?)');
    $db->beginTransaction();
    for ($i = 0; $i < 10000; $i++) $ins->execute([$i, "name$i", $i * 0.5]);
    $db->commit();
    $sel = $db->prepare('SELECT name, score FROM bench WHERE id = ?');
    $n = 0; $start = hrtime(true);
    do {
        for ($k = 0; $k < 1000; $k++, $n++) {
            $sel->execute([$n % 10000]);
            if (!is_array($sel->fetch(PDO::FETCH_ASSOC))) exit(1);
        }
    } while (hrtime(true) - $start < 1e9);
    printf("  BM_MysqlPointSelect/emulated:%d rows/s: %.0f\n", $emulated, $n / ((hrtime(true) - $start) / 1e9));
}
foreach ([1, 0] as $emulated) {
    $db = new PDO($argv[1], 'app', 'secret', [PDO::ATTR_EMULATE_PREPARES => (bool)$emulated]);
    $db->exec('DROP TABLE IF EXISTS bench_ins');
    $db->exec('CREATE TABLE bench_ins (id INT PRIMARY KEY, name VARCHAR(40), score DOUBLE)');
    $ins = $db->prepare('INSERT INTO bench_ins (id, name, score) VALUES (?, ?, ?)');
    $n = 0; $start = hrtime(true);
    do {
        for ($k = 0; $k < 100; $k++, $n++) $ins->execute([$n, "O'Reilly $n", $n * 0.5]);
    } while (hrtime(true) - $start < 1e9);
    printf("  BM_MysqlInsert/emulated:%d rows/s: %.0f\n", $emulated, $n / ((hrtime(true) - $start) / 1e9));
}
PHP
echo "php-cli:"
"${pin[@]}" php "$dir/bench.php" "$TAVUN_BENCH_MYSQL_DSN"
