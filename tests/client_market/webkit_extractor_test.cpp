// The page extractor scripts on the real engine, WebKitGTK, under an Xvfb
// display of the test's own, on fixture pages served by a loopback HTTP
// server: hidden text stays out, links are listed with their secret values
// redacted, the 16,000-character window, the login sign, the design
// layout, the mask pair; and two private stores share no cookie. Without
// Xvfb or the engine the suite skips, and fails under CI=1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <thread>

#include "support/loopback_http.h"
#include "support/xvfb.h"
#include "ui/webview/bridge.h"
#include "ui/webview/webkitgtk.h"
#include "ui/webview/webview.h"
#undef TAVUN_TRY

#include "market.h"
#include "market_test.h"
#include "support/ci.h"

namespace market_test {
namespace {

namespace wv = tavun::ui::webview;
namespace fs = std::filesystem;
namespace m = halvex::market;

#if defined(__SANITIZE_ADDRESS__)
// WebKit's JavaScript heap lies in reserved ranges the leak checker cannot
// walk; leaks are not checked in this suite (the sanitizer's other checks stand).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

using tavun_test::in_ci;

using Map = std::map<std::string, std::string>;

// The fixture pages by path, served on the loopback; "/set" sets a cookie.
class Pages {
public:
    explicit Pages(std::map<std::string, std::string> pages)
        : pages_(std::move(pages)), server_([this](const std::string& req) { return answer(req); }) {}
    std::string url(const std::string& path) const { return server_.base() + path; }
    int port() const { return server_.port(); }
    size_t count(const std::string& path) {
        std::lock_guard<std::mutex> g(log_mu_);
        return static_cast<size_t>(std::count(log_.begin(), log_.end(), path));
    }

private:
    std::string answer(const std::string& req) {
        std::string path = tavun_test::LoopbackHttp::target_of(req);
        if (size_t q = path.find('?'); q != std::string::npos) path = path.substr(0, q);
        {
            std::lock_guard<std::mutex> g(log_mu_);
            log_.push_back(path);
        }
        auto it = pages_.find(path);
        const std::string body = it == pages_.end() ? "<html><body>missing</body></html>" : it->second;
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n";
        if (path == "/set") out += "Set-Cookie: seen=1; Path=/\r\n";
        return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::mutex log_mu_;
    std::vector<std::string> log_;
    std::map<std::string, std::string> pages_;
    tavun_test::LoopbackHttp server_;  // last: stopped before what it reads
};

template <class F>
bool pump_until(wv::Engine& e, F done, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        e.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Page {
    std::shared_ptr<wv::Host> host;
    int loads = 0, failures = 0;
    // Every navigation the view asked about: "main <url>" or "frame <url>";
    // main-frame addresses in `refuse` are refused.
    std::vector<std::string> asked;
    std::vector<std::string> refuse;
    Page(wv::Engine& e, bool ephemeral, bool public_only = false, const std::string& proxy = "") {
        wv::EngineOptions o;
        o.ephemeral = ephemeral;
        o.public_only = public_only;
        o.proxy = proxy;
        auto made = e.create(1, 0, o);
        host = std::get<std::shared_ptr<wv::Host>>(made);
        wv::HostCallbacks cb;
        cb.navigation_result = [this](bool ok, int32_t) { (ok ? loads : failures)++; };
        cb.navigation_policy = [this](const std::string& url, bool main) {
            asked.push_back((main ? "main " : "frame ") + url);
            return !main || std::find(refuse.begin(), refuse.end(), url) == refuse.end();
        };
        host->set_callbacks(cb);
        host->place(tavun::ui::Rect{0, 0, 640, 480}, tavun::ui::Rect{0, 0, 640, 480});
        host->set_visible(true);
    }
    ~Page() { host->close(); }
    bool load(wv::Engine& e, const std::string& url) {
        const int before = loads + failures;
        host->navigate(url);
        return pump_until(e, [&] { return loads + failures > before; }) && failures == 0;
    }
    std::string eval(wv::Engine& e, const std::string& script) {
        std::optional<wv::Completion> got;
        host->execute_script(wv::bridge::eval_wrapper(script), [&](wv::Completion c) { got = std::move(c); });
        if (!pump_until(e, [&] { return got.has_value(); })) return "<no answer>";
        return got->ok ? got->text : "<failed: " + got->text + ">";
    }
};

class Extractor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("webref_wk_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("TAVUN_WEBVIEW_DATA_DIR", (dir_ / "data").c_str(), 1);
        if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
            missing_ = "Xvfb is not installed";
            return;
        }
        xvfb_ = new tavun_test::Xvfb;
        if (!xvfb_->start("800x600x24")) {
            missing_ = "Xvfb did not start";
            return;
        }
        display_ = new tavun_test::UseDisplay(xvfb_->display());
        std::string why;
        engine_ = wv::webkitgtk::open(why);
        if (!engine_) missing_ = "WebKitGTK: " + why;
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
        delete xvfb_;
        xvfb_ = nullptr;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        if (!engine_) {
            if (in_ci()) FAIL() << missing_;
            GTEST_SKIP() << missing_;
        }
    }
    // The reader's record of a page, read at `offset`.
    std::string read(Market& app, Page& p, int64_t offset, bool design) {
        (void)app;
        return p.eval(*engine_, text(m::extractor_script(tavun_pval_int(offset), tavun_pval_bool(design))));
    }
    static inline fs::path dir_;
    static inline tavun_test::Xvfb* xvfb_ = nullptr;
    static inline tavun_test::UseDisplay* display_ = nullptr;
    static inline std::string missing_;
    static inline wv::Engine* engine_ = nullptr;
};

constexpr char CONTENT[] = R"(<!doctype html><html><head><title>Fixture</title></head><body>
<nav>outside the main</nav>
<main>
<h1>Heading</h1>
<p>Visible   text</p>
<p style="display:none">Styled away</p>
<div hidden>Hidden attribute</div>
<div aria-hidden="true">Aria hidden</div>
<p style="visibility:hidden">Invisible</p>
<pre>line one</pre>
<table><tr><th>Name</th><td> Value </td></tr></table>
<script>var notText = 1;</script>
<input value="typed secret"><textarea>more typed</textarea><button>Press</button>
<input type="password" style="display:none">
<a href="/x?X-Api_Key=k1&sessionid=s2&code=c3&q=ok">Keyed link</a>
<a href="mailto:a@b.example">Mail</a>
<a href="javascript:void 0">Script</a>
<a href="http://user:pw@h.example/">Credentials</a>
<a href="/hidden" style="display:none">  Hidden link </a>
<section><h2>Part</h2></section>
</main></body></html>)";

TEST_F(Extractor, VisibleContentLinksAndTheLoginSign) {
    Market app;
    Pages pages(Map{{"/content", CONTENT},
                 {"/login", "<html><body><main><p>Sign in</p><input type=password></main></body></html>"},
                 {"/nobody", "<html><head><title>x</title></head></html>"}});
    Page p(*engine_, true);
    ASSERT_TRUE(p.load(*engine_, pages.url("/content")));
    Pval r = J(read(app, p, 0, false));
    ASSERT_TRUE(tavun_is_truthy(r)) << read(app, p, 0, false);
    EXPECT_EQ(json(tavun_array_get(r, S("ready"))), "true");
    EXPECT_EQ(json(tavun_array_get(r, S("login"))), "false");
    EXPECT_EQ(json(tavun_array_get(r, S("title"))), "\"Fixture\"");
    EXPECT_EQ(text(tavun_array_get(r, S("final_url"))), pages.url("/content"));
    const std::string body = text(tavun_array_get(r, S("text")));
    // Hidden, scripted and form content stays out; links read as text.
    EXPECT_EQ(body,
              "Heading\n\nVisible text\n\n```\nline one\n```\n\n| Name | Value |\n\nKeyed link\nMail\nScript\nCredentials\n\nPart");
    EXPECT_EQ(json(tavun_array_get(r, S("layout"))), "[]");
    EXPECT_EQ(json(tavun_array_get(r, S("links"))),
              "[{\"text\":\"Keyed link\",\"url\":\"" + pages.url("/x?X-Api_Key=%5Bredacted%5D&sessionid=%5Bredacted%5D&code=c3&q=ok") +
                  "\"},{\"text\":\"  Hidden link \",\"url\":\"" + pages.url("/hidden") + "\"}]");
    // A link's text is its rendered text as the engine gives it, cut to 100
    // characters and not trimmed (a link not rendered gives its text as
    // written); the reader's body is the 2496 bytes it is.
    EXPECT_EQ(text(halvex::market::extractor_body()).size(), 2496u);
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(r, S("viewport")), S("width"))), "640");

    // Design references measure the main blocks.
    r = J(read(app, p, 0, true));
    Pval layout = tavun_array_get(r, S("layout"));
    ASSERT_GE(tavun_array_iter_len(layout), 2u);
    EXPECT_EQ(json(tavun_array_get(tavun_array_iter_val(layout, 0), S("tag"))), "\"H1\"");
    EXPECT_EQ(json(tavun_array_get(tavun_array_iter_val(layout, 0), S("text"))), "\"Heading\"");

    ASSERT_TRUE(p.load(*engine_, pages.url("/login")));
    EXPECT_EQ(json(tavun_array_get(J(read(app, p, 0, false)), S("login"))), "true");
    ASSERT_TRUE(p.load(*engine_, pages.url("/nobody")));
    // A document without a body still has one in the browser (the parser
    // makes it): the page reads, with no text.
    EXPECT_EQ(json(tavun_array_get(J(read(app, p, 0, false)), S("ready"))), "false");
}

TEST_F(Extractor, TheTextWindowIsSixteenThousandCharactersFromTheOffset) {
    Market app;
    Pages pages(Map{{"/16000", "<html><body><main><p>" + std::string(16000, 'a') + "</p></main></body></html>"},
                 {"/16001", "<html><body><main><p>" + std::string(16001, 'b') + "</p></main></body></html>"}});
    Page p(*engine_, true);
    struct Case {
        const char* path;
        int64_t offset;
        size_t length;
        const char* truncated;
        const char* next;
    };
    const Case cases[] = {{"/16000", 0, 16000, "false", "16000"},
                          {"/16001", 0, 16000, "true", "16000"},
                          {"/16001", 16000, 1, "false", "16001"},
                          {"/16001", 20000, 0, "false", "16001"},
                          {"/16001", -5, 16000, "true", "16000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.offset));
        ASSERT_TRUE(p.load(*engine_, pages.url(c.path)));
        Pval r = J(read(app, p, c.offset, false));
        EXPECT_EQ(text(tavun_array_get(r, S("text"))).size(), c.length);
        EXPECT_EQ(json(tavun_array_get(r, S("truncated"))), c.truncated);
        EXPECT_EQ(json(tavun_array_get(r, S("next_offset"))), c.next);
    }
    EXPECT_NE(text(m::extractor_script(tavun_pval_int(2000000), tavun_pval_bool(false))).find("const offset=1000000;"),
              std::string::npos);
}

TEST_F(Extractor, TheMaskHidesTypedTextAndComesOffAgain) {
    Market app;
    Pages pages(Map{{"/form", "<html><body><main><p>Form</p><input id=i value=typed></main></body></html>"}});
    Page p(*engine_, true);
    ASSERT_TRUE(p.load(*engine_, pages.url("/form")));
    const std::string mask = text(m::extractor_mask_script());
    const std::string unmask = text(m::extractor_unmask_script());
    const std::string probe =
        "JSON.stringify([document.querySelectorAll('#__halvex_reference_privacy').length,"
        "getComputedStyle(document.getElementById('i')).color])";
    EXPECT_EQ(p.eval(*engine_, unmask), "true");
    EXPECT_EQ(p.eval(*engine_, mask), "true");
    EXPECT_EQ(p.eval(*engine_, mask), "true");
    EXPECT_EQ(p.eval(*engine_, probe), "\"[1,\\\"rgba(0, 0, 0, 0)\\\"]\"");
    EXPECT_EQ(p.eval(*engine_, unmask), "true");
    EXPECT_EQ(p.eval(*engine_, probe), "\"[0,\\\"rgb(0, 0, 0)\\\"]\"");
}

TEST_F(Extractor, PrivateStoresShareNoCookie) {
    Pages pages(Map{{"/set", "<html><body>set</body></html>"}, {"/read", "<html><body>read</body></html>"}});
    Page first(*engine_, true);
    ASSERT_TRUE(first.load(*engine_, pages.url("/set")));
    EXPECT_EQ(first.eval(*engine_, "document.cookie"), "\"seen=1\"");
    Page second(*engine_, true);
    ASSERT_TRUE(second.load(*engine_, pages.url("/read")));
    EXPECT_EQ(second.eval(*engine_, "document.cookie"), "\"\"");
    // Within one store the cookie stays, as a sign-in on the page needs.
    ASSERT_TRUE(first.load(*engine_, pages.url("/read")));
    EXPECT_EQ(first.eval(*engine_, "document.cookie"), "\"seen=1\"");
}

TEST_F(Extractor, APublicOnlyViewLoadsNothingFromLocalAddresses) {
    // The page itself is on the loopback (as an approved page may be); what
    // it pulls in from there is refused only in the public-only view.
    Pages pages(Map{{"/embeds", "<html><body><main><p>Embeds</p><img src=\"/img.png\"><iframe src=\"/frame\"></iframe>"
                                "<script>fetch('/data').catch(()=>{});</script></main></body></html>"},
                    {"/frame", "<html><body>frame</body></html>"}});
    {
        Page open(*engine_, true, false);
        ASSERT_TRUE(open.load(*engine_, pages.url("/embeds")));
        ASSERT_TRUE(pump_until(*engine_, [&] { return pages.count("/img.png") && pages.count("/frame") && pages.count("/data"); }));
    }
    Page guarded(*engine_, true, true);
    ASSERT_TRUE(guarded.load(*engine_, pages.url("/embeds")));
    for (int i = 0; i < 200; i++) {
        engine_->pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pages.count("/embeds"), 2u);
    EXPECT_EQ(pages.count("/img.png"), 1u);
    EXPECT_EQ(pages.count("/frame"), 1u);
    EXPECT_EQ(pages.count("/data"), 1u);
}

// The proxied view: names resolve through the resolver hook, and the one
// public test address is dialled at the loopback server (whatever port).
std::vector<std::string> proxied_names(const std::string& host) {
    if (host == "public.example") return {"93.184.216.34"};
    if (host == "inside.example") return {"127.0.0.1"};
    return {};
}
int g_pages_port = 0;
bool dial_pages(const std::string& ip, uint16_t, sockaddr_storage& out) {
    if (ip != "93.184.216.34") return true;
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(g_pages_port));
    return true;
}

TEST_F(Extractor, AProxiedViewReachesNoLocalNameAndAsksAboutItsMainFrameOnly) {
    Pages pages(Map{{"/main", "<html><body><main><p>Main</p>"
                              "<iframe src=\"http://inside.example/secret-frame\"></iframe>"
                              "<img src=\"http://inside.example/secret.png\">"
                              "<iframe src=\"http://public.example/framed\"></iframe></main></body></html>"},
                    {"/framed", "<html><body>framed</body></html>"},
                    {"/refused", "<html><body>refused</body></html>"},
                    {"/after", "<html><body>after</body></html>"}});
    g_pages_port = pages.port();
    m::set_resolver(proxied_names);
    m::set_proxy_dial(dial_pages);
    {
        std::unique_ptr<m::ReadingProxy> proxy = m::ReadingProxy::start();
        ASSERT_TRUE(proxy);
        // Port 80 by name: the dial hook reaches the loopback server's port.
        const std::string base = "http://public.example";
        Page p(*engine_, true, true, proxy->address());
        ASSERT_TRUE(p.load(*engine_, base + "/main"));
        ASSERT_TRUE(pump_until(*engine_, [&] { return pages.count("/framed") == 1 && proxy->refused() >= 2; }));
        EXPECT_EQ(pages.count("/secret-frame"), 0u);
        EXPECT_EQ(pages.count("/secret.png"), 0u);
        // Only the page was asked about as the main frame's.
        std::vector<std::string> mains;
        for (const std::string& a : p.asked)
            if (a.starts_with("main ")) mains.push_back(a);
        EXPECT_EQ(mains, std::vector<std::string>{"main " + base + "/main"});
        EXPECT_NE(std::find(p.asked.begin(), p.asked.end(), "frame " + base + "/framed"), p.asked.end());
        // A refused main-frame page is neither shown nor reported failed.
        p.refuse.push_back(base + "/refused");
        ASSERT_TRUE(p.load(*engine_, base + "/after"));
        const int failures = p.failures, loads = p.loads;
        p.host->navigate(base + "/refused");
        ASSERT_TRUE(pump_until(*engine_, [&] {
            return std::find(p.asked.begin(), p.asked.end(), "main " + base + "/refused") != p.asked.end();
        }));
        // The engine's own ending of the refused load comes later on.
        for (int i = 0; i < 100; i++) {
            engine_->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(p.failures, failures);
        EXPECT_EQ(p.loads, loads);
        EXPECT_EQ(p.host->source(), base + "/after");
    }
    m::set_proxy_dial(nullptr);
    m::set_resolver(nullptr);
}

}  // namespace
}  // namespace market_test
