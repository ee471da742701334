// The executable as a person starts it: on an X server of the test's own
// (Xvfb) it opens the desktop window with the sign-in page (halvex-phone
// the phone's), and Control-Q from xdotool ends it with status 0; without
// a display it says so and ends with status 1, unless it is asked to run
// headless. Xvfb, xdotool and
// xwininfo are required under CI=1.
#include <gtest/gtest.h>

#include "executable.h"
#include "support/xvfb.h"

using namespace program_test;

namespace {

const char TITLE[] = "Halvex · 把想法变成工具";

// Each executable opens its layout's window: halvex the desktop's,
// halvex-phone (the build with the phone layout's constant) the phone's.
TEST(Executable, OpensTheLayoutsWindowAndControlQEndsIt) {
    REQUIRE_TOOLS("Xvfb", "xdotool", "xwininfo");
    struct Case {
        const char* executable;
        const char* width;
        const char* height;
    };
    const Case cases[] = {{HALVEX_EXECUTABLE, "Width: 1240", "Height: 840"},
                          {HALVEX_PHONE_EXECUTABLE, "Width: 390", "Height: 844"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.executable);
        tavun_test::Xvfb server;
        ASSERT_TRUE(server.start("1400x900x24"));
        TempHome home;
        // No backend answers: the client shows the sign-in page without a
        // saved session to restore.
        Child c = spawn_client({}, environment({{"DISPLAY", server.display()},
                                                {"HOME", home.path},
                                                {"HALVEX_CLIENT_DATA", home.path},
                                                {"TAVUN_SECURE_DIR", home.path + "/secure"},
                                                {"TAVUN_SECURE_KEY_DIR", home.path + "/keys"},
                                                {"HALVEX_CLIENT_ORIGIN", "http://127.0.0.1:9"}}),
                               k.executable);
        ASSERT_GT(c.pid, 0);
        const std::string id = find_window(server.display(), "^Halvex ");
        ASSERT_FALSE(id.empty()) << "no Halvex window";
        const std::string info = output_of({"xwininfo", "-id", id}, server.display());
        EXPECT_NE(info.find(std::string("\"") + TITLE + "\""), std::string::npos) << info;
        EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
        EXPECT_NE(info.find(k.width), std::string::npos) << info;
        EXPECT_NE(info.find(k.height), std::string::npos) << info;
        // Control-Q is the Quit item: the loop ends without asking the window.
        output_of({"xdotool", "windowfocus", "--sync", id}, server.display());
        output_of({"xdotool", "key", "ctrl+q"}, server.display());
        const int status = finish(c);
        EXPECT_EQ(status, 0) << c.err;
        EXPECT_EQ(c.err.find("no window server"), std::string::npos) << c.err;
    }
}

// A start-up failure with a display: the reason in a window of its own as
// well as on standard error (a user who started the client from a menu sees
// no terminal); Control-Q closes it and start-up ends as before.
TEST(Executable, AStartUpFailureIsShownInAWindow) {
    REQUIRE_TOOLS("Xvfb", "xdotool", "xwininfo");
    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start("1024x768x24"));
    TempHome home;
    Child c = spawn_client({}, environment({{"DISPLAY", server.display()},
                                            {"HOME", home.path},
                                            {"HALVEX_CLIENT_DATA", home.path},
                                            {"HALVEX_CLIENT_ORIGIN", "http://192.168.1.10:8080"}}));
    ASSERT_GT(c.pid, 0);
    const std::string id = find_window(server.display(), "^Halvex$");
    ASSERT_FALSE(id.empty()) << "no window";
    const std::string info = output_of({"xwininfo", "-id", id}, server.display());
    EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 560"), std::string::npos) << info;
    output_of({"xdotool", "windowfocus", "--sync", id}, server.display());
    output_of({"xdotool", "key", "ctrl+q"}, server.display());
    EXPECT_EQ(finish(c), 255) << c.err;
    EXPECT_EQ(c.err.find("halvex: cannot start: the backend origin \"http://192.168.1.10:8080\""), 0u) << c.err;
    EXPECT_NE(c.err.find("应用运行出错，请重新打开。（runtime.uncaught）"), std::string::npos) << c.err;
}

TEST(Executable, WithoutADisplayItSaysSoUnlessHeadless) {
    TempHome home;
    const std::map<std::string, std::string> base{{"HOME", home.path},
                                                  {"TAVUN_SECURE_DIR", home.path + "/secure"},
                                                  {"TAVUN_SECURE_KEY_DIR", home.path + "/keys"},
                                                  {"HALVEX_CLIENT_ORIGIN", "http://127.0.0.1:9"}};
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::map<std::string, std::string> extra;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"no display",
         {},
         {},
         1,
         "halvex: no display to open the window on (DISPLAY is not set); start it in a desktop session, or with "
         "--headless (or TAVUN_UI_HEADLESS=1) to run without a window\n"},
        {"a display nothing answers on",
         {},
         {{"DISPLAY", ":4711"}},
         1,
         "halvex: no display to open the window on (cannot open display :4711); start it in a desktop session, or "
         "with --headless (or TAVUN_UI_HEADLESS=1) to run without a window\n"},
        {"the switch", {"--headless"}, {}, 0, ""},
        {"the environment", {}, {{"TAVUN_UI_HEADLESS", "1"}}, 0, ""},
        {"the shorter environment name", {}, {{"UI_HEADLESS", "1"}}, 0, ""},
    };
    for (const Case& k : cases) {
        std::map<std::string, std::string> set = base;
        set.insert(k.extra.begin(), k.extra.end());
        Child c = spawn_client(k.args, environment(set));
        ASSERT_GT(c.pid, 0) << k.label;
        EXPECT_EQ(finish(c), k.status) << k.label << ": " << c.err;
        EXPECT_EQ(c.err, k.err) << k.label;
    }
}

}  // namespace
