// The keys of the other focused kinds: activation by Enter and Space,
// sliders, pickers, tables, lists and trees.
#include <gtest/gtest.h>

#include "key_fixture.h"

using namespace keytest;

namespace {

using Lines = std::vector<std::string>;

// A focused widget in a window; the window id.
WidgetId focused_in_window(WidgetId id) {
    // The widget goes into the window's column before it takes the focus, and the window's id is
    // returned because press() is given a window, not a widget.
    WidgetId w = window_with(column_of({id}));
    focus(id);
    return w;
}

// Each callback gets its own number, so the expected action lines show which one ran and in what
// order. One window serves the whole test while the focus moves from widget to widget.
TEST(ControlKeys, ActivationKeys) {
    on_fresh_thread([] {
        KindData box = make_kind(WidgetKind::Checkbox);
        std::get<kinds::Checkbox>(box).on_change = cb(1);
        WidgetId check = make(std::move(box));
        in_ctx([&](UiContext& c) { c.find(check)->slot(Slot::Click) = cb(2); });
        WidgetId w = focused_in_window(check);
        // The click first, then the change with the new state.
        EXPECT_EQ(press(w, "Space").actions, (Lines{"callback 2 ()", "callback 1 (true)"}));
        // The second press starts from the state the first one left, so the box goes from true
        // back to false.
        EXPECT_EQ(press(w, "Enter").actions, (Lines{"callback 2 ()", "callback 1 (false)"}));
        KeyResult r = press(w, "Down");
        EXPECT_FALSE(r.consumed);

        // The radio and the widgets after it are not put into the window's column. Keys pressed at
        // w still reach them, because the focus picks the target.
        KindData radio = make_kind(WidgetKind::Radio);
        std::get<kinds::Radio>(radio).checked = true;
        std::get<kinds::Radio>(radio).on_change = cb(3);
        WidgetId rd = make(std::move(radio));
        focus(rd);
        r = press(w, "Enter");  // already checked: taken, nothing changes
        EXPECT_TRUE(r.consumed);
        EXPECT_TRUE(r.actions.empty());

        // A Link without a click callback opens its address.
        KindData link = make_kind(WidgetKind::Link);
        // The space in the address is deliberate: it must arrive in the action unescaped.
        std::get<kinds::Link>(link).href = "https://example.com/a b";
        WidgetId ln = make(std::move(link));
        focus(ln);
        EXPECT_EQ(press(w, "Enter").actions, Lines{"url \"https://example.com/a b\""});
        // The kind was moved into the widget by make(), so later changes go through the context.
        // With a click callback set, the same link calls it and no longer emits the url action.
        in_ctx([&](UiContext& c) { std::get<kinds::Link>(c.find(ln)->kind).on_click = cb(4); });
        EXPECT_EQ(press(w, "Space").actions, Lines{"callback 4 ()"});

        // Another kind activates only with a click callback.
        WidgetId text = make(WidgetKind::Text);
        // Without a callback the key must come back unconsumed, so that a plain text does not
        // swallow Enter.
        focus(text);
        EXPECT_FALSE(press(w, "Enter").consumed);
        in_ctx([&](UiContext& c) { c.find(text)->slot(Slot::Click) = cb(5); });
        EXPECT_EQ(press(w, "Enter").actions, Lines{"callback 5 ()"});
    });
}

// The steps form one chain, each starting from the value the previous key left: 0, 5, 10, 35, 30,
// 5, 0, 0, 100, 100, 0. Reordering or dropping a row changes the expected values after it.
TEST(ControlKeys, Slider) {
    on_fresh_thread([] {
        KindData k = make_kind(WidgetKind::Slider);
        std::get<kinds::Slider>(k).on_change = cb(9);
        WidgetId s = make(std::move(k));
        WidgetId w = focused_in_window(s);
        // Step 0: (100 - 0) / 20 = 5 an arrow, 25 a page.
        const std::pair<const char*, const char*> steps[] = {
            {"Up", "5"}, {"Right", "10"}, {"PageUp", "35"}, {"Down", "30"}, {"PageDown", "5"}, {"Left", "0"},
            {"Left", "0"},  // at the end: still a change action
            {"End", "100"}, {"Right", "100"}, {"Home", "0"},
        };
        // The key is streamed into the message because the rows share this one check.
        for (const auto& [key, want] : steps)
            EXPECT_EQ(press(w, key).actions, Lines{std::string("callback 9 (") + want + ")"}) << key;
        // Enter activates a checkbox or a link but means nothing to a slider, so it is left
        // unconsumed.
        EXPECT_FALSE(press(w, "Enter").consumed);
        in_ctx([&](UiContext& c) {
            auto& sl = kind_in<kinds::Slider>(c, s);
            sl.step = 0.25;
            sl.value = 1;
        });
        // With an explicit step an arrow is 0.25 and a page is five of them: 1 + 5 * 0.25 = 2.25.
        EXPECT_EQ(press(w, "PageUp").actions, Lines{"callback 9 (2.25)"});
        // Reversed bounds: the slider leaves its keys alone.
        in_ctx([&](UiContext& c) { kind_in<kinds::Slider>(c, s).min = 200; });
        // The minimum of 200 now lies above the maximum of 100 that End reached earlier.
        EXPECT_FALSE(press(w, "Up").consumed);
    });
}

// The selection wraps at both ends, and -1 stands for no selection.
TEST(ControlKeys, PickerCyclesItsOptions) {
    on_fresh_thread([] {
        KindData k = make_kind(WidgetKind::Picker);
        std::get<kinds::Picker>(k).options = {"a", "b", "c"};
        std::get<kinds::Picker>(k).on_change = cb(7);
        WidgetId p = make(std::move(k));
        WidgetId w = focused_in_window(p);
        // Writes the index straight into the widget, so each press below starts from a known
        // option.
        auto set = [&](int32_t v) { in_ctx([&](UiContext& c) { kind_in<kinds::Picker>(c, p).selected = v; }); };
        set(-1);
        // From -1, one step down is -1 + 1 = 0, the first option.
        EXPECT_EQ(press(w, "Down").actions, Lines{"callback 7 (0)"});
        set(-1);
        // One step up from -1 wraps with three options as (-1 - 1 + 3) mod 3 = 1, so the result is
        // the middle option and not the last.
        EXPECT_EQ(press(w, "Up").actions, Lines{"callback 7 (1)"});
        set(2);
        EXPECT_EQ(press(w, "Down").actions, Lines{"callback 7 (0)"});
        // Continues from option 0, which the Down before it selected: (0 - 1 + 3) mod 3 = 2.
        EXPECT_EQ(press(w, "Up").actions, Lines{"callback 7 (2)"});
        // Enter opens the list, which then takes Enter itself.
        EXPECT_TRUE(press(w, "Enter").consumed);
        // The opened list is an overlay of the window, so counting the window's overlays shows it
        // open (1) and, after the second Enter, closed (0).
        EXPECT_EQ(in_ctx([&](UiContext& c) { return c.overlays_mut(w).size(); }), 1u);
        EXPECT_TRUE(press(w, "Enter").consumed);
        EXPECT_EQ(in_ctx([&](UiContext& c) { return c.overlays_mut(w).size(); }), 0u);
        // No options: arrows are left alone.
        in_ctx([&](UiContext& c) { kind_in<kinds::Picker>(c, p).options.clear(); });
        EXPECT_FALSE(press(w, "Down").consumed);
    });
}

// The height of 200 set here matters: the scroll offsets below are worked out from it and from
// rows 38 high.
TEST(ControlKeys, TableMovesAndScrolls) {
    on_fresh_thread([] {
        KindData k = make_kind(WidgetKind::Table);
        auto& t = std::get<kinds::Table>(k);
        // The second cell is the square of the index, so a callback line proves that the index and
        // the cells come from the same row, as in 9 with "81".
        for (int i = 0; i < 10; i++) t.rows.push_back({"r" + std::to_string(i), std::to_string(i * i)});
        t.on_row_click = cb(40);
        WidgetId tb = make(std::move(k), {0, 0, 300, 200});
        WidgetId w = focused_in_window(tb);
        auto state = [&] {
            return in_ctx([&](UiContext& c) {
                auto& tt = kind_in<kinds::Table>(c, tb);
                return std::make_pair(tt.selected_row, tt.scroll_y);
            });
        };
        EXPECT_EQ(press(w, "Up").actions, Lines{"callback 40 (0, [\"r0\", \"0\"])"});
        EXPECT_EQ(press(w, "End").actions, Lines{"callback 40 (9, [\"r9\", \"81\"])"});
        // Row 9 starts at 342, so the offset is 342 - 200 + 76 = 218, where 76 is two row heights.
        EXPECT_EQ(state(), std::make_pair(std::optional<size_t>(9), 9 * 38 - 200 + 76));
        EXPECT_EQ(press(w, "Home").actions, Lines{"callback 40 (0, [\"r0\", \"0\"])"});
        EXPECT_EQ(state(), std::make_pair(std::optional<size_t>(0), 0));
        // Row 5 (top 190) in a table 200 high scrolled to 0: 190 - 200 + 76.
        in_ctx([&](UiContext& c) { kind_in<kinds::Table>(c, tb).selected_row = 4; });
        EXPECT_EQ(press(w, "Down").actions, Lines{"callback 40 (5, [\"r5\", \"25\"])"});
        EXPECT_EQ(state(), std::make_pair(std::optional<size_t>(5), 66));
        // Enter reports the selected row again without moving it.
        EXPECT_EQ(press(w, "Enter").actions, Lines{"callback 40 (5, [\"r5\", \"25\"])"});
        EXPECT_FALSE(press(w, "PageDown").consumed);
        // A stored selection past the rows: Up is left alone.
        in_ctx([&](UiContext& c) { kind_in<kinds::Table>(c, tb).selected_row = 20; });
        EXPECT_FALSE(press(w, "Up").consumed);
        // The ignored key must not pull the stored index of 20 back into the ten rows.
        EXPECT_EQ(state().first, std::optional<size_t>(20));
        in_ctx([&](UiContext& c) { kind_in<kinds::Table>(c, tb).rows.clear(); });
        EXPECT_FALSE(press(w, "Down").consumed);
    });
}

// Thirty items of 40 in a view 100 high: the list scrolls just far enough to show the selected
// item whole.
TEST(ControlKeys, ListViewMovesAndScrolls) {
    on_fresh_thread([] {
        KindData k = make_kind(WidgetKind::ListView);
        auto& l = std::get<kinds::ListView>(k);
        l.item_count = 30;
        l.item_height = 40;
        l.on_select = cb(41);
        WidgetId lv = make(std::move(k), {0, 0, 300, 100});
        WidgetId w = focused_in_window(lv);
        auto scroll = [&] { return in_ctx([&](UiContext& c) { return kind_in<kinds::ListView>(c, lv).scroll_offset; }); };
        // The first Down reports item 1, so an untouched list moves on from item 0. Item 1 ends at
        // 80, inside the view, and nothing scrolls.
        EXPECT_EQ(press(w, "Down").actions, Lines{"callback 41 (1)"});
        EXPECT_EQ(scroll(), 0);
        press(w, "Down");  // item 2: 80 + 40 > 100
        EXPECT_EQ(scroll(), 20);
        EXPECT_EQ(press(w, "End").actions, Lines{"callback 41 (29)"});
        // The last item ends at 1200, so the offset is 1200 - 100 = 1100.
        EXPECT_EQ(scroll(), 29 * 40 + 40 - 100);
        press(w, "Home");
        EXPECT_EQ(scroll(), 0);
    });
}

// Nodes start collapsed unless told otherwise, which keeps their children out of the visible rows.
// The label and the value are the two arguments on_select receives.
TreeNode tnode(const char* label, int64_t v, std::vector<TreeNode> kids = {}, bool expanded = false) {
    TreeNode n;
    n.label = label;
    n.value = value::integer(v);
    n.children = std::move(kids);
    n.expanded = expanded;
    return n;
}

TEST(ControlKeys, TreeRowsAndExpansion) {
    on_fresh_thread([] {
        KindData k = make_kind(WidgetKind::TreeView);
        auto& tv = std::get<kinds::TreeView>(k);
        tv.roots = {tnode("fruit", 1, {tnode("apple", 11), tnode("pear", 12)}), tnode("nuts", 2, {tnode("pecan", 21)})};
        tv.on_select = cb(60);
        WidgetId tree = make(std::move(k), {0, 0, 200, 200});
        WidgetId w = focused_in_window(tree);
        auto expanded = [&](size_t i) { return in_ctx([&](UiContext& c) { return kind_in<kinds::TreeView>(c, tree).roots[i].expanded; }); };
        // The selection is a path of child indexes from the roots, not a row number: {1, 0} is the
        // first child of the second root, "pecan".
        auto selected = [&] { return in_ctx([&](UiContext& c) { return kind_in<kinds::TreeView>(c, tree).selected; }); };
        // Nothing selected: Down selects row 1 of two visible rows.
        EXPECT_EQ(press(w, "Down").actions, Lines{"callback 60 (\"nuts\", 2)"});
        // Down again on the last row reselects it: its expansion toggles.
        EXPECT_EQ(press(w, "Down").actions, Lines{"callback 60 (\"nuts\", 2)"});
        EXPECT_TRUE(expanded(1));
        // Expanding "nuts" added a third visible row, so the same key now has somewhere to go.
        EXPECT_EQ(press(w, "Down").actions, Lines{"callback 60 (\"pecan\", 21)"});
        EXPECT_EQ(selected(), (std::optional<std::vector<size_t>>(std::vector<size_t>{1, 0})));
        // The first Up lands on "nuts" and the second on "fruit". Moving onto a row does not
        // toggle it, unlike selecting the row that is already selected.
        press(w, "Up");
        press(w, "Up");  // fruit, collapsed
        EXPECT_EQ(selected(), (std::optional<std::vector<size_t>>(std::vector<size_t>{0})));
        EXPECT_EQ(press(w, "Right").actions, Lines{"callback 60 (\"fruit\", 1)"});
        EXPECT_TRUE(expanded(0));
        press(w, "Left");
        EXPECT_FALSE(expanded(0));
        // Reselecting a row toggles it too. Were both toggles to run, they would cancel out and
        // leave "fruit" collapsed.
        press(w, "Enter");  // flips once, though the row is reselected
        EXPECT_TRUE(expanded(0));
        press(w, "Enter");
        EXPECT_FALSE(expanded(0));
        // Unlike the table and the list, the tree leaves Home and End to others.
        EXPECT_FALSE(press(w, "Home").consumed);
        EXPECT_FALSE(press(w, "End").consumed);
    });
}

}  // namespace
