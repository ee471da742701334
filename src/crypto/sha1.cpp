// SHA-1 (FIPS 180-4), incremental. The compression runs on the processor's
// SHA instructions where it has them (sha1_ni.cpp), else the portable rounds.
#include <cstring>

#include "crypto/block_buffer.h"
#include "crypto/crypto.h"

namespace tavun::crypto {

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

// Works the state in place over whole 64-byte blocks, so splitting a message at block boundaries
// into several calls gives the same h as one call. Zero blocks leave h as it was.
void sha1_blocks_portable(uint32_t h[5], const uint8_t* p, size_t blocks) {
    for (; blocks > 0; --blocks, p += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        // The rotation applies to the whole XOR of four earlier words, so w must be filled in
        // rising order: w[16] needs w[13], w[8], w[2] and w[0].
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        auto round = [&](uint32_t f, uint32_t k, uint32_t wi) {
            const uint32_t t = rotl(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        };
        // The expression picks the bit of c where b is 1 and that of d where b is 0, without
        // needing a NOT.
        for (int i = 0; i < 20; ++i) round(d ^ (b & (c ^ d)), 0x5a827999u, w[i]);
        for (int i = 20; i < 40; ++i) round(b ^ c ^ d, 0x6ed9eba1u, w[i]);
        for (int i = 40; i < 60; ++i) round((b & c) | (d & (b | c)), 0x8f1bbcdcu, w[i]);
        for (int i = 60; i < 80; ++i) round(b ^ c ^ d, 0xca62c1d6u, w[i]);
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

void sha1_blocks(uint32_t h[5], const uint8_t* data, size_t blocks) {
    if (use_sha_instructions())
        sha1_blocks_sha_ni(h, data, blocks);
    else
        sha1_blocks_portable(h, data, blocks);
}

void sha1_update(Sha1State& s, const uint8_t* data, size_t n) { crypto::buffered_update<64>(s, data, n, sha1_blocks); }

void sha1_finish(Sha1State& s, uint8_t out[20]) {
    // 72 bytes is the largest padding: the 0x80 marker, up to 63 zeros and the 8-byte length.
    uint8_t pad[72] = {0x80};
    const uint64_t bits = s.total * 8;
    // Zeros bring the length field to the end of a block. The subtraction relies on unsigned
    // wrap-around: with 60 bytes buffered it gives 59, and 60 + 1 + 59 + 8 = 128, two full blocks.
    const size_t zeros = (55 - s.buffered) % 64;
    for (int i = 0; i < 8; ++i) pad[1 + zeros + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    const uint64_t total = s.total;
    sha1_update(s, pad, 1 + zeros + 8);
    s.total = total;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(s.h[i] >> (24 - 8 * j));
}

std::string sha1_bytes(std::string_view data) {
    Sha1State s;
    sha1_update(s, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    uint8_t out[20];
    sha1_finish(s, out);
    return std::string(reinterpret_cast<const char*>(out), 20);
}

std::string sha1_hex(std::string_view data) { return hex_encode(sha1_bytes(data)); }

}  // namespace tavun::crypto
