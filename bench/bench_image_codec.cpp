// DEFLATE and PNG against the C libraries, in one run: inflate of a 100 MB
// corpus against zlib's uncompress, the compressor against zlib level 1
// (sizes shown as counters), and PNG decoding of a 4000x3000 image against
// libpng. zlib and libpng are linked into this program only.
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "image_codec/codec.h"
#include "deflate/deflate.h"
#include "deflate_corpus.h"

namespace ic = tavun::image_codec;

namespace {

const std::string& corpus() { return bench_support::deflate_corpus(); }
std::string zlib_level(const std::string& in, int level) { return bench_support::zlib_compress(in, level); }

const std::string& corpus_z6() {
    static const std::string z = zlib_level(corpus(), 6);
    return z;
}

void BM_InflateOurs(benchmark::State& st) {
    const std::string& z = corpus_z6();  // built before the timing starts
    for (auto _ : st) {
        auto r = tavun::deflate::zlib_decompress(z);
        if (!r || r.value().size() != corpus().size()) std::abort();
        benchmark::DoNotOptimize(r.value().data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * corpus().size()));
}

void BM_InflateZlib(benchmark::State& st) {
    const std::string& z = corpus_z6();
    std::string out(corpus().size(), '\0');
    for (auto _ : st) {
        uLongf n = out.size();
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK ||
            n != corpus().size())
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * corpus().size()));
}

const std::string& sample() {
    static const std::string s = corpus().substr(0, 16u << 20);
    return s;
}

void BM_CompressOurs(benchmark::State& st) {
    sample();
    size_t size = 0;
    for (auto _ : st) {
        std::string z = tavun::deflate::zlib_compress(sample());
        size = z.size();
        benchmark::DoNotOptimize(z.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sample().size()));
    st.counters["ratio"] = static_cast<double>(sample().size()) / static_cast<double>(size);
}

void BM_CompressZlibLevel1(benchmark::State& st) {
    sample();
    size_t size = 0;
    for (auto _ : st) {
        std::string z = zlib_level(sample(), 1);
        size = z.size();
        benchmark::DoNotOptimize(z.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sample().size()));
    st.counters["ratio"] = static_cast<double>(sample().size()) / static_cast<double>(size);
}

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

BENCHMARK(BM_InflateOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressZlibLevel1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeLibpng)->Unit(benchmark::kMillisecond);
