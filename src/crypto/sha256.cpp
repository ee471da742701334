// SHA-224 and SHA-256 (FIPS 180-4), incremental; the compression runs on the
// SHA instructions where the processor has them (sha256_ni.cpp).
#include <cstring>

#include "crypto/block_buffer.h"
#include "crypto/digest.h"

namespace tavun::crypto {

namespace {

// One word per round, in round order. The instruction path reads the same table four words at a
// time through sha256_round_constants(), so neither order nor layout may change.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The two variants differ in this starting state and in the output length; rounds and padding are
// shared.
constexpr uint32_t IV256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t IV224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                               0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Has the signature buffered_update expects of a block function, and picks the implementation anew
// on each call. Both paths must leave identical state, as one message may be fed through many
// calls.
void sha256_blocks(uint32_t h[8], const uint8_t* data, size_t blocks) {
    if (crypto::use_sha_instructions())
        sha256_blocks_sha_ni(h, data, blocks);
    else
        sha256_blocks_portable(h, data, blocks);
}

}  // namespace

Sha256State::Sha256State(bool is224_) : is224(is224_) { std::memcpy(h, is224_ ? IV224 : IV256, sizeof h); }

void sha256_blocks_portable(uint32_t h[8], const uint8_t* p, size_t blocks) {
    for (; blocks > 0; --blocks, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        for (int i = 16; i < 64; ++i) {
            // The last term is a plain shift, not a rotation, here and in s1.
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            // The g ^ (e & (f ^ g)) part takes the bit of f where e is 1 and that of g where e is
            // 0.
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + K[i] + w[i];
            // The last part is the bitwise majority of a, b and c.
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
            // The order of these moves matters: each variable is read before it is overwritten, so
            // e takes the old d and d then takes the old c.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

// K has internal linkage, so this accessor is how the code in sha256_ni.cpp reaches it.
const uint32_t* sha256_round_constants() { return K; }

// Runs the bare compression on the n / 64 whole blocks. Bytes past the last whole block are
// ignored, and neither the buffer nor the byte count is touched, so no padding can follow from it.
void sha256_compress(Sha256State& s, const uint8_t* data, size_t n) { sha256_blocks(s.h, data, n / 64); }

void sha256_update(Sha256State& s, const uint8_t* data, size_t n) { crypto::buffered_update<64>(s, data, n, sha256_blocks); }

std::string sha256_finish(Sha256State& s) {
    uint8_t pad[72] = {0x80};
    const uint64_t bits = s.total * 8;
    // Fills up to byte 56 of a block, leaving 8 for the length. An empty buffer gives 55 zeros and
    // one block; 56 buffered bytes wrap to 63 zeros and end a second block.
    const size_t zeros = (55 - s.buffered) % 64;
    for (int i = 0; i < 8; ++i) pad[1 + zeros + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // The padding passes through the same update as message bytes, so the message length is saved
    // here and put back afterwards.
    const uint64_t total = s.total;
    sha256_update(s, pad, 1 + zeros + 8);
    s.total = total;
    std::string out(32, '\0');
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<char>(s.h[i] >> (24 - 8 * j));
    // SHA-224 is the first seven words of the state, 28 bytes.
    if (s.is224) out.resize(28);
    return out;
}

std::string sha256(std::string_view data, bool is224) {
    Sha256State s(is224);
    sha256_update(s, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return sha256_finish(s);
}

}  // namespace tavun::crypto
