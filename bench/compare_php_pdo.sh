#!/usr/bin/env bash
# PDO beside php-cli 8.2 on every driver, one table: point selects by primary
# key, single-row inserts, inserts in a transaction and row-by-row fetch of a
# 10^4-row result (on SQLite also fetchAll of it), emulated and native
# prepares where the driver has both, against one MariaDB and one PostgreSQL started here and one SQLite file;
# then row-by-row fetch of 2x10^5 generated rows (on SQLite made by a
# recursive query as the statement steps) as a program runs it (ours:
# bench_suite's pdo_fetch on a collector heap, which frees the rows as they
# go; the benchmark programs above bind none and never free a fetched row),
# the best of five beside php-cli's same loop; the fetch rows of the table
# scenarios again as a program runs them (rows ending "/program": bench_suite's
# pdo_table_fetch and pdo_table_fetch_all, the best of five, beside php-cli's
# figure of the same scenario); then the peak resident memory of a process that fetches 10^6 rows of one
# buffered result row by row (ours: bench_suite's pdo_fetch, a program bound
# to a collector heap). Both clients run pinned to the same processor,
# the servers to the others; ratios are php's time over ours (above 1 means
# we are faster). The rate figures are taken in ROUNDS rounds (default 5),
# both sides of each driver back to back in every round; the table gives
# each side's median and the median and range of the rounds' own ratios.
# INSTRUCTIONS=1 adds a table of instructions a fetched row, ours and
# php-cli's, counted by callgrind in the client process (see below).
# Usage: [ROUNDS=n] [INSTRUCTIONS=1] bash bench/compare_php_pdo.sh [BUILD_DIR, default build-release]
set -euo pipefail
BUILD=${1:-build-release}
declare -A PHP=()
source "$(dirname "$0")/compare_lib.sh"
dir=$(mktemp -d)
last=$(( $(nproc) - 1 ))
PIN=(); SERVER_PIN=(); PG_AS=()
if command -v taskset >/dev/null && (( last > 0 )); then
  PIN=(taskset -c "$last"); SERVER_PIN=(taskset -c "0-$(( last - 1 ))")
fi
trap 'stop_servers "$dir"; rm -rf "$dir"' EXIT
[ -d "$dir" ] && chmod 755 "$dir"
start_mariadb "$dir"
start_postgres "$dir"
export TAVUN_BENCH_MYSQL_DSN=$MYSQL_DSN TAVUN_BENCH_PG_DSN=$PG_DSN TAVUN_BENCH_DB=$dir/bench.sqlite

cat > "$dir/bench.php" <<'PHP'
<?php
// The scenarios of bench_mysql, bench_pgsql and bench_db, by the same names.
[$_, $driver, $dsn] = $argv;
function rate(string $name, callable $step, int $per = 1): void {
    $n = 0; $start = hrtime(true);
    do { $step($n); $n += $per; } while (hrtime(true) - $start < 1e9);
    printf("%s %.1f\n", $name, $n / ((hrtime(true) - $start) / 1e9));
}
function open(string $driver, string $dsn, bool $emulated): PDO {
    if ($driver === 'mysql') return new PDO($dsn, 'app', 'secret', [PDO::ATTR_EMULATE_PREPARES => $emulated]);
    if ($driver === 'pgsql') return new PDO($dsn, null, null, [PDO::ATTR_EMULATE_PREPARES => $emulated]);
    return new PDO($dsn);
}
function fill(PDO $db, string $driver): void {
    $db->exec('DROP TABLE IF EXISTS bench');
    $db->exec($driver === 'mysql' ? 'CREATE TABLE bench (id INT PRIMARY KEY, name VARCHAR(40), score DOUBLE)'
        : ($driver === 'pgsql' ? 'CREATE TABLE bench(id int PRIMARY KEY, name text, score float8)'
            : 'CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)'));
    $ins = $db->prepare('INSERT INTO bench (id, name, score) VALUES (?, ?, ?)');
    $db->beginTransaction();
    for ($i = 0; $i < 10000; $i++) $ins->execute([$i, "name$i", $i * 0.5]);
    $db->commit();
}
$prefix = ['mysql' => 'BM_Mysql', 'pgsql' => 'BM_Pg', 'sqlite' => 'BM_Pdo'][$driver];
if (($argv[3] ?? '') === 'program') {
    // bench_suite's pdo_fetch: one buffered query of n generated rows read
    // row by row, rows per second of the query and the loop together.
    $n = 200000;
    $db = open($driver, $dsn, true);
    $sql = $driver === 'mysql' ? "SELECT seq, CONCAT('name', seq), seq * 0.5 FROM seq_0_to_" . ($n - 1)
        : ($driver === 'sqlite' ? "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " . ($n - 1) . ") SELECT i, 'name' || i, i * 0.5 FROM n"
            : "SELECT i, 'name' || i, i * 0.5 FROM generate_series(0, " . ($n - 1) . ") AS i");
    $best = 0;
    for ($round = 0; $round < 5; $round++) {
        $start = hrtime(true);
        $st = $db->query($sql);
        $k = 0;
        while ($st->fetch(PDO::FETCH_ASSOC)) $k++;
        if ($k !== $n) exit(1);
        $best = max($best, $n / ((hrtime(true) - $start) / 1e9));
        $st = null;
    }
    printf("{$prefix}ProgramFetch %.1f\n", $best);
    exit(0);
}
if (($argv[3] ?? '') === 'count') {
    // A fixed amount of the fetch work, for instruction counts: the table
    // scenario's select executed and read $argv[5] times ($argv[4]:
    // "fetch", "fetchAll", or "program" for one query of $argv[5] generated
    // rows), emulated prepares as $argv[6] says.
    [, , , , $what, $times, $emulated] = $argv + [6 => '1'];
    $db = open($driver, $dsn, $emulated === '1');
    if ($what === 'program') {
        $last = (int)$times - 1;
        $st = $db->query($driver === 'mysql' ? "SELECT seq, CONCAT('name', seq), seq * 0.5 FROM seq_0_to_$last"
            : ($driver === 'sqlite' ? "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $last) SELECT i, 'name' || i, i * 0.5 FROM n"
                : "SELECT i, 'name' || i, i * 0.5 FROM generate_series(0, $last) AS i"));
        $k = 0;
        while ($st->fetch(PDO::FETCH_ASSOC)) $k++;
        exit($k === (int)$times ? 0 : 1);
    }
    fill($db, $driver);
    $all = $db->prepare('SELECT id, name, score FROM bench WHERE id >= ?');
    for ($r = 0; $r < (int)$times; $r++) {
        $all->execute([0]);
        if ($what === 'fetchAll') {
            if (count($all->fetchAll(PDO::FETCH_ASSOC)) !== 10000) exit(1);
        } else {
            $n = 0;
            while (is_array($all->fetch(PDO::FETCH_ASSOC))) $n++;
            if ($n !== 10000) exit(1);
        }
    }
    exit(0);
}
if (($argv[3] ?? '') === 'million') {
    $db = open($driver, $dsn, true);
    $big = $driver === 'mysql' ? 'CREATE TABLE bench_big (id INT PRIMARY KEY, name VARCHAR(40), score DOUBLE)'
        : 'CREATE TABLE bench_big(id int PRIMARY KEY, name text, score float8)';
    $db->exec('DROP TABLE IF EXISTS bench_big');
    $db->exec($big);
    $db->exec($driver === 'mysql' ? "INSERT INTO bench_big SELECT seq, CONCAT('name', seq), seq * 0.5 FROM seq_0_to_999999"
        : "INSERT INTO bench_big SELECT i, 'name' || i, i * 0.5 FROM generate_series(0, 999999) AS i");
    $st = $db->query('SELECT id, name, score FROM bench_big');
    $n = 0;
    while ($st->fetch(PDO::FETCH_ASSOC)) $n++;
    if ($n !== 1000000) exit(1);
    exit(0);
}
foreach ($driver === 'sqlite' ? [null] : [1, 0] as $emulated) {
    $suffix = $emulated === null ? '' : "/emulated:$emulated";
    $db = open($driver, $dsn, (bool)$emulated);
    fill($db, $driver);
    $sel = $db->prepare('SELECT name, score FROM bench WHERE id = ?');
    rate("{$prefix}PointSelect$suffix", function ($n) use ($sel) {
        $sel->execute([$n % 10000]);
        if (!is_array($sel->fetch(PDO::FETCH_ASSOC))) exit(1);
    });
    $db->exec('DROP TABLE IF EXISTS bench_ins');
    $db->exec($driver === 'sqlite' ? 'CREATE TABLE bench_ins(id INTEGER PRIMARY KEY, name TEXT, score REAL)'
        : 'CREATE TABLE bench_ins (id INT PRIMARY KEY, name VARCHAR(40), score ' . ($driver === 'pgsql' ? 'float8' : 'DOUBLE') . ')');
    if ($driver === 'sqlite') $db->exec('PRAGMA synchronous = OFF');
    $ins = $db->prepare('INSERT INTO bench_ins (id, name, score) VALUES (?, ?, ?)');
    rate("{$prefix}Insert$suffix", function ($n) use ($ins) { $ins->execute([$n, "O'Reilly $n", $n * 0.5]); });
    $all = $db->prepare('SELECT id, name, score FROM bench WHERE id >= ?');
    rate("{$prefix}Fetch$suffix", function () use ($all) {
        $all->execute([0]);
        $n = 0;
        while (is_array($all->fetch(PDO::FETCH_ASSOC))) $n++;
        if ($n !== 10000) exit(1);
    }, 10000);
    if ($driver === 'sqlite')
        rate("{$prefix}FetchAll$suffix", function () use ($all) {
            $all->execute([0]);
            if (count($all->fetchAll(PDO::FETCH_ASSOC)) !== 10000) exit(1);
        }, 10000);
    // SQLite: the next connection writes to the same file.
    $sel = $ins = $all = $db = null;
}
if ($driver !== 'mysql') {
    $db = open($driver, $dsn, false);
    fill($db, $driver);
    $ins = $db->prepare('INSERT INTO bench (id, name, score) VALUES (?, ?, ?)');
    $next = 10000;
    $name = $driver === 'pgsql' ? 'BM_PgInsertTransaction' : 'BM_PdoInsertTransaction';
    $batch = $driver === 'pgsql' ? 1000 : 10000;
    rate($name, function () use ($db, $ins, &$next, $batch) {
        $db->beginTransaction();
        for ($k = 0; $k < $batch; $k++, $next++) $ins->execute([$next, "name$k", $k * 0.5]);
        $db->commit();
    }, $batch);
}
PHP

# Ours: rows per second of wall time of each benchmark, by name, as php's
# figures are (the benchmark library's items_per_second is per processor
# second). The benchmark programs bind no collector heap, so they get the
# malloc settings a program's start-up makes (support/malloc_tuning) from
# the environment.
ours() {
  local csv
  BENCH_PREFIX=(env MALLOC_TRIM_THRESHOLD_=$((32 << 20)) MALLOC_MMAP_THRESHOLD_=$((4 << 20)) "${PIN[@]}")
  csv=$(bench_output "$1" --benchmark_min_time=1 --benchmark_filter='-.*MillionRows' --benchmark_format=csv)
  echo "$csv" | python3 -c '
import sys, csv
rows = [r for r in csv.reader(sys.stdin) if r]
head = rows[0]
col = {n: head.index(n) for n in ("real_time", "cpu_time", "items_per_second")}
for r in rows[1:]:
    if r[0].startswith("BM_") and r[col["items_per_second"]]:
        print(r[0], float(r[col["items_per_second"]]) * float(r[col["cpu_time"]]) / float(r[col["real_time"]]))'
}
# Peak resident kilobytes of a command, which must succeed.
peak() {
  /usr/bin/time -o "$dir/peak" -f %M "$@" > /dev/null 2> "$dir/peak.err" ||
    { show_tail "$dir/peak.err"; bench_fail "$* failed"; }
  tail -n 1 "$dir/peak"
}
# The settings that point bench_suite's PDO workloads at DRIVER's server
# (SQLite: a file of its own), exported into the calling shell: call it in a
# subshell.
suite_server() {
  case $1 in
    mysql) export TAVUN_BENCH_SUITE_DSN=$MYSQL_DSN TAVUN_BENCH_SUITE_USER=app TAVUN_BENCH_SUITE_PASSWORD=secret ;;
    pgsql) export TAVUN_BENCH_SUITE_DSN=$PG_DSN ;;
    sqlite) export TAVUN_BENCH_SUITE_DSN=sqlite:$dir/program.sqlite ;;
  esac
}
# bench_suite's WORKLOAD (default pdo_fetch) on DRIVER's server: ns per row
# (N rows); TAVUN_BENCH_SUITE_EMULATE passes through.
suite_fetch() {
  local driver=$1 n=$2 workload=${3:-pdo_fetch} ns
  ns=$(suite_server "$driver"; "${PIN[@]}" "$BUILD/bench/bench_suite" "$workload" "$n" 2> "$dir/suite.err") || ns=
  [[ $ns =~ ^[0-9.]+$ ]] && [ "$ns" != 0 ] ||
    { show_tail "$dir/suite.err"; bench_fail "$BUILD/bench/bench_suite $workload $n on $driver gave no figure"; }
  echo "$ns"
}
# The best of five runs of a suite workload, in rows per second.
suite_best() {
  local best=0 ns round
  for round in 1 2 3 4 5; do
    ns=$(suite_fetch "$@")
    best=$(python3 -c "print(max($best, 1e9 / $ns))")
  done
  echo "$best"
}

printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
# php-cli's lines for one run of bench.php, which must succeed.
php_lines() {
  local out
  out=$("${PIN[@]}" php "$dir/bench.php" "$@") || bench_fail "php-cli failed on bench.php $1${3:+ $3}"
  printf '%s\n' "$out" | sed 's/^/php /'
}
# One driver's figures of one round, ours: its benchmark program, the table
# scenarios' fetch rows as a program runs them (bench_suite's
# pdo_table_fetch and pdo_table_fetch_all: the same table, statement and
# loop, rows on a collector heap; each beside php-cli's figure of the same
# scenario) and row-by-row fetch as a program runs it (bench_suite pdo_fetch,
# rows on a collector heap, beside php-cli's same loop); the suite's rows the
# best of five. (Each figure into a variable first: a failure inside an
# echo's argument would not end the script.)
ours_driver() {
  local driver=$1 best emulated name
  case $driver in
    mysql) ours bench_mysql | sed 's/^/ours /'; name=BM_MysqlProgramFetch ;;
    pgsql) ours bench_pgsql | sed 's/^/ours /'; name=BM_PgProgramFetch ;;
    sqlite) rm -f "$TAVUN_BENCH_DB"; ours bench_db | sed 's/^/ours /'; name=BM_PdoProgramFetch ;;
  esac
  if [ "$driver" = sqlite ]; then
    best=$(suite_best sqlite 200000 pdo_table_fetch)
    echo "ours BM_PdoFetch/program $best"
    best=$(suite_best sqlite 200000 pdo_table_fetch_all)
    echo "ours BM_PdoFetchAll/program $best"
  else
    local prefix=BM_MysqlFetch
    [ "$driver" = pgsql ] && prefix=BM_PgFetch
    for emulated in 1 0; do
      best=$(TAVUN_BENCH_SUITE_EMULATE=$emulated suite_best "$driver" 200000 pdo_table_fetch)
      echo "ours $prefix/emulated:$emulated/program $best"
    done
  fi
  best=$(suite_best "$driver" 200000)
  echo "ours $name $best"
}
# The same of php-cli: bench.php's scenarios, then its program loop.
php_driver() {
  case $1 in
    mysql) php_lines mysql "$MYSQL_DSN"; php_lines mysql "$MYSQL_DSN" program ;;
    pgsql) php_lines pgsql "$PG_DSN"; php_lines pgsql "$PG_DSN" program ;;
    sqlite)
      # Fresh files each round: a table the last round left makes the
      # script's DROP TABLE meet its own pending point select.
      rm -f "$dir/php.sqlite" "$dir/php_program.sqlite"
      php_lines sqlite "sqlite:$dir/php.sqlite"
      php_lines sqlite "sqlite:$dir/php_program.sqlite" program
      ;;
  esac
}
# ROUNDS rounds (default 5): in each, every driver's figures of ours and of
# php-cli one right after the other, ours first in odd rounds and php-cli
# first in even ones, so that both sides of a ratio see the same machine
# (on a shared one its speed moves by up to 2x from minute to minute). Each
# figure into one file first: a step that fails ends the script with its
# own line, never with a table of what came before it.
ROUNDS=${ROUNDS:-5}
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || bench_fail "ROUNDS must be a positive whole number, not '$ROUNDS'"
[ -x "$BUILD/bench/bench_suite" ] || bench_fail "the benchmark executable $BUILD/bench/bench_suite is missing (build it: cmake --build $BUILD --target bench_suite)"
for ((round = 1; round <= ROUNDS; round++)); do
  for driver in mysql pgsql sqlite; do
    if (( round % 2 )); then
      ours_driver "$driver"
      php_driver "$driver"
    else
      php_driver "$driver"
      ours_driver "$driver"
    fi
  done | sed "s/^/$round /"
done > "$dir/figures"
# The peak resident memory of a process fetching 10^6 rows of one buffered
# result row by row, once (ours: bench_suite's pdo_fetch on a collector heap).
{
  kb=$(TAVUN_BENCH_SUITE_DSN=$MYSQL_DSN TAVUN_BENCH_SUITE_USER=app TAVUN_BENCH_SUITE_PASSWORD=secret \
    peak "${PIN[@]}" "$BUILD/bench/bench_suite" pdo_fetch 1000000)
  echo "0 ours_mem mysql $kb"
  kb=$(TAVUN_BENCH_SUITE_DSN=$PG_DSN peak "${PIN[@]}" "$BUILD/bench/bench_suite" pdo_fetch 1000000)
  echo "0 ours_mem pgsql $kb"
  kb=$(peak "${PIN[@]}" php "$dir/bench.php" mysql "$MYSQL_DSN" million)
  echo "0 php_mem mysql $kb"
  kb=$(peak "${PIN[@]}" php "$dir/bench.php" pgsql "$PG_DSN" million)
  echo "0 php_mem pgsql $kb"
} >> "$dir/figures"

# INSTRUCTIONS=1: instructions a fetched row of the client process alone
# (callgrind; the servers are other processes), ours and php-cli's, each the
# difference of two amounts of the same work over the rows between them, so
# start-up and set-up cancel out. A figure the machine's load does not move.
if [ "${INSTRUCTIONS:-0}" = 1 ]; then
  command -v valgrind >/dev/null || bench_fail "valgrind is not installed (INSTRUCTIONS=1 needs it)"
  # Instructions of one command under callgrind, which must succeed.
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" > /dev/null 2> "$dir/cg.err" ||
      { show_tail "$dir/cg.err"; bench_fail "callgrind of $* failed"; }
    local n
    n=$(sed -nE 's/.*refs: *([0-9,]+).*/\1/p' "$dir/cg.err" | tr -d ,)
    [[ $n =~ ^[0-9]+$ ]] || { show_tail "$dir/cg.err"; bench_fail "callgrind of $* gave no count"; }
    echo "$n"
  }
  # Instructions of bench_suite WORKLOAD N on DRIVER's server (in a subshell:
  # callgrind follows no exec, so the settings are the shell's own).
  suite_instructions() (
    export TAVUN_BENCH_SUITE_EMULATE=$2
    suite_server "$1"
    instructions "$BUILD/bench/bench_suite" "$3" "$4"
  )
  php_dsn() {
    case $1 in mysql) echo "$MYSQL_DSN" ;; pgsql) echo "$PG_DSN" ;; sqlite) echo "sqlite:$dir/php_count.sqlite" ;; esac
  }
  # name driver emulated ours-workload what small large (rows: executes of
  # 10^4 rows, or generated rows for "program")
  count_row() {
    local name=$1 driver=$2 emulated=$3 workload=$4 what=$5 small=$6 large=$7 rows a b c d
    if [ "$what" = program ]; then rows=$(( large - small )); else rows=$(( (large - small) * 10000 )); fi
    local ours_small=$small ours_large=$large
    [ "$what" = program ] || { ours_small=$(( small * 10000 )); ours_large=$(( large * 10000 )); }
    a=$(suite_instructions "$driver" "$emulated" "$workload" "$ours_small")
    b=$(suite_instructions "$driver" "$emulated" "$workload" "$ours_large")
    c=$(instructions php "$dir/bench.php" "$driver" "$(php_dsn "$driver")" count "$what" "$small" "$emulated")
    d=$(instructions php "$dir/bench.php" "$driver" "$(php_dsn "$driver")" count "$what" "$large" "$emulated")
    python3 -c "print('%-36s %12.0f %12.0f %9.2f' % ('$name', ($b - $a) / $rows, ($d - $c) / $rows, ($d - $c) / ($b - $a)))"
  }
  {
    printf '%-36s %12s %12s %9s\n' "instructions a row (client)" ours php php/ours
    count_row BM_MysqlFetch/emulated:1 mysql 1 pdo_table_fetch fetch 1 5
    count_row BM_MysqlFetch/emulated:0 mysql 0 pdo_table_fetch fetch 1 5
    count_row BM_PgFetch/emulated:1 pgsql 1 pdo_table_fetch fetch 1 5
    count_row BM_PgFetch/emulated:0 pgsql 0 pdo_table_fetch fetch 1 5
    count_row BM_PdoFetch sqlite 1 pdo_table_fetch fetch 1 5
    count_row BM_PdoFetchAll sqlite 1 pdo_table_fetch_all fetchAll 1 5
    count_row BM_MysqlProgramFetch mysql 1 pdo_fetch program 20000 100000
    count_row BM_PgProgramFetch pgsql 1 pdo_fetch program 20000 100000
    count_row BM_PdoProgramFetch sqlite 1 pdo_fetch program 20000 100000
  } > "$dir/instructions"
fi

python3 -c '
import sys, statistics
rate, mem, order = {}, {}, []
for line in open(sys.argv[1]):
    rnd, side, name, v = line.split()
    table = mem if side.endswith("_mem") else rate
    table.setdefault(name, {}).setdefault(int(rnd), {})[side.split("_")[0]] = float(v)
    if name not in order: order.append(name)
# A "/program" row is the scenario of the row it extends, run as a program:
# the php figure is the one of that row in the same round.
for name in rate:
    base = name[:-len("/program")] if name.endswith("/program") else None
    if base in rate:
        for rnd, sides in rate[name].items():
            if "php" not in sides and "php" in rate[base].get(rnd, {}):
                sides["php"] = rate[base][rnd]["php"]
rounds = len({r for n in rate for r in rate[n]})
print("%d round(s): the median of each side, the median of the rounds\x27 own ratios and their range" % rounds)
print("%-32s %12s %12s %9s %11s" % ("scenario", "ours rows/s", "php rows/s", "php/ours", "range"))
for name in order:
    if name not in rate: continue
    per = rate[name].values()
    o = [x["ours"] for x in per if "ours" in x]
    p = [x["php"] for x in per if "php" in x]
    r = [x["ours"] / x["php"] for x in per if "ours" in x and "php" in x]
    f = lambda v: "%12.0f" % statistics.median(v) if v else "%12s" % "-"
    print("%-32s %s %s %9s %11s" % (name, f(o), f(p), "%.2f" % statistics.median(r) if r else "-",
                                     "%.2f-%.2f" % (min(r), max(r)) if r else "-"))
print()
print("%-32s %12s %12s %9s" % ("10^6 rows fetched, peak", "ours MB", "php MB", "php/ours"))
for name in order:
    if name in mem:
        m = mem[name][0]
        o, p = m.get("ours"), m.get("php")
        f = lambda v: "%12.0f" % (v / 1024) if v else "%12s" % "-"
        print("%-32s %s %s %9s" % (name, f(o), f(p), "%.2f" % (p / o) if o and p else "-"))
' "$dir/figures"
if [ -s "$dir/instructions" ]; then echo; cat "$dir/instructions"; fi
