// Timeline text layers on the built-in glyphs (no outline fonts, so the
// sizes are the same on every machine): the derived sizes, line breaking by
// words and by CJK characters, the box, alignment, glyph alpha, and the
// scaling of sizes beyond the glyph range.
#include <gtest/gtest.h>

#include "font/font.h"
#include "media_tools/text_layer.h"

using namespace tavun;
using media_tools::TextBlock;

namespace {

class TimelineText : public ::testing::Test {
protected:
    void SetUp() override { font::use_fonts("none"); }
    void TearDown() override { font::use_fonts(std::nullopt); }
    static int32_t width(const std::string& s, int32_t px, bool bold = false) {
        return font::measure_text_weighted(s, px, bold).first;
    }
};

TextBlock block(const std::string& text) {
    TextBlock b;
    b.text = text;
    return b;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(TimelineText, DerivedSizes) {
    struct Case {
        double size, padding;
        uint32_t W, H;
        uint32_t want_h;
    } cases[] = {
        {0, -1, 1920, 1080, 75 + 2 * 21},   // s 60, line 75, padding 21
        {0, -1, 640, 360, 25 + 2 * 7},      // s 20
        {0, -1, 100, 100, 13 + 2 * 4},      // s 10 (6 raised), line 12.5 rounded up
        {50, 0, 1920, 1080, 63},            // not scaled
        {150, -1, 1920, 1080, 294},         // px 96, (120 + 2 x 34) x 1.5625
        {2, -1, 1920, 1080, 5},             // px 4, (5 + 2 x 2) x 0.5, rounded up
    };
    for (const Case& c : cases) {
        TextBlock b = block("Hi");
        b.size = c.size;
        b.padding = c.padding;
        EXPECT_EQ(media_tools::layout_text(b, c.W, c.H).height, c.want_h) << c.size << " on " << c.H;
    }
    TextBlock b = block("Hello");
    b.padding = 0;
    EXPECT_EQ(media_tools::layout_text(b, 1920, 1080).width, uint32_t(width("Hello", 60)));
    b.padding = -1;
    EXPECT_EQ(media_tools::layout_text(b, 1920, 1080).width, uint32_t(width("Hello", 60) + 42));
}

TEST_F(TimelineText, Breaking) {
    const int32_t px = 20;
    const int32_t two = width("aa bb", px);
    // Words keep one following space; a line is measured without its
    // trailing white space.
    EXPECT_EQ(media_tools::break_lines("aa bb cc", px, false, two), (Lines{"aa bb", "cc"}));
    EXPECT_EQ(media_tools::break_lines("aa bb cc", px, false, two - 1), (Lines{"aa", "bb", "cc"}));
    // Two spaces stay inside a line; the space tokens fit while only
    // trailing white space follows, and the break drops them.
    EXPECT_EQ(media_tools::break_lines("aa  bb", px, false, 1000), (Lines{"aa  bb"}));
    EXPECT_EQ(media_tools::break_lines("aa  bb", px, false, width("aa", px)), (Lines{"aa", "bb"}));
    // A word wider than the wrap stands alone.
    EXPECT_EQ(media_tools::break_lines("a verylongword b", px, false, width("a b", px)),
              (Lines{"a", "verylongword", "b"}));
    // Paragraphs, an empty one included.
    EXPECT_EQ(media_tools::break_lines("a\n\nb", px, false, 1000), (Lines{"a", "", "b"}));
    EXPECT_EQ(media_tools::break_lines("a\n", px, false, 1000), (Lines{"a", ""}));
    // CJK: every character a token, spaces included.
    const std::string cjk = "\xE4\xBD\xA0\xE5\xA5\xBD \xE4\xB8\x96";  // 你好 世
    const int32_t one = width("\xE4\xBD\xA0", px);
    EXPECT_EQ(media_tools::break_lines(cjk, px, false, one),
              (Lines{"\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xE4\xB8\x96"}));
}

TEST_F(TimelineText, BoxAlignAndAlpha) {
    TextBlock b = block("a\n\nb");
    b.size = 20;
    b.padding = 0;
    auto three = media_tools::layout_text(b, 640, 360);
    EXPECT_EQ(three.height, 3u * 25);
    // A wide word makes the box wider than the wrap width.
    TextBlock w = block("wwwwwwwwwwwwwwwwwwww");
    w.size = 20;
    w.padding = 0;
    w.max_width = 0.05;
    EXPECT_GT(media_tools::layout_text(w, 640, 360).width, uint32_t(0.05 * 640));
    // "Right" is not "right": it centres like the default.
    TextBlock c = block("x\nxxxx");
    c.size = 20;
    auto centred = media_tools::layout_text(c, 640, 360);
    c.align = "Right";
    EXPECT_EQ(media_tools::layout_text(c, 640, 360).pixels, centred.pixels);
    c.align = "right";
    auto right = media_tools::layout_text(c, 640, 360);
    c.align = "left";
    auto left = media_tools::layout_text(c, 640, 360);
    EXPECT_NE(right.pixels, centred.pixels);
    EXPECT_NE(left.pixels, right.pixels);
    // Opaque white ink on the default background: some pixels white, the
    // untouched ones the background.
    EXPECT_NE(std::count(centred.pixels.begin(), centred.pixels.end(), 0xFFFFFFFFu), 0);
    EXPECT_EQ(centred.pixels[0], 0x99000000u);
    // Ink of alpha 0 draws nothing; a transparent box is all 0 where untouched.
    c.color = 0x00FFFFFF;
    auto clear = media_tools::layout_text(c, 640, 360);
    EXPECT_EQ(std::count(clear.pixels.begin(), clear.pixels.end(), 0x99000000u), ptrdiff_t(clear.pixels.size()));
    c.color = 0xFFFF0000;
    c.background = 0;
    auto on_nothing = media_tools::layout_text(c, 640, 360);
    for (uint32_t p : on_nothing.pixels) EXPECT_TRUE(p == 0 || (p & 0x00FFFFFF) == 0x00FF0000) << std::hex << p;
    EXPECT_EQ(on_nothing.pixels[0], 0u);
}
