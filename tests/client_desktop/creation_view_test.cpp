// The desktop creation page: its tree and ids, the paste hint per
// platform, the composer's draft, the drawer's width rule at 859 and 860
// pixels with its open and closed states, the show and hide handlers, the
// controller's 500 ms tick driving the rule, and golden frames of the wide
// and the compact arrangement.
#include "desktop_test.h"
#include "golden_frames.h"

using namespace desktop_test;

namespace {

Pval r_back() {
    seen().push_back("back");
    return tavun_pval_null();
}
Pval r_pick() {
    seen().push_back("pick");
    return tavun_pval_null();
}
Pval r_send() {
    seen().push_back("send");
    return tavun_pval_null();
}
Pval r_paste() {
    seen().push_back("paste");
    return tavun_pval_null();
}

// The page built into the controller's content area; its 13 elements.
Pval build(Desktop& app, const std::string& draft, bool paste, const std::string& platform) {
    static bool once = false;
    if (!once) {
        tavun::compiled::register_function("creation_view_test_back", r_back, 0);
        tavun::compiled::register_function("creation_view_test_pick", r_pick, 0);
        tavun::compiled::register_function("creation_view_test_send", r_send, 0);
        tavun::compiled::register_function("creation_view_test_paste", r_paste, 0);
        once = true;
    }
    app.call("base", {tavun_pval_bool(true)});
    Pval args[] = {app.slot(d::C_PAGE),
                   S(draft),
                   closure_of("creation_view_test_back"),
                   closure_of("desktop_test_ok"),
                   closure_of("creation_view_test_pick"),
                   closure_of("creation_view_test_send"),
                   paste ? closure_of("creation_view_test_paste") : tavun_pval_null(),
                   S(platform)};
    g_held = tavun_static_call_dyn(S("Halvex\\Client\\View\\Desktop\\CreationView"), S("build"), args, 8);
    return g_held;
}

Pval element(int i) { return tavun_array_get_quiet(g_held, tavun_pval_int(i)); }
void run(int i) { tavun_call_callable(element(i), nullptr, 0); }

bool hidden(Client& c, const std::string& id) { return c.attr(id, "qv:hidden") == "1"; }

}  // namespace

TEST(DesktopCreationView, TheTreeItsIdsAndItsCallables) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    build(app, "上次写到一半", true, "macos");
    ASSERT_EQ(tavun_array_count(g_held), 13u);
    EXPECT_EQ(c.attr("run-status", "qv:label"), "正在读取会话…");
    EXPECT_EQ(c.attr("composer", "qv:value"), "上次写到一半");
    EXPECT_EQ(c.attr("composer", "placeholder"), "描述你想做的软件，也可以添加图片");
    EXPECT_EQ(c.attr("attach-image", "tooltip"), "添加图片");
    EXPECT_EQ(c.attr("send-pause", "tooltip"), "发送");
    EXPECT_EQ(c.attr("show-delivery", "label"), "成果");
    for (const char* id : {"desktop-creation-layout", "desktop-chat-history", "desktop-delivery-panel"})
        EXPECT_TRUE(c.exists(id)) << id;
    const std::string xml = c.tree();
    for (const char* text : {"设计确认 → 开发 → 基本验证 → 交付", "正在读取消息…", "正在读取交付信息…", "⌘V 粘贴图片",
                             "‹ 返回创作列表"})
        EXPECT_NE(xml.find(std::string("\"") + text + "\""), std::string::npos) << text;
    // The composer's element is the text area; the run label element 0.
    EXPECT_EQ(text(halvex::ui::widget_call(element(4), "getText", {})), "上次写到一半");
    halvex::ui::widget_call(element(0), "setText", {S("运行中")});
    EXPECT_EQ(c.attr("run-status", "qv:label"), "运行中");
    // Built wide: the drawer shows, both buttons hidden.
    EXPECT_TRUE(hidden(c, "show-delivery"));
    EXPECT_TRUE(hidden(c, "hide-delivery"));
    EXPECT_FALSE(hidden(c, "desktop-delivery-panel"));

    seen().clear();
    c.click("attach-image");
    c.click("send-pause");
    c.type("composer", "！");
    EXPECT_EQ(seen(), (std::vector<std::string>{"pick", "send", "ok \"上次写到一半！\""}));

    // The paste hint: none without a paste callable, else the platform's key.
    struct Hint {
        bool paste;
        const char* platform;
        const char* text;
    };
    for (const Hint& h : {Hint{false, "macos", "支持文字和图片"}, Hint{true, "windows", "Ctrl+V 粘贴图片"},
                          Hint{true, "linux", "Ctrl+V 粘贴图片"}, Hint{true, "macos", "⌘V 粘贴图片"}}) {
        build(app, "", h.paste, h.platform);
        EXPECT_NE(c.tree().find(std::string("qv:label=\"") + h.text + "\""), std::string::npos) << h.text;
    }
    // The back button has no id: found by its label.
    const std::string tree = c.tree();
    const size_t at = tree.find("qv:label=\"‹ 返回创作列表\"");
    ASSERT_NE(at, std::string::npos);
    Box b;
    std::sscanf(tree.c_str() + tree.rfind("qv:box=\"", at) + 8, "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height);
    seen().clear();
    ui_pointer_event(c.window_value(), S("down"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
    ui_pointer_event(c.window_value(), S("up"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
    ui_drain_main_queue();
    EXPECT_EQ(seen(), std::vector<std::string>{"back"});
}

TEST(DesktopCreationView, TheDrawerRuleAt859And860) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    build(app, "", false, "macos");
    const int64_t around = 1240 - c.box("desktop-creation-layout").width;
    auto width = [&](int64_t w) {
        c.set_width(w + around);
        EXPECT_EQ(c.box("desktop-creation-layout").width, w);
        run(11);
    };
    auto drawer = [&] { return c.box("desktop-delivery-panel").width; };

    // A width of 0 (not laid out) changes nothing and is not kept.
    c.set_width(around);
    run(11);
    width(859);
    EXPECT_TRUE(hidden(c, "desktop-delivery-panel"));
    EXPECT_FALSE(hidden(c, "show-delivery"));
    width(860);
    EXPECT_FALSE(hidden(c, "desktop-delivery-panel"));
    EXPECT_TRUE(hidden(c, "show-delivery"));
    EXPECT_TRUE(hidden(c, "hide-delivery"));
    EXPECT_EQ(drawer(), 300);
    // The chat keeps clear of the drawer on a wide page.
    EXPECT_LE(c.box("desktop-chat-history").x + c.box("desktop-chat-history").width,
              c.box("desktop-delivery-panel").x);

    // Compact: the drawer opens with "成果", stays open while the window
    // narrows within the arrangement, and is as wide as the page below 300.
    width(700);
    EXPECT_TRUE(hidden(c, "desktop-delivery-panel"));
    c.click("show-delivery");
    EXPECT_FALSE(hidden(c, "desktop-delivery-panel"));
    EXPECT_FALSE(hidden(c, "hide-delivery"));
    EXPECT_EQ(c.attr("hide-delivery", "qv:focused"), "1");
    width(250);
    EXPECT_FALSE(hidden(c, "desktop-delivery-panel"));
    EXPECT_EQ(drawer(), 250);
    // The same width again changes nothing, even after the user closed it.
    c.click("hide-delivery");
    EXPECT_TRUE(hidden(c, "desktop-delivery-panel"));
    run(11);
    EXPECT_TRUE(hidden(c, "desktop-delivery-panel"));
    // Only "收起成果" closes the open drawer: Escape is no key of its own.
    c.click("show-delivery");
    c.press_key("Escape");
    EXPECT_FALSE(hidden(c, "desktop-delivery-panel"));
    c.click("hide-delivery");
    EXPECT_TRUE(hidden(c, "desktop-delivery-panel"));
    EXPECT_EQ(c.attr("show-delivery", "qv:focused"), "1");
    c.click("show-delivery");
    // Wide again: the panel at the right, both buttons gone; narrowing
    // below 860 closes the drawer.
    width(1000);
    EXPECT_FALSE(hidden(c, "desktop-delivery-panel"));
    EXPECT_TRUE(hidden(c, "show-delivery"));
    EXPECT_EQ(drawer(), 300);
    width(859);
    EXPECT_TRUE(hidden(c, "desktop-delivery-panel"));

    // The show handler (element 12) opens it as the transcript's link does.
    run(12);
    EXPECT_FALSE(hidden(c, "desktop-delivery-panel"));

    // The controller's 500 ms tick drives the rule while the callback is set.
    c.click("hide-delivery");
    app.set(d::C_DESKTOP_LAYOUT, element(11));
    d::detail::arm_conversation_timers(app.ctl());
    c.set_width(1100 + around);
    c.advance(500);
    EXPECT_FALSE(hidden(c, "desktop-delivery-panel"));
    EXPECT_TRUE(hidden(c, "show-delivery"));
    // A page change drops it.
    app.call("base", {tavun_pval_bool(true)});
    EXPECT_EQ(app.slot_json(d::C_DESKTOP_LAYOUT), "null");
}

TEST(DesktopCreationView, GoldenFrames) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"available_minor\":12340000}"); });
    app.sign_in_as("{\"id\":1,\"nickname\":\"Ada\"}");
    auto& c = app.client();
    ASSERT_TRUE(app.until([&] { return c.attr("header-account", "label") == "余额 ¥12.34"; }));
    build(app, "做一个记账工具，每天提醒我记录开支", true, "macos");
    c.set_width(1240);
    run(11);
    expect_widget_golden(app.slot(d::C_ROOT).payload, "creation_wide");
    const int64_t around = 1240 - c.box("desktop-creation-layout").width;
    c.set_width(800 + around);
    run(11);
    c.click("show-delivery");
    expect_widget_golden(app.slot(d::C_ROOT).payload, "creation_compact_open");
}
