// Scripts on the real web engine, WebKitGTK, under an Xvfb display, each
// run on the desktop loop over X11 in a process of its own (the engine opens
// once per process, and an engine that aborts ends only its case). Web
// views reached from a Fiber: a fiber's code runs with its own thread's
// thread-local storage, by which GLib, GTK and WebKit tell threads apart,
// so every call of the engine a fiber makes must reach it as the script
// thread's, and give what the same calls give outside a fiber. A web view
// made before anything chose the window system gets its page all the same.
// Without Xvfb or the engine the cases skip, and fail under CI=1.
#include <dlfcn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gc/fibers/host_switch.h"
#include "gc/schedule.h"
#include "support/loopback_http.h"
#include "support/xvfb.h"
#include "ui/mod/run.h"
// The runtime's result macro gives way to the compiled code's.
#undef TAVUN_TRY

#include "fiber/fixture.h"
#include "support/ci.h"

namespace {

using namespace fiber_test;
namespace fs = std::filesystem;

constexpr const char* CHILD = "TAVUN_WEBKIT_FIBER_CHILD";

using tavun_test::in_ci;

#if defined(__SANITIZE_ADDRESS__)
// WebKit's JavaScript engine keeps its heap in reserved address ranges the
// leak checker cannot walk: its scan at exit ends in a fault. Leaks are not
// checked in this suite (the sanitizer's other checks stand).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

Pval call(Pval widget, const char* method, std::initializer_list<Pval> args = {}) {
    return tavun_call_method_dynamic(widget, method, std::strlen(method), args.begin(),
                                     static_cast<uint32_t>(args.size()));
}
Pval app(const char* method, std::initializer_list<Pval> args = {}) {
    return tavun_static_call_dyn(str("App"), str(method), args.begin(), static_cast<uint32_t>(args.size()));
}
Pval make(const char* cls, std::initializer_list<Pval> args = {}) {
    return tavun_new_builtin_object(cls, std::strlen(cls), args.begin(), static_cast<uint32_t>(args.size()));
}

// The pages of the case's server, by path.
std::string g_base;
std::string page_url(const char* path) { return g_base + path; }

// The case's window and view (widget handles, no collected values).
Pval g_window{0, TAVUN_T_NULL};
Pval g_view{0, TAVUN_T_NULL};

// A window of 400 x 300 showing a web view of the page; its loads are
// written down as "load <ok> <path>" and end the loop through `on_load`.
Pval window_with_view(const char* path, const char* on_load) {
    g_window = make("Window", {str("fiber"), integer(400), integer(300)});
    g_view = make("WebView", {str(page_url(path).c_str())});
    call(g_window, "setContent", {g_view});
    call(g_view, "onLoad", {str(on_load)});
    call(g_view, "onError", {str("error_then_quit")});
    return g_window;
}

std::string path_of(Pval url) {
    std::string u = show(url);
    return u.compare(0, g_base.size(), g_base) == 0 ? u.substr(g_base.size()) : u;
}

// The loop's bound: a case that never sees its load ends all the same.
Pval give_up() {
    out("gave up");
    app("quit");
    return null();
}
void show_window() {
    app("after", {integer(60000), str("give_up")});
    call(g_window, "show");
}

// function ($text) { note it; App::quit(); }
Pval error_then_quit(Pval text) {
    out("error " + show(text));
    app("quit");
    return null();
}

// function ($ok, $url) { note it; App::quit(); }
Pval load_then_quit(Pval ok, Pval url) {
    out("load " + show(ok) + " " + path_of(url));
    app("quit");
    return null();
}

// Case "timer": the first page's load starts a timer, whose callback starts
// a fiber that navigates the shown view to the second page.
// function ($view) { $view->navigate("<base>/two"); }
Pval navigate_two(Pval view) {
    Frame<1> f;
    f.enter_with({view});
    call(f[0], "navigate", {str(page_url("/two").c_str())});
    return f.leave(null());
}
Pval fiber_navigates() {
    Frame<1> f;
    f.enter_with({null()});
    f[0] = tavun_fiber_create(str("navigate_two"));
    tavun_fiber_start(f[0], g_view);
    return f.leave(null());
}
Pval timer_case_load(Pval ok, Pval url) {
    const std::string path = path_of(url);
    out("load " + show(ok) + " " + path);
    if (path == "/one") app("after", {integer(50), str("fiber_navigates")});
    else app("quit");
    return null();
}

// Case "resumed": after the loop has ended, a fiber that suspended at once
// is resumed (its driver lent to it, where the switch allows) and shows the
// window again on another page.
// function () { Fiber::suspend(); $view->navigate("<base>/two"); show it; }
Pval suspend_then_show(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    tavun_fiber_suspend(null());
    tavun_gc_safepoint();
    call(g_view, "navigate", {str(page_url("/two").c_str())});
    show_window();
    return f.leave(null());
}
Pval start_and_resume(const char* body) {
    Frame<1> f;
    f.enter_with({null()});
    f[0] = tavun_fiber_create(str(body));
    tavun_fiber_start(f[0], null());
    tavun_fiber_resume(f[0], null());
    return f.leave(null());
}

// Case "loop in a fiber": the loop runs in a fiber, whose load callback (the
// engine's, come back to the fiber) navigates again.
Pval nested_case_load(Pval ok, Pval url) {
    const std::string path = path_of(url);
    out("load " + show(ok) + " " + path);
    tavun_gc_safepoint();
    if (path == "/one") call(g_view, "navigate", {str(page_url("/two").c_str())});
    else app("quit");
    return null();
}

// Case "first window": a fiber makes the program's first window with its
// web view; the script shows it.
// function () { return the window; }
Pval make_first_window(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    f[0] = window_with_view("/one", "load_then_quit");
    return f.leave(f[0]);
}

// Case "player first": a fiber makes a VideoPlayer (a web view underneath)
// before the script makes its web view.
Pval make_player(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    f[0] = make("VideoPlayer");
    return f.leave(null());
}

// Case "show again": after the loop has ended, a fiber shows the window
// again.
Pval show_again(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    show_window();
    return f.leave(null());
}

// Case "unwound": a fiber suspended inside a try is cancelled when the
// fibers are shut down; its finally makes the program's first web view
// (on its own thread then, as a cancelled fiber unwinds).
// function () { try { Fiber::suspend(); } finally { $view = new WebView(...); } }
Pval view_in_finally(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    Try t;
    TAVUN_TRY(t) {
        tavun_fiber_suspend(null());
        t.close();
        return f.leave(null());
    } else {
        Pval e = tavun_get_thrown_val();
        g_view = make("WebView", {str(page_url("/one").c_str())});
        out("made");
        rethrow(e);
    }
}
void unwound_case() {
    {
        Frame<1> f;
        f.enter_with({null()});
        f[0] = tavun_fiber_create(str("view_in_finally"));
        tavun_fiber_start(f[0], null());
        f.leave(null());
    }
    tavun::gc::fibers::Outcome r = tavun::gc::fibers::shutdown_domains();
    EXPECT_FALSE(r.failed()) << (r.reason ? r.reason : "");
    g_window = make("Window", {str("fiber"), integer(400), integer(300)});
    call(g_window, "setContent", {g_view});
    call(g_view, "onLoad", {str("load_then_quit")});
    call(g_view, "onError", {str("error_then_quit")});
    show_window();
}

Pval run_in_fiber(const char* body) {
    Frame<1> f;
    f.enter_with({null()});
    f[0] = tavun_fiber_create(str(body));
    tavun_fiber_start(f[0], null());
    Pval r = tavun_fiber_get_return(f[0]);
    return f.leave(r);
}

struct Case {
    const char* name;
    void (*script)();
    std::vector<std::string> lines;
    // Each fiber runs on its own thread (where no context switch is built),
    // not in its driver's thread.
    bool own_threads = false;
    // The script's thread has no heap: its fibers are plain ones, each on a
    // thread of its own.
    bool without_heap = false;
};

void timer_case() {
    window_with_view("/one", "timer_case_load");
    show_window();
}
void loop_in_a_fiber_case() {
    window_with_view("/one", "nested_case_load");
    run_in_fiber("show_again");
}
void first_window_case() {
    g_window = run_in_fiber("make_first_window");
    show_window();
}

const Case CASES[] = {
    {"AViewMadeBeforeTheWindowSystemIsChosen",
     [] {
         window_with_view("/one", "load_then_quit");
         show_window();
     },
     {"load true /one"}},
    {"TimerFiberNavigates", timer_case, {"load true /one", "load true /two"}},
    {"TimerFiberNavigatesOnItsOwnThread", timer_case, {"load true /one", "load true /two"}, true},
    {"TheLoopInAFiberOnItsOwnThreadNavigatesFromItsCallback", loop_in_a_fiber_case,
     {"load true /one", "load true /two"}, true},
    {"FiberOnItsOwnThreadMakesTheFirstWindow", first_window_case, {"load true /one"}, true},
    {"AResumedFiberShowsAgainAfterTheLoop",
     [] {
         window_with_view("/one", "load_then_quit");
         show_window();
         start_and_resume("suspend_then_show");
     },
     {"load true /one", "load true /two"}},
    {"TheLoopInAFiberNavigatesFromItsCallback", loop_in_a_fiber_case, {"load true /one", "load true /two"}},
    {"FiberMakesTheFirstWindow", first_window_case, {"load true /one"}},
    {"AFiberUnwoundAtShutdownMakesTheFirstView", unwound_case, {"made", "load true /one"}},
    {"AFiberUnwoundAtShutdownOnItsOwnThreadMakesTheFirstView", unwound_case, {"made", "load true /one"}, true},
    {"FiberMakesAPlayerFirst",
     [] {
         run_in_fiber("make_player");
         window_with_view("/one", "load_then_quit");
         show_window();
     },
     {"load true /one"}},
    {"FiberShowsAgainAfterTheLoop",
     [] {
         window_with_view("/one", "load_then_quit");
         show_window();
         run_in_fiber("show_again");
     },
     {"load true /one", "load true /one"}},
    {"TimerFiberNavigatesWithoutAHeap", timer_case, {"load true /one", "load true /two"}, false, true},
    {"TheLoopInAFiberNavigatesFromItsCallbackWithoutAHeap", loop_in_a_fiber_case,
     {"load true /one", "load true /two"}, false, true},
    {"FiberMakesTheFirstWindowWithoutAHeap", first_window_case, {"load true /one"}, false, true},
    {"AResumedFiberShowsAgainAfterTheLoopWithoutAHeap",
     [] {
         window_with_view("/one", "load_then_quit");
         show_window();
         start_and_resume("suspend_then_show");
     },
     {"load true /one", "load true /two"}, false, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EngineScript : public ManagedThread, public ::testing::WithParamInterface<Case> {};

// Runs the case's script in this process (the child's part).
void run_case(const Case& c) {
    tavun_test::LoopbackHttp server([](const std::string& request) {
        const std::string title = request.rfind("GET /two", 0) == 0 ? "two" : "one";
        const std::string html = "<html><head><title>" + title + "</title></head><body>" + title + "</body></html>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
               std::to_string(html.size()) + "\r\n\r\n" + html;
    });
    g_base = server.base();
    // Nothing chooses the window system before the script (the parent's
    // Xvfb answers), and the engine is only looked for: the script opens it
    // where its case says.
    if (!::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY)) {
        std::printf("MISSING WebKitGTK cannot be opened\n");
        return;
    }
    register_function("give_up", give_up, 0);
    register_function("load_then_quit", load_then_quit, 2);
    register_function("error_then_quit", error_then_quit, 1);
    register_function("navigate_two", navigate_two, 1);
    register_function("fiber_navigates", fiber_navigates, 0);
    register_function("timer_case_load", timer_case_load, 2);
    register_function("make_first_window", make_first_window, 1);
    register_function("make_player", make_player, 1);
    register_function("show_again", show_again, 1);
    register_function("suspend_then_show", suspend_then_show, 1);
    register_function("view_in_finally", view_in_finally, 1);
    register_function("nested_case_load", nested_case_load, 2);
    tavun::ui::run::set_headless(false);
    // Every safepoint collects: a stop asked for while a call of the engine
    // runs in the driver's context, or while a callback of the engine runs
    // in the fiber again, finds every context parked or settled.
    tavun::gc::allocation::set_collect_at_every_safepoint(true);
    tavun::gc::fibers::set_host_switch_enabled(!c.own_threads);
    std::shared_ptr<tavun::gc::shared::SharedHeap> heap;
    if (c.without_heap) heap = tavun::gc::allocation::take_heap();
    c.script();
    if (heap) tavun::gc::allocation::bind_heap(std::move(heap));
    tavun::gc::fibers::set_host_switch_enabled(true);
    tavun::gc::allocation::set_collect_at_every_safepoint(false);
    EXPECT_EQ(take_out(), c.lines);
}

TEST_P(EngineScript, EndsWithItsPagesLoaded) {
    const Case& c = GetParam();
    if (std::getenv(CHILD)) {
        run_case(c);
        return;
    }
    std::string missing;
    tavun_test::Xvfb xvfb;
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
        missing = "Xvfb is not installed";
    else if (!xvfb.start("800x600x24"))
        missing = "Xvfb did not start";
    if (!missing.empty()) {
        if (in_ci()) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    const fs::path data = fs::path(::testing::TempDir()) / ("webkit_fiber_" + std::to_string(::getpid()));
    const std::string test = std::string("Cases/EngineScript.EndsWithItsPagesLoaded/") + c.name;
    // The case's process asks for no headless UI, whatever this one was told.
    const std::string cmd = "env -u UI_HEADLESS -u TAVUN_UI_HEADLESS " + std::string(CHILD) + "=1 DISPLAY=" + xvfb.display() + " TAVUN_WEBVIEW_DATA_DIR=" +
                            data.string() + " " + TAVUN_TEST_BINARY +
                            " --gtest_filter=" + test + " 2>&1";
    std::string output;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
    const int status = ::pclose(p);
    std::error_code ec;
    fs::remove_all(data, ec);
    if (size_t at = output.find("MISSING "); at != std::string::npos) {
        const std::string why = output.substr(at + 8, output.find('\n', at) - at - 8);
        if (in_ci()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the case's process ended with " << (WIFEXITED(status) ? "status " : "signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)) << ":\n"
        << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineScript, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
