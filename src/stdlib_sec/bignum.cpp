// Big integers over 64-bit limbs and Montgomery arithmetic for RSA.
#include "stdlib_sec/bignum.h"

#include <algorithm>
#include <bit>

namespace tavun::stdlib_sec {

namespace {

using u128 = unsigned __int128;

// Zeros fill the limbs above x's own. Limbs of x beyond k are dropped, so k has to be at least x's
// limb count for the value to survive.
std::vector<uint64_t> padded(const std::vector<uint64_t>& x, size_t k) {
    std::vector<uint64_t> out(k, 0);
    std::copy_n(x.begin(), std::min(k, x.size()), out.begin());
    return out;
}

// Trims on the way out because the fixed-width arithmetic leaves zero limbs on top, while
// bit_length, is_zero and bignum_compare rely on a BigNum having none.
BigNum from_limbs(std::vector<uint64_t> limbs) {
    BigNum b{std::move(limbs)};
    b.trim();
    return b;
}

// Fixed-width helpers of the binary inversion (all operands of one width).
bool is_zero_w(const std::vector<uint64_t>& x) {
    for (uint64_t l : x)
        if (l) return false;
    return true;
}
bool is_one_w(const std::vector<uint64_t>& x) {
    if (x[0] != 1) return false;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i]) return false;
    return true;
}
int cmp_w(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    // Scans from the top limb down, since the highest differing limb decides. b must be at least
    // as wide as a.
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}
// A carry out of the top limb is lost, so callers work with one spare limb: k + 1 in mont_context,
// w in mod_inverse.
void add_w(std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    uint64_t carry = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const u128 s = u128(a[i]) + b[i] + carry;
        a[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
}
void sub_w(std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // A negative difference wraps modulo 2^128, which sets the whole upper half. Its lowest
        // bit is therefore the borrow for the next limb.
        const u128 d = u128(a[i]) - b[i] - borrow;
        a[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
}
void shr1_w(std::vector<uint64_t>& a) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = (a[i] >> 1) | (i + 1 < a.size() ? a[i + 1] << 63 : 0);
}

}  // namespace

size_t BigNum::bit_length() const {
    if (limbs.empty()) return 0;
    // Correct only for a trimmed number. A single limb of 5 has 61 leading zeros, giving 64 - 61 =
    // 3 bits.
    return 64 * limbs.size() - static_cast<size_t>(std::countl_zero(limbs.back()));
}

void BigNum::trim() {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

BigNum bignum_from_be(std::string_view bytes) {
    std::vector<uint64_t> limbs((bytes.size() + 7) / 8, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t from_end = bytes.size() - 1 - i;
        // The first byte is the most significant. With 9 bytes, bytes[0] has from_end = 8 and
        // lands in the low byte of limb 1, while bytes[8] lands in the low byte of limb 0.
        limbs[from_end / 8] |= uint64_t(static_cast<uint8_t>(bytes[i])) << (8 * (from_end % 8));
    }
    return from_limbs(std::move(limbs));
}

std::string bignum_to_be(const BigNum& x, size_t length) {
    std::string out(length, '\0');
    for (size_t j = 0; j < length; ++j) {
        const size_t limb = j / 8;
        // The positions not yet written keep the zero fill, which gives the left padding: 0x0102
        // with length 3 becomes 00 01 02.
        if (limb >= x.limbs.size()) break;
        out[length - 1 - j] = static_cast<char>(x.limbs[limb] >> (8 * (j % 8)));
    }
    return out;
}

int bignum_compare(const BigNum& a, const BigNum& b) {
    // More limbs means a larger number only because neither side has a zero limb at the top. Equal
    // counts also meet cmp_w's need for one width.
    if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
    return cmp_w(a.limbs, b.limbs);
}

std::optional<MontContext> mont_context(const BigNum& n) {
    if (n.is_zero() || (n.limbs[0] & 1) == 0) return std::nullopt;
    MontContext ctx;
    ctx.n = n.limbs;
    const size_t k = ctx.n.size();
    // Newton iteration: each step doubles the correct low bits of n^-1.
    uint64_t inv = 1;
    // For odd n, 1 is already the inverse modulo 2, so one bit is right at the start. Six
    // doublings give 2, 4, 8, 16, 32 and then all 64 bits.
    for (int i = 0; i < 6; ++i) inv *= 2 - ctx.n[0] * inv;
    ctx.n_prime = 0 - inv;
    // R^2 mod n. Doubling (with a reduction each time) from the top bit of
    // n, which is below n, gives R * 2^j mod n; a Montgomery square turns
    // R * 2^j into R * 2^2j. So double up to j = 64k / 2^s (s the trailing
    // zero bits of 64k) and square s times, instead of doubling 64k times.
    const size_t bits = n.bit_length();
    // The extra limb holds the bit that doubling a value below n can push past k limbs.
    std::vector<uint64_t> x(k + 1, 0), nw = padded(ctx.n, k + 1);
    x[(bits - 1) / 64] = uint64_t{1} << ((bits - 1) % 64);
    const size_t total = 64 * k;
    const int squarings = std::countr_zero(total);
    // For k = 32, total is 2048 = 2^11, so j = 1 with 11 squarings. For k = 3, total is 192 = 3 *
    // 2^6, so j = 3 with 6 squarings.
    const size_t j = total >> squarings;
    // x starts at 2^(bits - 1) and has to reach 2^(total + j), which is R * 2^j. A modulus of full
    // 2048 bits needs just two passes here.
    for (size_t i = bits - 1; i < total + j; ++i) {
        add_w(x, x);
        if (cmp_w(x, nw) >= 0) sub_w(x, nw);
    }
    x.resize(k);
    std::vector<uint64_t> tmp(k);
    for (int i = 0; i < squarings; ++i) {
        // Works before ctx.rr is set, because this mont_mul reads only n and n_prime from the
        // context.
        mont_mul(ctx, x.data(), x.data(), tmp.data());
        x.swap(tmp);
    }
    ctx.rr = std::move(x);
    return ctx;
}

void mont_mul(const MontContext& ctx, const uint64_t* a, const uint64_t* b, uint64_t* out) {
    const size_t k = ctx.k();
    const uint64_t* n = ctx.n.data();
    uint64_t stack_t[66];
    std::vector<uint64_t> heap_t;
    uint64_t* t = stack_t;
    // The stack buffer serves moduli up to 64 limbs, or 4096 bits. The two extra limbs take the
    // carries of each round.
    if (k + 2 > 66) {
        heap_t.assign(k + 2, 0);
        t = heap_t.data();
    }
    std::fill_n(t, k + 2, 0);
    for (size_t i = 0; i < k; ++i) {
        uint64_t c = 0;
        for (size_t j = 0; j < k; ++j) {
            const u128 s = u128(a[j]) * b[i] + t[j] + c;
            t[j] = static_cast<uint64_t>(s);
            c = static_cast<uint64_t>(s >> 64);
        }
        u128 s = u128(t[k]) + c;
        t[k] = static_cast<uint64_t>(s);
        t[k + 1] = static_cast<uint64_t>(s >> 64);
        // m is chosen so that t + m * n is divisible by 2^64. The low limb of that sum is zero, so
        // only its carry is kept, and the next loop stores each limb one place lower, which
        // divides by 2^64. After k rounds the division by R is complete.
        const uint64_t m = t[0] * ctx.n_prime;
        s = u128(m) * n[0] + t[0];
        c = static_cast<uint64_t>(s >> 64);
        for (size_t j = 1; j < k; ++j) {
            s = u128(m) * n[j] + t[j] + c;
            t[j - 1] = static_cast<uint64_t>(s);
            c = static_cast<uint64_t>(s >> 64);
        }
        s = u128(t[k]) + c;
        t[k - 1] = static_cast<uint64_t>(s);
        t[k] = t[k + 1] + static_cast<uint64_t>(s >> 64);
    }
    // t < 2n: subtract n, keep the difference when t >= n (chosen by mask).
    uint64_t borrow = 0;
    for (size_t j = 0; j < k; ++j) {
        const u128 d = u128(t[j]) - n[j] - borrow;
        // out is first written here, after the last read of a and b, so it may be the same buffer
        // as either of them.
        out[j] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    // The difference is right when t has a bit above k limbs, or when subtracting n from the low k
    // limbs left no borrow. Otherwise t was already below n.
    const uint64_t keep_diff = (t[k] | (borrow ^ 1)) & 1;
    const uint64_t mask = 0 - keep_diff;
    for (size_t j = 0; j < k; ++j) out[j] = (out[j] & mask) | (t[j] & ~mask);
}

std::vector<uint64_t> mont_mul(const MontContext& ctx, const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    const size_t k = ctx.k();
    std::vector<uint64_t> pa = padded(a, k), pb = padded(b, k), out(k);
    mont_mul(ctx, pa.data(), pb.data(), out.data());
    return out;
}

namespace {

std::vector<uint64_t> one_limbs(size_t k) {
    std::vector<uint64_t> one(k, 0);
    one[0] = 1;
    return one;
}

}  // namespace

BigNum mod_exp_public(const MontContext& ctx, const BigNum& base, const BigNum& exp) {
    const size_t k = ctx.k();
    const std::vector<uint64_t> xm = mont_mul(ctx, base.limbs, ctx.rr);
    // R^2 * 1 * R^-1 = R, the Montgomery form of 1. It is the result when exp is zero, as the loop
    // then never runs.
    std::vector<uint64_t> acc = mont_mul(ctx, ctx.rr, one_limbs(k)), tmp(k);
    // Left to right: square for each bit, then multiply by the base when the bit is set. For exp =
    // 5 (binary 101), acc goes through base, base^2, base^4 and base^5.
    for (size_t bit = exp.bit_length(); bit-- > 0;) {
        mont_mul(ctx, acc.data(), acc.data(), tmp.data());
        acc.swap(tmp);
        if ((exp.limbs[bit / 64] >> (bit % 64)) & 1) {
            mont_mul(ctx, acc.data(), xm.data(), tmp.data());
            acc.swap(tmp);
        }
    }
    // Multiplying by plain 1 takes out the remaining factor R.
    return from_limbs(mont_mul(ctx, acc, one_limbs(k)));
}

BigNum mod_exp_secret(const MontContext& ctx, const BigNum& base, const BigNum& exp) {
    const size_t k = ctx.k();
    // table[i] = base^i in Montgomery form.
    std::vector<uint64_t> table(16 * k);
    const std::vector<uint64_t> one_m = mont_mul(ctx, ctx.rr, one_limbs(k));
    const std::vector<uint64_t> xm = mont_mul(ctx, base.limbs, ctx.rr);
    std::copy(one_m.begin(), one_m.end(), table.begin());
    for (size_t i = 1; i < 16; ++i) mont_mul(ctx, &table[(i - 1) * k], xm.data(), &table[i * k]);
    std::vector<uint64_t> acc = one_m, tmp(k), pick(k);
    // Sixteen windows per limb, with the zero windows at the top included. Skipping those would
    // make the running time reveal the exponent's length in bits.
    for (size_t w = exp.limbs.size() * 16; w-- > 0;) {
        for (int s = 0; s < 4; ++s) {
            mont_mul(ctx, acc.data(), acc.data(), tmp.data());
            acc.swap(tmp);
        }
        const uint64_t digit = (exp.limbs[w / 16] >> (4 * (w % 16))) & 0xF;
        std::fill(pick.begin(), pick.end(), 0);
        for (uint64_t i = 0; i < 16; ++i) {
            // mask is all ones exactly when i == digit, computed without a branch.
            const uint64_t diff = i ^ digit;
            // For diff = 0 the shift gives 0, and subtracting 1 gives all ones. For any other
            // diff, either it or its negation has the top bit set, so the shift gives 1 and the
            // mask is 0.
            const uint64_t mask = ((diff | (0 - diff)) >> 63) - 1;
            for (size_t j = 0; j < k; ++j) pick[j] |= table[i * k + j] & mask;
        }
        // Runs for a zero digit too, where pick is the Montgomery form of 1, so that the count of
        // multiplications stays the same.
        mont_mul(ctx, acc.data(), pick.data(), tmp.data());
        acc.swap(tmp);
    }
    return from_limbs(mont_mul(ctx, acc, one_limbs(k)));
}

BigNum mod_mul(const MontContext& ctx, const BigNum& a, const BigNum& b) {
    // (a*R^2*R^-1) * b * R^-1 = a*b.
    const std::vector<uint64_t> am = mont_mul(ctx, a.limbs, ctx.rr);
    return from_limbs(mont_mul(ctx, am, b.limbs));
}

std::optional<BigNum> mod_inverse(const BigNum& a, const BigNum& n) {
    if (n.is_zero() || (n.limbs[0] & 1) == 0 || a.is_zero() || bignum_compare(a, n) >= 0) return std::nullopt;
    // One limb more than n, because x1 + n and x2 + n can exceed n's own width before they are
    // halved or reduced.
    const size_t w = n.limbs.size() + 1;
    std::vector<uint64_t> u = padded(a.limbs, w), v = padded(n.limbs, w), nw = padded(n.limbs, w);
    std::vector<uint64_t> x1(w, 0), x2(w, 0);
    x1[0] = 1;
    // Keeps a * x1 = u and a * x2 = v modulo n, so whichever of u and v reaches 1 has the inverse
    // beside it. For a = 3, n = 7: v becomes 4 with x2 = 6, halving gives v = 1 with x2 = 5, and 3
    // * 5 = 15 = 1 mod 7.
    while (!is_one_w(u) && !is_one_w(v)) {
        // A zero appears when u and v met at a common divisor above 1, so no inverse exists. It
        // must be caught before the halving loops, which would never end on zero.
        if (is_zero_w(u) || is_zero_w(v)) return std::nullopt;
        while ((u[0] & 1) == 0) {
            shr1_w(u);
            // An odd x1 cannot be halved directly. Adding the odd n makes it even without changing
            // it modulo n.
            if (x1[0] & 1) add_w(x1, nw);
            shr1_w(x1);
        }
        while ((v[0] & 1) == 0) {
            shr1_w(v);
            if (x2[0] & 1) add_w(x2, nw);
            shr1_w(x2);
        }
        if (cmp_w(u, v) >= 0) {
            sub_w(u, v);
            // Adding n first keeps the subtraction from going negative, so x1 stays within 0 to n
            // - 1.
            if (cmp_w(x1, x2) < 0) add_w(x1, nw);
            sub_w(x1, x2);
        } else {
            sub_w(v, u);
            if (cmp_w(x2, x1) < 0) add_w(x2, nw);
            sub_w(x2, x1);
        }
    }
    return from_limbs(is_one_w(u) ? std::move(x1) : std::move(x2));
}

}  // namespace tavun::stdlib_sec
