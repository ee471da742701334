// Movement: hover order, tooltips on the UI clock, mouse-move chains, the
// hovered Table row, text selection drags, and the hit paths and cursors
// the movement works from.
#include "scene.h"
#include "ui/cocoa/mapping.h"
#include "ui/refresh/refresh.h"
#include "ui/text/text.h"
#include "ui/api/dispatch.h"
#include "ui/widgets/ops.h"

namespace inputtest {
namespace {

using L = std::vector<std::string>;

TEST(InputMotion, HoverMovesInOrderAndTooltipWaitsSixHundredMilliseconds) {
    on_scene([](Scene& s) {
        WidgetId a = s.add(WidgetKind::Button, {10, 10, 100, 30});
        WidgetId b = s.add(WidgetKind::Button, {120, 10, 100, 30});
        s.set(a, Slot::Hover, recorder<1>(1));
        s.set(b, Slot::Hover, recorder<2>(1));
        edit(a, [](WidgetNode& n) { n.tooltip = "first"; });
        auto tooltips = [&] {
            std::vector<std::string> out;
            for (const Overlay& o : s.overlays())
                if (o.kind == Overlay::Tooltip) out.push_back(o.text);
            return out;
        };
        EXPECT_EQ(input::pointer_move(s.window, 20, 20), a);
        EXPECT_EQ(take_log(), L{"cb1(true)"});
        s.advance(599);
        EXPECT_EQ(tooltips(), L{});
        s.move(21, 20);  // a 1 px move before it shows restarts the wait
        s.advance(599);
        EXPECT_EQ(tooltips(), L{});
        s.advance(1);
        EXPECT_EQ(tooltips(), L{"first"});
        s.move(40, 25);  // moving inside the widget keeps it
        s.advance(1000);
        EXPECT_EQ(tooltips(), L{"first"});
        s.move(130, 20);  // to the neighbour: false, then true, tooltip gone
        EXPECT_EQ(take_log(), (L{"cb1(false)", "cb2(true)"}));
        EXPECT_EQ(tooltips(), L{});
        EXPECT_EQ(input::pointer_move(s.window, 300, 200), 0u);
        EXPECT_EQ(take_log(), L{"cb2(false)"});
        s.move(20, 20);
        s.advance(600);
        EXPECT_EQ(tooltips(), L{"first"});
        input::pointer_leave(s.window);
        EXPECT_EQ(tooltips(), L{});
        EXPECT_EQ(take_log(), (L{"cb1(true)", "cb1(false)"}));
    });
}

// A shown tooltip follows its control: a new text replaces it, no text
// takes it away. And none outlives its page: when the control leaves the
// window (the page was replaced under a still pointer) or is hidden, its
// tooltip goes at the next tick and does not come back.
TEST(InputMotion, ATooltipFollowsItsControlAndItsPage) {
    on_scene([](Scene& s) {
        auto tooltips = [&] {
            std::vector<std::string> out;
            for (const Overlay& o : s.overlays())
                if (o.kind == Overlay::Tooltip) out.push_back(o.text);
            return out;
        };
        auto set_tip = [](WidgetId id, const char* text) {
            const Pval arg = value::from_str(text);
            api::call_method(id, "setTooltip", &arg, 1, handle_value(id));
        };
        WidgetId pause = s.add(WidgetKind::Button, {10, 10, 100, 30});
        set_tip(pause, "暂停");
        s.move(20, 20);
        s.advance(600);
        EXPECT_EQ(tooltips(), L{"暂停"});
        set_tip(pause, "继续");
        EXPECT_EQ(tooltips(), L{"继续"});
        set_tip(pause, "");
        EXPECT_EQ(tooltips(), L{});

        const std::function<void(WidgetId)> leave[] = {
            [&](WidgetId id) { widgets::clear_children(s.root); (void)id; },
            [&](WidgetId id) { edit(id, [](WidgetNode& n) { n.visible = false; }); },
        };
        for (const auto& away : leave) {
            WidgetId back = s.add(WidgetKind::Button, {10, 10, 100, 30});
            set_tip(back, "返回");
            s.move(30, 20);
            s.advance(600);
            ASSERT_EQ(tooltips(), L{"返回"});
            away(back);
            s.advance(16);
            EXPECT_EQ(tooltips(), L{});
            s.advance(1000);
            EXPECT_EQ(tooltips(), L{});
            widgets::clear_children(s.root);
        }
    });
}

// An open menu, drop-down or popover does not stop the tooltips of the
// widgets the pointer is over: one shown stays, and one comes 600 ms after
// the pointer arrives, as without the overlay (a widget inside a popover
// shows its tooltip so).
TEST(InputMotion, TooltipsWhileAMenuIsOpen) {
    for (Overlay::Kind kind : {Overlay::Menu, Overlay::Dropdown, Overlay::Popover}) {
        SCOPED_TRACE(static_cast<int>(kind));
        on_scene([&](Scene& s) {
            WidgetId a = s.add(WidgetKind::Button, {10, 10, 100, 30});
            edit(a, [](WidgetNode& n) { n.tooltip = "管理应用"; });
            auto tooltips = [&] {
                size_t n = 0;
                for (const Overlay& o : s.overlays()) n += o.kind == Overlay::Tooltip;
                return n;
            };
            s.move(20, 20);
            s.advance(600);
            EXPECT_EQ(tooltips(), 1u);
            Overlay o;
            o.kind = kind;
            o.widget = a;
            o.x = 300;  // a menu away from the pointer
            o.y = 200;
            s.push_overlay(std::move(o));
            s.advance(16);
            EXPECT_EQ(tooltips(), 1u);
            s.move(22, 20);
            s.advance(1000);
            EXPECT_EQ(tooltips(), 1u);
            s.move(250, 60);  // off the button: it goes
            EXPECT_EQ(tooltips(), 0u);
            s.move(20, 20);
            s.advance(599);
            EXPECT_EQ(tooltips(), 0u);
            s.advance(1);
            EXPECT_EQ(tooltips(), 1u);
        });
    }
}

TEST(InputMotion, RepaintsOnlyWhatTheMovementChanged) {
    on_scene([](Scene& s) {
        WidgetId a = s.add(WidgetKind::Button, {10, 10, 100, 30});
        WidgetId b = s.add(WidgetKind::Button, {120, 10, 100, 30});
        (void)a, (void)b;
        s.move(20, 20);
        refresh::take_damage(s.window);
        uint64_t paint = refresh::paint_revision(), layout = refresh::layout_revision();
        input::pointer_move(s.window, 25, 22);  // same hover, no callbacks, no drag
        EXPECT_EQ(refresh::paint_revision(), paint);
        EXPECT_EQ(refresh::take_damage(s.window), std::nullopt);
        input::pointer_move(s.window, 130, 20);  // hover change: the two rectangles, grown by 6
        EXPECT_EQ(refresh::paint_revision(), paint);
        EXPECT_EQ(refresh::take_damage(s.window), (std::optional<Rect>(Rect{4, 4, 222, 42})));
        EXPECT_EQ(refresh::layout_revision(), layout);
        // While a drag lasts the whole UI is notified.
        WidgetId slider = s.add(WidgetKind::Slider, {0, 100, 200, 30});
        (void)slider;
        s.press(50, 110);
        layout = refresh::layout_revision();
        input::pointer_move(s.window, 51, 110);
        EXPECT_GT(refresh::layout_revision(), layout);
        s.release(51, 110);
    });
}

TEST(InputMotion, PressedWidgetGetsMovesThroughItsOwnChain) {
    on_scene([](Scene& s) {
        WidgetId b = s.add(WidgetKind::Button, {10, 10, 100, 30});
        s.set(s.root, Slot::MouseMove, recorder<3>(3));
        s.move(20, 20);
        EXPECT_EQ(take_log(), L{"cb3(20f, 20f, 0)"});
        s.move(20, 20);  // not moved: no callback
        EXPECT_EQ(take_log(), L{});
        s.press(20, 20);
        s.move(300, 200);  // off the button, still its chain, flag 1
        EXPECT_EQ(take_log(), L{"cb3(300f, 200f, 1)"});
        s.release(300, 200);
        (void)b;
    });
}

TEST(InputMotion, TableRowUnderThePointer) {
    on_scene([](Scene& s) {
        WidgetId t = s.add(WidgetKind::Table, {0, 0, 300, 200});
        edit(t, [](WidgetNode& n) { kind_of<kinds::Table>(n).rows = {{"a"}, {"b"}}; });
        auto row = [&] { return edit(t, [](WidgetNode& n) { return kind_of<kinds::Table>(n).hovered_row; }); };
        struct Case {
            int32_t y;
            std::optional<size_t> row;
        } cases[] = {{10, std::nullopt}, {37, std::nullopt}, {38, 0}, {75, 0}, {76, 1}, {113, 1}, {114, std::nullopt}};
        for (const Case& c : cases) {
            s.move(50, c.y);
            EXPECT_EQ(row(), c.row) << c.y;
        }
    });
}

TEST(InputMotion, TextFieldDragAndWordSelection) {
    on_scene([](Scene& s) {
        WidgetId f = s.add(WidgetKind::TextField, {0, 0, 400, 30});
        edit(f, [](WidgetNode& n) { kind_of<kinds::TextField>(n).editor.set_text("alpha beta gamma"); });
        auto sel = [&] {
            return edit(f, [](WidgetNode& n) {
                const auto& e = kind_of<kinds::TextField>(n).editor;
                return std::make_pair(e.anchor, e.caret);
            });
        };
        // Character positions from the glyph source itself.
        auto x_of = [](uint32_t chars) {
            return 8 + static_cast<int32_t>(text::prefix_width("alpha beta gamma", chars, 14));
        };
        s.press(x_of(7) + 1, 15);
        EXPECT_EQ(sel(), std::make_pair(7u, 7u));
        s.move(x_of(14) + 1, 15);
        s.release(x_of(14) + 1, 15);
        EXPECT_EQ(sel(), std::make_pair(7u, 14u));
        s.advance(1000);
        s.click(x_of(7) + 1, 15);
        s.click(x_of(7) + 1, 15);  // a double click selects the word
        EXPECT_EQ(sel(), std::make_pair(6u, 11u));
    });
}

TEST(InputMotion, TextAreaRowsFromTheLineHeight) {
    on_scene([](Scene& s) {
        WidgetId a = s.add(WidgetKind::TextArea, {0, 0, 400, 200});
        edit(a, [](WidgetNode& n) {
            auto& e = kind_of<kinds::TextArea>(n).editor;
            e.multiline = true;
            e.set_text("one\ntwo\nthree");
        });
        // 14 px text: lines are 20 px high, from y 8; x 0 is a line's start.
        struct Case {
            int32_t y;
            uint32_t index;
        } cases[] = {{0, 0}, {27, 0}, {28, 4}, {48, 8}, {190, 8}};
        for (const Case& c : cases)
            EXPECT_EQ(edit(a, [&](WidgetNode& n) { return input::text_index_at(n, 0, c.y); }), c.index) << c.y;
    });
}

TEST(InputHit, PathsClipOnlyInClippingKindsAndTakeTheTopmostChild) {
    on_scene([](Scene& s) {
        WidgetId col = s.add(WidgetKind::Column, {0, 0, 100, 100});
        WidgetId over = s.add(WidgetKind::Spacer, {50, 0, 150, 50}, col);     // overflows to x 200
        WidgetId sv = s.add(WidgetKind::ScrollView, {0, 150, 100, 100});
        WidgetId inner = make(WidgetKind::Column);
        widgets::add_child(sv, inner);
        place(inner, 0, 150, 100, 100);
        WidgetId clipped = s.add(WidgetKind::Spacer, {50, 150, 150, 50}, inner);
        WidgetId stack = s.add(WidgetKind::Stack, {200, 0, 100, 100});
        WidgetId under = s.add(WidgetKind::Spacer, {200, 0, 100, 100}, stack);
        WidgetId top = s.add(WidgetKind::Spacer, {200, 0, 50, 50}, stack);
        WidgetId off = s.add(WidgetKind::Column, {300, 150, 100, 100});
        WidgetId below_off = s.add(WidgetKind::Spacer, {300, 150, 50, 50}, off);
        edit(off, [](WidgetNode& n) { n.enabled = false; });
        (void)under;
        struct Case {
            int32_t x, y;
            std::vector<WidgetId> path;
        } cases[] = {
            {150, 10, {s.root, col, over}},      // overflow of a Column is hit
            {150, 160, {s.root}},                // overflow of a ScrollView is not
            {60, 160, {s.root, sv, inner, clipped}},
            {210, 10, {s.root, stack, top}},     // the later child is on top
            {310, 160, {s.root}},                // a disabled subtree is unreachable
        };
        for (const Case& c : cases)
            EXPECT_EQ(s.ctx([&](UiContext& u) { return input::window_hit_path(u, s.window, c.x, c.y); }), c.path)
                << c.x << "," << c.y;
        (void)below_off;
    });
}

TEST(InputHit, CursorKinds) {
    on_scene([](Scene& s) {
        WidgetId field = s.add(WidgetKind::TextField, {0, 0, 100, 30});
        WidgetId named = s.add(WidgetKind::Container, {0, 40, 100, 30});
        WidgetId odd = s.add(WidgetKind::TextField, {0, 80, 100, 30});
        WidgetId link = s.add(WidgetKind::Link, {0, 120, 100, 30});
        WidgetId clickable = s.add(WidgetKind::Container, {0, 160, 100, 30});
        WidgetId area = s.add(WidgetKind::TextArea, {200, 0, 100, 100});
        edit(named, [](WidgetNode& n) { n.cursor = "pointer"; });
        edit(odd, [](WidgetNode& n) { n.cursor = "zoom-in"; });
        s.set(clickable, Slot::Click, recorder<4>(0));
        edit(area, [](WidgetNode& n) {
            auto& e = kind_of<kinds::TextArea>(n).editor;
            e.multiline = true;
            e.set_text("1\n2\n3\n4\n5\n6\n7\n8");
        });
        struct Case {
            int32_t x, y;
            const char* cursor;
        } cases[] = {{10, 10, "text"},     {10, 50, "hand"},     {10, 90, "default"}, {10, 130, "hand"},
                     {10, 170, "hand"},    {250, 50, "text"},    {295, 50, "default"}, {350, 250, "default"}};
        for (const Case& c : cases) {
            s.move(c.x, c.y);
            EXPECT_EQ(s.ctx([&](UiContext& u) { return input::cursor_kind(u, s.window); }), c.cursor)
                << c.x << "," << c.y;
        }
        // A window text selection of this window makes it "text" everywhere,
        // over an open menu too; one of another window does not.
        for (WidgetId owner : {s.window, s.window + 1000}) {
            s.ctx([&](UiContext& u) {
                TextSelection sel;
                sel.window = owner;
                u.selection = sel;
                return 0;
            });
            s.move(10, 90);
            EXPECT_EQ(s.ctx([&](UiContext& u) { return input::cursor_kind(u, s.window); }),
                      owner == s.window ? "text" : "default");
            s.ctx([&](UiContext& u) { u.selection.reset(); return 0; });
        }
        // An open context menu makes it "default" everywhere.
        Overlay menu;
        menu.kind = Overlay::Menu;
        menu.x = 300;
        menu.y = 250;
        s.push_overlay(menu);
        s.move(10, 10);
        EXPECT_EQ(s.ctx([&](UiContext& u) { return input::cursor_kind(u, s.window); }), "default");
        EXPECT_EQ(s.fake->cursor, cocoa::cursor_for_kind("default"));
        s.ctx([&](UiContext& u) { u.overlays_mut(s.window).clear(); return 0; });
        // The view asks after every movement and shows the system cursor.
        s.move(10, 130);
        EXPECT_EQ(s.fake->cursor, cocoa::cursor_for_kind("hand"));
        s.move(10, 10);
        EXPECT_EQ(s.fake->cursor, cocoa::cursor_for_kind("text"));
        (void)field, (void)link;
    });
}

}  // namespace
}  // namespace inputtest
