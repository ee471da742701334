// The GD built-ins through their exported entries: the drawing rules PHP
// does not share (dashed pattern, clip, polygon fill, fill to border), the
// palette limits, non-image arguments, the size limit, and the small
// helpers (option lookup, WBMP integers, XBM sizes, rotation sampling).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diag.h"
#include "gc/binding.h"
#include "gd_filter/rotate.h"
#include "media_image/image_value.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;
using oracle::I;
using oracle::L;
using oracle::M;
using oracle::N;
using oracle::S;
using oracle::typed_dump;

namespace {

constexpr int64_t RED = 0xFF0000;
const Pval NONE = value::absent();

Pval truecolor(int w, int h) { return tavun_fn_imagecreatetruecolor(I(w), I(h)); }
media_image::GdImage& img(Pval v) { return *media_image::image_of(v); }

// '#' where imagecolorat gives `ink`, with a safepoint after each pixel.
std::string map_of(Pval image, int64_t ink) {
    Rooted im = image;
    std::string out;
    for (int y = 0; y < img(im).height; y++) {
        for (int x = 0; x < img(im).width; x++) {
            out += value::int_of(tavun_fn_imagecolorat(im, I(x), I(y))) == ink ? '#' : '.';
            tavun_gc_safepoint();
        }
        out += '\n';
    }
    return out;
}

std::string rows(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* l : lines) out += std::string(l) + "\n";
    return out;
}

}  // namespace

TEST(GdDrawing, DashedLinePattern) {
    Rooted im = truecolor(21, 1);
    tavun_fn_imagedashedline(im, I(0), I(0), I(20), I(0), I(RED));
    EXPECT_EQ(map_of(im, RED), rows({"###....####....####.."}));
    Rooted back = truecolor(21, 1);
    // Far beyond the image on both sides: only the steps inside are walked,
    // the pattern still counted from the first point.
    tavun_fn_imagedashedline(back, I(-3), I(0), I(2000000000), I(0), I(RED));
    EXPECT_EQ(map_of(back, RED), rows({"....####....####....#"}));
}

TEST(GdDrawing, ClipLimitsOnlyDashesPolygonInsidesAndFillToBorder) {
    Rooted im = truecolor(6, 6);
    tavun_fn_imagesetclip(im, I(4), I(4), I(1), I(1));  // unordered: lets nothing through
    tavun_fn_imagedashedline(im, I(0), I(0), I(5), I(0), I(RED));
    tavun_fn_imagefilledpolygon(im, L({I(1), I(1), I(4), I(1), I(4), I(4), I(1), I(4)}), I(0xFF), NONE);
    tavun_fn_imagefilltoborder(im, I(2), I(2), I(0xFF), I(0xFFFF));
    tavun_fn_imageline(im, I(0), I(5), I(5), I(5), I(RED));
    tavun_fn_imagesetpixel(im, I(5), I(0), I(RED));
    EXPECT_EQ(map_of(im, RED), rows({".....#", "......", "......", "......", "......", "######"}));
    EXPECT_EQ(map_of(im, 0xFF), rows({"......", ".####.", ".#..#.", ".#..#.", ".####.", "......"}));
    EXPECT_EQ(map_of(im, 0xFFFF), rows({"......", "......", "......", "......", "......", "......"}));

    Rooted c = truecolor(5, 1);
    tavun_fn_imagesetclip(c, I(1), I(0), I(3), I(0));
    tavun_fn_imagedashedline(c, I(0), I(0), I(4), I(0), I(RED));
    EXPECT_EQ(map_of(c, RED), rows({".##.."}));
}

TEST(GdDrawing, FilledPolygons) {
    Rooted two = truecolor(4, 4);
    EXPECT_EQ(typed_dump(tavun_fn_imagefilledpolygon(two, L({I(0), I(0), I(3), I(3)}), I(RED), NONE)), "b0");
    Rooted tri = truecolor(12, 12);
    EXPECT_EQ(typed_dump(tavun_fn_imagefilledpolygon(tri, L({I(0), I(0), I(10), I(0), I(0), I(10)}), I(RED), NONE)),
              "b1");
    // Rows 0 to 9 are filled from 0 to 10 - y; row 10 has only the outline.
    for (int y = 0; y <= 10; y++)
        for (int x = 0; x < 12; x++) {
            bool want = x <= 10 - y;
            EXPECT_EQ(value::int_of(tavun_fn_imagecolorat(tri, I(x), I(y))) == RED, want) << x << "," << y;
        }
    // A count of 3 of four pairs uses three; keys are ignored.
    Rooted keyed = truecolor(5, 5);
    tavun_fn_imagefilledpolygon(keyed, M({{S("a"), I(0)}, {S("b"), I(0)}, {I(9), I(4)}, {I(3), I(0)}, {I(4), I(4)},
                                          {I(5), I(4)}, {I(6), I(0)}, {I(7), I(4)}}),
                                I(3), I(RED));
    EXPECT_EQ(map_of(keyed, RED), rows({"#####", ".####", "..###", "...##", "....#"}));
}

TEST(GdDrawing, FillToBorderStartingOnTheBorder) {
    Rooted im = truecolor(3, 3);
    tavun_fn_imagesetpixel(im, I(1), I(1), I(RED));
    EXPECT_EQ(typed_dump(tavun_fn_imagefilltoborder(im, I(1), I(1), I(RED), I(0xFF))), "b1");
    EXPECT_EQ(map_of(im, 0xFF), rows({"...", "...", "..."}));
    EXPECT_EQ(typed_dump(tavun_fn_imagefilltoborder(im, I(3), I(0), I(RED), I(0xFF))), "b0");
}

TEST(GdDrawing, ThicknessStyleBrushAndTile) {
    Rooted im = truecolor(5, 5);
    tavun_fn_imagesetthickness(im, I(-4));
    EXPECT_EQ(img(im).thickness, 1);
    tavun_fn_imagesetstyle(im, L({I(RED), I(-1), S("7")}));
    EXPECT_EQ(img(im).style, (std::vector<int64_t>{RED, -1, 7}));
    Rooted brush = truecolor(2, 2);
    EXPECT_EQ(typed_dump(tavun_fn_imagesetbrush(im, brush)), "b1");
    EXPECT_EQ(typed_dump(tavun_fn_imagesettile(im, brush)), "b1");
    EXPECT_EQ(typed_dump(tavun_fn_imagesetbrush(im, I(3))), "b0");
    tavun_fn_imagesetpixel(brush, I(0), I(0), I(RED));  // the copies do not change
    EXPECT_EQ(img(im).brush->pixels[0], 0xFF000000u);
    tavun_fn_imageline(im, I(0), I(2), I(4), I(2), I(RED));
    EXPECT_EQ(map_of(im, RED), rows({".....", ".....", "#####", ".....", "....."}));
    tavun_fn_imagesetthickness(im, I(3));
    tavun_fn_imageline(im, I(2), I(0), I(2), I(0), I(0xFF));
    EXPECT_EQ(map_of(im, 0xFF), rows({".###.", ".###.", ".....", ".....", "....."}));
}

TEST(GdBuiltins, NonImageArguments) {
    for (Pval bad : {I(3), S("x"), N(), L({I(1)})}) {
        EXPECT_EQ(typed_dump(tavun_fn_imagesx(bad)), "i0");
        EXPECT_EQ(typed_dump(tavun_fn_imagealphablending(bad, I(1))), "b0");
        EXPECT_EQ(typed_dump(tavun_fn_imageline(bad, I(0), I(0), I(1), I(1), I(1))), "b0");
        EXPECT_EQ(typed_dump(tavun_fn_imagecolorat(bad, I(0), I(0))), "b0");
        EXPECT_EQ(typed_dump(tavun_fn_imagecolorallocatealpha(bad, I(1), I(2), I(3), I(200))), "i2130772483");
        EXPECT_EQ(typed_dump(tavun_fn_imagecolorstotal(bad)), "i0");
        EXPECT_EQ(typed_dump(tavun_fn_imagecolordeallocate(bad, I(0))), "b1");
        EXPECT_EQ(typed_dump(tavun_fn_imagepalettecopy(bad, bad)), "N");
        EXPECT_EQ(typed_dump(tavun_fn_imageistruecolor(bad)), "b0");
        EXPECT_EQ(typed_dump(tavun_imagedestroy(bad)), "b0");
    }
}

TEST(GdBuiltins, SizesAndLifecycle) {
    Rooted wrapped = tavun_fn_imagecreatetruecolor(I((int64_t{1} << 32) + 3), I(-5));
    EXPECT_EQ(typed_dump(tavun_imagesx(wrapped)), "i3");
    EXPECT_EQ(typed_dump(tavun_imagesy(wrapped)), "i1");
    // Past a signed 32-bit pixel count, the false result alone refuses,
    // here and in the functions that make images of a size asked for
    // (php-gd warns besides: a departure, as the GD functions report bad
    // arguments by their result, never by a warning).
    diag::clear_last_error();
    EXPECT_EQ(typed_dump(tavun_fn_imagecreate(I(100000), I(100000))), "b0");
    EXPECT_EQ(typed_dump(tavun_imagecreatetruecolor(I(46341), I(46341))), "b0");
    EXPECT_EQ(typed_dump(tavun_fn_imagescale(wrapped, I(65536), I(32768))), "b0");
    EXPECT_FALSE(diag::last_error());
    // Without a collector heap imagedestroy frees at once; the value then
    // names no image. (Bound to a heap, as under collector stress, the image
    // stays until it is unreachable: GdHeap checks that.)
    if (!gc::allocation::has_heap()) {
        Rooted gone = truecolor(2, 2);
        EXPECT_EQ(typed_dump(tavun_imagedestroy(gone)), "b1");
        EXPECT_EQ(typed_dump(tavun_imagesx(gone)), "i0");
        EXPECT_EQ(typed_dump(tavun_imagedestroy(gone)), "b0");
    }
    Rooted info = tavun_fn_gd_info();
    EXPECT_EQ(value::array_block(info)->count(), 15u);
    EXPECT_EQ(typed_dump(value::array_block(info)->get(S("AVIF Support"))), "b0");
    EXPECT_EQ(typed_dump(value::array_block(info)->get(S("GD Version"))),
              typed_dump(S("bundled (Tavun 2.1.0 compatible)")));
    EXPECT_EQ(value::int_of(tavun_fn_imagetypes()) & 256, 0);
    EXPECT_EQ(typed_dump(tavun_fn_imagegrabscreen()), "b0");
}

TEST(GdColours, PaletteLimitsAndChanges) {
    Rooted im = tavun_fn_imagecreate(I(2), I(1));
    for (int i = 0; i < 256; i++) ASSERT_EQ(typed_dump(tavun_imagecolorallocate(im, I(i), I(0), I(0))), "i" + std::to_string(i));
    EXPECT_EQ(typed_dump(tavun_imagecolorallocate(im, I(1), I(2), I(3))), "b0");
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorresolve(im, I(7), I(250), I(3))), "i7");  // the nearest entry
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorstotal(im)), "i256");
    // Far-off components: the distance is exact, not wrapped, so the
    // brightest red is nearest to a huge red.
    const int64_t far = 2147483647;
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorclosestalpha(im, I(far), I(far), I(far), I(far))), "i255");
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorclosestalpha(im, I(-far - 1), I(-far - 1), I(0), I(0))), "i0");

    Rooted p = tavun_fn_imagecreate(I(2), I(1));
    tavun_imagecolorallocate(p, I(255), I(0), I(0));
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorset(p, I(0), I(0), I(0), I(255), NONE)), "N");
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorset(p, I(1), I(0), I(0), I(255), NONE)), "b0");
    // The pixels keep the old red, which no entry holds any more.
    EXPECT_EQ(img(p).pixels[0], 0xFFFF0000u);
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorat(p, I(0), I(0))), "i0");
    // Resolving never repaints, even for the first entry.
    Rooted r = tavun_fn_imagecreate(I(1), I(1));
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorresolve(r, I(9), I(9), I(9))), "i0");
    EXPECT_EQ(img(r).pixels[0], 0xFF000000u);
    // The first allocation after a palette copy into a true-colour image.
    Rooted t = truecolor(1, 1);
    tavun_fn_imagepalettecopy(t, p);
    EXPECT_EQ(typed_dump(tavun_fn_imageistruecolor(t)), "b0");
    EXPECT_EQ(typed_dump(tavun_fn_imagecolorstotal(t)), "i1");
}

TEST(GdColours, ColourMatchAndQuantiser) {
    Rooted a = truecolor(2, 1), b = tavun_fn_imagecreate(I(2), I(1)), small = tavun_fn_imagecreate(I(1), I(1));
    tavun_imagecolorallocate(small, I(1), I(1), I(1));
    EXPECT_EQ(typed_dump(tavun_fn_imagecolormatch(a, small)), "b0");
    EXPECT_EQ(typed_dump(tavun_fn_imagecolormatch(a, b)), "b0");  // empty palette
    tavun_imagecolorallocate(b, I(9), I(9), I(9));
    tavun_fn_imagesetpixel(a, I(0), I(0), I(0x102030));
    tavun_fn_imagesetpixel(a, I(1), I(0), I(0x304050));
    EXPECT_EQ(typed_dump(tavun_fn_imagecolormatch(a, b)), "b1");
    EXPECT_EQ((*img(b).palette)[0], 0xFF203040u);

    Rooted q = truecolor(3, 1);
    tavun_fn_imagesetpixel(q, I(0), I(0), I(0xFFFFFF));
    tavun_fn_imagesetpixel(q, I(1), I(0), I(0xFFFFFF));
    tavun_fn_imagetruecolortopalette(q, I(0), I(0));  // n = 0: one entry
    EXPECT_EQ(*img(q).palette, (std::vector<uint32_t>{0xFFFFFFFFu}));
    EXPECT_EQ(img(q).pixels, (std::vector<uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}));
}

TEST(GdHelpers, OptionLookup) {
    Rooted opts = M({{S("x"), N()}, {S("w"), S("12px")}, {S("f"), oracle::F(3.9)}, {S("b"), oracle::B(true)}, {I(5), I(8)}});
    EXPECT_EQ(media_image::int_option(opts, "missing", 42), 42);
    EXPECT_EQ(media_image::int_option(opts, "x", 42), 42);
    EXPECT_EQ(media_image::int_option(opts, "w", 0), 12);
    EXPECT_EQ(media_image::int_option(opts, "f", 0), 3);
    EXPECT_EQ(media_image::int_option(opts, "b", 0), 1);
    EXPECT_EQ(media_image::int_option(opts, "5", 0), 8);  // a numeric key is an int key
    EXPECT_EQ(media_image::int_option(I(1), "w", 7), 7);
}

TEST(GdHelpers, WbmpIntegers) {
    struct Case {
        int32_t v;
        std::string bytes;
    } cases[] = {{0, std::string(1, '\0')}, {-5, std::string(1, '\0')}, {127, "\x7f"}, {128, std::string("\x81\x00", 2)},
                 {300, "\x82\x2c"}, {INT32_MAX, "\x87\xff\xff\xff\x7f"}};
    for (const Case& c : cases) {
        std::string out;
        media_image::write_wbmp_int(c.v, out);
        EXPECT_EQ(out, c.bytes) << c.v;
    }
}

TEST(GdHelpers, XbmDefines) {
    struct Case {
        const char* text;
        int32_t want;
    } cases[] = {
        {"#define img_width 16\n#define img_height 8\n", 16},
        {"#define img_width 0x10\n", 0},
        {"static char bits[] = {0};\n", 0},
        {"#define img_width 1x\n#define img_width 9\n", 0},  // the first matching line decides
        {"#define img_width -7\r\n", -7},
        {"#define img_width +2147483647", 2147483647},
        {"#define img_width 2147483648", 0},
        {"#define img_width", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(media_image::xbm_define(c.text, "_width"), c.want) << c.text;
}

TEST(GdHelpers, RotationSampler) {
    // A 4 x 4 source of distinct blues; at the centre with angle 0 the
    // weights are 64 each over the block one row and column past the centre.
    std::vector<int64_t> src;
    for (int i = 0; i < 16; i++) src.push_back(i * 8);
    auto ctx = gd_filter::rotate_context(src, 4, 4, 4, 4, 0.0, 0x7F000000);
    int64_t want = (src[3 * 4 + 3] + src[3 * 4 + 3] + src[3 * 4 + 3] + src[3 * 4 + 3]) / 4;
    // m = n = 2 + 0.5: the 2 x 2 block at rows/columns 3 lies at the edge,
    // so all four samples repeat p1.
    EXPECT_EQ(gd_filter::rotate_sample(ctx, 2, 2), want);
    auto wide = gd_filter::rotate_context(std::vector<int64_t>(36, 0), 6, 6, 6, 6, 0.0, 5);
    for (int i = 0; i < 36; i++) wide.source[i] = i;
    // Centre (3, 3): m' = n' = 128 + 768, so m = n = 3, f = g = 128.
    EXPECT_EQ(gd_filter::rotate_sample(wide, 3, 3), (28 + 29 + 34 + 35) * 64 / 256);
    EXPECT_EQ(gd_filter::rotate_sample(wide, -40, 3), 5);
    EXPECT_EQ(gd_filter::rotate_sample(wide, 5, 5), 5);  // m = 5 = H - 1: background
}

// The longest dashed lines: k * dx passes 2^63 before the division, which
// must still give the truncated quotient (found by the drawing fuzz target).
TEST(GdDrawing, DashedLineAcrossTheWholeCoordinateRange) {
    Rooted im = truecolor(5, 9);
    tavun_fn_imagedashedline(im, I(INT32_MIN), I(4), I(INT32_MAX), I(4), I(RED));
    tavun_fn_imagedashedline(im, I(2), I(INT32_MAX), I(2), I(INT32_MIN), I(0xFF));
    // Row 4: x = INT32_MIN + k, so x = 0 is step 2^31 (k mod 8 = 0: on), then
    // steps 2^31 + 1 and + 2 on, + 3 to + 6 off.
    EXPECT_EQ(map_of(im, RED), rows({".....", ".....", ".....", ".....", "###..", ".....", ".....", ".....", "....."}));
    // Column 2: y = INT32_MAX - k, so y = 8 is step 2^31 - 9 (k mod 8 = 7:
    // on), y = 4 step 2^31 - 5 (3: off), y = 0 step 2^31 - 1 (7: on).
    EXPECT_EQ(map_of(im, 0xFF), rows({"..#..", ".....", ".....", ".....", ".....", "..#..", "..#..", "..#..", "..#.."}));
}

#include <random>

// The span walk of imagefilltoborder against the plain depth-first walk
// (visited mark, border or fill value stops, outside the clip passes through
// unwritten), on random images of three colours, blended and not.
TEST(GdDrawing, FillToBorderMatchesTheDepthFirstWalk) {
    std::mt19937 rng(3);
    const int64_t colours[] = {0, 0xFFFFFF, 0x40FF0000};
    for (int i = 0; i < 300; i++) {
        Rooted im = truecolor(17, 11);
        auto& a = img(im);
        for (auto& p : a.pixels) p = a.word_of(colours[rng() % 3]);
        a.alpha_blending = i % 2 == 0;
        if (i % 3 == 0) a.clip = media_image::Clip{int32_t(rng() % 17), int32_t(rng() % 11), int32_t(rng() % 17), int32_t(rng() % 11)};
        media_image::GdImage b = a;
        const int64_t x = rng() % 17, y = rng() % 11, border = colours[rng() % 3], fill = colours[rng() % 3];
        tavun_fn_imagefilltoborder(im, I(x), I(y), I(border), I(fill));
        const uint32_t bw = b.word_of(border), fw = b.word_of(fill);
        std::vector<uint8_t> seen(b.pixels.size(), 0);
        std::vector<std::pair<int64_t, int64_t>> stack{{x, y}};
        while (!stack.empty()) {
            auto [px, py] = stack.back();
            stack.pop_back();
            if (!b.inside(px, py) || seen[b.index(px, py)]) continue;
            seen[b.index(px, py)] = 1;
            uint32_t& p = b.pixels[b.index(px, py)];
            if (p == bw || p == fw) continue;
            const bool in = !b.clip || (px >= b.clip->x1 && px <= b.clip->x2 && py >= b.clip->y1 && py <= b.clip->y2);
            if (in) b.store(p, fw);
            stack.push_back({px + 1, py});
            stack.push_back({px - 1, py});
            stack.push_back({px, py + 1});
            stack.push_back({px, py - 1});
        }
        ASSERT_EQ(a.pixels, b.pixels) << i;
    }
}
