// The GD image record: creation, colour conversions, the store rule and the
// pixel operations, each against small expected pixel maps, and the line
// walk and flood fill against plain reference walks.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "media_image/gd_image.h"

using tavun::media_image::alpha7_of;
using tavun::media_image::alpha_byte_of;
using tavun::media_image::GdImage;

namespace {

// Pixel words hold alpha in the top byte, then red, green and blue, with alpha 255 opaque. A new
// image is filled with BLACK, so in these tests a BLACK pixel also means one that nothing has
// drawn on.
constexpr uint32_t BLACK = 0xFF000000u, RED = 0xFFFF0000u, WHITE = 0xFFFFFFFFu;

// take() unwraps the result with no check for an error, so call this only with sizes that create()
// accepts.
GdImage make(int w, int h) { return GdImage::create(w, h).take(); }

// The image as rows of '#' (pixel equal to `ink`) and '.' (anything else).
std::string map_of(const GdImage& img, uint32_t ink) {
    // The whole word is compared, alpha included, so a pixel that was blended towards `ink` but
    // did not reach it shows as '.'.
    std::string out;
    for (int y = 0; y < img.height; y++) {
        for (int x = 0; x < img.width; x++) out += img.pixels[img.index(x, y)] == ink ? '#' : '.';
        out += '\n';
    }
    return out;
}

// Ends each line with a newline exactly as map_of does, so the two strings can be compared
// directly and a mismatch prints as two pictures.
std::string rows(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* l : lines) out += std::string(l) + "\n";
    return out;
}

// The walk as written out step by step: both ends included, one point per
// iteration, squares of t x t from (x - t/2, y - t/2), every store through
// the store rule.
void reference_line(GdImage& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t word) {
    // With blending on, a word of alpha 0 changes no pixel, so the walk can be left out. With
    // blending off the same word is stored as it is and the walk must run.
    if (img.alpha_blending && (word >> 24) == 0) return;
    int64_t t = img.thickness < 1 ? 1 : img.thickness;
    int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1;
    // `err` weighs the two directions against each other. For (0,0) to (6,2) it starts at 6 - 2 =
    // 4, and the walk visits (0,0) (1,0) (2,1) (3,1) (4,1) (5,2) (6,2). All of it is 64-bit, so
    // differences of 32-bit coordinates cannot overflow.
    int64_t sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1, err = dx - dy, x = x0, y = y0;
    for (;;) {
        // An odd thickness centres the square on the point: 3 covers y-1 to y+1. An even one leans
        // up and to the left: 2 covers y-1 and y.
        for (int64_t yy = y - t / 2; yy < y - t / 2 + t; yy++)
            for (int64_t xx = x - t / 2; xx < x - t / 2 + t; xx++)
                if (t > 1 || (xx == x && yy == y)) img.put_pixel(xx, yy, word);
        // The end is tested after the store, so a line whose ends coincide still draws its one
        // point.
        if (x == x1 && y == y1) break;
        // Taken once, before either step changes `err`, so both tests judge the same point and a
        // single round may move diagonally.
        int64_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

}  // namespace

// Sizes below 1 are raised to 1 rather than refused: 0 x -5 becomes a 1 x 1 image.
TEST(GdImageRecord, NewImageDefaults) {
    GdImage img = GdImage::create(0, -5).take();
    EXPECT_EQ(img.width, 1);
    EXPECT_EQ(img.height, 1);
    ASSERT_EQ(img.pixels.size(), 1u);
    EXPECT_EQ(img.pixels[0], BLACK);
    EXPECT_TRUE(img.is_truecolor());
    EXPECT_TRUE(img.alpha_blending);
    EXPECT_TRUE(img.save_alpha);
    EXPECT_EQ(img.thickness, 1);
    EXPECT_EQ(img.resolution_x, 96);
    EXPECT_EQ(img.resolution_y, 96);
    EXPECT_EQ(img.transparent, -1);
}

// Any size whose pixel count is a signed 32-bit number is made, as php-gd
// makes it: 16385 x 16385 (1 GiB of pixels) was refused past 2^28.
TEST(GdImageRecord, SizesUpToASigned32BitPixelCount) {
    // Each size is just or far past the limit: 46341 squared is 2147488281, and 65536 x 32768 is
    // 2^31, one too many. 70000 squared is 4900000000, which cut to 32 bits would be 605032704 and
    // look acceptable, so the product has to be checked at full width.
    for (auto [w, h] : {std::pair<int64_t, int64_t>{70000, 70000}, {46341, 46341}, {65536, 32768}, {2147483648, 1}}) {
        auto big = GdImage::create(w, h);
        ASSERT_FALSE(big.ok());
        EXPECT_EQ(big.error(), "gd: image too large (" + std::to_string(w) + "x" + std::to_string(h) +
                                   " pixels, limit 2147483647)");
    }
    // 16385 squared is 268468225 pixels, slightly more than 2^28. The test really allocates them,
    // about 1 GiB, and reads the last one to see that the fill reached the end.
    auto made = GdImage::create(16385, 16385);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->width, 16385);
    EXPECT_EQ(made->pixels.size(), size_t{16385} * 16385);
    EXPECT_EQ(made->pixels.back(), 0xFF000000u);
}

// GD alpha runs from 0, opaque, to 127, transparent, while the stored byte runs the other way from
// 255 to 0. Each of the 128 GD values must come back unchanged after being widened to a byte and
// narrowed again.
TEST(GdImageRecord, AllAlphasRoundTrip) {
    for (uint32_t a = 0; a <= 127; a++) {
        GdImage img = make(1, 1);
        int64_t color = (int64_t{a} << 24) | 0x123456;
        uint32_t word = img.word_of(color);
        EXPECT_EQ(word >> 24, alpha_byte_of(a)) << a;
        EXPECT_EQ(img.color_of(word), color) << a;
        EXPECT_EQ(alpha7_of(alpha_byte_of(a)), a);
    }
    EXPECT_EQ(alpha_byte_of(0), 255u);
    EXPECT_EQ(alpha_byte_of(127), 0u);
    EXPECT_EQ(alpha_byte_of(64), 127u);
    // Bit 31 and everything above it are ignored.
    GdImage img = make(1, 1);
    // 0x1FF000000 sets bits 24 to 32. Bits 24 to 30 alone count and give GD alpha 127, which is
    // alpha byte 0.
    EXPECT_EQ(img.word_of(int64_t{0x1FF000000} | 0xABCDEF), 0x00ABCDEFu);
}

// Once an image has a palette, a colour number is an index into it instead of packed channels.
TEST(GdImageRecord, PaletteColourConversions) {
    GdImage img = make(1, 1);
    img.palette = std::vector<uint32_t>{RED, 0x80102030u, RED};
    EXPECT_EQ(img.word_of(1), 0x80102030u);
    // Indexes past the end and negative ones both give opaque black, so a bad index never reads
    // outside the palette.
    EXPECT_EQ(img.word_of(3), BLACK);
    EXPECT_EQ(img.word_of(-1), BLACK);
    EXPECT_EQ(img.color_of(RED), 0);  // the lowest equal entry
    // A word that is not in the palette also answers 0, the same as a match on entry 0, so a
    // caller cannot tell the two apart. An empty palette gives 0 as well.
    EXPECT_EQ(img.color_of(WHITE), 0);
    img.palette->clear();
    EXPECT_EQ(img.color_of(RED), 0);
}

TEST(GdImageRecord, StoreRule) {
    // `src` is put over `dst` at (0, 0). In the fourth case black of alpha 128 covers white,
    // leaving 255 * 127 / 255 = 127 (0x7F) in each channel, and the result is opaque although the
    // destination's alpha was 0.
    struct Case {
        bool blending;
        uint32_t dst, src, want;
    } cases[] = {
        {true, BLACK, 0x00FF0000u, BLACK},       // alpha 0: nothing
        {true, BLACK, RED, RED},                 // opaque: replaced
        {true, BLACK, 0x80FF0000u, 0xFF800000u}, // 255 * 128 / 255 = 128, opaque
        {true, 0x00FFFFFFu, 0x80000000u, 0xFF7F7F7Fu},  // destination alpha ignored
        {false, BLACK, 0x80FF0000u, 0x80FF0000u},
        {false, BLACK, 0x00FF0000u, 0x00FF0000u},
    };
    for (const Case& c : cases) {
        GdImage img = make(2, 1);
        img.alpha_blending = c.blending;
        img.pixels[0] = c.dst;
        img.put_pixel(0, 0, c.src);
        EXPECT_EQ(img.pixels[0], c.want) << std::hex << c.dst << " " << c.src;
        // These three points lie just left of, right of and below the 2 x 1 image. They must be
        // dropped and not wrap to a neighbouring pixel or write past the buffer.
        img.put_pixel(-1, 0, c.src);
        img.put_pixel(2, 0, c.src);
        img.put_pixel(0, 1, c.src);
        EXPECT_EQ(img.pixels[1], BLACK);
    }
}

TEST(GdImageRecord, OutputKeysTheTransparentColour) {
    GdImage pal = make(2, 1);
    pal.palette = std::vector<uint32_t>{RED, WHITE, 0xFF00FF00u};
    pal.pixels = {BLACK, WHITE};
    pal.transparent = 5;  // outside the palette: opaque black is the key
    auto out = pal.output_rgba();
    EXPECT_EQ(out.pixels[0], 0x00000000u);
    EXPECT_EQ(out.pixels[1], WHITE);
    // In a truecolour image the key is a GD colour, not an index: 0xFF0000 has GD alpha 0 and so
    // matches the opaque word RED. The output pixel keeps its red channel and loses only its
    // alpha.
    GdImage tc = make(2, 1);
    tc.pixels = {RED, WHITE};
    tc.transparent = 0xFF0000;
    out = tc.output_rgba();
    EXPECT_EQ(out.pixels[0], 0x00FF0000u);
    EXPECT_EQ(out.pixels[1], WHITE);
}

TEST(GdImageRecord, BmpAndPpmBytes) {
    GdImage one = make(1, 1);
    one.pixels[0] = 0xFF102030u;
    std::string bmp = one.to_bmp_bytes();
    // 54 bytes of headers and 4 bytes for the pixel. The pixel is written blue, green, red and
    // then 0, so its alpha of 255 is not stored. The explicit length 4 below keeps that final zero
    // byte in the expected string.
    ASSERT_EQ(bmp.size(), 58u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(bmp.substr(54), std::string("\x30\x20\x10\x00", 4));
    GdImage two = make(2, 2);
    // Words 1 and 2 are the top row, 3 and 4 the bottom one. Each row takes 2 * 4 = 8 bytes, so
    // the second stored row begins at 54 + 8 = 62.
    two.pixels = {1, 2, 3, 4};
    bmp = two.to_bmp_bytes();
    ASSERT_EQ(bmp.size(), 54u + 16u);
    EXPECT_EQ(static_cast<unsigned char>(bmp[54]), 3u);  // bottom row first
    EXPECT_EQ(static_cast<unsigned char>(bmp[62]), 1u);
    EXPECT_EQ(one.to_ppm_bytes(), std::string("P6\n1 1\n255\n\x10\x20\x30", 14));
}

TEST(GdImageOps, LineEdgeCases) {
    // The thick cases show how far the squares reach past the ends: thickness 3 from x = 2 to 4
    // covers x = 1 to 5 and rows 2 to 4, while thickness 2 covers x = 1 to 4 and rows 2 and 3.
    struct Case {
        int t;
        int x0, y0, x1, y1;
        std::string want;
    } cases[] = {
        {1, 3, 3, 3, 3, rows({".......", ".......", ".......", "...#...", ".......", ".......", "......."})},
        {3, 3, 3, 3, 3, rows({".......", ".......", "..###..", "..###..", "..###..", ".......", "......."})},
        {3, 2, 3, 4, 3, rows({".......", ".......", ".#####.", ".#####.", ".#####.", ".......", "......."})},
        {2, 2, 3, 4, 3, rows({".......", ".......", ".####..", ".####..", ".......", ".......", "......."})},
        {1, 0, 0, 6, 2, rows({"##.....", "..###..", ".....##", ".......", ".......", ".......", "......."})},
        {1, 6, 6, 0, 6, rows({".......", ".......", ".......", ".......", ".......", ".......", "#######"})},
    };
    for (const Case& c : cases) {
        GdImage img = make(7, 7);
        img.thickness = c.t;
        img.line(c.x0, c.y0, c.x1, c.y1, RED);
        EXPECT_EQ(map_of(img, RED), c.want) << c.t << ": " << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
    }
}

TEST(GdImageOps, ThickTranslucentLineBlendsOncePerCoveringSquare) {
    GdImage img = make(9, 9);
    img.thickness = 3;
    img.line(2, 4, 6, 4, 0x80FF0000u);
    // Pixel (4, 4) lies in the squares of points 3, 4 and 5; pixel (1, 4)
    // only in the square of point 2.
    uint32_t once = GdImage::blend(BLACK, 0x80FF0000u);
    // Repeated blending brings the pixel closer to red each time, so a line drawn with one store
    // per pixel would fail at (4, 4) even though its outline is right.
    uint32_t thrice = GdImage::blend(GdImage::blend(once, 0x80FF0000u), 0x80FF0000u);
    EXPECT_EQ(img.pixels[img.index(1, 4)], once);
    EXPECT_EQ(img.pixels[img.index(4, 4)], thrice);
    GdImage clear = make(3, 3);
    clear.line(0, 0, 2, 2, 0x00FF0000u);  // GD alpha 127 with blending on: nothing
    EXPECT_EQ(map_of(clear, BLACK), rows({"###", "###", "###"}));
    clear.alpha_blending = false;
    clear.line(0, 0, 2, 2, 0x00FF0000u);
    EXPECT_EQ(map_of(clear, 0x00FF0000u), rows({"#..", ".#.", "..#"}));
}

// The walk that starts and stops where squares can reach the image must
// visit exactly the pixels of the full walk, for lines inside, across and
// far outside the image, in all directions and thicknesses.
TEST(GdImageOps, LineMatchesTheFullWalk) {
    // The fixed seed makes every run draw the same lines, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(-40, 60), thick(1, 6);
    for (int i = 0; i < 3000; i++) {
        GdImage a = make(23, 17), b = make(23, 17);
        a.thickness = b.thickness = i % 3 == 0 ? 1 : thick(rng);
        a.alpha_blending = b.alpha_blending = i % 5 != 0;
        // An opaque word shows only which pixels were covered. The translucent one, when blending
        // is on, also shows how many times each was stored.
        uint32_t word = i % 2 ? RED : 0x80FF0000u;
        int x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
        a.line(x0, y0, x1, y1, word);
        reference_line(b, x0, y0, x1, y1, word);
        ASSERT_EQ(a.pixels, b.pixels) << x0 << "," << y0 << " " << x1 << "," << y1 << " t=" << a.thickness;
    }
}

TEST(GdImageOps, HugeCoordinatesTouchOnlyTheImage) {
    GdImage img = make(8, 4);
    // A walk along this line has 2^32 points, of which 8 are in the image, so line() has to skip
    // to the part that matters.
    img.line(INT32_MIN, 2, INT32_MAX, 2, RED);
    EXPECT_EQ(map_of(img, RED), rows({"........", "........", "########", "........"}));
    GdImage diag = make(4, 4);
    diag.thickness = 2;
    // The ends are 4000000000 apart, more than a signed 32-bit number holds. The square of point
    // (k, k) covers k-1 and k in both directions, which gives the staircase expected below.
    diag.line(-2000000000, -2000000000, 2000000000, 2000000000, RED);
    EXPECT_EQ(map_of(diag, RED), rows({"##..", "###.", ".###", "..##"}));
    GdImage arc = make(4, 4);
    arc.arc(2, 2, INT32_MAX, INT32_MAX, 0, 360, RED, true);
    EXPECT_EQ(map_of(arc, RED), rows({"####", "####", "####", "####"}));
    GdImage far = make(4, 4);
    far.arc(INT32_MAX, INT32_MAX, 1000000000, 1000000000, 0, 360, RED, false);
    EXPECT_EQ(map_of(far, RED), rows({"....", "....", "....", "...."}));
}

TEST(GdImageOps, FilledArcs) {
    // Width and height are full diameters: 6 about (3, 3) reaches from 0 to 6. Angles start at the
    // right and turn towards the bottom, since y grows downwards, so 0 to 90 is the lower right
    // quarter. An end below the start passes through 360: 350 to 10 is a thin wedge around the row
    // to the right. A width of 0 leaves a vertical line, and a negative one draws nothing.
    struct Case {
        int w, h, s, e;
        std::string want;
    } cases[] = {
        {6, 6, 0, 90, rows({".......", ".......", ".......", "...####", "...###.", "...###.", "...#..."})},
        {6, 6, 270, 90, rows({"...#...", "...###.", "...###.", "...####", "...###.", "...###.", "...#..."})},
        {6, 6, 0, 360, rows({"...#...", ".#####.", ".#####.", "#######", ".#####.", ".#####.", "...#..."})},
        {0, 6, 0, 360, rows({"...#...", "...#...", "...#...", "...#...", "...#...", "...#...", "...#..."})},
        {6, 6, 350, 10, rows({".......", ".......", ".......", "...####", ".......", ".......", "......."})},
        {-2, 6, 0, 360, rows({".......", ".......", ".......", ".......", ".......", ".......", "......."})},
    };
    for (const Case& c : cases) {
        GdImage img = make(7, 7);
        img.arc(3, 3, c.w, c.h, c.s, c.e, RED, true);
        EXPECT_EQ(map_of(img, RED), c.want) << c.w << "x" << c.h << " " << c.s << ".." << c.e;
    }
}

TEST(GdImageOps, ArcOutlines) {
    GdImage dot = make(5, 5);
    // With both sizes 0 every vertex rounds to the centre, so the outline is a single pixel.
    dot.arc(2, 2, 0, 0, 0, 360, RED, false);
    EXPECT_EQ(map_of(dot, RED), rows({".....", ".....", "..#..", ".....", "....."}));
    GdImage ring = make(7, 7);
    ring.arc(3, 3, 6, 6, 0, 360, RED, false);
    // 24 chords; cos 240 degrees is a little below -0.5 in doubles, so
    // that vertex rounds to x = 1 while its mirror at 300 degrees gives 5.
    EXPECT_EQ(map_of(ring, RED), rows({".#####.", "##...##", "#.....#", "#.....#", "#.....#", "##...##", "..####."}));
    GdImage quarter = make(7, 7);
    quarter.arc(3, 3, 6, 6, 0, 90, RED, false);
    EXPECT_EQ(map_of(quarter, RED), rows({".......", ".......", ".......", "......#", "......#", ".....##", "...###."}));
}

TEST(GdImageOps, FilledRectangles) {
    GdImage img = make(6, 5);
    // The corners may come in either order and both are included: x runs from -10 to 4, clipped to
    // 0 to 4, and y from 1 to 3.
    img.fill_rect(4, 3, -10, 1, RED);
    EXPECT_EQ(map_of(img, RED), rows({"......", "#####.", "#####.", "#####.", "......"}));
    GdImage out = make(3, 3);
    out.fill_rect(5, 5, 9, 9, RED);
    out.fill_rect(-9, -9, -1, 2, RED);
    EXPECT_EQ(map_of(out, BLACK), rows({"###", "###", "###"}));
    GdImage half = make(2, 1);
    half.fill_rect(0, 0, 1, 0, 0x80FF0000u);
    EXPECT_EQ(half.pixels[0], 0xFF800000u);
}

TEST(GdImageOps, FloodFillIsFourConnected) {
    GdImage img = make(5, 4);
    // (0, 0) touches the enclosed region only diagonally and stays unfilled.
    const char* shape[] = {".###.", "#...#", ".#.#.", "..#.."};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++)
            if (shape[y][x] == '#') img.pixels[img.index(x, y)] = WHITE;
    img.flood_fill(2, 1, 0x80FF0000u);  // held exactly, although blending is on
    EXPECT_EQ(map_of(img, 0x80FF0000u), rows({".....", ".###.", "..#..", "....."}));
    EXPECT_TRUE(img.alpha_blending);
    GdImage same = make(2, 2);
    // Filling with the colour already there must end without change; a fill that recognises
    // finished pixels by their new colour alone could go round for ever. The next call starts
    // outside the image and does nothing.
    same.flood_fill(0, 0, BLACK);
    same.flood_fill(5, 5, RED);
    EXPECT_EQ(map_of(same, BLACK), rows({"##", "##"}));
}

// The span fill covers the same region as the plain depth-first walk.
TEST(GdImageOps, FloodFillMatchesTheDepthFirstWalk) {
    std::mt19937 rng(11);
    for (int i = 0; i < 300; i++) {
        GdImage a = make(19, 13);
        for (auto& p : a.pixels) p = rng() % 3 == 0 ? WHITE : BLACK;
        GdImage b = a;
        int x = static_cast<int>(rng() % 19), y = static_cast<int>(rng() % 13);
        a.flood_fill(x, y, RED);
        // Read from `b`, which is still unfilled. RED does not occur in the random picture, so a
        // painted pixel no longer equals `target`, and that is what ends the walk.
        uint32_t target = b.pixels[b.index(x, y)];
        std::vector<std::pair<int, int>> stack{{x, y}};
        while (!stack.empty()) {
            auto [px, py] = stack.back();
            stack.pop_back();
            // inside() must come first, because the index of a point outside is not valid. The
            // same test drops points that were pushed more than once.
            if (!b.inside(px, py) || b.pixels[b.index(px, py)] != target) continue;
            b.pixels[b.index(px, py)] = RED;
            stack.push_back({px + 1, py});
            stack.push_back({px - 1, py});
            stack.push_back({px, py + 1});
            stack.push_back({px, py - 1});
        }
        ASSERT_EQ(a.pixels, b.pixels) << i;
    }
}

TEST(GdImageOps, FlipTwiceRestores) {
    for (int mode = 1; mode <= 3; mode++)
        for (bool blending : {true, false}) {
            GdImage img = make(3, 2);
            img.alpha_blending = blending;
            // Some words have alpha 0 or partial alpha. Under the store rule with blending on they
            // would vanish or mix, so getting them back shows that flip moves raw words.
            img.pixels = {0x00000001u, 0x80000002u, 3, 4, 0x7F000005u, 6};
            auto before = img.pixels;
            img.flip(mode);
            EXPECT_NE(img.pixels, before) << mode;
            img.flip(mode);
            EXPECT_EQ(img.pixels, before) << mode;
        }
    GdImage img = make(3, 2);
    img.pixels = {1, 2, 3, 4, 5, 6};
    // The three flips build on each other: mode 1 mirrors each row, mode 2 then swaps the rows,
    // and the unknown mode 4 leaves the result as it was.
    img.flip(1);
    EXPECT_EQ(img.pixels, (std::vector<uint32_t>{3, 2, 1, 6, 5, 4}));
    img.flip(2);
    EXPECT_EQ(img.pixels, (std::vector<uint32_t>{6, 5, 4, 3, 2, 1}));
    img.flip(4);
    EXPECT_EQ(img.pixels, (std::vector<uint32_t>{6, 5, 4, 3, 2, 1}));
}

TEST(GdImageOps, MosaicBlurMergeAndResample) {
    GdImage m = make(4, 1);
    m.pixels = {0xFF000000u, 0xFF000002u, 0xFF000010u, 0xFF000020u};
    // Each block of two takes its average: (0 + 2) / 2 = 1 and (0x10 + 0x20) / 2 = 0x18.
    m.mosaic(0, 0, 4, 1, 1);  // block 1 acts as 2
    EXPECT_EQ(m.pixels, (std::vector<uint32_t>{0xFF000001u, 0xFF000001u, 0xFF000018u, 0xFF000018u}));
    GdImage b = make(1, 3);
    b.pixels = {0xFF000003u, 0xFF000000u, 0xFF000000u};
    // Radius 0 acts as 1, so three rows are averaged: (3 + 3 + 0) / 3 = 2 at the top, where the
    // edge row counts twice, then (3 + 0 + 0) / 3 = 1, then 0.
    b.blur_region(0, 0, 1, 3, 0);  // radius 1; edges repeat
    EXPECT_EQ(b.pixels, (std::vector<uint32_t>{0xFF000002u, 0xFF000001u, 0xFF000000u}));

    GdImage dst = make(2, 1), src = make(2, 1);
    src.pixels = {0xFFFFFFFFu, 0x01FFFFFFu};
    GdImage::copy_merge(dst, src, 0, 0, 0, 0, 2, 1, 50);
    EXPECT_EQ(dst.pixels[0], 0xFF7F7F7Fu);  // t = 255 * 50 / 100 = 127
    EXPECT_EQ(dst.pixels[1], BLACK);        // 1 * 50 < 100: skipped
    GdImage::copy_merge(dst, src, 0, 0, 0, 0, 2, 1, 0);
    EXPECT_EQ(dst.pixels[0], 0xFF7F7F7Fu);

    GdImage small = make(2, 2), big = make(4, 4);
    small.pixels = {1 | BLACK, 2 | BLACK, 3 | BLACK, 4 | BLACK};
    // The 2 x 2 source is stretched over 4 x 4, so each source pixel fills a 2 x 2 block: (2, 1)
    // comes from source (1, 0), which holds 2.
    GdImage::copy_resampled(big, small, 0, 0, 0, 0, 4, 4, 2, 2);
    EXPECT_EQ(big.pixels[big.index(1, 1)], 1 | BLACK);
    EXPECT_EQ(big.pixels[big.index(2, 1)], 2 | BLACK);
    EXPECT_EQ(big.pixels[big.index(3, 3)], 4 | BLACK);
    GdImage off = make(2, 1);
    off.alpha_blending = false;
    // The source area starts at x = 1 and is 2 wide, so its second column lies outside the image
    // and reads as 0. With blending off that 0 is stored, where blending would have left the pixel
    // black.
    GdImage::copy_resampled(off, small, 0, 0, 1, 0, 2, 1, 2, 1);
    EXPECT_EQ(off.pixels, (std::vector<uint32_t>{2 | BLACK, 0u}));
}

TEST(GdImageRecord, CopiesOwnTheirBrushAndTile) {
    GdImage img = make(2, 2);
    img.brush = std::make_unique<GdImage>(make(3, 3));
    GdImage copy = img;
    ASSERT_TRUE(copy.brush);
    // Writing through the copy shows whether the brush was duplicated; a shared one would turn the
    // original's pixel red too.
    copy.brush->pixels[0] = RED;
    EXPECT_EQ(img.brush->pixels[0], BLACK);
    // The count goes by vector capacity, not size, at 4 bytes a pixel, and adds the brush's own
    // record and pixels. No tile is set here, so none is counted.
    EXPECT_EQ(img.external_bytes(), 4 * img.pixels.capacity() + sizeof(GdImage) + 4 * img.brush->pixels.capacity());
}

namespace {

// The outline as written out: every chord of the full sweep, in order.
void reference_arc(GdImage& img, int64_t cx, int64_t cy, int64_t w, int64_t h, int64_t start, int64_t end,
                   uint32_t word) {
    const double rx = static_cast<double>(w) * 0.5, ry = static_cast<double>(h) * 0.5;
    // Four chords for each unit of rx + ry, and at least 16. The minimum also keeps n positive for
    // sizes of zero or below, so the division by n holds.
    const int64_t n = static_cast<int64_t>(std::max((rx + ry) * 4.0, 16.0));
    // One turn is added at most. A start of 800 with an end of -400 becomes an end of -40, and the
    // sweep of -840 degrees then runs backwards.
    if (end < start) end += 360;
    const double sweep = static_cast<double>(end - start);
    int64_t px = 0, py = 0;
    for (int64_t k = 0; k <= n; k++) {
        const double th = (static_cast<double>(start) + static_cast<double>(k) * sweep / static_cast<double>(n)) *
                          0.017453292519943295;
        const int64_t x = static_cast<int64_t>(std::round(static_cast<double>(cx) + rx * std::cos(th)));
        const int64_t y = static_cast<int64_t>(std::round(static_cast<double>(cy) + ry * std::sin(th)));
        // The first vertex has no chord before it. Neighbouring chords share a vertex and both
        // draw it, which a translucent colour makes visible, so arc() has to repeat that as well.
        if (k > 0) img.line(px, py, x, y, word);
        px = x;
        py = y;
    }
}

}  // namespace

// Outlines walked block by block draw exactly the chords of the full sweep,
// for arcs inside, across and around the image.
TEST(GdImageOps, ArcOutlineMatchesTheFullSweep) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> centre(-60, 80), size(-10, 400), angle(-400, 800), thick(1, 4);
    for (int i = 0; i < 400; i++) {
        GdImage a = make(31, 23), b = make(31, 23);
        a.thickness = b.thickness = thick(rng);
        int cx = centre(rng), cy = centre(rng), w = size(rng), h = size(rng), s = angle(rng), e = angle(rng);
        // The translucent word makes a chord that is missing or drawn twice change the pixels,
        // which an opaque one could hide.
        a.arc(cx, cy, w, h, s, e, 0x80FF0000u, false);
        reference_arc(b, cx, cy, w, h, s, e, 0x80FF0000u);
        ASSERT_EQ(a.pixels, b.pixels) << cx << "," << cy << " " << w << "x" << h << " " << s << ".." << e;
    }
}

TEST(GdImageOps, HugeOutlinesDrawOnlyWhereTheyPassTheImage) {
    GdImage around = make(4, 4);
    around.arc(2, 2, 2000000000, 2000000000, 0, 360, RED, false);
    EXPECT_EQ(map_of(around, RED), rows({"....", "....", "....", "...."}));
    // The right-most part of an ellipse whose edge is at x = 1.
    GdImage edge = make(4, 4);
    // The horizontal radius is 1000000000, so the right edge is at -999999999 + 1000000000 = 1.
    // Over four rows the curve bends by far less than half a pixel, so column 1 is filled from top
    // to bottom. The full sweep would have 8000000000 chords, too many to walk one by one.
    edge.arc(-999999999, 2, 2000000000, 2000000000, 0, 360, RED, false);
    for (int y = 0; y < 4; y++) EXPECT_EQ(edge.pixels[edge.index(1, y)], RED) << y;
    for (int y = 0; y < 4; y++) EXPECT_EQ(edge.pixels[edge.index(3, y)], BLACK) << y;
}

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "media_image/output.h"
#include "value/pval.h"
#include "support/scratch.h"

namespace {

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// catches a missing file.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string temp_dir() { return tavun_test::fresh_scratch_dir("tavun_gd"); }

}  // namespace

TEST(GdImageFiles, SaveLoadAndOutput) {
    const std::string dir = temp_dir();
    GdImage img = make(2, 1);
    img.pixels = {0xFF010203u, 0xFFFFFFFFu};
    // "PPM" in either case selects PPM, and the other names here, the empty one included, give
    // BMP. The file out_png therefore holds BMP bytes, which the load further down depends on.
    struct Case {
        const char* format;
        bool ppm;
    } cases[] = {{"PPM", true}, {"ppm", true}, {"png", false}, {"", false}};
    for (const Case& c : cases) {
        const std::string path = dir + "/out_" + c.format;
        EXPECT_EQ(img.save(path, c.format), "");
        EXPECT_EQ(slurp(path), c.ppm ? img.to_ppm_bytes() : img.to_bmp_bytes()) << c.format;
    }
    // save() answers an empty string on success and a message on failure. rfind with position 0
    // tests only the start of the message, leaving the system's reason open.
    EXPECT_EQ(img.save(dir + "/missing/x.bmp", "bmp").rfind("Failed to create " + dir + "/missing/x.bmp: ", 0), 0u);
    // A saved BMP loads back with the same pixels.
    auto back = GdImage::load_from_file(dir + "/out_png");
    ASSERT_TRUE(back.ok()) << back.error();
    // The BMP does not keep alpha, so this equality holds because both pixels are opaque and
    // loading makes them opaque again.
    EXPECT_EQ(back.value().pixels, img.pixels);
    auto none = GdImage::load_from_file(dir + "/nothing");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Failed to read " + dir + "/nothing: No such file or directory");

    using namespace tavun;
    EXPECT_EQ(media_image::output_bytes(value::from_str(dir + "/bytes"), "abc").payload, 1u);
    EXPECT_EQ(slurp(dir + "/bytes"), "abc");
    EXPECT_EQ(media_image::output_bytes(value::from_str(dir + "/missing/bytes"), "abc").payload, 0u);
    // true names the file "1".
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The name is relative, so the working directory has to be changed first. It stays changed for
    // the rest of the process.
    EXPECT_EQ(media_image::output_bytes(value::boolean(true), "xyz").payload, 1u);
    EXPECT_EQ(slurp(dir + "/1"), "xyz");
}

// Lines thick enough that their squares would store far more often than the
// image has pixels are drawn by counting the squares over each pixel; the
// result is the walk's, blended or not.
TEST(GdImageOps, VeryThickLinesMatchTheFullWalk) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> coord(-60, 80), thick(8, 48);
    for (int i = 0; i < 300; i++) {
        GdImage a = make(13, 9), b = make(13, 9);
        a.thickness = b.thickness = thick(rng);
        a.alpha_blending = b.alpha_blending = i % 4 != 0;
        // The third word has an alpha of only 3, so each blend moves a pixel very little and a
        // wrong number of squares or different rounding shows up in the result.
        uint32_t word = i % 3 == 0 ? RED : (i % 3 == 1 ? 0x80FF0000u : 0x0320A0FFu);
        int x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
        a.line(x0, y0, x1, y1, word);
        reference_line(b, x0, y0, x1, y1, word);
        ASSERT_EQ(a.pixels, b.pixels) << x0 << "," << y0 << " " << x1 << "," << y1 << " t=" << a.thickness;
    }
    // Thickness and length at the ends of the 32-bit range.
    GdImage huge = make(6, 4);
    huge.thickness = INT32_MAX;
    // Each of the 2^32 points would have a square of about 2^62 stores, so only counting can
    // finish this.
    huge.line(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0x80FF0000u);
    uint32_t settled = 0xFF000000u;
    // Blends until another one changes nothing. Every pixel of `huge` lies under about 2^31
    // squares, far more than needed to arrive at that word, so all of them must equal it.
    for (;;) {
        uint32_t next = GdImage::blend(settled, 0x80FF0000u);
        if (next == settled) break;
        settled = next;
    }
    for (uint32_t p : huge.pixels) EXPECT_EQ(p, settled);
}
