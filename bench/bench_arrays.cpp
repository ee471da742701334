// Array entry points and sorts as compiled code calls them: foreach by index,
// element set/get through the copy-on-write entry points on packed and
// string-keyed arrays, sort of 10^6 ints and of 10^6 short strings, usort of
// 10^6 ints. Each benchmark checks its result. bench/compare_php_arrays.sh
// runs the same loops in php-cli.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "cow/cow.h"
#include "tavun.h"
#include "value/array.h"

using namespace tavun;

namespace {

Pval packed_list(int64_t n) {
    TavunArray a = TavunArray::with_capacity(n);
    for (int64_t i = 0; i < n; i++) a.push(value::integer(i));
    return cow::new_array(a);
}

// The same pseudo-random permutation of 0..n-1 php's loop builds.
Pval shuffled_list(int64_t n) {
    TavunArray a = TavunArray::with_capacity(n);
    for (int64_t i = 0; i < n; i++) a.push(value::integer((i * 7919) % n));
    return cow::new_array(a);
}

// A comparator called through the program's call guard, as a compiled
// closure would be: the guard receives the callable and both values.
Pval int_compare_guard(Pval, const Pval* args, uint32_t, uint32_t* threw) {
    *threw = 0;
    int64_t a = value::int_of(args[0]), b = value::int_of(args[1]);
    return value::integer(a < b ? -1 : (a > b ? 1 : 0));
}

}  // namespace

static void BM_ForeachPacked(benchmark::State& state) {
    const int64_t n = state.range(0);
    Pval a = packed_list(n);
    for (auto _ : state) {
        Pval src = tavun_share(tavun_iterable(a));
        int64_t sum = 0;
        uint64_t len = tavun_array_iter_len(src);
        for (uint64_t i = 0; i < len; i++) {
            Pval k = tavun_array_iter_key(src, i);
            Pval v = tavun_share(tavun_array_iter_val(src, i));
            sum += value::int_of(v) + value::int_of(k);
        }
        if (sum != n * (n - 1)) state.SkipWithError("wrong sum");
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ForeachPacked)->Arg(1000000);

static void BM_ArraySetGetPacked(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        Pval a = tavun_array_separate(value::null());
        for (int64_t i = 0; i < n; i++) a = tavun_array_set_cow(a, value::integer(i), value::integer(i));
        int64_t sum = 0;
        for (int64_t i = 0; i < n; i++) sum += value::int_of(tavun_array_get(a, value::integer(i)));
        if (sum != n * (n - 1) / 2) state.SkipWithError("wrong sum");
        cow::block_of(a)->free_storage();
    }
    state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_ArraySetGetPacked)->Arg(100000);

static void BM_ArraySetGetHashed(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::vector<Pval> keys;
    for (int64_t i = 0; i < n; i++) keys.push_back(value::from_str("key" + std::to_string(i)));
    for (auto _ : state) {
        Pval a = tavun_array_separate(value::null());
        for (int64_t i = 0; i < n; i++) a = tavun_array_set_cow(a, keys[i], value::integer(i));
        int64_t sum = 0;
        for (int64_t i = 0; i < n; i++) sum += value::int_of(tavun_array_get(a, keys[i]));
        if (sum != n * (n - 1) / 2) state.SkipWithError("wrong sum");
        cow::block_of(a)->free_storage();
    }
    state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_ArraySetGetHashed)->Arg(100000);

static void BM_SortInts(benchmark::State& state) {
    const int64_t n = state.range(0);
    Pval a = shuffled_list(n);
    for (auto _ : state) {
        Pval r = tavun_fn_sort(a, value::absent());
        if (value::int_of(tavun_array_iter_val(r, n - 1)) != n - 1) state.SkipWithError("not sorted");
        cow::block_of(r)->free_storage();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortInts)->Arg(1000000)->Unit(benchmark::kMillisecond);

static void BM_SortStrings(benchmark::State& state) {
    const int64_t n = state.range(0);
    TavunArray l = TavunArray::with_capacity(n);
    char buf[32];
    for (int64_t i = 0; i < n; i++)
        l.push(value::from_str(std::string_view(buf, std::snprintf(buf, sizeof buf, "w%lld", static_cast<long long>((i * 7919) % n)))));
    Pval a = cow::new_array(l);
    for (auto _ : state) {
        Pval r = tavun_fn_sort(a, value::absent());
        Pval first = tavun_array_iter_val(r, 0);
        if (value::string_bytes(first) != "w0") state.SkipWithError("not sorted");
        cow::block_of(r)->free_storage();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortStrings)->Arg(1000000)->Unit(benchmark::kMillisecond);

static void BM_UsortInts(benchmark::State& state) {
    const int64_t n = state.range(0);
    Pval a = shuffled_list(n);
    callable::set_call_guard(int_compare_guard);
    Pval cb = value::from_str("cmp");
    for (auto _ : state) {
        Pval r = tavun_fn_usort(a, cb);
        if (value::int_of(tavun_array_iter_val(r, n - 1)) != n - 1) state.SkipWithError("not sorted");
        cow::block_of(r)->free_storage();
    }
    callable::set_call_guard(nullptr);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UsortInts)->Arg(1000000)->Unit(benchmark::kMillisecond);
