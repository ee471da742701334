// System image decoding through fake ImageIO and CoreGraphics.
#include "apple_support.h"
#include "device/apple/image.h"
#include "image_codec/codec.h"

namespace appletest {
namespace {

// Writes the lowest byte first whatever the host's byte order: le32(3) gives 03 00 00 00. The
// shift binds tighter than the mask, so each byte is (v >> 8i) & 0xFF.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
    return s;
}

// A WebP container whose payload the fake image source reads: width,
// height, then premultiplied blue, green, red, alpha bytes.
std::string webp(uint32_t w, uint32_t h, const std::vector<uint32_t>& bgra_words = {}) {
    // The header takes 24 bytes: RIFF, a size left at 0, WEBP, FAKE, width and height. Each pixel
    // adds 4, so the five pixels of the first test make the 44 bytes that CFDataCreate reports
    // there.
    std::string s = std::string("RIFF") + le32(0) + "WEBP" + "FAKE" + le32(w) + le32(h);
    for (uint32_t px : bgra_words) s += le32(px);
    return s;
}

// Alpha sits in the top byte and blue in the lowest, so le32() of this word emits blue, green,
// red, alpha, the order the fake source reads. The decoder's output words are compared in the same
// layout.
uint32_t px(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

TEST_F(Bridge, SystemImagesComeBackWithStraightAlpha) {
    // Five words for a 3x2 image, which has six pixels: the last one is left out on purpose to
    // show what an undrawn pixel decodes to.
    std::string bytes = webp(3, 2, {px(128, 64, 32, 0), px(100, 200, 50, 99), px(0, 0, 0, 0), px(255, 1, 2, 3),
                                    px(1, 1, 0, 0)});
    ASSERT_EQ(tavun::image_codec::system::sniff(bytes), "webp");
    auto img = apple::decode_system_image(bytes, "webp");
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    EXPECT_EQ(img->pixels[0], px(128, 128, 64, 0));         // (64 x 255 + 64) / 128 = 128
    // Red 200 is larger than its alpha 100, which valid premultiplied data never has: (200 x 255 +
    // 50) / 100 = 510, so without the cap it would spill into the alpha byte. Blue is (99 x 255 +
    // 50) / 100 = 252.
    EXPECT_EQ(img->pixels[1], px(100, 255, 128, 252));      // capped at 255; (50 x 255 + 50) / 100
    EXPECT_EQ(img->pixels[2], 0u);                          // fully transparent keeps its zeros
    EXPECT_EQ(img->pixels[3], px(255, 1, 2, 3));            // opaque is kept
    EXPECT_EQ(img->pixels[4], px(1, 255, 0, 0));
    EXPECT_EQ(img->pixels[5], 0u);                          // not drawn: clear
    // The row length is 12 bytes, 3 pixels of 4 bytes without padding. Releases do not show up in
    // this list, which is why the leak count is checked separately.
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"CFDataCreate 44", "CGImageSourceCreateWithData",
                                                        "CGImageSourceCreateImageAtIndex 0",
                                                        "CGBitmapContextCreate 3x2 bits 8 row 12 info 8194 space",
                                                        "CGContextDrawImage 0,0,3,2"}));
    EXPECT_EQ(leaked(), 0);
}

TEST_F(Bridge, SystemImageFailuresNameTheFormatAndReleaseEverything) {
    struct Case {
        std::string bytes;
        const char* format;
        const char* expected;
    };
    // The explicit length 4 is needed because the literal begins with a zero byte; built from a
    // plain char pointer the string would end there. The width of 0xFFFFFFFF gives the decode
    // failure in the table below, not the size message.
    std::string avif = std::string("\0\0\0\x18", 4) + "ftypmif1" + le32(0) + "avif" + "FAKE" + le32(0xFFFFFFFFu) + le32(1);
    ASSERT_EQ(tavun::image_codec::system::sniff(avif), "avif");
    // The format argument alone names the image in the message: the fourth case passes WebP bytes
    // as "heic" and expects HEIC. Its 16384x16385 is one row past the largest accepted square, and
    // 0x5 shows that an empty side is refused with the same text.
    const Case cases[] = {
        {std::string("RIFF") + le32(0) + "WEBPVP8L", "webp", "WEBP image: ImageIO cannot read it"},
        {avif, "avif", "AVIF image: ImageIO cannot decode it on this system"},
        {webp(20000, 20000), "webp", "WEBP image: unsupported size 20000x20000"},
        {webp(16384, 16385), "heic", "HEIC image: unsupported size 16384x16385"},
        {webp(0, 5), "webp", "WEBP image: unsupported size 0x5"},
    };
    for (const Case& c : cases) {
        auto img = apple::decode_system_image(c.bytes, c.format);
        ASSERT_FALSE(img) << c.expected;
        EXPECT_EQ(img.error(), c.expected);
        EXPECT_EQ(leaked(), 0) << c.expected;
    }
    // The context is created after the data, the source and the image, so failing here checks that
    // all three are released on the latest of these error paths.
    fake::set("cg.context_fails", 1);
    auto no_context = apple::decode_system_image(webp(2, 2), "webp");
    ASSERT_FALSE(no_context);
    EXPECT_EQ(no_context.error(), "WEBP image: CGBitmapContextCreate failed");
    EXPECT_EQ(leaked(), 0);
}

TEST_F(Bridge, SystemImageNamesTheFirstMissingFunction) {
    // The symbols are removed in the opposite order to the one expected in the message, which
    // shows that the decoder's own lookup order decides which name is reported.
    fake::remove_symbol("CoreGraphics", "CGContextDrawImage");
    fake::remove_symbol("CoreGraphics", "CGBitmapContextCreate");
    auto img = apple::decode_system_image(webp(1, 1), "webp");
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), "WEBP image: CoreGraphics lacks CGBitmapContextCreate");
    fake::restore_all();
    // A framework taken away and a symbol taken away read the same.
    fake::remove_framework("ImageIO");
    fake::remove_symbol("ImageIO", "CGImageSourceCreateWithData");
    img = apple::decode_system_image(webp(1, 1), "webp");
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), "WEBP image: ImageIO lacks CGImageSourceCreateWithData");
    // No calls were recorded in either half of the test, so the functions are looked up before the
    // first object is created and a missing one leaves nothing to release.
    EXPECT_TRUE(fake::calls().empty());  // nothing was created
}

// The limit is 268435456 pixels, which is 16384 x 16384, and is itself allowed. It applies to the
// area and not to a side, so 268435456 x 1 passes while one more column fails.
TEST_F(Bridge, SystemImageSizeLimitIsCheckedWithoutOverflow) {
    EXPECT_TRUE(apple::system_image_size_ok(16384, 16384));
    EXPECT_TRUE(apple::system_image_size_ok(268435456, 1));
    EXPECT_FALSE(apple::system_image_size_ok(268435457, 1));
    EXPECT_FALSE(apple::system_image_size_ok(16384, 16385));
    EXPECT_FALSE(apple::system_image_size_ok(1ULL << 32, 1ULL << 32));  // the product wraps to 0 in 64 bits
    EXPECT_FALSE(apple::system_image_size_ok(0, 1));
    EXPECT_FALSE(apple::system_image_size_ok(1, 0));
}

}  // namespace
}  // namespace appletest
