// A fiber works on its thread's UI: the widgets, the web views with their
// callbacks in flight, the media players and the video players' pending
// events are the thread's, so a fiber calls the methods of widgets its
// thread made, and what it starts completes on the thread.
#include <memory>

#include "canvas/framebuffer.h"
#include "ui/mod/frame.h"
#include "ui/mod/run.h"
#include "ui/platform/open_url.h"
#include "ui/render/paint.h"
#include "ui/theme/theme.h"
#include "ui/video/player.h"
#include "ui/webview/bridge.h"
#include "ui/webview/fake_host.h"
#include "ui/webview/webview.h"
#include "ui/widgets/ops.h"
#include "ui/window_system/window_system.h"
#include "ui_video/fake_source.h"
// The runtime's result macro gives way to the compiled code's.
#undef TAVUN_TRY

#include "fixture.h"

namespace {

using namespace fiber_test;
namespace ui = tavun::ui;
namespace wv = tavun::ui::webview;

Pval call(Pval widget, const char* method, std::initializer_list<Pval> args = {}) {
    return tavun_call_method_dynamic(widget, method, std::strlen(method), args.begin(),
                                     static_cast<uint32_t>(args.size()));
}

// The callbacks: each writes its name (and a string argument).
Pval note_result(Pval v) {
    out("result " + show(v));
    return null();
}
Pval note_time(Pval) {
    out("time");
    return null();
}
Pval note_pause() {
    out("pause");
    return null();
}

Pval note_timer() {
    out("timer");
    return null();
}
Pval note_hook() {
    out("hook");
    return null();
}

Pval app(const char* method, std::initializer_list<Pval> args = {}) {
    return tavun_static_call_dyn(str("App"), str(method), args.begin(), static_cast<uint32_t>(args.size()));
}

// The window system the thread's UI shows on.
const ui::ws::WindowSystem* g_system = nullptr;

// function () { App::openUrl("https://example.com/f"); App::after(10, "note_timer");
//               App::onPause("note_hook"); }
Pval body_app(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    app("openUrl", {str("https://example.com/f")});
    app("after", {integer(10), str("note_timer")});
    app("onPause", {str("note_hook")});
    g_system = &ui::ws::current();
    return f.leave(null());
}

// function ($view) { $view->navigate("https://b.test/"); $view->eval("6*7", "note_result"); }
Pval body_webview(Pval view) {
    Frame<1> f;
    f.enter_with({view});
    call(f[0], "navigate", {str("https://b.test/")});
    call(f[0], "eval", {str("6*7"), str("note_result")});
    return f.leave(null());
}

// function ($player) { $player->pause(); }
Pval body_pause(Pval player) {
    Frame<1> f;
    f.enter_with({player});
    call(f[0], "pause");
    return f.leave(null());
}

class UiFibers : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("body_webview", body_webview, 1);
        register_function("body_pause", body_pause, 1);
        register_function("note_result", note_result, 1);
        register_function("note_time", note_time, 1);
        register_function("note_pause", note_pause, 0);
        register_function("note_timer", note_timer, 0);
        register_function("note_hook", note_hook, 0);
        register_function("body_app", body_app, 1);
        ui::run::set_headless(false);
    }
    void TearDown() override {
        // The widgets go with this test's heap.
        for (ui::WidgetId id : made) {
            ui::video::remove(id);
            ui::with_context([&](ui::UiContext& c) { ui::widgets::destroy(c, id); });
        }
        wv::end_native();
        wv::set_engine(nullptr);
        app("onPause", {null()});
        ManagedThread::TearDown();
    }
    ui::WidgetId widget(Pval handle) {
        made.push_back(handle.payload);
        return handle.payload;
    }
    std::vector<ui::WidgetId> made;
};

// A web view of the thread in a window placed on the fake engine: a fiber
// navigates it and evaluates a script with a callback, whose lease is the
// thread's, so the completion the thread's next pump delivers calls it.
TEST_F(UiFibers, WebViewsAndTheirCallbacksInFlightAreTheThreads) {
    wv::FakeEngine engine;
    wv::set_engine(&engine);
    Pval url = str("https://a.test/");
    Pval view = tavun_new_builtin_object("WebView", 7, &url, 1);
    const ui::WidgetId id = widget(view);
    const ui::WidgetId win = widget(tavun_new_builtin_object("Window", 6, nullptr, 0));
    ui::with_context([&](ui::UiContext& c) {
        c.find(win)->rect = ui::Rect{0, 0, 400, 300};
        std::get<ui::kinds::Window>(c.find(win)->kind).content = id;
        c.find(id)->parent = win;
        c.find(id)->rect = ui::Rect{10, 20, 300, 200};
    });
    tavun::canvas::Framebuffer fb = tavun::canvas::Framebuffer::create(400, 300).value();
    auto frame = [&] {
        ui::with_context([&](ui::UiContext& c) {
            wv::begin_frame(win);
            ui::render::Painter p(fb, 1.0f);
            ui::render::paint(c, p, win, ui::theme::light());
        });
        wv::sync_native(win, 0);
    };
    frame();
    frame();
    wv::FakeHost* h = engine.host_of(id);
    ASSERT_NE(h, nullptr);
    h->answers[wv::bridge::eval_wrapper("6*7")] = "\"42\"";
    Pval f = tavun_fiber_create(str("body_webview"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, view); }), "null");
    EXPECT_EQ(show(call(view, "getUrl")), "https://b.test/");
    EXPECT_TRUE(take_out().empty());  // delivered on a later pump
    wv::poll_native_titles();
    EXPECT_EQ(take_out(), (std::vector<std::string>{"result 42"}));
}

// A playing video player of the thread has time updates pending from its
// tick: a pause inside a fiber delivers them before its own event.
TEST_F(UiFibers, MediaPlayersAndPendingVideoEventsAreTheThreads) {
    vtest::Opener opener(vtest::Clip{});
    ui::run::set_headless(true);
    Pval source = str("clip.mp4");
    Pval player = tavun_new_builtin_object("MediaPlayer", 11, &source, 1);
    widget(player);
    call(player, "onTimeUpdate", {str("note_time")});
    call(player, "onPause", {str("note_pause")});
    call(player, "play");
    ui::video::advance(300);
    ASSERT_FALSE(ui::video::pending_events().empty());
    Pval f = tavun_fiber_create(str("body_pause"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, player); }), "null");
    EXPECT_TRUE(ui::video::pending_events().empty());
    std::vector<std::string> got = take_out();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "time");
    EXPECT_EQ(got.back(), "pause");
}

// Links, timers and application hooks a fiber sets are the thread's, and
// so is the window system it shows on: the thread's tick runs the timer,
// its pause fires the hook, and the link is recorded with its links.
TEST_F(UiFibers, LinksTimersHooksAndTheWindowSystemAreTheThreads) {
    ui::run::set_headless(true);
    ui::platform::take_recorded_urls();
    g_system = nullptr;
    Pval f = tavun_fiber_create(str("body_app"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    EXPECT_EQ(g_system, &ui::ws::current());
    EXPECT_EQ(ui::platform::take_recorded_urls(), (std::vector<std::string>{"https://example.com/f"}));
    app("tick", {integer(20)});
    app("pause");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"timer", "hook"}));
}

}  // namespace
