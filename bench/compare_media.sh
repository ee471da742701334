#!/usr/bin/env bash
# The media benchmarks beside their yardsticks, one run pinned to one core:
# opening a 10-minute MP4 (ours: every sample table; ffprobe: its packet
# list), a stream-copy remux of it (ours: concat of one file; ffmpeg -c copy),
# the MP3 scan of a 10-minute file beside ffprobe's packet list, its decoding
# beside ffmpeg's and mpg123's, loudness of
# a minute of stereo beside ffmpeg's ebur128 filter, a 1080p I420 picture to
# RGBA beside swscale, and frame grabs at 5 s of a 1080p MJPEG AVI and of a
# 1080p H.264 MP4 beside ffmpeg's (the yardsticks' times include their
# start-up). The H.264 grab runs again with both sides on BENCH_CPUS
# (four processors by default), where both decode on frame threads.
# Usage: bash bench/compare_media.sh BUILD_DIR
set -euo pipefail
build=${1:-build-release}
cpu=${BENCH_CPU:-2}
cpus=${BENCH_CPUS:-2-5}
dir=/tmp/tavun_bench_media
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
need_tool taskset ffmpeg ffprobe mpg123 bc
BENCH_PREFIX=(taskset -c "$cpu")
out=$(bench_output bench_media --benchmark_format=csv)
BENCH_PREFIX=(taskset -c "$cpus")
out_many=$(bench_output bench_media --benchmark_format=csv --benchmark_filter='^BM_FrameGrab1080pH264$')
ours() { echo "${2:-$out}" | awk -F, -v n="\"$1\"" '$1 == n { printf "%.1f", $3 }'; }
ms() {
  local start end on=$cpu
  [ "$1" = --on ] && { on=$2; shift 2; }
  start=$(date +%s%N)
  taskset -c "$on" "$@" >/dev/null 2>&1 || bench_fail "the yardstick failed: $*"
  end=$(date +%s%N)
  echo "scale=1; ($end - $start) / 1000000" | bc
}
probe_mp4=$(ms ffprobe -v error -show_packets "$dir/in.mp4")
copy=$(ms ffmpeg -v error -y -i "$dir/in.mp4" -c copy -map 0 "$dir/copy.mp4")
probe_mp3=$(ms ffprobe -v error -show_packets "$dir/in.mp3")
decode_mp3=$(ms ffmpeg -v error -i "$dir/in.mp3" -f s16le -y /dev/null)
mpg123_mp3=$(ms mpg123 -q -s "$dir/in.mp3")
ebur=$(ms ffmpeg -v error -nostats -i "$dir/loud.wav" -af ebur128 -f null -)
sws=$(ms ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 1920x1080 -i "$dir/frame.yuv" -pix_fmt bgra -f null -)
grab=$(ms ffmpeg -v error -y -ss 5 -i "$dir/in1080.avi" -frames:v 1 -f rawvideo -pix_fmt bgra "$dir/grab.raw")
grab_h264=$(ms ffmpeg -v error -y -ss 5 -i "$dir/in1080.mp4" -frames:v 1 -f rawvideo -pix_fmt rgba "$dir/grab.raw")
grab_h264_one=$(ms ffmpeg -v error -y -threads 1 -ss 5 -i "$dir/in1080.mp4" -frames:v 1 -f rawvideo -pix_fmt rgba "$dir/grab.raw")
grab_h264_many=$(ms --on "$cpus" ffmpeg -v error -y -ss 5 -i "$dir/in1080.mp4" -frames:v 1 -f rawvideo -pix_fmt rgba "$dir/grab.raw")
rm -f "$dir/grab.raw"
rm -f "$dir/copy.mp4" "$dir/out.mp4"
printf '| benchmark | ours ms | yardstick ms | yardstick/ours |\n|---|---|---|---|\n'
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(echo "scale=1; $3 / $2" | bc)"; }
row "MP4 open, 10 min 320x240 + AAC (ffprobe -show_packets)" "$(ours BM_Mp4Open)" "$probe_mp4"
row "stream-copy remux of it (ffmpeg -c copy)" "$(ours BM_RemuxConcatOne)" "$copy"
row "MP3 scan, 10 min 192 kbit/s (ffprobe -show_packets)" "$(ours BM_Mp3Scan)" "$probe_mp3"
row "MP3 decode, the same file to 16-bit PCM (ffmpeg -f s16le)" "$(ours BM_Mp3Decode)" "$decode_mp3"
row "MP3 decode, the same file to 16-bit PCM (mpg123 -s)" "$(ours BM_Mp3Decode)" "$mpg123_mp3"
row "loudness, 60 s 48 kHz stereo (ffmpeg -af ebur128)" "$(ours BM_Loudness)" "$ebur"
row "1080p I420 to RGBA (swscale through ffmpeg)" "$(ours BM_I420To1080p)" "$sws"
row "frame grab at 5 s, 1080p MJPEG AVI (ffmpeg -ss 5 -frames:v 1)" "$(ours BM_FrameGrab1080p)" "$grab"
row "frame grab at 5 s, 1080p H.264 MP4 (ffmpeg -ss 5 -frames:v 1)" "$(ours BM_FrameGrab1080pH264)" "$grab_h264"
row "the same, ffmpeg -threads 1" "$(ours BM_FrameGrab1080pH264)" "$grab_h264_one"
row "the same on processors $cpus, both threaded" "$(ours BM_FrameGrab1080pH264 "$out_many")" "$grab_h264_many"
