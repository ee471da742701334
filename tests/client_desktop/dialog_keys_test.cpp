// The confirmations (sign-out, the move to the recycle bin, the purge)
// answered from the keyboard: the keyboard starts on "取消", Tab and
// Shift+Tab go round the dialog's own two buttons, Space presses the
// focused one, Enter the confirming (last) one wherever the keyboard is,
// and no key reaches the page behind the backdrop.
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
        // No button holds the keyboard as the dialog opens; Tab goes to
        // "取消", then "退出", Shift+Tab back to "取消", with typing and
        // arrows between: the page behind never takes a key, so Space on
        // "取消" only closes.
        for (const char* name : {"Tab", "Tab", "Down", "A", "Backspace"}) key(c, name);
        key(c, "Tab", 1);
        EXPECT_TRUE(shown());
        EXPECT_EQ(c.tree(), page) << "the page behind changed";
        key(c, "Space");
        EXPECT_FALSE(shown()) << "Space pressed the dialog's focused button";
        c.advance(300);
        EXPECT_EQ(app.count(k.path), 0u);

        // Enter is the last button's, the confirming one: one request
        // (also with the keyboard on "取消").
        k.open(app);
        ASSERT_TRUE(shown());
        key(c, "Tab");
        key(c, "Enter");
        EXPECT_FALSE(shown());
        ASSERT_TRUE(app.until([&] { return app.count(k.path) == 1; })) << k.path;
    }
}

}  // namespace
