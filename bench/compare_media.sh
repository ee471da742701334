#!/usr/bin/env bash
# The media benchmarks beside their yardsticks, one run pinned to one core:
# opening a 10-minute MP4 (ours: every sample table; ffprobe: its packet
# list), a stream-copy remux of it (ours: concat of one file; ffmpeg -c copy),
# and the MP3 scan of a 10-minute file beside ffprobe's packet list.
# Usage: bash bench/compare_media.sh BUILD_DIR
set -euo pipefail
build=${1:-build-release}
cpu=${BENCH_CPU:-2}
dir=/tmp/tavun_bench_media
out=$(taskset -c "$cpu" "$build/bench/bench_media" --benchmark_format=csv 2>/dev/null)
ours() { echo "$out" | awk -F, -v n="\"$1\"" '$1 == n { printf "%.1f", $3 }'; }
ms() {
  local start end
  start=$(date +%s%N)
  taskset -c "$cpu" "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "scale=1; ($end - $start) / 1000000" | bc
}
probe_mp4=$(ms ffprobe -v error -show_packets "$dir/in.mp4")
copy=$(ms ffmpeg -v error -y -i "$dir/in.mp4" -c copy -map 0 "$dir/copy.mp4")
probe_mp3=$(ms ffprobe -v error -show_packets "$dir/in.mp3")
rm -f "$dir/copy.mp4" "$dir/out.mp4"
printf '| benchmark | ours ms | yardstick ms | yardstick/ours |\n|---|---|---|---|\n'
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(echo "scale=1; $3 / $2" | bc)"; }
row "MP4 open, 10 min 320x240 + AAC (ffprobe -show_packets)" "$(ours BM_Mp4Open)" "$probe_mp4"
row "stream-copy remux of it (ffmpeg -c copy)" "$(ours BM_RemuxConcatOne)" "$copy"
row "MP3 scan, 10 min 192 kbit/s (ffprobe -show_packets)" "$(ours BM_Mp3Scan)" "$probe_mp3"
