// P-256 arithmetic, ECDSA and ECDH.
//
// Field and scalar elements are four 64-bit limbs, least significant first,
// held in Montgomery form. Points are projective (X : Y : Z) with x = X/Z,
// y = Y/Z, the point at infinity (0 : 1 : 0); they are added with the
// complete formulas of Renes, Costello and Batina for a = -3, which have no
// exceptional cases (doubling and the neutral element included), so scalar
// multiplication needs no branch on the scalar or on the intermediate points.
#include "p256/p256.h"

#include <cstdint>

#include "stdlib_math/random.h"
#include "crypto/digest.h"

namespace tavun::p256 {

namespace {

using u128 = unsigned __int128;

// Derives public keys and shared secrets and makes and checks signatures, all built up from
// four-limb integers. Byte strings enter through from_be as plain integers, pass to_mont before
// they are multiplied, and leave through from_mont before to_be writes them. One Modulus serves
// the field and another the group order; an Fe carries no mark of its modulus or its form, so the
// calling code must keep them apart. The functions that need points build the Curve afresh, run
// scalar_mult on a byte string and get plain coordinates back from to_affine.
struct Fe {
    uint64_t v[4] = {0, 0, 0, 0};
};

// m must be odd, so that its lowest limb has an inverse modulo 2^64, and above 2^255, so that one
// conditional subtraction reduces any 256-bit value. m_prime is -1/m modulo 2^64.
struct Modulus {
    Fe m;
    Fe rr;  // R^2 mod m, R = 2^256
    uint64_t m_prime = 0;
};

constexpr Fe P_PRIME = {{0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0x0000000000000000ull, 0xFFFFFFFF00000001ull}};
constexpr Fe N_ORDER = {{0xF3B9CAC2FC632551ull, 0xBCE6FAADA7179E84ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull}};
constexpr Fe B_COEFF = {{0x3BCE3C3E27D2604Bull, 0x651D06B0CC53B0F6ull, 0xB3EBBD55769886BCull, 0x5AC635D8AA3A93E7ull}};
constexpr Fe G_X = {{0xF4A13945D898C296ull, 0x77037D812DEB33A0ull, 0xF8BCE6E563A440F2ull, 0x6B17D1F2E12C4247ull}};
constexpr Fe G_Y = {{0xCBB6406837BF51F5ull, 0x2BCE33576B315ECEull, 0x8EE7EB4A7C0F9E16ull, 0x4FE342E2FE1A7F9Bull}};

// a - b into out; the borrow (0 or 1).
[[gnu::always_inline]] inline uint64_t sub4(const Fe& a, const Fe& b, Fe& out) {
    uint64_t borrow = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const u128 d = u128(a.v[i]) - b.v[i] - borrow;
        out.v[i] = static_cast<uint64_t>(d);
        // A negative difference fills the upper half with ones, so one bit of it is the borrow: 0
        // - 1 gives borrow 1.
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    return borrow;
}

[[gnu::always_inline]] inline uint64_t add4(const Fe& a, const Fe& b, Fe& out) {
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const u128 s = u128(a.v[i]) + b.v[i] + carry;
        out.v[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    return carry;
}

// mask all ones: a; mask zero: b.
[[gnu::always_inline]] inline Fe select(uint64_t mask, const Fe& a, const Fe& b) {
    Fe out;
    for (int i = 0; i < 4; ++i) out.v[i] = (a.v[i] & mask) | (b.v[i] & ~mask);
    return out;
}

bool is_zero(const Fe& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
bool equal(const Fe& a, const Fe& b) {
    return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}
// Whether a < b as integers.
bool less(const Fe& a, const Fe& b) {
    Fe scratch;
    return sub4(a, b, scratch) != 0;
}

// Sum modulo m for a, b < m. The difference is kept when the sum overflowed 256 bits or is at
// least m; after an overflow the borrow cancels the lost carry, so d is still right.
[[gnu::always_inline]] inline Fe add(const Modulus& md, const Fe& a, const Fe& b) {
    Fe s, d;
    const uint64_t carry = add4(a, b, s);
    const uint64_t borrow = sub4(s, md.m, d);
    const uint64_t keep_diff = carry | (borrow ^ 1);
    return select(0 - keep_diff, d, s);
}

// Difference modulo m for a, b < m. When a < b, d has wrapped by 2^256 and adding m wraps it back,
// so the carry of add4 can be ignored.
[[gnu::always_inline]] inline Fe sub(const Modulus& md, const Fe& a, const Fe& b) {
    Fe d, back;
    const uint64_t borrow = sub4(a, b, d);
    add4(d, md.m, back);
    return select(0 - borrow, back, d);
}

// x - m when x >= m, else x.
Fe reduce_once(const Modulus& md, const Fe& x) {
    Fe d;
    const uint64_t borrow = sub4(x, md.m, d);
    return select(0 - (borrow ^ 1), d, x);
}

// a*b/2^256 modulo m for a, b < m, with one reduction step per limb of b. Two Montgomery inputs
// give a Montgomery result; one plain and one Montgomery input give a plain result.
[[gnu::always_inline]] inline Fe mont_mul(const Modulus& md, const Fe& a, const Fe& b) {
    uint64_t t[6] = {0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        uint64_t c = 0;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const u128 s = u128(a.v[j]) * b.v[i] + t[j] + c;
            t[j] = static_cast<uint64_t>(s);
            c = static_cast<uint64_t>(s >> 64);
        }
        u128 s = u128(t[4]) + c;
        t[4] = static_cast<uint64_t>(s);
        t[5] = static_cast<uint64_t>(s >> 64);
        // q makes t + q*m divisible by 2^64. The lowest limb becomes zero, so just its carry is
        // kept, and the loop below stores each limb one place lower, which is the division.
        const uint64_t q = t[0] * md.m_prime;
        s = u128(q) * md.m.v[0] + t[0];
        c = static_cast<uint64_t>(s >> 64);
#pragma GCC unroll 3
        for (int j = 1; j < 4; ++j) {
            s = u128(q) * md.m.v[j] + t[j] + c;
            t[j - 1] = static_cast<uint64_t>(s);
            c = static_cast<uint64_t>(s >> 64);
        }
        s = u128(t[4]) + c;
        t[3] = static_cast<uint64_t>(s);
        t[4] = t[5] + static_cast<uint64_t>(s >> 64);
    }
    const Fe r = {{t[0], t[1], t[2], t[3]}};
    Fe d;
    const uint64_t borrow = sub4(r, md.m, d);
    // t[4] is the 257th bit of the result. When it is set, r needs the subtraction even if its
    // four limbs look smaller than m.
    return select(0 - ((t[4] | (borrow ^ 1)) & 1), d, r);
}

Modulus modulus(const Fe& m) {
    Modulus md;
    md.m = m;
    uint64_t inv = 1;
    // Each round doubles the number of correct low bits. For odd m the start value 1 is right in
    // one bit, so six rounds reach 64. The lowest limb of P_PRIME is -1 modulo 2^64, its inverse
    // is -1 as well, and m_prime becomes 1.
    for (int i = 0; i < 6; ++i) inv *= 2 - m.v[0] * inv;
    md.m_prime = 0 - inv;
    // R mod m = 2^256 - m; doubling it 256 times gives R^2 mod m.
    Fe zero, x;
    sub4(zero, m, x);
    for (int i = 0; i < 256; ++i) x = add(md, x, x);
    md.rr = x;
    return md;
}

Fe to_mont(const Modulus& md, const Fe& a) { return mont_mul(md, a, md.rr); }
Fe from_mont(const Modulus& md, const Fe& a) {
    const Fe one = {{1, 0, 0, 0}};
    return mont_mul(md, a, one);
}
Fe mont_one(const Modulus& md) { return to_mont(md, Fe{{1, 0, 0, 0}}); }

// x^(m-2) by square-and-multiply over the fixed public exponent.
Fe mont_inv(const Modulus& md, const Fe& x) {
    // The power m - 2 is the inverse because m is prime. Zero would come back as zero, so callers
    // rule it out first.
    Fe e;
    sub4(md.m, Fe{{2, 0, 0, 0}}, e);
    Fe acc = mont_one(md);
    for (int bit = 255; bit >= 0; --bit) {
        acc = mont_mul(md, acc, acc);
        if ((e.v[bit / 64] >> (bit % 64)) & 1) acc = mont_mul(md, acc, x);
    }
    return acc;
}

// Needs at least 32 bytes and does not check. Byte 0 has from_end 31 and lands in limb 3, shifted
// by 56 bits. The result may be larger than either modulus.
Fe from_be(std::string_view b) {
    Fe out;
    for (size_t i = 0; i < 32; ++i) {
        const size_t from_end = 31 - i;
        out.v[from_end / 8] |= uint64_t(static_cast<uint8_t>(b[i])) << (8 * (from_end % 8));
    }
    return out;
}

std::string to_be(const Fe& a) {
    std::string out(32, '\0');
    for (size_t j = 0; j < 32; ++j) out[31 - j] = static_cast<char>(a.v[j / 8] >> (8 * (j % 8)));
    return out;
}

// An unsigned big-endian string of any length as a 256-bit value; none when
// its value needs more than 32 bytes.
std::optional<Fe> from_be_any(std::string_view b) {
    while (!b.empty() && b[0] == '\0') b.remove_prefix(1);
    if (b.size() > 32) return std::nullopt;
    std::string padded(32 - b.size(), '\0');
    padded.append(b);
    return from_be(padded);
}

struct Curve {
    Modulus p;
    Fe b;    // Montgomery form
    Fe one;  // Montgomery form
};

Curve curve() {
    Curve c;
    c.p = modulus(P_PRIME);
    c.b = to_mont(c.p, B_COEFF);
    c.one = mont_one(c.p);
    return c;
}

// Coordinates are in Montgomery form and fixed only up to a common factor, so two Points cannot be
// compared limb by limb.
struct Point {
    Fe x, y, z;
};

Point infinity(const Curve& c) { return Point{Fe{}, c.one, Fe{}}; }

// Complete addition for a = -3 (Renes, Costello, Batina 2016, algorithm 4).
Point point_add(const Curve& c, const Point& p1, const Point& p2) {
    const Modulus& m = c.p;
    auto mul = [&m](const Fe& a, const Fe& b) { return mont_mul(m, a, b); };
    auto plus = [&m](const Fe& a, const Fe& b) { return add(m, a, b); };
    auto minus = [&m](const Fe& a, const Fe& b) { return sub(m, a, b); };
    // Products of like coordinates. The mixed sums follow from (X1+Y1)(X2+Y2) - X1X2 - Y1Y2 = X1Y2
    // + X2Y1, left in t3; t4 gets the Y-Z pair and y3 the X-Z pair in the same way.
    Fe t0 = mul(p1.x, p2.x), t1 = mul(p1.y, p2.y), t2 = mul(p1.z, p2.z);
    Fe t3 = plus(p1.x, p1.y), t4 = plus(p2.x, p2.y);
    t3 = mul(t3, t4);
    t4 = plus(t0, t1);
    t3 = minus(t3, t4);
    t4 = plus(p1.y, p1.z);
    Fe x3 = plus(p2.y, p2.z);
    t4 = mul(t4, x3);
    x3 = plus(t1, t2);
    t4 = minus(t4, x3);
    x3 = plus(p1.x, p1.z);
    Fe y3 = plus(p2.x, p2.z);
    x3 = mul(x3, y3);
    y3 = plus(t0, t2);
    y3 = minus(x3, y3);
    // Uses Z1Z2 before t2 is tripled below. x3 becomes three times y3 - b*Z1Z2, after which z3 and
    // x3 hold Y1Y2 minus and plus that value.
    Fe z3 = mul(c.b, t2);
    x3 = minus(y3, z3);
    z3 = plus(x3, x3);
    x3 = plus(x3, z3);
    z3 = minus(t1, x3);
    x3 = plus(t1, x3);
    y3 = mul(c.b, y3);
    t1 = plus(t2, t2);
    t2 = plus(t1, t2);
    y3 = minus(y3, t2);
    y3 = minus(y3, t0);
    t1 = plus(y3, y3);
    y3 = plus(t1, y3);
    t1 = plus(t0, t0);
    t0 = plus(t1, t0);
    t0 = minus(t0, t2);
    // The variables are reused from here on, so order matters: both products with the old y3 are
    // taken before y3 is overwritten, and x3*z3 before x3 and z3 change.
    t1 = mul(t4, y3);
    t2 = mul(t0, y3);
    y3 = mul(x3, z3);
    y3 = plus(y3, t2);
    x3 = mul(t3, x3);
    x3 = minus(x3, t1);
    z3 = mul(t4, z3);
    t1 = mul(t3, t0);
    z3 = plus(z3, t1);
    return Point{x3, y3, z3};
}

// k*P for a 32-byte big-endian scalar: a four-bit fixed window over all 64
// digits, each table entry chosen by a scan that reads all sixteen.
Point scalar_mult(const Curve& c, std::string_view k, const Point& p) {
    Point table[16];
    table[0] = infinity(c);
    // table[i] is i*P. The first step adds P to infinity and the second doubles P, which the
    // complete formulas allow.
    for (int i = 1; i < 16; ++i) table[i] = point_add(c, table[i - 1], p);
    Point acc = infinity(c);
    for (int w = 0; w < 64; ++w) {
        // Four doublings move the sum up by one hex digit. For a scalar ending in 0x2F with zeros
        // before it, the digits 2 and 15 give 2P, then 32P + 15P = 47P.
        for (int s = 0; s < 4; ++s) acc = point_add(c, acc, acc);
        const uint8_t byte = static_cast<uint8_t>(k[w / 2]);
        const uint64_t digit = (w % 2 == 0) ? byte >> 4 : byte & 0xF;
        Point pick{Fe{}, Fe{}, Fe{}};
        for (uint64_t i = 0; i < 16; ++i) {
            const uint64_t diff = i ^ digit;
            // All ones when i equals digit, else zero: for a nonzero diff, diff or its negation
            // has the top bit set, so the shift gives 1 and the subtraction 0.
            const uint64_t mask = ((diff | (0 - diff)) >> 63) - 1;
            for (int j = 0; j < 4; ++j) {
                pick.x.v[j] |= table[i].x.v[j] & mask;
                pick.y.v[j] |= table[i].y.v[j] & mask;
                pick.z.v[j] |= table[i].z.v[j] & mask;
            }
        }
        // A zero digit adds infinity from table[0] instead of skipping the step, so the sequence
        // of operations is the same for every scalar.
        acc = point_add(c, acc, pick);
    }
    return acc;
}

Point base_point(const Curve& c) { return Point{to_mont(c.p, G_X), to_mont(c.p, G_Y), c.one}; }

// The affine coordinates (plain integers), or none at infinity.
std::optional<std::pair<Fe, Fe>> to_affine(const Curve& c, const Point& p) {
    if (is_zero(p.z)) return std::nullopt;
    const Fe zi = mont_inv(c.p, p.z);
    return std::pair<Fe, Fe>{from_mont(c.p, mont_mul(c.p, p.x, zi)), from_mont(c.p, mont_mul(c.p, p.y, zi))};
}

// Tests y^2 = x^3 - 3x + b on plain coordinates. Values of p or more are refused first, which
// leaves one accepted form per point. The pair (0, 0) fails because b is not zero.
bool on_curve(const Curve& c, const Fe& x, const Fe& y) {
    if (!less(x, c.p.m) || !less(y, c.p.m)) return false;
    const Fe xm = to_mont(c.p, x), ym = to_mont(c.p, y);
    const Fe y2 = mont_mul(c.p, ym, ym);
    Fe rhs = mont_mul(c.p, mont_mul(c.p, xm, xm), xm);
    rhs = sub(c.p, rhs, add(c.p, add(c.p, xm, xm), xm));
    rhs = add(c.p, rhs, c.b);
    return equal(y2, rhs);
}

std::string fe_bytes(const Fe& a) { return to_be(a); }

}  // namespace

std::string generate_key() {
    std::string d(32, '\0');
    for (;;) {
        stdlib_math::os_random(d.data(), d.size());
        // Values out of range are drawn again, not reduced modulo n, which would favour small
        // scalars.
        const Fe v = from_be(d);
        if (!is_zero(v) && less(v, N_ORDER)) return d;
    }
}

std::optional<std::string> public_key(std::string_view d) {
    if (d.size() != 32) return std::nullopt;
    const Curve c = curve();
    std::optional<std::pair<Fe, Fe>> a = to_affine(c, scalar_mult(c, d, base_point(c)));
    if (!a) return std::nullopt;
    return fe_bytes(a->first) + fe_bytes(a->second);
}

std::optional<std::string> ecdh(std::string_view d, std::string_view x, std::string_view y) {
    if (d.size() != 32 || x.size() != 32 || y.size() != 32) return std::nullopt;
    const Curve c = curve();
    const Fe px = from_be(x), py = from_be(y);
    // Tested before the scalar is used, since the addition formulas hold for points of this curve.
    if (!on_curve(c, px, py)) return std::nullopt;
    const Point peer{to_mont(c.p, px), to_mont(c.p, py), c.one};
    std::optional<std::pair<Fe, Fe>> a = to_affine(c, scalar_mult(c, d, peer));
    if (!a) return std::nullopt;
    return fe_bytes(a->first);
}

// r is the x coordinate of k*G modulo n, and s is (e + r*d)/k modulo n. The nonce k comes from d
// and the hash alone, so equal inputs give equal signatures.
std::optional<std::string> sign_hash(std::string_view d_bytes, std::string_view hash) {
    if (d_bytes.size() != 32 || hash.size() != 32) return std::nullopt;
    const Fe d = from_be(d_bytes);
    if (is_zero(d) || !less(d, N_ORDER)) return std::nullopt;
    const Modulus n = modulus(N_ORDER);
    const Fe e = reduce_once(n, from_be(hash));
    const std::string e_bytes = to_be(e);
    // RFC 6979 section 3.2 with HMAC-SHA-256.
    using crypto::Algo;
    std::string v(32, '\x01'), key(32, '\x00');
    const std::string dk(d_bytes);
    // The separator is appended as a char, because a literal holding just a zero byte would append
    // nothing. Each HMAC takes the latest key and v, so these four lines cannot be reordered.
    key = crypto::hmac(Algo::Sha256, key, v + '\x00' + dk + e_bytes);
    v = crypto::hmac(Algo::Sha256, key, v);
    key = crypto::hmac(Algo::Sha256, key, v + '\x01' + dk + e_bytes);
    v = crypto::hmac(Algo::Sha256, key, v);
    Fe k;
    for (;;) {
        v = crypto::hmac(Algo::Sha256, key, v);
        k = from_be(v);
        // A candidate outside 1 to n - 1 is dropped and the next one derived after a change of
        // key.
        if (!is_zero(k) && less(k, N_ORDER)) break;
        key = crypto::hmac(Algo::Sha256, key, v + '\x00');
        v = crypto::hmac(Algo::Sha256, key, v);
    }
    const Curve c = curve();
    std::optional<std::pair<Fe, Fe>> rp = to_affine(c, scalar_mult(c, to_be(k), base_point(c)));
    if (!rp) return std::nullopt;
    // x is below p, which is slightly larger than n, so one subtraction may be needed.
    const Fe r = reduce_once(n, rp->first);
    if (is_zero(r)) return std::nullopt;
    const Fe k_inv = mont_inv(n, to_mont(n, k));
    const Fe rd = mont_mul(n, to_mont(n, r), to_mont(n, d));
    const Fe s = from_mont(n, mont_mul(n, k_inv, add(n, to_mont(n, e), rd)));
    if (is_zero(s)) return std::nullopt;
    return to_be(r) + to_be(s);
}

// Accepts when the x coordinate of (e/s)*G + (r/s)*Q, reduced modulo n, equals r. Range checks
// come first because s = 0 has no inverse.
bool verify_hash(std::string_view x, std::string_view y, std::string_view hash, std::string_view r_bytes, std::string_view s_bytes) {
    if (x.size() != 32 || y.size() != 32 || hash.size() != 32) return false;
    const std::optional<Fe> r = from_be_any(r_bytes), s = from_be_any(s_bytes);
    if (!r || !s) return false;
    if (is_zero(*r) || is_zero(*s) || !less(*r, N_ORDER) || !less(*s, N_ORDER)) return false;
    const Curve c = curve();
    const Fe qx = from_be(x), qy = from_be(y);
    if (!on_curve(c, qx, qy)) return false;
    const Modulus n = modulus(N_ORDER);
    const Fe e = reduce_once(n, from_be(hash));
    const Fe w = mont_inv(n, to_mont(n, *s));
    // scalar_mult reads its digits from plain bytes, so u1 and u2 must leave Montgomery form.
    const Fe u1 = from_mont(n, mont_mul(n, to_mont(n, e), w));
    const Fe u2 = from_mont(n, mont_mul(n, to_mont(n, *r), w));
    const Point q{to_mont(c.p, qx), to_mont(c.p, qy), c.one};
    // The two products may be equal or opposite; point_add covers both, and opposite points end as
    // none from to_affine.
    const Point sum = point_add(c, scalar_mult(c, to_be(u1), base_point(c)), scalar_mult(c, to_be(u2), q));
    std::optional<std::pair<Fe, Fe>> a = to_affine(c, sum);
    if (!a) return false;
    return equal(reduce_once(n, a->first), *r);
}

}  // namespace tavun::p256
