// Web views on WebKitGTK under Xvfb (started here when $DISPLAY is unset):
// a bridge round trip (the page calls a native function through
// window.tavun, the answer settles its promise, the page posts the value
// back), and one page load through the applet scheme beside the same page
// loaded by the engine from a file URL.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ui/webview/bridge.h"
#include "ui/webview/webkitgtk.h"

namespace wv = tavun::ui::webview;
namespace fs = std::filesystem;

namespace {

// State shared by the benchmarks here. The constructor's order matters: data directory and page
// files first, then a display, and the engine last, because it needs DISPLAY to be set. A null
// engine means opening failed, with the reason in why.
struct Setup {
    wv::Engine* engine = nullptr;
    std::string why;
    fs::path dir;
    pid_t xvfb = 0;
    Setup() {
        dir = fs::temp_directory_path() / ("bench_webview_" + std::to_string(::getpid()));
        fs::create_directories(dir / "app");
        ::setenv("TAVUN_WEBVIEW_DATA_DIR", (dir / "data").c_str(), 1);
        std::string page = "<html><head><title>bench</title><script src='app.js'></script></head><body>";
        for (int i = 0; i < 200; ++i) page += "<p>paragraph " + std::to_string(i) + "</p>";
        page += "</body></html>";
        std::ofstream(dir / "app" / "index.html") << page;
        std::ofstream(dir / "app" / "app.js") << "window.ready = 1;";
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) {
            // Display numbers fall in 400 to 599, so processes with different pids rarely clash:
            // pid 1234 gives 1234 % 200 = 34, thus ":434" and the socket X434.
            std::string name = ":" + std::to_string(400 + ::getpid() % 200);
            xvfb = ::fork();
            if (xvfb == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                         (char*)nullptr);
                ::_exit(127);
            }
            // The socket's appearance shows that the X server is up. The wait ends after 100 tries
            // of 50 ms, about 5 s, and the engine is then opened either way.
            fs::path sock = "/tmp/.X11-unix/X" + name.substr(1);
            for (int i = 0; i < 100 && !fs::exists(sock); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::setenv("DISPLAY", name.c_str(), 1);
        }
        engine = wv::webkitgtk::open(why);
    }
    ~Setup() {
        // Zero means no server was started and -1 a failed fork. Neither may reach kill, where 0
        // signals the whole process group and -1 every process it may signal.
        if (xvfb > 0) {
            ::kill(xvfb, SIGTERM);
            ::waitpid(xvfb, nullptr, 0);
        }
        // With an error_code, a failed removal is ignored rather than thrown out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Setup& setup() {
    // Built on the first call and destroyed at normal process exit, so the benchmarks share one
    // engine.
    static Setup s;
    return s;
}

// Runs the engine's events until done() holds, testing it before each pump. Returns false after 20
// s; the deadline is only looked at between pumps.
template <class F>
bool pump_until(wv::Engine& e, F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        e.pump();
    }
    return true;
}

// One web view with counters that its callbacks raise. The callbacks capture this, so a Page must
// stay at its address until the destructor closes the host.
struct Page {
    std::shared_ptr<wv::Host> host;
    int loads = 0;
    int answered = 0;
    explicit Page(wv::Engine& e) {
        host = std::get<std::shared_ptr<wv::Host>>(e.create(1, 0, wv::EngineOptions{}));
        wv::HostCallbacks cb;
        cb.navigation_result = [this](bool, int32_t) { ++loads; };
        cb.script_message = [this](const std::string& body, const wv::MessageSource&) {
            // A call is answered at once; anything else is the page's echo.
            if (body.find("__tavun_call") != std::string::npos) {
                // The search text is 5 characters long, so at + 5 is where the number starts:
                // "id":7 gives 7. A message without an id is answered with id 0.
                size_t at = body.find("\"id\":");
                int64_t id = at == std::string::npos ? 0 : std::atoll(body.c_str() + at + 5);
                host->post_json(wv::bridge::reply_value(id, "42"));
            } else {
                ++answered;
            }
        };
        host->set_callbacks(cb);
        // Registered before any navigation, so that window.tavun exists in the documents loaded
        // later.
        host->add_script_on_document_created(wv::bridge::base_script());
        host->place(tavun::ui::Rect{0, 0, 400, 300}, tavun::ui::Rect{0, 0, 400, 300});
        host->set_visible(true);
    }
    ~Page() { host->close(); }
    // Compares against the count taken before navigating, so loads finished earlier on the same
    // Page do not end the wait.
    bool load(wv::Engine& e, const std::string& url) {
        int before = loads;
        host->navigate(url);
        return pump_until(e, [&] { return loads > before; });
    }
};

// Has to come first in each benchmark, since they dereference the engine pointer right after it.
bool ready(benchmark::State& state) {
    if (setup().engine) return true;
    state.SkipWithError(("no web engine: " + setup().why).c_str());
    return false;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
    if (!ready(state)) return;
    wv::Engine& e = *setup().engine;
    Page p(e);
    p.host->navigate_to_string("<html><body>bridge</body></html>", "");
    if (!pump_until(e, [&] { return p.loads > 0; })) return state.SkipWithError("the page did not load");
    for (auto _ : state) {
        int before = p.answered;
        // Produces two messages: the call, which is answered with 42, and then the page's send of
        // that value. Only the second raises answered and ends the iteration.
        p.host->run_js("window.tavun.__call('f', [1]).then(v => window.tavun.send(v));");
        if (!pump_until(e, [&] { return p.answered > before; })) return state.SkipWithError("no answer");
    }
}

void BM_PageLoadAppletScheme(benchmark::State& state) {
    if (!ready(state)) return;
    wv::Engine& e = *setup().engine;
    Page p(e);
    // The mapping must exist before the first load, as the URL's host name app.bench refers to it.
    p.host->map_folder("app.bench", (setup().dir / "app").string(), true);
    for (auto _ : state)
        if (!p.load(e, "https://app.bench/index.html")) return state.SkipWithError("the page did not load");
}

void BM_PageLoadFileUrl(benchmark::State& state) {
    if (!ready(state)) return;
    wv::Engine& e = *setup().engine;
    Page p(e);
    std::string url = "file://" + (setup().dir / "app" / "index.html").string();
    for (auto _ : state)
        if (!p.load(e, url)) return state.SkipWithError("the page did not load");
}

}  // namespace

// Wall time is used because WebKitGTK does page work in other processes, which this thread's CPU
// time would leave out.
BENCHMARK(BM_BridgeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PageLoadAppletScheme)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageLoadFileUrl)->Unit(benchmark::kMillisecond)->UseRealTime();
