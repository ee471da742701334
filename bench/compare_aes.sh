#!/usr/bin/env bash
# AES-256-GCM and AES-128-CTR throughput of bench_aes beside
# `openssl speed -evp` (16 KB blocks), and bcrypt at cost 10 beside php-cli's
# password_hash, in one run. Usage:
#   bash bench/compare_aes.sh [build-dir]
set -euo pipefail
build=${1:-build}
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
need_tool openssl php
ours=$(bench_output bench_aes --benchmark_min_time=1 --benchmark_format=csv)
speed() { openssl speed -mr -evp "$1" -bytes 16384 -seconds 2 2>/dev/null | awk -F: '/^\+F:/ { printf "%.0f", $4 / 1e6 }'; }
gcm_ref=$(speed aes-256-gcm)
ctr_ref=$(speed aes-128-ctr)
php_ms=$(php -r '$t = hrtime(true); for ($i = 0; $i < 5; $i++) password_hash("correct horse battery staple", PASSWORD_BCRYPT, ["cost" => 10]); printf("%.1f", (hrtime(true) - $t) / 5e6);')
printf '%-26s %12s %14s %10s\n' benchmark ours reference ours/ref
echo "$ours" | awk -F, -v gcm="$gcm_ref" -v ctr="$ctr_ref" -v php="$php_ms" '
  NR > 1 && $1 ~ /BM_/ {
    gsub(/"/, "", $1)
    # bcrypt: real time per hash in ms (the benchmark reports in ms); the
    # ratio is the php-cli time over ours, so above 1 means faster here.
    if ($1 ~ /bcrypt/) { printf "%-26s %9.1f ms %11.1f ms %10.2f\n", $1, $3, php, php / $3; next }
    ref = ($1 ~ /gcm/) ? gcm : ctr
    printf "%-26s %7.0f MB/s %9.0f MB/s %10.2f\n", $1, $6 / 1e6, ref, $6 / 1e6 / ref
  }'
