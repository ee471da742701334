// A stop of the world completes while a fiber is suspended, a PHP thread
// sleeps and the owner waits in a join: every one of them is parked, and the
// suspended fiber's roots are reached only through its object's trace.
#include <atomic>
#include <set>
#include <thread>

#include "fixture.h"

using namespace fiber_test;
namespace fibers = tavun::gc::fibers;

namespace {

std::atomic<bool> g_stopped{false};

// function () { while (!stopped) Thread::sleep(1); return "slept"; }
Pval sleeper(Pval) {
    while (!g_stopped.load()) tavun_thread_sleep(integer(1));
    return str("slept");
}

// function ($tag) { Fiber::suspend($tag); }
Pval holds_tag(Pval tag) {
    Frame<1> f;
    f.enter_with({tag});
    tavun_fiber_suspend(null());
    return f.leave(f[0]);
}

struct Recorder : tavun::gc::Tracer {
    std::set<const void*> marked;
    void mark(const void* address) override { marked.insert(address); }
};

class Stop : public ManagedThread {};

TEST_F(Stop, WorldStopsWhileFibersAndThreadsAreParked) {
    register_function("sleeper", sleeper, 1);
    register_function("holds_tag", holds_tag, 1);
    g_stopped = false;
    Pval tag = str("a tag longer than seven bytes");
    Pval f = tavun_fiber_create(str("holds_tag"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, tag); }), "null");
    Pval t = tavun_thread_spawn(str("sleeper"), null());

    std::atomic<size_t> mutators{0};
    std::atomic<bool> fiber_roots_traced{false};
    std::thread collector([&] {
        for (;;) {
            auto request = world_->request();
            if (!request) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            auto stopped = request->wait_stop();
            if (!stopped) continue;
            size_t parked = 0;
            for (auto& [id, record] : stopped->state().mutators)
                if (record.parked) parked++;
            mutators = parked;
            Recorder r;
            fibers::header_ops().trace(reinterpret_cast<void*>(f.payload), r);
            // The tag sits in the suspended fiber's frame slot.
            std::vector<uint64_t> tag_edges;
            tavun::gc::value_edge(tag, tag_edges);
            bool all = !tag_edges.empty();
            for (uint64_t e : tag_edges) all = all && r.marked.count(reinterpret_cast<const void*>(e)) > 0;
            fiber_roots_traced = all;
            g_stopped = true;
            break;
        }
    });
    // The join parks this thread until the sleeper, released by the stop, ends.
    EXPECT_EQ(outcome([&] { return tavun_thread_join(t); }), "slept");
    collector.join();
    // This thread, the fiber's thread and the PHP thread.
    EXPECT_EQ(mutators.load(), 3u);
    EXPECT_TRUE(fiber_roots_traced.load());
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, null()); }), "null");
    EXPECT_EQ(show(tavun_fiber_get_return(f)), show(tag));
}

}  // namespace
