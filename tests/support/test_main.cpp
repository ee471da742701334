// The main of every test program: the module records are registered once,
// before any test runs, as a program's start-up registers them.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "module/module.h"

namespace {

// A program whose tests have ended but which does not exit (a library's
// thread holding what exit needs, a child holding the output open) shows
// under ctest only as a time-out with no cause. Past two minutes after its
// tests, its threads' stacks are written to the error output and it ends as
// failed.
void watch_the_exit() {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        std::fprintf(stderr, "\nthe program did not exit within two minutes of its tests; its threads:\n");
        std::fflush(stderr);
        const std::string cmd = "gdb -batch -nx -p " + std::to_string(::getpid()) +
                                " -ex 'thread apply all bt 30' 1>&2 </dev/null";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "(gdb could not read the stacks)\n");
        std::fflush(stderr);
        ::_exit(3);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    // Text is drawn with the built-in glyphs unless a test asks for fonts:
    // the empty glyph source is the deterministic one (golden frames, text
    // widths). A suite that sets TAVUN_FONTS itself keeps its value.
    setenv("TAVUN_FONTS", "none", 0);
    testing::InitGoogleTest(&argc, argv);
    tavun::module::register_all();
    const int failed = RUN_ALL_TESTS();
    watch_the_exit();
    return failed;
}
