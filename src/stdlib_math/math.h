// stdlib_math: the math built-ins (abs, rounding, remainders, powers, roots,
// logarithms, trigonometric and hyperbolic functions, float classification,
// min and max), the arbitrary-precision decimals of the bc functions
// (bcmath.h) and the random sources and generators (random.h).
#pragma once

#include <cstdint>

#include "value/pval.h"

namespace tavun::stdlib_math {

// round()'s modes, by the values of PHP_ROUND_HALF_UP .. PHP_ROUND_HALF_ODD;
// any other number rounds as ROUND_HALF_UP.
enum : int { ROUND_HALF_UP = 1, ROUND_HALF_DOWN = 2, ROUND_HALF_EVEN = 3, ROUND_HALF_ODD = 4 };

// round(x, precision, mode) as the built-in computes it: a value whose
// requested place lies within its first 15 significant digits is rounded to
// the 15th digit first (so round(1.005, 2) is 1.01); a value with more than
// 15 digits before the requested place, or one whose scaled product is not
// finite, comes back unchanged. Negative precisions round to tens, hundreds
// and so on; the precision is taken within the C int range.
double round_to(double x, int64_t precision, int mode = ROUND_HALF_UP);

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
// round(num, precision, mode): precision absent or null meaning 0, mode
// absent or null ROUND_HALF_UP; an int with precision >= 0 is only
// converted to float.
Pval round_value(Pval num, Pval precision, Pval mode);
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
