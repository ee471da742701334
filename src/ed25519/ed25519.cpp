// Curve25519 field arithmetic, Ed25519 and X25519.
#include "ed25519/ed25519.h"

#include <cstdint>

#include "crypto/digest.h"

namespace tavun::ed25519 {

namespace {

// An integer modulo p = 2^255 - 19, held as sixteen limbs of 16 bits, lowest first. Limbs are
// signed 64-bit, so between operations they may be negative or exceed 16 bits, and one value has
// many forms. fe_pack() gives the unique one.
struct FieldElement {
    int64_t v[16] = {};
};
using Fe = FieldElement;

constexpr Fe FE_ONE = {{1}};
constexpr Fe D = {{0x78a3, 0x1359, 0x4dca, 0x75eb, 0xd8ab, 0x4141, 0x0a4d, 0x0070, 0xe898, 0x7779, 0x4079, 0x8cc7, 0xfe73,
                   0x2b6f, 0x6cee, 0x5203}};
// Twice D, reduced: the low limb is 2 * 0x78a3 = 0xf146, plus 19 for the 2^255 taken off the top
// limb, giving 0xf159.
constexpr Fe D2 = {{0xf159, 0x26b2, 0x9b94, 0xebd6, 0xb156, 0x8283, 0x149a, 0x00e0, 0xd130, 0xeef3, 0x80f2, 0x198e, 0xfce7,
                    0x56df, 0xd9dc, 0x2406}};
constexpr Fe SQRT_M1 = {{0xa0b0, 0x4a0e, 0x1b27, 0xc4ee, 0xe478, 0xad2f, 0x1806, 0x2f43, 0xd7a7, 0x3dfb, 0x0099, 0x2b4d,
                         0xdf0b, 0x4fc1, 0x2480, 0x2b83}};
constexpr Fe BASE_X = {{0xd51a, 0x8f25, 0x2d60, 0xc956, 0xa7b2, 0x9525, 0xc760, 0x692c, 0xdc5c, 0xfdd6, 0xe231, 0xc0a4,
                        0x53fe, 0xcd6e, 0x36d3, 0x2169}};
constexpr Fe BASE_Y = {{0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                        0x6666, 0x6666, 0x6666, 0x6666}};
// The number doesn't fit one limb, so it is split as 0xDB41 + 1 * 65536.
constexpr Fe A24 = {{0xDB41, 1}};  // 121665
// The order of the base point, lowest byte first. mod_l() relies on its shape: bytes 16 to 30 are
// zero and the top byte is 16.
constexpr uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

void carry(Fe& o) {
    for (int i = 0; i < 16; ++i) {
        // Adding 2^16 first and passing on c - 1 leaves the value unchanged while bringing a limb
        // into 0..65535. A limb of -1 becomes 65535 with c = 0, so the next one loses 1. The top
        // limb's carry wraps to limb 0 times 38, because 2^256 is 38 modulo p. That can push limb
        // 0 out of range again, so callers run several passes.
        o.v[i] += int64_t{1} << 16;
        const int64_t c = o.v[i] >> 16;
        if (i < 15)
            o.v[i + 1] += c - 1;
        else
            o.v[0] += 38 * (c - 1);
        o.v[i] -= c * 65536;
    }
}

// Swaps p and q when b is 1, by mask.
void cswap(Fe& p, Fe& q, int64_t b) {
    // b must be 0 or 1: 1 gives a mask of all ones and 0 gives zero, so the same instructions run
    // either way.
    const int64_t mask = ~(b - 1);
    for (int i = 0; i < 16; ++i) {
        const int64_t t = mask & (p.v[i] ^ q.v[i]);
        p.v[i] ^= t;
        q.v[i] ^= t;
    }
}

void fe_pack(uint8_t out[32], const Fe& n) {
    Fe t = n, m;
    // Inputs may come straight from fe_add() or fe_sub(), so repeated passes are needed before
    // each limb fits 16 bits.
    carry(t);
    carry(t);
    carry(t);
    // The carried value is below 2^256, which can still hold p twice, so p is subtracted up to two
    // times.
    for (int j = 0; j < 2; ++j) {
        m.v[0] = t.v[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m.v[i] = t.v[i] - 0xffff - ((m.v[i - 1] >> 16) & 1);
            m.v[i - 1] &= 0xffff;
        }
        m.v[15] = t.v[15] - 0x7fff - ((m.v[14] >> 16) & 1);
        const int64_t borrow = (m.v[15] >> 16) & 1;
        m.v[14] &= 0xffff;
        // A borrow out of the top limb means t was below p, and t stays. Without one the
        // difference m is taken: p + 1 gives m = 1.
        cswap(t, m, 1 - borrow);
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<uint8_t>(t.v[i] & 0xff);
        out[2 * i + 1] = static_cast<uint8_t>(t.v[i] >> 8);
    }
}

Fe fe_unpack(const uint8_t* n) {
    Fe o;
    for (int i = 0; i < 16; ++i) o.v[i] = n[2 * i] + (int64_t{n[2 * i + 1]} << 8);
    // Bit 255 isn't part of the number; for a packed point it holds the sign of x, which
    // unpack_negative() reads from the raw byte. Values from p up to 2^255 - 1 are accepted
    // unreduced.
    o.v[15] &= 0x7fff;
    return o;
}

// Neither this nor fe_sub() carries, so limbs grow until the next fe_mul(). There is ample room:
// with limbs below 2^18, sixteen products add up to less than 2^40, and the factor from folding
// keeps them under 2^46.
Fe fe_add(const Fe& a, const Fe& b) {
    Fe o;
    for (int i = 0; i < 16; ++i) o.v[i] = a.v[i] + b.v[i];
    return o;
}
Fe fe_sub(const Fe& a, const Fe& b) {
    Fe o;
    for (int i = 0; i < 16; ++i) o.v[i] = a.v[i] - b.v[i];
    return o;
}

Fe fe_mul(const Fe& a, const Fe& b) {
    int64_t t[31] = {};
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) t[i + j] += a.v[i] * b.v[j];
    // Column i + 16 weighs 2^256 times column i, so it folds back multiplied by 38. Column 15 has
    // no partner, since the highest column is 30.
    for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
    Fe o;
    for (int i = 0; i < 16; ++i) o.v[i] = t[i];
    carry(o);
    carry(o);
    return o;
}
Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

// Raises a to p - 2, which is its inverse by Fermat's theorem. That exponent, 2^255 - 21, has ones
// in bits 0 to 254 except bits 2 and 4; the top one is covered by starting from a. Zero gives
// zero.
Fe fe_invert(const Fe& a) {
    Fe c = a;
    for (int bit = 253; bit >= 0; --bit) {
        c = fe_sq(c);
        if (bit != 2 && bit != 4) c = fe_mul(c, a);
    }
    return c;
}

// Raises a to (p - 5) / 8 = 2^252 - 3, whose only zero bit below the top is bit 1.
// unpack_negative() builds a square root from it.
Fe fe_pow2523(const Fe& a) {
    Fe c = a;
    for (int bit = 250; bit >= 0; --bit) {
        c = fe_sq(c);
        if (bit != 1) c = fe_mul(c, a);
    }
    return c;
}

// Both sides are packed first, because equal values can have different limbs.
bool fe_equal(const Fe& a, const Fe& b) {
    uint8_t pa[32], pb[32];
    fe_pack(pa, a);
    fe_pack(pb, b);
    unsigned diff = 0;
    for (int i = 0; i < 32; ++i) diff |= pa[i] ^ pb[i];
    return diff == 0;
}

int parity(const Fe& a) {
    uint8_t p[32];
    fe_pack(p, a);
    return p[0] & 1;
}

// Stands for the point (x/z, y/z), with t kept so that x * y = z * t. point_add() reads t, so code
// that builds or changes a point must keep it in step.
struct ExtendedPoint {
    Fe x, y, z, t;
};
using Point = ExtendedPoint;

Point neutral() { return Point{Fe{}, FE_ONE, FE_ONE, Fe{}}; }
Point base() { return Point{BASE_X, BASE_Y, FE_ONE, fe_mul(BASE_X, BASE_Y)}; }

// The unified addition (also doubling) of extended coordinates.
Point point_add(const Point& p, const Point& q) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
    const Fe b = fe_mul(fe_add(p.x, p.y), fe_add(q.x, q.y));
    const Fe c = fe_mul(fe_mul(p.t, q.t), D2);
    Fe d = fe_mul(p.z, q.z);
    d = fe_add(d, d);
    const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
    return Point{fe_mul(e, f), fe_mul(h, g), fe_mul(g, f), fe_mul(e, h)};
}

void point_cswap(Point& p, Point& q, int64_t b) {
    cswap(p.x, q.x, b);
    cswap(p.y, q.y, b);
    cswap(p.z, q.z, b);
    cswap(p.t, q.t, b);
}

// s*q over all 256 bits of the little-endian scalar, swapping by masks.
Point scalar_mult(const uint8_t s[32], Point q) {
    // Throughout, q minus p equals the original point. Zero bits leave p neutral at the start; for
    // s = 1 the last round swaps, adds, doubles and swaps back, which leaves p as the point
    // itself. Every bit costs one addition and one doubling.
    Point p = neutral();
    for (int i = 255; i >= 0; --i) {
        const int64_t bit = (s[i / 8] >> (i & 7)) & 1;
        point_cswap(p, q, bit);
        q = point_add(q, p);
        p = point_add(p, p);
        point_cswap(p, q, bit);
    }
    return p;
}

void point_pack(uint8_t out[32], const Point& p) {
    const Fe zi = fe_invert(p.z);
    const Fe tx = fe_mul(p.x, zi), ty = fe_mul(p.y, zi);
    fe_pack(out, ty);
    // The packed y is below 2^255, so the top bit is free and the XOR sets it to the lowest bit of
    // x.
    out[31] ^= static_cast<uint8_t>(parity(tx) << 7);
}

// -A of an encoded point; none when its y has no x on the curve. The
// encoding is taken as written: a y at or above p is read modulo p, and
// x = 0 with the sign bit set is the point x = 0.
std::optional<Point> unpack_negative(const uint8_t a[32]) {
    Point r;
    r.z = FE_ONE;
    r.y = fe_unpack(a);
    // Solves the curve equation for x: x^2 = (y^2 - 1) / (D * y^2 + 1), held as num / den.
    Fe num = fe_sq(r.y);
    Fe den = fe_mul(num, D);
    num = fe_sub(num, r.z);
    den = fe_add(r.z, den);
    const Fe den2 = fe_sq(den), den4 = fe_sq(den2), den6 = fe_mul(den4, den2);
    // The candidate root is num * den^3 * (num * den^7)^((p - 5) / 8), which needs no separate
    // inversion.
    Fe t = fe_mul(fe_mul(den6, num), den);
    t = fe_pow2523(t);
    t = fe_mul(fe_mul(fe_mul(t, num), den), den);
    r.x = fe_mul(t, den);
    Fe chk = fe_mul(fe_sq(r.x), den);
    // If a root exists, den * x^2 is num or -num. In the second case multiplying by the square
    // root of -1 corrects it; if the check still fails, there is no such x.
    if (!fe_equal(chk, num)) r.x = fe_mul(r.x, SQRT_M1);
    chk = fe_mul(fe_sq(r.x), den);
    if (!fe_equal(chk, num)) return std::nullopt;
    // Negates when the parity already matches the sign bit, because the caller wants -A and not A.
    // t is computed afterwards so that it has the final sign.
    if (parity(r.x) == (a[31] >> 7)) r.x = fe_sub(Fe{}, r.x);
    r.t = fe_mul(r.x, r.y);
    return r;
}

// The residue modulo L of 64 signed base-256 digits, as 32 bytes.
void mod_l(uint8_t out[32], int64_t x[64]) {
    // Removes the upper digits from the top down. Digit i weighs 2^256 at position i - 32, and 16
    // * L is 2^256 plus a small rest, so subtracting 16 * x[i] * L cancels it. Only the low 20
    // bytes of L are visited: the top one is the cancelled part, and the zeros above byte 15 give
    // the carry room to settle.
    for (int i = 63; i >= 32; --i) {
        int64_t c = 0;
        int j;
        for (j = i - 32; j < i - 12; ++j) {
            x[j] += c - 16 * x[i] * L[j - (i - 32)];
            c = (x[j] + 128) >> 8;
            x[j] -= c * 256;
        }
        x[j] += c;
        x[i] = 0;
    }
    int64_t c = 0;
    for (int j = 0; j < 32; ++j) {
        // L's top byte is 16, so x[31] >> 4 estimates how many times L still fits.
        x[j] += c - (x[31] >> 4) * L[j];
        c = x[j] >> 8;
        x[j] &= 255;
    }
    // A negative final carry means the estimate took too much, and this adds L back.
    for (int j = 0; j < 32; ++j) x[j] -= c * L[j];
    for (int i = 0; i < 32; ++i) {
        // The last round writes x[32], which is within the 64 digits. The input array is scratch
        // and is overwritten.
        x[i + 1] += x[i] >> 8;
        out[i] = static_cast<uint8_t>(x[i] & 255);
    }
}

void reduce_hash(uint8_t out[32], const std::string& h64) {
    int64_t x[64];
    // The cast keeps bytes from 0x80 up from turning negative where char is signed. The hash must
    // hold at least 64 raw bytes.
    for (int i = 0; i < 64; ++i) x[i] = static_cast<uint8_t>(h64[i]);
    mod_l(out, x);
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string sha512(std::string_view data) { return crypto::sha512(data, false); }

// Makes the scalar a multiple of 8 with bit 255 clear and bit 254 set: 32 bytes of 0xff become
// 0xf8 first and 0x7f last.
void clamp_raw(uint8_t a[32]) {
    a[0] &= 248;
    a[31] &= 127;
    a[31] |= 64;
}

}  // namespace

void clamp(std::string& scalar) {
    if (scalar.size() < 32) return;
    clamp_raw(reinterpret_cast<uint8_t*>(scalar.data()));
}

Keypair keypair_from_seed(std::string_view seed_in) {
    // A longer seed is cut to 32 bytes and a shorter one padded with zeros.
    std::string seed_bytes(seed_in.substr(0, 32));
    seed_bytes.resize(32, '\0');
    const std::string_view seed = seed_bytes;
    const std::string h = sha512(seed);
    uint8_t a[32];
    for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(h[i]);
    clamp_raw(a);
    uint8_t pk[32];
    point_pack(pk, scalar_mult(a, base()));
    Keypair kp;
    kp.public_key.assign(reinterpret_cast<const char*>(pk), 32);
    // The 64-byte layout, seed and then public key, is what sign() takes apart again.
    kp.secret_key = std::string(seed.substr(0, 32)) + kp.public_key;
    return kp;
}

std::string sign(std::string_view secret_key_in, std::string_view message) {
    // A shorter key reads as zero-padded rather than past its end.
    std::string padded_key(secret_key_in.substr(0, 64));
    padded_key.resize(64, '\0');
    const std::string_view secret_key = padded_key;
    const std::string h = sha512(secret_key.substr(0, 32));
    uint8_t a[32];
    for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(h[i]);
    clamp_raw(a);
    uint8_t r[32], k[32], big_r[32], s[32];
    // The nonce comes from the hash's second half and the message, so signing the same message
    // again gives the same signature.
    reduce_hash(r, sha512(h.substr(32, 32) + std::string(message)));
    point_pack(big_r, scalar_mult(r, base()));
    const std::string r_text(reinterpret_cast<const char*>(big_r), 32);
    // verify() hashes the same three parts in the same order; changing one side alone would make
    // signatures fail.
    reduce_hash(k, sha512(r_text + std::string(secret_key.substr(32, 32)) + std::string(message)));
    // Computes r + k * a as unreduced columns. One holds at most 32 * 255 * 255 + 255 = 2081055,
    // far within 64 bits, and mod_l() does the carrying.
    int64_t x[64] = {};
    for (int i = 0; i < 32; ++i) x[i] = r[i];
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) x[i + j] += int64_t{k[i]} * a[j];
    mod_l(s, x);
    return r_text + std::string(reinterpret_cast<const char*>(s), 32);
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    const uint8_t* s = bytes(signature) + 32;
    // S < L, compared from the most significant byte down.
    for (int i = 31;; --i) {
        // A smaller byte settles it: a top byte of 0x0f passes at once. If s equals L, all bytes
        // tie and the test at i == 0 rejects it.
        if (s[i] < L[i]) break;
        if (s[i] > L[i] || i == 0) return false;
    }
    std::optional<Point> neg_a = unpack_negative(bytes(public_key));
    if (!neg_a) return false;
    uint8_t k[32];
    reduce_hash(k, sha512(std::string(signature.substr(0, 32)) + std::string(public_key) + std::string(message)));
    // Computes s * B - k * A, which for a valid signature packs to its first 32 bytes. Those bytes
    // are compared as they stand and never decoded into a point.
    const Point p = point_add(scalar_mult(k, *neg_a), scalar_mult(s, base()));
    uint8_t packed[32];
    point_pack(packed, p);
    unsigned diff = 0;
    for (int i = 0; i < 32; ++i) diff |= packed[i] ^ bytes(signature)[i];
    return diff == 0;
}

std::string x25519(std::string_view scalar, std::string_view u_in) {
    // Inputs shorter than 32 bytes read as zero-padded rather than past their end.
    uint8_t z[32] = {}, u[32] = {};
    for (size_t i = 0; i < 32 && i < scalar.size(); ++i) z[i] = static_cast<uint8_t>(scalar[i]);
    for (size_t i = 0; i < 32 && i < u_in.size(); ++i) u[i] = static_cast<uint8_t>(u_in[i]);
    // Clamping happens on the local copy, so callers may pass a raw scalar.
    clamp_raw(z);
    const Fe x = fe_unpack(u);
    Fe a = FE_ONE, b = x, c{}, d = FE_ONE, e, f;
    // Starts at 254 because clamping cleared bit 255. The pairs a/c and b/d hold the u-coordinates
    // of two multiples that differ by the input point.
    for (int i = 254; i >= 0; --i) {
        const int64_t bit = (z[i >> 3] >> (i & 7)) & 1;
        cswap(a, b, bit);
        cswap(c, d, bit);
        e = fe_add(a, c);
        a = fe_sub(a, c);
        c = fe_add(b, d);
        b = fe_sub(b, d);
        d = fe_sq(e);
        f = fe_sq(a);
        a = fe_mul(c, a);
        c = fe_mul(b, e);
        e = fe_add(a, c);
        a = fe_sub(a, c);
        b = fe_sq(a);
        c = fe_sub(d, f);
        a = fe_mul(c, A24);
        a = fe_add(a, d);
        c = fe_mul(c, a);
        a = fe_mul(d, f);
        d = fe_mul(b, x);
        b = fe_sq(e);
        cswap(a, b, bit);
        cswap(c, d, bit);
    }
    uint8_t out[32];
    // Divides out the projective factor. If c is zero its inverse is zero as well, and the result
    // is 32 zero bytes.
    fe_pack(out, fe_mul(a, fe_invert(c)));
    return std::string(reinterpret_cast<const char*>(out), 32);
}

std::string x25519_base(std::string_view scalar) {
    std::string u(32, '\0');
    // 9 is the u-coordinate of the standard X25519 base point.
    u[0] = 9;
    return x25519(scalar, u);
}

X25519Keypair x25519_keypair(std::string_view seed) {
    X25519Keypair kp;
    kp.private_key = std::string(seed.substr(0, 32));
    kp.private_key.resize(32, '\0');
    // The stored private key is already clamped; x25519() clamps it again, which changes nothing.
    clamp(kp.private_key);
    kp.public_key = x25519_base(kp.private_key);
    return kp;
}

std::string hex(std::string_view data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * data.size());
    for (unsigned char c : data) {
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 15]);
    }
    return out;
}

namespace {

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unicode_space(uint32_t cp) {
    return (cp >= 9 && cp <= 13) || cp == 32 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at s[at..at+len).
uint32_t decode(std::string_view s, size_t at, size_t len) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
    if (len == 1) return b(0);
    if (len == 2) return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
}

// The length of a white-space character starting at `at`, or 0.
size_t space_at(std::string_view s, size_t at) {
    const uint8_t c = static_cast<uint8_t>(s[at]);
    // Takes the length from the lead byte. Four-byte sequences give 0, as the listed spaces end at
    // 0x3000, which needs three bytes.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 0;
    if (len == 0 || at + len > s.size()) return 0;
    for (size_t i = 1; i < len; ++i)
        if ((static_cast<uint8_t>(s[at + i]) & 0xC0) != 0x80) return 0;
    return is_unicode_space(decode(s, at, len)) ? len : 0;
}

// The length of a white-space character ending at `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len) return len;
    return 0;
}

}  // namespace

std::optional<std::string> unhex(std::string_view text) {
    size_t start = 0, end = text.size();
    // Trims white space at both ends. Inside the text it isn't skipped and makes the digit check
    // fail; text that is all white space gives an empty result, not nullopt.
    for (size_t n; start < end && (n = space_at(text.substr(0, end), start)) != 0;) start += n;
    for (size_t n; end > start && (n = space_before(text.substr(start, end - start), end - start)) != 0;) end -= n;
    const std::string_view t = text.substr(start, end - start);
    if (t.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(t.size() / 2);
    for (size_t i = 0; i < t.size(); i += 2) {
        const unsigned char c0 = static_cast<unsigned char>(t[i]), c1 = static_cast<unsigned char>(t[i + 1]);
        const int lo = hex_digit(c1);
        int hi = hex_digit(c0);
        // A plus sign counts as a zero high digit when a hex digit follows: "+a" gives byte 0x0a,
        // while "++" is rejected.
        if (c0 == '+' && lo >= 0) hi = 0;
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

}  // namespace tavun::ed25519
