#include <charconv>
#include <cmath>

#include "errors/errors.h"
#include "format/format.h"
#include "stdlib_math/math.h"

namespace tavun::format {

namespace {

// A double has at most 1074 digits after the point; every later digit of
// its exact expansion is 0, so only that many are computed and the rest
// written as zeros.
constexpr uint64_t EXACT_FRACTION_DIGITS = 1100;

}  // namespace

void append_fixed(std::string& out, double d, uint64_t precision) {
    if (std::isnan(d)) { out += "nan"; return; }
    if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
    uint64_t computed = precision < EXACT_FRACTION_DIGITS ? precision : EXACT_FRACTION_DIGITS;
    char buf[330 + EXACT_FRACTION_DIGITS];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, static_cast<int>(computed));
    out.append(buf, r.ptr);
    if (precision > computed) out.append(precision - computed, '0');
}

std::string number_format(double num, int64_t decimals, std::string_view decimal_separator,
                          std::string_view thousands_separator) {
    if (decimals < 0) decimals = 0;
    // Beyond this the text could not be held; the digits past 1074 are zeros
    // anyway.
    if (decimals > (int64_t{1} << 24))
        errors::throw_error("ValueError", "number_format(): Argument #2 ($decimals) must be less than or equal to 16777216");
    double rounded = stdlib_math::round_to(std::fabs(num), decimals);
    std::string fixed;
    if (std::isnan(rounded)) fixed = "NaN";
    else append_fixed(fixed, rounded, static_cast<uint64_t>(decimals));
    size_t point = fixed.find('.');
    std::string_view integer = std::string_view(fixed).substr(0, point);
    std::string out;
    out.reserve(fixed.size() + integer.size() / 3 * thousands_separator.size() + decimal_separator.size() + 1);
    if (num < 0 && rounded != 0.0) out += '-';
    for (size_t i = 0; i < integer.size(); ++i) {
        if (i != 0 && (integer.size() - i) % 3 == 0) out += thousands_separator;
        out += integer[i];
    }
    if (point != std::string::npos) {
        out += decimal_separator;
        out.append(fixed, point + 1, std::string::npos);
    }
    return out;
}

}  // namespace tavun::format
