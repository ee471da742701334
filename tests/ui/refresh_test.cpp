// Revisions, damage and frame pacing.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets/ops.h"

using namespace uitest;

namespace {

// Makes a widget under a parent and gives it a rectangle by hand, so tests know the exact geometry
// without running a layout. The result of add_child is not checked; a refused child would be left
// without a window.
WidgetId placed(WidgetId parent, WidgetKind k, Rect r) {
    WidgetId id = make(k);
    widgets::add_child(parent, id);
    with_context([&](UiContext& c) { c.find(id)->rect = r; });
    return id;
}

TEST(Refresh, DamageMergesIntoOneRectangle) {
    WidgetId win = make(WidgetKind::Window), col = placed(win, WidgetKind::Column, {0, 0, 400, 300});
    WidgetId a = placed(col, WidgetKind::Text, {10, 10, 20, 20});
    WidgetId b = placed(col, WidgetKind::Text, {100, 100, 10, 10});
    auto before = refresh::window_revision(win);
    auto d1 = refresh::damage_widget(a);
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1->first, win);
    // Damage is the widget's rectangle grown by 6 on each side: 10 - 6 = 4 for the origin and 20 +
    // 2 * 6 = 32 for the size.
    EXPECT_EQ(d1->second, (Rect{4, 4, 32, 32}));
    auto d2 = refresh::damage_widget(b);
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->second, (Rect{94, 94, 22, 22}));  // the widget's own grown rectangle
    EXPECT_EQ(refresh::window_revision(win).second, before.second + 2);
    // The window keeps one rectangle that encloses both: it starts at 4 and ends at the farther
    // edge, 94 + 22 = 116, so each side is 116 - 4 = 112. Taking it empties the record, and the
    // next call finds nothing.
    EXPECT_EQ(refresh::take_damage(win), (Rect{4, 4, 112, 112}));
    EXPECT_EQ(refresh::take_damage(win), std::nullopt);
    EXPECT_EQ(refresh::window_revision(win).second, before.second + 2);  // taking keeps the counter
}

TEST(Refresh, DamageNeedsAWindow) {
    WidgetId win = make(WidgetKind::Window);
    EXPECT_TRUE(refresh::damage_widget(win));  // a window is its own first window
    WidgetId loose = make(WidgetKind::Text);
    EXPECT_FALSE(refresh::damage_widget(loose));
    // The refused call must leave no trace: an id without a record reads as 0.
    EXPECT_EQ(refresh::window_revision(loose).second, 0u);
    EXPECT_FALSE(refresh::damage_widget(0));
    // Inside an exclusive borrow the call does nothing.
    with_context([&](UiContext&) { EXPECT_FALSE(refresh::damage_widget(win)); });
}

TEST(Refresh, WindowLayoutInvalidationRepaintsInFull) {
    WidgetId win = make(WidgetKind::Window);
    // Puts a damage rectangle in place first; without it the check for no damage after the
    // invalidation would pass for the wrong reason.
    ASSERT_TRUE(refresh::damage_widget(win));
    uint64_t data = refresh::data_revision();
    auto layout = refresh::window_layout_revision(win);
    refresh::invalidate_window_layout(win);
    EXPECT_EQ(refresh::take_damage(win), std::nullopt);
    EXPECT_EQ(refresh::window_layout_revision(win).second, layout.second + 1);
    EXPECT_EQ(refresh::data_revision(), data + 1);
    // Read after the window's invalidation, so the steps below come from the next two calls alone.
    uint64_t l = refresh::layout_revision(), p = refresh::paint_revision();
    refresh::invalidate_layout();
    refresh::invalidate_paint();
    EXPECT_EQ(refresh::layout_revision(), l + 1);
    EXPECT_EQ(refresh::paint_revision(), p + 1);
    // Counted from before the window's invalidation, which added one. The two calls just above add
    // one between them, not one each.
    EXPECT_EQ(refresh::data_revision(), data + 2);
    // Destroying the window forgets its records.
    with_context([&](UiContext& c) { widgets::destroy(c, win); });
    EXPECT_EQ(refresh::window_revision(win).second, 0u);
    EXPECT_EQ(refresh::window_layout_revision(win).second, 0u);
}

TEST(Refresh, Visibility) {
    WidgetId win = make(WidgetKind::Window), col = placed(win, WidgetKind::Column, {});
    WidgetId a = placed(col, WidgetKind::Text, {});
    with_context([&](UiContext& c) {
        EXPECT_TRUE(refresh::visible(c, a));
        // Hiding a parent hides what is below it, though the child's own flag is untouched. The
        // flag is restored before the window goes into the hidden set, so the next check can fail
        // through that set alone.
        c.find(col)->visible = false;
        EXPECT_FALSE(refresh::visible(c, a));
        c.find(col)->visible = true;
        c.hidden.insert(win);
        EXPECT_FALSE(refresh::visible(c, a));
        c.hidden.clear();
        EXPECT_FALSE(refresh::visible(c, 0));
    });
}

// A widget of `kind` as a window's content, for the focus cases.
WidgetId in_window(UiContext& c, WidgetKind kind) {
    // Works on the context passed in, since the caller is already inside with_context and must not
    // borrow it a second time. The link is made by hand in both directions: content on the window
    // and parent on the widget.
    const WidgetId win = c.insert(make_kind(WidgetKind::Window));
    const WidgetId w = c.insert(make_kind(kind));
    std::get<kinds::Window>(c.find(win)->kind).content = w;
    c.find(w)->parent = win;
    return w;
}

// Frame pacing, each case in a context of its own.
TEST(Refresh, NextDelay) {
    struct Case {
        const char* name;
        std::function<void(UiContext&)> setup;
        // Milliseconds until the next tick is needed, or std::nullopt when nothing on screen will
        // change by itself.
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"nothing moves", [](UiContext&) {}, std::nullopt},
        {"a focused field at 1000",
         [](UiContext& c) {
             // The caret changes phase every 530 ms of the clock. After 1000 the next change is at
             // 2 * 530 = 1060, which is 60 away.
             c.clock = 1000;
             c.focus = in_window(c, WidgetKind::TextField);
         },
         60},
        // Its page replaced, the field is in no window: no caret to blink.
        // Kept against the rule that any focused editable field blinks: a
        // field in no window has no rectangle to damage, so each blink
        // repainted the whole window every 530 ms of an idle page, for a
        // caret nobody sees (the desktop client's idle library after a
        // sign-in).
        {"a focused field that left its window",
         [](UiContext& c) {
             c.clock = 1000;
             c.focus = c.insert(make_kind(WidgetKind::TextField));
         },
         std::nullopt},
        {"a read-only focused field",
         [](UiContext& c) {
             c.focus = in_window(c, WidgetKind::TextField);
             std::get<kinds::TextField>(c.find(*c.focus)->kind).editor.read_only = true;
         },
         std::nullopt},
        {"caret at a phase boundary",
         [](UiContext& c) {
             // 1060 is exactly two phases, so the wait is a full 530 and not 0, which would ask
             // for a tick at once.
             c.clock = 1060;
             c.focus = in_window(c, WidgetKind::TextArea);
         },
         530},
        {"an animated spinner", [](UiContext& c) { c.insert(make_kind(WidgetKind::Spinner)); }, 16},
        {"a determinate spinner",
         [](UiContext& c) {
             WidgetId s = c.insert(make_kind(WidgetKind::Spinner));
             // A spinner with a progress value shows a fixed state, so it needs no frames of its
             // own.
             std::get<kinds::Spinner>(c.find(s)->kind).progress = 0.5;
         },
         std::nullopt},
        {"an animated spinner and a toast due in 5",
         [](UiContext& c) {
             c.insert(make_kind(WidgetKind::Spinner));
             c.clock = 100;
             // The toast is due at 105 and the clock stands at 100, so it wins with 5 over the
             // spinner's 16: the nearest deadline decides. A toast already past its time gives 1,
             // as the next case shows, never 0.
             c.toasts[1].push_back(ToastEntry{"t", "info", 105});
         },
         5},
        {"an expired toast", [](UiContext& c) { c.toasts[1].push_back(ToastEntry{"t", "info", 0}); }, 1},
        {"a tooltip hover that began 650 ms ago",
         [](UiContext& c) {
             WidgetId w = c.insert(make_kind(WidgetKind::Button));
             c.find(w)->tooltip = "tip";
             c.hovered = w;
             c.clock = 1000;
             // A tooltip is due 600 ms after the hover began: 350 + 600 = 950 is already past at
             // 1000, so the delay is the minimum of 1.
             c.hover_start = 350;
         },
         1},
        {"a tooltip hover that began 100 ms ago",
         [](UiContext& c) {
             WidgetId w = c.insert(make_kind(WidgetKind::Button));
             c.find(w)->tooltip = "tip";
             c.hovered = w;
             c.clock = 1000;
             // Here the tooltip is due at 900 + 600 = 1500, which leaves 500.
             c.hover_start = 900;
         },
         500},
        {"a hover without a tooltip",
         [](UiContext& c) { c.hovered = c.insert(make_kind(WidgetKind::Button)); }, std::nullopt},
        {"a hover during a drag",
         [](UiContext& c) {
             WidgetId w = c.insert(make_kind(WidgetKind::Button));
             c.find(w)->tooltip = "tip";
             c.hovered = w;
             // Even the value 0 counts as a drag under way, and the tooltip's timer is then
             // ignored.
             c.drag_kind = 0;
         },
         std::nullopt},
        {"selection drag", [](UiContext& c) { c.press.kind = PointerPress::DraggingSelection; }, 32},
        {"long press due in 300",
         [](UiContext& c) {
             c.clock = 200;
             // The second member is the clock time when the press becomes long, not a duration:
             // 500 - 200 = 300.
             c.press = {PointerPress::LongPressPending, 500};
         },
         300},
        {"long press with a spinner",
         [](UiContext& c) {
             c.insert(make_kind(WidgetKind::Spinner));
             c.press = {PointerPress::LongPressPending, 500};
         },
         16},
    };
    for (const Case& k : cases) {
        on_fresh_thread([&] {
            with_context([&](UiContext& c) {
                k.setup(c);
                EXPECT_EQ(refresh::next_delay(c), k.want) << k.name;
                // needs_ticks must agree with next_delay in each case: true exactly when there is
                // a delay. If they drifted apart, ticks could stop while something still moves, or
                // go on when nothing does.
                EXPECT_EQ(c.needs_ticks(), k.want.has_value()) << k.name;
            });
        });
    }
}

}  // namespace
