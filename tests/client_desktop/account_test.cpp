// The account centre's callables, driven through the account centre the
// controller built: request with its failure wrapper and the page revision, the
// navigation table, busy and alive, the sign-out that clears the session
// whatever the server answers; and the desktop account overview and the
// bill rows, with a golden frame of the account home.
#include "desktop_test.h"
#include "golden_frames.h"
#include "mobile.h"

using namespace desktop_test;

namespace {

// Looks the property up anew on each call, so a test that builds the account page again gets the
// callables of the centre last built. After leaving for another page it still reaches the old
// centre, which is how alive can be asked once the page is gone.
Pval centre(const char* name) { return halvex::app::prop(halvex::mobile::last_account(), name); }

// An empty argument list passes a null pointer with count 0, since the data pointer of an empty
// initializer_list is of no use to the callee.
Pval call_centre(const char* name, std::initializer_list<Pval> args) {
    return tavun_call_callable(centre(name), args.size() ? std::data(args) : nullptr,
                               static_cast<uint32_t>(args.size()));
}

// The key is logged as JSON, so a string keeps its quotes: the key pay is recorded as open "pay".
Pval r_open(Pval key) {
    seen().push_back("open " + json(key));
    return tavun_pval_null();
}
Pval r_row() {
    seen().push_back("row");
    return tavun_pval_null();
}

// Two tests of this process call this; the static flag makes the second call a no-op, so each name
// is registered once.
void register_recorders() {
    static bool once = false;
    if (once) return;
    tavun::compiled::register_function("account_test_open", r_open, 1);
    tavun::compiled::register_function("account_test_row", r_row, 0);
    once = true;
}

// A launcher whose storage is busy for application 7 (a job in its table).
Pval busy_launcher() {
    Pval l = tavun_new_dyn(S("Halvex\\Client\\Model\\Launcher"), nullptr, 0);
    // The table is keyed by application id. The value under "7" is 0 and the launcher must still
    // answer busy, so it is the key's presence that counts, not its value.
    tavun_object_set_named(l, "busy", 4, J("{\"7\":0}"));
    return l;
}

// The rules are tried in order. Matching on "istory" lets both /billing/history and the look-alike
// /billing/History fail with the same 500, so a test can tell how the client treats the two paths
// and not how the server does.
BackendReply wallet(const BackendRequest& r) {
    if (r.path.rfind("/api/v1/billing/", 0) == 0 && r.path.find("istory") != std::string::npos)
        return BackendReply::refusal(500, "\"internal\"", "账单读取失败");
    // Matched exactly, query included; another query on the same path falls through to the empty
    // item list. Amounts are in millionths of a yuan: 12500000 is shown as ¥12.50.
    if (r.path == "/api/v1/billing/account?mobile_home=1")
        return BackendReply::ok("{\"available_minor\":12500000,\"reserved_minor\":1500000,\"billing_state\":\"pending\"}");
    if (r.path == "/api/v1/fails") return BackendReply::refusal(500, "\"internal\"", "读取失败");
    return BackendReply::ok("{\"items\":[]}");
}

}  // namespace

// The arguments of request are method, path, body, success callback, idempotency key and error
// callback, in that order. The test goes through which of callback and notice reports a failure,
// then leaves the page with replies outstanding.
TEST(DesktopAccount, RequestWrapsFailuresAndKeepsToItsPage) {
    Desktop app(wallet);
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("account");
    ASSERT_TRUE(app.until([&] { return c.exists("account-settings"); }));
    EXPECT_TRUE(tavun::std_lib::truthy(call_centre("alive", {})));

    // A failed bill history: the centre's error callback alone.
    call_centre("request", {S("GET"), S("/api/v1/billing/history?cursor=c1&app_id=7"), tavun_pval_null(),
                            closure_of("desktop_test_ok"), S(""), closure_of("desktop_test_error")});
    ASSERT_TRUE(app.until([&] { return !seen().empty(); }));
    EXPECT_EQ(seen(), std::vector<std::string>{"error 500"});
    // A failed bill history leaves no notice; the other failing paths below must leave one as well
    // as calling back.
    EXPECT_EQ(app.notice(), "");
    // Any other path: the error callback and the message; a path that only
    // looks alike is no bill history.
    for (const char* path : {"/api/v1/fails", "/api/v1/billing/History"}) {
        // Without clearing, the entry of the previous request would satisfy the wait below at
        // once.
        seen().clear();
        call_centre("request", {S("GET"), S(path), tavun_pval_null(), closure_of("desktop_test_ok"), S(""),
                                closure_of("desktop_test_error")});
        ASSERT_TRUE(app.until([&] { return !seen().empty(); }));
        EXPECT_EQ(seen(), std::vector<std::string>{"error 500"});
        EXPECT_NE(app.notice(), "");
        // Empties the notice, so that the check in the next pass, and the wait for the message
        // after the loop, can be met by a new message alone.
        app.call("flash", {S("")});
    }
    // Without an error callback: the message alone.
    call_centre("request", {S("GET"), S("/api/v1/fails"), tavun_pval_null(), closure_of("desktop_test_ok"), S(""),
                            tavun_pval_null()});
    // No callback writes to seen() here, so the notice itself is what the test waits for.
    ASSERT_TRUE(app.until([&] { return app.notice() == "读取失败"; }));
    // The success callback gets the data; body, key and method pass as given.
    seen().clear();
    call_centre("request", {S("POST"), S("/api/v1/billing/orders"), J("{\"amount_minor\":1}"),
                            closure_of("desktop_test_ok"), S("0123456789abcdef0123456789abcdef"), tavun_pval_null()});
    ASSERT_TRUE(app.until([&] { return !seen().empty(); }));
    EXPECT_EQ(seen(), std::vector<std::string>{"ok {\"items\":[]}"});
    const auto sent = app.requests("/api/v1/billing/orders");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{\"amount_minor\":1}");
    EXPECT_EQ(sent[0].header("idempotency-key"), "0123456789abcdef0123456789abcdef");

    // After the page changed: alive answers false and replies are dropped,
    // success and failure alike.
    seen().clear();
    // This request is answered with a 500 and the next one with a 200, so one failure and one
    // success are outstanding when the page changes.
    call_centre("request", {S("GET"), S("/api/v1/billing/history"), tavun_pval_null(), closure_of("desktop_test_ok"),
                            S(""), closure_of("desktop_test_error")});
    call_centre("request", {S("GET"), S("/api/v1/apps"), tavun_pval_null(), closure_of("desktop_test_ok"), S(""),
                            closure_of("desktop_test_error")});
    app.call("home");
    // Asks the centre of the page just left: its page revision is no longer the current one.
    EXPECT_FALSE(tavun::std_lib::truthy(call_centre("alive", {})));
    ASSERT_TRUE(app.settle("/api/v1/billing/history"));
    EXPECT_TRUE(seen().empty());
}

// Covers targets that open a page and targets that must leave the account page as it is. Names are
// matched by exact case: "security" opens the identity page, "Security" does nothing.
TEST(DesktopAccount, TheNavigationTable) {
    Desktop app(wallet);
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    struct Case {
        const char* target;
        const char* detail;
        const char* shows;  // an id on the page after, or "" for no page change
    };
    const Case cases[] = {
        {"return-chat", "", ""},       {"security", "x", "identity-page"}, {"pay", "", "payment-page"},
        {"order", "", "payment-page"}, {"order", "o1", "payment-page"},    {"chat", "c5", "conversation-page"},
        {"Security", "", ""},          {"elsewhere", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.target) + " " + k.detail);
        // Every case starts from a newly opened account page, because the case before may have
        // left it. The revision is read after this call, so a later rise comes from navigate.
        app.call("account");
        const int64_t revision = app.revision();
        call_centre("navigate", {S(k.target), S(k.detail)});
        // An empty id in the table means the target must be ignored: same revision, account home
        // still there.
        if (*k.shows == 0) {
            EXPECT_EQ(app.revision(), revision);
            EXPECT_TRUE(c.exists("account-settings"));
        } else {
            // Another page of the account section (the security or payment
            // page), or the conversation.
            EXPECT_GT(app.revision(), revision);
            EXPECT_FALSE(c.exists("account-settings"));
            if (std::string(k.shows) != "conversation-page") {
                EXPECT_EQ(app.slot_json(d::C_SECTION), "\"account\"");
            }
        }
    }
    // The "chat" case stored c5. Two more account pages were opened after it, for the ignored
    // targets, and the slot must have kept its value.
    EXPECT_EQ(app.slot_json(d::C_CONVERSATION), "\"c5\"");
    // "app-chat" looks the application's conversation up, by the id as given.
    app.call("account");
    call_centre("navigate", {S("app-chat"), S("7")});
    EXPECT_TRUE(app.until([&] { return app.count("/api/v1/conversations") == 1; }));

    // busy: false without a launcher, else the launcher's storage answer.
    EXPECT_FALSE(tavun::std_lib::truthy(call_centre("busy", {S("7")})));
    // The centre is not built again between the two checks, so busy has to look at the launcher
    // slot when called and not keep what was there at construction.
    app.set(d::C_LAUNCHER, busy_launcher());
    EXPECT_TRUE(tavun::std_lib::truthy(call_centre("busy", {S("7")})));
}

TEST(DesktopAccount, ALateSignOutReplyStillSignsOut) {
    // The logout reply comes after the user moved on; it is no page's reply.
    std::atomic<bool> release{false};
    // The handler holds a reference to release, which is declared before app and so outlives it.
    Desktop app([&](const BackendRequest& r) {
        if (r.path == "/api/v1/auth/logout") {
            // The wait ends after 400 x 5 ms, about two seconds, even if release is never set, so
            // a failed test cannot hang on this reply.
            for (int i = 0; i < 400 && !release.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return BackendReply::ok("{}");
        }
        return BackendReply::ok("{\"items\":[]}");
    });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("account");
    call_centre("navigate", {S("logout"), S("")});
    // The page must change before release is set; otherwise the reply could arrive while the
    // account page is still shown and the late case would not be tested.
    app.call("home");
    release = true;
    ASSERT_TRUE(app.until([&] { return c.exists("auth-submit"); }));
    EXPECT_EQ(app.slot_json(d::C_USER), "[]");
    const auto sent = app.requests("/api/v1/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    // Unlike the order request, which passes its key on, the logout goes out with none.
    EXPECT_EQ(sent[0].header("idempotency-key"), "");
}

TEST(DesktopAccount, TheOverviewOnTheAccountHome) {
    Desktop app(wallet);
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("account");
    // Checked before the client is given time to take the reply, while the loading text still
    // stands in for the overview.
    EXPECT_NE(c.tree().find("正在读取账户…"), std::string::npos);
    ASSERT_TRUE(app.until([&] { return c.exists("topup-open"); }));
    const std::string xml = c.tree();
    // With the wallet's figures, 12500000 gives ¥12.50 and 1500000 gives ¥1.50; the last text
    // depends on billing_state being "pending".
    for (const char* text : {"可用余额", "¥12.50", "冻结金额  ¥1.50", "有消费正在结算"})
        EXPECT_NE(xml.find(std::string("qv:label=\"") + text + "\""), std::string::npos) << text;
    // The settling note stands between the reserved amount and the actions.
    EXPECT_LT(xml.find("冻结金额"), xml.find("有消费正在结算"));
    // Positions in the exported tree follow the order of the widgets, so comparing offsets
    // compares their places on the page.
    EXPECT_LT(xml.find("有消费正在结算"), xml.find("id=\"topup-open\""));
    // The account centre's own screens (each with its back button), and the
    // two that navigate.
    for (const char* key : {"orders", "rules", "devices", "help"}) {
        app.call("account");
        ASSERT_TRUE(app.until([&] { return c.exists(std::string("account-") + key); }));
        c.click(std::string("account-") + key);
        EXPECT_TRUE(c.exists("account-back")) << key;
        EXPECT_FALSE(c.exists("topup-open")) << key;
    }
    app.call("account");
    ASSERT_TRUE(app.until([&] { return c.exists("topup-open"); }));
    // Taken once the overview has loaded, so that the rise measured below comes from the click.
    const int64_t before_pay = app.revision();
    c.click("topup-open");
    EXPECT_GT(app.revision(), before_pay);
    EXPECT_FALSE(c.exists("account-settings"));
    app.call("account");
    ASSERT_TRUE(app.until([&] { return c.exists("account-connections"); }));
    c.click("account-connections");
    EXPECT_FALSE(c.exists("account-settings"));
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"account\"");
}

TEST(DesktopAccountView, OverviewButtonsAndLedgerRows) {
    register_recorders();
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    struct Wallet {
        const char* json;
        const char* available;
        bool note;
    };
    // The cases cover missing amounts, a state in the wrong case (no note), an amount given as a
    // string ("2500000" is ¥2.50) and an empty array in place of an object.
    for (const Wallet& w : {Wallet{"{}", "¥0.00", false}, Wallet{"{\"billing_state\":\"Pending\"}", "¥0.00", false},
                            Wallet{"{\"available_minor\":\"2500000\",\"billing_state\":\"pending\"}", "¥2.50", true},
                            Wallet{"[]", "¥0.00", false}}) {
        SCOPED_TRACE(w.json);
        // Starts a new page for each wallet. Otherwise the settling note of the third wallet would
        // still be in the tree when the fourth expects none.
        app.call("base", {tavun_pval_bool(true)});
        // 38 and 8 are the byte lengths of the class and method names and must change with them.
        // The braced argument list lives until the end of this statement, long enough for the
        // call.
        tavun_call_static_dynamic("Halvex\\Client\\View\\Desktop\\AccountView", 38, "overview", 8,
                                  std::data({app.slot(d::C_PAGE), J(w.json), closure_of("account_test_open")}), 3);
        const std::string xml = c.tree();
        EXPECT_NE(xml.find(std::string("qv:label=\"") + w.available + "\""), std::string::npos);
        EXPECT_NE(xml.find("qv:label=\"冻结金额  ¥0.00\""), std::string::npos);
        EXPECT_EQ(xml.find("有消费正在结算") != std::string::npos, w.note);
    }
    // Each button reports its own key; only "充值" is primary.
    seen().clear();
    const std::pair<const char*, const char*> buttons[] = {
        {"topup-open", "pay"},        {"account-orders", "orders"},   {"account-rules", "rules"},
        {"account-connections", "security"}, {"account-devices", "devices"}, {"account-help", "help"}};
    std::vector<std::string> want;
    for (const auto& [id, key] : buttons) {
        // The clicks go to the page of the last wallet, the empty array, so the buttons must be
        // there without any account data.
        c.click(id);
        want.push_back(std::string("open \"") + key + "\"");
        EXPECT_EQ(c.attr(id, "background"), std::string(id) == "topup-open" ? "#465AD5" : "#FFFFFF") << id;
    }
    EXPECT_EQ(seen(), want);

    // Bill rows: the header row without a handler, a row with one.
    app.call("base", {tavun_pval_bool(true)});
    Pval list = halvex::ui::make_widget("Column", {tavun_pval_int(0), tavun_pval_int(0)});
    halvex::ui::widget_call(list, "setId", {S("ledger")});
    halvex::ui::widget_call(app.slot(d::C_PAGE), "add", {list});
    // The row lambda reads the list from g_held, so this must be set before the first row is
    // added.
    g_held = list;
    auto row = [&](const char* cells, Pval handler) {
        tavun_call_static_dynamic("Halvex\\Client\\View\\Desktop\\AccountView", 38, "ledgerRow", 9,
                                  std::data({g_held, J(cells), handler}), 3);
    };
    row("[\"时间\",\"应用名称\",\"用途\",\"金额\",\"状态\"]", tavun_pval_null());
    row("[\"01-02 10:00\",\"记账\",\"运行\",\"-¥0.50\",\"已结算\"]", closure_of("account_test_row"));
    const std::string xml = c.tree();
    // The first Row after the ledger's id is the header and the next one the entry, as they were
    // added. The tags are cut before their closing bracket, so the checks see a row's own
    // attributes and none of its children's.
    const size_t header = xml.find("<Row", xml.find("id=\"ledger\""));
    const size_t entry = xml.find("<Row", header + 1);
    const std::string header_tag = xml.substr(header, xml.find('>', header) - header);
    const std::string entry_tag = xml.substr(entry, xml.find('>', entry) - entry);
    EXPECT_NE(header_tag.find("background=\"#EDF0F7\""), std::string::npos) << header_tag;
    EXPECT_EQ(header_tag.find("role="), std::string::npos);
    EXPECT_NE(entry_tag.find("background=\"#FFFFFF\""), std::string::npos) << entry_tag;
    EXPECT_NE(entry_tag.find("role=\"button\""), std::string::npos) << entry_tag;
    EXPECT_NE(entry_tag.find("a11yLabel=\"01-02 10:00 记账 运行 -¥0.50 已结算\""), std::string::npos) << entry_tag;
    // Weights 3, 3, 2, 2, 2; only the amount is right-aligned.
    size_t at = entry;
    for (int i = 0; i < 5; i++) {
        // Starting one past the last match moves on to the next cell; the first search starts at
        // the entry row, which skips the header's cells.
        at = xml.find("<Text", at + 1);
        const std::string tag = xml.substr(at, xml.find('>', at) - at);
        EXPECT_NE(tag.find(std::string("flex=\"") + (i < 2 ? "3" : "2") + "\""), std::string::npos) << tag;
        EXPECT_EQ(tag.find("textAlign=\"end\"") != std::string::npos, i == 3) << tag;
        // Together with the line above: the fourth cell is aligned to the end, and the other four
        // carry no alignment attribute at all.
        EXPECT_EQ(tag.find("textAlign=") != std::string::npos, i == 3) << tag;
    }
    seen().clear();
    const Box header_box = [&] {
        Box b;
        const size_t box = xml.find("qv:box=\"", header);
        // The 8 skips the attribute name, equals sign and opening quote; the four numbers after it
        // are x, y, width and height.
        std::sscanf(xml.c_str() + box + 8, "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height);
        return b;
    }();
    ui_pointer_event(c.window_value(), S("down"), tavun_pval_int(header_box.cx()), tavun_pval_int(header_box.cy()),
                     tavun_pval_int(0));
    ui_pointer_event(c.window_value(), S("up"), tavun_pval_int(header_box.cx()), tavun_pval_int(header_box.cy()),
                     tavun_pval_int(0));
    // Handlers may be waiting in the main queue; draining it first makes the empty log mean that
    // the header has no handler, not that it has yet to run.
    ui_drain_main_queue();
    EXPECT_TRUE(seen().empty());
    const size_t box = xml.find("qv:box=\"", entry);
    Box b;
    std::sscanf(xml.c_str() + box + 8, "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height);
    ui_pointer_event(c.window_value(), S("down"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
    ui_pointer_event(c.window_value(), S("up"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
    ui_drain_main_queue();
    // A press and release at the row's centre must call the handler exactly once.
    EXPECT_EQ(seen(), std::vector<std::string>{"row"});
}

TEST(DesktopAccountView, GoldenFrame) {
    // The overview on a page of its own, apart from the account centre's
    // other screens.
    register_recorders();
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"available_minor\":12340000}"); });
    app.sign_in_as("{\"id\":1,\"nickname\":\"Ada\"}");
    auto& c = app.client();
    // Waits for the balance reply (12340000, shown as ¥12.34), so the header is in its final state
    // before the frame is compared.
    ASSERT_TRUE(app.until([&] { return c.attr("header-account", "label") == "余额 ¥12.34"; }));
    app.set(d::C_SECTION, S("account"));
    app.call("base", {tavun_pval_bool(true)});
    app.call("heading", {S("账户")});
    // The figures are passed in directly, because the server's reply here has no reserved amount
    // or state; these add ¥0.50 reserved and the settling note to the frame.
    tavun_call_static_dynamic(
        "Halvex\\Client\\View\\Desktop\\AccountView", 38, "overview", 8,
        std::data({app.slot(d::C_PAGE), J("{\"available_minor\":12340000,\"reserved_minor\":500000,\"billing_state\":\"pending\"}"),
                   closure_of("account_test_open")}),
        3);
    // Compares from the root widget and not just the page slot, so a change to what surrounds the
    // overview can alter this golden too.
    expect_widget_golden(app.slot(d::C_ROOT).payload, "account_overview");
}
