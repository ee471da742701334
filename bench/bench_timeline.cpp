// Timeline composition: 1080p frames of three layers (a full-frame picture
// filled to the canvas, a half-size picture with alpha at 70 % opacity, and
// a caption), composed on the canvas as a render step does without encoding.
// The pictures are made once by ffmpeg under /tmp (bench/compare_timeline.sh
// composes the same three with ffmpeg's overlay filter).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "image_codec/codec.h"
#include "media_tools/compose.h"

using namespace tavun;

namespace {

const std::string DIR = "/tmp/tavun_bench_timeline";

bool make_inputs() {
    static int made = [] {
        const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
        std::string cmd = "mkdir -p " + DIR + " && cd " + DIR + " && { [ -s bg.png ] || " + ff +
                          "-f lavfi -i testsrc2=size=1920x1080 -frames:v 1 bg.png; } && { [ -s mid.png ] || " + ff +
                          "-f lavfi -i testsrc=size=960x540 -vf format=rgba,colorchannelmixer=aa=0.8 -frames:v 1 "
                          "mid.png; } && { [ -s cap.png ] || " + ff +
                          "-f lavfi -i color=c=black@0.6:size=1200x120,format=rgba -frames:v 1 cap.png; }";
        return std::system(cmd.c_str());
    }();
    return made == 0;
}

std::shared_ptr<const image_codec::RgbaImage> load(const std::string& name) {
    std::ifstream in(DIR + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    auto img = image_codec::decode(s.str());
    if (!img) return nullptr;
    return std::make_shared<const image_codec::RgbaImage>(img.take());
}

media_tools::VClip layer(std::shared_ptr<const image_codec::RgbaImage> img, const char* fit, double x, double y,
                         double opacity) {
    media_tools::VClip c;
    c.source = media_tools::ClipSource::still(std::move(img));
    c.fit = fit;
    c.duration = 1e9;
    c.position = {x, y};
    c.opacity = opacity;
    return c;
}

void BM_Compose1080pThreeLayers(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the input");
    auto bg = load("bg.png"), mid = load("mid.png"), cap = load("cap.png");
    if (!bg || !mid || !cap) return state.SkipWithError("the pictures did not decode");
    std::vector<media_tools::VClip> clips;
    clips.push_back(layer(bg, "fill", 0.5, 0.5, 1));
    clips.push_back(layer(mid, "none", 0.5, 0.5, 0.7));
    clips.push_back(layer(cap, "none", 0.5, 0.88, 1));
    image_codec::RgbaImage canvas;
    canvas.width = 1920, canvas.height = 1080;
    uint64_t frame = 0;
    for (auto _ : state) {
        canvas.pixels.assign(size_t{1920} * 1080, 0xFF000000u);
        for (auto& c : clips)
            if (!media_tools::draw_clip(canvas, c, double(frame) / 30).ok()) return state.SkipWithError("draw failed");
        benchmark::DoNotOptimize(canvas.pixels.data());
        ++frame;
    }
    // The caption's centre pixel: the black box at 60 % over the middle layer.
    if (canvas.at(960, 950) >> 24 != 0xFF) state.SkipWithError("the canvas is not opaque");
    state.counters["fps"] = benchmark::Counter(double(frame), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Compose1080pThreeLayers)->Unit(benchmark::kMillisecond);

}  // namespace
