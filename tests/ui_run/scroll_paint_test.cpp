// The wheel moves what is painted at once: per scrolling kind, a frame,
// the wheel, the next frame, the known row's pixels found dy higher, and a
// press on the row as drawn selecting that row.
#include <gtest/gtest.h>

#include <functional>

#include "canvas/framebuffer.h"
#include "fixture.h"
#include "ui/input/pointer.h"
#include "ui/layout/layout.h"
#include "ui/mod/present.h"
#include "ui/widgets/content.h"

using namespace runtest;

namespace {

// The check looks at rows 3 to 5 after a scroll of two rows, so the content has to outgrow the
// window by at least that much. At 28 px, the smallest pitch written out below, 30 rows come to
// 840 px.
constexpr int ROWS = 30;

// Leaves placing the widget to the caller: a static row goes through store_list_item, a built row
// goes back to the list as a handle.
WidgetId label(const std::string& text) {
    WidgetId t = make(WidgetKind::Text);
    with_context([&](UiContext& c) { std::get<kinds::Text>(c.find(t)->kind).text = text; });
    return t;
}

// The index in the text makes neighbouring rows differ in pixels; with equal rows the test could
// not tell a scrolled frame from an unscrolled one.
Pval build_row(Pval index) { return handle_value(label("Built row " + std::to_string(value::int_of(index)))); }

// What the test needs to find a row in raw pixels: at offset 0, row r starts at first_top + r *
// pitch. For the Table that puts row 3 at 38 + 3 * 38 = 152.
struct Scroller {
    WidgetId widget = 0;
    int32_t first_top = 0;  // the window y of row 0 at offset 0
    int32_t pitch = 0;      // row to row
    std::function<int64_t()> selected;  // the selected row, -1 for none
};

// make fills the given window with ROWS rows and returns their geometry as it is before any
// scrolling.
struct Kind {
    const char* name;
    std::function<Scroller(WidgetId window)> make;
};

// The window's content: `w` filling the window.
void fill(WidgetId window, WidgetId w) {
    // Both links are set: the window's content points down to the widget, and adopt records the
    // window as its parent.
    with_context([&](UiContext& c) {
        std::get<kinds::Window>(c.find(window)->kind).content = w;
        c.adopt(window, w);
    });
}

// Hands f the widget's kind data as K and returns f's answer by value. The id has to exist, as
// find is not checked; a widget of another kind makes std::get throw.
template <class K, class F>
auto read(WidgetId id, F&& f) {
    return with_context([&](UiContext& c) { return f(std::get<K>(c.find(id)->kind)); });
}

// Both variants share one geometry. Static rows are all stored up front; with a builder the list
// starts empty and its visible rows are made when the window is rendered.
Scroller list_view(WidgetId window, bool builder) {
    WidgetId list = make(WidgetKind::ListView);
    fill(window, list);
    with_context([&](UiContext& c) {
        auto& l = std::get<kinds::ListView>(c.find(list)->kind);
        l.item_count = ROWS;
        l.item_height = 40;
        if (builder) l.item_builder = entry(&build_row, 1);
    });
    if (!builder)
        for (int i = 0; i < ROWS; i++) {
            WidgetId row = label("Static row " + std::to_string(i));
            with_context([&](UiContext& c) { widgets::store_list_item(c, list, static_cast<uint64_t>(i), row); });
        }
    // Row r starts at 40 * r: the rows begin at the window's top edge and item_height is the
    // pitch.
    return {list, 0, 40, [list] {
                return read<kinds::ListView>(list, [](auto& l) -> int64_t {
                    return l.selected ? static_cast<int64_t>(*l.selected) : -1;
                });
            }};
}

// List, table and tree state their row geometry as plain numbers. ScrollView and TextArea take
// theirs from a layout, so they render the window once before they return.
const Kind KINDS[] = {
    {"ScrollView",
     [](WidgetId window) {
         WidgetId view = make(WidgetKind::ScrollView), column = make(WidgetKind::Column);
         fill(window, view);
         std::vector<WidgetId> buttons;
         for (int i = 0; i < ROWS; i++) buttons.push_back(make(WidgetKind::Button));
         with_context([&](UiContext& c) {
             std::get<kinds::ScrollView>(c.find(view)->kind).content = column;
             c.adopt(view, column);
             std::get<kinds::Column>(c.find(column)->kind).children = buttons;
             for (int i = 0; i < ROWS; i++) {
                 std::get<kinds::Button>(c.find(buttons[i])->kind).text = "Button " + std::to_string(i);
                 c.adopt(column, buttons[i]);
             }
         });
         // The buttons' rects are known only after a layout. The distance between the first two
         // tops then covers the button's height and any gap the column leaves.
         ui_canvas_render(handle_value(window));
         auto [top, next] = with_context([&](UiContext& c) {
             return std::pair{c.find(buttons[0])->rect.y, c.find(buttons[1])->rect.y};
         });
         // The press answers the widget it took (checked by the test).
         return Scroller{view, top, next - top, [] { return int64_t{-1}; }};
     }},
    {"ListView", [](WidgetId window) { return list_view(window, false); }},
    {"ListView builder", [](WidgetId window) { return list_view(window, true); }},
    {"Table",
     [](WidgetId window) {
         WidgetId table = make(WidgetKind::Table);
         fill(window, table);
         with_context([&](UiContext& c) {
             auto& t = std::get<kinds::Table>(c.find(table)->kind);
             t.headers = {"Name", "Size"};
             for (int i = 0; i < ROWS; i++) t.rows.push_back({"Entry " + std::to_string(i), std::to_string(i * 7)});
         });
         // The pitch is 38 and so is the first top, since the header takes one row's height above
         // row 0.
         return Scroller{table, 38, 38, [table] {
                             return read<kinds::Table>(table, [](auto& t) -> int64_t {
                                 return t.selected_row ? static_cast<int64_t>(*t.selected_row) : -1;
                             });
                         }};
     }},
    {"TreeView",
     [](WidgetId window) {
         WidgetId tree = make(WidgetKind::TreeView);
         fill(window, tree);
         with_context([&](UiContext& c) {
             auto& t = std::get<kinds::TreeView>(c.find(tree)->kind);
             // The nodes are closed and have no children, so root i is also the i-th row drawn and
             // row 3 starts at 84.
             for (int i = 0; i < ROWS; i++) t.roots.push_back(TreeNode{.label = "Node " + std::to_string(i), .icon = {}, .value = value::null(), .expanded = false, .children = {}});
         });
         return Scroller{tree, 0, 28, [tree] {
                             // The selection is a path of child indexes. A path of length 1 names
                             // a root, and its one index is the row.
                             return read<kinds::TreeView>(tree, [](auto& t) -> int64_t {
                                 return t.selected && t.selected->size() == 1 ? static_cast<int64_t>((*t.selected)[0])
                                                                             : -1;
                             });
                         }};
     }},
    {"TextArea",
     [](WidgetId window) {
         WidgetId area = make(WidgetKind::TextArea);
         fill(window, area);
         std::string text;
         // Counting from 10 to 39 keeps each number at two digits, so each line has the same
         // length and caret / 8 is the line's index: carets 24 to 31 all give 3.
         for (int i = 0; i < ROWS; i++) text += "line " + std::to_string(10 + i) + "\n";  // 8 bytes a line
         with_context([&](UiContext& c) {
             auto& e = std::get<kinds::TextArea>(c.find(area)->kind).editor;
             e.multiline = true;
             e.set_text(text);
         });
         ui_canvas_render(handle_value(window));
         int32_t top = with_context([&](UiContext& c) { return c.find(area)->rect.y; });
         int32_t pitch = layout::line_height(14);
         // The first line is drawn 8 px below the area's top edge. A press selects no row here, so
         // the line holding the caret stands in for one.
         return Scroller{area, top + 8, pitch, [area] {
                             return read<kinds::TextArea>(area, [](auto& a) -> int64_t { return a.editor.caret / 8; });
                         }};
     }},
};

// Returns a copy of the pixels, so the first frame is still there to compare after the second
// render. Without a frame it records a failure and returns an empty vector, which the size checks
// in the test then stop on.
std::vector<uint32_t> frame(WidgetId window) {
    ui_canvas_render(handle_value(window));
    return with_context([&](UiContext& c) {
        const canvas::Framebuffer* f = present::frame_of(c, window);
        EXPECT_NE(f, nullptr);
        return f ? f->pixels : std::vector<uint32_t>{};
    });
}

TEST(UiScrollPaint, TheWheelMovesThePaintedRowsAndAPressTakesTheRowDrawn) {
    for (const Kind& k : KINDS) {
        on_fresh_thread([&] {
            // gtest keeps traces per thread, so the trace is set inside the lambda that runs the
            // checks.
            SCOPED_TRACE(k.name);
            WidgetId window = make(WidgetKind::Window);
            Scroller s = k.make(window);
            ASSERT_GT(s.pitch, 0);
            const auto [W, H] = with_context([&](UiContext& c) { return c.window_size(window); });
            // With a pitch of 40 the wheel moves 80 px, and rows 3 to 5 land where rows 1 to 3
            // were, still inside the view.
            const int32_t dy = 2 * s.pitch;
            std::vector<uint32_t> before = frame(window);
            // The loops below index the pixels as y * W + x, which holds only for a frame of
            // exactly W by H.
            ASSERT_EQ(before.size(), static_cast<size_t>(W) * H);
            EXPECT_TRUE(tavun::ui::input::wheel(window, W / 2, H / 2, 0, dy));
            std::vector<uint32_t> after = frame(window);
            ASSERT_EQ(after.size(), before.size());
            // Rows 3 to 5: drawn at y in the first frame, at y - dy in the
            // second (the scrollbar strip at the right left out).
            const int32_t y0 = s.first_top + 3 * s.pitch, y1 = s.first_top + 6 * s.pitch;
            // moved counts pixels that are not at their new place, so it has to end at 0. differs
            // counts pixels that changed at the old place; it has to be above 0, or a frame of one
            // flat colour would pass as well.
            int32_t moved = 0, differs = 0;
            for (int32_t y = y0; y < y1; y++)
                for (int32_t x = 0; x < W - 20; x++) {
                    uint32_t was = before[static_cast<size_t>(y) * W + x];
                    uint32_t now = after[static_cast<size_t>(y - dy) * W + x];
                    if (was != now) moved++;
                    if (was != after[static_cast<size_t>(y) * W + x]) differs++;
                }
            EXPECT_EQ(moved, 0) << "pixels of rows 3-5 not found " << dy << " px higher";
            EXPECT_GT(differs, 0) << "the rows look alike: the comparison proves nothing";
            // A press in the middle of row 3 as drawn now.
            const int32_t py = y0 - dy + s.pitch / 2;
            // For the plain list y0 is 120 and dy is 80, so the press lands at 60. Without
            // scrolling that is row 1; the answer 3 shows that hit testing uses the same offset as
            // painting.
            uint64_t took = tavun::ui::input::pointer_down(window, 30, py, 0);
            tavun::ui::input::pointer_up(window, 30, py, 0);
            // A ScrollView has no selected row, so the widget that took the press is compared
            // instead.
            if (std::string(k.name) == "ScrollView") {
                WidgetId third = with_context([&](UiContext& c) {
                    const auto& sv = std::get<kinds::ScrollView>(c.find(s.widget)->kind);
                    return std::get<kinds::Column>(c.find(*sv.content)->kind).children[3];
                });
                EXPECT_EQ(took, third);
            } else {
                EXPECT_EQ(s.selected(), 3);
            }
        });
    }
}

}  // namespace
