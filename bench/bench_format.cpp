// sprintf of mixed formats, number_format, and 1000-digit bcmul and bcdiv.
// bench/compare_php_format.sh times the same calls in php-cli (and the bc
// products and quotients in bc(1)).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// The text is compared once, on a call made after the loop, so the comparison stays out of the
// timed part.
void BM_SprintfMixed(benchmark::State& state) {
    // The first element is the format itself and the other eight feed its conversions in order, so
    // the count passed with the array is 9.
    Pval args[] = {value::from_str("%05d|%-8s|%.3f|%x|%e|%'*10.2f|%s|%u"),
                   value::integer(42),
                   value::from_str("name"),
                   value::floating(3.14159265),
                   value::integer(255),
                   value::floating(1234.5678),
                   value::floating(-2.5),
                   value::from_str("tail"),
                   value::integer(-1)};
    for (auto _ : state) {
        Pval r = tavun_fn_sprintf(args, 9);
        benchmark::DoNotOptimize(r);
    }
    Pval text = tavun_fn_sprintf(args, 9);
    std::string_view out = value::string_bytes(text);
    // `%'*10.2f` pads with stars: -2.50 has five characters, so five stars fill the width of 10.
    // `%u` shows -1 as its unsigned 64-bit value.
    if (out != "00042|name    |3.142|ff|1.234568e+3|*****-2.50|tail|18446744073709551615") state.SkipWithError("wrong text");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SprintfMixed);

void BM_NumberFormat(benchmark::State& state) {
    // With both separators absent, the expected text has a comma between thousands and a point
    // before the decimals.
    Pval num = value::floating(1234567.891), dec = value::integer(2), absent = value::absent();
    for (auto _ : state) {
        Pval r = tavun_fn_number_format(num, dec, absent, absent);
        benchmark::DoNotOptimize(r);
    }
    Pval text = tavun_fn_number_format(num, dec, absent, absent);
    if (value::string_bytes(text) != "1,234,567.89")
        state.SkipWithError("wrong text");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumberFormat);

// The operands php-cli and bc(1) use too: 1000 digits of a repeating pattern.
std::string digits(size_t n, int seed) {
    std::string s;
    // The remainder is 0 to 8, so digits run from 1 to 9 and a leading zero can't shorten the
    // number. Seed 1 gives 297531864, repeated.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('1' + (i * 7 + static_cast<size_t>(seed)) % 9);
    return s;
}

void BM_Bcmul1000(benchmark::State& state) {
    Pval a = value::from_str(digits(1000, 1)), b = value::from_str(digits(1000, 4)), absent = value::absent();
    for (auto _ : state) {
        Pval r = tavun_fn_bcmul(a, b, absent);
        benchmark::DoNotOptimize(r);
    }
    Pval product = tavun_fn_bcmul(a, b, absent);
    // Two 1000-digit factors give 1999 or 2000 digits. This checks the length alone, not the
    // digits.
    if (value::string_bytes(product).size() < 1999) state.SkipWithError("wrong length");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bcmul1000);

void BM_Bcdiv1000(benchmark::State& state) {
    // A 2000-digit dividend over a 1000-digit divisor: a 1000-digit quotient.
    Pval a = value::from_str(digits(2000, 2)), b = value::from_str(digits(1000, 5)), absent = value::absent();
    for (auto _ : state) {
        Pval r = tavun_fn_bcdiv(a, b, absent);
        benchmark::DoNotOptimize(r);
    }
    Pval quotient = tavun_fn_bcdiv(a, b, absent);
    // The dividend starts with 31 and the divisor with 64, so the integer part has 2000 - 1000 =
    // 1000 digits; a larger leading part would give 1001.
    if (value::string_bytes(quotient).size() < 1000) state.SkipWithError("wrong length");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bcdiv1000);

}  // namespace
