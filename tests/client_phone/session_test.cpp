// One phone session end to end through the harness: sign in, the library,
// the creation list, a conversation with its history, the results face with
// the delivery page, and back out again; with a golden frame of the
// conversation screen. Then the desktop session's steps as far as the phone
// has them: the library of three, an application from an idea, its
// conversation through a run that delivers, the delivery card's opening
// (the launch ticket asked for the phone), and sign-out.
#include <mutex>

#include "golden_frames.h"
#include "phone_test.h"

using namespace phone_test;

namespace {

BackendReply service(const BackendRequest& r) {
    if (r.path == "/api/v1/auth/login")
        return BackendReply::ok("{\"token\":\"t1\",\"identity\":{\"id\":\"u1\",\"nickname\":\"Ada\"}}");
    if (r.path == "/api/v1/apps")
        return BackendReply::ok("{\"items\":[{\"id\":\"a1\",\"name\":\"记账本\",\"state\":\"ready\"}]}");
    if (r.path == "/api/v1/conversations")
        return BackendReply::ok(
            "{\"items\":[{\"id\":\"c1\",\"app_id\":\"a1\",\"name\":\"记账本\",\"run_state\":\"delivered\"}]}");
    if (r.path == "/api/v1/conversations/c1")
        return BackendReply::ok(
            "{\"id\":\"c1\",\"title\":\"记账本\",\"app_id\":\"a1\",\"messages\":["
            "{\"id\":\"m1\",\"role\":\"user\",\"content\":{\"text\":\"Make a budget book\"}},"
            "{\"id\":\"m2\",\"role\":\"assistant\",\"run_id\":\"run1\",\"content\":{\"text\":\"Done: the budget book "
            "is ready.\"}}],\"latest_run\":{\"id\":\"run1\",\"state\":\"delivered\"}}");
    if (r.path == "/api/v1/apps/a1/releases")
        return BackendReply::ok("{\"items\":[{\"id\":\"r1\",\"version\":\"1.0\",\"state\":\"verified\"}]}");
    if (r.path == "/api/v1/apps/a1/market-listing") return BackendReply::ok("{\"listing\":{\"id\":\"l1\"}}");
    return BackendReply::ok("{}");
}

}  // namespace

TEST(PhoneSession, SignInLibraryCreationConversationDelivery) {
    Phone app(service, Phone::on("android"));
    auto& c = app.client();
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "pw");
    c.click("auth-submit");
    ASSERT_TRUE(app.until([&] { return app.exists("open-a1"); }));
    c.click("nav-creation");
    ASSERT_TRUE(app.until([&] { return app.exists("creation-open-a1"); }));
    c.click("creation-open-a1");
    EXPECT_EQ(app.attr("mobile-conversation-title", "text"), "正在读取…");
    EXPECT_TRUE(app.exists("composer"));
    EXPECT_FALSE(app.exists("mobile-bottom-nav"));
    ASSERT_TRUE(app.until([&] { return c.tree().find("Make a budget book") != std::string::npos; }));
    EXPECT_EQ(tavun_array_count(halvex::app::prop(app.slot(p::P_CHAT_HISTORY), "rows")), 2);
    // The image-source row opens with the attach button and closes first on
    // back.
    c.click("attach-image");
    EXPECT_FALSE(app.attr("image-album", "qv:hidden") == "1");
    EXPECT_TRUE(app.back());
    EXPECT_EQ(app.attr("image-album", "qv:hidden"), "1");
    // The results: the delivery page with the managed market listing.
    c.click("results-toggle");
    ASSERT_TRUE(app.until([&] { return app.exists("delivery-open-r1"); }));
    ASSERT_TRUE(app.until([&] { return c.tree().find("text=\"管理市场展示\"") != std::string::npos; }));
    // Back leaves the results, then the conversation for the list.
    EXPECT_TRUE(app.back());
    EXPECT_FALSE(tavun::std_lib::truthy(app.slot(p::P_SHOWING_RESULTS)));
    EXPECT_TRUE(app.back());
    EXPECT_TRUE(app.until([&] { return app.exists("creation-open-a1"); }));
    EXPECT_EQ(text(app.slot(d::C_SECTION)), "creation");
}

TEST(PhoneSession, ConversationFrame) {
    Phone app(service);
    app.sign_in_as("{\"id\":\"u1\"}");
    ASSERT_TRUE(app.listed());
    app.call("openConversation", {S("c1")});
    ASSERT_TRUE(app.until([&] { return app.client().tree().find("Make a budget book") != std::string::npos; }));
    // The delivered run's verified release brings the delivery card.
    ASSERT_TRUE(app.until([&] { return app.exists("chat-open-delivery"); }));
    app.settle("/api/v1/apps/a1/releases");
    expect_window_golden(app.client().window(), "conversation");
}

TEST(PhoneSession, TheSendControlAndTheHeaderFollowTheRun) {
    Phone app(service);
    app.sign_in_as("{\"id\":\"u1\"}");
    app.call("openConversation", {S("c1")});
    // Until the first reply: disabled, "arrow-up" on the muted colour.
    EXPECT_EQ(app.attr("send-pause", "enabled"), "false");
    EXPECT_EQ(app.attr("mobile-conversation-title", "text"), "正在读取…");
    ASSERT_TRUE(app.until([&] { return app.attr("mobile-conversation-title", "text") == "记账本"; }));
    struct Case {
        const char* state;
        const char* text;
        const char* icon;
        bool enabled;
        const char* placeholder;
    };
    const Case cases[] = {
        {"running", "", "pause", true, "可先写下草稿…"},
        {"queued", "", "pause", true, "可先写下草稿…"},
        {"stop_requested", "x", "pause", false, "可先写下草稿…"},
        {"verifying", "x", "arrow-up", false, "可先写下草稿…"},
        {"client_tool_paused", "x", "arrow-up", false, "描述你想做的工具…"},
        {"delivered", "", "arrow-up", false, "描述想改进的地方…"},
        {"delivered", "  改一下 ", "arrow-up", true, "描述想改进的地方…"},
        {"awaiting_answer", "好", "arrow-up", true, "回复或提出修改意见…"},
        {"draft", " ", "arrow-up", false, "描述你想做的工具…"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.state) + " '" + k.text + "'");
        halvex::ui::widget_call(app.slot(d::C_COMPOSER), "setText", {S(k.text)});
        app.call("updateSendControl", {S(k.state)});
        app.call("updateRunHeader", {J("{\"title\":\"记账本\"}"), S(k.state)});
        EXPECT_EQ(app.attr("send-pause", "icon"), k.icon);
        EXPECT_EQ(app.attr("send-pause", "enabled") != "false", k.enabled);
        EXPECT_EQ(app.attr("send-pause", "background"), k.enabled ? "#465BD4" : "#CFD5E4");
        EXPECT_EQ(app.attr("composer", "placeholder"), k.placeholder);
    }
    // The title is cut to the header's width: 18 px a character.
    app.call("updateRunHeader", {J("{\"title\":\"一个名字非常非常非常非常长的应用\"}"), S("draft")});
    const std::string title = app.attr("mobile-conversation-title", "text");
    EXPECT_NE(title.find("…"), std::string::npos) << title;
}

TEST(PhoneSession, TheComposerGrowsToFourRowsAndTheDesignGetsItsButton) {
    Phone app(service);
    app.client().fixed_text_metrics();
    app.sign_in_as("{\"id\":\"u1\"}");
    app.call("openConversation", {S("c1")});
    ASSERT_TRUE(app.until([&] { return app.attr("mobile-conversation-title", "text") == "记账本"; }));
    const int64_t width = app.client().box("composer").width;
    ASSERT_GT(width, 30);
    const int64_t per_row = (width - 20) / 10;  // 10 px a character
    struct Case {
        std::string text;
        const char* height;
    };
    const Case cases[] = {
        {"", "42"},
        {std::string(per_row, 'a'), "42"},
        {std::string(per_row + 1, 'a'), "63"},
        {"a\nb\nc", "84"},
        {"a\n\nb\nc\nd\ne", "105"},
        {std::string(per_row * 10, 'a'), "105"},
        {"short", "42"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        app.call("resizeEditor", {S(k.text)});
        EXPECT_EQ(app.attr("composer", "height"), k.height);
    }
    // A design awaiting review in the current run gets one confirmation.
    app.set(d::C_RUN_STATE, J("{\"id\":\"run1\",\"state\":\"awaiting_review\"}"));
    app.call("renderActions", {S("awaiting_review"), J("{\"id\":\"d1\",\"run_id\":\"run0\"}")});
    EXPECT_FALSE(app.exists("mobile-confirm-design"));
    app.call("renderActions", {S("awaiting_review"), J("{\"id\":\"d1\",\"run_id\":\"run1\"}")});
    EXPECT_TRUE(app.exists("mobile-confirm-design"));
    EXPECT_EQ(app.attr("mobile-confirm-design", "label"), "确认方案并开始开发");
}

namespace {

// The desktop session's steps on the phone: the same three applications,
// the same idea, the same conversation through a run that delivers.
const char IDEA[] = "做一个记录每天开支的工具";

struct WholeService {
    std::mutex m;
    std::string create_body, message_body, ticket_body;
    bool sent = false;
    int running_reads = 2;
    bool logged_out = false;
    int logout_drops = 0;  // sign-outs answered by a dropped connection first

    BackendReply operator()(const BackendRequest& r) {
        std::lock_guard<std::mutex> g(m);
        const std::string& p = r.path;
        const std::string user =
            "{\"id\":\"m1\",\"role\":\"user\",\"content\":{\"text\":\"" + std::string(IDEA) + "\"}}";
        const bool delivered = sent && running_reads <= 0;
        if (p == "/api/v1/auth/login")
            return BackendReply::ok("{\"token\":\"t9\",\"identity\":{\"id\":\"u9\",\"nickname\":\"Ada\"}}");
        if (p == "/api/v1/auth/logout") {
            if (logout_drops > 0) {
                logout_drops--;
                return BackendReply::dropped();
            }
            logged_out = true;
        }
        if (p == "/api/v1/apps" && r.method == "POST") {
            create_body = r.body;
            return BackendReply::ok("{\"conversation_id\":\"c9\"}");
        }
        if (p == "/api/v1/apps")
            return BackendReply::ok(
                "{\"items\":[{\"id\":1,\"name\":\"记账本\",\"state\":\"ready\",\"current_version\":\"1.0\"},"
                "{\"id\":2,\"name\":\"番茄钟\",\"state\":\"ready\",\"current_version\":\"1.1\"},"
                "{\"id\":3,\"name\":\"读书清单\",\"state\":\"ready\",\"current_version\":\"2.0\"}]}");
        if (p == "/api/v1/conversations") return BackendReply::ok("{\"items\":[]}");
        if (p == "/api/v1/conversations/c9/messages" && r.method == "POST") {
            message_body = r.body;
            sent = true;
            return BackendReply::ok("{\"id\":\"run9\",\"state\":\"running\",\"progress\":{\"current\":\"coding\"}}");
        }
        if (p == "/api/v1/conversations/c9") {
            if (!sent) return BackendReply::ok("{\"id\":\"c9\",\"title\":\"记账助手\",\"app_id\":\"a9\",\"messages\":[]}");
            if (running_reads > 0) {
                running_reads--;
                return BackendReply::ok(
                    "{\"id\":\"c9\",\"title\":\"记账助手\",\"app_id\":\"a9\",\"messages\":[" + user +
                    "],\"latest_run\":{\"id\":\"run9\",\"state\":\"running\",\"progress\":{\"current\":\"coding\"}}}");
            }
            return BackendReply::ok("{\"id\":\"c9\",\"title\":\"记账助手\",\"app_id\":\"a9\",\"messages\":[" + user +
                                    ",{\"id\":\"m2\",\"role\":\"assistant\",\"run_id\":\"run9\",\"content\":{\"text\":"
                                    "\"记账助手已经做好了。\"}}],\"latest_run\":{\"id\":\"run9\",\"state\":\"delivered\"}}");
        }
        if (p == "/api/v1/apps/a9/releases")
            return BackendReply::ok(delivered ? "{\"items\":[{\"id\":\"rel9\",\"version\":\"1.0.0\",\"state\":"
                                                "\"verified\"}]}"
                                              : "{\"items\":[]}");
        if (p == "/api/v1/apps/a9/market-listing") return BackendReply::ok("{\"listing\":null}");
        if (p == "/api/v1/apps/a9/launch-ticket") {
            ticket_body = r.body;
            return BackendReply::refusal(403, "\"forbidden\"", "无权打开此应用");
        }
        return BackendReply::ok("{}");
    }
};

}  // namespace

TEST(PhoneSession, TheDesktopSessionsStepsOnThePhone) {
    WholeService service;
    Phone app([&](const BackendRequest& r) { return service(r); }, Phone::on("android"));
    auto& c = app.client();
    // Sign in; the library with the three applications.
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "secret-pass");
    c.click("auth-submit");
    ASSERT_TRUE(app.until([&] { return app.exists("open-3"); }));
    for (const char* name : {"记账本", "番茄钟", "读书清单"}) EXPECT_NE(c.tree().find(name), std::string::npos) << name;
    // A new application from an idea, from the creation list.
    c.click("nav-creation");
    ASSERT_TRUE(app.until([&] { return app.exists("new-creation"); }));
    c.click("new-creation");
    ASSERT_TRUE(app.exists("first-app-idea")) << c.tree();
    c.type("first-app-idea", IDEA);
    c.click("create-from-idea");
    // Its conversation opens and the idea goes out as its first message at
    // once, as on the desktop (nobody presses send); the run goes on to the
    // delivery.
    ASSERT_TRUE(app.until([&] { return app.count("/api/v1/conversations/c9/messages") >= 1; })) << c.tree();
    // The delivered run's answer is the delivery card of its release.
    ASSERT_TRUE(app.until([&] { return app.exists("chat-open-delivery"); }, 15000)) << c.tree();
    EXPECT_NE(c.tree().find("记账助手 · v1.0.0"), std::string::npos);
    EXPECT_EQ(app.attr("run-status", "text"), "已交付");
    {
        std::lock_guard<std::mutex> g(service.m);
        EXPECT_EQ(service.create_body, "{\"name\":\"" + std::string(IDEA) + "\",\"ui_profile\":\"mobile\"}");
        EXPECT_NE(service.message_body.find(IDEA), std::string::npos) << service.message_body;
    }
    // Opening it from the card asks the service for a launch ticket for
    // the phone; the service's refusal is what the page shows.
    c.click("chat-open-delivery");
    ASSERT_TRUE(app.until([&] { return app.count("/api/v1/apps/a9/launch-ticket") >= 1; })) << c.tree();
    {
        std::lock_guard<std::mutex> g(service.m);
        EXPECT_NE(service.ticket_body.find("\"os\":\"android\""), std::string::npos) << service.ticket_body;
    }
    ASSERT_TRUE(app.until([&] { return c.tree().find("无权打开此应用") != std::string::npos; })) << c.tree();
    // Back out and sign out through the account's settings.
    for (int i = 0; i < 5 && !app.exists("mobile-bottom-nav"); i++) app.back();
    ASSERT_TRUE(app.exists("mobile-bottom-nav")) << c.tree();
    c.click("nav-account");
    ASSERT_TRUE(app.until([&] { return app.exists("account-settings"); })) << c.tree();
    c.click("account-settings");
    ASSERT_TRUE(app.until([&] { return app.exists("logout"); }));
    // With the network down the notice says so and the user stays signed
    // in on the settings screen; the next try signs out.
    {
        std::lock_guard<std::mutex> g(service.m);
        service.logout_drops = 1;
    }
    c.click("logout");
    ASSERT_TRUE(c.answer_dialog("退出"));
    ASSERT_TRUE(app.until([&] { return app.count("/api/v1/auth/logout") == 1 && app.notice() != "" &&
                                       app.notice() != "正在提交…"; }))
        << app.notice();
    EXPECT_TRUE(app.exists("logout"));
    EXPECT_FALSE(app.exists("auth-submit"));
    EXPECT_NE(json(app.slot(d::C_USER)), "[]");
    c.click("logout");
    ASSERT_TRUE(c.answer_dialog("退出"));
    ASSERT_TRUE(app.until([&] { return app.exists("auth-submit"); })) << c.tree();
    std::lock_guard<std::mutex> g(service.m);
    EXPECT_TRUE(service.logged_out);
}
