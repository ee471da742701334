// Rename, the move to the recycle bin and the bin: the name limits counted
// in characters, fresh keys per press, the refusal while the application
// runs, the confirmations, the bin's item states and its 2 s refresh chain
// that ends when every item settled or the page is left, the restore
// notice, and ids that may not go into a path.
#include "desktop_test.h"
#include "golden_frames.h"
#include "support.h"

using namespace desktop_test;

namespace {

// A launcher whose running application is the id in its `running`.
constexpr char LAUNCHER[] = "DesktopRunningLauncher";
Pval running_launcher_is_running(Pval self, Pval id) {
    return tavun_pval_bool(tavun::std_lib::identical(halvex::app::prop(self, "running"), id));
}
Pval running_launcher_tick(Pval) { return tavun_pval_null(); }
const halvex::app::Property LAUNCHER_PROPS[] = {{'+', "running"}};
const halvex::app::Method LAUNCHER_METHODS[] = {
    halvex::app::method("isRunning", running_launcher_is_running, 2, halvex::app::METHOD_INSTANCE),
    halvex::app::method("tick", running_launcher_tick, 1, halvex::app::METHOD_INSTANCE),
};
const halvex::app::ClassRow LAUNCHER_ROW[] = {
    {992, LAUNCHER, halvex::app::NO_PARENT, LAUNCHER_PROPS, LAUNCHER_METHODS, nullptr},
};

void register_launcher() {
    static bool once = false;
    if (once) return;
    d::register_desktop_classes();
    halvex::app::register_classes(LAUNCHER_ROW);
    once = true;
}

bool has_text(Client& c, const std::string& text) { return c.tree().find(" text=\"" + text + "\"") != std::string::npos; }

// The texts and button labels of the bin's list, in tree order.
std::vector<std::string> list_texts(Client& c) {
    const std::string xml = c.tree();
    std::vector<std::string> out;
    // The list is the page's scroll view, below the refresh button.
    const size_t refresh = xml.find("id=\"trash-refresh\"");
    if (refresh == std::string::npos) return out;
    const size_t from = xml.find("<ScrollView", refresh);
    if (from == std::string::npos) return out;
    const size_t to = xml.find("</ScrollView>", from);
    for (size_t at = xml.find(" qv:label=\"", from); at < to; at = xml.find(" qv:label=\"", at + 1)) {
        const size_t v = at + 11;
        out.push_back(xml.substr(v, xml.find('"', v) - v));
    }
    return out;
}

std::string chinese(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "名";
    return s;
}

bool lower_hex_key(const std::string& k) {
    if (k.size() != 32) return false;
    for (char ch : k)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
}

}  // namespace

TEST(DesktopRename, TheNameRuleKeysAndTheWayBack) {
    Desktop app([](const BackendRequest& r) {
        if (r.method == "PATCH") return BackendReply::ok("{}");
        return BackendReply::ok("{\"items\":[]}");
    });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    const std::string path = "/api/v1/apps/42";
    app.call("renameApplication", {J("{\"id\":42,\"name\":\"记账\"}")});
    EXPECT_EQ(c.attr("rename-app-name", "placeholder"), "应用名称");
    EXPECT_EQ(c.attr("rename-app-name", "text"), "记账");
    EXPECT_TRUE(has_text(c, "名称会同步显示在我的应用和创作列表中。"));

    // Spaces only, and 101 characters, are refused; the field keeps its text.
    for (const std::string& text : {std::string("   "), chinese(101)}) {
        app.call("renameApplication", {J("{\"id\":42,\"name\":\"\"}")});
        c.type("rename-app-name", text);
        c.click("rename-app-save");
        EXPECT_EQ(app.notice(), "应用名称需为1至100个字符");
        EXPECT_EQ(c.attr("rename-app-name", "text"), text);
    }
    // 100 characters (300 bytes) with spaces around go trimmed, each press
    // under its own key.
    app.call("renameApplication", {J("{\"id\":42,\"name\":\"\"}")});
    c.type("rename-app-name", "  " + chinese(100) + " ");
    c.click("rename-app-save");
    c.click("rename-app-save");
    ASSERT_TRUE(app.until([&] { return app.count(path) == 2; }));
    const auto sent = app.requests(path);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].body, "{\"name\":\"" + chinese(100) + "\"}");
    EXPECT_TRUE(lower_hex_key(sent[0].header("idempotency-key")));
    EXPECT_NE(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
    // The library page comes back first, then the success notice on it.
    ASSERT_TRUE(app.until([&] { return app.notice() == "应用名称已更新"; }));
    EXPECT_TRUE(c.exists("my-apps"));
    EXPECT_EQ(app.notice_colour(), "#25724B");
    // The reloaded list's reply empties the notice line, as every
    // successful list reply does.
    ASSERT_TRUE(app.until([&] { return app.notice().empty(); }));
    EXPECT_GE(app.count("/api/v1/apps"), 1u);

    // "取消" goes home and sends nothing.
    app.call("renameApplication", {J("{\"id\":42,\"name\":\"记账\"}")});
    c.click("rename-app-cancel");
    EXPECT_TRUE(c.exists("my-apps"));
    EXPECT_EQ(app.count(path), 2u);
    // The page takes no keys of its own: the field is not focused for the
    // user, and neither Escape nor Enter in it leaves or saves.
    app.call("renameApplication", {J("{\"id\":42,\"name\":\"记账\"}")});
    EXPECT_EQ(c.attr("rename-app-name", "qv:focused"), "");
    c.focus("rename-app-name");
    c.press_key("Enter");
    c.press_key("Escape");
    c.advance(300);
    EXPECT_TRUE(c.exists("rename-app-save"));
    EXPECT_EQ(app.count(path), 2u);
}

TEST(DesktopRename, AnIdThatIsNoPlainIdSendsNothing) {
    Desktop app([](const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    const size_t before = c.backend().requests().size();
    for (const char* record : {"{\"id\":\"../../auth/logout\",\"name\":\"x\"}", "{\"id\":\"a?b\",\"name\":\"x\"}",
                               "{\"id\":\"\",\"name\":\"x\"}", "{\"name\":\"x\"}", "{\"id\":1.5,\"name\":\"x\"}"}) {
        SCOPED_TRACE(record);
        app.call("renameApplication", {J(record)});
        c.type("rename-app-name", "y");
        c.click("rename-app-save");
        EXPECT_EQ(app.notice(), "处理出错，请重试");
        app.call("deleteApplication", {J(record)});
        ASSERT_TRUE(c.answer_dialog("移入回收站"));
        EXPECT_EQ(app.notice(), "处理出错，请重试");
    }
    c.advance(500);
    // The library page's own loads only.
    for (size_t i = before; i < c.backend().requests().size(); i++)
        EXPECT_TRUE(c.backend().requests()[i].path == "/api/v1/apps" ||
                    c.backend().requests()[i].path == "/api/v1/billing/account")
            << c.backend().requests()[i].path;
}

TEST(DesktopDelete, RefusedWhileRunningThenConfirmed) {
    register_launcher();
    Desktop app([](const BackendRequest& r) {
        if (r.method == "DELETE") return BackendReply::ok("{}");
        return BackendReply::ok("{\"items\":[]}");
    });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    const std::string path = "/api/v1/apps/app-7";
    Pval launcher = tavun_new_dyn(S(LAUNCHER), nullptr, 0);
    tavun_object_set_named(launcher, "running", 7, S("app-7"));
    app.set(d::C_LAUNCHER, launcher);
    const Pval record = J("{\"id\":\"app-7\",\"name\":\"记账\"}");
    g_held = record;

    // Running: the refusal and no dialog.
    app.call("deleteApplication", {g_held});
    EXPECT_EQ(app.notice(), "请先正常关闭正在运行的应用");
    EXPECT_FALSE(c.answer_dialog("移入回收站"));

    // Closed: the dialog; "取消" sends nothing, the confirm one DELETE.
    tavun_object_set_named(app.slot(d::C_LAUNCHER), "running", 7, S("other"));
    app.call("deleteApplication", {g_held});
    EXPECT_NE(c.tree().find("将“记账”移入回收站？后台会停止创作并停用服务，可在回收站恢复。"), std::string::npos);
    ASSERT_TRUE(c.answer_dialog("取消"));
    c.advance(300);
    EXPECT_EQ(app.count(path), 0u);
    // Escape leaves the dialog as "取消" does.
    app.call("deleteApplication", {g_held});
    c.press_key("Escape");
    EXPECT_FALSE(c.answer_dialog("取消"));
    c.advance(300);
    EXPECT_EQ(app.count(path), 0u);
    app.call("deleteApplication", {g_held});
    ASSERT_TRUE(c.answer_dialog("移入回收站"));
    ASSERT_TRUE(app.until([&] { return app.notice() == "应用已移入回收站"; })) << app.notice() << app.count(path);
    EXPECT_EQ(app.notice_colour(), "#25724B");
    ASSERT_TRUE(app.until([&] { return app.notice().empty(); }));  // the list's reply
    const auto sent = app.requests(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_TRUE(lower_hex_key(sent[0].header("idempotency-key")));
    EXPECT_TRUE(c.exists("my-apps"));

    // Without a launcher nothing is running.
    app.set(d::C_LAUNCHER, tavun_pval_null());
    app.call("deleteApplication", {g_held});
    EXPECT_TRUE(c.answer_dialog("取消"));
}

TEST(DesktopRecycleBin, ItemStatesAndTheirCards) {
    struct Case {
        const char* item;
        std::vector<std::string> texts;  // the card's texts, buttons' labels included
        bool refreshes;
    };
    const Case cases[] = {
        {R"({"id":42,"name":"记账","deleted_at":"2026-01-02 10:00","state":"trash","phase":"trash_ready","last_error_code":null})",
         {"记账", "删除时间 2026-01-02 10:00", "恢复", "彻底删除"}, false},
        {R"({"id":42,"name":"记账","deleted_at":null,"state":"trash","phase":"trash_ready","last_error_code":"E1"})",
         {"记账", "删除时间 ", "后台正在重试处理，请稍后刷新；必要时可联系管理员查看原因。", "恢复", "彻底删除"}, false},
        {R"({"id":42,"name":"记账","deleted_at":"t","state":"purging","phase":"trash_ready"})",
         {"记账", "删除时间 t", "正在彻底删除…"}, true},
        {R"({"id":42,"name":"记账","deleted_at":"t","state":"trash","phase":"stopping","last_error_code":5})",
         {"记账", "删除时间 t", "正在停止任务与服务…", "后台正在重试处理，请稍后刷新；必要时可联系管理员查看原因。"}, true},
        {R"({"id":42,"name":"记账","deleted_at":"t","state":"trash"})", {"记账", "删除时间 t", "正在停止任务与服务…"}, true},
        {R"({"id":42,"name":"记账","deleted_at":"t","state":"deleting","phase":"trash_ready"})",
         {"记账", "删除时间 t", "正在停止任务与服务…"}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.item);
        const std::string reply = std::string("{\"items\":[") + k.item + "]}";
        Desktop app([reply](const BackendRequest& r) {
            return BackendReply::ok(r.path == "/api/v1/trash" ? reply : "{\"items\":[]}");
        });
        app.sign_in_as("{\"id\":1}");
        auto& c = app.client();
        app.call("showRecycleBin");
        ASSERT_TRUE(app.until([&] { return !list_texts(c).empty(); }));
        EXPECT_EQ(list_texts(c), k.texts);
        EXPECT_EQ(c.exists("restore-42"), !k.refreshes);
        EXPECT_EQ(c.exists("purge-42"), !k.refreshes);
        c.advance(2100);
        EXPECT_EQ(app.until([&] { return app.count("/api/v1/trash") == 2; }, 300), k.refreshes);
    }
    // An empty bin says so and asks no more; a reply without items shows
    // nothing.
    for (const char* reply : {"{\"items\":[]}", "{}"}) {
        Desktop app([reply](const BackendRequest&) { return BackendReply::ok(reply); });
        app.sign_in_as("{\"id\":1}");
        app.call("showRecycleBin");
        ASSERT_TRUE(app.settle("/api/v1/trash"));
        EXPECT_EQ(list_texts(app.client()),
                  std::string(reply) == "{}" ? std::vector<std::string>{} : std::vector<std::string>{"回收站为空"});
        app.client().advance(2500);
        EXPECT_EQ(app.count("/api/v1/trash"), 1u);
    }
}

TEST(DesktopRecycleBin, TheRefreshChainEndsWhenSettledOrLeft) {
    // The first two lists hold an item still stopping, later ones only
    // settled items.
    std::atomic<int> lists{0};
    std::atomic<bool> settled_after{true};
    Desktop app([&](const BackendRequest& r) {
        if (r.path != "/api/v1/trash") return BackendReply::ok("{\"items\":[]}");
        const int n = ++lists;
        const bool pending = n <= 2 || !settled_after.load();
        return BackendReply::ok(std::string("{\"items\":[{\"id\":\"a1\",\"name\":\"甲\",\"state\":\"trash\",\"phase\":"
                                            "\"trash_ready\"},{\"id\":\"a2\",\"name\":\"乙\",\"state\":\"") +
                                (pending ? "purging" : "trash") + "\",\"phase\":\"trash_ready\"}]}");
    });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("showRecycleBin");
    ASSERT_TRUE(app.until([&] { return c.exists("restore-a1"); }));
    EXPECT_TRUE(has_text(c, "正在彻底删除…"));
    EXPECT_FALSE(c.exists("restore-a2"));
    // No reload before 2 s; one after; the third list is settled and ends it.
    c.advance(1500);
    EXPECT_EQ(lists.load(), 1);
    ASSERT_TRUE(app.until([&] { return lists.load() == 2 && c.exists("restore-a1"); }, 1500));
    ASSERT_TRUE(app.until([&] { return lists.load() == 3 && c.exists("restore-a2"); }, 3000));
    c.advance(4500);
    EXPECT_EQ(lists.load(), 3);

    // Pending again, and the user leaves before the tick: it does nothing.
    settled_after = false;
    c.click("trash-refresh");
    ASSERT_TRUE(app.until([&] { return lists.load() == 4 && has_text(c, "正在彻底删除…"); }));
    c.click("trash-back");
    EXPECT_TRUE(c.exists("my-apps"));
    c.advance(4500);
    EXPECT_EQ(lists.load(), 4);

    // "刷新" twice at once: the first page's reply is dropped, one list fills.
    settled_after = true;
    app.call("showRecycleBin");
    c.click("trash-refresh");
    ASSERT_TRUE(app.settle("/api/v1/trash", 6));
    EXPECT_EQ(list_texts(c).size(), 8u);
}

TEST(DesktopRecycleBin, RestoreAndPurge) {
    struct Case {
        const char* reply;
        const char* item_flag;
        const char* notice;
    };
    // The bin's item decides, not the restore reply: the item the list gave
    // is what the user restored, and the reply is not read at all (its
    // flag, where it had one, used to win over the item's).
    const Case cases[] = {
        {"{\"requires_backend\":1}", "0", "应用已恢复，正在准备使用"},
        {"{\"requires_backend\":\"1\"}", "null", "应用已恢复，正在准备使用"},
        {"{\"requires_backend\":true}", "true", "应用已恢复，请重新发布服务"},
        {"{\"requires_backend\":0}", "1", "应用已恢复，请重新发布服务"},
        {"{\"requires_backend\":null}", "1", "应用已恢复，请重新发布服务"},
        {"{}", "1", "应用已恢复，请重新发布服务"},
        {"{}", "\"1\"", "应用已恢复，请重新发布服务"},
        {"{}", "0", "应用已恢复，正在准备使用"},
        {"[]", "null", "应用已恢复，正在准备使用"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.reply) + " " + k.item_flag);
        const std::string list = std::string("{\"items\":[{\"id\":42,\"name\":\"记账\",\"state\":\"trash\",\"phase\":"
                                             "\"trash_ready\",\"requires_backend\":") +
                                 k.item_flag + "}]}";
        const std::string reply = k.reply;
        Desktop app([list, reply](const BackendRequest& r) {
            if (r.path == "/api/v1/trash") return BackendReply::ok(list);
            if (r.path == "/api/v1/apps/42/restore") return BackendReply::ok(reply);
            return BackendReply::ok("{}");
        });
        app.sign_in_as("{\"id\":1}");
        auto& c = app.client();
        app.call("showRecycleBin");
        ASSERT_TRUE(app.until([&] { return c.exists("restore-42"); }));
        c.click("restore-42");
        ASSERT_TRUE(app.until([&] { return app.notice() == k.notice; }));
        EXPECT_EQ(app.notice_colour(), "#25724B");
        const auto sent = app.requests("/api/v1/apps/42/restore");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].body, "{}");
        EXPECT_TRUE(lower_hex_key(sent[0].header("idempotency-key")));
        EXPECT_TRUE(app.until([&] { return app.count("/api/v1/trash") == 2; }));
    }

    // The final deletion asks first; only the confirm button sends, once.
    Desktop app([](const BackendRequest& r) {
        if (r.path == "/api/v1/trash")
            return BackendReply::ok("{\"items\":[{\"id\":42,\"name\":\"记账\",\"state\":\"trash\",\"phase\":\"trash_ready\"}]}");
        return BackendReply::ok("{}");
    });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("showRecycleBin");
    ASSERT_TRUE(app.until([&] { return c.exists("purge-42"); }));
    c.click("purge-42");
    EXPECT_NE(c.tree().find("彻底删除“记账”的源码、创作内容和交付文件？操作无法恢复，账单、资金流水和必要审计记录仍会保留。"),
              std::string::npos);
    ASSERT_TRUE(c.answer_dialog("取消"));
    c.advance(300);
    EXPECT_EQ(app.count("/api/v1/apps/42/trash"), 0u);
    c.click("purge-42");
    ASSERT_TRUE(c.answer_dialog("彻底删除"));
    ASSERT_TRUE(app.until([&] { return app.count("/api/v1/trash") == 2; }));
    const auto sent = app.requests("/api/v1/apps/42/trash");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].body, "{\"confirmed\":true}");
    EXPECT_TRUE(lower_hex_key(sent[0].header("idempotency-key")));
}

TEST(DesktopRecycleBin, AnItemWhoseIdIsNoPlainIdSendsNothing) {
    Desktop app([](const BackendRequest& r) {
        if (r.path == "/api/v1/trash")
            return BackendReply::ok("{\"items\":[{\"id\":\"../../auth/logout\",\"name\":\"x\",\"state\":\"trash\","
                                    "\"phase\":\"trash_ready\"}]}");
        return BackendReply::ok("{}");
    });
    app.sign_in_as("{\"id\":1}");
    auto& c = app.client();
    app.call("showRecycleBin");
    ASSERT_TRUE(app.until([&] { return c.exists("restore-../../auth/logout"); }));
    c.click("restore-../../auth/logout");
    EXPECT_EQ(app.notice(), "处理出错，请重试");
    c.click("purge-../../auth/logout");
    ASSERT_TRUE(c.answer_dialog("彻底删除"));
    EXPECT_EQ(app.notice(), "处理出错，请重试");
    c.advance(500);
    for (const auto& r : c.backend().requests())
        EXPECT_TRUE(r.path == "/api/v1/trash" || r.path == "/api/v1/apps" || r.path == "/api/v1/billing/account")
            << r.path;
}

TEST(DesktopRecycleBin, GoldenFrames) {
    Desktop app([](const BackendRequest& r) {
        if (r.path == "/api/v1/trash")
            return BackendReply::ok(
                "{\"items\":[{\"id\":1,\"name\":\"记账本\",\"deleted_at\":\"2026-01-02 10:00\",\"state\":\"trash\","
                "\"phase\":\"trash_ready\"},{\"id\":2,\"name\":\"Notes\",\"deleted_at\":\"2026-01-02 11:30\","
                "\"state\":\"purging\",\"last_error_code\":\"E1\"}]}");
        return BackendReply::ok("{\"available_minor\":12340000,\"items\":[]}");
    });
    app.sign_in_as("{\"id\":1,\"nickname\":\"Ada\"}");
    auto& c = app.client();
    ASSERT_TRUE(app.until([&] { return c.attr("header-account", "label") == "余额 ¥12.34"; }));
    app.call("showRecycleBin");
    ASSERT_TRUE(app.until([&] { return c.exists("restore-1"); }));
    expect_widget_golden(app.slot(d::C_ROOT).payload, "recycle_bin");
    app.call("renameApplication", {J("{\"id\":1,\"name\":\"记账本\"}")});
    app.call("flash", {S("应用名称需为1至100个字符")});
    expect_widget_golden(app.slot(d::C_ROOT).payload, "rename");
}
