// Render geometry: table columns and their cache, dialog buttons and
// menu-bar slots at scales, scrollbar thumbs, rich-text word layout and the
// visibility tests inside scroll views.
#include <gtest/gtest.h>

#include "canvas/framebuffer.h"
#include "font/font.h"
#include "ui/refresh/refresh.h"
#include "ui/render/geometry.h"

using namespace tavun;
using namespace tavun::ui;
using namespace tavun::ui::render;

namespace {
struct Geometry : ::testing::Test {
    void SetUp() override { font::use_fonts("none"); }
    int32_t w14(std::string_view s) { return font::measure_text_weighted(s, 14, false).first; }
};

std::vector<std::vector<std::string>> numbered_rows(size_t n) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < n; ++i) rows.push_back({std::to_string(i % 10), "name", "value"});
    return rows;
}
}  // namespace

TEST_F(Geometry, TableColumns) {
    auto rows = numbered_rows(20);
    EXPECT_EQ(table_columns({"#", "Name", "Value"}, rows, 600), (std::vector<int32_t>{60, 270, 270}));
    EXPECT_EQ(table_columns({"No.", "Name", "Value"}, rows, 600), (std::vector<int32_t>{200, 200, 200}));
    EXPECT_EQ(table_columns({}, rows, 600), (std::vector<int32_t>{60, 270, 270}));
    // A wide first cell in the 10th row forbids the narrow column; in the
    // 501st row it is not looked at.
    auto wide = numbered_rows(600);
    wide[9][0] = "a very wide first cell";
    EXPECT_EQ(table_columns({}, wide, 600), (std::vector<int32_t>{200, 200, 200}));
    wide[9][0] = "1";
    wide[500][0] = "a very wide first cell";
    EXPECT_EQ(table_columns({}, wide, 600), (std::vector<int32_t>{60, 270, 270}));
    // No headers and no rows: one column of the whole width; rows without
    // cells are skipped.
    EXPECT_EQ(table_columns({}, {}, 333), (std::vector<int32_t>{333}));
    EXPECT_EQ(table_columns({"#", "b"}, {{}, {"1", "x"}}, 600), (std::vector<int32_t>{60, 540}));
    EXPECT_EQ(table_columns({"#", "b"}, {{"1"}}, 70), (std::vector<int32_t>{35, 35}));
    // The longest row sets the column count.
    EXPECT_EQ(table_columns({"Name"}, {{"x", "y", "z", "w"}}, 400).size(), 4u);
}

TEST_F(Geometry, TableColumnCacheFollowsTheDataRevision) {
    auto rows = numbered_rows(3);
    auto a = table_columns_cached(9001, {"#", "b", "c"}, rows, 600);
    EXPECT_EQ(a, (std::vector<int32_t>{60, 270, 270}));
    // Same revision: the cached answer even though the headers changed.
    EXPECT_EQ(table_columns_cached(9001, {"Long", "b", "c"}, rows, 600), a);
    refresh::invalidate_layout();  // raises the data revision
    EXPECT_EQ(table_columns_cached(9001, {"Long", "b", "c"}, rows, 600), (std::vector<int32_t>{200, 200, 200}));
    // Bounded: a store into a cache of 128 entries empties it first.
    for (int32_t w = 0; w < 200; ++w) table_columns_cached(9002, {}, {}, w);
    EXPECT_LE(table_cache_size(), 128u);
    EXPECT_GE(table_cache_size(), 1u);
}

TEST_F(Geometry, DialogButtonsAndMenuSlots) {
    canvas::Framebuffer fb;
    Painter p1(fb, 1.0f);
    auto b = dialog_buttons(p1, {"OK", "No"}, 100, 400);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].x, 308);
    EXPECT_EQ(b[0].width, 80);
    EXPECT_EQ(b[1].x, 396);
    EXPECT_EQ(b[1].label, "No");
    auto logical = dialog_buttons_logical({"OK", "No"}, 100, 400);
    EXPECT_EQ(logical[0].x, 308);
    const std::string longer = "Save all changes now";
    auto wide = dialog_buttons_logical({longer}, 0, 500);
    EXPECT_EQ(wide[0].width, w14(longer) + 32);
    EXPECT_EQ(wide[0].x, 500 - wide[0].width - 24);
    EXPECT_TRUE(dialog_buttons_logical({}, 0, 100).empty());
    // The scaled form measures at the device size and converts back.
    Painter p2(fb, 2.0f);
    const int32_t dev = font::measure_text_weighted(longer, 28, false).first;
    EXPECT_EQ(dialog_buttons(p2, {longer}, 0, 500)[0].width, std::max(round_sat(dev / 2.0f) + 32, 80));

    std::vector<Menu> menus{{"File", {}}, {"Edit", {}}};
    auto slots = menubar_slots_logical(menus, 10);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].x, 14);
    EXPECT_EQ(slots[0].width, w14("File") + 20);
    EXPECT_EQ(slots[1].x, 14 + slots[0].width);
    auto scaled = menubar_slots(p2, menus, 10);
    EXPECT_EQ(scaled[1].width, round_sat(font::measure_text_weighted("Edit", 28, false).first / 2.0f) + 20);
}

TEST_F(Geometry, ScrollThumbs) {
    using T = std::optional<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(scroll_thumb(100, 1000, 450), (T{{38, 24}}));
    EXPECT_EQ(scroll_thumb(100, 100, 0), T{});
    EXPECT_EQ(scroll_thumb(0, 100, 0), T{});
    EXPECT_EQ(scroll_thumb(100, 200, 100), (T{{50, 50}}));
    EXPECT_EQ(scroll_thumb(10, 20, 0), (T{{0, 10}}));  // 24 is lowered to the viewport

    // The vertical bar: 6 wide, 2 in from the right, at alpha 140.
    canvas::Framebuffer fb = canvas::Framebuffer::create(50, 200).value();
    Painter p(fb, 1.0f);
    paint_vscrollbar(p, 40, 0, 100, 1000, 0, 0xFF000000u);
    const uint32_t mid = fb.pixels[size_t(12) * 50 + 35];
    EXPECT_EQ(mid, canvas::Framebuffer::blend(0xFFFFFFFFu, 0, 140));
    EXPECT_EQ(fb.pixels[size_t(12) * 50 + 31], 0xFFFFFFFFu);
    EXPECT_EQ(fb.pixels[size_t(12) * 50 + 38], 0xFFFFFFFFu);
    EXPECT_EQ(fb.pixels[size_t(30) * 50 + 35], 0xFFFFFFFFu) << "thumb 24 long, inset 2";
    canvas::Framebuffer none = canvas::Framebuffer::create(50, 200).value();
    Painter pn(none, 1.0f);
    paint_vscrollbar(pn, 40, 0, 100, 100, 0, 0xFF000000u);
    EXPECT_EQ(none.pixels, std::vector<uint32_t>(50 * 200, 0xFFFFFFFFu));
}

TEST_F(Geometry, RichTextWrapsWordsWithTheirBlanks) {
    const int32_t ag = font::measure_text_weighted("Ag", 14, false).second;
    std::vector<RichSpan> spans(1);
    spans[0].text = "aa bb cc";
    const int32_t aa = w14("aa"), bb = w14(" bb");
    // Wide enough for two words: the third wraps without its blank.
    auto runs = richtext_layout(spans, 10, 5, aa + bb);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].text, "aa");
    EXPECT_EQ(runs[1].text, " bb");
    EXPECT_EQ(runs[1].x, 10 + aa);
    EXPECT_EQ(runs[2].text, "cc");
    EXPECT_EQ(runs[2].x, 10);
    EXPECT_EQ(runs[2].y, 5 + 20 + (20 - ag) / 2);
    EXPECT_EQ(runs[2].line_height, 20);
    // A word at the start of a line stays even when wider than the width.
    auto narrow = richtext_layout(spans, 0, 0, 1);
    ASSERT_EQ(narrow.size(), 3u);
    EXPECT_EQ(narrow[0].x, 0);
    EXPECT_EQ(narrow[1].y, narrow[0].y + 20);
    // Line feeds always start a line, also after an empty one; a size of 20
    // makes every line 29 high.
    std::vector<RichSpan> two(2);
    two[0].text = "x\n\ny";
    two[1].text = " big";
    two[1].size = 20;
    two[1].bold = true;
    two[1].color = 0xFF112233u;
    auto r2 = richtext_layout(two, 0, 0, 1000);
    ASSERT_EQ(r2.size(), 3u);
    EXPECT_EQ(r2[0].line_height, 29);
    EXPECT_EQ(r2[1].text, "y");
    EXPECT_EQ(r2[1].y, 58 + (29 - ag) / 2);
    EXPECT_EQ(r2[2].text, " big");
    EXPECT_EQ(r2[2].span, 1u);
    EXPECT_EQ(r2[2].x, w14("y"));
    EXPECT_TRUE(r2[2].bold);
    EXPECT_EQ(r2[2].color, 0xFF112233u);
    EXPECT_EQ(r2[2].span_text, " big");
    EXPECT_TRUE(richtext_layout({}, 0, 0, 100).empty());
}

TEST_F(Geometry, TextHeightOfEmptyTextIsThatOfAg) {
    EXPECT_EQ(text_h("", 14), font::measure_text_weighted("Ag", 14, false).second);
    EXPECT_EQ(text_h("x", 20), font::measure_text_weighted("x", 20, false).second);
}

TEST(GeometryTree, VisibilityInsideScrollViews) {
    UiContext ctx;
    auto add = [&](WidgetKind k, OptId parent, Rect r) {
        WidgetId id = ctx.alloc_handle();
        WidgetNode n;
        n.id = id;
        n.kind = make_kind(k);
        n.parent = parent;
        n.rect = r;
        ctx.widgets.emplace(id, std::move(n));
        return id;
    };
    WidgetId win = add(WidgetKind::Window, std::nullopt, {0, 0, 400, 300});
    WidgetId page = add(WidgetKind::ScrollView, win, {0, 0, 400, 300});
    WidgetId col = add(WidgetKind::Column, page, {0, -200, 400, 1000});
    WidgetId hs = add(WidgetKind::ScrollView, col, {0, 250, 400, 100});
    WidgetId item = add(WidgetKind::Text, hs, {10, 260, 50, 20});
    EXPECT_TRUE(point_visible(ctx, item, 20, 270));
    EXPECT_FALSE(point_visible(ctx, item, 20, 320)) << "inside the widget but below the page's viewport";
    EXPECT_FALSE(point_visible(ctx, 999999, 0, 0));
    // The pinned bar of the horizontal scroll view sits at the bottom of its
    // visible part: 300, the page's bottom, not 350.
    ctx.find(hs)->pinned_horizontal_scrollbar = true;
    EXPECT_EQ(scroll_range(ctx, hs), std::make_pair(true, 300));
    ctx.find(hs)->pinned_horizontal_scrollbar = false;
    EXPECT_EQ(scroll_range(ctx, hs), std::make_pair(true, 350));
    ctx.find(hs)->style.padding = {0, 0, 95, 0};
    EXPECT_EQ(scroll_range(ctx, hs), std::make_pair(false, 255));
    EXPECT_EQ(scroll_range(ctx, 999999), std::make_pair(false, 0));
}
