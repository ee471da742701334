// libFuzzer target of numeric-string conversion: parse_numeric_prefix on any
// bytes; a number's own text reads back to the same number (an int's decimal
// form, a float's round-trip form: encode, decode); and the comparison of
// two wholly numeric strings is antisymmetric and reflexive. The input is
// split at its first NUL into the two strings.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "common.h"
#include "value/convert.h"
#include "ops/operators.h"
#include "value/pval.h"

using namespace tavun;

namespace {

void check_reads_back(const value::NumericPrefix& p) {
    if (p.kind == value::NUMERIC_NONE) return;
    if (!p.is_float) {
        const value::NumericPrefix q = value::parse_numeric_prefix(std::to_string(p.i));
        fuzz::check(q.kind == value::NUMERIC_WHOLE && !q.is_float && q.i == p.i);
    } else if (std::isfinite(p.d)) {
        const value::NumericPrefix q = value::parse_numeric_prefix(value::float_roundtrip_text(p.d));
        const double back = q.is_float ? q.d : static_cast<double>(q.i);
        fuzz::check(q.kind == value::NUMERIC_WHOLE && back == p.d);
    }
}

int three(ops::Cmp c) { return c == ops::Cmp::UNCOMPARABLE ? 2 : static_cast<int>(c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t nul = all.find('\0');
    const std::string_view a = all.substr(0, nul);
    const std::string_view b = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
    const value::NumericPrefix pa = value::parse_numeric_prefix(a);
    const value::NumericPrefix pb = value::parse_numeric_prefix(b);
    check_reads_back(pa);
    check_reads_back(pb);
    value::to_int(value::from_str(a));
    value::to_float(value::from_str(a));
    if (pa.kind == value::NUMERIC_WHOLE && pb.kind == value::NUMERIC_WHOLE) {
        const int ab = three(ops::compare_numeric_strings(pa, a, pb, b));
        const int ba = three(ops::compare_numeric_strings(pb, b, pa, a));
        fuzz::check(ab != 2 && ab == -ba);
        fuzz::check(three(ops::compare_numeric_strings(pa, a, pa, a)) == 0);
        fuzz::check((ops::php_loose_eq(value::from_str(a), value::from_str(b))) == (ab == 0));
    }
    return 0;
}
