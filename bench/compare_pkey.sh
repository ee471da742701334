#!/usr/bin/env bash
# Public-key operations per second: bench_pkey beside `openssl speed` (the
# system OpenSSL library, its assembly and CRT included) in one run. Usage:
#   bash bench/compare_pkey.sh [build-dir]
set -euo pipefail
build=${1:-build}
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
need_tool openssl
out=$(bench_output bench_pkey --benchmark_format=csv)
ours=$(echo "$out" | awk -F, 'NR>1 && $1 ~ /BM_/ { gsub(/"/,"",$1); print $1, $4 }')
theirs=$(openssl speed -seconds 2 rsa2048 ecdsap256 ed25519 2>/dev/null)
# The per-second columns (the seconds columns are rounded to 0.1 ms).
rsa=$(echo "$theirs" | awk '/^rsa 2048 bits/ { print 1e6 / $6, 1e6 / $7 }')
ec=$(echo "$theirs" | awk '/256 bits ecdsa \(nistp256\)/ { print 1e6 / $7, 1e6 / $8 }')
ed=$(echo "$theirs" | awk '/253 bits EdDSA \(Ed25519\)/ { print 1e6 / $7, 1e6 / $8 }')
printf "%-20s %12s %14s %10s\n" benchmark "ours us/op" "openssl us/op" "ours/ssl"
echo "$ours" | while read -r name us; do
  case $name in
    BM_rsa2048_sign) ref=$(echo "$rsa" | cut -d' ' -f1) ;;
    BM_rsa2048_verify) ref=$(echo "$rsa" | cut -d' ' -f2) ;;
    BM_p256_sign) ref=$(echo "$ec" | cut -d' ' -f1) ;;
    BM_p256_verify) ref=$(echo "$ec" | cut -d' ' -f2) ;;
    BM_ed25519_sign) ref=$(echo "$ed" | cut -d' ' -f1) ;;
    BM_ed25519_verify) ref=$(echo "$ed" | cut -d' ' -f2) ;;
    *) continue ;;
  esac
  awk -v n="$name" -v o="$us" -v r="$ref" 'BEGIN { printf "%-20s %12.1f %14.1f %10.1f\n", n, o, r, o / r }'
done
