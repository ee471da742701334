#!/usr/bin/env bash
# The HTTP server as a compiled program starts it (http_bench_app: an
# HttpServer handle, 4 workers) beside nginx with PHP-FPM, one pinned run of
# wrk: requests per second of an echo route, a session counter and static
# files of 1 KiB and 1 MiB at 16, 64 and 1,000 connections, keep-alive on
# and off; the 99th percentile latency of each cell; and the resident set of
# each side (VmRSS of every process it runs, from /proc) while 1,000
# keep-alive connections hit the echo route.
#
#   bash bench/http/compare_wrk.sh build-release [seconds per cell]
#
# Both sides get the same processors (SERVER_CPUS, default 0-3): our 4
# workers; nginx's 4 worker processes and PHP-FPM's static pool of 4. wrk
# runs 4 threads (WRK_THREADS) on LOAD_CPUS (default 4-7); where wrk's own
# processors are the limit (connections that close after each answer cost
# the client as much as the server), more of both show the servers instead,
# e.g. WRK_THREADS=8 LOAD_CPUS=4-11. ROUTES, KEEPALIVE and CONNS pick cells.
# The PHP PHP-FPM runs:
#   /echo      <?php echo $_GET['msg'] ?? '';
#   /counter   <?php session_start(); $_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1; echo $_SESSION['n'];
# and nginx serves /static/ from the same folder as our static mount (its
# event loop answers it; BENCH_STATIC_ROUTE=1 serves it through a
# response_file route on a worker instead). The
# counter's requests carry one of 256 session cookies that each server gave
# out before the runs (a wrk script), so each session file is read and
# written again, as a returning visitor's is. Our sessions accept only ids
# they gave out; PHP-FPM runs with session.use_strict_mode on to match.
set -euo pipefail
BUILD=${1:-build-release}
SECS=${2:-5}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
FPM=${FPM:-/usr/sbin/php-fpm8.2}
NGINX=${NGINX:-/usr/sbin/nginx}
APP="$BUILD/bench/http_bench_app"
source "$(dirname "${BASH_SOURCE[0]}")/../compare_lib.sh"
[ -x "$APP" ] || bench_fail "the benchmark executable $APP is missing (build it: cmake --build $BUILD --target http_bench_app)"
need_tool "$FPM" "$NGINX" wrk taskset curl bc
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"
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
mkdir -p "$tmp/static" "$tmp/sessions_ours" "$tmp/sessions_fpm"
head -c 1024 /dev/urandom > "$tmp/static/1k.bin"
head -c 1048576 /dev/urandom > "$tmp/static/1m.bin"

cat > "$tmp/echo.php" <<'PHP'
<?php echo $_GET['msg'] ?? '';
PHP
cat > "$tmp/counter.php" <<'PHP'
<?php session_start(); $_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1; echo $_SESSION['n'];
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
listen.backlog = 4096
pm = static
pm.max_children = 4
pm.max_requests = 0
php_admin_value[session.save_path] = $tmp/sessions_fpm
php_admin_value[session.use_strict_mode] = 1
CONF
cat > "$tmp/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx_error.log;
worker_rlimit_nofile 65536;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $tmp/body;
  fastcgi_temp_path $tmp/fastcgi;
  proxy_temp_path $tmp/proxy;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$theirs backlog=4096;
    location = /echo { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME $tmp/echo.php; fastcgi_pass unix:$tmp/fpm.sock; }
    location = /counter { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME $tmp/counter.php; fastcgi_pass unix:$tmp/fpm.sock; }
    location /static/ { alias $tmp/static/; }
  }
}
CONF
# 256 returning visitors: each request carries one of the session cookies
# made before the runs (the file of ids is the script's argument).
for close in "" _close; do
  hdr=""
  if [[ -n "$close" ]]; then hdr=', ["Connection"] = "close"'; fi
  cat > "$tmp/cookies$close.lua" <<LUA
local ids = {}
init = function(args)
  for line in io.lines(args[1]) do ids[#ids + 1] = line end
  math.randomseed(os.time() + #ids)
end
request = function()
  return wrk.format(nil, nil, {["Cookie"] = "PHPSESSID=" .. ids[math.random(#ids)]$hdr})
end
LUA
done
chmod 755 "$tmp"
chmod 777 "$tmp/sessions_fpm"
chmod 700 "$tmp/sessions_ours"

TAVUN_WORKERS=4 TAVUN_SESSION_DIR="$tmp/sessions_ours" taskset -c "$SERVER_CPUS" "$APP" "$ours" "$tmp/static" \
  > "$tmp/ours.log" 2>&1 &
ours_pid=$!
pids+=($ours_pid)
taskset -c "$SERVER_CPUS" "$FPM" -R -y "$tmp/fpm.conf" -F > "$tmp/fpm.out" 2>&1 &
fpm_pid=$!
pids+=($fpm_pid)
sleep 0.5
taskset -c "$SERVER_CPUS" "$NGINX" -c "$tmp/nginx.conf" > "$tmp/nginx.out" 2>&1 &
nginx_pid=$!
pids+=($nginx_pid)
wait_http http_bench_app "$ours" "$ours_pid" "$tmp/ours.log"
wait_http nginx "$theirs" "$nginx_pid" "$tmp/nginx_error.log"
kill -0 "$fpm_pid" 2> /dev/null || bench_fail "php-fpm did not start (its log: $tmp/fpm.log)"

# Both sides answer the same bodies.
for path in "/echo?msg=hello" /static/1k.bin /static/1m.bin; do
  a=$(curl -s --max-time 5 "http://127.0.0.1:$ours$path" | md5sum)
  b=$(curl -s --max-time 5 "http://127.0.0.1:$theirs$path" | md5sum)
  if [[ "$a" != "$b" ]]; then echo "answers differ on $path" >&2; exit 1; fi
done
for port in "$ours" "$theirs"; do
  jar="$tmp/jar$port"
  c=""
  for _ in 1 2 3; do c=$(curl -s --max-time 5 -b "$jar" -c "$jar" "http://127.0.0.1:$port/counter"); done
  if [[ "$c" != 3 ]]; then echo "the counter on port $port reads [$c] after three requests" >&2; exit 1; fi
  for _ in $(seq 256); do
    curl -s --max-time 5 -D - -o /dev/null "http://127.0.0.1:$port/counter" | sed -n 's/^Set-Cookie: PHPSESSID=\([^;]*\).*/\1/ip'
  done > "$tmp/ids$port"
  if [[ $(sort -u "$tmp/ids$port" | wc -l) != 256 ]]; then echo "port $port did not start 256 sessions" >&2; exit 1; fi
done

# VmRSS in KiB of a process and its descendants.
rss_tree() {
  local total=0 p kids
  for p in "$@"; do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2> /dev/null || echo 0)))
    kids=$(cat /proc/"$p"/task/*/children 2> /dev/null || true)
    if [[ -n "$kids" ]]; then total=$((total + $(rss_tree $kids))); fi
  done
  echo "$total"
}

# run PORT PATH CONNECTIONS KEEPALIVE: "requests/s p99_ms errors"; with
# RSS_PIDS set, also the resident set of those processes halfway through.
run() {
  local port=$1 path=$2 c=$3 ka=$4 args=() out rps p99 errs
  if [[ "$path" == /counter ]]; then
    if [[ "$ka" == on ]]; then args+=(-s "$tmp/cookies.lua"); else args+=(-s "$tmp/cookies_close.lua"); fi
  elif [[ "$ka" == off ]]; then
    args+=(-H "Connection: close")
  fi
  local threads=${WRK_THREADS:-4}
  if ((c < threads)); then threads=$c; fi
  taskset -c "$LOAD_CPUS" wrk -t "$threads" -c "$c" -d "${SECS}s" --timeout 10s --latency "${args[@]}" \
    "http://127.0.0.1:$port$path" -- "$tmp/ids$port" > "$tmp/wrk.out" 2>&1 &
  local wrk_pid=$!
  local rss=""
  if [[ -n "${RSS_PIDS:-}" ]]; then
    sleep "$(echo "scale=1; $SECS / 2" | bc)"
    rss=$(rss_tree $RSS_PIDS)
  fi
  wait "$wrk_pid"
  out=$(cat "$tmp/wrk.out")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ { printf "%d", $2 }')
  # wrk prints the percentile in us, ms or s.
  p99=$(echo "$out" | awk '$1 == "99%" { v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000; printf "%.2f", v }')
  errs=$(echo "$out" | awk '/Socket errors|Non-2xx/ { sub(/^ +/, ""); printf "%s; ", $0 }')
  echo "${rps:-0} ${p99:--} ${rss:--} ${errs:-none}"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| route | connections | keep-alive | ours req/s | nginx+fpm req/s | ours/theirs | ours p99 ms | nginx+fpm p99 ms |"
echo "|---|---|---|---|---|---|---|---|"
notes=()
for path in ${ROUTES:-"/echo?msg=hello" /counter /static/1k.bin /static/1m.bin}; do
  for ka in ${KEEPALIVE:-on off}; do
    for c in ${CONNS:-16 64 1000}; do
      sleep 1  # let the previous cell's connections close
      RSS_PIDS=""
      if [[ "$path" == /echo* && "$ka" == on && "$c" == 1000 ]]; then RSS_PIDS=$ours_pid; fi
      read -r r1 l1 m1 e1 < <(run "$ours" "$path" "$c" "$ka")
      sleep 1
      if [[ -n "$RSS_PIDS" ]]; then RSS_PIDS="$nginx_pid $fpm_pid"; fi
      read -r r2 l2 m2 e2 < <(run "$theirs" "$path" "$c" "$ka")
      ratio=$(if [[ "$r2" != 0 ]]; then echo "scale=2; $r1 / $r2" | bc; else echo -; fi)
      echo "| ${path%%\?*} | $c | $ka | $r1 | $r2 | $ratio | $l1 | $l2 |"
      if [[ "$m1" != - ]]; then rss_ours=$m1 rss_theirs=$m2; fi
      if [[ "$e1" != none || "$e2" != none ]]; then notes+=("${path%%\?*} $c $ka: ours ${e1//_/ } theirs ${e2//_/ }"); fi
    done
  done
done
# (Measured only in the 1,000-connection keep-alive cell of /echo: absent
# when ROUTES, KEEPALIVE or CONNS leave it out.)
if [[ -n "${rss_ours:-}" ]]; then
  echo
  echo "| resident set, 1,000 keep-alive connections on /echo | ours MiB | nginx+fpm MiB | ours/theirs |"
  echo "|---|---|---|---|"
  echo "| VmRSS summed over the processes | $((rss_ours / 1024)) | $((rss_theirs / 1024)) | $(echo "scale=2; $rss_ours / $rss_theirs" | bc) |"
fi
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${notes[@]}"; do echo "errors: $n"; done
