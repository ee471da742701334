// The media and scripted-input method families as scripts call them.
#include <gtest/gtest.h>

#include "fixture.h"
#include "font/font.h"
#include "ui/api/dispatch.h"
#include "ui/mod/feed.h"
#include "ui/mod/notify.h"
#include "ui/webview/webview.h"

using namespace runtest;
namespace feed = tavun::ui::feed;
namespace api = tavun::ui::api;

namespace {

// Input events in the order the handlers saw them. Being thread-local, the list starts empty in
// every test body run on a fresh thread; a body with several steps clears it between them.
thread_local std::vector<std::string> t_ev;
// Handlers that write each event to t_ev and send nothing on. The press answers 11 and the release
// 22, so a test can tell which of the two a scripted method returns.
feed::Handlers pointer_recorder() {
    feed::Handlers h;
    h.pointer_down_at = [](WidgetId w, int32_t x, int32_t y, uint8_t b, uint8_t) -> int64_t {
        t_ev.push_back("down " + std::to_string(w) + " " + std::to_string(x) + "," + std::to_string(y) + " b" +
                       std::to_string(b));
        return 11;
    };
    // A move is written as bare coordinates, so it can't be mistaken for a press or a release in
    // the expected lists.
    h.pointer_move = [](WidgetId, int32_t x, int32_t y) -> int64_t {
        t_ev.push_back(std::to_string(x) + "," + std::to_string(y));
        return 0;
    };
    h.pointer_up = [](WidgetId, int32_t x, int32_t y, uint8_t b) -> int64_t {
        t_ev.push_back("up " + std::to_string(x) + "," + std::to_string(y) + " b" + std::to_string(b));
        return 22;
    };
    h.window_drop = [](WidgetId, const std::vector<std::string>& paths) {
        for (const auto& p : paths) t_ev.push_back("drop " + p);
    };
    return h;
}

// Calls a method by name through the dispatcher, passing the widget's own handle as the last
// argument. With no args the count is 0, which is how the tests reach a method's defaults.
Pval call(WidgetId id, const char* name, std::vector<Pval> args = {}) {
    return api::call_widget_method(id, name, args.data(), static_cast<uint32_t>(args.size()), handle_value(id));
}
Pval S(const char* s) { return value::from_str(s); }
Pval I(int64_t v) { return value::integer(v); }

// A drag is one press, eight moves and one release. Step i lies at i eighths of the distance, cut
// toward zero: for 10, step 1 is 1.25 and gives 1, step 4 gives 5, step 7 is 8.75 and gives 8. For
// -10 step 1 gives -1, where rounding down would give -2. The result is the release's 22.
TEST(UiScriptedInput, DragStepsEighthsTowardZeroAndEndsOnTheTarget) {
    on_fresh_thread([] {
        feed::set_handlers(pointer_recorder());
        WidgetId w = make(WidgetKind::Window);
        EXPECT_EQ(value::int_of(call(w, "drag", {I(0), I(0), I(10), I(-10)})), 22);
        EXPECT_EQ(t_ev, (std::vector<std::string>{"down " + std::to_string(w) + " 0,0 b0", "1,-1", "2,-2", "3,-3",
                                                  "5,-5", "6,-6", "7,-7", "8,-8", "10,-10", "up 10,-10 b0"}));
        t_ev.clear();
        // Unlike drag, rightClick returns the press's answer, 11, although a release follows it.
        // Both events carry button 2.
        EXPECT_EQ(value::int_of(call(w, "rightClick", {I(4), I(5)})), 11);
        EXPECT_EQ(t_ev, (std::vector<std::string>{"down " + std::to_string(w) + " 4,5 b2", "up 4,5 b2"}));
        t_ev.clear();
        // One array argument: its values; otherwise every argument.
        call(w, "dropFiles", {S("/a"), I(7)});
        // The number 7 arrives as the text "7": arguments that are not strings are turned into
        // paths too.
        EXPECT_EQ(t_ev, (std::vector<std::string>{"drop /a", "drop 7"}));
        feed::set_handlers({});
    });
}

Pval clicked() { return value::from_str("callback result"); }

// Covers both ways a click can go. A Button with on_click gets its callback run, and the
// callback's value is the result with no pointer event sent. The Text has no callback, so its tap
// becomes a press and a release at the middle of its rect.
TEST(UiScriptedInput, ClickCallsAButtonsCallbackOrPressesAtTheCentre) {
    on_fresh_thread([] {
        feed::set_handlers(pointer_recorder());
        WidgetId b = make(WidgetKind::Button);
        with_context([&](UiContext& c) { std::get<kinds::Button>(c.find(b)->kind).on_click = entry(&clicked, 0); });
        Pval r = call(b, "click");
        EXPECT_EQ(value::string_bytes(r), "callback result");
        EXPECT_TRUE(t_ev.empty());

        WidgetId win = make(WidgetKind::Window), text = make(WidgetKind::Text);
        with_context([&](UiContext& c) {
            std::get<kinds::Window>(c.find(win)->kind).content = text;
            // The press is expected on the window, not on the Text, so the Text must be linked to
            // its parent for the window to be reached.
            c.find(text)->parent = win;
        });
        // The rect is read after a render because layout has to place the Text first; the expected
        // centre is computed from that placed rect.
        ui_canvas_render(handle_value(win));
        Rect rect = with_context([&](UiContext& c) { return c.find(text)->rect; });
        call(text, "tap");
        // Integer division, matching the method's own rounding: a width of 5 at x 10 gives 12.
        std::string centre = std::to_string(rect.x + rect.width / 2) + "," + std::to_string(rect.y + rect.height / 2);
        EXPECT_EQ(t_ev, (std::vector<std::string>{"down " + std::to_string(win) + " " + centre + " b0", "up " + centre + " b0"}));
        // A handle of no widget: the dispatched click, which finds nothing.
        EXPECT_EQ(type_code(api::call_method(987654321, "click", nullptr, 0, handle_value(987654321))), TAVUN_T_NULL);
        feed::set_handlers({});
    });
}

// The scale is held between 0.5 and 4, null means 1, and a numeric text is read as its number.
// Negative time leaves the clock where it is, so the clock can't be run backwards this way.
TEST(UiScriptedInput, ScaleAndTimeArguments) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Window);
        auto scale = [] { return with_context([](UiContext& c) { return c.scale; }); };
        // The wanted values are exact in binary floating point, so they can be compared with
        // EXPECT_EQ.
        const std::pair<Pval, float> rows[] = {{value::floating(10), 4.0f}, {value::floating(0.1), 0.5f},
                                               {value::null(), 1.0f}, {S("2.5"), 2.5f}};
        for (auto [arg, want] : rows) {
            call(w, "setScale", {arg});
            EXPECT_EQ(scale(), want);
        }
        uint64_t before = with_context([](UiContext& c) { return c.clock; });
        call(w, "advanceTime", {I(-5)});
        EXPECT_EQ(with_context([](UiContext& c) { return c.clock; }), before);
        call(w, "tick", {S("40")});
        EXPECT_EQ(with_context([](UiContext& c) { return c.clock; }), before + 40);
    });
}

// Runs the view's methods without an engine and checks the state they leave behind. The order
// matters: the folder list, history and error are read before close, which removes the view.
TEST(UiMediaMethods, WebViewStateAndQueuedCommands) {
    on_fresh_thread([] {
        WidgetId v = make(WidgetKind::WebView);
        // A precondition for the rest: the expected values below are those of the emulated view.
        EXPECT_FALSE(webview::available());
        call(v, "navigate");
        Pval url = call(v, "getUrl");
        EXPECT_EQ(value::string_bytes(url), "about:blank");
        call(v, "loadHtml", {S("<p>x</p>")});
        // Without an engine the view emulates: its loads end at once.
        EXPECT_EQ(call(v, "isLoading").payload, 0u);
        // The zoom is held between 0.25 and 5: 10 becomes 5, 0.1 becomes 0.25, and 1.5 passes
        // unchanged.
        for (auto [arg, want] : {std::pair{10.0, 5.0}, {0.1, 0.25}, {1.5, 1.5}}) {
            call(v, "setZoom", {value::floating(arg)});
            EXPECT_EQ(value::float_of(call(v, "getZoom")), want);
        }
        // Host and directory in either order; each mapping is appended to
        // the view's list (the native view keeps the last of a name); the
        // third argument makes it isolated.
        call(v, "mapFolder", {S("assets/web"), S("app.test")});
        call(v, "serveFolder", {S("docs.local"), S("./site/old")});
        call(v, "serveFolder", {S("Docs.Local"), S("./site/docs"), value::boolean(true)});
        // Without arguments app.local serves "."; an empty text is a folder
        // named so.
        call(v, "mapFolder");
        call(v, "mapFolder", {S("")});
        const webview::View* view = webview::find(v);
        ASSERT_NE(view, nullptr);
        // The list keeps call order and the letter case of the host, so "docs.local" and
        // "Docs.Local" stay two entries. The same holds for the two app.local mappings: the later
        // one doesn't replace the earlier.
        EXPECT_EQ(view->folders, (std::vector<webview::DirectoryMapping>{{"app.test", "assets/web", false},
                                                                         {"docs.local", "./site/old", false},
                                                                         {"Docs.Local", "./site/docs", true},
                                                                         {"app.local", ".", false},
                                                                         {"app.local", "", false}}));
        // With no native view to carry them out, the calls above leave no command waiting.
        EXPECT_TRUE(view->commands.empty());
        EXPECT_EQ(view->history, (std::vector<std::string>{"about:blank", "about:blank"}));
        EXPECT_EQ(view->html, "<p>x</p>");
        Pval err = call(v, "getError");
        EXPECT_EQ(value::string_bytes(err), webview::UNAVAILABLE);
        // "screenshot" on a WebView is its own snapshot, not the frame export.
        EXPECT_EQ(call(v, "screenshot").tag, handle_value(v).tag);
        // Closing removes the view's state but not the widget, which can still be found and is
        // merely hidden.
        call(v, "close");
        EXPECT_EQ(webview::find(v), nullptr);
        EXPECT_FALSE(with_context([&](UiContext& c) { return c.find(v)->visible; }));
    });
}

// Stores the error text as the entry's name, so names() returns the errors in the order they were
// reported.
Pval error_seen(Pval text) {
    t_seen.push_back({std::string(value::string_bytes(text)), -1, 0});
    return value::null();
}

// The error is set before any handler exists. Registering the handler must report it at once, and
// reading it that way doesn't clear it: getError still returns it.
TEST(UiMediaMethods, OnErrorSeesAnErrorThatIsAlreadyThere) {
    on_fresh_thread([] {
        WidgetId v = make(WidgetKind::WebView);
        with_context([&](UiContext& c) { webview::view(c, v)->error = "net down"; });
        call(v, "onError", {entry(&error_seen, 1)});
        EXPECT_EQ(names(), (std::vector<std::string>{"net down"}));
        Pval err = call(v, "getError");
        EXPECT_EQ(value::string_bytes(err), "net down");
    });
}

TEST(UiMediaMethods, CanvasMeasuringAndFrameExportOnAnyWidget) {
    on_fresh_thread([] {
        WidgetId cv = make(WidgetKind::Canvas);
        // A font size of 3 is raised to 6, and a missing size counts as 14.
        EXPECT_EQ(value::int_of(call(cv, "measureText", {S("Hello"), I(3)})),
                  font::measure_text_weighted("Hello", 6, false).first);
        EXPECT_EQ(value::int_of(call(cv, "measureText", {S("Hello")})),
                  font::measure_text_weighted("Hello", 14, false).first);
        WidgetId w = make(WidgetKind::Window);
        Pval png = call(w, "exportPng");
        ASSERT_EQ(type_code(png), TAVUN_T_STRING);
        // The PNG signature begins with a non-text byte, so the letters are looked for from the
        // second byte on.
        EXPECT_EQ(value::string_bytes(png).substr(1, 3), "PNG");
        // A pixel outside the frame reads as 0. The one inside must differ from 0 even though the
        // window has no content.
        EXPECT_EQ(value::int_of(call(w, "getPixel", {I(-3), I(0)})), 0);
        EXPECT_NE(value::int_of(call(w, "getPixel", {I(3), I(3)})), 0);
    });
}

Pval reached() {
    t_seen.push_back({"end", -1, 0});
    return value::null();
}

// The callback fires when the view comes within 48 of the end, and then not again until the
// content height changes. The content is 1000 high, growing to 1500 later, which allows a second
// call.
TEST(UiMediaMethods, ReachEndFiresOncePerContentHeight) {
    on_fresh_thread([] {
        WidgetId win = make(WidgetKind::Window), sv = make(WidgetKind::ScrollView), col = make(WidgetKind::Column);
        WidgetId a = make(WidgetKind::Container);
        with_context([&](UiContext& c) {
            std::get<kinds::Window>(c.find(win)->kind).content = sv;
            c.find(sv)->parent = win;
            std::get<kinds::ScrollView>(c.find(sv)->kind).content = col;
            c.find(col)->parent = sv;
            std::get<kinds::Column>(c.find(col)->kind).children = {a};
            c.find(a)->parent = col;
            c.find(a)->style.height = 1000;
            c.find(sv)->slot(Slot::ReachEnd) = entry(&reached, 0);
        });
        Pval h = handle_value(win);
        ui_canvas_render(h);
        EXPECT_TRUE(t_seen.empty());  // far from the end
        // Writes the offset straight into the ScrollView; the render that follows is what looks
        // for the end.
        auto scroll_to = [&](int32_t y) {
            with_context([&](UiContext& c) { std::get<kinds::ScrollView>(c.find(sv)->kind).scroll_y = y; });
            ui_canvas_render(h);
        };
        // Offset 653 plus the viewport of 300 reaches 953, leaving 47 of the 1000, just inside the
        // limit.
        scroll_to(700 - 48 + 1);  // viewport 300: within 48 of the end
        EXPECT_EQ(t_seen.size(), 1u);
        scroll_to(700);
        EXPECT_EQ(t_seen.size(), 1u);  // the same content height: once
        with_context([&](UiContext& c) { c.find(a)->style.height = 1500; });
        notify_widget_updated(a);  // as the style setter does
        // 1200 is the new end, 1500 less the viewport of 300.
        scroll_to(1200);
        EXPECT_EQ(t_seen.size(), 2u);
    });
}

// Logs each build in the same list as reached(), so the order of building and end checking can be
// compared. Each row gets a new Text widget.
Pval built_row(Pval row) {
    t_seen.push_back({"build", value::int_of(row), 0});
    return handle_value(make(WidgetKind::Text));
}

// A render builds the rows a lazy list shows before it looks for scroll
// views whose end is in view, so the end is judged with the rows there.
TEST(UiMediaMethods, RowsAreBuiltBeforeTheEndIsLookedFor) {
    on_fresh_thread([] {
        WidgetId win = make(WidgetKind::Window), sv = make(WidgetKind::ScrollView), list = make(WidgetKind::ListView);
        with_context([&](UiContext& c) {
            std::get<kinds::Window>(c.find(win)->kind).content = sv;
            c.find(sv)->parent = win;
            std::get<kinds::ScrollView>(c.find(sv)->kind).content = list;
            c.find(list)->parent = sv;
            auto& l = std::get<kinds::ListView>(c.find(list)->kind);
            l.item_count = 2;
            l.item_builder = entry(&built_row, 1);
            c.find(sv)->slot(Slot::ReachEnd) = entry(&reached, 0);
        });
        t_seen.clear();
        ui_canvas_render(handle_value(win));
        // Both rows come before "end" in a single render. With no scrolling, the two short rows
        // already leave the end in view; an "end" in front would mean it was judged on the list
        // before its rows existed.
        EXPECT_EQ(names(), (std::vector<std::string>{"build", "build", "end"}));
    });
}

}  // namespace
