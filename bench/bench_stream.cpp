// Live streaming: NV12 conversion of a 1080p picture (on the worker threads
// and on one), and the per-frame work of a 720p broadcast to HLS - the
// composition of an image layer, the H.264 encoder (on the platform codec;
// here the fake VideoToolbox) and the segment writing - as frames a second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "stream/files.h"
#include "stream/publisher.h"
#include "stream/stream.h"

using namespace tavun;

namespace {

image_codec::RgbaImage noise(uint32_t w, uint32_t h) {
    image_codec::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t{w} * h);
    std::mt19937 rng(7);
    for (uint32_t& p : img.pixels) p = rng() | 0xFF000000u;
    return img;
}

void BM_Nv12_1080p(benchmark::State& state) {
    const auto img = noise(1920, 1080);
    const unsigned workers = static_cast<unsigned>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(stream::rgba_to_nv12(img, workers));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Nv12_1080p)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Broadcast720p(benchmark::State& state) {
    char tmpl[] = "/tmp/bench_stream_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    stream::publisher::PublishConfig config;
    config.width = 1280;
    config.height = 720;
    config.fps = 30;
    stream::publisher::Layer layer;
    layer.source = stream::publisher::ImageSource{std::make_shared<const image_codec::RgbaImage>(noise(1920, 1080))};
    layer.radius = 24;
    config.layers = {layer};
    auto encoder = std::move(*stream::video_encoder({1280, 720, 30, 2500000, 60}));
    auto sink = std::move(*stream::files::HlsSink::open(dir + "/live.m3u8"));
    stream::StreamInfo info;
    info.video = true;
    info.width = 1280;
    info.height = 720;
    info.fps = 30;
    (void)sink->start(info);
    std::vector<stream::publisher::Fitted> cache;
    uint64_t frame = 0;
    for (auto _ : state) {
        const auto canvas = stream::publisher::compose(config, cache, stream::publisher::acquire_picture);
        auto packets = encoder->encode(canvas, frame * 1000 / 30, false);
        for (const auto& p : *packets) (void)sink->video(p);
        ++frame;
    }
    sink->close();
    state.SetItemsProcessed(state.iterations());
    std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_Broadcast720p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
