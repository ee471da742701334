// The desktop views as they look: the sign-in page in its modes (what each
// form holds, in order), the phone-sized configuration's widths, and golden
// frames of the sign-in card and of the signed-in shell.
#include "desktop_test.h"
#include "golden_frames.h"

using namespace desktop_test;

namespace {

// The ids and labels of the page area's controls, top to bottom.
std::string outline(Desktop& app) {
    const std::string xml = app.client().tree();
    std::string out;
    for (size_t at = xml.find("<Container"); (at = xml.find('<', at + 1)) != std::string::npos;) {
        const size_t end = xml.find('>', at);
        const std::string el = xml.substr(at, end - at);
        auto value = [&](const std::string& key) {
            const size_t a = el.find(" " + key + "=\"");
            if (a == std::string::npos) return std::string();
            const size_t v = a + key.size() + 3;
            return el.substr(v, el.find('"', v) - v);
        };
        const std::string tag = el.substr(1, el.find(' ') - 1);
        if (tag == "TextField" || tag == "PasswordField" || tag == "Checkbox") out += value("id") + " ";
        else if (tag == "Button") out += (value("id").empty() ? value("label") : value("id")) + " ";
        else if (tag == "Text" && value("bold") == "true") out += "[" + value("text") + "] ";
        if (tag == "/Container") break;
    }
    return out;
}

}  // namespace

TEST(DesktopViews, EachFormShowsItsFields) {
    struct Case {
        const char* mode;
        const char* outline;
    };
    const Case cases[] = {
        {"login", "[欢迎回来] auth-email auth-password auth-submit 注册账户 忘记密码 验证邮箱 auth-phone auth-wechat auth-alipay "},
        {"register", "[创建你的账户] auth-email auth-nickname auth-password auth-agreement auth-submit 返回登录 忘记密码 验证邮箱 "},
        {"verify", "[验证邮箱] auth-link auth-submit 返回登录 注册账户 忘记密码 auth-resend "},
        {"resend", "[重新发送验证邮件] auth-email auth-submit 返回登录 注册账户 忘记密码 验证邮箱 "},
        {"forgot", "[找回密码] auth-email auth-submit 返回登录 注册账户 验证邮箱 "},
        {"reset", "[设置新密码] auth-link auth-password auth-submit 返回登录 注册账户 忘记密码 验证邮箱 "},
    };
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{}"); });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        app.call("auth", {S(k.mode)});
        EXPECT_EQ(outline(app), k.outline);
        EXPECT_EQ(app.client().attr("auth-password", "qv:value"), "");
    }
    // The verify page's resend button opens the resend form.
    app.call("auth", {S("verify")});
    app.client().click("auth-resend");
    EXPECT_EQ(app.client().attr("auth-submit", "label"), "提交");
    EXPECT_TRUE(app.client().exists("auth-email"));
    EXPECT_FALSE(app.client().exists("auth-link"));
}

TEST(DesktopViews, APhoneConfiguration) {
    Desktop::Options o;
    o.mobile = true;
    std::atomic<int> sent{0};
    Desktop app([&](const BackendRequest& r) {
        if (r.path == "/api/v1/auth/login" && r.body.find("\"device_name\":\"Halvex 手机\"") != std::string::npos)
            sent++;
        return BackendReply::ok("{}");
    }, o);
    auto& c = app.client();
    const std::string xml = c.tree();
    EXPECT_NE(xml.find("width=\"390\" height=\"844\""), std::string::npos);
    EXPECT_NE(xml.find("maxWidth=\"330\""), std::string::npos);
    EXPECT_NE(xml.find("width=\"354\" maxWidth=\"354\""), std::string::npos);
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "pw");
    c.click("auth-submit");
    EXPECT_TRUE(app.until([&] { return sent.load() == 1; }));
    app.call("identityForm", {tavun_pval_bool(false)});
    EXPECT_EQ(json(app.of(d::C_IDENTITY_CONTROLLER, "nativePlatform")),
              json(halvex::app::prop(app.config(), "platform")));
    EXPECT_NE(c.tree().find("maxWidth=\"340\""), std::string::npos);
}

TEST(DesktopViews, GoldenFrames) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"available_minor\":12340000}"); });
    app.call("flash", {S("请填写邮箱和密码")});
    expect_widget_golden(app.slot(d::C_ROOT).payload, "sign_in");
    app.sign_in_as("{\"id\":1,\"nickname\":\"Ada Lovelace 的工作室\"}");
    ASSERT_TRUE(app.until([&] { return app.client().attr("header-account", "label") == "余额 ¥12.34"; }));
    // The library's list comes in its own reply: the frame shows it loaded.
    ASSERT_TRUE(app.until([&] { return app.client().tree().find("全部应用 · 0") != std::string::npos; }));
    app.call("flash", {S("应用名称已更新"), tavun_pval_bool(true)});
    expect_widget_golden(app.slot(d::C_ROOT).payload, "shell_signed_in");
}

// The header at the window widths the desktop is used at: the logo and the
// slogan at the left, each on one line at its own width; the Spacer takes
// the free width, so the account button and the nickname end at the
// header's right edge (less its padding of 20); nothing leaves the header
// or overlaps. Read from the live tree.
TEST(DesktopViews, TheHeaderPutsTheAccountAtItsRightEnd) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"available_minor\":12340000}"); });
    app.sign_in_as("{\"id\":1,\"nickname\":\"Ada Lovelace 的工作室\"}");
    ASSERT_TRUE(app.until([&] { return app.client().attr("header-account", "label") == "余额 ¥12.34"; }));
    for (const int64_t width : {1240, 1600, 640}) {
        SCOPED_TRACE(width);
        app.client().set_width(width);
        const std::string xml = app.client().tree();
        const size_t account = widget_tree::element_of(xml, "header-account");
        ASSERT_NE(account, std::string::npos);
        const size_t header = widget_tree::parent_of(xml, account);
        const Box row = widget_tree::box_at(xml, header);
        EXPECT_EQ(row.x, 0);
        EXPECT_EQ(row.width, width);
        EXPECT_EQ(widget_tree::layout_faults_at(xml, header), std::vector<std::string>{});

        const size_t nickname = xml.find("<Text text=\"Ada Lovelace…\"", account);
        ASSERT_NE(nickname, std::string::npos);
        const Box name = widget_tree::box_at(xml, nickname), button = widget_tree::box_at(xml, account);
        EXPECT_EQ(name.x + name.width, width - 20);
        EXPECT_EQ(button.x + button.width + 16, name.x);
        EXPECT_EQ(name.width, widget_tree::need_at(xml, nickname).first);
        EXPECT_EQ(button.width, widget_tree::need_at(xml, account).first);

        const size_t slogan = xml.find("<Text text=\"把想法变成自己的工具\"", header);
        ASSERT_NE(slogan, std::string::npos);
        const Box s = widget_tree::box_at(xml, slogan);
        EXPECT_EQ(s.width, widget_tree::need_at(xml, slogan).first);
        EXPECT_EQ(s.height, 28);  // one line
    }
}
