#include "stdlib_math/math.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors/errors.h"
#include "ops/types.h"
#include "value/convert.h"
#include "ops/operators.h"
#include "value/array.h"

namespace tavun::stdlib_math {

namespace {

// 10^n for n >= 0: exact from the table up to 10^22 (the largest power of
// ten a double holds exactly), the platform's pow above it (INF past 10^308).
double ten_to(int n) {
    static const double exact[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    return n <= 22 ? exact[n] : std::pow(10.0, static_cast<double>(n));
}

// v * 10^n for n >= 0, v / 10^-n below.
double shift_decimal(double v, int n) { return n >= 0 ? v * ten_to(n) : v / ten_to(-n); }

// One value to an integral one by the mode. The half-up step is
// floor(v + 0.5) (ceil(v - 0.5) below zero), so a value whose sum with 0.5
// rounds up to the next integer goes up with it (0.49999999999999994 gives 1).
// The other modes move a value lying exactly halfway back by one.
double to_integral(double v, int mode) {
    const bool up = v >= 0.0;
    double r = up ? std::floor(v + 0.5) : std::ceil(v - 0.5);
    const double step = up ? -1.0 : 1.0;
    if (v != r + step * 0.5) return r;  // not a halfway value
    const bool odd = std::fmod(r, 2.0) != 0.0;
    if (mode == ROUND_HALF_DOWN || (mode == ROUND_HALF_EVEN && odd) || (mode == ROUND_HALF_ODD && !odd)) r += step;
    return r;
}

}  // namespace


double round_to(double x, int64_t precision, int mode) {
    if (!std::isfinite(x) || x == 0.0) return x;  // -0.0 stays -0.0
    const int places = precision > INT32_MAX ? INT32_MAX : precision < INT32_MIN + 1 ? INT32_MIN + 1
                                                                                  : static_cast<int>(precision);
    // A double holds 15 significant decimal digits for sure: the place of the
    // 15th digit of x, counted as `places` is.
    const int digits15 = 14 - static_cast<int>(std::floor(std::log10(std::fabs(x))));
    double t;
    if (digits15 > places && digits15 - 15 < places) {
        // The requested place lies within those 15 digits: round to the 15th
        // digit first, so that the binary error of a short decimal (1.005 is
        // 1.00499999999999989...) is gone, then move the point to the
        // requested place and round again (1.005 to 2 places is 1.01).
        t = to_integral(shift_decimal(x, digits15), mode);
        t /= ten_to(digits15 - places);
    } else {
        t = shift_decimal(x, places);
        // Past 15 digits the scaled value has nothing left to round.
        if (std::fabs(t) >= 1e15) return x;
    }
    t = to_integral(t, mode);
    if (places > -23 && places < 23) return places > 0 ? t / ten_to(places) : t * ten_to(-places);
    // Beyond 10^22 a power of ten is not exact, so the point is moved by
    // reading the digits back with the exponent: 1.5e300 to -300 places is
    // exactly 2e300. Digits that overflowed to INF read back as 0, an
    // overflowing result gives x back, and a zero comes back unsigned.
    if (!std::isfinite(t)) return 0.0;
    char text[400];
    std::snprintf(text, sizeof text, "%.6fe%d", t, -places);
    const double r = std::strtod(text, nullptr);
    if (!std::isfinite(r)) return x;
    return r == 0.0 ? 0.0 : r;
}

Pval abs_of(Pval v) {
    if (tavun::type_code(v) == TAVUN_T_INT) {
        uint64_t u = v.payload;
        // The smallest int has no int absolute value: its float, as the
        // other ints that cannot stay ints become floats.
        if (static_cast<int64_t>(u) == INT64_MIN) return value::floating(9223372036854775808.0);
        if (static_cast<int64_t>(u) < 0) u = 0 - u;
        return value::integer(static_cast<int64_t>(u));
    }
    return value::floating(std::fabs(value::to_float(v)));
}

Pval intdiv(Pval dividend, Pval divisor) {
    int64_t a = value::to_int(dividend);
    int64_t b = value::to_int(divisor);
    if (b == 0) errors::throw_error("DivisionByZeroError", "Division by zero");
    if (a == INT64_MIN && b == -1)
        errors::throw_error("ArithmeticError", "Division of PHP_INT_MIN by -1 is not an integer");
    return value::integer(a / b);
}

Pval pow_of(Pval base, Pval exponent) {
    ops::OperandPair p = ops::numeric_operands(base, exponent, "**");
    if (p.a.kind == value::Number::INT && p.b.kind == value::Number::INT && p.b.i >= 0 &&
        p.b.i < (int64_t{1} << 32)) {
        if (p.b.i == 0) return value::integer(1);
        int64_t acc = 1, b = p.a.i;
        uint64_t e = static_cast<uint64_t>(p.b.i);
        bool overflow = false;
        while (true) {
            if (e & 1) {
                if (__builtin_mul_overflow(acc, b, &acc)) { overflow = true; break; }
            }
            e >>= 1;
            if (e == 0) break;
            if (__builtin_mul_overflow(b, b, &b)) { overflow = true; break; }
        }
        if (!overflow) return value::integer(acc);
    }
    if (p.a.kind == value::Number::INT && p.b.kind == value::Number::INT && p.b.i >= 0 && p.a.i < 0) {
        // An int exponent past 2^53 is even as a double: the sign comes
        // from the int's parity, the magnitude from the float power.
        const double magnitude = std::pow(-static_cast<double>(p.a.i), static_cast<double>(p.b.i));
        return value::floating((p.b.i & 1) ? -magnitude : magnitude);
    }
    return value::floating(std::pow(p.a.as_double(), p.b.as_double()));
}

Pval log_of(Pval num, Pval base) {
    double x = value::to_float(num);
    if (tavun::type_code(base) == TAVUN_T_ABSENT) return value::floating(std::log(x));
    double b = value::to_float(base);
    if (b <= 0.0) errors::throw_error("ValueError", "log(): Argument #2 ($base) must be greater than 0");
    if (b == 1.0) errors::throw_error("ValueError", "log(): Argument #2 ($base) must not be equal to 1");
    return value::floating(std::log(x) / std::log(b));
}

namespace {

// True when candidate should replace best.
bool better(Pval candidate, Pval best, bool greatest) {
    if (tavun::type_code(candidate) == TAVUN_T_INT && tavun::type_code(best) == TAVUN_T_INT) {
        int64_t c = value::int_of(candidate), b = value::int_of(best);
        return greatest ? c > b : c < b;
    }
    ops::Cmp r = ops::php_compare(candidate, best);
    return greatest ? r == ops::Cmp::GREATER : r == ops::Cmp::LESS;
}

Pval extreme_of_values(const Pval* values, uint64_t n, uint64_t stride, bool greatest) {
    Pval best = values[0];
    for (uint64_t i = 1; i < n; ++i)
        if (better(values[i * stride], best, greatest)) best = values[i * stride];
    return best;
}

Pval extreme_of_array(Pval a, bool greatest) {
    const TavunArray* arr = value::array_block(a);
    uint64_t n = arr->count();
    if (n == 0) return value::null();
    Pval best = arr->entries[0].value;
    for (uint64_t i = 1; i < n; ++i) {
        Pval v = arr->entries[i].value;
        if (better(v, best, greatest)) best = v;
    }
    return best;
}

}  // namespace

Pval extreme(Pval a, Pval b, bool greatest) {
    if (tavun::type_code(a) == TAVUN_T_ARRAY) return extreme_of_array(a, greatest);
    return better(b, a, greatest) ? b : a;
}

Pval extreme_list(const Pval* args, uint32_t count, bool greatest) {
    const char* name = greatest ? "max" : "min";
    if (count == 1) {
        if (tavun::type_code(args[0]) != TAVUN_T_ARRAY)
            errors::throw_error("TypeError", std::string(name) + "(): Argument #1 ($value) must be of type array, " +
                                                 ops::operand_type_name(tavun::type_code(args[0])) + " given");
        // An empty array has no extreme: null, as the two-value form gives.
        const TavunArray* a = value::array_block(args[0]);
        if (!a || a->count() == 0) return value::null();
        return extreme_of_array(args[0], greatest);
    }
    return extreme_of_values(args, count, 1, greatest);
}

Pval min_list(const Pval* args, uint32_t count) { return extreme_list(args, count, false); }
Pval max_list(const Pval* args, uint32_t count) { return extreme_list(args, count, true); }

Pval unary_float(Unary f, Pval v) {
    const double x = value::to_float(v);
    double r = 0;
    switch (f) {
        case Unary::ceil: r = std::ceil(x); break;
        case Unary::floor: r = std::floor(x); break;
        case Unary::sqrt: r = std::sqrt(x); break;
        case Unary::sin: r = std::sin(x); break;
        case Unary::cos: r = std::cos(x); break;
        case Unary::tan: r = std::tan(x); break;
        case Unary::asin: r = std::asin(x); break;
        case Unary::acos: r = std::acos(x); break;
        case Unary::atan: r = std::atan(x); break;
        case Unary::sinh: r = std::sinh(x); break;
        case Unary::cosh: r = std::cosh(x); break;
        case Unary::tanh: r = std::tanh(x); break;
        case Unary::asinh: r = std::asinh(x); break;
        case Unary::acosh: r = std::acosh(x); break;
        // atanh by its logarithm form, as PHP computes it.
        case Unary::atanh: r = 0.5 * std::log1p(2.0 * x / (1.0 - x)); break;
        case Unary::exp: r = std::exp(x); break;
        case Unary::expm1: r = std::expm1(x); break;
        case Unary::log10: r = std::log10(x); break;
        case Unary::log1p: r = std::log1p(x); break;
    }
    return value::floating(r);
}

Pval float_class(FloatClass c, Pval v) {
    const double x = value::to_float(v);
    switch (c) {
        case FloatClass::nan: return value::boolean(std::isnan(x));
        case FloatClass::finite: return value::boolean(std::isfinite(x));
        case FloatClass::infinite: return value::boolean(std::isinf(x));
    }
    return value::boolean(false);
}

Pval fmod_of(Pval x, Pval y) { return value::floating(std::fmod(value::to_float(x), value::to_float(y))); }
Pval atan2_of(Pval y, Pval x) { return value::floating(std::atan2(value::to_float(y), value::to_float(x))); }
Pval hypot_of(Pval x, Pval y) { return value::floating(std::hypot(value::to_float(x), value::to_float(y))); }

Pval round_value(Pval num, Pval precision, Pval mode) {
    const int64_t p = value::is_nullish(precision) ? 0 : value::to_int(precision);
    const int64_t m = value::is_nullish(mode) ? int64_t{ROUND_HALF_UP} : value::to_int(mode);
    // An int with no places to cut is only converted (exactly where the
    // double holds it).
    if (tavun::type_code(num) == TAVUN_T_INT && p >= 0) return value::floating(static_cast<double>(value::int_of(num)));
    // The mode is read as a C int (its low 32 bits); a number that names no
    // mode rounds halves up.
    return value::floating(round_to(value::to_float(num), p, static_cast<int>(static_cast<uint32_t>(m))));
}

}  // namespace tavun::stdlib_math
