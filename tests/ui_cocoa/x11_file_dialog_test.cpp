// The toolkit's file dialog on a real X server (Xvfb), with xdotool as the
// user: a double click chooses a file, typing and Return name a place to
// save, Escape cancels.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "support/xvfb.h"
#include "ui/file_dialog/file_dialog.h"
#include "ui/window_system/x11/x11.h"

// Runs the file dialog three times against one Xvfb server and checks how each run ends and which
// paths it returns. A worker thread opens the X11 window system, installs it and calls the
// dialog's blocking run for opening, saving and choosing a folder. The toolkit's main queue hook
// is the way in while a run blocks: it counts ticks and starts xdotool. The three runs share one
// temporary folder, which is deleted after the thread has ended.
extern char** environ;

using namespace cocoatest;
namespace ws = tavun::ui::ws;
namespace fd = tavun::ui::file_dialog;

namespace {

// Walks PATH and skips its empty entries, so "/usr/bin::/bin" tests two directories. An unset PATH
// reads as empty and finds nothing.
bool on_path(const char* tool) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs a program found through PATH and blocks until it ends. Exit codes are 0 or more, so -1 is
// free to mean that it did not start, could not be waited for or was ended by a signal.
int run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(CocoaX11FileDialog, AUserChoosesSavesAndCancelsWithXdotool) {
    if (!on_path("Xvfb") || !on_path("xdotool")) {
        const char* ci = std::getenv("CI");
        // FAIL returns from the test, so the skip below is not reached under CI=1.
        if (ci && std::string(ci) == "1") FAIL() << "Xvfb or xdotool is missing";
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    const std::string dir = ::testing::TempDir() + "x11_file_dialog_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/folder");
    std::ofstream(dir + "/one.txt") << "1";
    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        Bench b;
        ws::install(std::move(x));

        // Each dialog's user acts from its loop's ticks: once the window
        // is mapped (15 ticks), xdotool runs the given steps against it.
        auto show = [&](fd::Request q, std::function<std::vector<std::string>(fd::Dialog&)> steps) {
            // Counted afresh for each dialog, so each has its own tick 15 and its own limit.
            uint64_t ticks = 0;
            cocoa::toolkit().drain_main_queue = [&] {
                ++ticks;
                fd::Dialog* d = fd::current();
                if (ticks == 15 && d) {
                    std::vector<std::string> args{"xdotool"};
                    for (std::string& s : steps(*d)) args.push_back(s);
                    // The hook waits for xdotool, so the dialog's loop handles the input only
                    // after this returns.
                    EXPECT_EQ(run_tool(args), 0);
                }
                if (ticks > 600) ws::current().stop();  // ten seconds: the dialog fails
            };
            fd::Ending out = fd::run(std::move(q));
            // The hook refers to this call's ticks and steps, so it must be gone before they are.
            cocoa::toolkit().drain_main_queue = nullptr;
            return out;
        };
        auto middle = [](const fd::Dialog& d, const std::string& id) {
            fd::Rect r = d.rect_of(id).value_or(fd::Rect{});
            return std::vector<std::string>{std::to_string(static_cast<int>(r.x + 40)),
                                            std::to_string(static_cast<int>(r.y + r.height / 2))};
        };

        fd::Ending open = show(fd::Request{fd::Mode::Open, "Open", {}, dir, ""}, [&](fd::Dialog& d) {
            std::vector<std::string> at = middle(d, "entry:1");  // one.txt, after the folder
            return std::vector<std::string>{"mousemove", "--window", std::to_string(fd::current_window()), at[0],
                                            at[1], "click", "--repeat", "2", "--delay", "80", "1"};
        });
        EXPECT_EQ(open.kind, fd::Ending::Chosen) << open.error;
        EXPECT_EQ(open.paths, (std::vector<std::string>{dir + "/one.txt"}));

        // The name starts as "re" and the keys add "port", which gives "report".
        fd::Ending save = show(fd::Request{fd::Mode::Save, "Save", {}, dir, "re"}, [&](fd::Dialog&) {
            return std::vector<std::string>{"key", "--delay", "20", "p", "o", "r", "t", "Return"};
        });
        EXPECT_EQ(save.kind, fd::Ending::Chosen) << save.error;
        EXPECT_EQ(save.paths, (std::vector<std::string>{dir + "/report"}));

        fd::Ending cancelled = show(fd::Request{fd::Mode::Folder, "", {}, dir, ""}, [&](fd::Dialog&) {
            return std::vector<std::string>{"key", "Escape"};
        });
        EXPECT_EQ(cancelled.kind, fd::Ending::Cancelled) << cancelled.error;
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    // The thread uses the server and the folder name by reference, so it must end before either
    // goes away.
    t.join();
    std::filesystem::remove_all(dir);
}
