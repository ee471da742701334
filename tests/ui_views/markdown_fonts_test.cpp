// Markdown code in the system's real fonts: code blocks and code spans are
// laid out and painted in the same faces as the body text (a proportional
// face keeps "iiiiiiii" far narrower than "MMMMMMMM" in code too), even
// where a monospace family is installed; a code span is only 4 pixels
// wider per word. The built-in bitmaps of the other tests are left as they
// are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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
        if (font::font_ct::font_count() >= 1) return;
        if (required()) FAIL() << "the system's UI fonts are missing under CI";
        GTEST_SKIP() << "no outline font installed";
    }
    void TearDown() override {
        if (saved_) setenv("TAVUN_FONTS", saved_->c_str(), 1);
        font::use_fonts("none");
    }
    std::optional<std::string> saved_;
};

TEST_F(RealFonts, CodeIsMeasuredLikeBodyTextWithFourPixelsPerCodeWord) {
    const auto measure = font::measure_scaled(2.0f);
    const auto blocks = markdown::parse("iiiiiiii `iiiiiiii` MMMMMMMM `MMMMMMMM`\n\n```\niiiiiiii\nMMMMMMMM\n```\n");
    const markdown::Layout lay = markdown::layout(blocks, 0, 0, 2000, 14, {}, measure);
    // One run per span and code line; body words keep their blanks.
    struct Want {
        std::string text;
        int32_t size;
        bool code;
    };
    const std::vector<Want> want = {{"iiiiiiii ", 14, false}, {"iiiiiiii", 14, true},  {" MMMMMMMM ", 14, false},
                                    {"MMMMMMMM", 14, true},   {"iiiiiiii", 13, true}, {"MMMMMMMM", 13, true}};
    ASSERT_EQ(lay.runs.size(), want.size());
    const bool block[] = {false, false, false, false, true, true};
    for (size_t i = 0; i < want.size(); i++) {
        const markdown::Run& r = lay.runs[i];
        EXPECT_EQ(r.text, want[i].text) << i;
        EXPECT_EQ(r.font_size, want[i].size) << i;
        EXPECT_EQ(r.code != 0, want[i].code) << i;
        // A code span of one word is measured regular, plus 4; a code line
        // regular (body runs sum the widths of their words and blanks).
        if (want[i].code) {
            EXPECT_EQ(r.width, static_cast<int32_t>(measure(r.text, r.font_size, false)) + (block[i] ? 0 : 4)) << i;
        }
    }
    // Proportional in code as in body text.
    EXPECT_GT(lay.runs[3].width, 2 * lay.runs[1].width);
    EXPECT_GT(lay.runs[5].width, 2 * lay.runs[4].width);
}

TEST_F(RealFonts, CodeBlockLinesArePaintedInTheBodyFaces) {
    // Painting at scale 2: each line's rightmost ink lies about one glyph
    // short of its pen's end, so the "MMMMMMMM" line's ink ends as far
    // beyond the "iiiiiiii" line's as the regular advances say, give or
    // take the glyphs' own right bearings.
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
                                   4, 300, 14, {}, font::measure_scaled(2.0f));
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
    auto spread = [](int32_t px) {
        return 8 * (font::get_glyph('M', px)->advance - font::get_glyph('i', px)->advance);
    };
    const int body = right_ink(painted.runs[1]) - right_ink(painted.runs[0]);
    const int code = right_ink(painted.runs[3]) - right_ink(painted.runs[2]);
    ASSERT_GT(right_ink(painted.runs[0]), 0);
    ASSERT_GT(right_ink(painted.runs[2]), 0);
    const int32_t glyph = font::get_glyph('M', 28)->advance;
    EXPECT_NEAR(body, spread(28), glyph);
    EXPECT_NEAR(code, spread(26), glyph);
    EXPECT_GT(code, 3 * glyph);
}

}  // namespace
