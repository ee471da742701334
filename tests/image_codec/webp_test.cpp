// The lossless WebP encoder, its files decoded by dwebp.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "image_codec/codec.h"
#include "tools.h"

namespace ic = tavun::image_codec;

namespace {

// Reads four bytes, lowest first, as RIFF sizes are stored: AE 00 00 00 gives 174. The inner cast
// to uint8_t stops a negative char from smearing ones into the higher bytes. The caller must keep
// at + 4 within the string.
uint32_t le32(const std::string& s, size_t at) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + k])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

ic::RgbaImage image(uint32_t w, uint32_t h, uint32_t seed, bool opaque) {
    ic::RgbaImage img = ic::RgbaImage::create(w, h).take();
    for (auto& p : img.pixels) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same pixels on every
        // run.
        seed = seed * 1664525u + 1013904223u;
        // Without `opaque` the alpha is the top byte of the generator's word, so it varies from
        // pixel to pixel.
        p = opaque ? seed | 0xFF000000u : seed;
    }
    return img;
}

// The file of `img` decoded by dwebp, as words of the image's layout, and
// its stated size; nothing when dwebp refuses it.
struct Decoded {
    // Taken from the PAM header, not from the input image, so that tests can check the size dwebp
    // saw.
    uint32_t width, height;
    std::vector<uint32_t> pixels;
};
std::optional<Decoded> dwebp(const image_test::TempDir& dir, const ic::RgbaImage& img) {
    auto webp = ic::encode_webp_lossless(img);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the next line
    // does the early return.
    EXPECT_TRUE(webp) << webp.error();
    if (!webp) return std::nullopt;
    image_test::write_file(dir.file("o.webp"), webp.value());
    auto pam = image_test::run("dwebp -quiet '" + dir.file("o.webp") + "' -pam -o - 2>/dev/null");
    if (!pam) return std::nullopt;
    // The first match is the header's own end, since the header precedes the pixel bytes.
    const size_t data = pam->find("ENDHDR\n");
    const size_t wat = pam->find("WIDTH "), hat = pam->find("HEIGHT ");
    if (data == std::string::npos || wat == std::string::npos || hat == std::string::npos) return std::nullopt;
    // stoul stops at the newline after the digits; 6 and 7 are the lengths of the two keywords
    // with their space.
    Decoded d{uint32_t(std::stoul(pam->substr(wat + 6))), uint32_t(std::stoul(pam->substr(hat + 7))), {}};
    const std::string rgba = pam->substr(data + 7);
    for (size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(rgba[i + k])); };
        // PAM holds R, G, B, A bytes while the image words are ARGB: 11 22 33 FF becomes
        // 0xFF112233.
        d.pixels.push_back(b(0) << 16 | b(1) << 8 | b(2) | b(3) << 24);
    }
    return d;
}

TEST(WebpLossless, DecodedExactlyByDwebp) {
    IMAGE_REQUIRE_TOOL("dwebp");
    image_test::TempDir dir;
    // Up to the format's widest and tallest sides of 16384.
    struct { uint32_t w, h; bool opaque; } cases[] = {{1, 1, true},     {1, 1, false}, {13, 7, false},
                                                      {64, 3, true},    {5, 120, false}, {16384, 1, false},
                                                      {1, 16384, true}, {16384, 2, true}};
    for (auto c : cases) {
        ic::RgbaImage img = image(c.w, c.h, c.w * 7 + c.h, c.opaque);
        auto d = dwebp(dir, img);
        ASSERT_TRUE(d) << "dwebp refused " << c.w << "x" << c.h;
        EXPECT_EQ(d->width, c.w);
        EXPECT_EQ(d->height, c.h);
        // Compared inside EXPECT_TRUE so that a failure doesn't print thousands of words.
        EXPECT_TRUE(d->pixels == img.pixels) << c.w << "x" << c.h;
    }
}

TEST(WebpLossless, LayoutAndAlphaHint) {
    std::string one = ic::encode_webp_lossless(image(1, 1, 1, true)).take();
    ASSERT_EQ(one.size(), 182u);
    EXPECT_EQ(one.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8-byte header: 182 - 8 = 174. The chunk size below leaves
    // out 20 bytes: 182 - 20 = 162.
    EXPECT_EQ(le32(one, 4), 174u);
    EXPECT_EQ(one.substr(8, 8), "WEBPVP8L");
    EXPECT_EQ(le32(one, 16), 162u);
    // After 20 header bytes and the signature byte come 14 bits each of width and height less one,
    // then the alpha bit: bit 28 of the word at 21, hence bit 4 of byte 24.
    auto hint = [](const std::string& f) { return (static_cast<uint8_t>(f[24]) >> 4) & 1; };
    EXPECT_EQ(hint(one), 0u);
    ic::RgbaImage almost = image(3, 2, 5, true);
    // One pixel with alpha 0xFE is enough to require the hint.
    almost.pixels[4] = 0xFE123456u;
    std::string f = ic::encode_webp_lossless(almost).take();
    EXPECT_EQ(hint(f), 1u);
    // Six pixels at 4 bytes each on top of the 20 + 158 that the 1x1 file also has.
    EXPECT_EQ(f.size(), 20 + 158 + 4 * 6u);
}

// A side of 0 is written as 1, a side past 16384 as 16384: the file
// shows the image's top-left part, a pixel it does not hold as 0. (The
// writer refused both, and 16384 itself.)
TEST(WebpLossless, SidesOutsideTheFormatAreBroughtToIt) {
    IMAGE_REQUIRE_TOOL("dwebp");
    image_test::TempDir dir;
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}, {0, 0}}) {
        ic::RgbaImage img;
        img.width = w, img.height = h;
        auto d = dwebp(dir, img);
        ASSERT_TRUE(d) << w << "x" << h;
        EXPECT_EQ(d->width, 1u);
        EXPECT_EQ(d->height, 1u);
        EXPECT_EQ(d->pixels, std::vector<uint32_t>{0});
    }
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{16385, 2}, {2, 16386}}) {
        const ic::RgbaImage img = image(w, h, 3, false);
        auto d = dwebp(dir, img);
        ASSERT_TRUE(d) << w << "x" << h;
        const uint32_t ow = std::min(w, 16384u), oh = std::min(h, 16384u);
        ASSERT_EQ(d->width, ow);
        ASSERT_EQ(d->height, oh);
        std::vector<uint32_t> part;
        // Rows are stepped by the source width `w`, not `ow`: at 16385x2 the second row starts at
        // index 16385, and the last column is dropped.
        for (uint32_t y = 0; y < oh; ++y)
            for (uint32_t x = 0; x < ow; ++x) part.push_back(img.pixels[size_t(y) * w + x]);
        EXPECT_TRUE(d->pixels == part) << w << "x" << h;
    }
}

}  // namespace
