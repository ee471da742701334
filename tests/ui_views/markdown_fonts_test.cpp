// Markdown code in the system's real fonts: code blocks and code spans are
// laid out and painted in the monospace family (every character one cell),
// body text in the proportional UI font. The built-in bitmaps of the other
// tests are left as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "fixture.h"
#include "font/font.h"
#include "font/font_ct/font_ct.h"
#include "ui/markdown/markdown.h"
#include "ui/render/collections.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
using viewstest::make;
namespace render = tavun::ui::render;

const theme::Theme T = theme::light();

bool required() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::strcmp(ci, "0") != 0;
}

// The system's fonts for one test, the empty source again after it.
class RealFonts : public testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("TAVUN_FONTS")) saved_ = v;
        unsetenv("TAVUN_FONTS");
        font::use_fonts(std::nullopt);
    }
    void TearDown() override {
        if (saved_) setenv("TAVUN_FONTS", saved_->c_str(), 1);
        font::use_fonts("none");
    }
    // False (and a skip, a failure under CI) without an outline UI font and
    // a monospace face.
    bool have_fonts() {
        if (font::font_ct::font_count() >= 1 && font::font_ct::mono_face_count() >= 1) return true;
        if (required()) ADD_FAILURE() << "the system's UI and monospace fonts are missing under CI";
        return false;
    }
    std::optional<std::string> saved_;
};

// Every advance of the characters of `s` in one family at one pixel size.
std::vector<int32_t> advances(std::string_view s, int32_t px, bool bold, bool mono) {
    std::vector<int32_t> out;
    for (char c : s) out.push_back(font::get_glyph_styled(static_cast<unsigned char>(c), px, bold, mono)->advance);
    return out;
}

bool all_equal(const std::vector<int32_t>& v) {
    for (int32_t a : v)
        if (a != v.front()) return false;
    return true;
}

const std::string CODE_LINE = "if (x) { return a_b[i]; } // W.";

TEST_F(RealFonts, CodeGlyphsShareOneAdvanceAndBodyGlyphsDoNot) {
    if (!have_fonts()) GTEST_SKIP() << "no outline or monospace font installed";
    for (int32_t px : {13, 26}) {
        EXPECT_TRUE(all_equal(advances(CODE_LINE, px, false, true))) << px;
        EXPECT_TRUE(all_equal(advances(CODE_LINE, px, true, true))) << "bold code at " << px;
        EXPECT_FALSE(all_equal(advances(CODE_LINE, px, false, false))) << px;
    }
    // Same cell height as the UI font, so code lines keep the text's metrics.
    EXPECT_EQ(font::get_glyph_styled('M', 14, false, true)->height, font::get_glyph('M', 14)->height);
    // A character the monospace face lacks still comes from the UI fonts
    // (an outline CJK glyph, not the 16 x 16 bitmap).
    EXPECT_EQ(font::get_glyph_styled(0x4E2D, 24, false, true)->height, font::get_glyph(0x4E2D, 24)->height);
}

TEST_F(RealFonts, MarkdownCodeIsLaidOutAndPaintedInCells) {
    if (!have_fonts()) GTEST_SKIP() << "no outline or monospace font installed";
    const auto measure = font::measure_scaled(2.0f);
    // Layout: code block lines and code spans of equal length are equally
    // wide; the same words in body text are not.
    const auto blocks = markdown::parse("iiiiiiii `iiiiiiii` MMMMMMMM `MMMMMMMM`\n\n```\niiiiiiii\nMMMMMMMM\n```\n");
    const markdown::Layout lay = markdown::layout(blocks, 0, 0, 2000, 14, {}, measure);
    std::vector<int32_t> body, span, block;
    for (const markdown::Run& r : lay.runs) {
        const size_t from = r.text.find_first_not_of(' ');
        const std::string word = r.text.substr(from, r.text.find(' ', from) - from);
        const int32_t w = static_cast<int32_t>(measure(word, r.font_size, false, r.code != 0));
        (r.code && r.x == 10 ? block : r.code ? span : body).push_back(w);
    }
    ASSERT_EQ(body.size(), 2u);
    ASSERT_EQ(span.size(), 2u);
    ASSERT_EQ(block.size(), 2u);
    EXPECT_GT(body[1], body[0] * 2);
    EXPECT_EQ(span[0], span[1]);
    EXPECT_EQ(block[0], block[1]);

    // Painting at scale 2: the rightmost ink of each code line ends within
    // one cell of the other; in body text the i's end far before the M's.
    WidgetId md = make(WidgetKind::MarkdownView, [](WidgetNode& n) {
        n.rect = {0, 0, 300, 160};
        std::get<kinds::MarkdownView>(n.kind).source = "iiiiiiii\n\nMMMMMMMM\n\n```\niiiiiiii\nMMMMMMMM\n```\n";
    });
    auto fb = canvas::Framebuffer::create(600, 320).take();
    fb.clear(T.background);
    with_context([&](UiContext& c) {
        render::Painter p(fb, 2.0f);
        render::paint_collection_widget(c, p, *c.find(md), T);
    });
    markdown::Layout painted;
    with_context([&](UiContext& c) {
        painted = markdown::layout(*markdown::parse_cached(std::get<kinds::MarkdownView>(c.find(md)->kind).source), 0,
                                   4, 300, 14, {}, measure);
    });
    ASSERT_EQ(painted.runs.size(), 4u);
    // The rightmost dark pixel within a run's line band (device pixels).
    auto right_ink = [&](const markdown::Run& r) {
        int right = -1;
        for (int y = 2 * r.y + 2; y < 2 * (r.y + r.line_height) - 2; y++)
            for (int x = 0; x < 560; x++) {
                const uint32_t px = viewstest::at(fb, x, y);
                if (((px >> 8) & 0xFF) < 0x80) right = std::max(right, x);
            }
        return right;
    };
    const int body_i = right_ink(painted.runs[0]), body_m = right_ink(painted.runs[1]);
    const int code_i = right_ink(painted.runs[2]), code_m = right_ink(painted.runs[3]);
    const int cell = font::get_glyph_styled('M', 26, false, true)->advance;
    ASSERT_GT(body_i, 0);
    ASSERT_GT(code_i, 0);
    EXPECT_GT(body_m - body_i, 3 * cell);
    EXPECT_LT(code_m - code_i, cell);
    EXPECT_GE(code_m - code_i, 0);
}

}  // namespace
