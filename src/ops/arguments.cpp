// The argument readers of built-in functions and the argument error texts.
#include "ops/arguments.h"

#include <cmath>
#include <optional>

#include "diag/diag.h"
#include "errors/errors.h"
#include "objects/class_table.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "value/convert.h"
#include "ops/types.h"
#include "support/ascii.h"
#include "value/pval.h"
#include "ops/object_link.h"
#include "support/names.h"

namespace tavun::ops {

namespace {

// Reads one argument of a built-in function as int, float, bool or string, and builds the texts
// for arguments that do not fit. The readers return `if_omitted` for an absent value, pass an
// object through its cast hook, and hand the result to a `scalar_*` helper whose empty optional
// means refusal; the reader then throws a TypeError. `string_param` has its own path for objects.
// `fit_parameter` and `fraction_loss_text` judge a value against a printed type without converting
// it, so their range rules have to agree with those of the readers. No state is kept between
// calls.
constexpr double TWO_63 = 9223372036854775808.0;

// "Passing null to parameter #N ($name) of type T is deprecated".
void deprecate_null(const Param& p, std::string_view type) {
    // The text comes from `null_to_scalar_text`, so a reader and a caller that uses that function
    // directly word the notice alike.
    diag::deprecated(null_to_scalar_text(p.function, p.position, p.name, type));
}

// A float for an int parameter: NaN and values outside [-2^63, 2^63) are
// refused; a lost fraction is deprecated with `shown` as the value's text.
std::optional<int64_t> float_for_int(double d, const std::string& shown) {
    // The range test must come before the cast, because casting a double outside int64_t's range
    // is undefined. -2^63 is a valid int and is let in; 2^63 is one past the largest int and is
    // kept out.
    if (std::isnan(d) || !(d >= -TWO_63 && d < TWO_63)) return std::nullopt;
    const int64_t i = static_cast<int64_t>(d);
    // Casting back shows whether anything was lost: 1.5 becomes 1, and 1.0 != 1.5 gives the
    // notice; 3.0 comes back equal and stays silent. Inside the accepted range only a fraction can
    // be lost.
    if (static_cast<double>(i) != d) diag::deprecated("Implicit conversion from " + shown + " to int loses precision");
    return i;
}

// The cast hook's answer for an object argument; nothing for an object
// without the hook (and for values that are no object instance).
std::optional<Pval> hook_answer(Pval v, std::string_view type) {
    if (!value::is_object_instance(v)) return std::nullopt;
    std::optional<Pval> answer = object_model().cast_hook(v, type);
    // This relies on the order of the type codes: an answer with the object code or a higher one
    // is dropped. Other answers still go through the scalar reader, which refuses an array.
    if (answer && type_code(*answer) >= TAVUN_T_OBJECT) return std::nullopt;
    return answer;
}

// The reading of a scalar for an int parameter; nothing when refused.
std::optional<int64_t> scalar_int(Pval v, const Param& p) {
    switch (type_code(v)) {
        // The notice goes out before the value is returned, so if an error handler throws, the
        // caller gets no 0.
        case TAVUN_T_NULL: deprecate_null(p, "int"); return 0;
        case TAVUN_T_BOOL: return v.payload ? 1 : 0;
        case TAVUN_T_INT: return value::int_of(v);
        case TAVUN_T_FLOAT: {
            const double d = value::float_of(v);
            return float_for_int(d, "float " + value::format_php_float_repr(d));
        }
        case TAVUN_T_STRING: {
            const std::string_view s = value::string_bytes(v);
            value::NumericPrefix n = value::parse_numeric_prefix(s);
            // A numeric start is not enough: "12abc" is refused here instead of being read as 12.
            if (n.kind != value::NUMERIC_WHOLE) return std::nullopt;
            if (!n.is_float) return n.i;
            // The message quotes the whole string as passed, not the parsed number, so "1.5" is
            // reported as float-string "1.5" and yields 1.
            return float_for_int(n.d, "float-string \"" + std::string(s) + "\"");
        }
        default: return std::nullopt;
    }
}

std::optional<double> scalar_float(Pval v, const Param& p) {
    switch (type_code(v)) {
        case TAVUN_T_NULL: deprecate_null(p, "float"); return 0.0;
        case TAVUN_T_BOOL: return v.payload ? 1.0 : 0.0;
        // Ints beyond 2^53 in size may round to the nearest double without a notice:
        // 9007199254740993 becomes 9007199254740992.0.
        case TAVUN_T_INT: return static_cast<double>(value::int_of(v));
        case TAVUN_T_FLOAT: return value::float_of(v);
        case TAVUN_T_STRING: {
            value::NumericPrefix n = value::parse_numeric_prefix(value::string_bytes(v));
            if (n.kind != value::NUMERIC_WHOLE) return std::nullopt;
            return n.is_float ? n.d : static_cast<double>(n.i);
        }
        default: return std::nullopt;
    }
}

// Unlike the int and float readings, no string is refused here, because truthiness is defined for
// non-numeric text too.
std::optional<bool> scalar_bool(Pval v, const Param& p) {
    switch (type_code(v)) {
        case TAVUN_T_NULL: deprecate_null(p, "bool"); return false;
        case TAVUN_T_BOOL:
        case TAVUN_T_INT:
        case TAVUN_T_FLOAT:
        case TAVUN_T_STRING: return value::is_truthy(v);
        default: return std::nullopt;
    }
}

}  // namespace

std::string value_type_name(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "null";
        case TAVUN_T_BOOL: return "bool";
        case TAVUN_T_INT: return "int";
        case TAVUN_T_FLOAT: return "float";
        case TAVUN_T_STRING: return "string";
        case TAVUN_T_ARRAY: return "array";
        case TAVUN_T_OBJECT:
            // The tagged handles are tested before the general instance test and need a nonzero
            // payload. A value that fails both tests goes on to the class name lookup, and then to
            // "stdClass".
            if (aux(v) == TAVUN_AUX_KV_HANDLE && v.payload) return "KeyValueStore";
            if (aux(v) == TAVUN_AUX_ZIP_ARCHIVE && v.payload) return "ZipArchive";
            if (value::is_object_instance(v)) return std::string(support::bare_class_name(value::object_class_name(v)));
            return "stdClass";
        default: return "resource";
    }
}

// The type, value, callback and by-reference texts all start with this label, so a change here
// changes each of them. The null deprecation does not use it, since it says "parameter #N"
// instead.
std::string argument_label(std::string_view function, int position, std::string_view param_name) {
    std::string text = std::string(function) + "(): Argument #" + std::to_string(position);
    if (!param_name.empty()) text += " ($" + std::string(param_name) + ")";
    return text;
}

std::string argument_type_error_text(std::string_view function, int position, std::string_view param_name,
                                     std::string_view expected_type, Pval given) {
    return argument_label(function, position, param_name) + " must be of type " + std::string(expected_type) + ", " +
           value_type_name(given) + " given";
}

std::string argument_value_error_text(std::string_view function, int position, std::string_view param_name,
                                      std::string_view requirement) {
    return argument_label(function, position, param_name) + " must be " + std::string(requirement);
}

// Does not return, and the readers depend on that: they dereference their optional, or end without
// a return statement, right after this call.
void throw_argument_type_error(const Param& p, std::string_view expected_type, Pval given) {
    errors::throw_error("TypeError", argument_type_error_text(p.function, p.position, p.name, expected_type, given));
}

void throw_argument_value_error(const Param& p, std::string_view requirement) {
    errors::throw_error("ValueError", argument_value_error_text(p.function, p.position, p.name, requirement));
}

int64_t int_param(Pval v, const Param& p, int64_t if_omitted) {
    // Absence has to be settled first, since `scalar_int` has no case for it and would refuse the
    // value.
    if (type_code(v) == TAVUN_T_ABSENT) return if_omitted;
    std::optional<int64_t> r;
    if (type_code(v) == TAVUN_T_OBJECT) {
        // The hook's answer is read as if it had been passed itself, so a null answer gives the
        // deprecation and 0. Without a usable answer `r` stays empty.
        if (std::optional<Pval> a = hook_answer(v, "int")) r = scalar_int(*a, p);
    } else {
        r = scalar_int(v, p);
    }
    // The error names the original argument, not the hook's answer, so the message shows the
    // object's class. An empty `r` means refusal; a reading of 0 is a normal result.
    if (!r) throw_argument_type_error(p, "int", v);
    return *r;
}

double float_param(Pval v, const Param& p, double if_omitted) {
    if (type_code(v) == TAVUN_T_ABSENT) return if_omitted;
    std::optional<double> r;
    if (type_code(v) == TAVUN_T_OBJECT) {
        if (std::optional<Pval> a = hook_answer(v, "float")) r = scalar_float(*a, p);
    } else {
        r = scalar_float(v, p);
    }
    if (!r) throw_argument_type_error(p, "float", v);
    return *r;
}

bool bool_param(Pval v, const Param& p, bool if_omitted) {
    if (type_code(v) == TAVUN_T_ABSENT) return if_omitted;
    std::optional<bool> r;
    if (type_code(v) == TAVUN_T_OBJECT) {
        if (std::optional<Pval> a = hook_answer(v, "bool")) r = scalar_bool(*a, p);
    } else {
        r = scalar_bool(v, p);
    }
    // This tests whether a reading exists, not its truth: an argument read as false holds a value
    // and does not throw.
    if (!r) throw_argument_type_error(p, "bool", v);
    return *r;
}

std::string string_param(Pval v, const Param& p, std::string_view if_omitted) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT: return std::string(if_omitted);
        case TAVUN_T_NULL: deprecate_null(p, "string"); return {};
        case TAVUN_T_BOOL:
        case TAVUN_T_INT:
        case TAVUN_T_FLOAT:
        case TAVUN_T_STRING: return value::string_arg(v);
        case TAVUN_T_OBJECT:
            if (value::is_object_instance(v)) {
                std::optional<Pval> s = object_model().registered_to_string(v);
                // The method is tried only when no registered conversion answers. If the chosen
                // result is not a string, control falls to the TypeError below.
                if (!s) s = object_model().to_string_method(v);
                if (s && type_code(*s) == TAVUN_T_STRING) return std::string(value::string_bytes(*s));
            }
            break;
        default: break;
    }
    throw_argument_type_error(p, "string", v);
}

// ---- the checks of calls by name

std::string argument_count_text(std::string_view function, uint32_t least, uint32_t most, size_t given) {
    const char* how;
    uint32_t n;
    // The caller must already know that the count is wrong; nothing here checks it. With limits 2
    // and 3, 1 given reads "at least 2" and 4 given reads "at most 3". A variadic function with
    // too few arguments takes the middle branch, so its unbounded limit is not printed.
    if (least == most) {
        how = "exactly";
        n = least;
    } else if (given < least) {
        how = "at least";
        n = least;
    } else {
        how = "at most";
        n = most;
    }
    std::string out(function);
    out += "() expects ";
    out += how;
    out += ' ';
    out += std::to_string(n);
    // The plural follows the limit, not the number given: "at least 1 argument, 0 given".
    out += n == 1 ? " argument, " : " arguments, ";
    out += std::to_string(given);
    out += " given";
    return out;
}

std::string callback_text(std::string_view function, int position, std::string_view name, bool or_null,
                          std::string_view why) {
    std::string out = argument_label(function, position, name);
    out += or_null ? " must be a valid callback or null, " : " must be a valid callback, ";
    out += why;
    return out;
}

std::string by_reference_text(std::string_view function, int position, std::string_view name) {
    return argument_label(function, position, name) + " must be passed by reference, value given";
}

std::string null_to_scalar_text(std::string_view function, int position, std::string_view name,
                                std::string_view type) {
    std::string out(function);
    out += "(): Passing null to parameter #";
    out += std::to_string(position);
    if (!name.empty()) {
        out += " ($";
        out += name;
        out += ")";
    }
    out += " of type ";
    out += type;
    out += " is deprecated";
    return out;
}

namespace {

// -2^63 <= d < 2^63: PHP's test that a float converts to an int argument.
bool float_fits_int(double d) { return std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

// A string in integer form needs no range test, as its value is already an int64_t. A float form
// does: "1e3" fits and "1e30" does not. A fraction is no obstacle here; `fraction_loss_text`
// reports it.
bool string_fits_int(std::string_view s) {
    value::NumericPrefix p = value::parse_numeric_prefix(s);
    if (p.kind != value::NUMERIC_WHOLE) return false;
    return !p.is_float || float_fits_int(p.d);
}

// Only looks the method up by its lower-case name and does not call it, so the test runs no script
// code.
bool is_stringable(Pval v) {
    if (!objects::is_object(v)) return false;
    return objects::find_method(objects::object_block(v)->class_id, "__tostring").has_value();
}

// `Unknown` means the test cannot judge the type. `fit_parameter` counts it as not refused and so
// leaves the decision to the function.
enum class Member : uint8_t { Accepts, Refuses, Unknown };

// One member of a declared type against a non-null value.
Member fit_member(std::string_view t, Pval v) {
    const uint32_t code = type_code(v);
    const bool scalar = code == TAVUN_T_BOOL || code == TAVUN_T_INT || code == TAVUN_T_FLOAT || code == TAVUN_T_STRING;
    if (t == "mixed") return Member::Accepts;
    if (t == "int") {
        if (code == TAVUN_T_INT || code == TAVUN_T_BOOL) return Member::Accepts;
        if (code == TAVUN_T_FLOAT) return float_fits_int(value::float_of(v)) ? Member::Accepts : Member::Refuses;
        if (code == TAVUN_T_STRING) return string_fits_int(value::string_bytes(v)) ? Member::Accepts : Member::Refuses;
        return Member::Refuses;
    }
    if (t == "float") {
        if (code == TAVUN_T_INT || code == TAVUN_T_BOOL || code == TAVUN_T_FLOAT) return Member::Accepts;
        if (code == TAVUN_T_STRING)
            return value::is_fully_numeric(value::string_bytes(v)) ? Member::Accepts : Member::Refuses;
        return Member::Refuses;
    }
    if (t == "string") return scalar || is_stringable(v) ? Member::Accepts : Member::Refuses;
    if (t == "bool") return scalar ? Member::Accepts : Member::Refuses;
    if (t == "array") return code == TAVUN_T_ARRAY ? Member::Accepts : Member::Refuses;
    if (t == "object") return code == TAVUN_T_OBJECT ? Member::Accepts : Member::Refuses;
    if (t == "iterable")
        return code == TAVUN_T_ARRAY || objects::is_a(v, "Traversable") ? Member::Accepts : Member::Refuses;
    if (t == "callable" || t == "resource") return Member::Unknown;
    // A class or interface name: the built-in ones are always known.
    if (t == "Countable" || t == "Traversable" || t == "Stringable" || objects::class_id_of(t))
        return objects::is_object(v) && objects::is_a(v, t) ? Member::Accepts : Member::Refuses;
    return Member::Unknown;
}

// The types for which null is deprecated rather than refused when the declared type does not allow
// null.
bool is_scalar_member(std::string_view t) { return t == "int" || t == "float" || t == "string" || t == "bool"; }

}  // namespace

// Splits the type at each "|" and accepts a non-null value as soon as one member does not refuse
// it. Null is decided after the loop, because a later member may still allow it.
TypeFit fit_parameter(std::string_view type, Pval v) {
    bool nullable = false;
    if (!type.empty() && type.front() == '?') {
        nullable = true;
        type.remove_prefix(1);
    }
    // An absent value is judged like null here, whereas the readers replace it with their default.
    const bool is_null = type_code(v) == TAVUN_T_NULL || type_code(v) == TAVUN_T_ABSENT;
    bool any_scalar = false;
    bool refused_all = true;
    size_t start = 0;
    // For "int|string" the first bar is at 3, giving "int"; `start` becomes 4, no further bar is
    // found, and the rest, "string", is the last member. The `<=` lets an empty type still be
    // examined once as a single empty member.
    while (start <= type.size()) {
        size_t bar = type.find('|', start);
        std::string_view t = type.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (t == "null" || t == "mixed") nullable = true;
        if (is_scalar_member(t)) any_scalar = true;
        if (!is_null) {
            Member m = fit_member(t, v);
            if (m != Member::Refuses) refused_all = false;
        } else if (t == "callable" || t == "resource" || fit_member(t, v) == Member::Unknown) {
            refused_all = false;  // the function judges null for a type the test does not know
        }
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (is_null) {
        // The order matters. Null for "?int" is accepted because nullability wins over the scalar
        // rule; for "int" or "array|string" it is deprecated; for "array" it is refused.
        if (nullable) return TypeFit::Accepted;
        if (any_scalar) return TypeFit::NullDeprecated;
        return refused_all ? TypeFit::Refused : TypeFit::Accepted;
    }
    return refused_all ? TypeFit::Refused : TypeFit::Accepted;
}

std::string fraction_loss_text(std::string_view type, Pval v) {
    // Other types, unions with int among them, give no text.
    if (type != "int" && type != "?int") return {};
    if (type_code(v) == TAVUN_T_FLOAT) {
        const double d = value::float_of(v);
        // A value outside the int range gives no text, because it is refused rather than
        // shortened. 1.5 differs from its truncation 1.0 and is reported; 2.0 is not.
        if (!float_fits_int(d) || d == std::trunc(d)) return {};
        return "Implicit conversion from float " + value::format_php_float_repr(d) + " to int loses precision";
    }
    if (type_code(v) == TAVUN_T_STRING) {
        value::NumericPrefix p = value::parse_numeric_prefix(value::string_bytes(v));
        // Integer-form strings have no fraction to lose, and "1e3" is a float form equal to its
        // truncation, so both stay silent. "1.5" goes on to the message.
        if (p.kind != value::NUMERIC_WHOLE || !p.is_float || !float_fits_int(p.d) || p.d == std::trunc(p.d)) return {};
        return "Implicit conversion from float-string \"" + std::string(value::string_bytes(v)) +
               "\" to int loses precision";
    }
    return {};
}

}  // namespace tavun::ops
