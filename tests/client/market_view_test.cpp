// The market's pages: the catalogue skeleton on desktops and with a given
// field, its states, the cards (one grid a page, the detail button's item),
// the detail page's owned, install and unsupported blocks, and which buttons
// the installation page offers.
#include <functional>

#include "views_fixture.h"

using namespace views_test;

namespace {

// Both arguments are pasted in as raw JSON. card("42") therefore has the number 42 as its id and
// "应用42" as its name, and `platforms` must be a complete JSON array.
std::string card(const std::string& id, const std::string& platforms = R"(["macos","windows"])") {
    return R"({"id":)" + id + R"(,"name":"应用)" + id + R"(","publisher":"甲","version":"2.0","description":"说明","platforms":)" +
           platforms + "}";
}

// The warnings written while `steps` runs, handed to an error handler of
// the test's own as the client's program hands them (queued, then flushed).
std::vector<std::string>& warnings() {
    // One list serves the handler, which appends to it, and warned(), which empties it before each
    // run.
    static std::vector<std::string> w;
    return w;
}
Pval note_warning(Pval, Pval message, Pval, Pval) {
    warnings().push_back(text(message));
    return tavun_pval_bool(true);
}
template <class F>
std::vector<std::string> warned(F&& steps) {
    static bool registered = false;
    if (!registered) tavun::compiled::register_function("views_test_warning", note_warning, 4);
    registered = true;
    warnings().clear();
    tavun_diag_enable_queue();
    tavun_fn_set_error_handler(tavun_closure_new("views_test_warning", 18, nullptr, 0), omitted());
    steps();
    // The flush has to come before the handler is restored: queued warnings are handed out here,
    // and later they would no longer reach the test's handler.
    tavun_diag_flush();
    tavun_fn_restore_error_handler();
    return warnings();
}

}  // namespace

// A builder handed a value that is no widget skips each widget step with
// the warning that names it, and the client goes on. The phone field's
// steps other than setHeight have entry points of their own in the
// toolkit, which take such a value silently: it writes the one line.
TEST_F(Views, WidgetStepsOnAValueThatIsNoWidget) {
    const std::string no = "() has no effect here: the value is not a widget";
    const std::vector<std::string> field = {"setHeight" + no};
    // Both builders empty the list and then add their text to it, so a value that is no widget
    // gives two warnings, in that order.
    const std::vector<std::string> clear_add = {"clear" + no, "add" + no};
    struct Case {
        const char* name;
        std::function<Pval()> call;
        std::vector<std::string> warnings;
    } cases[] = {
        {"field of a string", [] { return ui::mobile_field(S("x")); }, field},
        {"field of null", [] { return ui::mobile_field(tavun_pval_null()); }, field},
        {"loading without a list", [] { return ui::market_loading(tavun_pval_null()); }, clear_add},
        {"failed without a list", [] { return ui::market_failed(tavun_pval_null()); }, clear_add},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The 7 is a marker: "null" below can then only come from the builder's own return value.
        Pval result = tavun_pval_int(7);
        // The whole list is compared, so a missing, additional or reordered warning fails the
        // case.
        EXPECT_EQ(warned([&] { result = k.call(); }), k.warnings);
        EXPECT_EQ(json(result), "null");
    }
    const std::vector<std::string> appended =
        warned([&] { ui::market_append(tavun_pval_null(), client().config(), J("[]"), B(true), cb("open"), B(false)); });
    ASSERT_FALSE(appended.empty());
    // Only the first warning is pinned down. As a first page (the first B(true)) the call empties
    // the list before it adds anything, so "clear" leads.
    EXPECT_EQ(appended[0], "clear" + no);
    // A widget takes its steps without a word.
    Pval input = ui::make_widget("TextField", {S("hint")});
    EXPECT_EQ(warned([&] { ui::mobile_field(input); }), std::vector<std::string>{});
}

TEST_F(Views, MarketCatalogueCardsAndStates) {
    // The page gives the scroll view its height, as the window's page frame does.
    ui::widget_call(pane(), "setFlex", {I(1)});
    // With null for the field the catalogue builds its own heading and search row. It returns a
    // pair: the search field at 0 and, at 1, the column inside the scroll view that the pages are
    // appended to.
    Pval parts = ui::market_catalog(pane(), client().config(), cb("search"), cb("more"), tavun_pval_null());
    Pval list = tavun_array_get_quiet(parts, I(1));
    EXPECT_EQ(outline("pane", {"id", "text", "label", "placeholder"}),
              "Column id=pane\n"
              "  Text text=\"应用市场\"\n"
              "  Text text=\"发现适合自己的应用，添加到我的应用。\"\n"
              "  Row\n"
              "    TextField id=market-search placeholder=搜索市场应用\n"
              "    Button id=market-search-submit label=\"搜索\"\n"
              "  ScrollView\n"
              "    Column\n"
              "  Button id=market-more label=\"加载更多\" hidden\n");
    EXPECT_EQ(attr("market-search", "id"), "market-search");
    ui::market_loading(list);
    // The B(true) marks a first page, which replaces what the list holds, here the loading text.
    // Card 4 has no platforms, for the price line checked below.
    ui::market_append(list, client().config(), J("[" + card("42") + "," + card("2") + "," + card("3") + "," +
                                                 card("4", "[]") + "]"),
                      B(true), cb("open"), B(false));
    ui::market_append(list, client().config(), J("[" + card("5") + "]"), B(false), cb("open"), B(false));
    // An empty page that is not the first adds no grid and leaves the cards in place, so three
    // appends end with two grids.
    ui::market_append(list, client().config(), J("[]"), B(false), cb("open"), B(true));
    const std::string shown = outline("pane", {"id", "text"});
    EXPECT_EQ(shown.find("正在加载市场…"), std::string::npos);
    size_t grids = 0;
    // Each search resumes one character after the last match, so every "Grid" in the outline is
    // counted once. Ids and texts on these pages don't contain the word.
    for (size_t p = 0; (p = shown.find("Grid", p)) != std::string::npos; p++) grids++;
    EXPECT_EQ(grids, 2u) << shown;
    EXPECT_NE(shown.find("text=\"免费 · macos、windows\""), std::string::npos);
    // The closing quote right after the separator makes this match only the card with an empty
    // platform list; the others go on with "macos、windows".
    EXPECT_NE(shown.find("text=\"免费 · \""), std::string::npos);
    EXPECT_NE(shown.find("text=\"甲 · 2.0\""), std::string::npos);
    client().click("market-detail-42");
    ASSERT_EQ(log().size(), 1u);
    // rfind from position 0 tests the start of the entry only. The callback gets the item itself,
    // its id still a number, and not just the id.
    EXPECT_EQ(log()[0].rfind("open {\"id\":42,", 0), 0u) << log()[0];
    // Empty first pages: the searching and the plain text.
    for (bool searching : {true, false}) {
        // Each pass is a first page again, so it replaces the text of the pass before and a single
        // market-empty is left to look up.
        ui::market_append(list, client().config(), J("[]"), B(true), cb("open"), B(searching));
        EXPECT_EQ(attr("market-empty", "text"), searching ? "没有找到匹配的应用" : "暂无符合条件的市场应用");
    }
    // Items that are no list show as an empty page, and the client goes on.
    ui::market_append(list, client().config(), S("x"), B(true), cb("open"), B(false));
    EXPECT_EQ(attr("market-empty", "text"), "暂无符合条件的市场应用");
    ui::market_failed(list);
    EXPECT_NE(client().tree().find("市场加载失败，请重试"), std::string::npos);
}

TEST_F(Views, MarketCatalogueWithAGivenField) {
    Pval field = ui::make_widget("TextField", {S("搜索")});
    ui::widget_call(field, "setId", {S("home-search")});
    Pval parts = ui::market_catalog(pane(), client().config(), cb("search"), cb("more"), field);
    // The caller's field comes back as the very same widget. The outline below shows that the
    // catalogue neither places it in the pane nor builds a heading or search row, so the caller
    // has to place it.
    EXPECT_TRUE(tavun::std_lib::identical(tavun_array_get_quiet(parts, I(0)), field));
    EXPECT_EQ(outline("pane", {"id", "label"}),
              "Column id=pane\n"
              "  ScrollView\n"
              "    Column\n"
              "  Button id=market-more label=\"加载更多\" hidden\n");
}

TEST_F(Views, MarketDetailBlocks) {
    Pval config = client().config();
    // The target is taken from the running client's config, so the supported and owned cases match
    // on whatever machine runs the test, while "x/y" stands for a device that doesn't match.
    const std::string target = text(halvex::app::prop(config, "platform")) + "/" + text(halvex::app::prop(config, "arch"));
    struct Case {
        const char* name;
        std::string app;
        // `note` is whether the text about deploying the server part shows.
        bool owned, supported, note;
        const char* permissions;
    };
    // The first and third apps both have requires_backend, but the owned one shows no deployment
    // note. Permissions are joined with "、"; an empty list, a missing one and the string "x" all
    // read as no additional permissions. An installed_app_id of "0" counts as none, so the last
    // app gets the consent block, and having no platforms it is unsupported.
    const Case cases[] = {
        {"supported", R"({"name":"n","platforms":[")" + target + R"("],"permissions":[],"requires_backend":true})", false,
         true, true, "权限：无额外权限"},
        {"other device", R"({"name":"n","platforms":["x/y"],"permissions":["相机","定位"]})", false, false, false,
         "权限：相机、定位"},
        {"owned", R"({"name":"n","platforms":[")" + target + R"("],"installed_app_id":"a1","requires_backend":true})",
         true, true, false, "权限：无额外权限"},
        {"owned as 0 is not owned", R"({"name":"n","installed_app_id":"0","permissions":"x"})", false, false, false,
         "权限：无额外权限"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the blocks of the case before would still be in the pane, and the checks
        // for absent widgets would find them.
        ui::widget_call(pane(), "clear", {});
        ui::market_detail(pane(), config, J(c.app), cb("agree"), cb("install"), cb("owned"), cb("back"));
        const std::string tree = client().tree();
        EXPECT_NE(tree.find(c.permissions), std::string::npos);
        EXPECT_EQ(client().exists("market-owned"), c.owned);
        EXPECT_EQ(client().exists("market-consent"), !c.owned);
        EXPECT_EQ(tree.find("添加后，服务端将部署到你的独立空间。") != std::string::npos, c.note);
        EXPECT_TRUE(client().exists("market-back"));
        // An owned app has no install button to look at. For an unsupported device the button is
        // still there, but disabled and with a label that says why.
        if (!c.owned) {
            EXPECT_EQ(attr("market-install", "label"), c.supported ? "免费添加到我的应用" : "此版本不支持当前设备");
            EXPECT_EQ(disabled("market-install"), !c.supported);
        }
    }
}

TEST_F(Views, MarketInstallationButtons) {
    struct Case {
        const char* record;
        bool open, retry;
    };
    // Row 1 can be opened: true and "1" both pass as enabled. Row 2 changes desired_enabled to 2,
    // which is not accepted although it isn't zero. Row 3 has no sync_state, and a missing one
    // does not count as synced. Row 4 has an empty release id and a failed deployment, and offers
    // retry in place of open.
    const Case cases[] = {
        {R"({"state":"active","current_release_id":"r","sync_state":"synced","desired_enabled":true,"user_enabled":"1"})", true, false},
        {R"({"state":"active","current_release_id":"r","sync_state":"synced","desired_enabled":2,"user_enabled":1})", false, false},
        {R"({"state":"active","current_release_id":"r","desired_enabled":1,"user_enabled":1})", false, false},
        {R"({"state":"active","current_release_id":"","sync_state":"synced","desired_enabled":1,"user_enabled":1,"deployment_state":"failed"})", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ui::widget_call(pane(), "clear", {});
        ui::market_installation(pane(), client().config(), J(c.record), cb("open"), cb("retry"), cb("refresh"), cb("back"));
        EXPECT_EQ(client().exists("installation-open"), c.open);
        EXPECT_EQ(client().exists("installation-retry"), c.retry);
        // Refresh and back are there in every state, whatever the record allows otherwise.
        EXPECT_TRUE(client().exists("installation-refresh"));
        EXPECT_TRUE(client().exists("installation-back"));
        // The expected wording comes from ui_state itself, so this checks that the page shows the
        // state, not how the state is translated.
        EXPECT_EQ(attr("installation-state", "text"), "状态：" + text(ui::ui_state(S("active"))));
        // Derived from the record's text: only row 3 lacks the key, and the page must then show
        // the authorization sync as pending. The other rows must not show it.
        const bool pending = std::string(c.record).find("sync_state") == std::string::npos;
        EXPECT_EQ(client().tree().find("授权同步：" + text(ui::ui_state(S("pending")))) != std::string::npos, pending);
    }
}
