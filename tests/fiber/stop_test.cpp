// A stop of the world completes while a fiber is suspended, a PHP thread
// sleeps and the owner waits in a join: every one of them is parked, and the
// suspended fiber's roots are reached only through its object's trace. Hand-offs
// racing with collections and stops keep both sides' values alive and never
// lose a wake-up.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "gc/parked_call.h"
#include "gc/schedule.h"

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

constexpr int64_t ECHO_ROUNDS = 400;

// function ($tag) { for ($i = 0; ; $i++) { $got = Fiber::suspend("$tag $i");
//     if ($got !== "$tag back $i") return "out of step"; if ($i == ROUNDS) return $tag; } }
// The tag lives only in this frame and every string is new, so a collection
// that missed the fiber's roots (or the owner's) would free what is read next.
Pval echoes(Pval tag) {
    Frame<2> f;
    f.enter_with({tag});
    for (int64_t i = 0;; i++) {
        tavun_gc_safepoint();
        f[1] = tavun_fiber_suspend(str(show(f[0]) + " " + std::to_string(i)));
        tavun_gc_safepoint();
        if (show(f[1]) != show(f[0]) + " back " + std::to_string(i)) return f.leave(str("out of step"));
        if (i == ECHO_ROUNDS) return f.leave(f[0]);
    }
}

uint64_t collections() {
    uint64_t c[3] = {};
    tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, c, 3);
    return c[0];
}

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

namespace {

// Every safepoint on both sides collects while a second thread keeps asking
// for stops of its own, on all processors (waits that spin) and on one
// (waits that sleep at once): each hand-off waits out the stop it meets,
// each value arrives intact and in step, and the fiber ends with its tag.
TEST_F(Stop, HandOffsRaceWithCollectionsAndStops) {
    using namespace tavun::gc;
    register_function("echoes", echoes, 1);
    shared::SharedHeap& heap = *allocation::active_heap_core();
    {
        auto g = heap.lock();
        heap.schedule().enable(heap.core().live_bytes());
    }
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    for (bool one_processor : {false, true}) {
        SCOPED_TRACE(one_processor ? "one processor" : "all processors");
        if (one_processor) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        }
        std::atomic<bool> done{false};
        std::atomic<uint64_t> stops{0};
        const uint64_t before = collections();
        std::thread stopper([&] {
            // A stop only once a safepoint has collected since the last one,
            // so however slow the machine, stops never crowd collections out.
            uint64_t seen = before;
            while (!done.load()) {
                uint64_t now = collections();
                if (now != seen || stops.load() == 0) {
                    seen = now;
                    if (auto request = world_->request()) {
                        if (request->wait_stop()) stops++;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Longer than a value holds inline: the strings are heap blocks.
        const std::string tag = one_processor ? "on one processor" : "on all processors";
        Frame<2> f;  // the fiber, its tag
        f.enter();
        f[1] = str(tag);
        f[0] = tavun_fiber_create(str("echoes"));
        allocation::set_collect_at_every_safepoint(true);
        std::string first = outcome([&] { return tavun_fiber_start(f[0], f[1]); });
        EXPECT_EQ(first, tag + " 0");
        f[1] = null();  // from here on only the fiber's frame holds the tag
        int64_t wrong = 0;
        for (int64_t i = 0; i < ECHO_ROUNDS; i++) {
            std::string got = outcome([&] {
                return tavun_fiber_resume(f[0], str(tag + " back " + std::to_string(i)));
            });
            if (got != tag + " " + std::to_string(i + 1)) wrong++;
            tavun_gc_safepoint();
        }
        EXPECT_EQ(wrong, 0);
        std::string last = outcome([&] { return tavun_fiber_resume(f[0], str(tag + " back " + std::to_string(ECHO_ROUNDS))); });
        allocation::set_collect_at_every_safepoint(false);
        EXPECT_EQ(last, "null");
        EXPECT_EQ(show(tavun_fiber_get_return(f[0])), tag);
        f.leave();
        // On a loaded machine the rounds can end before the stopper thread
        // first runs: safepoints go on until one of its stops has been met.
        while (stops.load() == 0) {
            tavun_gc_safepoint();
            std::this_thread::yield();
        }
        done = true;
        // Parked: the stopper's last stop may be waiting for this thread.
        allocation::parked_call([&] { stopper.join(); });
        // Safepoints collect, and those meeting the stopper's stop give way;
        // every stop after the first waited for a collection of its own.
        const uint64_t collected = collections() - before;
        EXPECT_GT(collected, 0u);
        EXPECT_GT(stops.load(), 0u);
        EXPECT_LE(stops.load(), collected + 1);
        if (one_processor) {
            ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        }
    }
}

}  // namespace
