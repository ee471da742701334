// Web views on the recording host: the operation queue, epochs, the
// emulated history, page events, what a frame paints and records, the
// placement under overlays and clips, the script bridge and folder serving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "errors/errors.h"
#include "ui/a11y/a11y.h"
#include "ui/api/dispatch.h"
#include "ui/exceptions/exceptions.h"
#include "ui/webview/bridge.h"
#include "ui/webview/fake_host.h"
#include "sandbox/sandbox.h"
#include "ui/webview/folder.h"
#include "canvas/framebuffer.h"
#include "ui/render/paint.h"
#include "ui/theme/theme.h"
#include "ui/webview/webview.h"
#include "ui_run/fixture.h"
#include "value/array.h"
#include "value/convert.h"

using namespace runtest;
namespace api = tavun::ui::api;
namespace wv = tavun::ui::webview;
namespace fs = std::filesystem;

namespace {

Pval call(WidgetId id, const char* name, std::vector<Pval> args = {}) {
    return api::call_widget_method(id, name, args.data(), static_cast<uint32_t>(args.size()), handle_value(id));
}
Pval S(const std::string& s) { return value::from_str(s); }

thread_local std::vector<std::string> t_got;
std::string text_of(Pval v) {
    std::string out;
    if (type_code(v) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(v);
        out = "[";
        for (uint64_t i = 0; i < a->entries.len; ++i)
            out += value::string_arg(a->entries.ptr[i].key) + "=" + text_of(a->entries.ptr[i].value) + ";";
        return out + "]";
    }
    if (type_code(v) == TAVUN_T_NULL) return "null";
    if (type_code(v) == TAVUN_T_BOOL) return v.payload ? "true" : "false";
    return value::string_arg(v);
}
Pval got1(Pval a) {
    t_got.push_back(text_of(a));
    return value::null();
}
Pval got2(Pval a, Pval b) {
    t_got.push_back(text_of(a) + " " + text_of(b));
    return value::null();
}
Pval add2(Pval a, Pval b) { return value::integer(value::to_int(a) + value::to_int(b)); }
[[noreturn]] Pval boom1(Pval) { tavun::errors::raise(value::from_str("bound function failed")); }
Pval nothing0() { return Pval{0, TAVUN_T_ABSENT}; }
Pval refuse1(Pval url) {
    t_got.push_back("asked " + text_of(url));
    return value::boolean(false);
}

// A live web view on the fake engine in a window of its own, at its own
// rectangle (no layout runs: the tests set the rectangles).
struct Live {
    wv::FakeEngine engine;
    WidgetId win = 0, id = 0;
    float scale = 1.0f;
    canvas::Framebuffer fb = canvas::Framebuffer::create(800, 600).value();
    Live() {
        wv::set_engine(&engine);
        win = make(WidgetKind::Window);
        id = make(WidgetKind::WebView);
        with_context([&](UiContext& c) {
            c.find(win)->rect = Rect{0, 0, 400, 300};
            std::get<kinds::Window>(c.find(win)->kind).content = id;
            c.find(id)->parent = win;
            c.find(id)->rect = Rect{10, 20, 300, 200};
            wv::view(c, id);  // as the constructor makes it
        });
    }
    ~Live() {
        wv::end_native();
        wv::set_engine(nullptr);
    }
    // One frame of the window (its overlays noted as the renderer would),
    // then the placement pass after it.
    void frame(const std::vector<Rect>& overlays = {}) {
        with_context([&](UiContext& c) {
            wv::begin_frame(win);
            fb.clear(0xFF000000u);
            render::Painter p(fb, scale);
            render::paint(c, p, win, theme::light());
            for (const Rect& r : overlays) wv::note_overlay(win, r);
        });
        wv::sync_native(win, 0);
    }
    // The first pass after a frame makes the host, the next one places it.
    void place(const std::vector<Rect>& overlays = {}) {
        frame(overlays);
        frame(overlays);
    }
    wv::FakeHost& host() {
        wv::FakeHost* h = engine.host_of(id);
        if (!h) throw std::runtime_error("no host was made");
        return *h;
    }
    void tick(const std::vector<Rect>& overlays = {}) {
        wv::poll_native_titles();
        frame(overlays);
    }
    uint32_t pixel(int32_t x, int32_t y) const { return fb.pixels[size_t(y) * size_t(fb.width) + size_t(x)]; }
};

std::string received(const std::string& json) {
    return "window.tavun && window.tavun.__receive && window.tavun.__receive(" + json + ");";
}
}  // namespace

TEST(WebViewQueue, NewestPageRequestSurvivesAndTheQueueReplaysInOrder) {
    on_fresh_thread([] {
        Live v;
        call(v.id, "navigate", {S("https://a.test/")});
        call(v.id, "eval", {S("1+1")});
        call(v.id, "loadHtml", {S("<p>x</p>")});
        call(v.id, "navigate", {S("https://b.test/")});
        call(v.id, "reload");
        const wv::View* view = wv::find(v.id);
        ASSERT_EQ(view->commands.size(), 3u);
        EXPECT_EQ(view->commands[0].op, wv::Op::Evaluate);
        EXPECT_EQ(view->commands[1].text, "https://b.test/");
        EXPECT_EQ(view->commands[2].op, wv::Op::Reload);
        EXPECT_EQ(value::string_arg(call(v.id, "getUrl")), "https://b.test/");
        v.place();
        wv::FakeHost& h = v.host();
        EXPECT_EQ(h.log, (std::vector<std::string>{"evaluate", "navigate https://b.test/", "reload", "place 10,20 300x200",
                                                   "show"}));
        ASSERT_FALSE(h.user_scripts.empty());
        EXPECT_EQ(h.user_scripts[0], wv::bridge::base_script());
        EXPECT_TRUE(wv::find(v.id)->commands.empty());
        // With a host, operations go to it at once; placement only moves.
        call(v.id, "goBack");
        EXPECT_EQ(h.log.back(), "back");
        with_context([&](UiContext& c) { c.find(v.id)->rect = Rect{0, 0, 50, 40}; });
        v.place();
        EXPECT_EQ(h.log.back(), "place 0,0 50x40");
        with_context([&](UiContext& c) { c.find(v.id)->visible = false; });
        v.place();
        EXPECT_EQ(h.log.back(), "hide");
        // The loop's end closes the host; when the window runs again the
        // view gets a new one that loads the page again.
        wv::end_native();
        EXPECT_EQ(h.log.back(), "close");
        with_context([&](UiContext& c) { c.find(v.id)->visible = true; });
        wv::queue_initial_loads(v.win);
        v.place();
        EXPECT_EQ(v.host().log.front(), "navigate https://b.test/");
    });
}

TEST(WebViewPaint, AFrameRecordsThePlacementAndPaintsWhatTheViewShows) {
    on_fresh_thread([] {
        Live v;
        v.scale = 2.0f;
        v.frame();
        const wv::View* view = wv::find(v.id);
        EXPECT_EQ(view->window, v.win);
        EXPECT_TRUE(view->painted);
        EXPECT_EQ(view->rect, (Rect{10, 20, 300, 200}));
        EXPECT_EQ(view->pixel_rect, (Rect{20, 40, 600, 400}));
        EXPECT_EQ(view->clip, (wv::Edges{0, 0, 800, 600}));
        // The first frame paints the placeholder; the pass after it makes
        // the host, and from the next frame on a white backing lies under it.
        EXPECT_EQ(v.pixel(30, 240), theme::light().surface_alt);
        EXPECT_EQ(wv::status_text(*view), "about:blank");
        v.frame();
        EXPECT_EQ(v.pixel(30, 240), 0xFFFFFFFFu);
        EXPECT_EQ(v.host().log.back(), "show");
        // A frame that repaints a damaged part only keeps the record of a
        // view it did not reach.
        wv::begin_frame(v.win, false);
        EXPECT_TRUE(wv::find(v.id)->painted);
        wv::begin_frame(v.win);
        EXPECT_FALSE(wv::find(v.id)->painted);
        // At half opacity the backing's alpha is 128 (127.5 rounded up).
        with_context([&](UiContext& c) {
            v.fb.clear(0xFF000000u);
            render::Painter p(v.fb, 2.0f);
            p.opacity = 0.5f;
            render::paint(c, p, v.id, theme::light());
        });
        EXPECT_EQ(v.pixel(30, 240), 0xFF808080u);
    });
}

TEST(WebViewPaint, TheStatusLineSaysWhatTheViewIsDoing) {
    struct {
        std::optional<std::string> error;
        bool loading, create_requested;
        const char* url;
        const char* text;
    } cases[] = {
        {std::string(wv::UNAVAILABLE), true, true, "https://a.test/",
         "WebView unavailable: the web engine could not be loaded"},
        {std::nullopt, true, false, "https://a.test/", "Loading\xE2\x80\xA6"},
        {std::nullopt, false, true, "", "Loading\xE2\x80\xA6"},
        {std::nullopt, false, false, "https://a.test/", "https://a.test/"},
        {std::nullopt, false, false, "", "about:blank"},
    };
    for (const auto& c : cases) {
        wv::View v;
        v.error = c.error;
        v.loading = c.loading;
        v.create_requested = c.create_requested;
        v.url = c.url;
        EXPECT_EQ(wv::status_text(v), c.text);
    }
}

TEST(WebViewPaint, TheAccessibilityLabelIsThePagesTitleElseItsAddress) {
    on_fresh_thread([] {
        Live v;
        auto label = [&] {
            return with_context([&](UiContext& c) {
                std::optional<Pval> n = tavun::ui::a11y::node(c, v.id);
                return n ? value::string_arg(value::array_block(*n)->get(S("label"))) : std::string("none");
            });
        };
        EXPECT_EQ(label(), "");
        call(v.id, "navigate", {S("https://a.test/")});
        EXPECT_EQ(label(), "https://a.test/");
        v.place();
        v.host().retitle("Hello");
        v.tick();
        EXPECT_EQ(label(), "Hello");
    });
}

TEST(WebViewPaint, AnOverlayHidesTheViewBehindItsSnapshotOnceItHasArrived) {
    on_fresh_thread([] {
        Live v;
        v.place();
        wv::FakeHost& h = v.host();
        ASSERT_TRUE(h.shown);
        // A menu touching the view's edge does not cover it.
        const std::vector<Rect> touching{{310, 20, 50, 50}}, menu{{300, 20, 60, 50}};
        size_t calls = h.log.size();
        v.frame(touching);
        EXPECT_EQ(h.log.size(), calls);
        // One over it: the snapshot is asked for, the page stays shown.
        v.frame(menu);
        EXPECT_EQ(h.log.back(), "capture");
        EXPECT_TRUE(h.shown);
        v.frame(menu);
        EXPECT_EQ(h.log.back(), "capture");  // asked once
        // It arrives: the next pass hides the page, and every frame from then
        // on paints the picture in its place.
        v.tick(menu);
        ASSERT_TRUE(wv::find(v.id)->snapshot);
        EXPECT_EQ(wv::find(v.id)->snapshot->at(0, 0), 0xFF336699u);
        EXPECT_EQ(h.log.back(), "hide");
        EXPECT_TRUE(wv::find(v.id)->covered);
        v.frame(menu);
        EXPECT_EQ(v.pixel(150, 120), 0xFF336699u);
        // The menu closes: the page is placed and shown again.
        v.frame();
        EXPECT_EQ(h.log[h.log.size() - 2], "place 10,20 300x200");
        EXPECT_EQ(h.log.back(), "show");
        EXPECT_FALSE(wv::find(v.id)->covered);
        EXPECT_FALSE(wv::find(v.id)->snapshot);
        v.frame();
        EXPECT_EQ(v.pixel(150, 120), 0xFFFFFFFFu);
        // The snapshot of a closed host is a white picture.
        h.close();
        v.frame(menu);
        ASSERT_TRUE(wv::find(v.id)->snapshot);
        EXPECT_EQ(wv::find(v.id)->snapshot->width, 1u);
        EXPECT_EQ(wv::find(v.id)->snapshot->at(0, 0), 0xFFFFFFFFu);
    });
}

TEST(WebViewPlacement, AViewInAScrollAreaIsCutToItsViewportAndHiddenOutsideIt) {
    on_fresh_thread([] {
        Live v;
        // The window holds a scroll area whose viewport is y 50 to 200.
        WidgetId scroll = make(WidgetKind::ScrollView);
        with_context([&](UiContext& c) {
            std::get<kinds::Window>(c.find(v.win)->kind).content = scroll;
            c.find(scroll)->parent = v.win;
            c.find(scroll)->rect = Rect{0, 50, 400, 150};
            std::get<kinds::ScrollView>(c.find(scroll)->kind).content = v.id;
            c.find(v.id)->parent = scroll;
        });
        struct {
            Rect rect;
            const char* last;  // the host's last call after the frame
        } steps[] = {
            {{10, 60, 300, 100}, "show"},  // inside: placed whole (the call before is "place 10,60 300x100")
            {{10, 100, 300, 200}, "place 10,100 300x200 in 10,100 300x100"},  // cut at the bottom
            {{10, 0, 300, 200}, "place 10,0 300x200 in 10,50 300x150"},       // cut at the top
            {{10, 200, 300, 100}, "hide"},  // only touching the viewport's edge
            {{10, 50, 300, 150}, "show"},   // the viewport exactly, shown again
        };
        for (auto& step : steps) {
            with_context([&](UiContext& c) { c.find(v.id)->rect = step.rect; });
            v.place();
            EXPECT_EQ(v.host().log.back(), step.last) << step.rect.y;
        }
        EXPECT_EQ(v.host().log[v.host().log.size() - 2], "place 10,50 300x150");
        EXPECT_EQ(v.host().visible, (Rect{10, 50, 300, 150}));
        // The pass sends nothing while nothing moved.
        size_t calls = v.host().log.size();
        v.place();
        EXPECT_EQ(v.host().log.size(), calls);
        // At scale 2 the cut is in device pixels.
        v.scale = 2.0f;
        with_context([&](UiContext& c) { c.find(v.id)->rect = Rect{10, 25, 300, 100}; });
        v.place();
        EXPECT_EQ(v.host().log.back(), "place 20,50 600x200 in 20,100 600x150");
    });
}

TEST(WebViewQueue, ViewsWithoutAnEngineAreFailedAndEmulate) {
    on_fresh_thread([] {
        WidgetId v = make(WidgetKind::WebView);
        EXPECT_FALSE(wv::available());
        EXPECT_EQ(value::string_arg(call(v, "getError")), wv::UNAVAILABLE);
        call(v, "navigate", {S("https://a.test/")});
        call(v, "navigate", {S("https://b.test/")});
        call(v, "goBack");
        EXPECT_EQ(value::string_arg(call(v, "getUrl")), "https://a.test/");
        EXPECT_EQ(call(v, "canGoForward").payload, 1u);
        EXPECT_EQ(call(v, "canGoBack").payload, 0u);
        // A navigation after going back drops the forward entries.
        call(v, "loadHtml", {S("<b>x</b>")});
        EXPECT_EQ(wv::find(v)->history, (std::vector<std::string>{"https://a.test/", "about:blank"}));
        EXPECT_EQ(call(v, "canGoForward").payload, 0u);
        call(v, "goForward");
        EXPECT_EQ(value::string_arg(call(v, "getUrl")), "about:blank");
        // What cannot be emulated is dropped; its callback is never called.
        call(v, "eval", {S("1"), entry(&got1, 1)});
        EXPECT_TRUE(wv::find(v)->commands.empty());
        EXPECT_TRUE(t_got.empty());
    });
}

TEST(WebViewCompletions, ScriptResultsAreDecodedAndLateOnesDropped) {
    on_fresh_thread([] {
        t_got.clear();
        Live v;
        v.place();
        wv::FakeHost& h = v.host();
        h.answers[wv::bridge::eval_wrapper("({a: 1, b: [true]})")] = "{\"a\":1,\"b\":[true]}";
        call(v.id, "eval", {S("({a: 1, b: [true]})"), entry(&got1, 1)});
        EXPECT_TRUE(t_got.empty());  // on a later tick
        v.tick();
        EXPECT_EQ(t_got, (std::vector<std::string>{"[a=1;b=[0=true;];]"}));
        // A failed script gives null.
        call(v.id, "eval", {S("throw 1"), entry(&got1, 1)});
        v.tick();
        EXPECT_EQ(t_got.back(), "null");
        // A capture writes the PNG and answers true.
        fs::path png = fs::temp_directory_path() / ("wv_capture_" + std::to_string(::getpid()) + ".png");
        call(v.id, "capture", {S(png.string()), entry(&got1, 1)});
        v.tick();
        EXPECT_EQ(t_got.back(), "true");
        std::ifstream f(png, std::ios::binary);
        std::string head(8, '\0');
        f.read(head.data(), 8);
        EXPECT_EQ(head.substr(1, 3), "PNG");
        fs::remove(png);
        // The loop ends before the engine completes: the old incarnation's
        // result is dropped.
        t_got.clear();
        h.answers[wv::bridge::eval_wrapper("2")] = "2";
        call(v.id, "eval", {S("2"), entry(&got1, 1)});
        wv::end_native();
        EXPECT_EQ(h.log.back(), "close");
        wv::poll_native_titles();
        EXPECT_TRUE(t_got.empty());
    });
}

TEST(WebViewCompletions, PageEventsReachTheirCallbacks) {
    on_fresh_thread([] {
        t_got.clear();
        Live v;
        call(v.id, "onLoad", {entry(&got2, 2)});
        call(v.id, "onTitleChange", {entry(&got1, 1)});
        call(v.id, "onError", {entry(&got1, 1)});
        call(v.id, "navigate", {S("https://a.test/")});
        v.place();
        v.tick();
        v.host().retitle("Hello");
        v.host().failing["https://down.test/"] = -1003;
        call(v.id, "navigate", {S("https://down.test/")});
        v.tick();
        EXPECT_EQ(t_got, (std::vector<std::string>{"true https://a.test/", "Hello", "false https://a.test/",
                                                   "navigation to https://a.test/ failed (web error -1003)"}));
        EXPECT_EQ(value::string_arg(call(v.id, "getTitle")), "Hello");
        EXPECT_EQ(call(v.id, "isLoading").payload, 0u);
        // A navigate callback answering false cancels the navigation.
        t_got.clear();
        call(v.id, "onNavigate", {entry(&refuse1, 1)});
        call(v.id, "navigate", {S("https://c.test/")});
        v.tick();
        EXPECT_EQ(t_got, (std::vector<std::string>{"asked https://c.test/"}));
        EXPECT_EQ(v.host().log.back(), "cancelled https://c.test/");
        // An embedded frame's navigation is not asked about and leaves the
        // view's address as it was: the page the native view shows, the
        // cancelled address never having loaded.
        t_got.clear();
        v.host().frame_navigate("https://frame.test/");
        v.tick();
        EXPECT_TRUE(t_got.empty());
        EXPECT_EQ(v.host().log.back(), "frame https://frame.test/");
        EXPECT_EQ(value::string_arg(call(v.id, "getUrl")), "https://a.test/");
    });
}

// What the script sets and reads of a view: a callback set to null or
// nothing is unhooked, folder mappings are appended (the method without
// arguments maps app.local to "."), developer tools are on unless turned
// off, the address read back is the page the native view shows, and a page
// request waiting for its native view is not yet loading.
TEST(WebViewState, ScriptSettersAndReadersFollowTheView) {
    on_fresh_thread([] {
        t_got.clear();
        Live v;
        call(v.id, "navigate", {S("https://a.test/")});
        EXPECT_EQ(call(v.id, "isLoading").payload, 0u);
        EXPECT_EQ(wv::status_text(*wv::find(v.id)), "https://a.test/");
        call(v.id, "mapFolder");
        call(v.id, "serveDirectory", {S("/srv/one"), S("app.test")});
        call(v.id, "serveDirectory", {S("/srv/two"), S("APP.test"), value::boolean(true)});
        EXPECT_EQ(wv::find(v.id)->folders,
                  (std::vector<wv::DirectoryMapping>{
                      {"app.local", ".", false}, {"app.test", "/srv/one", false}, {"APP.test", "/srv/two", true}}));
        EXPECT_TRUE(wv::find(v.id)->devtools);
        call(v.id, "onMessage", {entry(&got1, 1)});
        v.place();
        wv::FakeHost& h = v.host();
        EXPECT_TRUE(v.engine.options[v.id].dev_tools);
        h.inject(R"({"n":1})", {true, "https://a.test"});
        v.tick();
        ASSERT_EQ(t_got.size(), 1u);
        for (const std::vector<Pval>& unhook : {std::vector<Pval>{value::null()}, std::vector<Pval>{}}) {
            call(v.id, "onMessage", {entry(&got1, 1)});
            call(v.id, "onMessage", unhook);
            h.inject(R"({"n":2})", {true, "https://a.test"});
            v.tick();
            EXPECT_EQ(t_got.size(), 1u);
        }
        // The page moved on by itself (a link followed, a redirect): the
        // address is the native view's.
        h.frame_navigate("https://frame.test/");
        call(v.id, "navigate", {S("https://b.test/")});
        v.tick();
        EXPECT_EQ(value::string_arg(call(v.id, "getUrl")), h.source());
    });
}

TEST(WebViewBridge, BoundCallsAreAnsweredThroughReceive) {
    on_fresh_thread([] {
        t_got.clear();
        Live v;
        call(v.id, "bind", {S("add"), entry(&add2, 2)});
        call(v.id, "bind", {S("quiet"), entry(&nothing0, 0)});
        call(v.id, "onMessage", {entry(&got1, 1)});
        call(v.id, "navigate", {S("https://app.test/index.html")});
        v.place();
        wv::FakeHost& h = v.host();
        EXPECT_EQ(h.user_scripts[1], wv::bridge::bind_script("add"));
        const wv::MessageSource page{true, "https://app.test"};
        struct Case {
            const char* body;
            const char* reply;
        } cases[] = {
            {R"({"__tavun_call":"add","id":7,"args":[2,3]})", R"({"__tavun_ret":7,"value":5})"},
            // "id" by the integer cast, "args" an object's values in order.
            {R"({"__tavun_call":"add","id":"12ab","args":{"a":1,"b":2}})", R"({"__tavun_ret":12,"value":3})"},
            {R"({"__tavun_call":"quiet"})", R"({"__tavun_ret":0,"value":null})"},
            {R"({"__tavun_call":"gone","id":3})", R"({"__tavun_ret":3,"error":"no PHP function bound as 'gone'"})"},
        };
        for (const Case& c : cases) {
            h.inject(c.body, page);
            v.tick();
            ASSERT_FALSE(h.evaluated.empty());
            EXPECT_EQ(h.evaluated.back(), received(c.reply)) << c.body;
        }
        // Free-form messages go to the message callback; an empty body and
        // text that is no JSON arrive as null.
        h.inject(R"({"hello":"there"})", page);
        h.inject("", page);
        h.inject("not json", page);
        v.tick();
        EXPECT_EQ(t_got, (std::vector<std::string>{"[hello=there;]", "null", "null"}));
        // Posting goes the other way.
        call(v.id, "postMessage", {S("hi")});
        EXPECT_EQ(h.evaluated.back(), received("\"hi\""));
    });
}

TEST(WebViewBridge, ABoundFunctionThatThrowsIsAnsweredWithTheFailure) {
    on_fresh_thread([] {
        Live v;
        call(v.id, "bind", {S("boom"), entry(&boom1, 1)});
        call(v.id, "bind", {S("add"), entry(&add2, 2)});
        call(v.id, "navigate", {S("https://app.test/")});
        v.place();
        wv::FakeHost& h = v.host();
        const wv::MessageSource page{true, "https://app.test"};
        {
            // The UI loop's native frame: the throw is captured there.
            tavun::ui::exceptions::Scope frame;
            h.inject(R"({"__tavun_call":"boom","id":4,"args":[1]})", page);
            // A call made while the exception waits is skipped and fails too.
            h.inject(R"({"__tavun_call":"add","id":5,"args":[1,2]})", page);
            v.tick();
        }
        ASSERT_GE(h.evaluated.size(), 2u);
        EXPECT_EQ(h.evaluated[h.evaluated.size() - 2], received(R"({"__tavun_ret":4,"error":"PHP callback failed"})"));
        EXPECT_EQ(h.evaluated.back(), received(R"({"__tavun_ret":5,"error":"PHP callback failed"})"));
        // The exception stays for the loop to rethrow.
        std::optional<Pval> thrown = tavun::ui::exceptions::take_pending();
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(value::string_arg(*thrown), "bound function failed");
        // Once it is taken, calls are answered again.
        h.inject(R"({"__tavun_call":"add","id":6,"args":[1,2]})", page);
        v.tick();
        EXPECT_EQ(h.evaluated.back(), received(R"({"__tavun_ret":6,"value":3})"));
    });
}

TEST(WebViewBridge, OnlyTheMainFrameOfAnAllowedOriginReachesTheBridge) {
    on_fresh_thread([] {
        t_got.clear();
        Live v;
        call(v.id, "bind", {S("add"), entry(&add2, 2)});
        call(v.id, "onMessage", {entry(&got1, 1)});
        call(v.id, "mapFolder", {S("/tmp"), S("local.app")});
        call(v.id, "navigate", {S("https://app.test/")});
        v.place();
        wv::FakeHost& h = v.host();
        size_t before = h.evaluated.size();
        const char* body = R"({"__tavun_call":"add","id":1,"args":[1,1]})";
        for (wv::MessageSource from : {wv::MessageSource{false, "https://app.test"},  // an iframe
                                       wv::MessageSource{true, "https://evil.test"},
                                       wv::MessageSource{true, "http://app.test"}}) {
            h.inject(body, from);
            h.inject("\"free\"", from);
        }
        v.tick();
        EXPECT_EQ(h.evaluated.size(), before);
        EXPECT_TRUE(t_got.empty());
        // The mapped folder's pages and the script's own HTML may.
        h.inject(body, {true, "tavun-applet://local.app"});
        h.inject(body, {true, "https://app.test"});
        v.tick();
        EXPECT_EQ(h.evaluated.size(), before + 2);
    });
}

// A page the view goes on to by itself from an allowed one keeps the bridge:
// a link followed, and where an http-to-https or sign-in redirect lands.
// Embedded frames and pages of origins the view never reached stay out.
TEST(WebViewBridge, PagesTheViewFollowsToKeepTheBridge) {
    on_fresh_thread([] {
        t_got.clear();
        Live v;
        call(v.id, "onMessage", {entry(&got1, 1)});
        call(v.id, "navigate", {S("https://app.test/")});
        v.place();
        v.tick();
        wv::FakeHost& h = v.host();
        h.page_navigate("http://login.test/start", "https://login.test/form");
        v.tick();
        EXPECT_EQ(value::string_arg(call(v.id, "getUrl")), "https://login.test/form");
        h.inject(R"({"from":"redirect"})", {true, "https://login.test"});
        h.inject(R"({"from":"first hop"})", {true, "http://login.test"});
        h.inject(R"({"from":"frame"})", {false, "https://login.test"});
        h.inject(R"({"from":"stranger"})", {true, "https://evil.test"});
        v.tick();
        EXPECT_EQ(t_got, (std::vector<std::string>{"[from=redirect;]", "[from=first hop;]"}));
        // A navigation the script's navigate callback refuses never happens:
        // its origin is not one the view reached, and stays out.
        t_got.clear();
        call(v.id, "onNavigate", {entry(&refuse1, 1)});
        h.page_navigate("https://refused.test/page");
        v.tick();
        EXPECT_EQ(h.log.back(), "cancelled https://refused.test/page");
        call(v.id, "onNavigate", {value::null()});
        h.inject(R"({"from":"refused"})", {true, "https://refused.test"});
        v.tick();
        EXPECT_EQ(t_got, (std::vector<std::string>{"asked https://refused.test/page"}));
    });
}

// The base script is kept scrambled: its text is not in the executable,
// yet every host gets it whole; bytes that unscramble to text that is not
// UTF-8 end the process.
TEST(WebViewBridge, TheBaseScriptIsStoredScrambled) {
    const std::string script = wv::bridge::base_script();
    // A line of the script, kept reversed here so that this test's own
    // text is not what the search finds.
    std::string line = ";)} tcejer ,evloser { ,di(tes.gnitiaw";
    std::reverse(line.begin(), line.end());
    ASSERT_NE(script.find(line), std::string::npos);
    std::ifstream exe("/proc/self/exe", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(exe)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 1000u);
    EXPECT_EQ(image.find(line), std::string::npos);
    const std::vector<uint8_t> zeros(64, 0);
    EXPECT_DEATH(wv::bridge::unscramble(zeros.data(), zeros.size()), "invalid encoded WebView bridge");
}

TEST(WebViewBridge, PageTextsAreValidLiterals) {
    EXPECT_EQ(wv::bridge::json_literal("a\"b\\c\n\t\r\x01\x08"), R"("a\"b\\c\n\t\r\u0001\u0008")");
    EXPECT_EQ(wv::bridge::json_literal("\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9"), R"("\u2028\u2029)" "\xc3\xa9\"");
    EXPECT_EQ(wv::bridge::bind_script("x\"y"),
              R"((() => { const P = window.tavun = window.tavun || {}; P["x\"y"] = (...args) => P.__call("x\"y", args); })();)");
    EXPECT_EQ(wv::bridge::eval_wrapper("1"),
              R"((() => { const r = (0, eval)("1"); return r === undefined ? 'null' : JSON.stringify(r); })())");
    struct {
        const char* url;
        const char* origin;
    } origins[] = {{"https://App.Test:443/x?y", "https://app.test"}, {"http://a.test:8080/", "http://a.test:8080"},
                   {"about:blank", "null"},   {"file:///etc/passwd", "null"},
                   {"tavun-applet://local.app/index.html", "tavun-applet://local.app"},
                   {"https://user@a.test/", "https://a.test"}};
    for (auto [url, origin] : origins) EXPECT_EQ(wv::bridge::origin_of(url), origin) << url;
}

// The scheme's file rules: what each request path serves, with its type,
// or that it is refused (every refusal answers 404).
TEST(WebViewFolder, MappedFilesByPathEscapeAndType) {
    fs::path base = fs::temp_directory_path() / ("wv_folder_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "app" / "sub" / "deeper");
    fs::create_directories(base / "app2");
    auto put = [&](const fs::path& p, const std::string& text) { std::ofstream(base / p, std::ios::binary) << text; };
    put("app/index.html", "top");
    put("app/sub/index.html", "sub index");
    put("app/sub/a b.txt", "spaced");
    put("app/sub/a%20b.txt", "literal");
    put("app/sub/100%.txt", "percent");
    put("app/sub/%zz", "bad escape");
    put("app/js", "no dot");
    put("app/README", "no extension");
    put("app/x.JSON", "{}");
    for (const char* name : {"p.js", "p.wasm", "p.png", "p.jpg", "p.jpeg", "p.svg", "p.css", "p.htm", "p.gif",
                             "p.webp", "p.mp4", "p.ico", "p.", "p.Html", "p.TXT", "p.tar.gz"})
        put(fs::path("app") / name, name);
    put("app2/secret.txt", "secret");
    fs::create_symlink(base / "app2" / "secret.txt", base / "app" / "link.txt");
    fs::create_symlink(base / "app" / "sub" / "a b.txt", base / "app" / "inner.txt");
    // Links the walk reads by their text: a relative folder link inside, one
    // whose ".." stays inside, one whose ".." leaves, and a loop.
    fs::create_directory_symlink("sub", base / "app" / "rel");
    fs::create_directory_symlink("../sub", base / "app" / "sub" / "again");
    fs::create_directory_symlink("../../app2", base / "app" / "sub" / "up");
    fs::create_symlink("loop2", base / "app" / "loop1");
    fs::create_symlink("loop1", base / "app" / "loop2");
    const std::string root = (base / "app").string();
    struct Case {
        const char* path;
        const char* body;  // null: refused
        const char* mime;
    } cases[] = {
        {"", "top", "text/html; charset=utf-8"},
        {"?q=1#f", "top", "text/html; charset=utf-8"},
        {"index.html", "top", "text/html; charset=utf-8"},
        {"sub/a%20b.txt", "spaced", "text/plain; charset=utf-8"},
        {"sub/a%2520b.txt", "literal", "text/plain; charset=utf-8"},
        {"sub/a%20b.txt?x#y", "spaced", "text/plain; charset=utf-8"},
        // A "%" without two hex digits after it stays as it is.
        {"sub/100%.txt", "percent", "text/plain; charset=utf-8"},
        {"sub/%zz", "bad escape", "application/octet-stream"},
        {"js", "no dot", "text/javascript"},
        {"README", "no extension", "application/octet-stream"},
        {"x.JSON", "{}", "application/json"},
        {"p.js", "p.js", "text/javascript"},
        {"p.wasm", "p.wasm", "application/wasm"},
        {"p.png", "p.png", "image/png"},
        {"p.jpg", "p.jpg", "image/jpeg"},
        {"p.jpeg", "p.jpeg", "image/jpeg"},
        {"p.svg", "p.svg", "image/svg+xml"},
        {"p.Html", "p.Html", "text/html; charset=utf-8"},
        {"p.TXT", "p.TXT", "text/plain; charset=utf-8"},
        // Types the table does not list.
        {"p.css", "p.css", "application/octet-stream"},
        {"p.htm", "p.htm", "application/octet-stream"},
        {"p.gif", "p.gif", "application/octet-stream"},
        {"p.webp", "p.webp", "application/octet-stream"},
        {"p.mp4", "p.mp4", "application/octet-stream"},
        {"p.ico", "p.ico", "application/octet-stream"},
        {"p.", "p.", "application/octet-stream"},
        {"p.tar.gz", "p.tar.gz", "application/octet-stream"},
        // A link inside the folder is followed.
        {"inner.txt", "spaced", "text/plain; charset=utf-8"},
        {"rel/a%20b.txt", "spaced", "text/plain; charset=utf-8"},
        {"sub/again/again/a%20b.txt", "spaced", "text/plain; charset=utf-8"},
        {"sub/up/secret.txt", nullptr, nullptr},
        {"loop1", nullptr, nullptr},
        // Refused: no directory index below the top, empty and "."
        // components, "..", a leading "/", a backslash, a NUL.
        {"sub", nullptr, nullptr},
        {"sub/", nullptr, nullptr},
        {"sub/deeper", nullptr, nullptr},
        {"sub//a b.txt", nullptr, nullptr},
        {"./index.html", nullptr, nullptr},
        {"sub/./a b.txt", nullptr, nullptr},
        {"sub/%2e/a b.txt", nullptr, nullptr},
        {"/index.html", nullptr, nullptr},
        {"%2findex.html", nullptr, nullptr},
        {"../app2/secret.txt", nullptr, nullptr},
        {"%2e%2e/app2/secret.txt", nullptr, nullptr},
        {"sub/..%2f..%2fapp2/secret.txt", nullptr, nullptr},
        {"sub\\a b.txt", nullptr, nullptr},
        {"sub%5ca b.txt", nullptr, nullptr},
        {"a%00b", nullptr, nullptr},
        {"missing.html", nullptr, nullptr},
        // Departure: a link out of the folder is not followed, into a
        // sibling whose name the folder's name is a byte prefix of.
        {"link.txt", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::optional<wv::folder::File> f = wv::folder::mapped_file(root, c.path);
        if (!c.body) {
            EXPECT_FALSE(f) << c.path;
            continue;
        }
        ASSERT_TRUE(f) << c.path;
        EXPECT_EQ(f->bytes, c.body) << c.path;
        EXPECT_EQ(f->mime, c.mime) << c.path;
    }
    EXPECT_EQ(wv::folder::NOT_SERVED, 404);

    // Departure: under the sandbox a folder outside its workspace serves
    // nothing, and one inside it serves as before.
    setenv("TAVUN_SANDBOX_DIR", fs::canonical(base / "app" / "sub").c_str(), 1);
    tavun::sandbox::reload_root_for_tests();
    auto outside = wv::folder::mapped_file(root, "");
    auto inside = wv::folder::mapped_file((base / "app" / "sub").string(), "a%20b.txt");
    unsetenv("TAVUN_SANDBOX_DIR");
    tavun::sandbox::reload_root_for_tests();
    EXPECT_FALSE(outside);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->bytes, "spaced");
    fs::remove_all(base);
}

// A writer in the folder flips "sub" between a folder and a link out of
// it, atomically, while the scheme serves "sub/page.html": each answer is
// the folder's page or a refusal, never the page outside (the file served
// is the one the walk checked, not one opened again by its name).
TEST(WebViewFolder, ALinkFlippedDuringARequestServesNothingOutside) {
    const fs::path base = fs::path(::testing::TempDir()) / ("wv_race_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "app" / "sub");
    fs::create_directories(base / "outside");
    std::ofstream(base / "app" / "sub" / "page.html") << "inside";
    std::ofstream(base / "outside" / "page.html") << "outside";
    fs::create_directory_symlink(base / "outside", base / "app" / "other");
    std::vector<wv::folder::Mapping> maps;
    ASSERT_FALSE(wv::folder::map(maps, "race.test", (base / "app").string(), false));
    const std::string root = maps[0].root;
    const std::string sub = root + "/sub", other = root + "/other";
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flips{0};
    std::thread writer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) break;
            flips.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int inside = 0, outside = 0, refused = 0;
    for (int i = 0; i < 30000; i++) {
        std::optional<wv::folder::File> f = wv::folder::mapped_file(root, "sub/page.html");
        if (!f) refused++;
        else if (f->bytes == "inside") inside++;
        else outside++;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(outside, 0) << inside << " inside, " << refused << " refused";
    EXPECT_GT(flips.load(), 0u) << "the writer flipped the folder";
    EXPECT_GT(inside, 0);
    fs::remove_all(base);
}

// Mapping, rewriting and reporting addresses.
TEST(WebViewFolder, MappedAddressesRewriteAndReport) {
    fs::path base = fs::temp_directory_path() / ("wv_maps_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "iso");
    fs::create_directories(base / "files");
    const std::string iso = fs::canonical(base / "iso").string(), files = fs::canonical(base / "files").string();
    std::vector<wv::folder::Mapping> maps;
    ASSERT_FALSE(wv::folder::map(maps, "App", (base / "iso" / ".").string(), true));
    ASSERT_FALSE(wv::folder::map(maps, "site.test", (base / "files").string(), false));
    ASSERT_FALSE(wv::folder::map(maps, "gone.test", (base / "files").string(), false));
    wv::folder::clear(maps, "GONE.test");
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].root, iso);
    // A folder that cannot be made canonical keeps the earlier mapping.
    std::optional<std::string> err = wv::folder::map(maps, "app", (base / "none").string(), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, (base / "none").string() + ": No such file or directory (os error 2)");
    ASSERT_EQ(maps.size(), 2u);

    struct {
        const char* url;
        const char* loads;  // "file <path>|<root>", a URL, or null
    } nav[] = {
        // The host in the prefix is compared with case.
        {"https://app/x.js?q", nullptr},
        {"https://App/x.js?q#f", "tavun-applet://App/x.js?q#f"},
        {"https://App", "tavun-applet://App/"},
        {"https://App/", "tavun-applet://App/"},
        {"http://App//a", "tavun-applet://App/a"},
        {"https://App?x", "tavun-applet://App/?x"},
        {"https://App#f", nullptr},
        {"https://Apps/", nullptr},
        {"https://site.test/sub/page.html?q=1", "file sub/page.html"},
        {"https://site.test", "file index.html"},
        {"https://site.test/?q", "file index.html"},
        {"https://site.test/a%20b.html#f", "file a%20b.html"},
    };
    for (auto [url, loads] : nav) {
        std::optional<wv::folder::Target> t = wv::folder::resolve_mapped_url(maps, url);
        if (!loads) {
            EXPECT_FALSE(t) << url;
            continue;
        }
        ASSERT_TRUE(t) << url;
        std::string want = loads;
        if (want.starts_with("file ")) {
            EXPECT_TRUE(t->file) << url;
            EXPECT_EQ(t->path, files + "/" + want.substr(5)) << url;
            EXPECT_EQ(t->root, files) << url;
        } else {
            EXPECT_FALSE(t->file) << url;
            EXPECT_EQ(t->url, want) << url;
        }
    }

    struct {
        std::string url, reported;
    } rep[] = {
        {"file://" + files + "/sub/p.html", "https://site.test/sub/p.html"},
        {"file://" + files, "https://site.test/"},
        {"file:///elsewhere/p.html", "file:///elsewhere/p.html"},
        {"tavun-applet://App/x?y", "https://App/x?y"},
        {"https://a.test/", "https://a.test/"},
    };
    for (const auto& r : rep) EXPECT_EQ(wv::folder::reported_url(maps, r.url), r.reported) << r.url;
    // The engines hand back the percent-encoded file URLs they were given:
    // a folder whose path holds a space or non-ASCII letters, a name that
    // holds "%20" literally. A folder beside the root whose name starts
    // with the root's is not inside it.
    {
        fs::create_directories(base / "my files é");
        fs::create_directories(base / "files2");
        const std::string spaced = fs::canonical(base / "my files é").string();
        std::vector<wv::folder::Mapping> more;
        ASSERT_FALSE(wv::folder::map(more, "spaced.test", spaced, false));
        ASSERT_FALSE(wv::folder::map(more, "site.test", files, false));
        const std::string enc = "file://" + fs::canonical(base).string() + "/my%20files%20%C3%A9";
        struct {
            std::string url, reported;
        } encoded[] = {
            {enc + "/index.html", "https://spaced.test/index.html"},
            {enc + "/a%2520b.html#f", "https://spaced.test/a%20b.html#f"},
            {"file://" + files + "/sub/p.html?q=1", "https://site.test/sub/p.html?q=1"},
            {"file://" + files + "2/p.html", "file://" + files + "2/p.html"},
        };
        for (const auto& r : encoded) EXPECT_EQ(wv::folder::reported_url(more, r.url), r.reported) << r.url;
        // The whole file system mapped: every file is inside it.
        std::vector<wv::folder::Mapping> all;
        ASSERT_FALSE(wv::folder::map(all, "root.test", "/", false));
        EXPECT_EQ(wv::folder::reported_url(all, "file:///etc/hosts"), "https://root.test/etc/hosts");
    }

    auto split = wv::folder::split_scheme_url("tavun-applet://APP/a/b?c");
    EXPECT_EQ(split.host, "APP");
    EXPECT_EQ(split.path, "a/b?c");
    split = wv::folder::split_scheme_url("tavun-applet://app");
    EXPECT_EQ(split.host, "app");
    EXPECT_EQ(split.path, "");
    EXPECT_EQ(wv::folder::split_scheme_url("https://app/x").host, "");
    // The scheme serves isolated mappings, whatever the case of the host.
    ASSERT_NE(wv::folder::serving_mapping(maps, "APP"), nullptr);
    EXPECT_EQ(wv::folder::serving_mapping(maps, "APP")->root, iso);
    EXPECT_EQ(wv::folder::serving_mapping(maps, "site.test"), nullptr);
    fs::remove_all(base);
}

// Hostile spellings of a path out of a mapped folder: the file a file
// mapping loads and the file the scheme serves go by one rule, so none of
// them reaches the file beside the folder (a file mapping loads the scheme
// address instead, which refuses it too), and a file that is there loads as
// its real path inside the folder.
TEST(WebViewFolder, NoSpellingOfAPathLeavesTheFolder) {
    fs::path base = fs::temp_directory_path() / ("wv_escape_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "app" / "sub");
    fs::create_directories(base / "app2");
    std::ofstream(base / "secret.txt") << "secret";
    std::ofstream(base / "app2" / "secret.txt") << "secret";
    std::ofstream(base / "app" / "sub" / "page.html") << "page";
    fs::create_symlink(base / "secret.txt", base / "app" / "out.txt");
    fs::create_directory_symlink(base / "app2", base / "app" / "out");
    fs::create_symlink(base / "app" / "sub" / "page.html", base / "app" / "in.html");
    std::vector<wv::folder::Mapping> maps;
    ASSERT_FALSE(wv::folder::map(maps, "files.test", (base / "app").string(), false));
    const std::string root = maps[0].root;
    const char* hostile[] = {
        "../secret.txt",
        "sub/../../secret.txt",
        "./../secret.txt",
        "sub/..",
        "%2e%2e/secret.txt",
        "%2E%2E/secret.txt",
        ".%2e/secret.txt",
        "sub/%2e%2e/%2e%2e/secret.txt",
        "..%2fsecret.txt",
        "sub%2f..%2f..%2fsecret.txt",
        "%2fetc/passwd",
        "..%5csecret.txt",
        "sub\\..\\..\\secret.txt",
        "sub%5c..%5c..%5csecret.txt",
        "sub/page.html%00.txt",
        "%00",
        "out.txt",
        "out/secret.txt",
        "sub//page.html",
        "sub/./page.html",
    };
    for (const char* rest : hostile) {
        SCOPED_TRACE(rest);
        const std::string url = std::string("https://files.test/") + rest;
        std::optional<wv::folder::Target> t = wv::folder::resolve_mapped_url(maps, url);
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->file) << t->path;
        EXPECT_EQ(t->url, std::string("tavun-applet://files.test/") + rest);
        // The scheme refuses that address: it serves no mapping that is not
        // isolated, and its file rule refuses the path as well.
        const wv::folder::SchemeRequest r = wv::folder::split_scheme_url(t->url);
        EXPECT_EQ(wv::folder::serving_mapping(maps, r.host), nullptr);
        EXPECT_FALSE(wv::folder::mapped_file(root, r.path));
        EXPECT_FALSE(wv::folder::confined_path(root, rest));
    }
    // An absolute path after the host is taken as relative to the folder.
    std::optional<wv::folder::Target> abs = wv::folder::resolve_mapped_url(maps, "https://files.test//" + root + "/sub/page.html");
    ASSERT_TRUE(abs);
    EXPECT_FALSE(abs->file && !abs->path.starts_with(root + "/"));
    // A link inside the folder loads as the file it names.
    std::optional<wv::folder::Target> in = wv::folder::resolve_mapped_url(maps, "https://files.test/in.html");
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->file);
    EXPECT_EQ(in->path, root + "/sub/page.html");
    EXPECT_EQ(wv::folder::mapped_file(root, "in.html")->bytes, "page");
    fs::remove_all(base);
}
