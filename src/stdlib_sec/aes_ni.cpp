// AES and GHASH on the processor's AES-NI and PCLMULQDQ instructions. Each
// function is compiled for that target alone (function attributes, so the
// build needs no -m flags) and called only after supported() said yes.
#include "stdlib_sec/aes_internal.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

// Encrypts and decrypts single AES blocks, runs counter mode and folds data into a GHASH
// accumulator, all with vector instructions. Long inputs first go through 512-bit registers where
// those are supported and allowed; narrower loops then take over what is left, continuing from the
// same counter or accumulator. Both of these live in the caller's buffers and are written back at
// the end, so a later call can carry on from them. Apart from cached processor probes and one
// switch for the wide paths, nothing is remembered between calls. Single-block decryption needs
// the round keys that make_decryption_keys derives from the encryption keys.
#define TAVUN_AES_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))

namespace tavun::stdlib_sec::aes_hw {

bool supported() {
    // The static is initialised once, even with several threads arriving together. All four
    // features must be present because the shared target attribute lets a function use any of
    // them.
    static const bool ok = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                           __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
    return ok;
}

namespace {

// Relaxed ordering is enough for this switch, since no other data is published through it.
std::atomic<bool> wide_allowed{true};

// VAES and VPCLMULQDQ from cpuid leaf 7 (ECX bits 9 and 10): not every
// compiler's __builtin_cpu_supports knows their names. The AVX-512 checks
// (which include the operating system's register support) go through it.
bool leaf7_ecx_bit(unsigned bit) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A processor without leaf 7 has none of these features, so it stays on the 128-bit paths.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (c >> bit) & 1u;
}

// The unaligned forms are required: callers pass plain byte pointers such as in + pos, with no
// promise of 16-byte alignment.
TAVUN_AES_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
TAVUN_AES_TARGET inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

TAVUN_AES_TARGET inline __m128i byte_reverse(__m128i v) {
    // _mm_set_epi8 lists its bytes from the highest down, so result byte 0 takes source byte 15.
    // The shuffle undoes itself, which is why it serves both on the way in and on the way out.
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The 256-bit carry-less product of a and b (both byte-reversed GCM
// elements) as lo and hi halves, not yet reduced.
TAVUN_AES_TARGET inline void clmul(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    // Schoolbook multiplication of 64-bit halves. Bit 0 of the immediate picks the half of a and
    // bit 4 the half of b, so 0x10 is low a times high b.
    __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i t1 = _mm_clmulepi64_si128(a, b, 0x10);
    __m128i t2 = _mm_clmulepi64_si128(a, b, 0x01);
    __m128i t3 = _mm_clmulepi64_si128(a, b, 0x11);
    t1 = _mm_xor_si128(t1, t2);
    // The two cross products belong 64 bits up, straddling the halves: their low part joins the
    // top of lo and their high part the bottom of hi. Addition here is XOR, so no carry can arise.
    lo = _mm_xor_si128(t0, _mm_slli_si128(t1, 8));
    hi = _mm_xor_si128(t3, _mm_srli_si128(t1, 8));
}

// Reduces a 256-bit product modulo the GCM polynomial, correcting for the
// reflected bit order by a one-bit left shift first.
TAVUN_AES_TARGET inline __m128i reduce(__m128i lo, __m128i hi) {
    // There is no 256-bit shift, so each 32-bit lane is shifted alone and the bits it pushes out
    // are carried by hand. t7 and t8 move to the next lane up, while t9 takes the carry of lo's
    // top lane into hi. The product has at most 255 bits, so nothing is lost at the top.
    __m128i t7 = _mm_srli_epi32(lo, 31);
    __m128i t8 = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    __m128i t9 = _mm_srli_si128(t7, 12);
    t8 = _mm_slli_si128(t8, 4);
    t7 = _mm_slli_si128(t7, 4);
    lo = _mm_or_si128(lo, t7);
    hi = _mm_or_si128(hi, t8);
    hi = _mm_or_si128(hi, t9);
    // First folding step for x^128 + x^7 + x^2 + x + 1. The left shifts 31, 30 and 25 are 32 minus
    // 1, 2 and 7: they catch the bits that the right shifts below would lose across lane borders.
    t7 = _mm_slli_epi32(lo, 31);
    t8 = _mm_slli_epi32(lo, 30);
    t9 = _mm_slli_epi32(lo, 25);
    t7 = _mm_xor_si128(t7, t8);
    t7 = _mm_xor_si128(t7, t9);
    t8 = _mm_srli_si128(t7, 4);
    t7 = _mm_slli_si128(t7, 12);
    lo = _mm_xor_si128(lo, t7);
    // Second folding step, with the right shifts by 1, 2 and 7 themselves. t8 brings in the part
    // of the first step that crossed beyond lo's lowest lane.
    __m128i t2 = _mm_srli_epi32(lo, 1);
    __m128i t4 = _mm_srli_epi32(lo, 2);
    __m128i t5 = _mm_srli_epi32(lo, 7);
    t2 = _mm_xor_si128(t2, t4);
    t2 = _mm_xor_si128(t2, t5);
    t2 = _mm_xor_si128(t2, t8);
    lo = _mm_xor_si128(lo, t2);
    // The whole reduction is linear over XOR, so callers may add up several products and reduce
    // just once.
    return _mm_xor_si128(hi, lo);
}

TAVUN_AES_TARGET inline __m128i gf_mul(__m128i a, __m128i b) {
    __m128i lo, hi;
    clmul(a, b, lo, hi);
    return reduce(lo, hi);
}

TAVUN_AES_TARGET inline __m128i encrypt1(const __m128i* k, int rounds, __m128i x) {
    x = _mm_xor_si128(x, k[0]);
    // The final round has no MixColumns step and needs its own instruction, so the loop stops one
    // key short. k must hold rounds + 1 keys.
    for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
    return _mm_aesenclast_si128(x, k[rounds]);
}

TAVUN_AES_TARGET inline void load_keys(const uint8_t src[15][16], int rounds, __m128i* k) {
    for (int r = 0; r <= rounds; ++r) k[r] = load(src[r]);
}

// memcpy avoids alignment and aliasing trouble, and the swap turns the big-endian counter bytes
// into a number that can be incremented.
inline uint64_t be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void put_be64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// The 512-bit form of the AES instructions (VAES on AVX-512 registers):
// four blocks per instruction.
bool vaes512_supported() {
    static const bool ok = leaf7_ecx_bit(9) && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512vl");
    // The switch is read on each call, outside the cached probe, so turning it off still works
    // after the first use.
    return ok && wide_allowed.load(std::memory_order_relaxed);
}

inline void next_counter(uint64_t& hi, uint64_t& lo, bool inc32) {
    if (inc32) {
        // The low 32 bits wrap without touching the rest: 0x00000001FFFFFFFF becomes
        // 0x0000000100000000.
        lo = (lo & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(lo + 1);
    } else {
        ++lo;
        // A carry into hi happens exactly when lo has wrapped round to zero.
        hi += lo == 0;
    }
}

// Counter mode over `chunks` pieces of sixteen blocks.
__attribute__((target("vaes,avx512f,avx512vl"))) void ctr_chunks_vaes512(const uint8_t enc[15][16], int rounds,
                                                                        uint64_t& hi, uint64_t& lo, bool inc32,
                                                                        const uint8_t* in, uint8_t* out,
                                                                        size_t chunks) {
    __m512i k[15] = {};
    for (int r = 0; r <= rounds; ++r) {
        // The 512-bit instructions treat each 128-bit lane as a separate block, so every lane
        // needs its own copy of the round key.
        uint8_t four[64];
        for (int j = 0; j < 4; ++j) std::memcpy(four + 16 * j, enc[r], 16);
        k[r] = _mm512_loadu_si512(four);
    }
    // Sixteen counter blocks of two words each. The aligned load below faults without the 64-byte
    // alignment.
    alignas(64) uint64_t blocks[32];
    for (size_t c = 0; c < chunks; ++c, in += 256, out += 256) {
        for (int j = 0; j < 16; ++j) {
            blocks[2 * j] = __builtin_bswap64(hi);
            blocks[2 * j + 1] = __builtin_bswap64(lo);
            next_counter(hi, lo, inc32);
        }
        __m512i x[4];
        for (int j = 0; j < 4; ++j) x[j] = _mm512_xor_si512(_mm512_load_si512(blocks + 8 * j), k[0]);
        // Running all four registers through a round before the next one keeps independent work in
        // the pipeline while each instruction finishes.
        for (int r = 1; r < rounds; ++r)
            for (int j = 0; j < 4; ++j) x[j] = _mm512_aesenc_epi128(x[j], k[r]);
        for (int j = 0; j < 4; ++j) {
            x[j] = _mm512_aesenclast_epi128(x[j], k[rounds]);
            // The input is loaded before the output is stored at the same offset, so in and out
            // may be the same buffer.
            _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(x[j], _mm512_loadu_si512(in + 64 * j)));
        }
    }
}

}  // namespace

void allow_wide_registers(bool allowed) { wide_allowed.store(allowed, std::memory_order_relaxed); }

TAVUN_AES_TARGET void make_decryption_keys(const uint8_t enc[15][16], int rounds, uint8_t dec[15][16]) {
    store(dec[0], load(enc[rounds]));
    // aesdec applies InvMixColumns before it adds the round key, so the middle keys need the same
    // transform; the outer two are used as they are. With 10 rounds, dec[1] comes from enc[9] and
    // dec[10] is enc[0].
    for (int i = 1; i < rounds; ++i) store(dec[i], _mm_aesimc_si128(load(enc[rounds - i])));
    store(dec[rounds], load(enc[0]));
}

TAVUN_AES_TARGET void encrypt_block(const uint8_t enc[15][16], int rounds, uint8_t block[16]) {
    __m128i k[15] = {};
    load_keys(enc, rounds, k);
    store(block, encrypt1(k, rounds, load(block)));
}

TAVUN_AES_TARGET void decrypt_block(const uint8_t dec[15][16], int rounds, uint8_t block[16]) {
    __m128i x = _mm_xor_si128(load(block), load(dec[0]));
    for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, load(dec[r]));
    store(block, _mm_aesdeclast_si128(x, load(dec[rounds])));
}

TAVUN_AES_TARGET void ctr_xor(const uint8_t enc[15][16], int rounds, uint8_t counter[16], const uint8_t* in,
                              uint8_t* out, size_t len, bool inc32) {
    __m128i k[15] = {};
    load_keys(enc, rounds, k);
    uint64_t hi = be64(counter);
    uint64_t lo = be64(counter + 8);
    // Must step exactly as next_counter does, because the wide path advances the same hi and lo
    // before this loop continues with them.
    auto next = [&]() {
        if (inc32) {
            lo = (lo & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(lo + 1);
        } else {
            ++lo;
            hi += lo == 0;
        }
    };
    auto block_of = [&]() {
        // The first argument is the upper half, so in memory hi comes first and lo second, both
        // big-endian.
        return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(lo)),
                              static_cast<long long>(__builtin_bswap64(hi)));
    };
    size_t pos = 0;
    // For 1000 bytes the wide path takes three chunks (768 bytes), the eight-lane loop 128 more,
    // and the last loop six whole blocks and a tail of 8 bytes.
    if (len >= 256 && vaes512_supported()) {
        const size_t chunks = len / 256;
        ctr_chunks_vaes512(enc, rounds, hi, lo, inc32, in, out, chunks);
        pos = chunks * 256;
    }
    constexpr int LANES = 8;
    while (len - pos >= 16 * LANES) {
        __m128i x[LANES];
        for (int j = 0; j < LANES; ++j) {
            x[j] = _mm_xor_si128(block_of(), k[0]);
            next();
        }
        for (int r = 1; r < rounds; ++r)
            for (int j = 0; j < LANES; ++j) x[j] = _mm_aesenc_si128(x[j], k[r]);
        for (int j = 0; j < LANES; ++j) {
            x[j] = _mm_aesenclast_si128(x[j], k[rounds]);
            store(out + pos + 16 * j, _mm_xor_si128(x[j], load(in + pos + 16 * j)));
        }
        pos += 16 * LANES;
    }
    while (pos < len) {
        const __m128i ks = encrypt1(k, rounds, block_of());
        // A short tail uses up a whole counter value too and its spare keystream is dropped.
        // Splitting a message over several calls therefore gives the same stream only if every
        // piece but the last is a multiple of 16 bytes.
        next();
        if (len - pos >= 16) {
            store(out + pos, _mm_xor_si128(ks, load(in + pos)));
            pos += 16;
        } else {
            uint8_t buf[16];
            // Going through buf keeps the tail from reading or writing past len.
            store(buf, ks);
            for (size_t i = 0; pos + i < len; ++i) out[pos + i] = in[pos + i] ^ buf[i];
            pos = len;
        }
    }
    put_be64(counter, hi);
    put_be64(counter + 8, lo);
}

namespace {

bool vpclmul512_supported() {
    // avx512bw is needed for the 512-bit byte shuffle.
    static const bool ok = leaf7_ecx_bit(10) && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512bw");
    return ok && wide_allowed.load(std::memory_order_relaxed);
}

#define TAVUN_VPCLMUL_TARGET __attribute__((target("vpclmulqdq,pclmul,avx512f,avx512bw,sse4.1,ssse3")))

// Sixteen blocks per reduction on 512-bit carry-less multiplies:
// Y' = (Y + X1)·H^16 + X2·H^15 + ... + X16·H. `powers` holds H^16 .. H^1 in
// block order (byte-reversed), four to a register. Returns the blocks done.
TAVUN_VPCLMUL_TARGET size_t ghash16_vpclmul(const __m128i* powers, __m128i& acc, const uint8_t* data,
                                            size_t blocks) {
    // The shuffle works within each 128-bit lane, so the reversal pattern is repeated four times.
    alignas(64) static const uint8_t REVERSE[64] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                                    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                                    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                                    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    const __m512i rev = _mm512_load_si512(REVERSE);
    __m512i hp[4];
    for (int j = 0; j < 4; ++j) hp[j] = _mm512_loadu_si512(powers + 4 * j);
    size_t b = 0;
    for (; b + 16 <= blocks; b += 16) {
        const uint8_t* p = data + 16 * b;
        __m512i lo = _mm512_setzero_si512(), mid = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
        for (int j = 0; j < 4; ++j) {
            __m512i x = _mm512_shuffle_epi8(_mm512_loadu_si512(p + 64 * j), rev);
            // Zero extension puts the accumulator in lane 0 alone, which is the first block and
            // pairs with H^16.
            if (j == 0) x = _mm512_xor_si512(x, _mm512_zextsi128_si512(acc));
            lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(x, hp[j], 0x00));
            mid = _mm512_xor_si512(mid, _mm512_clmulepi64_epi128(x, hp[j], 0x10));
            mid = _mm512_xor_si512(mid, _mm512_clmulepi64_epi128(x, hp[j], 0x01));
            hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(x, hp[j], 0x11));
        }
        lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(mid, 8));
        hi = _mm512_xor_si512(hi, _mm512_bsrli_epi128(mid, 8));
        // Fold the four lanes into one 256-bit product.
        alignas(64) __m128i lanes_lo[4], lanes_hi[4];
        _mm512_store_si512(lanes_lo, lo);
        _mm512_store_si512(lanes_hi, hi);
        const __m128i l = _mm_xor_si128(_mm_xor_si128(lanes_lo[0], lanes_lo[1]), _mm_xor_si128(lanes_lo[2], lanes_lo[3]));
        const __m128i h = _mm_xor_si128(_mm_xor_si128(lanes_hi[0], lanes_hi[1]), _mm_xor_si128(lanes_hi[2], lanes_hi[3]));
        acc = reduce(l, h);
    }
    // A multiple of 16; the caller must handle the up to 15 blocks that remain.
    return b;
}

}  // namespace

TAVUN_AES_TARGET void ghash_blocks(const uint8_t h[16], uint8_t y[16], const uint8_t* data, size_t blocks) {
    const __m128i h1 = byte_reverse(load(h));
    __m128i acc = byte_reverse(load(y));
    size_t b = 0;
    // Fifteen multiplications go into the powers of H before any data is hashed, so short inputs
    // skip this path. Of 70 blocks, 64 are done here, four in the next loop and two singly.
    if (blocks >= 64 && vpclmul512_supported()) {
        alignas(64) __m128i powers[16];
        powers[15] = h1;
        // Filled from the end, each power from its right neighbour, so powers[0] ends as H^16.
        for (int i = 14; i >= 0; --i) powers[i] = gf_mul(powers[i + 1], h1);
        b = ghash16_vpclmul(powers, acc, data, blocks);
    }
    if (blocks - b >= 4) {
        // Four blocks per reduction: (Y + X1)·H^4 + X2·H^3 + X3·H^2 + X4·H.
        const __m128i h2 = gf_mul(h1, h1);
        const __m128i h3 = gf_mul(h2, h1);
        const __m128i h4 = gf_mul(h3, h1);
        for (; b + 4 <= blocks; b += 4) {
            const uint8_t* p = data + 16 * b;
            __m128i lo, hi, l, hh;
            // The accumulator joins the first block only: multiplying out (((Y + X1)·H + X2)·H +
            // X3)·H + X4, times H, leaves Y with the factor H^4.
            clmul(_mm_xor_si128(acc, byte_reverse(load(p))), h4, lo, hi);
            clmul(byte_reverse(load(p + 16)), h3, l, hh);
            lo = _mm_xor_si128(lo, l);
            hi = _mm_xor_si128(hi, hh);
            clmul(byte_reverse(load(p + 32)), h2, l, hh);
            lo = _mm_xor_si128(lo, l);
            hi = _mm_xor_si128(hi, hh);
            clmul(byte_reverse(load(p + 48)), h1, l, hh);
            lo = _mm_xor_si128(lo, l);
            hi = _mm_xor_si128(hi, hh);
            acc = reduce(lo, hi);
        }
    }
    // Takes up to three leftover blocks, one reduction each. With no blocks at all, y is written
    // back unchanged.
    for (; b < blocks; ++b) acc = gf_mul(_mm_xor_si128(acc, byte_reverse(load(data + 16 * b))), h1);
    store(y, byte_reverse(acc));
}

}  // namespace tavun::stdlib_sec::aes_hw

#else

namespace tavun::stdlib_sec::aes_hw {
// Other processors have only the portable form; none of these is called.
bool supported() { return false; }
// These empty bodies let callers link on every processor. They leave their output buffers
// untouched, so supported() has to be asked first.
void allow_wide_registers(bool) {}
void make_decryption_keys(const uint8_t[15][16], int, uint8_t[15][16]) {}
void encrypt_block(const uint8_t[15][16], int, uint8_t[16]) {}
void decrypt_block(const uint8_t[15][16], int, uint8_t[16]) {}
void ctr_xor(const uint8_t[15][16], int, uint8_t[16], const uint8_t*, uint8_t*, size_t, bool) {}
void ghash_blocks(const uint8_t[16], uint8_t[16], const uint8_t*, size_t) {}
}  // namespace tavun::stdlib_sec::aes_hw

#endif
