#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the runtime instrumented for coverage too), and
# runs each over a copy of its seed corpus fuzz/corpus/<name>/ for a fixed
# number of executions. A crash, a sanitizer report or a failed round trip
# fails the run and leaves the input under the printed artifact folder.
# Usage: scripts/fuzz.sh [runs per target, default 200000] [target...]
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_JOBS, FUZZ_PARALLEL,
# FUZZ_SECONDS (the most seconds per target, default 20: a target whose runs
# are slow stops there, which keeps CI's fuzz step bounded; 0 for no bound),
# FUZZ_MAX_LEN (the largest input, default 1 MiB: costs that grow with the
# square of the input only show on large ones), FUZZ_RSS_MB (memory per
# target, default 2048) and FUZZ_TIMEOUT (seconds one input may take,
# default 10): an input past either limit fails the run like a crash.
# FUZZ_BATCH=N builds and runs the targets N at a time and removes each
# batch's executables before the next. The targets link one shared runtime
# (TAVUN_SHARED_RUNTIME), so each executable holds only its own code.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-200000}
shift || true
BUILD=${FUZZ_BUILD:-build-fuzz}
# The leak checker leaves the libraries that keep their own data until exit
# (tests/lsan.supp says why for each).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}

# clang and its runtime libraries (libFuzzer, the sanitizers) are in the
# package list of scripts/setup.sh.
bash scripts/setup.sh

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVUN_FUZZ=ON -DTAVUN_SHARED_RUNTIME=ON \
  -DTAVUN_SANITIZE=address,undefined -DTAVUN_BUILD_TESTS=OFF -DTAVUN_BUILD_BENCH=OFF >/dev/null

work=$(mktemp -d)
# Targets run side by side, FUZZ_PARALLEL at a time (default: half the
# processors), each single-threaded; a failure is reported once all have
# ended, with the failing targets' logs.
run_target() {
  local t=$1 start=$SECONDS
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  # New inputs go to the scratch corpus (first folder), never into the seeds.
  if "$BUILD/fuzz/fuzz_$t" -runs="$RUNS" -max_total_time="${FUZZ_SECONDS:-20}" -artifact_prefix="$work/$t/artifacts/" \
       -max_len="${FUZZ_MAX_LEN:-1048576}" -rss_limit_mb="${FUZZ_RSS_MB:-2048}" -timeout="${FUZZ_TIMEOUT:-10}" \
       "$work/$t/corpus" "fuzz/corpus/$t" >"$work/$t/log" 2>&1; then
    echo "fuzz: fuzz_$t: $(grep -o 'Done [0-9]* runs' "$work/$t/log" | tail -1 | grep -o '[0-9]*' || echo "$RUNS") runs, $((SECONDS - start)) s, $(grep -o 'cov: [0-9]*' "$work/$t/log" | tail -1)"
  else
    touch "$work/$t/failed"
  fi
}
parallel=${FUZZ_PARALLEL:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
batch_size=${FUZZ_BATCH:-${#targets[@]}}
for ((i = 0; i < ${#targets[@]}; i += batch_size)); do
  batch=("${targets[@]:i:batch_size}")
  cmake --build "$BUILD" -j"${FUZZ_JOBS:-$(nproc)}" --target "${batch[@]/#/fuzz_}"
  running=0
  for t in "${batch[@]}"; do
    if ((running >= parallel)); then
      wait -n || true
      running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
  done
  wait
  if [ -n "${FUZZ_BATCH:-}" ]; then
    for t in "${batch[@]}"; do rm -f "$BUILD/fuzz/fuzz_$t"; done
  fi
done
failed=0
for t in "${targets[@]}"; do
  if [ -e "$work/$t/failed" ]; then
    tail -40 "$work/$t/log"
    echo "fuzz: fuzz_$t failed; its input is in $work/$t/artifacts/"
    failed=1
  fi
done
((failed == 0)) || exit 1
rm -rf "$work"
