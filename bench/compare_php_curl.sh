#!/usr/bin/env bash
# curl GETs against a local nginx, ours beside php-cli's curl extension in
# one run: bench_curl (which starts its own nginx), then one nginx started
# here with the same configuration for php-cli: 10^4 sequential GETs, and
# the same 10^4 over three php-cli processes at once (PHP has no threads),
# plain and over TLS with the certificate as CURLOPT_CAINFO. Prints
# requests per second.
# Usage: bash bench/compare_php_curl.sh [BUILD_DIR, default build-release]
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
need_tool openssl /usr/sbin/nginx php
out=$(bench_output bench_curl)
echo "$out" | grep -E "^BM_" | sed -E 's/ +[0-9]+ ns +[0-9]+ ns +[0-9]+ items_per_second=/  ours req\/s: /'
dir=$(mktemp -d)
chmod 0755 "$dir"
trap 'kill $nginx 2>/dev/null || true; wait $nginx 2>/dev/null || true; rm -rf "$dir"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
plain=$(free_port)
tls=$(free_port)
(cd "$dir" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout leaf.key -out leaf.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 \
  && mkdir -p www logs tmp && chmod 0644 leaf.key && head -c 1024 /dev/zero | tr '\0' x > www/page)
cat > "$dir/nginx.conf" <<CONF
pid $dir/nginx.pid;
worker_processes 2;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$plain;
    listen 127.0.0.1:$tls ssl;
    ssl_certificate $dir/leaf.pem;
    ssl_certificate_key $dir/leaf.key;
    root $dir/www;
  }
}
CONF
/usr/sbin/nginx -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
nginx=$!
for i in $(seq 201); do
  (exec 3<>/dev/tcp/127.0.0.1/$tls) 2>/dev/null && break
  [ "$i" -lt 201 ] && kill -0 "$nginx" 2>/dev/null ||
    { show_tail "$dir/logs/error.log"; bench_fail "nginx did not take connections on 127.0.0.1:$tls (its log: $dir/logs/error.log)"; }
  sleep 0.05
done
cat > "$dir/get.php" <<'PHP'
<?php
[$_, $url, $n, $ca] = $argv;
for ($i = 0; $i < (int)$n; $i++) {
    $h = curl_init($url);
    curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
    curl_setopt($h, CURLOPT_FORBID_REUSE, true);
    if ($ca !== '-') curl_setopt($h, CURLOPT_CAINFO, $ca);
    if (strlen((string)curl_exec($h)) !== 1024) { fwrite(STDERR, curl_error($h) . "\n"); exit(1); }
    curl_close($h);
}
PHP
run() {  # label url ca processes
  local per=$((10000 / $4)) start end pids=()
  start=$(date +%s.%N)
  for _ in $(seq "$4"); do php "$dir/get.php" "$2" "$per" "$3" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || bench_fail "php-cli's curl requests to $2 failed"; done
  end=$(date +%s.%N)
  printf '%-28s php req/s: %s\n' "$1" "$(echo "$start $end $((per * $4))" | awk '{ printf "%.0f", $3 / ($2 - $1) }')"
}
run "php sequential, plain" "http://127.0.0.1:$plain/page" - 1
run "php 3 processes, plain" "http://127.0.0.1:$plain/page" - 3
run "php sequential, TLS" "https://127.0.0.1:$tls/page" "$dir/leaf.pem" 1
run "php 3 processes, TLS" "https://127.0.0.1:$tls/page" "$dir/leaf.pem" 3
