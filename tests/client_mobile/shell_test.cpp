// The account centre's shell: the display formats (beside php-cli running
// the same PHP where PHP's own functions decide), the screen frame, and the
// screen generation that drops replies meant for a screen that was left.
#include <cstdio>

#include "account_test.h"

namespace account_test {
namespace {

std::string php(const std::string& code) {
    const std::string cmd = "php -d date.timezone=UTC -r '" + code + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}
bool have_php() { return std::system("command -v php >/dev/null 2>&1") == 0; }

constexpr char CLASS[] = "Halvex\\Client\\Controller\\MobileAccount";
std::string call_static(const char* name, Pval arg) {
    return text(tavun_call_static_dynamic(CLASS, std::strlen(CLASS), name, std::strlen(name), &arg, 1));
}

TEST_F(Account, FormatsMaskBalanceTimeAndBytes) {
    open(true);
    struct Case {
        const char* fn;
        Pval arg;
        const char* want;
    };
    const Case cases[] = {
        {"mask", S("ada@example.org"), "a***@example.org"},
        {"mask", S("张三@example.org"), "张***@example.org"},
        {"mask", S("@x.org"), "@***@x.org"},
        {"mask", S("13812345678"), "138****5678"},
        {"mask", S("123456"), ""},
        {"mask", S("1234567"), "123****4567"},
        {"mask", S(""), ""},
        {"balance", I(0), "¥0.00"},
        {"balance", I(9999), "不足 ¥0.01"},
        {"balance", I(-1), "欠费不足 ¥0.01"},
        {"balance", I(10000), "¥0.01"},
        {"balance", I(12345678), "¥12.34"},
        {"balance", I(-12345678), "-¥12.34"},
        {"time", S("2024-01-01T00:00:00Z"), "2024-01-01 08:00"},
        {"time", S("2024-05-01T23:30:00+02:00"), "2024-05-02 05:30"},
        {"time", S(""), ""},
        {"time", S("no date"), ""},
        {"time", tavun_pval_null(), ""},
        {"bytes", I(0), "0 B"},
        {"bytes", I(1023), "1023 B"},
        {"bytes", I(1024), "1 KB"},
        {"bytes", I(1536), "2 KB"},
        {"bytes", I(1048575), "1024 KB"},
        {"bytes", I(1048576), "1 MB"},
        {"bytes", I(1572864), "1.5 MB"},
        {"bytes", I(2097152), "2 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(call_static(c.fn, c.arg), c.want) << c.fn << " " << c.want;
    EXPECT_EQ(text(tavun_call_static_dynamic(CLASS, std::strlen(CLASS), "version", 7, nullptr, 0)),
              "0.1.0");

    // PHP's own round and gmdate decide the byte and time texts.
    if (!have_php()) {
        if (std::getenv("CI")) FAIL() << "php-cli is missing";
        return;
    }
    for (int64_t size : {1100, 1535, 1537, 5000000, 10485759, 123456789}) {
        const std::string want =
            php("$s=" + std::to_string(size) +
                ";echo $s>=1048576?round($s/1048576,1).\" MB\":($s>=1024?round($s/1024).\" KB\":$s.\" B\");");
        EXPECT_EQ(call_static("bytes", I(size)), want) << size;
    }
    for (const char* stamp : {"2026-12-31T16:00:00Z", "2024-02-29T12:00:00+08:00", "2024-06-30T23:59:59-05:00"}) {
        const std::string want = php(std::string("echo gmdate(\"Y-m-d H:i\", strtotime(\"") + stamp + "\")+28800);");
        EXPECT_EQ(call_static("time", S(stamp)), want) << stamp;
    }
}

TEST_F(Account, ScreensHaveTheirFrameAndDropRepliesOfAScreenLeft) {
    open(true);
    // A root screen: the large title and the settings button, no back.
    call("help");
    EXPECT_TRUE(client().exists("account-back"));
    EXPECT_FALSE(client().exists("account-settings"));
    EXPECT_NE(tree().find("text=\"帮助与反馈\" color=\"#20283B\" fontSize=\"18\""), std::string::npos);
    call("home");
    EXPECT_FALSE(client().exists("account-back"));
    EXPECT_TRUE(client().exists("account-settings"));
    EXPECT_NE(tree().find("text=\"账户\" color=\"#20283B\" fontSize=\"23\""), std::string::npos);
    const int wallet = last("/api/v1/billing/account?mobile_home=1");
    ASSERT_GE(wallet, 0);

    // Another screen before the wallet answers: the late reply, success or
    // failure, does nothing on the new screen.
    call("orders");
    const int orders = last("/api/v1/billing/payment-orders");
    ok(wallet, "{\"available_minor\":5000000,\"recent\":[]}");
    fail(wallet);
    EXPECT_FALSE(client().exists("mobile-wallet-amount"));
    EXPECT_FALSE(shows("读取失败，重新加载"));
    // The current screen's reply lands.
    ok(orders, "{\"items\":[]}");
    EXPECT_TRUE(shows("暂无充值订单"));

    // Every get passes a failure wrapper and an empty key, no body.
    for (const Sent& s : sent()) {
        EXPECT_EQ(s.method, "GET");
        EXPECT_EQ(s.body, "null");
        EXPECT_EQ(s.key, "");
    }
    // The settings button opens the settings.
    call("home");
    client().click("account-settings");
    EXPECT_TRUE(client().exists("logout"));
}

// The screens' header in both layouts, read from the live tree: the title
// takes the free width, "设置" on a root screen ends at the header's right
// edge and "‹ 返回" on a sub-screen starts at its left edge, each button at
// its label's own width; nothing leaves the header or overlaps.
TEST_F(Account, TheHeaderButtonsKeepTheirWidthsAtTheEnds) {
    for (const bool mobile : {true, false}) {
        SCOPED_TRACE(mobile ? "phone" : "desktop");
        SetUp();
        open(mobile);
        for (const char* screen : {"home", "help"}) {
            SCOPED_TRACE(screen);
            call(screen);
            const char* id = std::string(screen) == "home" ? "account-settings" : "account-back";
            const std::string xml = tree();
            const size_t button = widget_tree::element_of(xml, id);
            ASSERT_NE(button, std::string::npos);
            const size_t header = widget_tree::parent_of(xml, button);
            const Box row = widget_tree::box_at(xml, header), b = widget_tree::box_at(xml, button);
            EXPECT_EQ(widget_tree::layout_faults_at(xml, header), std::vector<std::string>{});
            EXPECT_EQ(b.width, widget_tree::need_at(xml, button).first);
            if (std::string(screen) == "home") EXPECT_EQ(b.x + b.width, row.x + row.width);
            else EXPECT_EQ(b.x, row.x);
        }
    }
}

}  // namespace
}  // namespace account_test
