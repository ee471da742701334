// Text forms of values: the Debug form, and the float round-trip text.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "objects/object.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::value {

std::string float_roundtrip_text(double d) {
    if (std::isnan(d)) return "NAN";
    if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
    if (d == 0) return std::signbit(d) ? "-0" : "0";
    // Shortest digits that read back as d, placed as PHP places them with a
    // precision of 17: exponent form when the decimal point would sit more
    // than 17 places right or more than 3 places left of the digits.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    bool neg = sci[0] == '-';
    std::string body = neg ? sci.substr(1) : sci;
    size_t epos = body.find('e');
    std::string mant = body.substr(0, epos);
    int exp10 = std::atoi(body.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    int decpt = exp10 + 1;
    std::string out = neg ? "-" : "";
    if (decpt < -3 || decpt > 17) {
        out += digits[0];
        out += '.';
        out += digits.size() > 1 ? digits.substr(1) : "0";
        out += 'E';
        out += exp10 < 0 ? '-' : '+';
        out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(decpt) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(decpt));
        out += '.';
        out += digits.substr(static_cast<size_t>(decpt));
    }
    return out;
}

std::string to_string_lossy(Pval v) {
    // The scalar and container forms; objects and resources get their
    // conversions-module text once that module provides it.
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "";
        case TAVUN_T_BOOL: return v.payload ? "1" : "";
        case TAVUN_T_INT: return std::to_string(int_of(v));
        case TAVUN_T_FLOAT: return float_roundtrip_text(float_of(v));
        case TAVUN_T_STRING: return std::string(string_bytes(v));
        case TAVUN_T_ARRAY: return "Array";
        case TAVUN_T_OBJECT: return "Object";
        default: return "Resource id #" + std::to_string(v.payload);
    }
}

std::string debug_form(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_NULL: return "null";
        case TAVUN_T_BOOL: return v.payload ? "bool(true)" : "bool(false)";
        case TAVUN_T_INT: return "int(" + std::to_string(int_of(v)) + ")";
        case TAVUN_T_FLOAT: return "float(" + float_roundtrip_text(float_of(v)) + ")";
        case TAVUN_T_STRING: return "string(\"" + to_string_lossy(v) + "\")";
        case TAVUN_T_ARRAY: {
            const TavunArray* a = array_block(v);
            return "array(" + std::to_string(a ? a->count() : 0) + ")";
        }
        case TAVUN_T_OBJECT: return objects::debug_form(v);
        default:
            return "Pval(type=" + std::to_string(type_code(v)) + ", payload=" + std::to_string(v.payload) + ")";
    }
}

}  // namespace tavun::value
