// support: the decimal syntax strtod reads, checked before it is asked: an
// optional sign, digits with an optional point and fraction (at least one
// digit), an optional exponent with at least one digit; or inf, infinity,
// nan in any ASCII case. No white space, no hexadecimal.
#pragma once

#include <string_view>

#include "support/ascii.h"

namespace tavun::support {

inline bool decimal_syntax(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    std::string_view rest = s.substr(i);
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
        size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, exp++;
        if (exp == 0) return false;
    }
    return i == s.size();
}

}  // namespace tavun::support
