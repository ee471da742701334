// RgbaImage construction under the pixel limit and bilinear resizing, the
// latter against a float32 model of the rule run by Python.
#include <gtest/gtest.h>

#include "image_codec/image.h"
#include "tools.h"

namespace ic = tavun::image_codec;

namespace {

ic::RgbaImage image_of(uint32_t w, uint32_t h, std::vector<uint32_t> px) {
    ic::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels = std::move(px);
    return img;
}

TEST(RgbaImage, CreateFillsAndChecksTheLimit) {
    auto z = ic::RgbaImage::create(3, 2);
    ASSERT_TRUE(z);
    EXPECT_EQ(z.value().pixels, std::vector<uint32_t>(6, 0));
    auto b = ic::RgbaImage::create(2, 2, 0xFF000000u);
    EXPECT_EQ(b.value().pixels, std::vector<uint32_t>(4, 0xFF000000u));
    EXPECT_FALSE(ic::size_error("image", 16384, 16384));  // exactly the limit
    struct { uint32_t w, h; } over[] = {{16385, 16384}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {268435457, 1}};
    for (auto s : over) {
        auto r = ic::RgbaImage::create(s.w, s.h, 0, "png");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "png: image too large (" + std::to_string(s.w) + "x" + std::to_string(s.h) +
                                 " pixels, limit 268435456)");
    }
    // Products that wrap in 64 bits are refused too.
    EXPECT_TRUE(ic::size_error("ppm", uint64_t{1} << 32, uint64_t{1} << 32));
    EXPECT_FALSE(ic::size_error("ppm", 0, uint64_t{1} << 63));
}

TEST(Resize, TwoByTwoToFourByFour) {
    // Channels 0 and 200 across, 0 and 100 down.
    auto src = image_of(2, 2, {0x00000000u, 0xC8C8C8C8u, 0x64646464u, 0xFFFFFFFFu});
    auto r = ic::resize_bilinear(src, 4, 4).take();
    auto ch = [&](uint32_t x, uint32_t y) { return r.at(x, y) & 0xFF; };
    // Column 0 samples source column 0 only, column 3 column 1 only.
    EXPECT_EQ(ch(0, 0), 0u);
    EXPECT_EQ(ch(3, 0), 200u);
    EXPECT_EQ(ch(1, 0), 50u);   // 200 * 0.25
    EXPECT_EQ(ch(2, 0), 150u);  // 200 * 0.75
    EXPECT_EQ(ch(0, 3), 100u);
    EXPECT_EQ(ch(3, 3), 255u);
    EXPECT_EQ(r.at(1, 1) >> 24, (r.at(1, 1) & 0xFF));  // alpha interpolated like the colours
}

TEST(Resize, DegenerateSizesAndIdentity) {
    auto src = image_of(3, 2, {1, 0x80FF0000u, 3, 0x12345678u, 0xFFFFFFFFu, 0});
    auto one = ic::resize_bilinear(src, 0, 0).take();
    EXPECT_EQ(one.width, 1u);
    EXPECT_EQ(one.height, 1u);
    auto empty = ic::resize_bilinear(ic::RgbaImage{}, 5, 4).take();
    EXPECT_EQ(empty.pixels, std::vector<uint32_t>(20, 0));
    EXPECT_EQ(ic::resize_bilinear(src, 3, 2).take().pixels, src.pixels);
    EXPECT_FALSE(ic::resize_bilinear(src, 0xFFFFFFFFu, 2));
}

const char* MODEL = R"PY(
import sys, struct
def f(v): return struct.unpack('<f', struct.pack('<f', v))[0]
def rnd(v):
    import math
    r = math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)
    return max(0, min(255, int(r)))
sw, sh, tw, th = map(int, sys.argv[1:5])
px = list(map(int, sys.argv[5:]))
sx = f(sw / tw); sy = f(sh / th)
def ax(t, s, n):
    v = f(f(f(t + 0.5) * s) - 0.5)
    if v < 0: v = 0.0
    i0 = min(int(v), n - 1); i1 = min(i0 + 1, n - 1)
    return i0, i1, f(v - int(v))
out = []
for y in range(th):
    y0, y1, ty = ax(y, sy, sh)
    for x in range(tw):
        x0, x1, tx = ax(x, sx, sw)
        w = 0
        for s in (0, 8, 16, 24):
            c = lambda X, Y: float((px[Y * sw + X] >> s) & 255)
            top = f(f(c(x0, y0) * f(1 - tx)) + f(c(x1, y0) * tx))
            bot = f(f(c(x0, y1) * f(1 - tx)) + f(c(x1, y1) * tx))
            v = f(f(top * f(1 - ty)) + f(bot * ty))
            w |= rnd(v) << s
        out.append(str(w))
print(' '.join(out))
)PY";

TEST(Resize, MatchesFloat32Model) {
    IMAGE_REQUIRE_TOOL("python3");
    image_test::TempDir dir;
    ic::RgbaImage src = image_of(7, 5, {});
    uint32_t x = 5;
    for (int i = 0; i < 35; ++i) src.pixels.push_back(x = x * 1664525u + 1013904223u);
    struct { uint32_t w, h; } targets[] = {{11, 3}, {3, 9}, {13, 13}, {2, 1}, {7, 5}, {28, 20}};
    for (auto t : targets) {
        std::string args = "7 5 " + std::to_string(t.w) + " " + std::to_string(t.h);
        for (uint32_t p : src.pixels) args += " " + std::to_string(p);
        auto got = image_test::python(dir, MODEL, args);
        ASSERT_TRUE(got);
        auto ours = ic::resize_bilinear(src, t.w, t.h).take();
        std::string mine;
        for (uint32_t p : ours.pixels) mine += (mine.empty() ? "" : " ") + std::to_string(p);
        EXPECT_EQ(mine + "\n", *got) << t.w << "x" << t.h;
    }
}

}  // namespace
