#!/usr/bin/env bash
# The platform codecs and the timeline export beside ffmpeg with the same
# settings and the same libraries, one run on the same pinned processors:
# bench_platform_codecs at full size (TAVUN_BENCH_CODEC_FULL=1: a minute of
# 1080p30 video, four minutes of 48 kHz stereo, a 60 s timeline) and these
# ffmpeg commands on its inputs under /tmp/tavun_bench_codecs:
#   H.264 encode  30 RGBA frames in a loop to 1800, libx264 veryfast,
#                 zerolatency, baseline, 6 Mbit/s, GOP 60, no B-frames, NV12
#   H.264 decode  the x264 stream, slice threads, to BGRA through swscale
#   AAC encode    the PCM, -c:a aac at 128 kbit/s
#   AAC decode    the ADTS file to 16-bit PCM
#   timeline      the three pictures looped, format=rgba and
#                 colorchannelmixer=aa=0.7 on the middle one, two overlays
#                 in RGB, then the H.264 settings above at 8 Mbit/s to MP4
#   720p exports  10 s at 30 fps to MP4 with the x264 options our export
#                 sets (veryfast, zerolatency, baseline, 8 Mbit/s, GOP 60,
#                 no B-frames, forced IDR, BT.709 tags; the same option
#                 string in both files' x264 SEI): the clip decoded to NV12;
#                 the still picture looped and converted; the clip under
#                 the picture at aa=0.5 overlaid in RGB, then NV12
# ffmpeg's times are wall time of the whole process (its start-up and
# reading included: tens of milliseconds).
#
#   bash bench/compare_codecs.sh build-release
set -euo pipefail
build=${1:-build-release}
cpus=${BENCH_CPUS:-8-11}
dir=/tmp/tavun_bench_codecs
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
BUILD=$build
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
need_tool taskset ffmpeg
BENCH_PREFIX=(env TAVUN_BENCH_CODEC_FULL=1 taskset -c "$cpus")
out=$(bench_output bench_platform_codecs --benchmark_format=json)
# Milliseconds of real time of one benchmark of the JSON report.
ours() {
  echo "$out" | python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b["name"] == sys.argv[1] + "/real_time": print(round(b["real_time"]))' "$1"
}
ms() {
  local start end
  start=$(date +%s%N)
  taskset -c "$cpus" "$@" > /dev/null 2>&1 || bench_fail "the yardstick failed: $*"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
x264=(-c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -g 60 -bf 0)
ff=(ffmpeg -hide_banner -nostdin -v error -y)
enc=$(ms "${ff[@]}" -f rawvideo -pix_fmt rgba -s 1920x1080 -r 30 -stream_loop -1 -i "$dir/frames.rgba" -frames:v 1800 \
  "${x264[@]}" -b:v 6000000 -pix_fmt nv12 -f h264 /dev/null)
dec=$(ms "${ff[@]}" -threads 0 -thread_type slice -i "$dir/video60.h264" -fps_mode passthrough -pix_fmt bgra -f rawvideo /dev/null)
aenc=$(ms "${ff[@]}" -f s16le -ar 48000 -ac 2 -i "$dir/audio240.pcm" -c:a aac -b:a 128k -f adts /dev/null)
adec=$(ms "${ff[@]}" -i "$dir/audio240.adts" -f s16le /dev/null)
tl=$(ms "${ff[@]}" -r 30 -i "$dir/bg.png" -r 30 -i "$dir/mid.png" -r 30 -i "$dir/cap.png" -filter_complex \
  "[0]loop=loop=-1:size=1,setpts=N/30/TB[b];[1]loop=loop=-1:size=1,setpts=N/30/TB,format=rgba,colorchannelmixer=aa=0.7[m];[2]loop=loop=-1:size=1,setpts=N/30/TB[c];[b][m]overlay=480:270:format=rgb[a];[a][c]overlay=360:890:format=rgb,format=nv12" \
  -frames:v 1800 "${x264[@]}" -b:v 8000000 -f mp4 "$dir/ff_timeline.mp4")
rm -f "$dir/ff_timeline.mp4"
x720=(-c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -g 60 -bf 0 -b:v 8000000 -forced-idr 1
  -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv -frames:v 300 -f mp4 "$dir/ff_720.mp4")
tov=scale=out_color_matrix=bt709:out_range=tv,format=nv12
v720=$(ms "${ff[@]}" -i "$dir/clip720_10.mp4" -vf format=nv12 "${x720[@]}")
s720=$(ms "${ff[@]}" -r 30 -i "$dir/still720.png" -filter_complex "[0]loop=loop=-1:size=1,setpts=N/30/TB,$tov" "${x720[@]}")
o720=$(ms "${ff[@]}" -i "$dir/clip720_10.mp4" -r 30 -i "$dir/over720.png" -filter_complex \
  "[1]loop=loop=-1:size=1,setpts=N/30/TB,format=rgba,colorchannelmixer=aa=0.5[o];[0][o]overlay=format=rgb,$tov" \
  "${x720[@]}")
rm -f "$dir/ff_720.mp4"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '| work | ours ms | ffmpeg ms | ffmpeg/ours |\n|---|---|---|---|\n'
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(echo "scale=2; $3 / $2" | bc)"; }
row "H.264 encode, 60 s 1080p30 RGBA (libx264 veryfast baseline, 6 Mbit/s)" "$(ours BM_H264Encode1080p)" "$enc"
row "H.264 decode, the same minute to RGBA" "$(ours BM_H264Decode1080p)" "$dec"
row "AAC-LC encode, 4 min 48 kHz stereo, 128 kbit/s" "$(ours BM_AacEncode)" "$aenc"
row "AAC decode, the same 4 min to 16-bit PCM" "$(ours BM_AacDecode)" "$adec"
row "timeline export, 60 s 1080p, three layers, to MP4" "$(ours BM_TimelineExport1080p)" "$tl"
row "timeline export, 10 s 720p30, a video clip" "$(ours BM_TimelineExport720p/video)" "$v720"
row "timeline export, 10 s 720p30, a still picture" "$(ours BM_TimelineExport720p/still)" "$s720"
row "timeline export, 10 s 720p30, the clip under a picture at 50 %" "$(ours BM_TimelineExport720p/overlay)" "$o720"
