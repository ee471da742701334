// The account homes: the phone home's placeholders, wallet states and
// widget ids, the older bill list behind it, the desktop home's chain of
// wallet, applications and history, and golden frames of both.
#include <cstring>

#include "account_test.h"
#include "golden_frames.h"

namespace account_test {
namespace {

// The ids the phone home must carry exactly once. The test searches for each with a leading space
// and a closing quote, so an id that merely ends or begins with one of these names does not count
// as a match.
const char* IDS[] = {"mobile-wallet-amount", "topup-open", "account-bills", "account-orders",
                     "account-connections", "account-storage", "account-help"};

TEST_F(Account, ThePhoneHomeShowsTheWalletAndItsIdsOnce) {
    open(true, "{\"id\":7,\"nickname\":\"张小明\",\"email\":null,\"phone\":\"13812345678\"}");
    call("home");
    for (const char* id : IDS) EXPECT_EQ(count(std::string(" id=\"") + id + "\""), 1u) << id;
    EXPECT_EQ(count(" id=\"account-settings\""), 1u);
    // No request has been answered yet, so these checks see the placeholders; they have to stay
    // ahead of the first ok().
    EXPECT_EQ(attr("mobile-wallet-amount", "text"), "读取中…");
    EXPECT_TRUE(shows("正在读取…"));
    EXPECT_TRUE(shows("张"));            // the avatar's whole first character
    EXPECT_TRUE(shows("138****5678"));  // no e-mail: the masked phone
    // Applications first, then the wallet.
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].path, "/api/v1/apps");
    EXPECT_EQ(sent()[1].path, "/api/v1/billing/account?mobile_home=1");

    // The names arrive before the wallet, so the row for a1 can show 记账本. The id "gone" is not in
    // this list, and its row falls back to 历史应用.
    ok(0, "{\"items\":[{\"id\":\"a1\",\"name\":\"记账本\"}]}");
    // Amounts come in millionths of a yuan and are cut, not rounded, to two places: 12345678 is
    // 12.345678 and shows as ¥12.34, where rounding would give ¥12.35.
    ok(1, "{\"available_minor\":12345678,\"reserved_minor\":1500000,\"billing_state\":\"pending\","
          "\"privacy_url\":\"https://example.org/privacy\",\"recent\":["
          "{\"kind\":\"consumption\",\"app_id\":\"a1\",\"purpose\":\"creation\",\"created_at\":\"2024-05-01T02:00:00Z\","
          "\"delta_minor\":-1500000},"
          "{\"kind\":\"topup\",\"provider\":\"wechat\",\"created_at\":\"2024-05-01T01:00:00Z\",\"delta_minor\":10000000},"
          "{\"kind\":\"consumption\",\"app_id\":\"gone\",\"purpose\":\"runtime\",\"created_at\":\"x\",\"delta_minor\":0}]}");
    EXPECT_EQ(attr("mobile-wallet-amount", "text"), "¥12.34");
    EXPECT_TRUE(shows("冻结 ¥1.50 · 有费用待结算"));
    EXPECT_TRUE(shows("记账本 · 创作"));
    EXPECT_TRUE(shows("-¥1.50"));
    // The sign and the colour go together: a credit gets a plus and its own colour, while a zero
    // amount has no sign and the plain colour.
    EXPECT_NE(tree().find("text=\"+¥10.00\" color=\"#25724B\""), std::string::npos);
    EXPECT_NE(tree().find("text=\"¥0.00\" color=\"#20283B\""), std::string::npos);
    EXPECT_TRUE(shows("微信充值"));
    EXPECT_TRUE(shows("历史应用 · 运行"));
    // Times are shown eight hours ahead of UTC, so 02:00Z reads 10:00.
    EXPECT_TRUE(shows("2024-05-01 10:00"));
    // A wallet reply that carries `recent` marks the newer service, which is also why neither
    // bills nor payment orders are requested below.
    EXPECT_EQ(json(slot(m::A_SERVICES)), "true");
    EXPECT_EQ(json(slot(m::A_POLICY)), "\"https://example.org/privacy\"");
    EXPECT_EQ(sent().size(), 2u);  // no older list

    // The buttons lead where they should.
    client().click("topup-open");
    client().click("account-connections");
    // Each record is the action, a space and its argument, so an action without an argument ends
    // in a space. Neither click leaves the home, as the next press still finds a row on it.
    EXPECT_EQ(navigations(), (std::vector<std::string>{"pay ", "security "}));
    press("记账本 · 创作");
    EXPECT_TRUE(shows("收支详情"));
    client().click("account-back");
    EXPECT_TRUE(client().exists("mobile-wallet-amount"));

    // A failed wallet: the dash and the retry, which rebuilds the screen.
    fail(last("/api/v1/billing/account"));
    EXPECT_EQ(attr("mobile-wallet-amount", "text"), "—");
    const size_t before = sent().size();
    press("读取失败，重新加载");
    // The retry asks for the applications and the wallet again, hence two more requests, and the
    // amount goes back to its placeholder.
    EXPECT_EQ(sent().size(), before + 2);
    EXPECT_EQ(attr("mobile-wallet-amount", "text"), "读取中…");
}

TEST_F(Account, ThePhoneWalletsNoticeLine) {
    open(true);
    struct Case {
        const char* wallet;
        const char* notice;  // "" for a hidden line
    };
    // The line has two independent parts, joined by " · " when both apply. A reserved amount that
    // is missing, null, 0 or "0" gives no first part, but a negative one does. The state is
    // compared exactly, so "Pending" with a capital does not count.
    for (const Case& c : {Case{"{}", ""}, Case{"{\"reserved_minor\":null,\"billing_state\":\"Pending\"}", ""},
                          Case{"{\"reserved_minor\":0,\"billing_state\":\"settled\"}", ""},
                          Case{"{\"reserved_minor\":-1000000}", "冻结 -¥1.00"},
                          Case{"{\"reserved_minor\":\"0\",\"billing_state\":\"pending\"}", "有费用待结算"},
                          Case{"{\"reserved_minor\":1500000,\"billing_state\":\"pending\"}", "冻结 ¥1.50 · 有费用待结算"}}) {
        SCOPED_TRACE(c.wallet);
        call("home");
        ok("/api/v1/billing/account", c.wallet);
        // The count covers the whole screen: the notice must be the one hidden widget on the phone
        // home, so another hidden widget added there would break this check.
        EXPECT_EQ(count("visible=\"false\""), *c.notice ? 0u : 1u);
        if (*c.notice) {
            EXPECT_TRUE(shows(c.notice));
        }
    }
}

TEST_F(Account, WithoutRecentThePhoneHomeShowsTheThreeNewestOlderEntries) {
    open(true);
    call("home");
    // Without `recent` the home takes the service for the older one and fetches bills and payment
    // orders instead. The balance of 5000 is 0.005 yuan: above zero but below one cent, so it gets
    // its own wording and not ¥0.00.
    ok("/api/v1/billing/account", "{\"available_minor\":5000,\"reserved_minor\":0,\"billing_state\":\"settled\"}");
    EXPECT_EQ(attr("mobile-wallet-amount", "text"), "不足 ¥0.01");
    EXPECT_EQ(json(slot(m::A_SERVICES)), "false");
    EXPECT_EQ(json(slot(m::A_POLICY)), "\"\"");
    ok("/api/v1/billing/bills",
       "{\"items\":[{\"id\":\"b1\",\"amount_minor\":1000000,\"created_at\":\"2024-05-02T00:00:00Z\",\"app_id\":\"x\"},"
       "{\"id\":\"b2\",\"amount_minor\":2000000,\"created_at\":\"2024-05-01T00:00:00Z\"},"
       "{\"id\":\"b3\",\"amount_minor\":3000000,\"created_at\":\"2024-05-03T00:00:00Z\"}]}");
    ok("/api/v1/billing/payment-orders",
       "{\"items\":[{\"id\":\"o1\",\"state\":\"posted\",\"amount_minor\":5000000,\"created_at\":\"2024-05-03T00:00:00Z\"},"
       "{\"id\":\"o2\",\"state\":\"pending\",\"amount_minor\":7000000,\"created_at\":\"2024-05-04T00:00:00Z\"}]}");
    // Newest first; equal stamps keep the bill before the top-up; pending
    // orders are not credited.
    const std::string legacy = json(slot(m::A_LEGACY));
    // The first position of each quoted id in the stored JSON stands for its place in the list. By
    // date b3 and o1 tie on 3 May, then come b1 on the 2nd and b2 on the 1st.
    const size_t b3 = legacy.find("\"b3\""), o1 = legacy.find("\"o1\""), b1 = legacy.find("\"b1\""),
                 b2 = legacy.find("\"b2\"");
    EXPECT_TRUE(b3 < o1 && o1 < b1 && b1 < b2) << legacy;
    EXPECT_EQ(legacy.find("\"o2\""), std::string::npos);
    EXPECT_NE(legacy.find("\"bill_id\":\"b3\""), std::string::npos);
    // Both sources are brought to one entry form: a bill's positive amount becomes a negative
    // delta, and a posted order keeps its positive amount.
    EXPECT_NE(legacy.find("\"delta_minor\":-3000000"), std::string::npos);
    EXPECT_NE(legacy.find("\"order_id\":\"o1\",\"delta_minor\":5000000"), std::string::npos);
    // The home shows three of the four.
    EXPECT_TRUE(shows("-¥3.00"));
    EXPECT_TRUE(shows("+¥5.00"));
    EXPECT_TRUE(shows("-¥1.00"));
    // b2 is the oldest of the four, so it stays in the stored list but is not drawn here.
    EXPECT_FALSE(shows("-¥2.00"));
    EXPECT_FALSE(client().exists("account-back"));

    // A failing payment-orders request keeps the older list and offers the retry.
    call("home");
    ok("/api/v1/billing/account", "{}");
    ok("/api/v1/billing/bills", "{\"items\":[]}");
    fail(last("/api/v1/billing/payment-orders"));
    // The bills reply was an empty list, yet the stored entries are unchanged: one good reply of
    // the two does not replace them.
    EXPECT_EQ(json(slot(m::A_LEGACY)), legacy);
    EXPECT_TRUE(shows("读取失败，重新加载"));
    EXPECT_EQ(attr("mobile-wallet-amount", "text"), "¥0.00");
}

TEST_F(Account, TheDesktopHomeChainsWalletApplicationsAndHistory) {
    open(false);
    set(m::A_FILTERS, J("{\"purpose\":\"topup\",\"days\":30,\"app\":\"a9\"}"));
    call("home");
    EXPECT_TRUE(shows("正在读取账户…"));
    // The desktop sends one request at a time, each after the previous one was answered or failed,
    // so the indexes 0, 1 and 2 used below follow that chain.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].path, "/api/v1/billing/account?mobile_home=1");
    // An empty `recent` still marks the newer service: the chain goes on to the history address
    // and not to the older bills.
    ok(0, "{\"available_minor\":2500000,\"reserved_minor\":100000,\"billing_state\":\"pending\",\"recent\":[]}");
    for (const char* id : {"topup-open", "account-orders", "account-rules", "account-connections", "account-devices",
                           "account-help", "account-settings"})
        EXPECT_EQ(count(std::string(" id=\"") + id + "\""), 1u) << id;
    EXPECT_TRUE(shows("¥2.50"));
    EXPECT_TRUE(shows("冻结金额  ¥0.10"));
    EXPECT_TRUE(shows("有消费正在结算"));
    EXPECT_FALSE(client().exists("bill-filter-purpose"));  // not before the applications
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].path, "/api/v1/apps");
    // A failing application list still draws the history, which starts
    // from the consumption filter whatever was chosen before.
    fail(1);
    for (const char* id : {"bill-filter-purpose", "bill-filter-days", "bill-filter-app"})
        EXPECT_EQ(count(std::string(" id=\"") + id + "\""), 1u) << id;
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[2].path, "/api/v1/billing/history?purpose=consumption&app=&before=");
    ok(2, "{\"items\":[{\"app_name\":\"笔记\",\"purpose\":\"creation\",\"created_at\":\"2024-05-01T02:00:00Z\","
          "\"delta_minor\":-1500000},{\"app_id\":\"zz\",\"created_at\":\"2024-05-01T03:00:00Z\",\"delta_minor\":10000000,"
          "\"kind\":\"topup\"}],\"next_cursor\":null}");
    // The ledger: the header row and one row per entry.
    EXPECT_NE(tree().find("a11yLabel=\"2024-05-01 10:00 笔记 创作 -¥1.50 已入账\""), std::string::npos);
    // With no name known for zz the application column shows a dash, and a credit has no plus sign
    // here, unlike on the phone.
    EXPECT_NE(tree().find("a11yLabel=\"2024-05-01 11:00 — 充值 ¥10.00 已入账\""), std::string::npos);
    EXPECT_TRUE(shows("时间"));
    EXPECT_FALSE(shows("加载更多"));
    // The amount and the state stand apart: the state is centred in its
    // column, the amount ends at its own column's right edge.
    {
        const std::string xml = tree();
        // Finds the first Text element with exactly this text and reads two rectangles from its
        // tag: the box the layout gave it and the area its glyphs take up. Both calls use the same
        // snapshot, so the positions can be compared.
        auto rects = [&](const std::string& text) {
            const size_t at = xml.find("<Text text=\"" + text + "\"");
            EXPECT_NE(at, std::string::npos) << text;
            const std::string element = xml.substr(at, xml.find('>', at) - at);
            Box box, ink;
            for (auto [name, b] : {std::pair<const char*, Box*>{"qv:box=\"", &box}, {"qv:text=\"", &ink}}) {
                const size_t v = element.find(name);
                if (v != std::string::npos)
                    std::sscanf(element.c_str() + v + std::strlen(name), "%ld %ld %ld %ld", &b->x, &b->y, &b->width,
                                &b->height);
            }
            return std::pair<Box, Box>(box, ink);
        };
        const auto [amount_box, amount] = rects("-¥1.50");
        const auto [state_box, state] = rects("已入账");
        EXPECT_EQ(amount.x + amount.width, amount_box.x + amount_box.width);
        const int64_t left = state.x - state_box.x, right = state_box.x + state_box.width - state.x - state.width;
        // An odd amount of spare width cannot be halved evenly: 21 spare pixels leave 10 on one
        // side and 11 on the other, so a difference of one is accepted.
        EXPECT_LE(std::abs(left - right), 1) << left << " " << right;
        EXPECT_GE(state.x - (amount.x + amount.width), 24);
    }

    // The overview's actions.
    client().click("topup-open");
    client().click("account-connections");
    EXPECT_EQ(navigations(), (std::vector<std::string>{"pay ", "security "}));
    client().click("account-rules");
    EXPECT_TRUE(shows("需求设计与开发按实际 AI 用量计费。本地打开应用免费，应用内 AI 调用单独记录为运行费用。"));
    const size_t before = sent().size();
    client().click("account-back");
    EXPECT_EQ(sent().size(), before + 1);  // the page loads again
    // The overview with its buttons is drawn from the wallet reply, so this answer has to come
    // before the click on account-devices.
    ok(last("/api/v1/billing/account"), "{}");
    client().click("account-devices");
    EXPECT_EQ(sent().back().path, "/api/v1/account/devices");
    client().click("account-back");
    EXPECT_TRUE(client().exists("logout"));  // devices lead back to the settings

    // A wallet failure: the retry in the summary, no filter row.
    call("home");
    fail(last("/api/v1/billing/account"));
    EXPECT_TRUE(shows("读取失败，重新加载"));
    // Unlike a failed application list, a failed wallet stops the chain, so the history and its
    // filters are not drawn.
    EXPECT_FALSE(client().exists("bill-filter-purpose"));
}

TEST_F(Account, GoldenFramesOfBothHomes) {
    for (bool mobile : {true, false}) {
        SCOPED_TRACE(mobile ? "phone" : "desktop");
        // The framework calls SetUp once before the test body; calling it here gives the second
        // pass a fresh start as well.
        SetUp();
        open(mobile, "{\"id\":7,\"nickname\":\"Ada Lovelace\",\"email\":\"ada@example.org\"}");
        call("home");
        const std::string recent =
            "[{\"kind\":\"consumption\",\"app_id\":\"a1\",\"purpose\":\"creation\","
            "\"created_at\":\"2024-05-01T02:00:00Z\",\"delta_minor\":-1500000},"
            "{\"kind\":\"topup\",\"provider\":\"alipay\",\"created_at\":\"2024-04-30T09:30:00Z\","
            "\"delta_minor\":20000000}]";
        const std::string wallet = "{\"available_minor\":88880000,\"reserved_minor\":1500000,"
                                   "\"billing_state\":\"pending\",\"recent\":" + recent + "}";
        // The replies follow the order in which each home asks. On the desktop the applications
        // request exists only after the wallet reply, and the history request only after the
        // applications reply.
        if (mobile) {
            ok("/api/v1/apps", "{\"items\":[{\"id\":\"a1\",\"name\":\"记账本\"}]}");
            ok("/api/v1/billing/account", wallet);
        } else {
            ok("/api/v1/billing/account", wallet);
            ok("/api/v1/apps", "{\"items\":[{\"id\":\"a1\",\"name\":\"记账本\"}]}");
            // The cursor makes the desktop history offer a further page, so the frame includes
            // that state too.
            ok("/api/v1/billing/history", "{\"items\":" + recent + ",\"next_cursor\":\"c2\"}");
        }
        // The comparison is exact, and the entries carry fixed dates so that their rows do not
        // change from run to run. An intended change of layout, colour or font needs new images
        // for the homes it touches.
        expect_widget_golden(client().window(), mobile ? "account_phone_home" : "account_desktop_home");
    }
}

}  // namespace
}  // namespace account_test
