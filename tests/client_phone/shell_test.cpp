// The phone shell: its parts per screen, the bottom navigation, the notice
// bar and heading, the soft keyboard hiding the tab bar, the saved search
// texts, the back handling on Android (and its absence elsewhere), and the
// late static binding of MobileBack's bind for a subclass.
#include "phone_test.h"

#include "objects/class_table.h"

using namespace phone_test;

namespace {

BackendReply empty_lists(const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); }

bool hidden(Phone& app, const std::string& id) { return app.attr(id, "qv:hidden") == "1"; }
bool has_header(Phone& app) {
    return app.client().tree().find("text=\"◈ Halvex\" color=\"#20283B\" fontSize=\"20\"") != std::string::npos;
}
// The back handlers the MobileBack tests register: each records its name.
Pval record_back(Pval name) {
    seen().push_back(text(name));
    return tavun_pval_null();
}
Pval back_closure(const char* name) {
    static bool registered = false;
    if (!registered) {
        tavun::compiled::register_function("__phone_test_back", record_back, 1);
        registered = true;
    }
    Pval bound = S(name);
    return tavun_closure_new("__phone_test_back", 17, &bound, 1);
}
constexpr const char* BACK = "Halvex\\Client\\Controller\\MobileBack";
void panel(const char* name, Pval handler) {
    Pval args[] = {S(name), handler};
    tavun_call_static_dynamic(BACK, std::strlen(BACK), "panel", 5, args, 2);
}
void page(Pval handler) { tavun_call_static_dynamic(BACK, std::strlen(BACK), "page", 4, &handler, 1); }

}  // namespace

TEST(PhoneShell, EachScreenGetsItsParts) {
    Phone app(empty_lists, Phone::on("android"));
    // Signed out: the page area and the hidden notice bar only.
    EXPECT_FALSE(app.exists("mobile-bottom-nav"));
    EXPECT_FALSE(has_header(app));
    EXPECT_TRUE(hidden(app, "notice"));
    EXPECT_EQ(TAVUN_TYPE_CODE(app.slot(p::P_TAB_BAR)), TAVUN_T_NULL);
    EXPECT_EQ(TAVUN_TYPE_CODE(app.slot(p::P_MENU_OVERLAY)), TAVUN_T_NULL);
    EXPECT_NE(app.client().tree().find("<Column spacing=\"14\" padding=\"28 24\" flex=\"1\""), std::string::npos);

    // The library: header, divider, page area 21/18, tab bar with "应用" on.
    app.sign_in_as("{\"id\":\"u1\",\"nickname\":\"n\"}");
    ASSERT_TRUE(app.listed());
    EXPECT_TRUE(has_header(app));
    EXPECT_NE(app.client().tree().find("<Column spacing=\"14\" padding=\"21 18\" flex=\"1\""), std::string::npos);
    EXPECT_EQ(app.attr("mobile-bottom-nav", "height"), "56");
    struct Item {
        const char* id;
        const char* label;
        bool active;
    };
    for (const Item& k : {Item{"nav-apps", "应用", true}, Item{"nav-creation", "创作", false},
                          Item{"nav-account", "账户", false}}) {
        SCOPED_TRACE(k.id);
        EXPECT_EQ(app.attr(k.id, "a11yLabel"), k.label);
        EXPECT_EQ(app.attr(k.id, "role"), "button");
        const std::string xml = app.client().tree();
        const size_t at = xml.find("id=\"" + std::string(k.id) + "\"");
        ASSERT_NE(at, std::string::npos);
        const std::string item = xml.substr(at, xml.find("</Column>", at) - at);
        const char* colour = k.active ? "#465BD4" : "#626D81";
        EXPECT_NE(item.find(std::string("size=\"19\" color=\"") + colour), std::string::npos) << item;
        EXPECT_NE(item.find(std::string("height=\"20\" color=\"") + colour), std::string::npos) << item;
        EXPECT_EQ(item.find("background=\"#EEF1FF\"") != std::string::npos, k.active) << item;
    }
    // The library's overlay lies over the shell, hidden.
    EXPECT_NE(TAVUN_TYPE_CODE(app.slot(p::P_MENU_OVERLAY)), TAVUN_T_NULL);
    EXPECT_NE(app.client().tree().find("<Stack visible=\"false\""), std::string::npos);

    // The account section: no header, the tab bar with "账户" on.
    app.client().click("nav-account");
    EXPECT_FALSE(has_header(app));
    EXPECT_TRUE(app.exists("mobile-bottom-nav"));
    EXPECT_NE(app.client().tree().find("a11yLabel=\"账户\""), std::string::npos);

    // The conversation layout: compact with an overlay, no header, no tab bar.
    app.call("base", {tavun_pval_bool(true), tavun_pval_bool(true), tavun_pval_bool(true)});
    EXPECT_FALSE(has_header(app));
    EXPECT_FALSE(app.exists("mobile-bottom-nav"));
    EXPECT_NE(app.client().tree().find("<Column spacing=\"6\" padding=\"6 12\" flex=\"1\""), std::string::npos);
    EXPECT_EQ(TAVUN_TYPE_CODE(app.slot(p::P_TAB_BAR)), TAVUN_T_NULL);
    EXPECT_NE(TAVUN_TYPE_CODE(app.slot(p::P_MENU_OVERLAY)), TAVUN_T_NULL);
}

TEST(PhoneShell, NavigationRebuildsEvenTheActiveSection) {
    Phone app(empty_lists);
    app.sign_in_as("{\"id\":\"u1\"}");
    const int64_t before = app.revision();
    app.client().click("nav-apps");
    EXPECT_EQ(app.revision(), before + 1);
    EXPECT_EQ(text(app.slot(d::C_SECTION)), "apps");
    app.client().click("nav-creation");
    EXPECT_EQ(text(app.slot(d::C_SECTION)), "creation");
    EXPECT_GT(app.revision(), before + 1);
}

TEST(PhoneShell, NoticeBarAndHeading) {
    Phone app(empty_lists);
    app.sign_in_as("{\"id\":\"u1\"}");
    app.call("flash", {S("出错了")});
    EXPECT_FALSE(hidden(app, "notice"));
    EXPECT_EQ(app.notice(), "出错了");
    EXPECT_EQ(app.notice_colour(), "#AE3044");
    app.call("flash", {S("好了"), tavun_pval_bool(true)});
    EXPECT_EQ(app.notice_colour(), "#25724B");
    app.call("flash", {S("")});
    EXPECT_TRUE(hidden(app, "notice"));
    // A new shell brings a new, hidden notice bar.
    app.call("flash", {S("出错了")});
    app.call("base", {tavun_pval_bool(true)});
    EXPECT_TRUE(hidden(app, "notice"));
    EXPECT_EQ(app.notice(), "");

    const auto children = [&] { return tavun_array_count(halvex::ui::widget_call(app.slot(d::C_PAGE), "getChildren", {})); };
    app.call("base", {tavun_pval_bool(true)});
    app.call("heading", {S("标题")});
    EXPECT_EQ(children(), 1);
    app.call("heading", {S("标题"), S("")});
    EXPECT_EQ(children(), 2);
    app.call("heading", {S("标题"), S("副标题")});
    EXPECT_EQ(children(), 4);
    EXPECT_NE(app.client().tree().find("text=\"标题\" color=\"#20283B\" fontSize=\"24\""), std::string::npos);
    EXPECT_NE(app.client().tree().find("text=\"副标题\" color=\"#657086\" fontSize=\"12\""), std::string::npos);
}

TEST(PhoneShell, TheSoftKeyboardHidesTheTabBar) {
    struct Case {
        const char* platform;
        const char* listen;  // the native call, or "" for none
    };
    for (const Case& k : {Case{"ios", "ios.keyboard.listen []"}, Case{"android", "android.keyboard.listen []"},
                          Case{"", ""}}) {
        SCOPED_TRACE(k.platform);
        Phone app(empty_lists, Phone::on(k.platform));
        std::vector<std::string> calls = native_calls();
        if (*k.listen) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], k.listen);
        } else {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        // The sign-in shell has no tab bar: the value is only recorded.
        app.keyboard(true);
        EXPECT_TRUE(tavun::std_lib::truthy(app.slot(p::P_KEYBOARD_VISIBLE)));
        app.sign_in_as("{\"id\":\"u1\"}");
        EXPECT_TRUE(hidden(app, "mobile-bottom-nav"));
        app.keyboard(false);
        EXPECT_FALSE(hidden(app, "mobile-bottom-nav"));
        app.keyboard(true);
        EXPECT_TRUE(hidden(app, "mobile-bottom-nav"));
        // A new shell while the keyboard shows starts with the bar hidden.
        app.client().click("nav-apps");
        EXPECT_TRUE(hidden(app, "mobile-bottom-nav"));
        app.keyboard(false);
        EXPECT_FALSE(hidden(app, "mobile-bottom-nav"));
    }
}

TEST(PhoneShell, EachLibraryTabKeepsItsSearchTextWhileSignedIn) {
    Phone app(empty_lists);
    app.sign_in_as("{\"id\":\"u1\"}");
    ASSERT_TRUE(app.listed());
    app.client().type("app-search", "  笔记 ");
    app.client().click("market-tab");
    EXPECT_EQ(app.attr("market-search", "qv:value"), "");
    app.client().type("market-search", "天气");
    app.client().click("my-apps");
    EXPECT_EQ(app.attr("app-search", "qv:value"), "  笔记 ");
    app.client().click("market-tab");
    EXPECT_EQ(app.attr("market-search", "qv:value"), "天气");
    // Away and back keeps it too; a sign-in shell forgets every text.
    app.client().click("nav-account");
    app.client().click("nav-apps");
    EXPECT_EQ(app.attr("app-search", "qv:value"), "  笔记 ");
    app.call("auth", {S("login")});
    EXPECT_EQ(tavun_array_count(app.slot(p::P_LIBRARY_QUERIES)), 0);
    app.sign_in_as("{\"id\":\"u1\"}");
    EXPECT_EQ(app.attr("app-search", "qv:value"), "");
}

TEST(PhoneShell, EveryShellClosesTheExportSheet) {
    Phone app(empty_lists, Phone::on("android"));
    app.call("base", {tavun_pval_bool(true), tavun_pval_bool(true), tavun_pval_bool(true)});
    const Pval overlay = app.slot(p::P_MENU_OVERLAY);
    halvex::ui::widget_call(overlay, "add", {halvex::ui::make_widget("Container", {})});
    halvex::ui::widget_call(overlay, "setVisible", {tavun_pval_bool(true)});
    app.set(p::P_EXPORT_SHEET_OPEN, tavun_pval_bool(true));
    panel("export", back_closure("export"));
    app.call("closeExportSheet");
    EXPECT_FALSE(tavun::std_lib::truthy(app.slot(p::P_EXPORT_SHEET_OPEN)));
    EXPECT_EQ(tavun_array_count(halvex::ui::widget_call(overlay, "getChildren", {})), 0);
    // The root handler is back in force: the conversation shell's "apps".
    EXPECT_TRUE(app.back());
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(text(app.slot(d::C_SECTION)), "apps");
    // Closing a closed sheet does nothing.
    app.call("closeExportSheet");
}

TEST(PhoneBack, TheLatestPanelThenThePageThenTheRoot) {
    Phone app(empty_lists, Phone::on("android"));
    app.sign_in_as("{\"id\":\"u1\"}", "market");  // root handler: home "mine"
    page(back_closure("page"));
    panel("export", back_closure("export"));
    panel("camera", back_closure("camera"));
    EXPECT_TRUE(app.back());
    panel("export", back_closure("export"));
    EXPECT_TRUE(app.back());
    panel("export", tavun_pval_null());
    EXPECT_TRUE(app.back());
    panel("camera", tavun_pval_null());
    EXPECT_TRUE(app.back());
    panel("nothing", tavun_pval_null());
    EXPECT_TRUE(app.back());
    EXPECT_EQ(seen(), (std::vector<std::string>{"camera", "export", "camera", "page", "page"}));
    page(tavun_pval_null());
    EXPECT_TRUE(app.back());
    EXPECT_EQ(text(app.slot(p::P_LIBRARY_TAB)), "mine");
    // The "mine" tab and the login page leave the back action to the host.
    EXPECT_FALSE(app.back());
    app.call("auth", {S("register")});
    EXPECT_TRUE(app.back());
    EXPECT_TRUE(app.exists("auth-mode-login"));
    EXPECT_EQ(app.attr("auth-submit", "label"), "登录");
    EXPECT_FALSE(app.back());
    // The creation list's back goes home.
    app.sign_in_as("{\"id\":\"u1\"}", "market");
    app.client().click("nav-creation");
    EXPECT_TRUE(app.back());
    EXPECT_EQ(text(app.slot(d::C_SECTION)), "apps");
}

TEST(PhoneBack, OnlyAndroidHasBackHandling) {
    for (const char* platform : {"ios", ""}) {
        SCOPED_TRACE(platform);
        Phone app(empty_lists, Phone::on(platform));
        app.sign_in_as("{\"id\":\"u1\"}", "market");
        page(back_closure("page"));
        panel("export", back_closure("export"));
        EXPECT_FALSE(app.back());
        EXPECT_TRUE(seen().empty());
        EXPECT_FALSE(p::back_enabled());
    }
}

namespace {

// A subclass of MobileBack that replaces bind, registered as compiled code
// registers one: the parent's other methods again under its own id with
// the parent's entries and flags.
constexpr uint32_t BACK_SUBCLASS = 971;
constexpr const char* BACK_SUBCLASS_NAME = "ShellTestBack";
int& subclass_binds() {
    static int n = 0;
    return n;
}
Pval subclass_bind() {
    ++subclass_binds();
    return tavun_pval_null();
}
void register_back_subclass() {
    static bool done = false;
    if (done) return;
    done = true;
    tavun_register_class(BACK_SUBCLASS, BACK_SUBCLASS_NAME, std::strlen(BACK_SUBCLASS_NAME), p::MOBILE_BACK_CLASS, "",
                         0, "", 0, 0);
    const auto parent = tavun::objects::class_info(p::MOBILE_BACK_CLASS);
    ASSERT_TRUE(parent);
    for (const auto& [key, m] : parent->methods)
        if (m.name != "bind")
            tavun_register_method_gc(BACK_SUBCLASS, m.name.data(), m.name.size(), m.entry, m.arity, m.flags,
                                     TAVUN_FUNCTION_GC_ABI);
    tavun_register_method_gc(BACK_SUBCLASS, "bind", 4, reinterpret_cast<const void*>(subclass_bind), 0, 1,
                             TAVUN_FUNCTION_GC_ABI);
}

// reset, page and panel end in static::bind(): called on the subclass they
// reach its bind, which here binds nothing, so the host's back action keeps
// the handler MobileBack itself bound last; called on MobileBack they bind
// the new handler.
TEST(PhoneBack, ResetPageAndPanelBindThroughTheCalledClass) {
    Phone app(empty_lists, Phone::on("android"));
    app.sign_in_as("{\"id\":\"u1\"}", "market");
    register_back_subclass();
    subclass_binds() = 0;
    page(back_closure("page"));
    auto on_subclass = [](const char* method, std::vector<Pval> args) {
        tavun_call_static_dynamic(BACK_SUBCLASS_NAME, std::strlen(BACK_SUBCLASS_NAME), method, std::strlen(method),
                                  args.data(), static_cast<uint32_t>(args.size()));
    };
    on_subclass("panel", {S("export"), back_closure("export")});
    on_subclass("page", {back_closure("other page")});
    EXPECT_EQ(subclass_binds(), 2);
    EXPECT_TRUE(app.back());
    EXPECT_EQ(seen(), (std::vector<std::string>{"page"}));
    // MobileBack's own call binds what the subclass's calls recorded.
    panel("camera", tavun_pval_null());
    EXPECT_TRUE(app.back());
    EXPECT_EQ(seen(), (std::vector<std::string>{"page", "export"}));
    on_subclass("reset", {back_closure("root")});
    EXPECT_EQ(subclass_binds(), 3);
    EXPECT_TRUE(app.back());
    EXPECT_EQ(seen(), (std::vector<std::string>{"page", "export", "export"}));
}

}  // namespace
