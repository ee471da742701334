#!/usr/bin/env bash
# TLS on loopback, ours beside openssl's own tools in one run: bench_tls
# (our client against our server), then openssl s_time against s_server
# with the same kind of certificate for new handshakes per second, and
# s_client fetching 256 MiB from s_server for bulk throughput.
# Usage: bash bench/compare_tls.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
need_tool openssl ss
out=$(bench_output bench_tls --benchmark_min_time=2)
echo "$out"
dir=$(mktemp -d)
trap 'kill $www $files 2>/dev/null || true; rm -rf "$dir"' EXIT
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
openssl req -x509 $ec -keyout "$dir/leaf.key" -out "$dir/leaf.pem" -subj /CN=bench.test >/dev/null 2>&1
head -c $((256 * 1024 * 1024)) /dev/zero > "$dir/big"
# Two servers on ports the system chooses: one answering s_time's GET with
# its status page (-www), one serving the 256 MiB file from its folder
# (-WWW). (An s_server that reads its own input ends at the first
# connection when that input is empty.)
openssl s_server -www -accept 127.0.0.1:0 -cert "$dir/leaf.pem" -key "$dir/leaf.key" -naccept 1000000 \
  >"$dir/www.out" 2>&1 </dev/null &
www=$!
(cd "$dir" && exec openssl s_server -WWW -accept 127.0.0.1:0 -cert leaf.pem -key leaf.key -naccept 1000000 \
  >"$dir/files.out" 2>&1 </dev/null) &
files=$!
listening() { ss -Hltnp 2>/dev/null | grep "pid=$1," | awk '{ print $4 }' | sed 's/.*://' | head -1; }
www_port= files_port=
for _ in $(seq 100); do
  www_port=$(listening $www) files_port=$(listening $files)
  [ -n "$www_port" ] && [ -n "$files_port" ] && break
  sleep 0.05
done
[ -n "$www_port" ] || { show_tail "$dir/www.out"; bench_fail "openssl s_server -www did not start"; }
[ -n "$files_port" ] || { show_tail "$dir/files.out"; bench_fail "openssl s_server -WWW did not start"; }
echo "openssl s_time, new handshakes for 3 s:"
st=$(openssl s_time -connect 127.0.0.1:$www_port -new -time 3 2>&1 | grep -E "connections in|connections/user sec") ||
  bench_fail "openssl s_time got no connection from s_server on 127.0.0.1:$www_port"
echo "$st"
echo "openssl s_client, 256 MiB from s_server:"
start=$(date +%s.%N)
received=$(printf 'GET /big HTTP/1.0\r\n\r\n' | openssl s_client -connect 127.0.0.1:$files_port -quiet 2>"$dir/client.err" | wc -c)
end=$(date +%s.%N)
[ "$received" -ge $((256 * 1024 * 1024)) ] ||
  { show_tail "$dir/client.err"; bench_fail "openssl s_client received $received bytes of the 256 MiB from s_server on 127.0.0.1:$files_port"; }
echo "$start $end" | awk '{ printf "  %.0f MiB/s\n", 256 / ($2 - $1) }'
