// Timers and tweens on the UI clock, driven by simulated and real-time
// ticks.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"
#include "ui/anim/anim.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets/ops.h"
#include "../ui_video/fake_source.h"

using namespace runtest;
namespace anim = tavun::ui::anim;

namespace {

// The time that next_timer_delay is measured against; a fresh thread starts it at 0.
uint64_t clock_now() {
    return with_context([](UiContext& c) { return c.clock; });
}

// A simulated tick goes through each due time it passes, so no interval is lost. A real-time step
// calls an overdue repeating timer once and counts its next interval from the new clock, so a long
// stall does not cause a burst of calls.
TEST(UiTimers, SimulatedTicksFireEveryDueIntervalRealTimeOncePerTick) {
    struct Row {
        const char* name;
        int64_t ms;        // as passed to ui_tick (or the real-time step)
        bool real_time;
        size_t calls;      // of a repeating 10 ms timer
        uint64_t next_due_wait;  // next_timer_delay after the tick
    };
    const Row rows[] = {
        {"simulated 35", 35, false, 3, 5},  // due 10, 20, 30; next 40
        {"simulated 10", 10, false, 1, 10},
        {"simulated 9", 9, false, 0, 1},
        {"zero", 0, false, 0, 10},
        {"negative", -5, false, 0, 10},
        {"real time 35", 35, true, 1, 10},  // once; next due 10 after the new clock
    };
    for (const Row& r : rows) {
        on_fresh_thread([&] {
            // Each call adds one entry to t_seen, so its size is the number of calls. This relies
            // on t_seen being empty on a fresh thread.
            Pval cb = entry(&record0<1>, 0);
            anim::set_timer(10, true, cb);
            // Only the simulated path takes the negative step: it is signed there and leaves the
            // clock where it was, while the cast to uint64_t would turn -5 into a huge advance.
            if (r.real_time)
                anim::advance_realtime(static_cast<uint64_t>(r.ms));
            else
                ui_tick(value::null(), value::integer(r.ms));
            EXPECT_EQ(t_seen.size(), r.calls) << r.name;
            EXPECT_EQ(anim::next_timer_delay(clock_now()), r.next_due_wait) << r.name;
            anim::reset();
        });
    }
}

// The script's own calls reach the same timers: App::every(10) and then
// ui_tick(null, 35) call back three times; App::clearTimer stops it.
TEST(UiTimers, TheAppStaticCallsDriveTheTimers) {
    on_fresh_thread([] {
        // The class and method names go with their byte lengths, 3 for App and 5 for every,
        // followed by the arguments and their count.
        Pval args[] = {value::integer(10), entry(&record0<1>, 0)};
        Pval id = tavun_call_static_dynamic("App", 3, "every", 5, args, 2);
        ASSERT_EQ(type_code(id), TAVUN_T_INT);
        ui_tick(value::null(), value::integer(35));
        EXPECT_EQ(t_seen.size(), 3u);
        // The id that every returned is what clearTimer takes. Its truthy answer says that a timer
        // was removed, and the second tick then has to leave the count at 3.
        Pval clear[] = {id};
        EXPECT_TRUE(tavun_is_truthy(tavun_call_static_dynamic("App", 3, "clearTimer", 10, clear, 1)));
        ui_tick(value::null(), value::integer(35));
        EXPECT_EQ(t_seen.size(), 3u);
        anim::reset();
    });
}

TEST(UiTimers, DueTogetherFireInCreationOrderAndOneShotsGo) {
    on_fresh_thread([] {
        // Created in the order 3, 1, 2; all due at 5.
        anim::set_timer(5, false, entry(&record0<3>, 0));
        anim::set_timer(5, false, entry(&record0<1>, 0));
        anim::set_timer(5, false, entry(&record0<2>, 0));
        anim::set_timer(2, false, entry(&record0<9>, 0));  // due earlier: first
        // One tick passes both due times. Timers run by due time first, 2 before 5, and by
        // creation among those due together, whatever their callbacks are.
        ui_tick(value::null(), value::integer(5));
        EXPECT_EQ(names(), (std::vector<std::string>{"r9", "r3", "r1", "r2"}));
        EXPECT_EQ(anim::timer_count(), 0u);
        // Without timers there is no delay at all, which is different from a delay of 0.
        EXPECT_EQ(anim::next_timer_delay(clock_now()), std::nullopt);
        ui_tick(value::null(), value::integer(100));
        EXPECT_EQ(t_seen.size(), 4u);
    });
}

TEST(UiTimers, DelayZeroIsOneAndADueTimerWaitsOne) {
    on_fresh_thread([] {
        // A delay of 0 is raised to 1, so this timer is due at clock 1 and not at once.
        uint64_t a = anim::set_timer(0, false, entry(&record0<1>, 0));
        uint64_t b = anim::set_timer(7, false, entry(&record0<2>, 0));
        EXPECT_EQ(b, a + 1);
        EXPECT_EQ(anim::next_timer_delay(clock_now()), 1u);
        EXPECT_EQ(anim::next_timer_delay(clock_now() + 50), 1u);  // overdue still counts 1, never 0
        EXPECT_TRUE(anim::clear_timer(b));
        // Clearing an id that is already gone, or was never given out, answers false and does
        // nothing else.
        EXPECT_FALSE(anim::clear_timer(b));
        EXPECT_FALSE(anim::clear_timer(12345));
        ui_tick(value::null(), value::integer(1));
        EXPECT_EQ(names(), (std::vector<std::string>{"r1"}));
    });
}

// A global, because make_timer_inside is a plain entry without arguments or captures. The test
// sets it before the outer timer can fire.
Pval g_inner = value::null();
Pval make_timer_inside() {
    t_seen.push_back({"outer", -1, 0});
    anim::set_timer(1, false, g_inner);
    return value::null();
}

TEST(UiTimers, ATimerMadeInsideACallbackWaitsForTheClock) {
    on_fresh_thread([] {
        g_inner = entry(&record0<5>, 0);
        // The outer timer is due at 10, but its callback already sees the clock at the tick's end,
        // 50. The inner timer is therefore due at 51 and not at 11, and cannot run within the same
        // tick.
        anim::set_timer(10, false, entry(&make_timer_inside, 0));
        ui_tick(value::null(), value::integer(50));
        EXPECT_EQ(names(), (std::vector<std::string>{"outer"}));  // due at 51, the clock is 50
        ui_tick(value::null(), value::integer(1));
        EXPECT_EQ(names(), (std::vector<std::string>{"outer", "r5"}));
    });
}

TEST(UiTimers, ARealTimeTickRunsAtMost128CallbacksASimulatedOneAll) {
    on_fresh_thread([] {
        Pval cb = entry(&record0<1>, 0);
        for (int i = 0; i < 200; i++) anim::set_timer(1, false, cb);
        // All 200 timers are due at 1. This step runs 128 of them and leaves 72, which stay due
        // and run in the next step, however short it is.
        anim::advance_realtime(5);
        EXPECT_EQ(t_seen.size(), 128u);
        EXPECT_EQ(anim::timer_count(), 72u);
        anim::advance_realtime(1);
        EXPECT_EQ(t_seen.size(), 200u);
        // App::every(10, cb) then App::tick(3000): one callback for every
        // interval that fits, 300, not 128.
        t_seen.clear();
        // The two steps above left the clock at 6, so this timer is due at 16, 26 and so on up to
        // 3006, which is where the tick ends. The next due time, 3016, is 10 away.
        uint64_t id = anim::set_timer(10, true, cb);
        ui_tick(value::null(), value::integer(3000));
        EXPECT_EQ(t_seen.size(), 300u);
        EXPECT_EQ(anim::next_timer_delay(clock_now()), 10u);
        anim::clear_timer(id);
        anim::reset();
    });
}

TEST(UiTweens, EasingCurvesAndOffsetsRoundHalfAway) {
    // The curves are cubic: EaseIn is t³ and EaseOut is 1 - (1 - t)³. EaseInOut joins both at the
    // middle: 4 * 0.25³ = 0.0625 at a quarter and 1 - 4 * 0.25³ = 0.9375 at three quarters.
    EXPECT_FLOAT_EQ(anim::ease(anim::Easing::Linear, 0.25f), 0.25f);
    EXPECT_FLOAT_EQ(anim::ease(anim::Easing::EaseIn, 0.5f), 0.125f);
    EXPECT_FLOAT_EQ(anim::ease(anim::Easing::EaseOut, 0.5f), 0.875f);
    EXPECT_FLOAT_EQ(anim::ease(anim::Easing::EaseInOut, 0.25f), 0.0625f);
    EXPECT_FLOAT_EQ(anim::ease(anim::Easing::EaseInOut, 0.75f), 0.9375f);
    // Each curve has to meet 0 and 1 at its ends, or a tween would jump when it starts or
    // finishes.
    for (float t : {0.0f, 1.0f})
        for (auto e : {anim::Easing::Linear, anim::Easing::EaseIn, anim::Easing::EaseOut, anim::Easing::EaseInOut})
            EXPECT_FLOAT_EQ(anim::ease(e, t), t);
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Text);
        // Converting a float outside the range of int32_t, or NaN, is undefined in C++, so such
        // values have to be limited first: 1e20 becomes INT32_MAX and NaN becomes 0.
        const std::pair<float, int32_t> cases[] = {{2.5f, 3}, {-2.5f, -3}, {2.4f, 2}, {1e20f, INT32_MAX}, {NAN, 0}};
        for (auto [v, want] : cases) {
            // v is a structured binding, so it is captured through a copy of its own.
            with_context([&, v = v](UiContext& c) { anim::apply_tween(c, w, anim::Property::OffsetX, v); });
            EXPECT_EQ(with_context([&](UiContext& c) { return c.find(w)->offset_x; }), want) << v;
        }
        with_context([&](UiContext& c) { anim::apply_tween(c, w, anim::Property::Opacity, 7.0f); });
        EXPECT_EQ(with_context([&](UiContext& c) { return c.find(w)->style.opacity; }), 1.0f);
    });
}

TEST(UiTweens, FadeOutHidesAndResetsAReplacedTweenNeverCompletes) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Text);
        with_context([&](UiContext& c) {
            // If this tween ever completed, record0 would add an entry to t_seen; the empty t_seen
            // at the end shows that it did not.
            anim::animate(c, w, anim::Property::Opacity, false, 100, anim::Easing::Linear, 0, 0,
                          {anim::Completion::Callback, entry(&record0<1>, 0)});
            // Replaces the first one: its callback is never called.
            anim::animate(c, w, anim::Property::Opacity, true, 100, anim::Easing::Linear, 1.0f, 0.0f,
                          {anim::Completion::Hide, value::null()});
        });
        EXPECT_TRUE(anim::has_tweens());
        ui_tick(value::null(), value::integer(50));
        EXPECT_FLOAT_EQ(*with_context([&](UiContext& c) { return c.find(w)->style.opacity; }), 0.5f);
        EXPECT_TRUE(with_context([&](UiContext& c) { return c.find(w)->visible; }));
        // Clears the flag the first tick may have set, so that the check at the end sees only what
        // the finishing tick did.
        take_render_dirty();
        uint64_t layout = refresh::layout_revision();
        ui_tick(value::null(), value::integer(50));
        EXPECT_FALSE(anim::has_tweens());
        // Hiding also puts the opacity back to 1. Left at 0, the widget would stay invisible when
        // it is shown again.
        WidgetNode n = with_context([&](UiContext& c) { return *c.find(w); });
        EXPECT_FALSE(n.visible);
        EXPECT_EQ(n.style.opacity, 1.0f);
        EXPECT_TRUE(t_seen.empty());
        EXPECT_GT(refresh::layout_revision(), layout);  // a finished tween relays out
        EXPECT_TRUE(take_render_dirty());
    });
}

TEST(UiTicks, TheHoveredTooltipShowsOnceItsDelayHasPassed) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Window), b = make(WidgetKind::Button);
        ASSERT_TRUE(widgets::add_child(w, b));  // a tooltip shows for a widget of its window
        // Sets by hand the state of a pointer resting on the button, with the hover starting at
        // the current clock.
        with_context([&](UiContext& c) {
            c.find(b)->tooltip = "Saves the file";
            c.hovered = b;
            c.hover_start = c.clock;
            c.pointer_window = w;
        });
        auto tips = [&] {
            return with_context([&](UiContext& c) {
                auto it = c.overlays.find(w);
                return it == c.overlays.end() ? size_t{0} : it->second.size();
            });
        };
        uint64_t paint = refresh::paint_revision();
        // The hover has lasted 100 ms here and 700 ms after the next tick; the tooltip's delay
        // lies between the two.
        ui_tick(value::null(), value::integer(100));
        EXPECT_EQ(tips(), 0u);
        EXPECT_EQ(refresh::paint_revision(), paint);  // nothing changed: no repaint
        ui_tick(value::null(), value::integer(600));
        EXPECT_EQ(tips(), 1u);
        EXPECT_GT(refresh::paint_revision(), paint);
        ui_tick(value::null(), value::integer(600));
        EXPECT_EQ(tips(), 1u);  // shown once
    });
}

// One tick moves the video players before it runs the timers: a timer due
// in the same tick already sees the player's new position and the player's
// queued events have been delivered before it.
constexpr uint64_t ORDER_PLAYER = 4242;
// The position stays -1 if no player has the id, so a missing player cannot be mistaken for one
// standing at 0.
Pval record_player_position() {
    int64_t pos = -1;
    tavun::ui::video::with_player(ORDER_PLAYER,
                                  [&](tavun::ui::video::Player& p) { pos = static_cast<int64_t>(p.position_ms); });
    t_seen.push_back({"timer", pos, 0});
    return value::null();
}
Pval record_player_event(Pval) {
    t_seen.push_back({"player-event", -1, 0});
    return value::null();
}

TEST(UiTimers, ATickMovesTheVideoPlayersBeforeItRunsTheTimers) {
    on_fresh_thread([] {
        vtest::Opener o(vtest::Clip{});
        tavun::ui::video::Player& p = tavun::ui::video::create(ORDER_PLAYER, "clip.mp4", std::nullopt, true);
        p.on_time_update = tavun::ui::video::Slot{true, entry(&record_player_event, 1)};
        p.on_play = tavun::ui::video::Slot{true, entry(&record_player_event, 1)};
        p.play();
        // Due exactly at the end of the tick. If the timers ran first, it would read the position
        // from before the advance.
        anim::set_timer(100, false, entry(&record_player_position, 0));
        ui_tick(value::null(), value::integer(100));
        // front and back are undefined on an empty vector, so the test stops here if nothing was
        // recorded.
        ASSERT_FALSE(t_seen.empty());
        EXPECT_EQ(t_seen.front().who, "player-event");
        EXPECT_EQ(t_seen.back().who, "timer");
        EXPECT_EQ(t_seen.back().arg, 100);  // the position after this tick's advance
        tavun::ui::video::remove(ORDER_PLAYER);
        anim::reset();
    });
}

}  // namespace
