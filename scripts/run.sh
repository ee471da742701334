#!/usr/bin/env bash
# The main job: builds everything (optimised) and runs the benchmarks, then
# the PHP comparison script when php-cli is present.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVUN_BUILD_TESTS=OFF
cmake --build build-release
for b in build-release/bench/bench_*; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.2
done
if command -v php >/dev/null; then
  bash bench/compare_php.sh build-release
  bash bench/compare_php_json.sh build-release
  bash bench/compare_php_ops.sh build-release
fi
