// Allocation throughput and collection pause of the shared heap.
//
// BM_Allocate/N: N threads, each a mutator of one heap, allocate 2^20 small
// blocks each (string-sized byte blocks and 16-byte managed cells) through
// the allocation interface, passing a safepoint every 64 allocations;
// nothing is kept, so the schedule's collections reclaim everything and the
// figure includes their amortised cost (items/s counts all threads).
// BM_CollectPause/L/M: one collection of a heap holding L live cells (a
// value-slot block roots them) marked by M markers (0: the default, every
// processor the process may run on); reports the pause per collection, wall
// time. The marker count is the collector's setting
// (gc::markers::set_marker_count, as TAVUN_GC_MARKERS would set it).
// BM_CollectPauseShuffled: the same with the slots in a random order, so that
// consecutive edges land on cells all over the pages (as in a heap whose
// blocks were not allocated in the order they are reached).
// BM_CollectPauseWithGarbage: the same 10^6 live cells with 10^6 dead ones
// between them (every other slot of their pages), made again before each
// collection outside the timed part: the pause then includes the sweep of
// 10^6 dead blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/finalize.h"
#include "gc/marker_pool.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "value/pval.h"

using namespace tavun;

namespace {

struct Cell {
    Pval value;
};
void cell_trace(void* b, gc::Tracer& t) { gc::value_edge(t, static_cast<Cell*>(b)->value); }
const gc::BlockOps CELL_OPS{"bench cell", cell_trace, nullptr, nullptr, nullptr, true};

// One thread's work: `n` allocations, a safepoint every 64.
void allocate_loop(const std::shared_ptr<gc::world::World>& world,
                   const std::shared_ptr<gc::shared::SharedHeap>& heap, uint64_t n) {
    gc::COMPILER_MUTATOR.emplace(world->register_mutator());
    gc::allocation::bind_heap(heap);
    for (uint64_t done = 0; done < n; done += 64) {
        for (int i = 0; i < 64; i++) {
            if (i & 1) {
                auto* c = static_cast<Cell*>(gc::alloc_managed(CELL_OPS, 8, sizeof(Cell)));
                benchmark::DoNotOptimize(c);
            } else {
                void* p = gc::alloc_bytes(8, 24 + (i & 31));
                benchmark::DoNotOptimize(p);
            }
        }
        tavun_gc_safepoint();
    }
    // Leaving the world lets the remaining threads stop it without us.
    gc::allocation::take_heap();
    gc::COMPILER_MUTATOR.reset();
}

}  // namespace

// Threads are started by the benchmark itself (not Google Benchmark's thread
// runner, whose barriers would hold a running mutator while another thread
// waits for the world to stop).
static void BM_Allocate(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const uint64_t per_thread = 1 << 20;
    uint64_t collections = 0;
    for (auto _ : state) {
        auto world = gc::world::World::create(std::make_shared<gc::finalize::Queue>());
        auto heap = gc::shared::SharedHeap::create(world).heap;
        heap->schedule().enable(0);
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) pool.emplace_back(allocate_loop, world, heap, per_thread);
        for (auto& t : pool) t.join();
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        collections += heap->schedule().collections();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_thread * threads));
    // A label, not a counter: the CSV reporter needs the same counters in
    // every row of the program.
    state.SetLabel("collections/iteration=" +
                   std::to_string(static_cast<double>(collections) / static_cast<double>(state.iterations())));
}
BENCHMARK(BM_Allocate)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

enum class PauseHeap { Ordered, Shuffled, WithGarbage };

static void collect_pause(benchmark::State& state, PauseHeap shape) {
    const uint64_t live = static_cast<uint64_t>(state.range(0));
    gc::markers::set_marker_count(static_cast<unsigned>(state.range(1)));
    const bool garbage = shape == PauseHeap::WithGarbage;
    auto world = gc::world::World::create(std::make_shared<gc::finalize::Queue>());
    auto heap = gc::shared::SharedHeap::create(world).heap;
    gc::COMPILER_MUTATOR.emplace(world->register_mutator());
    gc::allocation::bind_heap(heap);
    unsigned markers_seen = 0;  // the most markers that took part in one collection
    {
        Pval root{0, TAVUN_T_NULL};
        uint64_t depth = gc::shadow_stack::enter();
        gc::shadow_stack::slot(&root);
        Pval* slots = gc::alloc_value_slots(live);
        root = Pval{reinterpret_cast<uint64_t>(slots), TAVUN_T_REFERENCE};
        auto dead_cell = [] {
            auto* c = static_cast<Cell*>(gc::alloc_managed(CELL_OPS, 8, sizeof(Cell)));
            c->value = value::integer(-1);
        };
        for (uint64_t i = 0; i < live; i++) {
            auto* c = static_cast<Cell*>(gc::alloc_managed(CELL_OPS, 8, sizeof(Cell)));
            c->value = value::integer(static_cast<int64_t>(i));
            slots[i] = Pval{reinterpret_cast<uint64_t>(c), TAVUN_T_REFERENCE};
            if (garbage) dead_cell();
        }
        if (shape == PauseHeap::Shuffled) std::shuffle(slots, slots + live, std::mt19937_64(42));
        bool first = true;
        uint64_t freed_before = 0;  // the heap's count of freed blocks (snapshot word 8)
        for (auto _ : state) {
            // After the first collection the dead cells' slots are free, and
            // the new dead cells fill them again.
            if (garbage && !first) {
                state.PauseTiming();
                for (uint64_t i = 0; i < live; i++) dead_cell();
                state.ResumeTiming();
            }
            first = false;
            auto parked = gc::current_mutator()->park(gc::publish_current_thread_roots());
            auto request = world->request();
            auto stopped = request->wait_stop();
            auto r = heap->collect(*stopped);
            markers_seen = std::max(markers_seen, heap->core().last_markers());
            if (r.words[0] != live + 1) state.SkipWithError("live blocks lost");
            if (garbage && r.words[8] - freed_before != live) state.SkipWithError("dead blocks not freed");
            freed_before = r.words[8];
            stopped.reset();
            request.reset();
            parked.parked.reset();
        }
        gc::shadow_stack::restore(depth);
    }
    state.SetLabel("live blocks=" + std::to_string(live) + " markers=" + std::to_string(gc::markers::marker_count()) +
                   " took part=" + std::to_string(markers_seen));
    gc::markers::set_marker_count(0);
    gc::allocation::take_heap();
    gc::COMPILER_MUTATOR.reset();
}
static void BM_CollectPause(benchmark::State& state) { collect_pause(state, PauseHeap::Ordered); }
BENCHMARK(BM_CollectPause)
    ->ArgsProduct({{100000, 1000000, 10000000}, {1, 2, 4, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
static void BM_CollectPauseShuffled(benchmark::State& state) { collect_pause(state, PauseHeap::Shuffled); }
BENCHMARK(BM_CollectPauseShuffled)
    ->ArgsProduct({{1000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
static void BM_CollectPauseWithGarbage(benchmark::State& state) { collect_pause(state, PauseHeap::WithGarbage); }
BENCHMARK(BM_CollectPauseWithGarbage)
    ->ArgsProduct({{1000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// Context for the figures above on the same machine: the system allocator
// for the same sizes, each block freed after its batch of 64.
static void BM_MallocBaseline(benchmark::State& state) {
    void* batch[64];
    for (auto _ : state) {
        for (int i = 0; i < 64; i++) {
            batch[i] = std::malloc((i & 1) ? 16 : 24 + (i & 31));
            benchmark::DoNotOptimize(batch[i]);
        }
        for (void* p : batch) std::free(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
}
BENCHMARK(BM_MallocBaseline);

// The block table alone (one thread, no mutator checks, no collection).
static void BM_HeapCoreAllocate(benchmark::State& state) {
    auto core = std::make_unique<gc::HeapCore>();
    uint64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 64; i++) benchmark::DoNotOptimize(core->allocate(8, 24 + (i & 31)));
        n += 64;
        if (n % (1 << 20) == 0) core->mark_and_sweep({});
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_HeapCoreAllocate);

// A safepoint with no stop pending and nothing due (the common case in a
// compiled loop): the schedule's countdown, the UI drain hook, and the fiber
// cleanup check, which reads one atomic unless a collection asked for a
// fiber's cleanup.
static void BM_SafepointQuiet(benchmark::State& state) {
    auto world = gc::world::World::create(std::make_shared<gc::finalize::Queue>());
    auto heap = gc::shared::SharedHeap::create(world).heap;
    heap->schedule().enable(0);
    gc::COMPILER_MUTATOR.emplace(world->register_mutator());
    gc::allocation::bind_heap(heap);
    for (auto _ : state) tavun_gc_safepoint();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    gc::allocation::take_heap();
    gc::COMPILER_MUTATOR.reset();
}
BENCHMARK(BM_SafepointQuiet);
