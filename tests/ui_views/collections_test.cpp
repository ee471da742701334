// Tables, list views, tree views and markdown views: culling and row
// geometry, stripes, selection and hover, sort chevrons, borders, the
// empty-state message, tree indentation, list selection bands, markdown
// decorations and runs; golden frames in the built-in glyphs.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "font/font.h"
#include "golden.h"
#include "ui/mod/frame.h"
#include "ui/render/collections.h"
#include "ui/render/geometry.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
using viewstest::at;
using viewstest::make;
using viewstest::under;
namespace render = tavun::ui::render;

const theme::Theme T = theme::light();

canvas::Framebuffer paint_all(int32_t w, int32_t h, std::initializer_list<WidgetId> ids, float scale = 1.0f) {
    auto fb = canvas::Framebuffer::create(static_cast<int32_t>(w * scale), static_cast<int32_t>(h * scale)).take();
    fb.clear(T.background);
    with_context([&](UiContext& c) {
        render::Painter p(fb, scale);
        for (WidgetId id : ids) render::paint_collection_widget(c, p, *c.find(id), T);
    });
    return fb;
}

std::vector<std::vector<std::string>> rows(int n) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < n; i++) out.push_back({"r" + std::to_string(i), std::to_string(i * 7), "x"});
    return out;
}

WidgetId table(Rect r, const std::function<void(kinds::Table&)>& set) {
    return make(WidgetKind::Table, [&](WidgetNode& n) {
        n.rect = r;
        auto& k = std::get<kinds::Table>(n.kind);
        k.headers = {"Name", "Count", "Note"};
        k.rows = rows(6);
        set(k);
    });
}

TEST(Collections, TableRowsStripesSelectionAndScroll) {
    font::use_fonts("none");
    // Row backgrounds probed at the right edge of each row band, clear of text.
    WidgetId striped = table({0, 0, 300, 270}, [](kinds::Table& k) {
        k.striped = true;
        k.selected_row = 3;
        k.hovered_row = 4;
    });
    canvas::Framebuffer fb = paint_all(300, 270, {striped});
    auto row_fill = [&](const canvas::Framebuffer& f, int i, int scroll = 0) {
        return at(f, 295, 38 + 38 * i - scroll + 19);
    };
    EXPECT_EQ(row_fill(fb, 0), T.surface);
    EXPECT_EQ(row_fill(fb, 1), T.table_stripe);
    EXPECT_EQ(row_fill(fb, 2), T.surface);
    EXPECT_EQ(row_fill(fb, 3), T.accent_soft);  // selected beats striped
    EXPECT_EQ(row_fill(fb, 4), T.surface);      // hover highlight off
    EXPECT_EQ(row_fill(fb, 5), T.table_stripe);
    EXPECT_EQ(at(fb, 295, 10), T.table_header);
    with_context([&](UiContext& c) { std::get<kinds::Table>(c.find(striped)->kind).hover_highlight = true; });
    EXPECT_EQ(row_fill(paint_all(300, 270, {striped}), 4), T.surface_alt);

    // Scrolled by 50: row 1 starts at y + 26 under the header; row 0 is not drawn.
    WidgetId scrolled = table({0, 0, 300, 150}, [](kinds::Table& k) {
        k.scroll_y = 50;
        k.rows[0][0] = "zzzz";
    });
    canvas::Framebuffer s = paint_all(300, 150, {scrolled});
    EXPECT_EQ(at(s, 295, 38 + 5), T.surface);      // row 1's band below the header
    EXPECT_EQ(at(s, 295, 26 + 37), T.table_line);  // row 1's bottom line at y + 26 + 37
    viewstest::expect_golden(fb, "table_striped");
    viewstest::expect_golden(s, "table_scrolled");
}

TEST(Collections, TableHeaderChevronBordersAndEmptyMessage) {
    font::use_fonts("none");
    WidgetId sorted = table({0, 0, 320, 200}, [](kinds::Table& k) {
        k.rows = rows(2);
        k.sort_column = 1;
        k.sort_direction = 1;
    });
    WidgetId down = table({0, 0, 320, 200}, [](kinds::Table& k) {
        k.rows = rows(2);
        k.sort_column = 1;
        k.sort_direction = 2;
        k.bordered = false;
    });
    WidgetId unsorted = table({0, 0, 320, 200}, [](kinds::Table& k) {
        k.rows = rows(2);
        k.sort_column = 1;
        k.sort_direction = 0;
        k.bordered = false;
    });
    WidgetId empty = table({0, 0, 320, 200}, [](kinds::Table& k) {
        k.rows.clear();
        k.empty_message = "Nothing here";
    });
    canvas::Framebuffer a = paint_all(320, 200, {sorted});
    canvas::Framebuffer b = paint_all(320, 200, {down});
    canvas::Framebuffer c = paint_all(320, 200, {unsorted});
    // Vertical lines between columns (not before the first) reach down to
    // the last row: 38 x 3 = 114.
    const auto widths = render::table_columns({"Name", "Count", "Note"}, rows(2), 320);
    ASSERT_EQ(widths.size(), 3u);
    EXPECT_EQ(at(a, widths[0], 100), T.table_line);
    EXPECT_NE(at(a, widths[0], 120), T.table_line);
    EXPECT_NE(at(b, widths[0], 100), T.table_line);
    EXPECT_NE(b.pixels, c.pixels);  // a chevron only when sorted
    viewstest::expect_golden(a, "table_sorted_up");
    viewstest::expect_golden(b, "table_sorted_down");
    viewstest::expect_golden(paint_all(320, 200, {empty}), "table_empty");
}

TEST(Collections, ListSelectionBand) {
    WidgetId list = make(WidgetKind::ListView, [](WidgetNode& n) {
        n.rect = {0, 10, 200, 150};
        auto& k = std::get<kinds::ListView>(n.kind);
        k.item_count = 10;
        k.item_height = 40;
        k.selected = 3;
        k.scroll_offset = 100;
    });
    canvas::Framebuffer fb = paint_all(200, 170, {list});
    // Item 3 at 3 x 40 - 100 = 20 below the top (y 10): rows 30 to 69.
    EXPECT_EQ(at(fb, 100, 29), T.background);
    EXPECT_EQ(at(fb, 100, 30), T.accent_soft);
    EXPECT_EQ(at(fb, 100, 69), T.accent_soft);
    EXPECT_EQ(at(fb, 100, 70), T.background);
}

TreeNode tn(std::string label, std::vector<TreeNode> kids = {}, bool expanded = true,
            std::optional<std::string> icon = std::nullopt) {
    TreeNode n;
    n.label = std::move(label);
    n.children = std::move(kids);
    n.expanded = expanded;
    n.icon = std::move(icon);
    return n;
}

TEST(Collections, TreeRows) {
    font::use_fonts("none");
    WidgetId tree = make(WidgetKind::TreeView, [](WidgetNode& n) {
        n.rect = {0, 0, 220, 200};
        auto& k = std::get<kinds::TreeView>(n.kind);
        k.roots = {tn("src", {tn("ui", {tn("a.cpp"), tn("b.cpp")}), tn("gc", {tn("x")}, false)}, true, "folder"),
                   tn("README")};
        k.selected = std::vector<size_t>{0, 0, 1};
    });
    canvas::Framebuffer fb = paint_all(220, 200, {tree});
    // Rows: src, ui, a.cpp, b.cpp (selected), gc, README.
    EXPECT_EQ(at(fb, 215, 3 * 28 + 14), T.accent_soft);
    EXPECT_EQ(at(fb, 215, 2 * 28 + 14), T.background);
    viewstest::expect_golden(fb, "tree");
    // Depth 2 with children: chevron from x + 42; without an icon the label at x + 60.
    std::vector<size_t> path{0, 0};
    int64_t row = 0;
    auto lone = canvas::Framebuffer::create(120, 28).take();
    render::Painter p(lone, 1.0f);
    const std::vector<TreeNode> level{tn("L", {tn("c")}, false)};
    render::paint_tree_rows(p, level, path, std::nullopt, 0, 0, 120, row, 0xFF000000u, 0xFF0000FFu, 0);
    EXPECT_EQ(row, 1);
    int first_blue = -1, first_black = -1;
    for (int x = 0; x < 120 && (first_blue < 0 || first_black < 0); x++)
        for (int y = 0; y < 28; y++) {
            const uint32_t px = lone.pixels[size_t(y) * 120 + size_t(x)];
            if (first_blue < 0 && px != 0xFFFFFFFFu && (px & 0xFF) > ((px >> 16) & 0xFF) + 40) first_blue = x;
            if (first_black < 0 && px == 0xFF000000u) first_black = x;
        }
    EXPECT_GE(first_blue, 42);
    EXPECT_LT(first_blue, 48);
    EXPECT_GE(first_black, 60);
    EXPECT_LT(first_black, 64);
}

// At scale 0.5 the 14-pixel texts of tables, trees and markdown numbers are
// 7-pixel glyphs inside their 19-pixel device rows, not the 96 pixels that
// the size classes of small frame-buffer sizes would make of 7.
TEST(Collections, HalfScaleTextIsDrawnAtItsPixelSize) {
    font::use_fonts("none");
    WidgetId t = table({0, 0, 300, 120}, [](kinds::Table& k) { k.rows = rows(1); });
    canvas::Framebuffer tf = paint_all(300, 120, {t}, 0.5f);
    // Row 0 spans device rows 19 to 37 (its line at 37.5 rounds to 38); the
    // first cell runs from device column 0 to the first column's width.
    const int32_t w0 = render::table_columns({"Name", "Count", "Note"}, rows(1), 300)[0] / 2;
    EXPECT_GT(viewstest::inked_rows(tf, 2, 19, w0 - 1, 37, T.surface), 0);
    EXPECT_LE(viewstest::inked_rows(tf, 2, 19, w0 - 1, 37, T.surface), 10);
    EXPECT_LE(viewstest::inked_rows(tf, 2, 1, w0 - 1, 18, T.table_header), 10);  // the bold titles

    WidgetId tree = make(WidgetKind::TreeView, [](WidgetNode& n) {
        n.rect = {0, 0, 200, 56};
        std::get<kinds::TreeView>(n.kind).roots = {tn("alpha")};
    });
    canvas::Framebuffer rf = paint_all(200, 56, {tree}, 0.5f);
    EXPECT_GT(viewstest::inked_rows(rf, 0, 0, 100, 28, T.background), 0);
    EXPECT_LE(viewstest::inked_rows(rf, 0, 0, 100, 28, T.background), 10);

    WidgetId md = make(WidgetKind::MarkdownView, [](WidgetNode& n) {
        n.rect = {0, 0, 200, 80};
        n.style.font_size = 10;
        std::get<kinds::MarkdownView>(n.kind).source = "1. a";
    });
    // The number at max(round(10 x 0.5), 6) = 6 pixels, beside its item's
    // text of the same line height.
    canvas::Framebuffer mf = paint_all(200, 80, {md}, 0.5f);
    EXPECT_GT(viewstest::inked_rows(mf, 0, 0, 100, 40, T.background), 0);
    EXPECT_LE(viewstest::inked_rows(mf, 0, 0, 100, 40, T.background), 10);
}

TEST(Collections, MarkdownGolden) {
    font::use_fonts("none");
    WidgetId md = make(WidgetKind::MarkdownView, [](WidgetNode& n) {
        n.rect = {0, 0, 320, 420};
        n.style.padding = {8, 12, 8, 12};
        std::get<kinds::MarkdownView>(n.kind).source =
            "# Heading\n\nSome *italic*, **bold**, ~~gone~~, `code` and a [link](http://x).\n\n"
            "- one\n  - nested\n    - deeper\n\n1. first\n2. second\n\n- [x] done\n- [ ] todo\n\n"
            "> quoted words\n\n```\nint x = `y`;\n```\n\n---\n\nend";
    });
    viewstest::expect_golden(paint_all(320, 420, {md}), "markdown");
}

}  // namespace
