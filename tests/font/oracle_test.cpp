// The TrueType engine against FreeType (unhinted, 8-bit anti-aliasing) on
// the default fonts: advances exact, coverage bitmaps within a small
// tolerance, for a few hundred Latin and CJK glyphs at 12, 16 and 24 px.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "font/font_ct/raster.h"
#include "font/font_ct/ttf.h"

#ifdef TAVUN_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

using namespace tavun::font::font_ct;

namespace {

// Renders the same characters with this project's TrueType reader and with FreeType and compares
// glyph index, advance and coverage bitmap. Each font file is read into shared bytes for Face,
// while FreeType opens the same path itself; every character then goes from code point to glyph
// index to outline to a pixel cell that both bitmaps share. A font that is absent causes a skip,
// or a failure when the environment says CI. A second test, which needs no FreeType, checks how
// faces in a collection are counted and selected.
const char* LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* CJK = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// CI counts as set for any non-empty value other than "0", so CI=false also makes the fonts
// mandatory.
bool required() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::strcmp(ci, "0") != 0;
}

// Returns null when the file can't be opened, which callers test before parsing.
std::shared_ptr<const std::string> slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream b;
    b << in.rdbuf();
    return std::make_shared<const std::string>(b.str());
}

// FAIL and GTEST_SKIP return from the enclosing function, so this belongs directly in a test body;
// in a helper it would leave just the helper.
#define REQUIRE_ORACLE(cond, what)                                  \
    do {                                                            \
        if (!(cond)) {                                              \
            if (required()) FAIL() << what << " missing under CI";  \
            GTEST_SKIP() << what << " missing";                     \
        }                                                           \
    } while (0)

std::vector<uint32_t> latin_set() {
    std::vector<uint32_t> v;
    for (uint32_t c = 0x21; c <= 0x7E; c++) v.push_back(c);
    for (uint32_t c = 0xC0; c <= 0xFF; c++) v.push_back(c);  // accented letters: composite glyphs
    for (uint32_t c : {0x2013u, 0x2014u, 0x2018u, 0x2019u, 0x201Cu, 0x201Du, 0x2022u, 0x20ACu}) v.push_back(c);
    return v;
}

// Every code point here must exist in the CJK font, since a glyph index of 0 aborts the test. A
// repeated entry is merely compared twice.
std::vector<uint32_t> cjk_set() {
    std::vector<uint32_t> v = {0x4E2D, 0x4EF6, 0x4F4E, 0x503C, 0x5165, 0x5173, 0x5185, 0x51CF, 0x51FA, 0x51FB,
                               0x521D, 0x524D, 0x529F, 0x52A0, 0x52A1, 0x539F, 0x53D6, 0x5426, 0x5668, 0x5757,
                               0x589E, 0x58F0, 0x59CB, 0x5B9A, 0x5B9E, 0x5BB9, 0x5E93, 0x5F00, 0x5F0F, 0x5F53,
                               0x6001, 0x6210, 0x6211, 0x62E9, 0x6309, 0x6570, 0x6587, 0x65B0, 0x65F6, 0x660E,
                               0x662F, 0x66F4, 0x670D, 0x6D88, 0x6ED1, 0x70B9, 0x72B6, 0x751F, 0x786E, 0x7A0B,
                               0x7AEF, 0x7EAF, 0x7EBF, 0x7ED8, 0x7F6E, 0x81EA, 0x89C8, 0x8BA1, 0x8BA4, 0x8BEF,
                               0x8BF7, 0x8F93, 0x9000, 0x9009, 0x91CD, 0x94AE, 0x9519, 0x95ED, 0x9884, 0x9AD8,
                               0x3002, 0x3010, 0x3011, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0x7528, 0x6237,
                               0x767B, 0x5F55, 0x4E0B, 0x8F7D, 0x5E94, 0x7528, 0x7A97, 0x53E3, 0x9875, 0x9762};
    return v;
}

}  // namespace

#ifdef TAVUN_HAVE_FREETYPE

struct OracleCase {
    const char* path;
    std::vector<uint32_t> chars;
};

TEST(TrueTypeOracle, CoverageAndAdvancesMatchFreeType) {
    FT_Library lib = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    for (const OracleCase& oc : {OracleCase{LATIN, latin_set()}, OracleCase{CJK, cjk_set()}}) {
        auto bytes = slurp(oc.path);
        if (!bytes) {
            // ADD_FAILURE does not return, so the other font is still compared.
            if (required()) ADD_FAILURE() << oc.path << " missing under CI";
            continue;
        }
        auto face = Face::parse(bytes, 0);
        ASSERT_TRUE(face) << oc.path;
        FT_Face ft = nullptr;
        ASSERT_EQ(FT_New_Face(lib, oc.path, 0, &ft), 0);
        for (int size : {12, 16, 24}) {
            ASSERT_EQ(FT_Set_Pixel_Sizes(ft, 0, static_cast<FT_UInt>(size)), 0);
            const float scale = float(size) / float(face->units_per_em());
            // A is the baseline's row, counted from the top of the cell. With 1000 units per em,
            // ascender 800 and descender -200 at 12 px, A is ceil(9.6) = 10 and H is max(12, 10 +
            // ceil(2.4)) = 13.
            const int A = int(std::ceil(float(face->ascender()) * scale));
            const int H = std::max(size, A + int(std::ceil(-float(face->descender()) * scale)));
            for (uint32_t cp : oc.chars) {
                SCOPED_TRACE(testing::Message() << oc.path << " U+" << std::hex << cp << std::dec << " at " << size);
                const uint32_t gid = face->glyph_index(cp);
                ASSERT_EQ(gid, FT_Get_Char_Index(ft, cp));
                // Index 0 is the missing-glyph shape; both engines could agree on it without the
                // character being tested.
                ASSERT_NE(gid, 0u);
                ASSERT_EQ(FT_Load_Glyph(ft, gid, FT_LOAD_NO_HINTING | FT_LOAD_RENDER), 0);
                // The slot belongs to the face and is overwritten by the next FT_Load_Glyph, so it
                // is read within this iteration.
                const FT_GlyphSlot slot = ft->glyph;
                // Advances exact: the unhinted advance rounded to pixels.
                const double ft_adv = double(slot->linearHoriAdvance) / 65536.0;
                // linearHoriAdvance is 16.16 fixed point, so 98304 means 1.5 pixels; ours reaches
                // pixels through scale.
                const float ours = float(face->advance(gid)) * scale;
                ASSERT_EQ(std::lround(ours), std::lround(ft_adv));
                // At least one column, so a glyph whose advance rounds to 0 still gets a valid
                // cell.
                const uint32_t W = uint32_t(std::max<long>(1, std::lround(ours)));
                Outline o;
                ASSERT_TRUE(face->outline(gid, o));
                const std::vector<uint8_t> mine = rasterize(o, scale, float(A), W, uint32_t(H));
                // FreeType's bitmap placed into the same cell and cut to it.
                std::vector<int> theirs(size_t(W) * H, 0);
                const FT_Bitmap& bm = slot->bitmap;
                for (unsigned r = 0; r < bm.rows; r++)
                    for (unsigned c = 0; c < bm.width; c++) {
                        // bitmap_top counts upwards from the baseline, rows count downwards: with
                        // A = 10 and bitmap_top = 9 the first bitmap row lands in cell row 1.
                        const int x = slot->bitmap_left + int(c), y = A - slot->bitmap_top + int(r);
                        // Ink may reach outside the advance width, for instance with a negative
                        // bitmap_left.
                        if (x < 0 || y < 0 || x >= int(W) || y >= H) continue;
                        // Rows are pitch bytes apart, which can be more than width.
                        theirs[size_t(y) * W + size_t(x)] = bm.buffer[r * unsigned(bm.pitch) + c];
                    }
                int worst = 0;
                long total = 0, ink = 0;
                for (size_t i = 0; i < mine.size(); i++) {
                    const int d = std::abs(int(mine[i]) - theirs[i]);
                    worst = std::max(worst, d);
                    total += d;
                    ink += theirs[i];
                }
                // Both engines flatten curves their own way: a pixel may differ
                // by an eighth of full ink, the whole glyph by 4% of its ink.
                EXPECT_LE(worst, 32);
                // The extra 255, one full pixel, keeps the limit usable for glyphs with little
                // ink: 2000 of ink allows 80 + 255 = 335.
                EXPECT_LE(total, ink / 25 + 255);
            }
        }
        FT_Done_Face(ft);
    }
    FT_Done_FreeType(lib);
}

#else

// Same test name as in the FreeType build, so the comparison shows up as skipped, or failed under
// CI, instead of vanishing.
TEST(TrueTypeOracle, CoverageAndAdvancesMatchFreeType) {
    REQUIRE_ORACLE(false, "FreeType (libfreetype-dev)");
}

#endif

// The collection file holds several faces; each parses on its own.
TEST(TrueTypeOracle, CollectionsHoldSeveralFaces) {
    auto bytes = slurp(CJK);
    REQUIRE_ORACLE(bytes, CJK);
    const uint32_t n = Face::face_count(*bytes);
    ASSERT_GE(n, 2u);
    for (uint32_t i = 0; i < n; i++) {
        auto face = Face::parse(bytes, i);
        ASSERT_TRUE(face) << i;
        EXPECT_NE(face->glyph_index(0x4E2D), 0u) << i;
    }
    // Valid indices run from 0 to n - 1; n itself must give null.
    EXPECT_FALSE(Face::parse(bytes, n));
    auto latin = slurp(LATIN);
    REQUIRE_ORACLE(latin, LATIN);
    // A plain font file counts as a collection of one, so index 1 is already out of range.
    EXPECT_EQ(Face::face_count(*latin), 1u);
    EXPECT_FALSE(Face::parse(latin, 1));
}
