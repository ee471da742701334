// The frame buffer: construction, blending, the primitives' geometry, text
// and image blits, the PPM export, and one golden frame of every primitive.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "canvas/framebuffer.h"
#include "font/font.h"
#include "image_codec/codec.h"
#include "support/golden.h"

using tavun::canvas::Framebuffer;
using tavun::canvas::PointF;
using tavun::canvas::resolve_font_size;

namespace {

Framebuffer make(int32_t w, int32_t h) {
    auto r = Framebuffer::create(w, h);
    // An ASSERT cannot be used in a function that returns a value, so a refused size is recorded
    // as a failure and an empty buffer is returned.
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r.value()) : Framebuffer{};
}

// Pixels are stored row by row. Both x and y must lie inside the buffer, as nothing checks them
// here; a negative value would turn into a huge index.
uint32_t at(const Framebuffer& fb, int x, int y) { return fb.pixels[size_t(y) * size_t(fb.width) + size_t(x)]; }

bool all_white(const Framebuffer& fb) {
    for (uint32_t p : fb.pixels)
        if (p != 0xFFFFFFFFu) return false;
    return true;
}

}  // namespace

TEST(Framebuffer, CreateClampsSizesAndStartsWhite) {
    struct Case {
        int32_t w, h, want_w, want_h;
    };
    // Width and height are each raised to at least 1 on their own, so -100 x 7 becomes 1 x 7. The
    // clip starts as the whole buffer, with x1 and y1 one past the last pixel.
    for (const Case& c : {Case{0, -3, 1, 1}, Case{5, 2, 5, 2}, Case{-100, 7, 1, 7}}) {
        Framebuffer fb = make(c.w, c.h);
        EXPECT_EQ(fb.width, c.want_w);
        EXPECT_EQ(fb.height, c.want_h);
        ASSERT_EQ(fb.pixels.size(), size_t(c.want_w) * size_t(c.want_h));
        EXPECT_TRUE(all_white(fb));
        EXPECT_EQ(fb.clip.x1, c.want_w);
        EXPECT_EQ(fb.clip.y1, c.want_h);
    }
}

// Mend: the pixel count is computed in 64 bits and refused before any
// allocation (the plain 32-bit product of these sizes wraps to small).
TEST(Framebuffer, OversizedBuffersAreRefusedBeforeAllocating) {
    // The true product is 2^32 + 65536, so in 32 bits it would look like just 65536 pixels.
    auto r = Framebuffer::create(65536, 65537);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "canvas: frame buffer too large: 65536 x 65537");
    Framebuffer fb = make(3, 2);
    fb.pixels[4] = 0xFF010203u;
    // In 32 bits the product of these sides would be 1. The marked word and the old size must
    // survive the refusal.
    EXPECT_FALSE(fb.resize(2147483647, 2147483647));
    EXPECT_EQ(fb.width, 3);
    EXPECT_EQ(fb.height, 2);
    EXPECT_EQ(fb.pixels.size(), 6u);
    EXPECT_EQ(fb.pixels[4], 0xFF010203u);
}

TEST(Framebuffer, ResizeKeepsWordsByIndexAndResetsTheClip) {
    Framebuffer fb = make(2, 2);
    fb.pixels = {1, 2, 3, 4};
    fb.clip = {1, 1, 2, 2};
    EXPECT_TRUE(fb.resize(2, 2));
    EXPECT_EQ(fb.pixels, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(fb.clip.x0, 0);
    EXPECT_EQ(fb.clip.x1, 2);
    // Words keep their index, not their place: 3 sat at (0, 1) in the 2 x 2 buffer and sits at (2,
    // 0) in the 3 x 2 one. The words added at the end are white.
    EXPECT_TRUE(fb.resize(3, 2));
    EXPECT_EQ(fb.pixels, (std::vector<uint32_t>{1, 2, 3, 4, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_TRUE(fb.resize(1, 0));
    EXPECT_EQ(fb.pixels, (std::vector<uint32_t>{1}));
}

TEST(Framebuffer, ExportPpmIsTheHeaderAndRgbBytes) {
    Framebuffer fb = make(2, 1);
    EXPECT_EQ(fb.export_ppm(), std::string("P6\n2 1\n255\n") + std::string(6, '\xFF'));
    EXPECT_EQ(fb.export_ppm().size(), 17u);
    // The alpha byte is dropped without blending: 0x00102030 has alpha 0 and still exports 10 20
    // 30. The header takes 11 bytes and the two pixels 6, hence 17.
    fb.pixels = {0x00102030u, 0xFFA0B0C0u};
    EXPECT_EQ(fb.export_ppm(), std::string("P6\n2 1\n255\n\x10\x20\x30\xA0\xB0\xC0", 17));
}

// The PNG export reads the frame's own words and hands them back: the same
// storage afterwards (no copy of a frame that may be a gigabyte), the same
// words, and PNG bytes that decode to them. Asked to be opaque, a frame with
// a translucent word is exported opaque and itself left as it was.
TEST(Framebuffer, ExportPngLendsTheFrame) {
    Framebuffer fb = Framebuffer::create(64, 32).value();
    fb.fill_rect(3, 4, 20, 10, 0xFF3366CCu);
    const uint32_t* storage = fb.pixels.data();
    const std::vector<uint32_t> before = fb.pixels;
    auto png = fb.export_png();
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_EQ(fb.pixels.data(), storage);
    EXPECT_EQ(fb.pixels, before);
    auto back = tavun::image_codec::decode_png(png.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().pixels, before);

    fb.pixels[5] = 0x40112233u;
    auto opaque = fb.export_png(true);
    ASSERT_TRUE(opaque.ok());
    EXPECT_EQ(fb.pixels[5], 0x40112233u);
    auto solid = tavun::image_codec::decode_png(opaque.value());
    ASSERT_TRUE(solid.ok());
    // The opaque export sets the alpha byte and leaves the colour as it is; blending 0x40112233
    // onto white would give other channels.
    EXPECT_EQ(solid.value().pixels[5], 0xFF112233u);
    EXPECT_EQ(solid.value().pixels[6], before[6]);
}

TEST(Framebuffer, FillRectBlendsByTheColoursAlpha) {
    struct Case {
        uint32_t colour, want;
    };
    // Alpha 0x80 is 128: green falls from 255 to 255 * 127 / 255 = 127, or 7F, and red stays 255.
    // The rectangle runs past the 3 x 3 buffer and is cut at its edge.
    for (const Case& c : {Case{0x00FF0000u, 0xFFFFFFFFu}, Case{0xFFFF0000u, 0xFFFF0000u},
                          Case{0x80FF0000u, 0xFFFF7F7Fu}, Case{0x01000000u, 0xFFFEFEFEu}}) {
        Framebuffer fb = make(3, 3);
        fb.fill_rect(1, 1, 5, 5, c.colour);
        EXPECT_EQ(at(fb, 2, 2), c.want) << std::hex << c.colour;
        EXPECT_EQ(at(fb, 0, 0), 0xFFFFFFFFu);
    }
}

// The row loop of translucent fills against the rule, for every alpha and
// a spread of destination and source channels.
TEST(Framebuffer, TranslucentFillsFollowTheRuleExactly) {
    const uint32_t dsts[] = {0xFFFFFFFFu, 0xFF000000u, 0xFF7F80FEu, 0xFF010203u, 0x00FFFFFFu};
    const uint32_t srcs[] = {0x00FFFFFFu, 0x00000000u, 0x00123456u, 0x00FE01C8u};
    // Alpha 0 is left out because it draws nothing, while the formula below would set the alpha
    // byte of the 0x00FFFFFF destination to FF.
    for (uint32_t a = 1; a < 255; a++)
        for (uint32_t src : srcs) {
            // A row long enough for the vectorised body and its tail.
            const size_t n = 8 * std::size(dsts) + 3;
            Framebuffer fb = make(int32_t(n), 1);
            for (size_t i = 0; i < n; i++) fb.pixels[i] = dsts[i % std::size(dsts)];
            fb.fill_rect(0, 0, int32_t(n), 1, (a << 24) | src);
            for (size_t i = 0; i < n; i++) {
                const uint32_t d = dsts[i % std::size(dsts)];
                uint32_t want = 0xFF000000u;
                for (int sh : {16, 8, 0})
                    want |= ((((src >> sh) & 0xFF) * a + ((d >> sh) & 0xFF) * (255 - a)) / 255) << sh;
                ASSERT_EQ(fb.pixels[i], want) << "alpha " << a << " src " << std::hex << src << " dst " << d;
            }
        }
}

// A glyph's pixels blend at alpha coverage x A / 255 (A the colour's alpha,
// 255 for 0), pixels below 1 keeping their word (alpha included): every
// coverage value, rows of every width up to 11 (the 4-pixel body and its
// tail), destinations that are not opaque, and a clip through the glyph.
TEST(Framebuffer, GlyphsBlendEveryCoverageByTheRule) {
    const uint32_t dsts[] = {0xFFFFFFFFu, 0xFF000000u, 0x7F7F80FEu, 0x00010203u, 0xFF123456u};
    const uint32_t colours[] = {0x00FE01C8u, 0x01FFFFFFu, 0x80123456u, 0xFF00FF7Fu, 0xC8000000u};
    for (uint32_t gw = 1; gw <= 11; gw++) {
        tavun::font::Glyph g;
        g.width = gw;
        // This is one row more than 256 pixels need: width 11 gives 266 / 11 = 24, plus 1, so 25
        // rows and 275 pixels.
        g.height = (256 + gw - 1) / gw + 1;
        g.bitmap.assign(size_t(g.width) * g.height, 0);
        // 37 is odd, so i * 37 mod 256 takes each of the 256 values once in 256 steps. The 255
        // forced into the last pixel falls in the extra row and overwrites none of the first 256.
        for (size_t i = 0; i < g.bitmap.size(); i++) g.bitmap[i] = uint8_t((i * 37) % 256);
        g.bitmap[0] = 0;
        g.bitmap[g.bitmap.size() - 1] = 255;
        for (uint32_t colour : colours)
            for (bool clipped : {false, true}) {
                Framebuffer fb = make(int32_t(gw) + 6, int32_t(g.height) + 4);
                for (size_t i = 0; i < fb.pixels.size(); i++) fb.pixels[i] = dsts[i % std::size(dsts)];
                const std::vector<uint32_t> before = fb.pixels;
                // With width 6 the clip spans x 3 to 6 while the glyph spans 2 to 7, so one column
                // is cut on each side, as well as three rows at the top and one at the bottom.
                if (clipped) fb.clip = {3, 4, 3 + int32_t(gw) - int32_t(gw / 3), int32_t(g.height)};
                fb.blend_glyph(2, 1, g, colour);
                const uint32_t A = (colour >> 24) == 0 ? 255u : colour >> 24;
                for (int32_t y = 0; y < fb.height; y++)
                    for (int32_t x = 0; x < fb.width; x++) {
                        uint32_t want = before[size_t(y) * size_t(fb.width) + size_t(x)];
                        const bool inside = x >= 2 && x < 2 + int32_t(gw) && y >= 1 && y < 1 + int32_t(g.height) &&
                                            x >= fb.clip.x0 && x < fb.clip.x1 && y >= fb.clip.y0 && y < fb.clip.y1;
                        if (inside) {
                            // With A = 128, a coverage of 1 gives 128 / 255 = 0 and leaves the
                            // word alone, while 2 gives 256 / 255 = 1 and blends.
                            const uint32_t a = g.bitmap[size_t(y - 1) * gw + size_t(x - 2)] * A / 255;
                            if (a > 0) {
                                uint32_t out = 0xFF000000u;
                                for (int sh : {16, 8, 0})
                                    out |= ((((colour >> sh) & 0xFF) * a + ((want >> sh) & 0xFF) * (255 - a)) / 255) << sh;
                                want = out;
                            }
                        }
                        ASSERT_EQ(at(fb, x, y), want) << "width " << gw << " colour " << std::hex << colour << " at "
                                                      << std::dec << x << "," << y << (clipped ? " clipped" : "");
                    }
            }
    }
}

TEST(Framebuffer, ClearStoresTheWordAsGivenIgnoringTheClip) {
    Framebuffer fb = make(2, 2);
    fb.clip = {0, 0, 0, 0};
    fb.clear(0x12345678u);
    for (uint32_t p : fb.pixels) EXPECT_EQ(p, 0x12345678u);
}

TEST(Framebuffer, EveryPrimitiveStaysInsideTheClip) {
    Framebuffer fb = make(20, 20);
    // The clip is half-open, so only columns and rows 5 to 9 may change. The shapes below reach
    // beyond that square, and a primitive that bypassed the clip would leave a mark outside it.
    fb.clip = {5, 5, 10, 10};
    const uint32_t c = 0xFF000000u;
    fb.fill_rect(-5, -5, 40, 40, c);
    fb.draw_circle(7, 7, 30, c);
    fb.draw_line_thick(0, 0, 19, 19, 5, c);
    fb.fill_circle_aa(c, 10, 10, 30);
    fb.stroke_segment_aa(c, 0, 0, 20, 20, 8);
    fb.fill_polygon_aa({{0, 0}, {20, 0}, {20, 20}}, c);
    fb.blend_glyph(0, 0, *tavun::font::get_glyph('W', 20), c);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++) {
            const bool inside = x >= 5 && x < 10 && y >= 5 && y < 10;
            if (!inside) {
                EXPECT_EQ(at(fb, x, y), 0xFFFFFFFFu) << x << "," << y;
            }
        }
    // An empty clip draws nothing at all.
    Framebuffer e = make(4, 4);
    e.clip = {2, 0, 2, 4};
    e.fill_rect(0, 0, 4, 4, c);
    e.fill_rounded_rect_aa(0, 0, 4, 4, 2, c);
    EXPECT_TRUE(all_white(e));
}

TEST(Framebuffer, OutlineCornersBlendTwice) {
    Framebuffer fb = make(6, 6);
    // A corner belongs to a horizontal and a vertical edge, and both are blended: 255 becomes 127,
    // then 127 * 127 / 255 = 63, or 3F. Drawing each pixel just once would change the corners of
    // translucent outlines.
    fb.draw_rect_outline(0, 0, 6, 6, 1, 0x80000000u);
    EXPECT_EQ(at(fb, 0, 0), 0xFF3F3F3Fu);  // two blends of black at 128
    EXPECT_EQ(at(fb, 3, 0), 0xFF7F7F7Fu);  // one
    EXPECT_EQ(at(fb, 3, 3), 0xFFFFFFFFu);
}

TEST(Framebuffer, RoundedRectRadiiReduceToHalfTheShorterSide) {
    const uint32_t c = 0xFF2040A0u;
    Framebuffer a = make(30, 20), b = make(30, 20);
    a.fill_rounded_rect_aa(2, 3, 24, 12, 1, c);
    b.fill_rect(2, 3, 24, 12, c);
    EXPECT_EQ(a.pixels, b.pixels);
    Framebuffer big = make(30, 20), half = make(30, 20);
    // The shorter side is 12, so a radius of 500 is cut to 6 and must give the same pixels as 6.
    big.fill_rounded_rect_aa(2, 3, 24, 12, 500, c);
    half.fill_rounded_rect_aa(2, 3, 24, 12, 6, c);
    EXPECT_EQ(big.pixels, half.pixels);
    EXPECT_NE(at(big, 2, 3), c);  // the corner is rounded away
    EXPECT_EQ(at(big, 14, 9), c);
}

TEST(Framebuffer, AliasedShapesFollowTheirIntegerRules) {
    const uint32_t c = 0xFF000000u;
    Framebuffer d = make(7, 7);
    d.draw_circle(3, 3, 2, c);
    // i*i + j*j <= 4: the plus of radius 2 and the 3 x 3 block.
    EXPECT_EQ(at(d, 3, 1), c);
    EXPECT_EQ(at(d, 4, 4), c);
    EXPECT_EQ(at(d, 5, 5), 0xFFFFFFFFu);
    EXPECT_EQ(at(d, 1, 1), 0xFFFFFFFFu);
    Framebuffer n = make(3, 3);
    // A negative radius draws nothing; it is not squared into a radius of 1.
    n.draw_circle(1, 1, -1, c);
    EXPECT_TRUE(all_white(n));
    // A Bresenham diagonal and a thick horizontal line.
    Framebuffer l = make(5, 5);
    l.draw_line_thick(0, 0, 4, 4, 1, c);
    for (int i = 0; i < 5; i++) EXPECT_EQ(at(l, i, i), c);
    EXPECT_EQ(at(l, 1, 0), 0xFFFFFFFFu);
    Framebuffer t = make(6, 6);
    // Thickness 3 is centred on the line: row 2 gets one more row above and one below, so rows 1
    // to 3 are filled.
    t.draw_line_thick(0, 2, 5, 2, 3, c);
    for (int x = 0; x < 6; x++) {
        EXPECT_EQ(at(t, x, 1), c);
        EXPECT_EQ(at(t, x, 3), c);
        EXPECT_EQ(at(t, x, 4), 0xFFFFFFFFu);
    }
}

TEST(Framebuffer, PolygonsUseTheEvenOddRule) {
    Framebuffer two = make(10, 10);
    two.fill_polygon_aa({{0, 0}, {9, 9}}, 0xFF000000u);
    EXPECT_TRUE(all_white(two));
    // A five-pointed star as one self-crossing path: its inner pentagon stays empty.
    Framebuffer star = make(41, 41);
    std::vector<PointF> pts;
    for (int k = 0; k < 5; k++) {
        // Each step turns by 144 degrees, which skips a corner and makes the edges cross. The
        // first corner is at the top, since y grows downwards. The path winds round the centre
        // twice, an even count, so the centre stays empty.
        const double a = -M_PI / 2 + k * 4 * M_PI / 5;
        pts.push_back({float(20.5 + 19 * std::cos(a)), float(20.5 + 19 * std::sin(a))});
    }
    star.fill_polygon_aa(pts, 0xFF000000u);
    EXPECT_EQ(at(star, 20, 20), 0xFFFFFFFFu);
    EXPECT_EQ(at(star, 20, 4), 0xFF000000u);  // inside the top point
    // A square with exact edges covers whole pixels only.
    Framebuffer sq = make(6, 6);
    // Pixel n covers n to n + 1, so edges at 1 and 4 cover pixels 1, 2 and 3 wholly and leave 4
    // untouched.
    sq.fill_polygon_aa({{1, 1}, {4, 1}, {4, 4}, {1, 4}}, 0xFF000000u);
    EXPECT_EQ(at(sq, 1, 1), 0xFF000000u);
    EXPECT_EQ(at(sq, 3, 3), 0xFF000000u);
    EXPECT_EQ(at(sq, 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(at(sq, 0, 2), 0xFFFFFFFFu);
}

TEST(Framebuffer, ArcsDrawTheirSweepOnly) {
    Framebuffer full = make(21, 21), none = make(21, 21), quarter = make(21, 21);
    full.stroke_arc_aa(0xFF000000u, 10.5f, 10.5f, 8, 2, 0, 6.2831855f);
    // An end angle below the start draws nothing; it does not wrap round to the rest of the
    // circle.
    none.stroke_arc_aa(0xFF000000u, 10.5f, 10.5f, 8, 2, 0, -1);
    quarter.stroke_arc_aa(0xFF000000u, 10.5f, 10.5f, 8, 2, 0, 1.5707964f);
    EXPECT_TRUE(all_white(none));
    for (auto [x, y] : {std::pair{18, 10}, {2, 10}, {10, 2}, {10, 18}}) EXPECT_EQ(at(full, x, y), 0xFF000000u);
    // Clockwise on screen: from +x towards +y.
    EXPECT_EQ(at(quarter, 16, 16), 0xFF000000u);
    EXPECT_EQ(at(quarter, 4, 4), 0xFFFFFFFFu);
}

TEST(Framebuffer, TextColourWithoutAlphaIsOpaque) {
    Framebuffer fb = make(20, 20);
    fb.fill_rect(0, 0, 20, 20, 0x00123456u);
    EXPECT_TRUE(all_white(fb));
    // Fills and text read alpha 0 differently: the fill above draws nothing, while text takes it
    // as 255. At least one pixel must be fully covered to show the exact colour.
    fb.draw_text(0, 0, "M", 14, 0x00123456u);
    size_t opaque = 0;
    for (uint32_t p : fb.pixels) opaque += p == 0xFF123456u;
    EXPECT_GT(opaque, 0u);
}

TEST(Framebuffer, LineFeedReturnsThePenToTheStartOnTheSameLine) {
    Framebuffer a = make(40, 20), b = make(40, 20);
    a.draw_text(3, 2, "a\nb", 14, 0xFF000000u);
    b.draw_text(3, 2, "a", 14, 0xFF000000u);
    b.draw_text(3, 2, "b", 14, 0xFF000000u);
    EXPECT_EQ(a.pixels, b.pixels);
}

TEST(Framebuffer, ResolveFontSizeTable) {
    struct Case {
        int32_t in, out;
    };
    // Inputs 1 to 4 have sizes of their own, and 0 or less gives 8. Inputs 5 and 6 are multiplied
    // by 14, but 7 gives 96, where 14 times 7 would be 98. The inputs from 8 up come back
    // unchanged.
    for (const Case& c : {Case{1, 14}, Case{2, 22}, Case{3, 28}, Case{4, 36}, Case{0, 8}, Case{-7, 8}, Case{5, 70},
                          Case{6, 84}, Case{7, 96}, Case{8, 8}, Case{13, 13}, Case{200, 200}})
        EXPECT_EQ(resolve_font_size(c.in), c.out) << c.in;
}

TEST(Framebuffer, BlitImageStretchesAndRoundsCorners) {
    tavun::image_codec::RgbaImage img;
    img.width = img.height = 2;
    // The image has one colour throughout, so each stretched pixel must have it however the source
    // is sampled.
    img.pixels = {0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u};
    Framebuffer none = make(8, 8);
    none.blit_image(img, 0, 0, 2, 2, 0, 0, 8, 8, 0.0f, 0);
    EXPECT_TRUE(all_white(none));
    Framebuffer square = make(8, 8);
    square.blit_image(img, 0, 0, 2, 2, 0, 0, 8, 8, 1.0f, 0);
    for (uint32_t p : square.pixels) EXPECT_EQ(p, 0xFFFF0000u);
    Framebuffer round = make(8, 8);
    // Radius 4 is half of the 8-pixel side, so the square becomes a disc: its corner is cut and
    // the pixel beside the middle is kept.
    round.blit_image(img, 0, 0, 2, 2, 0, 0, 8, 8, 1.0f, 4);
    EXPECT_NE(at(round, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(at(round, 4, 4), 0xFFFF0000u);
    // Half opacity blends the image onto the white below.
    Framebuffer half = make(2, 2);
    half.blit_image(img, 0, 0, 2, 2, 0, 0, 2, 2, 0.5f, 0);
    EXPECT_EQ(at(half, 0, 0), 0xFFFF7F7Fu);
}

// One frame of every primitive and of text in the built-in glyphs, compared
// exactly with the PNG in golden/; a mismatch writes the new frame beside it.
TEST(Framebuffer, GoldenFrameOfEveryPrimitive) {
    // This must come before the text calls: installed fonts can differ between machines, and the
    // exact comparison would then fail.
    tavun::font::use_fonts("none");
    Framebuffer fb = make(160, 120);
    fb.clear(0xFFF8FAFCu);
    fb.fill_rect(4, 4, 30, 14, 0xFF2563EBu);
    // The translucent fill overlaps the blue one, so it is blended over both blue and background,
    // and swapping the two calls would change the frame.
    fb.fill_rect(20, 10, 30, 14, 0x8010B981u);
    fb.draw_rect_outline(56, 4, 30, 20, 2, 0xFF0F172Au);
    fb.draw_rounded_rect(92, 4, 30, 20, 6, 0xFFF59E0Bu);
    fb.draw_rounded_rect_outline(126, 4, 30, 20, 6, 2, 0xFFEF4444u);
    fb.fill_rounded_rect_aa(4, 30, 36, 22, 8, 0xFF8B5CF6u);
    fb.stroke_rounded_rect_aa(46, 30, 36, 22, 8, 2, 0xFF0EA5E9u);
    fb.draw_circle(100, 41, 9, 0xFF22C55Eu);
    fb.fill_circle_aa(0xC0DC2626u, 135.3f, 41.7f, 10.4f);
    fb.draw_line_thick(4, 60, 60, 80, 3, 0xFF334155u);
    fb.draw_checkmark(80, 70, 14, 2, 0xFF16A34Au);
    fb.draw_chevron_down(104, 70, 12, 2, 0xFF475569u);
    fb.stroke_arc_aa(0xFFDB2777u, 135.0f, 70.0f, 9.0f, 3.0f, 0.5f, 4.0f);
    fb.stroke_segment_aa(0xFF7C3AEDu, 4.5f, 90.2f, 50.3f, 100.8f, 4.0f);
    fb.fill_polygon_aa({{60, 86}, {80, 84}, {90, 100}, {70, 112}, {58, 104}}, 0xFFF97316u);
    fb.draw_text(96, 86, "Ab 1", 12, 0xFF111827u);
    // The text is one three-byte character and a question mark. Its colour has alpha 0, which text
    // draws as opaque.
    fb.draw_text_weighted(96, 100, "\xE4\xB8\xAD?", 14, 0x00B91C1Cu, true);
    // The comparison is exact, so a changed order, coordinate or rounding in the calls above can
    // call for a new golden picture.
    tavun_test::expect_golden(fb.pixels, fb.width, fb.height, std::string(TAVUN_TEST_SOURCE_DIR) + "/canvas/golden",
                              "primitives");
}
