// Sign-in: the six forms' request bodies (php-cli builds the same body from
// the same field texts with PHP's own trim, parse_url, parse_str and
// json_encode), the checks before sending, the one-request-per-page guard
// (also when the success callback throws), the replies' pages and notices,
// the origin rule for passwords, and the identity page's callables.
#include "desktop_test.h"
#include "harness_internals.h"

#include <fstream>

using namespace desktop_test;

namespace {

BackendReply accept_all(const BackendRequest& r) {
    if (r.path == "/api/v1/auth/login")
        return BackendReply::ok("{\"token\":\"tok-9\",\"identity\":{\"id\":9,\"nickname\":\"Ada\"}}");
    if (r.path == "/api/v1/account") return BackendReply::ok("{\"id\":9,\"nickname\":\"Ada Lovelace\"}");
    return BackendReply::ok("{}");
}

// The body PHP builds for a form of `mode` from the field texts.
std::string php_body(const std::string& mode, const std::string& email, const std::string& password,
                     const std::string& nickname, const std::string& link) {
    const Scratch dir;
    const std::string script = dir / "body.php";
    std::ofstream(script) << R"PHP(<?php
[, $mode, $email, $password, $nickname, $link] = $argv;
if ($mode === 'login' || $mode === 'register') {
    $body = ['email' => trim($email), 'password' => $password];
    if ($mode === 'login') $body['device_name'] = 'Halvex 桌面';
    else { $body['nickname'] = trim($nickname); $body['agreement_version'] = 'v1'; }
} elseif ($mode === 'forgot' || $mode === 'resend') {
    $body = ['email' => trim($email)];
} else {
    $text = trim($link);
    $parts = parse_url($text);
    if (is_array($parts) && isset($parts['query'])) { parse_str($parts['query'], $q); $token = (string)($q['token'] ?? ''); }
    else $token = $text;
    $body = ['token' => $token];
    if ($mode === 'reset') $body['password'] = $password;
}
echo json_encode($body, JSON_UNESCAPED_UNICODE);
)PHP";
    std::string cmd = "php " + script;
    for (const std::string& a : {mode, email, password, nickname, link}) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += " " + q + "'";
    }
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

}  // namespace

TEST(DesktopSignIn, EachFormSendsItsBody) {
    REQUIRE_TOOL("php");
    struct Case {
        const char* mode;
        const char* action;
        const char* email;
        const char* password;
        const char* nickname;
        const char* link;
    };
    const Case cases[] = {
        {"login", "login", "  ada@example.com \t", "  pass word  ", "", ""},
        {"login", "login", "ada@example.com", "   ", "", ""},
        {"register", "register", " ada@example.com ", "secret-1", "  艾达 ", ""},
        {"register", "register", "ada@example.com", "secret-1", "", ""},
        {"forgot", "request-password-reset", " ada@example.com", "", "", ""},
        {"resend", "resend-verification", "ada@example.com ", "", "", ""},
        {"verify", "verify", "", "", "", " https://halvex.example/verify?a=1&token=t%2B1&b=2 "},
        {"verify", "verify", "", "", "", "bare-token-123"},
        {"verify", "verify", "", "", "", "https://halvex.example/verify?a=1"},
        {"verify", "verify", "", "", "", "https://halvex.example/verify/abc"},
        {"verify", "verify", "", "", "", ""},
        {"reset", "reset-password", "", " new pass ", "", "https://halvex.example/r?token=xyz"},
        {"reset", "reset-password", "", "", "", ""},
    };
    // Every form accepted with empty data: a login without a token stays on
    // its page, so only the forms' own requests are sent.
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{}"); });
    auto& c = app.client();
    size_t sent = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " " + k.email + k.link);
        app.call("auth", {S(k.mode)});
        if (std::string(k.mode) == "register") c.toggle("auth-agreement");
        for (auto [id, value] : {std::pair{"auth-email", k.email}, {"auth-password", k.password},
                                 {"auth-nickname", k.nickname}, {"auth-link", k.link}})
            if (*value) c.type(id, value);
        c.click("auth-submit");
        EXPECT_EQ(app.notice(), "正在提交…");
        EXPECT_EQ(app.notice_colour(), "#AB394B");
        const std::string path = std::string("/api/v1/auth/") + k.action;
        ASSERT_TRUE(app.until([&] { return c.backend().requests().size() > sent; }));
        const BackendRequest r = c.backend().requests()[sent++];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, path);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("idempotency-key").size(), 32u);
        EXPECT_EQ(r.body, php_body(k.mode, k.email, k.password, k.nickname, k.link));
        app.settle(path, 0);
    }
}

TEST(DesktopSignIn, ChecksBeforeSending) {
    struct Case {
        const char* mode;
        const char* email;
        const char* password;
        bool tick;
        const char* notice;
    };
    const Case cases[] = {
        {"login", "", "pw", false, "请填写邮箱和密码"},
        {"login", "   ", "pw", false, "请填写邮箱和密码"},
        {"login", "a@b.c", "", false, "请填写邮箱和密码"},
        {"register", "a@b.c", "pw", false, "请先同意用户协议和隐私政策"},
        {"forgot", " ", "", false, "请填写邮箱"},
        {"resend", "", "", false, "请填写邮箱"},
    };
    Desktop app(accept_all);
    auto& c = app.client();
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + "/" + k.email);
        app.call("auth", {S(k.mode)});
        if (*k.email) c.type("auth-email", k.email);
        if (*k.password) c.type("auth-password", k.password);
        c.click("auth-submit");
        EXPECT_EQ(app.notice(), k.notice);
        EXPECT_EQ(app.notice_colour(), "#AB394B");
        EXPECT_EQ(c.attr("auth-submit", "enabled"), "");
    }
    // Ticking the box, then unticking it again by switching forms.
    app.call("auth", {S("register")});
    c.toggle("auth-agreement");
    EXPECT_EQ(app.slot_json(d::C_AGREEMENT), "true");
    app.call("auth", {S("login")});
    app.call("auth", {S("register")});
    EXPECT_EQ(app.slot_json(d::C_AGREEMENT), "false");
    c.advance(500);
    EXPECT_TRUE(c.backend().requests().empty());
}

TEST(DesktopSignIn, OneRequestPerPageAndItsReply) {
    std::atomic<int> fail{1};
    Desktop app([&fail](const BackendRequest& r) {
        if (r.path == "/api/v1/auth/login" && fail.load())
            return BackendReply::refusal(401, "\"bad_credentials\"", "邮箱或密码错误");
        return accept_all(r);
    }, Desktop::persisting());
    auto& c = app.client();
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "wrong");
    c.click("auth-submit");
    c.click("auth-submit");
    EXPECT_EQ(c.attr("auth-submit", "enabled"), "false");
    EXPECT_EQ(app.slot_json(d::C_AUTH_PENDING_REVISION), std::to_string(app.revision()));
    ASSERT_TRUE(app.settle("/api/v1/auth/login"));
    // One request; a 401 here is a failed sign-in, not an expired session.
    EXPECT_EQ(app.count("/api/v1/auth/login"), 1u);
    EXPECT_EQ(app.notice(), "邮箱或密码错误");
    EXPECT_EQ(app.notice_colour(), "#AB394B");
    EXPECT_EQ(c.attr("auth-submit", "enabled"), "");
    EXPECT_EQ(app.slot_json(d::C_AUTH_PENDING_REVISION), "-1");
    EXPECT_EQ(c.attr("auth-email", "qv:value"), "ada@example.com");

    // Submitted again: a new key, and the sign-in this time.
    fail = 0;
    c.click("auth-submit");
    ASSERT_TRUE(app.settle("/api/v1/auth/login", 2));
    const auto sent = app.requests("/api/v1/auth/login");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
    EXPECT_TRUE(app.exists("my-apps"));
    EXPECT_EQ(app.slot_json(d::C_USER), "{\"id\":9,\"nickname\":\"Ada\"}");
    EXPECT_EQ(text(halvex::app::session_store_get(app.slot(d::C_STORE))), "tok-9");
    EXPECT_EQ(json(halvex::app::prop(app.slot(d::C_API), "token")), "\"tok-9\"");
}

TEST(DesktopSignIn, AReplyWithoutATokenStoresNothing) {
    for (const char* data : {"{\"identity\":{\"id\":9}}", "{\"token\":\"\",\"identity\":{\"id\":9}}",
                             "{\"token\":5,\"identity\":{\"id\":9}}", "{\"token\":\"t\"}", "null"}) {
        SCOPED_TRACE(data);
        const std::string reply = data;
        Desktop app([reply](const BackendRequest&) { return BackendReply::ok(reply); }, Desktop::persisting());
        auto& c = app.client();
        c.type("auth-email", "ada@example.com");
        c.type("auth-password", "pw");
        c.click("auth-submit");
        ASSERT_TRUE(app.settle("/api/v1/auth/login"));
        EXPECT_EQ(app.notice(), "登录回复无效，请重试");
        EXPECT_EQ(app.slot_json(d::C_USER), "[]");
        EXPECT_TRUE(app.exists("auth-submit"));
        EXPECT_EQ(text(halvex::app::session_store_get(app.slot(d::C_STORE))), "");
        EXPECT_EQ(c.attr("auth-password", "qv:value"), "");
    }
}

TEST(DesktopSignIn, AcceptedFormsLeadToTheirNextPage) {
    struct Case {
        const char* mode;
        const char* title;  // of the page that follows
        const char* notice;
    };
    const Case cases[] = {
        {"register", "验证邮箱", "注册请求已接收，请查看验证邮件"},
        {"forgot", "设置新密码", "如果邮箱可用，重置链接已进入发送队列"},
        {"resend", "验证邮箱", "如果邮箱符合条件，验证邮件已进入发送队列，请使用最新链接"},
        {"verify", "欢迎回来", "邮箱验证完成，请登录"},
        {"reset", "欢迎回来", "密码已更新，请重新登录"},
    };
    Desktop app(accept_all);
    auto& c = app.client();
    size_t n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        app.call("auth", {S(k.mode)});
        if (std::string(k.mode) == "register") c.toggle("auth-agreement");
        for (auto [id, value] : {std::pair{"auth-email", "ada@example.com"}, {"auth-password", "secret-1"},
                                 {"auth-link", "tok"}})
            if (c.exists(id)) c.type(id, value);
        c.click("auth-submit");
        ASSERT_TRUE(app.until([&] { return c.backend().requests().size() > n; }));
        n++;
        ASSERT_TRUE(app.until([&] { return app.notice() == k.notice; })) << app.notice();
        EXPECT_EQ(app.notice_colour(), "#25724B");
        EXPECT_NE(c.tree().find(std::string("text=\"") + k.title + "\""), std::string::npos);
    }
}

TEST(DesktopSignIn, ALateReplyOfAnEarlierFormChangesNothing) {
    Desktop app([](const BackendRequest& r) {
        if (r.path == "/api/v1/auth/login") {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return accept_all(r);
        }
        return BackendReply::ok("{}");
    });
    auto& c = app.client();
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "pw");
    c.click("auth-submit");
    app.call("auth", {S("forgot")});
    c.type("auth-email", "ada@example.com");
    c.click("auth-submit");  // a new page: sent at once
    ASSERT_TRUE(app.settle("/api/v1/auth/request-password-reset"));
    app.settle("/api/v1/auth/login");
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
    EXPECT_FALSE(app.exists("my-apps"));
    EXPECT_EQ(app.notice(), "如果邮箱可用，重置链接已进入发送队列");
}

TEST(DesktopSignIn, TheGuardIsReleasedWhenTheSuccessCallbackThrows) {
    Desktop app(accept_all);
    auto& c = app.client();
    Pval body = J("{\"email\":\"a@b.c\"}");
    app.call("authRequest", {S("resend-verification"), body, closure_of("desktop_test_throw")});
    EXPECT_EQ(c.attr("auth-submit", "enabled"), "false");
    ASSERT_TRUE(app.settle("/api/v1/auth/resend-verification"));
    EXPECT_EQ(app.notice(), d::GENERIC_FAILURE);
    EXPECT_EQ(app.slot_json(d::C_AUTH_PENDING_REVISION), "-1");
    EXPECT_EQ(c.attr("auth-submit", "enabled"), "");
    app.call("authRequest", {S("resend-verification"), body, closure_of("desktop_test_ok")});
    ASSERT_TRUE(app.settle("/api/v1/auth/resend-verification", 2));
    EXPECT_EQ(seen(), std::vector<std::string>{"ok []"});
}

// A refused start of the WeChat or Alipay sign-in brings the sign-in page
// back with the refusal, instead of leaving an empty page.
TEST(DesktopSignIn, ARefusedProviderStartKeepsAWayBack) {
    for (const char* provider : {"wechat", "alipay"}) {
        SCOPED_TRACE(provider);
        Desktop app([](const BackendRequest& r) {
            if (r.path == "/api/v1/auth/oauth/start")
                return BackendReply::refusal(503, "\"provider_unavailable\"", "第三方登录暂不可用");
            return accept_all(r);
        });
        auto& c = app.client();
        c.click(std::string("auth-") + provider);
        EXPECT_FALSE(c.exists("auth-submit"));
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/start"));
        ASSERT_TRUE(app.until([&] { return c.exists("auth-submit"); }));
        EXPECT_EQ(c.attr("auth-submit", "label"), "登录");
        EXPECT_EQ(app.notice(), "第三方登录暂不可用");
        EXPECT_EQ(app.notice_colour(), "#AB394B");
        EXPECT_TRUE(c.exists(std::string("auth-") + provider));
    }
}

// The forms take no keys of their own: no field starts with the keyboard,
// and Enter in a form's last field sends nothing; the button sends.
TEST(DesktopSignIn, OnlyTheButtonSendsAForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"login", "auth-email"}, {"register", "auth-email"}, {"forgot", "auth-email"}, {"verify", "auth-link"}};
    for (const auto& [mode, field] : cases) {
        SCOPED_TRACE(mode);
        Desktop app(accept_all);
        app.call("auth", {S(mode)});
        EXPECT_EQ(app.client().attr(field, "qv:focused"), "");
    }
    Desktop app(accept_all);
    auto& c = app.client();
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "pw");
    c.press_key("Enter");
    c.advance(500);
    EXPECT_EQ(app.count("/api/v1/auth/login"), 0u);
    c.click("auth-submit");
    ASSERT_TRUE(app.settle("/api/v1/auth/login"));
    EXPECT_EQ(app.count("/api/v1/auth/login"), 1u);
    EXPECT_TRUE(app.exists("my-apps"));
}

// An idle library after a sign-in paints nothing: the field that had the
// keyboard went with the sign-in page, and its caret, no longer on screen,
// repainted the whole window every 530 ms until the next click or key.
// Counted: whole-window repaints over five idle seconds.
TEST(DesktopSignIn, AnIdleLibraryAfterSigningInPaintsNothing) {
    Desktop app(accept_all);
    auto& c = app.client();
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "pw");
    c.click("auth-submit");
    ASSERT_TRUE(app.settle("/api/v1/auth/login"));
    ASSERT_TRUE(app.exists("my-apps"));
    c.advance(2000);
    ui_canvas_render(c.window_value());
    const uint64_t before = client_test::internals::paint_revision();
    c.advance(5000);
    EXPECT_EQ(client_test::internals::paint_revision() - before, 0u);
    // A caret on the page blinks without repainting the window either.
    c.focus("app-search");
    ui_canvas_render(c.window_value());
    const uint64_t focused = client_test::internals::paint_revision();
    c.advance(5000);
    EXPECT_EQ(client_test::internals::paint_revision() - focused, 0u);
}

// The service down at first: the form keeps saying "正在提交…" (in the
// notice line's one failure colour) through the API client's retries, its
// button disabled; the sign-in that gets through leads to the library.
TEST(DesktopSignIn, TheFormWaitsThroughTheRetries) {
    std::atomic<int> drops{2};
    Desktop app([&drops](const BackendRequest& r) {
        if (r.path == "/api/v1/auth/login" && drops.fetch_sub(1) > 0) return BackendReply::dropped();
        return accept_all(r);
    });
    auto& c = app.client();
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "pw");
    c.click("auth-submit");
    EXPECT_EQ(app.notice(), "正在提交…");
    EXPECT_EQ(app.notice_colour(), "#AB394B");
    bool changed = false;
    ASSERT_TRUE(app.until([&] {
        if (app.exists("my-apps")) return true;
        changed = changed || app.notice() != "正在提交…" || c.attr("auth-submit", "enabled") != "false";
        return false;
    }));
    EXPECT_FALSE(changed);
    EXPECT_EQ(app.count("/api/v1/auth/login"), 3u);
}

// A notice of the form's checks stays while the user edits the fields: the
// notice line changes only with the next notice or page.
TEST(DesktopSignIn, ACheckNoticeStaysWhileAFieldChanges) {
    Desktop app(accept_all);
    auto& c = app.client();
    c.click("auth-submit");
    EXPECT_EQ(app.notice(), "请填写邮箱和密码");
    c.type("auth-email", "a");
    c.type("auth-password", "p");
    EXPECT_EQ(app.notice(), "请填写邮箱和密码");
}

TEST(DesktopSignIn, APasswordGoesOnlyToAnOriginThatCarriesSecrets) {
    Desktop app(accept_all);
    auto& c = app.client();
    tavun_object_set_named(app.config(), "origin", 6, S("http://halvex.example"));
    c.type("auth-email", "ada@example.com");
    c.type("auth-password", "pw");
    c.click("auth-submit");
    EXPECT_EQ(app.notice(), "后端地址不安全，未发送");
    c.advance(500);
    EXPECT_TRUE(c.backend().requests().empty());
    EXPECT_EQ(app.slot_json(d::C_AUTH_PENDING_REVISION), "-1");
}

TEST(DesktopSignIn, TheIdentityPage) {
    Desktop app(accept_all, Desktop::persisting());
    auto& c = app.client();
    // WeChat starts its authorisation; no e-mail form is shown.
    app.call("auth", {S("wechat")});
    EXPECT_FALSE(c.exists("auth-email"));
    EXPECT_EQ(json(app.of(d::C_IDENTITY_CONTROLLER, "nativePlatform")), "\"\"");
    EXPECT_EQ(json(app.of(d::C_IDENTITY_CONTROLLER, "busy")), "true");
    app.settle("/api/v1/auth/oauth/start");
    app.call("auth", {S("phone")});
    ASSERT_TRUE(c.exists("identity-phone"));
    Pval& identity = g_held;
    identity = app.slot(d::C_IDENTITY_CONTROLLER);
    auto member_call = [&](const char* name, std::initializer_list<Pval> args) {
        return tavun_call_callable(halvex::app::prop(identity, name), args.size() ? std::data(args) : nullptr,
                                   static_cast<uint32_t>(args.size()));
    };
    EXPECT_EQ(json(member_call("alive", {})), "true");

    // request carries the page's revision: dropped once the page is left.
    member_call("request", {S("POST"), S("/api/v1/auth/sms/send"), J("{\"phone\":\"1\"}"),
                            closure_of("desktop_test_ok"), S("k"), closure_of("desktop_test_error")});
    member_call("notify", {S("验证码错误")});
    EXPECT_EQ(app.notice(), "验证码错误");
    EXPECT_EQ(app.notice_colour(), "#AB394B");

    // success after a phone sign-in: signed in, token saved, home page.
    member_call("success", {J("{\"token\":\"tok-p\",\"identity\":{\"id\":5}}")});
    EXPECT_TRUE(c.exists("my-apps"));
    EXPECT_EQ(json(halvex::app::prop(identity, "oauthRevision")), "1");  // disposed
    EXPECT_EQ(json(member_call("alive", {})), "false");
    EXPECT_EQ(text(halvex::app::session_store_get(app.slot(d::C_STORE))), "tok-p");
    app.settle("/api/v1/auth/sms/send");
    EXPECT_TRUE(seen().empty());

    // The binding page: success reloads the account and says so.
    app.call("connections");
    identity = app.slot(d::C_IDENTITY_CONTROLLER);
    member_call("success", {J("{}")});
    app.call("home");  // moving on does not drop the reload
    ASSERT_TRUE(app.until([&] { return app.notice() == "绑定完成"; }));
    EXPECT_EQ(app.notice_colour(), "#25724B");
    EXPECT_EQ(app.slot_json(d::C_USER), "{\"id\":9,\"nickname\":\"Ada Lovelace\"}");
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"account\"");
    // back: the account centre when bound, the sign-in page otherwise.
    identity = app.slot(d::C_IDENTITY_CONTROLLER);
    member_call("back", {});
    EXPECT_TRUE(c.exists("account-settings"));
    app.call("identityForm", {tavun_pval_bool(false)});
    identity = app.slot(d::C_IDENTITY_CONTROLLER);
    member_call("back", {});
    EXPECT_EQ(c.attr("auth-submit", "label"), "登录");
    identity = tavun_pval_null();
}
