// The sprintf engine on arbitrary formats with a fixed set of values: it
// either returns text or raises a PHP error, and never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors/errors.h"
#include "format/format.h"
#include "value/pval.h"

using namespace tavun;

// The widths and precisions a format names may add up to at most this many
// bytes of padding: a result has no bound of its own below INT_MAX a field,
// and a format of a few bytes asking for gigabytes would only measure the
// fuzzer's memory limit.
constexpr uint64_t PADDING_MOST = uint64_t{1} << 26;

bool asks_too_much(std::string_view format) {
    uint64_t total = 0, run = 0;
    for (char c : format) {
        if (c >= '0' && c <= '9') {
            run = run > PADDING_MOST ? run : run * 10 + uint64_t(c - '0');
            continue;
        }
        total += run;
        run = 0;
        if (total > PADDING_MOST) return true;
    }
    return total + run > PADDING_MOST;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view format(reinterpret_cast<const char*>(data), size);
    if (asks_too_much(format)) return 0;
    const Pval values[] = {value::integer(-42), value::floating(1234.5678), value::from_str("text"),
                           value::floating(-0.0), value::integer(INT64_MIN), value::floating(1e300)};
    try {
        (void)format::php_sprintf(format, values);
    } catch (const errors::Raise&) {
    }
    return 0;
}
