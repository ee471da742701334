// BMP and PPM decoding against netpbm (ppmtobmp, pamtopnm) and the
// described cases, including the size checks.
#include <gtest/gtest.h>

#include "image_codec/codec.h"
#include "tools.h"

namespace ic = tavun::image_codec;
using image_test::bytes;

namespace {

std::string le32(uint32_t v) { return bytes({int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)}); }

// A BMP header (54 bytes) for the given fields, pixel data at 54.
std::string bmp_header(int32_t w, int32_t h, int bits) {
    std::string s = "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(static_cast<uint32_t>(w)) +
                    le32(static_cast<uint32_t>(h)) + bytes({1, 0, bits, 0}) + le32(0) + le32(0);
    s += std::string(54 - s.size(), '\0');
    return s;
}

std::vector<uint32_t> pnm_words(const std::string& canonical, bool rgb, size_t count) {
    // The canonical raw form: magic, width, height, maxval, each after one
    // white-space byte; the data starts after the fourth.
    size_t pos = 0;
    for (int fields = 0; fields < 4; ++fields) {
        while (!isspace(static_cast<unsigned char>(canonical[pos]))) ++pos;
        ++pos;
    }
    std::vector<uint32_t> w;
    for (size_t i = 0; i < count; ++i) {
        auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(canonical[pos + k])); };
        w.push_back(rgb ? 0xFF000000u | b(0) << 16 | b(1) << 8 | b(2) : 0xFF000000u | b(0) * 0x010101u);
        pos += rgb ? 3 : 1;
    }
    return w;
}

TEST(Ppm, AgreesWithNetpbm) {
    IMAGE_REQUIRE_TOOL("pamtopnm");
    IMAGE_REQUIRE_TOOL("ppmtobmp");
    image_test::TempDir dir;
    uint32_t seed = 3;
    const char* seps[] = {" ", "\n", "\t", "\r\n", " # a comment\n", "\n#\n  "};
    int k = 0;
    for (bool rgb : {true, false})
        for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {2, 1}, {7, 3}, {5, 11}, {33, 2}}) {
            std::string sep = seps[k++ % 6];
            std::string file = std::string(rgb ? "P6" : "P5") + sep + std::to_string(w) + sep + std::to_string(h) + sep +
                               "255\n";
            for (uint32_t i = 0; i < w * h * (rgb ? 3 : 1); ++i) file.push_back(static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24));
            image_test::write_file(dir.file("in.pnm"), file);
            auto canon = image_test::run("pamtopnm < '" + dir.file("in.pnm") + "' 2>/dev/null");
            ASSERT_TRUE(canon) << "netpbm refused " << w << "x" << h;
            auto ours = ic::decode_ppm(file);
            ASSERT_TRUE(ours) << ours.error();
            ASSERT_EQ(ours.value().width, w);
            ASSERT_EQ(ours.value().height, h);
            std::vector<uint32_t> want = pnm_words(*canon, rgb, size_t{w} * h);
            EXPECT_EQ(ours.value().pixels, want) << w << "x" << h;
            // The same picture as a 24-bit BMP by netpbm (bottom-up rows,
            // padded to 4 bytes).
            if (!rgb) continue;
            auto bmp = image_test::run("ppmtobmp -bpp 24 < '" + dir.file("in.pnm") + "' 2>/dev/null");
            ASSERT_TRUE(bmp);
            auto b = ic::decode_bmp(*bmp);
            ASSERT_TRUE(b) << b.error();
            EXPECT_EQ(b.value().pixels, want) << "bmp " << w << "x" << h;
        }
}

TEST(Bmp, DescribedCases) {
    // Width 1, 24-bit: 4-byte rows. Two rows, bottom-up.
    std::string up = bmp_header(1, 2, 24) + bytes({1, 2, 3, 0, 4, 5, 6, 0});
    auto a = ic::decode_bmp(up);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a.value().pixels, (std::vector<uint32_t>{0xFF060504u, 0xFF030201u}));
    std::string down = bmp_header(1, -2, 24) + bytes({1, 2, 3, 0, 4, 5, 6, 0});
    EXPECT_EQ(ic::decode_bmp(down).value().pixels, (std::vector<uint32_t>{0xFF030201u, 0xFF060504u}));
    // 32-bit: the fourth byte is alpha, even when 0; a short last row keeps
    // opaque black, a pixel missing only its alpha byte is opaque.
    std::string t32 = bmp_header(2, -2, 32) + bytes({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0x80, 10, 11, 12});
    auto c = ic::decode_bmp(t32);
    ASSERT_TRUE(c);
    EXPECT_EQ(c.value().pixels, (std::vector<uint32_t>{0x00030201u, 0x00060504u, 0x80090807u, 0xFF0C0B0Au}));
    std::string cut = bmp_header(2, -2, 32) + bytes({1, 2, 3, 0, 4, 5, 6, 0, 7, 8});
    EXPECT_EQ(ic::decode_bmp(cut).value().pixels, (std::vector<uint32_t>{0x00030201u, 0x00060504u, 0xFF000000u, 0xFF000000u}));
}

struct Bad {
    const char* name;
    std::string file;
    std::string error;
};

TEST(Bmp, Refused) {
    std::vector<Bad> cases = {
        {"53 bytes", bmp_header(1, 1, 24).substr(0, 53), "bmp: file too small"},
        {"8-bit palette", bmp_header(1, 1, 8), "bmp: unsupported (8 bpp)"},
        {"width 0", bmp_header(0, 1, 24), "bmp: unsupported (24 bpp)"},
        {"negative width", bmp_header(-3, 1, 24), "bmp: unsupported (24 bpp)"},
        {"height 0", bmp_header(3, 0, 32), "bmp: unsupported (32 bpp)"},
        {"height -2^31", bmp_header(3, INT32_MIN, 24), "bmp: unsupported (24 bpp)"},
        {"huge", bmp_header(0x7FFFFFFF, -0x7FFFFFFF, 24), "bmp: image too large (2147483647x2147483647 pixels, limit 1048576)"},
    };
    for (const auto& c : cases) {
        auto r = ic::decode_bmp(c.file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// Headers that declare far more pixels than their files could ever carry:
// a short file still decodes (missing pixels stay black), but only within
// what its size can justify, so a few bytes never cost gigabytes.
TEST(HeaderOnly, DeclaredSizesAreBoundedByTheInput) {
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"54-byte BMP of 16384 x -16384", bmp_header(16384, -16384, 24),
         "bmp: image too large (16384x16384 pixels, limit 1048576)"},
        {"18-byte PPM", "P6 50443265 5 255", "ppm: image too large (50443265x5 pixels, limit 1048576)"},
        {"no magic", "Q6 2 1 255 abcdef", "ppm: bad header"},
    };
    for (const auto& c : cases) {
        auto r = c.file.substr(0, 1) == "B" ? ic::decode_bmp(c.file) : ic::decode_ppm(c.file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // What the input justifies still decodes short: 1024 x 1024 from a
    // 54-byte header, and 4096 x 4096 from a file cut to 300,000 bytes (64
    // pixels per byte allow 19,200,000).
    auto small = ic::decode_bmp(bmp_header(1024, 1024, 24));
    ASSERT_TRUE(small);
    EXPECT_EQ(small.value().pixels[0], 0xFF000000u);
    std::string cut = bmp_header(4096, 4096, 24) + std::string(300000 - 54, '\x7f');
    EXPECT_TRUE(ic::decode_bmp(cut));
}

TEST(Ppm, DescribedCases) {
    auto two = ic::decode_ppm(std::string("P6 2 1 255 ") + "abcdef");
    ASSERT_TRUE(two);
    EXPECT_EQ(two.value().pixels, (std::vector<uint32_t>{0xFF616263u, 0xFF646566u}));
    EXPECT_EQ(ic::decode_ppm(std::string("P6\n# made by hand\n2 1 255 ") + "abcdef").value().pixels, two.value().pixels);
    // Ends right after the height: opaque black.
    auto bare = ic::decode_ppm("P5 3 2");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare.value().pixels, std::vector<uint32_t>(6, 0xFF000000u));
    // A 16-bit file is read byte by byte; missing pixels stay black.
    EXPECT_EQ(ic::decode_ppm(std::string("P5 3 1 65535\n") + "\x01\x02").value().pixels,
              (std::vector<uint32_t>{0xFF010101u, 0xFF020202u, 0xFF000000u}));
    // Vertical tab is not white space.
    std::vector<Bad> cases = {
        {"maximum is a minus sign", "P6 2 1 -", "ppm: bad header"},
        {"no height", "P6 2", "ppm: bad header"},
        {"magic only", "P6", "ppm: bad header"},
        {"vertical tab", "P6\v2 1 255 ", "ppm: bad header"},
        {"beyond 32 bits", "P5 4294967296 1 255 ", "ppm: bad header"},
        {"white space after the height", "P6 2 1 ", "ppm: bad header"},
        // 4294967295 x 4294967295: nearly 2^64 pixels from a 25-byte file.
        {"size bomb", "P64294967295 4294967295 1", "ppm: image too large (4294967295x4294967295 pixels, limit 1048576)"},
    };
    for (const auto& c : cases) {
        auto r = ic::decode_ppm(c.file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(ic::decode_ppm("P5 4294967295 1 255 ").error().substr(0, 20), "ppm: image too large");
}

}  // namespace
