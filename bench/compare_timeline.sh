#!/usr/bin/env bash
# Timeline composition beside ffmpeg's overlay filter, one run pinned to one
# core: 1080p frames of the same three layers (bench_timeline makes the
# pictures under /tmp/tavun_bench_timeline), ours from bench_timeline's real
# time per frame, ffmpeg's from 300 frames of two chained overlays in RGB to the
# null muxer (its time includes its start-up and the PNG decoding).
# Usage: bash bench/compare_timeline.sh BUILD_DIR
set -euo pipefail
build=${1:-build-release}
cpu=${BENCH_CPU:-2}
dir=/tmp/tavun_bench_timeline
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
need_tool taskset ffmpeg bc
BENCH_PREFIX=(taskset -c "$cpu")
out=$(bench_output bench_timeline --benchmark_format=csv)
# Frames per wall second from the benchmark's real time per frame (ms).
ours=$(echo "$out" | awk -F, '$1 == "\"BM_Compose1080pThreeLayers\"" { printf "%.1f", 1000 / $3 }')
start=$(date +%s%N)
taskset -c "$cpu" ffmpeg -v error -threads 1 -filter_threads 1 -loop 1 -i "$dir/bg.png" -loop 1 -i "$dir/mid.png" \
  -loop 1 -i "$dir/cap.png" -filter_complex \
  "[1]format=rgba,colorchannelmixer=aa=0.7[m];[0][m]overlay=480:270:format=rgb[a];[a][2]overlay=360:890:format=rgb" \
  -frames:v 300 -f null - >/dev/null 2>&1
end=$(date +%s%N)
theirs=$(echo "scale=1; 300 * 1000000000 / ($end - $start)" | bc)
printf '| benchmark | ours fps | ffmpeg overlay fps | ours/ffmpeg |\n|---|---|---|---|\n'
printf '| 1080p, three layers (full frame, half size at 70 %%, caption) | %s | %s | %s |\n' "$ours" "$theirs" \
  "$(echo "scale=2; $ours / $theirs" | bc)"
