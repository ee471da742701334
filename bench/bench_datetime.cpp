// date() of a full format, strtotime of five common forms, mktime. The same
// loops run in php-cli through bench/compare_php_datetime.sh (default zone
// Asia/Shanghai on both sides).
#include <benchmark/benchmark.h>

#include "datetime/datetime.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Built into a Pval once, ahead of the timed loop, so the loop measures formatting and not the
// making of the format string.
constexpr const char* FULL = "d D j l N S w z W F m M n t L o X x Y y a A B g G h H i s u v e I O P p T Z c r U";
const char* FORMS[5] = {"2024-01-15 10:30:00", "+1 day", "next monday", "first day of next month",
                        "Mon, 15 Jan 2024 10:30:00 GMT"};

void BM_DateFullFormat(benchmark::State& state) {
    Pval fmt = value::from_str(FULL);
    // 1705285800 is 2024-01-15 02:30:00 UTC, which is 10:30:00 in Asia/Shanghai. The loop adds one
    // second per pass, so no two calls format the same moment.
    int64_t ts = 1705285800;
    size_t bytes = 0;
    for (auto _ : state) {
        Pval out = tavun_date(fmt, value::integer(ts++));
        bytes += value::string_length(out);
    }
    if (bytes == 0) state.SkipWithError("empty output");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DateFullFormat);

void BM_StrtotimeFiveForms(benchmark::State& state) {
    Pval forms[5];
    for (int i = 0; i < 5; i++) forms[i] = value::from_str(FORMS[i]);
    Pval base = value::integer(1705285800);
    int64_t sum = 0;
    for (auto _ : state) {
        for (const Pval& f : forms) {
            Pval r = tavun_fn_strtotime(f, base);
            // The type is tested because strtotime reports a form it can't read with a value that
            // is not an integer.
            if (type_code(r) != TAVUN_T_INT) state.SkipWithError("refused");
            sum += value::int_of(r);
        }
    }
    benchmark::DoNotOptimize(sum);
    // One pass parses all five forms, so the factor here must follow the length of FORMS.
    state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_StrtotimeFiveForms);

void BM_Mktime(benchmark::State& state) {
    int64_t day = 1, sum = 0;
    for (auto _ : state) {
        Pval r = tavun_fn_mktime(value::integer(12), value::integer(30), value::integer(15), value::integer(6),
                                 value::integer(day), value::integer(2024));
        // Runs through 1 to 28 and wraps: 27 % 28 + 1 gives 28, then 28 % 28 + 1 gives 1. Each
        // value is a real day of June, so mktime has no overflow into July to carry.
        day = day % 28 + 1;
        sum += value::int_of(r);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mktime);

}  // namespace
