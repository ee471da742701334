#!/usr/bin/env bash
# The benchmarks: builds the runtime and the benchmarks optimised and runs
# the workload suite (bench/suite/compare.sh) beside php-cli with and
# without its JIT, printing one table. Each step prints one line; a step's
# own output is shown only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-release
LOG=$(mktemp)
trap 'rm -f "$LOG" "$LOG.table"' EXIT

source scripts/step.sh

step "packages (scripts/setup.sh)" bash scripts/setup.sh
step "configure $BUILD (Release)" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVUN_BUILD_TESTS=OFF
step "build runtime and benchmarks" cmake --build "$BUILD" -- -j4
step "quick run of every workload (checks each result)" "$BUILD/bench/bench_suite"
echo "..    measuring: every workload in the runtime, php-cli and php-cli with the tracing JIT, 5 rounds, pinned to one processor (several minutes)"
start=$SECONDS
bash bench/suite/compare.sh "$BUILD" 2>"$LOG" >"$LOG.table" || { echo "FAIL  measuring; its output:"; cat "$LOG"; rm -f "$LOG.table"; exit 1; }
echo "ok    measured ($((SECONDS - start)) s)"
echo
echo "What was measured: each workload of bench/suite (compiled code on a collector"
echo "heap, with its root frames, call frames and safepoints) and the same work in"
echo "bench/php/<workload>.php, ns per operation of the timed part by wall time, every"
echo "process pinned to the same processor. The machine's load average is printed below the"
echo "table: on a loaded machine compare the ratios of one run, not ns across runs."
echo
cat "$LOG.table"
rm -f "$LOG.table"
