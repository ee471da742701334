// The vector scans of the matcher's start loop: the prefix search and the
// membership mask of a byte set over 64 bytes. Included by the start loop
// (starts.h) of the matcher's unit, run.cpp, alone: the definitions sit in
// an unnamed namespace so that, as before they had a file of their own, they
// stay local to the matcher's unit and inline there.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tavun::pcre {
namespace {

// The prefix search of the start loop. The plain search tries every start
// whose byte is the prefix's first (the first-character hint); an attempt
// there that does not find the whole prefix costs the visits before the
// prefix's second byte less one (`lead`: the groups, the Concat and the
// first byte), the prefix bytes after the first that matched and the one
// that failed: lead + 1 + l. scan_prefix finds the first start in
// [i, last] where the whole prefix (m >= 2 bytes) matches, adding that cost
// of every earlier start with the first byte to `charge`; it gives up with
// SIZE_MAX once the charge passes `budget`. The vector forms test 32 (AVX2,
// chosen at run time) or 16 (SSE2) starts at a time by the first two bytes,
// count the starts with the first byte by their mask, and measure the
// matching length only where the first two bytes agree; they stop where a
// block would pass `last` or read beyond the subject, and the portable loop
// does the rest.
struct PrefixScan {
    const unsigned char* s;
    size_t n;
    const std::string& p;
    uint64_t lead;
    uint64_t budget;
    uint64_t charge = 0;

    size_t common(size_t q) const {
        const size_t m = std::min(p.size(), n - q);
        size_t l = 0;
        while (l < m && s[q + l] == static_cast<unsigned char>(p[l])) ++l;
        return l;
    }
    // Charges a start whose first byte matched and that matched l bytes;
    // true when it is the whole prefix.
    bool candidate(size_t q, size_t& l) {
        l = common(q);
        return l == p.size();
    }

    size_t portable(size_t i, size_t last) {
        const int p0 = static_cast<unsigned char>(p[0]);
        while (i <= last) {
            const void* h = std::memchr(s + i, p0, last + 1 - i);
            if (!h) return SIZE_MAX;
            size_t q = static_cast<size_t>(static_cast<const unsigned char*>(h) - s);
            size_t l;
            if (candidate(q, l)) return q;
            charge += lead + 1 + l;
            if (charge > budget) return SIZE_MAX;
            i = q + 1;
        }
        return SIZE_MAX;
    }

    // The starts of one block with both first bytes (bit k: start i + k):
    // gives the start where the whole prefix matches, else SIZE_MAX after
    // adding the matched lengths beyond the first byte to `extra`. `firsts`
    // counts the starts with the first byte; on a hit those from it on are
    // taken back out (m0: the block's first-byte mask).
    size_t block(size_t i, uint64_t m0, uint64_t both, uint64_t& firsts) {
        while (both) {
            unsigned k = static_cast<unsigned>(__builtin_ctzll(both));
            size_t l;
            if (candidate(i + k, l)) {
                firsts -= static_cast<uint64_t>(__builtin_popcountll(m0 >> k));
                return i + k;
            }
            charge += l - 1;
            both &= both - 1;
        }
        return SIZE_MAX;
    }

    // The vector loops leave the starts with the first byte in `firsts`,
    // charged on the way out.
    void settle(uint64_t firsts) { charge += (lead + 2) * firsts; }

    // A vector block with starts that have both first bytes: what the scan
    // gives when it ends there (the start of a hit, or SIZE_MAX - 1 past the
    // budget, `firsts` settled), SIZE_MAX when it goes on.
    size_t after_block(size_t i, uint64_t m0, uint64_t both, uint64_t& firsts) {
        const size_t at = block(i, m0, both, firsts);
        if (at == SIZE_MAX && charge <= budget) return SIZE_MAX;
        settle(firsts);
        return at != SIZE_MAX ? at : SIZE_MAX - 1;
    }

#if defined(__x86_64__) && defined(__GNUC__)
    __attribute__((target("avx2,popcnt"))) size_t avx2(size_t& i, size_t last) {
        const __m256i v0 = _mm256_set1_epi8(static_cast<char>(p[0])), v1 = _mm256_set1_epi8(static_cast<char>(p[1]));
        uint64_t firsts = 0;
        // 64 starts a turn while they fit, then 32.
        while (i + 65 <= n && i + 63 <= last) {
            __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
            __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
            __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 33));
            __m256i e0 = _mm256_cmpeq_epi8(a0, v0), e1 = _mm256_cmpeq_epi8(a1, v0);
            uint64_t m0 = static_cast<uint32_t>(_mm256_movemask_epi8(e0)) |
                          uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(e1))) << 32;
            uint64_t both =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(e0, _mm256_cmpeq_epi8(b0, v1)))) |
                uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(e1, _mm256_cmpeq_epi8(b1, v1)))))
                    << 32;
            firsts += static_cast<uint64_t>(__builtin_popcountll(m0));
            if (both) [[unlikely]] {
                if (const size_t r = after_block(i, m0, both, firsts); r != SIZE_MAX) return r;
            }
            i += 64;
        }
        while (i + 33 <= n && i + 31 <= last) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
            __m256i e0 = _mm256_cmpeq_epi8(a, v0);
            uint32_t m0 = static_cast<uint32_t>(_mm256_movemask_epi8(e0));
            uint32_t both = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(e0, _mm256_cmpeq_epi8(b, v1))));
            firsts += static_cast<uint64_t>(__builtin_popcount(m0));
            if (both) [[unlikely]] {
                if (const size_t r = after_block(i, m0, both, firsts); r != SIZE_MAX) return r;
            }
            i += 32;
        }
        settle(firsts);
        return SIZE_MAX;
    }
#endif
#if defined(__SSE2__)
    size_t sse2(size_t& i, size_t last) {
        const __m128i v0 = _mm_set1_epi8(static_cast<char>(p[0])), v1 = _mm_set1_epi8(static_cast<char>(p[1]));
        uint64_t firsts = 0;
        while (i + 17 <= n && i + 15 <= last) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
            __m128i e0 = _mm_cmpeq_epi8(a, v0);
            uint32_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(e0));
            uint32_t both = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(e0, _mm_cmpeq_epi8(b, v1))));
            firsts += static_cast<uint64_t>(__builtin_popcount(m0));
            if (both) [[unlikely]] {
                if (const size_t r = after_block(i, m0, both, firsts); r != SIZE_MAX) return r;
            }
            i += 16;
        }
        settle(firsts);
        return SIZE_MAX;
    }
#endif

    size_t find(size_t i, size_t last, int width) {
        size_t r = SIZE_MAX;
#if defined(__x86_64__) && defined(__GNUC__)
        if (width >= 32) r = avx2(i, last);
#endif
#if defined(__SSE2__)
        if (r == SIZE_MAX && width >= 16) r = sse2(i, last);
#endif
        (void)width;
        if (r == SIZE_MAX - 1) return SIZE_MAX;  // over budget
        if (r != SIZE_MAX) return r;
        return portable(i, last);
    }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The membership mask of the 64 bytes at p in a byte set given as nibble
// tables (see Program::lead_nibbles): bit k for the byte p[k].
__attribute__((target("avx2"))) uint64_t class_mask64(const unsigned char* p, const uint8_t (&nib)[2][16]) {
    const __m256i lo_rows = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(nib[0])));
    const __m256i hi_rows = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(nib[1])));
    const __m256i bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                                          32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    uint64_t out = 0;
    for (int half = 0; half < 2; ++half) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
        const __m256i lo = _mm256_and_si256(x, low4);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low4);
        // The row of the byte's low nibble, from the table of its half
        // (the byte's top bit picks it), and the bit of its high nibble.
        const __m256i row =
            _mm256_blendv_epi8(_mm256_shuffle_epi8(lo_rows, lo), _mm256_shuffle_epi8(hi_rows, lo), x);
        const __m256i bit = _mm256_shuffle_epi8(bits, hi);
        const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), _mm256_setzero_si256());
        out |= uint64_t(~static_cast<uint32_t>(_mm256_movemask_epi8(none))) << (32 * half);
    }
    return out;
}
#endif

}  // namespace
}  // namespace tavun::pcre
