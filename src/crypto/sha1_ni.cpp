// SHA-1 compression on the processor's SHA instructions (SHA-NI). Compiled
// for that target alone and called only when the processor reports it.
#include "crypto/crypto.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace tavun::crypto {

__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_sha_ni(uint32_t h[5], const uint8_t* data,
                                                                      size_t blocks) {
    // Reverses all 16 bytes of a load, which turns the big-endian words into native ones and also
    // puts the earliest word in the top lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // Shuffle 0x1B reverses the four lanes, so h[0] moves to the top; the same shuffle undoes it
    // before the store at the end.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcd_save = abcd;
        const __m128i e0_save = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
        __m128i e1;
        // Twenty groups of four rounds; the message words of group g sit in
        // m[g % 4], and the schedule of the groups ahead is advanced in step.
        e0 = _mm_add_epi32(e0, m[0]);
        e1 = abcd;
        // Group 0 stands outside the macro because h[4] is already a finished e and is simply
        // added. Later groups must derive e from an earlier a, which sha1nexte does with its
        // rotation by 30.
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
// The message words of a group are built over the three groups before it. Those of group 4 replace
// m[0]: msg1 in group 1, the XOR in group 2, msg2 in group 3. The limits 16, 17 and 18 stop each
// step once the words of group 19 are done.
#define SHA1_GROUP(g, f)                                                           \
    {                                                                              \
        __m128i& cur = ((g) & 1) ? e1 : e0;                                        \
        __m128i& other = ((g) & 1) ? e0 : e1;                                      \
        cur = _mm_sha1nexte_epu32(cur, m[(g) % 4]);                                \
        other = abcd;                                                              \
        if ((g) >= 3 && (g) <= 18) m[((g) + 1) % 4] = _mm_sha1msg2_epu32(m[((g) + 1) % 4], m[(g) % 4]); \
        abcd = _mm_sha1rnds4_epu32(abcd, cur, f);                                  \
        if ((g) <= 16) m[((g) + 3) % 4] = _mm_sha1msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]); \
        if ((g) >= 2 && (g) <= 17) m[((g) + 2) % 4] = _mm_xor_si128(m[((g) + 2) % 4], m[(g) % 4]); \
    }
        // The second argument selects the round function and constant, so it changes every five
        // groups, or twenty rounds.
        SHA1_GROUP(1, 0)
        SHA1_GROUP(2, 0)
        SHA1_GROUP(3, 0)
        SHA1_GROUP(4, 0)
        SHA1_GROUP(5, 1)
        SHA1_GROUP(6, 1)
        SHA1_GROUP(7, 1)
        SHA1_GROUP(8, 1)
        SHA1_GROUP(9, 1)
        SHA1_GROUP(10, 2)
        SHA1_GROUP(11, 2)
        SHA1_GROUP(12, 2)
        SHA1_GROUP(13, 2)
        SHA1_GROUP(14, 2)
        SHA1_GROUP(15, 3)
        SHA1_GROUP(16, 3)
        SHA1_GROUP(17, 3)
        SHA1_GROUP(18, 3)
        SHA1_GROUP(19, 3)
#undef SHA1_GROUP
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        // Adds the block's starting state. The saved e went in through sha1nexte just before, as
        // e0 then still held the state from before group 19.
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace tavun::crypto

#else

namespace tavun::crypto {
void sha1_blocks_sha_ni(uint32_t h[5], const uint8_t* data, size_t blocks) { sha1_blocks_portable(h, data, blocks); }
}  // namespace tavun::crypto

#endif
