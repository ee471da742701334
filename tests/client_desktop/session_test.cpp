// The controller's construction, its timers, the session restore with its
// three ends, and clearing the session (an expired one and a sign-out both
// drop the user's drafts).
#include "desktop_test.h"
#include "api.h"
#include "support/work_count.h"
#include "ui/theme/theme.h"

using namespace desktop_test;

namespace {

BackendReply not_found(const BackendRequest&) { return BackendReply::refusal(404, "\"not_found\"", "没有"); }

std::string saved_token(Pval config) {
    return text(halvex::app::session_store_get(halvex::app::session_store_new(config, S("user"))));
}

}  // namespace

TEST(DesktopSession, ConstructionShowsTheSignInPageWithTheTableItDeclares) {
    Desktop app(not_found);
    // The declared properties, in order, as the class table holds them.
    const auto rows = d::desktop_classes();
    const std::string props = halvex::app::class_property_text(rows[0]);
    EXPECT_EQ(std::count(props.begin(), props.end(), '\n') + 1, 71);
    EXPECT_EQ(props.substr(0, props.find('\n')), "#config\tHalvex\\Client\\Controller\\AppController");
    EXPECT_NE(props.find("-releaseRequestRevision\tHalvex\\Client\\Controller\\AppController"), std::string::npos);

    // Initial values, after the sign-in page's one frame.
    EXPECT_EQ(app.revision(), 1);
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"apps\"");
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
    EXPECT_EQ(app.slot_json(d::C_AUTH_PENDING_REVISION), "-1");
    EXPECT_EQ(app.slot_json(d::C_RELEASE_REQUEST_REVISION), "-1");
    EXPECT_EQ(app.slot_json(d::C_FOLLOW_LATEST), "true");
    EXPECT_EQ(app.slot_json(d::C_AVAILABLE_BALANCE), "null");
    EXPECT_EQ(app.slot_json(d::C_RESTORING_SESSION), "false");

    auto& c = app.client();
    const std::string xml = c.tree();
    EXPECT_NE(xml.find("Halvex · 把想法变成工具"), std::string::npos);
    EXPECT_EQ(c.attr("auth-submit", "label"), "登录") << xml;
    EXPECT_FALSE(c.exists("desktop-sidebar"));
    EXPECT_FALSE(c.exists("header-account"));
    // Nothing saved: no request, and the timers run on.
    c.advance(3000);
    EXPECT_TRUE(c.backend().requests().empty());
}

TEST(DesktopSession, RestoreEnds) {
    struct Case {
        const char* name;
        BackendReply reply;
        bool signed_in;
        bool token_kept;
        const char* notice;
    };
    const Case cases[] = {
        {"account", BackendReply::ok("{\"id\":7,\"nickname\":\"Ada\"}"), true, true, ""},
        {"expired", BackendReply::refusal(401, "\"unauthorized\"", "登录已过期"), false, false, "登录已过期"},
        {"server error", BackendReply::refusal(500, "\"internal\"", "服务暂不可用"), false, true, "服务暂不可用"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackendReply reply = k.reply;
        Desktop app([reply](const BackendRequest& r) { return r.path == "/api/v1/account" ? reply : not_found(r); },
                    Desktop::persisting("tok-1"));
        EXPECT_EQ(app.slot_json(d::C_RESTORING_SESSION), "true");
        ASSERT_TRUE(app.settle("/api/v1/account"));
        const auto sent = app.requests("/api/v1/account");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
        EXPECT_EQ(app.slot_json(d::C_RESTORING_SESSION), "false");
        EXPECT_EQ(app.exists("my-apps"), k.signed_in);
        EXPECT_EQ(app.exists("auth-submit"), !k.signed_in);
        EXPECT_EQ(saved_token(app.config()), k.token_kept ? "tok-1" : "");
        if (k.signed_in) {
            EXPECT_EQ(app.slot_json(d::C_USER), "{\"id\":7,\"nickname\":\"Ada\"}");
        } else {
            // One sign-in page: the wrapper's own sign-out needs a user.
            EXPECT_EQ(app.revision(), 1);
            EXPECT_EQ(app.notice(), k.notice);
            EXPECT_EQ(app.notice_colour(), "#AB394B");
        }
    }
}

TEST(DesktopSession, ANetworkFailureKeepsTheToken) {
    Desktop app([](const BackendRequest&) { return BackendReply::dropped(); },
                Desktop::persisting("tok-2"));
    // The transport retries with its own pauses; the test clock runs them.
    // The failure is shown once the retries are used up.
    EXPECT_TRUE(app.until([&] { return app.notice() == d::RETRIES_USED_NOTICE; }, 120000)) << app.client().tree();
    EXPECT_EQ(app.notice_colour(), "#AB394B");
    EXPECT_EQ(saved_token(app.config()), "tok-2");
    EXPECT_TRUE(app.exists("auth-submit"));
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
}

TEST(DesktopSession, SwitchingFormsDuringTheRestoreAbandonsIt) {
    for (const char* mode : {"register", "phone", "submit"}) {
        SCOPED_TRACE(mode);
        Desktop app([](const BackendRequest& r) {
            return r.path == "/api/v1/account" ? BackendReply::ok("{\"id\":7}") : not_found(r);
        }, Desktop::persisting("tok-3"));
        // The restore's request is on its way (started, not delivered).
        if (std::string(mode) == "submit") {
            app.client().type("auth-email", "ada@example.com");
            app.client().type("auth-password", "pw");
            app.client().click("auth-submit");
        } else {
            app.call("auth", {S(mode)});
        }
        EXPECT_EQ(saved_token(app.config()), "");
        app.settle("/api/v1/account");
        EXPECT_EQ(app.slot_json(d::C_USER), "[]");
        EXPECT_FALSE(app.exists("my-apps"));
        EXPECT_EQ(app.slot_json(d::C_RESTORING_SESSION), "false");
    }
}

TEST(DesktopSession, TheTimersTickTheirTargets) {
    Desktop app(not_found);
    auto& c = app.client();
    // The transfer tick reaches the launcher and the web-page reader; a
    // launcher keeps it armed.
    Pval launcher = tavun_new_dyn(S("DesktopTestTicker"), nullptr, 0);
    app.set(d::C_LAUNCHER, launcher);
    d::detail::arm_transfer_timer(app.ctl());
    c.advance(500);
    EXPECT_EQ(json(halvex::app::prop(launcher, "ticks")), "10");

    // The page tick refreshes the open conversation only when due.
    app.sign_in_as("{\"id\":1}");
    app.set(d::C_SECTION, S("creation"));
    app.set(d::C_CONVERSATION, S("c/1"));
    d::detail::arm_conversation_timers(app.ctl());
    c.advance(500);
    EXPECT_TRUE(app.settle("/api/v1/conversations/c%2F1"));
    EXPECT_EQ(app.slot_json(d::C_POLLING), "false");
    struct Block {
        const char* name;
        uint32_t slot;
        Pval value;
    };
    Pval reader = tavun_new_dyn(S("DesktopTestTicker"), nullptr, 0);
    const Block blocks[] = {{"polling", d::C_POLLING, tavun_pval_bool(true)},
                            {"web reader", d::C_WEB_READER, reader},
                            {"other section", d::C_SECTION, S("apps")},
                            {"no conversation", d::C_CONVERSATION, S("")},
                            {"not due", d::C_POLL_AT, tavun_pval_int(tavun::std_lib::int_of(tavun_time()) + 60)}};
    for (const Block& b : blocks) {
        SCOPED_TRACE(b.name);
        Pval before = app.slot(b.slot);
        app.set(d::C_POLL_AT, tavun_pval_int(0));
        app.set(b.slot, b.value);
        d::detail::arm_conversation_timers(app.ctl());
        const size_t n = app.count("/api/v1/conversations/c%2F1");
        c.advance(1000);
        EXPECT_EQ(app.count("/api/v1/conversations/c%2F1"), n);
        app.set(b.slot, before);
    }
    EXPECT_GT(tavun::std_lib::intval(halvex::app::prop(reader, "ticks")), 0);

    // The progress tick, every second, only with a conversation open on the
    // creation section (a tick-counting stand-in in the progress slot).
    Pval progress = tavun_new_dyn(S("DesktopTestTicker"), nullptr, 0);
    app.set(d::C_EXECUTION_PROGRESS, progress);
    app.set(d::C_POLLING, tavun_pval_bool(true));
    d::detail::arm_conversation_timers(app.ctl());
    c.advance(2000);
    EXPECT_EQ(json(halvex::app::prop(progress, "ticks")), "2");
    app.set(d::C_CONVERSATION, S(""));
    c.advance(2000);
    EXPECT_EQ(json(halvex::app::prop(progress, "ticks")), "2");
}

// The controller picks the light theme and nothing more: plain toolkit
// widgets (focus rings, progress, checked boxes) keep the toolkit's own
// style, on the desktop and on the phone.
TEST(DesktopSession, TheToolkitKeepsItsLightTheme) {
    {
        Desktop app(not_found);
        EXPECT_TRUE(tavun::ui::theme::current() == tavun::ui::theme::light());
    }
    Desktop::Options phone;
    phone.mobile = true;
    Desktop app(not_found, phone);
    EXPECT_TRUE(tavun::ui::theme::current() == tavun::ui::theme::light());
    EXPECT_FALSE(tavun::ui::theme::current().dark);
}

// Wake-ups of the UI thread's timers over simulated time: a page with
// nothing to poll arms none; the conversation page keeps its layout and
// progress ticks, and the 50 ms tick runs only while a request is out.
TEST(DesktopSession, AnIdlePageArmsNoTimer) {
    Desktop app([](const BackendRequest& r) {
        if (r.path == "/api/v1/apps") return BackendReply::ok("{\"items\":[]}");
        if (r.path == "/api/v1/billing/account") return BackendReply::ok("{\"available_minor\":0}");
        return BackendReply::ok(R"({"id":"c1","title":"记账本","messages":[],"app_id":"a1"})");
    });
    auto& c = app.client();
    namespace work = tavun::support::work;
    auto wake_ups = [&](int64_t ms) { return work::of(work::TIMER_CALLS, [&] { c.advance(ms); }); };
    // Every request answered and delivered (a loaded machine answers later).
    auto quiet = [&] {
        Pval api = app.slot(d::C_API);
        return app.until([&] {
            return tavun_array_count(tavun_object_get_prop(api.payload, api.tag, halvex::api::ASYNC_JOBS)) == 0 &&
                   tavun_array_count(tavun_object_get_prop(api.payload, api.tag, halvex::api::ASYNC_ACTIVE)) == 0;
        });
    };
    // The sign-in page.
    EXPECT_EQ(wake_ups(10000), 0u);
    // The library, once its list and balance have come.
    app.sign_in_as("{\"id\":1}");
    ASSERT_TRUE(app.settle("/api/v1/apps"));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(wake_ups(10000), 0u);
    // A request wakes the 50 ms tick until its answer is delivered.
    app.call("request", {S("GET"), S("/api/v1/thing"), tavun_pval_null(), closure_of("desktop_test_ok")});
    ASSERT_TRUE(app.until([&] { return !seen().empty(); }));
    EXPECT_EQ(wake_ups(10000), 0u);
    // The conversation page: 20 layout ticks and 10 progress ticks in 10 s
    // while its next refresh is not due (each refresh's request adds 50 ms
    // ticks for as long as its worker takes).
    app.call("openConversation", {S("c1")});
    ASSERT_TRUE(app.settle("/api/v1/conversations/c1"));
    ASSERT_TRUE(quiet());
    app.set(d::C_POLL_AT, tavun_pval_int(tavun::std_lib::int_of(tavun_time()) + 3600));
    EXPECT_EQ(wake_ups(10000), 30u);
    // Back to the library: its timers go again.
    app.call("navigate", {S("apps")});
    ASSERT_TRUE(app.settle("/api/v1/apps", 2));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(wake_ups(10000), 0u);
    // A launcher with nothing opening and nothing running: its first tick
    // finds nothing and the 50 ms tick stops.
    Pval made[3] = {app.slot(d::C_CONFIG), app.slot(d::C_API), app.slot(d::C_WINDOW)};
    app.set(d::C_LAUNCHER, tavun_new_dyn(S("Halvex\\Client\\Model\\Launcher"), made, 3));
    d::detail::arm_transfer_timer(app.ctl());
    EXPECT_EQ(wake_ups(10000), 1u);
}

TEST(DesktopSession, AnExpiredSessionAndASignOutBothDropTheDrafts) {
    // The sign-out's answers in turn: the network down, a refusal, success.
    std::atomic<int> logouts{0};
    Desktop app([&](const BackendRequest& r) {
        if (r.path == "/api/v1/auth/logout") {
            const int n = logouts++;
            if (n == 0) return BackendReply::dropped();
            if (n == 1) return BackendReply::refusal(500, "\"internal\"", "稍后再试");
        }
        return BackendReply::ok("{}");
    }, Desktop::persisting("tok-4"));
    app.settle("/api/v1/account");
    app.sign_in_as("{\"id\":7}");
    const std::string id(32, 'a');
    const std::string clip = text(app.call("pastedImagePath", {S(id)}));
    const std::string drafts =
        "{\"c1\":{\"text\":\"未发送\",\"picked\":{\"" + id + "\":{\"path\":\"" + clip +
        "\",\"state\":\"uploaded\",\"key\":\"k\"}},\"pending\":[]}}";
    Pval store = app.slot(d::C_DRAFT_STORE);
    auto stored = [&] { return json(halvex::app::draft_store_load(store, S("7"))); };
    // An unsent draft with a pasted image, on disk and in memory.
    auto draft = [&] {
        std::system(("mkdir -p \"$(dirname '" + clip + "')\" && echo png > '" + clip + "'").c_str());
        halvex::app::draft_store_save(store, S("7"), J(drafts));
        app.set(d::C_CONVERSATION_DRAFTS, J(drafts));
        ASSERT_NE(stored(), "[]");
    };
    draft();

    // A 401 through the wrapper (the session expired, or was signed out on
    // another device): signed out, and the drafts and the image go with it.
    Pval record = J("{\"ok\":false,\"status\":401,\"message\":\"登录已过期\"}");
    Pval args[] = {record, closure_of("desktop_test_ok"), tavun_pval_null(), tavun_pval_null(), app.ctl()};
    tavun_call_callable(S("__halvex_desktop_request_done"), args, 5);
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
    EXPECT_TRUE(app.exists("auth-submit"));
    EXPECT_EQ(app.notice(), "登录已过期");
    EXPECT_EQ(saved_token(app.config()), "");
    EXPECT_EQ(stored(), "[]");
    EXPECT_NE(std::system(("test -f '" + clip + "'").c_str()), 0);

    // A sign-out from the account centre's settings, confirmed. While it
    // fails, with the network down or refused by the service, its message
    // is shown and the user stays signed in on the settings screen, with
    // the token, the drafts and the clipboard image; once it succeeds the
    // session goes, and with it the drafts and the image.
    app.sign_in_as("{\"id\":7}");
    draft();
    halvex::app::session_store_save(app.slot(d::C_STORE), S("tok-5"));
    halvex::api::async_api_reset(app.slot(d::C_API), S("tok-5"));
    app.call("account");
    ASSERT_TRUE(app.exists("account-settings"));
    app.client().click("account-settings");
    for (size_t attempt = 1; attempt <= 3; attempt++) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(app.exists("logout"));
        app.client().click("logout");
        ASSERT_TRUE(app.client().answer_dialog("退出"));
        ASSERT_TRUE(app.settle("/api/v1/auth/logout", attempt));
        const auto sent = app.requests("/api/v1/auth/logout");
        ASSERT_EQ(sent.size(), attempt);
        EXPECT_EQ(sent.back().method, "POST");
        EXPECT_EQ(sent.back().body, "{}");
        EXPECT_EQ(sent.back().header("authorization"), "Bearer tok-5");
        EXPECT_EQ(sent.back().header("idempotency-key"), "");
        if (attempt == 3) break;
        // The request's failure is the notice; nothing else changed.
        ASSERT_TRUE(app.until([&] { return attempt == 1 ? app.notice() != "" : app.notice() == "稍后再试"; }))
            << app.notice();
        EXPECT_EQ(app.slot_json(d::C_USER), "{\"id\":7}");
        EXPECT_EQ(saved_token(app.config()), "tok-5");
        EXPECT_FALSE(app.exists("auth-submit"));
        EXPECT_TRUE(app.exists("logout"));
        EXPECT_NE(stored(), "[]");
        EXPECT_EQ(std::system(("test -f '" + clip + "'").c_str()), 0);
    }
    EXPECT_EQ(saved_token(app.config()), "");
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
    EXPECT_TRUE(app.exists("auth-submit"));
    EXPECT_EQ(stored(), "[]");
    EXPECT_NE(std::system(("test -f '" + clip + "'").c_str()), 0);
}
