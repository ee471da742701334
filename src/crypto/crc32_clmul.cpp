// CRC-32 by carry-less multiplication: the data is folded 64 bytes at a time
// into four 128-bit lanes, the lanes are folded into one, and the remaining
// 16-byte value is run through the byte table. Folding a lane forward by k
// bits multiplies its two halves by x^(k+32) and x^(k-32) modulo the
// polynomial (bit-reflected, as the CRC is), which leaves the CRC unchanged.
// Compiled for that target alone and called only when the processor has it.
#include "crypto/digest.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace tavun::crypto {

namespace {

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

}  // namespace

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_update_pclmul(uint32_t reg, const uint8_t* p, size_t n) {
    if (n < 64) return crc32_update_portable(reg, p, n);
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    // The register enters as the first four message bytes' XOR.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);  // x^(512-32), x^(512+32)
    while (n >= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load(p));
        x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
        p += 64;
        n -= 64;
    }
    const __m128i k128 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);  // x^(128-32), x^(128+32)
    __m128i x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
    while (n >= 16) {
        x = _mm_xor_si128(fold(x, k128), load(p));
        p += 16;
        n -= 16;
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return crc32_update_portable(crc32_bytewise(0, rest, 16), p, n);
}

}  // namespace tavun::crypto

#else

namespace tavun::crypto {
uint32_t crc32_update_pclmul(uint32_t reg, const uint8_t* p, size_t n) { return crc32_update_portable(reg, p, n); }
}  // namespace tavun::crypto

#endif
