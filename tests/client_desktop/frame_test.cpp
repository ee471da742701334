// The page frame: the window shell signed in and out, the sidebar's
// highlight and navigation, the cached balance with its 15 s rule, and the
// account centre's way back to a conversation.
#include <atomic>
#include <chrono>
#include <thread>

#include "desktop_test.h"

using namespace desktop_test;

TEST(DesktopFrame, TheShellSignedInAndOut) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"available_minor\":0}"); });
    auto& c = app.client();
    EXPECT_FALSE(c.exists("desktop-sidebar"));
    EXPECT_FALSE(c.exists("header-account"));
    EXPECT_EQ(c.attr("notice", "text"), "");

    struct Case {
        const char* section;
        const char* highlighted;  // "" for none
    };
    for (const Case& k : {Case{"creation", "nav-creation"}, Case{"apps", "nav-apps"}, Case{"elsewhere", ""}}) {
        SCOPED_TRACE(k.section);
        app.set(d::C_USER, J("{\"id\":1,\"nickname\":\"一二三四五六七八九十甲乙丙\"}"));
        app.set(d::C_SECTION, S(k.section));
        app.call("base", {tavun_pval_bool(true)});
        EXPECT_TRUE(c.exists("desktop-sidebar"));
        EXPECT_EQ(c.attr("header-account", "label"), "费用账户");
        for (const char* id : {"nav-apps", "nav-creation", "nav-account"}) {
            const bool on = std::string(id) == k.highlighted;
            EXPECT_EQ(c.attr(id, "background"), on ? "#EEF1FF" : "#FFFFFF") << id;
            EXPECT_EQ(c.attr(id, "color"), on ? "#465AD5" : "#20283B") << id;
        }
        EXPECT_NE(c.tree().find("text=\"一二三四五六七八九十甲乙…\""), std::string::npos);
    }
    // A nickname of twelve characters stands whole; none shows nothing.
    app.set(d::C_USER, J("{\"id\":1,\"nickname\":\"一二三四五六七八九十甲乙\"}"));
    app.call("base", {tavun_pval_bool(true)});
    EXPECT_NE(c.tree().find("text=\"一二三四五六七八九十甲乙\""), std::string::npos);

    // The sidebar and the header's button navigate.
    struct Nav {
        const char* id;
        const char* page;
    };
    for (const Nav& n : {Nav{"nav-creation", "new-creation"}, Nav{"nav-apps", "my-apps"},
                         Nav{"nav-account", "account-settings"}, Nav{"header-account", "account-settings"}}) {
        SCOPED_TRACE(n.id);
        app.call("home");
        c.click(n.id);
        EXPECT_TRUE(c.exists(n.page));
    }
    app.call("navigate", {S("elsewhere")});
    EXPECT_TRUE(c.exists("new-creation"));

    // A heading without a subtitle adds the title alone.
    auto count = [&](const std::string& what) {
        const std::string xml = c.tree();
        size_t n = 0;
        for (size_t at = 0; (at = xml.find(what, at)) != std::string::npos; at++) n++;
        return n;
    };
    const size_t muted = count("color=\"#5F6D83\" fontSize=\"12\"");
    app.call("heading", {S("标题")});
    EXPECT_EQ(count("color=\"#5F6D83\" fontSize=\"12\""), muted);
    EXPECT_NE(c.tree().find("text=\"标题\" color=\"#20283B\" fontSize=\"26\""), std::string::npos);
    app.call("heading", {S("标题"), S("说明")});
    EXPECT_EQ(count("color=\"#5F6D83\" fontSize=\"12\""), muted + 1);
}

// The backend answers each balance request only once the test lets it
// through: a request delivers whatever replies have arrived by its end, so
// an answer the backend gave at once could land inside the very call that
// asked for it, and the frame's state before a reply could not be seen.
TEST(DesktopFrame, TheBalanceIsLoadedAtMostEvery15Seconds) {
    std::atomic<int> fail{0};
    std::atomic<int> minor{1500000};
    std::atomic<int> asked{0}, let_through{0};
    Desktop app([&](const BackendRequest& r) {
        if (r.path != "/api/v1/billing/account") return BackendReply::ok("{}");
        const int n = ++asked;
        while (let_through.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fail.load()) return BackendReply::refusal(503, "\"busy\"", "余额暂不可用");
        if (minor.load() < 0) return BackendReply::ok("{}");
        return BackendReply::ok("{\"available_minor\":" + std::to_string(minor.load()) + "}");
    });
    // Held replies go at the end, before the backend stops.
    struct Release {
        std::atomic<int>& gate;
        ~Release() { gate = 1 << 30; }
    } release{let_through};
    auto& c = app.client();
    const std::string path = "/api/v1/billing/account";
    auto label = [&] { return c.attr("header-account", "label"); };
    auto shows = [&](const std::string& want) { return app.until([&] { return label() == want; }); };
    // The sign-in page asks for none.
    app.call("auth", {S("register")});
    c.advance(500);
    EXPECT_EQ(app.count(path), 0u);

    app.sign_in_as("{\"id\":1}");
    EXPECT_EQ(label(), "费用账户");
    // A frame while the request is on its way sends none.
    app.call("home");
    let_through = 1;
    EXPECT_TRUE(shows("余额 ¥1.50")) << label();
    EXPECT_EQ(app.count(path), 1u);

    // Ten seconds later: the cached balance at once, no request.
    c.advance(10000);
    app.call("home");
    EXPECT_EQ(label(), "余额 ¥1.50");
    c.advance(200);
    EXPECT_EQ(app.count(path), 1u);

    // Fifteen seconds after the load: loaded again; the reply lands in the
    // frame on show even after more page changes.
    c.advance(4800);
    minor = 2000000;
    app.call("home");
    EXPECT_EQ(label(), "余额 ¥1.50");
    app.call("creationList");
    ASSERT_TRUE(app.until([&] { return app.count(path) == 2; }));
    let_through = 2;
    EXPECT_TRUE(shows("余额 ¥2.00")) << label();

    // A failed load shows its message, keeps the last balance, and the next
    // frame tries again at once.
    c.advance(15000);
    fail = 1;
    app.call("creationList");
    let_through = 3;
    EXPECT_TRUE(app.until([&] { return app.notice() == "余额暂不可用"; })) << app.notice();
    EXPECT_EQ(label(), "余额 ¥2.00");
    fail = 0;
    minor = -1;  // a reply without available_minor reads as 0
    app.call("home");
    let_through = 4;
    EXPECT_TRUE(shows("余额 ¥0.00")) << label();

    // Signing out forgets it: the next session loads it at once.
    app.call("clearSession");
    EXPECT_EQ(app.slot_json(d::C_AVAILABLE_BALANCE), "null");
    app.sign_in_as("{\"id\":1}");
    EXPECT_EQ(label(), "费用账户");
    EXPECT_TRUE(app.until([&] { return app.count(path) == 5; }));
}

TEST(DesktopFrame, TheAccountCentreReturnsToItsConversation) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{}"); });
    auto& c = app.client();
    app.sign_in_as("{\"id\":1}");
    app.call("openConversation", {S("c9")});
    app.call("account", {S("app-1"), S("记账")});
    EXPECT_TRUE(c.exists("bill-filter-app"));
    // The account centre's history request reaches the backend as built.
    ASSERT_TRUE(app.settle("/api/v1/billing/history?purpose=consumption&app=app-1&before="));
    EXPECT_EQ(c.attr("bill-filter-app", "qv:label"), "记账");
    c.click("account-back");
    EXPECT_TRUE(c.exists("desktop-creation-layout")) << app.notice() << c.tree();
    EXPECT_EQ(app.slot_json(d::C_CONVERSATION), "\"c9\"");
    // From the sidebar there is nothing to return to.
    c.click("nav-account");
    EXPECT_EQ(app.slot_json(d::C_CONVERSATION), "\"\"");
    app.call("account", {S("app-1"), S("记账")});
    c.click("account-back");
    EXPECT_TRUE(c.exists("bill-filter-app"));
    // The other targets, from the overview once the wallet has answered.
    app.call("account");
    ASSERT_TRUE(app.until([&] { return c.exists("account-connections"); }));
    c.click("account-connections");
    EXPECT_TRUE(c.exists("desktop-sidebar"));
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"account\"");
}
