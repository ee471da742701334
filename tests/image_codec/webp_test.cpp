// The lossless WebP encoder, its files decoded by dwebp.
#include <gtest/gtest.h>

#include "image_codec/codec.h"
#include "tools.h"

namespace ic = tavun::image_codec;

namespace {

uint32_t le32(const std::string& s, size_t at) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + k])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

ic::RgbaImage image(uint32_t w, uint32_t h, uint32_t seed, bool opaque) {
    ic::RgbaImage img = ic::RgbaImage::create(w, h).take();
    for (auto& p : img.pixels) {
        seed = seed * 1664525u + 1013904223u;
        p = opaque ? seed | 0xFF000000u : seed;
    }
    return img;
}

TEST(WebpLossless, DecodedExactlyByDwebp) {
    IMAGE_REQUIRE_TOOL("dwebp");
    image_test::TempDir dir;
    struct { uint32_t w, h; bool opaque; } cases[] = {{1, 1, true}, {1, 1, false}, {13, 7, false}, {64, 3, true}, {5, 120, false}};
    for (auto c : cases) {
        ic::RgbaImage img = image(c.w, c.h, c.w * 7 + c.h, c.opaque);
        auto webp = ic::encode_webp_lossless(img);
        ASSERT_TRUE(webp);
        image_test::write_file(dir.file("o.webp"), webp.value());
        auto pam = image_test::run("dwebp -quiet '" + dir.file("o.webp") + "' -pam -o - 2>/dev/null");
        ASSERT_TRUE(pam) << "dwebp refused " << c.w << "x" << c.h;
        size_t data = pam->find("ENDHDR\n");
        ASSERT_NE(data, std::string::npos);
        EXPECT_NE(pam->find("WIDTH " + std::to_string(c.w) + "\n"), std::string::npos);
        EXPECT_NE(pam->find("HEIGHT " + std::to_string(c.h) + "\n"), std::string::npos);
        std::string rgba = pam->substr(data + 7);
        ASSERT_EQ(rgba.size(), img.pixels.size() * 4);
        for (size_t i = 0; i < img.pixels.size(); ++i) {
            uint32_t p = img.pixels[i];
            auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(rgba[4 * i + k])); };
            ASSERT_EQ(b(0) << 16 | b(1) << 8 | b(2) | b(3) << 24, p) << c.w << "x" << c.h << " pixel " << i;
        }
    }
}

TEST(WebpLossless, LayoutAndAlphaHint) {
    std::string one = ic::encode_webp_lossless(image(1, 1, 1, true)).take();
    ASSERT_EQ(one.size(), 182u);
    EXPECT_EQ(one.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(one, 4), 174u);
    EXPECT_EQ(one.substr(8, 8), "WEBPVP8L");
    EXPECT_EQ(le32(one, 16), 162u);
    auto hint = [](const std::string& f) { return (static_cast<uint8_t>(f[24]) >> 4) & 1; };
    EXPECT_EQ(hint(one), 0u);
    ic::RgbaImage almost = image(3, 2, 5, true);
    almost.pixels[4] = 0xFE123456u;
    std::string f = ic::encode_webp_lossless(almost).take();
    EXPECT_EQ(hint(f), 1u);
    EXPECT_EQ(f.size(), 20 + 158 + 4 * 6u);
}

TEST(WebpLossless, RefusesSizesDecodersReject) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}, {16384, 1}, {1, 16384}}) {
        ic::RgbaImage img;
        img.width = w;
        img.height = h;
        img.pixels.resize(size_t{w} * h);
        auto r = ic::encode_webp_lossless(img);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "webp: cannot encode a " + std::to_string(w) + "x" + std::to_string(h) +
                                 " image (sides must be 1 to 16383)");
    }
}

}  // namespace
