// value/convert: the one set of rules by which any value becomes a bool, an
// int, a float, a number or text, the grammar of numeric strings, the two
// float texts, and the small argument readers native modules build on them.
//
// Conversions never report diagnostics of their own: the operators and the
// builtins that warn about non-numeric strings do so themselves. An exception
// thrown by an object's cast hook (errors::Raise) propagates to the caller.
//
// Names: `Pval::to_number` and the other value-side operations are the free
// functions tavun::value::to_number ...; to_string_lossy and
// float_roundtrip_text are declared in value/pval.h for the value module's
// own callers and defined here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/array.h"
#include "value/pval.h"

namespace tavun::value {

// ---- numeric strings ----------------------------------------------------

// What parse_numeric_prefix found.
enum NumericKind : uint8_t {
    NUMERIC_WHOLE = 0,    // the whole string is a number (surrounding whitespace allowed)
    NUMERIC_LEADING = 1,  // a number followed by other bytes
    NUMERIC_NONE = 2,     // not numeric
};

struct NumericPrefix {
    NumericKind kind = NUMERIC_NONE;
    bool is_float = false;
    int64_t i = 0;   // when !is_float
    double d = 0.0;  // when is_float
    // An integer-form string (no '.', no exponent) too large for 64 bits is
    // read as a float; overflow is then +1 (above PHP_INT_MAX) or -1 (below
    // PHP_INT_MIN), 0 otherwise. PHP compares two such strings as strings.
    int8_t overflow = 0;
};

// Whitespace of numeric strings: bytes 9 to 13 and 32.
inline constexpr bool is_numeric_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

NumericPrefix parse_numeric_prefix(std::string_view bytes);

// A signed 64-bit decimal: an optional sign and one or more digits, nothing
// else; false on overflow.
bool parse_int64(std::string_view text, int64_t& out);

// True when the string's numeric prefix covers all of it (kind 0).
inline bool is_fully_numeric(std::string_view bytes) { return parse_numeric_prefix(bytes).kind == NUMERIC_WHOLE; }

// The canonical decimal integer of array keys: "-"? and 1 to 19 digits, no
// leading zero except "0" itself, within signed 64 bits.
std::optional<int64_t> canonical_int_string(std::string_view bytes);

// ---- numbers ------------------------------------------------------------

struct Number {
    enum Kind : uint8_t { NONE, INT, FLOAT } kind = NONE;
    int64_t i = 0;
    double d = 0.0;

    static Number none() { return {}; }
    static Number of_int(int64_t v) { return {INT, v, 0.0}; }
    static Number of_float(double v) { return {FLOAT, 0, v}; }
    bool is_none() const { return kind == NONE; }
    double as_double() const { return kind == FLOAT ? d : static_cast<double>(i); }
};

// True when v is an object block of a class instance: type code 7, a block,
// and not a key-value handle (whose payload is a handle number).
inline bool is_object_instance(Pval v) {
    return type_code(v) == TAVUN_T_OBJECT && v.payload != 0 && aux(v) != TAVUN_AUX_KV_HANDLE;
}

bool is_truthy(Pval v);
int64_t to_int(Pval v);
double to_float(Pval v);
Number to_number(Pval v);

// A float to int: NaN and infinities 0, in range truncated, otherwise
// truncated and wrapped modulo 2^64.
int64_t float_to_int_wrapping(double d);
// A float to int with saturation at the int range; NaN 0.
int64_t float_to_int_saturating(double d);

// The answer of a cast hook (nothing when the class has no hook).
bool cast_result_to_bool(std::optional<Pval> answer);
double cast_result_to_float(std::optional<Pval> answer);

// ---- text ---------------------------------------------------------------

// A string form that borrows a string value's own bytes and owns converted
// text otherwise. It keeps a copy of the value, so it stays valid on its own.
class PhpBytes {
public:
    explicit PhpBytes(Pval v);
    std::string_view bytes() const { return is_string_ ? string_bytes(source_) : std::string_view(owned_); }
    std::string take() && { return is_string_ ? std::string(string_bytes(source_)) : std::move(owned_); }

private:
    Pval source_;
    bool is_string_;
    std::string owned_;
};

inline PhpBytes to_php_bytes(Pval v) { return PhpBytes(v); }

// A string's bytes as they are, any other value's to_string_lossy text.
std::string string_arg(Pval v);
std::vector<std::string> strings_of(std::span<const Pval> values);

// The object's class name decoded as UTF-8 with replacement; "stdClass" when
// the stored name is empty; empty for a non-object or a null object.
std::string object_class_name(Pval v);

// Float texts: 14 significant digits (echo, string conversion), and the
// shortest round-trip text (var_export, var_dump, json, serialize).
std::string format_php_float(double d);
std::string format_php_float_repr(double d);
// The layout shared by both: sign, mantissa digits (a point in them is
// ignored), decimal exponent, precision.
std::string float_text_layout(bool negative, std::string_view mantissa, int exponent, int precision);

// ---- argument readers ---------------------------------------------------
// `std::nullopt` is a missing argument (the caller passed nothing); "null"
// is a value of type code 0 or 1.

inline bool is_nullish(Pval v) { return type_code(v) <= TAVUN_T_NULL; }

int64_t nonneg_int_arg(Pval v);
int64_t int_arg_or(Pval v, int64_t default_value);
int64_t int_arg_or_zero(std::optional<Pval> v);
int64_t int_arg_or_1920(std::optional<Pval> v);
int64_t int_arg_or_1080(std::optional<Pval> v);
int64_t int_arg_or_60(std::optional<Pval> v);
// A directory handle: ints above 2^41 - 1 name handle (int - 2^41).
std::optional<uint64_t> dir_handle_arg(Pval v);
float float_arg_or_zero(std::optional<Pval> v);
double float_arg_or_ten(Pval v);
double float_option(Pval options, std::string_view key, double default_value);
uint64_t scaled_count(Pval v, double scale);
bool bool_arg_or_true(std::optional<Pval> v);
bool bool_arg_or_false(std::optional<Pval> v);
bool option_to_bool(std::optional<Pval> v);
bool option_is_audio(std::optional<Pval> v);

// The value under a string key of an options array when it is set (type
// code above 1); nothing otherwise.
std::optional<Pval> lookup_str_key(Pval options, std::string_view key);
// The entries of the array stored under `key`; empty when missing or not an
// array.
std::vector<Entry> lookup_entries(Pval options, std::string_view key);

// PHP's (offset, length) pair resolved to a byte range [start, end) of a
// string of length L. A missing or null length runs to the end.
std::pair<uint64_t, uint64_t> substr_range(uint64_t length, Pval offset, std::optional<Pval> len);

}  // namespace tavun::value
