// The painter: device rounding at scales 1, 1.5 and 2, fading, the clip
// stack, shadows and text placement; compared with the frame buffer's own
// primitives called at the device coordinates worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "canvas/framebuffer.h"
#include "font/font.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"

using tavun::canvas::Framebuffer;
using tavun::ui::render::Painter;
using tavun::ui::render::round_sat;

namespace {
Framebuffer white(int32_t w, int32_t h) {
    auto fb = Framebuffer::create(w, h);
    return std::move(fb.value());
}

// The bounding box of pixels that differ from white, as (x0, y0, x1, y1).
std::array<int32_t, 4> ink_box(const Framebuffer& fb) {
    std::array<int32_t, 4> b{fb.width, fb.height, -1, -1};
    for (int32_t y = 0; y < fb.height; ++y)
        for (int32_t x = 0; x < fb.width; ++x)
            if (fb.pixels[size_t(y) * fb.width + x] != 0xFFFFFFFFu) {
                b[0] = std::min(b[0], x);
                b[1] = std::min(b[1], y);
                b[2] = std::max(b[2], x);
                b[3] = std::max(b[3], y);
            }
    return b;
}

struct Fonts : ::testing::Test {
    void SetUp() override { tavun::font::use_fonts("none"); }
};
}  // namespace

TEST(PainterRounding, HalvesAwayFromZeroAndSaturates) {
    EXPECT_EQ(round_sat(2.5f), 3);
    EXPECT_EQ(round_sat(-2.5f), -3);
    EXPECT_EQ(round_sat(1.49f), 1);
    EXPECT_EQ(round_sat(std::nanf("")), 0);
    EXPECT_EQ(round_sat(1e20f), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(round_sat(-1e20f), std::numeric_limits<int32_t>::min());
}

// A logical rectangle lands on the device pixels from R(x) up to R(x + w).
TEST(PainterRounding, RectanglesAtEveryScale) {
    struct Case {
        float scale;
        int32_t x, y, w, h;
        std::array<int32_t, 4> box;  // inclusive device bounds
    } cases[] = {
        {1.0f, 1, 1, 3, 3, {1, 1, 3, 3}},
        {2.0f, 1, 1, 3, 3, {2, 2, 7, 7}},
        {1.5f, 1, 0, 1, 1, {2, 0, 2, 1}},  // R(1)=2, R(2)=3; R(0)=0, R(1)=2
        {1.5f, 3, 3, 2, 2, {5, 5, 7, 7}},  // R(3)=4.5->5, R(5)=7.5->8
        {2.0f, -2, -2, 4, 4, {0, 0, 3, 3}},
    };
    for (const Case& c : cases) {
        Framebuffer fb = white(20, 20);
        Painter p(fb, c.scale);
        p.rect(c.x, c.y, c.w, c.h, 0xFF000000u);
        EXPECT_EQ(ink_box(fb), c.box) << "scale " << c.scale << " rect " << c.x << "," << c.y;
    }
}

// Adjacent logical rectangles share device edges: no gap, no double blend.
TEST(PainterRounding, AdjacentRectanglesTileExactly) {
    for (float scale : {1.0f, 1.5f, 2.0f, 1.25f}) {
        Framebuffer fb = white(80, 4);
        Painter p(fb, scale);
        for (int32_t x = 0; x < 40; x += 3) p.rect(x, 0, 3, 1, 0x80000000u);
        const int32_t end = p.R(39);
        for (int32_t x = 0; x < end; ++x) EXPECT_EQ(fb.pixels[size_t(x)], 0xFF7F7F7Fu) << scale << " at " << x;
    }
}

TEST(PainterRounding, HairlinesStayOnePixelThick) {
    Framebuffer fb = white(20, 20);
    Painter p(fb, 0.4f);
    p.hline(0, 10, 40, 0xFF000000u);  // R(10) = 4, width R(40) = 16
    EXPECT_EQ(ink_box(fb), (std::array<int32_t, 4>{0, 4, 15, 4}));
    Framebuffer fb2 = white(20, 20);
    Painter p2(fb2, 2.0f);
    p2.vline(3, 1, 4, 0xFF000000u);  // x 6, two pixels thick, y 2..9
    EXPECT_EQ(ink_box(fb2), (std::array<int32_t, 4>{6, 2, 7, 9}));
}

TEST(PainterFading, OpacityScalesAlphaOnly) {
    Framebuffer fb = white(4, 4);
    Painter p(fb, 1.0f);
    EXPECT_EQ(p.faded(0xFF102030u), 0xFF102030u);
    p.opacity = 0.5f;
    EXPECT_EQ(p.faded(0xFF102030u), 0x80102030u);  // round(127.5) = 128
    EXPECT_EQ(p.faded(0x40102030u), 0x20102030u);
    p.opacity = -1.0f;
    EXPECT_EQ(p.faded(0xFF102030u), 0x00102030u);
    p.opacity = 2.0f;
    EXPECT_EQ(p.faded(0x12345678u), 0x12345678u);
    // The fade reaches the pixels: half of black over white.
    p.opacity = 0.5f;
    p.rect(0, 0, 1, 1, 0xFF000000u);
    EXPECT_EQ(fb.pixels[0], Framebuffer::blend(0xFFFFFFFFu, 0xFF000000u, 128));
}

TEST(PainterClip, NarrowsNeverWidensAndRestores) {
    Framebuffer fb = white(40, 40);
    Painter p(fb, 2.0f);
    auto outer = p.push_clip(2, 2, 10, 10);  // device 4..24
    EXPECT_EQ(fb.clip.x0, 4);
    EXPECT_EQ(fb.clip.x1, 24);
    auto inner = p.push_clip(0, 0, 100, 5);  // wider than the clip: only y narrows
    EXPECT_EQ(fb.clip.x0, 4);
    EXPECT_EQ(fb.clip.x1, 24);
    EXPECT_EQ(fb.clip.y1, 10);
    p.restore_clip(inner);
    auto away = p.push_clip(30, 0, 5, 5);  // wholly to the right: empty
    EXPECT_EQ(fb.clip.x0, fb.clip.x1);
    p.rect(0, 0, 20, 20, 0xFF000000u);
    EXPECT_EQ(ink_box(fb)[2], -1) << "an empty clip draws nothing";
    p.restore_clip(away);
    p.restore_clip(outer);
    p.rect(0, 0, 20, 20, 0xFF000000u);
    EXPECT_EQ(ink_box(fb), (std::array<int32_t, 4>{0, 0, 39, 39}));
}

// The layers of a shadow: counted by blending a known colour and reading
// the darkest pixel, which lies under every layer.
TEST(PainterShadow, LayerCountAndAlpha) {
    auto t = tavun::ui::theme::light();
    struct Case {
        int32_t blur;
        uint32_t shadow;
        int layers;
        uint32_t layer_alpha;
    } cases[] = {
        {0, 0xFF000000u, 0, 0},
        {1, 0xFF000000u, 2, 79},     // 255 / 3.2 = 79.6
        {20, 0xFF000000u, 12, 13},   // 255 / 19.2 = 13.3
        {6, 0x00000000u, 12, 1},     // alpha 0 still gives 1 per layer
    };
    for (const Case& c : cases) {
        t.shadow = c.shadow;
        Framebuffer fb = white(120, 120);
        Painter p(fb, 1.0f);
        p.shadow(40, 40, 30, 30, 0, c.blur, t);
        uint32_t want = 0xFFFFFFFFu;
        for (int i = 0; i < c.layers; ++i) want = Framebuffer::blend(want, 0, c.layer_alpha);
        EXPECT_EQ(fb.pixels[size_t(55) * 120 + 55], want) << "blur " << c.blur;
    }
    // The fringe: below the box by blur / 2 + the largest layer's growth.
    t.shadow = 0xFF000000u;
    Framebuffer fb = white(120, 120);
    Painter p(fb, 1.0f);
    p.shadow(40, 40, 30, 30, 0, 6, t);
    auto box = ink_box(fb);
    EXPECT_EQ(box[0], 34);        // x - 12 / 2
    EXPECT_EQ(box[2], 40 + 30 + 6 - 1);
    EXPECT_EQ(box[1], 40 + 3 - 4);  // y + b - 12 / 3
    EXPECT_EQ(box[3], 40 + 30 + 3 + 12 - 4 - 1);
}

TEST_F(Fonts, TextUsesPixelSizesWithoutSizeClasses) {
    // Size 5 at scale 1 asks for 6-pixel glyphs, which the glyph cache serves
    // at its minimum: the same ink as size 8 drawn directly.
    Framebuffer a = white(60, 20), b = white(60, 20);
    Painter pa(a, 1.0f);
    pa.text(2, 2, "Hi", 5, 0xFF000000u);
    auto g = tavun::font::get_glyph_weighted('H', 8, false);
    b.blend_glyph(2, 2, *g, 0xFF000000u);
    auto g2 = tavun::font::get_glyph_weighted('i', 8, false);
    b.blend_glyph(2 + g->advance, 2, *g2, 0xFF000000u);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(pa.text_px(5), 6);
    EXPECT_EQ(pa.text_px(7), 7);
    // At scale 2 a size of 10 is drawn with 20-pixel glyphs at the doubled pen.
    Framebuffer c = white(120, 60), d = white(120, 60);
    Painter pc(c, 2.0f);
    pc.text(3, 4, "Ag\nx", 10, 0xFF000000u);
    d.draw_text(6, 8, "Ag\nx", 20, 0xFF000000u);
    EXPECT_EQ(c.pixels, d.pixels);
}

TEST_F(Fonts, WidthsAndCentring) {
    Framebuffer fb = white(200, 100);
    Painter p(fb, 2.0f);
    const int32_t dev = tavun::font::measure_text_weighted("Hello", 28, false).first;
    EXPECT_EQ(p.text_w("Hello", 14), round_sat(float(dev) / 2.0f));
    const int32_t bold = tavun::font::measure_text_weighted("Hello", 28, true).first;
    EXPECT_EQ(p.text_w_weighted("Hello", 14, true), round_sat(float(bold) / 2.0f));
    // Centring uses the unscaled, regular height; an empty text centres by
    // "Ag" and draws nothing.
    const int32_t th = tavun::font::measure_text_weighted("Ag", 14, false).second;
    p.text_vcenter(0, 0, 40, "", 14, 0xFF000000u, false);
    EXPECT_EQ(ink_box(fb)[2], -1);
    Framebuffer want = white(200, 100);
    want.draw_text_weighted(2, 2 * ((40 - th) / 2), "Ag", 28, 0xFF000000u, true);
    p.text_vcenter(1, 0, 40, "Ag", 14, 0xFF000000u, true);
    EXPECT_EQ(fb.pixels, want.pixels);
}

TEST_F(Fonts, UnderlineSitsBelowTheTextAcrossItsWidth) {
    Framebuffer fb = white(200, 60);
    Painter p(fb, 1.0f);
    p.text_styled(10, 5, "Link", 14, 0xFF0000FFu, false, true);
    const auto [w, _] = tavun::font::measure_text_weighted("Link", 14, false);
    const int32_t th = tavun::font::measure_text_weighted("Link", 14, false).second;
    const int32_t row = 5 + th + 1;
    for (int32_t x = 10; x < 10 + w; ++x) EXPECT_EQ(fb.pixels[size_t(row) * 200 + x], 0xFF0000FFu) << x;
    EXPECT_EQ(fb.pixels[size_t(row) * 200 + 9], 0xFFFFFFFFu);
    EXPECT_EQ(fb.pixels[size_t(row) * 200 + 10 + w], 0xFFFFFFFFu);
}

TEST(PainterFloat, ScaledAndUnscaledOperations) {
    // Float operations multiply by the scale without rounding.
    Framebuffer a = white(60, 60), b = white(60, 60);
    Painter pa(a, 1.5f);
    pa.disc(0xFF00FF00u, 10.3f, 11.1f, 5.2f);
    pa.segment(0xFF0000FFu, 1, 2, 30, 20, 2.5f);
    pa.arc(0xFFFF0000u, 20, 20, 8, 2, 0.3f, 2.0f);
    b.fill_circle_aa(0xFF00FF00u, 10.3f * 1.5f, 11.1f * 1.5f, 5.2f * 1.5f);
    b.stroke_segment_aa(0xFF0000FFu, 1.5f, 3.0f, 45.0f, 30.0f, 3.75f);
    b.stroke_arc_aa(0xFFFF0000u, 30, 30, 12, 3, 0.3f, 2.0f);
    EXPECT_EQ(a.pixels, b.pixels);
    // Polygon points are device pixels at any scale.
    const std::vector<tavun::canvas::PointF> pts{{2, 2}, {20, 4}, {10, 18}};
    Framebuffer c = white(30, 30), d = white(30, 30);
    Painter pc(c, 1.0f), pd(d, 2.0f);
    pc.polygon(pts, 0xFF000000u);
    pd.polygon(pts, 0xFF000000u);
    EXPECT_EQ(c.pixels, d.pixels);
}
