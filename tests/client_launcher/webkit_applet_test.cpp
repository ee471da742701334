// Tavun\Applet\Applet on the real web engine, WebKitGTK, under an Xvfb
// display of the test's own, embedded in a page of a window as the launcher
// places it: the installation's directory is served under its host through
// the "tavun-applet" scheme, the page's script reports ready through the
// bridge and echoes what the host posts to it. Without
// Xvfb or the engine the test skips, and fails under CI=1.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/xvfb.h"
#include "ui/webview/webkitgtk.h"
#include "ui/webview/webview.h"
#undef TAVUN_TRY

#include "applet_host.h"
#include "launcher_test.h"

namespace launcher_test {
void present_web_views();
void end_web_views();
}  // namespace launcher_test

using namespace launcher_test;

namespace {

namespace wv = tavun::ui::webview;
namespace fs = std::filesystem;

std::vector<std::string>& seen() {
    static std::vector<std::string> s;
    return s;
}
Pval record_seen(Pval arg, Pval what) {
    seen().push_back(text(tavun_strval(what)) + (TAVUN_TYPE_CODE(arg) == TAVUN_T_ABSENT ? "" : " " + json(arg)));
    return tavun_pval_null();
}

#if defined(__SANITIZE_ADDRESS__)
// WebKit's JavaScript engine keeps its heap in reserved address ranges the
// leak checker cannot walk: its scan at exit ends in a fault. The client
// harness records no leaks anyway (it disables the leak checker for the
// collector's blocks); the sanitizer's other checks stand.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

TEST(AppletWebKit, APageServedFromItsInstallationReportsReadyAndAnswersPosts) {
    const char* ci = std::getenv("CI");
    const bool in_ci = ci && *ci && std::string(ci) != "0";
    const fs::path data = fs::temp_directory_path() / ("webkit_applet_" + std::to_string(::getpid()));
    ::setenv("TAVUN_WEBVIEW_DATA_DIR", data.c_str(), 1);
    tavun_test::Xvfb xvfb;
    std::string missing;
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
        missing = "Xvfb is not installed";
    else if (!xvfb.start("800x600x24"))
        missing = "Xvfb did not start";
    wv::Engine* engine = nullptr;
    std::optional<tavun_test::UseDisplay> display;
    if (missing.empty()) {
        display.emplace(xvfb.display());
        std::string why;
        engine = wv::webkitgtk::open(why);
        if (!engine) missing = "WebKitGTK: " + why;
    }
    if (!engine) {
        if (in_ci) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    Client client{[](const BackendRequest&) { return BackendReply::refusal(404, "\"none\"", "no"); }};
    launcher::register_launcher_classes();
    tavun::compiled::register_function("webkit_applet_seen", record_seen, 2);
    wv::set_engine(engine);
    Scratch dir;
    write_file(dir / "index.html",
               "<html><body>applet<script>window.tavun.onmessage = (v) => window.tavun.send({echo: v});"
               "window.tavun.send({__tavun_applet_ready: 1});</script></body></html>");
    Pval record = J("{\"dir\":" + json(S(dir.path())) +
                    ",\"host\":\"h3.applet\",\"url\":\"tavun-applet://h3.applet/index.html?v=1\",\"name\":\"小程序\","
                    "\"id\":\"h3\"}");
    tavun_gc_roots_static(&record);
    seen().clear();
    // Embedded in a page of the program's window, as the launcher places it.
    Pval window = halvex::ui::make_widget("Window", {S("Halvex"), tavun_pval_int(640), tavun_pval_int(480)});
    tavun_gc_roots_static(&window);
    Pval page = halvex::ui::make_widget("Column", {tavun_pval_int(0), tavun_pval_int(0)});
    tavun_gc_roots_static(&page);
    halvex::ui::widget_call(window, "setContent", {page});
    ui_app_run(window);
    ui_set_headless(tavun_pval_int(0));
    Pval applet = tavun::applet_host::applet_open_prepared(record, J("{\"mode\":\"embed\"}"));
    tavun_gc_roots_static(&applet);
    Pval view = tavun::applet_host::applet_view(applet);
    halvex::ui::widget_call(view, "setFlex", {tavun_pval_int(1)});
    halvex::ui::widget_call(page, "add", {view});
    const auto on = [](const char* what) {
        Pval bound = S(what);
        return tavun_closure_new("webkit_applet_seen", 18, &bound, 1);
    };
    tavun::applet_host::applet_on_ready(applet, on("ready"));
    tavun::applet_host::applet_on_message(applet, on("message"));
    tavun::applet_host::applet_on_error(applet, on("error"));
    const auto run_until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            present_web_views();
            engine->pump();
            client.advance(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    ASSERT_TRUE(run_until([] { return !seen().empty(); })) << "the page never reported";
    EXPECT_EQ(seen(), std::vector<std::string>{"ready"});
    tavun::applet_host::applet_post_message(applet, J("{\"ping\":7}"));
    ASSERT_TRUE(run_until([] { return seen().size() >= 2; }));
    EXPECT_EQ(seen()[1], "message {\"echo\":{\"ping\":7}}");
    tavun::applet_host::applet_close(applet);
    ui_set_headless(tavun_pval_int(1));
    present_web_views();
    end_web_views();
    wv::set_engine(nullptr);
    std::error_code ec;
    fs::remove_all(data, ec);
}

}  // namespace
