// Copies, resizes, crops, flips, rotation, affine maps and filters, each
// case a small image with its expected pixels (GD colours by imagecolorat,
// 7-bit alpha) worked out by hand from the rules the built-ins follow.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "media_image/image_value.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;
using oracle::I;

namespace {

// Stands for an optional argument that the PHP caller leaves out. The C++ functions take their
// parameters by position, so a test has to pass something in that place.
const Pval NONE = value::absent();

// The result is not rooted. Callers put it in a Rooted before they go on making runtime calls.
Pval truecolor(int w, int h) { return tavun_fn_imagecreatetruecolor(I(w), I(h)); }
// Dereferences without a check, so the value must hold an image. A call that may return false has
// to be tested before its result comes here.
media_image::GdImage& img(Pval v) { return *media_image::image_of(v); }
// The colour has its alpha in bits 24 to 30, and it runs backwards: 0 is opaque and 0x7F is fully
// transparent. So 0x40FFFFFF is white at about half strength.
int64_t at(Pval im, int x, int y) { return value::int_of(tavun_fn_imagecolorat(im, I(x), I(y))); }
void set(Pval im, int x, int y, int64_t c) { tavun_fn_imagesetpixel(im, I(x), I(y), I(c)); }
void blending(Pval im, bool on) { tavun_fn_imagealphablending(im, value::boolean(on)); }

// Every pixel's GD colour in row order.
std::vector<int64_t> colours(Pval image) {
    // Rooting the parameter here lets callers pass a fresh result directly, as in
    // colours(tavun_fn_imagescale(...)), and keeps the image alive across the safepoints below.
    Rooted im = image;
    std::vector<int64_t> out;
    // The size is read again through img(im) on each pass, so no reference into the image is held
    // across a safepoint.
    for (int y = 0; y < img(im).height; y++)
        for (int x = 0; x < img(im).width; x++) {
            out.push_back(at(im, x, y));
            // One runtime call per pixel adds up, so the collector gets a chance to run inside the
            // loop; that is why im is Rooted.
            tavun_gc_safepoint();
        }
    return out;
}

// An image with the given GD colours, row by row, written with blending off.
Pval filled(int w, int h, std::vector<int64_t> px) {
    // The list px must hold at least w * h colours, since the loop indexes it without a check.
    Rooted im = truecolor(w, h);
    // With blending on, a colour with alpha would be mixed into the black the image starts with:
    // 0x7F000000 would leave opaque black instead of being stored.
    blending(im, false);
    // One counter walks the rows: with w = 3, i = 4 gives x = 1, y = 1.
    for (int i = 0; i < w * h; i++) {
        set(im, i % w, i / w, px[static_cast<size_t>(i)]);
        tavun_gc_safepoint();
    }
    // Back to the state of a new true-colour image. Tests that need raw writes must switch
    // blending off again themselves.
    blending(im, true);
    return im;
}

Pval list(std::vector<Pval> v) { return value::list_from_values(std::move(v)); }
Pval floats(std::vector<double> v) {
    std::vector<Pval> out;
    for (double d : v) out.push_back(value::floating(d));
    return list(std::move(out));
}
// Checks the type as well as the value, so null or integer 0 does not pass for a PHP false.
bool is_false(Pval v) { return type_code(v) == TAVUN_T_BOOL && !value::is_truthy(v); }

}  // namespace

// Each row copies one source pixel onto one destination pixel. In the first row black at alpha 64
// of 127 lets 64/127 of the white through: 255 * 64 / 127 is 128, or 0x80.
TEST(GdCopy, MergeAndCopyTable) {
    struct Case {
        const char* what;
        int64_t src, dst, pct;
        // Set on the destination before the copy. The row with a fully transparent source has it
        // off, which shows that such a pixel is skipped even when writes would replace.
        bool dst_blending;
        int64_t expect;
    } cases[] = {
        {"half-transparent black over white", 0x40000000, 0xFFFFFF, 100, true, 0x808080},
        {"transparent leaves the destination", 0x7F000000, 0xFFFFFF, 100, false, 0xFFFFFF},
        {"opaque replaces", 0x123456, 0xFFFFFF, 100, true, 0x123456},
        {"pct 0 changes nothing", 0x000000, 0xFFFFFF, 0, true, 0xFFFFFF},
        {"negative pct changes nothing", 0x000000, 0xFFFFFF, -5, true, 0xFFFFFF},
        {"pct 150 is 100", 0x000000, 0xFFFFFF, 150, true, 0x000000},
        {"pct 50: t = 127", 0x000000, 0xFFFFFF, 50, true, 0x808080},
    };
    for (const auto& c : cases) {
        Rooted s = filled(1, 1, {c.src}), d = filled(1, 1, {c.dst});
        blending(d, c.dst_blending);
        // A pct of exactly 100 goes through imagecopy and the others through imagecopymerge, so
        // the 150 row tests the merge function's upper limit.
        Rooted r = c.pct == 100 ? tavun_fn_imagecopy(d, s, I(0), I(0), I(0), I(0), I(1), I(1))
                              : tavun_fn_imagecopymerge(d, s, I(0), I(0), I(0), I(0), I(1), I(1), I(c.pct));
        // The call reports success even when pct 0 or a negative pct leaves the pixel alone.
        EXPECT_TRUE(value::is_truthy(r)) << c.what;
        EXPECT_EQ(at(d, 0, 0), c.expect) << c.what;
    }
    // Blocks hanging over every edge touch only the overlap.
    Rooted s = filled(2, 2, {1, 2, 3, 4}), d = filled(3, 3, {9, 9, 9, 9, 9, 9, 9, 9, 9});
    // The source starts one row above the destination and at its last column, so of the four
    // source pixels just the lower left one, 3, lands, at (2, 0). The huge size is cut to what
    // both images hold.
    tavun_fn_imagecopy(d, s, I(2), I(-1), I(0), I(0), I(2000000000), I(2000000000));
    EXPECT_EQ(colours(d), (std::vector<int64_t>{9, 9, 3, 9, 9, 9, 9, 9, 9}));
    // A source that is not an image gives false.
    EXPECT_TRUE(is_false(tavun_fn_imagecopy(d, I(1), I(0), I(0), I(0), I(0), I(1), I(1))));
}

TEST(GdCopy, MergeGray) {
    // pct 0 turns the block gray, even where the source block is outside.
    Rooted d = filled(2, 1, {0xFF0000, 0x00FF00}), s = filled(1, 1, {0x0000FF});
    tavun_fn_imagecopymergegray(d, s, I(0), I(0), I(0), I(0), I(2), I(1), I(0));
    // Green gives 0.587 * 255 = 149.7, here rounded to 150 (0x96). The grayscale filter in
    // ModeTable expects 0x95 for the same colour, so the two expectations must not be unified.
    EXPECT_EQ(colours(d), (std::vector<int64_t>{0x4C4C4C, 0x969696}));
    // pct 100 copies the source colours over the destination's alpha; the
    // clip rectangle keeps the second pixel.
    Rooted d2 = filled(2, 1, {0x112233, 0x445566}), s2 = filled(2, 1, {0x40ABCDEF, 0x778899});
    // Clip corners are inclusive, so 0, 0, 0, 0 leaves one writable pixel and not an empty area.
    tavun_fn_imagesetclip(d2, I(0), I(0), I(0), I(0));
    tavun_fn_imagecopymergegray(d2, s2, I(0), I(0), I(0), I(0), I(2), I(1), I(100));
    // The source alpha 0x40 is dropped: the first pixel takes the colour ABCDEF and keeps the
    // destination's alpha 0.
    EXPECT_EQ(colours(d2), (std::vector<int64_t>{0xABCDEF, 0x445566}));
}

TEST(GdCopy, ResizedAndResampled) {
    // Doubling a 2 x 2 image gives 2 x 2 blocks, no interpolation.
    Rooted s = filled(2, 2, {1, 2, 3, 4});
    // Both functions must give the same blocks; the resampling one does not smooth either.
    for (bool resampled : {false, true}) {
        Rooted d = truecolor(4, 4);
        if (resampled)
            tavun_fn_imagecopyresampled(d, s, I(0), I(0), I(0), I(0), I(4), I(4), I(2), I(2));
        else
            tavun_fn_imagecopyresized(d, s, I(0), I(0), I(0), I(0), I(4), I(4), I(2), I(2));
        EXPECT_EQ(colours(d), (std::vector<int64_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4})) << resampled;
    }
    // Blending off: samples outside the source become transparent black.
    Rooted d = filled(2, 1, {5, 5});
    blending(d, false);
    // Reading starts at source column 1 with width 2: the first target pixel gets 2, the second
    // would read column 2, which the source does not have.
    tavun_fn_imagecopyresampled(d, s, I(0), I(0), I(1), I(0), I(2), I(1), I(2), I(1));
    EXPECT_EQ(colours(d), (std::vector<int64_t>{2, 0x7F000000}));
    // The transparent colour is never copied by the integer resize, and a
    // resize within one image reads the image as it was.
    Rooted k = filled(2, 1, {0x111111, 0x222222});
    tavun_fn_imagecolortransparent(k, I(0x111111));
    Rooted kd = filled(2, 1, {7, 7});
    tavun_fn_imagecopyresized(kd, k, I(0), I(0), I(0), I(0), I(2), I(1), I(2), I(1));
    // The first pixel matches the transparent colour, so the destination keeps its 7 there.
    EXPECT_EQ(colours(kd), (std::vector<int64_t>{7, 0x222222}));
    Rooted same = filled(3, 1, {1, 2, 3});
    // Shifts two pixels right within one image. Reading pixels already written would spread the 1
    // and give 1, 1, 1.
    tavun_fn_imagecopyresized(same, same, I(1), I(0), I(0), I(0), I(2), I(1), I(2), I(1));
    EXPECT_EQ(colours(same), (std::vector<int64_t>{1, 1, 2}));
}

TEST(GdCopy, ScaleCropAutoCrop) {
    Rooted big = truecolor(200, 100);
    Rooted sc = tavun_fn_imagescale(big, I(50), NONE);
    EXPECT_EQ(img(sc).width, 50);
    // The height left out follows the proportions: 100 * 50 / 200 = 25.
    EXPECT_EQ(img(sc).height, 25);
    EXPECT_TRUE(is_false(tavun_fn_imagescale(big, I(0), NONE)));
    Rooted t = filled(2, 1, {0x7F000000, 0x40FFFFFF});
    // Scaling to the same size still redraws onto opaque black, so the alpha is lost: the
    // transparent pixel becomes 0 and half-strength white becomes 0x7F7F7F.
    EXPECT_EQ(colours(tavun_fn_imagescale(t, I(2), I(1))), (std::vector<int64_t>{0, 0x7F7F7F}));
    // A rectangle over the right edge: opaque black where the source ends.
    Rooted src = filled(2, 1, {0x123456, 0x7F000000});
    // The keys y and height are left out on purpose: they fall back to the top row and the
    // source's height.
    TavunArray r = TavunArray::with_capacity(4);
    r.set(value::from_str("x"), I(1));
    r.set(value::from_str("width"), I(2));
    Rooted c = tavun_fn_imagecrop(src, value::from_array(r));
    // The two zeros have different causes: the first is the transparent pixel drawn over black,
    // the second lies beyond the source's right edge.
    EXPECT_EQ(colours(c), (std::vector<int64_t>{0, 0}));
    // With no keys at all the rectangle is the whole image, but transparent pixels still come out
    // as opaque black.
    Rooted whole = tavun_fn_imagecrop(src, list({}));
    EXPECT_EQ(colours(whole), (std::vector<int64_t>{0x123456, 0}));
    EXPECT_TRUE(is_false(tavun_fn_imagecrop(src, I(1))));
    // Auto-crop: a uniform image gives false; mode 3 finds the picture.
    EXPECT_TRUE(is_false(tavun_fn_imagecropauto(filled(2, 2, {5, 5, 5, 5}), NONE, NONE, NONE)));
    // A white frame around the two pixels 1 and 2 in the middle row, so a correct crop is 2 x 1.
    Rooted framed = filled(4, 3, {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1, 2, 0xFFFFFF, 0xFFFFFF,
                                0xFFFFFF, 0xFFFFFF, 0xFFFFFF});
    EXPECT_EQ(colours(tavun_fn_imagecropauto(framed, I(3), NONE, NONE)), (std::vector<int64_t>{1, 2}));
    // Mode 5 takes the background from the colour argument, where mode 3 looks for white by
    // itself.
    EXPECT_EQ(colours(tavun_fn_imagecropauto(framed, I(5), NONE, I(0xFFFFFF))), (std::vector<int64_t>{1, 2}));
}

// The start image is transparent, 2 over 3, 4. Mode 1 swaps columns, 2 swaps rows and 3 does both;
// other modes change nothing yet return true. Blending affects mode 1, but the mode 3 row has it
// on and the transparent pixel still moves.
TEST(GdCopy, FlipTable) {
    struct Case {
        int64_t mode;
        bool blend;
        std::vector<int64_t> expect;
    } cases[] = {
        {1, false, {2, 0x7F000000, 4, 3}},
        {1, true, {2, 2, 4, 3}},  // the transparent pixel does not replace its partner
        {2, false, {3, 4, 0x7F000000, 2}},
        {3, true, {4, 3, 2, 0x7F000000}},
        {0, false, {0x7F000000, 2, 3, 4}},
        {7, false, {0x7F000000, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        Rooted im = filled(2, 2, {0x7F000000, 2, 3, 4});
        blending(im, c.blend);
        EXPECT_TRUE(value::is_truthy(tavun_fn_imageflip(im, I(c.mode))));
        EXPECT_EQ(colours(im), c.expect) << c.mode << " " << c.blend;
    }
}

// Positive angles turn counterclockwise: at 90 the right column 3, 6 becomes the top row. Angles
// wrap at 360, so 450 and -270 equal 90, and 90.009 is close enough to take the exact right-angle
// path.
TEST(GdRotate, RightAnglesAndGeneral) {
    Rooted im = filled(3, 2, {1, 2, 3, 4, 5, 6});
    struct Case {
        double angle;
        int w, h;
        std::vector<int64_t> expect;
    } cases[] = {
        {0, 3, 2, {1, 2, 3, 4, 5, 6}},
        {90, 2, 3, {3, 6, 2, 5, 1, 4}},
        {450, 2, 3, {3, 6, 2, 5, 1, 4}},
        {90.009, 2, 3, {3, 6, 2, 5, 1, 4}},
        {-270, 2, 3, {3, 6, 2, 5, 1, 4}},
        {180, 3, 2, {6, 5, 4, 3, 2, 1}},
        {270, 2, 3, {4, 1, 5, 2, 6, 3}},
        {-90, 2, 3, {4, 1, 5, 2, 6, 3}},
    };
    for (const auto& c : cases) {
        Rooted r = tavun_fn_imagerotate(im, value::floating(c.angle), I(0), NONE);
        // Stops the test here, because img would dereference a result that is not an image.
        ASSERT_FALSE(is_false(r)) << c.angle;
        EXPECT_EQ(img(r).width, c.w) << c.angle;
        // Together with the width, the number of colours also fixes the height.
        EXPECT_EQ(colours(r), c.expect) << c.angle;
    }
    Rooted sq = truecolor(100, 100);
    tavun_fn_imagefilledrectangle(sq, I(0), I(0), I(99), I(99), I(0xFFFFFF));
    Rooted r = tavun_fn_imagerotate(sq, value::floating(45), I(0x00FF00), NONE);
    // The sides differ by one although the source is square; both numbers are exact expectations,
    // near 100 * sqrt(2) = 141.4.
    EXPECT_EQ(img(r).width, 140);
    EXPECT_EQ(img(r).height, 141);
    // The corner lies outside the turned square and shows the background colour; the centre below
    // is still white.
    EXPECT_EQ(at(r, 0, 0), 0x00FF00);
    EXPECT_EQ(at(r, 70, 70), 0xFFFFFF);
    EXPECT_TRUE(is_false(tavun_fn_imagerotate(sq, value::floating(30), I(-1), NONE)));
    EXPECT_TRUE(is_false(tavun_fn_imagerotate(sq, value::floating(INFINITY), I(0), NONE)));
    // A palette source becomes true colour, its transparent entry cleared.
    Rooted pal = tavun_fn_imagecreate(I(2), I(1));
    tavun_fn_imagecolorallocate(pal, I(10), I(20), I(30));
    tavun_fn_imagecolortransparent(pal, I(0));
    // The result is dropped because the checks look at the source: even a rotation by 0 converts
    // pal itself.
    tavun_fn_imagerotate(pal, value::floating(0), I(0), NONE);
    EXPECT_TRUE(value::is_truthy(tavun_fn_imageistruecolor(pal)));
    EXPECT_EQ(at(pal, 0, 0), 0x7F000000);
}

TEST(GdAffine, TransformAndMatrices) {
    Rooted im = filled(2, 1, {0x40FFFFFF, 0x123456});
    Rooted same = tavun_fn_imageaffine(im, floats({1, 0, 0, 1, 0, 0}), NONE);
    // The identity matrix still draws onto opaque black, so the half-transparent white turns into
    // opaque gray, as with imagescale.
    EXPECT_EQ(colours(same), (std::vector<int64_t>{0x7F7F7F, 0x123456}));
    // The determinant is 1 * 4 - 2 * 2 = 0, so the map has no inverse and the call gives false.
    // The next line fails for another reason: five numbers instead of six.
    EXPECT_TRUE(is_false(tavun_fn_imageaffine(im, floats({1, 2, 2, 4, 0, 0}), NONE)));
    EXPECT_TRUE(is_false(tavun_fn_imageaffine(im, floats({1, 0, 0, 1, 0}), NONE)));
    Rooted rot = tavun_fn_imageaffinematrixget(I(2), I(90));
    // The pointer reaches into rot's array, so rot must stay rooted while it is used.
    const TavunArray* a = value::array_block(rot);
    // The cosine of 90 degrees in floating point is not quite 0, and the matrix keeps that tiny
    // remainder instead of rounding it.
    EXPECT_DOUBLE_EQ(value::float_of(a->entries[0].value), 6.123233995736766e-17);
    EXPECT_DOUBLE_EQ(value::float_of(a->entries[2].value), -1.0);
    TavunArray o = TavunArray::with_capacity(1);
    // The missing y counts as 0, and the integer 5 is expected back as a float.
    o.set(value::from_str("x"), I(5));
    EXPECT_EQ(oracle::typed_dump(tavun_fn_imageaffinematrixget(I(0), value::from_array(o))),
              oracle::typed_dump(floats({1, 0, 0, 1, 5, 0})));
    EXPECT_TRUE(is_false(tavun_fn_imageaffinematrixget(I(9), I(1))));
    // Entries after the sixth are ignored, so the 99 does not show up in the product with the
    // identity.
    Rooted m = floats({2, 3, 4, 5, 6, 7, 99});
    EXPECT_EQ(oracle::typed_dump(tavun_fn_imageaffinematrixconcat(floats({1, 0, 0, 1, 0, 0}), m)),
              oracle::typed_dump(floats({2, 3, 4, 5, 6, 7})));
    EXPECT_TRUE(value::is_truthy(tavun_fn_imagesetinterpolation(im, NONE)));
    // Leaving the method out stores 1. A given number is kept as it is, so 999 reads back below.
    EXPECT_EQ(value::int_of(tavun_fn_imagegetinterpolation(im)), 1);
    tavun_fn_imagesetinterpolation(im, I(999));
    EXPECT_EQ(value::int_of(tavun_fn_imagegetinterpolation(im)), 999);
}

TEST(GdFilter, ModeTable) {
    struct Case {
        const char* what;
        std::vector<int64_t> px;  // 3 x 1
        int64_t filter;
        std::vector<Pval> args;
        // The three outcomes are true, false for an argument out of range, and null for an unknown
        // filter number.
        const char* result;  // "t", "f" or "n"
        // Where a call fails, this repeats the input, which checks that a refused filter leaves
        // the image untouched.
        std::vector<int64_t> expect;
    } cases[] = {
        {"negate", {0x102030, 0x40FFFFFF, 0}, 0, {}, "t", {0xEFDFCF, 0x40000000, 0xFFFFFF}},
        {"grayscale", {0xFF0000, 0x00FF00, 0x0000FF}, 1, {}, "t", {0x4C4C4C, 0x959595, 0x1D1D1D}},
        {"brightness", {0x102030, 0xF0F0F0, 0}, 2, {I(20)}, "t", {0x243444, 0xFFFFFF, 0x141414}},
        {"brightness 256", {1, 2, 3}, 2, {I(256)}, "f", {1, 2, 3}},
        {"brightness 0", {1, 2, 3}, 2, {I(0)}, "t", {1, 2, 3}},
        {"contrast 100", {0xFF0000, 0x123456, 0}, 3, {I(100)}, "t", {0x7F7F7F, 0x7F7F7F, 0x7F7F7F}},
        {"colorize", {0x102030, 0x10203040, 0}, 4, {I(10), I(-20), I(300), I(5)}, "t", {0x051A0CFF, 0x152A1CFF, 0x050A00FF}},
        {"edge detect uniform", {0x808080, 0x808080, 0x808080}, 5, {}, "t", {0x7F7F7F, 0x7F7F7F, 0x7F7F7F}},
        {"gaussian uniform", {0x102030, 0x102030, 0x102030}, 7, {}, "t", {0x102030, 0x102030, 0x102030}},
        {"mean removal", {0, 0x0A0A0A, 0}, 9, {}, "t", {0, 0x464646, 0}},
        {"smooth divisor 0", {0x101010, 0x202020, 0x101010}, 10, {value::floating(-8)}, "t", {0xFFFFFF, 0, 0xFFFFFF}},
        {"pixelate plain", {1, 2, 3}, 11, {I(2)}, "t", {1, 1, 3}},
        {"pixelate advanced", {0x000002, 0x000004, 3}, 11, {I(2), value::boolean(true)}, "t", {3, 3, 3}},
        {"pixelate 1", {1, 2, 3}, 11, {I(1)}, "t", {1, 2, 3}},
        {"pixelate 0", {1, 2, 3}, 11, {I(0)}, "f", {1, 2, 3}},
        {"scatter 0 0", {1, 2, 3}, 12, {I(0), I(0)}, "t", {1, 2, 3}},
        {"scatter 5 5", {1, 2, 3}, 12, {I(5), I(5)}, "f", {1, 2, 3}},
        {"unknown 13", {1, 2, 3}, 13, {}, "n", {1, 2, 3}},
        {"unknown -1", {1, 2, 3}, -1, {}, "n", {1, 2, 3}},
    };
    for (const auto& c : cases) {
        Rooted im = filled(3, 1, c.px);
        // Lets the filter's alpha be stored as computed; the blended case is tested separately
        // after the loop.
        blending(im, false);
        std::vector<Pval> a = c.args;
        // Pads the arguments to four with absent values, since the call below passes all four.
        a.resize(4, NONE);
        Rooted r = tavun_fn_imagefilter(im, I(c.filter), a[0], a[1], a[2], a[3]);
        // Null has to be tested first, because it is falsy too and would otherwise be reported as
        // "f".
        std::string got = value::is_nullish(r) ? "n" : value::is_truthy(r) ? "t" : "f";
        EXPECT_EQ(got, c.result) << c.what;
        // Kernel filters repeat edge pixels. Mean removal on 0, 10, 0 gives the middle 9 * 10 - 2
        // * 10 = 70 (0x46), as the rows above and below repeat it. Smooth with -8 has divisor 0,
        // so the sign of the sum decides: the left pixel sums to 48 and becomes 255, the middle to
        // -96 and becomes 0.
        EXPECT_EQ(colours(im), c.expect) << c.what;
    }
    // With blending on the filter's pixel writer mixes a half-transparent
    // result into the old pixel: t = 63, r = 31, alpha 64 * 64 / 127.
    Rooted hb = filled(1, 1, {0x40FFFFFF});
    tavun_fn_imagefilter(hb, I(0), NONE, NONE, NONE, NONE);
    // The new black weighs 63 and the old white 31, so each channel is 255 * 31 / (63 + 31) = 84,
    // or 0x54.
    EXPECT_EQ(at(hb, 0, 0), 0x20545454);
    // Grayscale leaves the blending flag as it was.
    Rooted im = filled(1, 1, {0});
    blending(im, true);
    tavun_fn_imagefilter(im, I(1), NONE, NONE, NONE, NONE);
    EXPECT_TRUE(img(im).alpha_blending);
    // Negate twice restores an opaque image.
    Rooted n = filled(3, 1, {0x123456, 0xABCDEF, 0x010203});
    tavun_fn_imagefilter(n, I(0), NONE, NONE, NONE, NONE);
    tavun_fn_imagefilter(n, I(0), NONE, NONE, NONE, NONE);
    EXPECT_EQ(colours(n), (std::vector<int64_t>{0x123456, 0xABCDEF, 0x010203}));
    // A palette image of 250 entries gains six, then takes its closest entries.
    Rooted pal = tavun_fn_imagecreate(I(10), I(1));
    // Leaves room for exactly six more colours, as a GD palette holds at most 256.
    for (int i = 0; i < 250; i++) tavun_fn_imagecolorallocate(pal, I(i), I(0), I(0));
    tavun_fn_imagefilter(pal, I(0), NONE, NONE, NONE, NONE);
    EXPECT_EQ(value::int_of(tavun_fn_imagecolorstotal(pal)), 256);
}

TEST(GdFilter, ConvolutionGammaMosaicBlur) {
    Rooted im = filled(3, 1, {0x102030, 0x405060, 0x708090});
    // A two-row matrix, div 0 treated as 1: the middle of the first row.
    Rooted m = list({floats({0, 0, 0}), floats({0, 1, 0})});
    EXPECT_TRUE(value::is_truthy(tavun_fn_imageconvolution(im, m, value::floating(0), value::floating(1))));
    EXPECT_EQ(colours(im), (std::vector<int64_t>{0x112131, 0x415161, 0x718191}));
    EXPECT_TRUE(is_false(tavun_fn_imageconvolution(im, I(1), value::floating(1), value::floating(0))));
    EXPECT_TRUE(value::is_truthy(tavun_fn_imagegammacorrect(im, value::floating(1), value::floating(1))));
    EXPECT_EQ(colours(im), (std::vector<int64_t>{0x112131, 0x415161, 0x718191}));
    // A gamma of 0 is refused, while equal gammas above leave the pixels as they were.
    EXPECT_TRUE(is_false(tavun_fn_imagegammacorrect(im, value::floating(0), value::floating(1))));
    Rooted g = filled(1, 1, {0x808080});
    tavun_fn_imagegammacorrect(g, value::floating(2), value::floating(1));
    EXPECT_EQ(at(g, 0, 0), 0x404040);  // (128/255)^2 * 255 = 64.25
    // Mosaic with block 1 uses blocks of 2; outside the image nothing changes.
    Rooted mo = filled(3, 1, {0x000002, 0x000004, 9});
    EXPECT_TRUE(value::is_truthy(tavun_fn_imagemosaic(mo, I(0), I(0), I(3), I(1), I(1))));
    // The first block averages 2 and 4 to 3; the last block is cut to one pixel and keeps its 9.
    EXPECT_EQ(colours(mo), (std::vector<int64_t>{3, 3, 9}));
    EXPECT_TRUE(value::is_truthy(tavun_fn_imagemosaic(mo, I(50), I(50), I(3), I(1), NONE)));
    EXPECT_EQ(colours(mo), (std::vector<int64_t>{3, 3, 9}));
    // Radius 0 blurs with radius 1; only the rectangle contributes.
    Rooted b = filled(4, 1, {0x000003, 0x000006, 0x000009, 0xFF});
    tavun_fn_imageblurregion(b, I(0), I(0), I(3), I(1), I(0));
    // The rectangle's edge pixels count again in place of missing neighbours: (3 + 3 + 6) / 3 = 4,
    // (3 + 6 + 9) / 3 = 6, (6 + 9 + 9) / 3 = 8. The 0xFF outside is neither read nor changed.
    EXPECT_EQ(colours(b), (std::vector<int64_t>{4, 6, 8, 0xFF}));
}
