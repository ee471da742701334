#!/usr/bin/env bash
# NV12 conversion of a 1080p picture beside swscale (ffmpeg converting the
# same BGRA frame 100 times, its start-up divided over them), and the frames
# a second of a 720p broadcast's per-frame work to HLS.
# Usage: bash bench/compare_stream.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
dir=/tmp/tavun_bench_stream
mkdir -p "$dir"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 -pix_fmt bgra -f rawvideo "$dir/frame.bgra"
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
out=$(bench_output bench_stream --benchmark_format=csv)
ours() { echo "$out" | awk -F, -v n="\"$1\"" '$1 == n { printf "%.2f", $3 }'; }
start=$(date +%s%N)
ffmpeg -v error -stream_loop 99 -f rawvideo -pix_fmt bgra -s 1920x1080 -i "$dir/frame.bgra" -pix_fmt nv12 -f null -
end=$(date +%s%N)
sws=$(echo "scale=2; ($end - $start) / 100000000" | bc)
printf '| benchmark | ours | swscale |\n|---|---|---|\n'
printf '| 1080p RGBA to NV12, one thread | %s ms | %s ms |\n' "$(ours BM_Nv12_1080p/1/real_time)" "$sws"
printf '| 1080p RGBA to NV12, worker threads | %s ms | |\n' "$(ours BM_Nv12_1080p/0/real_time)"
printf '| 720p broadcast frame to HLS | %s ms | |\n' "$(ours BM_Broadcast720p/real_time)"
