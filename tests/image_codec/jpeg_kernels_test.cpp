// The JPEG kernels' SSE2 and AVX2 paths against the portable one: whole
// files written and decoded on every path the machine has must be
// byte-for-byte and pixel-for-pixel the same, and so must each kernel on
// inputs at the edges of its rounding and clamping. The decoder's
// row-at-a-time order for sequential files is checked against keeping
// every coefficient on the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image_codec/jpeg.h"
#include "image_codec/jpeg_kernels.h"
#include "jpeg_tools.h"
#include "tools.h"

namespace ic = tavun::image_codec;
namespace jk = tavun::image_codec::jpeg_kernels;

namespace {

// Restores the process's path when a test ends, however it ends.
struct PathGuard {
    jk::Path saved = jk::current_path();
    ~PathGuard() { jk::force_path(saved); }
};

const char* name(jk::Path p) {
    switch (p) {
        case jk::Path::Portable: return "portable";
        case jk::Path::Sse2: return "sse2";
        case jk::Path::Avx2: return "avx2";
    }
    return "?";
}

// The vector paths this machine can run (none on other architectures).
std::vector<jk::Path> vector_paths() {
    std::vector<jk::Path> out;
    PathGuard g;
    for (jk::Path p : {jk::Path::Sse2, jk::Path::Avx2})
        if (jk::force_path(p)) out.push_back(p);
    return out;
}

// `f` run on the portable path and then on each vector path; `same`
// compares a vector result with the portable one.
template <typename T>
void on_every_path(const std::function<T()>& f, const std::function<void(const T&, const T&, jk::Path)>& same) {
    PathGuard g;
    ASSERT_TRUE(jk::force_path(jk::Path::Portable));
    T reference = f();
    for (jk::Path p : vector_paths()) {
        ASSERT_TRUE(jk::force_path(p));
        same(reference, f(), p);
    }
}

uint32_t next(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

ic::RgbaImage noise(uint32_t w, uint32_t h, uint32_t seed, bool alpha) {
    ic::RgbaImage img = ic::RgbaImage::create(w, h).take();
    for (auto& p : img.pixels) p = (alpha ? next(seed) << 24 : 0xFF000000u) | (next(seed) & 0xFFFFFF);
    return img;
}

ic::RgbaImage grey_ramp(uint32_t w, uint32_t h) {
    ic::RgbaImage img = ic::RgbaImage::create(w, h).take();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.at(x, y) = 0xFF000000u | ((x * 7 + y * 3) % 256) * 0x010101u;
    return img;
}

// Every alpha from 0 to 255 over colours that include black and white.
ic::RgbaImage alpha_sweep() {
    ic::RgbaImage img = ic::RgbaImage::create(32, 24).take();
    for (uint32_t i = 0; i < img.pixels.size(); ++i) {
        uint32_t c = i % 3 == 0 ? 0 : i % 3 == 1 ? 0xFFFFFF : i * 0x9E3779u & 0xFFFFFF;
        img.pixels[i] = (i % 256) << 24 | c;
    }
    return img;
}

struct ImageCase {
    const char* what;
    ic::RgbaImage image;
};

std::vector<ImageCase> images() {
    std::vector<ImageCase> out;
    out.push_back({"1x1", noise(1, 1, 3, false)});
    out.push_back({"7x5 noise", noise(7, 5, 4, false)});
    out.push_back({"9x9 photo", jpeg_test::picture(9, 9, 5)});
    out.push_back({"101x77 noise", noise(101, 77, 6, false)});
    out.push_back({"61x45 translucent noise", noise(61, 45, 7, true)});
    out.push_back({"alpha sweep", alpha_sweep()});
    out.push_back({"83x29 grey", grey_ramp(83, 29)});
    out.push_back({"130x66 gradient", jpeg_test::picture(130, 66, 8, false)});
    out.push_back({"64x48 photo", jpeg_test::picture(64, 48, 9)});
    return out;
}

TEST(JpegKernels, EncodedBytesEqualOnEveryPath) {
    for (const auto& c : images())
        for (int q : {0, 1, 25, 50, 75, 95, 100}) {
            on_every_path<std::string>(
                [&] {
                    auto r = ic::jpeg_enc::encode_jpeg(c.image, static_cast<uint8_t>(q));
                    EXPECT_TRUE(r);
                    return r ? r.take() : std::string();
                },
                [&](const std::string& want, const std::string& got, jk::Path p) {
                    EXPECT_TRUE(want == got) << c.what << " quality " << q << " on " << name(p);
                });
        }
}

// Every path decodes `jpeg` alike, and the row-at-a-time decoding of
// sequential files gives what keeping every coefficient gives.
void expect_same_decode(const std::string& what, const std::string& jpeg) {
    auto kept = ic::decode_jpeg_keeping_coefficients(jpeg);
    ASSERT_TRUE(kept) << what;
    auto streamed = ic::decode_jpeg(jpeg);
    ASSERT_TRUE(streamed) << what;
    EXPECT_TRUE(kept.value().pixels == streamed.value().pixels) << what << " row at a time";
    on_every_path<ic::RgbaImage>(
        [&] {
            auto r = ic::decode_jpeg(jpeg);
            EXPECT_TRUE(r) << what;
            return r ? r.take() : ic::RgbaImage{};
        },
        [&](const ic::RgbaImage& want, const ic::RgbaImage& got, jk::Path p) {
            EXPECT_EQ(want.width, got.width) << what;
            EXPECT_EQ(want.height, got.height) << what;
            EXPECT_TRUE(want.pixels == got.pixels) << what << " on " << name(p);
        });
}

TEST(JpegKernels, OwnFilesDecodeEqualOnEveryPath) {
    for (const auto& c : images())
        for (int q : {1, 50, 100}) {
            auto jpeg = ic::jpeg_enc::encode_jpeg(c.image, static_cast<uint8_t>(q));
            ASSERT_TRUE(jpeg);
            expect_same_decode(std::string(c.what) + " quality " + std::to_string(q), jpeg.value());
        }
}

TEST(JpegKernels, CjpegFilesDecodeEqualOnEveryPath) {
    IMAGE_REQUIRE_TOOL("cjpeg");
    image_test::TempDir dir;
    struct Source {
        uint32_t w, h;
        bool edges;
    };
    const Source sources[] = {{1, 1, true}, {37, 23, true}, {129, 67, false}, {200, 150, true}};
    const char* options[] = {"-sample 2x2",  "-sample 1x1",          "-sample 2x1", "-sample 1x2",
                             "-grayscale",   "-progressive -sample 2x2", "-quality 1 -sample 2x2",
                             "-quality 100 -sample 1x1", "-sample 2x2 -restart 1"};
    for (const auto& s : sources) {
        std::string ppm = dir.file("in.ppm"), out = dir.file("out.jpg");
        image_test::write_file(ppm, jpeg_test::to_ppm(jpeg_test::picture(s.w, s.h, s.w, s.edges)));
        for (const char* o : options) {
            ASSERT_TRUE(image_test::run(std::string("cjpeg ") + o + " '" + ppm + "' > '" + out + "' 2>/dev/null"));
            expect_same_decode(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + o, image_test::read_file(out));
        }
    }
}

// The forward kernel on blocks whose coefficients land on and next to
// halves, on the saturation bounds, and on random samples over tables of
// 1, of 255 and of odd entries.
TEST(JpegKernels, ForwardTransformEqualOnEveryPath) {
    float m[64], mt[64];
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x) {
            m[u * 8 + x] = static_cast<float>((u == 0 ? 1.0 / std::sqrt(2.0) : 1.0) / 2 *
                                              std::cos((2 * x + 1) * u * 3.14159265358979323846 / 16));
            mt[x * 8 + u] = m[u * 8 + x];
        }
    struct Block {
        const char* what;
        std::vector<float> samples;  // 8 rows, stride 11
        float q;
    };
    std::vector<Block> blocks;
    uint32_t seed = 11;
    auto make = [&](const char* what, float q, const std::function<float(int)>& f) {
        std::vector<float> s(8 * 11);
        for (int i = 0; i < 8 * 11; ++i) s[i] = f(i);
        blocks.push_back({what, std::move(s), q});
    };
    make("random over 1", 1, [&](int) { return static_cast<float>(next(seed) % 256) - 128.0f; });
    make("random over 255", 255, [&](int) { return static_cast<float>(next(seed) % 256) - 128.0f; });
    make("random over 7", 7, [&](int) { return static_cast<float>(next(seed) % 2048) / 8.0f - 128.0f; });
    // A flat block: DC = 8 * level, so levels of k/16 put DC on halves of q 1.
    for (float level : {0.0625f, -0.0625f, 0.1875f, -0.1875f, 127.9375f, -128.0f})
        make("flat", 1, [=](int) { return level; });
    make("huge", 0.5f, [](int i) { return i % 2 ? 3.0e38f : -3.0e38f; });
    make("past the saturation", 1, [](int) { return 1.0e30f; });
    make("below the saturation", 1, [](int) { return -1.0e30f; });
    for (const auto& b : blocks) {
        float qf[64];
        for (float& v : qf) v = b.q;
        on_every_path<std::vector<int32_t>>(
            [&] {
                std::vector<int32_t> z(64);
                jk::kernels().forward(b.samples.data(), 11, m, mt, qf, z.data());
                return z;
            },
            [&](const std::vector<int32_t>& want, const std::vector<int32_t>& got, jk::Path p) {
                EXPECT_EQ(want, got) << b.what << " on " << name(p);
            });
    }
}

// The inverse kernel on random coefficient blocks with every pattern of
// used rows, including values far past the clamp on both sides.
TEST(JpegKernels, InverseTransformEqualOnEveryPath) {
    float cos_t[64], cos[64];
    for (int x = 0; x < 8; ++x)
        for (int u = 0; u < 8; ++u) {
            double c = u == 0 ? 1.0 / std::sqrt(2.0) : 1.0;
            cos[x * 8 + u] = static_cast<float>(c * std::cos((2 * x + 1) * u * 3.14159265358979323846 / 16));
            cos_t[u * 8 + x] = cos[x * 8 + u];
        }
    uint32_t seed = 5;
    for (unsigned rows = 0; rows < 256; ++rows) {
        float f[64] = {};
        float scale = rows % 3 == 0 ? 4.0f : rows % 3 == 1 ? 400.0f : 40000.0f;
        for (int v = 0; v < 8; ++v)
            if (rows >> v & 1)
                for (int u = 0; u < 8; ++u)
                    if (next(seed) % 3 != 0) f[v * 8 + u] = (static_cast<float>(next(seed) % 2001) - 1000.0f) * scale / 1000;
        on_every_path<std::vector<uint8_t>>(
            [&] {
                std::vector<uint8_t> out(8 * 13, 0xAA);
                jk::kernels().inverse(f, rows, cos_t, cos, out.data(), 13);
                return out;
            },
            [&](const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, jk::Path p) {
                EXPECT_EQ(want, got) << "rows " << rows << " on " << name(p);
            });
    }
}

// The colour kernels over lengths that leave every possible tail, with
// samples on and next to halves and past both clamps.
TEST(JpegKernels, ColourConversionEqualOnEveryPath) {
    uint32_t seed = 9;
    for (size_t n : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16},
                     size_t{17}, size_t{1000}}) {
        std::vector<float> c(3 * n);
        for (auto& v : c) {
            uint32_t r = next(seed);
            v = r % 4 == 0 ? static_cast<float>(r % 512) / 2.0f - 64.0f : static_cast<float>(r % 100000) / 200.0f - 100.0f;
        }
        on_every_path<std::vector<uint32_t>>(
            [&] {
                std::vector<uint32_t> px(n);
                jk::kernels().from_ycc(c.data(), c.data() + n, c.data() + 2 * n, n, px.data());
                return px;
            },
            [&](const std::vector<uint32_t>& want, const std::vector<uint32_t>& got, jk::Path p) {
                EXPECT_EQ(want, got) << "from_ycc " << n << " on " << name(p);
            });
        std::vector<uint32_t> px(n);
        for (size_t i = 0; i < n; ++i) px[i] = i % 5 == 0 ? (i % 256) << 24 | 0xFFFFFF : next(seed) * 2654435761u;
        on_every_path<std::vector<float>>(
            [&] {
                std::vector<float> out(3 * n);
                jk::kernels().to_ycc(px.data(), n, out.data(), out.data() + n, out.data() + 2 * n);
                return out;
            },
            [&](const std::vector<float>& want, const std::vector<float>& got, jk::Path p) {
                EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)))
                    << "to_ycc " << n << " on " << name(p);
            });
    }
}

// The upsampling kernels over lengths that leave every tail, with taps
// anywhere in the row and weights of 0, 1 and between.
TEST(JpegKernels, UpsamplingEqualOnEveryPath) {
    uint32_t seed = 13;
    for (size_t n : {size_t{1}, size_t{5}, size_t{8}, size_t{13}, size_t{16}, size_t{31}, size_t{777}}) {
        std::vector<float> row(n + 3 + jk::RESAMPLE_PAD), a(n), b(n), w0(n), w1(n);
        std::vector<uint32_t> i0(n), i1(n);
        for (auto& v : row) v = static_cast<float>(next(seed) % 256);
        for (size_t x = 0; x < n; ++x) {
            // Random taps, and runs of the 2:1 pattern ((x + 1) / 2, then
            // one further) that the vector forms take without a gather.
            bool pattern = (x / 24) % 2 == 1;
            i0[x] = pattern ? static_cast<uint32_t>((x + 1) / 2 % (n + 3)) : next(seed) % (n + 3);
            i1[x] = std::min<uint32_t>(i0[x] + 1, static_cast<uint32_t>(n + 2));
            float f = x % 4 == 0 ? 0.0f : x % 4 == 1 ? 1.0f : static_cast<float>(next(seed) % 1000) / 999.0f;
            w0[x] = 1 - f;
            w1[x] = f;
            a[x] = static_cast<float>(next(seed) % 25600) / 100.0f;
            b[x] = static_cast<float>(next(seed) % 25600) / 100.0f;
        }
        on_every_path<std::vector<float>>(
            [&] {
                std::vector<float> out(2 * n);
                jk::kernels().resample(row.data(), i0.data(), i1.data(), w0.data(), w1.data(), n, out.data());
                jk::kernels().blend(a.data(), b.data(), 0.7f, 0.3f, n, out.data() + n);
                return out;
            },
            [&](const std::vector<float>& want, const std::vector<float>& got, jk::Path p) {
                EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)))
                    << "resample and blend " << n << " on " << name(p);
            });
    }
}

TEST(JpegKernels, PathChoice) {
    PathGuard g;
    EXPECT_TRUE(jk::force_path(jk::Path::Portable));
    EXPECT_EQ(jk::Path::Portable, jk::current_path());
    // The best path is always one the machine can run.
    EXPECT_TRUE(jk::force_path(jk::best_path()));
    EXPECT_EQ(jk::best_path(), jk::current_path());
#if defined(__x86_64__)
    EXPECT_NE(jk::Path::Portable, jk::best_path());
    EXPECT_EQ(__builtin_cpu_supports("avx2") != 0, jk::force_path(jk::Path::Avx2));
#else
    EXPECT_FALSE(jk::force_path(jk::Path::Sse2));
    EXPECT_EQ(jk::Path::Portable, jk::current_path());
#endif
}

}  // namespace
