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

double power_of_ten(int64_t p) {
    double result = 1.0, base = 10.0;
    uint64_t e = static_cast<uint64_t>(p);
    while (e != 0) {
        if (e & 1) result *= base;
        e >>= 1;
        if (e != 0) base *= base;
    }
    return result;
}

double round_half_away(double x) {
    if (x >= 0.0) return std::trunc(x + 0.49999999999999994);
    return std::trunc(x - 0.49999999999999994);
}

double round_to(double x, int64_t precision) {
    if (!std::isfinite(x) || x == 0.0) return x;  // -0.0 stays -0.0
    if (precision == 0) return round_half_away(x);
    if (precision < 0) {
        // Tens, hundreds and so on: the value is divided by the power of ten,
        // rounded and multiplied back. Powers up to 10^22 are exact doubles;
        // past them the power is the platform's pow and the product is read
        // back from its decimal text, so that 1.5e300 to -300 places is
        // exactly 2e300. A power beyond the doubles leaves nothing before the
        // point (0); a quotient from 1e15 up has no digit left to round, and
        // a product that overflows gives the value back.
        const uint64_t k = precision == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-precision);
        const double f = k <= 22 ? power_of_ten(static_cast<int64_t>(k)) : std::pow(10.0, static_cast<double>(k));
        if (!std::isfinite(f)) return 0.0;
        const double scaled = x / f;
        if (std::fabs(scaled) >= 1e15) return x;
        const double whole = round_half_away(scaled);
        double r = whole * f;
        if (k > 22) {
            char text[64];
            std::snprintf(text, sizeof text, "%.0fe%llu", whole, static_cast<unsigned long long>(k));
            r = std::strtod(text, nullptr);
        }
        return std::isfinite(r) ? r : x;
    }
    double f = power_of_ten(precision);
    double scaled = x * f;
    // A product that overflows (or a factor that did) has no digits to cut:
    // dividing INF back would turn a finite value into INF or NaN.
    if (!std::isfinite(scaled) || !std::isfinite(f)) return x;
    // From 2^52 up every double is integral: rounding the product changes
    // nothing, and dividing it back would only add the error of the two
    // operations (round(-1e300, 5) would come back as -1.0000000000000002e300).
    if (std::fabs(scaled) >= 4503599627370496.0) return x;
    return round_half_away(scaled) / f;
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

Pval round_value(Pval num, Pval precision) {
    const double x = value::to_float(num);
    const int64_t p = value::is_nullish(precision) ? 0 : value::to_int(precision);
    return value::floating(round_to(x, p));
}

}  // namespace tavun::stdlib_math
