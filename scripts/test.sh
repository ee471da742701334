#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [build-dir] [extra cmake args...]
# TAVUN_TEST_BATCH=N (CI's sanitizer stage) builds the test executables N at
# a time, runs their tests and removes them before the next N: each one links
# the whole runtime, and under the sanitizers they would hold tens of GB
# together.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${1:-build}
shift || true
cmake -S . -B "$BUILD" -G Ninja "$@"
run_tests() { ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 600 "$@"; }
if [ -z "${TAVUN_TEST_BATCH:-}" ]; then
  cmake --build "$BUILD"
  run_tests
else
  # What the linker makes (the test lists made beside each test executable
  # left out), by the build's relative names.
  linked=$(ninja -C "$BUILD" -t targets all |
    sed -nE 's/^([^/:][^:]*): C(XX)?_(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY)_LINKER.*/\1/p' |
    grep -v '_tests\.cmake$')
  mapfile -t tests < <(grep -E '(^|/)test_[a-z0-9_]+$' <<<"$linked")
  mapfile -t others < <(grep -v -E '(^|/)test_[a-z0-9_]+$' <<<"$linked")
  cmake --build "$BUILD" --target "${others[@]}"
  first=1
  for ((i = 0; i < ${#tests[@]}; i += TAVUN_TEST_BATCH)); do
    batch=("${tests[@]:i:TAVUN_TEST_BATCH}")
    cmake --build "$BUILD" --target "${batch[@]}"
    # The batch's tests by number; the first batch also takes the tests that
    # run no test executable (the scripts' checks).
    numbers=$(ctest --test-dir "$BUILD" --show-only=json-v1 | python3 scripts/ctest_numbers.py "$BUILD" "$first" "${tests[@]}" -- "${batch[@]}")
    [ -n "$numbers" ] && run_tests -I "0,0,0,$numbers"
    for t in "${batch[@]}"; do rm -f "$BUILD/$t"; done
    first=0
  done
fi
# Every benchmark once, briefly, when they were built: a benchmark that no
# longer runs fails here rather than in the main job. They run several at a
# time (each is short and most use one processor); their figures mean
# nothing here, they come from full runs. The download and package
# benchmarks' inputs shrink to 8 MiB, and a benchmark of a fixed count of
# rounds runs a brief one (TAVUN_BENCH_BRIEF).
bench_logs=$(mktemp -d)
bench_jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
running=0
for b in "$BUILD"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  if ((running >= bench_jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  name=$(basename "$b")
  ( TAVUN_BENCH_BRIEF=1 TAVUN_BENCH_DOWNLOAD_MIB=8 TAVUN_BENCH_PACKAGE_MIB=8 "$b" --benchmark_min_time=0.01 >"$bench_logs/$name.log" 2>&1 ||
      touch "$bench_logs/$name.failed" ) &
  running=$((running + 1))
done
wait
failed=0
for f in "$bench_logs"/*.failed; do
  [ -e "$f" ] || continue
  name=$(basename "$f" .failed)
  tail -20 "$bench_logs/$name.log"
  echo "benchmark failed: $BUILD/bench/$name"
  failed=1
done
rm -rf "$bench_logs"
[ "$failed" = 0 ] || exit 1
