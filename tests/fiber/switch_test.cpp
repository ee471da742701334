// Fibers whose context runs on the thread that drives them, and the same
// cases with every fiber on its own thread: the body's identity and stack,
// deep recursion, many fibers suspended at once while collections run,
// three nested fibers with exceptions crossing each level, a fiber left
// suspended when the PHP thread that owns it ends, the root sets a hosted
// switch publishes (none until a stop), and collections while one side is
// lent to the other.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fixture.h"
#include "gc/fibers/host_switch.h"
#include "support/work_count.h"

using namespace fiber_test;
namespace fibers = tavun::gc::fibers;

namespace {

// What the body saw of the thread it runs on (written by the fiber before a
// hand-off, read by its owner after it).
struct Seen {
    pthread_t self;
    long kernel_thread;
    bool local_on_own_stack;
};
std::vector<Seen> g_seen;

Seen look() {
    int local = 0;
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
    }
    auto at = reinterpret_cast<uintptr_t>(&local);
    auto lo = reinterpret_cast<uintptr_t>(base);
    return Seen{pthread_self(), syscall(SYS_gettid), at >= lo && at < lo + size};
}

// function () { look(); Fiber::suspend(1); look(); return 2; }
Pval body_looks(Pval) {
    g_seen.push_back(look());
    tavun_fiber_suspend(integer(1));
    g_seen.push_back(look());
    return integer(2);
}

// function deep($n) { if ($n == 0) return Fiber::suspend("bottom"); return deep($n - 1) + 1; }
Pval deep(Pval n) {
    Frame<2> f;
    f.enter_with({n});
    if (f[0].payload == 0) {
        f[1] = tavun_fiber_suspend(str("at the bottom"));
        return f.leave(f[1]);
    }
    f[1] = deep(integer(static_cast<int64_t>(f[0].payload) - 1));
    return f.leave(integer(static_cast<int64_t>(f[1].payload) + 1));
}

// function ($tag) { $mine = "$tag, made in the fiber"; $got = Fiber::suspend($mine);
//                   return "$mine + $got"; }
Pval holds_fresh(Pval tag) {
    Frame<3> f;
    f.enter_with({tag});
    f[1] = str(show(f[0]) + ", made in the fiber");
    f[2] = tavun_fiber_suspend(f[1]);
    return f.leave(str(show(f[1]) + " + " + show(f[2])));
}

Pval message_of(Pval e) { return tavun::errors::exception_slot(e, 0); }
Pval joined(const char* prefix, Pval v) { return str(prefix + show(v)); }
[[noreturn]] void throw_new(const char* cls, Pval message) {
    throw_value(tavun::errors::new_exception_of_class(cls, message, integer(0)));
}

// function () { Fiber::suspend("3 in"); throw new RuntimeException("from 3"); }
Pval level3(Pval) {
    tavun_fiber_suspend(str("3 in"));
    throw_new("RuntimeException", str("from 3"));
}

// function () { $f = new Fiber('level3'); $v = Fiber::suspend("2 got " . $f->start());
//     try { $f->resume($v); } catch (RuntimeException $e) { throw new LogicException("2 caught " . $e->getMessage()); } }
Pval level2(Pval) {
    Frame<3> f;
    f.enter();
    f[0] = tavun_fiber_create(str("level3"));
    f[1] = tavun_fiber_start(f[0], null());
    f[1] = tavun_fiber_suspend(joined("2 got ", f[1]));
    Try t;
    TAVUN_TRY(t) {
        tavun_fiber_resume(f[0], f[1]);
        t.close();
        return f.leave(str("2 not reached"));
    } else {
        f[2] = t.caught();
        if (!is_a(f[2], "RuntimeException")) rethrow(f[2]);
        throw_new("LogicException", joined("2 caught ", message_of(f[2])));
    }
}

// function () { $f = new Fiber('level2'); $v = Fiber::suspend("1 got " . $f->start());
//     try { $f->resume($v); } catch (LogicException $e) {
//         $w = Fiber::suspend("1 caught " . $e->getMessage()); throw new DomainException("1 after $w"); } }
Pval level1(Pval) {
    Frame<3> f;
    f.enter();
    f[0] = tavun_fiber_create(str("level2"));
    f[1] = tavun_fiber_start(f[0], null());
    f[1] = tavun_fiber_suspend(joined("1 got ", f[1]));
    Try t;
    TAVUN_TRY(t) {
        tavun_fiber_resume(f[0], f[1]);
        t.close();
        return f.leave(str("1 not reached"));
    } else {
        f[2] = t.caught();
        if (!is_a(f[2], "LogicException")) rethrow(f[2]);
        f[1] = tavun_fiber_suspend(joined("1 caught ", message_of(f[2])));
        throw_new("DomainException", joined("1 after ", f[1]));
    }
}

// function ($tag) { try { Fiber::suspend(1); } finally { echo "finally $tag\n"; } }
Pval suspends_with_finally(Pval tag) {
    Frame<1> f;
    f.enter_with({tag});
    Try t;
    TAVUN_TRY(t) {
        tavun_fiber_suspend(integer(1));
        t.close();
        return f.leave(null());
    } else {
        Pval e = tavun_get_thrown_val();
        out("finally " + show(f[0]));
        rethrow(e);
    }
}

// function ($tag) { (new Fiber('suspends_with_finally'))->start($tag); return "thread done"; }
Pval leaves_a_fiber(Pval tag) {
    Frame<2> f;
    f.enter_with({tag});
    f[1] = tavun_fiber_create(str("suspends_with_finally"));
    tavun_fiber_start(f[1], f[0]);
    out("thread returns");
    return f.leave(str("thread done"));
}

// function () { while (true) Fiber::suspend(<root sets this fiber's thread has published>); }
Pval counts_publications(Pval) {
    using namespace tavun::support;
    for (;;) tavun_fiber_suspend(integer(static_cast<int64_t>(work::read(work::ROOT_PUBLICATIONS))));
}

// function () { $got = null; while (true) { $mine = "fresh $got"; <garbage and
//     safepoints>; $got = Fiber::suspend("$mine, kept"); } }
// The fiber is never finished: no C++ temporary may be alive across its
// suspend (the stack is dropped with it), so the answer is made first.
Pval collects_inside(Pval) {
    Frame<3> f;
    f.enter();
    for (;;) {
        f[0] = str("fresh " + show(f[1]));
        for (int i = 0; i < 4; i++) {
            str("garbage " + std::to_string(i));
            tavun_gc_safepoint();
        }
        f[2] = str(show(f[0]) + ", kept");
        f[1] = tavun_fiber_suspend(f[2]);
    }
}

// Every case runs with fiber contexts on the driving thread (where the
// switch is built) and with each fiber on its own thread.
class Switching : public ManagedThread, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        fibers::set_host_switch_enabled(GetParam());
        register_function("body_looks", body_looks, 1);
        register_function("deep", deep, 1);
        register_function("holds_fresh", holds_fresh, 1);
        register_function("level1", level1, 1);
        register_function("level2", level2, 1);
        register_function("level3", level3, 1);
        register_function("suspends_with_finally", suspends_with_finally, 1);
        register_function("leaves_a_fiber", leaves_a_fiber, 1);
        register_function("counts_publications", counts_publications, 1);
        register_function("collects_inside", collects_inside, 1);
    }
    void TearDown() override {
        ManagedThread::TearDown();
        fibers::set_host_switch_enabled(true);
    }
    bool hosted() const { return GetParam() && fibers::host_switch_available(); }
};

// The body runs as its own thread (its thread identity, its locals on its
// thread's stack, so its stack is as large as before) on both sides of a
// hand-off; hosted, on the processor thread of its driver.
TEST_P(Switching, TheBodyKeepsItsThreadIdentityAndStack) {
    g_seen.clear();
    Pval f = tavun_fiber_create(str("body_looks"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "1");
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, null()); }), "null");
    EXPECT_EQ(show(tavun_fiber_get_return(f)), "2");
    ASSERT_EQ(g_seen.size(), 2u);
    const long me = syscall(SYS_gettid);
    for (const Seen& s : g_seen) {
        EXPECT_FALSE(pthread_equal(s.self, pthread_self()));
        EXPECT_TRUE(pthread_equal(s.self, g_seen[0].self));
        EXPECT_TRUE(s.local_on_own_stack);
        EXPECT_EQ(s.kernel_thread == me, hosted());
    }
}

// Recursion a few thousand calls deep in a fiber suspends at the bottom and
// unwinds after the resume, with every frame's value intact.
TEST_P(Switching, DeepRecursionSuspendsAtTheBottom) {
    constexpr int64_t DEPTH = 3000;
    Frame<1> f;
    f.enter();
    f[0] = tavun_fiber_create(str("deep"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f[0], integer(DEPTH)); }), "at the bottom");
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f[0], integer(5)); }), "null");
    EXPECT_EQ(show(tavun_fiber_get_return(f[0])), std::to_string(DEPTH + 5));
    f.leave();
}

// Many fibers suspended at once, each holding a string it made: collections
// at every safepoint while they wait, then resumed newest first.
TEST_P(Switching, ManySuspendedFibersKeepTheirFreshValuesThroughCollections) {
    using namespace tavun::gc;
    constexpr int64_t COUNT = 64;
    shared::SharedHeap& heap = *allocation::active_heap_core();
    {
        auto g = heap.lock();
        heap.schedule().enable(heap.core().live_bytes());
    }
    Frame<1> f;
    f.enter();
    f[0] = array_of({});
    for (int64_t i = 0; i < COUNT; i++) {
        Pval fiber = tavun_fiber_create(str("holds_fresh"));
        tavun::value::array_block(f[0])->set(integer(i), fiber);
        EXPECT_EQ(outcome([&] { return tavun_fiber_start(fiber, str("fiber " + std::to_string(i))); }),
                  "fiber " + std::to_string(i) + ", made in the fiber");
    }
    allocation::set_collect_at_every_safepoint(true);
    for (int round = 0; round < 3; round++) tavun_gc_safepoint();
    int64_t wrong = 0;
    for (int64_t i = COUNT - 1; i >= 0; i--) {
        Pval fiber = arr(f[0]).get(integer(i));
        std::string got = outcome([&] { return tavun_fiber_resume(fiber, str("resumed " + std::to_string(i))); });
        tavun_gc_safepoint();
        if (got != "null") wrong++;
        if (show(tavun_fiber_get_return(fiber)) !=
            "fiber " + std::to_string(i) + ", made in the fiber + resumed " + std::to_string(i))
            wrong++;
    }
    allocation::set_collect_at_every_safepoint(false);
    EXPECT_EQ(wrong, 0);
    f.leave();
}

const char* NESTED_PHP = R"PHP(
function level3() { Fiber::suspend("3 in"); throw new RuntimeException("from 3"); }
function level2() { $f = new Fiber('level3'); $v = Fiber::suspend("2 got " . $f->start());
    try { $f->resume($v); } catch (RuntimeException $e) { throw new LogicException("2 caught " . $e->getMessage()); } }
function level1() { $f = new Fiber('level2'); $v = Fiber::suspend("1 got " . $f->start());
    try { $f->resume($v); } catch (LogicException $e) {
        $w = Fiber::suspend("1 caught " . $e->getMessage()); throw new DomainException("1 after $w"); } }
$f = new Fiber('level1');
show($f->start());
show($f->resume("a"));
try { $f->resume("b"); } catch (DomainException $e) { echo get_class($e), ": ", $e->getMessage(), "\n"; }
show($f->isTerminated());
)PHP";

TEST_P(Switching, ThreeNestedFibersPassExceptionsThroughEveryLevel) {
    take_out();
    Pval f = tavun_fiber_create(str("level1"));
    out(outcome([&] { return tavun_fiber_start(f, null()); }));
    out(outcome([&] { return tavun_fiber_resume(f, str("a")); }));
    out(outcome([&] { return tavun_fiber_resume(f, str("b")); }));
    out(show(tavun_fiber_is_terminated(f)));
    std::vector<std::string> ours = take_out();
    EXPECT_EQ(ours, (std::vector<std::string>{"1 got 2 got 3 in", "1 caught 2 caught from 3",
                                              "DomainException: 1 after b", "true"}));
    TAVUN_REQUIRE_PHP();
    EXPECT_EQ(ours, php_lines(NESTED_PHP));
}

// A PHP thread that ends with its fiber suspended: the thread's end cancels
// the fiber (its finally runs) before the join sees the result.
TEST_P(Switching, AFiberLeftSuspendedWhenItsThreadEnds) {
    take_out();
    Pval t = tavun_thread_spawn(str("leaves_a_fiber"), str("left"));
    EXPECT_EQ(outcome([&] { return tavun_thread_join(t); }), "thread done");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"thread returns", "finally left"}));
}

// Hosted, a resume and a suspend park neither side: no root set is
// published on either until a stop needs one, and then the side that is not
// running publishes its set once. On its own thread every hand-off parks.
TEST_P(Switching, HostedSwitchesPublishRootsOnlyForAStop) {
    using namespace tavun::support;
    constexpr int64_t ROUNDS = 100;
    Frame<1> f;
    f.enter();
    f[0] = tavun_fiber_create(str("counts_publications"));
    const int64_t fiber_before = static_cast<int64_t>(tavun_fiber_start(f[0], null()).payload);
    const uint64_t driver_before = work::read(work::ROOT_PUBLICATIONS);
    int64_t fiber_after = fiber_before;
    for (int64_t i = 0; i < ROUNDS; i++) fiber_after = static_cast<int64_t>(tavun_fiber_resume(f[0], null()).payload);
    const uint64_t driver_after = work::read(work::ROOT_PUBLICATIONS);
    if (hosted()) {
        EXPECT_EQ(driver_after - driver_before, 0u);
        EXPECT_EQ(fiber_after - fiber_before, 0);
    } else {
        EXPECT_GE(driver_after - driver_before, static_cast<uint64_t>(ROUNDS));
        EXPECT_GE(fiber_after - fiber_before, ROUNDS);
    }
    // A collection by the driver: the suspended fiber publishes once.
    {
        tavun::gc::shared::SharedHeap& heap = *tavun::gc::allocation::active_heap_core();
        auto g = heap.lock();
        heap.schedule().enable(heap.core().live_bytes());
    }
    tavun::gc::allocation::set_collect_at_every_safepoint(true);
    tavun_gc_safepoint();
    tavun::gc::allocation::set_collect_at_every_safepoint(false);
    const int64_t fiber_then = static_cast<int64_t>(tavun_fiber_resume(f[0], null()).payload);
    if (hosted()) {
        EXPECT_EQ(fiber_then - fiber_after, 1);
    }
    f.leave();
}

// Collections while either side is lent: inside the fiber (the driver's
// frame and the value it sent are kept) and in the driver (the suspended
// fiber's frame is kept), every value made fresh on its side.
TEST_P(Switching, ValuesOfTheSideNotRunningSurviveCollections) {
    Frame<2> f;
    f.enter();
    f[0] = tavun_fiber_create(str("collects_inside"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f[0], null()); }), "fresh null, kept");
    {
        tavun::gc::shared::SharedHeap& heap = *tavun::gc::allocation::active_heap_core();
        auto g = heap.lock();
        heap.schedule().enable(heap.core().live_bytes());
    }
    tavun::gc::allocation::set_collect_at_every_safepoint(true);
    int wrong = 0;
    for (int i = 0; i < 20; i++) {
        f[1] = str("driver " + std::to_string(i));
        std::string got = outcome([&] { return tavun_fiber_resume(f[0], str("sent " + std::to_string(i))); });
        tavun_gc_safepoint();
        if (got != "fresh sent " + std::to_string(i) + ", kept") wrong++;
        if (show(f[1]) != "driver " + std::to_string(i)) wrong++;
    }
    tavun::gc::allocation::set_collect_at_every_safepoint(false);
    EXPECT_EQ(wrong, 0);
    f.leave();
}

INSTANTIATE_TEST_SUITE_P(Paths, Switching, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Hosted" : "OwnThread"; });

}  // namespace
