// The loop on the fake window system: the tick's order, the close and quit
// rules, a nested run, and the window operations.
#include <gtest/gtest.h>

#include <algorithm>

#include "errors/errors.h"
#include "fixture.h"
#include "support/test_guards.h"
#include "ui/mod/notify.h"
#include "value/pval.h"

using namespace cocoatest;
namespace value = tavun::value;

namespace {

// A plain int is enough although handlers run on the bench's thread: on_bench joins that thread
// before the count is reset for the next test.
int g_handler_calls = 0;
// The one answer that keeps a window open.
Pval answer_false() {
    g_handler_calls++;
    return value::boolean(false);
}
Pval answer_true() {
    g_handler_calls++;
    return value::boolean(true);
}
Pval answer_null() {
    g_handler_calls++;
    return value::null();
}
// Zero is falsy but is not the boolean false, so it separates a strict comparison from a truth
// test: the window is expected to close.
Pval answer_zero() {
    g_handler_calls++;
    return value::integer(0);
}
// Counts before raising, because raise does not return; that is also why no return statement
// follows.
Pval answer_throw() {
    g_handler_calls++;
    tavun::errors::raise(value::from_str("close handler failed"));
}

class CocoaLoop : public ::testing::Test {
protected:
    // The handlers are registered once for the suite, under the names the tests store in on_close.
    // The number after each name is its length in bytes, 11 for close_false and 10 for close_true,
    // and must change with the name.
    static void SetUpTestSuite() {
        testsupport::install_test_guards();
        tavun_register_function("close_false", 11, reinterpret_cast<const void*>(&answer_false), 0);
        tavun_register_function("close_true", 10, reinterpret_cast<const void*>(&answer_true), 0);
        tavun_register_function("close_null", 10, reinterpret_cast<const void*>(&answer_null), 0);
        tavun_register_function("close_zero", 10, reinterpret_cast<const void*>(&answer_zero), 0);
        tavun_register_function("close_throw", 11, reinterpret_cast<const void*>(&answer_throw), 0);
    }
    void SetUp() override { g_handler_calls = 0; }
};

// Writes the handler's name straight into the widget, which must be a Window: std::get throws for
// another kind.
void set_close_handler(WidgetId w, const char* fn) {
    with_context([&](UiContext& c) { std::get<kinds::Window>(c.find(w)->kind).on_close = value::from_str(fn); });
}

// Matches a whole log line, not a prefix, so arguments have to be spelled out.
bool logged(const Bench& b, const std::string& line) {
    return std::find(b.fake->log.begin(), b.fake->log.end(), line) != b.fake->log.end();
}

TEST_F(CocoaLoop, TickOrder) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        // The bench records no draws by itself, so this hook is added to show where drawing falls
        // among the tick's calls.
        cocoa::toolkit().render_if_needed = [&](WidgetId id) { b.calls.push_back("render " + std::to_string(id)); };
        // The loop draws the new window before the first event; the tick at
        // 16.67 ms (dt 16) syncs it; then the tick at 33.33 ms (dt 17) runs
        // with nothing drawn since, takes the repaint request set at 20 ms
        // and marks the view, which the next display cycle draws.
        b.fake->at(20, [&] {
            // Drops the opening draw and the first tick, leaving a single full tick to compare.
            b.take_calls();
            cocoa::MOBILE_DIRTY_FLAG.store(true);
        });
        // The third tick would come at 50 ms, so quitting at 40 lets just one more tick run after
        // the reset.
        b.fake->at(40, [&] { cocoa::quit(); });
        cocoa::run(w);
        std::string id = std::to_string(w);
        // The ticks fall at whole milliseconds 16 and 33, hence a step of 17. The render comes
        // after the safepoint because the tick merely marks the view, and there is no sync line
        // because nothing was drawn since the first tick.
        std::vector<std::string> want = {"anim 17", "drain", "titles", "safepoint", "render " + id,
                                         "webview shutdown"};
        EXPECT_EQ(b.calls, want);
        // The tick takes the request as it serves it; a flag left set would mark the views again
        // on the next tick.
        EXPECT_FALSE(cocoa::MOBILE_DIRTY_FLAG.load());
    });
}

// A change the toolkit notifies (not the backend's own flag) reaches the
// views too: the tick takes the UI's host flag and marks them.
TEST_F(CocoaLoop, ANotifiedChangeMarksTheViews) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        cocoa::toolkit().render_if_needed = [&](WidgetId id) { b.calls.push_back("render " + std::to_string(id)); };
        b.fake->at(20, [&] {
            b.take_calls();
            // Clears a flag left by opening the window, so the draw expected below can come from
            // the notification alone.
            ui::take_mobile_dirty();
            ui::notify_ui_updated();
        });
        b.fake->at(40, [&] { cocoa::quit(); });
        cocoa::run(w);
        std::vector<std::string> want = {"anim 17", "drain", "titles", "safepoint", "render " + std::to_string(w),
                                         "webview shutdown"};
        EXPECT_EQ(b.calls, want);
        // Taking the flag here answers false because the tick has already consumed it.
        EXPECT_FALSE(ui::take_mobile_dirty());
    });
}

TEST_F(CocoaLoop, DrawnWindowsAreSyncedByTheNextTickOnceEach) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        b.fake->at(1, [&] {
            b.take_calls();
            // Two draws before one tick must lead to a single sync line for the window.
            cocoa::view_draw(handle_of(w));
            cocoa::view_draw(handle_of(w));
        });
        // The ticks are called by hand within the first 3 ms, well before the timer's first one at
        // 16.67 ms, so no timer tick mixes into the record.
        b.fake->at(2, [&] { cocoa::tick(); });  // the clock stands at 2 ms, dt 2
        b.fake->at(3, [&] {
            std::vector<std::string> want = {"anim 2", "drain", "sync " + std::to_string(w), "titles", "safepoint"};
            EXPECT_EQ(b.take_calls(), want);
            cocoa::tick();  // dt 1, nothing drawn since
            want = {"anim 1", "drain", "titles", "safepoint"};
            EXPECT_EQ(b.take_calls(), want);
            cocoa::tick();  // same millisecond: no animation step, the rest still runs
            want = {"drain", "titles", "safepoint"};
            EXPECT_EQ(b.take_calls(), want);
            cocoa::quit();
        });
        cocoa::run(w);
    });
}

TEST_F(CocoaLoop, RunOpensListedWindowsAndANestedRunOnlyOpens) {
    on_bench([](Bench& b) {
        WidgetId first = make_window("One", 300, 200);
        WidgetId listed = make_window("Two", 200, 100);
        WidgetId later = make_window("Three", 100, 50);
        cocoa::open_window(listed);  // not running: nothing happens
        EXPECT_TRUE(b.fake->log.empty());
        // The list names the second window first and also holds the one passed to run, to test
        // both the opening order and the handling of duplicates.
        with_context([&](UiContext& c) { c.windows = {listed, first}; });
        b.fake->at(5, [&] {
            cocoa::run(later);  // opens and returns at once
            cocoa::run(first);  // already open: nothing
            EXPECT_EQ(cocoa::windows().size(), 3u);
            cocoa::quit();
        });
        cocoa::run(first);
        // The interval is one sixtieth of a second. The nested runs must not start a second timer
        // or install a second quit item.
        EXPECT_EQ(std::count(b.fake->log.begin(), b.fake->log.end(), "start_timer 0.0166667"), 1);
        EXPECT_EQ(std::count_if(b.fake->log.begin(), b.fake->log.end(),
                                [](const std::string& s) { return s.rfind("install_quit_item", 0) == 0; }),
                  1);
        EXPECT_EQ(b.fake->windows.size(), 3u);
        // Handles count from 1 in opening order: the window given to run comes first, then the
        // listed ones, whatever their place in the list.
        EXPECT_EQ(b.fake->windows[1].title, "One");
        EXPECT_EQ(b.fake->windows[2].title, "Two");
        EXPECT_EQ(b.fake->windows[3].title, "Three");
        EXPECT_EQ(b.fake->windows[1].content.width, 300);
        EXPECT_FALSE(cocoa::is_running());
        std::vector<WidgetId> open = with_context([](UiContext& c) { return c.windows; });
        // The listed order is kept, the window passed to run is not added twice, and the one
        // opened by the nested run goes to the end.
        EXPECT_EQ(open, (std::vector<WidgetId>{listed, first, later}));
    });
}

TEST_F(CocoaLoop, QuitItemNamesTheExecutable) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        b.fake->at(1, [&] { cocoa::quit(); });
        cocoa::run(w);
        // The test program's file name has no extension.
        EXPECT_EQ(b.fake->quit_title, "Quit test_ui_cocoa");
    });
}

TEST_F(CocoaLoop, CloseHandlerDecides) {
    struct Case {
        const char* handler;  // null: none
        bool closes;
    };
    const Case cases[] = {
        {nullptr, true}, {"close_true", true}, {"close_null", true}, {"close_zero", true},
        {"close_false", false},
        // A handler that throws is no answer: the window closes, the
        // exception waits for the script.
        {"close_throw", true},
    };
    for (const Case& c : cases) {
        on_bench([&](Bench& b) {
            WidgetId keep = make_window("Other", 100, 100);
            WidgetId w = make_window("Main", 400, 300);
            if (c.handler) set_close_handler(w, c.handler);
            bool still_open = false;
            // The second window keeps the loop alive. Without it, closing the main one would be
            // the last close, and the check at 3 ms would not run.
            b.fake->at(1, [&] { cocoa::open_window(keep); });
            b.fake->at(2, [&] { b.fake->user_close(handle_of(w)); });
            b.fake->at(3, [&] {
                auto list = cocoa::windows();
                still_open = std::any_of(list.begin(), list.end(), [&](const cocoa::CWin& r) { return r.id == w; });
                cocoa::quit();
            });
            cocoa::run(w);
            EXPECT_EQ(!still_open, c.closes) << (c.handler ? c.handler : "no handler");
            // A handler is asked exactly once per close, including the one that throws.
            EXPECT_EQ(g_handler_calls, c.handler ? 1 : 0);
            // SetUp runs once per test, not per table row, so the count is reset here for the next
            // case.
            g_handler_calls = 0;
            if (c.handler && std::string(c.handler) == "close_throw") {
                EXPECT_NE(type_code(tavun_ui_take_native_exception()), TAVUN_T_NULL);
            }
        });
    }
}

TEST_F(CocoaLoop, LastCloseEndsTheLoopAndTheTickSurvivesItsTarget) {
    on_bench([](Bench& b) {
        WidgetId a = make_window("A", 100, 100);
        WidgetId c = make_window("C", 100, 100);
        uint64_t ticks_after = 0;
        b.fake->at(1, [&] { cocoa::open_window(c); });
        // Closing the timer's window leaves the loop and its ticks running.
        b.fake->at(10, [&] { cocoa::close_window(a); });
        b.fake->at(100, [&] {
            // Each tick records one drain, so counting those lines counts ticks.
            ticks_after = std::count(b.calls.begin(), b.calls.end(), "drain");
            EXPECT_TRUE(cocoa::is_running());
            // Closing the last window is what ends the loop here; no quit is called.
            b.fake->user_close(handle_of(c));
        });
        b.take_calls();
        cocoa::run(a);
        // The window that started the timer closes at 10 ms, before the first tick. The ticks at
        // about 17, 33, 50, 67 and 83 ms therefore all come after it, which gives at least five by
        // 100 ms.
        EXPECT_GE(ticks_after, 5u);
        EXPECT_FALSE(cocoa::is_running());
        EXPECT_TRUE(cocoa::windows().empty());
        EXPECT_TRUE(with_context([](UiContext& ctx) { return ctx.windows.empty(); }));
        EXPECT_TRUE(logged(b, "stop"));
        EXPECT_TRUE(logged(b, "run returned"));
    });
}

TEST_F(CocoaLoop, QuitHidesWindowsWithoutAskingThem) {
    on_bench([](Bench& b) {
        WidgetId a = make_window("A", 100, 100);
        WidgetId c = make_window("C", 100, 100);
        // Both handlers would refuse a close, so a quit that asked them would leave the windows
        // open and raise the count above zero.
        set_close_handler(a, "close_false");
        set_close_handler(c, "close_false");
        b.fake->at(1, [&] { cocoa::open_window(c); });
        b.fake->at(2, [&] { b.fake->choose_quit(); });
        cocoa::run(a);
        EXPECT_EQ(g_handler_calls, 0);
        EXPECT_TRUE(cocoa::windows().empty());
        auto it = std::find(b.fake->log.begin(), b.fake->log.end(), "run returned");
        // Must stop the test when the line is missing, since stepping past the end of the log
        // below would be undefined.
        ASSERT_NE(it, b.fake->log.end());
        std::vector<std::string> tail(it + 1, b.fake->log.end());
        // The windows are hidden after the loop has returned and the timer has stopped, in the
        // order they were opened.
        EXPECT_EQ(tail, (std::vector<std::string>{"stop_timer", "order_out 1", "order_out 2"}));
        EXPECT_FALSE(b.fake->windows[1].closed);  // hidden, not closed
        EXPECT_FALSE(b.fake->windows[1].visible);
        // The context still lists them: no will-close came.
        EXPECT_EQ(with_context([](UiContext& ctx) { return ctx.windows.size(); }), 2u);
        // Outside the loop quit does nothing.
        size_t before = b.fake->log.size();
        cocoa::quit();
        EXPECT_EQ(b.fake->log.size(), before);
    });
}

TEST_F(CocoaLoop, WindowOperations) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        WidgetId plain = insert_widget(make_kind(WidgetKind::Text));
        // Set before run, because the window takes its scale when it is created; the context then
        // holds 4 instead of 8.
        b.fake->new_window_scale = 8;
        b.fake->at(1, [&] {
            ws::Handle h = handle_of(w);
            auto& win = b.fake->windows[h];
            // The value 15 is 7 plus the resizable bit 8, which set_resizable switches below.
            EXPECT_EQ(win.style, 15u);
            EXPECT_TRUE(win.visible);
            EXPECT_EQ(with_context([](UiContext& c) { return c.scale; }), 4.0f);  // clamped

            cocoa::set_frameless(w, true);
            // Going frameless adds the bit 0x8000 and hides the title and buttons, while the other
            // style bits stay as they were.
            EXPECT_EQ(win.style, 15u | 0x8000u);
            EXPECT_TRUE(win.titlebar_transparent);
            EXPECT_FALSE(win.title_visible);
            EXPECT_EQ(win.button_hidden, (std::array<bool, 3>{true, true, true}));
            cocoa::set_resizable(w, false);
            EXPECT_EQ(win.style, 7u | 0x8000u);  // still frameless
            cocoa::set_frameless(w, false);
            // Each setter touches its own bits: leaving frameless mode does not bring back the
            // resizable bit cleared above, so the result is 7, not 15.
            EXPECT_EQ(win.style, 7u);  // titled stays
            EXPECT_TRUE(win.title_visible);
            EXPECT_EQ(win.button_hidden, (std::array<bool, 3>{false, false, false}));
            EXPECT_FALSE(win.movable_by_background);
            cocoa::set_resizable(w, true);
            EXPECT_EQ(win.style, 15u);

            cocoa::maximize_window(w);
            EXPECT_TRUE(cocoa::is_maximized(w));
            cocoa::maximize_window(w);  // never unzooms
            EXPECT_TRUE(cocoa::is_maximized(w));
            cocoa::minimize_window(w);
            EXPECT_TRUE(cocoa::is_minimized(w));
            cocoa::restore_window(w);  // miniaturized and zoomed: only deminiaturized
            EXPECT_FALSE(cocoa::is_minimized(w));
            EXPECT_TRUE(cocoa::is_maximized(w));
            cocoa::restore_window(w);  // then unzoomed
            EXPECT_FALSE(cocoa::is_maximized(w));

            cocoa::set_always_on_top(w, true);
            EXPECT_EQ(win.level, 3);
            EXPECT_TRUE(cocoa::is_always_on_top(w));
            // The level is changed behind the backend's back. The query still answers true at 25,
            // so it reads the window's real level and does not compare it with the 3 set before.
            b.fake->set_level(h, 25);  // set by someone else
            EXPECT_TRUE(cocoa::is_always_on_top(w));
            cocoa::set_always_on_top(w, false);
            EXPECT_FALSE(cocoa::is_always_on_top(w));

            // The explicit length of 8 keeps the zero byte inside the string; without it the
            // constructor would stop at "Cut" and the test would show nothing about the backend's
            // own cut.
            cocoa::set_title(w, std::string("Cut\0here", 8));
            EXPECT_EQ(win.title, "Cut");
            cocoa::hide_window(w);
            EXPECT_FALSE(win.visible);
            // Restoring also brings back a window that was merely hidden, neither miniaturized nor
            // zoomed.
            cocoa::restore_window(w);
            EXPECT_TRUE(win.visible);
            // Covers a drag started outside event handling: the request still reaches the window
            // system, marked as having no event.
            b.fake->has_current_event = false;
            cocoa::start_window_drag(w);
            EXPECT_TRUE(logged(b, "start_drag 1 (no event)"));

            // Unknown ids: nothing happens, queries answer false.
            size_t before = b.fake->log.size();
            cocoa::hide_window(9999999);
            cocoa::resize_window(9999999, 10, 10);
            EXPECT_FALSE(cocoa::is_maximized(9999999));
            EXPECT_FALSE(cocoa::is_always_on_top(9999999));
            // The unchanged log shows that neither the operations nor the queries reached the
            // window system.
            EXPECT_EQ(b.fake->log.size(), before);

            cocoa::open_window(plain);  // not a Window: "Tavun", 480 by 360
            // The second window opened gets handle 2.
            auto& other = b.fake->windows[2];
            EXPECT_EQ(other.title, "Tavun");
            EXPECT_EQ(other.content.width, 480);
            EXPECT_EQ(other.content.height, 360);
            cocoa::quit();
        });
        cocoa::run(w);
    });
}

TEST_F(CocoaLoop, OperationsOnAnotherThreadFindNothing) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        // Starts as true so that the test fails if the other thread never writes its answer.
        bool seen = true;
        b.fake->at(1, [&] {
            // The backend's state belongs to each thread, so this one sees an empty window list
            // even while the window is open. The join orders the write to seen before it is read.
            std::thread other([&] { seen = cocoa::is_maximized(w) || !cocoa::windows().empty(); });
            other.join();
            cocoa::quit();
        });
        cocoa::run(w);
        EXPECT_FALSE(seen);
    });
}

}  // namespace
