// A whole window through the renderer: layout, the tree with the kinds
// painted here (text inputs, controls, collections, canvas, a selection
// highlight), and the overlays above; golden frames at scales 1 and 2.
#include <gtest/gtest.h>

#include "fixture.h"
#include "font/font.h"
#include "golden.h"
#include "ui/canvas_widget/canvas_widget.h"
#include "ui/render/window.h"
#include "ui/selection/selection.h"
#include "value/pval.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
using viewstest::make;
using viewstest::under;

// Builds one window with fixed content, renders it at two scales and compares each frame with a
// golden image. The widget tree is made first; then, inside the UI context, come the parts that
// need widget ids or a finished layout: canvas operations, focus, the text selection and a toast.
// These live in the context shared with other tests, so the test clears the selection, toast and
// focus at its end.
WidgetId build_window() {
    WidgetId win = make(WidgetKind::Window, [](WidgetNode& n) {
        auto& w = std::get<kinds::Window>(n.kind);
        w.width = 360;
        w.height = 300;
    });
    WidgetId col = under(win, WidgetKind::Column, [](WidgetNode& n) {
        std::get<kinds::Column>(n.kind).spacing = 6;
        n.style.padding = {10, 10, 10, 10};
        n.text_selection_enabled = true;
    });
    under(col, WidgetKind::Text, [](WidgetNode& n) { std::get<kinds::Text>(n.kind).text = "Select some of this text"; });
    under(col, WidgetKind::TextField, [](WidgetNode& n) {
        auto& f = std::get<kinds::TextField>(n.kind);
        f.editor.text = "typed";
        // Caret and anchor both stand after the fifth and last letter of "typed", so the field
        // itself has no selected range.
        f.editor.caret = f.editor.anchor = 5;
    });
    WidgetId row = under(col, WidgetKind::Row, [](WidgetNode& n) { std::get<kinds::Row>(n.kind).spacing = 8; });
    under(row, WidgetKind::Button, [](WidgetNode& n) { std::get<kinds::Button>(n.kind).text = "Go"; });
    under(row, WidgetKind::Checkbox, [](WidgetNode& n) {
        auto& k = std::get<kinds::Checkbox>(n.kind);
        k.text = "Check";
        k.checked = true;
    });
    under(row, WidgetKind::Switch, [](WidgetNode& n) { std::get<kinds::Switch>(n.kind).checked = true; });
    under(col, WidgetKind::Table, [](WidgetNode& n) {
        auto& t = std::get<kinds::Table>(n.kind);
        t.headers = {"Key", "Value"};
        t.rows = {{"a", "1"}, {"b", "2"}};
        n.style.height = 114;
    });
    WidgetId canvas = under(col, WidgetKind::Canvas, [](WidgetNode& n) {
        auto& c = std::get<kinds::Canvas>(n.kind);
        c.width = 120;
        c.height = 40;
        n.style.height = 40;
    });
    Pval rect_args[] = {value::integer(0), value::integer(0), value::integer(60), value::integer(40),
                        value::from_str("#10b981"), value::integer(8)};
    Pval circle_args[] = {value::integer(90), value::integer(20), value::integer(16), value::from_str("#f59e0b")};
    // The count must match the array: six values for the rectangle, four for the circle.
    auto op1 = canvas_widget::op_for("fillrect", rect_args, 6);
    auto op2 = canvas_widget::op_for("circle", circle_args, 4);
    with_context([&](UiContext& c) {
        auto& k = std::get<kinds::Canvas>(c.find(canvas)->kind);
        k.ops = {*op1, *op2};
        c.headless = true;
        c.focus = std::get<kinds::Column>(c.find(col)->kind).children[1];
        c.focus_visible = true;  // set here: the frame must not depend on the tests before it
        // A selection of "some" in the first line.
        c.compute_layout(win, 0, 0, 360, 300);
        TextSelection s;
        s.owner = col;
        s.window = win;
        // A failed assert returns from this lambda only: build_window would still return the
        // window, but without selection and toast.
        ASSERT_TRUE(selection::begin_at(s, c, 0, 0));
        // Offsets into "Select some of this text": "Select " takes 0 to 6, so 7 up to but not
        // including 11 is "some".
        s.anchor = 7;
        s.focus = 11;
        c.selection = s;
        ToastEntry toast;
        toast.text = "Saved";
        toast.kind = "success";
        // Counted from the context's own clock, so the toast does not depend on when the test
        // runs.
        toast.expires = c.clock + 5000;
        c.toasts[win] = {toast};
    });
    return win;
}

TEST(Window, GoldenFrameOfTheViewsKinds) {
    // Set before build_window, which already computes a layout, so that layout and both frames use
    // the same font setting.
    font::use_fonts("none");
    WidgetId win = build_window();
    for (float scale : {1.0f, 2.0f}) {
        canvas::Framebuffer frame = with_context([&](UiContext& c) {
            c.scale = scale;
            render::render_window(c, win);
            canvas::Framebuffer out = c.framebuffers.at(win);
            // The scale belongs to the shared context; with the frame copied, it goes back to 1
            // before anything is compared.
            c.scale = 1.0f;
            return out;
        });
        EXPECT_EQ(frame.width, static_cast<int32_t>(360 * scale));
        viewstest::expect_golden(frame, scale == 1.0f ? "window" : "window_x2");
    }
    with_context([&](UiContext& c) {
        // The selection survives the frames: its text did not change.
        ASSERT_TRUE(c.selection);
        EXPECT_EQ(c.selection->selected_text(), "some");
        c.selection.reset();
        c.toasts.erase(win);
        c.headless = false;
        c.focus.reset();
    });
}

}  // namespace
