// The account sub-screens: an entry's detail and the record its feedback
// is filed under, the payment orders' states, settings and About with the
// privacy link and the confirmed sign-out, the devices with revoking, help,
// and feedback with its key reuse and copy mode.
#include "account_test.h"
#include "harness_internals.h"

namespace account_test {
namespace {

constexpr char PLACEHOLDER[] = "发生了什么？请勿填写密码或验证码。";

TEST_F(Account, AnEntrysDetailLinksAndItsFeedbackRecord) {
    open(true);
    struct Case {
        const char* entry;
        std::vector<const char*> links;
        const char* feedback;  // the picker's second row, or none
    };
    const Case cases[] = {
        {"{\"kind\":\"consumption\",\"app_id\":\"a1\",\"run_id\":\"r9\",\"conversation_id\":\"c3\",\"order_id\":\"o2\","
         "\"provider\":\"wechat\",\"bill_id\":\"b1\",\"delta_minor\":-1500000,\"balance_after_minor\":500000,"
         "\"created_at\":\"2024-05-01T02:00:00Z\"}",
         {"查看创作会话", "查看充值订单", "反馈这笔记录"},
         "当前记录 · r9"},
        {"{\"kind\":\"consumption\",\"app_id\":\"a1\",\"run_id\":\"r9\",\"id\":\"e1\"}", {"查看应用会话", "反馈这笔记录"},
         "当前记录 · r9"},
        {"{\"kind\":\"consumption\",\"run_id\":\"r9\"}", {"反馈这笔记录"}, "当前记录 · r9"},
        {"{\"kind\":\"topup\",\"provider\":\"alipay\",\"order_id\":\"o2\"}", {"查看充值订单", "反馈这笔记录"},
         "当前记录 · o2"},
        // An empty or "0" run id does not decide the kind: the order does,
        // with its own id.
        {"{\"kind\":\"topup\",\"run_id\":\"0\",\"order_id\":\"o5\"}", {"反馈这笔记录"}, "当前记录 · o5"},
        {"{\"kind\":\"consumption\",\"run_id\":\"\",\"app_id\":\"a4\"}", {"反馈这笔记录"}, "当前记录 · a4"},
        {"{\"kind\":\"consumption\"}", {"反馈这笔记录"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        call("entry", {J(c.entry), B(true)});
        EXPECT_TRUE(shows("收支详情"));
        const std::string xml = tree();
        size_t at = 0;
        for (const char* all : {"查看创作会话", "查看应用会话", "查看充值订单", "反馈这笔记录"}) {
            const bool want = std::find_if(c.links.begin(), c.links.end(), [&](const char* l) {
                                  return std::string(l) == all;
                              }) != c.links.end();
            const size_t p = xml.find(std::string("text=\"") + all + "\"");
            EXPECT_EQ(p != std::string::npos, want) << all;
            if (want) {
                EXPECT_GT(p, at) << all << " out of order";
                at = p;
            }
        }
        // The feedback row files the record the entry names.
        press("反馈这笔记录");
        EXPECT_TRUE(shows("问题反馈"));
        const std::string options = tree();
        if (c.feedback) {
            EXPECT_NE(options.find(std::string("options=\"不关联记录|") + c.feedback), std::string::npos) << options;
            EXPECT_NE(options.find("selected=\"1\""), std::string::npos);
        } else {
            EXPECT_EQ(options.find("当前记录"), std::string::npos);
        }
    }
    // The first case's record line, balance and links.
    call("entry", {J(cases[0].entry), B(false)});
    EXPECT_TRUE(shows("-¥1.50"));
    EXPECT_TRUE(shows("交易后余额  ¥0.50"));
    EXPECT_TRUE(shows("记录编号  b1"));
    EXPECT_TRUE(shows("2024-05-01 10:00 · 已入账"));
    press("查看创作会话");
    press("查看充值订单");
    call("entry", {J(cases[1].entry), B(false)});
    EXPECT_TRUE(shows("记录编号  e1"));
    EXPECT_FALSE(shows("交易后余额"));
    press("查看应用会话");
    EXPECT_EQ(navigations(), (std::vector<std::string>{"chat c3", "order o2", "app-chat a1"}));
    // From the history, back opens the history again.
    set(m::A_SERVICES, B(true));
    client().click("account-back");
    EXPECT_EQ(sent().back().path.rfind("/api/v1/billing/history?", 0), 0u);
}

TEST_F(Account, PaymentOrdersShowTheirStates) {
    open(true);
    call("orders");
    const int64_t now = tavun::std_lib::int_of(tavun_time());
    auto stamp = [](int64_t t) { return text(tavun_fn_gmdate(S("Y-m-d\\TH:i:s\\Z"), I(t))); };
    const std::string items =
        "{\"items\":["
        "{\"id\":\"o1\",\"state\":\"posted\",\"amount_minor\":1000000,\"created_at\":\"2024-05-01T02:00:00Z\","
        "\"payment_expires_at\":\"2020-01-01T00:00:00Z\"},"
        "{\"id\":\"o2\",\"state\":\"pending\",\"amount_minor\":2000000,\"created_at\":\"bad\","
        "\"payment_expires_at\":\"" + stamp(now + 60) + "\"},"
        "{\"id\":\"o3\",\"state\":\"failed\",\"amount_minor\":3000000,\"payment_expires_at\":\"" + stamp(now - 60) + "\"},"
        "{\"id\":\"o4\",\"state\":\"pending\",\"payment_expires_at\":\"0\"},"
        "{\"id\":\"o5\",\"state\":\"pending\",\"amount_minor\":5000000,\"payment_expires_at\":\"soon\"}]}";
    ok("/api/v1/billing/payment-orders", items);
    for (const char* row : {"¥1.00 · 已到账", "¥2.00 · 待核对", "¥3.00 · 已过期", "¥0.00 · 待核对", "¥5.00 · 已过期"})
        EXPECT_TRUE(shows(row)) << row;
    EXPECT_TRUE(shows("2024-05-01 10:00"));
    // The pending order, a minute later, has expired.
    client().advance(61000);
    call("orders");
    ok(last("/api/v1/billing/payment-orders"), items);
    EXPECT_TRUE(shows("¥2.00 · 已过期"));
    press("¥1.00 · 已到账");
    EXPECT_EQ(navigations(), std::vector<std::string>{"order o1"});

    // None, and a failure with its retry.
    call("orders");
    ok(last("/api/v1/billing/payment-orders"), "{\"items\":[]}");
    EXPECT_TRUE(shows("暂无充值订单"));
    call("orders");
    fail(last("/api/v1/billing/payment-orders"));
    const size_t before = sent().size();
    press("读取失败，重新加载");
    EXPECT_EQ(sent().size(), before + 1);
    client().click("account-back");
    EXPECT_TRUE(client().exists("mobile-wallet-amount"));
}

TEST_F(Account, SettingsAboutAndSigningOutOnlyAfterConfirmation) {
    open(true);
    call("settings");
    EXPECT_FALSE(shows("登录设备"));
    EXPECT_TRUE(shows("关于Halvex"));
    EXPECT_TRUE(client().exists("logout"));
    // Cancelled: nothing.
    client().click("logout");
    ASSERT_TRUE(client().answer_dialog("取消"));
    EXPECT_TRUE(navigations().empty());
    EXPECT_TRUE(sent().empty());
    // Confirmed: the sign-out.
    client().click("logout");
    ASSERT_TRUE(client().answer_dialog("退出"));
    EXPECT_EQ(navigations(), std::vector<std::string>{"logout "});

    // About: the privacy link only for an https address without white space.
    struct Policy {
        const char* url;
        bool link;
    };
    for (const Policy& p : {Policy{"", false}, Policy{"http://example.org/p", false},
                            Policy{"https://example.org/p\n", false}, Policy{"https://exa mple.org", false},
                            Policy{"https://", false}, Policy{"https://example.org/privacy?x=1", true}}) {
        SCOPED_TRACE(p.url);
        set(m::A_POLICY, S(p.url));
        call("settings");
        press("关于Halvex");
        EXPECT_TRUE(shows("客户端版本  0.1.0"));
        EXPECT_EQ(shows("隐私政策"), p.link);
    }
    client_test::internals::recorded_urls();
    press("隐私政策");
    EXPECT_EQ(client_test::internals::recorded_urls(), std::vector<std::string>{"https://example.org/privacy?x=1"});
    client().click("account-back");
    EXPECT_TRUE(client().exists("logout"));
    set(m::A_SERVICES, B(true));
    call("settings");
    EXPECT_TRUE(shows("登录设备"));
    client().click("account-back");
    EXPECT_TRUE(client().exists("mobile-wallet-amount"));
}

TEST_F(Account, DevicesAreRevokedWithAFreshKeyAndACheckedId) {
    open(true);
    call("devices");
    ASSERT_EQ(sent().back().path, "/api/v1/account/devices");
    ok(last("/api/v1/account/devices"),
       "{\"items\":[{\"id\":\"d1\",\"device_name\":\"MacBook\",\"is_current\":true,\"active_at\":\"2024-05-01T02:00:00Z\"},"
       "{\"id\":\"d-2_x\",\"device_name\":\"Pixel\",\"active_at\":\"bad\"},"
       "{\"id\":\"../../auth/logout?\",\"device_name\":\"Odd\"},"
       "{\"id\":\"..\",\"device_name\":\"Dots\"},"
       "{\"id\":17,\"device_name\":\"Tablet\",\"is_current\":0}]}");
    EXPECT_TRUE(shows("MacBook · 当前设备"));
    EXPECT_TRUE(shows("最近活动  2024-05-01 10:00"));
    EXPECT_TRUE(shows("最近活动  "));
    // Every device but the current one offers the button; an id that
    // cannot stand in a path as it is goes into it percent-encoded, as
    // rawurlencode writes it. Departure kept: "." and "..", which
    // rawurlencode leaves as they are, would move the request up the path
    // (".." to /api/v1/account/revoke), so such a device offers none.
    EXPECT_TRUE(shows("Dots"));
    EXPECT_EQ(count(" label=\"退出这台设备\""), 3u);
    EXPECT_EQ(text(m::account_revoke_path(S(".."))), "");
    EXPECT_EQ(text(m::account_revoke_path(S("."))), "");
    EXPECT_EQ(text(m::account_revoke_path(S("..."))), "/api/v1/account/devices/.../revoke");
    EXPECT_EQ(text(m::account_revoke_path(S("../../auth/logout?"))),
              "/api/v1/account/devices/..%2F..%2Fauth%2Flogout%3F/revoke");
    EXPECT_EQ(text(m::account_revoke_path(S("d.1"))), "/api/v1/account/devices/d.1/revoke");
    EXPECT_EQ(text(m::account_revoke_path(S(std::string(129, 'a')))),
              "/api/v1/account/devices/" + std::string(129, 'a') + "/revoke");
    EXPECT_EQ(text(m::account_revoke_path(S(""))), "");

    // Cancelled: nothing; confirmed: one POST with a fresh key each time.
    const size_t before = sent().size();
    press("退出这台设备");
    ASSERT_TRUE(client().answer_dialog("取消"));
    EXPECT_EQ(sent().size(), before);
    std::vector<std::string> keys;
    for (int i = 0; i < 2; i++) {
        press("退出这台设备");
        ASSERT_TRUE(client().answer_dialog("退出设备"));
        ASSERT_EQ(sent().size(), before + 1 + i);
        const Sent& s = sent().back();
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.path, "/api/v1/account/devices/d-2_x/revoke");
        EXPECT_EQ(s.body, "[]");
        EXPECT_EQ(s.key.size(), 32u);
        EXPECT_EQ(s.key.find_first_not_of("0123456789abcdef"), std::string::npos);
        keys.push_back(s.key);
    }
    EXPECT_NE(keys[0], keys[1]);
    // The revoke reply refreshes the devices screen that is open ...
    const int revoke = static_cast<int>(sent().size()) - 1;
    ok(revoke, "{}");
    EXPECT_EQ(sent().back().path, "/api/v1/account/devices");
    // ... and nothing once the user has left.
    call("help");
    const size_t left = sent().size();
    ok(revoke - 1, "{}");
    EXPECT_EQ(sent().size(), left);
    EXPECT_TRUE(shows("帮助与反馈"));
    // The other id, an integer, makes its path too; a failed list retries.
    EXPECT_EQ(text(m::account_revoke_path(I(17))), "/api/v1/account/devices/17/revoke");
    call("devices");
    fail(last("/api/v1/account/devices"));
    press("读取失败，重新加载");
    EXPECT_EQ(sent().back().path, "/api/v1/account/devices");
    client().click("account-back");
    EXPECT_TRUE(client().exists("logout"));
}

TEST_F(Account, HelpListsItsQuestionsAndLeadsToFeedback) {
    open(true);
    call("help");
    const std::string xml = tree();
    size_t at = 0;
    for (const char* q : {"充值未到账", "小程序打不开", "创作状态核对", "其他问题"}) {
        const size_t p = xml.find(std::string("a11yLabel=\"") + q + "\"");
        ASSERT_NE(p, std::string::npos) << q;
        EXPECT_GT(p, at);
        at = p;
    }
    press("充值未到账");
    EXPECT_TRUE(shows("打开「充值记录」，选择对应订单并查询支付结果。扣款后请勿重复支付。"));
    EXPECT_TRUE(shows("查看充值记录"));
    press("查看充值记录");
    EXPECT_EQ(sent().back().path, "/api/v1/billing/payment-orders");
    call("help");
    press("小程序打不开");
    EXPECT_FALSE(shows("查看充值记录"));
    press("反馈这个问题");
    EXPECT_TRUE(shows("问题反馈"));
    EXPECT_TRUE(shows("小程序打不开"));
    EXPECT_NE(tree().find("options=\"不关联记录\""), std::string::npos);
    client().click("account-back");
    EXPECT_TRUE(shows("充值未到账"));  // back to the list
    press("小程序打不开");
    client().click("account-back");
    EXPECT_TRUE(shows("其他问题"));
    client().click("account-back");
    EXPECT_TRUE(client().exists("mobile-wallet-amount"));
}

TEST_F(Account, FeedbackReusesItsKeyWhileTheBodyIsUnchanged) {
    open(true);
    set(m::A_SERVICES, B(true));
    set(m::A_NAMES, J("{\"a1\":\"记账本\"}"));
    call("feedback", {S("充值未到账"), S("order"), S("o9")});
    EXPECT_EQ(sent().back().path, "/api/v1/billing/payment-orders");
    ok(last("/api/v1/billing/payment-orders"),
       "{\"items\":[{\"id\":\"o1\",\"amount_minor\":12500000,\"created_at\":\"2024-05-01T02:00:00Z\"},"
       "{\"id\":\"o2\",\"amount_minor\":1000000,\"created_at\":\"2024-05-02T02:00:00Z\"},"
       "{\"id\":\"o3\",\"amount_minor\":0,\"created_at\":\"x\"}]}");
    EXPECT_NE(tree().find("options=\"不关联记录|当前记录 · o9|记账本|¥12.50 · 2024-05-01 10:00|"
                          "¥1.00 · 2024-05-02 10:00|¥0.00 · \""),
              std::string::npos)
        << tree();
    EXPECT_NE(tree().find("selected=\"1\""), std::string::npos);

    // Blank and white space only: refused, nothing sent.
    const size_t before = sent().size();
    press("提交反馈");
    EXPECT_TRUE(shows("请填写 1 至 1500 字的问题描述"));
    press(PLACEHOLDER);
    type_text("  \n ");
    press("提交反馈");
    EXPECT_EQ(sent().size(), before);
    // 1501 characters are refused, 1500 taken (each Chinese character one).
    std::string long_text;
    for (int i = 0; i < 1500; i++) long_text += "字";
    for (const char* extra : {"字", ""}) {
        call("feedback", {S("充值未到账"), S("order"), S("o9")});
        press(PLACEHOLDER);
        type_text(long_text + extra);
        press("提交反馈");
    }
    ASSERT_EQ(sent().size(), before + 3);  // two order lists and one report
    EXPECT_EQ(sent()[before].path, "/api/v1/billing/payment-orders");
    EXPECT_NE(sent().back().body.find("\"message\":\"" + long_text + "\""), std::string::npos);

    // The same body after a failure keeps its key.
    call("feedback", {S("充值未到账"), S("order"), S("o9")});
    press(PLACEHOLDER);
    type_text(" 扣款了没到账 ");
    press("提交反馈");
    const Sent first = sent().back();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/api/v1/account/feedback");
    // The platform is the configuration's: the build's own.
    const std::string platform = halvex::app::build_settings().platform;
    EXPECT_EQ(first.body, "{\"topic\":\"充值未到账\",\"message\":\"扣款了没到账\",\"reference_type\":\"order\","
                          "\"reference_id\":\"o9\",\"platform\":\"" + platform + "\",\"client_version\":\"0.1.0\"}");
    EXPECT_EQ(first.key.size(), 32u);
    EXPECT_EQ(count("enabled=\"false\""), 1u);
    fail(static_cast<int>(sent().size()) - 1);
    EXPECT_EQ(count("enabled=\"false\""), 0u);
    press("提交反馈");
    EXPECT_EQ(sent().back().key, first.key);
    EXPECT_EQ(sent().back().body, first.body);
    // Another record, then an edited text: a new key each time.
    fail(static_cast<int>(sent().size()) - 1);
    choose_label("当前记录 · o9", 1, 2);
    press("提交反馈");
    const std::string second = sent().back().key;
    EXPECT_NE(second, first.key);
    EXPECT_NE(sent().back().body.find("\"reference_type\":\"app\",\"reference_id\":\"a1\""), std::string::npos);
    fail(static_cast<int>(sent().size()) - 1);
    press(PLACEHOLDER);
    client().press_key("Backspace");
    type_text("x");
    press("提交反馈");
    EXPECT_NE(sent().back().key, second);
    EXPECT_NE(sent().back().key, first.key);
    // Success: the report's id, the button stays disabled.
    ok(static_cast<int>(sent().size()) - 1, "{\"id\":\"fb-1\"}");
    EXPECT_TRUE(shows("已收到反馈 · fb-1"));
    EXPECT_EQ(count("enabled=\"false\""), 1u);

    // A reply after the form was left changes nothing on screen.
    call("feedback", {S("其他问题")});
    press(PLACEHOLDER);
    type_text("打不开");
    press("提交反馈");
    const int late = static_cast<int>(sent().size()) - 1;
    EXPECT_NE(sent()[late].key, first.key);
    client().click("account-back");
    fail(late);
    ok(late, "{\"id\":\"fb-2\"}");
    EXPECT_FALSE(shows("已收到反馈 · fb-2"));
    EXPECT_TRUE(shows("充值未到账"));
    // Reopened: a fresh, enabled form, and no orders asked for this topic.
    const size_t asked = sent().size();
    press("其他问题");
    EXPECT_EQ(sent().size(), asked);
    EXPECT_EQ(count("enabled=\"false\""), 0u);
    EXPECT_NE(tree().find("options=\"不关联记录|记账本\""), std::string::npos);
}

// An application's row refers to it by the names table's key: a numeric id
// is an integer key there, and the report carries it as a number.
TEST_F(Account, AnApplicationRowIsSentByItsKey) {
    open(true);
    set(m::A_SERVICES, B(true));
    set(m::A_NAMES, J("{\"7\":\"日历\",\"a1\":\"记账本\"}"));
    struct Case {
        const char* label;
        int index;
        const char* reference;
    } cases[] = {
        {"日历", 1, "\"reference_type\":\"app\",\"reference_id\":7,"},
        {"记账本", 2, "\"reference_type\":\"app\",\"reference_id\":\"a1\","},
    };
    for (const Case& c : cases) {
        call("feedback", {S("其他问题"), S(""), S("")});
        EXPECT_NE(tree().find("options=\"不关联记录|日历|记账本\""), std::string::npos) << tree();
        press(PLACEHOLDER);
        type_text(c.label);
        choose_label("不关联记录", 0, c.index);
        press("提交反馈");
        ASSERT_FALSE(sent().empty());
        EXPECT_EQ(sent().back().path, "/api/v1/account/feedback");
        EXPECT_NE(sent().back().body.find(c.reference), std::string::npos) << sent().back().body;
    }
}

TEST_F(Account, WithTheOlderServiceFeedbackIsCopied) {
    open(true);
    set(m::A_NAMES, J("{\"a1\":\"记账本\"}"));
    call("feedback", {S("其他问题"), S("app"), S("")});
    EXPECT_NE(tree().find("options=\"不关联记录|记账本\""), std::string::npos);  // no empty current record
    EXPECT_EQ(tree().find("selected=\"1\""), std::string::npos);
    press(PLACEHOLDER);
    type_text(" 看不到账单 ");
    press("复制反馈内容");
    auto clipboard = [] {
        Pval v = tavun_call_static_dynamic("Clipboard", 9, "getText", 7, nullptr, 0);
        return text(v);
    };
    const std::string platform = halvex::app::build_settings().platform;
    EXPECT_EQ(clipboard(), "其他问题\n看不到账单\n · " + platform + " 0.1.0");
    EXPECT_TRUE(shows("已复制，可发给管理员"));
    choose_label("不关联记录", 0, 1);
    press("复制反馈内容");
    EXPECT_EQ(clipboard(), "其他问题\n看不到账单\na1 · " + platform + " 0.1.0");  // the id, not the name
    EXPECT_EQ(count("enabled=\"false\""), 0u);
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace account_test
