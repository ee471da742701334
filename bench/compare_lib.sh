# Sourced by the compare_php*.sh scripts once BUILD and the PHP array (php-cli's
# figure per benchmark name) are set.
#
# compare_table PROGRAM WIDTH UNIT PER_SECOND [DIGITS] runs $BUILD/bench/PROGRAM
# and prints each of its benchmarks beside php-cli's figure, with the ratio
# php/ours (above 1 means we are faster). WIDTH is the name column's width,
# UNIT the unit in the headings ("ns/op", "ms/doc"), PER_SECOND how many UNITs
# make a second (1e9 for ns, 1e3 for ms), DIGITS the decimals (2). Our figure
# is wall time per item (real time over the items of one iteration), as
# php's is; a benchmark without a php figure shows "-".
compare_table() {
  local args=() k
  for k in "${!PHP[@]}"; do args+=("$k=${PHP[$k]}"); done
  "$BUILD/bench/$1" --benchmark_format=csv 2>/dev/null | python3 -c '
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
  mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" --skip-test-db >/dev/null 2>&1
  "${SERVER_PIN[@]}" mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/sock" --port="$port" \
    --bind-address=127.0.0.1 --user="$user" --pid-file="$dir/pid" --init-file="$dir/init.sql" \
    --skip-name-resolve --log-error="$dir/error.log" --innodb-flush-log-at-trx-commit=2 >/dev/null 2>&1 &
  for _ in $(seq 300); do [ -S "$dir/sock" ] && [ -f "$dir/pid" ] && break; sleep 0.1; done
  sleep 1
  MYSQL_DSN="mysql:host=127.0.0.1;port=$port;dbname=shop"
}

PG_BIN=/usr/lib/postgresql/15/bin
start_postgres() {
  local dir=$1/pg port
  mkdir -p "$dir"
  PG_AS=()
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; PG_AS=(runuser -u nobody --); fi
  port=$(free_port)
  "${PG_AS[@]}" "$PG_BIN/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-locale --no-sync >/dev/null
  printf 'local all all trust\nhost all all all scram-sha-256\n' > "$dir/data/pg_hba.conf"
  "${SERVER_PIN[@]}" "${PG_AS[@]}" "$PG_BIN/pg_ctl" -D "$dir/data" -w -l "$dir/server.log" \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
  psql -X -q -h "$dir" -p "$port" -U postgres -d postgres \
    -c "CREATE USER bench PASSWORD 'bench-pass' SUPERUSER" >/dev/null
  PG_DSN="pgsql:host=127.0.0.1;port=$port;dbname=postgres;sslmode=disable;user=bench;password=bench-pass"
}

stop_servers() {
  local dir=$1
  [ -f "$dir/mysql/pid" ] && kill "$(cat "$dir/mysql/pid")" 2>/dev/null
  [ -d "$dir/pg/data" ] && "${PG_AS[@]}" "$PG_BIN/pg_ctl" -D "$dir/pg/data" -m immediate stop >/dev/null 2>&1
  sleep 1
  return 0
}
