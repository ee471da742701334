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

#include "support/xvfb.h"
#include "ui/webview/webkitgtk.h"
#include "ui/webview/webview.h"
#include "ui/window_system/fake/fake.h"
#undef TAVUN_TRY

#include "connect_test.h"
#include "phone_host.h"

namespace connect_test {
bool newest_window(uint64_t& id, Pval& handler);
void present_web_views();
void end_web_views();
namespace {

namespace wv = tavun::ui::webview;
namespace fs = std::filesystem;

bool in_ci() {
    const char* c = std::getenv("CI");
    return c && *c && std::string(c) != "0";
}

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
    LoginServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoginServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0 || stop_) {
                if (c >= 0) ::close(c);
                return;
            }
            char buf[4096];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            const size_t sp = req.find(' '), sp2 = sp == std::string::npos ? sp : req.find(' ', sp + 1);
            const std::string path = sp2 == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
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
            std::string out = head + "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)!::write(c, out.data(), out.size());
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::string target_;
    std::vector<std::string> paths_;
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
