// Root frames run on every compiled call: entering a frame of a few slots and
// restoring it must stay a handful of thread-local vector operations.
#include <benchmark/benchmark.h>

#include "tavun.h"

static void BM_RootFrameEnterRestore(benchmark::State& state) {
    Pval slots[4] = {};
    TavunRootDescriptor d[4];
    for (int i = 0; i < 4; i++) d[i] = {reinterpret_cast<uint64_t>(&slots[i]), TAVUN_ROOT_VALUE_SLOT, 0};
    tavun_gc_roots_restore(tavun_gc_roots_enter(TAVUN_ROOT_ABI, d, 4));  // registers the thread's mutator once
    for (auto _ : state) {
        uint64_t depth = tavun_gc_roots_enter(TAVUN_ROOT_ABI, d, 4);
        benchmark::DoNotOptimize(depth);
        tavun_gc_roots_restore(depth);
    }
}
BENCHMARK(BM_RootFrameEnterRestore);

static void BM_RootFrameEnterCall(benchmark::State& state) {
    Pval args[2] = {tavun_pval_int(1), tavun_pval_int(2)};
    for (auto _ : state) {
        uint64_t depth = tavun_gc_roots_enter_call(TAVUN_ROOT_ABI, tavun_pval_null(), args, 2);
        tavun_gc_roots_restore(depth);
    }
}
BENCHMARK(BM_RootFrameEnterCall);

static void BM_NativeDepthQuery(benchmark::State& state) {
    tavun_gc_roots_restore(tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0));
    for (auto _ : state) benchmark::DoNotOptimize(tavun_gc_native_depth());
}
BENCHMARK(BM_NativeDepthQuery);
