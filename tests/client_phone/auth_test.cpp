// The phone sign-in page in its six modes and its forms: what each mode
// shows, in order; the checks before a request (a new password twice alike
// on registering and on a reset, a token for verify and reset); the request
// bodies; the steps after a reply; and a golden frame of the login page.
#include "golden_frames.h"
#include "phone_test.h"

using namespace phone_test;

namespace {

// Answers by path alone, whatever the method or body: the sign-in gets a token and user u1, the
// application list is empty, and every other path gets an empty object, which is all that the
// steps after the other forms need.
BackendReply replies(const BackendRequest& r) {
    if (r.path == "/api/v1/auth/login")
        return BackendReply::ok("{\"token\":\"t1\",\"identity\":{\"id\":\"u1\",\"nickname\":\"n\"}}");
    if (r.path == "/api/v1/apps") return BackendReply::ok("{\"items\":[]}");
    return BackendReply::ok("{}");
}

// The page's controls top to bottom: inputs and buttons by id (a button
// without one by its label), texts in brackets.
std::string outline(Phone& app) {
    const std::string xml = app.client().tree();
    std::string out;
    // The search starts one past the ScrollView's own '<', so the scroll view is not listed and
    // the first tag inside it is the first one looked at.
    for (size_t at = xml.find("<ScrollView"); (at = xml.find('<', at + 1)) != std::string::npos;) {
        const size_t end = xml.find('>', at);
        const std::string el = xml.substr(at, end - at);
        // Reads one attribute of the current tag, or an empty string when the tag lacks it. The
        // leading space keeps a key from matching the tail of a longer name, and the 3 covers the
        // space, the equals sign and the quote: for "id" the value starts 5 characters after the
        // match.
        auto value = [&](const std::string& key) {
            const size_t a = el.find(" " + key + "=\"");
            if (a == std::string::npos) return std::string();
            const size_t v = a + key.size() + 3;
            return el.substr(v, el.find('"', v) - v);
        };
        // A closing tag has no space, so find gives npos and the oversized count takes the whole
        // rest: "</ScrollView" reads as "/ScrollView", which the next line relies on to stop.
        const std::string tag = el.substr(1, el.find(' ') - 1);
        if (tag == "/ScrollView") break;
        if (tag == "TextField" || tag == "PasswordField" || tag == "Checkbox") out += value("id") + " ";
        else if (tag == "Button") {
            std::string v = value("id").empty() ? value("label") : value("id");
            // The star marks a button with the highlight background. In the expected outlines it
            // is on the mode tab of login and register, and on neither tab in the other four
            // modes.
            if (value("background") == "#EEF1FF") v += "*";
            out += v + " ";
        } else if (tag == "Text") out += "[" + value("text") + "] ";
    }
    return out;
}

// The body of the latest request to the path, since later matches overwrite earlier ones; empty
// when none was sent.
std::string body_of(Phone& app, const std::string& path) {
    std::string last;
    for (const auto& r : app.client().backend().requests())
        if (r.path == path) last = r.body;
    return last;
}

}  // namespace

// One Phone goes through all the modes, so a control left over from the mode before would show up
// in the next outline. The outline is compared as a whole string: an extra, missing or moved
// control fails it.
TEST(PhoneAuth, EachModeShowsItsForm) {
    struct Case {
        const char* mode;
        const char* outline;
    };
    const std::string head = "[◈ Halvex] [把想法变成自己的工具] ";
    // The link checks at the end pick rows 0, 1 and 5 by index, so a row added or moved here must
    // be followed there.
    const Case cases[] = {
        {"login", "auth-mode-login* auth-mode-register [欢迎回来] auth-phone auth-wechat auth-alipay [邮箱] auth-email "
                  "[密码] auth-password auth-submit 忘记密码 验证邮箱 "},
        {"register", "auth-mode-login auth-mode-register* [创建账户] [邮箱] auth-email [密码] auth-password [确认密码] "
                     "auth-password-confirm auth-agreement auth-submit 返回登录 "},
        {"forgot", "auth-mode-login auth-mode-register [找回密码] [邮箱] auth-email auth-submit 返回登录 "},
        {"reset", "auth-mode-login auth-mode-register [设置新密码] [邮件验证链接] auth-link [密码] auth-password "
                  "auth-submit 返回登录 "},
        {"verify", "auth-mode-login auth-mode-register [验证邮箱] [邮件验证链接] auth-link auth-submit 返回登录 "
                   "auth-resend "},
        {"resend", "auth-mode-login auth-mode-register [重新发送验证邮件] [邮箱] auth-email auth-submit 返回登录 "},
    };
    Phone app(replies);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        app.call("auth", {S(k.mode)});
        EXPECT_EQ(outline(app), head + k.outline);
        EXPECT_EQ(app.attr("auth-submit", "label"),
                  std::string(k.mode) == "login" ? "登录" : std::string(k.mode) == "register" ? "注册" : "提交");
        EXPECT_EQ(app.attr("auth-submit", "background"), "#465BD4");
    }
    // The links between the modes.
    app.call("auth", {S("verify")});
    // From here the page changes by its own buttons instead of the auth call, and must end up with
    // the same outline as the direct call gave.
    app.client().click("auth-resend");
    EXPECT_EQ(outline(app), head + cases[5].outline);
    app.client().click("auth-mode-register");
    EXPECT_EQ(outline(app), head + cases[1].outline);
    app.client().click("auth-mode-login");
    EXPECT_EQ(outline(app), head + cases[0].outline);
}

TEST(PhoneAuth, TheFormsCheckBeforeTheySend) {
    struct Case {
        const char* mode;
        const char* email;
        const char* password;
        const char* confirm;
        const char* link;
        bool agree;
        const char* notice;  // a refusal, or "" when the request goes out
        const char* action;
        const char* body;
    };
    const Case cases[] = {
        {"login", " ", "pw", "", "", false, "请填写邮箱和密码", "", ""},
        {"login", " a@x.org ", "pw", "", "", false, "", "login",
         "{\"email\":\"a@x.org\",\"password\":\"pw\",\"device_name\":\"Halvex 手机\"}"},
        {"register", "a@x.org", "pw", "pw2", "", true, "两次输入的密码不一致", "", ""},
        {"register", "a@x.org", "pw", "pw", "", false, "请先同意用户协议和隐私政策", "", ""},
        {"register", "ann@x.org", "pw", "pw", "", true, "", "register",
         "{\"email\":\"ann@x.org\",\"password\":\"pw\",\"nickname\":\"ann\",\"agreement_version\":\"v1\"}"},
        {"forgot", "", "", "", "", false, "请填写邮箱", "", ""},
        {"forgot", "a@x.org", "", "", "", false, "", "request-password-reset", "{\"email\":\"a@x.org\"}"},
        {"resend", "a@x.org", "", "", "", false, "", "resend-verification", "{\"email\":\"a@x.org\"}"},
        // Verify and reset check nothing: a link without a token sends an
        // empty one, and the backend answers it.
        {"verify", "", "", "", "  ", false, "", "verify", "{\"token\":\"\"}"},
        {"verify", "", "", "", "https://h.example/v?x=1", false, "", "verify", "{\"token\":\"\"}"},
        {"verify", "", "", "", " https://h.example/v?token=abc&x=1 ", false, "", "verify", "{\"token\":\"abc\"}"},
        {"verify", "", "", "", " tok9 ", false, "", "verify", "{\"token\":\"tok9\"}"},
        // A reset sends the new password as typed, even an empty one.
        {"reset", "", "new", "", "", false, "", "reset-password", "{\"token\":\"\",\"password\":\"new\"}"},
        {"reset", "", "", "", "tok", false, "", "reset-password", "{\"token\":\"tok\",\"password\":\"\"}"},
        {"reset", "", " new ", "", "tok", false, "", "reset-password", "{\"token\":\"tok\",\"password\":\" new \"}"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " " + k.notice);
        // A new Phone for each row: the checks below for no request at all, or for exactly one,
        // would otherwise count those of earlier rows.
        Phone app(replies);
        app.call("auth", {S(k.mode)});
        // An empty column leaves its field untouched. This is also what keeps a row from typing
        // into a field its mode does not have, such as a password in the forgot form.
        if (*k.email) app.client().type("auth-email", k.email);
        if (*k.password) app.client().type("auth-password", k.password);
        if (*k.confirm) app.client().type("auth-password-confirm", k.confirm);
        if (*k.link) app.client().type("auth-link", k.link);
        if (k.agree) app.client().toggle("auth-agreement");
        app.client().click("auth-submit");
        if (*k.notice) {
            EXPECT_EQ(app.notice(), k.notice);
            EXPECT_EQ(app.notice_colour(), "#AE3044");
            // Lets the client run on before looking, so that a request sent in spite of the
            // refusal would have time to reach the backend.
            app.client().advance(200);
            EXPECT_TRUE(app.client().backend().requests().empty());
            continue;
        }
        const std::string path = std::string("/api/v1/auth/") + k.action;
        ASSERT_TRUE(app.settle(path));
        EXPECT_EQ(app.count(path), 1u);
        // Compared as text, so the order of the keys matters and an added field fails the row.
        EXPECT_EQ(body_of(app, path), k.body);
    }
}

TEST(PhoneAuth, RepliesLeadToTheNextStep) {
    struct Case {
        const char* mode;
        const char* next_title;
        const char* notice;
    };
    const Case cases[] = {
        {"register", "验证邮箱", "注册请求已接收，请查看验证邮件"},
        {"forgot", "设置新密码", "如果邮箱可用，重置链接已进入发送队列"},
        {"resend", "验证邮箱", "如果邮箱符合条件，验证邮件已进入发送队列，请使用最新链接"},
        {"verify", "欢迎回来", "邮箱验证完成，请登录"},
        {"reset", "欢迎回来", "密码已更新，请重新登录"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        Phone app(replies);
        app.call("auth", {S(k.mode)});
        const std::string m = k.mode;
        // Fills just the fields the mode needs to pass its checks; a form that was refused would
        // never reach the pending state expected after the click.
        if (m == "register" || m == "forgot" || m == "resend") app.client().type("auth-email", "a@x.org");
        if (m == "verify" || m == "reset") app.client().type("auth-link", "tok");
        if (m == "register" || m == "reset") app.client().type("auth-password", "pw");
        if (m == "register") app.client().type("auth-password-confirm", "pw");
        if (m == "register") app.client().toggle("auth-agreement");
        app.client().click("auth-submit");
        // Looked at straight after the click, before the client is advanced: the button is already
        // disabled while the request is pending, so a second click cannot send the form again.
        EXPECT_EQ(app.attr("auth-submit", "enabled"), "false");
        EXPECT_EQ(app.notice(), "正在提交…");
        ASSERT_TRUE(app.until([&] { return app.notice() == k.notice; }));
        EXPECT_EQ(app.notice_colour(), "#25724B");
        // The notice and the next form's title are there together, so the notice has to outlast
        // the change of page.
        EXPECT_NE(app.client().tree().find(std::string("text=\"") + k.next_title + "\""), std::string::npos);
    }
    // Login leads to the library with the user signed in.
    Phone app(replies);
    // No auth call is needed first: a new Phone opens on the login form.
    app.client().type("auth-email", "a@x.org");
    app.client().type("auth-password", "pw");
    app.client().click("auth-submit");
    ASSERT_TRUE(app.until([&] { return app.exists("mobile-bottom-nav"); }));
    EXPECT_TRUE(app.exists("app-search"));
    EXPECT_EQ(json(tavun_array_get_quiet(app.slot(d::C_USER), S("id"))), "\"u1\"");
}

// The page calls out from its buttons, tabs and agreement box only: Enter
// in any field of any mode sends nothing, and editing a field after a
// failed check leaves the check's notice standing.
TEST(PhoneAuth, TheFormCallsOutFromItsButtonsOnly) {
    Phone app(replies);
    auto& c = app.client();
    struct Case {
        const char* mode;
        std::vector<const char*> fields;
        const char* check;  // the notice of submitting the empty form, "" when it sends
    };
    const Case cases[] = {
        {"login", {"auth-email", "auth-password"}, "请填写邮箱和密码"},
        {"register", {"auth-email", "auth-password", "auth-password-confirm"}, "请填写邮箱和密码"},
        {"forgot", {"auth-email"}, "请填写邮箱"},
        {"resend", {"auth-email"}, "请填写邮箱"},
        {"verify", {"auth-link"}, ""},
        {"reset", {"auth-link", "auth-password"}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        app.call("auth", {S(k.mode)});
        // The same Phone serves every row, so the requests are compared with the count before the
        // typing, not with zero.
        const size_t sent = c.backend().requests().size();
        for (const char* id : k.fields) {
            c.type(id, "a@x.org");
            c.press_key("Enter");
        }
        c.advance(200);
        EXPECT_EQ(c.backend().requests().size(), sent);
        // The count alone would miss an Enter that submits the register form: its agreement box is
        // not ticked, so the form would be refused without a request and only a notice would tell.
        EXPECT_EQ(app.notice(), "");
        // Verify and reset have no check to fail; submitting them empty would send a request.
        if (*k.check == 0) continue;
        // The fields still hold the text typed above, so they are emptied through the page's own
        // widgets for the submit to meet an empty form.
        for (const char* id : k.fields)
            halvex::ui::widget_call(halvex::ui::widget_call(app.slot(d::C_PAGE), "findById", {S(id)}), "setText",
                                    {S("")});
        c.click("auth-submit");
        EXPECT_EQ(app.notice(), k.check);
        c.type(k.fields[0], "b");
        EXPECT_EQ(app.notice(), k.check);
    }
}

// The notice bar shows the pending sign-in and the refusal that ends it,
// in the phone's colours.
TEST(PhoneAuth, TheNoticeBarShowsThePendingSignInAndItsFailure) {
    // Refuses the sign-in only; other paths get the usual replies.
    Phone app([](const BackendRequest& r) {
        if (r.path == "/api/v1/auth/login") return BackendReply::refusal(401, "\"bad_credentials\"", "邮箱或密码错误");
        return replies(r);
    });
    auto& c = app.client();
    EXPECT_EQ(app.attr("notice", "visible"), "false");
    c.type("auth-email", "a@x.org");
    c.type("auth-password", "pw");
    c.click("auth-submit");
    EXPECT_EQ(app.notice(), "正在提交…");
    // The pending text has the same colour as a refusal; only the success notices use the other
    // one, "#25724B".
    EXPECT_EQ(app.notice_colour(), "#AE3044");
    // A bar that is shown reads as "" here, not as "true"; "false" is the hidden state seen before
    // the click.
    EXPECT_EQ(app.attr("notice", "visible"), "");
    ASSERT_TRUE(app.until([&] { return app.notice() == "邮箱或密码错误"; }));
    EXPECT_EQ(app.notice_colour(), "#AE3044");
    EXPECT_EQ(app.attr("notice", "visible"), "");
    // A refusal is an answer and is not retried, unlike the dropped connection in the next test.
    EXPECT_EQ(app.count("/api/v1/auth/login"), 1u);
    // A registration's check failing.
    app.call("auth", {S("register")});
    c.type("auth-email", "a@x.org");
    c.type("auth-password", "pw");
    c.type("auth-password-confirm", "pw2");
    c.click("auth-submit");
    EXPECT_EQ(app.notice(), "两次输入的密码不一致");
}

// The service down at first: the notice bar keeps "正在提交…" through the
// API client's retries, until the sign-in gets through.
TEST(PhoneAuth, TheNoticeBarWaitsThroughTheRetries) {
    // Declared before the Phone because the backend's handler keeps a reference to it, and so it
    // is destroyed after the Phone.
    std::atomic<int> drops{1};
    Phone app([&drops](const BackendRequest& r) {
        // fetch_sub gives the value before the subtraction: the first sign-in sees 1 and is
        // dropped, the second sees 0 and gets its reply. The path is tested first, so other
        // requests do not use up the drop.
        if (r.path == "/api/v1/auth/login" && drops.fetch_sub(1) > 0) return BackendReply::dropped();
        return replies(r);
    });
    auto& c = app.client();
    c.type("auth-email", "a@x.org");
    c.type("auth-password", "pw");
    c.click("auth-submit");
    EXPECT_EQ(app.notice(), "正在提交…");
    bool changed = false;
    ASSERT_TRUE(app.until([&] {
        // The navigation is looked for first, so that the notice is no longer judged once the
        // library has replaced the sign-in page.
        if (app.exists("mobile-bottom-nav")) return true;
        changed = changed || app.notice() != "正在提交…";
        return false;
    }));
    EXPECT_FALSE(changed);
    // The dropped attempt and the one retry that got through.
    EXPECT_EQ(app.count("/api/v1/auth/login"), 2u);
}

TEST(PhoneAuth, QuickSignInStartsTheIdentityLogin) {
    Phone app(replies);
    app.client().click("auth-phone");
    EXPECT_FALSE(app.exists("auth-submit"));
    // The form is gone and the identity controller's slot is filled, which shows that the click
    // handed over to the identity login and did not merely clear the page.
    EXPECT_NE(TAVUN_TYPE_CODE(app.slot(d::C_IDENTITY_CONTROLLER)), TAVUN_T_NULL);
}

TEST(PhoneAuth, TheAgreementBoxSetsTheFlag) {
    Phone app(replies);
    app.call("auth", {S("register")});
    EXPECT_FALSE(tavun::std_lib::truthy(app.slot(d::C_AGREEMENT)));
    app.client().toggle("auth-agreement");
    EXPECT_TRUE(tavun::std_lib::truthy(app.slot(d::C_AGREEMENT)));
    app.client().toggle("auth-agreement");
    EXPECT_FALSE(tavun::std_lib::truthy(app.slot(d::C_AGREEMENT)));
    // The third toggle leaves the flag set, so the click on the register tab has something to
    // clear: building the form anew asks for the agreement again.
    app.client().toggle("auth-agreement");
    app.client().click("auth-mode-register");
    EXPECT_FALSE(tavun::std_lib::truthy(app.slot(d::C_AGREEMENT)));
}

TEST(PhoneAuth, LoginPageFrame) {
    Phone app(replies);
    // The first frame is the page as the application opens it, the second the register form drawn
    // in the same window.
    expect_window_golden(app.client().window(), "sign_in_login");
    app.call("auth", {S("register")});
    expect_window_golden(app.client().window(), "sign_in_register");
}
