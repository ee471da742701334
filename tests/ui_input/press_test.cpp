// Press and release on the fake window system: sliders, double clicks,
// widget drags and drops, focus, context menus, mouse-down and mouse-up,
// and the separate runs of the actions of a press and its release.
#include "scene.h"
#include "ui/platform/open_url.h"

namespace inputtest {
namespace {

using L = std::vector<std::string>;

MenuItem menu_item(std::string label) {
    MenuItem m;
    m.label = std::move(label);
    return m;
}

TEST(InputPress, SliderTakesTheValueUnderThePointerOnce) {
    on_scene([](Scene& s) {
        WidgetId slider = s.add(WidgetKind::Slider, {20, 10, 216, 24});
        // The template number tags this callback's log entries and the argument is how many values
        // it receives, so a change to 50 is logged as cb1(50f).
        Pval cb = recorder<1>(1);
        edit(slider, [&](WidgetNode& n) {
            auto& k = kind_of<kinds::Slider>(n);
            k.min = 0, k.max = 100, k.step = 10, k.value = 20, k.on_change = cb;
        });
        // The track is inset 8 px at each end of the 216 px widget, leaving 200 px from x 28.
        // Pressing at 128 is 100 px along it, half of 0 to 100, so the value is 50. The change
        // arrives on the press, before any release.
        s.press(20 + 108, 20);
        EXPECT_EQ(take_log(), L{"cb1(50f)"});
        s.release(20 + 108, 20);
        s.press(20 + 108, 20);
        s.release(20 + 108, 20);
        EXPECT_EQ(take_log(), L{});  // same value: nothing queued
        // Dragging follows the pointer, snapped to the step, clamped at the ends.
        s.press(20 + 108, 20);
        // 200 * 63 / 100 is 126 px along the track, a raw value of 63, which the step of 10 snaps
        // to 60.
        s.move(20 + 8 + 200 * 63 / 100, 20);
        // This point and the next lie outside the widget. The drag keeps following the pointer
        // there, and the value stops at max and then at min.
        s.move(20 + 400, 20);
        s.move(-50, 20);
        s.release(-50, 20);
        EXPECT_EQ(take_log(), (L{"cb1(60f)", "cb1(100f)", "cb1(0f)"}));
        EXPECT_EQ(edit(slider, [](WidgetNode& n) { return kind_of<kinds::Slider>(n).value; }), 0.0);
    });
}

TEST(InputPress, DoubleClickNeedsTheSameTargetWithinTimeAndDistance) {
    // One click: the clock moves on by after_ms first, then the click lands at (50 + dx, 30 + dy).
    // The offsets are from that fixed point, not from the previous click, so they equal the
    // distance between clicks only because every case starts at 0, 0.
    struct Step {
        uint64_t after_ms;
        int32_t dx, dy;
        bool double_click;
    };
    struct Case {
        // Distance is judged on each axis by itself: -5, 5 is about 7 px away in a straight line
        // and still pairs, while 6, 0 does not. In the first case the third click is well within
        // time and distance, yet stays single because the second one used up the pair.
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"pair, then a third press starts a new pair", {{0, 0, 0, false}, {200, 3, 3, true}, {100, 0, 0, false}}},
        {"at 450 ms still a pair", {{0, 0, 0, false}, {450, 0, 0, true}}},
        {"at 451 ms two singles", {{0, 0, 0, false}, {451, 0, 0, false}}},
        {"6 px apart is too far", {{0, 0, 0, false}, {10, 6, 0, false}}},
        {"5 px apart on both axes is near", {{0, 0, 0, false}, {10, -5, 5, true}}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh scene, so the last click of one case cannot pair with the first
        // click of the next.
        on_scene([&](Scene& s) {
            WidgetId b = s.add(WidgetKind::Button, {10, 10, 100, 40});
            s.set(b, Slot::DoubleClick, recorder<2>(0));
            for (const Step& st : c.steps) {
                s.advance(st.after_ms);
                s.click(50 + st.dx, 30 + st.dy);
                EXPECT_EQ(take_log(), st.double_click ? L{"cb2()"} : L{}) << c.name;
            }
        });
    }
}

// The same rule on the fake's virtual clock: the loop's ticks move the UI
// clock between the scheduled clicks.
TEST(InputPress, DoubleClickOnTheVirtualClock) {
    // on_scene would run the whole body inside one scheduled callback, with no ticks between the
    // clicks. Here each click is its own callback, so the scene is built directly and the test
    // runs and quits the loop itself.
    on_fresh_thread([] {
        Scene s;
        WidgetId b = s.add(WidgetKind::Button, {10, 10, 100, 40});
        s.set(b, Slot::DoubleClick, recorder<12>(0));
        std::vector<std::pair<uint64_t, size_t>> seen;  // (UI clock, double clicks so far)
        auto click_at = [&](uint64_t ms) {
            // This inner callback runs long after click_at has returned. It may use s and seen,
            // which outlive the loop, but must not read ms, a parameter that is gone by then and
            // that the capture by reference would not keep alive.
            s.fake->at(ms, [&] {
                s.click(50, 30);
                // The log is not emptied in this test, so its size is the running total of double
                // clicks.
                seen.emplace_back(s.ctx([](UiContext& c) { return c.clock; }), g_log.size());
            });
        };
        // Scene::play normally looks up the view handle. Without it the handle stays 0, so it has
        // to be fetched once the window is open and before the first click at 100 ms.
        s.fake->at(1, [&] {
            for (const cocoa::CWin& r : cocoa::windows())
                if (r.id == s.window) s.handle = r.view;
        });
        click_at(100);
        click_at(400);   // 300 ms later: a pair
        click_at(700);   // a new first click
        click_at(1200);  // 500 ms later: single again
        s.fake->at(1300, [] { cocoa::quit(); });
        cocoa::run(s.window);
        // Stops here if a click did not run, since the lines below index all four entries.
        ASSERT_EQ(seen.size(), 4u);
        // The UI clock advances in ticks, so the 300 ms gap is accepted with 20 ms of slack either
        // way.
        EXPECT_GE(seen[1].first - seen[0].first, 280u);
        EXPECT_LE(seen[1].first - seen[0].first, 320u);
        EXPECT_EQ(seen[0].second, 0u);
        EXPECT_EQ(seen[1].second, 1u);
        EXPECT_EQ(seen[2].second, 1u);
        EXPECT_EQ(seen[3].second, 1u);
    });
}

TEST(InputPress, MouseDownAndClickRunInSeparateRunsInOrder) {
    on_scene([](Scene& s) {
        WidgetId b = s.add(WidgetKind::Button, {10, 10, 100, 40});
        Pval down = recorder<3>(3);
        s.set(b, Slot::MouseDown, down);
        s.set(b, Slot::MouseUp, recorder<4>(3));
        edit(b, [&](WidgetNode& n) { kind_of<kinds::Button>(n).on_click = recorder<5>(0); });
        s.press(30, 25);
        // The arguments are the button number, then the position relative to the widget: 30 - 10
        // and 25 - 10.
        EXPECT_EQ(take_log(), L{"cb3(0, 20f, 15f)"});
        s.release(35, 20);
        // One release yields both entries, and the mouse-up must come before the click.
        EXPECT_EQ(take_log(), (L{"cb4(0, 25f, 10f)", "cb5()"}));
        // Released elsewhere: the mouse-up still comes, the click does not.
        s.press(30, 25);
        // Drops the mouse-down entry, so the next check sees only what the release causes.
        take_log();
        s.release(300, 200);
        EXPECT_EQ(take_log(), L{"cb4(0, 290f, 190f)"});
    });
}

TEST(InputPress, WidgetDragDropsOnlyPastFourPixels) {
    on_scene([](Scene& s) {
        WidgetId row = s.add(WidgetKind::Row, {0, 100, 300, 50});
        // The three children cover x 0 to 300 in steps of 100, which gives the row the midpoints
        // 50, 150 and 250 that decide the drop index.
        for (int i = 0; i < 3; ++i) s.add(WidgetKind::Spacer, {100 * i, 100, 100, 50}, row);
        s.set(row, Slot::DropItem, recorder<6>(4));
        WidgetId src = s.add(WidgetKind::Container, {0, 0, 60, 40});
        s.set(src, Slot::Click, recorder<7>(0));
        edit(src, [&](WidgetNode& n) {
            n.draggable = true;
            n.drag_payload = value::integer(99);
        });
        s.press(10, 10);
        s.move(13, 10);
        s.release(13, 10);
        EXPECT_EQ(take_log(), L{"cb7()"});  // 3 px: an ordinary click, no drop
        s.press(10, 10);
        s.move(60, 120);
        // No move precedes this release, so the drop uses the release point and not the last move
        // at 60. The callback gets the payload 99, index 1 because 120 lies between the midpoints
        // 50 and 150, and window coordinates: y is 120, not 20 within the row. The source logs no
        // click.
        s.release(120, 120);
        EXPECT_EQ(take_log(), L{"cb6(99, 1, 120f, 120f)"});
        EXPECT_EQ(s.ctx([](UiContext& c) { return c.drag.kind; }), PointerDrag::None);
    });
}

// The index counts the children whose midpoint the pointer has reached, and a pointer exactly on a
// midpoint counts as past it: in the row, x 49 gives 0 and x 50 gives 1. The column's children
// start at y 60 and are 80 tall, so its first midpoint is 100. Past the last midpoint the index is
// 3, which appends.
TEST(InputPress, DropIndexAlongTheContainerAxis) {
    on_scene([](Scene& s) {
        WidgetId row = s.add(WidgetKind::Row, {0, 0, 300, 50});
        WidgetId col = s.add(WidgetKind::Column, {0, 60, 100, 300});
        for (int i = 0; i < 3; ++i) {
            s.add(WidgetKind::Spacer, {100 * i, 0, 100, 50}, row);
            s.add(WidgetKind::Spacer, {0, 60 + 80 * i, 100, 80}, col);
        }
        struct Case {
            WidgetId target;
            int32_t x, y;
            size_t index;
        } cases[] = {{row, 10, 0, 0},  {row, 49, 0, 0},   {row, 50, 0, 1},   {row, 120, 0, 1},
                     {row, 290, 0, 3}, {col, 0, 99, 0},   {col, 0, 100, 1},  {col, 0, 299, 3}};
        for (const Case& c : cases)
            EXPECT_EQ(s.ctx([&](UiContext& u) { return input::drop_index(u, c.target, c.x, c.y); }), c.index)
                << c.x << "," << c.y;
    });
}

TEST(InputPress, FocusMovesToInteractiveTargetsAndClearsElsewhere) {
    on_scene([](Scene& s) {
        WidgetId a = s.add(WidgetKind::TextField, {10, 10, 200, 30});
        WidgetId b = s.add(WidgetKind::Button, {10, 50, 100, 30});
        s.set(a, Slot::Blur, recorder<8>(0));
        s.set(b, Slot::Focus, recorder<9>(0));
        s.click(20, 20);
        EXPECT_EQ(s.ctx([](UiContext& c) { return c.focus; }), OptId{a});
        s.click(20, 60);
        EXPECT_EQ(take_log(), (L{"cb8()", "cb9()"}));  // blur before focus
        EXPECT_EQ(s.ctx([](UiContext& c) { return c.focus; }), OptId{b});
        s.click(300, 250);  // empty space
        EXPECT_EQ(s.ctx([](UiContext& c) { return c.focus; }), std::nullopt);
        // A disabled button is not hit: the press reaches nothing.
        edit(b, [](WidgetNode& n) { n.enabled = false; });
        // Calls the entry directly because Scene::press returns nothing; 0 means that no widget
        // took the press.
        EXPECT_EQ(input::pointer_down(s.window, 20, 60, 0), 0u);
    });
}

TEST(InputPress, SecondaryPressOpensTheContextMenuWithoutMovingFocus) {
    on_scene([](Scene& s) {
        WidgetId field = s.add(WidgetKind::TextField, {10, 10, 200, 30});
        WidgetId box = s.add(WidgetKind::Container, {10, 100, 200, 100});
        edit(box, [](WidgetNode& n) { n.context_menu = {menu_item("Copy"), menu_item("Paste")}; });
        // Gives the field the focus first, so the last check can tell that the secondary press
        // left it there.
        s.click(20, 20);
        EXPECT_EQ(input::pointer_down(s.window, 50, 150, 2), box);
        std::vector<Overlay> o = s.overlays();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].kind, Overlay::Menu);
        EXPECT_EQ(o[0].widget, OptId{box});
        // The menu opens at the pointer in window coordinates; relative to the box it would be 40,
        // 50.
        EXPECT_EQ(o[0].x, 50);
        EXPECT_EQ(o[0].y, 150);
        EXPECT_EQ(o[0].items.size(), 2u);
        EXPECT_EQ(s.ctx([](UiContext& c) { return c.focus; }), OptId{field});
    });
}

// Every button but the primary's own selection steps and the secondary's
// context menu presses alike: the middle button (1) on a text field gets the
// mouse-down callback with its number, takes the focus, moves the caret and
// starts the text-selection drag as the primary button does, and inserts
// nothing (the clipboard holds text all along); its release completes the
// click.
TEST(InputPress, EveryButtonPressesATextFieldAlike) {
    // Button 2 fits in this list because the field has no context menu. On a widget with one, the
    // secondary press opens the menu and leaves the focus alone, as the test above shows.
    for (int32_t button : {0, 1, 2}) {
        on_scene([&](Scene& s) {
            SCOPED_TRACE(button);
            s.fake->pasteboard["public.utf8-plain-text"] = "pasted";
            WidgetId other = s.add(WidgetKind::Button, {10, 100, 100, 30});
            WidgetId field = s.add(WidgetKind::TextField, {10, 10, 200, 30});
            s.set(field, Slot::MouseDown, recorder<13>(3));
            edit(field, [](WidgetNode& n) {
                auto& ed = kind_of<kinds::TextField>(n).editor;
                ed.insert("hello");
                // Puts the caret at the start, so that finding it at 5 later proves the press
                // moved it.
                ed.move_to(0, false);
            });
            // Moves the focus to another widget, so the field can only have gained it from the
            // press under test.
            s.click(20, 110);
            ASSERT_EQ(s.ctx([](UiContext& c) { return c.focus; }), OptId{other});
            take_log();
            // Right of the text: the caret goes to its end.
            EXPECT_EQ(input::pointer_down(s.window, 205, 25, button), field);
            EXPECT_EQ(take_log(), L{"cb13(" + std::to_string(button) + ", 195f, 15f)"});
            EXPECT_EQ(s.ctx([](UiContext& c) { return c.focus; }), OptId{field});
            EXPECT_EQ(s.ctx([](UiContext& c) { return c.pressed_widget; }), OptId{field});
            EXPECT_EQ(s.ctx([](UiContext& c) { return c.drag.kind; }), PointerDrag::TextSelect);
            EXPECT_EQ(edit(field, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.caret; }), 5u);
            EXPECT_EQ(input::pointer_up(s.window, 205, 25, button), field);
            EXPECT_EQ(edit(field, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.text; }), "hello");
        });
    }
}

TEST(InputPress, PanOfAScrollViewStartsPastSixPixelsAndCancelsTheClick) {
    on_scene([](Scene& s) {
        WidgetId sv = s.add(WidgetKind::ScrollView, {0, 0, 200, 200});
        WidgetId col = make(WidgetKind::Column);
        widgets::add_child(sv, col);
        place(col, 0, 0, 200, 1000);
        // No layout pass measures the content here, so its height is set by hand; 1000 in a view
        // of 200 leaves room to scroll.
        edit(sv, [](WidgetNode& n) { kind_of<kinds::ScrollView>(n).content_height = 1000; });
        WidgetId text = s.add(WidgetKind::Text, {0, 0, 200, 30}, col);
        (void)text;
        WidgetId button = s.add(WidgetKind::Button, {0, 40, 100, 30}, col);
        edit(button, [&](WidgetNode& n) { kind_of<kinds::Button>(n).on_click = recorder<10>(0); });
        // A plain Text inside: the ScrollView takes the press and pans.
        EXPECT_EQ(input::pointer_down(s.window, 50, 10, 0), sv);
        s.move(50, 4);  // 6 px: not yet
        EXPECT_EQ(edit(sv, [](WidgetNode& n) { return kind_of<kinds::ScrollView>(n).scroll_y; }), 0);
        s.move(50, 3);
        // Once the threshold is passed the view scrolls by the whole distance from the press, 10 -
        // 3 = 7, not just by the part beyond 6 px.
        EXPECT_EQ(edit(sv, [](WidgetNode& n) { return kind_of<kinds::ScrollView>(n).scroll_y; }), 7);
        // A release that ends a pan completes no click and returns 0.
        EXPECT_EQ(input::pointer_up(s.window, 50, 3, 0), 0u);
        // A touch press on the Button pans too; lifting without moving clicks.
        input::pointer_down_at(s.window, 20, 50, 0, true);
        // The drag is already a pan at the press, before any movement. The click is lost only if
        // the pointer then moves far enough, as the 20 px move further down does.
        EXPECT_EQ(s.ctx([](UiContext& c) { return c.drag.kind; }), PointerDrag::Pan);
        EXPECT_EQ(input::pointer_up(s.window, 20, 50, 0), button);
        EXPECT_EQ(take_log(), L{"cb10()"});
        input::pointer_down_at(s.window, 20, 50, 0, true);
        s.move(20, 30);
        EXPECT_EQ(input::pointer_up(s.window, 20, 30, 0), 0u);
        EXPECT_EQ(take_log(), L{});
    });
}

TEST(InputPress, HorizontalScrollViewPansOnTouchOnly) {
    on_scene([](Scene& s) {
        WidgetId sv = s.add(WidgetKind::ScrollView, {0, 0, 200, 100});
        WidgetId row = make(WidgetKind::Row);
        widgets::add_child(sv, row);
        place(row, 0, 0, 600, 100);
        s.add(WidgetKind::Text, {0, 0, 100, 30}, row);
        edit(sv, [](WidgetNode& n) {
            auto& k = kind_of<kinds::ScrollView>(n);
            k.horizontal = true;
            k.content_width = 600;
        });
        auto scroll_x = [&] { return edit(sv, [](WidgetNode& n) { return kind_of<kinds::ScrollView>(n).scroll_x; }); };
        s.press(50, 10);
        // A mouse press on the same kind of content does start a pan in the vertical view above,
        // but not in a horizontal one.
        EXPECT_EQ(s.ctx([](UiContext& c) { return c.drag.kind; }), PointerDrag::None);
        s.move(20, 10);
        s.release(20, 10);
        EXPECT_EQ(scroll_x(), 0);
        input::pointer_down_at(s.window, 50, 10, 0, true);
        s.move(20, 10);
        EXPECT_EQ(scroll_x(), 30);
        input::pointer_up(s.window, 20, 10, 0);
    });
}

TEST(InputPress, SplitDividerDragsAndDoubleClickCollapses) {
    on_scene([](Scene& s) {
        WidgetId sp = s.add(WidgetKind::SplitView, {0, 0, 406, 100});
        edit(sp, [](WidgetNode& n) { kind_of<kinds::SplitView>(n).collapsible = true; });
        // available 400, divider at 200: within 7 px it is hit.
        EXPECT_EQ(s.ctx([&](UiContext& c) { return input::cursor_kind(c, s.window); }), "default");
        s.move(206, 50);
        EXPECT_EQ(s.ctx([&](UiContext& c) { return input::cursor_kind(c, s.window); }), "resize-we");
        s.press(206, 50);
        s.move(300, 50);
        s.release(300, 50);
        // The ratio comes from the pointer's position, 300 / 400. The 6 px between the divider and
        // the point where it was grabbed are not carried along, or the result would be 294 / 400.
        EXPECT_FLOAT_EQ(edit(sp, [](WidgetNode& n) { return kind_of<kinds::SplitView>(n).ratio; }), 0.75f);
        // Goes well past the 450 ms limit for a pair, so the two clicks that follow form a pair of
        // their own.
        s.advance(1000);
        s.click(300, 50);
        s.click(300, 50);
        auto k = edit(sp, [](WidgetNode& n) { return kind_of<kinds::SplitView>(n); });
        EXPECT_TRUE(k.collapsed);
        // Collapsing sets the ratio to 1 and keeps the dragged 0.75 in saved_ratio.
        EXPECT_EQ(k.ratio, 1.0f);
        EXPECT_FLOAT_EQ(k.saved_ratio, 0.75f);
    });
}

TEST(InputPress, LinksOpenOnlyCheckedUrlsAndACallbackWins) {
    on_scene([](Scene& s) {
        // Returns the opener launches logged since the last call and clears the fake's whole log,
        // other entries included.
        auto launched = [&] {
            std::vector<std::string> out;
            for (const std::string& line : s.fake->log)
                if (line.rfind("launch_url_opener", 0) == 0) out.push_back(line);
            s.fake->log.clear();
            return out;
        };
        struct Case {
            const char* href;
            bool callback;
            bool opened;
            size_t calls;
        } cases[] = {
            {"https://example.org/?q=a;b", false, true, 0},
            {"file:///etc/passwd", false, false, 0},
            {"-n https://x", false, false, 0},
            {"javascript:alert(1)", false, false, 0},
            {"https://example.org", true, false, 1},  // both set: only the callback
            {"", false, false, 0},
        };
        WidgetId link = s.add(WidgetKind::Link, {10, 10, 100, 20});
        Pval cb = recorder<11>(0);
        for (const Case& c : cases) {
            launched();
            edit(link, [&](WidgetNode& n) {
                auto& l = kind_of<kinds::Link>(n);
                l.href = c.href;
                // The link is shared by all rows, so the callback has to be reset to null;
                // otherwise the row after the one with a callback would still log a call.
                l.on_click = c.callback ? cb : value::null();
            });
            // Keeps the clicks of successive rows, which hit the same spot, from pairing into a
            // double click.
            s.advance(1000);
            s.click(20, 20);
            std::string line = "launch_url_opener";
            // The expected line is built with the platform's own argument list, so this checks
            // whether the opener is launched with that list, not what the list contains. For rows
            // that must not open, the line is built but not compared.
            for (const std::string& a : platform::url_opener_argv(c.href)) line += " " + a;
            EXPECT_EQ(launched(), c.opened ? std::vector<std::string>{line} : std::vector<std::string>{}) << c.href;
            EXPECT_EQ(take_log().size(), c.calls) << c.href;
        }
    });
}

}  // namespace
}  // namespace inputtest
