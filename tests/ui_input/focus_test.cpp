// Focus changes, the Tab traversal, scrolling into view, caret visibility
// and the click activation of the kinds the keyboard reaches.
#include <gtest/gtest.h>

#include "key_fixture.h"
#include "font/font.h"
#include "ui/markdown/markdown.h"
#include "ui/text/text.h"

using namespace keytest;

namespace {

using Lines = std::vector<std::string>;

Lines focus_to(bool take, WidgetId id) {
    return in_ctx([&](UiContext& c) {
        input::Actions out;
        input::set_focus(c, take, id, out);
        return describe(out);
    });
}

TEST(Focus, CallbacksRevisionAndTextState) {
    on_fresh_thread([] {
        KindData fk = make_kind(WidgetKind::TextField);
        auto& tf = std::get<kinds::TextField>(fk);
        tf.editor.text = "hello";
        tf.editor.caret = 4;
        tf.editor.anchor = 1;
        tf.editor.marked = "ni";
        WidgetId field = make(std::move(fk));
        WidgetId web = make(WidgetKind::WebView);
        in_ctx([&](UiContext& c) {
            c.find(field)->slot(Slot::Blur) = cb(1);
            c.find(field)->slot(Slot::Focus) = cb(2);
            c.find(web)->slot(Slot::Focus) = cb(3);
        });
        auto revision = [] { return in_ctx([](UiContext& c) { return c.focus_generation; }); };
        EXPECT_EQ(focus_to(false, 0), Lines{});  // nothing to clear
        EXPECT_EQ(revision(), 0u);
        EXPECT_EQ(focus_to(true, field), Lines{"callback 2 ()"});
        EXPECT_EQ(revision(), 1u);
        EXPECT_EQ(focus_to(true, field), Lines{});  // already focused: nothing, same revision
        EXPECT_EQ(revision(), 1u);
        // The blur first; the field's selection collapses and its composition goes.
        EXPECT_EQ(focus_to(true, web), (Lines{"callback 1 ()", "callback 3 ()", "focus " + std::to_string(web)}));
        in_ctx([&](UiContext& c) {
            const auto& ed = kind_in<kinds::TextField>(c, field).editor;
            EXPECT_EQ(ed.anchor, 4u);
            EXPECT_EQ(ed.caret, 4u);
            EXPECT_EQ(ed.marked, "");
        });
        EXPECT_EQ(focus_to(false, 0), Lines{});
        EXPECT_EQ(revision(), 3u);
        // The revision wraps to 1, never back to 0.
        in_ctx([](UiContext& c) { c.focus_generation = UINT64_MAX; });
        focus_to(true, web);
        EXPECT_EQ(revision(), 1u);
    });
}

TEST(Focus, TabTraversal) {
    on_fresh_thread([] {
        WidgetId a = make(WidgetKind::Button), b = make(WidgetKind::TextField);
        WidgetId hidden_parent_kid = make(WidgetKind::Button);
        WidgetId row = make(WidgetKind::Row);
        in_ctx([&](UiContext& c) {
            std::get<kinds::Row>(c.find(row)->kind).children = {hidden_parent_kid};
            c.find(hidden_parent_kid)->parent = row;
            c.find(row)->enabled = false;  // a disabled Row hides its enabled children
            std::get<kinds::TextField>(c.find(b)->kind).editor.text = "abc";
            std::get<kinds::TextField>(c.find(b)->kind).editor.read_only = true;  // still in the order
        });
        WidgetId text = make(WidgetKind::Text);
        in_ctx([&](UiContext& c) { c.find(text)->slot(Slot::Click) = cb(9); });  // clickable: focusable
        WidgetId plain = make(WidgetKind::Text);
        WidgetId win = window_with(column_of({a, row, b, plain, text}));
        auto focused = [] { return in_ctx([](UiContext& c) { return c.focus; }); };
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(a));
        EXPECT_TRUE(in_ctx([](UiContext& c) { return c.focus_visible; }));
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(b));
        in_ctx([&](UiContext& c) {  // Tab into a field selects its whole text
            const auto& ed = kind_in<kinds::TextField>(c, b).editor;
            EXPECT_EQ(ed.anchor, 0u);
            EXPECT_EQ(ed.caret, 3u);
        });
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(text));
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(a));  // round again
        press(win, "Tab", input::MOD_SHIFT);
        EXPECT_EQ(focused(), OptId(text));  // backwards from the first: the last

        // A dialog's content is the root, also under a menu and a tooltip.
        WidgetId d1 = make(WidgetKind::Checkbox), d2 = make(WidgetKind::Slider);
        KindData dk = make_kind(WidgetKind::Dialog);
        std::get<kinds::Dialog>(dk).content = column_of({d1, d2});
        WidgetId dialog = make(std::move(dk));
        in_ctx([&](UiContext& c) {
            Overlay o;
            o.kind = Overlay::Dialog;
            o.widget = dialog;
            c.overlays_mut(win).push_back(o);
            Overlay m;
            m.kind = Overlay::Menu;
            c.overlays_mut(win).push_back(m);
            Overlay t;
            t.kind = Overlay::Tooltip;
            c.overlays_mut(win).push_back(t);
        });
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(d1));
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(d2));
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(d1));
    });
}

// A shown widget of role "dialog" (a bottom sheet drawn in the page)
// keeps the keyboard: Tab goes round its focusable widgets only, and a key
// or a typed character with the focus outside it reaches nothing; hidden,
// it keeps nothing.
TEST(Focus, AnOpenSheetKeepsTheKeyboard) {
    on_fresh_thread([] {
        WidgetId behind = make(WidgetKind::Button), s1 = make(WidgetKind::Button), s2 = make(WidgetKind::Button);
        in_ctx([&](UiContext& c) { c.find(behind)->slot(Slot::Key) = cb(4); });
        WidgetId sheet = column_of({s1, s2});
        in_ctx([&](UiContext& c) { c.find(sheet)->role = "Dialog"; });
        WidgetId field = make(WidgetKind::TextField);
        WidgetId win = window_with(column_of({behind, field, sheet}));
        auto focused = [] { return in_ctx([](UiContext& c) { return c.focus; }); };
        std::string walked;
        for (int i = 0; i < 3; i++) {
            press(win, "Tab");
            walked += focused() == OptId(s1) ? "s1 " : focused() == OptId(s2) ? "s2 " : "other ";
        }
        EXPECT_EQ(walked, "s1 s2 s1 ");
        // The focus left behind the sheet: its key callback is not called,
        // and a text field there takes no typed character.
        focus_to(true, behind);
        EXPECT_EQ(press(win, "A").actions, Lines{});
        focus_to(true, field);
        EXPECT_TRUE(input::char_input(win, 'x'));
        EXPECT_EQ(in_ctx([&](UiContext& c) { return kind_in<kinds::TextField>(c, field).editor.text; }), "");
        focus_to(true, behind);
        // Hidden, the sheet keeps nothing.
        in_ctx([&](UiContext& c) { c.find(sheet)->visible = false; });
        EXPECT_EQ(press(win, "A").actions, Lines{"callback 4 (\"A\", 0)"});
        focus_to(true, field);
        EXPECT_TRUE(input::char_input(win, 'x'));
        EXPECT_EQ(in_ctx([&](UiContext& c) { return kind_in<kinds::TextField>(c, field).editor.text; }), "x");
        focus_to(true, behind);
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(field));
    });
}

// A later child of a Stack, shown, drawn over a widget's whole box keeps
// Tab and keys from it, as it keeps presses; a widget left partly in view
// takes Tab, keys and typed characters as anywhere. Hidden, the cover
// keeps nothing.
TEST(Focus, AWidgetCoveredWhollyTakesNoKeys) {
    on_fresh_thread([] {
        WidgetId left = make(WidgetKind::Button, {0, 0, 100, 30});
        WidgetId partly = make(WidgetKind::TextField, {100, 0, 200, 30});
        WidgetId under = make(WidgetKind::Button, {300, 0, 100, 30});
        WidgetId under_field = make(WidgetKind::TextField, {260, 40, 100, 30});
        WidgetId cover = make(WidgetKind::Column, {250, 0, 150, 300});
        in_ctx([&](UiContext& c) { c.find(under)->slot(Slot::Key) = cb(4); });
        KindData sk = make_kind(WidgetKind::Stack);
        WidgetId page = column_of({left, partly, under, under_field});
        std::get<kinds::Stack>(sk).children = {page, cover};
        WidgetId stack = make(std::move(sk), {0, 0, 400, 300});
        in_ctx([&](UiContext& c) { c.find(page)->parent = c.find(cover)->parent = stack; });
        WidgetId win = window_with(stack);
        auto focused = [] { return in_ctx([](UiContext& c) { return c.focus; }); };
        auto text_of = [](WidgetId f) {
            return in_ctx([&](UiContext& c) { return kind_in<kinds::TextField>(c, f).editor.text; });
        };
        std::string walked;
        for (int i = 0; i < 3; i++) {
            press(win, "Tab");
            walked += focused() == OptId(left) ? "left " : focused() == OptId(partly) ? "partly " : "other ";
        }
        EXPECT_EQ(walked, "left partly left ");
        // The field partly in view takes characters and keys.
        focus_to(true, partly);
        EXPECT_TRUE(input::char_input(win, 'x'));
        press(win, "Backspace");
        EXPECT_TRUE(input::char_input(win, 'y'));
        EXPECT_EQ(text_of(partly), "y");
        // Wholly covered: no key callback, no typed character.
        focus_to(true, under);
        EXPECT_EQ(press(win, "A").actions, Lines{});
        focus_to(true, under_field);
        EXPECT_TRUE(input::char_input(win, 'x'));
        EXPECT_EQ(text_of(under_field), "");
        // Hidden, the cover keeps nothing.
        in_ctx([&](UiContext& c) { c.find(cover)->visible = false; });
        EXPECT_TRUE(input::char_input(win, 'x'));
        EXPECT_EQ(text_of(under_field), "x");
        focus_to(true, under);
        EXPECT_EQ(press(win, "A").actions, Lines{"callback 4 (\"A\", 0)"});
        press(win, "Tab");
        EXPECT_EQ(focused(), OptId(under_field));
    });
}

TEST(Focus, ScrollIntoView) {
    on_fresh_thread([] {
        WidgetId inner = make(WidgetKind::Button, {0, 500, 100, 30});
        KindData sk = make_kind(WidgetKind::ScrollView);
        std::get<kinds::ScrollView>(sk).content = inner;
        std::get<kinds::ScrollView>(sk).scroll_y = 40;
        WidgetId sv = make(std::move(sk), {0, 100, 200, 300});
        in_ctx([&](UiContext& c) {
            c.find(inner)->parent = sv;
            c.find(sv)->style.padding = {10, 0, 10, 0};
        });
        auto scroll = [&] { return in_ctx([&](UiContext& c) { return kind_in<kinds::ScrollView>(c, sv).scroll_y; }); };
        focus_to(true, inner);
        // bottom = 100 + 300 - 10 = 390; 500 + 30 - 390 + 8 more.
        EXPECT_EQ(scroll(), 40 + (530 - 390) + 8);
        focus_to(false, 0);
        in_ctx([&](UiContext& c) { c.find(inner)->rect.y = 105; });
        focus_to(true, inner);  // above the top (110): 188 + (105 - 110) - 8
        EXPECT_EQ(scroll(), 188 - 5 - 8);
        focus_to(false, 0);
        in_ctx([&](UiContext& c) {
            kind_in<kinds::ScrollView>(c, sv).scroll_y = 3;
        });
        focus_to(true, inner);  // never below 0
        EXPECT_EQ(scroll(), 0);
    });
}

TEST(CaretVisible, FieldScrollFollowsTheCaret) {
    on_fresh_thread([] {
        KindData fk = make_kind(WidgetKind::TextField);
        std::get<kinds::TextField>(fk).editor.text = std::string(40, 'm');
        WidgetId f = make(std::move(fk), {0, 0, 26, 30});  // under 27 wide: an inner width of 10
        const int64_t w = text::prefix_width("m", 1, 14);
        auto at = [&](uint32_t caret) {
            return in_ctx([&](UiContext& c) {
                WidgetNode& n = *c.find(f);
                std::get<kinds::TextField>(n.kind).editor.caret = caret;
                input::keep_caret_visible(n);
                return std::get<kinds::TextField>(n.kind).editor.scroll;
            });
        };
        EXPECT_EQ(at(0), 0);
        EXPECT_EQ(at(10), 10 * w - 10 + 2);
        EXPECT_EQ(at(40), 40 * w - 10 + 2);
        EXPECT_EQ(at(39), 40 * w - 10 + 2);  // still inside the visible area
        EXPECT_EQ(at(2), 2 * w);
    });
}

TEST(CaretVisible, AreaCaretAtAWrappedLineEndIsOnTheNextLine) {
    on_fresh_thread([] {
        const std::string t = "word word word word";
        const int32_t inner = static_cast<int32_t>(text::prefix_width("word ", 5, 14)) + 2;
        const auto lines = text::visual_lines(t, 14, inner);
        ASSERT_GE(lines.size(), 3u);
        KindData ak = make_kind(WidgetKind::TextArea);
        std::get<kinds::TextArea>(ak).editor.text = t;
        WidgetId a = make(std::move(ak), {0, 0, inner + 16, 16 + 20});  // one line shows
        in_ctx([&](UiContext& c) {
            WidgetNode& n = *c.find(a);
            auto& ed = std::get<kinds::TextArea>(n.kind).editor;
            ed.caret = lines[1].second;  // where line 2 begins
            input::keep_caret_visible(n);
            EXPECT_EQ(ed.scroll, 2 * 20);
            ed.caret = 0;
            input::keep_caret_visible(n);
            EXPECT_EQ(ed.scroll, 0);
        });
    });
}

TEST(Activation, PickerMenuBarTreeAndMarkdown) {
    on_fresh_thread([] {
        KindData pk = make_kind(WidgetKind::Picker);
        for (int i = 0; i < 20; i++) std::get<kinds::Picker>(pk).options.push_back("o" + std::to_string(i));
        std::get<kinds::Picker>(pk).selected = 10;
        WidgetId picker = make(std::move(pk), {10, 10, 150, 30});
        KindData mk = make_kind(WidgetKind::MarkdownView);
        std::get<kinds::MarkdownView>(mk).source = "- [ ] first\n- [x] second\n";
        std::get<kinds::MarkdownView>(mk).on_checklist_toggle = cb(7);
        WidgetId md = make(std::move(mk), {0, 100, 300, 100});
        WidgetId win = window_with(column_of({picker, md}));
        auto click = [&](WidgetId id, int32_t x, int32_t y) {
            return in_ctx([&](UiContext& c) {
                input::Actions out;
                input::activate_at(c, win, id, x, y, out);
                return describe(out);
            });
        };
        // The list opens with the selection centred: 10 x 32 + 16 - 128.
        click(picker, 20, 20);
        in_ctx([&](UiContext& c) {
            ASSERT_EQ(c.overlays_mut(win).size(), 1u);
            EXPECT_EQ(c.overlays_mut(win)[0].scroll, 10 * 32 + 16 - 256 / 2);
        });
        click(picker, 20, 20);  // again: closed
        EXPECT_EQ(in_ctx([&](UiContext& c) { return c.overlays_mut(win).size(); }), 0u);

        // A task item's box toggles its state with the new value.
        const auto lay = in_ctx([&](UiContext& c) {
            const WidgetNode& n = *c.find(md);
            return markdown::layout(*markdown::parse_cached(std::get<kinds::MarkdownView>(n.kind).source), 0, 104,
                                    300, 14, {}, font::measure_scaled(1.0f));
        });
        std::vector<markdown::deco::Checkbox> boxes;
        for (const auto& d : lay.decorations)
            if (auto* b = std::get_if<markdown::deco::Checkbox>(&d)) boxes.push_back(*b);
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(click(md, boxes[1].x + 1, boxes[1].y + 1), Lines{"callback 7 (1, false)"});
        EXPECT_EQ(click(md, boxes[0].x + 1, boxes[0].y + 1), Lines{"callback 7 (0, true)"});
        EXPECT_EQ(click(md, boxes[0].x + 1, boxes[0].y + 1), Lines{"callback 7 (0, false)"});
    });
}

TEST(Activation, TreeRowsExpandersAndReselection) {
    on_fresh_thread([] {
        KindData k = make_kind(WidgetKind::TreeView);
        auto& tv = std::get<kinds::TreeView>(k);
        TreeNode leaf;
        leaf.label = "leaf";
        TreeNode parent;
        parent.label = "parent";
        parent.value = value::integer(5);
        parent.children = {leaf};
        tv.roots = {parent};
        tv.on_select = cb(8);
        WidgetId tree = make(std::move(k), {0, 0, 200, 200});
        auto click = [&](int32_t x, int32_t y) {
            return in_ctx([&](UiContext& c) {
                input::Actions out;
                input::activate_at(c, 0, tree, x, y, out);
                auto& t = kind_in<kinds::TreeView>(c, tree);
                return std::make_tuple(describe(out), t.roots[0].expanded, t.selected);
            });
        };
        using Path = std::optional<std::vector<size_t>>;
        // The label of an unselected row: selected, not toggled.
        EXPECT_EQ(click(50, 5), std::make_tuple(Lines{"callback 8 (\"parent\", 5)"}, false, Path(std::vector<size_t>{0})));
        // The label again: reselected, toggled.
        EXPECT_EQ(std::get<1>(click(50, 5)), true);
        // The expander (x < 24 at depth 1) toggles whether selected or not.
        EXPECT_EQ(std::get<1>(click(10, 5)), false);
        EXPECT_EQ(std::get<1>(click(10, 5)), true);
        // Row 1 is the leaf now.
        EXPECT_EQ(std::get<0>(click(60, 28 + 3)), Lines{"callback 8 (\"leaf\", null)"});
        // Past the rows: nothing.
        EXPECT_EQ(std::get<0>(click(60, 28 * 5)), Lines{});
    });
}

}  // namespace
