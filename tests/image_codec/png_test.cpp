// The PNG decoder against PNGs made by Python (every colour type, depth,
// interlace and filter), the encoder read back by Python and ImageMagick,
// the error texts and the size limits.
#include <gtest/gtest.h>

#include "image_codec/codec.h"
#include "deflate/deflate.h"
#include "tools.h"

namespace ic = tavun::image_codec;
using image_test::bytes;

namespace {

const std::string SCRIPTS = std::string(TAVUN_TEST_SOURCE_DIR) + "/image_codec/";
// ImageMagick itself, by its full path: a convert earlier in PATH may be a
// wrapper that changes pixels.
const char* CONVERT = "/usr/bin/convert";

std::string be32(uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)}); }
size_t be32_at(const std::string& b, size_t at) {
    size_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

std::string chunk(const std::string& type, const std::string& data, bool good_crc = true) {
    uint32_t crc = tavun::deflate::crc32(type + data);
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(good_crc ? crc : crc ^ 0xDEADBEEF);
}

const std::string SIG("\x89PNG\r\n\x1A\n", 8);

std::string ihdr(uint32_t w, uint32_t h, int depth, int colour, int interlace = 0) {
    return chunk("IHDR", be32(w) + be32(h) + bytes({depth, colour, 0, 0, interlace}));
}

// A PNG of unfiltered rows given as raw bytes (filter bytes included).
std::string png_of(const std::string& header, const std::string& rows, const std::string& extra = "") {
    return SIG + header + extra + chunk("IDAT", tavun::deflate::zlib_store(rows)) + chunk("IEND", "");
}

uint32_t word_at(const std::string& s, size_t i) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[4 * i + k])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

TEST(PngDecode, EveryTypeDepthAndInterlaceMadeByPython) {
    IMAGE_REQUIRE_TOOL("python3");
    auto got = image_test::run("python3 '" + SCRIPTS + "png_gen.py'");
    ASSERT_TRUE(got);
    auto recs = image_test::records(*got);
    ASSERT_EQ(recs.size() % 3, 0u);
    ASSERT_GT(recs.size(), 300u);
    for (size_t k = 0; k < recs.size(); k += 3) {
        const std::string& name = recs[k];
        auto r = ic::decode_png(recs[k + 1]);
        ASSERT_TRUE(r) << name << ": " << r.error();
        const auto& img = r.value();
        ASSERT_EQ(img.pixels.size() * 4, recs[k + 2].size()) << name;
        for (size_t i = 0; i < img.pixels.size(); ++i)
            ASSERT_EQ(img.pixels[i], word_at(recs[k + 2], i)) << name << " pixel " << i;
    }
}

TEST(PngDecode, DescribedCases) {
    // 1x1 palette image, depth 1, one entry, index 1: past the palette.
    auto pal = ic::decode_png(png_of(ihdr(1, 1, 1, 3), bytes({0, 0x80}), chunk("PLTE", bytes({9, 9, 9}))));
    ASSERT_TRUE(pal) << pal.error();
    EXPECT_EQ(pal.value().pixels[0], 0xFF000000u);
    // Grey 8-bit with tRNS 00 80: only the 128 pixels are transparent.
    auto grey = ic::decode_png(png_of(ihdr(3, 1, 8, 0), bytes({0, 127, 128, 129}), chunk("tRNS", bytes({0, 0x80}))));
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey.value().pixels, (std::vector<uint32_t>{0xFF7F7F7Fu, 0x00808080u, 0xFF818181u}));
    // Wrong CRCs everywhere, IDAT split with an unknown chunk between.
    std::string z = tavun::deflate::zlib_store(bytes({0, 1, 2, 3, 0, 4, 5, 6}));
    std::string split = SIG + chunk("IHDR", be32(1) + be32(2) + bytes({8, 2, 0, 0, 0}), false) +
                        chunk("IDAT", z.substr(0, 5), false) + chunk("abCd", "junk", false) +
                        chunk("IDAT", z.substr(5), false) + chunk("IEND", "", false);
    auto s = ic::decode_png(split);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s.value().pixels, (std::vector<uint32_t>{0xFF010203u, 0xFF040506u}));
    // Combinations the format forbids pass the separate type and depth
    // checks: truecolour at 4 bits scales like grey, a 16-bit palette index
    // past the palette gives black.
    auto rgb4 = ic::decode_png(png_of(ihdr(1, 1, 4, 2), bytes({0, 0xF0, 0x80})));
    ASSERT_TRUE(rgb4) << rgb4.error();
    EXPECT_EQ(rgb4.value().pixels[0], 0xFFFF0088u);
    auto pal16 = ic::decode_png(png_of(ihdr(1, 1, 16, 3), bytes({0, 0x01, 0x00}), chunk("PLTE", bytes({9, 9, 9}))));
    ASSERT_TRUE(pal16) << pal16.error();
    EXPECT_EQ(pal16.value().pixels[0], 0xFF000000u);
    // An interlaced 1x1 image uses only the first pass.
    auto i1 = ic::decode_png(png_of(ihdr(1, 1, 8, 0, 1), bytes({0, 77})));
    ASSERT_TRUE(i1) << i1.error();
    EXPECT_EQ(i1.value().pixels[0], 0xFF4D4D4Du);
}

struct Bad {
    const char* name;
    std::string file;
    std::string error;
};

// Data after the last row is ignored, whatever it holds (php-cli reads such
// files too, libpng printing a warning of its own on standard error), and
// so is the Adler-32 trailer: only the bytes the rows take are inflated.
TEST(PngDecode, WhatFollowsTheRowsIsIgnored) {
    const std::string row = bytes({0, 1, 2, 3});
    const std::string stored = tavun::deflate::zlib_store(row);
    const std::pair<const char*, std::string> cases[] = {
        {"more data than the rows", png_of(ihdr(1, 1, 8, 2), row + "x")},
        {"a megabyte more", png_of(ihdr(1, 1, 8, 2), row + std::string(1 << 20, 'y'))},
        {"bad Adler-32", SIG + ihdr(1, 1, 8, 2) + chunk("IDAT", stored.substr(0, 13) + "\x01\x02\x03\x04") + chunk("IEND", "")},
        {"no Adler-32", SIG + ihdr(1, 1, 8, 2) + chunk("IDAT", stored.substr(0, 13)) + chunk("IEND", "")},
        // A stored block holding the row, then a block of a reserved type.
        {"a broken block after the rows",
         SIG + ihdr(1, 1, 8, 2) + chunk("IDAT", bytes({0x78, 0x01, 0x00, 0x04, 0x00, 0xFB, 0xFF}) + row + bytes({0x07})) +
             chunk("IEND", "")},
    };
    for (const auto& [name, file] : cases) {
        auto r = ic::decode_png(file);
        ASSERT_TRUE(r) << name << ": " << r.error();
        EXPECT_EQ(r.value().pixels, std::vector<uint32_t>{0xFF010203u}) << name;
    }
}

TEST(PngDecode, ErrorTexts) {
    std::string row = bytes({0, 1, 2, 3});
    std::vector<Bad> cases = {
        {"short", SIG + "1234567", "png: bad dimensions"},
        {"no IHDR", SIG + chunk("IEND", "") + "pad", "png: bad dimensions"},
        {"truncated chunk", SIG + be32(100) + "IDATxxxxxxxx", "png: truncated chunk"},
        {"short IHDR", SIG + chunk("IHDR", "123456789012"), "png: bad IHDR"},
        {"width 0", png_of(ihdr(0, 1, 8, 2), row), "png: bad dimensions"},
        {"height 32769", png_of(ihdr(1, 32769, 8, 2), row), "png: bad dimensions"},
        {"colour type 5", png_of(ihdr(1, 1, 8, 5), row), "png: unsupported color type 5"},
        {"depth 3", png_of(ihdr(1, 1, 3, 2), row), "png: bad bit depth"},
        {"no IDAT", SIG + ihdr(1, 1, 8, 2) + chunk("IEND", ""), "zlib: bad header"},
        {"bad zlib header", SIG + ihdr(1, 1, 8, 2) + chunk("IDAT", "\x78\x00xx") + chunk("IEND", ""), "zlib: bad header"},
        {"corrupt deflate", SIG + ihdr(1, 1, 8, 2) + chunk("IDAT", bytes({0x78, 0x9C, 0x07})) + chunk("IEND", ""),
         "deflate: invalid block type"},
        {"short rows", png_of(ihdr(2, 1, 8, 2), row), "png: truncated image data"},
        {"filter 5", png_of(ihdr(1, 1, 8, 2), bytes({5, 1, 2, 3})), "png: bad filter"},
        // 32768 x 32768 passes the side test but not the pixel limit.
        {"huge IHDR", png_of(ihdr(32768, 32768, 8, 6), row), "png: image too large (32768x32768 pixels, limit 268435456)"},
    };
    for (const auto& c : cases) {
        auto r = ic::decode_png(c.file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

ic::RgbaImage noise_image(uint32_t w, uint32_t h, uint32_t seed) {
    ic::RgbaImage img = ic::RgbaImage::create(w, h).take();
    for (auto& p : img.pixels) {
        seed = seed * 1664525u + 1013904223u;
        // Smooth areas and noise, so that every filter gets chosen somewhere.
        p = (seed >> 28) < 6 ? 0xFF000000u | ((&p - img.pixels.data()) % 251) * 0x010101u : seed;
    }
    return img;
}

TEST(PngEncode, ReadBackByPythonImageMagickAndUs) {
    IMAGE_REQUIRE_TOOL("python3");
    image_test::TempDir dir;
    bool magick = image_test::have(CONVERT);
    struct { uint32_t w, h; } sizes[] = {{1, 1}, {17, 5}, {64, 64}, {1, 300}, {301, 2}};
    for (auto s : sizes) {
        ic::RgbaImage img = noise_image(s.w, s.h, s.w * 31 + s.h);
        auto png = ic::encode_png(img);
        ASSERT_TRUE(png);
        auto back = ic::decode_png(png.value());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back.value().pixels, img.pixels);
        std::string rgba;
        for (uint32_t p : img.pixels) rgba += bytes({int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255), int(p >> 24)});
        image_test::write_file(dir.file("o.png"), png.value());
        auto py = image_test::run("python3 '" + SCRIPTS + "png_read.py' '" + dir.file("o.png") + "'");
        ASSERT_TRUE(py) << "Python refused our PNG " << s.w << "x" << s.h;
        std::string hex;
        for (unsigned char c : rgba) {
            static const char* d = "0123456789abcdef";
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        EXPECT_EQ(*py, std::to_string(s.w) + " " + std::to_string(s.h) + " " + hex + "\n");
        if (magick) {
            auto im = image_test::run(std::string(CONVERT) + " '" + dir.file("o.png") + "' -depth 8 rgba:-");
            ASSERT_TRUE(im);
            EXPECT_TRUE(*im == rgba) << "ImageMagick read other pixels for " << s.w << "x" << s.h;
        }
    }
    if (!magick) GTEST_SKIP() << "ImageMagick not installed";
}

TEST(PngEncode, FilterChoiceAndEverySize) {
    ic::RgbaImage red = ic::RgbaImage::create(1, 1, 0xFFFF0000u).take();
    std::string png = ic::encode_png(red).take();
    // Signature, IHDR (25 bytes), then the IDAT whose rows start with filter 0.
    std::string idat = png.substr(8 + 25 + 8);
    auto rows = tavun::deflate::zlib_decompress(idat.substr(0, png.size() - 8 - 25 - 8 - 4 - 12));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows.value(), bytes({0, 255, 0, 0, 255}));
    EXPECT_EQ(png.substr(png.size() - 12), chunk("IEND", ""));
    // Every size is written, a side of 0 or above 32768 included: IHDR with
    // the size, one IDAT of the rows, IEND. A side above 32768 is read back
    // with the side bound of PHP's loaders.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 5}, {5, 0}, {0, 0}, {40000, 2}}) {
        ic::RgbaImage img;
        img.width = w;
        img.height = h;
        img.pixels.assign(size_t{w} * h, 0xFF102030u);
        auto r = ic::encode_png(img);
        ASSERT_TRUE(r) << w << "x" << h << ": " << r.error();
        const std::string& out = r.value();
        EXPECT_EQ(out.substr(0, 8 + 8 + 8), SIG + be32(13) + "IHDR" + be32(w) + be32(h)) << w << "x" << h;
        EXPECT_EQ(out.substr(8 + 25 + 4, 4), "IDAT") << w << "x" << h;
        EXPECT_EQ(out.substr(out.size() - 12), chunk("IEND", "")) << w << "x" << h;
        const size_t idat_size = be32_at(out, 8 + 25);
        auto rows = tavun::deflate::zlib_decompress(out.substr(8 + 25 + 8, idat_size));
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(rows.value().size(), size_t{h} * (1 + size_t{w} * 4)) << w << "x" << h;
        if (w == 0 || h == 0) continue;
        EXPECT_EQ(ic::decode_png(out).error(), "png: bad dimensions");
        auto back = ic::decode_png(out, ic::MAX_PIXELS, ic::PHP_PNG_MAX_SIDE);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back.value().pixels, img.pixels);
    }
}

}  // namespace
