// stdlib_math/bcmath: exact decimal arithmetic on numbers given as strings
// (bcadd ... bcscale). Every operation computes its exact result (division
// and square root truncated at a chosen precision) and truncates toward
// zero to the result scale; nothing is rounded. Result sizes are checked
// before any work, so no argument can make an operation run for hours or
// exhaust memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/pval.h"

namespace tavun::stdlib_math {

struct BcNum {
    std::vector<uint8_t> digits;  // 0..9, most significant first, no leading zeros (zero is {0})
    uint64_t scale = 0;           // value = digits * 10^-scale
    bool negative = false;
};

// The text of argument `position` of `function` ([+-]digits[.digits], either
// part empty: "" is 0, no white space), or the ValueError
// "{function}(): Argument #{position} (${name}) is not well-formed", the name
// being num1/num2, or num/exponent/modulus for bcsqrt, bcpow and bcpowmod.
BcNum bc_parse(std::string_view text, const char* function, int position);
std::string bc_write(const BcNum& n, uint64_t scale);

// The process-wide default scale of bcscale.
int64_t bc_default_scale();
// bcscale(new): the old default; a value out of 0..2147483647 raises.
int64_t bc_set_default_scale(int64_t scale);

// The operations on parsed numbers, results truncated to `scale`.
BcNum bc_add(const BcNum& a, const BcNum& b, uint64_t scale, const char* function);
BcNum bc_sub(const BcNum& a, const BcNum& b, uint64_t scale, const char* function);
BcNum bc_mul(const BcNum& a, const BcNum& b, uint64_t scale);
BcNum bc_div(const BcNum& a, const BcNum& b, uint64_t scale, const char* function);
BcNum bc_mod(const BcNum& a, const BcNum& b, uint64_t scale);
BcNum bc_pow(const BcNum& base, const BcNum& exponent, uint64_t scale);
// (base ^ exponent) mod modulus for whole numbers (no fraction digit
// written), exponent >= 0; the sign of the base when the exponent is odd,
// the modulus' sign ignored.
BcNum bc_powmod(const BcNum& base, const BcNum& exponent, const BcNum& modulus, uint64_t scale);
BcNum bc_sqrt(const BcNum& a, uint64_t scale);
int bc_comp(const BcNum& a, const BcNum& b, uint64_t scale);

// The entry points' shared reading of values and scale arguments.
Pval bc_binary(const char* function, Pval num1, Pval num2, Pval scale);
// bcadd, bcsub, bcmul, bcdiv and bcmod by selector; bcpow.
enum class BcOp { add, sub, mul, div, mod };
Pval bc_binary(BcOp op, Pval num1, Pval num2, Pval scale);
Pval bc_pow_value(Pval num, Pval exponent, Pval scale);
Pval bc_powmod_value(Pval num, Pval exponent, Pval modulus, Pval scale);
Pval bc_sqrt_value(Pval num, Pval scale);
Pval bc_comp_value(Pval num1, Pval num2, Pval scale);
Pval bc_scale_value(Pval scale);

}  // namespace tavun::stdlib_math
