// Deep recursion on every kind of thread that runs script code: how deep a
// dynamic call (call_user_func, a callable) recurses, the Error that ends a
// recursion without end before the stack does, and the end of the process
// when a recursion passes no check before the stack's guard page.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <regex>

#include "fixture.h"
#include "support/child.h"

using namespace fiber_test;

namespace {

constexpr TavunFunctionInfo DEEP = function_info("deep", "/app/deep.php");

int64_t int_of(Pval v) { return static_cast<int64_t>(v.payload); }

// The frame addresses of two levels of one recursion, MARK_LEVELS apart.
constexpr int64_t MARK_FROM = 1500;
constexpr int64_t MARK_LEVELS = 1000;
thread_local uintptr_t t_mark_high = 0;
thread_local uintptr_t t_mark_low = 0;
[[gnu::noinline]] void mark(int64_t n) {
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (n == MARK_FROM) t_mark_high = here;
    if (n == MARK_FROM - MARK_LEVELS) t_mark_low = here;
}
// The stack bytes one level of the last marked recursion took.
uintptr_t bytes_per_level() { return (t_mark_high - t_mark_low) / MARK_LEVELS; }

// function deep_dynamic($n) { return $n == 0 ? 0 : 1 + call_user_func('deep_dynamic', $n - 1); }
// (a negative $n never ends)
Pval deep_dynamic(Pval n) {
    Frame<1> f;
    f.enter_with({n});
    enter_function(DEEP, 2);
    mark(int_of(f[0]));
    Pval r = integer(0);
    if (int_of(f[0]) != 0) r = integer(1 + int_of(call("deep_dynamic", {integer(int_of(f[0]) - 1)})));
    leave_function();
    return f.leave(r);
}
// function deep_direct($n) { return $n == 0 ? 0 : 1 + deep_direct($n - 1); }
Pval deep_direct(Pval n) {
    Frame<1> f;
    f.enter_with({n});
    enter_function(DEEP, 5);
    mark(int_of(f[0]));
    Pval r = integer(0);
    if (int_of(f[0]) != 0) r = integer(1 + int_of(deep_direct(integer(int_of(f[0]) - 1))));
    leave_function();
    return f.leave(r);
}
// function stack_cost($kind) { deep_$kind(MARK_FROM); return the bytes a level took; }
Pval stack_cost_dynamic(Pval) {
    deep_dynamic(integer(MARK_FROM));
    return integer(static_cast<int64_t>(bytes_per_level()));
}
Pval stack_cost_direct(Pval) {
    deep_direct(integer(MARK_FROM));
    return integer(static_cast<int64_t>(bytes_per_level()));
}

const std::regex OVERFLOW_TEXT("Error: Maximum call stack size of [0-9]+ bytes reached\\. Infinite recursion\\?");

class DeepRecursion : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("deep_dynamic", deep_dynamic, 1);
        register_function("deep_direct", deep_direct, 1);
        register_function("stack_cost_dynamic", stack_cost_dynamic, 1);
        register_function("stack_cost_direct", stack_cost_direct, 1);
    }
};

// Whether frames have their release sizes: the sanitizer builds are built
// unoptimised, with every helper a frame of its own.
#ifdef __OPTIMIZE__
constexpr bool RELEASE_FRAMES = true;
#else
constexpr bool RELEASE_FRAMES = false;
#endif

// ThreadSanitizer keeps an entry for every active function in a buffer of
// its own, which holds fewer of them than an 8 MiB stack of unoptimised
// frames: there the main thread is not recursed to its stack's end.
#if defined(__SANITIZE_THREAD__)
constexpr bool MAIN_STACK_TO_ITS_END = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool MAIN_STACK_TO_ITS_END = false;
#else
constexpr bool MAIN_STACK_TO_ITS_END = true;
#endif
#else
constexpr bool MAIN_STACK_TO_ITS_END = true;
#endif

// A level through call_user_func costs the stack about what a direct call
// does, on a PHP thread as on a fiber's.
TEST_F(DeepRecursion, ADynamicCallCostsTheStackAboutWhatADirectCallDoes) {
    if (!RELEASE_FRAMES) GTEST_SKIP() << "frame sizes of an unoptimised build";
    const int64_t direct = int_of(tavun_thread_join(tavun_thread_spawn(str("stack_cost_direct"), null())));
    const int64_t dynamic = int_of(tavun_thread_join(tavun_thread_spawn(str("stack_cost_dynamic"), null())));
    ASSERT_GT(direct, 0);
    EXPECT_LE(dynamic, direct + 160) << "a direct level takes " << direct << " bytes";
    Pval fiber = tavun_fiber_create(str("stack_cost_dynamic"));
    tavun_fiber_start(fiber, null());
    const int64_t in_fiber = int_of(tavun_fiber_get_return(fiber));
    EXPECT_LE(in_fiber, direct + 160) << "a direct level takes " << direct << " bytes";
}

// 10,000 levels through call_user_func fit a PHP thread's stack, as in
// php-cli (an unoptimised build's frames are several times larger: a tenth).
TEST_F(DeepRecursion, TenThousandDynamicLevelsFitAThreadsStack) {
    TAVUN_REQUIRE_PHP();
    const int64_t levels = RELEASE_FRAMES ? 10000 : 1000;
    const std::vector<std::string> php =
        php_lines("function deep_dynamic($n) { return $n == 0 ? 0 : 1 + call_user_func('deep_dynamic', $n - 1); }\n"
                  "show(deep_dynamic(" + std::to_string(levels) + "));\n");
    const std::string ours =
        outcome([&] { return tavun_thread_join(tavun_thread_spawn(str("deep_dynamic"), integer(levels))); });
    EXPECT_EQ(std::vector<std::string>{ours}, php);
}

// A recursion without end through dynamic calls throws an Error before the
// stack ends, on the main thread, on a PHP thread and in a fiber; it can be
// caught, and uncaught it ends the thread as any Error does.
TEST_F(DeepRecursion, EndlessDynamicRecursionThrowsAnError) {
    if (MAIN_STACK_TO_ITS_END) {
        EXPECT_TRUE(std::regex_match(outcome([] { return deep_dynamic(integer(-1)); }), OVERFLOW_TEXT));
    }
    Pval t = tavun_thread_spawn(str("deep_dynamic"), integer(-1));
    EXPECT_TRUE(std::regex_match(outcome([&] { return tavun_thread_join(t); }), OVERFLOW_TEXT));
    Pval fiber = tavun_fiber_create(str("deep_dynamic"));
    EXPECT_TRUE(std::regex_match(outcome([&] { return tavun_fiber_start(fiber, integer(-1)); }), OVERFLOW_TEXT));
    // The thread goes on as before.
    EXPECT_EQ(outcome([] { return deep_dynamic(integer(100)); }), "100");
}

// A recursion that passes no check (direct calls) ends the process at its
// stack's guard page: the uncaught Error's line on standard error, status
// 255, never the bare signal; in release mode the fixed line of an
// uncaught exception. On the main thread, a PHP thread and in a fiber.
TEST_F(DeepRecursion, DirectRecursionEndsAtTheGuardPageWithTheErrorsText) {
    const std::regex line("PHP Fatal error:  Uncaught Error: Maximum call stack size of [0-9]+ bytes reached\\. "
                          "Infinite recursion\\?\n");
    struct Case {
        const char* where;
        bool main;
        Pval (*run)();
    };
    const Case cases[] = {
        {"main thread", true, [] { return deep_direct(integer(-1)); }},
        {"PHP thread", false, [] { return tavun_thread_join(tavun_thread_spawn(str("deep_direct"), integer(-1))); }},
        {"fiber", false, [] { return tavun_fiber_start(tavun_fiber_create(str("deep_direct")), integer(-1)); }},
    };
    for (const Case& c : cases) {
        if (c.main ? !MAIN_STACK_TO_ITS_END : !tavun_test::forked_child_may_start_threads()) continue;
        tavun_test::ChildEnd end = tavun_test::run_in_child([&] { c.run(); });
        EXPECT_TRUE(end.exited) << c.where << ": signal " << end.signal;
        EXPECT_EQ(end.status, 255) << c.where;
        EXPECT_TRUE(std::regex_match(end.err, line)) << c.where << ": " << end.err;
    }
    if (!MAIN_STACK_TO_ITS_END) return;
    tavun_test::ChildEnd release = tavun_test::run_in_child([] {
        tavun_enable_release_diagnostics();
        deep_direct(integer(-1));
    });
    EXPECT_TRUE(release.exited) << "signal " << release.signal;
    EXPECT_EQ(release.status, 255);
    EXPECT_EQ(release.err, "应用运行出错，请重新打开。（runtime.uncaught）\n");
}

// The fault handler takes only a stack's guard page: any other fault goes
// to the handler that was installed before it. The case runs in a process
// of its own whose handler is installed before the runtime starts.
constexpr const char* CHAIN_CHILD = "TAVUN_FAULT_CHAIN_CHILD";
void earlier_handler(int, siginfo_t*, void*) {
    const char text[] = "earlier handler\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(7);
}
const bool g_earlier_installed = [] {
    if (!std::getenv(CHAIN_CHILD)) return false;
    struct sigaction sa {};
    sa.sa_sigaction = earlier_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGSEGV, &sa, nullptr) == 0;
}();

TEST_F(DeepRecursion, OtherFaultsGoToTheHandlerInstalledBefore) {
    if (std::getenv(CHAIN_CHILD)) {
        ASSERT_TRUE(g_earlier_installed);
        // A page no one may touch, away from every stack.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        *static_cast<volatile char*>(page) = 1;
        ADD_FAILURE() << "the write did not fault";
        return;
    }
    const std::string cmd = std::string(CHAIN_CHILD) + "=1 " + TAVUN_TEST_BINARY +
                            " --gtest_filter=DeepRecursion.OtherFaultsGoToTheHandlerInstalledBefore 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string err;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) err.append(buf, n);
    const int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << err;
    EXPECT_EQ(err, "earlier handler\n");
}

}  // namespace
