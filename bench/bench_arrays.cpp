// Array entry points and sorts as compiled code calls them: foreach by index,
// element set/get through the copy-on-write entry points on packed and
// string-keyed arrays, sort of 10^6 ints and of 10^6 short strings, usort of
// 10^6 ints with a compiled comparator. The sorted data is pseudo-random (a
// stride permutation is nearly presorted in runs, which flatters a merge
// sort). Each benchmark checks its result. bench/compare_php_arrays.sh runs
// the same loops in php-cli.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compiled.h"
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

// The pseudo-random ints php's loop builds: x = (x * 1103515245 + 12345)
// mod 2^31 from 42, reduced modulo `range`.
std::vector<int64_t> random_ints(int64_t n, int64_t range) {
    std::vector<int64_t> out;
    int64_t x = 42;
    for (int64_t i = 0; i < n; i++) {
        x = (x * 1103515245 + 12345) % 2147483648;
        out.push_back(x % range);
    }
    return out;
}

Pval random_list(int64_t n) {
    TavunArray a = TavunArray::with_capacity(n);
    for (int64_t v : random_ints(n, 2147483648)) a.push(value::integer(v));
    return cow::new_array(a);
}

// Every 997th pair and the last pair in order.
template <class Less>
bool sorted_sample(Pval r, int64_t n, Less less) {
    for (int64_t i = 1; i < n; i += (i + 997 < n ? 997 : 1))
        if (less(tavun_array_iter_val(r, i), tavun_array_iter_val(r, i - 1))) return false;
    return true;
}
bool int_less(Pval a, Pval b) { return value::int_of(a) < value::int_of(b); }

// fn($x, $y) => $x <=> $y as the compiler emits it: a compiled function with
// its root frame and safepoint, reached by usort through the call guard.
Pval compare_ints(Pval x, Pval y) {
    compiled::Frame<2> f;
    f.enter_with({x, y});
    tavun_gc_safepoint();
    return f.leave(tavun_spaceship(f[0], f[1]));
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
    Pval a = random_list(n);
    for (auto _ : state) {
        Pval r = tavun_fn_sort(a, value::absent());
        if (!sorted_sample(r, n, int_less)) state.SkipWithError("not sorted");
        cow::block_of(r)->free_storage();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortInts)->Arg(1000000)->Unit(benchmark::kMillisecond);

static void BM_SortStrings(benchmark::State& state) {
    const int64_t n = state.range(0);
    TavunArray l = TavunArray::with_capacity(n);
    char buf[32];
    for (int64_t v : random_ints(n, n))
        l.push(value::from_str(std::string_view(buf, std::snprintf(buf, sizeof buf, "w%lld", static_cast<long long>(v)))));
    Pval a = cow::new_array(l);
    auto string_less = [](Pval x, Pval y) { return value::string_bytes(x) < value::string_bytes(y); };
    for (auto _ : state) {
        Pval r = tavun_fn_sort(a, value::absent());
        if (!sorted_sample(r, n, string_less)) state.SkipWithError("not sorted");
        cow::block_of(r)->free_storage();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortStrings)->Arg(1000000)->Unit(benchmark::kMillisecond);

static void BM_UsortInts(benchmark::State& state) {
    const int64_t n = state.range(0);
    Pval a = random_list(n);
    register_program();  // the program's call guard
    compiled::register_function("compare_ints", compare_ints, 2);
    Pval cb = tavun_closure_new("compare_ints", 12, nullptr, 0);
    for (auto _ : state) {
        Pval r = tavun_fn_usort(a, cb);
        if (!sorted_sample(r, n, int_less)) state.SkipWithError("not sorted");
        cow::block_of(r)->free_storage();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UsortInts)->Arg(1000000)->Unit(benchmark::kMillisecond);
