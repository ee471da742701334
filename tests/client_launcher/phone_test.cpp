// The phone side of the launcher on the fake web engine: an applet opens
// in its page through Tavun\Applet\Applet with its storage scope, trust list
// and the one service origin it may reach; the status line after 300 ms;
// the back handler (buttons and the system back action of a stand-in
// MobileBack); applet failures; the live switch on confirm, refusal and the
// 10 s timeout. The applet server is a stand-in for the phone host's: the
// test registers __tavun_applet_serve and __tavun_applet_storage under
// their names, and the page side is driven through the fake host (its
// injected ready, error and storage-ready messages, its evaluated posts).
#include <unistd.h>

// The fake web engine's header brings the runtime's own TAVUN_TRY; the
// compiled-code one is the one this file uses.
#include "ui/webview/fake_host.h"
#undef TAVUN_TRY

#include "applet_host.h"
#include "export.h"
#include "launcher_test.h"

namespace launcher_test {
std::vector<uint64_t> open_windows();
Pval close_handler(uint64_t id);
void present_web_views();
void end_web_views();
}  // namespace launcher_test

using namespace launcher_test;

namespace {

namespace wv = tavun::ui::webview;

// ---- the stand-in applet server ----

std::mutex g_serve_mutex;
std::vector<std::string> g_serve_calls;     // the four arguments as JSON
std::vector<std::string> g_storage_calls;   // host, scope, held
std::string g_serve_error;                  // when set, every preparation fails with it
bool g_storage_refuses = false;             // the storage is in use elsewhere
Pval serve(Pval descriptor, Pval trust, Pval params, Pval http) {
    std::lock_guard<std::mutex> g(g_serve_mutex);
    g_serve_calls.push_back(json(descriptor) + " " + json(trust) + " " + json(params) + " " + json(http));
    if (!g_serve_error.empty()) return J("{\"error\":" + json(S(g_serve_error)) + "}");
    return J(R"({"dir":"/tmp","host":"app1.applet","url":"tavun-applet://app1.applet/index.html?v=1","name":"应用一","id":"app1"})");
}
Pval storage(Pval host, Pval scope, Pval held) {
    std::lock_guard<std::mutex> g(g_serve_mutex);
    g_storage_calls.push_back(json(host) + " " + json(scope) + " " + json(held));
    if (g_storage_refuses) return tavun_pval_null();
    if (TAVUN_TYPE_CODE(scope) == TAVUN_T_STRING && !text(scope).empty())
        return S("lock-" + std::to_string(g_storage_calls.size()));
    return tavun_pval_bool(true);
}

// ---- the stand-in phone back handling ----

Pval g_back_panel{0, TAVUN_T_NULL};
std::vector<std::string> g_panel_calls;
Pval panel(Pval name, Pval handler) {
    g_panel_calls.push_back(text(tavun_strval(name)) + (TAVUN_TYPE_CODE(handler) == TAVUN_T_NULL ? " null" : " set"));
    g_back_panel = handler;
    return tavun_pval_null();
}
// The system back action.
void system_back() {
    ASSERT_NE(TAVUN_TYPE_CODE(g_back_panel), TAVUN_T_NULL);
    tavun_call_callable(g_back_panel, nullptr, 0);
}

void register_stand_ins() {
    static bool done = false;
    if (done) return;
    done = true;
    tavun::compiled::register_function("__tavun_applet_serve", serve, 4);
    tavun::compiled::register_function("__tavun_applet_storage", storage, 3);
    static const char NAME[] = "Halvex\\Client\\Controller\\MobileBack";
    tavun_register_class(190, NAME, sizeof NAME - 1, 0, nullptr, 0, nullptr, 0, 0);
    tavun_register_method_gc(190, "panel", 5, reinterpret_cast<const void*>(panel), 2, 1, TAVUN_FUNCTION_GC_ABI);
    tavun_gc_roots_static(&g_back_panel);
}

// A message the applet's page posts (from its own origin, the mapped host).
void say(wv::FakeHost* host, const std::string& body) { host->inject(body, {true, "tavun-applet://app1.applet"}); }
void host_say(wv::FakeHost* host, const std::string& body) { host->inject(body, {true, "tavun-applet://h1.applet"}); }

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

class Phone : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("openssl");
        REQUIRE_TOOL("sha256sum");
        register_stand_ins();
        {
            std::lock_guard<std::mutex> g(g_serve_mutex);
            g_serve_calls.clear();
            g_storage_calls.clear();
            g_serve_error.clear();
            g_storage_refuses = false;
        }
        g_panel_calls.clear();
        g_back_panel = tavun_pval_null();
        // The applet directory lies under the working directory on Android.
        char cwd[4096];
        saved_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/tmp";
        ASSERT_EQ(chdir(work_.path().c_str()), 0);
        wv::set_engine(&engine_);
        tavun_object_set_named(client_.config(), "mobile", 6, tavun_pval_bool(true));
        window_ = halvex::ui::make_widget("Window", {S("Halvex"), tavun_pval_int(390), tavun_pval_int(844)});
        tavun_gc_roots_static(&window_);
        home_ = halvex::ui::ui_text(S("首页内容"));
        tavun_gc_roots_static(&home_);
        halvex::ui::widget_call(window_, "setContent", {home_});
        ui_app_run(window_);
        desk_.set(launcher::L_WINDOW, window_);
    }
    void TearDown() override {
        end_web_views();
        wv::set_engine(nullptr);
        if (!saved_cwd_.empty()) (void)chdir(saved_cwd_.c_str());
    }
    static Signer& signer() {
        static Signer s;
        return s;
    }
    Release release(const std::string& id = "rel1", const std::string& version = "1.0.0") {
        Release r;
        r.release = id;
        r.version = version;
        r.artifact = artifact_of("art-" + id, "applet package " + id);
        r.artifact.kind = "applet";
        r.artifact.os = "android";
        r.artifact.arch = "wasm32";
        r.artifact.extra = ",\"trusted_signers\":[\"signer-a\"]";
        r.api_base_url = "https://u1.apps.halvex.app:8443/apps/app1/api";
        r.release_extra = ",\"permissions\":[\"network\"]";
        return r;
    }
    // The ticket answers the backend gives, by release; the package is put
    // where the plan looks for it, so no download is needed.
    void offer(const Release& r) {
        answer_ = r.answer_json(signer());
        Pval plan = launcher::launcher_prepare(desk_.launcher(), J(r.answer_json(signer())), S(r.app), S(r.user),
                                               S("应用一"), tavun_pval_bool(false));
        write_file(text(tavun_array_get(plan, S("file"))), r.artifact.bytes);
    }
    void open() {
        launcher::launcher_open(desk_.launcher(), S("app1"), S("u1"), S("应用一"), desk_.notice(), home_);
    }
    // One frame: the window is shown (web views get their hosts and the
    // engine delivers), then the controller's period.
    void frame() {
        // Shown on a screen: a headless context's web views never get a host.
        ui_set_headless(tavun_pval_int(0));
        present_web_views();
        engine_.pump();
        desk_.period();
        ui_set_headless(tavun_pval_int(1));
    }
    bool until(const std::function<bool()>& done, int frames = 400) {
        for (int i = 0; i < frames; i++) {
            if (done()) return true;
            frame();
        }
        return done();
    }
    Pval page() { return desk_.table(launcher::L_MOBILE_PAGE); }
    std::string page_key(const char* key) { return json(tavun_array_get_quiet(page(), S(key))); }
    Pval applet() { return desk_.table(launcher::L_MOBILE_APPLET); }
    bool applet_shown() { return TAVUN_TYPE_CODE(applet()) == TAVUN_T_OBJECT; }
    std::string status_text() { return text(halvex::ui::widget_call(tavun_array_get(page(), S("status")), "getText", {})); }
    bool status_visible() {
        return tavun_is_truthy(halvex::ui::widget_call(tavun_array_get(page(), S("status")), "isVisible", {}));
    }
    wv::FakeHost* applet_host() {
        if (!applet_shown()) return nullptr;
        Pval view = tavun_call_method_dynamic(applet(), "view", 4, nullptr, 0);
        return engine_.host_of(view.payload);
    }
    std::vector<std::string> serve_calls() {
        std::lock_guard<std::mutex> g(g_serve_mutex);
        return g_serve_calls;
    }
    std::vector<std::string> storage_calls() {
        std::lock_guard<std::mutex> g(g_serve_mutex);
        return g_storage_calls;
    }
    // Opens app1 at `r` up to the applet's ready message.
    void open_ready(const Release& r) {
        offer(r);
        open();
        ASSERT_TRUE(until([&] { return applet_host() != nullptr && !applet_host()->history().empty(); }))
            << notices().size();
        say(applet_host(), "{\"__tavun_applet_ready\":true}");
        ASSERT_TRUE(until([&] { return page_key("ready") == "true"; }));
    }
    bool busy() { return desk_.has(launcher::L_BUSY, "app1"); }

    Scratch work_;
    std::string saved_cwd_;
    wv::FakeEngine engine_;
    Pval window_{}, home_{};
    BuildUnder build_{signer(), "android"};
    std::string answer_ = "{}";
    Client client_{[this](const BackendRequest& r) {
        if (r.path == "/api/v1/apps/app1/launch-ticket") return BackendReply::ok(answer_);
        return BackendReply::refusal(404, "\"not_found\"", "no");
    }};
    Desk desk_{client_};
};

TEST_F(Phone, AnAppletOpensInItsPageWithItsScopeTrustAndOrigin) {
    offer(release());
    open();
    // The page is there at once, in place of the window's content, with the
    // system back action registered.
    const std::string tree = client_.tree();
    EXPECT_TRUE(has(tree, "‹ 返回")) << tree;
    EXPECT_TRUE(has(tree, "×")) << tree;
    EXPECT_FALSE(has(tree, "首页内容")) << tree;
    EXPECT_EQ(g_panel_calls, std::vector<std::string>{"applet set"});
    EXPECT_EQ(page_key("app_id"), "\"app1\"");
    ASSERT_TRUE(until([&] { return applet_host() != nullptr && !applet_host()->history().empty(); }));

    // What the applet server was handed: the installation descriptor with
    // the storage scope (SHA-256 of the origin, then the user and the
    // application), the artifact's signers, the parameters, and "*" then
    // the service's origin.
    const std::string origin = text(halvex::app::prop(client_.config(), "origin"));
    const std::string scope = sh("printf %s " + quote(origin) + " | sha256sum").substr(0, 64) + "/u1/app1";
    const auto calls = serve_calls();
    ASSERT_EQ(calls.size(), 1u);
    const Release r = release();
    const std::string file = text(tavun_array_get(
        launcher::launcher_prepare(desk_.launcher(), J(r.answer_json(signer())), S("app1"), S("u1"), S("应用一"),
                                   tavun_pval_bool(false)),
        S("file")));
    EXPECT_TRUE(has(calls[0], "{\"release\":\"rel1\",\"sha256\":\"" + r.artifact.sha256 + "\",\"source\":" +
                                  json(S(file)) + ",\"scope\":\"" + scope + "\",\"mode\":\"open\"} [\"signer-a\"] "))
        << calls[0];
    EXPECT_TRUE(has(calls[0], "\"{\\\"app_id\\\":\\\"app1\\\",\\\"runtime_config\\\":{")) << calls[0];
    EXPECT_TRUE(has(calls[0], "\" [\"*\",\"https://u1.apps.halvex.app:8443\"]")) << calls[0];
    // The storage is taken for the scope and the page navigates with it.
    ASSERT_FALSE(storage_calls().empty());
    EXPECT_EQ(storage_calls()[0], "\"app1.applet\" \"" + scope + "\" null");
    EXPECT_EQ(applet_host()->history()[0], "tavun-applet://app1.applet/index.html?v=1&storage=lock-1");
    EXPECT_FALSE(busy());
    EXPECT_TRUE(desk_.has(launcher::L_RUNNING, "app1"));

    // Ready: the status line goes.
    say(applet_host(), "{\"__tavun_applet_ready\":true}");
    ASSERT_TRUE(until([&] { return page_key("ready") == "true"; }));
    EXPECT_FALSE(status_visible());

    // Back: the applet is closed (its view first taken to about:blank), its
    // storage released, the entries gone and the window's content back; a
    // second press does nothing.
    wv::FakeHost* host = applet_host();
    system_back();
    EXPECT_FALSE(applet_shown());
    frame();
    EXPECT_NE(std::find(host->log.begin(), host->log.end(), "navigate about:blank"), host->log.end());
    EXPECT_EQ(storage_calls().back(), "\"app1.applet\" \"\" \"lock-1\"");
    EXPECT_FALSE(desk_.has(launcher::L_RUNNING, "app1"));
    EXPECT_EQ(page_key("app_id"), "null");
    EXPECT_EQ(g_panel_calls, (std::vector<std::string>{"applet set", "applet null"}));
    EXPECT_TRUE(has(client_.tree(), "首页内容"));
    const Pval generation = desk_.table(launcher::L_PAGE_GENERATION);
    launcher::launcher_page_back(tavun_pval_int(1), S("app1"), home_, desk_.launcher());
    EXPECT_EQ(json(desk_.table(launcher::L_PAGE_GENERATION)), json(generation));
}

TEST_F(Phone, TheStatusLineAfter300Ms) {
    const auto show = [&] {
        const int64_t g = static_cast<int64_t>(desk_.table(launcher::L_PAGE_GENERATION).payload) + 1;
        desk_.set(launcher::L_PAGE_GENERATION, tavun_pval_int(g));
        launcher::launcher_show_mobile_page(desk_.launcher(), S("app1"), S("应用一"), home_, tavun_pval_int(g));
    };
    // Not ready: hidden until 300 ms have passed, then "正在打开" + name + "…".
    show();
    EXPECT_EQ(status_text(), "正在打开应用一…");
    client_.advance(250);
    EXPECT_FALSE(status_visible());
    client_.advance(100);
    EXPECT_TRUE(status_visible());
    // Ready within 300 ms: never shown.
    show();
    client_.advance(100);
    desk_.set(launcher::L_MOBILE_PAGE, tavun_array_set_cow(tavun_share(page()), S("ready"), tavun_pval_bool(true)));
    client_.advance(400);
    EXPECT_FALSE(status_visible());
    // A page left (and replaced) before its 300 ms: the old reveal does not
    // touch the new page.
    show();
    client_.advance(100);
    show();
    client_.advance(250);
    EXPECT_FALSE(status_visible()) << "the first page's reveal came for the second page";
    client_.advance(100);
    EXPECT_TRUE(status_visible());
}

TEST_F(Phone, FailuresAndTheDisabledHost) {
    // A refusal of the applet server reaches the opening as the host's
    // exception, "Applet::open(" + the package + "): " + its text.
    {
        std::lock_guard<std::mutex> g(g_serve_mutex);
        g_serve_error = "Applet host is supported only on Android and iOS";
    }
    EXPECT_EQ(outcome([] { return tavun::applet_host::applet_prepare_open(S("/x/app.qvo"), tavun_new_array()); }),
              "Tavun\\Applet\\AppletException: Applet::open(/x/app.qvo): Applet host is supported only on Android and iOS");
    {
        std::lock_guard<std::mutex> g(g_serve_mutex);
        g_serve_error.clear();
    }
    // An applet error: the view is hidden and the page says so; an error of
    // an applet that is no longer shown changes nothing.
    open_ready(release());
    notices().clear();
    say(applet_host(), "{\"__tavun_applet_error\":\"boom\"}");
    ASSERT_TRUE(until([&] { return page_key("failed") == "true"; }));
    EXPECT_EQ(page_key("ready"), "false");
    EXPECT_EQ(status_text(), "小程序运行失败，请关闭后重新打开。");
    EXPECT_TRUE(status_visible());
    EXPECT_EQ(notices(), std::vector<std::string>{"小程序运行失败，请关闭后重新打开。"});
    Pval other = tavun_new_stdclass();
    notices().clear();
    launcher::launcher_mobile_failed(desk_.launcher(), S("app1"), other, desk_.notice());
    EXPECT_TRUE(notices().empty());
}

TEST_F(Phone, TheLiveSwitch) {
    struct Case {
        const char* how;
        bool switches;
    };
    for (const Case& c : std::vector<Case>{{"confirm", true}, {"refuse", false}, {"no answer", false}, {"timeout", false}}) {
        SCOPED_TRACE(c.how);
        ::unlink(text(launcher::launcher_receipt_path(desk_.launcher(), S("app1"), S("u1"))).c_str());
        open_ready(release("rel1", "1.0.0"));
        Pval first = applet();
        wv::FakeHost* old_host = applet_host();
        // A newer release: announced over the page, staged beside the
        // running version, then the running version is asked to save.
        offer(release("rel2", "1.1.0"));
        const size_t serves = serve_calls().size();
        launcher::launcher_open(desk_.launcher(), S("app1"), S("u1"), S("应用一"), desk_.notice(), home_);
        ASSERT_TRUE(until([&] {
            for (const auto& e : old_host->evaluated)
                if (has(e, "__halvex_storage_switch")) return true;
            return false;
        }));
        ASSERT_GT(serve_calls().size(), serves);
        EXPECT_TRUE(has(serve_calls()[serves], "\"mode\":\"stage\"")) << serve_calls()[serves];
        EXPECT_TRUE(has(client_.tree(), "你可以继续使用当前版本，准备完成后会自动切换到新版。"));
        const std::string token = text(tavun_array_get(page(), S("switch_token")));
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        std::string posted;
        for (const auto& e : old_host->evaluated)
            if (has(e, "__halvex_storage_switch")) posted = e;
        EXPECT_TRUE(has(posted, "{\"__halvex_storage_switch\":\"" + token + "\"}")) << posted;
        notices().clear();
        const std::string how = c.how;
        if (how == "confirm") {
            // A reply with another token, or from another version, is ignored.
            say(old_host, "{\"__halvex_storage_ready\":\"" + std::string(32, '0') + "\",\"ok\":true}");
            say(old_host, "\"" + token + "\"");
            say(old_host, "{\"__halvex_storage_ready\":\"" + token + "\",\"ok\":true}");
            ASSERT_TRUE(until([&] { return applet_shown() && applet().payload != first.payload; }));
            frame();  // the view's host closes on the next frame
            EXPECT_NE(std::find(old_host->log.begin(), old_host->log.end(), "close"), old_host->log.end());
            EXPECT_TRUE(has(serve_calls().back(), "\"release\":\"rel2\"")) << serve_calls().back();
            EXPECT_TRUE(has(serve_calls().back(), "\"mode\":\"open\"")) << serve_calls().back();
            EXPECT_EQ(page_key("switch_token"), "null");
            EXPECT_EQ(json(tavun_array_get(tavun_array_get(tavun_array_get(desk_.table(launcher::L_RUNNING), S("app1")),
                                                           S("release")), S("release_id"))),
                      "\"rel2\"");
        } else {
            if (how == "refuse") say(old_host, "{\"__halvex_storage_ready\":\"" + token + "\",\"ok\":false}");
            if (how == "no answer") say(old_host, "{\"__halvex_storage_ready\":\"" + token + "\"}");
            if (how == "timeout") {
                for (int i = 0; i < 20; i++) frame();
                EXPECT_TRUE(notices().empty()) << "nothing before the 10 s";
                client_.advance(10000);
            }
            ASSERT_TRUE(until([&] { return !notices().empty(); }));
            const std::string reopen = "新版已准备好，当前版本未确认保存。请关闭后重新打开。";
            EXPECT_EQ(notices(), std::vector<std::string>{reopen});
            EXPECT_EQ(status_text(), reopen);
            EXPECT_TRUE(status_visible());
            EXPECT_EQ(applet().payload, first.payload) << "the running version stays";
            EXPECT_FALSE(busy());
            EXPECT_EQ(page_key("update_release"), "null");
            EXPECT_EQ(page_key("switch_token"), how == "timeout" ? "\"" + token + "\"" : "null");
            EXPECT_FALSE(has(client_.tree(), "你可以继续使用当前版本，准备完成后会自动切换到新版。"));
            // The new version's receipt was written when the switch began.
            const std::string receipt = read_file(text(launcher::launcher_receipt_path(desk_.launcher(), S("app1"), S("u1"))));
            EXPECT_TRUE(has(receipt, "art-rel2")) << receipt;
            if (how == "timeout") {
                // The token stays after the timeout: a late confirmation,
                // while the same version is shown, still switches.
                say(old_host, "{\"__halvex_storage_ready\":\"" + token + "\",\"ok\":1}");
                ASSERT_TRUE(until([&] { return applet_shown() && applet().payload != first.payload; }));
                EXPECT_TRUE(has(serve_calls().back(), "\"release\":\"rel2\"")) << serve_calls().back();
            }
        }
        system_back();
        ASSERT_TRUE(until([&] { return !applet_shown(); }, 5));
    }
}

// ---- Tavun\Applet\Applet on its own ----

std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
}
Pval record_event(Pval arg, Pval what) {
    events().push_back(text(tavun_strval(what)) + (TAVUN_TYPE_CODE(arg) == TAVUN_T_ABSENT ? "" : " " + json(arg)));
    return tavun_pval_null();
}
// A callable that records `what` and its argument.
Pval recorder(const std::string& what) {
    static bool registered = false;
    if (!registered) {
        tavun::compiled::register_function("launcher_test_event", record_event, 2);
        registered = true;
    }
    Pval bound = S(what);
    return tavun_closure_new("launcher_test_event", 19, &bound, 1);
}

TEST_F(Phone, TheAppletHostClass) {
    namespace ah = tavun::applet_host;
    const Pval record = J(R"({"dir":"/tmp","host":"h1.applet","url":"tavun-applet://h1.applet/i.html?v=1","name":"","id":"h1"})");
    const auto prop = [](Pval o, uint32_t slot) { return tavun_object_get_prop(o.payload, o.tag, slot); };

    // Installation: without "installation" the source is the descriptor and
    // the mode goes nowhere; absent params are "{}", an empty list "[]".
    ah::applet_prepare_open(S("/p/app.qvo"), tavun_new_array());
    ah::applet_prepare_update(S("/p/app.qvo"), J(R"({"params":[],"http":["https://a.example"],"trust":["s"]})"));
    ah::applet_prepare_update(S("/p/app.qvo"), J(R"({"installation":{"release":"r"}})"));
    auto calls = serve_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "\"/p/app.qvo\" [] \"{}\" []");
    EXPECT_EQ(calls[1], "\"/p/app.qvo\" [\"s\"] \"[]\" [\"https://a.example\"]");
    EXPECT_EQ(calls[2], "{\"release\":\"r\",\"source\":\"/p/app.qvo\",\"scope\":null,\"mode\":\"stage\"} [] \"{}\" []");

    // Window mode: 480 x 640 titled by the id when the name is empty; a
    // storage value joins the address unencoded.
    const size_t windows = open_windows().size();
    // Made as on a screen, so that its view gets a host.
    ui_set_headless(tavun_pval_int(0));
    Pval a = ah::applet_open_prepared(record, J(R"({"storage":"s/1 2"})"));
    ui_set_headless(tavun_pval_int(1));
    ASSERT_EQ(open_windows().size(), windows + 1);
    Pval win = prop(a, ah::A_WINDOW);
    ui_canvas_render(win);
    std::string xml = text(halvex::ui::widget_call(win, "exportXml", {}));
    EXPECT_TRUE(has(xml, "title=\"h1\"") && has(xml, "width=\"480\"") && has(xml, "height=\"640\"")) << xml;
    EXPECT_EQ(json(tavun_array_get(ah::applet_info(a), S("storage"))), "\"lock-1\"");
    frame();
    wv::FakeHost* h = engine_.host_of(ah::applet_view(a).payload);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->history()[0], "tavun-applet://h1.applet/i.html?v=1&storage=lock-1");

    // Callbacks: ready before and after the message, errors before and
    // after onError, messages with a null ready value, both keys, an int
    // error.
    ah::applet_on_ready(a, recorder("ready-old"));
    ah::applet_on_ready(a, recorder("ready"));
    ah::applet_on_message(a, recorder("message"));
    host_say(h, "{\"__tavun_applet_ready\":null,\"x\":1}");
    host_say(h, "{\"__tavun_applet_ready\":1,\"__tavun_applet_error\":\"e\"}");
    host_say(h, "{\"__tavun_applet_error\":42}");
    frame();
    ah::applet_on_ready(a, recorder("ready-late"));
    ah::applet_on_error(a, recorder("error"));
    host_say(h, "{\"__tavun_applet_error\":\"second\"}");
    frame();
    EXPECT_EQ(events(), (std::vector<std::string>{"message {\"__tavun_applet_ready\":null,\"x\":1}", "ready",
                                                  "ready-late", "error \"42\"", "error \"second\""}));
    EXPECT_EQ(json(prop(a, ah::A_LAST_ERROR)), "\"second\"");
    EXPECT_EQ(json(prop(a, ah::A_ON_READY)), "null");

    // The user closes the window: the storage is released once, onClose
    // runs once, and nothing after that is delivered.
    events().clear();
    ah::applet_on_close(a, recorder("closed"));
    const auto r = tavun::compiled::call_guarded(close_handler(prop(a, ah::A_WINDOW).payload), {});
    ASSERT_FALSE(r.threw);
    EXPECT_EQ(json(r.value), "true");
    ah::applet_close(a);
    ah::applet_received(a, J(R"({"__tavun_applet_ready":1})"));
    ah::applet_failed(a, S("late"));
    EXPECT_EQ(events(), std::vector<std::string>{"closed"});
    EXPECT_EQ(storage_calls().back(), "\"h1.applet\" \"\" \"lock-1\"");
    EXPECT_EQ(json(tavun_array_get_quiet(ah::applet_info(a), S("storage"))), "null");

    // Modes: only exactly "embed" makes no window; close then closes the
    // view alone, once.
    const size_t before = open_windows().size();
    Pval e = ah::applet_open_prepared(record, J(R"({"mode":"embed"})"));
    EXPECT_EQ(open_windows().size(), before);
    EXPECT_EQ(json(prop(e, ah::A_WINDOW)), "null");
    events().clear();
    ah::applet_on_close(e, recorder("closed"));
    ah::applet_close(e);
    ah::applet_close(e);
    EXPECT_EQ(events(), std::vector<std::string>{"closed"});
    Pval w = ah::applet_open_prepared(record, J(R"({"mode":"Embed","title":"","width":50,"height":90})"));
    EXPECT_EQ(open_windows().size(), before + 1);
    win = prop(w, ah::A_WINDOW);
    ui_canvas_render(win);
    xml = text(halvex::ui::widget_call(win, "exportXml", {}));
    EXPECT_TRUE(!has(xml, "title=") && has(xml, "width=\"100\"") && has(xml, "height=\"100\"")) << xml;
    ah::applet_close(w);
    EXPECT_EQ(open_windows().size(), before);

    // Refusals: the storage in use (the new view is closed first) and no
    // web-view backend.
    g_storage_refuses = true;
    EXPECT_EQ(outcome([&] { return ah::applet_open_prepared(record, J(R"({"storage":"s","mode":"embed"})")); }),
              "Tavun\\Applet\\AppletException: 无法打开小程序数据目录，可能已有实例正在使用");
    g_storage_refuses = false;
    engine_.up = false;
    EXPECT_EQ(outcome([&] { return ah::applet_open_prepared(record, J(R"({"mode":"embed"})")); }),
              "Tavun\\Applet\\AppletException: Applet::open: native WebView backend is unavailable");
    engine_.up = true;
}

// The installed package is taken by its size and the installation record's
// digest: its bytes are not hashed on a reopen (the applet host checks the
// package's signers when it prepares it).
TEST_F(Phone, TheInstalledPackageIsTakenByItsSizeAndTheRecordsDigest) {
    const Release r = release();
    const std::string dir = text(halvex::apps::applet_storage_root(client_.config(), S("u1"))) + "/app1";
    ASSERT_EQ(std::system(("mkdir -p " + quote(dir)).c_str()), 0);
    const auto plan_file = [&] {
        return text(tavun_array_get(launcher::launcher_prepare(desk_.launcher(), J(r.answer_json(signer())), S("app1"),
                                                               S("u1"), S("应用一"), tavun_pval_bool(false)),
                                    S("file")));
    };
    const std::string download = dir + "/download-" + r.artifact.sha256 + ".qvo";
    std::string other = r.artifact.bytes;
    other[0] ^= 1;  // the same size, other bytes
    write_file(dir + "/installed.json", "{\"sha256\":\"" + r.artifact.sha256 + "\"}");
    write_file(dir + "/app.qvo", other);
    EXPECT_EQ(plan_file(), dir + "/app.qvo");
    write_file(dir + "/app.qvo", other + "x");
    EXPECT_EQ(plan_file(), download);
    write_file(dir + "/app.qvo", r.artifact.bytes);
    write_file(dir + "/installed.json", "{\"sha256\":\"" + std::string(64, '0') + "\"}");
    EXPECT_EQ(plan_file(), download);
}

}  // namespace
