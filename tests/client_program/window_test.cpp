// The executable as a person starts it: on an X server of the test's own
// (Xvfb) it opens the desktop window with the sign-in page (halvex-phone
// the phone's), and Control-Q from xdotool ends it with status 0; without
// a display it says so and ends with status 1, unless it is asked to run
// headless; its window names itself as X11 programs read it (xprop).
// Xvfb, xdotool, xwininfo and xprop are required under CI=1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "executable.h"
#include "support/xvfb.h"

using namespace program_test;

namespace {

const char TITLE[] = "Halvex · 把想法变成工具";

// Each executable opens its layout's window: halvex the desktop's,
// halvex-phone (the build with the phone layout's constant) the phone's.
TEST(Executable, OpensTheLayoutsWindowAndControlQEndsIt) {
    REQUIRE_TOOLS("Xvfb", "xdotool", "xwininfo", "xprop");
    struct Case {
        const char* executable;
        const char* width;
        const char* height;
        const char* wm_class;
    };
    const Case cases[] = {{HALVEX_EXECUTABLE, "Width: 1240", "Height: 840", "\"halvex\", \"Halvex\""},
                          {HALVEX_PHONE_EXECUTABLE, "Width: 390", "Height: 844", "\"halvex-phone\", \"Halvex\""}};
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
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
        // The title both ways (UTF-8, and WM_NAME as compound text, which
        // xprop decodes in a UTF-8 locale), the class task bars group by,
        // the process and its machine.
        const std::string props = output_of({"env", "LC_ALL=C.UTF-8", "xprop", "-id", id, "WM_NAME", "_NET_WM_NAME",
                                             "WM_CLASS", "_NET_WM_PID", "WM_CLIENT_MACHINE"},
                                            server.display());
        const std::string want[] = {
            std::string("WM_NAME(COMPOUND_TEXT) = \"") + TITLE + "\"\n",
            std::string("_NET_WM_NAME(UTF8_STRING) = \"") + TITLE + "\"\n",
            std::string("WM_CLASS(STRING) = ") + k.wm_class + "\n",
            "_NET_WM_PID(CARDINAL) = " + std::to_string(c.pid) + "\n",
            std::string("WM_CLIENT_MACHINE(STRING) = \"") + host + "\"\n",
        };
        for (const std::string& line : want) EXPECT_NE(props.find(line), std::string::npos) << line << props;
        // Control-Q is the Quit item: the loop ends without asking the window.
        output_of({"xdotool", "windowfocus", "--sync", id}, server.display());
        output_of({"xdotool", "key", "ctrl+q"}, server.display());
        const int status = finish(c);
        EXPECT_EQ(status, 0) << c.err;
        EXPECT_EQ(c.err.find("no window server"), std::string::npos) << c.err;
    }
}

// The clipboard is CLIPBOARD alone: text selected in a field is not offered
// as PRIMARY, the middle button pastes nothing of another program's PRIMARY
// selection, and Control-C and Control-V carry the field's text to and from
// other programs (xclip).
TEST(Executable, TheClipboardIsClipboardAloneAndTheMiddleButtonPastesNothing) {
    REQUIRE_TOOLS("Xvfb", "xdotool", "xclip");
    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start("1400x900x24"));
    TempHome home;
    Child c = spawn_client({}, environment({{"DISPLAY", server.display()},
                                            {"HOME", home.path},
                                            {"HALVEX_CLIENT_DATA", home.path},
                                            {"TAVUN_SECURE_DIR", home.path + "/secure"},
                                            {"TAVUN_SECURE_KEY_DIR", home.path + "/keys"},
                                            {"HALVEX_CLIENT_ORIGIN", "http://127.0.0.1:9"}}),
                           HALVEX_EXECUTABLE);
    ASSERT_GT(c.pid, 0);
    const std::string id = find_window(server.display(), "^Halvex ");
    ASSERT_FALSE(id.empty()) << "no Halvex window";
    const std::string& d = server.display();
    auto read = [&](const char* selection) {
        return output_of({"timeout", "5", "xclip", "-o", "-selection", selection}, d);
    };
    // Polled: an owner takes and answers a selection from its event loop.
    auto becomes = [&](const char* selection, const std::string& want) {
        std::string got;
        for (int i = 0; i < 50 && got != want; i++) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            got = read(selection);
        }
        return got;
    };
    // xclip serves the text from the background until another owner takes
    // the selection or the server ends.
    auto offer = [&](const char* selection, const std::string& text) {
        output_of({"sh", "-c", "printf %s '" + text + "' | xclip -i -selection " + selection + " >/dev/null"}, d);
        return becomes(selection, text);
    };
    // The sign-in page's e-mail field (its left edge is at x 430).
    output_of({"xdotool", "mousemove", "--window", id, "620", "323", "click", "1"}, d);
    output_of({"xdotool", "type", "--delay", "10", "hello@example.com"}, d);
    output_of({"xdotool", "key", "ctrl+a", "ctrl+c"}, d);
    EXPECT_EQ(becomes("clipboard", "hello@example.com"), "hello@example.com");
    EXPECT_EQ(read("primary"), "");  // nobody owns PRIMARY
    // Another program's PRIMARY selection and a middle click before the
    // field's first letter: the field is as it was.
    ASSERT_EQ(offer("primary", "pasted-"), "pasted-");
    ASSERT_EQ(offer("clipboard", "-pasted"), "-pasted");
    output_of({"xdotool", "mousemove", "--window", id, "436", "323", "click", "2"}, d);
    // Another program's CLIPBOARD text pasted at the end, and the whole
    // field copied back.
    output_of({"xdotool", "key", "End", "ctrl+v", "ctrl+a", "ctrl+c"}, d);
    EXPECT_EQ(becomes("clipboard", "hello@example.com-pasted"), "hello@example.com-pasted");
    // The selections in the field never took PRIMARY from xclip.
    EXPECT_EQ(read("primary"), "pasted-");
    output_of({"xdotool", "key", "ctrl+q"}, d);
    EXPECT_EQ(finish(c), 0) << c.err;
}

// A start-up failure with a display ends start-up before any window opens:
// the process ends by itself, nothing to close, with the reason on standard
// error, then the release line of an uncaught exception, and status 255.
TEST(Executable, AStartUpFailureOpensNoWindow) {
    REQUIRE_TOOLS("Xvfb");
    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start("1024x768x24"));
    TempHome home;
    Child c = spawn_client({}, environment({{"DISPLAY", server.display()},
                                            {"HOME", home.path},
                                            {"HALVEX_CLIENT_DATA", home.path},
                                            {"HALVEX_CLIENT_ORIGIN", "http://192.168.1.10:8080"}}));
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(finish(c), 255) << c.err;
    EXPECT_EQ(c.err.find("halvex: cannot start: the backend origin \"http://192.168.1.10:8080\""), 0u) << c.err;
    const std::string RELEASE = "\n应用运行出错，请重新打开。（runtime.uncaught）\n";
    ASSERT_GE(c.err.size(), RELEASE.size());
    EXPECT_EQ(c.err.substr(c.err.size() - RELEASE.size()), RELEASE) << c.err;
    EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 2) << c.err;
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

namespace {

// cmake --install puts the executables, the desktop entry and its icon
// under one prefix; desktop-file-validate accepts the entry, which starts
// the installed executable and names the icon and the window class.
TEST(Install, TheDesktopEntryAndItsIconBesideTheExecutables) {
    REQUIRE_TOOLS("cmake", "desktop-file-validate", "xmllint");
    TempHome prefix;
    const std::string quiet = " >/dev/null 2>&1";
    ASSERT_EQ(std::system(("cmake --install '" HALVEX_BUILD_DIR "' --prefix '" + prefix.path + "'" + quiet).c_str()), 0);
    const std::string entry = prefix.path + "/share/applications/halvex.desktop";
    const std::string icon = prefix.path + "/share/icons/hicolor/scalable/apps/halvex.svg";
    for (const char* exe : {"halvex", "halvex-phone"})
        EXPECT_EQ(::access((prefix.path + "/bin/" + exe).c_str(), X_OK), 0) << exe;
    const std::string problems = output_of({"desktop-file-validate", entry}, "");
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'" + quiet).c_str()), 0) << problems;
    EXPECT_EQ(std::system(("xmllint --noout '" + icon + "'" + quiet).c_str()), 0) << icon;
    std::string text;
    if (FILE* f = std::fopen(entry.c_str(), "r")) {
        char buf[4096];
        text.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    for (const char* line : {"\nExec=halvex\n", "\nTryExec=halvex\n", "\nIcon=halvex\n", "\nStartupWMClass=Halvex\n",
                             "\nName=Halvex\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

}  // namespace
