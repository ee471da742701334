// The media modules: opening an MP4 file (every sample table read), a
// stream-copy remux of it, the MP3 scan and decoding of a whole file, the loudness of a
// minute of stereo, a 1080p I420 picture to RGBA, and frame grabs from a
// 1080p MJPEG AVI and a 1080p H.264 MP4. The inputs are made once by ffmpeg and lame under /tmp
// (bench/compare_media.sh times ffprobe, `ffmpeg -c copy`, ebur128, swscale
// and ffmpeg's own frame grab on the same files).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "codec/codec.h"
#include "loudness/loudness.h"
#include "media_remux/remux.h"
#include "media_tools/audio.h"
#include "media_tools/probe.h"
#include "mp3/mp3.h"
#include "mp4/mp4.h"

using namespace tavun;

namespace {

const std::string DIR = "/tmp/tavun_bench_media";

// Makes the input files once per process and remembers the shell's status; later calls just return
// the verdict. Each benchmark calls it first, so any of them can be run alone through a filter.
bool make_inputs() {
    static int made = [] {
        // The -s tests skip a file that exists and isn't empty, so inputs carry over between runs.
        // After changing the options of one, delete the old file or it will go on being used. The
        // && chain stops at the first command that fails.
        std::string cmd = "mkdir -p " + DIR + " && cd " + DIR +
                          " && { [ -s in.mp4 ] || ffmpeg -hide_banner -loglevel error -y -f lavfi"
                          " -i testsrc=size=320x240:rate=30 -f lavfi -i sine=sample_rate=48000 -t 600"
                          " -c:v libx264 -preset ultrafast -g 60 -c:a aac in.mp4; }"
                          " && { [ -s in.mp3 ] || { ffmpeg -hide_banner -loglevel error -y -f lavfi"
                          " -i sine=sample_rate=44100 -ac 2 -t 600 in.wav && lame --quiet -b 192 in.wav in.mp3 && rm -f in.wav; }; }"
                          " && { [ -s loud.wav ] || ffmpeg -hide_banner -loglevel error -y -f lavfi"
                          " -i anoisesrc=sample_rate=48000:amplitude=0.3 -ac 2 -t 60 loud.wav; }"
                          " && { [ -s frame.yuv ] || ffmpeg -hide_banner -loglevel error -y -f lavfi"
                          " -i testsrc=size=1920x1080 -frames:v 1 -pix_fmt yuv420p -f rawvideo frame.yuv; }"
                          " && { [ -s in1080.avi ] || ffmpeg -hide_banner -loglevel error -y -f lavfi"
                          " -i testsrc=size=1920x1080:rate=5 -t 10 -c:v mjpeg -q:v 3 in1080.avi; }"
                          " && { [ -s in1080.mp4 ] || ffmpeg -hide_banner -loglevel error -y -f lavfi"
                          " -i testsrc2=size=1920x1080:rate=30 -t 10 -c:v libx264 -preset veryfast"
                          " -pix_fmt yuv420p in1080.mp4; }";
        return std::system(cmd.c_str());
    }();
    return made == 0;
}

void BM_Mp4Open(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    // Declared outside the loop so that the count from the last iteration can be checked after the
    // timing.
    size_t samples = 0;
    for (auto _ : state) {
        auto f = mp4::Mp4File::open(DIR + "/in.mp4");
        if (!f.ok()) return state.SkipWithError(f.error().c_str());
        // Counts on both tracks being there; in.mp4 is made with one picture and one sound stream.
        samples = f->tracks[0].samples.size() + f->tracks[1].samples.size();
        benchmark::DoNotOptimize(samples);
    }
    // 600 seconds at 30 pictures a second are 18000 video samples alone, before any audio is
    // added, so a smaller sum means an incomplete table.
    if (samples < 18000) state.SkipWithError("too few samples read");
    state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_Mp4Open)->Unit(benchmark::kMillisecond);

void BM_RemuxConcatOne(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    for (auto _ : state) {
        // With a single input there is nothing to join, which leaves the cost of reading the
        // tables, copying the samples and writing a new file. Each iteration writes to the same
        // path.
        auto st = media_remux::concat({DIR + "/in.mp4"}, DIR + "/out.mp4");
        if (!st.ok()) return state.SkipWithError(st.error().c_str());
    }
}
BENCHMARK(BM_RemuxConcatOne)->Unit(benchmark::kMillisecond);

void BM_Mp3Scan(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("lame could not make the input");
    // The file is read into memory first, so the loop times the scan without the disk.
    std::ifstream in(DIR + "/in.mp3", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string bytes = s.str();
    for (auto _ : state) {
        auto info = mp3::scan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // An MPEG-1 Layer III frame holds 1152 samples, so 600 s * 44100 / 1152 comes to about
        // 22969 frames; 22000 leaves some slack.
        if (!info || info->frames.size() < 22000) return state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(info->samples);
    }
}
BENCHMARK(BM_Mp3Scan)->Unit(benchmark::kMillisecond);

// The same 10-minute file decoded whole to 16-bit PCM.
void BM_Mp3Decode(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("lame could not make the input");
    std::ifstream in(DIR + "/in.mp3", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string bytes = s.str();
    for (auto _ : state) {
        auto pcm = mp3::decode_file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // Two channels at 44100 Hz for 599 of the 600 seconds, 52827600 values, so up to a second
        // may be missing at the ends.
        if (!pcm || pcm->samples.size() < 2u * 44100 * 599) return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pcm->samples.data());
    }
}
BENCHMARK(BM_Mp3Decode)->Unit(benchmark::kMillisecond);

void BM_Loudness(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    // Decoded ahead of the loop, which then measures loudness alone.
    auto pcm = media_tools::decode_audio(DIR + "/loud.wav");
    if (!pcm) return state.SkipWithError(pcm.error().c_str());
    for (auto _ : state) {
        auto m = loudness::measure(pcm->samples.data(), pcm->samples.size(), pcm->sample_rate, pcm->channels);
        benchmark::DoNotOptimize(m.integrated);
    }
}
BENCHMARK(BM_Loudness)->Unit(benchmark::kMillisecond);

void BM_I420To1080p(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    auto yuv = media_tools::read_whole_file(DIR + "/frame.yuv");
    // I420 takes a full luma plane and two quarter-size chroma planes: 1920 * 1080 * 3 / 2 =
    // 3110400 bytes. The plane pointers below rely on at least that many.
    if (!yuv || yuv->size() < 1920 * 1080 * 3 / 2) return state.SkipWithError("no picture");
    // Points into yuv's own buffer, so yuv has to outlive the loop and stay unchanged.
    const auto* y = reinterpret_cast<const uint8_t*>(yuv->data());
    // A chroma plane is 960 * 540 = 518400 bytes, half the luma size each way.
    const size_t luma = 1920 * 1080, chroma = luma / 4;
    for (auto _ : state) {
        // The planes follow one another as Y, U, V with no padding between rows, so each stride
        // equals its plane's width.
        auto img = codec::i420_to_rgba(1920, 1080, {y, luma, 1920}, {y + luma, chroma, 960},
                                       {y + luma + chroma, chroma, 960});
        benchmark::DoNotOptimize(img.pixels.data());
    }
}
BENCHMARK(BM_I420To1080p)->Unit(benchmark::kMillisecond);

void BM_FrameGrab1080p(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    for (auto _ : state) {
        // The middle of the 10-second clip. MJPEG pictures are coded independently, so this one
        // can be decoded without those before it, unlike in the H.264 case below.
        auto img = media_tools::frame_at(DIR + "/in1080.avi", 0, 0, 5.0);
        if (!img) return state.SkipWithError(img.error().c_str());
        benchmark::DoNotOptimize(img->pixels.data());
    }
}
BENCHMARK(BM_FrameGrab1080p)->Unit(benchmark::kMillisecond);

// A frame grab at 5 s of a 1080p30 H.264 MP4 whose only sync samples are at
// 0 and 8.3 s: 150 pictures decoded, one converted.
void BM_FrameGrab1080pH264(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    for (auto _ : state) {
        // The sync points come from x264's default limit of 250 pictures between key frames, 250 /
        // 30 = 8.3 s. Another time here, or a -g option on in1080.mp4, would change how many
        // pictures are decoded.
        auto img = media_tools::frame_at(DIR + "/in1080.mp4", 0, 0, 5.0);
        if (!img) return state.SkipWithError(img.error().c_str());
        benchmark::DoNotOptimize(img->pixels.data());
    }
}
BENCHMARK(BM_FrameGrab1080pH264)->Unit(benchmark::kMillisecond);

}  // namespace
