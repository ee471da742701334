// Several mutators allocate, publish roots and pass safepoints while
// another thread keeps collecting; every live block keeps its canary.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "arena/arena.h"
#include "gc/alloc.h"
#include "gc/schedule.h"
#include "heap_fixture.h"
#include "value/array.h"

using namespace tavun;
using heapfix::Bound;
using heapfix::Rooted;

namespace {

constexpr uint64_t CANARY = 0xC0DEC0DEC0DEC0DEull;

// A link of a test chain. owner and index are there so that a walk can tell a cell that was freed
// and reused by another chain, or by another place in the same one, from the cell it expects.
struct Cell {
    Pval next;
    uint64_t canary;
    uint64_t owner;
    uint64_t index;
};
std::atomic<uint64_t> g_made{0};
std::atomic<uint64_t> g_freed{0};
// Reporting next is what lets one rooted head keep its whole chain alive.
void cell_trace(void* b, gc::Tracer& t) { gc::value_edge(t, static_cast<Cell*>(b)->next); }
// Clearing the canary makes a second release of the same cell abort, and makes a walk that reaches
// a released cell fail.
void cell_release(void* b) {
    auto* c = static_cast<Cell*>(b);
    if (c->canary != CANARY) std::abort();  // freed twice or overwritten
    c->canary = 0;
    g_freed++;
}
const gc::BlockOps CELL_OPS{"test cell", cell_trace, cell_release, nullptr, nullptr};

// Builds from the tail, so the head ends up with index 0: for length 3 the first cell made gets
// index 2. Until the caller stores the result, the chain is held by a local and no root slot, so
// no safepoint may be added in this loop.
Pval chain(uint64_t owner, uint64_t length) {
    Pval next = value::null();
    for (uint64_t i = 0; i < length; i++) {
        auto* c = static_cast<Cell*>(gc::alloc_managed(CELL_OPS, 8, sizeof(Cell)));
        *c = Cell{next, CANARY, owner, length - 1 - i};
        g_made++;
        next = Pval{reinterpret_cast<uint64_t>(c), TAVUN_T_REFERENCE};
    }
    return next;
}

// Walks a chain; false when a cell lost its canary or its place.
bool chain_ok(Pval head, uint64_t owner, uint64_t length) {
    // n is both the index expected next and the number of cells seen, so a chain cut short fails
    // the final comparison. Length 0 is a plain null and passes.
    uint64_t n = 0;
    for (Pval p = head; p.tag == TAVUN_T_REFERENCE; n++) {
        auto* c = reinterpret_cast<Cell*>(p.payload);
        if (c->canary != CANARY || c->owner != owner || c->index != n) return false;
        p = c->next;
    }
    return n == length;
}

// Runs on its own thread, which must register as a mutator and bind the heap before it allocates.
// The inner block destroys the roots before the heap is taken back and the mutator is dropped.
void mutator_body(Bound* b, uint64_t owner, int rounds, std::atomic<bool>* bad) {
    gc::COMPILER_MUTATOR.emplace(b->world->register_mutator());
    gc::allocation::bind_heap(b->heap);
    {
        constexpr size_t K = 16;
        Rooted roots(K);
        uint64_t lengths[K] = {};
        for (int r = 0; r < rounds; r++) {
            // Storing into a used slot turns its older chain into garbage. Round 20 uses slot 4
            // with 7 cells and drops the 5 cells stored in round 4.
            size_t k = static_cast<size_t>(r) % K;
            uint64_t len = 1 + static_cast<uint64_t>(r) % 7;
            roots[k] = chain(owner, len);
            lengths[k] = len;
            gc::alloc_bytes(8, 64 + static_cast<size_t>(r % 500));  // garbage
            chain(owner, 3);                                          // garbage cells
            // Walks every filled slot after this round's allocations, so a live cell wrongly freed
            // earlier and reused since shows up as a mismatch. Length 0 marks a slot not filled
            // yet.
            for (size_t i = 0; i < K; i++)
                if (lengths[i] && !chain_ok(roots[i], owner, lengths[i])) bad->store(true);
            tavun_gc_safepoint();
        }
    }
    gc::allocation::take_heap();
    gc::COMPILER_MUTATOR.reset();
}

}  // namespace

TEST(Threads, MutatorsKeepTheirRootedBlocksWhileAnotherThreadCollects) {
    for (bool every_safepoint : {false, true}) {
        // The counters are shared by both passes, so each pass starts them at zero for the final
        // comparison.
        g_made = 0;
        g_freed = 0;
        std::atomic<bool> bad{false};
        {
            Bound b(true);
            gc::allocation::set_collect_at_every_safepoint(every_safepoint);
            std::atomic<bool> done{false};
            std::thread collector([&] {
                gc::COMPILER_MUTATOR.emplace(b.world->register_mutator());
                gc::allocation::bind_heap(b.heap);
                while (!done.load()) {
                    // Pressure makes the next safepoint due at once, without waiting for the
                    // allocation budget to be spent.
                    b.heap->schedule().set_pressure(true);
                    tavun_gc_safepoint();
                    std::this_thread::yield();
                }
                gc::allocation::take_heap();
                gc::COMPILER_MUTATOR.reset();
            });
            std::vector<std::thread> threads;
            int rounds = every_safepoint ? 300 : 3000;
            {
                // This thread is a mutator too: it waits parked.
                auto parked = gc::current_mutator()->park(gc::publish_current_thread_roots());
                ASSERT_TRUE(parked);
                for (uint64_t t = 0; t < 4; t++) threads.emplace_back(mutator_body, &b, t + 1, rounds, &bad);
                // Joining passes no safepoint, so it has to happen while this thread is parked;
                // otherwise a collection would wait for it.
                for (auto& t : threads) t.join();
                // Set only after the mutators have ended, so collections go on for as long as they
                // run.
                done = true;
                collector.join();
            }
            gc::allocation::set_collect_at_every_safepoint(false);
            EXPECT_GT(b.heap->schedule().collections(), 0u);
            // Nothing is rooted any more: one collection frees every cell.
            auto s = b.collect();
            EXPECT_EQ(s[0], 0u);
            EXPECT_EQ(s[1], 0u);
            // Equal counts mean that no cell leaked, those dropped during the run included.
            EXPECT_EQ(g_freed.load(), g_made.load());
        }
        EXPECT_FALSE(bad.load()) << "a live cell lost its canary";
    }
}

TEST(MemoryUsage, WithAHeapStopsTheWorldAndInsideABorrowReadsTheTable) {
    Bound b;
    Rooted roots(1);
    roots[0] = Pval{reinterpret_cast<uint64_t>(gc::alloc_bytes(8, 5000)), TAVUN_T_STRING};
    TavunArray contents = TavunArray::with_capacity(10);
    Pval arr = value::from_array(contents);
    gc::alloc_bytes(8, 0);
    // The zero-length allocation counts as one byte. The array's entry storage is external and
    // enters only the total.
    uint64_t live = 5000 + sizeof(tavun::TavunArray) + 1;
    uint64_t total = live + value::array_block(arr)->external_bytes();
    EXPECT_EQ(tavun_memory_get_usage(value::null()).payload, total);
    EXPECT_EQ(tavun_memory_get_usage(value::boolean(true)).payload, total);  // the argument is ignored
    {
        auto borrow = gc::current_mutator()->native_borrow();
        // No world stop happens inside the borrow, so the external bytes are left out.
        EXPECT_EQ(tavun_memory_get_usage(value::null()).payload, live);
        EXPECT_EQ(tavun_memory_get_peak_usage(value::null()).payload, total);  // raised by the snapshot
    }
    roots[0] = value::null();
    b.collect();
    EXPECT_EQ(tavun_memory_get_usage(value::null()).payload, 0u);  // nothing was rooted but the string
    EXPECT_EQ(tavun_memory_get_peak_usage(value::null()).payload, total);
}

// Uses a fresh thread, which has no heap bound. With the arena disabled it returns early and
// checks nothing.
TEST(MemoryUsage, WithoutAHeapReportsTheArenaAndTheCounter) {
    std::thread t([] {
        if (!arena::arena_enabled()) return;
        arena::begin_request_scope();
        gc::alloc_bytes(8, 300);
        uint64_t counted = arena::HEAP_ALLOCATED.load();
        // A false or absent argument reports the 300 bytes used, a true one the whole arena block.
        // "0" and -0.0 count as false, "00" as true.
        struct Case {
            Pval arg;
            uint64_t own;
        } cases[] = {{value::absent(), 300},
                     {value::null(), 300},
                     {value::boolean(false), 300},
                     {value::integer(0), 300},
                     {value::from_str("0"), 300},
                     {value::floating(-0.0), 300},
                     {value::boolean(true), arena::BLOCK_SIZE},
                     {value::from_str("00"), arena::BLOCK_SIZE},
                     {value::floating(0.5), arena::BLOCK_SIZE}};
        for (const Case& c : cases) {
            uint64_t got = tavun_memory_get_usage(c.arg).payload;
            // The string arguments themselves went into the arena (up to 7
            // bytes are inline, so they did not).
            EXPECT_EQ(got, arena::HEAP_ALLOCATED.load() + c.own) << value::debug_form(c.arg);
            EXPECT_EQ(arena::HEAP_ALLOCATED.load(), counted);
        }
        gc::alloc_bytes(8, 200);
        arena::end_request_scope();
        // The peak is 300 + 200 bytes above the counter and outlives the scope, while current
        // usage falls back to the counter alone.
        EXPECT_EQ(tavun_memory_get_peak_usage(value::null()).payload, counted + 500);
        EXPECT_EQ(tavun_memory_get_usage(value::null()).payload, counted);
    });
    t.join();
}
