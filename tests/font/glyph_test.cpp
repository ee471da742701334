// The glyph cache and its built-in glyphs, measuring and its cache, and the
// TrueType reader on a font built in memory (damaged copies included).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "canvas/framebuffer.h"
#include "font/cjk_font/cjk_font.h"
#include "font/font.h"
#include "font/font_ct/font_ct.h"
#include "font/font_ct/raster.h"
#include "font/font_ct/ttf.h"
#include "support/golden.h"
#include "tiny_font.h"

using namespace tavun::font;

namespace {

const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* WQY = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

bool exists(const char* p) { return std::ifstream(p).good(); }

bool fonts_required() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::strcmp(ci, "0") != 0;
}

// Each test starts from the empty source and fresh caches.
class Glyphs : public testing::Test {
protected:
    void SetUp() override { use_fonts("none"); }
    void TearDown() override { use_fonts("none"); }
};

}  // namespace

TEST_F(Glyphs, BuiltInGlyphSizes) {
    struct Case {
        uint32_t cp;
        int32_t size;
        uint32_t width, height;
        int32_t advance;
    };
    const Case cases[] = {
        {'A', 18, 10, 18, 11},      // 8x8 ASCII: width 5s/9, advance width + 1
        {0x4E2D, 18, 18, 18, 18},   // 中: the 16x16 set at s x s
        {0xAC00, 18, 18, 18, 18},   // a placeholder
        {0x2026, 18, 18, 18, 18},   // "…" has no built-in shape of its own: the 16x16 set
        {'A', 0, 4, 8, 5},          // sizes below 9 are 8
        {'A', 5, 4, 8, 5},
        {'A', 200, 53, 96, 54},     // and above 96 are 96
        {0x09, 12, 0, 12, 20},      // tab max(12, 5s/3)
        {0x20, 12, 0, 12, 5},       // space max(3, 5s/12)
        {0x09, 8, 0, 8, 13},
        {0x20, 8, 0, 8, 3},
        {0x0A, 16, 0, 16, 0},
        {0x0D, 16, 0, 16, 0},
        {0x2795, 20, 20, 20, 22},   // the drawn symbols: s x s, advance s + 2
        {0x2796, 20, 20, 20, 22},
        {0x1F504, 20, 20, 20, 22},
    };
    for (const Case& c : cases) {
        GlyphRef g = get_glyph(c.cp, c.size);
        EXPECT_EQ(g->width, c.width) << std::hex << c.cp << std::dec << " at " << c.size;
        EXPECT_EQ(g->height, c.height) << std::hex << c.cp << std::dec << " at " << c.size;
        EXPECT_EQ(g->advance, c.advance) << std::hex << c.cp << std::dec << " at " << c.size;
        EXPECT_EQ(g->bitmap.size(), size_t{g->width} * g->height);
    }
}

TEST_F(Glyphs, SixteenBySixteenGlyphsScaleExactlyAtSixteen) {
    // At 16 px every pixel samples one cell: full ink where the bit is set.
    const cjk_font::Rows rows = cjk_font::get_cjk_glyph(0x4E2D);
    EXPECT_EQ(rows[0], 0x0100);
    EXPECT_EQ(rows[3], 0x3FFC);
    EXPECT_EQ(rows[5], 0x2104);
    EXPECT_EQ(rows[15], 0x0000);
    GlyphRef g = get_glyph(0x4E2D, 16);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            EXPECT_EQ(g->bitmap[size_t(y) * 16 + size_t(x)], ((rows[size_t(y)] >> (15 - x)) & 1) ? 255 : 0);
}

TEST_F(Glyphs, PlaceholdersDependOnTheCodePointOnly) {
    const cjk_font::Rows a = cjk_font::placeholder_glyph(0xAC00), b = cjk_font::placeholder_glyph(0xAC01);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, cjk_font::placeholder_glyph(0xAC00));
    EXPECT_EQ(a[1], 0x7FFE);
    EXPECT_EQ(a[14], 0x7FFE);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[15], 0);
    EXPECT_EQ(cjk_font::get_cjk_glyph(0xAC00), a);
    // Control characters share the question-mark shape, unlike '?'.
    EXPECT_EQ(get_glyph(0x01, 16)->bitmap, get_glyph(0x7F, 16)->bitmap);
    EXPECT_NE(get_glyph(0x01, 16)->bitmap, get_glyph('?', 16)->bitmap);
}

TEST_F(Glyphs, BoldAddsAColumnAndAPixelOfAdvanceButNotToWhitespace) {
    for (uint32_t cp : {uint32_t('A'), uint32_t('i'), 0x4E2Du, 0x2795u, 0x20u, 0x09u, 0x0Au}) {
        GlyphRef r = get_glyph_weighted(cp, 14, false), b = get_glyph_weighted(cp, 14, true);
        const bool ws = cp == 0x20 || cp == 0x09 || cp == 0x0A;
        EXPECT_EQ(b->advance, r->advance + (ws ? 0 : 1)) << cp;
        EXPECT_EQ(b->width, r->width + (r->bitmap.empty() ? 0 : 1)) << cp;
        EXPECT_EQ(b->height, r->height);
    }
    Glyph g;
    g.width = 2;
    g.height = 1;
    g.bitmap = {10, 200};
    g.advance = 3;
    const Glyph e = embolden(g);
    EXPECT_EQ(e.bitmap, (std::vector<uint8_t>{10, 200, 200}));
    EXPECT_EQ(e.advance, 4);
}

TEST_F(Glyphs, MeasuringSumsAdvancesAndSkipsLineFeeds) {
    const int32_t a = get_glyph('a', 14)->advance, b = get_glyph('b', 14)->advance;
    EXPECT_EQ(measure_text("a\nb", 14), std::make_pair(a + b, 14));
    EXPECT_EQ(measure_text("", 14), std::make_pair(0, 14));
    // The cache keys on the size as passed; the height is at least that size.
    EXPECT_EQ(measure_text("A", 200).second, 200);
    EXPECT_EQ(measure_text("A", 5), measure_text("A", 8));
    EXPECT_EQ(measure_text("A", 200).first, get_glyph('A', 96)->advance);
    EXPECT_EQ(measure_text_weighted("ab", 14, true).first, a + b + 2);
}

TEST_F(Glyphs, TheMeasureCacheEmptiesAsAWholeAtItsLimit) {
    for (size_t i = 0; i < MEASURE_CACHE_LIMIT; i++) measure_text("w" + std::to_string(i), 9);
    EXPECT_EQ(measure_cache_size(), MEASURE_CACHE_LIMIT);
    measure_text("w0", 9);  // a hit changes nothing
    EXPECT_EQ(measure_cache_size(), MEASURE_CACHE_LIMIT);
    measure_text("fresh", 9);
    EXPECT_EQ(measure_cache_size(), 1u);
    measure_text(std::string(MEASURE_TEXT_LIMIT + 1, 'x'), 9);
    EXPECT_EQ(measure_cache_size(), 1u);
}

// Mend: the glyph and CJK caches are bounded; a store into a full cache
// empties it first, and glyphs handed out stay valid.
TEST_F(Glyphs, GlyphAndCjkCachesAreBounded) {
    GlyphRef kept = get_glyph(0x10000, 8);
    for (uint32_t cp = 0x10001; cp < 0x10001 + GLYPH_CACHE_LIMIT + 10; cp++) get_glyph(cp, 8);
    EXPECT_LE(glyph_cache_size(), GLYPH_CACHE_LIMIT);
    EXPECT_EQ(kept->width, 8u);
    for (uint32_t cp = 0x20000; cp < 0x20000 + cjk_font::CACHE_LIMIT + 10; cp++) cjk_font::get_cjk_glyph(cp);
    EXPECT_LE(cjk_font::cache_size(), cjk_font::CACHE_LIMIT);
}

TEST_F(Glyphs, MeasureScaledWorksInUnscaledUnits) {
    const auto m2 = measure_scaled(2.0f);
    EXPECT_EQ(m2("ab", 7, false), uint32_t((measure_text("ab", 14).first + 1) / 2));
    // The scale is raised to 0.1 and the scaled size to 6.
    const auto tiny = measure_scaled(0.0f);
    const int32_t w = measure_text("ab", 6).first;
    EXPECT_EQ(tiny("ab", 10, false), uint32_t(std::lround(w / 0.1f)));
}

TEST_F(Glyphs, OutlineFontsGiveCellsOfTheDefaultFont) {
    if (!exists(DEJAVU) || !exists(WQY)) {
        if (fonts_required()) FAIL() << "the default fonts are missing under CI";
        GTEST_SKIP() << "the default fonts are not installed";
    }
    use_fonts(std::string(DEJAVU) + ":" + WQY);
    ASSERT_EQ(font_ct::font_count(), 2u);
    // DejaVu Sans: 2048 units, ascender 1901, descender -483; at 16 px the
    // cell is ceil(14.85) + ceil(3.77) = 19 rows.
    GlyphRef a = get_glyph('A', 16), zh = get_glyph(0x4E2D, 16), mark = get_glyph(0x0301, 8);
    EXPECT_EQ(a->height, 19u);
    EXPECT_EQ(a->advance, 11);  // 1401 units
    EXPECT_EQ(a->width, 11u);
    EXPECT_EQ(zh->height, 19u);  // height and baseline from the default font
    EXPECT_EQ(zh->advance, 16);
    // A combining mark has no advance of its own: width and advance 1.
    EXPECT_EQ(mark->advance, 1);
    EXPECT_EQ(mark->width, 1u);
    // A character no font has falls back to the built-in placeholder.
    EXPECT_EQ(get_glyph(0x10FFFD, 16)->width, 16u);
    // The setting "none" is the empty source again.
    use_fonts("none");
    EXPECT_EQ(font_ct::font_count(), 0u);
    EXPECT_EQ(get_glyph('A', 18)->width, 10u);
}

TEST(TrueTypeReader, ReadsMapsMetricsAndOutlines) {
    auto bytes = std::make_shared<const std::string>(tiny_font::build());
    ASSERT_EQ(font_ct::Face::face_count(*bytes), 1u);
    auto face = font_ct::Face::parse(bytes);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->units_per_em(), 1000);
    EXPECT_EQ(face->ascender(), 800);
    EXPECT_EQ(face->descender(), -200);
    struct Map {
        uint32_t cp, glyph;
        uint16_t advance;
    };
    for (const Map& m : {Map{'A', 1, 600}, Map{'B', 2, 700}, Map{'C', 3, 900}, Map{'D', 0, 500},
                         Map{0x1F600, 3, 900}, Map{0x1F601, 0, 500}}) {
        EXPECT_EQ(face->glyph_index(m.cp), m.glyph) << m.cp;
        EXPECT_EQ(face->advance(face->glyph_index(m.cp)), m.advance) << m.cp;
    }
    // The format 4 map alone.
    auto f4 = font_ct::Face::parse(std::make_shared<const std::string>(tiny_font::build(false)));
    ASSERT_TRUE(f4);
    for (auto [cp, glyph] : {std::pair{0x41u, 1u}, {0x43u, 3u}, {0x44u, 0u}, {0x40u, 0u}, {0x1F600u, 0u}})
        EXPECT_EQ(f4->glyph_index(cp), glyph) << cp;
    font_ct::Outline o;
    ASSERT_TRUE(face->outline(1, o));
    ASSERT_EQ(o.points.size(), 4u);
    EXPECT_EQ(o.points[2].x, 500);
    EXPECT_EQ(o.points[2].y, 400);
    ASSERT_TRUE(face->outline(3, o));
    ASSERT_EQ(o.points.size(), 8u);
    EXPECT_EQ(o.contour_ends, (std::vector<uint32_t>{3, 7}));
    EXPECT_EQ(o.points[0].x, 400);  // the square moved by (300, 100)
    EXPECT_EQ(o.points[0].y, 100);
    EXPECT_EQ(o.points[4].x, 160);  // the diamond halved, then moved by (10, 20)
    EXPECT_EQ(o.points[4].y, 20);
    // The square of glyph 1 at 10 px per 1000 units: columns 1..4 and rows
    // 4..7 of a cell with the baseline 8 rows down are full ink.
    ASSERT_TRUE(face->outline(1, o));
    const auto cov = font_ct::rasterize(o, 0.01f, 8.0f, 6, 10);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 6; x++) {
            const bool ink = x >= 1 && x < 5 && y >= 4 && y < 8;
            EXPECT_EQ(cov[size_t(y) * 6 + size_t(x)], ink ? 255 : 0) << x << "," << y;
        }
}

TEST(TrueTypeReader, EdgesOfInkOutsideTheCellAreCutExactly) {
    // A square from x = -0.5 to 1.5 px: the left half-pixel is cut off, and
    // pixel 0 still gets full ink from the cover to its left.
    font_ct::Outline o;
    o.points = {{-50, 0, true}, {150, 0, true}, {150, 200, true}, {-50, 200, true}};
    o.contour_ends = {3};
    const auto cov = font_ct::rasterize(o, 0.01f, 2.0f, 1, 2);
    EXPECT_EQ(cov, (std::vector<uint8_t>{255, 255}));
    const auto half = font_ct::rasterize(o, 0.01f, 2.0f, 3, 2);
    EXPECT_EQ(half[1], 128);  // x 1.5: half a pixel
    EXPECT_EQ(half[2], 0);
}

// A damaged font gives no face or no glyph, never a read outside the bytes:
// every truncation and single-byte change of the font is read in full.
TEST(TrueTypeReader, DamagedFontsNeverReadOutsideTheBytes) {
    const std::string good = tiny_font::build();
    auto read_all = [](std::string bytes) {
        auto b = std::make_shared<const std::string>(std::move(bytes));
        font_ct::Face::face_count(*b);
        auto face = font_ct::Face::parse(b);
        if (!face) return;
        for (uint32_t cp : {uint32_t('A'), uint32_t('B'), uint32_t('C'), 0x1F600u, 0xFFFFu}) face->glyph_index(cp);
        font_ct::Outline o;
        for (uint32_t g = 0; g < 6; g++) {
            face->advance(g);
            if (face->outline(g, o)) font_ct::rasterize(o, 0.02f, 16.0f, 20, 20);
        }
    };
    for (const std::string& font : {good, tiny_font::build(false)}) {
        for (size_t n = 0; n < font.size(); n++) read_all(font.substr(0, n));
        for (size_t i = 0; i < font.size(); i++)
            for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80)}) {
                std::string bad = font;
                bad[i] = char(v);
                read_all(bad);
            }
    }
    // A composite that contains itself is refused at the depth limit.
    std::string loop = good;
    const size_t at = loop.find(tiny_font::composite());
    ASSERT_NE(at, std::string::npos);
    loop[at + 10 + 2 + 1] = 3;  // first component -> glyph 3 itself
    auto b = std::make_shared<const std::string>(loop);
    auto face = font_ct::Face::parse(b);
    ASSERT_TRUE(face);
    font_ct::Outline o;
    EXPECT_FALSE(face->outline(3, o));
}

// Composites that fan out over empty glyphs add no points, yet without a
// budget on the glyphs visited ten components per level over eight levels
// would take 10^8 visits: refused after the budget, while a wide composite
// of real glyphs within it still reads.
TEST(TrueTypeReader, CompositeFanOutIsBoundedByTheGlyphsVisited) {
    std::vector<std::string> glyphs = {"", tiny_font::simple_square()};
    for (uint32_t level = 0; level < 8; level++) glyphs.push_back(tiny_font::fan_out(level == 0 ? 0 : 1 + level, 10));
    // glyph 2: 10 x glyph 0 (empty); glyph 3 + k: 10 x glyph 2 + k
    glyphs.push_back(tiny_font::fan_out(1, 1000));  // glyph 10: 1000 squares
    auto b = std::make_shared<const std::string>(tiny_font::build_glyphs(glyphs));
    auto face = font_ct::Face::parse(b);
    ASSERT_TRUE(face);
    font_ct::Outline o;
    EXPECT_TRUE(face->outline(5, o));  // 10^4 visits
    EXPECT_TRUE(o.points.empty());
    EXPECT_FALSE(face->outline(9, o));  // 10^8 visits
    ASSERT_TRUE(face->outline(10, o));
    EXPECT_EQ(o.points.size(), 4000u);
    EXPECT_EQ(o.contour_ends.size(), 1000u);
}

// The designed set: the 84 code points the built-in glyphs draw by hand,
// every other code point a placeholder.
TEST(CjkFont, EightyFourCodePointsHaveDesigns) {
    const uint32_t designed[] = {
        0x0028, 0x0029, 0x003A, 0xFF08, 0xFF09, 0xFF1A, 0xFF01, 0xFF0C, 0x3002, 0x3010, 0x3011, 0x2795,
        0x2796, 0x1F504, 0x4E2D, 0x4EF6, 0x4F4E, 0x503C, 0x5165, 0x5173, 0x5185, 0x51CF, 0x51FA, 0x51FB,
        0x521D, 0x524D, 0x529F, 0x52A0, 0x52A1, 0x539F, 0x53D6, 0x5426, 0x5668, 0x5757, 0x589E, 0x58F0,
        0x59CB, 0x5B9A, 0x5B9E, 0x5BB9, 0x5E93, 0x5F00, 0x5F0F, 0x5F53, 0x6001, 0x6210, 0x6211, 0x62E9,
        0x6309, 0x6570, 0x6587, 0x65B0, 0x65F6, 0x660E, 0x662F, 0x66F4, 0x670D, 0x6D88, 0x6ED1, 0x70B9,
        0x72B6, 0x751F, 0x786E, 0x7A0B, 0x7AEF, 0x7EAF, 0x7EBF, 0x7ED8, 0x7F6E, 0x81EA, 0x89C8, 0x8BA1,
        0x8BA4, 0x8BEF, 0x8BF7, 0x8F93, 0x9000, 0x9009, 0x91CD, 0x94AE, 0x9519, 0x95ED, 0x9884, 0x9AD8};
    static_assert(sizeof designed / sizeof designed[0] == 84);
    std::set<cjk_font::Rows> shapes;
    for (uint32_t cp : designed) {
        auto rows = cjk_font::designed_glyph(cp);
        ASSERT_TRUE(rows) << std::hex << cp;
        EXPECT_NE(*rows, cjk_font::placeholder_glyph(cp)) << std::hex << cp;
        EXPECT_EQ(cjk_font::get_cjk_glyph(cp), *rows);
        shapes.insert(*rows);
    }
    // Every design is its own drawing, except the two colons, which look alike.
    EXPECT_EQ(shapes.size(), 83u);
    for (uint32_t cp : {0x4E00u, 0x41u, 0xAC00u, 0x1F600u}) EXPECT_FALSE(cjk_font::designed_glyph(cp)) << cp;
}

// Threads share the glyph cache: every thread gets the same glyphs and
// widths as one thread alone, while the cache fills and is replaced.
TEST_F(Glyphs, ThreadsShareTheGlyphCache) {
    const std::string text = "Hello \xE4\xB8\xAD\xE6\x96\x87 123";
    const auto alone = measure_text(text, 15);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                if (measure_text(text, 15) != alone) mismatches++;
                GlyphRef g = get_glyph_weighted(0x4E00 + uint32_t(t * 200 + i), 9 + i % 20, i % 2 == 0);
                if (g->bitmap.size() != size_t{g->width} * g->height) mismatches++;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// The system's fonts come from fontconfig: an outline default font and the
// CJK fallback. Bold text is made from the regular glyph even where the
// family has a bold face (DejaVu Sans Bold's H is 27 px wide at 32, the
// regular one 24): one column and one pixel of advance more.
TEST_F(Glyphs, SystemFontsComeFromFontconfigAndBoldFromTheRegularGlyph) {
    const bool have_fc = std::system("fc-match -f '%{file}' sans-serif > /dev/null 2>&1") == 0;
    if (!have_fc || !exists(DEJAVU)) {
        if (fonts_required()) FAIL() << "fontconfig and the fonts are missing under CI";
        GTEST_SKIP() << "fontconfig or the fonts are not installed";
    }
    const char* saved = std::getenv("TAVUN_FONTS");
    std::string keep = saved ? saved : "";
    unsetenv("TAVUN_FONTS");
    use_fonts(std::nullopt);
    EXPECT_GE(font_ct::font_count(), 1u);
    // A CJK character is drawn from an outline font, not the 16x16 bitmaps.
    GlyphRef zh = get_glyph(0x4E2D, 24);
    EXPECT_NE(zh->height, 24u) << "the cell height of the default outline font";
    for (uint32_t cp : {uint32_t('H'), uint32_t('W'), 0x4E2Du}) {
        GlyphRef regular = get_glyph(cp, 32), bold = get_glyph_weighted(cp, 32, true);
        EXPECT_EQ(bold->width, regular->width + 1) << cp;
        EXPECT_EQ(bold->height, regular->height) << cp;
        EXPECT_EQ(bold->advance, regular->advance + 1) << cp;
        EXPECT_EQ(bold->bitmap, embolden(*regular).bitmap) << cp;
    }
    EXPECT_EQ(measure_text_weighted("HW", 32, true).first, measure_text("HW", 32).first + 2);
    if (saved) setenv("TAVUN_FONTS", keep.c_str(), 1);
    use_fonts("none");
}

// Bold outline glyphs are the regular ones emboldened as bitmaps: each
// pixel the larger of itself and its left neighbour, one column more and
// the advance one more, for Latin and CJK at every size; the outline is
// not grown. Regular and bold headings at 18 and 26 pixels, compared
// exactly with golden/bold_cjk.png.
TEST_F(Glyphs, BoldOutlineGlyphsAreTheRegularOnesWidenedByAColumn) {
    if (!exists(DEJAVU) || !exists(WQY)) {
        if (fonts_required()) FAIL() << "the fonts are missing under CI";
        GTEST_SKIP() << "DejaVu Sans or WenQuanYi Zen Hei is not installed";
    }
    use_fonts(std::string(DEJAVU) + ":" + WQY);
    for (int32_t size : {9, 14, 18, 26, 48})
        for (uint32_t cp : {uint32_t('a'), uint32_t('M'), uint32_t('.'), 0x56DEu, 0x8BBEu, 0x0301u}) {
            GlyphRef regular = get_glyph(cp, size), bold = get_glyph_weighted(cp, size, true);
            const Glyph want = embolden(*regular);
            EXPECT_EQ(bold->width, want.width) << std::hex << cp << std::dec << " at " << size;
            EXPECT_EQ(bold->height, want.height) << std::hex << cp << std::dec << " at " << size;
            EXPECT_EQ(bold->advance, want.advance) << std::hex << cp << std::dec << " at " << size;
            EXPECT_EQ(bold->bitmap, want.bitmap) << std::hex << cp << std::dec << " at " << size;
        }
    EXPECT_EQ(measure_text_weighted("回收站", 26, true).first, measure_text("回收站", 26).first + 3);

    auto fb = tavun::canvas::Framebuffer::create(420, 120);
    ASSERT_TRUE(fb.ok());
    tavun::canvas::Framebuffer& f = fb.value();
    f.clear(0xFFFFFFFFu);
    int32_t y = 4;
    for (int32_t size : {18, 26}) {
        for (bool b : {false, true}) {
            f.draw_text_weighted(6, y, "设置 消费账单 回收站 计费规则", size, 0xFF1F2937u, b);
            y += size + 8;
        }
    }
    tavun_test::expect_golden(f.pixels, f.width, f.height, std::string(TAVUN_TEST_SOURCE_DIR) + "/font/golden",
                              "bold_cjk");
    use_fonts("none");
}

// When no outline font is left, one line on standard error says that text
// is drawn in the built-in bitmap font: once per process however often the
// fonts are chosen again, and not for the empty source asked for by name.
// The line is given once per process, so the cases run in a fresh child
// (the death test's re-executed program, not a fork of this one).
TEST(BitmapFontWarning, OneLineWhenOnlyTheBitmapFontIsLeft) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int bad = 0;
            use_fonts("none");
            if (font_ct::font_count() != 0) bad |= 1;
            std::fflush(stderr);
            // Files that are not there: the bitmap font is the only one left.
            use_fonts("/nonexistent/tavun/a.ttf");
            if (font_ct::font_count() != 0) bad |= 2;
            // Text still shows, in the built-in glyphs.
            GlyphRef a = get_glyph('A', 16);
            if (!a || a->width == 0) bad |= 4;
            use_fonts("/nonexistent/tavun/b.ttf:/nonexistent/tavun/c.ttf");
            if (font_ct::font_count() != 0) bad |= 8;
            use_fonts("none");
            (void)font_ct::font_count();
            std::fflush(stderr);
            std::_Exit(bad);
        },
        ::testing::ExitedWithCode(0),
        "^\\[Tavun Native UI\\] no outline font found; text uses the built-in bitmap font\n$");
}
