#!/usr/bin/env bash
# Digest throughput over 100 MB: bench_crypto beside OpenSSL (Python's
# hashlib calls it) and zlib's crc32, in one run. Usage:
#   bash bench/compare_crypto.sh [build-dir]
set -euo pipefail
build=${1:-build}
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
out=$(bench_output bench_crypto --benchmark_min_time=1 --benchmark_format=csv)
echo "$out" |
  awk -F, 'NR>1 && $1 ~ /BM_/ { gsub(/"/,"",$1); printf "%s %.0f\n", $1, $6 / 1e6 }' > /tmp/tavun_bench_crypto.$$
python3 - /tmp/tavun_bench_crypto.$$ <<'PY'
import hashlib, os, sys, time, zlib
data = os.urandom(100 << 20)
def rate(f):
    best = 0.0
    for _ in range(3):
        t = time.perf_counter(); f(data); dt = time.perf_counter() - t
        best = max(best, len(data) / dt / 1e6)
    return best
ref = {
    "md5": rate(lambda d: hashlib.md5(d).digest()),
    "sha1": rate(lambda d: hashlib.sha1(d).digest()),
    "sha256": rate(lambda d: hashlib.sha256(d).digest()),
    "sha512": rate(lambda d: hashlib.sha512(d).digest()),
    "crc32": rate(lambda d: zlib.crc32(d)),
}
ours = {}
for line in open(sys.argv[1]):
    name, mbs = line.split()
    ours[name] = float(mbs)
print("%-18s %12s %14s %10s" % ("benchmark", "ours MB/s", "reference MB/s", "ours/ref"))
for name, mbs in ours.items():
    algo = name.split("/")[0][3:]
    r = ref[algo]
    print("%-18s %12.0f %14.0f %10.2f" % (name, mbs, r, mbs / r))
PY
rm -f /tmp/tavun_bench_crypto.$$
