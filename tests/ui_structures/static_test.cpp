// Static calls on the UI's built-in classes through the runtime's static
// call entry, the URL opener's check, and `new` on the UI classes with a
// construction step of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "callable/callable.h"
#include "fixture.h"
#include "media_image/image_value.h"
#include "objects/object.h"
#include "ui/api/construct.h"
#include "ui/api/static_calls.h"
#include "ui/mod/notify.h"
#include "ui/platform/open_url.h"
#include "ui/screen/screen.h"
#include "ui/theme/theme.h"
#include "ui_cocoa/fixture.h"

using namespace structtest;
using cocoatest::Bench;
using cocoatest::on_bench;
using testsupport::TestThrown;

namespace {

// The names travel as pointer and length, so a namespaced name such as "Tavun\\Page" goes through
// whole. The arguments are copied into a vector because the entry takes a mutable-style array and
// a count; with no arguments the count is 0 and the pointer must not be read.
Pval st(const char* cls, const char* method, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> v(args);
    return tavun_call_static_dynamic(cls, std::strlen(cls), method, std::strlen(method), v.data(),
                                     static_cast<uint32_t>(v.size()));
}

// The message of an error a static call raised.
std::string raised(const std::function<void()>& f) {
    // Runs the call and turns whatever it throws into text, so a test can compare messages with
    // EXPECT_EQ. Only TestThrown is caught; any other exception goes on to the test framework.
    try {
        f();
    } catch (const TestThrown& t) {
        // A script can raise a plain value as well as an object. A plain string is returned as it
        // is, and for an object the message is read from slot 0, so an object without slots must
        // be told apart first.
        if (!tavun::objects::is_object(t.value)) return str(t.value);
        const TavunObject* o = tavun::objects::object_block(t.value);
        return o->slot_count > 0 ? str(o->slots[0]) : "(no message)";
    }
    // Returned when the call succeeds. It equals no expected message, so a call that should have
    // raised shows up as a readable mismatch.
    return "(nothing raised)";
}

// Counts the runs of both callbacks below. Tests compare it with absolute numbers, so it has to
// start at 0 in each test, which SetUp sees to.
int g_calls = 0;
Pval count_call() {
    g_calls++;
    return value::null();
}
// Takes two values because it is registered with two parameters. Neither is looked at: a test
// learns only that the callback ran, not what it was given.
Pval on_result(Pval, Pval) {
    g_calls++;
    return value::null();
}

class Statics : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The 0 and the 2 are the parameter counts of
    // the two functions and must change together with their signatures. Registration lets a script
    // value name a function by string; entry() passes the same functions by address instead.
    static void SetUpTestSuite() {
        testsupport::install_test_guards();
        callable::register_function("struct_count_call", reinterpret_cast<const void*>(&count_call), 0, 0);
        callable::register_function("struct_static_result", reinterpret_cast<const void*>(&on_result), 2, 0);
    }
    void SetUp() override { g_calls = 0; }
};

// Class names keep their case and method names do not: "UI" with "WINDOW" is found, while "ui"
// with "window" is not. The message repeats both names as the caller wrote them.
TEST_F(Statics, ClassNamesAreExactMethodNamesAreNot) {
    on_fresh_thread([] {
        EXPECT_EQ(raised([] { st("ui", "window"); }), "Call to undefined method ui::window()");
        EXPECT_EQ(type_code(st("UI", "WINDOW")), TAVUN_T_NULL);  // no window open
        // Arguments make no difference here: after, every and setPrimary are not static methods of
        // these classes, so they raise the same message as a made-up name like nope.
        EXPECT_EQ(raised([] { st("UI", "after", {i(10)}); }), "Call to undefined method UI::after()");
        EXPECT_EQ(raised([] { st("UI", "every", {i(10), value::null()}); }), "Call to undefined method UI::every()");
        EXPECT_EQ(raised([] { st("Theme", "setPrimary", {s("not a colour")}); }),
                  "Call to undefined method Theme::setPrimary()");
        EXPECT_EQ(raised([] { st("Toast", "nope"); }), "Call to undefined method Toast::nope()");
        // The class is known by its last name segment; an unknown method of
        // one outside the runtime's namespace names no class.
        EXPECT_EQ(raised([] { st("Vendor\\Page", "nope"); }), "Class \"Vendor\\Page\" not found");
        // Found through its last segment, Page. A null result means the call ran, since an unknown
        // method would have thrown out of the lambda.
        EXPECT_EQ(type_code(st("Tavun\\Page", "setMeta", {s("a"), s("b")})), TAVUN_T_NULL);
    });
}

// Runs in a fresh context, so the window list, scale and clock start without anything left by
// other tests. The steps build on one another: the callback counts go on from 1 to 2, and the
// accent is set on top of the light theme chosen just before.
TEST_F(Statics, WindowsHooksScaleAndTheme) {
    on_fresh_thread([] {
        WidgetId a = make(WidgetKind::Window), b2 = make(WidgetKind::Window);
        with_context([&](UiContext& c) {
            c.windows = {a, b2};
            c.current_window = a;
        });
        EXPECT_EQ(st("App", "currentWindow").payload, a);
        // Only the list changes; current_window still holds the id of the first window. getWindow
        // must therefore answer from the windows that are left, and gives b2 rather than the stale
        // id.
        with_context([&](UiContext& c) { c.windows = {b2}; });  // the main window closed
        Pval w = st("UI", "getWindow");
        EXPECT_EQ(w.payload, b2);
        EXPECT_EQ(w.tag, HANDLE_TAG);

        // The count is taken as a baseline instead of assuming 0, so hooks registered elsewhere do
        // not disturb the comparison.
        size_t hooks = app_hook_count();
        st("App", "onBack", {entry(&count_call)});
        EXPECT_EQ(app_hook_count(), hooks + 1);
        EXPECT_TRUE(fire_app_hook("back"));
        EXPECT_EQ(g_calls, 1);
        // Null removes the hook. It was set through App and is removed through UI, which shows
        // that both classes work on the same registration.
        st("UI", "onBack", {value::null()});
        EXPECT_EQ(app_hook_count(), hooks);
        st("UI", "onPause", {entry(&count_call)});
        // The pause call runs the hook before it returns, which is why the counter can be read on
        // the next line: 1 from the back hook plus 1 gives 2.
        st("UI", "pause");
        EXPECT_EQ(g_calls, 2);
        st("UI", "onPause");

        // The scale is kept between 0.5 and 4: 9 becomes 4.0 and 0.1 becomes 0.5. The string "2"
        // is converted to a number and lies inside the range, so it stays 2.0.
        for (auto [arg, want] : {std::pair<Pval, float>{f(9), 4.0f}, {f(0.1), 0.5f}, {s("2"), 2.0f}}) {
            st("UI", "setScale", {arg});
            EXPECT_EQ(with_context([](UiContext& c) { return c.scale; }), want);
        }
        // One tick moves the clock by 16, and a negative advance adds nothing, so the total is
        // exactly 16. Taken as an unsigned number, -5 would have thrown the clock far ahead.
        uint64_t clock = with_context([](UiContext& c) { return c.clock; });
        st("UI", "tick");
        st("UI", "advanceTime", {i(-5)});
        EXPECT_EQ(with_context([](UiContext& c) { return c.clock; }), clock + 16);

        EXPECT_TRUE(value::is_truthy(st("Theme", "set", {s("dark")})));
        EXPECT_EQ(str(st("Theme", "get")), "dark");
        EXPECT_TRUE(value::is_truthy(st("Theme", "isDark")));
        // An unknown theme name is refused with a false result instead of an error, so callers
        // have to look at what set returns.
        EXPECT_FALSE(value::is_truthy(st("Theme", "set", {s("sepia")})));
        EXPECT_TRUE(value::is_truthy(st("UI", "setTheme")));  // light by default
        EXPECT_EQ(str(st("Theme", "current")), "light");
        // The six hex digits carry no alpha; the stored colour gets a full one, so #10b981 is kept
        // as 0xFF10B981.
        EXPECT_TRUE(value::is_truthy(st("Theme", "setAccent", {s("#10b981")})));
        EXPECT_EQ(tavun::ui::theme::current().primary, 0xFF10B981u);
        EXPECT_FALSE(value::is_truthy(st("Theme", "systemPrefersDark")));
        // Puts the light theme back, because the accent set above replaced the primary colour of
        // the current theme.
        tavun::ui::theme::set(tavun::ui::theme::light());
    });
}

TEST_F(Statics, ToastsKeepTheNewestFourAndLastAtLeast300Ms) {
    on_fresh_thread([] {
        WidgetId win = make(WidgetKind::Window);
        // Toasts are filed under the current window and expire relative to the clock, so both are
        // fixed first. With the clock at 1000 the expected times are plain sums.
        with_context([&](UiContext& c) {
            c.current_window = win;
            c.clock = 1000;
        });
        st("Toast", "show", {s("one")});
        st("Snackbar", "success", {s("two"), i(100)});
        // The third argument replaces the kind that the method name would give, here with a word
        // that is no method of its own. The lifetime of 5000 is added to the clock, which makes
        // 6000.
        st("Toast", "show", {s("three"), i(5000), s("custom")});
        st("Toast", "warning", {value::null()});
        EXPECT_TRUE(value::is_truthy(st("Toast", "error", {s("five")})));
        // Five toasts were shown and four remain, in the order they came, with "one" gone. Copying
        // the list out lets the checks run after with_context has returned.
        auto list = with_context([&](UiContext& c) { return c.toasts[win]; });
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[0].text, "two");  // the oldest went
        EXPECT_EQ(list[0].kind, "success");
        EXPECT_EQ(list[0].expires, 1300u);  // 100 ms lasts 300
        EXPECT_EQ(list[1].kind, "custom");
        EXPECT_EQ(list[1].expires, 6000u);
        EXPECT_EQ(list[2].text, "");
        // No lifetime was given, so the default of 2500 applies: 1000 + 2500 = 3500.
        EXPECT_EQ(list[3].expires, 3500u);
        // With no current window, toasts are filed under key 0 instead of being lost or raising an
        // error.
        with_context([&](UiContext& c) { c.current_window.reset(); });
        st("Toast", "info", {s("loose")});
        EXPECT_EQ(with_context([](UiContext& c) { return c.toasts[0].size(); }), 1u);
    });
}

TEST_F(Statics, DialogsOpenWithTheirButtons) {
    on_fresh_thread([] {
        WidgetId win = make(WidgetKind::Window);
        with_context([&](UiContext& c) { c.current_window = win; });
        // The arguments are message first, then title. Only the message and title are given, so
        // the buttons take their defaults and no result callback is stored.
        Pval d = st("Dialog", "confirm", {s("Delete it?"), s("Confirm")});
        ASSERT_EQ(d.tag, HANDLE_TAG);
        auto k = kind<kinds::Dialog>(d.payload);
        EXPECT_EQ(k.buttons, (std::vector<std::string>{"Cancel", "OK"}));
        EXPECT_EQ(k.message, "Delete it?");
        EXPECT_EQ(k.title, "Confirm");
        EXPECT_FALSE(k.on_result);
        EXPECT_TRUE(k.open);
        // The null keeps the place of the title so that the callback and the button label can
        // follow it. The label replaces the default button rather than joining it.
        Pval alert = st("Modal", "alert", {s("Saved"), value::null(), entry(&on_result), s("Fine")});
        EXPECT_EQ(kind<kinds::Dialog>(alert.payload).buttons, std::vector<std::string>{"Fine"});
        // Both dialogs are open at once: opening the second leaves the first among the overlays of
        // the window.
        auto overlays = with_context([&](UiContext& c) { return c.overlays[win].size(); });
        EXPECT_EQ(overlays, 2u);
        // The button is found by its label without regard to case, "fine" for "Fine", and the
        // click runs the result callback once before returning.
        EXPECT_TRUE(value::is_truthy(call(alert.payload, "clickButton", {s("fine")})));
        EXPECT_EQ(g_calls, 1);
    });
}

TEST_F(Statics, PageMetadata) {
    on_fresh_thread([] {
        // The order of these two lines matters: the window made first must get the smaller id for
        // the title check at the end. Neither is entered as current or in the window list, so the
        // title reaches it by search alone.
        WidgetId earlier = make(WidgetKind::Window);
        WidgetId second = make(WidgetKind::Window);
        st("Page", "setKeywords", {list({s("a"), s("b")})});
        // A second call replaces the keywords instead of adding to them, and the array is joined
        // with commas and no space: "x,y".
        st("Page", "setKeywords", {list({s("x"), s("y")})});
        st("Page", "setDescription", {s("about")});
        st("Page", "title", {s("Home")});
        EXPECT_EQ(str(st("Page", "getMeta", {s("keywords")})), "x,y");
        EXPECT_EQ(type_code(st("Page", "getMeta", {s("never")})), TAVUN_T_NULL);
        Pval all = st("Page", "meta");
        // The three entries are keywords, description and title. Asking for a name that was never
        // set returns null and adds no entry.
        EXPECT_EQ(tavun_array_count(all), 3u);
        EXPECT_EQ(str(tavun_array_get(all, s("description"))), "about");
        // The title also goes to the Window with the smallest id.
        EXPECT_EQ(kind<kinds::Window>(earlier).title, "Home");
        EXPECT_EQ(kind<kinds::Window>(second).title, "");
    });
}

TEST_F(Statics, IconNamesAndWebViews) {
    Pval names = st("Icons", "names");
    // The 63 names of the icon table; the toolkit's own further shapes
    // ("cloud", "camera") are drawn but not listed.
    ASSERT_EQ(tavun_array_count(names), 63u);
    // Entries 0 and 62 are the two ends of a list of 63, so checking them also pins down the order
    // of the names.
    EXPECT_EQ(str(tavun_array_get(names, i(0))), "check");
    EXPECT_EQ(str(tavun_array_get(names, i(62))), "pin");
    EXPECT_EQ(tavun_array_count(st("Icon", "all")), 63u);
    EXPECT_FALSE(value::is_truthy(st("WebBrowser", "isAvailable")));
}

TEST_F(Statics, ScreensThroughTheWindowSystem) {
    on_bench([](Bench& bench) {
        // Virtual displays outlive the call that makes them. They are cleared here so that the
        // empty display list really is empty, and again at the end for whatever runs next.
        tavun::ui::screen::reset_virtual_for_tests();
        EXPECT_EQ(raised([] { st("Screen", "displays"); }), "Screen: no active display");
        // Each entry holds an id, a position, a size and a width in pixels. The first is 1440 wide
        // with 2880 pixels, which gives the scale 2.0. The main display is deliberately the second
        // one, so code that just takes the first entry would be noticed.
        bench.fake->display_list = {{7, 0, 0, 1440, 900, 2880}, {9, 1440, 0, 1920, 1080, 1920}};
        bench.fake->main_display_id = 9;
        Pval d = st("Screen", "getDisplays");
        ASSERT_EQ(tavun_array_count(d), 2u);
        Pval second = tavun_array_get(d, i(1));
        EXPECT_EQ(value::int_of(tavun_array_get(second, s("x"))), 1440);
        EXPECT_TRUE(value::is_truthy(tavun_array_get(second, s("primary"))));
        EXPECT_EQ(value::float_of(tavun_array_get(tavun_array_get(d, i(0)), s("scale"))), 2.0);
        // The width is 0 and the height 10: one empty side is enough to refuse the rectangle.
        EXPECT_EQ(raised([] { st("Screen", "captureRect", {i(0), i(0), i(0), i(10)}); }),
                  "Screen::captureRect: empty rectangle");
        bench.fake->capture_answer.status = ws::Capture::Ok;
        // The fake's pixels have a zero top byte. The image must come back opaque, so 0x00445566
        // is expected as 0xFF445566.
        bench.fake->capture_answer.pixels = {0x00112233, 0x00445566};
        bench.fake->capture_answer.width = 2;
        bench.fake->capture_answer.height = 1;
        // Clears what the earlier display queries may have logged, since the log is compared as a
        // whole afterwards.
        bench.fake->log.clear();
        Pval img = st("Screen", "capture");  // the primary display
        EXPECT_EQ(bench.fake->log, (std::vector<std::string>{"capture 1440,0 1920x1080"}));
        const tavun::media_image::GdImage* g = tavun::media_image::image_of(img);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->width, 2);
        EXPECT_EQ(g->pixels[1], 0xFF445566u);
        // A capture of no pixels is one opaque black pixel.
        bench.fake->capture_answer.pixels.clear();
        bench.fake->capture_answer.width = 0;
        bench.fake->capture_answer.height = 0;
        const tavun::media_image::GdImage* empty = tavun::media_image::image_of(st("Screen", "capture"));
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->width, 1);
        EXPECT_EQ(empty->height, 1);
        ASSERT_EQ(empty->pixels.size(), 1u);
        EXPECT_EQ(empty->pixels[0], 0xFF000000u);
        // Virtual displays: null or below 16 gives 16, the rate is kept in 1 to
        // 240; they are listed after the real ones.
        Pval id = st("Screen", "createVirtual", {i(10), value::null(), i(500)});
        Pval listed = st("Screen", "displays");
        // Two real displays and one virtual make three, so the virtual one sits at index 2. Its
        // "index" field is the value createVirtual returned, the same one destroyVirtual takes.
        ASSERT_EQ(tavun_array_count(listed), 3u);
        Pval v = tavun_array_get(listed, i(2));
        EXPECT_EQ(value::int_of(tavun_array_get(v, s("index"))), value::int_of(id));
        EXPECT_EQ(value::int_of(tavun_array_get(v, s("width"))), 16);
        EXPECT_EQ(value::int_of(tavun_array_get(v, s("height"))), 16);
        // Both method names do the same job. The first call removes the display, so the second
        // finds nothing under that id and returns false rather than raising.
        EXPECT_TRUE(value::is_truthy(st("Screen", "destroyVirtual", {id})));
        EXPECT_FALSE(value::is_truthy(st("Screen", "destroyVirtualDisplay", {id})));
        tavun::ui::screen::reset_virtual_for_tests();
    });
}

TEST_F(Statics, OnlyWebAndMailUrlsAreOpened) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/a?b=c#d", true},
        {"HTTP://EXAMPLE.COM", true},
        {"mailto:someone@example.com", true},
        {"https://", false},
        {"http:x", false},
        {"http:///etc/passwd", false},
        {"https://?q", false},
        {"mailto:", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-a Calculator", false},
        {"ftp://example.com", false},
        {"https://example.com/a b?q=c d", true},
        {"https://example.com\n--args", false},
        {"https://example.com/\ta", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(tavun::ui::platform::url_allowed(c.url), c.allowed) << c.url;
    // The URL must arrive as one last argument of its own. The command in front depends on the
    // platform, so either name is accepted.
    std::vector<std::string> argv = tavun::ui::platform::url_opener_argv("https://x.test");
    EXPECT_EQ(argv.back(), "https://x.test");
    EXPECT_TRUE(argv.front() == "open" || argv.front() == "xdg-open");
    // For open, "--" stands directly before the URL and ends the options, so what follows is not
    // read as one.
    if (argv.front() == "open") {
        EXPECT_EQ(argv[argv.size() - 2], "--");
    }
    // UI::openurl hands an allowed URL to the window system's opener, as
    // the fake's call log shows, and nothing else.
    on_bench([&](Bench& bench) {
        // The same table is used again, now through the script call. The log is cleared for each
        // case, so a refused URL must leave it empty and an allowed one must leave exactly one
        // line.
        for (const Case& c : cases) {
            bench.fake->log.clear();
            EXPECT_EQ(value::is_truthy(st("UI", "openUrl", {s(c.url)})), c.allowed) << c.url;
            std::vector<std::string> want;
            if (c.allowed) {
                std::string line = "launch_url_opener";
                for (const std::string& a : tavun::ui::platform::url_opener_argv(c.url)) line += " " + a;
                want.push_back(line);
            }
            EXPECT_EQ(bench.fake->log, want) << c.url;
        }
    });
}

// ---- construction ----

Pval make_new(const char* cls, std::initializer_list<Pval> args = {}) {
    // Creates an object from a class name fixed in the test; dyn, further down, takes the name as
    // a script value. An unknown class raises, so the result can be used without a test for null.
    std::vector<Pval> v(args);
    return tavun_new_builtin_object(cls, std::strlen(cls), v.data(), static_cast<uint32_t>(v.size()));
}

TEST_F(Statics, WebViewOptions) {
    struct Case {
        const char* what;
        std::vector<Pval> args;
        bool dev_tools, context_menu;
        double zoom;
    };
    // Zoom is kept between 0.25 and 5: 9 gives 5.0, 0.01 gives 0.25, and a missing zoom gives 1.0.
    // The string "0" counts as false. When both spellings are present devTools decides, unless it
    // is null.
    const Case cases[] = {
        // Developer tools are on unless turned off.
        {"no arguments", {}, true, true, 1.0},
        {"devTools \"0\", zoom 9", {s("u"), map({{"devTools", s("0")}, {"zoom", i(9)}})}, false, true, 5.0},
        {"devtools false", {s("u"), map({{"devtools", b(false)}})}, false, true, 1.0},
        {"devTools wins over devtools", {s("u"), map({{"devTools", b(true)}, {"devtools", b(false)}})}, true, true,
         1.0},
        {"a null devTools leaves devtools", {s("u"), map({{"devTools", value::null()}, {"devtools", i(1)}})}, true,
         true, 1.0},
        {"context menu off, small zoom", {value::null(), map({{"contextMenu", i(0)}, {"zoom", f(0.01)}})}, true,
         false, 0.25},
    };
    for (const Case& c : cases) {
        api::WebViewRecord r = api::web_view_record(c.args.data(), static_cast<uint32_t>(c.args.size()));
        EXPECT_EQ(r.dev_tools, c.dev_tools) << c.what;
        EXPECT_EQ(r.context_menu, c.context_menu) << c.what;
        EXPECT_EQ(r.zoom, c.zoom) << c.what;
    }
    // The page can come from the html option instead of an address. The null first argument must
    // leave url unset, not set to an empty string.
    Pval html_args[] = {value::null(), map({{"html", s("<p>hi</p>")}, {"userAgent", s("UA")}})};
    api::WebViewRecord r = api::web_view_record(html_args, 2);
    EXPECT_FALSE(r.url);
    EXPECT_EQ(r.html, std::optional<std::string>("<p>hi</p>"));
    EXPECT_EQ(r.user_agent, std::optional<std::string>("UA"));
    Pval web = make_new("WebView", {s("https://x.test")});
    EXPECT_EQ(node(web.payload).kind_of(), WidgetKind::WebView);
}

TEST_F(Statics, ConstructionSteps) {
    Pval spin = make_new("Spinner");
    EXPECT_EQ(node(spin.payload).style.width, 32);
    EXPECT_EQ(node(spin.payload).style.height, 32);
    EXPECT_EQ(node(make_new("ProgressRing", {i(20)}).payload).style.width, 20);
    Pval spacer = make_new("Tavun\\Spacer");
    EXPECT_EQ(node(spacer.payload).flex, std::optional<float>(1.0f));

    WidgetId text = make(WidgetKind::Text);
    // Expanded makes no widget of its own: it sets flex on the widget it is given and returns that
    // same handle, so the payload equals the id of the text.
    Pval expanded = make_new("Expanded", {handle_value(text), i(2)});
    EXPECT_EQ(expanded.payload, text);
    EXPECT_EQ(node(text).flex, std::optional<float>(2.0f));
    EXPECT_THROW(make_new("Flexible", {s("no widget")}), TestThrown);

    // With null as second argument each array entry becomes a Text row with side padding of 12. A
    // 0 in the same place, tried below, leaves the list without row widgets.
    Pval lv = make_new("ListView", {list({s("a"), s("b")}), value::null()});
    auto rows = kind<kinds::ListView>(lv.payload).item_widgets;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(kind<kinds::Text>(rows[0]).text, "a");
    EXPECT_EQ(node(rows[1]).style.padding, (std::array<int32_t, 4>{0, 12, 0, 12}));
    EXPECT_EQ(kind<kinds::ListView>(lv.payload).item_count, 2u);
    EXPECT_TRUE(kind<kinds::ListView>(make_new("ListView", {list({s("a")}), i(0)}).payload).item_widgets.empty());

    Pval bar = make_new("MenuBar", {map({{"File", list({s("Open"), s("-")})}, {"Edit", list({s("Copy")})}})});
    auto menus = kind<kinds::MenuBar>(bar.payload).menus;
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[1].title, "Edit");
    // The "-" entry is counted as an item like any other, so File has two items. The menus keep
    // the order of the map.
    EXPECT_EQ(menus[0].items.size(), 2u);

    // Needs a context of its own, because the check that there are no overlays at all covers the
    // whole context. It shows that making a popover does not open it.
    on_fresh_thread([&] {
        WidgetId content = make(WidgetKind::Column);
        Pval pop = make_new("Popover", {handle_value(content)});
        auto p = kind<kinds::Popover>(pop.payload);
        EXPECT_EQ(p.content, OptId(content));
        EXPECT_EQ(p.placement, "bottom-start");
        EXPECT_FALSE(p.open);
        EXPECT_EQ(node(pop.payload).style.padding, (std::array<int32_t, 4>{8, 8, 8, 8}));
        EXPECT_TRUE(with_context([](UiContext& c) { return c.overlays.empty(); }));
    });
    EXPECT_THROW(make_new("NoSuchWidgetClass"), TestThrown);

}

}  // namespace

namespace {

using tavun::ui::api::widget_classes;

// Every name of every widget class makes a widget of the class's kind (the
// wrapping classes, Expanded and Flexible, hand back the widget they wrap).
TEST_F(Statics, EveryWidgetClassIsMadeByName) {
    on_fresh_thread([] {
        size_t names = 0;
        for (const api::WidgetClass& c : widget_classes()) {
            std::vector<std::string_view> all{c.name};
            for (std::string_view a : c.aliases)
                if (!a.empty()) all.push_back(a);
            for (std::string_view name : all) {
                names++;
                std::string written = "Tavun\\UI\\" + std::string(name);
                // Each name gets a new Text, since many classes take the widget as a child and
                // would otherwise pull it away from the one made before.
                WidgetId inner = make(WidgetKind::Text);
                // A media player's first argument is its source, which may
                // turn it into a Video widget: it is made without one.
                Pval made = c.name == std::string_view("MediaPlayer") ? make_new(written.c_str(), {})
                                                                      : make_new(written.c_str(), {handle_value(inner)});
                ASSERT_EQ(made.tag, handle_value(0).tag) << name;
                // A class without a kind is one that wraps: it hands back the inner widget, so the
                // kind to expect is Text.
                WidgetKind want = c.kind ? *c.kind : WidgetKind::Text;
                EXPECT_EQ(node(made.payload).kind_of(), want) << name;
            }
        }
        // Keeps the test from passing on an empty or badly shortened class table, where the loops
        // would check little or nothing.
        EXPECT_GE(names, 60u);
    });
}

// The arguments each class reads, as the script sees them back.
TEST_F(Statics, WidgetClassArguments) {
    on_fresh_thread([] {
        Pval w = make_new("Window", {s("Main"), i(640), i(480)});
        EXPECT_EQ(kind<kinds::Window>(w.payload).title, "Main");
        EXPECT_EQ(kind<kinds::Window>(w.payload).width, 640);
        EXPECT_EQ(kind<kinds::Column>(make_new("VStack", {i(6)}).payload).spacing, 6);
        EXPECT_EQ(kind<kinds::Button>(make_new("Button", {s("Go")}).payload).text, "Go");
        EXPECT_EQ(kind<kinds::Text>(make_new("Label", {s("hi")}).payload).text, "hi");
        // An array is not turned into text; the widget is still made, with an empty string.
        EXPECT_EQ(kind<kinds::Text>(make_new("Text", {list({s("x")})}).payload).text, "");
        EXPECT_EQ(kind<kinds::Text>(make_new("Text", {s("a")}).payload).font_size, 14);

        auto grid = [](std::initializer_list<Pval> args) { return kind<kinds::Grid>(make_new("Grid", args).payload); };
        EXPECT_EQ(grid({}).columns, 2u);
        EXPECT_EQ(grid({}).spacing, 8);
        // A column count of 0 is raised to 1, while leaving the argument out gives 2.
        EXPECT_EQ(grid({i(0)}).columns, 1u);
        EXPECT_EQ(grid({i(3), i(4)}).columns, 3u);
        EXPECT_EQ(grid({i(3), i(4)}).spacing, 4);
        WidgetId a = make(WidgetKind::Text), bw = make(WidgetKind::Text);
        // Entries that are not widgets are passed over, and the rest keep their order. The
        // children also get the grid as parent, so both directions of the link must agree.
        Pval g = make_new("Grid", {i(2), i(0), list({handle_value(a), s("skip"), handle_value(bw)})});
        EXPECT_EQ(kind<kinds::Grid>(g.payload).children, (std::vector<WidgetId>{a, bw}));
        EXPECT_EQ(node(a).parent, OptId(g.payload));

        auto wrap = kind<kinds::Wrap>(make_new("Wrap").payload);
        EXPECT_EQ(wrap.spacing, 8);
        EXPECT_EQ(wrap.run_spacing, 8);
        EXPECT_TRUE(kind<kinds::Divider>(make_new("Separator", {b(true)}).payload).vertical);

        // Negative sizes become 0, and an explicit 0 stays 0. The default of 300 is used only when
        // the width is missing.
        auto canvas = kind<kinds::Canvas>(make_new("Canvas", {i(-5), i(0)}).payload);
        EXPECT_EQ(canvas.width, 0);
        EXPECT_EQ(canvas.height, 0);
        EXPECT_EQ(kind<kinds::Canvas>(make_new("Canvas").payload).width, 300);

        auto link = kind<kinds::Link>(make_new("Link", {s("Docs"), s("https://a.test")}).payload);
        EXPECT_EQ(link.href, "https://a.test");
        EXPECT_EQ(type_code(link.on_click), TAVUN_T_NULL);
        // A string second argument is the address, so the callback here is
        // an array callable.
        Pval callback = list({s("Statics"), s("count")});
        // With a callable in second place the address moves to the third argument. Given a string
        // there, as in the first link, the widget has an address and no click handler.
        link = kind<kinds::Link>(make_new("Link", {s("Docs"), callback, s("https://b.test")}).payload);
        EXPECT_EQ(link.href, "https://b.test");
        EXPECT_NE(type_code(link.on_click), TAVUN_T_NULL);
        link = kind<kinds::Link>(make_new("Link", {s("Docs"), value::null()}).payload);
        EXPECT_EQ(link.href, "");

        auto icon = kind<kinds::Icon>(make_new("Icon").payload);
        EXPECT_EQ(icon.icon, "info");
        EXPECT_EQ(icon.size, 20);
        Pval red = make_new("Icon", {s("star"), i(16), s("#FF0000")});
        EXPECT_EQ(node(red.payload).style.colors[1], std::optional<uint32_t>(0xFFFF0000u));
        auto ib = kind<kinds::IconButton>(make_new("IconButton", {value::null(), value::null(), s("More")}).payload);
        EXPECT_EQ(ib.icon, "more");
        EXPECT_EQ(ib.label, "More");

        auto pw = kind<kinds::TextField>(make_new("PasswordField", {s("secret")}).payload);
        EXPECT_TRUE(pw.password);
        EXPECT_EQ(pw.editor.text, "secret");
        auto area = kind<kinds::TextArea>(make_new("TextArea", {s("l1\nl2")}).payload);
        EXPECT_EQ(area.rows, 4);
        EXPECT_EQ(area.editor.text, "l1\nl2");
        EXPECT_TRUE(area.editor.multiline);

        // With a label alone, the label is also the value and the group is "default". The longer
        // form below gives label, group, value and checked state in that order.
        auto radio = kind<kinds::Radio>(make_new("Radio", {s("Red")}).payload);
        EXPECT_EQ(radio.group, "default");
        EXPECT_EQ(str(radio.value), "Red");
        EXPECT_FALSE(radio.checked);
        radio = kind<kinds::Radio>(make_new("RadioButton", {s("Red"), s("colour"), i(7), b(true)}).payload);
        EXPECT_EQ(radio.group, "colour");
        EXPECT_EQ(value::int_of(radio.value), 7);
        EXPECT_TRUE(radio.checked);
        auto sw = kind<kinds::Switch>(make_new("Toggle", {s("Wifi"), b(true)}).payload);
        EXPECT_EQ(sw.text, "Wifi");
        EXPECT_TRUE(sw.checked);

        auto table = kind<kinds::Table>(make_new("Table", {list({s("A"), s("B")}), list({list({s("1"), s("2")})})}).payload);
        EXPECT_EQ(table.headers, (std::vector<std::string>{"A", "B"}));
        ASSERT_EQ(table.rows.size(), 1u);
        // A count, a builder, a height and a callback make an empty list.
        auto lv = kind<kinds::ListView>(make_new("List", {i(12), s("struct_count_call"), i(30), s("struct_count_call")}).payload);
        // None of the four arguments is kept: the count stays 0 instead of 12 and the height 40
        // instead of 30, and neither the builder nor the select callback is stored.
        EXPECT_EQ(lv.item_count, 0u);
        EXPECT_EQ(lv.item_height, 40);
        EXPECT_EQ(type_code(lv.item_builder), TAVUN_T_NULL);
        EXPECT_FALSE(lv.on_select);
        EXPECT_TRUE(lv.item_widgets.empty());
        auto tree = kind<kinds::TreeView>(make_new("Tree", {list({s("root")})}).payload);
        ASSERT_EQ(tree.roots.size(), 1u);
        EXPECT_FALSE(tree.selected);

        WidgetId left = make(WidgetKind::Column), right = make(WidgetKind::Column);
        Pval split = make_new("SplitPane", {handle_value(left), handle_value(right), f(0.25), b(true)});
        auto sv = kind<kinds::SplitView>(split.payload);
        EXPECT_EQ(sv.first, OptId(left));
        EXPECT_EQ(sv.second, OptId(right));
        EXPECT_FLOAT_EQ(sv.ratio, 0.25f);
        EXPECT_TRUE(sv.vertical);
        EXPECT_EQ(node(right).parent, OptId(split.payload));
        // A pane taken by a new split view leaves the old one.
        Pval split2 = make_new("SplitView", {value::null(), handle_value(left)});
        sv = kind<kinds::SplitView>(split2.payload);
        EXPECT_FALSE(sv.first);
        EXPECT_EQ(sv.second, OptId(left));
        EXPECT_EQ(node(left).parent, OptId(split2.payload));
        // Read again from the context, because kind returns a copy and the earlier one would still
        // show the pane in place.
        EXPECT_FALSE(kind<kinds::SplitView>(split.payload).first);

        auto dialog = kind<kinds::Dialog>(make_new("Modal", {s("Quit?")}).payload);
        EXPECT_EQ(dialog.title, "Quit?");
        EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"OK"}));
        EXPECT_FALSE(dialog.open);
        dialog = kind<kinds::Dialog>(make_new("Dialog", {s("T"), s("M"), list({s("Yes"), s("No")})}).payload);
        EXPECT_EQ(dialog.message, "M");
        EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Yes", "No"}));

        // The fit name is matched without regard to case, and "stretch" means Fill. The 3 passed
        // first does not become the camera number, which reads 0.
        auto cam = kind<kinds::CameraView>(make_new("CameraPreview", {i(3), map({{"fit", s("STRETCH")}, {"mirror", b(true)}})}).payload);
        EXPECT_EQ(cam.camera, 0);
        EXPECT_EQ(cam.fit, Fit::Fill);
        EXPECT_TRUE(cam.mirror);
        EXPECT_EQ(kind<kinds::CameraView>(make_new("CameraView").payload).fit, Fit::Cover);

        Pval content = make_new("Text", {s("in")});
        auto box = kind<kinds::Container>(make_new("Container", {content}).payload);
        EXPECT_EQ(box.child, OptId(content.payload));
    });
}

TEST_F(Statics, WidgetClassNamesMatchExactly) {
    on_fresh_thread([] {
        EXPECT_EQ(raised([] { make_new("window"); }), "Class \"window\" not found");
        // The leading backslash is dropped from the name before the message is built.
        EXPECT_EQ(raised([] { make_new("\\App\\Views\\Nothing"); }), "Class \"App\\Views\\Nothing\" not found");
        // An integer is no widget, so there is nothing to wrap, and the error names Expanded
        // itself as not found.
        EXPECT_EQ(raised([] { make_new("Expanded", {i(999999)}); }), "Class \"Expanded\" not found");
        EXPECT_EQ(node(make_new("\\App\\Widgets\\Button", {s("x")}).payload).kind_of(), WidgetKind::Button);
    });
}

}  // namespace

namespace {

// The class is a script value here, so it can be a string or an object whose class is to be used
// again.
Pval dyn(Pval cls, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> v(args);
    return tavun_new_dyn(cls, v.data(), static_cast<uint32_t>(v.size()));
}

// The message and code slots of an exception object.
std::pair<std::string, int64_t> message_and_code(Pval e) {
    // Reads slots 0 and 1 without testing the slot count, so it may be given only objects that
    // have both, as the built-in exceptions do.
    const TavunObject* o = tavun::objects::object_block(e);
    return {str(o->slots[0]), value::int_of(o->slots[1])};
}

// new with a run-time class name: registered classes first, then
// stdClass, the built-in exceptions and the runtime's own classes.
TEST_F(Statics, NewWithARunTimeClassName) {
    on_fresh_thread([] {
        EXPECT_EQ(node(dyn(s("Tavun\\UI\\Button"), {s("Go")}).payload).kind_of(), WidgetKind::Button);
        // Unlike the widget classes, stdClass is found in any case, and the object reports the
        // usual spelling.
        EXPECT_EQ(tavun::objects::class_name_of(dyn(s("STDCLASS"))), "stdClass");

        Pval e = dyn(s("\\RuntimeException"), {s("broken"), i(3)});
        EXPECT_EQ(tavun::objects::class_name_of(e), "RuntimeException");
        EXPECT_EQ(message_and_code(e), (std::pair<std::string, int64_t>{"broken", 3}));
        EXPECT_EQ(message_and_code(dyn(s("LogicException"))), (std::pair<std::string, int64_t>{"", 0}));

        static const char SHAPE[] = "Test\\Shape", NAMED[] = "Test\\Named";
        // The last argument sets what the class is: 1 is refused as abstract and 2 as an
        // interface. The ids 931 and 932 must differ from each other, and sizeof minus 1 leaves
        // out the closing zero byte. The lookup ignores case, but the message shows the registered
        // spelling.
        tavun_register_class(931, SHAPE, sizeof SHAPE - 1, 0, "", 0, nullptr, 0, 1);
        tavun_register_class(932, NAMED, sizeof NAMED - 1, 0, "", 0, nullptr, 0, 2);
        EXPECT_EQ(raised([] { dyn(s("test\\shape")); }), "Cannot instantiate abstract class Test\\Shape");
        EXPECT_EQ(raised([] { dyn(s("Test\\Named")); }), "Cannot instantiate interface Test\\Named");
        EXPECT_EQ(raised([] { dyn(s("Nowhere\\Thing")); }), "Class \"Nowhere\\Thing\" not found");
        // An object names its own class.
        Pval config = dyn(s("stdClass"));
        EXPECT_EQ(tavun::objects::class_name_of(dyn(config)), "stdClass");
    });
}

}  // namespace
