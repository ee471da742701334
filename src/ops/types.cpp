// Type tests, gettype, intval with a base, settype and the casts.
#include "ops/types.h"

#include "diag/diag.h"
#include "errors/errors.h"
#include "ops/arguments.h"
#include "value/convert.h"
#include "ops/object_link.h"
#include "support/ascii.h"
#include "value/array.h"

namespace tavun::ops {

// Codes 0 and 1 both read as null, and each code above 6 falls to object, so handles are named
// object too.
const char* operand_type_name(uint32_t code) {
    switch (code) {
        case 0:
        case 1: return "null";
        case 2: return "bool";
        case 3: return "int";
        case 4: return "float";
        case 5: return "string";
        case 6: return "array";
        default: return "object";
    }
}

// An int or float passes without a look at its value, while a string must be numeric as a whole.
// Bools and null fail, although they convert to numbers elsewhere.
bool is_numeric(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_INT:
        case TAVUN_T_FLOAT: return true;
        case TAVUN_T_STRING: return value::is_fully_numeric(value::string_bytes(v));
        default: return false;
    }
}

// For most handle kinds the type code alone decides. A stream is the exception: the object table
// is asked through its payload whether it is still open, so the answer for one value can change
// over time.
bool is_resource(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_PDO_CONNECTION:
        case TAVUN_T_PDO_STATEMENT:
        case TAVUN_T_REDIS:
        case TAVUN_T_GD_IMAGE:
        case TAVUN_T_SQLITE3_DB:
        case TAVUN_T_SQLITE3_RESULT:
        case TAVUN_T_SQLITE3_STMT: return true;
        case TAVUN_T_STREAM: return object_model().stream_is_open(v.payload);
        default: return false;
    }
}

// These are gettype's long names, unlike operand_type_name: boolean, integer and double here
// against bool, int and float there. Handles with their own type codes land in the default.
const char* gettype_name(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "NULL";
        case TAVUN_T_BOOL: return "boolean";
        case TAVUN_T_INT: return "integer";
        case TAVUN_T_FLOAT: return "double";
        case TAVUN_T_STRING: return "string";
        case TAVUN_T_ARRAY: return "array";
        case TAVUN_T_OBJECT: return "object";
        default: return "resource";
    }
}

int64_t parse_int_in_base(std::string_view s, int64_t base) {
    size_t p = 0, n = s.size();
    while (p < n && value::is_numeric_space(static_cast<unsigned char>(s[p]))) p++;
    bool neg = false;
    // The index moves past either sign, but only one is taken: in "+-5" the minus ends the digit
    // loop at once and the result is 0.
    if (p < n && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
    // Needs two remaining characters, so a lone "0" is no prefix. Subtracting 32 gives the ASCII
    // upper-case letter, which lets "0X" match as well. A bare "0x" does match, and with no digits
    // after it the result is 0.
    auto prefix = [&](char lower) {
        return p + 1 < n && s[p] == '0' && (s[p + 1] == lower || s[p + 1] == lower - 32);
    };
    // Base 0 picks the base from the text: "0x1A" gives 26, "0b11" gives 3, "017" gives 15 and
    // "17" stays 17. For a plain leading zero the index does not move, since that zero adds
    // nothing to the sum.
    if (base == 0) {
        if (prefix('x')) {
            base = 16;
            p += 2;
        } else if (prefix('b')) {
            base = 2;
            p += 2;
        } else if (prefix('o')) {
            base = 8;
            p += 2;
        } else if (p < n && s[p] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16) {
        // An explicit base skips only its own prefix. "0b1" in base 16 is therefore read as the
        // hex digits 0, b and 1, giving 177.
        if (prefix('x')) p += 2;
    } else if (base == 8) {
        if (prefix('o')) p += 2;
    } else if (base == 2) {
        if (prefix('b')) p += 2;
    } else if (base < 2 || base > 36) {
        // Reached by 1, negative bases and those above 36, for which digits and letters give no
        // reading. The loop below relies on a base of 2 to 36.
        return 0;
    }
    // Saturation point: one past INT64_MAX, so the negative limit still fits.
    constexpr uint64_t CAP = uint64_t{1} << 63;
    uint64_t acc = 0;
    for (; p < n; p++) {
        unsigned char c = static_cast<unsigned char>(s[p]);
        int64_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            d = c - 'A' + 10;
        else
            break;
        // The first digit outside the base ends the number and keeps what was read: "129" in base
        // 8 stops at the 9 and gives 1 * 8 + 2 = 10.
        if (d >= base) break;
        // Once the cap is reached, further digits are passed over without changing the sum. Below
        // it, the 128-bit product cannot overflow, as the base is at most 36.
        if (acc < CAP) {
            // acc * base + d, held at 2^63 once it passes it.
            unsigned __int128 next = static_cast<unsigned __int128>(acc) * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            acc = next > CAP ? CAP : static_cast<uint64_t>(next);
        }
    }
    // A sum of 2^63 stands both for exactly that value and for anything larger. With a minus it
    // becomes INT64_MIN, without one INT64_MAX. Below the cap the sum fits int64_t, so the
    // negation cannot overflow.
    if (neg) return acc >= CAP ? INT64_MIN : -static_cast<int64_t>(acc);
    return acc >= CAP ? INT64_MAX : static_cast<int64_t>(acc);
}

int64_t intval_base(Pval v, Pval base) {
    int64_t b = value::to_int(base);
    // The base matters only for strings: the int 42 with base 8 stays 42. Base 10 takes the
    // general conversion instead of the digit loop.
    if (type_code(v) != TAVUN_T_STRING || b == 10) return value::to_int(v);
    return parse_int_in_base(value::string_bytes(v), b);
}

Pval strval_lossy(Pval v) {
    if (type_code(v) == TAVUN_T_STRING) return value::from_str(value::string_bytes(v));
    return value::from_string(value::to_string_lossy(v));
}

Pval strval(Pval v) {
    if (type_code(v) == TAVUN_T_ARRAY) {
        diag::warning("Array to string conversion");
        return value::from_str("Array");
    }
    // The class's registered conversion is tried first and the string method only if that gives
    // nothing. An object value that is not an instance skips this block and takes the lossy form.
    if (type_code(v) == TAVUN_T_OBJECT && value::is_object_instance(v)) {
        std::optional<Pval> s = object_model().registered_to_string(v);
        if (!s) s = object_model().to_string_method(v);
        if (!s)
            errors::throw_error("Error", "Object of class " + value::object_class_name(v) +
                                             " could not be converted to string");
        // The conversion's result goes through the lossy form, not back into strval, so it cannot
        // recurse or warn again.
        return strval_lossy(*s);
    }
    return strval_lossy(v);
}

Pval intval_value(Pval v, Pval base) {
    if (type_code(base) == TAVUN_T_ABSENT) return value::integer(value::to_int(v));
    return value::integer(intval_base(v, base));
}

Pval floatval_value(Pval v) { return value::floating(value::to_float(v)); }

Pval boolval_value(Pval v) { return value::boolean(value::is_truthy(v)); }

Pval settype(Pval v, Pval type_name) {
    // Lower-casing first makes the type names case-insensitive, so "Integer" works like "integer".
    const std::string name = support::ascii_lower(value::to_string_lossy(type_name));
    Pval converted;
    if (name == "int" || name == "integer")
        converted = value::integer(value::to_int(v));
    else if (name == "bool" || name == "boolean")
        converted = value::boolean(value::is_truthy(v));
    else if (name == "float" || name == "double")
        converted = value::floating(value::to_float(v));
    else if (name == "string")
        converted = value::from_str(value::to_php_bytes(v).bytes());
    else if (name == "array")
        converted = to_array(v);
    else if (name == "object")
        converted = to_object(v);
    else if (name == "null")
        converted = value::null();
    else
        errors::throw_error("ValueError", argument_value_error_text("settype", 2, "type", "a valid type"));
    // Each branch above either sets the converted value or raises, so the list never carries an
    // unset one.
    return value::list_from_values({converted, value::boolean(true)});
}

Pval to_array(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return value::from_array(TavunArray::with_capacity(0));
        case TAVUN_T_ARRAY: return v;
        case TAVUN_T_OBJECT:
            // Only instances of classes other than Closure are opened up into their properties.
            if (value::is_object_instance(v) && object_model().class_name(v) != "Closure") {
                TavunArray a = TavunArray::with_capacity(0);
                object_model().append_props(v, a);
                return value::from_array(a);
            }
            // A Closure, a null object and a key-value handle become a
            // one-entry list.
            [[fallthrough]];
        // A scalar is wrapped as well: 5 becomes a list holding 5.
        default: return value::list_from_values({v});
    }
}

Pval to_object(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return object_model().new_std_object(nullptr);
        case TAVUN_T_ARRAY: {
            const TavunArray* src = value::array_block(v);
            // An array value may have no block behind it; it gives the same object without
            // properties as null does.
            if (!src) return object_model().new_std_object(nullptr);
            TavunArray props = TavunArray::with_capacity(0);
            for (const Entry& e : src->entries) {
                // Keys pass through their string form and the key rule again.
                Pval key = type_code(e.key) == TAVUN_T_INT ? value::from_string(std::to_string(value::int_of(e.key))) : e.key;
                Pval val = e.value;
                // The source array still holds this nested array when it goes into the properties
                // too, so its block is flagged as shared before it is stored.
                if (type_code(val) == TAVUN_T_ARRAY && value::array_block(val)) value::array_block(val)->shared = 1;
                props.set(key, val);
            }
            return object_model().new_std_object(&props);
        }
        case TAVUN_T_OBJECT: return v;
        default: {
            TavunArray props = TavunArray::with_capacity(0);
            // A value that is neither null, array nor object becomes the single property "scalar":
            // 5 gives an object whose scalar is 5.
            props.set(value::from_str("scalar"), v);
            return object_model().new_std_object(&props);
        }
    }
}

}  // namespace tavun::ops
