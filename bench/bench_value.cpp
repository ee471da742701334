// String appends and array insert/lookup. Each benchmark checks its result.
#include <benchmark/benchmark.h>

#include "value/array.h"

using namespace tavun;

static void BM_StringAppend(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        // The string starts empty in each iteration, so the timed work is always n one-byte
        // appends from length 0 to n.
        Pval s = value::empty_string();
        for (int64_t i = 0; i < n; i++) s = value::concat_values(s, "x");
        if (value::string_length(s) != static_cast<uint64_t>(n)) state.SkipWithError("wrong length");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StringAppend)->Arg(100000);

static void BM_ArrayPushAndGetPacked(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        TavunArray a = TavunArray::with_capacity(0);
        for (int64_t i = 0; i < n; i++) a.push(value::integer(i));
        int64_t sum = 0;
        for (int64_t i = 0; i < n; i++) sum += value::int_of(a.get(value::integer(i)));
        // The values 0 to n-1 add up to n(n-1)/2. For n = 100000 that is 4999950000, too big for
        // 32 bits, hence the int64_t sum.
        if (sum != n * (n - 1) / 2) state.SkipWithError("wrong sum");
        // Released inside the loop, so each iteration grows a new array from capacity 0 and the
        // release is part of the measured time.
        a.free_storage();
    }
    // Two items per element: one push and one get.
    state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_ArrayPushAndGetPacked)->Arg(100000);

static void BM_ArraySetAndGetHashed(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::vector<Pval> keys;
    // Keys are built before the timed loop, so formatting and creating them is not measured; set
    // and get then use the same key values.
    for (int64_t i = 0; i < n; i++) keys.push_back(value::from_str("key" + std::to_string(i)));
    for (auto _ : state) {
        TavunArray a = TavunArray::with_capacity(0);
        for (int64_t i = 0; i < n; i++) a.set(keys[i], value::integer(i));
        int64_t sum = 0;
        for (int64_t i = 0; i < n; i++) sum += value::int_of(a.get(keys[i]));
        if (sum != n * (n - 1) / 2) state.SkipWithError("wrong sum");
        a.free_storage();
    }
    state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_ArraySetAndGetHashed)->Arg(100000);
