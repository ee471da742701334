#!/usr/bin/env bash
# TLS on loopback, ours beside openssl's own tools in one run: bench_tls
# (our client against our server), then openssl s_time against s_server
# with the same kind of certificate for new handshakes per second, and
# s_client piping 256 MiB to s_server for bulk throughput.
# Usage: bash bench/compare_tls.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
need_tool openssl
out=$(bench_output bench_tls --benchmark_min_time=2)
echo "$out"
dir=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$dir"' EXIT
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
openssl req -x509 $ec -keyout "$dir/leaf.key" -out "$dir/leaf.pem" -subj /CN=bench.test >/dev/null 2>&1
openssl s_server -accept 127.0.0.1:0 -cert "$dir/leaf.pem" -key "$dir/leaf.key" -naccept 1000000 \
  >"$dir/server.out" 2>&1 </dev/null &
server=$!
for _ in $(seq 100); do grep -q ACCEPT "$dir/server.out" && break; sleep 0.05; done
port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$dir/server.out" | head -1)
[ -n "$port" ] || { sed 's/^/  /' "$dir/server.out" >&2; bench_fail "openssl s_server did not start"; }
echo "openssl s_time, new handshakes for 3 s:"
openssl s_time -connect 127.0.0.1:$port -new -time 3 2>/dev/null | grep -E "connections in|connections/user sec" || true
echo "openssl s_client, 256 MiB to s_server:"
start=$(date +%s.%N)
head -c $((256 * 1024 * 1024)) /dev/zero | openssl s_client -connect 127.0.0.1:$port -quiet >/dev/null 2>&1 || true
end=$(date +%s.%N)
echo "$start $end" | awk '{ printf "  %.0f MiB/s\n", 256 / ($2 - $1) }'
