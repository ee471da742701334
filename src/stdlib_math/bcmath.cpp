/*
 * Does decimal arithmetic of any length on numbers held as a vector of digits, a sign and a count
 * of fraction digits. The entry points at the end read the scale, parse their arguments into this
 * form, run the operation on whole-number magnitudes and then write or compare the result. Signs
 * and scales are worked out apart from the digits, and extra fraction digits are cut, not rounded.
 * Size limits are tested before the heavy loops start, so an oversized request throws instead of
 * running. The one piece of shared state is the default scale, used when a call gives none.
 */
#include "stdlib_math/bcmath.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "errors/errors.h"
#include "value/convert.h"

namespace tavun::stdlib_math {

namespace {

using Mag = std::vector<uint8_t>;

// Limits that keep every operation bounded in memory and time. A result
// holds at most MAX_DIGITS digits; a long division or a product does at most
// MAX_WORK digit steps.
constexpr uint64_t MAX_DIGITS = uint64_t{1} << 22;
constexpr uint64_t MAX_WORK = uint64_t{1} << 37;
// A power's exact digits before it is cut to the scale.
// Memory guard: a power's exact product grows with the exponent before the cut.
constexpr uint64_t MAX_POWER_DIGITS = uint64_t{1} << 18;

// One value for the whole process, shared by its threads. Relaxed order is enough because no other
// data is published through it.
std::atomic<int64_t> DEFAULT_SCALE{0};

[[noreturn]] void too_large(const char* function, int position, const char* name) {
    errors::throw_error("ValueError", std::string(function) + "(): Argument #" + std::to_string(position) + " ($" +
                                          name + ") is too large");
}

// Brings a magnitude to its normal form: digits most significant first, no leading zeros, and zero
// as the single digit 0. {0,0,7} becomes {7}; {0,0} and an empty vector both become {0}. is_zero
// and cmp give right answers just for this form.
void strip(Mag& m) {
    size_t z = 0;
    while (z + 1 < m.size() && m[z] == 0) ++z;
    if (z) m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(z));
    if (m.empty()) m.push_back(0);
}

bool is_zero(const Mag& m) { return m.size() == 1 && m[0] == 0; }

// Both sides must be stripped: then the longer one is the larger, and at equal length the first
// differing byte decides, because digits run from the most significant down.
int cmp(const Mag& a, const Mag& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int r = std::memcmp(a.data(), b.data(), a.size());
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Adds from the right, with the shorter number offset to line up, into one extra leading digit for
// the last carry. For 95 + 7, off is 1 and r becomes {1,0,2}; without a final carry, strip removes
// the spare 0.
Mag add(const Mag& a, const Mag& b) {
    const Mag& l = a.size() >= b.size() ? a : b;
    const Mag& s = a.size() >= b.size() ? b : a;
    Mag r(l.size() + 1, 0);
    int carry = 0;
    size_t off = l.size() - s.size();
    for (size_t i = l.size(); i-- > 0;) {
        int d = l[i] + (i >= off ? s[i - off] : 0) + carry;
        carry = d >= 10;
        r[i + 1] = static_cast<uint8_t>(d - (carry ? 10 : 0));
    }
    r[0] = static_cast<uint8_t>(carry);
    strip(r);
    return r;
}

// a - b for a >= b.
Mag sub(const Mag& a, const Mag& b) {
    // The precondition matters twice: a shorter a would make off wrap around, and a smaller a
    // would lose the last borrow. 100 - 7 leaves {0,9,3}, which strip turns into 93.
    Mag r(a);
    int borrow = 0;
    size_t off = a.size() - b.size();
    for (size_t i = a.size(); i-- > 0;) {
        int d = a[i] - (i >= off ? b[i - off] : 0) - borrow;
        borrow = d < 0;
        r[i] = static_cast<uint8_t>(d + (borrow ? 10 : 0));
    }
    strip(r);
    return r;
}

// Products go through base 10^9 limbs, least significant first.
std::vector<uint64_t> to_limbs(const Mag& m) {
    // Rounds up to whole groups of nine digits: 12 digits need (12 + 8) / 9 = 2 limbs. The groups
    // are cut from the right end, so the short one is the most significant.
    std::vector<uint64_t> l((m.size() + 8) / 9, 0);
    size_t k = 0;
    for (size_t end = m.size(); end > 0; end = end >= 9 ? end - 9 : 0, ++k) {
        size_t start = end >= 9 ? end - 9 : 0;
        uint64_t v = 0;
        for (size_t i = start; i < end; ++i) v = v * 10 + m[i];
        l[k] = v;
        if (start == 0) break;
    }
    return l;
}

Mag from_limbs(const std::vector<uint64_t>& l) {
    Mag m;
    m.reserve(l.size() * 9);
    for (size_t k = l.size(); k-- > 0;) {
        uint64_t v = l[k];
        // Each limb is written as exactly nine digits, so zeros inside the number survive. Limbs
        // {5, 1} give 000000001 000000005, and strip leaves 1000000005.
        char buf[9];
        for (int i = 8; i >= 0; --i) {
            buf[i] = static_cast<char>(v % 10);
            v /= 10;
        }
        m.insert(m.end(), buf, buf + 9);
    }
    strip(m);
    return m;
}

// Schoolbook multiplication, one row for each limb of a, added into r as it goes. Two factors of m
// and n limbs give at most m + n limbs, hence the size of r.
Mag mul(const Mag& a, const Mag& b) {
    if (is_zero(a) || is_zero(b)) return Mag{0};
    std::vector<uint64_t> x = to_limbs(a), y = to_limbs(b), r(x.size() + y.size(), 0);
    constexpr uint64_t BASE = 1000000000;
    for (size_t i = 0; i < x.size(); ++i) {
        uint64_t carry = 0, xi = x[i];
        if (xi == 0) continue;
        for (size_t j = 0; j < y.size(); ++j) {
            // Cannot overflow: with B = 10^9 the largest sum is (B-1)^2 + 2(B-1) = B^2 - 1, just
            // under 10^18, and the carry stays below B.
            uint64_t cur = r[i + j] + xi * y[j] + carry;
            r[i + j] = cur % BASE;
            carry = cur / BASE;
        }
        // The slot after this row is still zero, since earlier rows ended at least one place
        // lower, so the carry is stored in a single pass.
        size_t k = i + y.size();
        while (carry) {
            uint64_t cur = r[k] + carry;
            r[k++] = cur % BASE;
            carry = cur / BASE;
        }
    }
    return from_limbs(r);
}

// Multiplies by 10^zeros. Zero is returned as it is, because appending digits to {0} would break
// the stripped form.
Mag shifted(const Mag& m, uint64_t zeros) {
    if (is_zero(m)) return m;
    Mag r(m);
    r.resize(m.size() + zeros, 0);
    return r;
}

// Long division, one quotient digit at a time by repeated subtraction.
Mag divide(const Mag& n, const Mag& d, Mag* remainder = nullptr) {
    // d must be stripped and not zero: subtracting zero would never end the inner loop. For 157 /
    // 12 the running remainder goes 1, 15 (one subtraction, 3 left), 37 (three, 1 left), so the
    // quotient digits are 0, 1, 3 and the remainder is 1.
    Mag q;
    q.reserve(n.size());
    Mag r;
    r.reserve(d.size() + 1);
    for (uint8_t digit : n) {
        // A zero remainder is kept as an empty vector, so a 0 brought down onto it is not stored.
        // That keeps r free of leading zeros, which the length comparison below depends on.
        if (!(r.empty() && digit == 0)) r.push_back(digit);
        int count = 0;
        // r is below d before a digit is brought down, so it is below 10d here and at most nine
        // subtractions follow; count is therefore a single digit.
        while (r.size() > d.size() || (r.size() == d.size() && std::memcmp(r.data(), d.data(), d.size()) >= 0)) {
            // r -= d, aligned at the right.
            int borrow = 0;
            size_t off = r.size() - d.size();
            for (size_t i = r.size(); i-- > 0;) {
                int v = r[i] - (i >= off ? d[i - off] : 0) - borrow;
                borrow = v < 0;
                r[i] = static_cast<uint8_t>(v + (borrow ? 10 : 0));
            }
            // Unlike strip, this removes the last zero too, leaving r empty when the division
            // comes out even.
            size_t z = 0;
            while (z < r.size() && r[z] == 0) ++z;
            r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(z));
            ++count;
        }
        q.push_back(static_cast<uint8_t>(count));
    }
    strip(q);
    if (remainder) {
        *remainder = r;
        // Turns an empty remainder into {0}, the form the other functions expect.
        strip(*remainder);
    }
    return q;
}

// The cost is about ten subtractions for each dividend digit, each as long as the divisor plus
// one, which is why the limit is divided by ten. The error blames the scale argument.
void check_division(const char* function, uint64_t dividend_digits, uint64_t divisor_digits, int scale_position) {
    if (dividend_digits > MAX_DIGITS || dividend_digits * (divisor_digits + 1) > MAX_WORK / 10)
        too_large(function, scale_position, "scale");
}

// Changes the number of fraction digits without rounding. 1.999 is digits 1999 at scale 3; at
// scale 1 two digits are dropped and 1.9 is left.
BcNum rescaled(const BcNum& x, uint64_t s) {
    BcNum r;
    r.negative = x.negative;
    r.scale = s;
    if (s >= x.scale) {
        r.digits = shifted(x.digits, s - x.scale);
    } else {
        // Stripped digits can be fewer than the scale: 0.005 is {5} at scale 3. Dropping as many
        // digits as there are, or more, therefore gives zero and must not reach past the start.
        uint64_t drop = x.scale - s;
        if (drop >= x.digits.size()) r.digits = Mag{0};
        else r.digits.assign(x.digits.begin(), x.digits.end() - static_cast<std::ptrdiff_t>(drop));
        strip(r.digits);
    }
    // A cut can turn a negative number into zero, as -0.05 at scale 1. Zero is never left
    // negative, which bc_comp relies on when it compares signs.
    if (is_zero(r.digits)) r.negative = false;
    return r;
}

// Brings both numbers to a common scale w and treats the digits as integers. 1.5 - 2.25 at scale 1
// uses w = 2: 150 and -225 give -75, that is -0.75, cut to -0.7. The cut comes last, so no operand
// digit is lost before the sum.
BcNum signed_sum(const BcNum& a, const BcNum& b, bool flip_b, uint64_t scale, const char* function) {
    uint64_t w = std::max({a.scale, b.scale, scale});
    // Counts the integer digits of the longer operand. The min keeps the subtraction from wrapping
    // when the digits are fewer than the scale, as for 0.005.
    uint64_t ints = std::max(a.digits.size() - std::min<uint64_t>(a.digits.size(), a.scale),
                             b.digits.size() - std::min<uint64_t>(b.digits.size(), b.scale));
    if (w + ints + 1 > MAX_DIGITS) too_large(function, 3, "scale");
    BcNum x = rescaled(a, w), y = rescaled(b, w);
    if (flip_b && !is_zero(y.digits)) y.negative = !y.negative;
    BcNum r;
    r.scale = w;
    if (x.negative == y.negative) {
        r.digits = add(x.digits, y.digits);
        r.negative = x.negative;
    } else if (cmp(x.digits, y.digits) >= 0) {
        r.digits = sub(x.digits, y.digits);
        r.negative = x.negative;
    } else {
        r.digits = sub(y.digits, x.digits);
        r.negative = y.negative;
    }
    // Also clears the sign that equal magnitudes leave behind, as in -1 + 1.
    return rescaled(r, scale);
}

// The parameter name of number argument `position` of `function`.
std::string number_name(std::string_view function, int position) {
    if (function == "bcsqrt" || function == "bcpow" || function == "bcpowmod") {
        static constexpr const char* NAMES[] = {"num", "exponent", "modulus"};
        return NAMES[position - 1];
    }
    return "num" + std::to_string(position);
}

}  // namespace

BcNum bc_parse(std::string_view s, const char* function, int position) {
    // [+-]digits[.digits], either part (or both) empty: "", "-" and "." are 0.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Splits at the first point. A second one stays in the fraction part and fails the digit test,
    // so "1.2.3" is rejected.
    size_t point = s.find('.');
    std::string_view ip = s.substr(0, point), fp = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    auto digits_only = [](std::string_view v) {
        return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits_only(ip) || !digits_only(fp))
        errors::throw_error("ValueError", std::string(function) + "(): Argument #" + std::to_string(position) + " ($" +
                                              number_name(function, position) + ") is not well-formed");
    BcNum n;
    n.digits.reserve(ip.size() + fp.size());
    for (char c : ip) n.digits.push_back(static_cast<uint8_t>(c - '0'));
    for (char c : fp) n.digits.push_back(static_cast<uint8_t>(c - '0'));
    // Leading zeros go, but the scale still counts each fraction digit written: "-00.50" becomes
    // digits {5,0}, scale 2, negative. "-0.0" loses its sign.
    strip(n.digits);
    n.scale = fp.size();
    n.negative = negative && !is_zero(n.digits);
    return n;
}

std::string bc_write(const BcNum& n, uint64_t scale) {
    BcNum r = rescaled(n, scale);
    std::string out;
    // Leaves room for at least one digit before the point. Digits {5} at scale 3 make total 4 and
    // pad 3, written "0.005". At scale 0 the point's index equals total, so no point is written.
    size_t total = std::max<size_t>(r.digits.size(), scale + 1);
    out.reserve(total + 2);
    if (r.negative && !is_zero(r.digits)) out += '-';
    size_t pad = total - r.digits.size();
    for (size_t i = 0; i < total; ++i) {
        if (i == total - scale) out += '.';
        out += static_cast<char>('0' + (i < pad ? 0 : r.digits[i - pad]));
    }
    return out;
}

int64_t bc_default_scale() { return DEFAULT_SCALE.load(std::memory_order_relaxed); }

// Returns the previous scale. A value out of range throws before the exchange, so the old one
// stays in force.
int64_t bc_set_default_scale(int64_t scale) {
    if (scale < 0 || scale > 2147483647)
        errors::throw_error("ValueError", "bcscale(): Argument #1 ($scale) must be between 0 and 2147483647");
    return DEFAULT_SCALE.exchange(scale, std::memory_order_relaxed);
}

BcNum bc_add(const BcNum& a, const BcNum& b, uint64_t scale, const char* function) {
    return signed_sum(a, b, false, scale, function);
}
BcNum bc_sub(const BcNum& a, const BcNum& b, uint64_t scale, const char* function) {
    return signed_sum(a, b, true, scale, function);
}

BcNum bc_mul(const BcNum& a, const BcNum& b, uint64_t scale) {
    // The wider type keeps the product of the two lengths from wrapping before it is compared.
    if (static_cast<unsigned __int128>(a.digits.size()) * b.digits.size() > MAX_WORK) too_large("bcmul", 2, "num2");
    if (scale > MAX_DIGITS) too_large("bcmul", 3, "scale");
    BcNum r;
    // The product is exact and its scale is the sum of both scales; the cut comes afterwards. 1.5
    // * 1.5 is 225 at scale 2, so scale 1 gives 2.2.
    r.digits = mul(a.digits, b.digits);
    r.scale = a.scale + b.scale;
    r.negative = a.negative != b.negative && !is_zero(r.digits);
    return rescaled(r, scale);
}

BcNum bc_div(const BcNum& a, const BcNum& b, uint64_t s, const char* function) {
    if (is_zero(b.digits)) errors::throw_error("DivisionByZeroError", "Division by zero");
    uint64_t n_digits = a.digits.size() + s + b.scale;
    check_division(function, n_digits, b.digits.size() + a.scale, 3);
    // Moves both scales into whole numbers so that the integer quotient already has s fraction
    // digits. For 1 / 0.3 at scale 2, n is 1000 and d is 3, giving 333, read as 3.33. Dividing
    // magnitudes cuts toward zero for either sign.
    Mag n = shifted(a.digits, s + b.scale);
    Mag d = shifted(b.digits, a.scale);
    BcNum r;
    r.digits = divide(n, d);
    r.scale = s;
    r.negative = a.negative != b.negative && !is_zero(r.digits);
    return r;
}

BcNum bc_mod(const BcNum& a, const BcNum& b, uint64_t scale) {
    if (is_zero(b.digits)) errors::throw_error("DivisionByZeroError", "Modulo by zero");
    // The quotient is cut to an integer, so the remainder takes the sign of a: -7.5 mod 2 has q =
    // -3 and gives -7.5 + 6 = -1.5.
    BcNum q = bc_div(a, b, 0, "bcmod");
    uint64_t w = std::max({a.scale, b.scale, scale});
    // Asks for the full scale of the product, so nothing is cut before the subtraction.
    BcNum qb = bc_mul(q, b, q.scale + b.scale);
    return rescaled(signed_sum(a, qb, true, w, "bcmod"), scale);
}

BcNum bc_pow(const BcNum& base, const BcNum& exponent, uint64_t scale) {
    // Any fraction digit written, even a 0 ("3.0"), is a fractional part;
    // the exponent must be an int (its magnitude at most 2^63 - 1).
    if (exponent.scale != 0)
        errors::throw_error("ValueError", "bcpow(): Argument #2 ($exponent) cannot have a fractional part");
    uint64_t e = 0;
    for (uint8_t d : exponent.digits)
        if (__builtin_mul_overflow(e, 10u, &e) || __builtin_add_overflow(e, static_cast<uint64_t>(d), &e) ||
            e > static_cast<uint64_t>(INT64_MAX))
            too_large("bcpow", 2, "exponent");
    BcNum one;
    one.digits = Mag{1};
    // Any base to the power 0 is 1, zero included.
    if (e == 0) return rescaled(one, scale);
    bool negative = base.negative && (e & 1);
    BcNum power;
    // Zero and 1 skip the size limits, so a huge exponent is accepted for them. The scale test
    // below is needed because 0.1 also has the digits {1}.
    if (is_zero(base.digits)) {
        power.digits = Mag{0};
    } else if (base.digits == Mag{1} && base.scale == 0) {
        power.digits = Mag{1};  // 1 and -1 to any power: nothing to grow
    } else {
        // The power has at most e times the base's digits; its scale is e
        // times the base's scale. Both are checked before any product.
        unsigned __int128 digits = static_cast<unsigned __int128>(e) * base.digits.size();
        unsigned __int128 pscale = static_cast<unsigned __int128>(e) * base.scale;
        if (digits > MAX_POWER_DIGITS || pscale > MAX_POWER_DIGITS) too_large("bcpow", 2, "exponent");
        Mag acc{1}, b = base.digits;
        uint64_t k = e;
        // Square and multiply over the bits of e: for e = 5 acc takes b, then b^4. Leaving before
        // the last squaring saves a product nobody uses, the largest of them all.
        while (true) {
            if (k & 1) acc = mul(acc, b);
            k >>= 1;
            if (k == 0) break;
            b = mul(b, b);
        }
        power.digits = std::move(acc);
        power.scale = static_cast<uint64_t>(pscale);
    }
    power.negative = negative && !is_zero(power.digits);
    if (exponent.negative) {
        // A zero base to a negative power gives 0, as a zero power has no
        // inverse to take.
        if (is_zero(power.digits)) return rescaled(power, scale);
        // Divides by the uncut power. 0.5 to the power -2 at scale 0 is 1 / 0.25 = 4; cutting 0.25
        // to scale 0 first would leave a zero divisor.
        BcNum r = bc_div(one, power, scale, "bcpow");
        return r;
    }
    return rescaled(power, scale);
}

BcNum bc_powmod(const BcNum& base, const BcNum& exponent, const BcNum& modulus, uint64_t scale) {
    const BcNum* args[] = {&base, &exponent, &modulus};
    auto fractional = [&](int i) {
        errors::throw_error("ValueError", "bcpowmod(): Argument #" + std::to_string(i + 1) + " ($" +
                                              number_name("bcpowmod", i + 1) + ") cannot have a fractional part");
    };
    // The order of the tests decides which error is thrown when several arguments are bad:
    // fractions in num and exponent, the exponent's sign, then the modulus.
    for (int i = 0; i < 2; i++)
        if (args[i]->scale != 0) fractional(i);
    if (exponent.negative)
        errors::throw_error("ValueError", "bcpowmod(): Argument #2 ($exponent) must be greater than or equal to 0");
    if (modulus.scale != 0) fractional(2);
    if (is_zero(modulus.digits)) errors::throw_error("DivisionByZeroError", "Modulo by zero");
    // Every step multiplies two numbers below the modulus and divides the
    // product by it: about a hundred times the modulus' digits squared for
    // each exponent digit, bounded before any work.
    const Mag& m = modulus.digits;
    unsigned __int128 work = static_cast<unsigned __int128>(exponent.digits.size()) * 100 * (m.size() + 1) * (m.size() + 1);
    if (work > (MAX_WORK >> 5)) too_large("bcpowmod", 2, "exponent");
    auto reduce = [&](const Mag& x) {
        Mag r;
        divide(x, m, &r);
        return r;
    };
    auto mulmod = [&](const Mag& x, const Mag& y) { return reduce(mul(x, y)); };
    // Left to right by decimal digits: r = r^10 * base^digit.
    Mag powers[10];
    // Reduced as well, because modulo 1 even the power 0 must give 0.
    powers[0] = reduce(Mag{1});
    for (int d = 1; d < 10; d++) powers[d] = mulmod(powers[d - 1], base.digits);
    Mag r = powers[0];
    for (uint8_t d : exponent.digits) {
        // Builds r^10 from r^2, r^4 * r = r^5 and its square, reducing after each product so
        // numbers stay short. For 2^23 mod 1000, digit 2 gives 4; digit 3 gives 4^10 = 576 mod
        // 1000, times 8, so 608.
        Mag r2 = mulmod(r, r);
        Mag r5 = mulmod(mulmod(r2, r2), r);
        r = mulmod(mulmod(r5, r5), powers[d]);
    }
    BcNum out;
    out.digits = std::move(r);
    // The last decimal digit gives the exponent's parity. The result has the sign of the true
    // power: (-2)^3 mod 5 is -3.
    bool odd = !exponent.digits.empty() && (exponent.digits.back() & 1);
    out.negative = base.negative && odd && !is_zero(out.digits);
    return rescaled(out, scale);
}

BcNum bc_sqrt(const BcNum& a, uint64_t scale) {
    if (a.negative) errors::throw_error("ValueError", "bcsqrt(): Argument #1 ($num) must be greater than or equal to 0");
    uint64_t w = std::max(a.scale, scale);
    // Newton's method divides the 2w-digit integer by its root estimate a
    // few dozen times.
    uint64_t k = a.digits.size() + (2 * w - a.scale);
    if (k > MAX_DIGITS || static_cast<unsigned __int128>(k) * k * 16 > MAX_WORK) too_large("bcsqrt", 2, "scale");
    // The integer root of a * 10^(2w) is the root of a with w fraction digits. For 2 at scale 3, n
    // is 2000000 and its root 1414 reads as 1.414. w is at least a.scale, so the shift cannot go
    // negative.
    Mag n = shifted(a.digits, 2 * w - a.scale);
    BcNum r;
    r.scale = w;
    // Zero must leave here: the estimate below would fall to 0 and then be used as a divisor.
    if (is_zero(n)) {
        r.digits = Mag{0};
        return rescaled(r, scale);
    }
    // The start must lie above the root, because the loop stops at the first estimate that does
    // not fall. n has k digits, so its root is below this power of ten.
    Mag x(n.size() / 2 + 2, 0);
    x[0] = 1;  // 10^(k div 2 + 1)
    for (;;) {
        Mag y = add(x, divide(n, x));
        // Halve.
        Mag h;
        h.reserve(y.size());
        // Halves from the left, carrying the remainder: v is at most 19, so each result is one
        // digit.
        int rem = 0;
        for (uint8_t d : y) {
            int v = rem * 10 + d;
            h.push_back(static_cast<uint8_t>(v / 2));
            rem = v % 2;
        }
        strip(h);
        // Once the estimate stops falling, x is the root rounded down. For n = 10 it runs 100, 50,
        // 25, 12, 6, 3, and the next value is 3 again.
        if (cmp(h, x) >= 0) break;
        x = std::move(h);
    }
    r.digits = std::move(x);
    return rescaled(r, scale);
}

int bc_comp(const BcNum& a, const BcNum& b, uint64_t scale) {
    // Digits beyond the scale are cut before comparing, so 1.23 and 1.29 are equal at scale 1.
    BcNum x = rescaled(a, scale), y = rescaled(b, scale);
    // Align both at the larger of their (truncated) scales.
    uint64_t w = std::max(x.scale, y.scale);
    x = rescaled(x, w);
    y = rescaled(y, w);
    if (x.negative != y.negative) return x.negative ? -1 : 1;
    int c = cmp(x.digits, y.digits);
    // Of two negative numbers the one with the larger magnitude is the smaller, so the result is
    // turned round.
    return x.negative ? -c : c;
}

namespace {

// The scale, argument `position` of `function`; read before the numbers,
// so a bad scale is reported first.
uint64_t scale_arg(Pval scale, const char* function, int position) {
    if (value::is_nullish(scale)) return static_cast<uint64_t>(bc_default_scale());
    int64_t s = value::to_int(scale);
    if (s < 0 || s > 2147483647)
        errors::throw_error("ValueError", std::string(function) + "(): Argument #" + std::to_string(position) +
                                              " ($scale) must be between 0 and 2147483647");
    return static_cast<uint64_t>(s);
}

BcNum number_arg(Pval v, const char* function, int position) {
    // The text is kept in a local so its bytes last through the parse; the number that comes back
    // holds its own digits.
    value::PhpBytes text = value::to_php_bytes(v);
    return bc_parse(text.bytes(), function, position);
}

Pval written(const BcNum& n, uint64_t scale) { return value::from_string(bc_write(n, scale)); }

}  // namespace

Pval bc_binary(const char* function, Pval num1, Pval num2, Pval scale_value) {
    // All arguments are read before the operation runs, so a malformed num2 is reported ahead of a
    // division by zero.
    uint64_t scale = scale_arg(scale_value, function, 3);
    BcNum a = number_arg(num1, function, 1);
    BcNum b = number_arg(num2, function, 2);
    std::string_view f(function);
    if (f == "bcadd") return written(bc_add(a, b, scale, function), scale);
    if (f == "bcsub") return written(bc_sub(a, b, scale, function), scale);
    if (f == "bcmul") return written(bc_mul(a, b, scale), scale);
    if (f == "bcdiv") return written(bc_div(a, b, scale, function), scale);
    if (f == "bcmod") return written(bc_mod(a, b, scale), scale);
    // Every name not matched above lands here, so a new operation needs its own test before this
    // line.
    return written(bc_pow(a, b, scale), scale);
}

Pval bc_binary(BcOp op, Pval num1, Pval num2, Pval scale) {
    // Indexed by the enum's value, so the order must match BcOp. Power is not in the list and goes
    // through bc_pow_value.
    static constexpr const char* NAMES[] = {"bcadd", "bcsub", "bcmul", "bcdiv", "bcmod"};
    return bc_binary(NAMES[static_cast<int>(op)], num1, num2, scale);
}

Pval bc_pow_value(Pval num, Pval exponent, Pval scale) { return bc_binary("bcpow", num, exponent, scale); }

Pval bc_powmod_value(Pval num, Pval exponent, Pval modulus, Pval scale_value) {
    uint64_t scale = scale_arg(scale_value, "bcpowmod", 4);
    BcNum b = number_arg(num, "bcpowmod", 1);
    BcNum e = number_arg(exponent, "bcpowmod", 2);
    BcNum m = number_arg(modulus, "bcpowmod", 3);
    return written(bc_powmod(b, e, m, scale), scale);
}

Pval bc_sqrt_value(Pval num, Pval scale_value) {
    uint64_t scale = scale_arg(scale_value, "bcsqrt", 2);
    BcNum a = number_arg(num, "bcsqrt", 1);
    return written(bc_sqrt(a, scale), scale);
}

Pval bc_comp_value(Pval num1, Pval num2, Pval scale_value) {
    uint64_t scale = scale_arg(scale_value, "bccomp", 3);
    BcNum a = number_arg(num1, "bccomp", 1);
    BcNum b = number_arg(num2, "bccomp", 2);
    return value::integer(bc_comp(a, b, scale));
}

Pval bc_scale_value(Pval scale) {
    // A null argument just reads the default scale; otherwise the new one is stored and the
    // previous one returned.
    if (value::is_nullish(scale)) return value::integer(bc_default_scale());
    return value::integer(bc_set_default_scale(value::to_int(scale)));
}

}  // namespace tavun::stdlib_math
