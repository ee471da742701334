// The GD text functions: the built-in fonts' cells against php-cli, and the
// text routine's box arithmetic, placement, blending and the built-in CJK
// dots, by the rules this runtime follows (the glyph cache draws every
// font, so PHP's own rasterised boxes are departures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "font/cjk_font/cjk_font.h"
#include "font/font.h"
#include "gd_steps.h"
#include "support/work_count.h"
#include "media_image/gd_image.h"
#include "media_image/image_value.h"
#include "value/convert.h"

namespace {

using gd_steps::Scenario;
using tavun::media_image::GdImage;

const Scenario TEXT_SCENARIOS[] = {
    {"built-in font cells",
     {"imagefontwidth(-1)", "imagefontwidth(0)", "imagefontwidth(1)", "imagefontwidth(2)", "imagefontwidth(3)",
      "imagefontwidth(4)", "imagefontwidth(5)", "imagefontwidth(6)", "imagefontwidth(9)", "imagefontheight(-1)",
      "imagefontheight(0)", "imagefontheight(1)", "imagefontheight(2)", "imagefontheight(3)", "imagefontheight(4)",
      "imagefontheight(5)", "imagefontheight(9)"}},
    {"text on an image",
     {"$im = imagecreatetruecolor(40, 20)", "imagestring($im, 2, 1, 1, 'Hi', 0xFFFFFF)",
      "imagechar($im, 3, 20, 1, 'AB', 0xFFFFFF)", "imagestringup($im, 1, 30, 19, 'x', 0xFFFFFF)",
      "imagecharup($im, 4, 35, 19, '', 0xFFFFFF)", "imagestring($im, 2, 1, 1, '', 0xFFFFFF)",
      "imagettfbbox(12, 0, 'none.ttf', '')  #! departure: the box comes from the glyph cache's cell (size 16 px, ascent 13), not from the font file's ink => a{i0=i0,i1=i3,i2=i0,i3=i3,i4=i0,i5=i-13,i6=i0,i7=i-13,}"}},
};

TEST(GdTextOracle, ScenariosMatchPhp) {
    if (!oracle::php_oracle()) return;
    gd_steps::expect_scenarios_match_php({std::begin(TEXT_SCENARIOS), std::end(TEXT_SCENARIOS)});
}

class GdText : public testing::Test {
protected:
    void SetUp() override { tavun::font::use_fonts("none"); }
};

GdImage blank(int w, int h) {
    auto r = GdImage::create(w, h);
    EXPECT_TRUE(r.ok());
    return std::move(r.value());
}

size_t inked(const GdImage& img) {
    size_t n = 0;
    for (uint32_t p : img.pixels) n += p != 0xFF000000u;
    return n;
}

TEST_F(GdText, BoxesOfTheTextRoutine) {
    struct Case {
        const char* text;
        int32_t size;
        float angle;
        bool baseline;
        GdImage::TextBox want;
    };
    const int32_t w16 = tavun::font::measure_text("ab", 16).first;  // 18 with the built-in glyphs
    const Case cases[] = {
        {"", 16, 0, true, {0, 3, 0, 3, 0, -13, 0, -13}},     // ascent round(12.8)
        {"", 3, 0, true, {0, 1, 0, 1, 0, -5, 0, -5}},         // size 6, ascent 5
        {"", 200, 0, true, {0, 19, 0, 19, 0, -77, 0, -77}},   // size 96, ascent 77
        {"ab", 16, 0, true, {0, 3, w16, 3, w16, -13, 0, -13}},
        {"ab", 16, 0, false, {0, 0, w16, 0, w16, 16, 0, 16}},
        // At 90 degrees the text runs upward: upper corners at (-a, 0) and (-a, -W).
        {"ab", 16, 90, true, {3, 0, 3, -w16, -13, -w16, -13, 0}},
    };
    for (const Case& c : cases) {
        GdImage img = blank(1, 1);
        EXPECT_EQ(img.draw_text(c.text, c.size, 0, c.angle, 0, 0xFFFFFFFFu, c.baseline, false), c.want)
            << c.text << " at " << c.size << ", " << c.angle;
        EXPECT_EQ(img.pixels[0], 0xFF000000u);  // a box only draws nothing
    }
    // 6 and 7 px text takes glyphs of size 8 with the smaller ascent.
    GdImage img = blank(1, 1);
    EXPECT_EQ(img.draw_text("a", 7, 10, 0, 10, 0, true, false)[5], 10 - 6);
    EXPECT_EQ(img.draw_text("a", 7, 10, 0, 10, 0, true, false)[1], 10 + 8 - 6);
}

TEST_F(GdText, DrawingPlacesGlyphPixelsAndBlends) {
    // Baseline mode: the glyph's top row sits ascent rows above y.
    GdImage img = blank(20, 30);
    img.draw_text("W", 16, 2, 0, 20, 0xFFFFFFu | 0xFF000000u, true, true);
    const tavun::font::GlyphRef g = tavun::font::get_glyph('W', 16);
    for (uint32_t i = 0; i < g->height; i++)
        for (uint32_t j = 0; j < g->width; j++) {
            const uint8_t k = g->bitmap[i * g->width + j];
            const uint32_t px = img.pixels[img.index(2 + j, 20 - 13 + i)];
            EXPECT_EQ(px, k ? 0xFF000000u | (k * 0xFFu / 255 * 0x010101u) : 0xFF000000u) << i << "," << j;
        }
    // Blending off: the colour with alpha k x A / 255, replacing the pixel.
    GdImage off = blank(20, 20);
    off.alpha_blending = false;
    off.draw_text("W", 16, 0, 0, 0, 0x80FF0000u, false, true);
    for (uint32_t i = 0; i < g->height && i < 20; i++)
        for (uint32_t j = 0; j < g->width; j++) {
            const uint32_t k = g->bitmap[i * g->width + j];
            if (k) {
                EXPECT_EQ(off.pixels[off.index(j, i)], ((k * 0x80 / 255) << 24) | 0xFF0000u);
            }
        }
}

// Text that runs far past the image's edge draws what lies on the image and
// only measures the rest: the pixels equal those of the part that reaches
// the edge, the box still spans all of it, and the glyph pixels visited are
// those of the glyphs that reach the image, not of every glyph.
TEST_F(GdText, TextPastTheEdgeIsOnlyMeasured) {
    const uint32_t white = 0xFFFFFFFFu;
    for (float angle : {0.0f, 30.0f, 180.0f}) {
        GdImage whole = blank(60, 60), part = blank(60, 60);
        std::string longer(4000, 'M');
        const auto box = whole.draw_text(longer, 16, 10, angle, 40, white, true, true);
        part.draw_text(longer.substr(0, 8), 16, 10, angle, 40, white, true, true);
        EXPECT_EQ(whole.pixels, part.pixels) << angle;
        EXPECT_EQ(box, blank(1, 1).draw_text(longer, 16, 10, angle, 40, white, true, false)) << angle;
    }
    // 200 pixels hold about a dozen of these glyphs: drawing 200,000 visits
    // the pixels of as many glyphs as drawing 40 does, and measuring none.
    const std::string text(200000, 'W');
    auto visits = [&](std::string_view t, bool draw) {
        GdImage img = blank(200, 200);
        return tavun::support::work::of(tavun::support::work::GLYPH_PIXELS, [&] { img.draw_text(t, 16, 0, 0, 100, white, true, draw); });
    };
    const uint64_t reaching = visits(std::string_view(text).substr(0, 40), true);
    EXPECT_GT(reaching, 0u);
    EXPECT_EQ(visits(text, true), reaching);
    EXPECT_EQ(visits(text, false), 0u);
}

TEST_F(GdText, ImageCharDrawsTheFirstCharacterOnly) {
    using namespace tavun;
    auto call = [](const char* name, std::vector<Pval> args) {
        return gd_steps::call_entry(*gd_steps::builtin(name), std::move(args));
    };
    testsupport::Rooted a = call("imagecreatetruecolor", {value::integer(30), value::integer(20)});
    testsupport::Rooted b = call("imagecreatetruecolor", {value::integer(30), value::integer(20)});
    const Pval white = value::integer(0xFFFFFF);
    EXPECT_TRUE(value::is_truthy(call("imagechar", {a, value::integer(3), value::integer(1), value::integer(1),
                                                 value::from_str("AB"), white})));
    call("imagestring", {b, value::integer(3), value::integer(1), value::integer(1), value::from_str("A"), white});
    EXPECT_EQ(media_image::image_of(a)->pixels, media_image::image_of(b)->pixels);
    EXPECT_GT(inked(*media_image::image_of(a)), 0u);
    // imagestringup with font 0 draws at 16 px, like font 5; imagestring with font 0 at 8.
    testsupport::Rooted u0 = call("imagecreatetruecolor", {value::integer(30), value::integer(30)});
    testsupport::Rooted u5 = call("imagecreatetruecolor", {value::integer(30), value::integer(30)});
    testsupport::Rooted u1 = call("imagecreatetruecolor", {value::integer(30), value::integer(30)});
    for (auto [im, font] : {std::pair{Pval(u0), 0}, {Pval(u5), 5}, {Pval(u1), 1}})
        call("imagestringup", {im, value::integer(font), value::integer(2), value::integer(28), value::from_str("M"), white});
    EXPECT_EQ(media_image::image_of(u0)->pixels, media_image::image_of(u5)->pixels);
    EXPECT_NE(media_image::image_of(u0)->pixels, media_image::image_of(u1)->pixels);
    // A non-image is false; the outline-font text draws whatever its font file.
    EXPECT_FALSE(value::is_truthy(call("imagestring", {value::integer(1), value::integer(1), value::integer(0),
                                                    value::integer(0), value::from_str("A"), white})));
    testsupport::Rooted t = call("imagecreatetruecolor", {value::integer(40), value::integer(30)});
    Pval box = call("imagettftext", {t, value::floating(12), value::floating(0), value::integer(2), value::integer(20),
                                     white, value::from_str("/no/such/font.ttf"), value::from_str("Hi")});
    EXPECT_EQ(value::to_int(tavun_array_get(box, value::integer(7))), 20 - 13);
    EXPECT_GT(inked(*media_image::image_of(t)), 0u);
}

TEST_F(GdText, LoadFontPicksTheBuiltInFontByGlyphHeight) {
    using namespace tavun;
    const std::string path = testing::TempDir() + "gd_text_font.bin";
    auto load = [&](std::string bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        return gd_steps::call_entry(*gd_steps::builtin("imageloadfont"), {value::from_str(path)});
    };
    auto header = [](int32_t height) {
        std::string h(20, '\0');
        for (int i = 0; i < 4; i++) h[12 + i] = char((uint32_t(height) >> (8 * i)) & 0xFF);
        return h;
    };
    EXPECT_FALSE(value::is_truthy(load(std::string(19, '\0'))));
    struct Case {
        int32_t height;
        int64_t font;
    };
    for (const Case& c : {Case{0, 1}, Case{9, 1}, Case{10, 2}, Case{12, 3}, Case{14, 4}, Case{15, 4}, Case{16, 5},
                          Case{400, 5}, Case{-3, 5}})
        EXPECT_EQ(value::to_int(load(header(c.height))), c.font) << c.height;
    std::remove(path.c_str());
    EXPECT_FALSE(value::is_truthy(gd_steps::call_entry(*gd_steps::builtin("imageloadfont"), {value::from_str(path)})));
}

TEST_F(GdText, OutlineSizesArePointsAt96Dpi) {
    using namespace tavun;
    auto bbox = [](double points) {
        Pval b = gd_steps::call_entry(*gd_steps::builtin("imagettfbbox"),
                                      {value::floating(points), value::floating(0), value::from_str(""), value::from_str("")});
        return value::to_int(tavun_array_get(b, value::integer(5)));
    };
    EXPECT_EQ(bbox(1), -5);     // 1 pt: 1 px, raised to 6, ascent 5
    EXPECT_EQ(bbox(12), -13);   // 16 px
    EXPECT_EQ(bbox(500), -77);  // 667 px, lowered to 96
}

TEST_F(GdText, BuiltInCjkDotsAndAdvances) {
    const auto rows = tavun::font::cjk_font::get_cjk_glyph(0x4E2D);
    // At 16 the dots are adjacent, at 32 two pixels apart; the box of one
    // character is the extent of its set bits; row 14 lies on the baseline.
    GdImage a = blank(40, 40);
    const GdImage::TextBox box = a.ttf_text(5, 20, 0xFFFFFFFFu, 16, 0, "\xE4\xB8\xAD");
    EXPECT_EQ(box, (GdImage::TextBox{5 + 2, 20, 5 + 13, 20, 5 + 13, 20 - 14, 5 + 2, 20 - 14}));
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
            const bool set = (rows[size_t(r)] >> (15 - c)) & 1;
            EXPECT_EQ(a.pixels[a.index(5 + c, 20 + r - 14)], set ? 0xFFFFFFFFu : 0xFF000000u);
        }
    GdImage b = blank(60, 60);
    const GdImage::TextBox wide = b.ttf_text(0, 40, 0xFFFFFFFFu, 32, 0, "\xE4\xB8\xAD");
    EXPECT_EQ(wide[2] - wide[0], 2 * (13 - 2));
    EXPECT_EQ(b.pixels[b.index(14, 40 - 28)], 0xFFFFFFFFu);  // row 0, column 7
    EXPECT_EQ(b.pixels[b.index(15, 40 - 28)], 0xFF000000u);
    // "A" advances 0.6 x size, the ideograph the whole size.
    GdImage c = blank(80, 40);
    const GdImage::TextBox two = c.ttf_text(0, 30, 0xFFFFFFFFu, 20, 0, "A\xE4\xB8\xAD");
    GdImage d = blank(80, 40);
    const GdImage::TextBox zh = d.ttf_text(12, 30, 0xFFFFFFFFu, 20, 0, "\xE4\xB8\xAD");
    EXPECT_EQ(two[2], zh[2]);
    GdImage e = blank(4, 4);
    EXPECT_EQ(e.ttf_text(1, 2, 0xFFFFFFFFu, 16, 0, ""), (GdImage::TextBox{1, 2, 1, 2, 1, 2, 1, 2}));
}

}  // namespace
