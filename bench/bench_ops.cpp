// The operator entry points compiled code calls in its inner loops: tavun_add,
// tavun_concat and the comparisons, through the exported C interface. Each
// benchmark checks its result.
#include <benchmark/benchmark.h>

#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

// $s = 0; for ($i = 0; $i < $n; $i++) $s = $s + $i;
static void BM_AddInt(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        Pval s = tavun_pval_int(0);
        for (int64_t i = 0; i < n; i++) s = tavun_add(s, tavun_pval_int(i));
        if (value::int_of(s) != n * (n - 1) / 2) state.SkipWithError("wrong sum");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddInt)->Arg(100000);

// $s = 0.5; for (...) $s = $s + $i;  (float + int)
static void BM_AddFloat(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        Pval s = tavun_pval_float(0.5);
        for (int64_t i = 0; i < n; i++) s = tavun_add(s, tavun_pval_int(i));
        if (value::float_of(s) != 0.5 + static_cast<double>(n * (n - 1) / 2)) state.SkipWithError("wrong sum");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddFloat)->Arg(100000);

// $s = 0; for (...) $s = $s + "12";  (numeric string operand)
static void BM_AddNumericString(benchmark::State& state) {
    const int64_t n = state.range(0);
    Pval twelve = tavun_pval_string("12", 2);
    for (auto _ : state) {
        Pval s = tavun_pval_int(0);
        for (int64_t i = 0; i < n; i++) s = tavun_add(s, twelve);
        if (value::int_of(s) != 12 * n) state.SkipWithError("wrong sum");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddNumericString)->Arg(100000);

// $s = ""; for (...) $s = $s . "x";
static void BM_ConcatString(benchmark::State& state) {
    const int64_t n = state.range(0);
    Pval x = tavun_pval_string("x", 1);
    for (auto _ : state) {
        Pval s = tavun_pval_string(nullptr, 0);
        for (int64_t i = 0; i < n; i++) s = tavun_concat(s, x);
        if (value::string_length(s) != static_cast<uint64_t>(n)) state.SkipWithError("wrong length");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConcatString)->Arg(100000);

// $s = ""; for (...) $s = $s . $i;  (int converted to text)
static void BM_ConcatInt(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        Pval s = tavun_pval_string(nullptr, 0);
        for (int64_t i = 0; i < n; i++) s = tavun_concat(s, tavun_pval_int(i % 10));
        if (value::string_length(s) != static_cast<uint64_t>(n)) state.SkipWithError("wrong length");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConcatInt)->Arg(100000);

// $c = 0; for ($i = 0; $i < $n; $i++) $c += step($i);  with $c checked
// against `want` after each pass.
template <class Step>
static void count_loop(benchmark::State& state, int64_t want, const char* error, Step step) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        int64_t c = 0;
        for (int64_t i = 0; i < n; i++) c += step(i);
        if (c != want) state.SkipWithError(error);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// $c = 0; for (...) if ($i < $m) $c++;
static void BM_LtInt(benchmark::State& state) {
    const int64_t n = state.range(0);
    Pval m = tavun_pval_int(n / 2);
    count_loop(state, n / 2, "wrong count", [&](int64_t i) { return tavun_lt(tavun_pval_int(i), m).payload; });
}
BENCHMARK(BM_LtInt)->Arg(100000);

// $c = 0; for (...) if ($i == $f) $c++;  (int == float)
static void BM_EqIntFloat(benchmark::State& state) {
    Pval f = tavun_pval_float(7.0);
    count_loop(state, 1, "wrong count", [&](int64_t i) { return tavun_eq(tavun_pval_int(i), f).payload; });
}
BENCHMARK(BM_EqIntFloat)->Arg(100000);

// $c = 0; for (...) if ($a == $b) $c++;  (two equal 10-byte strings)
static void BM_EqString(benchmark::State& state) {
    Pval a = tavun_pval_string("abcdefghij", 10), b = tavun_pval_string("abcdefghij", 10);
    count_loop(state, state.range(0), "wrong count", [&](int64_t) { return tavun_eq(a, b).payload; });
}
BENCHMARK(BM_EqString)->Arg(100000);

// $c = 0; for (...) $c += $a <=> $b;  (strings differing in the last byte)
static void BM_SpaceshipString(benchmark::State& state) {
    Pval a = tavun_pval_string("abcdefghij", 10), b = tavun_pval_string("abcdefghik", 10);
    count_loop(state, -state.range(0), "wrong sum", [&](int64_t) { return value::int_of(tavun_spaceship(a, b)); });
}
BENCHMARK(BM_SpaceshipString)->Arg(100000);

// $c = 0; for (...) if ($i === $m) $c++;
static void BM_IdenticalInt(benchmark::State& state) {
    Pval m = tavun_pval_int(5);
    count_loop(state, 1, "wrong count", [&](int64_t i) { return tavun_identical(tavun_pval_int(i), m).payload; });
}
BENCHMARK(BM_IdenticalInt)->Arg(100000);
