#!/usr/bin/env bash
# The HTTP server beside nginx with PHP-FPM, one pinned run: requests per
# second and latency percentiles of a hello script and a JSON route at 1,
# 16 and 256 keep-alive connections, driven by bench/http/load.c.
#
#   bash bench/http/compare.sh build-release [seconds per cell]
#
# Both servers get the same four processors (SERVER_CPUS, default 0-3) and
# four PHP workers (our TAVUN_WORKERS, PHP-FPM's static pool); nginx runs
# two worker processes on those processors too. The load generator runs on
# LOAD_CPUS (default 4). The PHP both serve:
#   /hello  <?php echo "Hello, world!\n";
#   /json   ['ok' => true, 'items' => [1, 2, 3], 'name' => 'tavun'] as JSON
set -euo pipefail
BUILD=${1:-build-release}
SECS=${2:-5}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4}
FPM=${FPM:-/usr/sbin/php-fpm8.2}
NGINX=${NGINX:-/usr/sbin/nginx}
source "$(dirname "${BASH_SOURCE[0]}")/../compare_lib.sh"
for tool in "$BUILD/bench/http_bench_server" "$BUILD/bench/http_load"; do
  [ -x "$tool" ] || bench_fail "the benchmark executable $tool is missing (build it: cmake --build $BUILD --target ${tool##*/})"
done
need_tool "$FPM" "$NGINX" taskset curl bc
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ours=$((20000 + RANDOM % 20000))
theirs=$((ours + 1))

cat > "$tmp/hello.php" <<'PHP'
<?php echo "Hello, world!\n";
PHP
cat > "$tmp/json.php" <<'PHP'
<?php header('Content-Type: application/json'); echo json_encode(['ok' => true, 'items' => [1, 2, 3], 'name' => 'tavun']);
PHP
cat > "$tmp/fpm.conf" <<CONF
[global]
pid = $tmp/fpm.pid
error_log = $tmp/fpm.log
daemonize = no
[bench]
user = nobody
group = nogroup
listen = $tmp/fpm.sock
listen.mode = 0666
pm = static
pm.max_children = 4
pm.max_requests = 0
CONF
cat > "$tmp/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx_error.log;
events { worker_connections 2048; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/body;
  fastcgi_temp_path $tmp/fastcgi;
  proxy_temp_path $tmp/proxy;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$theirs;
    location = /hello { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME $tmp/hello.php; fastcgi_pass unix:$tmp/fpm.sock; }
    location = /json { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME $tmp/json.php; fastcgi_pass unix:$tmp/fpm.sock; }
  }
}
CONF
chmod 755 "$tmp"

TAVUN_WORKERS=4 TAVUN_GC_IDLE=0 taskset -c "$SERVER_CPUS" "$BUILD/bench/http_bench_server" "$ours" > "$tmp/ours.log" 2>&1 &
ours_pid=$!
pids+=($ours_pid)
taskset -c "$SERVER_CPUS" "$FPM" -R -y "$tmp/fpm.conf" -F > "$tmp/fpm.out" 2>&1 &
fpm_pid=$!
pids+=($fpm_pid)
sleep 0.5
taskset -c "$SERVER_CPUS" "$NGINX" -c "$tmp/nginx.conf" > "$tmp/nginx.out" 2>&1 &
nginx_pid=$!
pids+=($nginx_pid)
wait_http http_bench_server "$ours" "$ours_pid" "$tmp/ours.log"
wait_http nginx "$theirs" "$nginx_pid" "$tmp/nginx_error.log"
kill -0 "$fpm_pid" 2> /dev/null || bench_fail "php-fpm did not start (its log: $tmp/fpm.log)"

check() {
  local port=$1 path=$2
  curl -s --max-time 5 "http://127.0.0.1:$port$path"
}
for path in /hello /json; do
  a=$(check "$ours" "$path"); b=$(check "$theirs" "$path")
  if [[ "$a" != "$b" ]]; then echo "answers differ on $path: [$a] [$b]" >&2; exit 1; fi
done

echo "| route | connections | ours req/s | nginx+fpm req/s | ours/theirs | ours p50/p90/p99 us | nginx+fpm p50/p90/p99 us |"
echo "|---|---|---|---|---|---|---|"
for path in ${ROUTES:-/hello /json}; do
  for c in ${CONNS:-1 16 256}; do
    sleep 1  # let the previous cell's queued requests drain
    read -r r1 a50 a90 a99 e1 < <(taskset -c "$LOAD_CPUS" "$BUILD/bench/http_load" "$ours" "$path" "$c" "$SECS")
    read -r r2 b50 b90 b99 e2 < <(taskset -c "$LOAD_CPUS" "$BUILD/bench/http_load" "$theirs" "$path" "$c" "$SECS")
    [[ ${r1:-} =~ ^[0-9.]+$ ]] || bench_fail "http_load against http_bench_server on $path gave no figure"
    [[ ${r2:-} =~ ^[0-9.]+$ && $r2 != 0 ]] || bench_fail "http_load against nginx+php-fpm on $path gave no figure"
    ratio=$(echo "scale=2; $r1 / $r2" | bc)
    echo "| $path | $c | $r1 | $r2 | $ratio | $a50/$a90/$a99 | $b50/$b90/$b99 |"
    if [[ "$e1" != 0 || "$e2" != 0 ]]; then echo "  (errors: ours $e1, theirs $e2)"; fi
  done
done
