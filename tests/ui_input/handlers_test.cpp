// What a user sees of the widget methods that reach the animation engine,
// the timers, the close handler, focus traversal and the presses: each is
// called through the method dispatch, as a script calls it.
#include "scene.h"
#include "ui/anim/anim.h"
#include "ui/api/dispatch.h"
#include "ui/platform/open_url.h"
#include "ui/render/geometry.h"
#include "ui/widgets/table.h"

namespace inputtest {
namespace {

using L = std::vector<std::string>;

// The arguments are copied into a vector because the dispatch takes a pointer and a count. The
// widget's own handle value goes along as the last argument.
Pval call(WidgetId id, const char* method, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> v(args);
    return api::call_widget_method(id, method, v.data(), static_cast<uint32_t>(v.size()), handle_value(id));
}

// What the animations change on one widget, copied out so that a test can compare moments before
// and after a further advance.
struct Look {
    bool visible;
    float opacity;
    int32_t offset_x, offset_y;
};
// An unset opacity reads as 1, so an expectation of 1.0 holds both for a widget with no opacity
// and for one set to fully opaque.
Look look(WidgetId id) {
    return edit(id, [](WidgetNode& n) { return Look{n.visible, n.style.opacity.value_or(1.0f), n.offset_x, n.offset_y}; });
}

TEST(WidgetHandlers, FadeOutHidesAfterItsDurationAndFadeInShows) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Text);
        call(w, "fadeOut", {value::integer(100)});
        // 50 of 100 is mid-fade, and the 60 further down bring the total to 110, past the end.
        // Mid-way only a range is asserted, which leaves the easing curve open.
        anim::advance(50);
        Look half = look(w);
        EXPECT_TRUE(half.visible);
        EXPECT_GT(half.opacity, 0.0f);
        EXPECT_LT(half.opacity, 1.0f);
        anim::advance(60);
        Look done = look(w);
        EXPECT_FALSE(done.visible);
        EXPECT_EQ(done.opacity, 1.0f);  // a later show shows it fully opaque

        // Without a duration the default applies, which is over by 250. The widget is visible at
        // once, at opacity 0, before the first advance.
        call(w, "fadeIn");
        EXPECT_TRUE(look(w).visible);
        EXPECT_EQ(look(w).opacity, 0.0f);
        anim::advance(250);
        EXPECT_EQ(look(w).opacity, 1.0f);

        // slideIn from the left starts 40 to the left; "Top" is not "top".
        call(w, "slideIn", {value::from_str("left")});
        EXPECT_EQ(look(w).offset_x, -40);
        anim::advance(300);
        EXPECT_EQ(look(w).offset_x, 0);
        call(w, "slideIn", {value::from_str("Top")});
        EXPECT_EQ(look(w).offset_y, 40);
        // The last slide has not been advanced and is still pending, so it is dropped here.
        anim::reset();
    });
}

TEST(WidgetHandlers, AnimateMovesEachNamedPropertyAndCallsBackOnce) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Text);
        Pval done = recorder<1>(0);
        // Each set returns the array to use from then on, so the result is assigned back every
        // time.
        Pval to = tavun_new_array();
        to = tavun_array_set(to, value::from_str("x"), value::integer(30));
        to = tavun_array_set(to, value::from_str("opacity"), value::floating(0.5));
        to = tavun_array_set(to, value::from_str("width"), value::integer(9));
        call(w, "animate", {to, value::integer(100), value::from_str("linear"), done});
        // Linear, so half the time gives half the way: 30 x 50 / 100 = 15. The next advance
        // overshoots the end, and the offset must stop at 30.
        anim::advance(50);
        EXPECT_EQ(look(w).offset_x, 15);
        anim::advance(60);
        EXPECT_EQ(look(w).offset_x, 30);
        EXPECT_FLOAT_EQ(look(w).opacity, 0.5f);
        // The whole log is compared, so a second call of the callback would fail here too.
        EXPECT_EQ(take_log(), L{"cb1()"});
        anim::reset();
    });
}

TEST(WidgetHandlers, OnTickCallsItsCallbackEveryInterval) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Canvas);
        call(w, "onTick", {recorder<2>(0)});
        // One advance of 48 covers several intervals, and each gets its own call: they are not
        // merged into one.
        anim::advance(48);
        EXPECT_EQ(take_log(), (L{"cb2()", "cb2()", "cb2()"}));
        call(w, "onTick", {value::null()});  // no callback: no timer
        // The one timer is that of the first onTick: the null call neither adds a timer nor
        // removes the one already there.
        EXPECT_EQ(anim::timer_count(), 1u);
        anim::reset();
    });
}

// A global, because the callback is registered as a plain function address and can capture
// nothing.
int g_close_calls = 0;
Pval keep_open() {
    g_close_calls++;
    return value::boolean(false);
}

TEST(WidgetHandlers, AWindowStaysOpenWhileItsCloseCallbackReturnsFalse) {
    testsupport::install_test_guards();
    // The name registered here is the string that onClose is given below.
    callable::register_function("handlers_keep_open", reinterpret_cast<const void*>(&keep_open), 0, 0);
    on_scene([](Scene& s) {
        // Looked up afresh at each use: a closed window is gone from the list, and the lookup then
        // gives 0.
        auto window_handle = [&] {
            for (const cocoa::CWin& r : cocoa::windows())
                if (r.id == s.window) return r.window;
            return ws::Handle{0};
        };
        call(s.window, "onClose", {value::from_str("handlers_keep_open")});
        s.fake->user_close(window_handle());
        EXPECT_EQ(g_close_calls, 1);
        EXPECT_NE(window_handle(), 0u);  // still open
        // Null takes the callback away, so nothing refuses the second close and the window goes.
        call(s.window, "onClose", {value::null()});
        s.fake->user_close(window_handle());
        EXPECT_EQ(window_handle(), 0u);
    });
}

TEST(WidgetHandlers, FocusNextMovesFocusToTheNextControl) {
    on_scene([](Scene& s) {
        WidgetId a = s.add(WidgetKind::Button, {10, 10, 80, 30});
        WidgetId b = s.add(WidgetKind::Button, {10, 50, 80, 30});
        // Focus has to be on the first button before the traversal, so that the step to the second
        // one is what gets tested.
        call(a, "focus");
        call(a, "focusNext");
        EXPECT_EQ(with_context([](UiContext& c) { return c.focus; }), OptId(b));
    });
}

TEST(WidgetHandlers, PressOnARichTextSpanRunsItsCallback) {
    on_scene([](Scene& s) {
        WidgetId rt = s.add(WidgetKind::RichText, {0, 0, 400, 40});
        Pval cb = recorder<3>(0);
        RichSpan plain, link;
        plain.text = "Read the ";
        link.text = "terms";
        link.on_click = cb;
        // The same list goes to the widget and to the layout calls below, so the runs found there
        // match what the widget shows.
        std::vector<RichSpan> spans{plain, link};
        edit(rt, [&](WidgetNode& n) { kind_of<kinds::RichText>(n).spans = spans; });
        s.click(5, 8);  // on "Read"
        EXPECT_EQ(take_log(), L{});
        int32_t x = 0;
        // The layout uses the widget's origin and its width of 400, so the middle of the run is on
        // the word whatever the font's metrics.
        for (const render::RichRun& run : render::richtext_layout(spans, 0, 0, 400))
            if (run.on_click) x = run.x + run.width / 2;
        // x stays 0 if no run carries a callback; stopping here keeps the click from landing on
        // the plain text.
        ASSERT_GT(x, 0);
        s.click(x, 8);
        EXPECT_EQ(take_log(), L{"cb3()"});

        // A span with a link and no callback opens it (a checked URL only).
        RichSpan page;
        page.text = "page";
        page.link = "https://example.org/terms";
        spans = {plain, page};
        edit(rt, [&](WidgetNode& n) { kind_of<kinds::RichText>(n).spans = spans; });
        // This span has no callback to look for, so its run is found by the span's index, 1.
        for (const render::RichRun& run : render::richtext_layout(spans, 0, 0, 400))
            if (run.span == 1) x = run.x + run.width / 2;
        // Cleared so that only launches caused by the next click are counted.
        s.fake->log.clear();
        s.advance(1000);
        s.click(x, 8);
        std::string line = "launch_url_opener";
        // The expected line is built from the platform's own opener arguments, so the test names
        // no particular command.
        for (const std::string& a : platform::url_opener_argv("https://example.org/terms")) line += " " + a;
        std::vector<std::string> launched;
        // Other calls in the log are skipped. Comparing the list with a single line also proves
        // that the link was opened just once.
        for (const std::string& l : s.fake->log)
            if (l.rfind("launch_url_opener", 0) == 0) launched.push_back(l);
        EXPECT_EQ(launched, std::vector<std::string>{line});
    });
}

TEST(WidgetHandlers, HeaderClicksSortASortableTable) {
    on_scene([](Scene& s) {
        WidgetId t = s.add(WidgetKind::Table, {0, 0, 400, 200});
        edit(t, [](WidgetNode& n) {
            auto& k = kind_of<kinds::Table>(n);
            k.headers = {"Name", "Age"};
            k.rows = {{"b", "30"}, {"c", "4"}, {"a", "12"}};
        });
        auto first_column = [&] {
            return edit(t, [](WidgetNode& n) {
                std::string out;
                for (const auto& row : kind_of<kinds::Table>(n).rows) out += row[0];
                return out;
            });
        };
        s.click(10, 10);  // not sortable: nothing moves
        EXPECT_EQ(first_column(), "bca");
        call(t, "setSortable", {value::boolean(true)});
        s.click(10, 10);
        EXPECT_EQ(first_column(), "abc");
        s.click(10, 10);  // the same header again: descending
        EXPECT_EQ(first_column(), "cba");
        std::vector<int32_t> widths = render::table_columns({"Name", "Age"}, {{"b", "30"}}, 400);
        // 5 past the first column's width is inside the second header. Ages 4, 12, 30 give c, a,
        // b; sorted as text they would be 12, 30, 4 and give a, b, c. A newly clicked header
        // starts ascending, although the last sort was descending.
        s.click(widths[0] + 5, 10);  // the Age header: numbers in order
        EXPECT_EQ(first_column(), "cab");
    });
}

TEST(WidgetHandlers, PickerOpenPressesItOpen) {
    on_scene([](Scene& s) {
        WidgetId p = s.add(WidgetKind::Picker, {10, 10, 200, 32});
        edit(p, [](WidgetNode& n) { kind_of<kinds::Picker>(n).options = {"one", "two"}; });
        call(p, "open");
        std::vector<Overlay> open = s.overlays();
        // Asserted, not just expected, because the lines below index the first overlay.
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].kind, Overlay::Dropdown);
        EXPECT_EQ(open[0].widget, OptId(p));
    });
}

}  // namespace
}  // namespace inputtest
