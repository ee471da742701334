// Text fields and text areas: placeholder, caret and its blinking, the
// selection, password bullets and marked text, visual lines, soft-wrap
// carets and the scrollbar; golden frames in the built-in glyphs.
#include <gtest/gtest.h>

#include <functional>

#include "font/font.h"
#include "golden.h"
#include "ui/render/text_inputs.h"
#include "ui/text/text.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
namespace render = tavun::ui::render;

const theme::Theme T = theme::light();

canvas::Framebuffer frame(int32_t w, int32_t h) {
    auto fb = canvas::Framebuffer::create(w, h);
    EXPECT_TRUE(fb.ok());
    return fb.take();
}

WidgetNode field_at(int32_t x, int32_t y, int32_t w, int32_t h) {
    WidgetNode n;
    n.kind = kinds::TextField{};
    n.rect = {x, y, w, h};
    return n;
}

text::TextEdit edit(std::string s, uint32_t caret, uint32_t anchor) {
    text::TextEdit e;
    e.text = std::move(s);
    e.caret = caret;
    e.anchor = anchor;
    return e;
}

struct FieldCase {
    text::TextEdit e;
    bool password = false, focused = true;
    uint64_t clock = 0;
    bool headless = true;
};

std::vector<uint32_t> field_pixels(const FieldCase& c, float scale = 1.0f) {
    canvas::Framebuffer fb = frame(static_cast<int32_t>(160 * scale), static_cast<int32_t>(32 * scale));
    render::Painter p(fb, scale);
    WidgetNode n = field_at(0, 0, 160, 32);
    render::paint_text_field(c.clock, c.headless, p, n, c.e, "Name", c.password, 8, 152, T, c.focused);
    return fb.pixels;
}

TEST(TextField, CaretBlinksOnScreenOnly) {
    font::use_fonts("none");
    FieldCase on{edit("abc", 3, 3), false, true, 0, false};
    FieldCase off = on;
    off.clock = 530;
    FieldCase again = on;
    again.clock = 1060;
    EXPECT_NE(field_pixels(on), field_pixels(off));
    EXPECT_EQ(field_pixels(on), field_pixels(again));
    FieldCase headless_off = off;
    headless_off.headless = true;
    EXPECT_EQ(field_pixels(headless_off), field_pixels(on));
    // Read-only and unfocused fields have no caret at all.
    FieldCase ro = on;
    ro.e.read_only = true;
    EXPECT_EQ(field_pixels(ro), field_pixels(off));
    FieldCase blurred = on;
    blurred.focused = false;
    EXPECT_EQ(field_pixels(blurred), field_pixels(off));
    // An empty focused field's caret does not blink.
    FieldCase empty{edit("", 0, 0), false, true, 530, false};
    FieldCase empty_on = empty;
    empty_on.clock = 0;
    EXPECT_EQ(field_pixels(empty), field_pixels(empty_on));
    FieldCase empty_ro = empty;
    empty_ro.e.read_only = true;
    FieldCase empty_blurred = empty;
    empty_blurred.focused = false;
    EXPECT_NE(field_pixels(empty), field_pixels(empty_blurred));
    EXPECT_EQ(field_pixels(empty_ro), field_pixels(empty_blurred));
}

TEST(TextField, PasswordShowsBulletsAndNeverTheText) {
    font::use_fonts("none");
    FieldCase secret{edit("abc", 3, 1), true};
    FieldCase bullets{edit("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", 3, 1), false};
    EXPECT_EQ(field_pixels(secret), field_pixels(bullets));
    FieldCase other{edit("xyz", 3, 1), true};
    EXPECT_EQ(field_pixels(secret), field_pixels(other));
    EXPECT_EQ(render::shown_text(edit("p\xC3\xA4ss", 0, 0), true), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(render::shown_text(edit("", 0, 0), true), "");
    // Selections show only while focused.
    FieldCase unfocused = secret;
    unfocused.focused = false;
    FieldCase no_sel{edit("abc", 3, 3), true, false};
    EXPECT_EQ(field_pixels(unfocused), field_pixels(no_sel));
}

TEST(TextField, GoldenStates) {
    font::use_fonts("none");
    const struct {
        const char* what;
        std::function<void(text::TextEdit&, bool&, bool&)> set;
    } rows[] = {
        {"empty, unfocused", [](text::TextEdit&, bool&, bool& f) { f = false; }},
        {"empty, focused", [](text::TextEdit&, bool&, bool&) {}},
        {"text with caret", [](text::TextEdit& e, bool&, bool&) { e = edit("Hello there", 5, 5); }},
        {"selection", [](text::TextEdit& e, bool&, bool&) { e = edit("Hello there", 2, 8); }},
        {"password, last two selected", [](text::TextEdit& e, bool& pw, bool&) {
             e = edit("abc", 3, 1);
             pw = true;
         }},
        {"marked text", [](text::TextEdit& e, bool&, bool&) {
             e = edit("ni", 2, 2);
             e.marked = "hao";
         }},
        {"scrolled", [](text::TextEdit& e, bool&, bool&) {
             e = edit("a long line that does not fit in the field", 42, 42);
             e.scroll = 200;
         }},
    };
    canvas::Framebuffer fb = frame(180, 36 * static_cast<int32_t>(std::size(rows)));
    fb.clear(T.surface);
    render::Painter p(fb, 1.0f);
    int32_t y = 0;
    for (const auto& row : rows) {
        text::TextEdit e;
        bool password = false, focused = true;
        row.set(e, password, focused);
        WidgetNode n = field_at(10, y + 2, 160, 32);
        p.rrect_stroke(10, y + 2, 160, 32, 6, 1, T.border);
        render::paint_text_field(0, true, p, n, e, "Placeholder", password, 18, 162, T, focused);
        y += 36;
    }
    viewstest::expect_golden(fb, "text_fields");
}

WidgetNode area_at(int32_t x, int32_t y, int32_t w, int32_t h) {
    WidgetNode n;
    n.kind = kinds::TextArea{};
    n.rect = {x, y, w, h};
    return n;
}

TEST(TextArea, SoftWrapCaretAndLineFeedCaret) {
    font::use_fonts("none");
    // "aaaa bbbb" wraps softly after "aaaa " at this width; the caret at the
    // end of the first line (index 5) is drawn at the start of the second.
    auto pixels = [](const text::TextEdit& e, int32_t w) {
        canvas::Framebuffer fb = frame(w, 80);
        render::Painter p(fb, 1.0f);
        render::paint_text_area(0, true, p, area_at(0, 0, w, 80), e, "", T, true);
        return fb;
    };
    const int32_t w = 16 + static_cast<int32_t>(text::prefix_width("aaaa b", 6, 14));
    auto lines = text::visual_lines("aaaa bbbb", 14, w - 16);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[1].first, lines[0].second);
    const uint32_t brk = lines[0].second;
    canvas::Framebuffer at_break = pixels(edit("aaaa bbbb", brk, brk), w);
    // The caret column: the first 2 pixels right of the inset on line 2.
    const int32_t lh = 20;
    auto primary_at = [&](const canvas::Framebuffer& fb, int32_t x, int32_t y) {
        return fb.pixels[size_t(y) * size_t(fb.width) + size_t(x)] == (T.primary | 0xFF000000u);
    };
    EXPECT_TRUE(primary_at(at_break, 8, 8 + lh + 5));
    EXPECT_FALSE(primary_at(at_break, 8, 8 + 5));
    // With a line feed the caret at the end of the first line stays there.
    const std::string hard = "aaaa\nbbbb";
    canvas::Framebuffer at_end = pixels(edit(hard, 4, 4), 200);
    const int32_t cx = 8 + static_cast<int32_t>(text::prefix_width("aaaa", 4, 14));
    EXPECT_TRUE(primary_at(at_end, cx, 8 + 5));
    EXPECT_FALSE(primary_at(at_end, 8, 8 + lh + 5));
}

TEST(TextArea, GoldenLinesSelectionAndScrollbar) {
    font::use_fonts("none");
    canvas::Framebuffer fb = frame(360, 110);
    fb.clear(T.surface);
    render::Painter p(fb, 1.0f);
    // Selection over an empty line: it still shows 4 pixels there.
    text::TextEdit a = edit("first line\n\nthird line", 3, 16);
    render::paint_text_area(0, true, p, area_at(4, 4, 170, 100), a, "", T, true);
    // More lines than fit: a scrollbar, scrolled by 10; marked text at the caret.
    text::TextEdit b = edit("one\ntwo\nthree\nfour\nfive\nsix\nseven", 7, 7);
    b.scroll = 10;
    b.marked = "mk";
    render::paint_text_area(0, true, p, area_at(184, 4, 170, 100), b, "", T, true);
    viewstest::expect_golden(fb, "text_areas");
    // A text area 8 high has no room for a scrollbar.
    canvas::Framebuffer small = frame(100, 8);
    canvas::Framebuffer blank = frame(100, 8);
    render::Painter ps(small, 1.0f);
    render::paint_text_area(0, true, ps, area_at(0, 0, 100, 8), b, "", T, false);
    EXPECT_EQ(small.pixels, blank.pixels);
}

}  // namespace
