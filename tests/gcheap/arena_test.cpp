// The request arena: blocks, reset, destructors, scopes and the switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "arena/arena.h"
#include "child.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "module/order.h"
#include "support/asan.h"
#include "support/work_count.h"
#include "tavun.h"
#include "value/array.h"

using namespace tavun;
using arena::Arena;

namespace {

std::vector<std::string>* g_log = nullptr;
void log_db() { g_log->push_back("db"); }
void log_xml() { g_log->push_back("xml"); }
void log_strtr() { g_log->push_back("strtr"); }

struct HookLog {
    std::vector<std::string> entries;
    // The modules' own hooks are registered first, so that the logging
    // stand-ins replace them by name (registered in reverse: the keys, not
    // the registration, decide the order).
    HookLog() {
        g_log = &entries;
        saved = arena::request_hooks();
        arena::register_request_hook({module::order::REQUEST_STRTR_CACHE, "strtr cache", log_strtr});
        arena::register_request_hook({module::order::REQUEST_XML, "xml", log_xml});
        arena::register_request_hook({module::order::REQUEST_DATABASE, "database", log_db});
    }
    ~HookLog() {
        arena::register_request_hook({module::order::REQUEST_STRTR_CACHE, "strtr cache", nullptr});
        for (const module::RequestHook& h : saved) arena::register_request_hook(h);
        g_log = nullptr;
    }
    std::vector<module::RequestHook> saved;
};

}  // namespace

TEST(Arena, BumpAllocationAlignsAndCountsRequestedBytes) {
    Arena a;
    auto* p1 = static_cast<unsigned char*>(a.alloc(3, 1));
    auto* p2 = static_cast<unsigned char*>(a.alloc(8, 8));
    auto* p3 = static_cast<unsigned char*>(a.alloc(0, 16));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p2) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p3) % 16, 0u);
    EXPECT_EQ(p2, p1 + 8);  // the block starts 16-aligned; 3 bytes, padded to 8
    EXPECT_EQ(a.used_bytes(), 3u + 8u + 1u);  // zero size counts 1, padding not counted
    EXPECT_EQ(a.reserved_bytes(), arena::BLOCK_SIZE);
    EXPECT_TRUE(a.contains(p3));
    EXPECT_FALSE(a.contains(&a));
}

TEST(Arena, OversizedRequestGetsItsOwnBlockWhichResetFrees) {
    Arena a;
    a.alloc(10, 8);
    void* big = a.alloc(arena::BLOCK_SIZE + 1, 16);
    ASSERT_EQ(a.blocks().size(), 2u);
    EXPECT_EQ(a.blocks()[1].size, arena::BLOCK_SIZE + 1 + 16);
    EXPECT_TRUE(a.contains(big));
    a.reset();
    ASSERT_EQ(a.blocks().size(), 1u);
    EXPECT_EQ(a.blocks()[0].size, arena::BLOCK_SIZE);
    EXPECT_FALSE(a.contains(big));
}

TEST(Arena, ResetKeepsTheFirstFourMegabyteBlocksInOrder) {
    Arena a;
    for (int i = 0; i < 6; i++) a.alloc(arena::BLOCK_SIZE - 64, 16);
    ASSERT_EQ(a.blocks().size(), 6u);
    std::vector<unsigned char*> first;
    for (int i = 0; i < 4; i++) first.push_back(a.blocks()[i].start);
    uint64_t peak = a.peak_used_bytes();
    a.reset();
    ASSERT_EQ(a.blocks().size(), 4u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(a.blocks()[i].start, first[i]);
    EXPECT_EQ(a.used_bytes(), 0u);
    EXPECT_EQ(a.peak_used_bytes(), peak);  // reset does not lower the peak
    // The next request reuses the kept blocks from the first one on.
    void* again = a.alloc(16, 16);
    EXPECT_EQ(again, first[0]);
}

TEST(Arena, SkippedSpaceStaysEmptyAndLaterBlocksAreTried) {
    Arena a;
    for (int i = 0; i < 2; i++) a.alloc(arena::BLOCK_SIZE - 64, 16);
    a.reset();
    void* p = a.alloc(arena::BLOCK_SIZE - 32, 16);  // fits block 0
    void* q = a.alloc(100, 16);                     // block 0 is full: block 1
    EXPECT_EQ(p, a.blocks()[0].start);
    EXPECT_EQ(q, a.blocks()[1].start);
    void* r = a.alloc(8, 8);  // stays in block 1, never goes back to block 0
    EXPECT_EQ(static_cast<unsigned char*>(r), a.blocks()[1].start + 104);
}

TEST(Arena, DestructorsRunNewestFirstAtResetAndAtRelease) {
    std::vector<int> order;
    auto push = [](void* d) {
        auto* pair = static_cast<std::pair<std::vector<int>*, int>*>(d);
        pair->first->push_back(pair->second);
    };
    std::pair<std::vector<int>*, int> a1{&order, 1}, a2{&order, 2}, a3{&order, 3};
    {
        Arena a;
        a.register_dtor(&a1, push);
        a.register_dtor(&a2, push);
        a.reset();
        EXPECT_EQ(order, (std::vector<int>{2, 1}));
        EXPECT_EQ(a.destructor_count(), 0u);
        a.register_dtor(&a3, push);
    }
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST(Arena, SwitchParsing) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{nullptr, true}, {"", true},     {"0", false},  {"false", false}, {"off", false},
                 {"OFF", true},   {"1", true},    {"no", true},  {"False", true},  {"off ", true}};
    for (const Case& c : cases)
        EXPECT_EQ(arena::arena_switch_from(c.value), c.on) << (c.value ? c.value : "(unset)");
}

// Runs on a thread without a heap: scopes use the arena (the switch is on in
// the test process unless a child sets it).
TEST(ArenaScope, NestedScopesResetOnlyAtTheOutermostEndAfterTheHooks) {
    if (!arena::arena_enabled()) GTEST_SKIP() << "arena switched off in this process";
    HookLog log;
    uint64_t counted = arena::HEAP_ALLOCATED.load();
    arena::begin_request_scope();
    arena::begin_request_scope();
    EXPECT_EQ(arena::request_scope_depth(), 2u);
    void* p = gc::alloc_bytes(8, 40);
    EXPECT_TRUE(arena::in_current_arena(p));
    TavunArray contents = TavunArray::with_capacity(4);
    contents.push(value::integer(7));
    gc::alloc_array(contents);  // registers the release of its vectors
    EXPECT_EQ(arena::current_arena().destructor_count(), 1u);
    EXPECT_EQ(arena::HEAP_ALLOCATED.load(), counted);  // nothing went to system memory

    arena::end_request_scope();  // nested end: nothing
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(arena::current_arena().used_bytes(), 40u + sizeof(tavun::TavunArray));
    arena::end_request_scope();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"db", "xml", "strtr"}));
    EXPECT_EQ(arena::current_arena().used_bytes(), 0u);
    EXPECT_EQ(arena::current_arena().destructor_count(), 0u);
    EXPECT_FALSE(arena::in_current_arena(p));
    EXPECT_FALSE(arena::request_scope_active());

    // An unmatched end still runs the hooks (depth stays 0).
    arena::end_request_scope();
    EXPECT_EQ(log.entries.size(), 6u);
    EXPECT_EQ(arena::request_scope_depth(), 0u);
}

TEST(ArenaScope, OutsideAScopeAllocationIsCountedSystemMemory) {
    uint64_t before = arena::HEAP_ALLOCATED.load();
    gc::alloc_bytes(8, 0);
    gc::alloc_value_slots(3);
    gc::alloc_array(TavunArray::with_capacity(0));
    EXPECT_EQ(arena::HEAP_ALLOCATED.load() - before, 1u + 48u + sizeof(tavun::TavunArray));
    EXPECT_TRUE(gc::prestart_activity() & gc::ACTIVITY_ALLOCATED_OUTSIDE_HEAP);
}

// Each thread counts its own system bytes; the process-wide figure sums
// the threads that are running and keeps those of threads that ended. The
// threads fill chunk after chunk (their later chunks are mapped in one go),
// and every block they get is zero and their own.
TEST(ArenaScope, SystemBytesOfEveryThreadAreCountedWhileItRunsAndAfterItEnds) {
    constexpr int THREADS = 4;
    constexpr size_t BLOCK = 200, BLOCKS = 15000;  // about three chunks a thread
    const uint64_t before = arena::HEAP_ALLOCATED.load();
    std::atomic<int> filled{0};
    std::atomic<bool> finish{false};
    std::atomic<size_t> not_zero{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < BLOCKS; i++) {
                auto* p = static_cast<unsigned char*>(arena::system_bytes(8, BLOCK, true));
                for (size_t k = 0; k < BLOCK; k++) not_zero += p[k] != 0;
                std::memset(p, t + 1, BLOCK);
            }
            filled++;
            while (!finish.load()) std::this_thread::yield();
        });
    while (filled.load() < THREADS) std::this_thread::yield();
    // All running: each thread's count is in the sum.
    EXPECT_EQ(arena::HEAP_ALLOCATED.load() - before, uint64_t{THREADS} * BLOCK * BLOCKS);
    finish = true;
    for (std::thread& th : threads) th.join();
    // All ended: their counts were handed over, not lost.
    EXPECT_EQ(arena::HEAP_ALLOCATED.load() - before, uint64_t{THREADS} * BLOCK * BLOCKS);
    EXPECT_EQ(not_zero.load(), 0u);
    // Uncounted system bytes leave the figure alone.
    arena::system_bytes(8, 64, false);
    EXPECT_EQ(arena::HEAP_ALLOCATED.load() - before, uint64_t{THREADS} * BLOCK * BLOCKS);
}

// Outside a heap and a request scope an array's storage is counted system
// memory, like its block: a growth keeps the entries (also the one past the
// sizes system memory serves, into malloc's storage), storage given back is
// handed out again for the next of its size, and inside a request scope
// storage is malloc's, which the arena's reset frees. (On a thread of its
// own, whose free lists start empty.)
TEST(ArenaScope, ArrayStorageOutsideAScopeIsCountedSystemMemoryGivenOutAgain) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "sanitizer builds keep malloc's storage";
#endif
    std::thread([] {
        uint64_t before = arena::HEAP_ALLOCATED.load();
        TavunArray a = TavunArray::with_capacity(3);
        EXPECT_TRUE(gc::is_storage_outside_heap(a.entries.ptr));
        EXPECT_EQ(arena::HEAP_ALLOCATED.load() - before, 3 * sizeof(Entry));
        for (int64_t i = 0; i < 40; i++) {
            a.push(value::integer(i * 7));
            for (int64_t k = 0; k <= i; k++) ASSERT_EQ(value::int_of(a.get(value::integer(k))), k * 7) << i;
        }
        EXPECT_FALSE(gc::is_storage_outside_heap(a.entries.ptr));  // 64 entries: 2 KiB, malloc's
        a.free_storage();

        TavunArray b = TavunArray::with_capacity(5);
        void* given = b.entries.ptr;
        b.free_storage();
        before = arena::HEAP_ALLOCATED.load();
        TavunArray c = TavunArray::with_capacity(5);
        EXPECT_EQ(static_cast<void*>(c.entries.ptr), given);
        EXPECT_EQ(arena::HEAP_ALLOCATED.load(), before);  // taken again, not counted again
        c.free_storage();

        if (!arena::arena_enabled()) return;
        arena::begin_request_scope();
        TavunArray d = TavunArray::with_capacity(3);
        EXPECT_FALSE(gc::is_storage_outside_heap(d.entries.ptr));
        d.free_storage();
        arena::end_request_scope();
    }).join();
}

// Small malloc'd storage given back (here by the arena's reset, as a
// collection's sweep gives back its dead arrays' all at once) is kept by
// the thread for its next arrays of the same size, up to 2 MiB a thread;
// the rest goes back to malloc, and so does what is kept when the heap
// gives its free memory back. Counted: the blocks taken again.
TEST(ArenaScope, StorageGivenBackInBulkServesTheNextArraysUpToTheThreadsBound) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "sanitizer builds keep malloc's storage";
#endif
    if (!arena::arena_enabled()) GTEST_SKIP();
    std::thread([] {
        using support::work::ARRAY_STORAGE_REUSES;
        // n arrays of three entries (96 bytes of storage each), made in one
        // request scope and given back at its end; the kept blocks they took.
        auto round = [](int n) {
            return support::work::of(ARRAY_STORAGE_REUSES, [&] {
                arena::begin_request_scope();
                for (int i = 0; i < n; i++) {
                    TavunArray* a = gc::alloc_array(TavunArray::with_capacity(3));
                    a->push(value::integer(i));
                }
                arena::end_request_scope();
            });
        };
        constexpr int FEW = 10000, MANY = 30000;
        constexpr int KEPT = (2 << 20) / 96;  // what the thread keeps of 96-byte blocks
        EXPECT_EQ(round(FEW), 0u);  // the thread keeps nothing yet
        EXPECT_EQ(round(FEW), uint64_t{FEW});  // all kept, all taken again
        EXPECT_EQ(round(MANY), uint64_t{FEW});
        EXPECT_EQ(round(MANY), uint64_t{KEPT});  // the bound: the rest went to malloc
        // Given back to malloc, as a heap's release of its free memory does.
        release_kept_storage();
        EXPECT_EQ(round(FEW), 0u);
        // A size of its own list: none of the kept 96-byte blocks serve it.
        arena::begin_request_scope();
        EXPECT_EQ(support::work::of(ARRAY_STORAGE_REUSES, [] { TavunArray::with_capacity(5).free_storage(); }), 0u);
        arena::end_request_scope();
    }).join();
}

TEST(ArenaScope, ExportedResetIgnoresTheDepth) {
    if (!arena::arena_enabled()) GTEST_SKIP();
    arena::begin_request_scope();
    void* p = gc::alloc_bytes(8, 100);
    ASSERT_TRUE(arena::in_current_arena(p));
    tavun_arena_reset();
    EXPECT_EQ(arena::current_arena().used_bytes(), 0u);
    EXPECT_TRUE(arena::request_scope_active());
    arena::end_request_scope();
}

// With TAVUN_REQUEST_ARENA=off the scopes leave the depth alone and
// allocations take counted memory, but the outermost end still runs the
// end-of-request hooks.
TEST(ArenaScope, SwitchedOffStillRunsTheHooksAtTheOutermostEnd) {
    if (!childproc::in_child()) {
        auto r = childproc::run("ArenaScope.SwitchedOffStillRunsTheHooksAtTheOutermostEnd",
                                {"TAVUN_REQUEST_ARENA=off"});
        EXPECT_TRUE(r.exited_ok()) << r.err;
        auto upper = childproc::run("ArenaScope.NestedScopesResetOnlyAtTheOutermostEndAfterTheHooks",
                                    {"TAVUN_REQUEST_ARENA=OFF"});
        EXPECT_TRUE(upper.exited_ok()) << upper.err;  // "OFF" keeps the arena on
        return;
    }
    ASSERT_FALSE(arena::arena_enabled());
    HookLog log;
    uint64_t before = arena::HEAP_ALLOCATED.load();
    arena::begin_request_scope();
    arena::begin_request_scope();
    EXPECT_EQ(arena::request_scope_depth(), 0u);
    EXPECT_FALSE(arena::request_scope_active());
    void* p = gc::alloc_bytes(8, 10);
    EXPECT_FALSE(arena::in_current_arena(p));
    EXPECT_EQ(arena::HEAP_ALLOCATED.load() - before, 10u);
    arena::end_request_scope();
    EXPECT_TRUE(log.entries.empty());
    arena::end_request_scope();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"db", "xml", "strtr"}));
    EXPECT_TRUE(gc::prestart_activity() & gc::startup::session::SCOPE_RAN);
}

namespace {
void allocate_during_reset(void*) { gc::alloc_bytes(8, 8); }
}  // namespace

TEST(ArenaFatal, NestedArenaAccessEndsTheProcess) {
    if (!childproc::in_child()) {
        auto r = childproc::run("ArenaFatal.NestedArenaAccessEndsTheProcess");
        EXPECT_TRUE(r.aborted());
        EXPECT_EQ(r.err, "request arena already in use\n");
        return;
    }
    arena::begin_request_scope();
    arena::add_destructor(allocate_during_reset, nullptr);
    tavun_arena_reset();  // the destructor allocates in the arena being reset
}

TEST(ArenaFatal, ScopeOrAllocationAfterParentShutdown) {
    for (const char* which : {"scope", "alloc"}) {
        if (!childproc::in_child()) {
            auto r = childproc::run("ArenaFatal.ScopeOrAllocationAfterParentShutdown",
                                    {std::string("TAVUN_TEST_WHICH=") + which});
            EXPECT_TRUE(r.aborted()) << which;
            EXPECT_EQ(r.err, "[Tavun GC] root protocol error: PHP entry after parent GC shutdown\n") << which;
            continue;
        }
        gc::startup::session::set_parent_shutdown();
        if (std::string(std::getenv("TAVUN_TEST_WHICH")) == "scope")
            arena::begin_request_scope();
        else
            gc::alloc_bytes(8, 1);
        return;
    }
}

// The hooks the modules register keep the fixed end-of-request order.
TEST(Arena, RegisteredRequestHooksKeepTheirOrder) {
    std::vector<std::string> names;
    for (const module::RequestHook& h : arena::request_hooks()) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"database", "xml", "stdlib_str request state", "hash contexts",
                                              "stdlib_math.mt_rand", "ini overrides"}));
}
