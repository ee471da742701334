// stdlib_math: the math built-ins (abs, rounding, remainders, powers, roots,
// logarithms, trigonometric and hyperbolic functions, float classification,
// min and max), the arbitrary-precision decimals of the bc functions
// (bcmath.h) and the random sources and generators (random.h).
#pragma once

#include <cstdint>

#include "value/pval.h"

namespace tavun::stdlib_math {

// 10^p by binary powering in doubles (p >= 0).
double power_of_ten(int64_t p);

// Nearest integral value, halves away from zero.
double round_half_away(double x);

// round(x, precision) as the built-in computes it: no pre-rounding, and a
// value whose scaled product is not finite comes back unchanged.
double round_to(double x, int64_t precision);

Pval abs_of(Pval v);
// The one-float functions of the C library, by selector, of the argument's
// float conversion.
enum class Unary { ceil, floor, sqrt, sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, asinh, acosh, atanh, exp,
                   expm1, log10, log1p };
Pval unary_float(Unary f, Pval v);
// is_nan, is_finite and is_infinite of the float conversion.
enum class FloatClass { nan, finite, infinite };
Pval float_class(FloatClass c, Pval v);
Pval fmod_of(Pval x, Pval y);
Pval atan2_of(Pval y, Pval x);
Pval hypot_of(Pval x, Pval y);
// round(num, precision), precision absent or null meaning 0.
Pval round_value(Pval num, Pval precision);
Pval intdiv(Pval dividend, Pval divisor);
Pval pow_of(Pval base, Pval exponent);
Pval log_of(Pval num, Pval base);
// max(a, b) / min(a, b), with the array form when a is an array.
Pval extreme(Pval a, Pval b, bool greatest);
// The list form of max/min: one array argument, or two or more values.
Pval extreme_list(const Pval* args, uint32_t count, bool greatest);
Pval min_list(const Pval* args, uint32_t count);
Pval max_list(const Pval* args, uint32_t count);

}  // namespace tavun::stdlib_math
