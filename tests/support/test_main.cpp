// The main of every test program: the module records are registered once,
// before any test runs, as a program's start-up registers them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "module/module.h"

namespace {

// A program whose tests have ended but which does not exit (a library's
// thread holding what exit needs, a child holding the output open) shows
// under ctest only as a time-out with no cause. Past two minutes after its
// tests, its threads' stacks are written to the error output and it ends as
// failed.
// Writes `why` and every thread's stack to the error output and ends the
// program as failed.
[[noreturn]] void dump_stacks_and_fail(const std::string& why) {
    std::fprintf(stderr, "\n%s; its threads:\n", why.c_str());
    std::fflush(stderr);
    const std::string cmd = "gdb -batch -nx -p " + std::to_string(::getpid()) +
                            " -ex 'thread apply all bt 30' 1>&2 </dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "(gdb could not read the stacks)\n");
    std::fflush(stderr);
    ::_exit(3);
}

void watch_the_exit() {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        dump_stacks_and_fail("the program did not exit within two minutes of its tests");
    }).detach();
}

// TAVUN_TEST_TIME_LIMIT (whole seconds, CI's race-detector stage sets it):
// a test that runs longer (a hang above all: a stop that never returns, a
// wait for an event that never comes) fails the program with its name and
// its threads' stacks, instead of running on past CI's own limit with no
// cause shown. The watch is an alarm, not a thread: a watching thread would
// make every fork of a test (death tests, children that run a step) the
// fork of a many-threaded process, which the race detector refuses.
class TestTimeLimit : public testing::EmptyTestEventListener {
public:
    static void install() {
        const char* text = std::getenv("TAVUN_TEST_TIME_LIMIT");
        const long seconds = text ? std::atol(text) : 0;
        if (seconds <= 0) return;
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        s_seconds = static_cast<unsigned>(std::min<long>(seconds, 1L << 20));
        struct sigaction sa {};
        sa.sa_handler = &late;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, nullptr);
        testing::UnitTest::GetInstance()->listeners().Append(new TestTimeLimit);
    }

private:
    static inline unsigned s_seconds = 0;
    static inline char s_message[1024];
    static inline size_t s_length = 0;
    static inline char s_pid[24];

    // The alarm went off: only calls a signal handler may make.
    static void late(int) {
        (void)!::write(2, s_message, s_length);
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            ::dup2(2, 1);
            ::execlp("gdb", "gdb", "-batch", "-nx", "-p", s_pid, "-ex", "thread apply all bt 30",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child > 0) ::waitpid(child, nullptr, 0);
        ::_exit(3);
    }
    void OnTestStart(const testing::TestInfo& info) override {
        const std::string message = std::string("\nthe test ") + info.test_suite_name() + "." + info.name() +
                                    " did not end within " + std::to_string(s_seconds) + " s; its threads:\n";
        s_length = std::min(message.size(), sizeof s_message);
        std::memcpy(s_message, message.data(), s_length);
        std::snprintf(s_pid, sizeof s_pid, "%ld", static_cast<long>(::getpid()));
        ::alarm(s_seconds);
    }
    void OnTestEnd(const testing::TestInfo&) override { ::alarm(0); }
};

// The browser engine's helper processes (WebKitWebProcess,
// WebKitNetworkProcess) end when they see this process gone, but one that
// is slow to notice holds this program's output open, and ctest waits for
// that output to close: the run would count as a time-out after its tests
// passed. They are ended here, once the tests are done with them.
void end_engine_helpers() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after its ')'.
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        const pid_t parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
        if (parent != self || comm.rfind("WebKit", 0) != 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::closedir(proc);
}

}  // namespace

int main(int argc, char** argv) {
    // Text is drawn with the built-in glyphs unless a test asks for fonts:
    // the empty glyph source is the deterministic one (golden frames, text
    // widths). A suite that sets TAVUN_FONTS itself keeps its value.
    setenv("TAVUN_FONTS", "none", 0);
    // GTK picks the machine's input method for every locale (uim here), and
    // uim's module starts a helper daemon that inherits this program's error
    // output and lives while any GTK program of the run stays connected:
    // ctest, waiting for that output to close, counted a passed test as a
    // time-out. The tests type through X11 and XIM themselves; GTK gets its
    // built-in input method, which starts nothing.
    setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
    testing::InitGoogleTest(&argc, argv);
    tavun::module::register_all();
    TestTimeLimit::install();
    const int failed = RUN_ALL_TESTS();
    end_engine_helpers();
    watch_the_exit();
    return failed;
}
