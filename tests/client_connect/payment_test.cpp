// The payment page controller: the amount rule against php-cli's preg, the
// creation key kept per body, the recent-orders list with its ids encoded,
// the order page's six states, its QR code read back by zbarimg, the
// deadline in Beijing time under several zones against php-cli's gmdate,
// the 3 s polling and its ends, and the app checkout's web fallback.
#include "connect_test.h"
#include "phone_host.h"

namespace connect_test {
namespace {

// The list shown by the form and the creation POST share this path, so the tests that count
// creations filter by method.
constexpr const char* ORDERS = "/api/v1/billing/payment-orders";

// A payment controller on an identity page's column and callables (the
// same request, notify, alive and back the main controller hands a page).
Pval& payment(Connect& app) {
    // The identity page has to be open before its controller slot is read, because the column and
    // callables passed on below are that controller's own properties.
    app.call("identityForm", {tavun_pval_bool(true)});
    const Pval identity = app.slot(d::C_IDENTITY_CONTROLLER);
    // The array follows the constructor's positional order, so a change to the controller's
    // parameters has to be mirrored here, together with the count of 6.
    Pval args[6] = {halvex::app::prop(identity, "page"), app.config(), halvex::app::prop(identity, "request"),
                    halvex::app::prop(identity, "notify"), halvex::app::prop(identity, "alive"),
                    halvex::app::prop(identity, "back")};
    // g_held owns the controller and is the object pay_call talks to, so a second call of payment
    // replaces the first. The tests set it to null at their end, while the Connect whose page and
    // callables it holds is still alive.
    g_held = tavun_new_dyn(S("Halvex\\Client\\Controller\\PaymentController"), args, 6);
    return g_held;
}
// Calls a method on whatever g_held holds at that moment, so payment has to run first. An empty
// list is passed as a null pointer with count 0.
Pval pay_call(const char* name, std::initializer_list<Pval> args) {
    return tavun_call_method_dynamic(g_held, name, std::strlen(name), args.size() ? std::data(args) : nullptr,
                                     static_cast<uint32_t>(args.size()));
}

// Declared ahead because sha256 needs it. That helper keeps the first 64 characters of the tool's
// line, the digest, and drops the file name and newline after it. Its text goes between single
// quotes in a shell command, so it must contain none itself.
std::string run(const std::string& cmd);
// The SHA-256 of `s` in hex, by sha256sum.
std::string sha256(const std::string& s) { return run("printf '%s' '" + s + "' | sha256sum").substr(0, 64); }

// Returns standard output as it came, trailing newline included, and "" when the pipe cannot be
// opened. The exit status is not looked at, so a failed command shows only through what it
// printed.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(PaymentForm, TheAmountRuleAgainstPhp) {
    TAVUN_REQUIRE_PHP();
    // The inputs sit on both sides of each limit: eight whole digits pass and nine do not, six
    // decimals pass and seven do not, and surrounding space and tab are trimmed. A bare "1." or
    // ".5" fails the pattern.
    const std::vector<std::string> inputs = {"0.01", "1", "1.5", "1.500000", "1.505", "0.001", "", "abc",
                                             "99999999.99", "100000000", " 2.30\t", "0.00", "1.", ".5",
                                             "00000001.10", "1.2345678", "-1", "1,5", "12.340000", "0.009"};
    std::string code = "foreach ([";
    for (const auto& in : inputs) code += tavun_test::php_quote(in) + ",";
    // The value is in millionths: "1.5" pads its fraction to "500000" and gives 1 * 1000000 +
    // 500000 = 1500000. A cent is 10000, so "1.505" gives 1505000, leaves 5000 over and is
    // refused, and "0.009" gives 9000, below the minimum. The D modifier keeps $ from matching
    // before a final newline.
    code += "] as $s) { $ok = preg_match('/^(\\d{1,8})(?:\\.(\\d{1,6}))?$/D', trim($s), $m);"
            " $v = $ok ? intval($m[1]) * 1000000 + intval(str_pad($m[2] ?? '', 6, '0')) : 0;"
            " echo ($ok && $v >= 10000 && $v % 10000 == 0) ? $v : 'refused', \"\\n\"; }";
    const auto expected = tavun_test::lines(tavun_test::php_run(code));
    // The loop below indexes expected by the input's position, so a PHP run that printed fewer
    // lines must stop the test here.
    ASSERT_EQ(expected.size(), inputs.size());

    Connect app;
    auto& c = app.client();
    // The backend refuses these creations on purpose: the test looks at the body that was sent and
    // needs no order to come of it.
    answer(ORDERS, BackendReply::refusal(422, "\"limit\"", "超出限额"));
    payment(app);
    size_t sent = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE("amount \"" + inputs[i] + "\"");
        pay_call("form", {S(inputs[i])});
        c.click("pay-wechat");
        // A refused amount leaves `sent` as it was, so a POST that slipped out for it would upset
        // the count or the body checked at the next accepted amount.
        if (expected[i] == "refused") {
            EXPECT_EQ(app.notice(), "请输入至少0.01元且精确到分的金额");
            c.advance(100);
            continue;
        }
        ASSERT_TRUE(app.until([&] {
            size_t n = 0;
            for (const auto& r : app.requests(ORDERS)) n += r.method == "POST";
            return n == sent + 1;
        }));
        sent++;
        app.settle(ORDERS, 0);
        std::vector<std::string> posts;
        for (const auto& r : app.requests(ORDERS))
            if (r.method == "POST") posts.push_back(r.body);
        // Compared as a whole string, so the order of the fields and the integer form of the
        // amount count as well.
        EXPECT_EQ(posts.back(), "{\"amount_minor\":" + expected[i] + ",\"provider\":\"wechat\",\"mode\":\"qr\"}");
    }
    // Keeps the test from passing on refusals alone. By the rule above, eight of the twenty inputs
    // are accepted.
    EXPECT_GT(sent, 5u);
    g_held = tavun_pval_null();
}

TEST(PaymentForm, TheKeyIsKeptPerBodyAndOneCreationIsInFlight) {
    Connect app;
    auto& c = app.client();
    answer(ORDERS, BackendReply::refusal(422, "\"limit\"", "超出限额"));
    payment(app);
    pay_call("form", {S("10")});
    auto posts = [&] {
        std::vector<BackendRequest> out;
        for (const auto& r : app.requests(ORDERS))
            if (r.method == "POST") out.push_back(r);
        return out;
    };
    // Presses a button twice and waits until n creations exist in total. A second POST from the
    // double click would break the count of the next press, or the final count of four.
    auto press = [&](const char* id, size_t n) {
        c.click(id);
        c.click(id);  // while the first is in flight: nothing
        ASSERT_TRUE(app.until([&] { return posts().size() == n; }));
        app.settle(ORDERS, 0);
        // Gives the refusal time to arrive, since a press made while a creation is in flight is
        // dropped.
        c.advance(500);
    };
    // The bodies run A, A, B, A. The repeat of A after a refusal keeps its key, so a retry is
    // recognisable as the same creation. B gets a new key, and the return to A gets a third one,
    // which shows that only the latest body's key is remembered.
    press("pay-wechat", 1);
    press("pay-wechat", 2);
    press("pay-alipay", 3);
    press("pay-wechat", 4);
    const auto p = posts();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].header("idempotency-key").size(), 32u);
    EXPECT_EQ(p[0].header("idempotency-key"), p[1].header("idempotency-key"));  // the same body again
    EXPECT_NE(p[1].header("idempotency-key"), p[2].header("idempotency-key"));  // another body
    EXPECT_NE(p[2].header("idempotency-key"), p[3].header("idempotency-key"));  // back to the first
    EXPECT_NE(p[0].header("idempotency-key"), p[3].header("idempotency-key"));
    g_held = tavun_pval_null();
}

TEST(PaymentForm, RecentOrdersWithTheirIdsEncoded) {
    Connect app;
    auto& c = app.client();
    // Two states: "已到账" for exactly "posted", "待核对" for everything else,
    // an unpaid order whose payment window has closed included (the order
    // page says whether its link has expired).
    answer(ORDERS, BackendReply::ok("{\"items\":[{\"id\":\"a b/../c\",\"amount_minor\":1500000,\"state\":\"posted\"},"
                                    "{\"id\":{\"x\":1},\"amount_minor\":1},{\"id\":\"..\",\"amount_minor\":300},{\"id\":12,\"amount_minor\":10000,"
                                    "\"state\":\"Posted\"},{\"id\":\"o2\",\"amount_minor\":2000000,\"state\":\"pending\","
                                    "\"payment_expires_at\":\"2020-01-01T00:00:00Z\"}]}"));
    payment(app);
    pay_call("form", {});
    // An integer id is accepted and becomes part of the element's name as text.
    ASSERT_TRUE(app.until([&] { return c.exists("payment-12"); }));
    // The amount is 1500000 / 1000000 = 1.50. The id's space becomes %20 and its slashes %2F,
    // while the dots stay, so the whole id remains one path segment.
    EXPECT_EQ(c.attr("payment-a%20b%2F..%2Fc", "label"), "¥1.50 · 已到账");
    // The state is compared with its case: "Posted" is not "posted" and so does not count as
    // credited.
    EXPECT_EQ(c.attr("payment-12", "label"), "¥0.01 · 待核对");
    EXPECT_EQ(c.attr("payment-o2", "label"), "¥2.00 · 待核对");
    EXPECT_TRUE(app.shows("最近充值订单"));
    // ".." stays ".." percent-encoded and would move the request up the
    // path: the order cannot be opened, as one without an id.
    EXPECT_FALSE(c.exists("payment-.."));
    EXPECT_FALSE(app.shows("¥0.03"));
    c.click("payment-a%20b%2F..%2Fc");
    ASSERT_TRUE(app.settle("/api/v1/billing/payment-orders/a%20b%2F..%2Fc"));
    g_held = tavun_pval_null();
}

TEST(PaymentOrder, TheSixStates) {
    const bool zbar = std::system("command -v zbarimg >/dev/null 2>&1") == 0;
    // Without zbarimg a local run leaves out just the reading of the QR code, but where PHP is
    // required the missing tool is a failure.
    if (!zbar && tavun_test::php_required()) FAIL() << "zbarimg is not installed but CI is set (scripts/setup.sh)";
    // `ids` works in both directions: the ids listed must exist, and of the query, app and open
    // buttons those not listed must be absent.
    struct Case {
        const char* order;
        std::vector<const char*> shown;
        std::vector<const char*> absent;
        std::vector<const char*> ids;
    };
    // The escaped plus and the ampersand show that the address goes into the code unchanged,
    // neither decoded nor cut.
    const std::string qr_url = "https://pay.example/qr/o-2?sig=a%2Bb&n=1";
    const std::string qr_order = "{\"id\":\"o-2\",\"state\":\"pending\",\"amount_minor\":2000000,\"provider\":\"wechat\","
                                 "\"checkout\":{\"type\":\"qr\",\"url\":\"" + qr_url +
                                 "\"},\"expires_at\":\"2025-03-07T06:05:00Z\"}";
    // The first order is credited, so its deadline and checkout stay hidden although it carries
    // both. In the third, "POSTED" is not credited and an unreadable date gives no deadline line
    // rather than one in 1970. The fourth has a checkout, so `expired` does not bring up the
    // expiry text; its 16:30 UTC plus eight hours falls on the next day and year. The last two
    // have no checkout: `expired` must be exactly true for the expiry text, and 1 gives the
    // unconfirmed text.
    const Case cases[] = {
        {"{\"id\":\"o-1\",\"state\":\"posted\",\"amount_minor\":1500000,\"provider\":\"wechat\","
         "\"checkout\":{\"type\":\"qr\",\"url\":\"https://x.example\"},\"expires_at\":\"2025-03-07T06:05:00Z\"}",
         {"充值已到账", "¥1.50", "订单 o-1", "余额已更新。创作任务需要你点击“继续任务”后恢复。"},
         {"支付有效期至", "请使用"},
         {"payment-back"}},
        {qr_order.c_str(),
         {"等待支付确认", "请使用微信扫码支付", "支付有效期至 2025-03-07 14:05（北京时间）"},
         {"二维码生成失败"},
         {"payment-query", "payment-back"}},
        {"{\"id\":7,\"state\":\"POSTED\",\"amount_minor\":10000,\"provider\":\"alipay\","
         "\"checkout\":{\"type\":\"app\",\"order_string\":\"x\"},\"expires_at\":\"bad date\"}",
         {"等待支付确认", "订单 7", "付款后返回 Halvex，到账以服务端确认为准。"},
         {"支付有效期至", "1970"},
         {"payment-app", "payment-query"}},
        {"{\"id\":\"o-4\",\"amount_minor\":10000,\"provider\":\"paypal\",\"checkout\":{\"type\":\"h5\","
         "\"url\":\"https://pay.example/h5\"},\"expires_at\":\"2025-12-31T16:30:00+00:00\",\"expired\":true}",
         {"支付有效期至 2026-01-01 00:30（北京时间）"},
         {"支付链接已过期"},
         {"payment-open", "payment-query"}},
        {"{\"id\":\"o-5\",\"amount_minor\":10000,\"expired\":true}",
         {"支付链接已过期，请先查询订单，确认未付款后再创建充值。"},
         {"支付有效期至"},
         {"payment-query"}},
        {"{\"id\":\"o-6\",\"amount_minor\":10000,\"expired\":1}",
         {"支付链接尚未确认，请先查询订单，避免重复付款。"},
         {"支付有效期至"},
         {"payment-query"}},
    };
    Connect app;
    auto& c = app.client();
    payment(app);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.order);
        // One controller shows all the orders in turn, so anything left over from the previous
        // page would fail the absence checks.
        pay_call("show", {J(k.order)});
        for (const char* t : k.shown) EXPECT_TRUE(app.shows(t)) << t;
        for (const char* t : k.absent) EXPECT_FALSE(app.shows(t)) << t;
        for (const char* id : k.ids) EXPECT_TRUE(c.exists(id)) << id;
        for (const char* id : {"payment-query", "payment-app", "payment-open"})
            if (std::find_if(k.ids.begin(), k.ids.end(), [&](const char* x) { return std::string(x) == id; }) ==
                k.ids.end()) {
                EXPECT_FALSE(c.exists(id)) << id;
            }
    }
    EXPECT_EQ(c.attr("payment-app", "label"), "");  // replaced since
    // Shown again because the label can be read only while its page is up. The provider decides
    // which app the button names.
    pay_call("show", {J(cases[2].order)});
    EXPECT_EQ(c.attr("payment-app", "label"), "打开支付宝付款");

    // The QR file of the order: its name from the id's SHA-256, its code
    // the checkout address.
    const std::string png = std::string(text(halvex::app::prop(app.config(), "dataDirectory"))) + "/payment-" +
                            sha256("o-2") + ".png";
    // Other orders have been shown since this one, so the image has to outlive its own page.
    ASSERT_EQ(access(png.c_str(), R_OK), 0) << png;
    if (zbar) {
        // With --raw the tool prints the bare content and a newline, hence the newline in the
        // expected text.
        EXPECT_EQ(run("zbarimg -q --raw '" + png + "' 2>/dev/null"), qr_url + "\n");
    }
    g_held = tavun_pval_null();
}

TEST(PaymentOrder, TheDeadlineInBeijingTimeUnderEveryZone) {
    TAVUN_REQUIRE_PHP();
    // The readable dates name their own offset, so the process zone must not move them. For
    // example, 12:00 at -07:00 is 19:00 UTC and 03:00 on 1 July in Beijing. The epoch is a valid
    // time with value 0 and must not be taken for a failure.
    const std::vector<std::string> inputs = {"2025-03-07T06:05:00Z", "2025-12-31T16:30:00+00:00",
                                             "2024-02-29 23:59:59 UTC", "2026-06-30T12:00:00-07:00",
                                             "1970-01-01T00:00:00Z", "not a date", ""};
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned. Afterwards `old` is used
    // only to tell whether TZ was set at all.
    const std::string saved = old ? old : "";
    for (const char* zone : {"UTC", "Asia/Shanghai", "America/New_York", "Pacific/Chatham"}) {
        SCOPED_TRACE(zone);
        std::string code = "foreach ([";
        for (const auto& in : inputs) code += tavun_test::php_quote(in) + ",";
        // Beijing is eight hours ahead of UTC, 28800 seconds, with gmdate keeping PHP's own zone
        // out of the formatting. The strict comparison with false lets timestamp 0 through.
        code += "] as $s) { $t = $s === '' ? false : strtotime($s);"
                " echo $t === false ? 'none' : gmdate('Y-m-d H:i', $t + 28800), \"\\n\"; }";
        const auto expected = tavun_test::lines(tavun_test::php_run("date_default_timezone_set('" + std::string(zone) +
                                                                    "');" + code));
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ before the deadlines are computed.
        tzset();
        ASSERT_EQ(expected.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); i++) {
            const Pval v = k::beijing_deadline(S(inputs[i]));
            EXPECT_EQ(tavun::std_lib::is_str(v) ? text(v) : "none", expected[i]) << inputs[i];
        }
    }
    EXPECT_EQ(json(k::beijing_deadline(tavun_pval_null())), "null");
    // A timestamp given as an integer is not converted; only text is read as a date.
    EXPECT_EQ(json(k::beijing_deadline(tavun_pval_int(1700000000))), "null");
    // Restores the zone for the tests that run later in this process, and keeps an unset TZ
    // distinct from an empty one.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(PaymentOrder, PollingEveryThreeSecondsUntilCredited) {
    const std::string path = "/api/v1/billing/payment-orders/o%2F9";
    {
        Connect app;
        auto& c = app.client();
        answer(path, BackendReply::ok("{\"id\":\"o/9\",\"state\":\"pending\",\"amount_minor\":10000}"));
        payment(app);
        pay_call("show", {J("{\"id\":\"o/9\",\"state\":\"pending\",\"amount_minor\":10000}")});
        // Together with the wait of at most 1000 ms below, this places the first poll between 2.9
        // and 3.9 seconds after the page opens.
        c.advance(2900);
        EXPECT_EQ(app.count(path), 0u);
        ASSERT_TRUE(app.until([&] { return app.count(path) == 1; }, 1000));
        // The first poll has seen "pending", which keeps the chain going; from here the order is
        // credited, and the second poll must find that out.
        answer_only(path, BackendReply::ok("{\"id\":\"o/9\",\"state\":\"posted\",\"amount_minor\":10000}"));
        c.advance(1500);
        EXPECT_EQ(app.count(path), 1u);
        ASSERT_TRUE(app.until([&] { return app.shows("充值已到账"); }, 4000));
        EXPECT_EQ(app.count(path), 2u);
        // Seven seconds would hold two more polls, so an unchanged count means that the credited
        // state ended the chain.
        c.advance(7000);
        EXPECT_EQ(app.count(path), 2u);
        EXPECT_FALSE(c.exists("payment-query"));
        g_held = tavun_pval_null();
    }
    {
        // Back to the form: the chain ends at its next timer.
        Connect app;
        auto& c = app.client();
        payment(app);
        pay_call("show", {J("{\"id\":\"o/9\",\"state\":\"pending\",\"amount_minor\":10000}")});
        c.click("payment-back");
        EXPECT_TRUE(c.exists("topup-amount"));
        // The timer set by the order page is still pending when the form returns. It must notice
        // that the order is no longer shown and send nothing.
        c.advance(7000);
        EXPECT_EQ(app.count(path), 0u);
        g_held = tavun_pval_null();
    }
    {
        // The manual query: one in flight, a new key each time.
        Connect app;
        auto& c = app.client();
        answer(path + "/query", BackendReply::ok("{\"id\":\"o/9\",\"state\":\"pending\",\"amount_minor\":10000}"));
        payment(app);
        pay_call("show", {J("{\"id\":\"o/9\",\"state\":\"pending\",\"amount_minor\":10000}")});
        c.click("payment-query");
        // Dropped because the first query is still in flight; the count of one below proves it.
        c.click("payment-query");
        ASSERT_TRUE(app.settle(path + "/query"));
        EXPECT_EQ(app.count(path + "/query"), 1u);
        // The reply must have come back before the next query is taken.
        ASSERT_TRUE(c.advance_until([] { return !tavun_is_truthy(halvex::app::prop(g_held, "busy")); }));
        c.click("payment-query");
        ASSERT_TRUE(app.settle(path + "/query", 2));
        const auto q = app.requests(path + "/query");
        EXPECT_EQ(q[0].body, "{}");  // the empty body array, as the transport writes it
        // Unlike a creation, a query gets a fresh key even though its body is the same.
        EXPECT_NE(q[0].header("idempotency-key"), q[1].header("idempotency-key"));
        g_held = tavun_pval_null();
    }
}

TEST(PaymentCheckout, TheAppAndTheWebFallback) {
    {
        // The connector refuses the link: the web button, once per rendering.
        Connect app;
        auto& c = app.client();
        payment(app);
        const char* order = "{\"id\":\"w-1\",\"state\":\"pending\",\"amount_minor\":10000000,\"provider\":\"wechat\","
                            "\"checkout\":{\"type\":\"app\",\"universal_link\":\"https://l.example/?q\"}}";
        // The second argument starts the app checkout as the page is shown: the notice appears
        // before the app button has been clicked.
        pay_call("show", {J(order), tavun_pval_bool(true)});
        EXPECT_EQ(app.notice(), "无法打开微信，可改用网页支付。");
        ASSERT_TRUE(c.exists("payment-web"));
        c.click("payment-app");
        // The second attempt is refused too. The first and last occurrence in the tree being equal
        // means the web button was not added twice.
        EXPECT_EQ(c.tree().find("payment-web"), c.tree().rfind("payment-web"));
        c.click("payment-web");
        ASSERT_TRUE(app.settle(ORDERS));
        // The fallback does not reuse the order's checkout. It creates a new order with the same
        // amount and provider in "mobile" mode.
        EXPECT_EQ(app.requests(ORDERS).back().body, "{\"amount_minor\":10000000,\"provider\":\"wechat\",\"mode\":\"mobile\"}");
        g_held = tavun_pval_null();
    }
    // The connectors on the virtual Android phone: every outcome reaches the
    // page; "paid" only with a reply that names this order, and then the
    // page still asks the backend.
    struct Case {
        const char* provider;
        const char* setup;  // "none": the app is missing; "other": signed by another key
        const char* reply;  // WeChat's error code, or Alipay's result string
        const char* notice;
        bool web;
        bool query;
    };
    // T-1 is the out_trade_no inside the order_string shown below, so this result names the order
    // on the page.
    const std::string paid = "resultStatus={9000};memo={};result={{\"alipay_trade_app_pay_response\":"
                             "{\"out_trade_no\":\"T-1\"}}}";
    // No row has both flags set. A return from the app, even with 8000, leads to a backend query;
    // an app that is missing or wrongly signed leads to the web button; a cancelled or failed
    // payment leads to neither.
    const Case cases[] = {
        {"wechat", "", "0", "已返回 Halvex，正在向服务端确认支付结果", false, true},
        {"alipay", "", paid.c_str(), "已返回 Halvex，正在向服务端确认支付结果", false, true},
        {"alipay", "", "resultStatus={8000}", "已返回 Halvex，正在向服务端确认支付结果", false, true},
        // A success that names no order is asked of the backend too.
        {"alipay", "", "resultStatus={9000};memo={};result={}", "已返回 Halvex，正在向服务端确认支付结果", false, true},
        {"alipay", "none", "", "未检测到支付宝客户端，可改用网页支付。", true, false},
        {"wechat", "other", "", "无法打开微信，可改用网页支付。", true, false},
        {"wechat", "", "-2", "已取消支付", false, false},
        {"wechat", "", "-1", "支付未完成，可重新打开微信或查询支付结果", false, false},
    };
    REQUIRE_TOOL("openssl");
    // Static, so the keys and certificates are generated once and not for every row.
    static api_test::Scratch keys;
    static const phone_host::Certificate signer = phone_host::make_certificate(keys.path(), "s", "rsa:1024");
    static const phone_host::Certificate other = phone_host::make_certificate(keys.path(), "o", "rsa:1024");
    // The connectors compare Alipay by its RSA modulus and WeChat by its whole certificate in hex.
    // Both are set to `signer`, so the row with "other" presents a WeChat that does not match.
    k::vendor_settings().alipay_signing_modulus = signer.modulus;
    k::vendor_settings().wechat_signing_certificate = phone_host::hex(signer.der);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.provider) + " " + k.setup + " " + k.reply);
        Connect app(Connect::phone());
        auto& c = app.client();
        // Clears the platform and the connectors' class-wide state left by the previous row, so it
        // has to come before the phone is set up.
        phone_host::reset();
        const bool alipay = std::string(k.provider) == "alipay";
        // "none" removes Alipay alone; WeChat stays installed in all rows.
        phone_host::android(std::string(k.setup) == "other" ? other : signer, std::string(k.setup) != "none", true);
        phone_host::wechat_providers();
        // Alipay's answer is the result of the activity the page starts, so it must be in place
        // before the order is shown. WeChat's comes afterwards as a separate intent.
        if (alipay)
            phone_host::simulate("phone.android.result",
                                 J("[\"ok\",null,{\"resultCode\":\"-1\",\"intent\":{\"extras\":[[\"result\","
                                   "\"string\"," + phone_host::quoted(k.reply) + "]]}}]"));
        payment(app);
        EXPECT_EQ(text(pay_call("mode", {})), "app");
        // The order carries Alipay's order_string and WeChat's params together, so the same text
        // serves both providers.
        pay_call("show", {J(std::string("{\"id\":\"m-1\",\"amount_minor\":10000,\"provider\":\"") + k.provider +
                            "\",\"checkout\":{\"type\":\"app\",\"order_string\":\"app_id=1&biz_content=%7B%22"
                            "out_trade_no%22%3A%22T-1%22%7D&sign=x\",\"params\":{\"appid\":\"wx0123456789abcdef\","
                            "\"partnerid\":\"p\",\"prepayid\":\"w-1\",\"noncestr\":\"n\",\"timestamp\":\"1\","
                            "\"package\":\"Sign=WXPay\",\"sign\":\"s\"}}}"),
                          tavun_pval_bool(true)});
        // The reply repeats the prepayid "w-1" of the order above, which ties it to this payment.
        // An empty reply stands for an app that was never opened, so none is injected.
        if (!alipay && !std::string(k.reply).empty()) phone_host::inject_intent(phone_host::wechat_pay_reply(k.reply, "w-1"));
        c.advance(100);
        EXPECT_EQ(app.notice(), k.notice);
        EXPECT_EQ(c.exists("payment-web"), k.web);
        if (k.query) {
            EXPECT_TRUE(app.settle("/api/v1/billing/payment-orders/m-1/query"));
        } else {
            EXPECT_EQ(app.count("/api/v1/billing/payment-orders/m-1/query"), 0u);
        }
        g_held = tavun_pval_null();
    }
}

}  // namespace
}  // namespace connect_test
