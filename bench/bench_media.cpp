// The media modules: opening an MP4 file (every sample table read), a
// stream-copy remux of it, and the MP3 scan of a whole file. The inputs are
// made once by ffmpeg and lame under /tmp (bench/compare_media.sh times
// ffprobe and `ffmpeg -c copy` on the same files).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "media_remux/remux.h"
#include "mp3/mp3.h"
#include "mp4/mp4.h"

using namespace tavun;

namespace {

const std::string DIR = "/tmp/tavun_bench_media";

bool make_inputs() {
    static int made = [] {
        std::string cmd = "mkdir -p " + DIR + " && cd " + DIR +
                          " && { [ -s in.mp4 ] || ffmpeg -hide_banner -loglevel error -y -f lavfi"
                          " -i testsrc=size=320x240:rate=30 -f lavfi -i sine=sample_rate=48000 -t 600"
                          " -c:v libx264 -preset ultrafast -g 60 -c:a aac in.mp4; }"
                          " && { [ -s in.mp3 ] || { ffmpeg -hide_banner -loglevel error -y -f lavfi"
                          " -i sine=sample_rate=44100 -ac 2 -t 600 in.wav && lame --quiet -b 192 in.wav in.mp3 && rm -f in.wav; }; }";
        return std::system(cmd.c_str());
    }();
    return made == 0;
}

void BM_Mp4Open(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    size_t samples = 0;
    for (auto _ : state) {
        auto f = mp4::Mp4File::open(DIR + "/in.mp4");
        if (!f.ok()) return state.SkipWithError(f.error().c_str());
        samples = f->tracks[0].samples.size() + f->tracks[1].samples.size();
        benchmark::DoNotOptimize(samples);
    }
    if (samples < 18000) state.SkipWithError("too few samples read");
    state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_Mp4Open)->Unit(benchmark::kMillisecond);

void BM_RemuxConcatOne(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    for (auto _ : state) {
        auto st = media_remux::concat({DIR + "/in.mp4"}, DIR + "/out.mp4");
        if (!st.ok()) return state.SkipWithError(st.error().c_str());
    }
}
BENCHMARK(BM_RemuxConcatOne)->Unit(benchmark::kMillisecond);

void BM_Mp3Scan(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("lame could not make the input");
    std::ifstream in(DIR + "/in.mp3", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string bytes = s.str();
    for (auto _ : state) {
        auto info = mp3::scan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (!info || info->frames.size() < 22000) return state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(info->samples);
    }
}
BENCHMARK(BM_Mp3Scan)->Unit(benchmark::kMillisecond);

}  // namespace
