/*
 * Builds error-correction codewords for a data block and repairs a received block, with the
 * arithmetic done in a byte field through logarithm tables. The scalar mul and inv read those
 * tables, Poly builds on them, and generator and encode work on plain coefficient vectors. decode
 * runs a chain in which each stage needs the one before: syndromes, Euclidean division down to a
 * locator and an evaluator, root search, then one correction per location. Coefficients are stored
 * highest degree first, so the constant term is the last element.
 */
#include "device/barcode/rs.h"

#include <mutex>

namespace tavun::device::barcode::rs {

const GfTables& gf() {
    static GfTables tables;
    static std::once_flag once;
    std::call_once(once, [] {
        unsigned x = 1;
        for (int i = 0; i < 255; ++i) {
            tables.exp[i] = static_cast<uint8_t>(x);
            tables.log[x] = static_cast<uint8_t>(i);
            x <<= 1;
            if (x > 255) x ^= 0x11D;
        }
        // Ascending k matters: the first pass sets exp[255] to 1, and k = 255 reads it back. Two
        // logarithms of at most 254 sum to at most 508, inside the copied part.
        for (int k = 0; k < 256; ++k) tables.exp[255 + k] = tables.exp[k];
        tables.exp[511] = 0;
        tables.log[0] = 0;
    });
    return tables;
}

uint8_t mul(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    const GfTables& t = gf();
    return t.exp[t.log[a] + t.log[b]];
}

uint8_t inv(uint8_t a) {
    const GfTables& t = gf();
    // log ^ 0xFF equals 255 - log for a byte, the exponent that brings the product to alpha^255 =
    // 1. For a = 2 the log is 1 and exp[254] = 142. Zero would give 1 instead of an error, so
    // decode tests for zero before it inverts.
    return t.exp[t.log[a] ^ 0xFF];
}

Poly Poly::from(std::span<const uint8_t> coefficients) {
    size_t first = 0;
    while (first < coefficients.size() && coefficients[first] == 0) ++first;
    Poly p;
    if (first == coefficients.size())
        p.c = {0};
    else
        p.c.assign(coefficients.begin() + static_cast<std::ptrdiff_t>(first), coefficients.end());
    return p;
}

Poly Poly::monomial(size_t degree, uint8_t coefficient) {
    Poly p;
    if (coefficient == 0) {
        p.c = {0};
        return p;
    }
    p.c.assign(degree + 1, 0);
    p.c[0] = coefficient;
    return p;
}

uint8_t Poly::eval(uint8_t x) const {
    if (x == 0) return coefficient(0);
    uint8_t r = 0;
    for (uint8_t k : c) r = static_cast<uint8_t>(rs::mul(r, x) ^ k);
    return r;
}

Poly Poly::add(const Poly& o) const {
    if (zero()) return o;
    if (o.zero()) return *this;
    const std::vector<uint8_t>& big = c.size() >= o.c.size() ? c : o.c;
    const std::vector<uint8_t>& small = c.size() >= o.c.size() ? o.c : c;
    std::vector<uint8_t> sum = big;
    size_t off = big.size() - small.size();
    for (size_t i = 0; i < small.size(); ++i) sum[off + i] ^= small[i];
    // Equal leading terms cancel under XOR, so the sum goes through from to drop leading zeros;
    // degree and zero both rely on the front of the vector.
    return from(sum);
}

Poly Poly::scale(uint8_t k) const {
    if (k == 0) return monomial(0, 0);
    Poly p = *this;
    for (uint8_t& x : p.c) x = rs::mul(x, k);
    return p;
}

Poly Poly::mul(const Poly& o) const {
    if (zero() || o.zero()) return monomial(0, 0);
    std::vector<uint8_t> prod(c.size() + o.c.size() - 1, 0);
    for (size_t i = 0; i < c.size(); ++i)
        for (size_t j = 0; j < o.c.size(); ++j) prod[i + j] ^= rs::mul(c[i], o.c[j]);
    return from(prod);
}

Poly Poly::mul_monomial(size_t degree, uint8_t coefficient) const {
    if (coefficient == 0 || zero()) return monomial(0, 0);
    std::vector<uint8_t> prod(c.size() + degree, 0);
    for (size_t i = 0; i < c.size(); ++i) prod[i] = rs::mul(c[i], coefficient);
    return from(prod);
}

std::vector<uint8_t> generator(size_t n) {
    std::vector<uint8_t> g(n, 0);
    g[n - 1] = 1;
    uint8_t root = 1;
    for (size_t step = 0; step < n; ++step) {
        for (size_t j = 0; j < n; ++j) {
            g[j] = mul(g[j], root);
            // g[j + 1] still holds its value from before this step because j ascends. For n = 2
            // the array goes 0,1 then 1,1 then 3,2, which is x^2 + 3x + 2.
            if (j + 1 < n) g[j] ^= g[j + 1];
        }
        root = mul(root, 2);
    }
    return g;
}

std::vector<uint8_t> encode(std::span<const uint8_t> data, size_t n) {
    std::vector<uint8_t> g = generator(n);
    std::vector<uint8_t> rem(n, 0);
    // Per data byte: factor = b ^ rem[0]; the remainder shifts one place
    // (dropping rem[0], a 0 coming in last) and takes generator * factor.
    for (uint8_t b : data) {
        const uint8_t factor = b ^ rem[0];
        for (size_t i = 0; i + 1 < n; ++i) rem[i] = rem[i + 1] ^ mul(g[i], factor);
        rem[n - 1] = mul(g[n - 1], factor);
    }
    return rem;
}

Decoded decode(std::span<uint8_t> block, size_t n) {
    const GfTables& t = gf();
    const size_t len = block.size();
    // Syndromes S_j = R(alpha^j); S_j is the coefficient of x^j.
    std::vector<uint8_t> syn(n, 0);
    bool all_zero = true;
    for (size_t j = 0; j < n; ++j) {
        uint8_t x = t.exp[j], s = 0;
        for (uint8_t r : block) s = static_cast<uint8_t>(mul(s, x) ^ r);
        syn[n - 1 - j] = s;
        if (s) all_zero = false;
    }
    if (all_zero) return {true, 0};
    Poly r_last = Poly::monomial(n, 1);
    Poly r = Poly::from(syn);
    Poly t_last = Poly::monomial(0, 0);
    Poly tt = Poly::monomial(0, 1);
    // Division stops once the remainder has degree below n/2; by then tt is the error locator and
    // r the error evaluator, both up to one common factor.
    while (2 * r.degree() >= n && !r.zero()) {
        Poly r_last_last = r_last, t_last_last = t_last;
        r_last = r;
        t_last = tt;
        if (r_last.zero()) return {};
        r = r_last_last;
        Poly q = Poly::monomial(0, 0);
        uint8_t lead_inv = inv(r_last.c[0]);
        while (r.degree() >= r_last.degree() && !r.zero()) {
            size_t d = r.degree() - r_last.degree();
            uint8_t sc = mul(r.c[0], lead_inv);
            q = q.add(Poly::monomial(d, sc));
            r = r.add(r_last.mul_monomial(d, sc));
        }
        tt = q.mul(t_last).add(t_last_last);
        if (!r.zero() && r.degree() >= r_last.degree()) return {};
    }
    uint8_t c0 = tt.coefficient(0);
    if (c0 == 0) return {};
    uint8_t ci = inv(c0);
    // Scaling both by the same factor makes the constant term of sigma 1 and leaves their ratio,
    // on which the correction values depend, unchanged.
    Poly sigma = tt.scale(ci);
    Poly omega = r.scale(ci);
    size_t e = sigma.degree();
    if (e == 0) return {};
    std::vector<uint8_t> loc;
    if (e == 1) {
        loc.push_back(sigma.coefficient(1));
    } else {
        for (unsigned k = 1; k < 256 && loc.size() < e; ++k)
            if (sigma.eval(static_cast<uint8_t>(k)) == 0) loc.push_back(inv(static_cast<uint8_t>(k)));
        if (loc.size() != e) return {};
    }
    for (size_t i = 0; i < loc.size(); ++i) {
        if (loc[i] == 0) return {};
        uint8_t xi_inv = inv(loc[i]);
        uint8_t denom = 1;
        for (size_t j = 0; j < loc.size(); ++j)
            if (j != i) denom = mul(denom, static_cast<uint8_t>(1 ^ mul(loc[j], xi_inv)));
        if (denom == 0) return {};
        uint8_t value = mul(omega.eval(xi_inv), inv(denom));
        // A location alpha^p lies p places before the last byte: in a block of 3, location 4 has
        // log 2 and gives position 0. A logarithm at or beyond the block length gives a negative
        // position and failure.
        std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(len) - 1 - t.log[loc[i]];
        if (pos < 0) return {};
        block[static_cast<size_t>(pos)] ^= value;
    }
    return {true, e};
}

}  // namespace tavun::device::barcode::rs
