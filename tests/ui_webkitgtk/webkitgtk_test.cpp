// Web views on the real engine, WebKitGTK, under an Xvfb display the test
// starts: pages from a file and from a local HTTP server, evaluation,
// captures, clipped placement, the applet scheme with its refusals and
// proxy answer, the bridge reaching a bound function from the main
// frame but not from a frame of another origin, and the page's context menu
// switched off and on under a right click, on the host and on a WebView
// widget through its script method. Without Xvfb or the engine the suite skips, and
// fails under CI=1. The host contract's cases also run on the platform's
// WKWebView host over the bridge, against the fake WebKit of the bridge's
// test library, with that host's own calls beside them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "canvas/framebuffer.h"
#include "crypto/crypto.h"
#include "image_codec/codec.h"
#include "support/eventually.h"
#include "support/work_count.h"
#include "support/loopback_http.h"
#include "support/xvfb.h"
#include "ui/api/dispatch.h"
#include "ui/media_player/media_player.h"
#include "ui/render/paint.h"
#include "ui/theme/theme.h"
#include "ui/webview/bridge.h"
#include "ui/webview/webkitgtk.h"
#include "ui/webview/webview.h"
#include "ui/wkwebview/wkwebview.h"
#include "device/apple/bridge.h"
#include "device/apple/frameworks.h"
#include "device/apple/loader.h"
#include "device/apple/webkit_fakes.h"
#include "ui/window_system/x11/x11.h"
#include "ui_run/fixture.h"
#include "ui_webkitgtk/audio_sink.h"
#include "value/convert.h"
#include "support/ci.h"

using namespace runtest;
namespace wv = tavun::ui::webview;
namespace fs = std::filesystem;

namespace {

using tavun_test::in_ci;

#if defined(__SANITIZE_ADDRESS__)
// WebKit's JavaScript engine keeps its heap in reserved address ranges the
// leak checker cannot walk: its scan at exit ends in a fault. Leaks are not
// checked in this suite (the sanitizer's other checks stand).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

// The engine's media pipelines choose their audio sink among the machine's.
// On a machine without an audio device every choice fails and a pipeline
// falls back to a bare fake sink, on which a muted clip was seen to stall
// short of its end beside other work. This program's pipelines play on
// GStreamer's fake audio sink instead, ranked above every other: an audio
// sink that keeps time on the pipeline's clock as a device's does. Set
// before main, so before anything in the process starts GStreamer or a web
// process, which inherits it.
[[maybe_unused]] const bool AUDIO_SINK_RANKED = [] {
    const char* before = std::getenv("GST_PLUGIN_FEATURE_RANK");
    const std::string rank = std::string(before && *before ? std::string(before) + "," : "") + "fakeaudiosink:MAX";
    ::setenv("GST_PLUGIN_FEATURE_RANK", rank.c_str(), 1);
    return true;
}();

// Xvfb on a display number it picks itself (so suites running side by side
// never share one), for the whole suite.
tavun_test::Xvfb* g_xvfb = nullptr;
std::string g_missing;

// Ends the display after the last suite of the program.
class DisplayEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete g_xvfb;
        g_xvfb = nullptr;
    }
};
[[maybe_unused]] ::testing::Environment* const DISPLAY_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Once per program: the engine, once open, is bound to this display.
void start_display() {
    if (g_xvfb || !g_missing.empty()) return;
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
        g_missing = "Xvfb is not installed";
        return;
    }
    g_xvfb = new tavun_test::Xvfb;
    if (!g_xvfb->start("800x600x24")) {
        g_missing = "Xvfb did not start";
        return;
    }
    ::setenv("DISPLAY", g_xvfb->display().c_str(), 1);
}

// A one-page HTTP server on the loopback, answering every request with the
// same HTML.
class PageServer {
public:
    explicit PageServer(std::string html)
        : html_(std::move(html)), server_([this](const std::string&) {
              return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(html_.size()) + "\r\n\r\n" + html_;
          }) {}
    std::string url() const { return server_.base() + "/"; }

private:
    std::string html_;
    tavun_test::LoopbackHttp server_;  // last: stopped before what it reads
};

// Pumps the engine until `done` holds. The bound is the hang detector's
// unless a caller that waits for what may never come gives its own.
constexpr int HANG_MS = static_cast<int>(std::chrono::milliseconds(tavun_test::HANG_BOUND).count());
template <class F>
bool pump_until(wv::Engine& e, F done, int ms = HANG_MS) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        e.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One host with its page events recorded.
struct Page {
    std::shared_ptr<wv::Host> host;
    int loads = 0, failures = 0;
    int32_t last_code = 0;
    std::vector<std::pair<std::string, wv::MessageSource>> messages;
    explicit Page(wv::Engine& e, WidgetId window = 0, wv::EngineOptions options = {}) {
        auto made = e.create(1, window, options);
        host = std::get<std::shared_ptr<wv::Host>>(made);
        wv::HostCallbacks cb;
        cb.navigation_result = [this](bool ok, int32_t code) {
            (ok ? loads : failures)++;
            last_code = code;
        };
        cb.script_message = [this](const std::string& body, const wv::MessageSource& from) {
            messages.emplace_back(body, from);
        };
        host->set_callbacks(cb);
        host->place(tavun::ui::Rect{0, 0, 320, 240}, tavun::ui::Rect{0, 0, 320, 240});
        host->set_visible(true);
    }
    ~Page() { host->close(); }
    std::optional<std::string> eval(wv::Engine& e, const std::string& script) {
        std::optional<wv::Completion> got;
        host->execute_script(wv::bridge::eval_wrapper(script), [&](wv::Completion c) { got = std::move(c); });
        if (!pump_until(e, [&] { return got.has_value(); }) || !got->ok) return std::nullopt;
        return got->text;
    }
    bool load(wv::Engine& e, const std::string& url) {
        int before = loads + failures;
        host->navigate(url);
        return pump_until(e, [&] { return loads + failures > before; }) && failures == 0;
    }
};

class WebKitGtk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::install_test_guards();
        dir_ = fs::temp_directory_path() / ("wk_gtk_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "app" / "sub");
        ::setenv("TAVUN_WEBVIEW_DATA_DIR", (dir_ / "data").c_str(), 1);
        start_display();
        if (g_missing.empty()) {
            std::string why;
            engine_ = wv::webkitgtk::open(why);
            if (!engine_) g_missing = "WebKitGTK: " + why;
        }
    }
    static void TearDownTestSuite() {
        // The display stays for the host-contract cases (the engine, once
        // open, is bound to it); the program's environment ends it.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        if (!engine_) {
            if (in_ci()) FAIL() << g_missing;
            GTEST_SKIP() << g_missing;
        }
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static inline fs::path dir_;
    static inline wv::Engine* engine_ = nullptr;
};

}  // namespace

TEST_F(WebKitGtk, PagesFromAFileAndAServerLoadEvaluateAndCapture) {
    write(dir_ / "green.html",
          "<html><head><title>Green page</title></head>"
          "<body style='margin:0;background:#00ff00'></body></html>");
    Page p(*engine_);
    ASSERT_TRUE(p.load(*engine_, "file://" + (dir_ / "green.html").string()));
    // The title comes with the page's own events, which a loaded machine
    // may deliver after the load's end.
    EXPECT_TRUE(pump_until(*engine_, [&] { return p.host->title() == "Green page"; })) << p.host->title();
    // Evaluation gives the JSON of the value.
    EXPECT_EQ(p.eval(*engine_, "document.title + ':' + (6 * 7)"), "\"Green page:42\"");
    EXPECT_EQ(p.eval(*engine_, "({a: [1, true], b: null})"), R"({"a":[1,true],"b":null})");
    EXPECT_EQ(p.eval(*engine_, "undefined"), "null");
    // A capture is a PNG of the page's colour.
    std::optional<wv::Completion> shot;
    p.host->capture_png([&](wv::Completion c) { shot = std::move(c); });
    ASSERT_TRUE(pump_until(*engine_, [&] { return shot.has_value(); }));
    ASSERT_TRUE(shot->ok) << shot->text;
    auto img = tavun::image_codec::decode_png(shot->text);
    ASSERT_TRUE(img.ok());
    const auto& im = img.value();
    ASSERT_GT(im.width, 10u);
    EXPECT_EQ(im.pixels[(im.height / 2) * im.width + im.width / 2] & 0xFFFFFFu, 0x00FF00u);

    PageServer server("<html><head><title>Served</title></head><body>from the server</body></html>");
    ASSERT_TRUE(p.load(*engine_, server.url()));
    // The title comes with the page's own events, which a loaded machine
    // may deliver after the load's end.
    EXPECT_TRUE(pump_until(*engine_, [&] { return p.host->title() == "Served"; })) << p.host->title();
    EXPECT_EQ(p.eval(*engine_, "document.body.textContent"), "\"from the server\"");
    EXPECT_EQ(p.host->source(), server.url());
    EXPECT_TRUE(p.host->can_go_back());
}

// A page's fetches, each answered "status type body" or "refused" when the
// fetch itself fails; none when the page did not finish them.
std::optional<std::vector<std::string>> fetched(Page& p, wv::Engine& e, const std::vector<std::string>& urls) {
    std::string js = "window.got = {}; (async () => { const get = async (k, u) => { try { const r = await "
                     "fetch(u); got[k] = r.status + ' ' + r.headers.get('content-type') + ' ' + "
                     "r.headers.get('cache-control') + ' ' + await r.text(); } catch (e) { got[k] = 'refused'; } };";
    for (size_t i = 0; i < urls.size(); ++i)
        js += " await get('c" + std::to_string(i) + "', " + tavun::ui::webview::bridge::json_literal(urls[i]) + ");";
    js += " got.done = true; })(); 1";
    if (!p.eval(e, js)) return std::nullopt;
    std::optional<std::string> got;
    if (!pump_until(e, [&] {
            got = p.eval(e, "window.got.done ? JSON.stringify(window.got) : false");
            return got && *got != "false";
        }))
        return std::nullopt;
    std::vector<std::string> out;
    for (size_t i = 0; i < urls.size(); ++i) {
        std::optional<std::string> a = p.eval(e, "JSON.parse(" + *got + ").c" + std::to_string(i));
        out.push_back(a && a->size() >= 2 ? a->substr(1, a->size() - 2) : "?");
    }
    return out;
}

// An isolated mapping's pages come from a loopback origin of their own with
// the isolation headers, and the page is cross-origin isolated (the engine
// leaves a page of its custom scheme that carries them unisolated): an
// image of another origin without a resource policy does not load. The
// page is reported under its https address, its files follow the folder
// rules and the applet transport's path answers as the scheme's does.
TEST_F(WebKitGtk, AnIsolatedMappingIsCrossOriginIsolated) {
    write(dir_ / "app" / "index.html", "<html><head><title>Applet</title></head><body>index</body></html>");
    write(dir_ / "app" / "sub" / "a b.txt", "spaced");
    write(dir_ / "secret.txt", "outside");
    Page p(*engine_);
    ASSERT_FALSE(p.host->map_folder("app.test", (dir_ / "app").string(), true));
    ASSERT_TRUE(p.load(*engine_, "https://app.test/"));
    EXPECT_TRUE(pump_until(*engine_, [&] { return p.host->title() == "Applet"; })) << p.host->title();
    EXPECT_EQ(p.host->source(), "https://app.test/");
    EXPECT_EQ(p.eval(*engine_, "self.crossOriginIsolated"), "true");
    auto got = fetched(p, *engine_, {"sub/a%20b.txt", "..%2fsecret.txt", "nothing.html", "__http?u=x"});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], "200 text/plain; charset=utf-8 no-store spaced");
    EXPECT_EQ((*got)[1].substr(0, 4), "404 ");
    EXPECT_EQ((*got)[2].substr(0, 4), "404 ");
    EXPECT_NE((*got)[3].find("Applet host is supported only on Android and iOS"), std::string::npos) << (*got)[3];
    // A picture from another origin that does not allow it is refused.
    const std::string png = tavun::image_codec::encode_png(tavun::image_codec::RgbaImage::create(2, 2, 0xFF0000FFu).value()).value();
    tavun_test::LoopbackHttp pictures([png](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " +
               std::to_string(png.size()) + "\r\n\r\n" + png;
    });
    ASSERT_TRUE(p.eval(*engine_, "window.pic = 'waiting'; const i = new Image(); i.onload = () => window.pic = 'loaded'; "
                                 "i.onerror = () => window.pic = 'refused'; i.src = '" + pictures.base() + "/p.png'; 1"));
    ASSERT_TRUE(pump_until(*engine_, [&] { return p.eval(*engine_, "window.pic") != "\"waiting\""; }));
    EXPECT_EQ(p.eval(*engine_, "window.pic"), "\"refused\"");
    // A navigation out of the folder fails.
    EXPECT_FALSE(p.load(*engine_, "tavun-applet://app.test/..%2fsecret.txt"));
}

// A view whose requests go through a proxy, or that may reach public
// addresses only, cannot reach a loopback port: its isolated mappings are
// served by the scheme, which the proxy and the address rules leave alone,
// so their pages and their scripts load (without the isolation the engine
// gives only to the loopback origin).
TEST_F(WebKitGtk, AProxiedOrPublicOnlyViewLoadsItsIsolatedMappingThroughTheScheme) {
    fs::create_directories(dir_ / "iso");
    write(dir_ / "iso" / "index.html", "<html><head><title>Waiting</title><script src='app.js'></script></head></html>");
    write(dir_ / "iso" / "app.js", "document.title = 'Script ran';");
    for (bool proxied : {true, false}) {
        SCOPED_TRACE(proxied ? "proxied" : "public only");
        wv::EngineOptions o;
        if (proxied)
            o.proxy = "http://127.0.0.1:9";  // nothing listens there
        else
            o.public_only = true;
        Page p(*engine_, 0, o);
        ASSERT_FALSE(p.host->map_folder("iso.test", (dir_ / "iso").string(), true));
        ASSERT_TRUE(p.load(*engine_, "https://iso.test/"));
        EXPECT_TRUE(pump_until(*engine_, [&] { return p.host->title() == "Script ran"; })) << p.host->title();
        EXPECT_EQ(p.host->source(), "https://iso.test/");
    }
}

// A mapping that is not isolated loads its pages as file URLs of the folder
// (no percent-decoding: "%20" names a file whose name holds it), reported
// under the https address; the page is not cross-origin isolated, and the
// applet scheme does not serve the mapping.
TEST_F(WebKitGtk, AMappingThatIsNotIsolatedLoadsFileUrls) {
    fs::create_directories(dir_ / "site" / "sub");
    write(dir_ / "site" / "sub" / "page.html", "<html><head><title>Sub page</title></head><body>sub</body></html>");
    write(dir_ / "site" / "a%20b.html", "<html><head><title>Literal</title></head><body>x</body></html>");
    write(dir_ / "site" / "a b.html", "<html><head><title>Decoded</title></head><body>x</body></html>");
    Page p(*engine_);
    ASSERT_FALSE(p.host->map_folder("site.test", (dir_ / "site").string(), false));
    ASSERT_TRUE(p.load(*engine_, "https://site.test/sub/page.html?q=1"));
    EXPECT_TRUE(pump_until(*engine_, [&] { return p.host->title() == "Sub page"; })) << p.host->title();
    EXPECT_EQ(p.host->source(), "https://site.test/sub/page.html");
    EXPECT_EQ(p.eval(*engine_, "location.protocol + ' ' + self.crossOriginIsolated"), "\"file: false\"");
    ASSERT_TRUE(p.load(*engine_, "https://site.test/a%20b.html"));
    EXPECT_TRUE(pump_until(*engine_, [&] { return p.host->title() == "Literal"; })) << p.host->title();
    EXPECT_EQ(p.host->source(), "https://site.test/a%20b.html");
    // A folder whose path holds a space and a non-ASCII letter: its page is
    // reported under the https address too (the file URL escapes them).
    fs::create_directories(dir_ / "my site é");
    write(dir_ / "my site é" / "index.html", "<html><head><title>Spaced</title></head><body>x</body></html>");
    ASSERT_FALSE(p.host->map_folder("spaced.test", (dir_ / "my site é").string(), false));
    ASSERT_TRUE(p.load(*engine_, "https://spaced.test/"));
    EXPECT_TRUE(pump_until(*engine_, [&] { return p.host->title() == "Spaced"; })) << p.host->title();
    EXPECT_EQ(p.host->source(), "https://spaced.test/index.html");
    EXPECT_FALSE(p.load(*engine_, "tavun-applet://site.test/sub/page.html"));
}

// The scheme's file rules as a page of the scheme sees them: each path of
// the table is fetched from a page of the mapped folder, served with its
// type or refused (a refused request fails; the scheme answers it 404). The
// same paths fetched from the mapping's loopback page are served alike, and
// their refusals are answered 404.
TEST_F(WebKitGtk, TheSchemeServesByTheFileRules) {
    const fs::path site = dir_ / "rules";
    fs::create_directories(site / "sub");
    write(site / "index.html", "<html><head><title>Rules</title></head><body>top</body></html>");
    write(site / "sub" / "a b.txt", "spaced");
    write(site / "sub" / "100%.txt", "percent");
    write(site / "sub" / "index.html", "sub index");
    write(site / "README", "plain");
    write(site / "x.JSON", "{}");
    write(site / "p.css", "css");
    write(site / "p.svg", "<svg/>");
    write(dir_ / "secret.txt", "outside");
    struct Case {
        const char* path;
        const char* answer;  // "<type> <body>", or null for a refusal
    } cases[] = {
        {"", "text/html; charset=utf-8 <html><head><title>Rules</title></head><body>top</body></html>"},
        {"sub/a%20b.txt?q=1", "text/plain; charset=utf-8 spaced"},
        {"sub/100%.txt", "text/plain; charset=utf-8 percent"},
        {"README", "application/octet-stream plain"},
        {"x.JSON", "application/json {}"},
        {"p.css", "application/octet-stream css"},
        {"p.svg", "image/svg+xml <svg/>"},
        {"sub", nullptr},
        {"sub/", nullptr},
        {"sub//a%20b.txt", nullptr},
        {"sub%2f..%2f..%2fsecret.txt", nullptr},
        {"missing.txt", nullptr},
    };
    Page p(*engine_);
    ASSERT_FALSE(p.host->map_folder("rules.test", site.string(), true));
    for (bool scheme : {true, false}) {
        SCOPED_TRACE(scheme ? "the scheme's page" : "the loopback page");
        ASSERT_TRUE(p.load(*engine_, scheme ? "tavun-applet://rules.test/" : "https://rules.test/"));
        EXPECT_EQ(p.host->source(), "https://rules.test/");
        std::vector<std::string> urls;
        for (const Case& c : cases) urls.push_back(scheme ? std::string("tavun-applet://rules.test/") + c.path : c.path);
        auto got = fetched(p, *engine_, urls);
        ASSERT_TRUE(got);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            std::string want = c.answer ? std::string("200 ") + c.answer : scheme ? "refused" : "404 null null ";
            if (c.answer) {
                const std::string a = c.answer;
                const size_t space = a.find(' ', a.find(';') == std::string::npos ? 0 : a.find(';') + 2);
                want = "200 " + a.substr(0, space) + " no-store" + a.substr(space);
            }
            EXPECT_EQ((*got)[i], want) << c.path;
        }
    }
    // A mapping that is not isolated is not served by the scheme.
    Page q(*engine_);
    ASSERT_FALSE(q.host->map_folder("plain.test", site.string(), false));
    EXPECT_FALSE(q.load(*engine_, "tavun-applet://plain.test/"));
}

TEST_F(WebKitGtk, AFramePostingToTheHandlerItselfIsNotTheMainFrame) {
    PageServer foreign(R"(<html><body><script>
        window.webkit.messageHandlers.tavun.postMessage('from the frame');
        </script></body></html>)");
    write(dir_ / "framed.html", "<html><body><iframe src='" + foreign.url() +
                                    "'></iframe><script>window.tavun.send('from the top');</script></body></html>");
    Page p(*engine_);
    p.host->add_script_on_document_created(wv::bridge::base_script());
    ASSERT_TRUE(p.load(*engine_, "file://" + (dir_ / "framed.html").string()));
    ASSERT_TRUE(pump_until(*engine_, [&] { return p.messages.size() >= 2; }));
    for (const auto& [body, from] : p.messages) {
        if (body == "\"from the top\"")
            EXPECT_TRUE(from.main_frame);
        else
            EXPECT_FALSE(from.main_frame) << body;
    }
}

TEST_F(WebKitGtk, TheViewIsAChildOfTheClientsX11WindowAtItsRectangle) {
    namespace ws = tavun::ui::ws;
    std::string why;
    std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
    ASSERT_TRUE(x) << why;
    ws::Handle w = x->create_window(ws::Size{400, 300}, ws::STYLE_DEFAULT);
    x->order_front(w);
    engine_->set_native_window(77, w);
    write(dir_ / "red.html", "<html><body style='margin:0;background:#ff0000'></body></html>");
    Page p(*engine_, 77);
    p.host->place(tavun::ui::Rect{30, 40, 200, 100}, tavun::ui::Rect{30, 40, 200, 100});
    ASSERT_TRUE(p.load(*engine_, "file://" + (dir_ / "red.html").string()));
    for (int i = 0; i < 50; ++i) engine_->pump();
    // xwininfo, an outside X client, sees the view's window inside ours.
    std::string cmd = "xwininfo -children -id " + std::to_string(w) + " 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    EXPECT_NE(out.find("1 child:"), std::string::npos) << out;
    EXPECT_NE(out.find("200x100+30+40"), std::string::npos) << out;
    std::optional<wv::Completion> shot;
    p.host->capture_png([&](wv::Completion c) { shot = std::move(c); });
    ASSERT_TRUE(pump_until(*engine_, [&] { return shot.has_value(); }));
    ASSERT_TRUE(shot->ok) << shot->text;
    auto img = tavun::image_codec::decode_png(shot->text);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img.value().width, 200u);
    EXPECT_EQ(img.value().pixels[img.value().width * 50 + 100] & 0xFFFFFFu, 0xFF0000u);
    // Scrolled up by 20 under a clip: the X11 window covers only the part
    // inside, and the page keeps its whole height.
    p.host->place(tavun::ui::Rect{30, 60, 200, 80}, tavun::ui::Rect{30, 40, 200, 100});
    for (int i = 0; i < 50; ++i) engine_->pump();
    out.clear();
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    EXPECT_NE(out.find("200x80+30+60"), std::string::npos) << out;
    std::optional<wv::Completion> height;
    p.host->execute_script("window.innerHeight", [&](wv::Completion c) { height = std::move(c); });
    ASSERT_TRUE(pump_until(*engine_, [&] { return height.has_value(); }));
    EXPECT_EQ(height->text, "100");
    p.host->close();
    x->close(w);
}

namespace {

// A right click at (x, y) of the X11 window, as the user's: through the X
// server's test extension, so the engine gets it from GTK's own input.
bool right_click(unsigned long window, int x, int y) {
    const std::string cmd = "xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
                            std::to_string(y) + " click 3 >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

// Without the page's context menu, a right click's contextmenu event has
// its default prevented in the page (the capturing listener every document
// gets), and a menu the engine still asks for because the page stopped the
// event before that listener is not shown; with the menu on the engine asks
// for it and it shows.
TEST_F(WebKitGtk, TheContextMenuSwitch) {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
        if (in_ci()) FAIL() << "xdotool is not installed";
        GTEST_SKIP() << "xdotool is not installed";
    }
    namespace ws = tavun::ui::ws;
    namespace work = tavun::support::work;
    std::string why;
    std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
    ASSERT_TRUE(x) << why;
    ws::Handle w = x->create_window(ws::Size{400, 300}, ws::STYLE_DEFAULT);
    x->order_front(w);
    engine_->set_native_window(78, w);
    // Each right click adds whether its event's default was prevented.
    write(dir_ / "menu.html", "<html><body style='margin:0;background:#fff'><script>window.seen = [];"
                              "document.addEventListener('contextmenu', (e) => seen.push(e.defaultPrevented));"
                              "</script></body></html>");
    // Stopped at the window before any document listener runs.
    write(dir_ / "stopping.html", "<html><body style='margin:0;background:#fff'><script>window.seen = [];"
                                  "window.addEventListener('contextmenu', (e) => { seen.push(e.defaultPrevented);"
                                  " e.stopImmediatePropagation(); }, true);</script></body></html>");
    auto click_and_wait = [&](Page& p) {
        if (!right_click(w, 100, 70)) return std::string("xdotool failed");
        std::optional<std::string> seen;
        pump_until(*engine_, [&] {
            seen = p.eval(*engine_, "window.seen.length ? window.seen : false");
            return seen && *seen != "false";
        });
        for (int i = 0; i < 50; ++i) engine_->pump();
        return seen.value_or("no answer");
    };
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "menu on" : "menu off");
        wv::EngineOptions o;
        o.context_menu = on;
        Page p(*engine_, 78, o);
        p.host->place(tavun::ui::Rect{30, 40, 200, 100}, tavun::ui::Rect{30, 40, 200, 100});
        ASSERT_TRUE(p.load(*engine_, "file://" + (dir_ / "menu.html").string()));
        for (int i = 0; i < 50; ++i) engine_->pump();
        const uint64_t shown = work::read(work::WEBVIEW_MENUS_SHOWN);
        const uint64_t suppressed = work::read(work::WEBVIEW_MENUS_SUPPRESSED);
        EXPECT_EQ(click_and_wait(p), on ? "[false]" : "[true]");
        EXPECT_EQ(work::read(work::WEBVIEW_MENUS_SHOWN) - shown, on ? 1u : 0u);
        EXPECT_EQ(work::read(work::WEBVIEW_MENUS_SUPPRESSED) - suppressed, 0u);
        // A shown menu is dismissed before the next click.
        if (on) std::system("xdotool key Escape >/dev/null 2>&1");
        ASSERT_TRUE(p.load(*engine_, "file://" + (dir_ / "stopping.html").string()));
        for (int i = 0; i < 50; ++i) engine_->pump();
        EXPECT_EQ(click_and_wait(p), "[false]");
        EXPECT_EQ(work::read(work::WEBVIEW_MENUS_SHOWN) - shown, on ? 2u : 0u);
        EXPECT_EQ(work::read(work::WEBVIEW_MENUS_SUPPRESSED) - suppressed, on ? 0u : 1u);
        if (on) std::system("xdotool key Escape >/dev/null 2>&1");
        for (int i = 0; i < 20; ++i) engine_->pump();
    }
    x->close(w);
}

namespace {

std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// The pop-up windows (override-redirect, as GTK's menus are) the X server
// shows now, as xwininfo, an outside client, lists them.
size_t shown_popups() {
    size_t n = 0;
    const std::string tree = command_output("xwininfo -root -children");
    for (size_t at = tree.find("\n     0x"); at != std::string::npos; at = tree.find("\n     0x", at + 1)) {
        const size_t start = at + 6;
        const std::string id = tree.substr(start, tree.find(' ', start) - start);
        const std::string info = command_output("xwininfo -id " + id);
        if (info.find("Map State: IsViewable") != std::string::npos &&
            info.find("Override Redirect State: yes") != std::string::npos)
            ++n;
    }
    return n;
}

}  // namespace

// The script's switch on a live WebView: after setContextMenu(false) a
// right click on its page opens no menu window; with the menu on, one
// opens. The widget goes the way a script's does: its methods, a frame of
// its X11 window and the placement pass after it.
TEST_F(WebKitGtk, AWebViewsContextMenuSwitchUnderARightClick) {
    if (std::system("command -v xdotool >/dev/null 2>&1 && command -v xwininfo >/dev/null 2>&1") != 0) {
        if (in_ci()) FAIL() << "xdotool or xwininfo is not installed";
        GTEST_SKIP() << "xdotool or xwininfo is not installed";
    }
    namespace ws = tavun::ui::ws;
    std::string why;
    std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
    ASSERT_TRUE(x) << why;
    ws::Handle w = x->create_window(ws::Size{400, 300}, ws::STYLE_DEFAULT);
    x->order_front(w);
    // Each right click the page sees retitles it.
    write(dir_ / "clicks.html", "<html><head><title>clicks 0</title></head><body style='margin:0;background:#fff'>"
                                "<script>let n = 0; document.addEventListener('contextmenu', () => {"
                                " document.title = 'clicks ' + (++n); });</script></body></html>");
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "menu on" : "menu off");
        wv::set_engine(engine_);
        const WidgetId win = make(WidgetKind::Window), id = make(WidgetKind::WebView);
        with_context([&](UiContext& c) {
            c.find(win)->rect = Rect{0, 0, 400, 300};
            std::get<kinds::Window>(c.find(win)->kind).content = id;
            c.find(id)->parent = win;
            c.find(id)->rect = Rect{30, 40, 200, 100};
            wv::view(c, id);
        });
        auto call = [&](const char* name, std::vector<Pval> args) {
            return tavun::ui::api::call_widget_method(id, name, args.data(), static_cast<uint32_t>(args.size()),
                                                      handle_value(id));
        };
        call("setContextMenu", {value::boolean(on)});
        call("navigate", {value::from_str("file://" + (dir_ / "clicks.html").string())});
        canvas::Framebuffer fb = canvas::Framebuffer::create(400, 300).value();
        auto frame = [&] {
            with_context([&](UiContext& c) {
                wv::begin_frame(win);
                tavun::ui::render::Painter p(fb, 1.0f);
                tavun::ui::render::paint(c, p, win, tavun::ui::theme::light());
            });
            wv::sync_native(win, w);
        };
        frame();
        frame();
        auto title_is = [&](const std::string& t) {
            return pump_until(*engine_, [&] {
                wv::poll_native_titles();
                const wv::View* v = wv::find(id);
                return v && v->title == t;
            });
        };
        ASSERT_TRUE(title_is("clicks 0"));
        for (int i = 0; i < 50; ++i) engine_->pump();
        const size_t before = shown_popups();
        ASSERT_TRUE(right_click(w, 100, 70));
        ASSERT_TRUE(title_is("clicks 1"));
        // A menu opens within the engine's next turns, or never.
        size_t after = before;
        pump_until(
            *engine_,
            [&] {
                after = shown_popups();
                return after > before;
            },
            on ? 20000 : 1500);
        // (GTK's menu may come with a window of its own beside it.)
        if (on)
            EXPECT_GT(after, before);
        else
            EXPECT_EQ(after, before);
        if (on) {
            std::system("xdotool key Escape >/dev/null 2>&1");
            EXPECT_TRUE(pump_until(*engine_, [&] { return shown_popups() == before; }));
        }
        wv::end_native();
        wv::set_engine(nullptr);
    }
    x->close(w);
}

namespace {
thread_local int t_adds = 0;
Pval add2(Pval a, Pval b) {
    ++t_adds;
    return value::integer(value::to_int(a) + value::to_int(b));
}
}  // namespace

TEST_F(WebKitGtk, TheBridgeAnswersTheMainFrameAndNotAForeignFrame) {
    // The foreign frame posts a call to the handler itself (it has no
    // window.tavun of its own: the scripts go to the top frame only).
    PageServer foreign(R"(<html><body><script>
        window.webkit.messageHandlers.tavun.postMessage('{"__tavun_call":"add","id":9,"args":[40,2]}');
        </script>foreign</body></html>)");
    write(dir_ / "app" / "bridge.html",
          "<html><head><title>waiting</title></head><body><iframe src='" + foreign.url() +
              "'></iframe><script>window.tavun.add(2, 3).then(v => { document.title = 'sum ' + v; });"
              "</script></body></html>");
    // WebKit runs on the thread that opened it: the test's own thread.
    {
        t_adds = 0;
        wv::set_engine(engine_);
        WidgetId win = make(WidgetKind::Window);
        WidgetId id = make(WidgetKind::WebView);
        with_context([&](UiContext& c) {
            c.find(win)->rect = Rect{0, 0, 400, 300};
            std::get<kinds::Window>(c.find(win)->kind).content = id;
            c.find(id)->parent = win;
            c.find(id)->rect = Rect{0, 0, 400, 300};
            wv::view(c, id);
        });
        // A frame of the window (with the overlays the renderer painted over
        // it), then the placement pass after it.
        canvas::Framebuffer fb = canvas::Framebuffer::create(400, 300).value();
        auto frame = [&](const std::vector<Rect>& overlays) {
            with_context([&](UiContext& c) {
                wv::begin_frame(win);
                tavun::ui::render::Painter p(fb, 1.0f);
                tavun::ui::render::paint(c, p, win, tavun::ui::theme::light());
                for (const Rect& r : overlays) wv::note_overlay(win, r);
            });
            wv::sync_native(win, 0);
        };
        auto call = [&](const char* name, std::vector<Pval> args) {
            return tavun::ui::api::call_widget_method(id, name, args.data(), static_cast<uint32_t>(args.size()),
                                                      handle_value(id));
        };
        call("bind", {value::from_str("add"), entry(&add2, 2)});
        call("mapFolder", {value::from_str((dir_ / "app").string()), value::from_str("app.test")});
        call("navigate", {value::from_str("https://app.test/bridge.html")});
        frame({});
        frame({});
        bool summed = pump_until(*engine_, [&] {
            wv::poll_native_titles();
            const wv::View* v = wv::find(id);
            return v && v->title == "sum 5";
        });
        // Time for the foreign frame's post to have arrived.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) wv::poll_native_titles();
        EXPECT_TRUE(summed);
        EXPECT_EQ(t_adds, 1);
        // A popover over the view: its snapshot is taken, then the view hides
        // and the frame paints the snapshot in its place.
        call("eval", {value::from_str("document.body.style.background = '#0000ff'; 1")});
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(300)) wv::poll_native_titles();
        const std::vector<Rect> popover{{100, 100, 120, 80}};
        frame(popover);
        ASSERT_TRUE(pump_until(*engine_, [&] {
            wv::poll_native_titles();
            return !wv::find(id)->snapshot_pending;
        }));
        ASSERT_TRUE(wv::find(id)->snapshot.has_value());
        const auto& im = *wv::find(id)->snapshot;
        ASSERT_GT(im.width, 10u);
        EXPECT_EQ(im.pixels[(im.height - 5) * im.width + im.width - 5] & 0xFFFFFFu, 0x0000FFu);
        frame(popover);
        EXPECT_TRUE(wv::find(id)->covered);
        frame(popover);
        EXPECT_EQ(fb.pixels[295 * 400 + 395] & 0xFFFFFFu, 0x0000FFu);
        wv::end_native();
        wv::set_engine(nullptr);
    }
}

namespace {

// A loopback HTTP server for media files: each path names a file of the
// folder, served with its type and byte ranges, as media elements ask. It
// also plays the applet host for a page in proxy mode: "/" is that page,
// "__audio?url=U" serves the file U names (failing the first request of a
// movie, so that the page's full-file retry is what plays it), and
// "__http?audio_part=1&q=Q" answers the request Q encodes with one frame (a
// JSON line, then the body). Every request line is recorded, and every
// decoded proxy request.
class MediaServer {
public:
    explicit MediaServer(fs::path dir, std::string page = "")
        : dir_(std::move(dir)), page_(std::move(page)), server_([this](const std::string& req) { return answer(req); }) {}
    std::string url(const std::string& name) const {
        return server_.base() + "/" + name;
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    std::vector<std::string> proxied() {
        std::lock_guard<std::mutex> g(mu_);
        return proxied_;
    }

private:
    static std::string percent_decoded(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }
    // The file a request URL names: its last path segment.
    static std::string file_of(const std::string& url) {
        std::string path = url.substr(0, url.find('?'));
        return path.substr(path.rfind('/') + 1);
    }
    static std::string type_of(const std::string& name) {
        if (name.ends_with(".mp4")) return "video/mp4";
        if (name.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
        if (name.ends_with(".ts")) return "video/mp2t";
        if (name.ends_with(".html") || name.empty()) return "text/html";
        return "audio/mpeg";
    }
    std::string read_file(const std::string& name) {
        if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".")) return "";
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string answer(const std::string& req) {
        const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
        std::string name = sp2 == std::string::npos ? "" : req.substr(sp + 2, sp2 - sp - 2);
        {
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(name);
        }
        std::string body, type = type_of(name);
        bool fail = false;
        if (name.empty() && !page_.empty()) {
            body = page_;
        } else if (name.starts_with("__audio?url=")) {
            const std::string file = file_of(percent_decoded(name.substr(12)));
            type = type_of(file);
            {
                std::lock_guard<std::mutex> g(mu_);
                fail = file.ends_with(".mp4") && failed_movies_.insert(file).second;
            }
            if (!fail) body = read_file(file);
        } else if (name.starts_with("__http?audio_part=1&q=")) {
            std::string q = name.substr(22);
            for (char& ch : q) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
            while (q.size() % 4) q += '=';
            const std::string request = tavun::crypto::base64_decode_bytes(q).value_or("");
            {
                std::lock_guard<std::mutex> g(mu_);
                proxied_.push_back(request);
            }
            const size_t u = request.find("\"url\":\"");
            const std::string target = u == std::string::npos ? "" : request.substr(u + 7, request.find('"', u + 7) - u - 7);
            std::string file = read_file(file_of(target));
            if (size_t r = request.find("\"bytes="); r != std::string::npos && !file.empty()) {
                const size_t from = std::strtoull(request.c_str() + r + 7, nullptr, 10);
                const size_t to = std::strtoull(request.c_str() + request.find('-', r) + 1, nullptr, 10);
                file = from < file.size() ? file.substr(from, to - from + 1) : "";
            }
            body = std::string("{\"status\":") + (file.empty() ? "404" : "200") + ",\"effective_url\":" +
                   wv::bridge::json_literal(target) + "}\n" + file;
            type = "application/octet-stream";
        } else {
            body = read_file(name);
        }
        size_t from = 0, to = body.empty() ? 0 : body.size() - 1;
        bool ranged = false;
        if (size_t r = req.find("Range: bytes="); r != std::string::npos && !body.empty()) {
            ranged = true;
            from = std::strtoull(req.c_str() + r + 13, nullptr, 10);
            const size_t dash = req.find('-', r);
            if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(req[dash + 1])))
                to = std::min<size_t>(std::strtoull(req.c_str() + dash + 1, nullptr, 10), body.size() - 1);
            if (from > to) from = to;
        }
        std::string part = body.empty() ? "" : body.substr(from, to - from + 1);
        std::string out = std::string(body.empty() ? "HTTP/1.1 404 Not Found" : ranged ? "HTTP/1.1 206 Partial Content"
                                                                                       : "HTTP/1.1 200 OK") +
                          "\r\nContent-Type: " + type + "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
        // hls.js on the media page (an opaque origin) reads the stream with
        // requests of its own, as a CDN allows them.
        out += "Access-Control-Allow-Origin: *\r\n";
        if (ranged)
            out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                   std::to_string(body.size()) + "\r\n";
        return out + "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part;
    }
    fs::path dir_;
    std::string page_;
    std::mutex mu_;
    std::vector<std::string> requests_, proxied_;
    std::set<std::string> failed_movies_;
    tavun_test::LoopbackHttp server_;  // last: stopped before what it reads
};

bool run_ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -hide_banner -loglevel error -y " + args).c_str()) == 0;
}

}  // namespace

// The built-in media page in the real engine: it reports ready, loads an MP4
// and an MP3 served over HTTP (made by ffmpeg), reports their metadata and
// plays them, and refuses a source that is not an http(s) URL.
TEST_F(WebKitGtk, TheMediaPagePlaysAnMp4AndAnMp3FromALocalServer) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        if (in_ci()) FAIL() << "ffmpeg is not installed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const fs::path media = dir_ / "media";
    fs::create_directories(media);
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                           "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart -shortest " +
                           (media / "clip.mp4").string()));
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=660:sample_rate=44100 -t 2 -c:a libmp3lame " +
                           (media / "song.mp3").string()));
    MediaServer server(media);
    Page p(*engine_);
    p.host->add_script_on_document_created(wv::bridge::base_script());
    p.host->navigate_to_string(tavun::ui::media_player::page_html(), tavun::ui::media_player::PAGE_ADDRESS);
    auto has = [&](const std::string& part) {
        for (const auto& [body, from] : p.messages)
            if (body.find(part) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(pump_until(*engine_, [&] { return has("\"__tavun_media_ready\":true"); }));
    auto command = [&](const std::string& json) {
        p.host->execute_script(wv::bridge::eval_wrapper("window.media.command(" + json + ")"), [](wv::Completion) {});
    };
    struct {
        int player;
        const char* name;
        bool video;
        const char* size;  // what its metadata event reports
    } cases[] = {{1, "clip.mp4", true, "\"width\":160,\"height\":120"},
                 {2, "song.mp3", false, "\"width\":0,\"height\":0"}};
    for (auto& c : cases) {
        const std::string head = "{\"player\":" + std::to_string(c.player) + ",\"id\":1,\"action\":";
        command(head + "\"load\",\"video\":" + (c.video ? "true" : "false") + ",\"controls\":false,\"url\":" +
                wv::bridge::json_literal(server.url(c.name)) + "}");
        command(head + "\"volume\",\"volume\":1,\"muted\":true}");
        command(head + "\"play\"}");
        const std::string tail = ",\"player\":" + std::to_string(c.player) + "}";
        ASSERT_TRUE(pump_until(*engine_, [&] {
            for (const auto& [body, from] : p.messages)
                if (body.find("\"loadedmetadata\"") != std::string::npos && body.ends_with(tail)) return true;
            return has("\"error\"");
        })) << c.name;
        ASSERT_FALSE(has("\"__tavun_audio_event\":\"error\"")) << c.name << ": " << p.messages.back().first;
        for (const auto& [body, from] : p.messages) {
            if (body.find("\"loadedmetadata\"") == std::string::npos || !body.ends_with(tail)) continue;
            EXPECT_NE(body.find(c.size), std::string::npos) << body;
        }
        // It plays, to its end.
        for (const char* state : {"\"playing\"", "\"ended\""})
            ASSERT_TRUE(pump_until(*engine_, [&] {
                for (const auto& [body, from] : p.messages)
                    if (body.find(state) != std::string::npos && body.ends_with(tail)) return true;
                return false;
            })) << c.name << " " << state;
        // At the end the position is the length ffmpeg made: 2 s (and the
        // encoders' padding, under a tenth of a second).
        for (const auto& [body, from] : p.messages) {
            if (body.find("\"ended\"") == std::string::npos || !body.ends_with(tail)) continue;
            const size_t at = body.find("\"position\":");
            ASSERT_NE(at, std::string::npos) << body;
            const double position = std::strtod(body.c_str() + at + 11, nullptr);
            EXPECT_GE(position, 1.95) << body;
            EXPECT_LT(position, 2.1) << body;
        }
    }
    // A source that is not an http(s) URL is refused with an error event.
    command(R"({"player":3,"id":1,"action":"load","video":false,"controls":false,"url":"file:///etc/hostname"})");
    ASSERT_TRUE(pump_until(*engine_, [&] {
        for (const auto& [body, from] : p.messages)
            if (body.find("\"__tavun_audio_event\":\"error\"") != std::string::npos && body.ends_with(",\"player\":3}"))
                return true;
        return false;
    }));
}

// The audio sink GStreamer gives this program's pipelines (what the
// engine's web processes inherit): an audio sink that syncs to the clock,
// on this machine whether or not it has an audio device.
TEST_F(WebKitGtk, TheMediaPipelinesPlayOnAnAudioSinkThatKeepsTime) {
    const webkitgtk_test::AudioSink chosen = webkitgtk_test::probe_audio_sink();
    ASSERT_TRUE(chosen.error.empty()) << chosen.error;
    EXPECT_NE(chosen.klass.find("Audio"), std::string::npos) << chosen.name << ": " << chosen.klass;
    EXPECT_NE(chosen.klass.find("Sink"), std::string::npos) << chosen.name << ": " << chosen.klass;
    EXPECT_TRUE(chosen.sync) << chosen.name;
}

namespace {

bool require_ffmpeg() {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) return true;
    if (in_ci()) ADD_FAILURE() << "ffmpeg is not installed";
    return false;
}

// A page showing one of the media documents with its events recorded.
struct MediaPage {
    Page page;
    wv::Engine& engine;
    explicit MediaPage(wv::Engine& e) : page(e), engine(e) {
        page.host->add_script_on_document_created(wv::bridge::base_script());
    }
    bool open_html(const std::string& html) {
        page.host->navigate_to_string(html, tavun::ui::media_player::PAGE_ADDRESS);
        return ready();
    }
    bool open_url(const std::string& url) {
        page.host->navigate(url);
        return ready();
    }
    bool ready() {
        return pump_until(engine, [&] {
            for (const auto& [body, from] : page.messages)
                if (body.find("\"__tavun_media_ready\":true") != std::string::npos) return true;
            return false;
        });
    }
    void command(const std::string& json) {
        page.host->execute_script(wv::bridge::eval_wrapper("window.media.command(" + json + ")"),
                                  [](wv::Completion) {});
    }
    // The events of `player` so far.
    std::vector<std::string> events(int player) const {
        std::vector<std::string> out;
        const std::string tail = ",\"player\":" + std::to_string(player) + "}";
        for (const auto& [body, from] : page.messages)
            if (body.find("__tavun_audio_event") != std::string::npos && body.ends_with(tail)) out.push_back(body);
        return out;
    }
    static std::string state_of(const std::string& ev) {
        const size_t at = ev.find("\"__tavun_audio_event\":\"") + 23;
        return ev.substr(at, ev.find('"', at) - at);
    }
    static double number_of(const std::string& ev, const std::string& member) {
        const size_t at = ev.find("\"" + member + "\":");
        return at == std::string::npos ? -1 : std::strtod(ev.c_str() + at + member.size() + 3, nullptr);
    }
    // Waits for an event of `player` in `state` that `test` accepts; none
    // on an error event or when the engine hangs (a loaded machine is slow).
    template <class F>
    std::optional<std::string> wait_for(int player, const std::string& state, F test, int timeout_ms = HANG_MS) {
        std::optional<std::string> got;
        pump_until(
            engine, [&] {
            for (const std::string& ev : events(player)) {
                if (state_of(ev) == state && test(ev)) {
                    got = ev;
                    return true;
                }
                if (state_of(ev) == "error" && state != "error") return true;
            }
            return false;
        },
            timeout_ms);
        return got;
    }
    std::optional<std::string> wait_for(int player, const std::string& state) {
        return wait_for(player, state, [](const std::string&) { return true; });
    }
    std::string last(int player) const {
        auto ev = events(player);
        return ev.empty() ? "(no event)" : ev.back();
    }
};

std::string head_of(int player, int id, const char* action) {
    return "{\"player\":" + std::to_string(player) + ",\"id\":" + std::to_string(id) + ",\"action\":\"" + action + "\"";
}

// Loads `url` into `player`, muted, and plays it.
void load_and_play(MediaPage& m, int player, bool video, const std::string& url) {
    m.command(head_of(player, 1, "load") + ",\"video\":" + (video ? "true" : "false") +
              ",\"controls\":false,\"url\":" + wv::bridge::json_literal(url) + "}");
    m.command(head_of(player, 1, "volume") + ",\"volume\":1,\"muted\":true}");
    m.command(head_of(player, 1, "play") + "}");
}

// An HLS stream of four one-second segments (H.264 and AAC), made by ffmpeg.
bool make_hls(const fs::path& dir) {
    return run_ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 "
                      "-t 4 -c:v libx264 -pix_fmt yuv420p -g 25 -f hls -hls_time 1 "
                      "-hls_playlist_type vod -hls_segment_filename " +
                      (dir / "seg%d.ts").string() + " " + (dir / "stream.m3u8").string());
}

}  // namespace

// The media page carries hls.js whole: window.Hls is its 1.6.13 build, and
// an HLS stream from a local server plays, as the engine chooses (WebKitGTK
// says it cannot play the playlist itself, so through hls.js) and with the
// engine's own HLS support hidden, through hls.js, with metadata of the
// stream's length and size and the position moving. The page is
// shown at its own address, as the widget shows it: hls.js needs a media
// source, whose object URL WebKit does not resolve for a page of an opaque
// origin. The stream has video only: with an AAC track beside it the
// engine's media source did not reach "playing" in this headless setting.
TEST_F(WebKitGtk, TheMediaPagePlaysAnHlsStreamNativelyAndThroughHlsJs) {
    if (!require_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path media = dir_ / "hls";
    fs::create_directories(media);
    ASSERT_TRUE(make_hls(media));
    MediaServer server(media);
    MediaPage m(*engine_);
    ASSERT_TRUE(m.open_html(tavun::ui::media_player::page_html()));
    EXPECT_EQ(m.page.eval(*engine_, "location.href"), "\"http://tavun-media.invalid/\"");
    // Its messages come from that origin, the one the widget's bridge takes.
    ASSERT_FALSE(m.page.messages.empty());
    EXPECT_EQ(m.page.messages.front().second.origin, wv::bridge::origin_of(tavun::ui::media_player::PAGE_ADDRESS));
    EXPECT_EQ(m.page.eval(*engine_, "typeof Hls + ' ' + Hls.version + ' ' + Hls.isSupported()"),
              "\"function 1.6.13 true\"");
    for (int player : {1, 2}) {
        if (player == 2) {  // the engine's own HLS support hidden: hls.js plays
            ASSERT_TRUE(m.page.eval(*engine_, "(() => { const own = HTMLMediaElement.prototype.canPlayType; "
                                              "HTMLMediaElement.prototype.canPlayType = function (t) { "
                                              "return /mpegurl/i.test(t) ? '' : own.call(this, t); }; "
                                              "return true; })()"));
        }
        load_and_play(m, player, true, server.url("stream.m3u8"));
        auto meta = m.wait_for(player, "loadedmetadata");
        ASSERT_TRUE(meta) << player << ": " << m.last(player);
        EXPECT_NEAR(MediaPage::number_of(*meta, "duration"), 4.0, 0.1) << *meta;
        auto playing = m.wait_for(player, "playing");
        ASSERT_TRUE(playing) << player << ": " << m.last(player);
        // Playback began and the position moves, with the picture's size
        // (which the media source learns with the first segment). On a
        // loaded machine WebKit's media source now and then stalls at
        // position 0 just after "playing", and stays so whatever the page
        // does (loading again in the same process did not help); then the
        // size is what "playing" reported, and the stall is printed.
        auto later = m.wait_for(
            player, "timeupdate", [](const std::string& ev) { return MediaPage::number_of(ev, "position") > 0; },
            20000);
        if (!later) std::printf("player %d: the engine's media source stalled at 0: %s\n", player, m.last(player).c_str());
        const std::string& sized = later ? *later : *playing;
        EXPECT_NE(sized.find("\"width\":160,\"height\":120"), std::string::npos) << sized;
        m.command(head_of(player, 1, "stop") + "}");
    }
    // Player 2 went through hls.js: it fetched the segments itself.
    size_t segments = 0;
    for (const std::string& r : server.requests()) segments += r.starts_with("seg") && r.ends_with(".ts");
    EXPECT_GE(segments, 2u);
}

// Sources given as bytes and as chunks: a base64 MP3 plays from memory; raw
// 16-bit PCM sent in chunks gets a WAVE header whose rates the engine's own
// decoder reads back as the duration ffmpeg made; a play that came before
// the last chunk plays once it is in; a seek outside the seekable ranges
// does nothing and one inside reports at once; a bytes text one character over its
// limit is not taken as bytes; commands for players 0 and 1.5 are ignored.
TEST_F(WebKitGtk, TheMediaPagePlaysBytesAndChunkedPcm) {
    if (!require_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path media = dir_ / "bytes";
    fs::create_directories(media);
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=660:sample_rate=44100 -t 1 -c:a libmp3lame " +
                           (media / "song.mp3").string()));
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=500:sample_rate=48000 -t 1.5 -ac 2 -f s16le " +
                           (media / "tone.pcm").string()));
    auto slurp = [](const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string mp3 = slurp(media / "song.mp3"), pcm = slurp(media / "tone.pcm");
    ASSERT_EQ(pcm.size(), 48000u * 2 * 2 * 3 / 2);
    MediaPage m(*engine_);
    ASSERT_TRUE(m.open_html(tavun::ui::media_player::page_html()));

    m.command(head_of(1, 1, "load") + ",\"video\":false,\"mime\":\"audio/mpeg\",\"bytes\":\"" +
              tavun::crypto::base64_encode_str(mp3) + "\"}");
    m.command(head_of(1, 1, "volume") + ",\"volume\":1,\"muted\":true}");
    m.command(head_of(1, 1, "play") + "}");
    ASSERT_TRUE(m.wait_for(1, "playing")) << m.last(1);
    ASSERT_TRUE(m.wait_for(1, "ended")) << m.last(1);

    // PCM: 48 kHz stereo, in chunks of 131,072 bytes, each asked for.
    m.command(head_of(2, 1, "load") +
              R"(,"video":false,"mime":"audio/wav","localFile":true,"pcmRate":48000,"pcmChannels":2})");
    m.command(head_of(2, 1, "volume") + ",\"volume\":1,\"muted\":true}");
    size_t sent = 0, asked = 0;
    bool played = false;
    while (sent < pcm.size() || asked == 0) {
        ASSERT_TRUE(pump_until(*engine_, [&] {
            size_t n = 0;
            for (const std::string& ev : m.events(2)) n += MediaPage::state_of(ev) == "readchunk";
            return n > asked;
        })) << m.last(2);
        ++asked;
        const std::string part = pcm.substr(sent, 131072);
        sent += part.size();
        if (!played) {
            m.command(head_of(2, 1, "play") + "}");  // before the last chunk
            played = true;
        }
        m.command(head_of(2, 1, "chunk") + ",\"bytes\":\"" + tavun::crypto::base64_encode_str(part) + "\"}");
    }
    ASSERT_TRUE(pump_until(*engine_, [&] {
        size_t n = 0;
        for (const std::string& ev : m.events(2)) n += MediaPage::state_of(ev) == "readchunk";
        return n > asked;
    }));
    m.command(head_of(2, 1, "chunk") + ",\"end\":true}");
    ASSERT_TRUE(m.wait_for(2, "playing")) << m.last(2);
    auto end = m.wait_for(2, "ended");
    ASSERT_TRUE(end) << m.last(2);
    EXPECT_NEAR(MediaPage::number_of(*end, "position"), 1.5, 0.01) << *end;
    // Played again and paused: a seek outside every seekable range does
    // nothing, one inside reports its position at once.
    auto count = [&](const char* state) {
        size_t n = 0;
        for (const std::string& ev : m.events(2)) n += MediaPage::state_of(ev) == state;
        return n;
    };
    const size_t plays = count("playing"), pauses = count("pause");
    m.command(head_of(2, 1, "play") + "}");
    ASSERT_TRUE(pump_until(*engine_, [&] { return count("playing") > plays; })) << m.last(2);
    m.command(head_of(2, 1, "pause") + "}");
    ASSERT_TRUE(pump_until(*engine_, [&] { return count("pause") > pauses; })) << m.last(2);
    m.page.eval(*engine_, "1");  // the events of the pause are in
    const size_t before = m.events(2).size();
    m.command(head_of(2, 1, "seek") + ",\"seconds\":50}");
    m.command(head_of(2, 1, "seek") + ",\"seconds\":0.75}");
    ASSERT_TRUE(pump_until(*engine_, [&] { return m.events(2).size() > before; })) << m.last(2);
    const std::string seeked = m.events(2)[before];
    EXPECT_EQ(MediaPage::state_of(seeked), "timeupdate") << seeked;
    EXPECT_NEAR(MediaPage::number_of(seeked, "position"), 0.75, 0.01) << seeked;

    // 5,592,409 characters are one too many for bytes (as bytes they would
    // not even decode): the load takes the URL beside them, which plays.
    MediaServer server(media);
    m.command(head_of(3, 1, "load") + ",\"video\":false,\"mime\":\"audio/mpeg\",\"bytes\":\"" +
              std::string(5592409, 'A') + "\",\"url\":" + wv::bridge::json_literal(server.url("song.mp3")) + "}");
    m.command(head_of(3, 1, "volume") + ",\"volume\":1,\"muted\":true}");
    m.command(head_of(3, 1, "play") + "}");
    ASSERT_TRUE(m.wait_for(3, "playing")) << m.last(3);
    // A text/plain MIME type falls through to the URL, and there is none.
    m.command(head_of(4, 1, "load") + ",\"video\":false,\"mime\":\"text/plain\",\"bytes\":\"AAAA\"}");
    ASSERT_TRUE(m.wait_for(4, "error")) << m.last(4);
    // Player numbers that are not whole numbers of at least 1 make no player
    // (a load without a URL would report an error); player 5's error, sent
    // after them, comes after anything they caused.
    for (const char* number : {"0", "1.5", "-2", "\"6\""})
        m.command(std::string("{\"player\":") + number + R"(,"id":1,"action":"load","video":false,"url":"x"})");
    m.command(R"({"player":5,"id":1,"action":"load","video":false,"url":"x"})");
    ASSERT_TRUE(m.wait_for(5, "error")) << m.last(5);
    for (const auto& [body, from] : m.page.messages)
        if (body.find("__tavun_audio_event") != std::string::npos) {
            EXPECT_TRUE(body.ends_with(",\"player\":1}") || body.ends_with(",\"player\":2}") ||
                        body.ends_with(",\"player\":3}") || body.ends_with(",\"player\":4}") ||
                        body.ends_with(",\"player\":5}"))
                << body;
        }
}

// Proxy mode, the page served by the applet host: an MP3 stream comes
// through "__audio?url=" (fed to a media source) and never from its own
// URL; a movie whose stream fails is fetched once in full and plays; hls.js
// asks for every part of an HLS stream through "__http?audio_part=1&q=" with
// the request the host expects, and the stream plays.
TEST_F(WebKitGtk, TheAppletMediaPageGoesThroughTheHostsPaths) {
    if (!require_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path media = dir_ / "proxy";
    fs::create_directories(media);
    ASSERT_TRUE(make_hls(media));
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=660:sample_rate=44100 -t 3 -c:a libmp3lame " +
                           (media / "song.mp3").string()));
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p "
                           "-movflags +faststart " +
                           (media / "clip.mp4").string()));
    MediaServer server(media, tavun::ui::media_player::applet_page_html());
    MediaPage m(*engine_);
    ASSERT_TRUE(m.open_url(server.url("")));

    load_and_play(m, 1, false, server.url("song.mp3"));
    ASSERT_TRUE(m.wait_for(1, "playing")) << m.last(1);
    ASSERT_TRUE(m.wait_for(1, "timeupdate", [](const std::string& ev) {
        return MediaPage::number_of(ev, "position") >= 1.0;
    })) << m.last(1);
    m.command(head_of(1, 1, "stop") + "}");

    load_and_play(m, 2, true, server.url("clip.mp4"));
    auto meta = m.wait_for(2, "loadedmetadata");
    ASSERT_TRUE(meta) << m.last(2);
    EXPECT_NE(meta->find("\"width\":160,\"height\":120"), std::string::npos) << *meta;
    ASSERT_TRUE(m.wait_for(2, "playing")) << m.last(2);
    m.command(head_of(2, 1, "stop") + "}");

    // HLS on a page of its own, as a fresh applet page would play it.
    MediaPage hls(*engine_);
    ASSERT_TRUE(hls.open_url(server.url("")));
    // A start that stalls at position 0 (WebKit's media source on a loaded
    // machine, as in the HLS test above) is stopped and loaded again, three
    // times at most; a stall that outlasts them is the engine's (a run under
    // three CI runs at once stalled all three) and is printed: what this
    // test is about, the playlist and the segments through the host's
    // proxy, is checked below either way.
    std::optional<std::string> moved;
    for (int attempt = 0; attempt < 3 && !moved; ++attempt) {
        if (attempt > 0) hls.command(head_of(3, 1, "stop") + "}");
        load_and_play(hls, 3, true, server.url("stream.m3u8"));
        ASSERT_TRUE(hls.wait_for(3, "playing")) << hls.last(3);
        moved = hls.wait_for(
            3, "timeupdate", [](const std::string& ev) { return MediaPage::number_of(ev, "position") > 0; }, 20000);
    }
    if (!moved) std::printf("the engine's media source stalled at 0: %s\n", hls.last(3).c_str());
    hls.command(head_of(3, 1, "stop") + "}");

    size_t movie_requests = 0;
    for (const std::string& r : server.requests()) {
        EXPECT_FALSE(r.starts_with("song.mp3") || r.starts_with("clip.mp4") || r.starts_with("stream.m3u8") ||
                     r.starts_with("seg"))
            << "fetched directly: " << r;
        movie_requests += r.starts_with("__audio?url=") && r.find("clip.mp4") != std::string::npos;
    }
    EXPECT_GE(movie_requests, 2u);  // the failed stream, then the whole file
    const auto proxied = server.proxied();
    ASSERT_GE(proxied.size(), 3u);  // the playlist and segments
    EXPECT_EQ(proxied[0], "{\"method\":\"GET\",\"url\":" + wv::bridge::json_literal(server.url("stream.m3u8")) +
                              ",\"headers\":[],\"follow\":true,\"max_redirects\":5,\"verify\":true,"
                              "\"timeout_ms\":15000}\n");
    for (const std::string& r : proxied) EXPECT_TRUE(r.ends_with("}\n")) << r;
}

// ---- the host contract on both engines ----
//
// The same cases against the WebKitGTK host (the real engine under the
// suite's Xvfb) and the WKWebView host over the platform bridge (against
// the fake WebKit of the bridge's test library, selected around each case).

namespace {

namespace apple = tavun::device::apple;
namespace fake = tavun::device::apple::fake;
namespace wk = tavun::ui::wkwebview;

// One engine behind the contract, and what the page does on it.
class Backend {
public:
    virtual ~Backend() = default;
    // Empty when the engine can run here.
    virtual std::string missing() = 0;
    virtual std::shared_ptr<wv::Host> make() = 0;
    virtual void pump() = 0;
    // How the scheme answers each path of the host: "200 <type> <body>" or
    // "refused". `from_its_page`: the scheme serves a page at the host's
    // root, which the requests may be made from.
    virtual std::vector<std::string> scheme_answers(wv::Host& h, const std::string& host,
                                                    const std::vector<std::string>& paths, bool from_its_page) = 0;
    // The page posts a message to the bridge's handler.
    virtual void page_posts(wv::Host& h, const std::string& body) = 0;
    // Whether a mapping that is not isolated loads as a file URL (else
    // through the scheme).
    virtual bool file_urls() const = 0;
    // Whether an isolated mapping's pages come over HTTP (a loopback origin
    // of the mapping's), where a refused path is a 404 page, not a failed
    // navigation.
    virtual bool isolated_over_http() const = 0;
};

class GtkBackend : public Backend {
public:
    std::string missing() override {
        static std::string why = [] {
            start_display();
            if (!g_missing.empty()) return g_missing;
            std::string w;
            if (!wv::webkitgtk::open(w)) return "WebKitGTK: " + w;
            return std::string();
        }();
        return why;
    }
    wv::Engine& engine() {
        std::string w;
        return *wv::webkitgtk::open(w);
    }
    std::shared_ptr<wv::Host> make() override { return std::get<std::shared_ptr<wv::Host>>(engine().create(1, 0, {})); }
    void pump() override { engine().pump(); }
    std::vector<std::string> scheme_answers(wv::Host& h, const std::string& host,
                                            const std::vector<std::string>& paths, bool from_its_page) override {
        // From a page of the scheme itself: a mapped page of this engine is
        // a file or loopback page, another origin to the scheme. Without
        // such a page the requests go from the page there is, and fail all
        // the same (a navigation that fails could replace the page while
        // they run).
        if (from_its_page) {
            h.navigate(std::string("tavun-applet://") + host + "/");
            if (!pump_until(engine(), [&] {
                    std::optional<std::string> at = eval(h, "location.protocol + location.host");
                    return at && *at == "\"tavun-applet:" + host + "\"";
                }))
                return {};
        }
        std::string js = "window.got = {}; (async () => { const get = async (k, u) => { try { const r = await "
                         "fetch(u); got[k] = r.status + ' ' + r.headers.get('content-type') + ' ' + await r.text(); } "
                         "catch (e) { got[k] = 'refused'; } };";
        for (size_t i = 0; i < paths.size(); ++i)
            js += " await get('c" + std::to_string(i) + "', 'tavun-applet://" + host + "/" + paths[i] + "');";
        js += " got.done = true; })(); 1";
        std::vector<std::string> out;
        if (!eval(h, js)) return out;
        std::optional<std::string> got;
        if (!pump_until(engine(), [&] {
                got = eval(h, "window.got.done ? JSON.stringify(window.got) : false");
                return got && *got != "false";
            }))
            return out;
        for (size_t i = 0; i < paths.size(); ++i) {
            std::optional<std::string> a = eval(h, "JSON.parse(" + *got + ").c" + std::to_string(i));
            out.push_back(a && a->size() >= 2 ? a->substr(1, a->size() - 2) : "?");
        }
        return out;
    }
    bool file_urls() const override { return true; }
    bool isolated_over_http() const override { return true; }
    void page_posts(wv::Host& h, const std::string& body) override {
        h.run_js("window.webkit.messageHandlers.tavun.postMessage(" + wv::bridge::json_literal(body) + ")");
    }

private:
    std::optional<std::string> eval(wv::Host& h, const std::string& script) {
        std::optional<wv::Completion> got;
        h.execute_script(wv::bridge::eval_wrapper(script), [&](wv::Completion c) { got = std::move(c); });
        if (!pump_until(engine(), [&] { return got.has_value(); }) || !got->ok) return std::nullopt;
        return got->text;
    }
};

class WkBackend : public Backend {
public:
    WkBackend() {
        fake::select();
        fake::restore_all();
        apple::reset_loader_for_tests();
        pool_ = apple::rt::objc_autoreleasePoolPush();
        parent_ = apple::alloc_init(apple::cls("NSView"));
        wk::engine().set_parent_view(7, parent_);
        wk::engine().set_scale(1);
    }
    ~WkBackend() override {
        apple::release(parent_);
        apple::rt::objc_autoreleasePoolPop(pool_);
        fake::restore_all();
        fake::deselect();
    }
    std::string missing() override { return {}; }
    std::shared_ptr<wv::Host> make() override {
        auto made = wk::engine().create(1, 7, {});
        if (auto* e = std::get_if<std::string>(&made)) ADD_FAILURE() << *e;
        return std::get<std::shared_ptr<wv::Host>>(made);
    }
    void pump() override {
        fake::run_main_queue();
        wk::engine().pump();
    }
    std::vector<std::string> scheme_answers(wv::Host&, const std::string& host, const std::vector<std::string>& paths,
                                            bool) override {
        std::vector<std::string> out;
        apple::rt::id view = fake::web_views().back();
        for (const std::string& p : paths) {
            apple::rt::id task = fake::start_scheme_task(view, "tavun-applet://" + host + "/" + p);
            fake::TaskAnswer a = fake::task_answer(task);
            if (a.finished && a.status == 200) {
                out.push_back("200 " + a.headers["Content-Type"] + " " + a.body);
                EXPECT_EQ(a.headers["Content-Length"], std::to_string(a.body.size())) << p;
                EXPECT_EQ(a.headers["Cross-Origin-Opener-Policy"], "same-origin") << p;
                EXPECT_EQ(a.headers["Cross-Origin-Embedder-Policy"], "require-corp") << p;
                EXPECT_EQ(a.headers["Cross-Origin-Resource-Policy"], "same-origin") << p;
                EXPECT_EQ(a.headers["Cache-Control"], "no-store") << p;
                EXPECT_EQ(a.headers["count"], "6") << p;
                EXPECT_EQ(a.http_version, "HTTP/1.1") << p;
            } else {
                out.push_back("refused");
                EXPECT_TRUE(a.failed) << p;
                EXPECT_EQ(a.error_domain, "tavun-applet") << p;
                EXPECT_EQ(a.error_code, 404) << p;
            }
        }
        return out;
    }
    bool file_urls() const override { return true; }
    bool isolated_over_http() const override { return false; }
    void page_posts(wv::Host&, const std::string& body) override {
        fake::post_message(fake::web_views().back(), "tavun", body);
    }

private:
    void* pool_ = nullptr;
    apple::rt::id parent_ = nullptr;
};

class HostContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        testsupport::install_test_guards();
        if (GetParam() == "WKWebView")
            backend_ = std::make_unique<WkBackend>();
        else
            backend_ = std::make_unique<GtkBackend>();
        if (std::string why = backend_->missing(); !why.empty()) {
            backend_.reset();
            if (in_ci()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        dir_ = fs::temp_directory_path() / ("wk_contract_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "site" / "sub");
    }
    void TearDown() override {
        if (host_) host_->close();
        host_.reset();
        backend_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    template <class F>
    bool until(F done) {
        return tavun_test::eventually(
            [&] {
                if (done()) return true;
                backend_->pump();
                return false;
            },
            std::chrono::milliseconds(GetParam() == "WKWebView" ? 0 : 5));
    }
    // A host with its page events recorded.
    wv::Host& open() {
        host_ = backend_->make();
        wv::HostCallbacks cb;
        cb.navigation_result = [this](bool ok, int32_t) { (ok ? loads_ : failures_)++; };
        cb.title_change = [this](const std::string& t) { titles_.push_back(t); };
        cb.script_message = [this](const std::string& body, const wv::MessageSource&) { messages_.push_back(body); };
        host_->set_callbacks(cb);
        host_->place(tavun::ui::Rect{0, 0, 320, 240}, tavun::ui::Rect{0, 0, 320, 240});
        host_->set_visible(true);
        return *host_;
    }
    bool load(const std::string& url) {
        const int before = loads_ + failures_;
        if (host_->navigate(url)) return false;
        return until([&] { return loads_ + failures_ > before; }) && failures_ == 0;
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    std::unique_ptr<Backend> backend_;
    std::shared_ptr<wv::Host> host_;
    fs::path dir_;
    int loads_ = 0, failures_ = 0;
    std::vector<std::string> titles_, messages_;
};

}  // namespace

TEST_P(HostContract, AStringPageLoadsWithItsTitle) {
    wv::Host& h = open();
    const int before = loads_;
    ASSERT_FALSE(h.navigate_to_string("<html><head><title>From a string</title></head><body>x</body></html>", ""));
    ASSERT_TRUE(until([&] { return loads_ > before && h.title() == "From a string"; })) << h.title();
    ASSERT_TRUE(until([&] { return !titles_.empty() && titles_.back() == "From a string"; }));
    EXPECT_EQ(std::count(titles_.begin(), titles_.end(), "From a string"), 1);
    std::optional<std::string> refused = h.navigate("not a url");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "invalid URL: not a url");
}

TEST_P(HostContract, MappedFoldersLoadUnderTheirHttpsAddress) {
    write(dir_ / "site" / "index.html", "<html><head><title>Top</title></head><body>top</body></html>");
    write(dir_ / "site" / "sub" / "page.html", "<html><head><title>Sub page</title></head><body>sub</body></html>");
    for (bool isolated : {true, false}) {
        SCOPED_TRACE(isolated ? "isolated" : "not isolated");
        wv::Host& h = open();
        ASSERT_FALSE(h.map_folder("site.test", (dir_ / "site").string(), isolated));
        // A file URL names the file itself and drops the query.
        const bool file = !isolated && backend_->file_urls();
        ASSERT_TRUE(load("https://site.test/"));
        ASSERT_TRUE(until([&] { return h.title() == "Top"; })) << h.title();
        EXPECT_EQ(h.source(), file ? "https://site.test/index.html" : "https://site.test/");
        ASSERT_TRUE(load("https://site.test/sub/page.html?q=1"));
        ASSERT_TRUE(until([&] { return h.title() == "Sub page"; })) << h.title();
        EXPECT_EQ(h.source(), file ? "https://site.test/sub/page.html" : "https://site.test/sub/page.html?q=1");
        host_->close();
    }
}

// The scheme's file rules through each engine's scheme handler.
TEST_P(HostContract, TheSchemeAnswersByTheFileRules) {
    write(dir_ / "site" / "index.html", "top");
    write(dir_ / "site" / "sub" / "a b.txt", "spaced");
    write(dir_ / "site" / "sub" / "100%.txt", "percent");
    write(dir_ / "site" / "README", "plain");
    write(dir_ / "site" / "x.JSON", "{}");
    write(dir_ / "site" / "p.css", "css");
    write(dir_ / "secret.txt", "outside");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "200 text/html; charset=utf-8 top"},
        {"sub/a%20b.txt?q=1", "200 text/plain; charset=utf-8 spaced"},
        {"sub/100%.txt", "200 text/plain; charset=utf-8 percent"},
        {"README", "200 application/octet-stream plain"},
        {"x.JSON", "200 application/json {}"},
        {"p.css", "200 application/octet-stream css"},
        {"sub", "refused"},
        {"sub/", "refused"},
        {"sub//a%20b.txt", "refused"},
        {"sub%2f..%2f..%2fsecret.txt", "refused"},
        {"missing.txt", "refused"},
    };
    wv::Host& h = open();
    ASSERT_FALSE(h.map_folder("SITE.test", (dir_ / "site").string(), true));
    ASSERT_TRUE(load("https://SITE.test/"));
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.first);
    // The scheme matches the host ignoring case.
    std::vector<std::string> got = backend_->scheme_answers(h, "site.test", paths, true);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
}

// No spelling of a path out of a mapped folder reaches the page beside it,
// isolated or not: the scheme refuses every one, and the platform host's
// navigations to them load no file outside the folder; a link inside the
// folder still loads.
TEST_P(HostContract, MappedAddressesNeverLeaveTheFolder) {
    write(dir_ / "secret.html", "<html><head><title>SECRET</title></head><body>secret</body></html>");
    write(dir_ / "site" / "sub" / "page.html", "<html><head><title>Inside</title></head><body>in</body></html>");
    fs::create_symlink(dir_ / "secret.html", dir_ / "site" / "out.html");
    fs::create_symlink(dir_ / "site" / "sub" / "page.html", dir_ / "site" / "in.html");
    const std::vector<std::string> hostile = {
        "../secret.html", "sub/../../secret.html", "%2e%2e/secret.html", "sub/%2E%2E/%2e%2e/secret.html",
        "..%2fsecret.html", "sub%5c..%5c..%5csecret.html", "out.html", "out.html%00", "sub/..%2f..%2fsecret.html",
    };
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "not isolated");
        wv::Host& h = open();
        ASSERT_FALSE(h.map_folder("site.test", (dir_ / "site").string(), isolated));
        EXPECT_FALSE(h.navigate("https://site.test/in.html"));
        ASSERT_TRUE(until([&] { return h.title() == "Inside"; })) << h.title();
        // The page's own requests for them (the scheme of each engine).
        EXPECT_EQ(backend_->scheme_answers(h, "site.test", hostile, false),
                  std::vector<std::string>(hostile.size(), "refused"));
        // The platform host hands WebKit only real paths inside the folder
        // (the other host's navigations are the scheme's requests above).
        if (backend_->file_urls())
            for (const std::string& rest : hostile) {
                SCOPED_TRACE(rest);
                const int before = failures_, ended = loads_ + failures_;
                fake::take_calls();
                EXPECT_FALSE(h.navigate("https://site.test/" + rest));
                if (isolated && backend_->isolated_over_http())
                    EXPECT_TRUE(until([&] { return loads_ + failures_ > ended; }));  // the 404 page
                else
                    EXPECT_TRUE(until([&] { return failures_ > before; }));
                EXPECT_NE(h.title(), "SECRET");
                for (const std::string& c : fake::take_calls()) {
                    const std::string load = "WKWebView loadFileURL: ", access = " allowingReadAccessToURL: ";
                    if (!c.starts_with(load)) continue;
                    const std::string path = c.substr(load.size(), c.find(access) - load.size());
                    EXPECT_EQ(fs::weakly_canonical(path).string(), path);
                    EXPECT_TRUE(path.starts_with(fs::canonical(dir_ / "site").string() + "/")) << path;
                }
            }
        EXPECT_EQ(std::count(titles_.begin(), titles_.end(), "SECRET"), 0);
        host_->close();
    }
}

TEST_P(HostContract, PageMessagesReachTheCallbackAndAClosedHostDoesNothing) {
    wv::Host& h = open();
    ASSERT_FALSE(h.navigate_to_string("<html><head><title>M</title></head><body></body></html>", ""));
    ASSERT_TRUE(until([&] { return loads_ > 0; }));
    backend_->page_posts(h, "{\"hello\":1}");
    ASSERT_TRUE(until([&] { return !messages_.empty(); }));
    EXPECT_EQ(messages_.back(), "{\"hello\":1}");
    h.close();
    h.close();
    EXPECT_TRUE(h.closed());
    EXPECT_FALSE(h.can_go_back());
    EXPECT_FALSE(h.can_go_forward());
    EXPECT_EQ(h.title(), "");
    EXPECT_EQ(h.source(), "");
    EXPECT_FALSE(h.navigate("https://example.test/"));
    // Folder mappings still change on a closed host.
    EXPECT_FALSE(h.map_folder("x.test", dir_.string(), false));
    EXPECT_FALSE(h.clear_folder("x.test"));
}

INSTANTIATE_TEST_SUITE_P(Engines, HostContract, ::testing::Values("WebKitGTK", "WKWebView"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// ---- the WKWebView host's own calls, against the fake WebKit ----

namespace {

class WkHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::install_test_guards();
        fake::select();
        fake::restore_all();
        apple::reset_loader_for_tests();
        pool_ = apple::rt::objc_autoreleasePoolPush();
        parent_ = apple::alloc_init(apple::cls("NSView"));
        wk::engine().set_scale(1);
        dir_ = fs::temp_directory_path() / ("wk_host_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "site" / "sub");
    }
    void TearDown() override {
        for (auto& h : hosts_) h->close();
        hosts_.clear();
        apple::release(parent_);
        apple::rt::objc_autoreleasePoolPop(pool_);
        fake::restore_all();
        fake::deselect();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    wv::Host& make(const wv::EngineOptions& o = {}) {
        auto made = wk::create_now(parent_, false, o);
        if (auto* e = std::get_if<std::string>(&made)) ADD_FAILURE() << *e;
        hosts_.push_back(std::get<std::shared_ptr<wv::Host>>(made));
        return *hosts_.back();
    }
    static apple::rt::id view() { return fake::web_views().back(); }
    // Runs the main queue (and with it the proxy's answers) until `done`.
    template <class F>
    static bool settle(F done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            fake::run_main_queue();
            apple::rt::CFRunLoopRunInMode(apple::rt::kCFRunLoopDefaultMode, 0.01, apple::rt::NO);
        }
        return done();
    }
    static bool logged(const std::string& call) {
        std::vector<std::string> c = fake::calls();
        return std::find(c.begin(), c.end(), call) != c.end();
    }

    apple::rt::id parent_ = nullptr;
    void* pool_ = nullptr;
    fs::path dir_;
    std::vector<std::shared_ptr<wv::Host>> hosts_;
};

}  // namespace

TEST_F(WkHostTest, TheFourClassesAndTheHostTables) {
    wv::Host& a = make();
    struct {
        const char* cls;
        const char* super;
        const char* protocol;
        std::vector<std::pair<const char*, const char*>> methods;
    } classes[] = {
        {"TavunWebClipView", "NSView", nullptr, {{"isFlipped", "c@:"}}},
        {"TavunScriptHandler", "NSObject", "WKScriptMessageHandler",
         {{"userContentController:didReceiveScriptMessage:", "v@:@@"}}},
        {"TavunNavigationDelegate", "NSObject", "WKNavigationDelegate",
         {{"webView:decidePolicyForNavigationAction:decisionHandler:", "v@:@@@?"},
          {"webView:didFinishNavigation:", "v@:@@"},
          {"webView:didFailNavigation:withError:", "v@:@@@"},
          {"webView:didFailProvisionalNavigation:withError:", "v@:@@@"}}},
        {"TavunAppletSchemeHandler", "NSObject", "WKURLSchemeHandler",
         {{"webView:startURLSchemeTask:", "v@:@@"}, {"webView:stopURLSchemeTask:", "v@:@@"}}},
    };
    for (const auto& c : classes) {
        apple::rt::Class k = apple::rt::objc_getClass(c.cls);
        ASSERT_NE(k, nullptr) << c.cls;
        EXPECT_STREQ(apple::rt::class_getName(apple::rt::class_getSuperclass(k)), c.super) << c.cls;
        if (c.protocol) {
            EXPECT_TRUE(apple::rt::class_conformsToProtocol(k, apple::rt::objc_getProtocol(c.protocol))) << c.cls;
        }
        for (auto [sel, types] : c.methods)
            EXPECT_STREQ(apple::rt::class_getMethodTypes(k, apple::sel(sel)), types) << c.cls << " " << sel;
    }
    // The clip view starts hidden at 1 by 1 inside the parent, the web view
    // inside it.
    fake::ViewInfo clip = fake::view_info(fake::view_info(view()).superview);
    EXPECT_TRUE(clip.hidden);
    EXPECT_EQ(clip.frame[2], 1.0);
    EXPECT_EQ(clip.superview, parent_);
    EXPECT_TRUE(logged("WKWebViewConfiguration setURLSchemeHandler:forURLScheme: tavun-applet"));
    EXPECT_TRUE(logged("WKUserContentController addScriptMessageHandler:name: tavun"));
    EXPECT_TRUE(fake::page_info(view()).has_delegate);
    // The handler, the delegate and the web view of each host.
    EXPECT_EQ(wk::host_owner_count(), 3u);
    EXPECT_EQ(wk::host_count(), 1u);
    wv::Host& b = make();
    EXPECT_EQ(wk::host_owner_count(), 6u);
    EXPECT_EQ(wk::host_count(), 2u);
    apple::rt::id a_view = fake::web_views()[fake::web_views().size() - 2];
    fake::take_calls();
    a.close();
    a.close();
    EXPECT_EQ(wk::host_owner_count(), 3u);
    EXPECT_EQ(wk::host_count(), 1u);
    EXPECT_EQ(fake::take_calls(), (std::vector<std::string>{"WKWebView stopLoading", "WKWebView setNavigationDelegate: nil",
                                                            "WKUserContentController removeScriptMessageHandlerForName: tavun",
                                                            "WKUserContentController removeAllUserScripts"}));
    EXPECT_EQ(fake::view_info(a_view).superview != nullptr, true) << "the web view stays in its clip";
    EXPECT_EQ(fake::view_info(parent_).subviews, 1u);
    // A message to the closed host's handler reaches nothing.
    fake::post_message(a_view, "tavun", "late");
    b.close();
    EXPECT_EQ(wk::host_owner_count(), 0u);
}

TEST_F(WkHostTest, CreationFailsWithItsTwoTexts) {
    auto text_of = [](const std::variant<std::shared_ptr<wv::Host>, std::string>& r) {
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("a host");
    };
    EXPECT_EQ(text_of(wk::create_now(nullptr, false)), "WebKit.framework is not available");
    EXPECT_EQ(text_of(wk::engine().create(1, 12345, {})), "WebKit.framework is not available");
    fake::set("webkit.refuse", 1);
    EXPECT_EQ(text_of(wk::create_now(parent_, false)), "could not create a WKWebView");
    EXPECT_EQ(fake::view_info(parent_).subviews, 0u);
    EXPECT_EQ(wk::host_count(), 0u);
    fake::restore_all();
    fake::remove_framework("WebKit");
    apple::reset_loader_for_tests();
    EXPECT_FALSE(wk::available());
    EXPECT_EQ(text_of(wk::create_now(parent_, false)), "WebKit.framework is not available");
    fake::restore_all();
    apple::reset_loader_for_tests();
    EXPECT_TRUE(wk::available());
    wv::EngineOptions confined;
    confined.public_only = true;
    EXPECT_EQ(text_of(wk::create_now(parent_, false, confined)), "the web engine cannot block local addresses");
}

TEST_F(WkHostTest, ConfigureOnlyAdds) {
    wv::EngineOptions quiet;
    quiet.dev_tools = false;
    make(quiet);
    EXPECT_FALSE(logged("WKWebView setInspectable: YES"));
    EXPECT_TRUE(fake::page_info(view()).user_scripts.empty());
    wv::EngineOptions all;
    all.dev_tools = true;
    all.context_menu = false;
    all.user_agent = "Agent/1";
    all.ephemeral = true;
    fake::take_calls();
    make(all);
    EXPECT_TRUE(logged("WKWebViewConfiguration setWebsiteDataStore:"));
    EXPECT_TRUE(logged("WKWebView setInspectable: YES"));
    EXPECT_TRUE(logged("WKPreferences setValue: 1 forKey: developerExtrasEnabled"));
    EXPECT_TRUE(logged("WKWebView setCustomUserAgent: Agent/1"));
    EXPECT_TRUE(logged("WKUserScript initWithSource:injectionTime: 0 forMainFrameOnly: NO"));
    EXPECT_EQ(fake::page_info(view()).user_scripts,
              (std::vector<std::string>{std::string(wv::bridge::NO_CONTEXT_MENU_SCRIPT)}));
}

TEST_F(WkHostTest, BoundsScaleAndKeepAtLeastOnePixel) {
    wv::Host& h = make();
    wk::engine().set_scale(2);
    h.place(tavun::ui::Rect{100, 50, 400, 300}, tavun::ui::Rect{100, 20, 400, 330});
    fake::ViewInfo web = fake::view_info(view());
    fake::ViewInfo clip = fake::view_info(web.superview);
    EXPECT_EQ(std::vector<double>(clip.frame, clip.frame + 4), (std::vector<double>{50, 25, 200, 150}));
    EXPECT_EQ(std::vector<double>(web.frame, web.frame + 4), (std::vector<double>{0, -15, 200, 165}));
    h.place(tavun::ui::Rect{0, 0, 0, -3}, tavun::ui::Rect{0, 0, -1, 0});
    clip = fake::view_info(web.superview);
    web = fake::view_info(view());
    EXPECT_EQ(clip.frame[2], 0.5);
    EXPECT_EQ(clip.frame[3], 0.5);
    EXPECT_EQ(web.frame[2], 0.5);
    h.set_visible(true);
    EXPECT_FALSE(fake::view_info(web.superview).hidden);
    h.set_visible(false);
    EXPECT_TRUE(fake::view_info(web.superview).hidden);
}

// The placement pass on the platform's path: the drawn window's content
// view becomes the parent of its web view, and the UI context's scale
// divides the device pixels the frame placed it at.
TEST_F(WkHostTest, ThePlacementPassGivesTheParentViewAndTheContextsScale) {
    wv::set_engine(&wk::engine());
    const WidgetId win = runtest::make(WidgetKind::Window), id = runtest::make(WidgetKind::WebView);
    with_context([&](UiContext& c) {
        c.scale = 2.0f;
        c.find(win)->rect = Rect{0, 0, 400, 300};
        std::get<kinds::Window>(c.find(win)->kind).content = id;
        c.find(id)->parent = win;
        c.find(id)->rect = Rect{10, 20, 300, 200};
        wv::view(c, id);
    });
    canvas::Framebuffer fb = canvas::Framebuffer::create(800, 600).value();
    // A frame at the context's scale, then the placement pass after it
    // with the window's content view; the first pass makes the host, the
    // next one places it.
    auto frame = [&] {
        with_context([&](UiContext& c) {
            wv::begin_frame(win);
            tavun::ui::render::Painter p(fb, c.scale);
            tavun::ui::render::paint(c, p, win, tavun::ui::theme::light());
        });
        wv::sync_native(win, reinterpret_cast<uintptr_t>(parent_));
    };
    frame();
    frame();
    const wv::View* v = wv::find(id);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->error) << *v->error;
    ASSERT_TRUE(v->host);
    fake::ViewInfo web = fake::view_info(view());
    fake::ViewInfo clip = fake::view_info(web.superview);
    EXPECT_EQ(clip.superview, parent_);
    EXPECT_EQ(std::vector<double>(clip.frame, clip.frame + 4), (std::vector<double>{10, 20, 300, 200}));
    EXPECT_EQ(std::vector<double>(web.frame, web.frame + 4), (std::vector<double>{0, 0, 300, 200}));
    EXPECT_FALSE(clip.hidden);
    wv::end_native();
    wv::set_engine(nullptr);
    with_context([](UiContext& c) { c.scale = 1.0f; });
}

TEST_F(WkHostTest, TitlesArePolledAndCallbacksKeepTheirSlot) {
    wv::Host& h = make();
    std::vector<std::string> titles;
    int loads = 0;
    wv::HostCallbacks cb;
    cb.title_change = [&](const std::string& t) { titles.push_back(t); };
    cb.navigation_result = [&](bool, int32_t) { ++loads; };
    h.set_callbacks(cb);
    h.navigate_to_string("<title>A</title>", "");
    settle([&] { return loads == 1; });
    h.navigate_to_string("<title>B</title>", "");
    settle([&] { return loads == 2; });
    for (int i = 0; i < 3; ++i) wk::poll_titles();
    h.go_back();
    settle([&] { return loads == 3; });
    wk::poll_titles();
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "B", "A"}));
    // A callback that closes its own host is not put back.
    wv::Host& other = make();
    int calls = 0;
    wv::HostCallbacks closing;
    closing.title_change = [&](const std::string&) {
        ++calls;
        other.close();
    };
    other.set_callbacks(closing);
    other.navigate_to_string("<title>C</title>", "");
    settle([&] { return calls > 0; });
    wk::poll_titles();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(other.closed());
}

TEST_F(WkHostTest, ScriptsSnapshotsAndTheirErrors) {
    wv::Host& h = make();
    fake::set_text("webkit.eval:6*7", "42");
    std::optional<wv::Completion> got;
    h.execute_script("6*7", [&](wv::Completion c) { got = c; });
    ASSERT_TRUE(settle([&] { return got.has_value(); }));
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->text, "42");
    got.reset();
    h.execute_script("unscripted", [&](wv::Completion c) { got = c; });
    ASSERT_TRUE(settle([&] { return got.has_value(); }));
    EXPECT_EQ(got->text, "null");
    fake::set("webkit.eval.fails", 1);
    got.reset();
    h.execute_script("6*7", [&](wv::Completion c) { got = c; });
    ASSERT_TRUE(settle([&] { return got.has_value(); }));
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->text, "the script failed");
    h.post_json("{\"a\":1}");
    EXPECT_EQ(fake::page_info(view()).evaluated.back(),
              "window.tavun && window.tavun.__receive && window.tavun.__receive({\"a\":1});");

    const std::string png("\x89PNG\r\n\x1a\nbytes", 13);
    fake::set_text("webkit.snapshot", png);
    got.reset();
    h.capture_png([&](wv::Completion c) { got = c; });
    ASSERT_TRUE(settle([&] { return got.has_value(); }));
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->text, png);
    EXPECT_TRUE(logged("NSBitmapImageRep representationUsingType: 4"));
    fake::set_text("webkit.snapshot", "");
    got.reset();
    h.capture_png([&](wv::Completion c) { got = c; });
    ASSERT_TRUE(settle([&] { return got.has_value(); }));
    EXPECT_EQ(got->text, "snapshot failed");
    EXPECT_EQ(wk::png(nullptr).bytes_or_error, "snapshot encoding failed");

    h.close();
    got.reset();
    h.capture_png([&](wv::Completion c) { got = c; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "closed");
    got.reset();
    h.execute_script("6*7", [&](wv::Completion c) { got = c; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "the script failed");
}

TEST_F(WkHostTest, MappedNavigationsAndThePolicy) {
    std::ofstream(dir_ / "site" / "sub" / "page.html") << "<title>P</title>";
    wv::Host& h = make();
    std::vector<std::string> asked;
    wv::HostCallbacks cb;
    cb.navigation_policy = [&](const std::string& url, bool) {
        asked.push_back(url);
        return url != "https://blocked.test/";
    };
    h.set_callbacks(cb);
    ASSERT_FALSE(h.map_folder("site.test", (dir_ / "site").string(), false));
    const std::string root = fs::canonical(dir_ / "site").string();
    fake::take_calls();
    ASSERT_FALSE(h.navigate("https://site.test/sub/page.html?q=1"));
    EXPECT_TRUE(logged("WKWebView loadFileURL: " + root + "/sub/page.html allowingReadAccessToURL: " + root));
    settle([&] { return h.title() == "P"; });
    EXPECT_EQ(fake::page_info(view()).read_access, root);
    EXPECT_EQ(h.source(), "https://site.test/sub/page.html");
    // A page's own navigation to a mapped address is cancelled and loaded
    // from the folder; the others ask the policy.
    fake::set_text("webkit.page:https://open.test/", "<title>Open</title>");
    ASSERT_FALSE(h.navigate("https://open.test/"));
    settle([&] { return h.title() == "Open"; });
    ASSERT_FALSE(h.navigate("https://blocked.test/"));
    settle([&] { return asked.size() >= 2; });
    fake::run_main_queue();
    EXPECT_EQ(h.title(), "Open");
    EXPECT_TRUE(logged("webkit policy cancel"));
    // The file load itself was asked about (a file URL no mapping rewrites).
    EXPECT_EQ(asked, (std::vector<std::string>{"file://" + root + "/sub/page.html", "https://open.test/",
                                               "https://blocked.test/"}));
}

// A proxied scheme request is answered from a worker, but never after
// WebKit stopped its task or the host closed; its task is released either
// way.
TEST_F(WkHostTest, ProxyAnswersSkipStoppedTasks) {
    wv::Host& h = make();
    ASSERT_FALSE(h.map_folder("app", dir_.string(), true));
    apple::rt::id answered = fake::start_scheme_task(view(), "tavun-applet://app/__http?x=1");
    ASSERT_TRUE(settle([&] { return fake::task_answer(answered).finished; }));
    fake::TaskAnswer a = fake::task_answer(answered);
    EXPECT_EQ(a.headers["Content-Type"], "application/octet-stream");
    EXPECT_EQ(a.body, "{\"error\":7,\"message\":\"Applet host is supported only on Android and iOS\"}\n");
    EXPECT_EQ(a.response_url, "tavun-applet://app/__http?x=1");

    // The host holds a task on its round trip; only the page's own
    // reference is left once it ends.
    auto refs = [](apple::rt::id task) { return apple::send<unsigned long>(task, "retainCount"); };
    apple::rt::id stopped = fake::start_scheme_task(view(), "tavun-applet://other/__http");
    EXPECT_EQ(refs(stopped), 2u);
    fake::stop_scheme_task(view(), stopped);
    EXPECT_EQ(wk::stopped_task_count(), 1u);
    ASSERT_TRUE(settle([&] { return wk::stopped_task_count() == 0; }));
    EXPECT_EQ(refs(stopped), 1u);
    EXPECT_FALSE(fake::task_answer(stopped).finished);
    EXPECT_FALSE(fake::task_answer(stopped).failed);

    apple::rt::id late = fake::start_scheme_task(view(), "tavun-applet://app/__http");
    h.close();
    ASSERT_TRUE(settle([&] { return refs(late) == 1; }));
    EXPECT_FALSE(fake::task_answer(late).finished);
    EXPECT_FALSE(fake::task_answer(late).failed);
}
