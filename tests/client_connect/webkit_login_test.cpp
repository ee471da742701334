// The desktop login window of the Alipay and WeChat connectors on the real
// web engine, WebKitGTK, under an Xvfb display of the test's own: the
// provider's page, served by a loopback HTTP server, sends the browser on
// to the redirect address (by an HTTP redirect or from a script); the
// window, run by the desktop's loop on the deterministic window system,
// must catch that navigation, deliver the connector's record once and
// close, and the redirect address itself must never be requested (the
// server's request log is the oracle). Without Xvfb or the engine the test
// skips, and fails under CI=1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "support/loopback_http.h"
#include "support/xvfb.h"
#include "ui/webview/webkitgtk.h"
#include "ui/webview/webview.h"
#include "ui/window_system/fake/fake.h"
#undef TAVUN_TRY

#include "connect_test.h"
#include "phone_host.h"
#include "support/ci.h"

namespace connect_test {
bool newest_window(uint64_t& id, Pval& handler);
void present_web_views();
void end_web_views();
namespace {

namespace wv = tavun::ui::webview;
namespace fs = std::filesystem;

using tavun_test::in_ci;

#if defined(__SANITIZE_ADDRESS__)
// WebKit's JavaScript heap lies in reserved ranges the leak checker cannot
// walk; leaks are not checked here (the sanitizer's other checks stand).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

// A loopback HTTP server: "/login-302" answers with a 302 to the redirect
// address, "/login-script" with a page whose script goes there, anything
// else with a plain page. Every request line is logged.
class LoginServer {
public:
    LoginServer() : server_([this](const std::string& req) { return answer(req); }) {}
    std::string base() const { return server_.base(); }
    // Where the pages send the browser (set before a page is asked for).
    void send_to(const std::string& target) {
        std::lock_guard<std::mutex> g(lock_);
        target_ = target;
    }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> g(lock_);
        return paths_;
    }

private:
    std::string answer(const std::string& req) {
        const std::string path = tavun_test::LoopbackHttp::target_of(req);
        std::string target;
        {
            std::lock_guard<std::mutex> g(lock_);
            paths_.push_back(path);
            target = target_;
        }
        std::string head = "HTTP/1.1 200 OK\r\n", body = "<html><body>page</body></html>";
        if (path == "/login-302") {
            head = "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\n";
            body.clear();
        } else if (path == "/login-script") {
            body = "<html><body>signing in<script>setTimeout(() => { location.href = '" + target +
                   "'; }, 50);</script></body></html>";
        }
        return head + "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::mutex lock_;
    std::string target_;
    std::vector<std::string> paths_;
    tavun_test::LoopbackHttp server_;  // last: stopped before what it reads
};

std::vector<std::string>& results() {
    static std::vector<std::string> r;
    return r;
}
Pval record(Pval result) {
    results().push_back(json(result));
    return tavun_pval_null();
}
Pval recorder() {
    static bool registered = false;
    if (!registered) {
        tavun::compiled::register_function("__webkit_login_test_record", record, 1);
        registered = true;
    }
    return S("__webkit_login_test_record");
}

TEST(LoginDesktopWebKit, TheRedirectOfARealPageIsCaughtAndDeliveredOnce) {
    const fs::path data = fs::temp_directory_path() / ("webkit_login_" + std::to_string(::getpid()));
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
        if (in_ci()) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    wv::set_engine(engine);
    // The window system is the deterministic one, whose loop runs on a
    // virtual clock; an action it plays every 20 virtual ms sleeps 20 ms, so
    // the loop keeps pace with the engine, which works in real time, and its
    // time limit is a real deadline.
    auto owned = std::make_unique<tavun::ui::ws::FakeWindowSystem>();
    tavun::ui::ws::FakeWindowSystem& fake = *owned;
    tavun::ui::ws::install(std::move(owned));
    std::function<void()> pace = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (results().empty()) fake.at(fake.clock_ns / 1000000 + 20, pace);
    };
    LoginServer server;
    struct Case {
        const char* cls;
        const char* page;
        const char* query;  // of the redirect address
        const char* result;
    } cases[] = {
        {"Halvex\\Client\\Connect\\AlipayLogin", "/login-302", "?auth_code=A-7&state=state-0001",
         R"({"status":"authorized","code":"A-7","state":"state-0001"})"},
        {"Halvex\\Client\\Connect\\WeChatLogin", "/login-script", "?code=W-9&state=state-0001",
         R"({"status":"authorized","code":"W-9","state":"state-0001"})"},
        {"Halvex\\Client\\Connect\\WeChatLogin", "/login-302", "?code=W-9&state=forged-0001",
         R"({"status":"state_mismatch","code":null,"state":"forged-0001"})"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.cls) + " " + k.page);
        results().clear();
        Connect app;
        const std::string redirect = server.base() + "/cb";
        server.send_to(redirect + k.query);
        uint64_t before = 0;
        Pval handler{0, TAVUN_T_NULL};
        const bool had_window = newest_window(before, handler);
        fake.time_limit_ms = fake.clock_ns / 1000000 + 60000;
        fake.at(fake.clock_ns / 1000000 + 20, pace);
        // Shown as on a screen (a headless context's web views get no host),
        // the window runs the desktop's loop until it closes: frames, the
        // placement after each, the engine's pump.
        ui_set_headless(tavun_pval_int(0));
        phone_host::static_of(k.cls, "openWindow",
                              {S(server.base() + k.page), S(redirect), S("state-0001"), S("Sign in"), recorder()});
        ui_set_headless(tavun_pval_int(1));
        ASSERT_EQ(results(), std::vector<std::string>{k.result});
        // The window is gone, nothing more arrives, and the browser never
        // asked for the redirect address.
        uint64_t after = 0;
        EXPECT_EQ(newest_window(after, handler), had_window);
        if (had_window) {
            EXPECT_EQ(after, before);
        }
        for (int i = 0; i < 20; ++i) {
            present_web_views();
            app.client().advance(5);
        }
        EXPECT_EQ(results().size(), 1u);
        const std::vector<std::string> paths = server.paths();
        EXPECT_NE(std::find(paths.begin(), paths.end(), k.page), paths.end());
        for (const std::string& p : paths) EXPECT_NE(p.rfind("/cb", 0), 0u) << p;
        end_web_views();
    }
    wv::set_engine(nullptr);
    tavun::ui::ws::install(nullptr);
    std::error_code ec;
    fs::remove_all(data, ec);
}

}  // namespace
}  // namespace connect_test
