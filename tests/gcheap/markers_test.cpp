// The marker pool: its count, its threads made once, and heaps that collect
// at the same time on several threads (one of them marks alone while the
// other holds the pool).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "child.h"
#include "gc/heap_core.h"
#include "gc/marker_pool.h"
#include "support/processors.h"

using namespace tavun;
using gc::HeapCore;

namespace {

// A cell: the next cell of its chain (a raw address, null at the end); its
// release counts. The root is a list block of raw addresses.
struct Cell {
    const Cell* next;
    uint64_t index;
};
struct List {
    uint64_t count;
    const Cell* cells[1];
};
std::atomic<uint64_t> g_released{0};
void cell_trace(void* b, gc::Tracer& t) { t.mark(static_cast<Cell*>(b)->next); }
void cell_release(void*) { g_released.fetch_add(1, std::memory_order_relaxed); }
const gc::BlockOps CELL_OPS{"test marker cell", cell_trace, cell_release, nullptr, nullptr, true};
void list_trace(void* b, gc::Tracer& t) {
    auto* l = static_cast<List*>(b);
    for (uint64_t i = 0; i < l->count; i++) t.mark(l->cells[i]);
}
const gc::BlockOps LIST_OPS{"test marker list", list_trace, nullptr, nullptr, nullptr};

// A heap past the size at which helpers join: a root list of `n` chains of
// three cells, and one dead cell beside each chain. Returns the root.
uintptr_t build(HeapCore& core, size_t n) {
    const gc::BlockKind kind = gc::managed_kind(CELL_OPS);
    auto* list = static_cast<List*>(core.allocate(16, 8 + 8 * n, gc::managed_kind(LIST_OPS)));
    list->count = n;
    for (size_t i = 0; i < n; i++) {
        Cell* tail = nullptr;
        for (int k = 0; k < 3; k++) {
            auto* c = static_cast<Cell*>(core.allocate(16, sizeof(Cell), kind));
            *c = Cell{tail, i};
            tail = c;
        }
        list->cells[i] = tail;
        *static_cast<Cell*>(core.allocate(16, sizeof(Cell), kind)) = Cell{tail, i};  // garbage
    }
    return reinterpret_cast<uintptr_t>(list);
}

constexpr size_t CHAINS = 30000;  // 120,001 blocks, 30,000 of them dead

}  // namespace

// The pool starts its helpers once: later collections with as many markers
// or fewer start none, and asking for more adds only the missing ones. The
// default count is bounded by the heap's size, and a small heap marks alone.
TEST(MarkerPool, HelpersAreStartedOnce) {
    gc::markers::set_marker_count(3);
    EXPECT_EQ(gc::markers::marker_count(), 3u);
    HeapCore core;
    uintptr_t root = build(core, CHAINS);
    core.mark_and_sweep({root});
    const unsigned after_first = gc::markers::pool_threads();
    EXPECT_GE(after_first, 2u);
    for (unsigned count : {3u, 2u, 1u, 3u}) {
        gc::markers::set_marker_count(count);
        EXPECT_EQ(core.mark_and_sweep({root}), 0u);
        EXPECT_EQ(gc::markers::pool_threads(), after_first) << count;
    }
    gc::markers::set_marker_count(std::max(after_first, 3u) + 2);
    core.mark_and_sweep({root});
    EXPECT_EQ(gc::markers::pool_threads(), std::max(after_first, 3u) + 1);
    EXPECT_EQ(core.block_count(), 3 * CHAINS + 1);
    EXPECT_GE(core.last_markers(), 1u);
    EXPECT_LE(core.last_markers(), std::max(after_first, 3u) + 2);
    // By default (TAVUN_GC_MARKERS unset) a heap gets a marker per 2^15
    // blocks at most: three here.
    gc::markers::set_marker_count(0);
    core.mark_and_sweep({root});
    if (!gc::markers::marker_count_chosen()) {
        EXPECT_LE(core.last_markers(), 3u);
    }
    // A heap below 2^16 blocks marks alone, whatever the count.
    gc::markers::set_marker_count(8);
    HeapCore small;
    uintptr_t small_root = build(small, 1000);
    EXPECT_EQ(small.mark_and_sweep({small_root}), 1000u);
    EXPECT_EQ(small.last_markers(), 1u);
    gc::markers::set_marker_count(0);
}

// Heaps collected at the same moment on several threads, each with a crew
// asked for: whichever gets the pool marks with helpers, the others alone,
// and each keeps exactly its own live blocks.
TEST(MarkerPool, HeapsCollectingAtOnceKeepTheirBlocks) {
    gc::markers::set_marker_count(4);
    constexpr int HEAPS = 3;
    g_released = 0;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    std::atomic<int> ready{0};
    for (int h = 0; h < HEAPS; h++) {
        threads.emplace_back([&] {
            HeapCore core;
            uintptr_t root = build(core, CHAINS);
            ready.fetch_add(1);
            while (ready.load() < HEAPS) std::this_thread::yield();
            for (int round = 0; round < 3; round++) {
                const uint64_t freed = core.mark_and_sweep({root});
                if (freed != (round == 0 ? CHAINS : 0)) bad.fetch_add(1);
                if (core.block_count() != 3 * CHAINS + 1) bad.fetch_add(1);
            }
            if (core.mark_and_sweep({}) != 3 * CHAINS + 1) bad.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(g_released.load(), static_cast<uint64_t>(HEAPS) * 4 * CHAINS);
    gc::markers::set_marker_count(0);
}

// The count by default: TAVUN_GC_MARKERS when it is a positive number, else
// the processors the process may run on (read once, in a child process).
TEST(MarkerPool, CountFromTheEnvironment) {
    if (childproc::in_child()) {
        const char* want = std::getenv("TAVUN_TEST_WANT_MARKERS");
        const unsigned expect = want && *want ? static_cast<unsigned>(std::atoi(want))
                                              : static_cast<unsigned>(support::usable_processors());
        if (gc::markers::marker_count() != expect) std::abort();
        return;
    }
    const struct {
        const char* env;
        const char* want;  // empty: the usable processors
    } cases[] = {
        {"TAVUN_GC_MARKERS=3", "3"}, {"TAVUN_GC_MARKERS=1", "1"}, {"TAVUN_GC_MARKERS=0", ""},
        {"TAVUN_GC_MARKERS=two", ""}, {"TAVUN_GC_MARKERS=", ""},   {"TAVUN_GC_MARKERS=4000", "64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        childproc::Result r =
            childproc::run("MarkerPool.CountFromTheEnvironment", {c.env, std::string("TAVUN_TEST_WANT_MARKERS=") + c.want});
        EXPECT_TRUE(r.exited_ok()) << r.err;
    }
}

// Roots claimed before the helpers start, many of them side by side (their
// claims batched by mark word), each reaching a cell far from the others in
// a shuffled order: every cell those roots reach survives, with one marker
// and with crews of several.
TEST(MarkerPool, ManyRootsSideBySideReachFarCells) {
    constexpr size_t N = 70000;
    const gc::BlockKind kind = gc::managed_kind(CELL_OPS);
    for (unsigned count : {1u, 2u, 4u, 9u}) {
        SCOPED_TRACE(count);
        gc::markers::set_marker_count(count);
        HeapCore core;
        std::vector<Cell*> heads(N), far(N);
        for (size_t i = 0; i < N; i++) heads[i] = static_cast<Cell*>(core.allocate(16, sizeof(Cell), kind));
        for (size_t i = 0; i < N; i++) {
            far[i] = static_cast<Cell*>(core.allocate(16, sizeof(Cell), kind));
            *far[i] = Cell{nullptr, i};
            *static_cast<Cell*>(core.allocate(16, sizeof(Cell), kind)) = Cell{far[i], i};  // garbage
        }
        std::vector<size_t> order(N);
        for (size_t i = 0; i < N; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        std::vector<uintptr_t> roots;
        for (size_t i = 0; i < N; i++) {
            *heads[i] = Cell{far[order[i]], i};
            roots.push_back(reinterpret_cast<uintptr_t>(heads[i]));
        }
        EXPECT_EQ(core.mark_and_sweep(std::move(roots)), N);
        EXPECT_EQ(core.block_count(), 2 * N);
        for (size_t i = 0; i < N; i++) {
            ASSERT_EQ(core.owner(reinterpret_cast<uintptr_t>(far[i])), reinterpret_cast<uintptr_t>(far[i])) << i;
            ASSERT_EQ(far[i]->index, i);
        }
    }
    gc::markers::set_marker_count(0);
}
