// The request wrapper's one rule for every result (stale replies dropped,
// the error callback first, the sign-out on a 401 of a signed-in user, the
// message last), the notice line, and the guard that keeps a failing
// callback from ending the client.
#include "desktop_test.h"
#include "support/eventually.h"

using namespace desktop_test;

namespace {

BackendReply by_path(const BackendRequest& r) {
    if (r.path == "/api/v1/expired") return BackendReply::refusal(401, "\"unauthorized\"", "登录已过期");
    if (r.path == "/api/v1/billing/account") return BackendReply::ok("{\"available_minor\":0}");
    return BackendReply::ok("{\"n\":1}");
}

// The completion the wrapper hands the API client, called with a record.
void complete(Desktop& app, const std::string& record, Pval on_error, Pval revision) {
    Pval args[] = {J(record), closure_of("desktop_test_ok"), on_error, revision, app.ctl()};
    tavun_call_callable(S("__halvex_desktop_request_done"), args, 5);
}

}  // namespace

TEST(DesktopRequest, OneRuleForEveryResult) {
    struct Case {
        const char* name;
        const char* record;
        bool with_error;      // an error callback is given
        const char* returns;  // what it returns (JSON)
        bool signed_in;
        bool stale;           // the reply belongs to an older page
        std::vector<std::string> seen;
        const char* notice;   // null: the notice line left alone
        bool signed_out;
    };
    const Case cases[] = {
        {"success", "{\"ok\":true,\"data\":{\"a\":1}}", true, "null", true, false, {"ok {\"a\":1}"}, nullptr, false},
        {"success without data", "{\"ok\":true}", false, "null", true, false, {"ok null"}, nullptr, false},
        {"handled", "{\"ok\":false,\"status\":409,\"message\":\"冲突\"}", true, "true", true, false, {"error 409"},
         nullptr, false},
        {"returns 1", "{\"ok\":false,\"status\":409,\"message\":\"冲突\"}", true, "1", true, false, {"error 409"},
         "冲突", false},
        {"returns yes", "{\"ok\":false,\"status\":409,\"message\":\"冲突\"}", true, "\"yes\"", true, false,
         {"error 409"}, "冲突", false},
        {"no callback", "{\"ok\":false,\"status\":500,\"message\":\"出错了\"}", false, "null", true, false, {},
         "出错了", false},
        {"no message", "{\"ok\":false,\"status\":500}", false, "null", true, false, {}, "", false},
        {"expired", "{\"ok\":false,\"status\":401,\"message\":\"登录已过期\"}", true, "null", true, false,
         {"error 401"}, "登录已过期", true},
        {"expired, handled", "{\"ok\":false,\"status\":401,\"message\":\"登录已过期\"}", true, "true", true, false,
         {"error 401"}, "", true},
        {"401 as text", "{\"ok\":false,\"status\":\"401\",\"message\":\"x\"}", false, "null", true, false, {}, "x",
         false},
        {"401 signed out", "{\"ok\":false,\"status\":401,\"message\":\"请登录\"}", false, "null", false, false, {},
         "请登录", false},
        {"stale success", "{\"ok\":true,\"data\":1}", true, "null", true, true, {}, nullptr, false},
        {"stale 401", "{\"ok\":false,\"status\":401,\"message\":\"登录已过期\"}", true, "null", true, true, {},
         nullptr, false},
    };
    Desktop app(by_path);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.signed_in) {
            app.sign_in_as("{\"id\":3}");
        } else {
            app.set(d::C_USER, J("[]"));
            app.call("auth", {S("login")});
        }
        app.call("flash", {S("之前")});
        seen().clear();
        error_return() = J(std::string("[") + k.returns + "]");
        error_return() = tavun_array_get_quiet(error_return(), tavun_pval_int(0));
        const int64_t rev = app.revision();
        Pval revision = tavun_pval_int(k.stale ? rev - 1 : rev);
        complete(app, k.record, k.with_error ? closure_of("desktop_test_error") : tavun_pval_null(), revision);
        EXPECT_EQ(seen(), k.seen);
        // The page's error callback runs before the sign-out: it still sees
        // the user.
        if (k.signed_out) {
            EXPECT_EQ(user_at_error(), "{\"id\":3}");
        }
        EXPECT_EQ(app.notice(), k.notice ? k.notice : "之前");
        if (k.notice && (*k.notice || !k.signed_out)) {
            EXPECT_EQ(app.notice_colour(), "#AB394B");
        }
        EXPECT_EQ(app.exists("auth-submit"), k.signed_out || !k.signed_in);
        EXPECT_EQ(app.slot_json(d::C_USER) == "[]", k.signed_out || !k.signed_in);
    }
}

// A failure's message stays in the notice line until the next notice or
// page frame: no success takes it away, whichever request it answers, and
// the API client's message for retries used up is shown as any other.
TEST(DesktopRequest, AFailureStaysUntilTheNextNoticeOrPage) {
    Desktop app(by_path);
    app.sign_in_as("{\"id\":3}");
    // The library's own list reply empties the notice line: let it land.
    ASSERT_TRUE(app.listed());
    const Pval rev = tavun_pval_int(app.revision());
    const std::string used_up = std::string("{\"ok\":false,\"status\":0,\"code\":\"network_unknown\",") +
                                "\"message\":\"" + d::RETRIES_USED_NOTICE + "\",\"retries\":10}";
    complete(app, "{\"ok\":false,\"status\":503,\"message\":\"连接失败，请稍后重试\"}", tavun_pval_null(), rev);
    EXPECT_EQ(app.notice(), "连接失败，请稍后重试");
    complete(app, "{\"ok\":true,\"data\":1}", tavun_pval_null(), rev);
    EXPECT_EQ(app.notice(), "连接失败，请稍后重试");
    complete(app, used_up, tavun_pval_null(), rev);
    EXPECT_EQ(app.notice(), d::RETRIES_USED_NOTICE);
    EXPECT_EQ(app.notice_colour(), "#AB394B");
    complete(app, "{\"ok\":true,\"data\":2}", tavun_pval_null(), rev);
    EXPECT_EQ(app.notice(), d::RETRIES_USED_NOTICE);
    app.call("flash", {S("已保存"), tavun_pval_bool(true)});
    complete(app, "{\"ok\":true,\"data\":3}", tavun_pval_null(), rev);
    EXPECT_EQ(app.notice(), "已保存");
    EXPECT_EQ(seen(), (std::vector<std::string>{"ok 1", "ok 2", "ok 3"}));
    // The next page frame brings an empty notice line.
    complete(app, "{\"ok\":false,\"status\":500,\"message\":\"出错了\"}", tavun_pval_null(), rev);
    app.call("base", {tavun_pval_bool(true)});
    EXPECT_EQ(app.notice(), "");
}

// Through the API client: the retries of a change and of a read are the
// API client's own; the page hears only of the end.
TEST(DesktopRequest, RetriesAreNotToldOnThePage) {
    std::atomic<int> drops{2};
    Desktop app([&](const BackendRequest& r) {
        if (r.path == "/api/v1/change" && drops.fetch_sub(1) > 0) return BackendReply::dropped();
        return by_path(r);
    });
    app.sign_in_as("{\"id\":3}");
    ASSERT_TRUE(app.listed());
    for (const char* method : {"POST", "GET"}) {
        SCOPED_TRACE(method);
        drops = 2;
        seen().clear();
        app.call("flash", {S("之前")});
        const size_t sent = app.count("/api/v1/change");
        app.call("request", {S(method), S("/api/v1/change"), J("{}"), closure_of("desktop_test_ok"), S("k1")});
        bool told = false;
        ASSERT_TRUE(app.until([&] {
            told = told || app.notice() != "之前";
            return !seen().empty();
        }));
        EXPECT_FALSE(told) << app.notice();
        EXPECT_EQ(app.count("/api/v1/change"), sent + 3);
        EXPECT_EQ(seen(), std::vector<std::string>{"ok {\"n\":1}"});
        EXPECT_EQ(app.notice(), "之前");
    }
}

TEST(DesktopRequest, ARequestWithoutRevisionIsNeverStale) {
    Desktop app(by_path);
    app.sign_in_as("{\"id\":3}");
    app.call("request", {S("GET"), S("/api/v1/thing"), tavun_pval_null(), closure_of("desktop_test_ok")});
    app.call("home");
    app.call("home");
    ASSERT_TRUE(app.settle("/api/v1/thing"));
    EXPECT_EQ(seen(), std::vector<std::string>{"ok {\"n\":1}"});
}

TEST(DesktopRequest, AStaleReplyIsDroppedEvenA401) {
    Desktop app(by_path);
    app.sign_in_as("{\"id\":3}");
    app.call("request", {S("GET"), S("/api/v1/expired"), tavun_pval_null(), closure_of("desktop_test_ok"), S(""),
                         closure_of("desktop_test_error"), tavun_pval_null(), app.slot(d::C_REVISION)});
    app.call("creationList");  // the page that asked is gone
    app.call("flash", {S("新页面")});
    ASSERT_TRUE(app.settle("/api/v1/expired"));
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(app.slot_json(d::C_USER), "{\"id\":3}");
    EXPECT_EQ(app.notice(), "新页面");
    EXPECT_TRUE(app.exists("new-creation"));
}

// A request runs a whole tick: the reply of an earlier request whose
// worker has ended is delivered inside the new request's call, never the
// new request's own.
TEST(DesktopRequest, ARequestDeliversTheRepliesThatHaveArrived) {
    Desktop app(by_path);
    app.sign_in_as("{\"id\":3}");
    ASSERT_TRUE(app.listed());
    seen().clear();
    app.call("request", {S("GET"), S("/api/v1/first"), tavun_pval_null(), closure_of("desktop_test_ok")});
    // Waited for in real time, without a tick.
    ASSERT_TRUE(tavun_test::eventually([&] { return app.count("/api/v1/first") > 0; }));
    ASSERT_EQ(app.count("/api/v1/first"), 1u);
    EXPECT_TRUE(seen().empty());
    // Its worker ends once the reply is read (the bound is one only a hang
    // reaches); the next request's call then delivers it.
    const Pval api = app.slot(d::C_API);
    const auto worker_ended = [&] {
        const Pval active = halvex::app::get(api, halvex::api::ASYNC_ACTIVE);
        if (tavun_array_count(active) == 0) return true;
        const Pval job = tavun_array_iter_val(active, 0);
        return !tavun_is_truthy(tavun_thread_is_alive(tavun_array_get_quiet(job, S("thread"))));
    };
    ASSERT_TRUE(tavun_test::eventually(worker_ended));
    EXPECT_TRUE(seen().empty());
    app.call("request", {S("GET"), S("/api/v1/second"), tavun_pval_null(), closure_of("desktop_test_ok")});
    EXPECT_EQ(seen(), std::vector<std::string>{"ok {\"n\":1}"});
    app.settle("/api/v1/second");
    EXPECT_EQ(seen().size(), 2u);
}

TEST(DesktopRequest, NoticesReplaceEachOther) {
    Desktop app(by_path);
    app.call("flash", {S("已保存"), tavun_pval_bool(true)});
    EXPECT_EQ(app.notice(), "已保存");
    EXPECT_EQ(app.notice_colour(), "#25724B");
    app.call("flash", {S("失败了")});
    EXPECT_EQ(app.notice(), "失败了");
    EXPECT_EQ(app.notice_colour(), "#AB394B");
    app.call("flash", {S("")});
    EXPECT_EQ(app.notice(), "");
}

TEST(DesktopRequest, AFailingCallbackIsReportedAndTheClientGoesOn) {
    Desktop app(by_path);
    app.sign_in_as("{\"id\":3}");
    // The library's own list reply empties the notice line: let it land.
    ASSERT_TRUE(app.listed());
    // A success callback that throws on the reply.
    app.call("request", {S("GET"), S("/api/v1/bad"), tavun_pval_null(), closure_of("desktop_test_throw")});
    ASSERT_TRUE(app.settle("/api/v1/bad"));
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
    EXPECT_EQ(app.notice_colour(), "#AB394B");
    // An error callback that throws on a 401: the sign-out still happens.
    app.call("request", {S("GET"), S("/api/v1/expired"), tavun_pval_null(), closure_of("desktop_test_ok"), S(""),
                         closure_of("desktop_test_throw")});
    ASSERT_TRUE(app.settle("/api/v1/expired"));
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
    EXPECT_TRUE(app.exists("auth-submit"));
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
    // A layout callback that throws on the 500 ms tick.
    app.sign_in_as("{\"id\":3}");
    ASSERT_TRUE(app.listed());
    app.set(d::C_DESKTOP_LAYOUT, closure_of("desktop_test_throw0"));
    d::detail::arm_conversation_timers(app.ctl());
    app.client().advance(500);
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
    app.set(d::C_DESKTOP_LAYOUT, tavun_pval_null());
    // The timers still run: the next request is delivered.
    app.call("request", {S("GET"), S("/api/v1/after"), tavun_pval_null(), closure_of("desktop_test_ok")});
    ASSERT_TRUE(app.settle("/api/v1/after"));
    EXPECT_EQ(seen().back(), "ok {\"n\":1}");
}
