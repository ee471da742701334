// Conversions of values to bool, int, float, number and text.
#include "value/convert.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include "value/utf8.h"
#include "gc/handles.h"
#include "ops/object_link.h"

namespace tavun::value {

namespace {

// 2^63 is exact as a double, while INT64_MAX is not and would round up to this same value. Range
// checks therefore test d < TWO_63, never d <= INT64_MAX.
constexpr double TWO_63 = 9223372036854775808.0;

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The nearest double of a decimal float text (overflow gives infinity),
// independent of the process locale.
double parse_double(std::string_view text) {
    // Created on the first call and kept for the life of the process, so later calls pay nothing
    // for it.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char small[128];
    std::string large;
    const char* z;
    // strtod_l needs a terminating NUL, which a string_view does not promise. Texts of up to 127
    // bytes are copied to the stack with room for the NUL; longer ones go to the heap.
    if (text.size() < sizeof(small)) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = 0;
        z = small;
    } else {
        large.assign(text);
        z = large.c_str();
    }
    return strtod_l(z, nullptr, c_locale);
}

// Asks the object model to cast an object to the named type. Empty when v is not an object
// instance or when the hook gives no answer; callers treat both cases alike.
std::optional<Pval> object_cast(Pval v, std::string_view type) {
    if (!is_object_instance(v)) return std::nullopt;
    return ops::object_model().cast_hook(v, type);
}

}  // namespace

// ---- numeric strings ----------------------------------------------------

NumericPrefix parse_numeric_prefix(std::string_view s) {
    // Accepts optional space, a sign, digits, a fraction, an exponent and trailing space. For
    // example "12abc" gives int 12 as NUMERIC_LEADING, " 1.5e3 " gives float 1500 as
    // NUMERIC_WHOLE, and "abc" returns the untouched default result.
    NumericPrefix r;
    const size_t n = s.size();
    size_t p = 0;
    while (p < n && is_numeric_space(static_cast<unsigned char>(s[p]))) p++;
    if (p == n) return r;
    const size_t start = p;
    if (s[p] == '+' || s[p] == '-') p++;
    const size_t int_begin = p;
    while (p < n && is_digit(static_cast<unsigned char>(s[p]))) p++;
    size_t digits = p - int_begin;
    bool is_float = false;
    if (p < n && s[p] == '.') {
        // The point is consumed only if a digit stands on at least one side: "1." and ".5" are
        // floats, while a lone "." leaves digits at 0 and is rejected below.
        size_t q = p + 1;
        while (q < n && is_digit(static_cast<unsigned char>(s[q]))) q++;
        if (digits + (q - p - 1) > 0) {
            digits += q - p - 1;
            is_float = true;
            p = q;
        }
    }
    if (digits == 0) return r;
    if (p < n && (s[p] == 'e' || s[p] == 'E')) {
        // The exponent is scanned ahead with q and taken only when it has a digit. In "1e" or
        // "1e+" p stays at the 'e', so the result is int 1 with trailing text.
        size_t q = p + 1;
        if (q < n && (s[q] == '+' || s[q] == '-')) q++;
        size_t exp_begin = q;
        while (q < n && is_digit(static_cast<unsigned char>(s[q]))) q++;
        if (q > exp_begin) {
            is_float = true;
            p = q;
        }
    }
    std::string_view text = s.substr(start, p - start);
    // The text here is a sign and at least one digit when is_float is false, so parse_int64 can
    // fail only on range. Such a number becomes a float, and overflow records its direction:
    // "9223372036854775808" gives 1.
    if (!is_float && parse_int64(text, r.i)) {
        r.is_float = false;
    } else {
        if (!is_float) r.overflow = text[0] == '-' ? -1 : 1;
        r.is_float = true;
        r.d = parse_double(text);
    }
    while (p < n && is_numeric_space(static_cast<unsigned char>(s[p]))) p++;
    r.kind = p == n ? NUMERIC_WHOLE : NUMERIC_LEADING;
    return r;
}

// Takes an optional sign and decimal digits over the whole text, with no spaces. On false, out is
// left unwritten.
bool parse_int64(std::string_view text, int64_t& out) {
    size_t p = 0;
    bool neg = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) neg = text[p++] == '-';
    // The negative side reaches one further, so that the text of INT64_MIN is accepted.
    uint64_t limit = neg ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
    uint64_t acc = 0;
    if (p == text.size()) return false;
    for (; p < text.size(); p++) {
        // A character below '0' wraps to a large unsigned value, so the single test d > 9 rejects
        // characters on both sides of the digits.
        unsigned d = static_cast<unsigned char>(text[p]) - '0';
        if (d > 9) return false;
        // Tests acc * 10 + d <= limit without computing a product that could overflow. For
        // "9223372036854775808", the last digit 8 gives (limit - 8) / 10 = 922337203685477579,
        // which is below acc, so the text is refused.
        if (acc > (limit - d) / 10) return false;
        acc = acc * 10 + d;
    }
    // Negating while unsigned keeps the magnitude 2^63 defined; it becomes INT64_MIN.
    out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    return true;
}

std::optional<int64_t> canonical_int_string(std::string_view bytes) {
    int64_t i;
    if (canonical_int(bytes, i)) return i;
    return std::nullopt;
}

// ---- numbers ------------------------------------------------------------

int64_t float_to_int_wrapping(double d) {
    // NaN and the infinities give 0. Other values outside the int64 range wrap: 2^63 becomes
    // INT64_MIN and 2^64 becomes 0.
    if (!std::isfinite(d)) return 0;
    if (d >= -TWO_63 && d < TWO_63) return static_cast<int64_t>(d);
    // Truncate, then take the value modulo 2^64 as two's complement.
    double t = std::trunc(d);
    double m = std::fmod(t, 18446744073709551616.0);  // exact, |m| < 2^64
    if (m < 0) m += 18446744073709551616.0;
    // m is an integer in [0, 2^64); split to stay exact.
    uint64_t u;
    if (m >= TWO_63)
        u = static_cast<uint64_t>(m - TWO_63) + (uint64_t{1} << 63);
    else
        u = static_cast<uint64_t>(m);
    return static_cast<int64_t>(u);
}

int64_t float_to_int_saturating(double d) {
    // Clamps to the nearest end of the int64 range instead of wrapping. The range tests must come
    // before the cast, which is undefined for a value that does not fit.
    if (std::isnan(d)) return 0;
    if (d >= TWO_63) return INT64_MAX;
    if (d <= -TWO_63) return INT64_MIN;
    return static_cast<int64_t>(d);
}

bool is_truthy(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return false;
        case TAVUN_T_BOOL:
        case TAVUN_T_INT: return v.payload != 0;
        case TAVUN_T_FLOAT: return float_of(v) != 0.0;  // NaN is true
        case TAVUN_T_STRING: {
            uint64_t len = string_length(v);
            // Of the one-byte strings only "0" is false, so "00", "0.0" and " " are all true.
            if (len > 1) return true;
            if (len == 0) return false;
            return string_bytes(v)[0] != '0';
        }
        case TAVUN_T_ARRAY: {
            const TavunArray* a = array_block(v);
            return a && a->count() > 0;
        }
        case TAVUN_T_OBJECT: {
            // An object that is not an instance is true without the hook being called.
            if (!is_object_instance(v)) return true;
            // An answer that is an object again counts as true: it is not
            // asked in turn, so a hook that answers $this cannot recurse.
            std::optional<Pval> answer = ops::object_model().cast_hook(v, "bool");
            return !answer || type_code(*answer) == TAVUN_T_OBJECT || is_truthy(*answer);
        }
        default: return true;
    }
}

bool cast_result_to_bool(std::optional<Pval> answer) { return answer ? is_truthy(*answer) : true; }

// No answer counts as 1.0. An answer that is itself an object would be asked in turn through
// to_float, so to_float filters that case out before calling this.
double cast_result_to_float(std::optional<Pval> answer) { return answer ? to_float(*answer) : 1.0; }

int64_t to_int(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return 0;
        case TAVUN_T_BOOL:
        case TAVUN_T_INT: return int_of(v);
        case TAVUN_T_FLOAT: return float_to_int_wrapping(float_of(v));
        case TAVUN_T_STRING: {
            NumericPrefix p = parse_numeric_prefix(string_bytes(v));
            if (p.kind == NUMERIC_NONE) return 0;
            // Numeric text saturates where a float value wraps: the string "9223372036854775808"
            // gives INT64_MAX, but the float 2^63 gives INT64_MIN.
            return p.is_float ? float_to_int_saturating(p.d) : p.i;
        }
        case TAVUN_T_ARRAY: {
            const TavunArray* a = array_block(v);
            return a && a->count() > 0 ? 1 : 0;
        }
        case TAVUN_T_OBJECT: {
            // An object answer is not asked in turn (see is_truthy).
            std::optional<Pval> answer = object_cast(v, "int");
            // No answer and an object answer both give 1.
            return answer && type_code(*answer) != TAVUN_T_OBJECT ? to_int(*answer) : 1;
        }
        default: return 1;
    }
}

double to_float(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return 0.0;
        case TAVUN_T_BOOL: return v.payload ? 1.0 : 0.0;
        case TAVUN_T_INT: return static_cast<double>(int_of(v));
        case TAVUN_T_FLOAT: return float_of(v);
        case TAVUN_T_STRING: {
            NumericPrefix p = parse_numeric_prefix(string_bytes(v));
            if (p.kind == NUMERIC_NONE) return 0.0;
            return p.is_float ? p.d : static_cast<double>(p.i);
        }
        case TAVUN_T_ARRAY: {
            const TavunArray* a = array_block(v);
            return a && a->count() > 0 ? 1.0 : 0.0;
        }
        case TAVUN_T_OBJECT: {
            std::optional<Pval> answer = object_cast(v, "float");
            return answer && type_code(*answer) == TAVUN_T_OBJECT ? 1.0 : cast_result_to_float(answer);
        }
        default: return 1.0;
    }
}

Number to_number(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return Number::of_int(0);
        case TAVUN_T_BOOL:
        case TAVUN_T_INT: return Number::of_int(int_of(v));
        case TAVUN_T_FLOAT: return Number::of_float(float_of(v));
        case TAVUN_T_STRING: {
            NumericPrefix p = parse_numeric_prefix(string_bytes(v));
            // Unlike to_int and to_float, text without a numeric prefix is reported as none rather
            // than 0, so the caller can tell "abc" from "0". Trailing text, as in "12abc", is not
            // reported.
            if (p.kind == NUMERIC_NONE) return Number::none();
            return p.is_float ? Number::of_float(p.d) : Number::of_int(p.i);
        }
        case TAVUN_T_OBJECT: {
            std::optional<Pval> answer = object_cast(v, "number");
            // No answer means the object has no number at all; an answer that is not numeric
            // counts as int 0 instead.
            if (!answer) return Number::none();
            // An object answer is no number (and is not asked in turn).
            if (type_code(*answer) == TAVUN_T_OBJECT) return Number::of_int(0);
            Number n = to_number(*answer);
            return n.is_none() ? Number::of_int(0) : n;
        }
        default: return Number::none();
    }
}

// ---- text ---------------------------------------------------------------

PhpBytes::PhpBytes(Pval v) : source_(v), is_string_(type_code(v) == TAVUN_T_STRING) {
    // A string keeps its own bytes through source_ and is not converted. Only other types need
    // text built and held in owned_.
    if (!is_string_) owned_ = to_string_lossy(v);
}

std::string string_arg(Pval v) {
    // Strings are copied byte for byte; to_string_lossy would pass them through utf8::lossy, which
    // can alter bytes that are not valid UTF-8.
    if (type_code(v) == TAVUN_T_STRING) return std::string(string_bytes(v));
    return to_string_lossy(v);
}

std::vector<std::string> strings_of(std::span<const Pval> values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const Pval& v : values) out.push_back(to_string_lossy(v));
    return out;
}

std::string object_class_name(Pval v) {
    if (!is_object_instance(v)) return {};
    std::string_view name = ops::object_model().class_name(v);
    if (name.empty()) return "stdClass";
    return value::utf8::lossy(name);
}

std::string to_string_lossy(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return {};
        case TAVUN_T_BOOL: return v.payload ? "1" : "";
        case TAVUN_T_INT: {
            // The longest int64 text, that of INT64_MIN, has 20 characters. to_chars writes no
            // NUL, so r.ptr marks the end.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof(buf), int_of(v));
            return std::string(buf, r.ptr);
        }
        case TAVUN_T_FLOAT: return format_php_float(float_of(v));
        case TAVUN_T_STRING: return value::utf8::lossy(string_bytes(v));
        case TAVUN_T_ARRAY: return "Array";
        case TAVUN_T_OBJECT: {
            if (v.payload == 0) return "object(null)";
            // A marked object of a resource kind (a key-value handle is a
            // number, not a block) is shown by the class its kind names.
            if (aux(v) != 0)
                if (const gc::KindEntry* e = gc::resource_kind_of(v); e && e->kind.class_name)
                    return std::string("object(") + e->kind.class_name + ")";
            // The object's own text, when one is registered, takes precedence over the class name
            // form.
            if (std::optional<Pval> s = ops::object_model().registered_to_string(v)) return to_string_lossy(*s);
            return "object(" + object_class_name(v) + ")";
        }
        default: return "Pval(type=" + std::to_string(type_code(v)) + ")";
    }
}

namespace {

// Splits the output of to_chars in scientific form ("-1.25e+03") into sign,
// mantissa and exponent.
void split_scientific(std::string_view sci, bool& negative, std::string_view& mantissa, int& exponent) {
    negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    size_t e = sci.find('e');
    mantissa = sci.substr(0, e);
    // The copy gives atoi its terminating NUL; atoi also accepts the '+' that to_chars writes.
    exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
}

}  // namespace

// Lays out a mantissa of the form d.ddd times 10^exponent. Trailing zeros are dropped first, so
// the text shows only significant digits, and precision decides only where exponent form begins;
// nothing is rounded here.
std::string float_text_layout(bool negative, std::string_view mantissa, int exponent, int precision) {
    std::string digits;
    digits.reserve(mantissa.size());
    for (char c : mantissa)
        if (c != '.') digits += c;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) digits = "0";
    std::string out;
    out.reserve(digits.size() + 8);
    if (negative) out += '-';
    const int64_t e = exponent;
    // With precision 14, 1e14 becomes "1.0E+14" while 1e13 is written out in full. On the small
    // side 0.00012 stays plain and 0.000012 becomes "1.2E-5".
    if (e >= precision || e < -4) {
        out += digits[0];
        out += '.';
        if (digits.size() > 1)
            out.append(digits, 1, std::string::npos);
        else
            out += '0';
        out += 'E';
        out += e < 0 ? '-' : '+';
        out += std::to_string(e < 0 ? -e : e);
    } else if (e < 0) {
        out += "0.";
        // The exponent counts from the first digit, so -4 needs three zeros after the point: "1.2"
        // gives "0.00012".
        out.append(static_cast<size_t>(-e - 1), '0');
        out += digits;
    } else {
        // Digits before the point. "1.25" with exponent 1 has whole = 2 and gives "12.5"; "1.5"
        // with exponent 3 has whole = 4 and is padded to "1500".
        size_t whole = static_cast<size_t>(e + 1);
        if (whole < digits.size()) {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole, std::string::npos);
        } else {
            out += digits;
            out.append(whole - digits.size(), '0');
        }
    }
    return out;
}

std::string format_php_float(double d) {
    if (std::isnan(d)) return "NAN";
    if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
    if (d == 0) return std::signbit(d) ? "-0" : "0";
    char buf[64];
    // Thirteen places after the first digit make 14 significant digits. This rounds 0.1 + 0.2 to
    // 3.0000000000000e-01, which is laid out as "0.3".
    auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific, 13);
    bool negative;
    std::string_view mantissa;
    int exponent;
    split_scientific({buf, static_cast<size_t>(r.ptr - buf)}, negative, mantissa, exponent);
    return float_text_layout(negative, mantissa, exponent, 14);
}

std::string format_php_float_repr(double d) {
    // NaN, the infinities and both zeros as in the 14-digit text: -0.0 keeps
    // its sign, so that the text reads back as the same double.
    if (std::isnan(d) || std::isinf(d) || d == 0) return format_php_float(d);
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double,
    // so 0.1 + 0.2 gives "0.30000000000000004".
    auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
    bool negative;
    std::string_view mantissa;
    int exponent;
    split_scientific({buf, static_cast<size_t>(r.ptr - buf)}, negative, mantissa, exponent);
    int ndigits = 0;
    for (char c : mantissa)
        if (c != '.') ndigits++;
    return float_text_layout(negative, mantissa, exponent, ndigits > 17 ? ndigits : 17);
}

std::string float_roundtrip_text(double d) { return format_php_float_repr(d); }

// ---- argument readers ---------------------------------------------------

int64_t nonneg_int_arg(Pval v) {
    int64_t i = to_int(v);
    return i < 0 ? 0 : i;
}

int64_t int_arg_or(Pval v, int64_t default_value) { return is_nullish(v) ? default_value : to_int(v); }

namespace {

// The int of a given argument, raised to `floor`; `default_value` when missing.
int64_t int_arg_at_least(std::optional<Pval> v, int64_t default_value, int64_t floor) {
    // The floor applies only to a given value, not to the default. A null that was passed is
    // given: it converts to 0 and is raised to the floor, unlike in int_arg_or, where null selects
    // the default.
    if (!v) return default_value;
    int64_t i = to_int(*v);
    return i < floor ? floor : i;
}

}  // namespace

int64_t int_arg_or_zero(std::optional<Pval> v) { return int_arg_at_least(v, 0, 0); }
int64_t int_arg_or_1920(std::optional<Pval> v) { return int_arg_at_least(v, 1920, 16); }
int64_t int_arg_or_1080(std::optional<Pval> v) { return int_arg_at_least(v, 1080, 16); }

int64_t int_arg_or_60(std::optional<Pval> v) {
    if (!v) return 60;
    int64_t i = to_int(*v);
    // A given value is held to 1..240, so 0 gives 1 and 1000 gives 240.
    return i < 1 ? 1 : (i > 240 ? 240 : i);
}

std::optional<uint64_t> dir_handle_arg(Pval v) {
    uint32_t t = type_code(v);
    // The range test relies on the order of the type codes: absent and null lie below
    // TAVUN_T_BOOL. Arrays are excluded by name.
    if (t < TAVUN_T_BOOL || t > TAVUN_T_OBJECT || t == TAVUN_T_ARRAY) return std::nullopt;
    int64_t i = to_int(v);
    constexpr int64_t BASE = int64_t{1} << 41;
    // Handles are numbered upward from 2^41: 2199023255552 gives 0 and 2199023255557 gives 5.
    // Anything smaller is not a handle, which also keeps the subtraction from going negative.
    if (i <= BASE - 1) return std::nullopt;
    return static_cast<uint64_t>(i - BASE);
}

float float_arg_or_zero(std::optional<Pval> v) { return v ? static_cast<float>(to_float(*v)) : 0.0f; }

double float_arg_or_ten(Pval v) { return is_nullish(v) ? 10.0 : to_float(v); }

double float_option(Pval options, std::string_view key, double default_value) {
    std::optional<Pval> v = lookup_str_key(options, key);
    return v ? to_float(*v) : default_value;
}

uint64_t scaled_count(Pval v, double scale) {
    double d = to_float(v) * scale;
    // Casting NaN, a negative count or a value of 2^64 and above to uint64_t would not be well
    // defined, so these are settled first. In range, the fraction is dropped.
    if (std::isnan(d) || d < 0) return 0;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

bool bool_arg_or_true(std::optional<Pval> v) { return v ? is_truthy(*v) : true; }
bool bool_arg_or_false(std::optional<Pval> v) { return v ? is_truthy(*v) : false; }
bool option_to_bool(std::optional<Pval> v) { return bool_arg_or_false(v); }

bool option_is_audio(std::optional<Pval> v) {
    // False only for the exact text "audio"; a missing or null option gives true, as does any
    // other text.
    if (!v || is_nullish(*v)) return true;
    return to_string_lossy(*v) != "audio";
}

std::optional<Pval> lookup_str_key(Pval options, std::string_view key) {
    if (type_code(options) != TAVUN_T_ARRAY) return std::nullopt;
    const TavunArray* a = array_block(options);
    if (!a) return std::nullopt;
    ArrayKey k;
    int64_t i;
    // A key that canonical_int accepts is looked up as an int key, any other as bytes.
    if (canonical_int(key, i))
        k = ArrayKey::of_int(i);
    else
        k = ArrayKey::of_bytes(key);
    TavunArray::Found f = a->find(k);
    if (!f.found) return std::nullopt;
    Pval v = a->entries[f.position].value;
    // A stored null is reported as missing, so callers such as float_option fall back to their
    // default. The comparison relies on absent and null having the lowest type codes.
    if (type_code(v) <= TAVUN_T_NULL) return std::nullopt;
    return v;
}

std::vector<Entry> lookup_entries(Pval options, std::string_view key) {
    std::vector<Entry> out;
    std::optional<Pval> v = lookup_str_key(options, key);
    if (!v || type_code(*v) != TAVUN_T_ARRAY) return out;
    const TavunArray* a = array_block(*v);
    if (!a) return out;
    // Copies the entries in array order, so the result no longer depends on the array's entry
    // storage. A missing key or a value that is not an array gives an empty list.
    out.assign(a->entries.begin(), a->entries.end());
    return out;
}

std::pair<uint64_t, uint64_t> substr_range(uint64_t length, Pval offset, std::optional<Pval> len) {
    // Gives a half-open range [start, end) with start <= end <= length. For length 5, offset -3
    // and len -1, start is 2 and end is 4. Lengths above INT64_MAX are capped so the arithmetic
    // can stay signed.
    const int64_t L = length > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(length);
    int64_t o = to_int(offset);
    int64_t start;
    if (o >= 0)
        start = o;
    else
        start = o < -L ? 0 : L + o;
    // An offset past the end gives an empty range at the end, not an error.
    if (start > L) start = L;
    int64_t end;
    if (!len || is_nullish(*len)) {
        end = L;
    } else {
        // A negative len counts back from the end of the text. A positive one is compared with L -
        // start before adding, since start + d could overflow for a huge d.
        int64_t d = to_int(*len);
        if (d >= 0)
            end = d > L - start ? L : start + d;
        else
            end = d < -L ? 0 : L + d;
    }
    // A negative len can land before start: length 5, offset 3 and len -4 give end 1, which is
    // raised to 3 for an empty range.
    if (end < start) end = start;
    return {static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
}

}  // namespace tavun::value
