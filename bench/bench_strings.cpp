// Byte-string built-ins on large inputs: strpos and str_contains over a 1 MB
// haystack, str_replace and strtr over a 1 MB text, explode and implode of
// 10^6 parts, base64 of 10 MB. bench/compare_php_strings.sh runs the same
// operations in php-cli (and coreutils base64 for the codec).
//
// Every iteration runs in a request scope of its own, so its results live in
// the request arena and are released at the scope's end, as a request's are.
#include <benchmark/benchmark.h>

#include <string>

#include "arena/arena.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval s(std::string_view b) { return value::from_str(b); }
Pval none() { return value::absent(); }

// 1 MB of words with no "needle" in it; the needle closes the haystack.
const Pval& haystack() {
    static Pval v = [] {
        std::string t;
        const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet ", "consectetur ", "adipiscing ", "elit "};
        for (int i = 0; t.size() < (1u << 20) - 8; i++) t += words[i % 8];
        t += "needle!";
        return s(t);
    }();
    return v;
}

// 1 MB of prose with many short matches for the replacement benchmarks.
const Pval& text() {
    static Pval v = [] {
        std::string t;
        while (t.size() < (1u << 20)) t += "The quick brown fox jumps over the lazy dog. ";
        return s(t);
    }();
    return v;
}

constexpr int PARTS = 1000000;

const Pval& csv_line() {  // "0,1,2,...,999999"
    static Pval v = [] {
        std::string t;
        for (int i = 0; i < PARTS; i++) {
            if (i) t += ',';
            t += std::to_string(i);
        }
        return s(t);
    }();
    return v;
}

const Pval& parts() {
    static Pval v = [] {
        TavunArray a = TavunArray::with_capacity(PARTS);
        for (int i = 0; i < PARTS; i++) a.push(s(std::to_string(i)));
        return value::from_array(a);
    }();
    return v;
}

const Pval& ten_mb() {
    static Pval v = [] {
        // A 4 KB pseudo-random chunk repeated 2560 times (php-cli builds the same).
        std::string chunk(4096, '\0');
        uint32_t x = 12345;
        for (char& c : chunk) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        std::string t;
        t.reserve(10u << 20);
        for (int i = 0; i < 2560; i++) t += chunk;
        return s(t);
    }();
    return v;
}

const Pval& ten_mb_base64() {
    static Pval v = tavun_base64_encode(ten_mb());
    return v;
}

const Pval& strtr_pairs() {
    static Pval v = [] {
        TavunArray a = TavunArray::with_capacity(4);
        a.set(s("quick"), s("slow"));
        a.set(s("fox"), s("cat"));
        a.set(s("lazy"), s("eager"));
        a.set(s("The"), s("A"));
        Pval arr = value::from_array(a);
        value::array_block(arr)->shared = 1;
        return arr;
    }();
    return v;
}

template <class F>
void run(benchmark::State& state, F&& op) {
    for (auto _ : state) {
        arena::begin_request_scope();
        benchmark::DoNotOptimize(op());
        arena::end_request_scope();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Strpos1MB(benchmark::State& state) {
    const Pval h = haystack(), n = s("needle!");
    if (value::int_of(tavun_strpos(h, n, none())) != static_cast<int64_t>(value::string_length(h)) - 7)
        state.SkipWithError("wrong position");
    run(state, [&] { return tavun_strpos(h, n, none()); });
}

void BM_StrContains1MB(benchmark::State& state) {
    const Pval h = haystack(), n = s("needle!");
    if (value::int_of(tavun_str_contains(h, n)) != 1) state.SkipWithError("not found");
    run(state, [&] { return tavun_str_contains(h, n); });
}

void BM_StrReplace1MB(benchmark::State& state) {
    const Pval t = text(), from = s("fox"), to = s("cat");
    run(state, [&] { return tavun_str_replace(from, to, t); });
}

void BM_Strtr1MB(benchmark::State& state) {
    const Pval t = text(), pairs = strtr_pairs();
    run(state, [&] { return tavun_fn_strtr(t, pairs, none()); });
}

void BM_Explode1M(benchmark::State& state) {
    const Pval line = csv_line(), comma = s(",");
    if (value::array_block(tavun_explode(comma, line, none()))->count() != PARTS) state.SkipWithError("wrong count");
    run(state, [&] { return tavun_explode(comma, line, none()); });
}

void BM_Implode1M(benchmark::State& state) {
    const Pval list = parts(), comma = s(",");
    if (value::string_length(tavun_implode(comma, list)) != value::string_length(csv_line()))
        state.SkipWithError("wrong length");
    run(state, [&] { return tavun_implode(comma, list); });
}

void BM_Base64Encode10MB(benchmark::State& state) {
    const Pval in = ten_mb();
    run(state, [&] { return tavun_base64_encode(in); });
}

void BM_Base64Decode10MB(benchmark::State& state) {
    const Pval in = ten_mb_base64();
    if (value::string_length(tavun_base64_decode(in)) != value::string_length(ten_mb()))
        state.SkipWithError("wrong length");
    run(state, [&] { return tavun_base64_decode(in); });
}

}  // namespace

BENCHMARK(BM_Strpos1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrContains1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrReplace1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Strtr1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Explode1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Implode1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode10MB)->Unit(benchmark::kMillisecond);
