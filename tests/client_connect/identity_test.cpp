// The identity page controller: the phone form with its one request in
// flight and its resend wait, the session fields first in its bodies
// (against php-cli's array_merge), the browser authorization's poll chain
// and its end states, cancellation dropping late replies, a completed or
// handed-over session cancelled when the page is left, the
// account-and-security page, and the phone apps'
// authorization through the login connectors on the virtual phone host.
#include "connect_test.h"
#include "phone_host.h"

namespace connect_test {
namespace {

const char* SESSION = "{\"session_id\":\"sess-0001\",\"poll_token\":\"pt-1\"";

void start_reply(const std::string& extra = "\"authorization_url\":\"https://auth.example/a?x=1\"") {
    answer("/api/v1/auth/oauth/start", BackendReply::ok(std::string(SESSION) + "," + extra + "}"));
}

TEST(IdentityPhone, OneRequestInFlightTheResendWaitAndTheChecks) {
    Connect app;
    auto& c = app.client();
    answer("/api/v1/auth/sms",
           BackendReply::ok("{\"challenge_id\":\"ch-1\",\"resend_after\":60,\"delivery\":\"development_sink\"}"));
    answer("/api/v1/auth/phone-login", BackendReply::ok("{\"token\":\"tok-7\",\"identity\":{\"id\":7}}"));
    app.call("auth", {S("phone")});
    ASSERT_TRUE(c.exists("identity-phone"));
    EXPECT_TRUE(c.exists("identity-agreement"));
    EXPECT_EQ(c.attr("identity-submit", "label"), "登录 / 注册");

    c.click("identity-submit");
    EXPECT_EQ(app.notice(), "请先获取验证码");
    c.type("identity-phone", " \t138 0013 8000 ");
    c.click("identity-send");
    c.click("identity-send");  // while the first is in flight: nothing
    ASSERT_TRUE(app.settle("/api/v1/auth/sms"));
    EXPECT_EQ(app.bodies("/api/v1/auth/sms"),
              std::vector<std::string>{"{\"phone\":\"138 0013 8000\",\"purpose\":\"login\"}"});
    EXPECT_EQ(app.notice(), "开发验证码已写入服务端私有测试目录");

    // The wait: one second before it ends a press is refused, at its end
    // a new code goes out.
    c.advance(59000 - 1100);
    c.click("identity-send");
    EXPECT_EQ(app.notice(), "请稍后再获取验证码");
    EXPECT_EQ(app.count("/api/v1/auth/sms"), 1u);
    answer_only("/api/v1/auth/sms", BackendReply::ok("{\"challenge_id\":\"ch-2\",\"delivery\":\"sms\"}"));
    c.advance(1100);
    c.click("identity-send");
    ASSERT_TRUE(app.settle("/api/v1/auth/sms", 2));
    EXPECT_EQ(app.notice(), "验证码已提交发送，请查收短信");
    // No resend_after: the next press goes out at once.
    c.click("identity-send");
    ASSERT_TRUE(app.settle("/api/v1/auth/sms", 3));

    c.type("identity-code", " 12 34 ");
    c.click("identity-submit");
    EXPECT_EQ(app.notice(), "请先同意用户协议和隐私政策");
    EXPECT_EQ(app.count("/api/v1/auth/phone-login"), 0u);
    c.toggle("identity-agreement");
    c.click("identity-submit");
    ASSERT_TRUE(app.settle("/api/v1/auth/phone-login"));
    EXPECT_EQ(app.bodies("/api/v1/auth/phone-login")[0],
              "{\"phone\":\"138 0013 8000\",\"code\":\"12 34\",\"challenge_id\":\"ch-2\",\"agreement_version\":\"v1\","
              "\"device_name\":\"Halvex 客户端\"}");
    EXPECT_TRUE(c.exists("my-apps"));
    EXPECT_EQ(app.slot_json(d::C_USER), "{\"id\":7}");
}

TEST(IdentityPhone, AFailedRequestLeavesTheFormAndSendsANewKeyNextTime) {
    Connect app;
    auto& c = app.client();
    answer("/api/v1/auth/sms", BackendReply::refusal(422, "\"bad_phone\"", "手机号无效"));
    app.call("auth", {S("phone")});
    c.type("identity-phone", "1");
    c.click("identity-send");
    ASSERT_TRUE(app.settle("/api/v1/auth/sms"));
    EXPECT_EQ(app.notice(), "手机号无效");
    EXPECT_EQ(c.attr("identity-phone", "text"), "1");
    c.click("identity-send");
    ASSERT_TRUE(app.settle("/api/v1/auth/sms", 2));
    const auto sent = app.requests("/api/v1/auth/sms");
    EXPECT_EQ(sent[0].header("idempotency-key").size(), 32u);
    EXPECT_NE(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
}

TEST(IdentityOAuth, ThePollChainAndItsEndStates) {
    // state of the poll replies -> whether the chain goes on
    struct Case {
        const char* state_json;
        bool goes_on;
    };
    const Case cases[] = {{"\"pending\"", true}, {"\"\"", true},      {"7", true},          {"null", true},
                          {"\"Failed\"", true},  {"\"failed\"", false}, {"\"cancelled\"", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.state_json);
        Connect app;
        auto& c = app.client();
        start_reply();
        answer("/api/v1/auth/oauth/poll", BackendReply::ok(std::string("{\"state\":") + k.state_json + "}"));
        app.call("auth", {S("wechat")});
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/poll"));  // the first poll at once
        EXPECT_TRUE(c.exists("oauth-open"));
        EXPECT_TRUE(c.exists("oauth-cancel"));
        EXPECT_EQ(app.bodies("/api/v1/auth/oauth/start")[0], "{\"provider\":\"wechat\",\"purpose\":\"login\"}");
        EXPECT_EQ(app.bodies("/api/v1/auth/oauth/poll")[0], std::string(SESSION) + "}");
        // The next poll comes 2 s after the first reply, on the test clock.
        app.settle("/api/v1/auth/oauth/poll", 2);
        EXPECT_EQ(app.count("/api/v1/auth/oauth/poll"), k.goes_on ? 2u : 1u);
        if (!k.goes_on) {
            EXPECT_EQ(app.notice(), "授权未完成，请返回重新发起");
        }
        // Cancel: the session goes to the backend and the page is left.
        c.click("oauth-cancel");
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/cancel"));
        EXPECT_EQ(app.bodies("/api/v1/auth/oauth/cancel")[0], std::string(SESSION) + "}");
        EXPECT_TRUE(c.exists("auth-submit"));
        const size_t polls = app.count("/api/v1/auth/oauth/poll");
        c.advance(4500);
        EXPECT_EQ(app.count("/api/v1/auth/oauth/poll"), polls);
    }
}

TEST(IdentityOAuth, CancelDropsALateReplyAndACompletedSessionIsCancelledOnLeaving) {
    {
        Connect app;
        auto& c = app.client();
        start_reply();
        BackendReply slow = BackendReply::ok("{\"state\":\"completed\",\"result\":{\"token\":\"t\",\"identity\":{\"id\":1}}}");
        slow.fault = BackendReply::SLOW;
        slow.slow_gap_ms = 150;
        answer("/api/v1/auth/oauth/poll", slow);
        app.call("auth", {S("alipay")});
        ASSERT_TRUE(app.until([&] { return app.count("/api/v1/auth/oauth/poll") == 1; }));
        c.click("oauth-cancel");
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/cancel"));
        c.advance(2000);
        app.settle("/api/v1/auth/oauth/cancel");
        EXPECT_FALSE(c.exists("my-apps"));
        EXPECT_TRUE(c.exists("auth-submit"));
        EXPECT_EQ(app.count("/api/v1/auth/oauth/cancel"), 1u);
    }
    {
        // Completed: signed in; the session stayed in `oauth`, so the
        // disposal when the page is left cancels it, once.
        Connect app;
        auto& c = app.client();
        start_reply();
        answer("/api/v1/auth/oauth/poll",
               BackendReply::ok("{\"state\":\"completed\",\"result\":{\"token\":\"t-9\",\"identity\":{\"id\":9}}}"));
        app.call("auth", {S("wechat")});
        ASSERT_TRUE(app.until([&] { return c.exists("my-apps"); }));
        app.call("home");
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/cancel"));
        EXPECT_EQ(app.bodies("/api/v1/auth/oauth/cancel")[0], std::string(SESSION) + "}");
        EXPECT_EQ(app.count("/api/v1/auth/oauth/cancel"), 1u);
    }
}

// Ten start-reply fields, then the sms and submit bodies of the phone step:
// the session's two fields first, as php's array_merge puts them.
TEST(IdentityOAuth, PhoneRequiredCarriesTheSessionFirst) {
    TAVUN_REQUIRE_PHP();
    Connect app;
    auto& c = app.client();
    start_reply();
    answer("/api/v1/auth/oauth/poll", BackendReply::ok("{\"state\":\"phone_required\"}"));
    answer("/api/v1/auth/sms", BackendReply::ok("{\"challenge_id\":\"ch-o\"}"));
    answer("/api/v1/auth/oauth/phone", BackendReply::ok("{\"token\":\"t-o\",\"identity\":{\"id\":4}}"));
    app.call("auth", {S("wechat")});
    ASSERT_TRUE(app.until([&] { return c.exists("identity-phone"); }));
    EXPECT_EQ(c.attr("identity-submit", "label"), "确认绑定");
    c.type("identity-phone", "139");
    c.click("identity-send");
    ASSERT_TRUE(app.settle("/api/v1/auth/sms"));
    c.type("identity-code", "9");
    c.toggle("identity-agreement");
    c.click("identity-submit");
    ASSERT_TRUE(app.settle("/api/v1/auth/oauth/phone"));
    const std::string expected = tavun_test::php_run(
        "$s = ['session_id' => 'sess-0001', 'poll_token' => 'pt-1'];"
        "echo json_encode(array_merge($s, ['phone' => '139', 'purpose' => 'oauth_phone'])), \"\\n\";"
        "echo json_encode(array_merge($s, ['phone' => '139', 'code' => '9', 'challenge_id' => 'ch-o',"
        " 'agreement_version' => 'v1', 'device_name' => 'Halvex 客户端']), JSON_UNESCAPED_UNICODE);");
    EXPECT_EQ(app.bodies("/api/v1/auth/sms")[0] + "\n" + app.bodies("/api/v1/auth/oauth/phone")[0], expected);
    EXPECT_TRUE(c.exists("my-apps"));
    // The session handed to the phone form stayed in `oauth`: leaving the
    // page cancels it.
    ASSERT_TRUE(app.settle("/api/v1/auth/oauth/cancel"));
    EXPECT_EQ(app.bodies("/api/v1/auth/oauth/cancel")[0], std::string(SESSION) + "}");
}

TEST(IdentityOAuth, TheAuthorizationPageOpensOnlyForAnHttpAddress) {
    // Headless runs open nothing: the URLs handed to the opener are recorded.
    for (const char* url : {"https://auth.example/a?x=1", "javascript:alert(1)", "-https://x", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        Connect app;
        auto& c = app.client();
        start_reply(std::string("\"authorization_url\":\"") + url + "\"");
        (void)client_test::internals::recorded_urls();
        app.call("auth", {S("wechat")});
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/poll"));
        c.click("oauth-open");
        const bool http = std::string(url).rfind("https://", 0) == 0;
        const std::vector<std::string> expected = http ? std::vector<std::string>{url, url} : std::vector<std::string>{};
        EXPECT_EQ(client_test::internals::recorded_urls(), expected);
    }
}

TEST(IdentityOAuth, OnlyHttpAddressesAreOpened) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {{"https://auth.example/a?b=1", true}, {"HTTP://auth.example", true},
                          {"http://", false},                    {"https:///path", false},
                          {"javascript:alert(1)", false},        {"file:///etc/passwd", false},
                          {"mailto:a@b.c", false},               {"-https://x", false},
                          {"https://a b", true},                 {"https://a\nb", false},
                          {"https://a\tb", false},               {"https://a\x7f", false},
                          {"", false}};
    for (const Case& k : cases) EXPECT_EQ(k::openable_url(S(k.url)), k.opens) << k.url;
    EXPECT_FALSE(k::openable_url(tavun_pval_int(5)));
}

// A sign-in's refused start returns to the sign-in page with the message.
// Departure kept: the sign-in opens an empty page for the authorization,
// and keeping that page would leave the user on a blank screen (an obvious
// fault of keeping the page's content there).
TEST(IdentityAccount, ASignInsRefusedStartReturnsToTheSignInPage) {
    Connect app;
    answer("/api/v1/auth/oauth/start", BackendReply::refusal(503, "\"busy\"", "服务繁忙"));
    app.call("auth", {S("wechat")});
    ASSERT_TRUE(app.settle("/api/v1/auth/oauth/start"));
    EXPECT_TRUE(app.client().exists("auth-submit"));
    EXPECT_EQ(app.notice(), "服务繁忙");
}

TEST(IdentityAccount, TheDesktopPageOffersWhatIsNotBound) {
    Connect app;
    auto& c = app.client();
    app.call("identityForm", {tavun_pval_bool(true)});
    Pval& identity = g_held;
    identity = app.slot(d::C_IDENTITY_CONTROLLER);
    tavun_call_method_dynamic(identity, "connections", 11, &(const Pval&)J(
        "{\"email\":\"a@b.c\",\"email_verified\":false,\"phone\":null,\"identities\":[{\"provider\":\"alipay\"}]}"), 1);
    EXPECT_TRUE(app.shows("邮箱：a@b.c"));
    EXPECT_TRUE(app.shows("手机号：未绑定"));
    EXPECT_TRUE(app.shows("支付宝：已绑定"));
    EXPECT_TRUE(app.shows("微信：未绑定"));
    EXPECT_TRUE(c.exists("bind-phone"));
    EXPECT_TRUE(c.exists("binding-email"));
    EXPECT_TRUE(c.exists("bind-wechat"));
    EXPECT_FALSE(c.exists("bind-alipay"));
    c.type("binding-email", "  x@y.z ");
    c.click("bind-email");
    ASSERT_TRUE(app.settle("/api/v1/account/email"));
    EXPECT_EQ(app.bodies("/api/v1/account/email")[0], "{\"email\":\"x@y.z\"}");
    EXPECT_EQ(app.notice(), "验证链接已进入发送队列，请在邮箱中确认");
    // A refused start stores nothing and leaves the page as it was, with
    // the refusal's message; the next press starts again.
    answer("/api/v1/auth/oauth/start", BackendReply::refusal(503, "\"busy\"", "服务繁忙"));
    c.click("bind-wechat");
    ASSERT_TRUE(app.settle("/api/v1/auth/oauth/start"));
    EXPECT_EQ(app.bodies("/api/v1/auth/oauth/start")[0], "{\"provider\":\"wechat\",\"purpose\":\"bind\"}");
    EXPECT_EQ(app.notice(), "服务繁忙");
    EXPECT_TRUE(c.exists("bind-wechat"));
    EXPECT_TRUE(app.shows("手机号：未绑定"));
    EXPECT_EQ(json(tavun_object_get_named(identity, "oauth", 5)), "[]");
    start_reply();
    c.click("bind-wechat");
    ASSERT_TRUE(app.settle("/api/v1/auth/oauth/start", 2));

    // Everything bound: no binding control at all.
    app.call("identityForm", {tavun_pval_bool(true)});
    identity = app.slot(d::C_IDENTITY_CONTROLLER);
    tavun_call_method_dynamic(identity, "connections", 11, &(const Pval&)J(
        "{\"email\":\"a@b.c\",\"email_verified\":true,\"phone\":\"1\",\"phone_verified\":true,"
        "\"identities\":[{\"provider\":\"alipay\"},{\"provider\":\"wechat\"}]}"), 1);
    for (const char* id : {"bind-phone", "binding-email", "bind-email", "bind-wechat", "bind-alipay"})
        EXPECT_FALSE(c.exists(id)) << id;
    identity = tavun_pval_null();
}

// The phone apps through the login connectors on the virtual phone host:
// each app answer gives its notice and a cancellation.
const phone_host::Certificate& app_certificate() {
    static const phone_host::Certificate c = [] {
        static api_test::Scratch dir;
        return phone_host::make_certificate(dir.path(), "vendor", "rsa:1024");
    }();
    return c;
}

void trust_test_apps() {
    REQUIRE_TOOL("openssl");
    auto& v = halvex::connect::vendor_settings();
    v.alipay_signing_modulus = app_certificate().modulus;
    v.wechat_signing_certificate = phone_host::hex(app_certificate().der);
}

TEST(IdentityNative, TheAppsAnswersAndTheirNotices) {
    trust_test_apps();
    struct Case {
        const char* provider;
        const char* native_request;
        const char* installed;  // "both", "none" or "foreign" (WeChat signed by another key)
        int64_t err_code;       // WeChat's reply; Alipay's is SUCCESS with code A-1
        const char* code;       // null: no reply at all
        const char* notice;     // null: completes
    };
    const Case cases[] = {
        {"wechat", "{\"app_id\":\"wx0123456789abcdef\"}", "both", 0, "C-9", nullptr},
        {"alipay", "{\"app_id\":\"2021000000000001\"}", "both", 0, "A-1", nullptr},
        {"wechat", "{\"app_id\":\"wx0123456789abcdef\"}", "none", 0, nullptr, "请先安装对应的微信或支付宝客户端"},
        {"alipay", "{\"app_id\":\"2021000000000001\"}", "none", 0, nullptr, "请先安装对应的微信或支付宝客户端"},
        {"wechat", "{\"app_id\":\"wx0123456789abcdef\"}", "both", -2, "", "已取消授权"},
        {"wechat", "{\"app_id\":\"wx0123456789abcdef\"}", "both", -4, "", "已拒绝授权"},
        {"wechat", "{\"app_id\":\"wx0123456789abcdef\"}", "foreign", 0, nullptr, "微信未能确认本应用，请更新客户端后重试"},
        {"wechat", "{\"app_id\":\"wx0123456789abcdef\"}", "both", -1, "", "原生授权未完成，请返回重试"},
        // Refused by the connector: an empty app id, or a link with a query.
        {"wechat", "null", "both", 0, nullptr, "无法发起微信或支付宝授权，请更新客户端后重试"},
        {"wechat", "{\"app_id\":\"wx0123456789abcdef\",\"universal_link\":\"https://l.example/?q\"}", "both", 0,
         nullptr, "无法发起微信或支付宝授权，请更新客户端后重试"},
        {"alipay", "{\"app_id\":\"12345\"}", "both", 0, nullptr, "无法发起微信或支付宝授权，请更新客户端后重试"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.provider) + " " + k.installed + " " + std::to_string(k.err_code) + " " +
                     k.native_request);
        Connect app(Connect::phone());
        auto& c = app.client();
        phone_host::reset();
        tavun_object_set_named(app.config(), "platform", 8, S("android"));
        phone_host::Certificate signer = app_certificate();
        if (std::string(k.installed) == "foreign") signer.der[signer.der.size() / 2] ^= 1;
        if (std::string(k.installed) != "none") phone_host::android(signer);
        else phone_host::android(signer, false, false);
        answer("/api/v1/auth/oauth/native/start",
               BackendReply::ok(std::string(SESSION) + ",\"native_request\":" + k.native_request + "}"));
        answer("/api/v1/auth/oauth/native/complete",
               BackendReply::ok("{\"state\":\"completed\",\"result\":{\"token\":\"t-n\",\"identity\":{\"id\":2}}}"));
        app.call("auth", {S(k.provider)});
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/native/start"));
        EXPECT_EQ(app.bodies("/api/v1/auth/oauth/native/start")[0],
                  std::string("{\"provider\":\"") + k.provider + "\",\"purpose\":\"login\",\"platform\":\"android\"}");
        EXPECT_EQ(app.count("/api/v1/auth/oauth/start"), 0u);
        c.advance(100);
        if (k.code) {
            if (std::string(k.provider) == "wechat") phone_host::inject_intent(phone_host::wechat_reply(k.err_code, k.code, "sess-0001"));
            else
                phone_host::inject_intent(phone_host::alipay_reply(
                    phone_host::alipay_session(),
                    std::string("{\"result_code\":\"SUCCESS\",\"auth_code\":\"") + k.code + "\",\"state\":\"sess-0001\"}"));
            c.advance(100);
        }
        if (!k.notice) {
            ASSERT_TRUE(app.settle("/api/v1/auth/oauth/native/complete"));
            EXPECT_EQ(app.bodies("/api/v1/auth/oauth/native/complete")[0],
                      std::string(SESSION) + ",\"code\":\"" + k.code + "\"}");
            ASSERT_TRUE(app.until([&] { return c.exists("my-apps"); }));
            // The completed session stayed in `oauth`: the page's disposal
            // cancels it.
            ASSERT_TRUE(app.settle("/api/v1/auth/oauth/cancel"));
            EXPECT_EQ(app.bodies("/api/v1/auth/oauth/cancel")[0], std::string(SESSION) + "}");
            continue;
        }
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/cancel"));
        EXPECT_EQ(app.notice(), k.notice);
        EXPECT_EQ(app.bodies("/api/v1/auth/oauth/cancel")[0], std::string(SESSION) + "}");
        EXPECT_EQ(app.count("/api/v1/auth/oauth/native/complete"), 0u);
        // The waiting view stays; its cancel now only leaves the page.
        ASSERT_TRUE(c.exists("native-oauth-cancel"));
        c.click("native-oauth-cancel");
        app.settle("/api/v1/auth/oauth/cancel");
        EXPECT_EQ(app.count("/api/v1/auth/oauth/cancel"), 1u);
    }
}

// A completion reply that neither completes the session nor asks for the
// phone form hands over to the poll at once, with no notice of its own:
// the poll's reply decides.
TEST(IdentityNative, ACompletionInAnyOtherStatePollsAtOnce) {
    trust_test_apps();
    for (const char* state : {"\"failed\"", "\"cancelled\"", "\"pending\"", "null"}) {
        SCOPED_TRACE(state);
        Connect app(Connect::phone());
        auto& c = app.client();
        phone_host::reset();
        tavun_object_set_named(app.config(), "platform", 8, S("android"));
        phone_host::android(app_certificate());
        answer("/api/v1/auth/oauth/native/start",
               BackendReply::ok(std::string(SESSION) + ",\"native_request\":{\"app_id\":\"wx0123456789abcdef\"}}"));
        answer("/api/v1/auth/oauth/native/complete", BackendReply::ok(std::string("{\"state\":") + state + "}"));
        answer("/api/v1/auth/oauth/poll", BackendReply::ok("{\"state\":\"pending\"}"));
        app.call("auth", {S("wechat")});
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/native/start"));
        c.advance(100);
        phone_host::inject_intent(phone_host::wechat_reply(0, "C-9", "sess-0001"));
        c.advance(100);
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/native/complete"));
        // The first poll follows the reply at once, well before 2 s.
        ASSERT_TRUE(app.until([&] { return app.count("/api/v1/auth/oauth/poll") >= 1; }, 1000));
        EXPECT_EQ(app.bodies("/api/v1/auth/oauth/poll")[0], std::string(SESSION) + "}");
        app.settle("/api/v1/auth/oauth/poll");
        EXPECT_EQ(app.notice(), "");
        EXPECT_TRUE(c.exists("native-oauth-cancel"));
        // Its "failed" ends the session as a poll's does.
        answer_only("/api/v1/auth/oauth/poll", BackendReply::ok("{\"state\":\"failed\"}"));
        ASSERT_TRUE(app.settle("/api/v1/auth/oauth/poll", 2));
        EXPECT_EQ(app.notice(), "授权未完成，请返回重新发起");
    }
}

TEST(IdentityNative, AnAnswerForAnotherSessionIsIgnored) {
    Connect app(Connect::phone());
    auto& c = app.client();
    phone_host::reset();
    tavun_object_set_named(app.config(), "platform", 8, S("ios"));
    phone_host::ios("{\"alipay://\":true}");
    answer("/api/v1/auth/oauth/native/start",
           BackendReply::ok(std::string(SESSION) + ",\"native_request\":{\"app_id\":\"2021000000000001\"}}"));
    app.call("auth", {S("alipay")});
    ASSERT_TRUE(app.settle("/api/v1/auth/oauth/native/start"));
    // The Alipay app answers under the return scheme for a session that is
    // not the waiting one.
    const std::string reply = std::string("{\"session\":\"0000-other\",\"result\":{\"result_code\":\"SUCCESS\","
                                          "\"auth_code\":\"x\",\"state\":\"sess-0001\"}}");
    phone_host::inject_url(std::string(k::ALIPAY_SCHEME) + "://apmqpdispatch?" +
                           text(tavun_fn_rawurlencode(tavun_base64_encode(S(reply)))));
    c.advance(500);
    EXPECT_EQ(app.count("/api/v1/auth/oauth/native/complete"), 0u);
    EXPECT_EQ(app.count("/api/v1/auth/oauth/cancel"), 0u);
    EXPECT_TRUE(c.exists("native-oauth-cancel"));
    std::vector<std::string> names;
    for (const std::string& call : phone_host::calls()) names.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{"ios.canopen", "ios.listen", "ios.self", "ios.open", "incoming"}));
}

}  // namespace
}  // namespace connect_test
