#!/usr/bin/env bash
# The main job: builds everything (optimised) and runs the benchmarks, then
# every PHP comparison script (bench/compare_php*.sh) when php-cli is present.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVUN_BUILD_TESTS=OFF
cmake --build build-release
for b in build-release/bench/bench_*; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.2
done
if command -v php >/dev/null; then
  for c in bench/compare_php*.sh; do
    bash "$c" build-release
  done
fi
