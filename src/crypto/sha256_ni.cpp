// SHA-256 compression on the processor's SHA instructions (SHA-NI). Compiled
// for that target alone and called only when the processor reports it.
#include "crypto/digest.h"

namespace tavun::crypto {
const uint32_t* sha256_round_constants();
}

#if defined(__x86_64__)
#include <immintrin.h>

namespace tavun::crypto {

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_sha_ni(uint32_t h[8], const uint8_t* data,
                                                                        size_t blocks) {
    const uint32_t* k = sha256_round_constants();
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);      // CDAB
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                                 // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                                      // CDGH
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_save = state0;
        const __m128i cdgh_save = state1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                // W[t..t+3] from the four groups before: msg1 adds sigma0 of
                // the oldest, then W[t-7..t-4], then msg2 adds sigma1.
                __m128i w = _mm_sha256msg1_epu32(m[g % 4], m[(g + 1) % 4]);
                w = _mm_add_epi32(w, _mm_alignr_epi8(m[(g + 3) % 4], m[(g + 2) % 4], 4));
                m[g % 4] = _mm_sha256msg2_epu32(w, m[(g + 3) % 4]);
            }
            __m128i msg = _mm_add_epi32(m[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * g)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abef_save);
        state1 = _mm_add_epi32(state1, cdgh_save);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

}  // namespace tavun::crypto

#else

namespace tavun::crypto {
void sha256_blocks_sha_ni(uint32_t h[8], const uint8_t* data, size_t blocks) {
    sha256_blocks_portable(h, data, blocks);
}
}  // namespace tavun::crypto

#endif
