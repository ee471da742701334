#!/usr/bin/env bash
# Runs each GoogleTest executable of a build once, whole in one process and
# in a shuffled order; ctest runs one test per process, so a test that leans
# on what an earlier test of its process left, or leaves something behind
# that breaks a later one, fails only here. Each executable gets the working
# directory and environment that ctest gives its tests (read from ctest's
# listing); several run at a time. One line per executable, then the output
# of each that failed; the seed of the order is printed, and a failure is
# repeated with `cd DIR && EXE --gtest_shuffle --gtest_random_seed=SEED`.
# Usage: scripts/test_whole.sh [build-dir]   (TAVUN_SHUFFLE_SEED=N fixes the seed)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
start=$SECONDS
whole_seed=${TAVUN_SHUFFLE_SEED:-$((RANDOM % 99999 + 1))}
whole_logs=$(mktemp -d)
ctest --test-dir "$BUILD" --show-only=json-v1 | python3 scripts/ctest_numbers.py --executables >"$whole_logs/list"
# One line per executable; the output of a failed one is kept in
# the log directory and printed once all have run.
run_whole() {
  local fields exe log start status=0
  IFS=$'\t' read -r -a fields <<<"$1"
  exe=${fields[0]}
  log="$whole_logs/${exe##*/}.log"
  start=$SECONDS
  (cd "${fields[1]}" && env "${fields[@]:2}" timeout 1800 "$exe" --gtest_shuffle --gtest_random_seed="$whole_seed" \
    --gtest_brief=1) >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    rm -f "$log"
    echo "whole process: ${exe##*/}: passed ($((SECONDS - start)) s)"
  else
    echo "whole process: ${exe##*/}: FAILED (exit $status; seed $whole_seed, in ${fields[1]})"
  fi
  return "$status"
}
export -f run_whole
export whole_seed whole_logs
echo "whole process: $(wc -l <"$whole_logs/list") executables, seed $whole_seed"
whole_failed=0
xargs -d '\n' -n 1 -P "$(nproc)" bash -c 'run_whole "$1"' _ <"$whole_logs/list" ||
  whole_failed=1
for log in "$whole_logs"/*.log; do
  [ -f "$log" ] || continue
  echo "---- whole process: ${log##*/}"
  tail -200 "$log"
done
rm -rf "$whole_logs"
echo "whole process: $((SECONDS - start)) s"
[ "$whole_failed" -eq 0 ] || { echo "whole process: a test executable failed when run whole"; exit 1; }
