// Pseudo-terminals: the virtual terminal's banner, echo and log; size
// clamping; a real /bin/sh echoing through the terminal, its window size as
// stty reports it, non-blocking reads; close twice; the sandbox's refusal of
// the program; a program that cannot be started.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "device/pty.h"
#include "device/virtual.h"
#include "family_support.h"
#include "sandbox/sandbox.h"
#include "support/env.h"
#include "support/scratch.h"
#include "support/eventually.h"

using namespace tavun;
using namespace devtest;

namespace {

class DevicePty : public ::testing::Test {
protected:
    void TearDown() override { device::pty::close_all(); }
    ThreadHeap heap;
};

device::Answer call(const char* method, std::vector<Pval> args = {}) {
    return device::call_static("Device\\Pty", method, device::Args(args.data(), args.size()));
}
std::string answer(const char* method, std::vector<Pval> args = {}) { return answer_text(call(method, std::move(args))); }
int64_t spawn(std::vector<Pval> args) {
    device::Answer a = call("spawn", std::move(args));
    EXPECT_EQ(a.kind, device::Answer::VALUE) << a.message;
    return a.kind == device::Answer::VALUE ? value::to_int(a.value) : 0;
}

// Reads the terminal until the text appears (or a hang is plain).
std::string read_until(int64_t id, const std::string& want) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + tavun_test::HANG_BOUND;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
        device::Answer a = call("read", {i(id)});
        if (a.kind == device::Answer::VALUE && value::is_string(a.value)) got += value::to_string_lossy(a.value);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

TEST_F(DevicePty, VirtualTerminalGreetsEchoesAndLogs) {
    int64_t id = spawn({s("sh")});
    EXPECT_EQ(answer("read", {i(id)}), "\"Tavun Terminal v1.0 [Virtual] (sh)\\r\\n$ \"");
    EXPECT_EQ(answer("read", {i(id)}), "null");
    EXPECT_EQ(answer("write", {i(id), s("ls")}), "true");
    EXPECT_EQ(answer("read", {i(id)}), "\"ls\"");
    EXPECT_EQ(answer("write", {i(id), s("ls\n")}), "true");
    EXPECT_EQ(answer("read", {i(id)}), "\"ls\\n\\r\\n[ok]\\r\\n$ \"");
    EXPECT_EQ(answer("resize", {i(id), i(5), i(1000)}), "true");
    EXPECT_EQ(answer("close", {i(id)}), "true");
    EXPECT_EQ(answer("close", {i(id)}), "false");
    EXPECT_EQ(answer("read", {i(id)}), "failure: Pty: invalid or closed handle");
    EXPECT_EQ(answer("write", {i(id), s("x")}), "failure: Pty: invalid or closed handle");
    EXPECT_EQ(answer("resize", {i(id)}), "failure: Pty: invalid or closed handle");
    std::string sid = std::to_string(id);
    std::vector<std::string> want = {"pty: spawn sh (80x24) -> id " + sid, "pty: write id " + sid + " len 2",
                                     "pty: write id " + sid + " len 3", "pty: resize id " + sid + " to 10x200",
                                     "pty: close id " + sid};
    EXPECT_EQ(device::get_log(), want);
    // Without arguments: bash in 80 x 24; sizes are clamped.
    device::clear_log();
    spawn({});
    spawn({s("top"), i(5), i(1000)});
    ASSERT_EQ(device::get_log().size(), 2u);
    EXPECT_NE(device::get_log()[0].find("pty: spawn bash (80x24)"), std::string::npos);
    EXPECT_NE(device::get_log()[1].find("pty: spawn top (10x200)"), std::string::npos);
    for (const char* m : {"isavailable", "issupported"}) EXPECT_EQ(answer(m), "true");
    EXPECT_EQ(answer("nosuch"), "declined");
}

TEST_F(DevicePty, RealShellEchoesThroughTheTerminal) {
    device::set_virtual(false);
    int64_t id = spawn({s("/bin/sh"), i(100), i(30)});
    // Nothing written yet may read as null; the read never blocks.
    auto before = std::chrono::steady_clock::now();
    call("read", {i(id)});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));  // a hang check
    EXPECT_EQ(answer("write", {i(id), s("")}), "true");
    // The terminal echoes the line, the shell runs it: its output is the
    // window size the terminal was given, then after a resize the new one,
    // and `tty` names a terminal (the shell's controlling one).
    EXPECT_EQ(answer("write", {i(id), s("echo A$((6*7))B; stty size; tty -s && echo CTTY\n")}), "true");
    // The echoed command line ends with "echo CTTY" too: the output's line
    // is the one that starts a line.
    std::string out = read_until(id, "\nCTTY\r\n");
    EXPECT_NE(out.find("A42B"), std::string::npos) << out;
    EXPECT_NE(out.find("30 100"), std::string::npos) << out;
    EXPECT_NE(out.find("CTTY"), std::string::npos) << out;
    EXPECT_EQ(answer("resize", {i(id), i(120), i(40)}), "true");
    EXPECT_EQ(answer("write", {i(id), s("stty size\n")}), "true");
    out = read_until(id, "40 120");
    EXPECT_NE(out.find("40 120"), std::string::npos) << out;
    // A terminal made here reads through its process only outside
    // virtual-device mode; in it, it echoes as a virtual one.
    device::set_virtual(true);
    EXPECT_EQ(answer("write", {i(id), s("v")}), "true");
    EXPECT_EQ(answer("read", {i(id)}), "\"v\"");
    device::set_virtual(false);
    EXPECT_EQ(device::pty::open_count(), 1u);
    EXPECT_EQ(answer("close", {i(id)}), "true");
    EXPECT_EQ(answer("close", {i(id)}), "false");
    EXPECT_EQ(device::pty::open_count(), 0u);
    // A virtual terminal outside virtual-device mode.
    device::set_virtual(true);
    int64_t v = spawn({s("sh")});
    device::set_virtual(false);
    EXPECT_EQ(answer("read", {i(v)}), "null");
    EXPECT_EQ(answer("write", {i(v), s("x")}), "false");
    EXPECT_EQ(answer("resize", {i(v)}), "true");
}

// A child that never reads its terminal: once the input queue is full a
// write answers false at once instead of waiting under the table lock.
TEST_F(DevicePty, WriteToAFullTerminalFails) {
    device::set_virtual(false);
    const std::string dir = tavun_test::fresh_scratch_dir("pty_full");
    const std::string script = dir + "/no_reader", pid_file = dir + "/pid";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nstty raw -echo\necho $$ > " << pid_file << ".new\nmv " << pid_file << ".new " << pid_file
          << "\nexec sleep 60\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    int64_t id = spawn({s(script.c_str())});
    pid_t child = 0;
    tavun_test::eventually([&] {
        std::ifstream in(pid_file);
        if (!(in >> child)) child = 0;
        return child != 0;
    }, std::chrono::milliseconds(10));
    ASSERT_GT(child, 0);
    auto written = std::async(std::launch::async, [&] {
        ThreadHeap own;
        device::set_virtual(false);  // the mode is the thread's own
        return answer("write", {i(id), value::from_str(std::string(8 << 20, 'x'))});
    });
    // A hang bound: without an answer the child is killed, which ends the
    // wait, and the test fails.
    const bool answered = written.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) ::kill(child, SIGKILL);
    EXPECT_TRUE(answered) << "the write waited for the terminal";
    EXPECT_EQ(written.get(), "false");
    EXPECT_EQ(answer("write", {i(id), s("")}), "true");
    EXPECT_EQ(answer("close", {i(id)}), "true");
}

TEST_F(DevicePty, FailuresToStart) {
    device::set_virtual(false);
    EXPECT_EQ(answer("spawn", {s("/nonexistent/prog")}),
              "failure: Pty: failed to spawn /nonexistent/prog: spawn /nonexistent/prog: No such file or directory");
    // The sandbox's rule for external commands holds for the terminal's
    // program too.
    const std::string root = ::testing::TempDir() + "pty_sandbox";
    ASSERT_EQ(std::system(("mkdir -p '" + root + "'").c_str()), 0);
    support::env_set("TAVUN_SANDBOX_DIR", root);
    sandbox::reload_root_for_tests();
    std::optional<std::string> refusal = sandbox::check_exec("/bin/sh");
    device::Answer a = call("spawn", {s("/bin/sh")});
    support::env_unset("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(answer_text(a), "failure: Pty: failed to spawn /bin/sh: " + *refusal);
    EXPECT_EQ(device::pty::open_count(), 0u);
}

}  // namespace
