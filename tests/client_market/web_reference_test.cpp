// The web-page reader's whole task life on the recording web engine: the
// desktop controller lists and claims the run's tasks, the reader checks
// the address over the resolver hook, loads it, reads it until its text is
// stable, and delivers; the scripted backend records every request's bytes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "ui/webview/bridge.h"
#include "ui/webview/fake_host.h"
#include "ui/webview/webview.h"
#undef TAVUN_TRY

#include "market.h"
#include "market_test.h"

namespace market_test {
namespace {

namespace m = halvex::market;
namespace wv = tavun::ui::webview;
namespace fs = std::filesystem;

// The status line a proxy at `address` ("http://127.0.0.1:port") answers
// a plain request for `url` with; "" when it cannot be reached.
std::string through_proxy(const std::string& address, const std::string& url) {
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)!::write(fd, req.data(), req.size());
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

// ---- the service ----

struct Service {
    std::string task = R"({"id":"t1","lease_token":"L1","arguments":{"url":"https://public.example/a?token=s"}})";
    std::string items;  // the pending list's items, JSON
    std::vector<int> result_statuses;  // the answers to the result posts, in order; then 200
    std::string result_message = "";
    std::string heartbeat = "{}";
    int heartbeat_status = 200;
    std::string shot_path;  // the screenshot file, looked at when its upload arrives
    int shot_mode = 0;
    std::string upload;
};
Service g_service;
std::mutex g_service_mu;

BackendReply serve(const BackendRequest& r) {
    std::lock_guard<std::mutex> g(g_service_mu);
    if (r.path.starts_with("/api/v1/client-tools/pending")) return BackendReply::ok("{\"items\":" + g_service.items + "}");
    if (r.path.ends_with("/claim")) return BackendReply::ok(g_service.task);
    if (r.path.ends_with("/heartbeat")) {
        if (g_service.heartbeat_status != 200)
            return BackendReply::refusal(g_service.heartbeat_status, "\"gone\"", "任务已结束");
        return BackendReply::ok(g_service.heartbeat);
    }
    if (r.path.ends_with("/result")) {
        if (!g_service.result_statuses.empty()) {
            const int s = g_service.result_statuses.front();
            g_service.result_statuses.erase(g_service.result_statuses.begin());
            return BackendReply::refusal(s, "\"no\"", g_service.result_message);
        }
        return BackendReply::ok("{}");
    }
    if (r.path == "/api/v1/attachments") {
        struct stat st {};
        g_service.shot_mode = ::stat(g_service.shot_path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
        g_service.upload = r.raw;
        return BackendReply::ok(R"({"id":"att-9"})");
    }
    return BackendReply::ok("{}");
}

std::mutex g_names_mutex;
std::map<std::string, std::vector<std::vector<std::string>>> g_names;  // host -> its answers, one per lookup
// A lookup of "slow.example" waits (at most ten seconds) while this is set.
std::atomic<bool> g_hold_slow{false};
std::vector<std::string> resolve(const std::string& host) {
    for (int i = 0; host == "slow.example" && i < 2000 && g_hold_slow.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(g_names_mutex);
    auto it = g_names.find(host);
    if (it == g_names.end() || it->second.empty()) return {};
    std::vector<std::string> a = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return a;
}
void names(const std::string& host, std::vector<std::vector<std::string>> answers) {
    std::lock_guard<std::mutex> g(g_names_mutex);
    g_names[host] = std::move(answers);
}

// ---- the fixture ----

// The message of what the constructor raised, or "".
std::string construct_refusal(Pval* args) {
    Pval e = tavun_pval_null();
    Try t;
    TAVUN_TRY(t) {
        tavun_new_dyn(S("Halvex\\Client\\Controller\\WebReferenceController"), args, 5);
        t.close();
    } else {
        e = t.caught();
    }
    if (TAVUN_TYPE_CODE(e) == TAVUN_T_NULL) return "";
    return text(tavun_exception_get_message(e));
}

Pval show_nothing(Pval) { return tavun_pval_null(); }
Pval done_nothing() { return tavun_pval_null(); }

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> g(g_service_mu);
            g_service = {};
            g_service.items = "[" + g_service.task.substr(0, g_service.task.size() - 1) + ",\"automatic\":true}]";
        }
        {
            std::lock_guard<std::mutex> g(g_names_mutex);
            g_names.clear();
        }
        names("public.example", {{"93.184.216.34"}});
        m::set_resolver(resolve);
        tavun::compiled::register_function("market_test_show", show_nothing, 1);
        tavun::compiled::register_function("market_test_done", done_nothing, 0);
        wv::set_engine(&engine_);
        app_ = std::make_unique<Market>(serve);
        app_->sign_in_as("{\"id\":1}");
        app_->set(d::C_SECTION, S("creation"));
        app_->set(d::C_CONVERSATION, S("c1"));
        app_->set(d::C_RUN_STATE, J(R"({"id":"run 1","state":"awaiting_client_tool"})"));
        // No conversation fetch of its own gets in the way; the action area
        // is the window's content.
        app_->set(d::C_POLLING, tavun_pval_bool(true));
        actions_ = halvex::ui::make_widget("Column", {tavun_pval_int(8), tavun_pval_int(0)});
        tavun_gc_roots_static(&actions_);
        app_->set(d::C_ACTIONS, actions_);
        halvex::ui::widget_call(app_->slot(d::C_WINDOW), "setContent", {actions_});
    }
    void TearDown() override {
        app_.reset();
        wv::end_native();
        wv::set_engine(nullptr);
        m::set_resolver(nullptr);
    }

    Market& app() { return *app_; }
    Client& client() { return app_->client(); }
    Pval reader() { return app_->slot(d::C_WEB_READER); }
    bool open() { return TAVUN_TYPE_CODE(reader()) == TAVUN_T_OBJECT; }
    Pval field(uint32_t s) { return halvex::app::get(reader(), s); }
    std::string field_json(uint32_t s) { return json(field(s)); }
    // The reader's notice line (no widget id): "" while no reader page stands.
    std::string notice() {
        if (!open() || TAVUN_TYPE_CODE(field(m::WR_NOTICE)) == TAVUN_T_NULL) return "";
        return text(tavun_strval(halvex::ui::widget_call(field(m::WR_NOTICE), "getText", {})));
    }
    wv::FakeHost* host() {
        if (!open() || TAVUN_TYPE_CODE(field(m::WR_WEB)) == TAVUN_T_NULL) return nullptr;
        return engine_.host_of(field(m::WR_WEB).payload);
    }
    // One frame: the window is shown (web views get their hosts and the
    // engine delivers), then 50 ms of the controller's timers.
    void frame() {
        ui_set_headless(tavun_pval_int(0));
        ui_canvas_render(client().window_value());
        wv::sync_native(client().window(), 0);
        engine_.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Views made by the timers' work are shown ones, as on a screen.
        client().advance(50);
        ui_set_headless(tavun_pval_int(1));
    }
    template <class F>
    bool until(F&& done, int frames = 600) {
        for (int i = 0; i < frames; i++) {
            if (done()) return true;
            frame();
        }
        return done();
    }
    // The reader's page answer for the default script.
    void page_says(const std::string& record, bool design = false) {
        const std::string script = text(m::extractor_script(tavun_pval_int(0), tavun_pval_bool(design)));
        host()->answers[wv::bridge::eval_wrapper(script)] = record;
    }
    std::vector<BackendRequest> results() { return app().requests("/api/v1/client-tools/t1/result"); }
    std::string data_dir() { return text(halvex::app::prop(app().config(), "dataDirectory")); }
    // Claims the listed task and waits until its page is loaded.
    void open_loaded() {
        app().call("loadWebTasks");
        ASSERT_TRUE(until([&] { return open(); }));
        ASSERT_TRUE(until([&] { return host() != nullptr && !host()->history().empty(); })) << notice();
        ASSERT_TRUE(until([&] { return field_json(m::WR_LOADED) == "true"; })) << notice();
    }

    // Serves a design-reference task that captures images, opens it and
    // waits for its page; the path its screenshot is written to.
    std::string open_design_reference() {
        const std::string shot = data_dir() + "/web-t1.png";
        {
            std::lock_guard<std::mutex> g(g_service_mu);
            g_service.task =
                R"({"id":"t1","lease_token":"L1","arguments":{"url":"https://public.example/d","purpose":"design_reference","capture_images":true}})";
            g_service.items = R"([{"id":"t1","automatic":true,"arguments":{"url":"https://public.example/d"}}])";
            g_service.shot_path = shot;
        }
        open_loaded();
        return shot;
    }

    wv::FakeEngine engine_;
    std::unique_ptr<Market> app_;
    Pval actions_{};
};

constexpr char PAGE[] =
    R"({"ready":true,"login":false,"title":"标题","final_url":"https://public.example/a?token=s&sig=1","text":"正文","truncated":false,"next_offset":2,"links":[{"url":"https://x.example/p?code=1"}],"layout":[],"viewport":{"width":800},"captured_at":"2026-01-02T03:04:05.000Z"})";

TEST_F(Reader, AClaimedTaskIsReadOnceStableAndDeliveredUnderOneKeyUntilAccepted) {
    {
        std::lock_guard<std::mutex> g(g_service_mu);
        g_service.result_statuses = {500};
    }
    open_loaded();
    // The list, the claim, the page and its browser.
    EXPECT_EQ(app().count("/api/v1/client-tools/pending?run_id=run%201"), 1u);
    const auto claims = app().requests("/api/v1/client-tools/t1/claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].body, R"({"takeover":false})");
    EXPECT_EQ(claims[0].header("idempotency-key").size(), 32u);
    EXPECT_TRUE(client().exists("web-read-current"));
    EXPECT_TRUE(client().exists("web-reference-browser"));
    // Only the read-current button carries an id; the others are found by
    // their labels.
    for (const char* id : {"web-back", "web-skip", "web-retry", "web-notice"}) EXPECT_FALSE(client().exists(id)) << id;
    for (const char* label : {"返回创作", "跳过网页", "重试"}) EXPECT_EQ(client().count_label(label), 1u) << label;
    const wv::EngineOptions& o = engine_.options.at(field(m::WR_WEB).payload);
    EXPECT_FALSE(o.dev_tools);
    EXPECT_FALSE(o.context_menu);
    EXPECT_TRUE(o.ephemeral);
    EXPECT_TRUE(o.public_only);
    // The first heartbeat goes out on the first tick through a worker of its
    // own, which reaches the service in real time: on a loaded machine after
    // the page has loaded. (Read before it arrived, the list of heartbeats
    // was empty and its first entry read past it.)
    for (int i = 0; i < 2000 && app().count("/api/v1/client-tools/t1/heartbeat") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto beats = app().requests("/api/v1/client-tools/t1/heartbeat");
    ASSERT_GE(beats.size(), 1u);
    EXPECT_EQ(beats[0].body, R"({"lease_token":"L1"})");

    // Three reads of the same text, one a second, then the delivery.
    page_says(PAGE);
    ASSERT_TRUE(until([&] { return results().size() >= 1; })) << notice();
    const auto first = results();
    ASSERT_EQ(first.size(), 1u);
    Pval body = J(first[0].body);
    EXPECT_EQ(json(tavun_array_get(body, S("lease_token"))), "\"L1\"");
    Pval result = tavun_array_get(body, S("result"));
    EXPECT_EQ(json(tavun_array_get(result, S("final_url"))), "\"https://public.example/a?token=[redacted]&sig=[redacted]\"");
    EXPECT_EQ(json(tavun_array_get(result, S("cross_origin_approved"))), "false");
    EXPECT_EQ(json(tavun_array_get(result, S("status"))), "\"ok\"");
    EXPECT_EQ(text(tavun_array_get(result, S("text"))),
              "正文\n\n网页链接与布局（外部资料）:\n{\"links\":[{\"url\":\"https:\\/\\/x.example\\/p?code=[redacted]\"}],\"layout\":[],\"viewport\":{\"width\":800},\"captured_at\":"
              "\"2026-01-02T03:04:05.000Z\"}");
    // The browser is gone once the result is on its way.
    EXPECT_EQ(field_json(m::WR_WEB), "null");

    // The cached result, owner-only, holds what is being delivered.
    const std::string cached = data_dir() + "/web-result-t1.json";
    struct stat st {};
    ASSERT_EQ(::stat(cached.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(cached + ".tmp"));
    {
        // One object of two members: the address and the result.
        std::ifstream in(cached, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(json(tavun_array_keys(J(written))), R"(["url","result"])") << written;
    }

    // The 500 is retried no sooner than 5 s later, with the same key and body.
    ASSERT_TRUE(until([&] { return notice() == "提交未完成，正在重试；不会重复执行模型。"; }));
    ASSERT_TRUE(until([&] { return !open(); }, 400)) << notice();
    const auto all = results();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].body, all[0].body);
    EXPECT_EQ(all[1].header("idempotency-key"), all[0].header("idempotency-key"));
    EXPECT_FALSE(fs::exists(cached));
    // Done: the conversation open at the claim is shown again.
    EXPECT_EQ(app().slot_json(d::C_CONVERSATION), "\"c1\"");
    EXPECT_EQ(app().slot_json(d::C_WEB_TASKS_LOADING), "false");
}

TEST_F(Reader, APrivateResolutionWaitsForApprovalAndTheLoadIsCheckedAgain) {
    {
        std::lock_guard<std::mutex> g(g_service_mu);
        g_service.task = R"({"id":"t1","lease_token":"L1","arguments":{"url":"https://private.example/"}})";
        g_service.items = R"([{"id":"t1","arguments":{"url":"https://private.example/"}}])";
    }
    names("private.example", {{"93.184.216.34", "::1"}});
    app().call("loadWebTasks");
    ASSERT_TRUE(until([&] { return client().exists("read-web-t1"); }));
    EXPECT_FALSE(open());  // not automatic: the button opens it
    client().click("read-web-t1");
    ASSERT_TRUE(until([&] { return notice() == "域名解析到内网或代理地址，需确认后访问"; })) << notice();
    EXPECT_EQ(field_json(m::WR_MANUAL), "true");
    EXPECT_EQ(field_json(m::WR_WEB), "null");
    ASSERT_TRUE(client().answer_dialog("仅本次允许"));
    ASSERT_TRUE(until([&] { return field_json(m::WR_LOADED) == "true"; })) << notice();
    // Approved pages are read by hand only, and what is read is confirmed.
    for (int i = 0; i < 40; i++) frame();
    EXPECT_TRUE(host()->evaluated.empty());
    page_says(PAGE);
    client().click("web-read-current");
    ASSERT_TRUE(until([&] { return client().answer_dialog("提交"); }, 100));
    ASSERT_TRUE(until([&] { return !open(); })) << notice();
    EXPECT_EQ(results().size(), 1u);

    // A retry asks again: the approval covered one check.
    EXPECT_EQ(app().slot_json(d::C_WEB_READER), "null");
}

TEST_F(Reader, APageNotLoadedAfterFortyFiveSecondsTurnsToManualReading) {
    // Whatever kept the page from loading: a name check that failed (no
    // browser was ever opened) or one still running; the watch looks only
    // at whether the page loaded and when it was requested.
    const char* slow = "页面加载较慢。可等待后点击读取当前页面，或重试。";
    names("slow.example", {{"93.184.216.34"}});
    for (const char* host : {"nowhere.example", "slow.example"}) {
        SCOPED_TRACE(host);
        const bool running = std::string(host) == "slow.example";
        g_hold_slow = running;
        {
            std::lock_guard<std::mutex> g(g_service_mu);
            const std::string id = running ? "t2" : "t1";
            g_service.task = R"({"id":")" + id + R"(","lease_token":"L1","arguments":{"url":"https://)" + host +
                             R"(/"}})";
            g_service.items = R"([{"id":")" + id + R"(","automatic":true,"arguments":{"url":"https://)" + host +
                              R"(/"}}])";
        }
        app().call("loadWebTasks");
        ASSERT_TRUE(until([&] { return open(); }));
        auto checking = [&] {
            return json(tavun_call_method_dynamic(reader(), "diagnostics", 11, nullptr, 0)).find("\"dns_pending\":true") !=
                   std::string::npos;
        };
        if (running) {
            for (int i = 0; i < 10; i++) frame();
            EXPECT_TRUE(checking());
        } else {
            ASSERT_TRUE(until([&] { return !checking(); }));
            frame();
            EXPECT_NE(notice(), "");
        }
        EXPECT_EQ(field_json(m::WR_WEB), "null");
        EXPECT_EQ(field_json(m::WR_MANUAL), "false");
        EXPECT_NE(notice(), slow);
        // The page was asked for 46 seconds ago.
        halvex::app::put(reader(), m::WR_STARTED, tavun_pval_int(tavun::std_lib::int_of(tavun_time()) - 46));
        frame();
        EXPECT_EQ(notice(), slow);
        EXPECT_EQ(field_json(m::WR_MANUAL), "true");
        g_hold_slow = false;
        client().click_label("返回创作");
        EXPECT_FALSE(open());
    }
}

// Departure, reason (a): the address is checked once more after the page
// has loaded, and the browser's traffic goes through a filtering proxy of
// the reader's own (the test below). Checking the name only before the
// load would let a name that re-binds to a private address between the
// check and the load hand a local service's page to the backend.
TEST_F(Reader, APageWhoseNameMovesToAPrivateAddressIsNotRead) {
    names("public.example", {{"93.184.216.34"}, {"10.0.0.9"}});
    app().call("loadWebTasks");
    ASSERT_TRUE(until([&] { return open(); }));
    ASSERT_TRUE(until([&] { return notice() == "网页地址已改变，已停止读取。请重试或跳过"; })) << notice();
    EXPECT_EQ(field_json(m::WR_LOADED), "false");
    EXPECT_EQ(field_json(m::WR_WEB), "null");
    for (int i = 0; i < 40; i++) frame();
    EXPECT_TRUE(results().empty());
}

TEST_F(Reader, ACachedResultIsDeliveredAtOnceUnderANewKeyUpToTheBound) {
    const std::string cached = data_dir() + "/web-result-t1.json";
    const std::string key = "0123456789abcdef0123456789abcdef";
    auto write_cache = [&](size_t total, const std::string& url) {
        std::string head = R"({"url":")" + url + R"(","submit_key":")" + key +
                           R"(","result":{"status":"ok","text":"缓存","cross_origin_approved":"true","pad":")";
        const std::string tail = "\"}}";
        std::ofstream(cached, std::ios::binary) << head << std::string(total - head.size() - tail.size(), 'x') << tail;
        ASSERT_EQ(fs::file_size(cached), total);
    };
    struct Case {
        size_t size;
        const char* url;
        bool delivered;
    };
    const Case cases[] = {{262145, "https://public.example/a?token=s", false},
                          {1000, "https://public.example/other", false},
                          {262144, "https://public.example/a?token=s", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        write_cache(c.size, c.url);
        const size_t before = results().size();
        Pval task = J(g_service.task);
        Pval r = m::web_reference_new(app().slot(d::C_API), app().config(), task, closure_of("market_test_show"),
                                      closure_of("market_test_done"));
        g_held = r;
        tavun_call_method_dynamic(r, "start", 5, nullptr, 0);
        const bool sent = client().advance_until([&] { return results().size() > before; }, 1500);
        EXPECT_EQ(sent, c.delivered);
        if (sent) {
            const BackendRequest last = results().back();
            // A member the file may hold beside the two is not read: the
            // delivery makes its own key.
            EXPECT_NE(last.header("idempotency-key"), key);
            EXPECT_EQ(last.header("idempotency-key").size(), 32u);
            Pval result = tavun_array_get(J(last.body), S("result"));
            EXPECT_EQ(json(tavun_array_get(result, S("cross_origin_approved"))), "false");
            EXPECT_EQ(json(tavun_array_get(result, S("text"))), "\"缓存\"");
        }
        tavun_call_method_dynamic(r, "dispose", 7, nullptr, 0);
    }
}

TEST_F(Reader, FinalRefusalsStopTheDeliveryAndKeepTheResult) {
    {
        std::lock_guard<std::mutex> g(g_service_mu);
        g_service.result_statuses = {409};
    }
    open_loaded();
    // The page gives no text (its script fails): nothing is sent by itself.
    for (int i = 0; i < 60; i++) frame();
    EXPECT_EQ(notice(), "尚未读取到正文，可在页面加载后重试。");
    EXPECT_TRUE(results().empty());
    client().click_label("跳过网页");
    ASSERT_TRUE(until([&] { return notice() == "任务状态已改变，请返回创作"; })) << notice();
    EXPECT_EQ(field_json(m::WR_UPLOAD_RESULT), "[]");
    EXPECT_EQ(field_json(m::WR_MANUAL), "true");
    for (int i = 0; i < 150; i++) frame();
    ASSERT_EQ(results().size(), 1u);
    EXPECT_TRUE(fs::exists(data_dir() + "/web-result-t1.json"));
    Pval result = tavun_array_get(J(results()[0].body), S("result"));
    EXPECT_EQ(json(result),
              R"({"status":"cancelled","text":"","error":"用户跳过此网页","final_url":"https://public.example/a?token=[redacted]","cross_origin_approved":false})");
    // The slow-load hint does not replace what the page says about the
    // delivery. Departure, reason (a): a watch that looked only at the
    // page not being loaded would, 45 s after it was asked for, tell the
    // user to wait for a page whose browser is closed and hide that the
    // task can no longer take the result; a final refusal therefore ends
    // the wait for a page.
    for (int i = 0; i < 1000; i++) frame();
    EXPECT_EQ(notice(), "任务状态已改变，请返回创作");
    // Back: the task ends and the conversation is shown again.
    client().click_label("返回创作");
    EXPECT_FALSE(open());
    EXPECT_EQ(app().slot_json(d::C_CONVERSATION), "\"c1\"");
}

TEST_F(Reader, HeartbeatRepliesEndTheTaskOnlyWhenPausedOrGone) {
    struct Case {
        const char* data;
        int status;
        bool ends;
    };
    const Case cases[] = {{R"({"state":"running"})", 200, false},
                          {R"({"state":"paused"})", 200, true},
                          {"{}", 500, false},
                          {"{}", 409, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data + std::to_string(c.status));
        {
            std::lock_guard<std::mutex> g(g_service_mu);
            g_service.heartbeat = c.data;
            g_service.heartbeat_status = c.status;
        }
        app().set(d::C_WEB_OPENED, tavun_new_array());
        app().call("loadWebTasks");
        ASSERT_TRUE(until([&] { return open(); }));
        const bool ended = until([&] { return !open(); }, 60);
        EXPECT_EQ(ended, c.ends);
        if (open()) {
            // The back button ends it by hand.
            tavun_call_method_dynamic(reader(), "dispose", 7, nullptr, 0);
            app().set(d::C_WEB_READER, tavun_pval_null());
        }
        app().set(d::C_WEB_TASKS_LOADING, tavun_pval_bool(false));
    }
}

TEST_F(Reader, TaskIdsAreCheckedAndABadClaimLeavesTheConversationUsable) {
    const std::pair<std::string, bool> ids[] = {
        {"\"" + std::string(100, 'a') + "\"", true}, {"12345", true}, {"\"" + std::string(101, 'a') + "\"", false},
        {"\"\"", false}, {"\"a.b\"", false}, {"\"a/b\"", false}, {"\"a b\"", false}, {"\"a\\n\"", false},
    };
    for (const auto& [id, ok] : ids) {
        SCOPED_TRACE(id);
        Pval task = J("{\"id\":" + id + ",\"arguments\":{\"url\":\"https://public.example/\"}}");
        Pval args[5] = {app().slot(d::C_API), app().config(), task, closure_of("market_test_show"),
                        closure_of("market_test_done")};
        EXPECT_EQ(construct_refusal(args), ok ? "" : "Invalid webpage task id");
    }
    // The claim of a task whose id the service changed to one unfit for a
    // file name is refused with a notice; the client goes on.
    {
        std::lock_guard<std::mutex> g(g_service_mu);
        g_service.task = R"({"id":"../x","lease_token":"L1","arguments":{"url":"https://public.example/"}})";
    }
    app().call("loadWebTasks");
    ASSERT_TRUE(until([&] { return app().count("/api/v1/client-tools/t1/claim") == 1; }));
    for (int i = 0; i < 20; i++) frame();
    EXPECT_FALSE(open());
    EXPECT_EQ(text(halvex::ui::widget_call(app().slot(d::C_NOTICE), "getText", {})), "Invalid webpage task id");
    EXPECT_EQ(app().slot_json(d::C_WEB_OPENING), "false");
}

TEST_F(Reader, ADesignReferenceSendsAMaskedOwnerOnlyScreenshot) {
    const std::string shot = open_design_reference();
    host()->answers[wv::bridge::eval_wrapper(text(m::extractor_mask_script()))] = "true";
    page_says(PAGE, true);
    ASSERT_TRUE(until([&] { return results().size() == 1; })) << notice();
    ASSERT_TRUE(until([&] { return !open(); })) << notice();
    // Masked before the picture, unmasked after it.
    const auto& e = engine_.hosts.begin()->second->evaluated;
    ASSERT_GE(e.size(), 2u);
    EXPECT_NE(e[e.size() - 1].find("__halvex_reference_privacy"), std::string::npos);
    EXPECT_NE(e[e.size() - 1].find("remove()"), std::string::npos);
    std::string upload;
    int mode = 0;
    {
        std::lock_guard<std::mutex> g(g_service_mu);
        upload = g_service.upload;
        mode = g_service.shot_mode;
    }
    EXPECT_EQ(mode, 0600);
    EXPECT_NE(upload.find("\x89PNG"), std::string::npos);
    EXPECT_NE(upload.find("name=\"file\""), std::string::npos);
    Pval result = tavun_array_get(J(results()[0].body), S("result"));
    EXPECT_EQ(json(tavun_array_get(result, S("attachment_ids"))), R"(["att-9"])");
    // Disposal removed the picture.
    EXPECT_FALSE(fs::exists(shot));
}

TEST_F(Reader, AMoveToAnotherSiteWaitsForConfirmationAndIsCheckedAfresh) {
    names("other.example", {{"93.184.216.35"}});
    open_loaded();
    wv::FakeHost* first = host();
    const Pval generation = field(m::WR_GENERATION);
    // A link to a private address is refused without a question.
    // Each notice is looked at after every frame: the reader goes on reading
    // the page once a second, and a read's "not yet" reply replaces the
    // notice (when that second falls in these frames depends on how long
    // the page took to load in real time).
    first->navigate("https://192.168.1.1/");
    EXPECT_TRUE(until([&] { return notice() == "已阻止不受支持的网页跳转"; }, 5)) << notice();
    // Another site asks; "取消" keeps the page.
    first->navigate("http://public.example/a");
    EXPECT_TRUE(until([&] { return notice() == "网页将跳转到其他网站，等待确认。"; }, 5)) << notice();
    ASSERT_TRUE(client().answer_dialog("取消"));
    EXPECT_EQ(json(field(m::WR_GENERATION)), json(generation));
    first->navigate("https://other.example/page");
    for (int i = 0; i < 5; i++) frame();
    ASSERT_TRUE(client().answer_dialog("打开"));
    EXPECT_EQ(field_json(m::WR_CROSS_ORIGIN), "true");
    EXPECT_EQ(field_json(m::WR_MANUAL), "true");
    ASSERT_TRUE(until([&] { return host() != nullptr && host() != first && field_json(m::WR_LOADED) == "true"; }))
        << notice();
    EXPECT_EQ(field_json(m::WR_URL), "\"https://other.example/page\"");
    EXPECT_TRUE(first->closed());
    page_says(PAGE);
    client().click("web-read-current");
    ASSERT_TRUE(until([&] { return client().answer_dialog("提交"); }, 100));
    ASSERT_TRUE(until([&] { return results().size() == 1; }));
    Pval result = tavun_array_get(J(results()[0].body), S("result"));
    EXPECT_EQ(json(tavun_array_get(result, S("cross_origin_approved"))), "true");
}

// Departure, reason (a), as for APageWhoseNameMovesToAPrivateAddressIsNotRead:
// the proxy refuses what the page's own requests would reach on private
// addresses.
TEST_F(Reader, TheBrowserGoesThroughAProxyOfItsOwnAndItsFramesNeverAsk) {
    names("internal.example", {{"127.0.0.1"}});
    open_loaded();
    const std::string proxy = engine_.options.at(field(m::WR_WEB).payload).proxy;
    ASSERT_TRUE(proxy.starts_with("http://127.0.0.1:")) << proxy;
    // The browser's proxy refuses a name that leads to the loopback.
    EXPECT_EQ(through_proxy(proxy, "http://internal.example/"), "HTTP/1.1 403 Forbidden");
    // An embedded frame of another site loads without a question; the page
    // and its state stay as they were.
    wv::FakeHost* first = host();
    const Pval generation = field(m::WR_GENERATION);
    const std::string before = notice();
    first->frame_navigate("https://other.example/embed");
    first->frame_navigate("http://192.168.1.1/");
    for (int i = 0; i < 5; i++) frame();
    EXPECT_FALSE(client().answer_dialog("打开"));
    EXPECT_EQ(notice(), before);
    EXPECT_EQ(json(field(m::WR_GENERATION)), json(generation));
    EXPECT_EQ(field_json(m::WR_LOADED), "true");
    EXPECT_EQ(field_json(m::WR_CROSS_ORIGIN), "false");
    const std::vector<std::string> frames(first->log.end() - 2, first->log.end());
    EXPECT_EQ(frames, (std::vector<std::string>{"frame https://other.example/embed", "frame http://192.168.1.1/"}));
    // The main frame's move to another site still asks.
    first->navigate("https://other.example/page");
    ASSERT_TRUE(until([&] { return notice() == "网页将跳转到其他网站，等待确认。"; })) << notice();
    ASSERT_TRUE(client().answer_dialog("取消"));
    // Once the task ends, so does its proxy.
    client().click_label("返回创作");
    ASSERT_TRUE(until([&] { return !open(); }));
    ASSERT_TRUE(until([&] { return through_proxy(proxy, "http://internal.example/").empty(); }, 200));
}

TEST_F(Reader, AScreenshotIsUploadedUpToThreeMiBAndNeverBeyond) {
    const struct {
        size_t bytes;
        bool uploaded;
    } cases[] = {{3145728, true}, {3145729, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        TearDown();
        SetUp();
        const std::string shot = open_design_reference();
        std::string picture = "\x89PNG\r\n\x1a\n";
        picture.resize(c.bytes, 'x');
        host()->picture = picture;
        host()->answers[wv::bridge::eval_wrapper(text(m::extractor_mask_script()))] = "true";
        page_says(PAGE, true);
        ASSERT_TRUE(until([&] { return results().size() == 1; })) << notice();
        ASSERT_TRUE(until([&] { return !open(); })) << notice();
        std::string upload;
        {
            std::lock_guard<std::mutex> g(g_service_mu);
            upload = g_service.upload;
        }
        Pval result = tavun_array_get(J(results()[0].body), S("result"));
        const std::string body = text(tavun_array_get(result, S("text")));
        const std::string note = "\n[当前设备截图不可用或超过3MiB，只有正文与布局摘要。]";
        if (c.uploaded) {
            EXPECT_GE(upload.size(), c.bytes);
            EXPECT_EQ(json(tavun_array_get(result, S("attachment_ids"))), R"(["att-9"])");
            EXPECT_FALSE(body.ends_with(note));
        } else {
            EXPECT_TRUE(upload.empty());
            EXPECT_EQ(app().count("/api/v1/attachments"), 0u);
            EXPECT_EQ(json(tavun_array_get_quiet(result, S("attachment_ids"))), "null");
            EXPECT_TRUE(body.ends_with(note)) << body;
        }
        EXPECT_FALSE(fs::exists(shot));
    }
}

TEST_F(Reader, AResultThatCannotBeEncodedChangesNothingAndSaysSo) {
    open_loaded();
    Pval bad = tavun_new_array();
    bad = tavun_array_set(bad, S("status"), S("ok"));
    bad = tavun_array_set(bad, S("text"), S(std::string("\xff\xfe", 2)));
    g_held = bad;
    tavun_call_method_dynamic(reader(), "submit", 6, &g_held, 1);
    EXPECT_EQ(notice(), "网页内容无法编码，请重试或跳过");
    EXPECT_EQ(field_json(m::WR_UPLOAD_RESULT), "[]");
    EXPECT_EQ(field_json(m::WR_SUBMIT_KEY), "\"\"");
    EXPECT_EQ(field_json(m::WR_BUSY), "false");
    EXPECT_NE(field_json(m::WR_WEB), "null");
    EXPECT_FALSE(fs::exists(data_dir() + "/web-result-t1.json"));
    for (int i = 0; i < 40; i++) frame();
    EXPECT_TRUE(results().empty());
    // A second dispose changes nothing more.
    tavun_call_method_dynamic(reader(), "dispose", 7, nullptr, 0);
    const std::string generation = field_json(m::WR_GENERATION);
    tavun_call_method_dynamic(reader(), "dispose", 7, nullptr, 0);
    EXPECT_EQ(field_json(m::WR_GENERATION), generation);
    EXPECT_EQ(json(tavun_call_method_dynamic(reader(), "diagnostics", 11, nullptr, 0)),
              R"({"loaded":true,"reading":false,"busy":false,"manual":true,"disposed":true,"stable":0,"dns_pending":false,"message":"网页内容无法编码，请重试或跳过"})");
    app().set(d::C_WEB_READER, tavun_pval_null());
}

TEST_F(Reader, TheTaskListOpensOnlyWhatItMayAndAsksBeforeATakeover) {
    struct Case {
        const char* name;
        const char* items;
        bool opens;
    };
    const Case cases[] = {
        {"empty", "[]", false},
        {"takeover first", R"([{"id":"t1","requires_takeover":true,"automatic":true,"arguments":{"url":"https://public.example/"}},{"id":"t2","automatic":true,"arguments":{"url":"u2"}}])", false},
        {"not automatic", R"([{"id":"t1","arguments":{"url":"https://public.example/"}}])", false},
        {"automatic false", R"([{"id":"t1","automatic":false,"arguments":{"url":"https://public.example/"}}])", false},
        {"automatic", R"([{"id":"t1","automatic":true,"arguments":{"url":"https://public.example/"}}])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(g_service_mu);
            g_service.items = c.items;
        }
        app().set(d::C_WEB_OPENED, tavun_new_array());
        const size_t lists = app().count("/api/v1/client-tools/pending?run_id=run%201");
        app().call("loadWebTasks");
        ASSERT_TRUE(until([&] { return app().count("/api/v1/client-tools/pending?run_id=run%201") > lists; }));
        for (int i = 0; i < 10; i++) frame();
        EXPECT_EQ(open(), c.opens);
        if (std::string(c.name) == "empty") {
            EXPECT_NE(client().tree().find("网页结果已收到，正在交回模型…"), std::string::npos);
        }
        if (open()) {
            tavun_call_method_dynamic(reader(), "dispose", 7, nullptr, 0);
            app().set(d::C_WEB_READER, tavun_pval_null());
            halvex::ui::widget_call(app().slot(d::C_WINDOW), "setContent", {actions_});
            // Opened once: the next list does not open it again by itself.
            app().call("loadWebTasks");
            for (int i = 0; i < 20; i++) frame();
            EXPECT_FALSE(open());
        }
    }
    // A task held elsewhere: "取消" sends nothing, "读取" claims with takeover.
    {
        std::lock_guard<std::mutex> g(g_service_mu);
        g_service.items = R"([{"id":"t1","requires_takeover":true,"arguments":{"url":"https://public.example/"}}])";
    }
    app().call("loadWebTasks");
    ASSERT_TRUE(until([&] { return client().attr("read-web-t1", "label") == "在此设备读取网页"; }));
    const size_t claims = app().count("/api/v1/client-tools/t1/claim");
    client().click("read-web-t1");
    ASSERT_TRUE(client().answer_dialog("取消"));
    for (int i = 0; i < 10; i++) frame();
    EXPECT_EQ(app().count("/api/v1/client-tools/t1/claim"), claims);
    client().click("read-web-t1");
    ASSERT_TRUE(client().answer_dialog("读取"));
    ASSERT_TRUE(until([&] { return open(); }));
    const auto sent = app().requests("/api/v1/client-tools/t1/claim");
    EXPECT_EQ(sent.back().body, R"({"takeover":true})");
    // While a task is open the list is not asked for.
    const size_t lists = app().count("/api/v1/client-tools/pending?run_id=run%201");
    app().call("loadWebTasks");
    for (int i = 0; i < 10; i++) frame();
    EXPECT_EQ(app().count("/api/v1/client-tools/pending?run_id=run%201"), lists);
}

TEST_F(Reader, ALongPageIsCutOnACharacterAndRetriesWaitForTheRunningCheck) {
    open_loaded();
    // "重试" twice: one check; the second press is ignored while it runs.
    const std::string before = field_json(m::WR_GENERATION);
    client().click_label("重试");
    client().click_label("重试");
    EXPECT_EQ(json(tavun_call_method_dynamic(reader(), "diagnostics", 11, nullptr, 0)).find("\"dns_pending\":true") !=
                  std::string::npos,
              true);
    ASSERT_TRUE(until([&] { return host() != nullptr && field_json(m::WR_LOADED) == "true"; })) << notice();
    EXPECT_EQ(std::stoi(field_json(m::WR_GENERATION)), std::stoi(before) + 1);
    // A text of 130,000 bytes of three-byte characters is cut to the
    // longest whole-character prefix of at most 125,000 bytes.
    std::string big;
    for (int i = 0; i < 43334; i++) big += "字";
    page_says(R"({"ready":true,"login":false,"text":")" + big + R"(","final_url":"https://public.example/a"})");
    ASSERT_TRUE(until([&] { return results().size() == 1; }, 1200)) << notice();
    const std::string sent = text(tavun_array_get(tavun_array_get(J(results()[0].body), S("result")), S("text")));
    EXPECT_EQ(sent.size(), 124998u);
    EXPECT_EQ(sent, big.substr(0, 124998));
}

// Exactly the files "/^web-result-[A-Za-z0-9_-]+\.json(?:\.tmp)?$/D"
// matches go; a capture such as "web-t1.png" stays.
TEST(WebReferenceFiles, ClearLocalRemovesTheCachedResultsAndNothingElse) {
    Market app;
    const std::string dir = text(halvex::app::prop(app.config(), "dataDirectory"));
    fs::create_directories(dir);
    const std::string long_id = "web-result-" + std::string(200, 'a') + ".json";
    const std::pair<std::string, bool> files[] = {
        {"web-result-t1.json", true},   {"web-result-t1.json.tmp", true}, {"web-t1.png", false},
        {"web-result-.json", false},    {"web-result-a.b.json", false},   {"web-result-t1.json.bak", false},
        {"web-result-t1.jsonx", false}, {"web-.png", false},              {"other.json", false},
        {long_id, true},                {"web-result-A_b-9.json", true},
    };
    for (const auto& [name, gone] : files) std::ofstream(dir + "/" + name) << "x";
    fs::create_directories(dir + "/web-result-d.json");
    halvex::market::web_reference_clear_local(app.config());
    for (const auto& [name, gone] : files) EXPECT_EQ(fs::exists(dir + "/" + name), !gone) << name;
    EXPECT_TRUE(fs::is_directory(dir + "/web-result-d.json"));
}

}  // namespace
}  // namespace market_test
