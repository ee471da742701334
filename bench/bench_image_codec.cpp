// PNG decoding of a 4000x3000 image against libpng (the DEFLATE figures are
// bench_deflate's). libpng is linked into this program only.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdlib>
#include <string>

#include "image_codec/codec.h"

namespace ic = tavun::image_codec;

namespace {

// A 4000x3000 picture with gradients, edges and some noise, as our encoder
// writes it.
const std::string& big_png() {
    static const std::string png = [] {
        ic::RgbaImage img = ic::RgbaImage::create(4000, 3000).take();
        uint32_t x = 1;
        for (uint32_t y = 0; y < 3000; ++y)
            for (uint32_t c = 0; c < 4000; ++c) {
                x = x * 1664525u + 1013904223u;
                uint32_t r = (c * 255 / 3999), g = (y * 255 / 2999), b = ((c / 100 + y / 100) & 1) ? 200 : 40;
                uint32_t n = (x >> 29);
                img.at(c, y) = 0xFF000000u | ((r + n) & 255) << 16 | ((g + n) & 255) << 8 | b;
            }
        return ic::encode_png(img).take();
    }();
    return png;
}

void BM_PngDecodeOurs(benchmark::State& st) {
    big_png();
    for (auto _ : st) {
        auto r = ic::decode_png(big_png());
        if (!r) std::abort();
        benchmark::DoNotOptimize(r.value().pixels.data());
    }
}

void BM_PngDecodeLibpng(benchmark::State& st) {
    big_png();
    std::string buffer(size_t{4000} * 3000 * 4, '\0');
    for (auto _ : st) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, big_png().data(), big_png().size())) std::abort();
        image.format = PNG_FORMAT_BGRA;
        if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) std::abort();
        benchmark::DoNotOptimize(buffer.data());
    }
}

}  // namespace

BENCHMARK(BM_PngDecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeLibpng)->Unit(benchmark::kMillisecond);
