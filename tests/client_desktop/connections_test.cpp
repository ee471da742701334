// The account-and-security page and the top-up page through the
// controller: one connections read per page, the top-up form or one order,
// the column's width per layout, and the balance read that a credited
// ("posted") payment reply gives, exactly once per such reply.
#include "../client_connect/connect_test.h"
#include "golden_frames.h"

using namespace connect_test;

namespace {

const char* const ORDERS = "/api/v1/billing/payment-orders";
const char* const BALANCE = "/api/v1/billing/account";

}  // namespace

TEST(AccountPages, ConnectionsReadsTheBindingsOncePerPage) {
    Connect app;
    answer(ORDERS, BackendReply::ok(R"({"items":[]})"));
    answer("/api/v1/account/connections",
           BackendReply::ok(R"({"email":"a@example.com","email_verified":true,"phone":"138****0000",)"
                            R"("phone_verified":true,"identities":[{"provider":"wechat"}]})"));
    app.sign_in_as(R"({"id":7})");
    app.call("connections");
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"account\"");
    ASSERT_TRUE(app.settle("/api/v1/account/connections"));
    EXPECT_TRUE(app.shows("账号与安全"));
    EXPECT_TRUE(app.shows("邮箱：a@example.com"));
    EXPECT_TRUE(app.exists("bind-alipay"));
    EXPECT_FALSE(app.exists("bind-wechat"));
    EXPECT_EQ(app.count("/api/v1/account/connections"), 1u);
    // From the account centre: the same page, one more read.
    const std::string wallet = std::string(BALANCE) + "?mobile_home=1";
    const size_t wallet_reads = app.count(wallet);
    app.call("account");
    ASSERT_TRUE(app.settle(wallet, wallet_reads + 1));  // the home's links come with the wallet
    app.client().click("account-connections");
    ASSERT_TRUE(app.settle("/api/v1/account/connections", 2));
    EXPECT_TRUE(app.shows("账号与安全"));
    // A late reply for a page that is gone draws nothing.
    BackendReply slow = BackendReply::ok(R"({"email":"late@example.com"})");
    slow.fault = BackendReply::SLOW;
    slow.slow_gap_ms = 100;
    answer_only("/api/v1/account/connections", slow);
    app.call("connections");
    app.call("home");
    ASSERT_TRUE(app.settle("/api/v1/account/connections", 3));
    app.until([] { return false; }, 600);
    EXPECT_FALSE(app.shows("账号与安全"));
}

TEST(AccountPages, TheTopUpPageShowsTheFormOrOneOrder) {
    for (bool mobile : {false, true}) {
        SCOPED_TRACE(mobile ? "phone" : "desktop");
        Connect app(mobile ? Connect::phone() : Desktop::Options{});
        answer(ORDERS, BackendReply::ok(R"({"items":[]})"));
        answer(std::string(ORDERS) + "/o-1", BackendReply::ok(R"({"id":"o-1","state":"pending","amount_minor":1000000})"));
        app.sign_in_as(R"({"id":7})");
        auto& c = app.client();
        app.call("paymentForm");
        EXPECT_EQ(c.attr("topup-amount", "text"), "");
        app.call("paymentForm", {S("12.5")});
        EXPECT_EQ(c.attr("topup-amount", "text"), "12.5");
        EXPECT_EQ(app.slot_json(d::C_SECTION), "\"account\"");
        // The column is at most 540 wide on desktops, 340 on phones, in a
        // window wide enough to show the bound.
        c.set_width(1200);
        const int64_t width = c.box("topup-amount").width;
        EXPECT_LE(width, mobile ? 340 : 540);
        EXPECT_GT(width, mobile ? 200 : 340);
        app.call("paymentForm", {S(""), S("o-1")});
        ASSERT_TRUE(app.settle(std::string(ORDERS) + "/o-1"));
        EXPECT_FALSE(c.exists("topup-amount"));
        EXPECT_TRUE(app.shows("等待支付确认"));
    }
}

TEST(AccountPages, APostedReplyGivesExactlyOneBalanceRead) {
    struct Case {
        const char* name;
        const char* order;
        size_t reads;
    };
    const Case cases[] = {
        {"posted", R"({"id":"o-1","state":"posted","amount_minor":1000000,"provider":"wechat"})", 1},
        {"pending", R"({"id":"o-1","state":"pending","amount_minor":1000000,"provider":"wechat"})", 0},
        {"no state", R"({"id":"o-1","amount_minor":1000000,"provider":"wechat"})", 0},
        {"not a string", R"({"id":"o-1","state":["posted"],"amount_minor":1000000,"provider":"wechat"})", 0},
        {"another case", R"({"id":"o-1","state":"POSTED","amount_minor":1000000,"provider":"wechat"})", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connect app;
        answer(BALANCE, BackendReply::ok(R"({"available_minor":12340000})"));
        answer(std::string(ORDERS) + "/o-1", BackendReply::ok(k.order));
        app.sign_in_as(R"({"id":7})");
        // The frame's own balance read comes first; the page's after it.
        ASSERT_TRUE(app.settle(BALANCE));
        const size_t frame_reads = app.count(BALANCE);
        app.call("paymentForm", {S(""), S("o-1")});
        ASSERT_TRUE(app.settle(std::string(ORDERS) + "/o-1"));
        app.until([] { return false; }, 500);
        EXPECT_EQ(app.count(BALANCE) - frame_reads, k.reads);
        if (k.reads) {
            // The payment controller's own callback ran first: the order shows.
            EXPECT_TRUE(app.shows("充值已到账"));
            EXPECT_EQ(app.client().attr("header-account", "label"), "余额 ¥12.34");
        }
    }
}

TEST(AccountPages, ALatePostedReplyRefreshesNothing) {
    Connect app;
    BackendReply slow = BackendReply::ok(R"({"id":"o-1","state":"posted","amount_minor":1000000})");
    slow.fault = BackendReply::SLOW;
    slow.slow_gap_ms = 100;
    answer(std::string(ORDERS) + "/o-1", slow);
    answer(BALANCE, BackendReply::ok(R"({"available_minor":1})"));
    app.sign_in_as(R"({"id":7})");
    ASSERT_TRUE(app.settle(BALANCE));
    const size_t frame_reads = app.count(BALANCE);
    app.call("paymentForm", {S(""), S("o-1")});
    app.call("home");
    ASSERT_TRUE(app.settle(std::string(ORDERS) + "/o-1"));
    app.until([] { return false; }, 800);
    EXPECT_EQ(app.count(BALANCE), frame_reads);
    EXPECT_FALSE(app.shows("充值已到账"));
}

TEST(AccountPages, TopUpGoldenFrame) {
    Connect app;
    answer(ORDERS, BackendReply::ok(R"({"items":[]})"));
    answer(BALANCE, BackendReply::ok(R"({"available_minor":12340000})"));
    app.sign_in_as(R"({"id":7,"nickname":"Ada"})");
    app.call("paymentForm", {S("50")});
    app.settle(ORDERS);
    expect_widget_golden(app.client().window(), "top_up_page");
}
