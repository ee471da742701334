// The confirmations (sign-out, the move to the recycle bin, the purge)
// answered from the keyboard: the dialog's buttons take no keyboard focus,
// so Tab, Shift+Tab and Space press nothing, Escape closes the dialog
// without an answer, Enter gives the confirming (last) button, and no key
// reaches the page behind the backdrop.
#include "desktop_test.h"
#include "support.h"

using namespace desktop_test;

namespace {

struct Kind {
    const char* name;
    const char* message;  // the dialog's text
    const char* confirm;  // its second button
    std::string path;     // the request the confirmation sends
    std::function<void(Desktop&)> open;
};

void key(Client& c, const char* name, int64_t modifiers = 0) {
    ui_key_event(c.window_value(), S(name), tavun_pval_int(modifiers));
    ui_drain_main_queue();
}

TEST(DesktopDialogKeys, EachConfirmationKeepsTheKeyboard) {
    const Kind kinds[] = {
        {"sign-out", "退出当前设备的Halvex账户？", "退出", "/api/v1/auth/logout",
         [](Desktop& app) {
             app.call("account");
             app.client().click("account-settings");
             app.client().click("logout");
         }},
        {"move to the bin", "将“记账”移入回收站？", "移入回收站", "/api/v1/apps/app-7",
         [](Desktop& app) {
             g_held = J("{\"id\":\"app-7\",\"name\":\"记账\"}");
             app.call("deleteApplication", {g_held});
         }},
        {"purge", "彻底删除“记账”的源码", "彻底删除", "/api/v1/apps/42/trash",
         [](Desktop& app) {
             app.call("showRecycleBin");
             ASSERT_TRUE(app.until([&] { return app.client().exists("purge-42"); }));
             app.client().click("purge-42");
         }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        Desktop app([](const BackendRequest& r) {
            if (r.path == "/api/v1/trash")
                return BackendReply::ok(
                    "{\"items\":[{\"id\":42,\"name\":\"记账\",\"state\":\"trash\",\"phase\":\"trash_ready\"}]}");
            if (r.path == "/api/v1/apps") return BackendReply::ok("{\"items\":[]}");
            return BackendReply::ok("{}");
        });
        app.sign_in_as("{\"id\":7}");
        auto& c = app.client();
        auto shown = [&] { return c.tree().find(k.message) != std::string::npos; };

        k.open(app);
        ASSERT_TRUE(shown()) << c.tree();
        const std::string page = c.tree();
        // The dialog holds no focusable widget: Tab, Shift+Tab, Space,
        // typing and arrows change nothing, the page behind never takes a
        // key; Escape closes the dialog and sends nothing.
        for (const char* name : {"Tab", "Tab", "Down", "A", "Backspace", "Space"}) key(c, name);
        key(c, "Tab", 1);
        EXPECT_TRUE(shown());
        EXPECT_EQ(c.tree(), page) << "the page behind changed";
        key(c, "Escape");
        EXPECT_FALSE(shown()) << "Escape left the dialog open";
        c.advance(300);
        EXPECT_EQ(app.count(k.path), 0u);

        // Enter is the last button's, the confirming one: one request
        // (also after a Tab).
        k.open(app);
        ASSERT_TRUE(shown());
        key(c, "Tab");
        key(c, "Enter");
        EXPECT_FALSE(shown());
        ASSERT_TRUE(app.until([&] { return app.count(k.path) == 1; })) << k.path;
    }
}

}  // namespace
