// Multibyte text over 1 MB of Chinese text: mb_strlen, mb_substr (a slice
// from the middle), mb_strtolower, mb_convert_encoding UTF-8 to GBK and
// back, and htmlspecialchars of 1 MB of markup. bench/compare_php_mbstring.sh
// runs the same operations in php-cli.
//
// Every iteration runs in a request scope of its own, so its results live in
// the request arena and are released at the scope's end, as a request's are.
#include <benchmark/benchmark.h>

#include <string>

#include "arena/arena.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval s(std::string_view b) { return value::from_str(b); }
Pval none() { return value::absent(); }

// About 1 MB of Chinese prose (three bytes a character) with some ASCII.
const Pval& chinese() {
    static Pval v = [] {
        std::string t;
        while (t.size() < (1u << 20)) t += "中文文本处理：你好，世界！这是一个测试句子 ABC 123。";
        return s(t);
    }();
    return v;
}

const Pval& markup() {
    static Pval v = [] {
        std::string t;
        while (t.size() < (1u << 20)) t += "<p class=\"x\">Tom & Jerry's \"show\" 中文</p>\n";
        return s(t);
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

void BM_MbStrlen1MB(benchmark::State& state) {
    const Pval t = chinese();
    if (value::int_of(tavun_mb_strlen(t, none())) <= 300000) state.SkipWithError("wrong count");
    run(state, [&] { return tavun_mb_strlen(t, none()); });
}

void BM_MbSubstr1MB(benchmark::State& state) {
    const Pval t = chinese(), start = value::integer(100000), length = value::integer(1000);
    if (value::string_length(tavun_mb_substr(t, start, length)) < 2000) state.SkipWithError("wrong slice");
    run(state, [&] { return tavun_mb_substr(t, start, length); });
}

void BM_MbStrtolower1MB(benchmark::State& state) {
    const Pval t = chinese();
    if (value::string_length(tavun_mb_strtolower(t)) != value::string_length(t)) state.SkipWithError("wrong length");
    run(state, [&] { return tavun_mb_strtolower(t); });
}

void BM_MbConvertToGbk1MB(benchmark::State& state) {
    const Pval t = chinese(), gbk = s("GBK");
    run(state, [&] { return tavun_fn_mb_convert_encoding(t, gbk, none()); });
}

void BM_MbConvertFromGbk1MB(benchmark::State& state) {
    const Pval gbk = s("GBK"), utf8 = s("UTF-8");
    const Pval in = tavun_fn_mb_convert_encoding(chinese(), gbk, none());
    if (value::string_length(tavun_fn_mb_convert_encoding(in, utf8, gbk)) != value::string_length(chinese()))
        state.SkipWithError("no round trip");
    run(state, [&] { return tavun_fn_mb_convert_encoding(in, utf8, gbk); });
}

void BM_Htmlspecialchars1MB(benchmark::State& state) {
    const Pval t = markup();
    run(state, [&] { return tavun_fn_htmlspecialchars(t, none(), none(), none()); });
}

}  // namespace

BENCHMARK(BM_MbStrlen1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MbSubstr1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MbStrtolower1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MbConvertToGbk1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MbConvertFromGbk1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Htmlspecialchars1MB)->Unit(benchmark::kMicrosecond);
