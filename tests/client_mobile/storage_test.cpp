// The local storage screen on a fixture tree: the sizes beside `du -b`
// over the same regular files, the measurement on its own thread while the
// UI thread only polls, replies of a screen left behind, and clearing the
// package files after a confirmation.
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cstdio>
#include <thread>

#include "account_test.h"
#include "export.h"

namespace account_test {
namespace {

std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
// `du -b` over the regular files below `dir` (links and directories not
// counted), in bytes.
int64_t du_files(const std::string& dir) {
    const std::string total =
        sh("cd '" + dir + "' && find . -type f -print0 | du -bc --files0-from=- | tail -n 1 | cut -f1");
    return std::stoll(total.empty() ? "0" : total);
}
std::string bytes_text(int64_t n) { return text(m::account_bytes(I(n))); }

class Storage : public Account {
protected:
    void SetUp() override {
        Account::SetUp();
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd_ = buf;
    }
    void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }

    // Opens the account centre with the working directory in the scratch
    // folder (the desktop root's base) and builds the fixture tree.
    void build_tree() {
        open(true);
        base_ = client().root() / "cwd";
        ASSERT_EQ(std::system(("mkdir -p '" + base_ + "'").c_str()), 0);
        ASSERT_EQ(chdir(base_.c_str()), 0);
        root_ = text(halvex::apps::applet_storage_root(client().config(), I(7)));
        const std::string hex(64, 'a');
        const std::string script =
            "set -e; r='" + root_ + "'; mkdir -p \"$r/appA/app/runtime\" \"$r/appB/app/runtime/deep\" \"$r/bad.name\";"
            "truncate -s 262144 \"$r/appA/app.qvo\"; truncate -s 262144 \"$r/appA/download-" + hex + ".qvo\";"
            "truncate -s 524288 \"$r/appA/app/runtime/db\"; truncate -s 100 \"$r/appA/download-xyz.qvo\";"
            "truncate -s 524188 \"$r/appB/app/runtime/deep/x\"; truncate -s 999 \"$r/bad.name/f\";"
            "ln -s appA \"$r/linked\"; ln -s ../appA/app.qvo \"$r/appB/app.qvo\"";
        ASSERT_EQ(std::system(script.c_str()), 0);
    }
    std::string status() {
        const std::string xml = tree();
        for (const char* s : {"正在统计本机占用…", "读取本地存储失败", "这台设备还没有小程序文件"})
            if (xml.find(std::string("\"") + s + "\"") != std::string::npos) return s;
        const size_t at = xml.find("text=\"本机小程序共占用 ");
        if (at == std::string::npos) return "";
        return xml.substr(at + 6, xml.find('"', at + 6) - at - 6);
    }
    // Ticks the UI timers until the measurement has been drawn.
    bool measured() {
        return client().advance_until([&] { return status() != "正在统计本机占用…"; }, 5000);
    }

    std::string cwd_, base_, root_;
};

TEST_F(Storage, SizesBesideDuAndTheUiThreadOnlyPolls) {
    build_tree();
    set(m::A_NAMES, J("{\"appA\":\"记账本\"}"));
    call("storage");
    // The call returns at once with the progress text while the walk runs
    // on the measuring thread, its result drawn by a later timer tick. A
    // walk this small may end before the call's own first look at the
    // thread, which then draws at once (TheUiThreadNeverWaitsForTheWalk
    // holds the walk back to see the progress text for certain).
    if (status() == "正在统计本机占用…") {
        EXPECT_FALSE(shows("清理安装包"));
    }
    ASSERT_TRUE(measured());

    const int64_t a = du_files(root_ + "/appA"), b = du_files(root_ + "/appB");
    EXPECT_EQ(a, 1048676);  // the oracle sees the tree as built
    const int64_t a_cache = 262144 * 2, a_data = du_files(root_ + "/appA/app/runtime");
    EXPECT_EQ(status(), "本机小程序共占用 " + bytes_text(a + b));
    EXPECT_EQ(status(), "本机小程序共占用 1.5 MB");
    EXPECT_TRUE(shows("记账本 · " + bytes_text(a)));
    EXPECT_TRUE(shows("安装包 " + bytes_text(a_cache) + "    用户文件 " + bytes_text(a_data)));
    EXPECT_TRUE(shows("appB · " + bytes_text(b)));
    EXPECT_TRUE(shows("安装包 0 B    用户文件 " + bytes_text(du_files(root_ + "/appB/app/runtime"))));
    EXPECT_FALSE(shows("bad.name · " + bytes_text(999)));
    EXPECT_FALSE(tree().find("linked") != std::string::npos);
    EXPECT_EQ(count(" label=\"清理安装包\""), 1u);  // only appA has packages

    // Cancelled, and refused while the application runs: nothing deleted.
    press("清理安装包");
    ASSERT_TRUE(client().answer_dialog("取消"));
    busy_answer() = true;
    press("清理安装包");
    ASSERT_TRUE(client().answer_dialog("清理"));
    EXPECT_TRUE(shows("应用正在使用，请关闭后重试"));
    EXPECT_EQ(du_files(root_ + "/appA"), a);
    // Confirmed: the package files go, the rest stays, the screen measures anew.
    busy_answer() = false;
    press("清理安装包");
    ASSERT_TRUE(client().answer_dialog("清理"));
    // The screen was built anew (the note above is gone) for a new walk.
    EXPECT_FALSE(shows("应用正在使用，请关闭后重试"));
    ASSERT_TRUE(measured());
    EXPECT_EQ(du_files(root_ + "/appA"), a - a_cache);
    EXPECT_EQ(std::system(("test -f '" + root_ + "/appA/download-xyz.qvo'").c_str()), 0);
    EXPECT_TRUE(shows("记账本 · " + bytes_text(a - a_cache)));
    EXPECT_TRUE(shows("安装包 0 B    用户文件 " + bytes_text(a_data)));
    EXPECT_FALSE(shows("清理安装包"));
}

TEST_F(Storage, ALeftScreenDrawsNothingAndAVanishedDirectoryIsReported) {
    build_tree();
    // Left before the measurement ends: nothing drawn afterwards.
    call("storage");
    call("help");
    client().advance(600);
    EXPECT_TRUE(shows("帮助与反馈"));
    EXPECT_EQ(status(), "");
    // The account section left: the same. It is left before the call: a
    // walk this small may end before the call's own first look at the
    // thread, which then draws at once if the section is still there.
    alive_answer() = false;
    call("storage");
    client().advance(600);
    EXPECT_EQ(status(), "正在统计本机占用…");
    EXPECT_FALSE(shows("清理安装包"));
    alive_answer() = true;

    // A directory that vanished before the confirmation.
    call("storage");
    ASSERT_TRUE(measured());
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "/appA'").c_str()), 0);
    press("清理安装包");
    ASSERT_TRUE(client().answer_dialog("清理"));
    EXPECT_TRUE(shows("应用缓存目录不可用"));

    // No storage root at all: the empty-device text.
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    call("storage");
    ASSERT_TRUE(measured());
    EXPECT_EQ(status(), "这台设备还没有小程序文件");
    EXPECT_FALSE(shows("清理安装包"));
    client().click("account-back");
    EXPECT_TRUE(client().exists("mobile-wallet-amount"));
}

// A measuring thread that takes its time: 400 ms, then a report of one
// application.
Pval slow_report(Pval) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return J("[{\"id\":\"slow\",\"total\":2048,\"cache\":1024,\"data\":0}]");
}

TEST_F(Storage, TheUiThreadNeverWaitsForTheWalk) {
    build_tree();
    static bool registered = false;
    if (!registered) {
        tavun::compiled::register_function("account_test_slow_report", slow_report, 1);
        registered = true;
    }
    call("storage");
    ASSERT_TRUE(measured());
    // A slow walk on its own thread: the look returns at once, the timers
    // keep running while it walks, and the report is drawn when it ends.
    Pval line = halvex::ui::mobile_muted(S("正在统计本机占用…"), I(12));
    halvex::ui::widget_call(slot(m::A_BODY), "add", {line});
    Pval thread = tavun_thread_spawn(fn("account_test_slow_report"), S(root_));
    call("awaitStorage", {thread, slot(m::A_GENERATION), S(root_), line});
    EXPECT_TRUE(tavun::std_lib::truthy(tavun_thread_is_alive(thread)));  // returned while it walks
    EXPECT_EQ(status(), "正在统计本机占用…");
    int ticks = 0;
    ASSERT_TRUE(client().advance_until([&] {
        ticks++;
        return shows("slow · 2 KB");
    }));
    EXPECT_GT(ticks, 3);  // the UI loop went on meanwhile
    EXPECT_TRUE(shows("安装包 1 KB    用户文件 0 B"));
}

TEST_F(Storage, AUserIdThatNamesNoDirectoryFailsTheMeasurement) {
    open(true, "{\"id\":\"../x\",\"nickname\":\"Ada\"}");
    call("storage");
    EXPECT_EQ(status(), "读取本地存储失败");
}

}  // namespace
}  // namespace account_test
