// The print panel on a real X server: Xvfb started by the test, GTK's print
// dialog opened by a Printer call that asks for the panel, and xdotool as
// the user. The dialog is answered once by printing to GTK's file printer
// ("Print to File") at a path typed into it, and once by cancelling. The
// file is checked against the PDF the job makes and by qpdf for its page
// count. Without Xvfb, xdotool or qpdf the test is skipped, and fails under
// CI=1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "device/family_support.h"
#include "font/font.h"
#include "support/xvfb.h"

using namespace tavun;
using namespace devtest;
using device::DVal;

namespace {

bool in_ci() {
    const char* v = std::getenv("CI");
    return v && std::string(v) == "1";
}

bool have(const char* program) { return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0; }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string shell(const std::string& cmd) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) out += "[exit " + std::to_string(rc) + "]";
    return out;
}

device::Answer call(const char* method, std::vector<Pval> args = {}) {
    return device::call_static("Printer", method, device::Args(args.data(), args.size()));
}

// The user at the panel: waits for the window titled `title` (up to 20 s),
// gives it the keyboard and types the keys, each xdotool argument list in
// turn. The steps' outputs, for a failure's message.
class User {
public:
    User(std::string display, std::string title, std::vector<std::string> steps)
        : thread_([this, display, title, steps] {
              const std::string env = "DISPLAY=" + display + " ";
              std::string id;
              for (int i = 0; i < 200 && id.empty(); ++i) {
                  id = shell(env + "xdotool search --onlyvisible --name '^" + title + "$' | head -n 1");
                  if (id.find("[exit") != std::string::npos) id.clear();
                  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
                  if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
              log_ += "window " + id + "\n";
              if (id.empty()) return;
              // The printers come from GTK's backends after the panel opens.
              std::this_thread::sleep_for(std::chrono::milliseconds(2000));
              log_ += shell(env + "xdotool windowfocus --sync " + id);
              for (const std::string& s : steps) {
                  log_ += s + ": " + shell(env + "xdotool " + s);
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
              }
              // A last key the panel missed (a loaded machine) is pressed
              // again with the panel focused, once a second;
              // a panel still open after ten seconds is closed, so that the
              // call returns (and the test fails) instead of waiting on.
              for (int i = 1; i <= 100; ++i) {
                  if (shell(env + "xdotool search --onlyvisible --name '^" + title + "$'").find("[exit") !=
                      std::string::npos)
                      return;
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  if (i % 10 == 0 && i < 100 && !steps.empty())
                      log_ += "again: " + shell(env + "xdotool windowfocus --sync " + id + " " + steps.back());
              }
              answered_ = false;
              log_ += "still open: " + shell(env + "xdotool windowfocus --sync " + id + " key Escape");
          }) {}
    ~User() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string& log() const { return log_; }
    // Whether the panel ended by the steps, not closed for want of them.
    bool answered() const { return answered_; }

private:
    std::string log_;
    bool answered_ = true;
    std::thread thread_;
};

}  // namespace

TEST(PrintPanel, PrintsToTheChosenFilePrinterAndCancels) {
    for (const char* tool : {"Xvfb", "xdotool", "qpdf"})
        if (!have(tool)) {
            if (in_ci()) FAIL() << tool << " is not installed";
            GTEST_SKIP() << tool << " is not installed";
        }
    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start("1024x768x24")) << "Xvfb did not start";
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      ("print_panel_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string chosen = (dir / "chosen.pdf").string(), reference = (dir / "reference.pdf").string();
    // Two pages of text.
    std::string text;
    for (int i = 0; i < 60; ++i) text += "Line " + std::to_string(i) + "\n";

    // The UI thread: the window system, GTK and the devices are its own,
    // and end with it.
    std::thread ui([&] {
        register_json_callbacks();
        tavun_test::UseDisplay on(server.display());
        ThreadHeap heap(false);
        font::use_fonts("none");
        t_json.clear();
        {
            User user(server.display(), "Panel print",
                      {// The panel opens on its first tab; two tabs on is the file
                       // printer's File button, which opens the file chooser.
                       "key Tab", "key Tab", "key space",
                       "search --sync --onlyvisible --name '^Select a filename$' windowfocus --sync %1", "key ctrl+a",
                       "type --delay 20 '" + chosen + "'", "key Return", "sleep 1", "key alt+p"});
            const device::Answer printed =
                call("text", {value::from_str(text.c_str()),
                              map({{"title", DVal("Panel print")}, {"printer", DVal("Print to File")},
                                   {"copies", DVal(int64_t{2})}}),
                              s("dev_json2")});
            user.join();
            EXPECT_EQ(answer_text(printed), "2") << user.log();
            EXPECT_TRUE(user.answered()) << user.log();
        }
        {
            User user(server.display(), "Panel cancel", {"key Escape"});
            const device::Answer cancelled =
                call("text", {s("x"), map({{"title", DVal("Panel cancel")}, {"printer", DVal("Print to File")}}),
                              s("dev_json2")});
            user.join();
            EXPECT_EQ(answer_text(cancelled), "0") << user.log();
            EXPECT_TRUE(user.answered()) << user.log();
        }
        // The same job written by the backend's own file form.
        EXPECT_EQ(answer_text(call("text", {value::from_str(text.c_str()),
                                            map({{"file", DVal(reference)}, {"title", DVal("Panel print")}})})),
                  "2");
        device::drain();
        EXPECT_EQ(t_json, (std::vector<std::string>{"true null", "false null"}));
    });
    ui.join();

    const std::string got = slurp(chosen), want = slurp(reference);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(got == want) << got.size() << " bytes printed, " << want.size() << " expected";
    EXPECT_EQ(shell("qpdf --show-npages " + chosen), "2\n");
    std::filesystem::remove_all(dir);
}

// A job asking for the panel where none can be shown goes to lp directly,
// with its printer and copies: without a display, and (in a child of this
// program whose library path puts a broken libgtk-3.so.0 first) on a display
// without GTK, where opening GTK fails instead of the program.
TEST(PrintPanel, WithoutADisplayOrGtkTheJobGoesToLp) {
    auto job = [] {
        return answer_text(call("text", {s("x"), map({{"printer", DVal("Office")}, {"copies", DVal(int64_t{3})}})}));
    };
    if (const char* record = std::getenv("TAVUN_PRINT_PANEL_CHILD")) {
        ThreadHeap heap(false);
        font::use_fonts("none");
        const std::string printed = job();
        std::printf("printed %s\n%s", printed.c_str(), slurp(record).c_str());
        return;
    }
    if (!have("Xvfb")) {
        if (in_ci()) FAIL() << "Xvfb is not installed";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      ("print_direct_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "lib");
    const std::string record = (dir / "lp-record").string();
    {
        std::ofstream lp(dir / "bin" / "lp");
        lp << "#!/bin/sh\nprintf '%s\\n' \"$@\" | head -n 4 > " << record << "\necho 'request id is Office-1'\n";
    }
    std::filesystem::permissions(dir / "bin" / "lp", std::filesystem::perms::owner_all);
    std::ofstream(dir / "lib" / "libgtk-3.so.0") << "not a library";
    const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    const std::string want = "-d\nOffice\n-n\n3\n";

    std::thread t([&] {
        const char* saved = std::getenv("DISPLAY");
        const std::string keep = saved ? saved : "";
        const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::unsetenv("DISPLAY");
        ::setenv("PATH", path.c_str(), 1);
        {
            ThreadHeap heap(false);
            font::use_fonts("none");
            EXPECT_EQ(job(), "1");
        }
        ::setenv("PATH", saved_path.c_str(), 1);
        if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
    });
    t.join();
    EXPECT_EQ(slurp(record), want);
    std::filesystem::remove(record);

    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    const std::string child = shell("TAVUN_PRINT_PANEL_CHILD='" + record + "' DISPLAY=" + server.display() +
                                    " LD_LIBRARY_PATH='" + (dir / "lib").string() + "' PATH='" + path + "' " +
                                    TAVUN_TEST_BINARY + " --gtest_filter=PrintPanel.WithoutADisplayOrGtkTheJobGoesToLp");
    EXPECT_NE(child.find("printed 1\n" + want), std::string::npos) << child;
    EXPECT_NE(child.find("[  PASSED  ] 1 test"), std::string::npos) << child;
    std::filesystem::remove_all(dir);
}
