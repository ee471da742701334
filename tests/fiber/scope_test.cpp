// Thread scopes on a thread without a collector heap: what the callable
// returns or throws, and the globals it sets, outlive the scope's arena.
// On a thread with a heap: the outermost scope's end asks for one
// collection of the connections its request opened, an inner one's for none.
#include <thread>

#include "arena/arena.h"
#include "db/pdo.h"
#include "db/proxies.h"
#include "gc/schedule.h"
#include "fixture.h"
#include "parallel/parallel.h"
#include "program.h"
#include "value/array.h"

using namespace fiber_test;

namespace {

// function () { $GLOBALS['g'] = "a global set inside the scope"; return [..]; }
Pval scope_makes() {
    current_globals()->slots[6] = str("a global set inside the scope");
    return array_of({{str("text"), str("twenty bytes of text")},
                     {str("inner"), array_of({{integer(0), str("an inner element string")}})}});
}
// function () { throw new Exception("thrown from inside the scope"); }
Pval scope_throws() { throw_value(exception("Exception", "thrown from inside the scope")); }
// function () { return tavun_thread_scope('scope_makes'); }  (nested)
Pval scope_nests() { return tavun_thread_scope(str("scope_makes")); }
// Fills the arena so that a dangling value reads as garbage.
Pval scope_scribbles() {
    for (int i = 0; i < 2000; i++) str("scribble scribble scribble scribble scribble scribble");
    return null();
}

void register_scope_functions() {
    register_program();
    register_function("scope_makes", scope_makes, 0);
    register_function("scope_throws", scope_throws, 0);
    register_function("scope_nests", scope_nests, 0);
    register_function("scope_scribbles", scope_scribbles, 0);
}

// Runs `body` on a new thread, which has no heap and an arena of its own.
template <class F>
void on_plain_thread(F body) {
    std::thread t(body);
    t.join();
}

TEST(ThreadScope, ResultAndGlobalsOutliveTheArena) {
    register_scope_functions();
    on_plain_thread([] {
        ASSERT_FALSE(tavun::gc::allocation::has_heap());
        current_globals()->slots[6] = null();
        Pval r = tavun_thread_scope(str("scope_makes"));
        EXPECT_TRUE(tavun::parallel::take_persisted_scope());
        tavun_thread_scope(str("scope_scribbles"));  // reuses the reset arena
        EXPECT_EQ(show(arr(r).get(str("text"))), "twenty bytes of text");
        EXPECT_EQ(show(arr(arr(r).get(str("inner"))).get(integer(0))), "an inner element string");
        EXPECT_EQ(show(current_globals()->slots[6]), "a global set inside the scope");
        current_globals()->slots[6] = null();
    });
}

TEST(ThreadScope, AnExceptionIsPersistedAndRaisedAgain) {
    register_scope_functions();
    on_plain_thread([] {
        Attempt a = attempt([] { return tavun_thread_scope(str("scope_throws")); });
        tavun_thread_scope(str("scope_scribbles"));
        ASSERT_TRUE(a.threw);
        EXPECT_EQ(describe(a.value), "Exception: thrown from inside the scope");
        EXPECT_EQ(tavun::arena::request_scope_depth(), 0u);
        EXPECT_EQ(show(tavun_get_thrown_val()), "null");
    });
}

TEST(ThreadScope, OnlyTheOutermostScopePersists) {
    register_scope_functions();
    on_plain_thread([] {
        Pval r = tavun_thread_scope(str("scope_nests"));
        // The inner scope left the values in the arena; the outer one moved
        // them out before its reset.
        EXPECT_TRUE(tavun::parallel::take_persisted_scope());
        EXPECT_FALSE(tavun::parallel::take_persisted_scope());
        tavun_thread_scope(str("scope_scribbles"));
        EXPECT_EQ(show(arr(r).get(str("text"))), "twenty bytes of text");
        EXPECT_EQ(tavun::arena::request_scope_depth(), 0u);
        current_globals()->slots[6] = null();
    });
}

// The heap's schedule as a connection-opening scope leaves it.
struct Schedule {
    bool pressure = false;
    uint64_t collections = 0;
};
Schedule schedule_now() {
    tavun::gc::shared::SharedHeap* heap = tavun::gc::allocation::active_heap_core();
    return {heap->schedule().pressure(), heap->schedule().collections()};
}
thread_local Schedule t_after_inner;
// function () { $db = new PDO('sqlite::memory:'); }
Pval scope_connects() {
    const Pval none{0, TAVUN_T_ABSENT};
    tavun::db::create(str("sqlite::memory:"), none, none, none);
    return null();
}
// function () { tavun_thread_scope('scope_connects'); (the schedule now); scope_connects(); }
Pval scope_connects_inside() {
    tavun_thread_scope(str("scope_connects"));
    t_after_inner = schedule_now();
    return scope_connects();
}

class ThreadScopeCollection : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("scope_connects", scope_connects, 0);
        register_function("scope_connects_inside", scope_connects_inside, 0);
        // Below the connection count's own threshold, which would ask too.
        tavun::db::reset_connection_count_for_tests();
        tavun::gc::shared::SharedHeap* heap = tavun::gc::allocation::active_heap_core();
        auto g = heap->lock();
        heap->schedule().enable(heap->core().live_bytes());
    }
};

TEST_F(ThreadScopeCollection, TheOutermostScopesEndAsksForOneCollection) {
    // A stress heap collects at every safepoint, the scopes' own included:
    // the one collection asked for cannot be told from the others there.
    if (tavun::gc::allocation::active_heap_core()->core().stress())
        GTEST_SKIP() << "counts collections, which a stress heap makes at every safepoint";
    const Schedule start = schedule_now();
    ASSERT_FALSE(start.pressure);
    tavun_thread_scope(str("scope_connects_inside"));
    // The inner scope's end asked for nothing.
    EXPECT_FALSE(t_after_inner.pressure);
    EXPECT_EQ(t_after_inner.collections, start.collections);
    // The outer one's did: the next safepoint collects, once.
    EXPECT_TRUE(schedule_now().pressure);
    tavun::gc::allocation::collect_if_due();
    EXPECT_EQ(schedule_now().collections, start.collections + 1);
    EXPECT_FALSE(schedule_now().pressure);
    tavun::gc::allocation::collect_if_due();
    EXPECT_EQ(schedule_now().collections, start.collections + 1);
    tavun::db::reset_connection_count_for_tests();
}

TEST(ThreadScope, ANonCallableRaisesAndEndsTheScope) {
    register_scope_functions();
    on_plain_thread([] {
        std::string seen = outcome([] { return tavun_thread_scope(integer(12345)); });
        EXPECT_NE(seen.find("Error"), std::string::npos) << seen;
        EXPECT_EQ(tavun::arena::request_scope_depth(), 0u);
    });
}

}  // namespace
