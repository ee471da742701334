// device::barcode::rs: Reed-Solomon coding over GF(256) as QR symbols use it
// (field polynomial 0x11D, generator roots alpha^0 .. alpha^(n-1)).
//
// `encode` gives the error-correction codewords of a data block; `decode`
// corrects a received block in place (errors only, no erasures) with the
// Euclidean algorithm, a Chien search and the Forney formula. The field
// tables are built once per process and only read afterwards, so both run
// on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavun::device::barcode::rs {

struct GfTables {
    uint8_t exp[512];  // exp[i] = alpha^i, repeated so that exp[log a + log b] needs no reduction
    uint8_t log[256];  // log[alpha^i] = i; log[0] unused
};
const GfTables& gf();

uint8_t mul(uint8_t a, uint8_t b);
uint8_t inv(uint8_t a);  // a != 0

// Polynomial over GF(256), highest degree first, normalised (first
// coefficient non-zero; the zero polynomial is {0}).
struct Poly {
    std::vector<uint8_t> c;
    static Poly from(std::span<const uint8_t> coefficients);
    static Poly monomial(size_t degree, uint8_t coefficient);
    size_t degree() const { return c.size() - 1; }
    bool zero() const { return c[0] == 0; }
    uint8_t coefficient(size_t degree) const { return c[c.size() - 1 - degree]; }
    uint8_t eval(uint8_t x) const;
    Poly add(const Poly& o) const;
    Poly scale(uint8_t k) const;
    Poly mul(const Poly& o) const;
    Poly mul_monomial(size_t degree, uint8_t coefficient) const;
};

// The n coefficients of the generator of degree n >= 1, from x^(n-1) down
// to x^0 (the leading 1 of x^n implied).
std::vector<uint8_t> generator(size_t n);
// The n error-correction codewords of `data` (n >= 1).
std::vector<uint8_t> encode(std::span<const uint8_t> data, size_t n);

struct Decoded {
    bool ok = false;
    size_t corrected = 0;
};
// Corrects `block` (data then its n error-correction codewords) in place.
// On failure the block may hold some corrections; the caller discards it.
Decoded decode(std::span<uint8_t> block, size_t n);

}  // namespace tavun::device::barcode::rs
