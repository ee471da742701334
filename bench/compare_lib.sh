# Sourced by the compare_php*.sh scripts once BUILD and the PHP array (php-cli's
# figure per benchmark name) are set.
#
# Every failure ends the script with one line on standard error that names
# what did not start or answer (bench_fail): a benchmark executable that is
# missing, fails or reports no benchmark (bench_output), a tool that is not
# installed (need_tool), a server that does not take connections in time.
BENCH_SCRIPT=$(basename "$0")

# bench_fail TEXT...: the script's one line on what failed, then exit 1.
bench_fail() {
  echo "$BENCH_SCRIPT: $*" >&2
  exit 1
}

# show_tail FILE: its last lines, indented, on standard error (nothing when
# it does not exist).
show_tail() { tail -n 5 "$1" 2> /dev/null | sed 's/^/  /' >&2 || true; }

# need_tool NAME...: each must be a command (a path or a name on PATH).
need_tool() {
  local t
  for t in "$@"; do
    command -v "$t" > /dev/null || bench_fail "$t is not installed (scripts/setup.sh installs what the benchmarks need)"
  done
}

# bench_output PROGRAM [ARGS...] runs $BUILD/bench/PROGRAM (or PROGRAM when
# it holds a slash) with ARGS under the command prefix in the array
# BENCH_PREFIX (may be unset: taskset, environment settings) and prints what
# it printed on standard output. A program that is missing, exits with a
# failure or prints no benchmark line (BM_...) ends the script with a line
# naming it and the last lines it wrote on standard error. Use as
# out=$(bench_output ...), which set -e then ends on.
bench_output() {
  local program=$1 path out err status=0
  shift
  [[ $program == */* ]] && path=$program || path=$BUILD/bench/$program
  [ -x "$path" ] || bench_fail "the benchmark executable $path is missing (build it: cmake --build ${BUILD:-BUILD_DIR} --target ${program##*/})"
  err=$(mktemp)
  out=$("${BENCH_PREFIX[@]}" "$path" "$@" 2> "$err") || status=$?
  if [ "$status" -ne 0 ] || ! grep -q 'BM_' <<< "$out"; then
    echo "$BENCH_SCRIPT: the benchmark executable $path $([ "$status" -ne 0 ] && echo "failed (exit status $status)" || echo "reported no benchmark")" >&2
    show_tail "$err"
    rm -f "$err"
    exit 1
  fi
  rm -f "$err"
  printf '%s\n' "$out"
}


# wait_http NAME PORT PID LOG: waits (up to BENCH_SERVER_WAIT seconds, 60)
# until the server NAME, process PID, answers HTTP on 127.0.0.1:PORT; ends
# the script naming it, with the end of its LOG, when it exits first or
# does not answer in time.
wait_http() {
  local name=$1 port=$2 pid=$3 log=$4 i
  for ((i = 0; i < ${BENCH_SERVER_WAIT:-60} * 10; i++)); do
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" && return 0
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  show_tail "$log"
  bench_fail "$name did not answer on 127.0.0.1:$port (its log: $log)"
}

# compare_table PROGRAM WIDTH UNIT PER_SECOND [DIGITS] runs $BUILD/bench/PROGRAM
# and prints each of its benchmarks beside php-cli's figure, with the ratio
# php/ours (above 1 means we are faster). WIDTH is the name column's width,
# UNIT the unit in the headings ("ns/op", "ms/doc"), PER_SECOND how many UNITs
# make a second (1e9 for ns, 1e3 for ms), DIGITS the decimals (2). Our figure
# is wall time per item (real time over the items of one iteration), as
# php's is; a benchmark without a php figure shows "-".
compare_table() {
  local args=() k csv
  for k in "${!PHP[@]}"; do args+=("$k=${PHP[$k]}"); done
  csv=$(bench_output "$1" --benchmark_format=csv)
  echo "$csv" | python3 -c '
import sys, csv
width, unit, per_second, digits = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
php = dict(a.split("=", 1) for a in sys.argv[5:])
table = [r for r in csv.reader(sys.stdin) if r]
head = table[0] if table else []
col = {name: head.index(name) for name in ("real_time", "cpu_time", "time_unit", "items_per_second") if name in head}
to_s = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
print("%-*s %12s %12s %9s" % (width, "benchmark", "ours " + unit, "php " + unit, "php/ours"))
for r in table:
    if not r[0].startswith("BM_"):
        continue
    ours = None
    items = float(r[col["items_per_second"]]) if r[col["items_per_second"]] else 0
    if items:
        scale = to_s[r[col["time_unit"]]]
        per_iteration = items * float(r[col["cpu_time"]]) * scale
        ours = float(r[col["real_time"]]) * scale / per_iteration * per_second
    p = php.get(r[0].split("/")[0])
    fmt = lambda v: "%12.*f" % (digits, v) if v is not None else "%12s" % "-"
    ratio = "%9.*f" % (digits, float(p) / ours) if p is not None and ours else "%9s" % "-"
    print("%-*s %s %s %s" % (width, r[0], fmt(ours), fmt(float(p) if p is not None else None), ratio))
' "$2" "$3" "$4" "${5:-2}" "${args[@]}"
}

# The database servers of the PDO comparisons, each in a folder of its own
# under DIR on a free loopback port, pinned with SERVER_PIN (an array, may be
# empty), neither waiting for the disk at a commit (MariaDB writes its log at
# each commit and flushes it once a second; PostgreSQL runs with fsync off):
# on a shared machine the disk would decide the insert rows. start_mariadb DIR sets MYSQL_DSN (user "app", password "secret",
# database "shop"); start_postgres DIR sets PG_DSN (TCP without TLS, a SCRAM
# login of user "bench"). stop_servers DIR ends both.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_mariadb() {
  local dir=$1/mysql port user
  mkdir -p "$dir"
  port=$(free_port); user=$(id -un)
  cat > "$dir/init.sql" <<SQL
CREATE DATABASE IF NOT EXISTS shop;
CREATE USER IF NOT EXISTS 'app'@'%' IDENTIFIED BY 'secret';
GRANT ALL ON *.* TO 'app'@'%';
SQL
  need_tool mariadb-install-db mariadbd mariadb
  mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" --skip-test-db > "$dir/install.log" 2>&1 ||
    { show_tail "$dir/install.log"; bench_fail "mariadb-install-db could not make MariaDB's data directory in $dir/data"; }
  "${SERVER_PIN[@]}" mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/sock" --port="$port" \
    --bind-address=127.0.0.1 --user="$user" --pid-file="$dir/pid" --init-file="$dir/init.sql" \
    --skip-name-resolve --log-error="$dir/error.log" --innodb-flush-log-at-trx-commit=2 >/dev/null 2>&1 &
  local server=$!
  MARIADB_PID=$server
  # Ready when the benchmarks' own login works over TCP (the user comes
  # from the init file). A first start on a fresh machine, its files not
  # yet in the page cache, takes far longer than later ones.
  local waited=0
  until mariadb --no-defaults --connect-timeout=2 -h 127.0.0.1 -P "$port" -u app -psecret -e 'DO 1' shop > /dev/null 2>&1; do
    if ! kill -0 "$server" 2> /dev/null || (( waited >= ${BENCH_SERVER_WAIT:-180} * 10 )); then
      show_tail "$dir/error.log"
      bench_fail "MariaDB did not take connections on 127.0.0.1:$port within ${BENCH_SERVER_WAIT:-180} s (its log: $dir/error.log)"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  MYSQL_DSN="mysql:host=127.0.0.1;port=$port;dbname=shop"
}

PG_BIN=/usr/lib/postgresql/15/bin
start_postgres() {
  local dir=$1/pg port
  mkdir -p "$dir"
  PG_AS=()
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; PG_AS=(runuser -u nobody --); fi
  port=$(free_port)
  need_tool "$PG_BIN/initdb" "$PG_BIN/pg_ctl" psql
  "${PG_AS[@]}" "$PG_BIN/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-locale --no-sync > "$dir/initdb.log" 2>&1 ||
    { show_tail "$dir/initdb.log"; bench_fail "initdb could not make PostgreSQL's data directory in $dir/data"; }
  printf 'local all all trust\nhost all all all scram-sha-256\n' > "$dir/data/pg_hba.conf"
  "${SERVER_PIN[@]}" "${PG_AS[@]}" "$PG_BIN/pg_ctl" -D "$dir/data" -w -t "${BENCH_SERVER_WAIT:-180}" -l "$dir/server.log" \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start > /dev/null 2>&1 ||
    { show_tail "$dir/server.log"
      bench_fail "PostgreSQL did not start on 127.0.0.1:$port within ${BENCH_SERVER_WAIT:-180} s (its log: $dir/server.log)"; }
  psql -X -q -h "$dir" -p "$port" -U postgres -d postgres \
    -c "CREATE USER bench PASSWORD 'bench-pass' SUPERUSER" > /dev/null ||
    bench_fail "PostgreSQL on 127.0.0.1:$port did not answer psql (its log: $dir/server.log)"
  PG_DSN="pgsql:host=127.0.0.1;port=$port;dbname=postgres;sslmode=disable;user=bench;password=bench-pass"
}

stop_servers() {
  local dir=$1
  [ -f "$dir/mysql/pid" ] && kill "$(cat "$dir/mysql/pid")" 2>/dev/null
  [ -n "${MARIADB_PID:-}" ] && kill "$MARIADB_PID" 2>/dev/null
  [ -d "$dir/pg/data" ] && "${PG_AS[@]}" "$PG_BIN/pg_ctl" -D "$dir/pg/data" -m immediate stop >/dev/null 2>&1
  sleep 1
  return 0
}
