// JPEG decoding and encoding of a 4000x3000 photo-like picture beside
// libjpeg-turbo's djpeg and cjpeg (run as child processes over files in
// /tmp; wall time, so the children count), and decoding of a 100-frame GIF
// animation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "image_codec/gif.h"
#include "image_codec/jpeg.h"

namespace ic = tavun::image_codec;

namespace {

// Gradients, soft shapes and grain, like a camera frame.
const ic::RgbaImage& photo() {
    // Built on the first call and kept until exit, so all later calls share one picture. The
    // benchmarks call photo(), directly or through the files made from it, ahead of their loops to
    // keep these 12 million pixels out of the timing.
    static const ic::RgbaImage img = [] {
        ic::RgbaImage out = ic::RgbaImage::create(4000, 3000).take();
        uint32_t s = 1;
        for (uint32_t y = 0; y < 3000; ++y)
            for (uint32_t x = 0; x < 4000; ++x) {
                // Unsigned arithmetic wraps modulo 2^32, and the fixed seed of 1 gives the same
                // grain on each run, so timings compare like with like.
                s = s * 1664525u + 1013904223u;
                // The top three bits are 0 to 7, so n runs from -4 to 3.
                int n = static_cast<int>(s >> 29) - 4;
                int dx = static_cast<int>(x) - 2000, dy = static_cast<int>(y) - 1500;
                int r = static_cast<int>(x * 255 / 3999) + n;
                int g = static_cast<int>(y * 255 / 2999) - n;
                // The squared distance peaks at pixel (0, 0): 2000 * 2000 + 1500 * 1500 = 6250000,
                // which fits an int and divides down to 156.
                int b = (dx * dx + dy * dy) / 40000 % 256 + n;
                // Grain can carry a channel out of range: at x = 3999 red reaches 255 + 3 = 258,
                // at x = 0 it falls to -4. Unclamped, those bits would spill into the neighbouring
                // channels once shifted.
                auto c = [](int v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
                out.at(x, y) = 0xFF000000u | c(r) << 16 | c(g) << 8 | c(b);
            }
        return out;
    }();
    return img;
}

// The process id keeps two runs at the same time from writing over each other's files.
std::string temp(const char* name) { return "/tmp/tavun_bench_" + std::to_string(getpid()) + "_" + name; }

// The stream closes when this returns, so the bytes have left its buffer before a child process
// opens the file.
void write(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The photo as cjpeg writes it at quality 90, 4:2:0, and as a PPM.
const std::string& photo_ppm_path() {
    static const std::string path = [] {
        std::string p = temp("photo.ppm");
        std::string s = "P6\n4000 3000\n255\n";
        // 4000 * 3000 pixels at three bytes each; reserving them at once spares the string its
        // repeated regrowth.
        s.reserve(s.size() + 36000000);
        for (uint32_t px : photo().pixels) {
            // P6 data is red, green, blue without padding. The casts keep the low eight bits,
            // which drops the alpha byte at the top of the pixel.
            s.push_back(static_cast<char>(px >> 16));
            s.push_back(static_cast<char>(px >> 8));
            s.push_back(static_cast<char>(px));
        }
        write(p, s);
        return p;
    }();
    return path;
}

const std::string& photo_jpeg() {
    static const std::string bytes = [] {
        std::string out = temp("photo.jpg");
        // photo_ppm_path() runs while the command is being put together, so the PPM is on disk
        // before cjpeg starts. A missing cjpeg also gives a non-zero status and ends the program.
        if (std::system(("cjpeg -quality 90 '" + photo_ppm_path() + "' > '" + out + "'").c_str()) != 0) std::abort();
        std::ifstream f(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    return bytes;
}

void BM_JpegDecodeOurs(benchmark::State& st) {
    // The first call runs cjpeg, so it has to happen before the timed loop.
    photo_jpeg();
    for (auto _ : st) {
        auto r = ic::decode_jpeg(photo_jpeg());
        if (!r || r.value().width != 4000) std::abort();
        benchmark::DoNotOptimize(r.value().pixels.data());
    }
}

void BM_JpegDecodeDjpeg(benchmark::State& st) {
    std::string in = temp("decode.jpg");
    write(in, photo_jpeg());
    std::string cmd = "djpeg -dct float '" + in + "' > /dev/null";
    for (auto _ : st)
        if (std::system(cmd.c_str()) != 0) std::abort();
    std::remove(in.c_str());
}

void BM_JpegEncodeOurs(benchmark::State& st) {
    photo();
    for (auto _ : st) {
        auto r = ic::jpeg_enc::encode_jpeg(photo(), 90);
        if (!r) std::abort();
        benchmark::DoNotOptimize(r.value().data());
    }
}

// cjpeg with our encoder's settings: 4:4:4, quality 90, float DCT.
void BM_JpegEncodeCjpeg(benchmark::State& st) {
    // Building the command here also writes the PPM if no earlier benchmark did, ahead of the
    // timing.
    std::string cmd = "cjpeg -sample 1x1 -dct float -quality 90 '" + photo_ppm_path() + "' > /dev/null";
    for (auto _ : st)
        if (std::system(cmd.c_str()) != 0) std::abort();
}

// 100 frames of 320x240, each a moving box over a shared background.
const std::string& animation() {
    static const std::string gif = [] {
        std::vector<ic::RgbaImage> frames;
        for (uint32_t f = 0; f < 100; ++f) {
            ic::RgbaImage img = ic::RgbaImage::create(320, 240).take();
            for (uint32_t y = 0; y < 240; ++y)
                for (uint32_t x = 0; x < 320; ++x) {
                    // A 60x60 box that moves two pixels a frame: frame 0 covers x 0 to 59, frame
                    // 99 covers 198 to 257, still inside the 320 columns.
                    bool box = x >= f * 2 && x < f * 2 + 60 && y >= 90 && y < 150;
                    // The conditional binds loosest, so all the ORs belong to the background. Its
                    // green changes in 20-pixel cells: at x = 319, y = 239 it is (15 * 13 + 11 *
                    // 7) % 200 = 72. The modulus keeps it below 256 and out of red.
                    img.at(x, y) = box ? 0xFFE04010u : 0xFF000000u | ((x / 20 * 13 + y / 20 * 7) % 200) << 8 | 0x30;
                }
            frames.push_back(std::move(img));
        }
        return ic::gif::encode_gif(frames, std::vector<uint32_t>(100, 40), true).take();
    }();
    return gif;
}

void BM_GifDecode100Frames(benchmark::State& st) {
    animation();
    for (auto _ : st) {
        // next_frame moves the decoder forward to its end, so each iteration needs a new one to
        // start at frame 0 again.
        auto g = ic::gif::GifDecoder::create(animation());
        if (!g) std::abort();
        size_t n = 0;
        // Two tests in one result: f itself is empty once the frames run out, while *f tells
        // whether the frame that came was decoded.
        while (auto f = g.value().next_frame()) {
            if (!*f) std::abort();
            benchmark::DoNotOptimize(f->value().image.pixels.data());
            ++n;
        }
        if (n != 100) std::abort();
    }
}

}  // namespace

BENCHMARK(BM_JpegDecodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegDecodeDjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegEncodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegEncodeCjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GifDecode100Frames)->Unit(benchmark::kMillisecond)->UseRealTime();
