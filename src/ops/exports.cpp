// Exported operators, conversions, type tests and casts.
//
// The common int cases are answered before the boundary; everything else runs
// inside callable::boundary, which turns an escaping errors::Raise into a PHP
// throw once the C++ frames are gone.

#include "callable/callable.h"
#include "gc/binding.h"
#include "gc/memory_usage.h"
#include "value/convert.h"
#include "value/int_text.h"
#include "ops/operators.h"
#include "ops/types.h"
#include "tavun.h"

using namespace tavun;

namespace {

inline bool both_int(Pval a, Pval b) { return type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_INT; }
// Both operands int or float (and not both int): the float fast paths.
inline bool int_float_mix(Pval a, Pval b) {
    uint32_t ta = type_code(a), tb = type_code(b);
    return (ta == TAVUN_T_FLOAT || ta == TAVUN_T_INT) && (tb == TAVUN_T_FLOAT || tb == TAVUN_T_INT);
}
inline double as_double(Pval v) {
    return type_code(v) == TAVUN_T_FLOAT ? value::float_of(v) : static_cast<double>(value::int_of(v));
}
inline Pval boolean(bool b) { return value::boolean(b); }

}  // namespace

extern "C" {

// ---- conversions --------------------------------------------------------

TAVUN_API bool tavun_is_truthy(Pval v) {
    if (type_code(v) < TAVUN_T_FLOAT) return type_code(v) >= TAVUN_T_BOOL && v.payload != 0;
    return callable::boundary([&] { return value::is_truthy(v); });
}

// ---- arithmetic ---------------------------------------------------------

TAVUN_API Pval tavun_add(Pval a, Pval b) {
    if (both_int(a, b)) {
        int64_t r;
        if (!__builtin_add_overflow(value::int_of(a), value::int_of(b), &r)) return value::integer(r);
    }
    if (int_float_mix(a, b)) return value::floating(as_double(a) + as_double(b));
    return callable::boundary([&] { return ops::add(a, b); });
}

TAVUN_API Pval tavun_sub(Pval a, Pval b) {
    if (both_int(a, b)) {
        int64_t r;
        if (!__builtin_sub_overflow(value::int_of(a), value::int_of(b), &r)) return value::integer(r);
    }
    if (int_float_mix(a, b)) return value::floating(as_double(a) - as_double(b));
    return callable::boundary([&] { return ops::sub(a, b); });
}

TAVUN_API Pval tavun_mul(Pval a, Pval b) {
    if (both_int(a, b)) {
        int64_t r;
        if (!__builtin_mul_overflow(value::int_of(a), value::int_of(b), &r)) return value::integer(r);
    }
    if (int_float_mix(a, b)) return value::floating(as_double(a) * as_double(b));
    return callable::boundary([&] { return ops::mul(a, b); });
}

// Two ints are answered before the boundary; a zero divisor is raised
// straight from the exported tail (nothing is held here), without the C++
// throw and catch the boundary would need.
TAVUN_API Pval tavun_div(Pval a, Pval b) {
    if (both_int(a, b) && value::int_of(b) == 0)
        errors::raise_error("DivisionByZeroError", "Division by zero");
    return callable::boundary([&] { return ops::div(a, b); });
}
TAVUN_API Pval tavun_mod(Pval a, Pval b) {
    if (both_int(a, b)) {
        const int64_t y = value::int_of(b);
        if (y == 0) errors::raise_error("DivisionByZeroError", "Modulo by zero");
        if (y == -1) return value::integer(0);
        return value::integer(value::int_of(a) % y);
    }
    return callable::boundary([&] { return ops::mod(a, b); });
}
TAVUN_API Pval tavun_neg(Pval a) { return callable::boundary([&] { return ops::neg(a); }); }

// ---- bitwise and shifts -------------------------------------------------

TAVUN_API Pval tavun_bit_and(Pval a, Pval b) {
    if (both_int(a, b)) return value::integer(value::int_of(a) & value::int_of(b));
    return callable::boundary([&] { return ops::bit_and(a, b); });
}
TAVUN_API Pval tavun_bit_or(Pval a, Pval b) {
    if (both_int(a, b)) return value::integer(value::int_of(a) | value::int_of(b));
    return callable::boundary([&] { return ops::bit_or(a, b); });
}
TAVUN_API Pval tavun_bit_xor(Pval a, Pval b) {
    if (both_int(a, b)) return value::integer(value::int_of(a) ^ value::int_of(b));
    return callable::boundary([&] { return ops::bit_xor(a, b); });
}
TAVUN_API Pval tavun_bit_not(Pval a) {
    if (type_code(a) == TAVUN_T_INT) return value::integer(~value::int_of(a));
    return callable::boundary([&] { return ops::bit_not(a); });
}
TAVUN_API Pval tavun_shl(Pval a, Pval b) { return callable::boundary([&] { return ops::shl(a, b); }); }
TAVUN_API Pval tavun_shr(Pval a, Pval b) { return callable::boundary([&] { return ops::shr(a, b); }); }

// ---- comparison ---------------------------------------------------------

TAVUN_API Pval tavun_eq(Pval a, Pval b) {
    if (both_int(a, b)) return boolean(a.payload == b.payload);
    if (int_float_mix(a, b)) return boolean(as_double(a) == as_double(b));
    return callable::boundary([&] { return boolean(ops::php_loose_eq(a, b)); });
}
TAVUN_API Pval tavun_neq(Pval a, Pval b) {
    if (both_int(a, b)) return boolean(a.payload != b.payload);
    if (int_float_mix(a, b)) return boolean(as_double(a) != as_double(b));
    return callable::boundary([&] { return boolean(!ops::php_loose_eq(a, b)); });
}
TAVUN_API Pval tavun_identical(Pval a, Pval b) { return boolean(ops::php_identical(a, b)); }
TAVUN_API Pval tavun_not_identical(Pval a, Pval b) { return boolean(!ops::php_identical(a, b)); }

TAVUN_API Pval tavun_lt(Pval a, Pval b) {
    if (both_int(a, b)) return boolean(value::int_of(a) < value::int_of(b));
    if (int_float_mix(a, b)) return boolean(as_double(a) < as_double(b));
    return callable::boundary([&] { return boolean(ops::lt(a, b)); });
}
TAVUN_API Pval tavun_lte(Pval a, Pval b) {
    if (both_int(a, b)) return boolean(value::int_of(a) <= value::int_of(b));
    if (int_float_mix(a, b)) return boolean(as_double(a) <= as_double(b));
    return callable::boundary([&] { return boolean(ops::lte(a, b)); });
}
TAVUN_API Pval tavun_gt(Pval a, Pval b) {
    if (both_int(a, b)) return boolean(value::int_of(a) > value::int_of(b));
    if (int_float_mix(a, b)) return boolean(as_double(a) > as_double(b));
    return callable::boundary([&] { return boolean(ops::gt(a, b)); });
}
TAVUN_API Pval tavun_gte(Pval a, Pval b) {
    if (both_int(a, b)) return boolean(value::int_of(a) >= value::int_of(b));
    if (int_float_mix(a, b)) return boolean(as_double(a) >= as_double(b));
    return callable::boundary([&] { return boolean(ops::gte(a, b)); });
}
TAVUN_API Pval tavun_spaceship(Pval a, Pval b) {
    if (both_int(a, b)) {
        int64_t x = value::int_of(a), y = value::int_of(b);
        return value::integer(x < y ? -1 : (x > y ? 1 : 0));
    }
    return callable::boundary([&] { return value::integer(ops::spaceship(a, b)); });
}

TAVUN_API Pval tavun_not(Pval a) { return callable::boundary([&] { return boolean(!value::is_truthy(a)); }); }

// ---- strings ------------------------------------------------------------

extern "C++" {
namespace {
// An int's decimal form, as the string conversion writes it, in `digits`.
std::string_view int_digits(Pval v, char (&digits)[24]) { return value::int_text(value::int_of(v), digits); }
}  // namespace
}

TAVUN_API Pval tavun_concat(Pval a, Pval b) {
    if (type_code(a) == TAVUN_T_STRING && type_code(b) == TAVUN_T_STRING)
        return value::concat_values(a, value::string_bytes(b));
    if (type_code(a) == TAVUN_T_STRING && type_code(b) == TAVUN_T_INT) {
        // A string and an int ("key" . $i, keys built in loops): the int's
        // digits with no string between. A short literal on the left is held
        // in the value, so it has no buffer to append in: the new string is
        // made straight from both pieces.
        char digits[24];
        if (value::is_inline_string(a)) return value::concat_bytes(value::string_bytes(a), int_digits(b, digits));
        return value::concat_values(a, int_digits(b, digits));
    }
    if (type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_STRING) {
        // An int and a string ($i . "key"): one new string of the digits and
        // the bytes, with no intermediate copy of the digits.
        char digits[24];
        return value::concat_bytes(int_digits(a, digits), value::string_bytes(b));
    }
    return callable::boundary([&] { return ops::concat(a, b); });
}

TAVUN_API Pval tavun_concat_assign(Pval* slot, Pval b) {
    const Pval a = *slot;
    if (type_code(a) == TAVUN_T_STRING && type_code(b) == TAVUN_T_STRING)
        return value::concat_assign(slot, value::string_bytes(b));
    if (type_code(a) == TAVUN_T_STRING && type_code(b) == TAVUN_T_INT) {
        char digits[24];
        return value::concat_assign(slot, int_digits(b, digits));
    }
    // A variable bound by reference holds its cell: the cell's value changes.
    if (type_code(a) == TAVUN_T_REFERENCE && a.payload) {
        auto* cell = reinterpret_cast<tavun::RefCell*>(a.payload);
        const Pval r = tavun_concat(cell->value, b);
        cell->value = r;
        return r;
    }
    const Pval r = tavun_concat(a, b);
    *slot = r;
    return r;
}

TAVUN_API Pval tavun_incdec(Pval v, int32_t delta) {
    if (type_code(v) == TAVUN_T_INT) {
        int64_t r;
        if (!__builtin_add_overflow(value::int_of(v), static_cast<int64_t>(delta), &r)) return value::integer(r);
    }
    return callable::boundary([&] { return ops::incdec(v, delta); });
}

TAVUN_API TavunStringOffset tavun_string_offset(Pval s, Pval offset, int32_t flag) {
    return callable::boundary([&] {
        ops::StringOffset r = ops::string_offset(s, offset, flag);
        return TavunStringOffset{r.valid, r.index};
    });
}

// ---- type tests ---------------------------------------------------------

TAVUN_API Pval tavun_is_null(Pval v) { return boolean(type_code(v) <= TAVUN_T_NULL); }
TAVUN_API Pval tavun_isset(Pval v) { return boolean(type_code(v) > TAVUN_T_NULL); }
TAVUN_API Pval tavun_is_bool(Pval v) { return boolean(type_code(v) == TAVUN_T_BOOL); }
TAVUN_API Pval tavun_is_int(Pval v) { return boolean(type_code(v) == TAVUN_T_INT); }
TAVUN_API Pval tavun_is_float(Pval v) { return boolean(type_code(v) == TAVUN_T_FLOAT); }
TAVUN_API Pval tavun_is_string(Pval v) { return boolean(type_code(v) == TAVUN_T_STRING); }
TAVUN_API Pval tavun_is_array(Pval v) { return boolean(type_code(v) == TAVUN_T_ARRAY); }
TAVUN_API Pval tavun_fn_is_scalar(Pval v) {
    return boolean(type_code(v) >= TAVUN_T_BOOL && type_code(v) <= TAVUN_T_STRING);
}
TAVUN_API Pval tavun_fn_is_resource(Pval v) { return boolean(ops::is_resource(v)); }
TAVUN_API Pval tavun_is_numeric(Pval v) { return boolean(ops::is_numeric(v)); }
TAVUN_API Pval tavun_fn_gettype(Pval v) { return value::from_str(ops::gettype_name(v)); }

// ---- value functions and casts -----------------------------------------

#include "module/rows_entries.h"
#include "tavun/fn/ops.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_intval(Pval v) { return callable::boundary([&] { return value::integer(value::to_int(v)); }); }
TAVUN_API Pval tavun_intval_base(Pval v, Pval base) {
    return callable::boundary([&] { return value::integer(ops::intval_base(v, base)); });
}
TAVUN_API Pval tavun_floatval(Pval v) { return tavun_fn_floatval(v); }
TAVUN_API Pval tavun_boolval(Pval v) { return tavun_fn_boolval(v); }
TAVUN_API Pval tavun_strval(Pval v) { return callable::boundary([&] { return ops::strval_lossy(v); }); }

TAVUN_API Pval tavun_to_array(Pval v) { return callable::boundary([&] { return ops::to_array(v); }); }
TAVUN_API Pval tavun_to_object(Pval v) { return callable::boundary([&] { return ops::to_object(v); }); }

TAVUN_API Pval tavun_fn_memory_reset_peak_usage(void) { return value::null(); }

// memory_get_usage and memory_get_peak_usage. Without a heap the argument's
// truth picks the arena figure, an object's through its cast hook (script
// code, so under the boundary); with a heap the argument is not looked at.
TAVUN_API Pval tavun_memory_get_usage(Pval real_usage) {
    return callable::boundary([&] {
        const bool real = !tavun::gc::allocation::has_heap() && value::is_truthy(real_usage);
        return tavun::gc::allocation::usage_value(false, real);
    });
}
TAVUN_API Pval tavun_memory_get_peak_usage(Pval real_usage) {
    return callable::boundary([&] {
        const bool real = !tavun::gc::allocation::has_heap() && value::is_truthy(real_usage);
        return tavun::gc::allocation::usage_value(true, real);
    });
}

}  // extern "C"
