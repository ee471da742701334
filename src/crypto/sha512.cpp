// SHA-384 and SHA-512 (FIPS 180-4), incremental.
#include <cstring>

#include "crypto/block_buffer.h"
#include "crypto/digest.h"

namespace tavun::crypto {

namespace {

// One 64-bit word per round, indexed by the round number in sha512_blocks, so the order is part of
// the algorithm.
constexpr uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// The constructor copies one of these two sets into the state. Apart from the cut in
// sha512_finish, this is all that separates SHA-512 from SHA-384.
constexpr uint64_t IV512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                               0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint64_t IV384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                               0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    // Copying through memcpy allows p to have any alignment, which matters because the input may
    // start at any byte of a caller's buffer.
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Message words are big-endian, so a little-endian processor must swap them; a big-endian one
    // uses the loaded value as it is.
    v = __builtin_bswap64(v);
#endif
    return v;
}

void sha512_blocks(uint64_t h[8], const uint8_t* p, size_t blocks) {
    for (; blocks > 0; --blocks, p += 128) {
        // Sixteen words are enough because a schedule word depends on nothing older than the word
        // sixteen places back.
        uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be64(p + 8 * i);
        uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        // The schedule lives in a 16-word ring, each word computed just
        // before its round.
#pragma GCC unroll 16
        for (int i = 0; i < 80; ++i) {
            uint64_t wi;
            if (i < 16) {
                wi = w[i];
            } else {
                const uint64_t w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
                const uint64_t s0 = rotr(w15, 1) ^ rotr(w15, 8) ^ (w15 >> 7);
                const uint64_t s1 = rotr(w2, 19) ^ rotr(w2, 61) ^ (w2 >> 6);
                // Slot i & 15 still holds word i - 16 and is overwritten with word i. For i = 20
                // the sum takes word 4 from slot 4, word 5 from slot 5, word 13 from slot 13 and
                // word 18 from slot 2, which round 18 refilled.
                wi = w[i & 15] = w[i & 15] + s0 + w[(i - 7) & 15] + s1;
            }
            // Reads K[i] and the current schedule word; the state words enter as they were before
            // the moves below, so t1 and t2 must both be computed first.
            const uint64_t t1 = hh + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + (g ^ (e & (f ^ g))) + K[i] + wi;
            const uint64_t t2 = (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) | (c & (a | b)));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the block's input state to its result makes h the starting point of the next
        // block.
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

}  // namespace

// The flag is kept in the state because sha512_finish needs it again to choose the length of the
// result.
Sha512State::Sha512State(bool is384_) : is384(is384_) { std::memcpy(h, is384_ ? IV384 : IV512, sizeof h); }

void sha512_update(Sha512State& s, const uint8_t* data, size_t n) { crypto::buffered_update<128>(s, data, n, sha512_blocks); }

std::string sha512_finish(Sha512State& s) {
    // Room for the longest padding: one marker byte, 127 zeros and the 16-byte length.
    uint8_t pad[144] = {0x80};
    // The length field starts at byte 112 of a block. With 120 bytes buffered the unsigned
    // difference wraps to 119 zeros, and 120 + 1 + 119 + 16 = 256, exactly two blocks.
    const size_t zeros = (111 - s.buffered) % 128;
    // The bit length as 128 bits big-endian: the high word holds the top
    // three bits of the byte count.
    const uint64_t hi = s.total >> 61, lo = s.total << 3;
    for (int i = 0; i < 8; ++i) {
        pad[1 + zeros + i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
        pad[1 + zeros + 8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    }
    // Keeps the message length across the update that feeds the padding. The update must end on a
    // block boundary, so that the last block is compressed before s.h is read.
    const uint64_t total = s.total;
    sha512_update(s, pad, 1 + zeros + 16);
    s.total = total;
    std::string out(64, '\0');
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<char>(s.h[i] >> (56 - 8 * j));
    // SHA-384 keeps the first six state words, 48 bytes.
    if (s.is384) out.resize(48);
    return out;
}

// One-shot form: the state lives only for this call, so nothing carries over between messages.
std::string sha512(std::string_view data, bool is384) {
    Sha512State s(is384);
    sha512_update(s, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return sha512_finish(s);
}

}  // namespace tavun::crypto
