// Argument-error texts and the coercive parameter-type test.
#include "ops/arguments.h"

#include <cmath>

#include "objects/class_table.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "ops/convert.h"
#include "ops/types.h"
#include "support/ascii.h"
#include "value/pval.h"

namespace tavun::ops {

std::string argument_count_text(std::string_view function, uint32_t least, uint32_t most, size_t given) {
    const char* how;
    uint32_t n;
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
    out += n == 1 ? " argument, " : " arguments, ";
    out += std::to_string(given);
    out += " given";
    return out;
}

std::string given_type_name(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "null";
        case TAVUN_T_BOOL: return "bool";
        case TAVUN_T_INT: return "int";
        case TAVUN_T_FLOAT: return "float";
        case TAVUN_T_STRING: return "string";
        case TAVUN_T_ARRAY: return "array";
        case TAVUN_T_OBJECT: return objects::class_name_of(v);
        default: return is_resource(v) ? "resource" : value::type_name_or_value(type_code(v));
    }
}

namespace {

std::string argument_head(std::string_view function, uint32_t position, std::string_view name) {
    std::string out(function);
    out += "(): Argument #";
    out += std::to_string(position);
    if (!name.empty()) {
        out += " ($";
        out += name;
        out += ")";
    }
    return out;
}

}  // namespace

std::string callback_text(std::string_view function, uint32_t position, std::string_view name, bool or_null,
                          std::string_view why) {
    std::string out = argument_head(function, position, name);
    out += or_null ? " must be a valid callback or null, " : " must be a valid callback, ";
    out += why;
    return out;
}

std::string argument_type_text(std::string_view function, uint32_t position, std::string_view name,
                               std::string_view type, Pval given) {
    std::string out = argument_head(function, position, name);
    out += " must be of type ";
    out += type;
    out += ", ";
    out += given_type_name(given);
    out += " given";
    return out;
}

std::string by_reference_text(std::string_view function, uint32_t position, std::string_view name) {
    return argument_head(function, position, name) + " must be passed by reference, value given";
}

std::string null_to_scalar_text(std::string_view function, uint32_t position, std::string_view name,
                                std::string_view type) {
    std::string out(function);
    out += "(): Passing null to parameter #";
    out += std::to_string(position);
    out += " ($";
    out += name;
    out += ") of type ";
    out += type;
    out += " is deprecated";
    return out;
}

namespace {

// -2^63 <= d < 2^63: PHP's test that a float converts to an int argument.
bool float_fits_int(double d) { return std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

bool string_fits_int(std::string_view s) {
    value::NumericPrefix p = value::parse_numeric_prefix(s);
    if (p.kind != value::NUMERIC_WHOLE) return false;
    return !p.is_float || float_fits_int(p.d);
}

bool is_stringable(Pval v) {
    if (!objects::is_object(v)) return false;
    return objects::find_method(objects::object_block(v)->class_id, "__tostring").has_value();
}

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

bool is_scalar_member(std::string_view t) { return t == "int" || t == "float" || t == "string" || t == "bool"; }

}  // namespace

TypeFit fit_parameter(std::string_view type, Pval v) {
    bool nullable = false;
    if (!type.empty() && type.front() == '?') {
        nullable = true;
        type.remove_prefix(1);
    }
    const bool is_null = type_code(v) == TAVUN_T_NULL || type_code(v) == TAVUN_T_ABSENT;
    bool any_scalar = false;
    bool refused_all = true;
    size_t start = 0;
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
        if (nullable) return TypeFit::Accepted;
        if (any_scalar) return TypeFit::NullDeprecated;
        return refused_all ? TypeFit::Refused : TypeFit::Accepted;
    }
    return refused_all ? TypeFit::Refused : TypeFit::Accepted;
}

std::string fraction_loss_text(std::string_view type, Pval v) {
    if (type != "int" && type != "?int") return {};
    if (type_code(v) == TAVUN_T_FLOAT) {
        const double d = value::float_of(v);
        if (!float_fits_int(d) || d == std::trunc(d)) return {};
        return "Implicit conversion from float " + value::format_php_float_repr(d) + " to int loses precision";
    }
    if (type_code(v) == TAVUN_T_STRING) {
        value::NumericPrefix p = value::parse_numeric_prefix(value::string_bytes(v));
        if (p.kind != value::NUMERIC_WHOLE || !p.is_float || !float_fits_int(p.d) || p.d == std::trunc(p.d)) return {};
        return "Implicit conversion from float-string \"" + std::string(value::string_bytes(v)) +
               "\" to int loses precision";
    }
    return {};
}

}  // namespace tavun::ops
