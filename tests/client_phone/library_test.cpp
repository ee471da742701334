// The phone library on its "mine" tab: the page per situation (counts,
// empty states, search), the tiles and their status lines, the press
// gesture on the virtual clock (a long press of 500 ms opens the menu, a
// move of more than 6 px on either axis is a drag), the menu and the ways
// it closes, the action a tapped application gets, a list reply without
// items, and a golden frame of the library.
#include <atomic>

#include "golden_frames.h"
#include "phone_test.h"

using namespace phone_test;

namespace {

constexpr const char* APPS =
    "[{\"id\":\"a1\",\"name\":\"Weather Notes\",\"state\":\"ready\"},"
    "{\"id\":\"a2\",\"name\":\"记账本小工具合集大全\",\"state\":\"failed\"},"
    "{\"id\":\"a3\",\"name\":\"Timer\",\"state\":\"odd_state\",\"source_app_id\":\"m1\"}]";

std::string g_items = APPS;
BackendReply replies(const BackendRequest& r) {
    if (r.path == "/api/v1/apps") return BackendReply::ok("{\"items\":" + g_items + "}");
    if (r.path == "/api/v1/conversations") return BackendReply::ok("{\"items\":[]}");
    return BackendReply::ok("{}");
}

bool hidden(Phone& app, const std::string& id) { return app.attr(id, "qv:hidden") == "1"; }
std::string heading(Phone& app) {
    const std::string xml = app.client().tree();
    const size_t at = xml.find("fontSize=\"18\" bold=\"true\" flex=\"1\"");
    if (at == std::string::npos) return "";
    const size_t t = xml.rfind("text=\"", at) + 6;
    return xml.substr(t, xml.find('"', t) - t);
}

struct Library {
    explicit Library(const std::string& items, const std::string& platform = "android") : app(replies, Phone::on(platform)) {
        g_items = items;
        app.sign_in_as("{\"id\":\"u1\"}");
        EXPECT_TRUE(app.listed());
    }
    void down(const std::string& id, int64_t button, int64_t dx = 0, int64_t dy = 0) {
        const Box b = app.client().box(id);
        ui_pointer_event(app.client().window_value(), S("down"), tavun_pval_int(b.cx() + dx), tavun_pval_int(b.cy() + dy),
                         tavun_pval_int(button));
        ui_drain_main_queue();
    }
    void move(const std::string& id, int64_t dx, int64_t dy) {
        const Box b = app.client().box(id);
        ui_pointer_event(app.client().window_value(), S("move"), tavun_pval_int(b.cx() + dx), tavun_pval_int(b.cy() + dy),
                         tavun_pval_int(0));
        ui_drain_main_queue();
    }
    void up(const std::string& id, int64_t dx = 0, int64_t dy = 0) {
        const Box b = app.client().box(id);
        ui_pointer_event(app.client().window_value(), S("up"), tavun_pval_int(b.cx() + dx), tavun_pval_int(b.cy() + dy),
                         tavun_pval_int(0));
        ui_drain_main_queue();
    }
    bool menu() { return app.exists("app-menu"); }
    size_t opened() { return app.count("/api/v1/conversations"); }
    Phone app;
};

}  // namespace

TEST(PhoneLibrary, ThePageFollowsTheListAndTheSearch) {
    {
        Library lib("[]");
        EXPECT_EQ(heading(lib.app), "全部应用 · 0");
        EXPECT_EQ(lib.app.attr("create-first-app", "qv:hidden"), "");
        EXPECT_NE(lib.app.client().tree().find("说一句你想做什么，就能创建自己的工具。"), std::string::npos);
        for (const char* id : {"clear-app-search", "new-app", "mobile-app-grid"}) EXPECT_TRUE(hidden(lib.app, id)) << id;
    }
    Library lib(APPS);
    auto& c = lib.app.client();
    EXPECT_EQ(heading(lib.app), "全部应用 · 3");
    for (const char* id : {"open-a1", "open-a2", "open-a3", "new-app", "recycle-bin"}) EXPECT_FALSE(hidden(lib.app, id)) << id;
    EXPECT_NE(c.tree().find("轻点打开，长按管理\" color=\"#657086\" fontSize=\"12\" qv"), std::string::npos);
    struct Case {
        const char* query;
        const char* heading;
        const char* tiles;
    };
    const Case cases[] = {
        {"   ", "全部应用 · 3", "a1 a2 a3 "},
        {"NOTE", "搜索结果 · 1", "a1 "},
        {"er no", "搜索结果 · 1", "a1 "},
        {"w n", "搜索结果 · 0", ""},
        {"小工具", "搜索结果 · 1", "a2 "},
        {"e", "搜索结果 · 2", "a1 a3 "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.query);
        halvex::ui::widget_call(lib.app.slot(p::P_LIBRARY_SEARCH), "setText", {S("")});
        c.type("app-search", k.query);
        EXPECT_EQ(heading(lib.app), k.heading);
        std::string tiles;
        for (const char* id : {"a1", "a2", "a3"})
            if (lib.app.exists(std::string("open-") + id)) tiles += std::string(id) + " ";
        EXPECT_EQ(tiles, k.tiles);
        const bool none = !*k.tiles;
        EXPECT_EQ(hidden(lib.app, "clear-app-search"), !none);
        EXPECT_FALSE(hidden(lib.app, "new-app") && !none);
        EXPECT_TRUE(hidden(lib.app, "create-first-app"));
    }
    // "清除搜索" empties the field and shows every application again, with
    // no new request.
    const size_t lists = lib.app.count("/api/v1/apps");
    c.type("app-search", "zz");
    c.click("clear-app-search");
    EXPECT_EQ(lib.app.attr("app-search", "qv:value"), "");
    EXPECT_EQ(heading(lib.app), "全部应用 · 3");
    EXPECT_EQ(lib.app.count("/api/v1/apps"), lists);
}

TEST(PhoneLibrary, TilesShowShortNamesAndStatusLines) {
    Library lib(APPS);
    EXPECT_EQ(lib.app.attr("open-a2", "a11yLabel"), "记账本小工具合集大全");
    const std::string xml = lib.app.client().tree();
    EXPECT_NE(xml.find("text=\"记账本小工具合集…\""), std::string::npos);
    EXPECT_NE(xml.find("text=\"Weather …\""), std::string::npos);
    EXPECT_NE(xml.find("text=\"Timer\""), std::string::npos);
    // "ready" shows no status line, "failed" its label, an unknown code itself.
    EXPECT_NE(xml.find("text=\"失败\" color=\"#657086\" fontSize=\"11\""), std::string::npos);
    EXPECT_NE(xml.find("text=\"odd_state\" color=\"#657086\" fontSize=\"11\""), std::string::npos);
}

TEST(PhoneLibrary, APressIsATapALongPressOrADrag) {
    Library lib(APPS);
    // A press released before 500 ms: no menu, and the click opens.
    lib.down("open-a1", 0);
    lib.app.client().advance(450);
    lib.up("open-a1");
    lib.app.client().advance(200);
    EXPECT_FALSE(lib.menu());
    ASSERT_TRUE(lib.app.settle("/api/v1/conversations"));
    EXPECT_EQ(lib.opened(), 1u);

    // Held for 500 ms: the menu; the release and click after it open nothing.
    lib.app.call("home");
    ASSERT_TRUE(lib.app.listed());
    lib.down("open-a1", 0);
    lib.app.client().advance(500);
    EXPECT_TRUE(lib.menu());
    lib.up("open-a1");
    lib.app.client().advance(100);
    EXPECT_EQ(lib.opened(), 1u);
    lib.app.client().click("app-menu-cancel");
    EXPECT_FALSE(lib.menu());

    // Moving exactly 6 px keeps the long press; 7 px is a drag, and the
    // click that ends it opens nothing.
    lib.down("open-a2", 0);
    lib.move("open-a2", 6, -6);
    lib.app.client().advance(500);
    EXPECT_TRUE(lib.menu());
    lib.app.client().click("app-menu-backdrop");
    EXPECT_FALSE(lib.menu());
    lib.down("open-a2", 0);
    lib.move("open-a2", 0, 7);
    lib.app.client().advance(600);
    EXPECT_FALSE(lib.menu());
    lib.up("open-a2", 0, 7);
    lib.app.client().advance(200);
    EXPECT_EQ(lib.opened(), 1u);
    EXPECT_TRUE(tavun::std_lib::truthy(halvex::app::prop(lib.app.slot(p::P_APP_LIBRARY), "dragged")));

    // The secondary button opens the menu at once; button 1 only stops a press.
    lib.down("open-a3", 2);
    EXPECT_TRUE(lib.menu());
    lib.app.client().press_key("Escape");
    lib.down("open-a3", 1);
    lib.app.client().advance(600);
    EXPECT_FALSE(lib.menu());

    // A new shell while a press is pending: no menu later.
    lib.down("open-a1", 0);
    lib.app.client().click("nav-creation");
    lib.app.client().advance(700);
    EXPECT_FALSE(lib.menu());
}

TEST(PhoneLibrary, TheMenuAndItsWaysToClose) {
    Library lib(APPS);
    auto& c = lib.app.client();
    lib.down("open-a1", 2);
    ASSERT_TRUE(lib.menu());
    EXPECT_EQ(lib.app.attr("app-menu", "role"), "dialog");
    EXPECT_EQ(lib.app.attr("app-menu", "a11yLabel"), "Weather Notes的菜单");
    EXPECT_EQ(lib.app.attr("app-menu-backdrop", "background"), "#600F172A");
    EXPECT_EQ(lib.app.attr("app-menu-remove", "color"), "#A33242");
    EXPECT_TRUE(lib.app.exists("app-menu-rename"));
    // The system back action closes it, and hands back to the host after.
    EXPECT_TRUE(lib.app.back());
    EXPECT_FALSE(lib.menu());
    EXPECT_TRUE(hidden(lib.app, "app-menu") || !lib.app.exists("app-menu"));
    EXPECT_FALSE(lib.app.back());
    // A market installation has no rename entry.
    lib.down("open-a3", 2);
    EXPECT_FALSE(lib.app.exists("app-menu-rename"));
    EXPECT_TRUE(lib.app.exists("app-menu-remove"));
    // A render while the menu is open leaves it open.
    halvex::app::call_method(lib.app.slot(p::P_APP_LIBRARY), "render", {S("t"), tavun_pval_null()});
    EXPECT_TRUE(lib.menu());
    c.click("app-menu-cancel");
    EXPECT_FALSE(lib.menu());
    EXPECT_EQ(tavun_array_count(halvex::ui::widget_call(lib.app.slot(p::P_MENU_OVERLAY), "getChildren", {})), 0);
    // "移入回收站" closes the menu before the controller asks to confirm.
    lib.down("open-a1", 2);
    c.click("app-menu-remove");
    EXPECT_FALSE(lib.menu());
}

// An open sheet keeps the keyboard as a dialog does: Tab and Shift+Tab go
// round its buttons only, Space and Enter press the one that has the
// keyboard, and no key reaches the page behind its backdrop (Space on the
// "应用市场" tab there used to change the page).
TEST(PhoneLibrary, AnOpenSheetKeepsTheKeyboard) {
    Library lib(APPS);
    auto& c = lib.app.client();
    auto focused = [&] {
        const std::string xml = c.tree();
        const size_t at = xml.find("qv:focused=\"1\"");
        if (at == std::string::npos) return std::string();
        const size_t open = xml.rfind('<', at);
        const size_t id = xml.find(" id=\"", open);
        if (id == std::string::npos || id > at) return std::string("(no id)");
        return xml.substr(id + 5, xml.find('"', id + 5) - id - 5);
    };
    lib.down("open-a1", 2);
    ASSERT_TRUE(lib.menu());
    EXPECT_EQ(focused(), "app-menu-cancel");
    std::string walked;
    for (int i = 0; i < 4; i++) {
        c.press_key("Tab");
        walked += focused() + " ";
    }
    EXPECT_EQ(walked, "app-menu-rename app-menu-remove app-menu-cancel app-menu-rename ");
    ui_key_event(c.window_value(), S("Tab"), tavun_pval_int(1));
    ui_drain_main_queue();
    EXPECT_EQ(focused(), "app-menu-cancel");
    // Space presses the sheet's own button, and the page stays the library.
    c.press_key("Space");
    EXPECT_FALSE(lib.menu());
    EXPECT_EQ(heading(lib.app), "全部应用 · 3");
    EXPECT_EQ(lib.app.attr("market-tab", "qv:focused"), "");
}

TEST(PhoneLibrary, ATappedApplicationOpensShowsItsInstallationOrItsConversation) {
    struct Case {
        const char* record;
        const char* action;  // "launch", "installation" or "conversation"
    };
    const Case cases[] = {
        {"{\"id\":\"a1\",\"name\":\"A\",\"state\":\"ready\",\"current_release_id\":\"r1\",\"sync_state\":\"stale\"}", "launch"},
        {"{\"id\":\"a1\",\"name\":\"A\",\"state\":\"ready\",\"source_app_id\":\"0\",\"current_release_id\":\"r1\"}", "launch"},
        {"{\"id\":\"a1\",\"name\":\"A\",\"state\":\"ready\",\"source_app_id\":\"m\",\"current_release_id\":\"r1\","
         "\"sync_state\":\"synced\",\"desired_enabled\":\"1\",\"user_enabled\":1}", "launch"},
        {"{\"id\":\"a1\",\"name\":\"A\",\"state\":\"ready\",\"source_app_id\":\"m\",\"current_release_id\":\"r1\","
         "\"sync_state\":\"synced\",\"desired_enabled\":1,\"user_enabled\":0}", "installation"},
        {"{\"id\":\"a1\",\"name\":\"A\",\"state\":\"ready\",\"source_app_id\":\"m\",\"sync_state\":\"synced\","
         "\"desired_enabled\":1,\"user_enabled\":1}", "installation"},
        {"{\"id\":\"a1\",\"name\":\"A\",\"state\":\"draft\"}", "conversation"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.record);
        Library lib(std::string("[") + k.record + "]", "ios");
        lib.app.client().click("open-a1");
        const auto action = [&]() -> std::string {
            if (TAVUN_TYPE_CODE(lib.app.slot(d::C_LAUNCHER)) != TAVUN_T_NULL) return "launch";
            if (lib.app.count("/api/v1/apps/a1")) return "installation";
            if (lib.app.count("/api/v1/conversations")) return "conversation";
            return "none";
        };
        lib.app.until([&] { return action() != "none"; }, 2000);
        EXPECT_EQ(action(), k.action);
    }
}

TEST(PhoneLibrary, AReplyWithoutItemsIsAFailureWithItsRetry) {
    std::atomic<int> calls{0};
    Phone app([&](const BackendRequest& r) {
        if (r.path != "/api/v1/apps") return BackendReply::ok("{}");
        return calls++ == 0 ? BackendReply::ok("{\"list\":[]}") : BackendReply::ok("{\"items\":[]}");
    });
    app.sign_in_as("{\"id\":\"u1\"}");
    ASSERT_TRUE(app.until([&] { return app.attr("apps-load-status", "text") == "应用加载失败，请重试"; }));
    EXPECT_FALSE(hidden(app, "apps-retry"));
    EXPECT_EQ(heading(app), "全部应用");
    app.client().click("apps-retry");
    ASSERT_TRUE(app.listed());
    EXPECT_EQ(heading(app), "全部应用 · 0");
}

TEST(PhoneLibrary, LibraryFrame) {
    Library lib(APPS);
    expect_window_golden(lib.app.client().window(), "library_mine");
    lib.down("open-a1", 2);
    expect_window_golden(lib.app.client().window(), "library_menu");
}
