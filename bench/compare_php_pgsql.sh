#!/usr/bin/env bash
# PDO over PostgreSQL, ours beside php-cli's pdo_pgsql (libpq) on the same
# server: a PostgreSQL 15 started here with initdb in a temporary folder on a
# free loopback port (as "nobody" when run as root), reached over TCP without
# TLS with a SCRAM login; point selects by primary key through a prepared
# statement, and inserts through a prepared statement, 1000 per transaction.
# Both sides are pinned to the same processor, one run each. Prints rows per
# second.
# Usage: bash bench/compare_php_pgsql.sh [BUILD_DIR, default build-release]
set -euo pipefail
BUILD=${1:-build-release}
BIN=/usr/lib/postgresql/15/bin
dir=$(mktemp -d)
as=()
if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; as=(runuser -u nobody --); fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
stop() {
  "${as[@]}" "$BIN/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap stop EXIT
"${as[@]}" "$BIN/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-locale --no-sync >/dev/null
printf 'local all all trust\nhost all all all scram-sha-256\n' > "$dir/data/pg_hba.conf"
"${as[@]}" "$BIN/pg_ctl" -D "$dir/data" -w -l "$dir/server.log" \
  -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
psql -X -q -h "$dir" -p "$port" -U postgres -d postgres \
  -c "CREATE USER bench PASSWORD 'bench-pass' SUPERUSER" >/dev/null
export TAVUN_BENCH_PG_DSN="pgsql:host=127.0.0.1;port=$port;dbname=postgres;sslmode=disable;user=bench;password=bench-pass"
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(( $(nproc) - 1 ))"); fi
echo "ours:"
"${pin[@]}" "$BUILD/bench/bench_pgsql" --benchmark_min_time=1 2>/dev/null | grep -E "^BM_" |
  sed -E 's/^(BM_[A-Za-z]+).* items_per_second=([0-9.]+[kMG]?)\/s.*/  \1 rows\/s: \2/'
cat > "$dir/bench.php" <<'PHP'
<?php
$db = new PDO(getenv('TAVUN_BENCH_PG_DSN'));
$db->exec('DROP TABLE IF EXISTS bench; CREATE TABLE bench(id int PRIMARY KEY, name text, score float8)');
$db->exec("INSERT INTO bench SELECT i, 'name' || i, i * 0.5 FROM generate_series(0, 9999) AS i");
$sel = $db->prepare('SELECT name, score FROM bench WHERE id = ?');
$n = 0; $start = hrtime(true);
do {
    for ($k = 0; $k < 1000; $k++, $n++) {
        $sel->execute([$n % 10000]);
        if (!is_array($sel->fetch(PDO::FETCH_ASSOC))) exit(1);
    }
} while (hrtime(true) - $start < 1e9);
printf("  BM_PgPointSelect rows/s: %.0f\n", $n / ((hrtime(true) - $start) / 1e9));
$ins = $db->prepare('INSERT INTO bench(id, name, score) VALUES (?, ?, ?)');
$next = 10000; $start = hrtime(true);
do {
    $db->beginTransaction();
    for ($k = 0; $k < 1000; $k++, $next++) $ins->execute([$next, "name$k", $k * 0.5]);
    $db->commit();
} while (hrtime(true) - $start < 1e9);
printf("  BM_PgInsertTransaction rows/s: %.0f\n", ($next - 10000) / ((hrtime(true) - $start) / 1e9));
PHP
echo "php-cli:"
"${pin[@]}" php "$dir/bench.php"
