// The main-thread queue: posting, draining in order, throwing tasks,
// posting from many threads, and async work handing its result back.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>

#include "callable/callable.h"
#include "fixture.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/queue.h"
#include "ui/refresh/refresh.h"
#include "support/eventually.h"
#include "errors/errors.h"

using namespace runtest;
namespace q = tavun::ui::queue;
namespace ex = tavun::ui::exceptions;

namespace {

int64_t drain_count() { return value::int_of(ui_drain_main_queue()); }

TEST(UiMainQueue, ArgumentsByTypeAndAnEmptyDrainChangesNothing) {
    on_fresh_thread([] {
        uint64_t data = refresh::data_revision(), paint = refresh::paint_revision();
        EXPECT_EQ(drain_count(), 0);
        EXPECT_EQ(refresh::data_revision(), data);
        EXPECT_EQ(refresh::paint_revision(), paint);

        Pval cb = entry(&record1<1>, 1);
        EXPECT_TRUE((ui_invoke_on_main(cb)).payload == 1);  // null argument: called with none
        ui_invoke_on_main_with_arg(cb, value::boolean(false));
        ui_invoke_on_main_with_arg(cb, value::integer(7));
        ui_invoke_on_main_with_arg(value::integer(12345), value::integer(1));  // not callable: skipped
        EXPECT_EQ(drain_count(), 4);
        ASSERT_EQ(t_seen.size(), 3u);
        EXPECT_EQ(t_seen[0].arg, -1);
        EXPECT_EQ(t_seen[1].type, TAVUN_T_BOOL);
        EXPECT_EQ(t_seen[1].arg, 0);
        EXPECT_EQ(t_seen[2].arg, 7);
        EXPECT_GT(refresh::data_revision(), data);
        EXPECT_EQ(drain_count(), 0);
    });
}

TEST(UiMainQueue, AThrowingTaskDropsTheTasksBehindIt) {
    on_fresh_thread([] {
        ui_invoke_on_main(entry(&record0<1>, 0));
        ui_invoke_on_main(entry(&throws0, 0));
        ui_invoke_on_main(entry(&record0<3>, 0));
        // Outside a native frame the exception reaches the caller; the task
        // behind the throwing one was taken with it and is dropped.
        EXPECT_THROW(q::drain(), callable::ScriptThrow);
        EXPECT_EQ(names(), (std::vector<std::string>{"r1", "throw"}));
        EXPECT_EQ(q::queued(), 0u);
        ui_invoke_on_main(entry(&record0<4>, 0));  // posted later: runs at the next drain
        EXPECT_EQ(drain_count(), 1);
        EXPECT_EQ(names(), (std::vector<std::string>{"r1", "throw", "r4"}));

        // Inside a native frame it is captured; the drain answers 0, the
        // task behind it is dropped, and the next drain refuses to run
        // anything while the exception waits.
        t_seen.clear();
        ui_invoke_on_main(entry(&throws0, 0));
        ui_invoke_on_main(entry(&record0<5>, 0));
        {
            ex::Scope frame;
            EXPECT_EQ(q::drain(), 0);
            EXPECT_TRUE(ex::pending());
            EXPECT_EQ(q::queued(), 0u);
            ui_invoke_on_main(entry(&record0<6>, 0));
            EXPECT_EQ(q::drain(), 0);
            EXPECT_EQ(q::queued(), 1u);
        }
        EXPECT_EQ(names(), (std::vector<std::string>{"throw"}));
        // Taken by the next drain outside the frame, which raises it first;
        // what was posted while it waited then runs.
        EXPECT_THROW(q::drain(), callable::ScriptThrow);
        EXPECT_EQ(drain_count(), 1);
        EXPECT_EQ(names(), (std::vector<std::string>{"throw", "r6"}));
    });
}

// Each poster records (thread, sequence) pairs; the UI thread checks every
// pair arrives exactly once and in order per thread.
std::mutex g_mu;
std::vector<std::vector<int64_t>> g_by_thread;
Pval receive(Pval v) {
    int64_t packed = value::int_of(v);
    std::lock_guard<std::mutex> g(g_mu);
    g_by_thread[static_cast<size_t>(packed >> 32)].push_back(packed & 0xffffffff);
    return value::null();
}

TEST(UiMainQueue, EightPostingThreadsWhileTheUiThreadDrains) {
    constexpr int THREADS = 8, EACH = 500;
    g_by_thread.assign(THREADS, {});
    on_fresh_thread([&] {
        Pval cb = entry(&receive, 1);
        std::atomic<int> done{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < THREADS; t++)
            posters.emplace_back([&, t] {
                for (int i = 0; i < EACH; i++)
                    EXPECT_TRUE(q::post(cb, value::integer((int64_t{t} << 32) | i)));
                done++;
            });
        int64_t ran = 0;
        while (done.load() < THREADS || q::queued() != 0) ran += drain_count();
        for (auto& p : posters) p.join();
        ran += drain_count();
        EXPECT_EQ(ran, THREADS * EACH);
    });
    for (int t = 0; t < THREADS; t++) {
        ASSERT_EQ(g_by_thread[t].size(), static_cast<size_t>(EACH)) << t;
        for (int i = 0; i < EACH; i++) ASSERT_EQ(g_by_thread[t][i], i) << t;
    }
}

Pval work_value() { return value::from_str("made on a worker"); }
Pval work_throws() { testsupport::test_throw_routine(value::from_str("worker failed")); }
thread_local std::string t_done_text;
Pval done_text(Pval v) {
    t_done_text = std::string(value::string_bytes(v));
    return value::null();
}

TEST(UiAsync, ResultReachesDoneOnTheUiThread) {
    on_fresh_thread([] {
        t_done_text.clear();
        EXPECT_TRUE((ui_async(entry(&work_value, 0), entry(&done_text, 1))).payload == 1);
        EXPECT_TRUE(tavun_test::eventually([] {
            drain_count();
            return !t_done_text.empty();
        }));
        EXPECT_EQ(t_done_text, "made on a worker");
    });
}

// function () { return the size of this thread's stack; }
Pval work_stack_size() {
    size_t size = 0;
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
    }
    return value::from_str(std::to_string(size));
}

// The work runs on a thread of the runtime's stack size (2 MiB unless
// TAVUN_MIN_STACK says otherwise). The C library may give a new thread the
// cached stack of an ended one up to four times the size asked for, so the
// size is asked in a process of its own, where no larger thread has ended.
TEST(UiAsync, TheWorkerHasTheRuntimesThreadStackSize) {
    constexpr const char* CHILD = "TAVUN_ASYNC_STACK_CHILD";
    if (!std::getenv(CHILD)) {
        for (const char* setting : {"", "TAVUN_MIN_STACK=3145728 "}) {
            const std::string cmd = std::string(setting) + CHILD + "=1 " + TAVUN_TEST_BINARY +
                                    " --gtest_filter=UiAsync.TheWorkerHasTheRuntimesThreadStackSize >/dev/null 2>&1";
            const int st = std::system(cmd.c_str());
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child failed: " << cmd;
        }
        return;
    }
    const size_t expected = std::getenv("TAVUN_MIN_STACK") ? 3u << 20 : 2u << 20;
    on_fresh_thread([&] {
        t_done_text.clear();
        ui_async(entry(&work_stack_size, 0), entry(&done_text, 1));
        EXPECT_TRUE(tavun_test::eventually([] {
            drain_count();
            return !t_done_text.empty();
        }));
        EXPECT_EQ(t_done_text, std::to_string(expected));
    });
}

// The work's exception is raised on its worker, where no try frame is open:
// it ends the program as an uncaught exception. Nothing reaches the UI
// thread: no done and no exception is queued (the child ends with 7 if
// anything is).
void async_work_throws_on_its_worker() {
    on_fresh_thread([] {
        tavun::errors::set_throw_routine(nullptr);  // the uncaught path itself
        ui_async(entry(&work_throws, 0), entry(&done_text, 1));
        tavun_test::eventually([] { return q::queued() != 0; });
        std::_Exit(7);
    });
}

TEST(UiAsync, AThrowIsRaisedOnTheWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(async_work_throws_on_its_worker(), ::testing::ExitedWithCode(255), "Uncaught");
}

}  // namespace
