// The bill history: its paths byte for byte with the cursor and every
// filter, paging and its failures, replies of a query left behind, the
// back action of each way in, and the older list filtered on the client.
#include "account_test.h"

namespace account_test {
namespace {

constexpr char HISTORY[] = "/api/v1/billing/history";

// The `since` value the client sends `days` days before the test clock,
// percent-encoded.
std::string since(int days) {
    const int64_t now = tavun::std_lib::int_of(tavun_time()) - days * 86400;
    Pval stamp = tavun_fn_gmdate(S("Y-m-d\\TH:i:s\\Z"), I(now));
    return text(tavun_fn_rawurlencode(stamp));
}

TEST_F(Account, OneApplicationsBillsPageThroughTheHistory) {
    open(true);
    call("applicationBills", {S("a/1 x"), S("记账本")});
    EXPECT_TRUE(shows("消费账单"));
    EXPECT_EQ(attr("bill-filter-purpose", "options"), "全部消费|创作|运行");
    EXPECT_EQ(attr("bill-filter-purpose", "qv:label"), "全部消费");
    EXPECT_EQ(attr("bill-filter-days", "options"), "全部日期|近 7 天|近 30 天");
    EXPECT_EQ(attr("bill-filter-days", "qv:label"), "全部日期");
    EXPECT_EQ(attr("bill-filter-app", "options"), "全部应用|记账本");
    EXPECT_EQ(attr("bill-filter-app", "qv:label"), "记账本");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].path, "/api/v1/billing/history?purpose=consumption&app=a%2F1%20x&before=");

    // A page with a cursor: its rows and "加载更多", which asks for the next
    // page with the cursor as it came, encoded.
    ok(0, "{\"items\":[{\"app_id\":\"a/1 x\",\"created_at\":\"2024-05-01T02:00:00Z\",\"delta_minor\":-1000000}],"
          "\"next_cursor\":\"c+2/=\"}");
    EXPECT_TRUE(shows("记账本 · 运行"));
    press("加载更多");
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].path, "/api/v1/billing/history?purpose=consumption&app=a%2F1%20x&before=c%2B2%2F%3D");
    EXPECT_NE(tree().find("border=\"1\" visible=\"false\""), std::string::npos);  // hidden, still there
    // A failed further page keeps the rows and retries the same cursor.
    fail(1);
    EXPECT_TRUE(shows("-¥1.00"));
    press("账单读取失败，点击重试");
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[2].path, sent()[1].path);
    ok(2, "{\"items\":[{\"app_id\":\"a/1 x\",\"created_at\":\"2024-05-02T02:00:00Z\",\"delta_minor\":-2000000}],"
          "\"next_cursor\":\"0\"}");
    EXPECT_TRUE(shows("-¥1.00"));
    EXPECT_TRUE(shows("-¥2.00"));
    EXPECT_EQ(count("label=\"加载更多\""), 1u);  // the hidden one; "0" is no cursor
    // Back on phones: the account home.
    client().click("account-back");
    EXPECT_TRUE(client().exists("mobile-wallet-amount"));
    EXPECT_TRUE(navigations().empty());
}

TEST_F(Account, FiltersRebuildTheQueryAndDropTheOldOnesReplies) {
    open(true);
    set(m::A_SERVICES, B(true));
    call("beginHistory", {S("")});
    EXPECT_TRUE(shows("全部收支"));
    EXPECT_EQ(attr("bill-filter-purpose", "options"), "全部类型|创作|运行|充值");
    EXPECT_EQ(attr("bill-filter-purpose", "qv:label"), "全部类型");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].path, "/api/v1/billing/history?purpose=&app=&before=");

    // Seven days: `since` in UTC with ":" as %3A; the first query's late
    // reply is not shown.
    choose("bill-filter-days", 0, 1);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].path, "/api/v1/billing/history?purpose=&app=&before=&since=" + since(7));
    EXPECT_NE(sent()[1].path.find("Z"), std::string::npos);
    EXPECT_EQ(attr("bill-filter-days", "qv:label"), "近 7 天");
    ok(0, "{\"items\":[{\"kind\":\"topup\",\"created_at\":\"2024-05-01T02:00:00Z\",\"delta_minor\":3000000}]}");
    EXPECT_FALSE(shows("+¥3.00"));
    ok(1, "{\"items\":[]}");
    EXPECT_TRUE(shows("暂无收支记录"));

    // The purpose "充值" keeps the window; the same choice again sends nothing.
    choose("bill-filter-purpose", 0, 3);
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[2].path, "/api/v1/billing/history?purpose=topup&app=&before=&since=" + since(7));
    choose("bill-filter-purpose", 3, 3);
    EXPECT_EQ(sent().size(), 3u);
    // Thirty days, then all dates again: no `since`.
    choose("bill-filter-days", 1, 2);
    EXPECT_EQ(sent().back().path, "/api/v1/billing/history?purpose=topup&app=&before=&since=" + since(30));
    choose("bill-filter-days", 2, 0);
    EXPECT_EQ(sent().back().path, "/api/v1/billing/history?purpose=topup&app=&before=");
    EXPECT_EQ(json(slot(m::A_FILTERS)), "{\"purpose\":\"topup\",\"days\":0,\"app\":\"\"}");

    // An entry's detail returns to a fresh history with the same filters.
    ok(last(HISTORY), "{\"items\":[{\"kind\":\"topup\",\"provider\":\"alipay\",\"order_id\":\"o7\","
                      "\"created_at\":\"2024-05-01T02:00:00Z\",\"delta_minor\":3000000}]}");
    press("支付宝充值");
    EXPECT_TRUE(shows("收支详情"));
    const size_t before = sent().size();
    client().click("account-back");
    ASSERT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back().path, "/api/v1/billing/history?purpose=topup&app=&before=");
    EXPECT_EQ(attr("bill-filter-purpose", "qv:label"), "充值");
}

TEST_F(Account, OnTheDesktopOneApplicationsBillsGoBackToTheChat) {
    open(false);
    call("applicationBills", {S("a1"), S("记账本")});
    client().click("account-back");
    EXPECT_EQ(navigations(), std::vector<std::string>{"return-chat "});
    // From the history the home offers, back is the home.
    call("beginHistory", {S("consumption")});
    set(m::A_RETURN_TO_CHAT, B(false));
    call("history");
    client().click("account-back");
    EXPECT_EQ(navigations().size(), 1u);
    EXPECT_EQ(sent().back().path, "/api/v1/billing/account?mobile_home=1");
}

TEST_F(Account, WithTheOlderServiceTheFiltersWorkOnTheClient) {
    open(true);
    set(m::A_NAMES, J("{\"a1\":\"记账本\",\"a2\":\"笔记\"}"));
    call("beginHistory", {S("")});  // services false: the older list
    EXPECT_TRUE(shows("当前服务提供最近记录"));
    EXPECT_EQ(attr("bill-filter-app", "options"), "全部应用|记账本|笔记");
    auto answer_legacy = [&] {
        ok("/api/v1/billing/bills",
           "{\"items\":[{\"id\":\"b1\",\"amount_minor\":1000000,\"purpose\":\"creation\",\"app_id\":\"a1\","
           "\"created_at\":\"" + text(tavun_fn_gmdate(S("Y-m-d\\TH:i:s\\Z"), I(tavun::std_lib::int_of(tavun_time()) - 86400))) + "\"},"
           "{\"id\":\"b2\",\"amount_minor\":2000000,\"app_id\":\"a2\",\"created_at\":\"" +
               text(tavun_fn_gmdate(S("Y-m-d\\TH:i:s\\Z"), I(tavun::std_lib::int_of(tavun_time()) - 31 * 86400))) + "\"},"
           "{\"id\":\"b3\",\"amount_minor\":3000000,\"app_id\":\"a1\",\"created_at\":\"no date\"}]}");
        ok("/api/v1/billing/payment-orders",
           "{\"items\":[{\"id\":\"o1\",\"state\":\"posted\",\"amount_minor\":4000000,\"created_at\":\"2020-01-01T00:00:00Z\"}]}");
    };
    answer_legacy();
    for (const char* amount : {"-¥1.00", "-¥2.00", "-¥3.00", "+¥4.00"}) EXPECT_TRUE(shows(amount)) << amount;

    struct Step {
        const char* picker;
        int from, to;
        std::vector<const char*> shown;
    };
    const Step steps[] = {
        {"bill-filter-purpose", 0, 1, {"-¥1.00"}},                    // creation: kind or purpose
        {"bill-filter-purpose", 1, 3, {"+¥4.00"}},                    // topup: kind
        {"bill-filter-purpose", 3, 2, {}},                            // runtime: nothing carries it
        {"bill-filter-purpose", 2, 0, {"-¥1.00", "-¥2.00", "-¥3.00", "+¥4.00"}},
        {"bill-filter-app", 0, 1, {"-¥1.00", "-¥3.00"}},             // a1
        {"bill-filter-days", 0, 2, {"-¥1.00"}},                       // 30 days: b3 does not parse
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.picker) + " " + std::to_string(s.to));
        const size_t before = sent().size();
        choose(s.picker, s.from, s.to);
        EXPECT_EQ(sent().size(), before + 1);  // every change fetches the older list anew
        answer_legacy();
        for (const char* amount : {"-¥1.00", "-¥2.00", "-¥3.00", "+¥4.00"}) {
            const bool want = std::find_if(s.shown.begin(), s.shown.end(),
                                           [&](const char* a) { return std::string(a) == amount; }) != s.shown.end();
            EXPECT_EQ(shows(amount), want) << amount;
        }
        if (s.shown.empty()) {
            EXPECT_TRUE(shows("暂无收支记录"));
        }
    }
    // A failed older list: the retry rebuilds the history.
    choose("bill-filter-app", 1, 0);
    fail(last("/api/v1/billing/bills"));
    const size_t before = sent().size();
    press("读取失败，重新加载");
    EXPECT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back().path, "/api/v1/billing/bills");
}

}  // namespace
}  // namespace account_test
