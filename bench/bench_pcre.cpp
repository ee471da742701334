// The regex engine through the preg_* entries: a literal search in 10 MB, a
// class-and-quantifier pattern, an alternation of ten words, an anchored
// log-line pattern with captures, preg_replace with back references,
// preg_split on a class, and a pathological pattern that ends at the step
// limit. bench/compare_php_pcre.sh runs the same calls in php-cli.
//
// Every iteration runs in a request scope of its own, so its results live in
// the request arena and are released at the scope's end.
#include <benchmark/benchmark.h>

#include <string>

#include "arena/arena.h"
#include "pcre/pcre.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval s(std::string_view b) { return value::from_str(b); }
Pval none() { return value::absent(); }

// 10 MB of words; "needle" closes it.
const Pval& big() {
    static Pval v = [] {
        std::string t;
        const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet ", "consectetur ", "adipiscing ", "elit "};
        for (int i = 0; t.size() < (10u << 20) - 8; i++) t += words[i % 8];
        t += "needle!";
        return s(t);
    }();
    return v;
}

// 1 MB of log lines.
const Pval& log_lines() {
    static Pval v = [] {
        std::string t;
        for (int i = 0; t.size() < (1u << 20); i++)
            t += "2026-12-27 10:" + std::to_string(10 + i % 50) + ":00 [INFO] request " + std::to_string(i) +
                 " served in " + std::to_string(i % 97) + "ms\n";
        return s(t);
    }();
    return v;
}

// 1 MB of prose.
const Pval& prose() {
    static Pval v = [] {
        std::string t;
        while (t.size() < (1u << 20)) t += "The quick brown fox jumps over the lazy dog, 42 times. ";
        return s(t);
    }();
    return v;
}

int64_t second_int(Pval pair) { return value::int_of(value::array_block(pair)->entries[1].value); }

template <class F>
void run(benchmark::State& state, int64_t bytes, F f) {
    for (auto _ : state) {
        arena::begin_request_scope();
        benchmark::DoNotOptimize(f());
        arena::end_request_scope();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes);
}

int64_t len(Pval v) { return static_cast<int64_t>(value::string_bytes(v).size()); }

void BM_PcreLiteral10MB(benchmark::State& state) {
    run(state, len(big()), [] {
        Pval r = tavun_fn_preg_match(s("/needle/"), big(), none(), none(), none());
        if (second_int(r) != 1) std::abort();
        return r;
    });
}

void BM_PcreClassQuantifier(benchmark::State& state) {
    run(state, len(prose()), [] {
        Pval r = tavun_fn_preg_match_all(s("/[a-z]+,\\s\\d+/"), prose(), none(), none(), none());
        if (second_int(r) == 0) std::abort();
        return r;
    });
}

void BM_PcreAlternation10(benchmark::State& state) {
    run(state, len(prose()), [] {
        Pval r = tavun_fn_preg_match_all(
            s("/apple|banana|cherry|grape|lemon|mango|peach|pear|plum|lazy/"), prose(), none(), none(), none());
        if (second_int(r) == 0) std::abort();
        return r;
    });
}

void BM_PcreLogLine(benchmark::State& state) {
    run(state, len(log_lines()), [] {
        Pval r = tavun_fn_preg_match_all(s("/^(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):\\d\\d \\[(\\w+)\\] (.*)$/m"),
                                         log_lines(), none(), none(), none());
        if (second_int(r) == 0) std::abort();
        return r;
    });
}

void BM_PcreReplaceBackrefs(benchmark::State& state) {
    run(state, len(prose()), [] {
        Pval r = tavun_fn_preg_replace(s("/(\\w+) (fox|dog)/"), s("$2 $1"), prose(), none(), none());
        if (second_int(r) == 0) std::abort();
        return r;
    });
}

void BM_PcreSplitClass(benchmark::State& state) {
    run(state, len(prose()), [] { return tavun_fn_preg_split(s("/[\\s,.]+/"), prose(), none(), none()); });
}

// Nested repeats before a class: no literal every match takes, so nothing
// ends the search early and it backtracks to the step limit.
void BM_PcrePathological(benchmark::State& state) {
    const Pval subject = s(std::string(28, 'a'));
    run(state, 28, [&] {
        Pval r = tavun_fn_preg_match(s("/(a+)+[bc]/"), subject, none(), none(), none());
        if (pcre::last_error() != 2) std::abort();
        return r;
    });
}

}  // namespace

BENCHMARK(BM_PcreLiteral10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcreClassQuantifier)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcreAlternation10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcreLogLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcreReplaceBackrefs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcreSplitClass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcrePathological)->Unit(benchmark::kMillisecond);
