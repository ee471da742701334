// The home page: the library page and its 35-breakpoint grid, the tiles
// with their menus and the hover and focus rule, the list loader with its
// retry, the local filter, the debounced market search, the open decision,
// the conversation lookup, the two creation pages, and the drafts with the
// clipboard files.
#include <sys/stat.h>

#include <fstream>

#include "desktop_test.h"
#include "support.h"

using namespace desktop_test;

namespace {

// A controller whose operations of other pages only record what they were
// handed (the launch, the installation, rename, delete, the recycle bin,
// the market listing, the conversation and the composer's send).
constexpr char RECORDER[] = "DesktopHomeRecorder";
inline Pval g_market_field{};

void note(const std::string& what, Pval v) { seen().push_back(what + " " + json(v)); }
Pval r_open_application(Pval, Pval app) { note("openApplication", tavun_array_get_quiet(app, S("id"))); return tavun_pval_null(); }
Pval r_show_installation(Pval, Pval id) { note("showInstallation", id); return tavun_pval_null(); }
Pval r_rename(Pval, Pval app) { note("renameApplication", tavun_array_get_quiet(app, S("id"))); return tavun_pval_null(); }
Pval r_delete(Pval, Pval app) { note("deleteApplication", tavun_array_get_quiet(app, S("id"))); return tavun_pval_null(); }
Pval r_recycle(Pval) { seen().push_back("showRecycleBin"); return tavun_pval_null(); }
Pval r_submit(Pval) { seen().push_back("submitComposer"); return tavun_pval_null(); }
Pval r_market(Pval, Pval field) {
    g_market_field = field;
    seen().push_back("market");
    return tavun_pval_null();
}
Pval r_load_market(Pval self, Pval) {
    Pval q = tavun_trim(halvex::ui::widget_call(g_market_field, "getText", {}), Pval{0, TAVUN_T_ABSENT});
    tavun_object_set_prop(self.payload, self.tag, d::C_MARKET_QUERY, q);
    note("loadMarket", q);
    return tavun_pval_null();
}
Pval r_open_conversation(Pval self, Pval id) {
    note("openConversation", id);
    tavun_object_set_prop(self.payload, self.tag, d::C_CONVERSATION, tavun::std_lib::strval(id));
    return tavun_pval_null();
}

using halvex::app::method;
const halvex::app::Method RECORDER_METHODS[] = {
    method("openApplication", r_open_application, 2, halvex::app::METHOD_INSTANCE),
    method("showInstallation", r_show_installation, 2, halvex::app::METHOD_INSTANCE),
    method("renameApplication", r_rename, 2, halvex::app::METHOD_INSTANCE),
    method("deleteApplication", r_delete, 2, halvex::app::METHOD_INSTANCE),
    method("showRecycleBin", r_recycle, 1, halvex::app::METHOD_INSTANCE),
    method("submitComposer", r_submit, 1, halvex::app::METHOD_INSTANCE),
    method("market", r_market, 2, halvex::app::METHOD_INSTANCE),
    method("loadMarket", r_load_market, 2, halvex::app::METHOD_INSTANCE),
    method("openConversation", r_open_conversation, 2, halvex::app::METHOD_INSTANCE),
};
const halvex::app::ClassRow RECORDER_ROW[] = {
    {990, RECORDER, static_cast<int32_t>(d::APP_CONTROLLER_CLASS), {}, RECORDER_METHODS,
     reinterpret_cast<const void*>(&d::controller_initialize)},
};

Desktop::Options recording() {
    static bool once = false;
    if (!once) {
        d::register_desktop_classes();
        halvex::app::register_classes(RECORDER_ROW);
        tavun_gc_roots_static(&g_market_field);
        once = true;
    }
    Desktop::Options o;
    o.controller_class = RECORDER;
    return o;
}

std::string apps_json(int n) {
    std::string items;
    for (int i = 1; i <= n; i++)
        items += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"App " +
                 std::to_string(i) + "\",\"state\":\"ready\"}";
    return "{\"items\":[" + items + "]}";
}

// The tiles' records: an own application with a version, a market copy,
// a version of 0 and a state the labels do not know.
const char* const TILE_APPS =
    "{\"items\":[{\"id\":1,\"name\":\"Notes\",\"state\":\"ready\",\"current_version\":\"1.2\"},"
    "{\"id\":2,\"name\":\"Shop\",\"state\":\"creating\",\"current_version\":\"1.2\",\"source_app_id\":9},"
    "{\"id\":3,\"name\":\"Zero notes\",\"state\":\"ready\",\"current_version\":0},"
    "{\"id\":4,\"name\":\"Odd\",\"state\":\"weird\"}]}";

// Clicks the element whose label is `label` (for buttons without an id).
void click_label(Client& c, const std::string& label) {
    const std::string xml = c.tree();
    const size_t at = xml.find(" label=\"" + label + "\"");
    ASSERT_NE(at, std::string::npos) << label;
    const size_t box = xml.find("qv:box=\"", at);
    Box b;
    std::sscanf(xml.c_str() + box + 8, "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height);
    ui_pointer_event(c.window_value(), S("down"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
    ui_pointer_event(c.window_value(), S("up"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
    ui_drain_main_queue();
}

bool has_text(Client& c, const std::string& text) {
    return c.tree().find(" text=\"" + text + "\"") != std::string::npos;
}

// One more keystroke into the focused field.
void keystroke(Client& c, const std::string& text) {
    ui_canvas_type_text(c.window_value(), S(text));
    ui_drain_main_queue();
}

// The rows of the frame (PPM bytes) from `top` to `bottom`.
std::string frame_rows(Client& c, int64_t top, int64_t bottom) {
    const std::string ppm = text(ui_canvas_export_ppm(c.window_value(), S("")));
    int width = 0, height = 0, max = 0, header = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &header) != 3 || width <= 0) return "";
    const size_t row = static_cast<size_t>(width) * 3, start = static_cast<size_t>(header) + 1;
    return ppm.substr(start + row * static_cast<size_t>(top), row * static_cast<size_t>(bottom - top));
}

}  // namespace

TEST(DesktopHome, TheGridShowsAsManyColumnsAsFitTiles220Wide) {
    // The table: 0 => 1, then every 234 pixels one more, up to 8176 => 35.
    Pval table = d::library_breakpoints();
    EXPECT_EQ(tavun_array_count(table), 35u);
    EXPECT_EQ(json(tavun_array_get_quiet(table, tavun_pval_int(454))), "2");
    EXPECT_EQ(json(tavun_array_get_quiet(table, tavun_pval_int(7942))), "34");
    EXPECT_EQ(json(tavun_array_get_quiet(table, tavun_pval_int(8176))), "35");
    EXPECT_EQ(json(tavun_array_get_quiet(table, tavun_pval_int(8410))), "null");

    Desktop app([](const BackendRequest&) { return BackendReply::ok(apps_json(40)); }, recording());
    app.sign_in_as("{\"id\":1}");
    ASSERT_TRUE(app.listed());
    auto& c = app.client();
    const int64_t around = 1240 - c.box("desktop-app-grid").width;
    const std::pair<int64_t, int64_t> widths[] = {{453, 1}, {454, 2},  {687, 2},   {688, 3},  {921, 3},
                                                 {922, 4}, {1156, 5}, {8175, 34}, {8176, 35}, {9000, 35}};
    for (const auto& [width, columns] : widths) {
        SCOPED_TRACE(width);
        // Where the tiles no longer overflow the page, the scroll bar's
        // strip goes and the grid is that much wider: the window follows.
        c.set_width(width + around);
        c.set_width(width + around - (c.box("desktop-app-grid").width - width));
        ASSERT_EQ(c.box("desktop-app-grid").width, width);
        const int64_t top = c.box("open-1").y;
        int64_t in_row = 0;
        for (int i = 1; i <= 40; i++) in_row += c.box("open-" + std::to_string(i)).y == top;
        EXPECT_EQ(in_row, columns);
        if (width == 454) {
            EXPECT_EQ(c.box("open-1").width, 220);
            EXPECT_EQ(c.box("open-2").x - c.box("open-1").x, 234);
        }
    }
}

TEST(DesktopHome, TilesTheirMenusAndTheHoverAndFocusRule) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok(TILE_APPS); }, recording());
    app.sign_in_as("{\"id\":1}");
    ASSERT_TRUE(app.listed());
    auto& c = app.client();
    EXPECT_EQ(c.attr("app-count", "text"), "全部应用 · 4");
    // The meta line: a ready version alone; version and state; the state
    // alone when the version is 0; an unknown state as its code.
    for (const char* meta : {"v1.2", "v1.2  创作中", "可使用", "weird"}) EXPECT_TRUE(has_text(c, meta)) << meta;
    EXPECT_EQ(c.attr("open-1", "a11yLabel"), "打开Notes");
    EXPECT_EQ(c.attr("manage-1", "a11yLabel"), "管理Notes");
    EXPECT_EQ(c.attr("manage-1", "tooltip"), "管理应用");

    // The "···" menu: an own application has three actions in order, a
    // market copy only the recycle bin; choosing closes the menu first.
    c.click("manage-1");
    std::string xml = c.tree();
    const size_t resume = xml.find("id=\"resume-1\""), rename = xml.find("id=\"rename-1\""),
                 remove = xml.find("id=\"delete-1\"");
    ASSERT_NE(resume, std::string::npos) << xml;
    EXPECT_LT(resume, rename);
    EXPECT_LT(rename, remove);
    c.click("rename-1");
    EXPECT_FALSE(c.exists("rename-1"));
    c.click("manage-2");
    EXPECT_TRUE(c.exists("delete-2"));
    EXPECT_FALSE(c.exists("resume-2"));
    EXPECT_FALSE(c.exists("rename-2"));
    c.click("delete-2");
    // Escape leaves the menu without choosing.
    c.click("manage-2");
    c.press_key("Escape");
    EXPECT_FALSE(c.exists("delete-2"));
    c.click("manage-3");
    c.click("resume-3");
    EXPECT_EQ(seen(), (std::vector<std::string>{"renameApplication 1", "deleteApplication 2"}));
    // "继续创作" hands over the id alone: it looks the conversation up.
    ASSERT_TRUE(app.settle("/api/v1/conversations"));

    // Hover changes the opacity and nothing else: every box stays put.
    c.hover("app-count");
    EXPECT_EQ(c.attr("manage-4", "opacity"), "0");
    const std::string before = c.attr("open-4", "qv:box") + c.attr("manage-4", "qv:box") + c.attr("open-1", "qv:box");
    c.hover("open-4");
    EXPECT_EQ(c.attr("manage-4", "opacity"), "1");
    EXPECT_EQ(c.attr("manage-1", "opacity"), "0");
    EXPECT_EQ(c.attr("open-4", "qv:box") + c.attr("manage-4", "qv:box") + c.attr("open-1", "qv:box"), before);
    c.hover("manage-4");
    EXPECT_EQ(c.attr("manage-4", "opacity"), "1");
    c.hover("app-count");
    EXPECT_EQ(c.attr("manage-4", "opacity"), "0");
    // Focus keeps it visible after the pointer left, until focus moves on.
    c.focus("manage-4");
    c.hover("app-count");
    EXPECT_EQ(c.attr("manage-4", "opacity"), "1");
    c.focus("app-search");
    EXPECT_EQ(c.attr("manage-4", "opacity"), "0");
}

// One "···" menu at a time, and a menu goes with its page: Enter and Space
// on the button that keeps the keyboard open the menu anew instead of
// stacking copies, so choosing an item leaves none behind; a menu left open
// when the page changes goes with it, and none acts over the next page.
TEST(DesktopHome, OneMenuAtATimeAndItGoesWithItsPage) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok(TILE_APPS); });
    app.sign_in_as("{\"id\":1}");
    ASSERT_TRUE(app.listed());
    auto& c = app.client();
    auto copies = [&](const std::string& id) {
        const std::string xml = c.tree(), want = "id=\"" + id + "\"";
        size_t n = 0;
        for (size_t at = xml.find(want); at != std::string::npos; at = xml.find(want, at + 1)) n++;
        return n;
    };
    c.click("manage-1");
    c.press_key("Enter");
    c.press_key("Space");
    c.press_key("Enter");
    EXPECT_EQ(copies("rename-1"), 1u);
    // Another tile's menu replaces it too.
    c.click("manage-3");
    EXPECT_EQ(copies("rename-1"), 0u);
    EXPECT_EQ(copies("rename-3"), 1u);
    c.click("manage-1");
    c.press_key("Enter");
    c.click("rename-1");
    EXPECT_TRUE(c.exists("rename-app-name"));
    EXPECT_EQ(copies("rename-1") + copies("delete-1") + copies("resume-1"), 0u);
    // A menu open when the page changes by other means goes with it.
    app.call("home");
    ASSERT_TRUE(app.listed());
    c.click("manage-1");
    ASSERT_EQ(copies("delete-1"), 1u);
    app.call("creationList");
    EXPECT_EQ(copies("delete-1"), 0u);
}

TEST(DesktopHome, TheLoaderRetriesAndTheSearchFiltersLocally) {
    std::atomic<int> failures{1};
    Desktop app(
        [&](const BackendRequest& r) {
            if (r.path == "/api/v1/apps" && failures-- > 0) return BackendReply::refusal(500, "\"internal\"", "服务暂不可用");
            return BackendReply::ok(TILE_APPS);
        },
        recording());
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    EXPECT_EQ(c.attr("apps-load-status", "text"), "正在加载应用…");
    EXPECT_EQ(c.attr("apps-retry", "visible"), "false");
    ASSERT_TRUE(app.listed());
    EXPECT_EQ(c.attr("apps-load-status", "text"), "应用加载失败，请重试");
    EXPECT_EQ(app.notice(), "服务暂不可用");
    EXPECT_EQ(c.attr("apps-retry", "visible"), "");
    EXPECT_EQ(c.attr("apps-retry", "enabled"), "");
    EXPECT_FALSE(c.exists("open-1"));

    // Two quick presses start one load; the button stays, disabled.
    c.click("apps-retry");
    EXPECT_EQ(c.attr("apps-load-status", "text"), "正在加载应用…");
    EXPECT_EQ(c.attr("apps-retry", "enabled"), "false");
    c.click("apps-retry");
    // Typing while it loads draws nothing yet; the list arrives filtered.
    c.type("app-search", "  NOTES ");
    EXPECT_FALSE(c.exists("open-1"));
    ASSERT_TRUE(app.listed());
    EXPECT_EQ(app.count("/api/v1/apps"), 2u);
    EXPECT_EQ(app.notice(), "");
    EXPECT_EQ(c.attr("apps-load-status", "qv:hidden"), "1");
    EXPECT_EQ(c.attr("app-count", "text"), "搜索结果 · 2");
    EXPECT_TRUE(c.exists("open-1"));
    EXPECT_TRUE(c.exists("open-3"));
    EXPECT_FALSE(c.exists("open-2"));

    // Every further keystroke filters the kept list: no request.
    c.type("app-search", "x");
    EXPECT_EQ(c.attr("app-count", "text"), "搜索结果 · 0");
    EXPECT_TRUE(has_text(c, "没有找到匹配的应用"));
    click_label(c, "清除搜索");
    EXPECT_EQ(c.attr("app-search", "qv:value"), "");
    EXPECT_EQ(c.attr("app-count", "text"), "全部应用 · 4");
    c.advance(500);
    EXPECT_EQ(app.count("/api/v1/apps"), 2u);

    // A reply for a page that was left touches nothing.
    failures = 0;
    app.call("home");
    app.call("creationList");
    ASSERT_TRUE(app.settle("/api/v1/apps", 3));
    EXPECT_EQ(tavun_array_count(app.slot(d::C_APPS)), 4u);
    EXPECT_TRUE(c.exists("new-creation"));
}

// A search keystroke puts back the tiles of the last one instead of making
// them again, and only where a fresh tile would look and act the same: the
// grid's pixels after filtering and clearing are those of the first
// drawing, a tile put back still opens its menu and runs its actions, and a
// tile under the pointer is made anew (its "···" hidden, as the first
// drawing of a tile has it).
TEST(DesktopHome, TheSearchPutsBackTilesOnlyAsFreshOnesWouldBe) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok(TILE_APPS); }, recording());
    app.sign_in_as("{\"id\":1}");
    ASSERT_TRUE(app.listed());
    auto& c = app.client();
    const Box grid = c.box("desktop-app-grid");
    const std::string first = frame_rows(c, grid.y, grid.y + grid.height);
    ASSERT_FALSE(first.empty());
    c.type("app-search", "odd");
    EXPECT_EQ(c.attr("app-count", "text"), "搜索结果 · 1");
    keystroke(c, "x");
    EXPECT_EQ(c.attr("app-count", "text"), "搜索结果 · 0");
    click_label(c, "清除搜索");
    EXPECT_EQ(c.attr("app-count", "text"), "全部应用 · 4");
    c.hover("app-count");
    EXPECT_EQ(frame_rows(c, grid.y, grid.y + grid.height), first);

    seen().clear();
    c.click("manage-1");
    EXPECT_TRUE(c.exists("resume-1"));
    c.click("delete-1");
    EXPECT_FALSE(c.exists("delete-1"));
    EXPECT_EQ(seen(), (std::vector<std::string>{"deleteApplication 1"}));

    // The pointer rests on tile 1 while a keystroke keeps it in the grid.
    c.focus("app-search");
    c.hover("open-1");
    EXPECT_EQ(c.attr("manage-1", "opacity"), "1");
    keystroke(c, "n");
    EXPECT_EQ(c.attr("app-count", "text"), "搜索结果 · 2");
    EXPECT_EQ(c.attr("manage-1", "opacity"), "0");
    c.hover("app-count");
    EXPECT_EQ(c.attr("manage-1", "opacity"), "0");
    c.hover("open-1");
    EXPECT_EQ(c.attr("manage-1", "opacity"), "1");
}

TEST(DesktopHome, TheEmptyLibraryOffersTheFirstApplication) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); }, recording());
    app.sign_in_as("{\"id\":1}");
    ASSERT_TRUE(app.listed());
    auto& c = app.client();
    EXPECT_EQ(c.attr("app-count", "text"), "全部应用 · 0");
    EXPECT_TRUE(has_text(c, "一句话就能创建自己的工具。"));
    click_label(c, "创建第一个应用");
    EXPECT_TRUE(c.exists("first-app-idea"));
    EXPECT_EQ(app.slot_json(d::C_SECTION), "\"apps\"");
}

TEST(DesktopHome, TheMarketSearchReloadsOncePerSettledQuery) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); }, recording());
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    c.click("market-tab");
    EXPECT_EQ(c.attr("market-search", "placeholder"), "搜索应用市场");
    EXPECT_EQ(c.attr("market-tab", "background"), "#EEF1FF");
    EXPECT_FALSE(c.exists("desktop-app-grid"));
    EXPECT_TRUE(c.exists("new-app"));
    seen().clear();
    app.set(d::C_MARKET_QUERY, S(""));

    // Two keystrokes within 250 ms: one reload, 250 ms after the second.
    c.type("market-search", "a");
    c.advance(100);
    keystroke(c, "b");
    c.advance(200);
    EXPECT_TRUE(seen().empty());
    c.advance(100);
    EXPECT_EQ(seen(), std::vector<std::string>{"loadMarket \"ab\""});

    // A character typed and removed at once, and only spaces: nothing.
    keystroke(c, "c");
    c.press_key("Backspace");
    keystroke(c, " ");
    c.press_key("Backspace");
    c.advance(400);
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_EQ(c.attr("market-search", "qv:value"), "ab");

    // A keystroke, then leaving the page within 250 ms: nothing.
    keystroke(c, "d");
    c.advance(100);
    c.click("my-apps");
    c.advance(400);
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_TRUE(app.until([&] { return app.count("/api/v1/apps") == 2; }));
}

TEST(DesktopHome, TheOpenDecision) {
    struct Case {
        const char* app;
        const char* call;
    };
    const Case cases[] = {
        {"{\"id\":1,\"current_release_id\":5}", "openApplication 1"},
        {"{\"id\":1,\"current_release_id\":5,\"source_app_id\":9,\"sync_state\":\"synced\",\"desired_enabled\":1,"
         "\"user_enabled\":1}",
         "openApplication 1"},
        {"{\"id\":1,\"current_release_id\":5,\"source_app_id\":9,\"sync_state\":\"synced\",\"desired_enabled\":1,"
         "\"user_enabled\":0}",
         "showInstallation 1"},
        {"{\"id\":1,\"current_release_id\":null,\"source_app_id\":9}", "showInstallation 1"},
        {"{\"id\":1,\"current_release_id\":5,\"source_app_id\":9}", "showInstallation 1"},
        {"{\"id\":1,\"name\":\"x\"}", "openConversation 11"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.app);
        const std::string list = std::string("{\"items\":[") + k.app + "]}";
        Desktop app(
            [list](const BackendRequest& r) {
                if (r.path == "/api/v1/conversations")
                    return BackendReply::ok("{\"items\":[{\"id\":10,\"app_id\":\"1\"},{\"id\":11,\"app_id\":1}]}");
                return BackendReply::ok(list);
            },
            recording());
        app.sign_in_as("{\"id\":1}");
        ASSERT_TRUE(app.listed());
        seen().clear();
        app.client().click("open-1");
        if (std::string(k.call).rfind("openConversation", 0) == 0) {
            ASSERT_TRUE(app.settle("/api/v1/conversations"));
        }
        EXPECT_EQ(seen(), std::vector<std::string>{k.call});
    }
}

TEST(DesktopHome, SelectAppComparesIdsIdentically) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"items\":[{\"id\":10,\"app_id\":\"7\"}]}"); },
                recording());
    app.sign_in_as("{\"id\":1}");
    // The library's list reply empties the notice line: let it land first.
    ASSERT_TRUE(app.listed());
    seen().clear();
    app.call("selectApp", {tavun_pval_int(7)});
    ASSERT_TRUE(app.settle("/api/v1/conversations"));
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(app.notice(), "创作空间尚未就绪，请刷新后重试");
    app.call("selectApp", {S("7")});
    ASSERT_TRUE(app.settle("/api/v1/conversations", 2));
    EXPECT_EQ(seen(), std::vector<std::string>{"openConversation 10"});
    // A reply after the page changed is dropped.
    seen().clear();
    app.call("selectApp", {S("7")});
    app.call("creationList");
    ASSERT_TRUE(app.settle("/api/v1/conversations", 3));
    EXPECT_TRUE(seen().empty());
}

TEST(DesktopHome, TheIdeaPageAndTheNamingForm) {
    Desktop app(
        [](const BackendRequest& r) {
            if (r.path == "/api/v1/apps" && r.method == "POST") return BackendReply::ok("{\"conversation_id\":\"c9\"}");
            return BackendReply::ok("{\"items\":[]}");
        },
        recording());
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("createFromIdea");
    EXPECT_EQ(c.attr("first-app-idea", "placeholder"), "例如：做一个可以记录日常开支的工具");
    {
        // The field spans the page, and so does the plain button below it.
        const std::string xml = c.tree();
        const size_t button = widget_tree::element_of(xml, "create-from-idea");
        EXPECT_EQ(widget_tree::box_at(xml, button).width, c.box("first-app-idea").width);
        EXPECT_EQ(c.box("first-app-idea").width, widget_tree::box_at(xml, widget_tree::parent_of(xml, button)).width - 56);
    }
    c.click("create-from-idea");
    EXPECT_EQ(app.notice(), "请先写下你的需求");
    // Runs of white space become one space in the name, cut to 24
    // characters; the first message keeps the trimmed idea as typed.
    const std::string idea = "  记录  每天的   开支 abcdefghijklmnopqrstuvwxyz  ";
    c.type("first-app-idea", idea);
    c.click("create-from-idea");
    c.click("create-from-idea");
    ASSERT_TRUE(app.until([&] { return app.requests("/api/v1/apps").size() >= 3; }));
    // Both presses' replies delivered.
    ASSERT_TRUE(app.until([&] { return std::count(seen().begin(), seen().end(), "submitComposer") >= 2; }));
    std::vector<BackendRequest> posts;
    for (const auto& r : app.requests("/api/v1/apps"))
        if (r.method == "POST") posts.push_back(r);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, "{\"name\":\"记录 每天的 开支 abcdefghijklmn\",\"ui_profile\":\"desktop\"}");
    EXPECT_EQ(posts[0].header("idempotency-key"), posts[1].header("idempotency-key"));
    EXPECT_EQ(posts[0].header("idempotency-key").size(), 32u);
    ASSERT_GE(seen().size(), 1u);
    EXPECT_EQ(seen()[0], "openConversation \"c9\"");
    EXPECT_EQ(std::count(seen().begin(), seen().end(), "submitComposer"), 2);
    EXPECT_EQ(app.slot_json(d::C_DRAFTS), "{\"c9\":\"记录  每天的   开支 abcdefghijklmnopqrstuvwxyz\"}");

    // Leaving the idea page before the reply: the user stays where they are.
    seen().clear();
    app.call("createFromIdea");
    c.type("first-app-idea", "x");
    c.click("create-from-idea");
    app.call("creationList");
    ASSERT_TRUE(app.settle("/api/v1/apps", 4));
    EXPECT_TRUE(seen().empty());

    // The naming form: an empty name is refused; its reply opens the
    // conversation even after the user moved on.
    app.call("createForm");
    c.click("create-app-submit");
    EXPECT_EQ(app.notice(), "请输入应用名称");
    c.type("new-app-name", "  客户管理 ");
    c.click("create-app-submit");
    app.call("creationList");
    ASSERT_TRUE(app.until([&] { return !seen().empty(); }));
    EXPECT_EQ(app.requests("/api/v1/apps").back().body, "{\"name\":\"客户管理\",\"ui_profile\":\"desktop\"}");
    EXPECT_EQ(seen(), std::vector<std::string>{"openConversation \"c9\""});
}
