// stdlib_sec/bignum: unsigned big integers for the RSA arithmetic, and
// Montgomery multiplication modulo an odd modulus.
//
// A BigNum is a sequence of 64-bit limbs, least significant first, with no
// zero limb at the top (zero is the empty sequence). Two exponentiations are
// offered: a plain left-to-right one for public exponents, and one whose
// schedule of multiplications and memory reads does not depend on the
// exponent, for private exponents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::stdlib_sec {

struct BigNum {
    std::vector<uint64_t> limbs;  // least significant first, no zero limb at the top

    bool is_zero() const { return limbs.empty(); }
    size_t bit_length() const;
    size_t byte_length() const { return (bit_length() + 7) / 8; }
    void trim();  // drops zero limbs at the top
};

// Big-endian bytes (leading zeros allowed) as a BigNum.
BigNum bignum_from_be(std::string_view bytes);
// x as big-endian bytes left-padded with zeros to exactly `length` (at
// least x's byte length).
std::string bignum_to_be(const BigNum& x, size_t length);
// -1, 0 or 1.
int bignum_compare(const BigNum& a, const BigNum& b);

// The Montgomery context of an odd modulus n of k limbs, R = 2^(64k):
// n' = -n^-1 mod 2^64 and R^2 mod n.
struct MontContext {
    std::vector<uint64_t> n;   // k limbs
    uint64_t n_prime = 0;
    std::vector<uint64_t> rr;  // R^2 mod n, k limbs
    size_t k() const { return n.size(); }
};
// None when n is zero or even.
std::optional<MontContext> mont_context(const BigNum& n);

// a*b*R^-1 mod n as k limbs (CIOS). a and b are k limbs each and below n;
// the final subtraction is made by masks, so the time does not depend on
// the operands' values.
void mont_mul(const MontContext& ctx, const uint64_t* a, const uint64_t* b, uint64_t* out);
// The same over limb sequences of any length up to k (missing limbs are zero).
std::vector<uint64_t> mont_mul(const MontContext& ctx, const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// base^exp mod n for base below n. Variable time: only for public exponents.
BigNum mod_exp_public(const MontContext& ctx, const BigNum& base, const BigNum& exp);
// base^exp mod n with a fixed four-bit window over every limb of exp and a
// table lookup that reads every entry: the sequence of operations depends
// only on the limb count of exp.
BigNum mod_exp_secret(const MontContext& ctx, const BigNum& base, const BigNum& exp);
// a*b mod n for a and b below n.
BigNum mod_mul(const MontContext& ctx, const BigNum& a, const BigNum& b);
// a^-1 mod n for an odd n and 0 < a < n; none when gcd(a, n) != 1. Variable
// time (binary extended Euclid): callers pass only blinded random values.
std::optional<BigNum> mod_inverse(const BigNum& a, const BigNum& n);

}  // namespace tavun::stdlib_sec
