#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${1:-build}
shift || true
cmake -S . -B "$BUILD" -G Ninja "$@"
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 600
# Every benchmark once, briefly, when they were built: a benchmark that no
# longer runs fails here rather than in the main job.
for b in "$BUILD"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  # The download and package benchmarks' inputs shrink to 8 MiB here: this
  # run checks that they still run, their figures come from full runs.
  if ! out=$(TAVUN_BENCH_DOWNLOAD_MIB=8 TAVUN_BENCH_PACKAGE_MIB=8 "$b" --benchmark_min_time=0.01 2>&1); then
    echo "$out" | tail -20
    echo "benchmark failed: $b"
    exit 1
  fi
done
