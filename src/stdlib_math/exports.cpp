// The exported entry points of the math built-ins, the bc functions and the
// random generators.
#include <cmath>

#include "errors/errors.h"
#include "value/convert.h"
#include "stdlib_math/bcmath.h"
#include "stdlib_math/math.h"
#include "stdlib_ext/stdlib_ext.h"
#include "stdlib_math/random.h"
#include "tavun.h"

using namespace tavun;

namespace {

inline Pval fl(double d) { return value::floating(d); }
inline double f(Pval v) { return value::to_float(v); }

}  // namespace

extern "C" {

TAVUN_API Pval tavun_abs(Pval v) { return errors::boundary([&] { return stdlib_math::abs_of(v); }); }
TAVUN_API Pval tavun_fn_abs(Pval v) { return tavun_abs(v); }
TAVUN_API Pval tavun_ceil(Pval v) { return errors::boundary([&] { return fl(std::ceil(f(v))); }); }
TAVUN_API Pval tavun_fn_ceil(Pval v) { return tavun_ceil(v); }
TAVUN_API Pval tavun_floor(Pval v) { return errors::boundary([&] { return fl(std::floor(f(v))); }); }
TAVUN_API Pval tavun_fn_floor(Pval v) { return tavun_floor(v); }
TAVUN_API Pval tavun_fmod(Pval x, Pval y) { return errors::boundary([&] { return fl(std::fmod(f(x), f(y))); }); }
TAVUN_API Pval tavun_fn_fmod(Pval x, Pval y) { return tavun_fmod(x, y); }
TAVUN_API Pval tavun_sqrt(Pval v) { return errors::boundary([&] { return fl(std::sqrt(f(v))); }); }
TAVUN_API Pval tavun_fn_sqrt(Pval v) { return tavun_sqrt(v); }
TAVUN_API Pval tavun_intdiv(Pval a, Pval b) { return errors::boundary([&] { return stdlib_math::intdiv(a, b); }); }
TAVUN_API Pval tavun_fn_intdiv(Pval a, Pval b) { return tavun_intdiv(a, b); }
TAVUN_API Pval tavun_pow(Pval b, Pval e) { return errors::boundary([&] { return stdlib_math::pow_of(b, e); }); }
TAVUN_API Pval tavun_fn_pow(Pval b, Pval e) { return tavun_pow(b, e); }

TAVUN_API Pval tavun_round(Pval v, Pval precision) {
    return errors::boundary([&] {
        double x = f(v);
        int64_t p = value::is_nullish(precision) ? 0 : value::to_int(precision);
        return fl(stdlib_math::round_to(x, p));
    });
}
TAVUN_API Pval tavun_fn_round(Pval v, Pval precision) { return tavun_round(v, precision); }

TAVUN_API Pval tavun_max(Pval a, Pval b) { return errors::boundary([&] { return stdlib_math::extreme(a, b, true); }); }
TAVUN_API Pval tavun_min(Pval a, Pval b) { return errors::boundary([&] { return stdlib_math::extreme(a, b, false); }); }
TAVUN_API Pval tavun_fn_max(const Pval* args, uint32_t count) {
    return errors::boundary([&] { return stdlib_math::extreme_list(args, count, true); });
}
TAVUN_API Pval tavun_fn_min(const Pval* args, uint32_t count) {
    return errors::boundary([&] { return stdlib_math::extreme_list(args, count, false); });
}

#define TAVUN_UNARY_FLOAT(name, expr)                                             \
    TAVUN_API Pval tavun_fn_##name(Pval v) {                                      \
        return errors::boundary([&] { double x = f(v); return fl(expr); });       \
    }
TAVUN_UNARY_FLOAT(sin, std::sin(x))
TAVUN_UNARY_FLOAT(cos, std::cos(x))
TAVUN_UNARY_FLOAT(tan, std::tan(x))
TAVUN_UNARY_FLOAT(asin, std::asin(x))
TAVUN_UNARY_FLOAT(acos, std::acos(x))
TAVUN_UNARY_FLOAT(atan, std::atan(x))
TAVUN_UNARY_FLOAT(sinh, std::sinh(x))
TAVUN_UNARY_FLOAT(cosh, std::cosh(x))
TAVUN_UNARY_FLOAT(tanh, std::tanh(x))
TAVUN_UNARY_FLOAT(asinh, std::asinh(x))
TAVUN_UNARY_FLOAT(acosh, std::acosh(x))
TAVUN_UNARY_FLOAT(atanh, 0.5 * std::log1p(2.0 * x / (1.0 - x)))
TAVUN_UNARY_FLOAT(exp, std::exp(x))
TAVUN_UNARY_FLOAT(expm1, std::expm1(x))
TAVUN_UNARY_FLOAT(log10, std::log10(x))
TAVUN_UNARY_FLOAT(log1p, std::log1p(x))
#undef TAVUN_UNARY_FLOAT

TAVUN_API Pval tavun_fn_atan2(Pval y, Pval x) { return errors::boundary([&] { return fl(std::atan2(f(y), f(x))); }); }
TAVUN_API Pval tavun_fn_hypot(Pval x, Pval y) { return errors::boundary([&] { return fl(std::hypot(f(x), f(y))); }); }
TAVUN_API Pval tavun_fn_log(Pval num, Pval base) { return errors::boundary([&] { return stdlib_math::log_of(num, base); }); }
TAVUN_API Pval tavun_fn_is_finite(Pval v) { return errors::boundary([&] { return value::boolean(std::isfinite(f(v))); }); }
TAVUN_API Pval tavun_fn_is_infinite(Pval v) { return errors::boundary([&] { return value::boolean(std::isinf(f(v))); }); }
TAVUN_API Pval tavun_fn_is_nan(Pval v) { return errors::boundary([&] { return value::boolean(std::isnan(f(v))); }); }

#define TAVUN_BC_BINARY(name)                                                              \
    TAVUN_API Pval tavun_fn_##name(Pval num1, Pval num2, Pval scale) {                     \
        return errors::boundary([&] { return stdlib_math::bc_binary(#name, num1, num2, scale); }); \
    }
TAVUN_BC_BINARY(bcadd)
TAVUN_BC_BINARY(bcsub)
TAVUN_BC_BINARY(bcmul)
TAVUN_BC_BINARY(bcdiv)
TAVUN_BC_BINARY(bcmod)
TAVUN_BC_BINARY(bcpow)
#undef TAVUN_BC_BINARY

TAVUN_API Pval tavun_fn_bcsqrt(Pval num, Pval scale) {
    return errors::boundary([&] { return stdlib_math::bc_sqrt_value(num, scale); });
}
TAVUN_API Pval tavun_fn_bccomp(Pval num1, Pval num2, Pval scale) {
    return errors::boundary([&] { return stdlib_math::bc_comp_value(num1, num2, scale); });
}
TAVUN_API Pval tavun_fn_bcscale(Pval scale) {
    return errors::boundary([&] { return stdlib_math::bc_scale_value(scale); });
}

TAVUN_API Pval tavun_fn_mt_rand(Pval min, Pval max) {
    return errors::boundary([&] {
        if (tavun::type_code(min) == TAVUN_T_ABSENT) return value::integer(stdlib_math::mt_next() >> 1);
        int64_t lo = value::to_int(min);
        int64_t hi = tavun::type_code(max) == TAVUN_T_ABSENT ? 2147483647 : value::to_int(max);
        if (hi < lo)
            errors::throw_error("ValueError",
                                "mt_rand(): Argument #2 ($max) must be greater than or equal to argument #1 ($min)");
        return value::integer(stdlib_math::mt_range(lo, hi));
    });
}

TAVUN_API Pval tavun_fn_mt_srand(Pval seed, Pval mode) {
    return errors::boundary([&] {
        uint32_t s = value::is_nullish(seed) ? static_cast<uint32_t>(stdlib_ext::fresh_seed() >> 32)
                                             : static_cast<uint32_t>(value::to_int(seed));
        stdlib_math::MtMode m = !value::is_nullish(mode) && value::to_int(mode) == 1 ? stdlib_math::MtMode::PHP
                                                                                     : stdlib_math::MtMode::MT19937;
        stdlib_math::mt_seed(s, m);
        return value::null();
    });
}

TAVUN_API Pval tavun_rand(Pval min, Pval max) {
    int64_t lo = tavun::type_code(min) == TAVUN_T_INT ? value::int_of(min) : 0;
    int64_t hi = tavun::type_code(max) == TAVUN_T_INT ? value::int_of(max) : 2147483647;
    return value::integer(stdlib_math::rand_range(lo, hi));
}
TAVUN_API Pval tavun_fn_rand(Pval min, Pval max) { return tavun_rand(min, max); }
TAVUN_API Pval tavun_fn_mt_getrandmax(void) { return value::integer(2147483647); }
TAVUN_API Pval tavun_fn_getrandmax(void) { return value::integer(2147483647); }

}  // extern "C"
