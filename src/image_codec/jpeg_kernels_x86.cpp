// The SSE2 and AVX2 JPEG kernels. Eight outputs of a row are one AVX
// register or two SSE registers, and every lane does the portable kernel's
// sequence: the same products added in the same order from zero, separate
// multiply and add instructions (this file is built with
// -ffp-contract=off and the AVX2 functions enable no FMA), true division,
// and the same comparisons for rounding, so results are bit-identical.
// The AVX2 functions carry a target attribute and are reached only after
// the processor reported AVX2; nothing here is inline in a header, so no
// AVX2 code can be picked up by the rest of the runtime.
#include "image_codec/jpeg_kernels_x86.h"

#if TAVUN_JPEG_X86
#include <immintrin.h>

namespace tavun::image_codec::jpeg_kernels::x86 {
namespace {

// ---- SSE2 ----

// round_away on four lanes.
inline __m128i sse_round_away(__m128 v) {
    // The upper clamp must come before the conversion, because _mm_cvttps_epi32 turns every
    // out-of-range lane into the most negative integer, so a large positive value would change
    // sign. 2147483520 is the largest float below 2^31. A NaN lane also becomes this bound, since
    // _mm_min_ps returns its second operand when the comparison is unordered; swapping the
    // operands would let the NaN through.
    v = _mm_min_ps(v, _mm_set1_ps(2147483520.0f));  // v < hi ? v : hi
    v = _mm_max_ps(v, _mm_set1_ps(-2147483648.0f));  // v > lo ? v : lo
    // Truncation drops the fraction towards zero and d gets exactly what was dropped, with the
    // sign of v. Comparing d, rather than adding 0.5 before truncating, keeps 0.49999997 at 0; in
    // float arithmetic that sum would round up to 1.0.
    __m128i t = _mm_cvttps_epi32(v);
    __m128 d = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
    __m128i up = _mm_castps_si128(_mm_cmpge_ps(d, _mm_set1_ps(0.5f)));     // -1 where d >= 0.5
    __m128i down = _mm_castps_si128(_mm_cmple_ps(d, _mm_set1_ps(-0.5f)));  // -1 where d <= -0.5
    // The masks are -1 where true, so subtracting up adds one and adding down takes one away. 2.5
    // gives t = 2, d = 0.5, up = -1 and so 3; -2.5 gives t = -2, d = -0.5, down = -1 and so -3.
    return _mm_add_epi32(_mm_sub_epi32(t, up), down);
}

// round_clamp on four lanes, as 32-bit integers 0-255.
inline __m128i sse_round_clamp(__m128 v) {
    // The lower bound goes first so that a NaN lane becomes 0: _mm_max_ps returns its second
    // operand on an unordered comparison. With the two clamps exchanged, NaN would come out as
    // 255.
    v = _mm_max_ps(v, _mm_setzero_ps());      // v > 0 ? v : 0
    v = _mm_min_ps(v, _mm_set1_ps(255.0f));   // v < 255 ? v : 255
    // After the clamp v is at most 255, so v + 0.5 is at most 255.5 and truncates to no more than
    // 255.
    __m128i i = _mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(0.5f)));
    // Lanes below 0.5 are forced to 0. Without this mask 0.49999997 + 0.5 would round to 1.0 in
    // the addition and give 1.
    __m128i low = _mm_castps_si128(_mm_cmplt_ps(v, _mm_set1_ps(0.5f)));
    return _mm_andnot_si128(low, i);
}

void forward_sse2(const float* samples, size_t stride, const float* m, const float* mt, const float* qf,
                  int32_t z[64]) {
    // g[y] holds row y of f M^T, with horizontal frequencies 0-3 in the first register and 4-7 in
    // the second. The second pass combines whole rows of g, so neither pass has to add across the
    // lanes of a register.
    __m128 g[8][2];
    for (int y = 0; y < 8; ++y) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
        const float* row = samples + size_t(y) * stride;
        for (int x = 0; x < 8; ++x) {
            // One sample is spread over all lanes and multiplied by row x of M^T, which is that
            // sample's weight in each of the eight frequencies. After x = 7 every lane has summed
            // its own frequency in x order.
            __m128 v = _mm_set1_ps(row[x]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(mt + x * 8), v));
            s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(mt + x * 8 + 4), v));
        }
        g[y][0] = s0;
        g[y][1] = s1;
    }
    for (int v = 0; v < 8; ++v) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
        for (int y = 0; y < 8; ++y) {
            // M[v][y] weights the whole row g[y], so the loop over y yields all eight coefficients
            // of output row v together.
            __m128 c = _mm_set1_ps(m[v * 8 + y]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(c, g[y][0]));
            s1 = _mm_add_ps(s1, _mm_mul_ps(c, g[y][1]));
        }
        // This stays a division by qf: multiplying by a reciprocal would round twice and could
        // move a coefficient across a rounding boundary.
        s0 = _mm_div_ps(s0, _mm_loadu_ps(qf + v * 8));
        s1 = _mm_div_ps(s1, _mm_loadu_ps(qf + v * 8 + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(z + v * 8), sse_round_away(s0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(z + v * 8 + 4), sse_round_away(s1));
    }
}

// Four pixel words to R, G, B over white.
inline void sse_rgb(__m128i p, __m128& R, __m128& G, __m128& B) {
    // The pixel word is alpha, red, green, blue from the top byte down. Each channel is isolated
    // as an integer 0-255, which a float holds exactly.
    __m128i byte = _mm_set1_epi32(0xFF);
    R = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(p, 16), byte));
    G = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(p, 8), byte));
    B = _mm_cvtepi32_ps(_mm_and_si128(p, byte));
    // Opaque lanes get a = 255 / 255 = 1 and white = 0, which change
    // nothing, so every lane takes the composition unless all are opaque.
    __m128i alpha = _mm_srli_epi32(p, 24);
    // The byte mask has 16 bits, four for each lane, so 0xFFFF means that all four pixels are
    // opaque. One translucent pixel is enough to send the whole group through the composition.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, byte)) == 0xFFFF) return;
    // A black pixel with alpha 128 has a = 128/255, so white is about 127 and each channel becomes
    // about 127; with alpha 0 each channel becomes 255 whatever colour the word holds.
    __m128 a = _mm_div_ps(_mm_cvtepi32_ps(alpha), _mm_set1_ps(255.0f));
    __m128 white = _mm_mul_ps(_mm_set1_ps(255.0f), _mm_sub_ps(_mm_set1_ps(1.0f), a));
    R = _mm_add_ps(_mm_mul_ps(R, a), white);
    G = _mm_add_ps(_mm_mul_ps(G, a), white);
    B = _mm_add_ps(_mm_mul_ps(B, a), white);
}

void to_ycc_sse2(const uint32_t* px, size_t n, float* y, float* cb, float* cr) {
    size_t i = 0;
    // The bound i + 4 <= n keeps each load and store inside the arrays, and up to three pixels are
    // left for the portable kernel. Loads and stores are the unaligned kind, so the callers'
    // pointers need no particular alignment.
    for (; i + 4 <= n; i += 4) {
        __m128 R, G, B;
        sse_rgb(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i)), R, G, B);
        // The sum runs red, green, blue and only then subtracts 128; regrouping it could change
        // the last bit. White comes out at about 127 and black at -128.
        __m128 Y = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.299f), R), _mm_mul_ps(_mm_set1_ps(0.587f), G));
        Y = _mm_sub_ps(_mm_add_ps(Y, _mm_mul_ps(_mm_set1_ps(0.114f), B)), _mm_set1_ps(128.0f));
        // The three weights of Cb add up to zero, as do those of Cr, so a grey pixel gives about 0
        // in both. No offset of 128 is added here, whereas from_ycc expects its chroma centred on
        // 128.
        __m128 Cb = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(-0.168736f), R), _mm_mul_ps(_mm_set1_ps(0.331264f), G));
        Cb = _mm_add_ps(Cb, _mm_mul_ps(_mm_set1_ps(0.5f), B));
        __m128 Cr = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.5f), R), _mm_mul_ps(_mm_set1_ps(0.418688f), G));
        Cr = _mm_sub_ps(Cr, _mm_mul_ps(_mm_set1_ps(0.081312f), B));
        _mm_storeu_ps(y + i, Y);
        _mm_storeu_ps(cb + i, Cb);
        _mm_storeu_ps(cr + i, Cr);
    }
    if (i < n) portable_kernels().to_ycc(px + i, n - i, y + i, cb + i, cr + i);
}

// Eight 32-bit lanes 0-255 to eight bytes.
inline void sse_store8(uint8_t* d, __m128i lo, __m128i hi) {
    // Both packs saturate, but lanes already limited to 0-255 pass through unchanged. Only the low
    // eight bytes are stored, so nothing beyond the eight output pixels of the row is overwritten.
    __m128i w = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(w, w));
}

void inverse_sse2(const float f[64], unsigned rows_used, const float* cos_t, const float* cos, uint8_t* dst,
                  size_t stride) {
    // tmp[v] is filled only for rows whose bit is set in rows_used and stays uninitialised
    // otherwise, so the second pass may reach it only through used[].
    __m128 tmp[8][2];
    int used[8], nused = 0;
    for (int v = 0; v < 8; ++v) {
        // A row with a clear bit is dropped without being looked at, so the caller must set the
        // bit of every row that holds a non-zero coefficient.
        if (!(rows_used >> v & 1)) continue;
        used[nused++] = v;
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
        // Zero coefficients are multiplied too: their products are zeros,
        // which leave every sum's value as it is.
        for (int u = 0; u < 8; ++u) {
            // Coefficient u of row v scales row u of cos_t, its cosine at all eight x positions,
            // so the eight columns build up side by side.
            __m128 c = _mm_set1_ps(f[v * 8 + u]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(cos_t + u * 8), c));
            s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(cos_t + u * 8 + 4), c));
        }
        tmp[v][0] = _mm_mul_ps(_mm_set1_ps(0.5f), s0);
        tmp[v][1] = _mm_mul_ps(_mm_set1_ps(0.5f), s1);
    }
    for (int y = 0; y < 8; ++y) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
        // used[] lists the rows in ascending v, which keeps the order of the sum. With rows_used =
        // 0 the loop does not run, both sums stay 0 and the block becomes a flat 128.
        for (int k = 0; k < nused; ++k) {
            int v = used[k];
            __m128 t = _mm_set1_ps(cos[y * 8 + v]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(t, tmp[v][0]));
            s1 = _mm_add_ps(s1, _mm_mul_ps(t, tmp[v][1]));
        }
        s0 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.5f), s0), _mm_set1_ps(128.0f));
        s1 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.5f), s1), _mm_set1_ps(128.0f));
        sse_store8(dst + size_t(y) * stride, sse_round_clamp(s0), sse_round_clamp(s1));
    }
}

void from_ycc_sse2(const float* c0, const float* c1, const float* c2, size_t n, uint32_t* px) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 y = _mm_loadu_ps(c0 + i);
        // Chroma is brought back to a centre of 0 first. A sample with Cb = Cr = 128 then leaves
        // red, green and blue all equal to the rounded luma.
        __m128 cb = _mm_sub_ps(_mm_loadu_ps(c1 + i), _mm_set1_ps(128.0f));
        __m128 cr = _mm_sub_ps(_mm_loadu_ps(c2 + i), _mm_set1_ps(128.0f));
        __m128i r = sse_round_clamp(_mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(1.402f), cr)));
        __m128 g = _mm_sub_ps(y, _mm_mul_ps(_mm_set1_ps(0.344136f), cb));
        __m128i gi = sse_round_clamp(_mm_sub_ps(g, _mm_mul_ps(_mm_set1_ps(0.714136f), cr)));
        __m128i b = sse_round_clamp(_mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(1.772f), cb)));
        // Each channel is already limited to 0-255, so the shifted values cannot overlap and OR is
        // enough to join them.
        __m128i w = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(r, 16), _mm_slli_epi32(gi, 8)), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(px + i), _mm_or_si128(w, _mm_set1_epi32(int32_t(0xFF000000u))));
    }
    if (i < n) portable_kernels().from_ycc(c0 + i, c1 + i, c2 + i, n - i, px + i);
}

// SSE2 has no gather: the portable loop.
void resample_sse2(const float* row, const uint32_t* i0, const uint32_t* i1, const float* w0, const float* w1,
                   size_t n, float* out) {
    portable_kernels().resample(row, i0, i1, w0, w1, n, out);
}

void blend_sse2(const float* a, const float* b, float wa, float wb, size_t n, float* out) {
    size_t x = 0;
    __m128 va = _mm_set1_ps(wa), vb = _mm_set1_ps(wb);
    // The sums are independent for each x, so splitting the row into groups of four and a tail
    // leaves the results unchanged.
    for (; x + 4 <= n; x += 4)
        _mm_storeu_ps(out + x, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(a + x), va), _mm_mul_ps(_mm_loadu_ps(b + x), vb)));
    if (x < n) portable_kernels().blend(a + x, b + x, wa, wb, n - x, out + x);
}

// ---- AVX2 ----

#define AVX2_FN __attribute__((target("avx2")))

// The same steps as sse_round_away on eight lanes. The operand order of min and max matters here
// too: it is what turns NaN into the upper bound.
AVX2_FN inline __m256i avx_round_away(__m256 v) {
    v = _mm256_min_ps(v, _mm256_set1_ps(2147483520.0f));
    v = _mm256_max_ps(v, _mm256_set1_ps(-2147483648.0f));
    __m256i t = _mm256_cvttps_epi32(v);
    __m256 d = _mm256_sub_ps(v, _mm256_cvtepi32_ps(t));
    __m256i up = _mm256_castps_si256(_mm256_cmp_ps(d, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
    __m256i down = _mm256_castps_si256(_mm256_cmp_ps(d, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
    return _mm256_add_epi32(_mm256_sub_epi32(t, up), down);
}

// As in sse_round_clamp, max comes before min so that NaN ends as 0, and the mask repairs values
// just under 0.5.
AVX2_FN inline __m256i avx_round_clamp(__m256 v) {
    v = _mm256_max_ps(v, _mm256_setzero_ps());
    v = _mm256_min_ps(v, _mm256_set1_ps(255.0f));
    __m256i i = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
    __m256i low = _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(0.5f), _CMP_LT_OQ));
    return _mm256_andnot_si256(low, i);
}

AVX2_FN void forward_avx2(const float* samples, size_t stride, const float* m, const float* mt, const float* qf,
                          int32_t z[64]) {
    __m256 basis[8];
    // The eight rows of M^T are loaded once and reused for all eight sample rows.
    for (int x = 0; x < 8; ++x) basis[x] = _mm256_loadu_ps(mt + x * 8);
    __m256 g[8];
    for (int y = 0; y < 8; ++y) {
        __m256 s = _mm256_setzero_ps();
        const float* row = samples + size_t(y) * stride;
        for (int x = 0; x < 8; ++x) s = _mm256_add_ps(s, _mm256_mul_ps(basis[x], _mm256_set1_ps(row[x])));
        g[y] = s;
    }
    for (int v = 0; v < 8; ++v) {
        __m256 s = _mm256_setzero_ps();
        // Row v of M weights the rows of g, in y order as in the SSE2 form, giving the eight
        // coefficients of output row v in one register.
        for (int y = 0; y < 8; ++y) s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(m[v * 8 + y]), g[y]));
        s = _mm256_div_ps(s, _mm256_loadu_ps(qf + v * 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + v * 8), avx_round_away(s));
    }
}

AVX2_FN void to_ycc_avx2(const uint32_t* px, size_t n, float* y, float* cb, float* cr) {
    size_t i = 0;
    const __m256i byte = _mm256_set1_epi32(0xFF);
    for (; i + 8 <= n; i += 8) {
        __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + i));
        __m256 R = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(p, 16), byte));
        __m256 G = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(p, 8), byte));
        __m256 B = _mm256_cvtepi32_ps(_mm256_and_si256(p, byte));
        __m256i alpha = _mm256_srli_epi32(p, 24);
        // Eight opaque pixels are left as they are (the composition would
        // multiply by 1 and add 0); otherwise every lane is composed.
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, byte)) != -1) {
            __m256 a = _mm256_div_ps(_mm256_cvtepi32_ps(alpha), _mm256_set1_ps(255.0f));
            __m256 white = _mm256_mul_ps(_mm256_set1_ps(255.0f), _mm256_sub_ps(_mm256_set1_ps(1.0f), a));
            R = _mm256_add_ps(_mm256_mul_ps(R, a), white);
            G = _mm256_add_ps(_mm256_mul_ps(G, a), white);
            B = _mm256_add_ps(_mm256_mul_ps(B, a), white);
        }
        __m256 Y = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.299f), R), _mm256_mul_ps(_mm256_set1_ps(0.587f), G));
        Y = _mm256_sub_ps(_mm256_add_ps(Y, _mm256_mul_ps(_mm256_set1_ps(0.114f), B)), _mm256_set1_ps(128.0f));
        __m256 Cb =
            _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(-0.168736f), R), _mm256_mul_ps(_mm256_set1_ps(0.331264f), G));
        Cb = _mm256_add_ps(Cb, _mm256_mul_ps(_mm256_set1_ps(0.5f), B));
        __m256 Cr = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), R), _mm256_mul_ps(_mm256_set1_ps(0.418688f), G));
        Cr = _mm256_sub_ps(Cr, _mm256_mul_ps(_mm256_set1_ps(0.081312f), B));
        _mm256_storeu_ps(y + i, Y);
        _mm256_storeu_ps(cb + i, Cb);
        _mm256_storeu_ps(cr + i, Cr);
    }
    // Up to seven pixels remain. The SSE2 form takes four of them if it can and hands the rest to
    // the portable kernel: 15 pixels are done as 8 + 4 + 3.
    if (i < n) to_ycc_sse2(px + i, n - i, y + i, cb + i, cr + i);
}

AVX2_FN inline void avx_store8(uint8_t* d, __m256i v) {
    // The halves are split and packed with the 128-bit instruction because the 256-bit pack works
    // inside each half separately and would leave the pixels out of order.
    __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(w, w));
}

AVX2_FN void inverse_avx2(const float f[64], unsigned rows_used, const float* cos_t, const float* cos, uint8_t* dst,
                          size_t stride) {
    // As in the SSE2 form, entries for skipped rows stay uninitialised and are reached only
    // through used[].
    __m256 tmp[8];
    int used[8], nused = 0;
    for (int v = 0; v < 8; ++v) {
        if (!(rows_used >> v & 1)) continue;
        used[nused++] = v;
        __m256 s = _mm256_setzero_ps();
        for (int u = 0; u < 8; ++u)
            s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(cos_t + u * 8), _mm256_set1_ps(f[v * 8 + u])));
        tmp[v] = _mm256_mul_ps(_mm256_set1_ps(0.5f), s);
    }
    for (int y = 0; y < 8; ++y) {
        __m256 s = _mm256_setzero_ps();
        for (int k = 0; k < nused; ++k) {
            int v = used[k];
            s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(cos[y * 8 + v]), tmp[v]));
        }
        s = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), s), _mm256_set1_ps(128.0f));
        avx_store8(dst + size_t(y) * stride, avx_round_clamp(s));
    }
}

AVX2_FN void from_ycc_avx2(const float* c0, const float* c1, const float* c2, size_t n, uint32_t* px) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 y = _mm256_loadu_ps(c0 + i);
        __m256 cb = _mm256_sub_ps(_mm256_loadu_ps(c1 + i), _mm256_set1_ps(128.0f));
        __m256 cr = _mm256_sub_ps(_mm256_loadu_ps(c2 + i), _mm256_set1_ps(128.0f));
        __m256i r = avx_round_clamp(_mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(1.402f), cr)));
        __m256 g = _mm256_sub_ps(y, _mm256_mul_ps(_mm256_set1_ps(0.344136f), cb));
        __m256i gi = avx_round_clamp(_mm256_sub_ps(g, _mm256_mul_ps(_mm256_set1_ps(0.714136f), cr)));
        __m256i b = avx_round_clamp(_mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(1.772f), cb)));
        __m256i w = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(gi, 8)), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(px + i),
                            _mm256_or_si256(w, _mm256_set1_epi32(int32_t(0xFF000000u))));
    }
    if (i < n) from_ycc_sse2(c0 + i, c1 + i, c2 + i, n - i, px + i);
}

AVX2_FN void resample_avx2(const float* row, const uint32_t* i0, const uint32_t* i1, const float* w0,
                           const float* w1, size_t n, float* out) {
    size_t x = 0;
    // Taps of a 2:1 upsampling step through eight columns as base + 0, 1,
    // 1, 2, 2, 3, 3, 4 and one further: then the same values come from one
    // load and a permutation instead of a gather.
    const __m256i pairs = _mm256_setr_epi32(0, 1, 1, 2, 2, 3, 3, 4);
    const __m256i one = _mm256_set1_epi32(1);
    for (; x + 8 <= n; x += 8) {
        __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i0 + x));
        __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i1 + x));
        __m256 a, b;
        // With base = 10 the fast case needs i0 = 10, 11, 11, 12, 12, 13, 13, 14 and i1 one higher
        // in each lane. Both lists are compared in full, so a single differing tap sends all eight
        // columns to the gather.
        uint32_t base = i0[x];
        __m256i want0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(base)), pairs);
        __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi32(t0, want0),
                                      _mm256_cmpeq_epi32(t1, _mm256_add_epi32(want0, one)));
        if (_mm256_movemask_epi8(eq) == -1) {
            // The two loads read row[base] to row[base + 8], while the largest tap is base + 5.
            // The three floats beyond it are why the row needs readable padding; the permutation
            // uses only elements 0-4, so their values do not matter.
            a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row + base), pairs);
            b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row + base + 1), pairs);
        } else {
            // The gather takes its indices as signed 32-bit numbers, so taps must stay below 2^31;
            // the scale 4 is the size of a float.
            a = _mm256_i32gather_ps(row, t0, 4);
            b = _mm256_i32gather_ps(row, t1, 4);
        }
        _mm256_storeu_ps(out + x, _mm256_add_ps(_mm256_mul_ps(a, _mm256_loadu_ps(w0 + x)),
                                                _mm256_mul_ps(b, _mm256_loadu_ps(w1 + x))));
    }
    if (x < n) portable_kernels().resample(row, i0 + x, i1 + x, w0 + x, w1 + x, n - x, out + x);
}

AVX2_FN void blend_avx2(const float* a, const float* b, float wa, float wb, size_t n, float* out) {
    size_t x = 0;
    __m256 va = _mm256_set1_ps(wa), vb = _mm256_set1_ps(wb);
    for (; x + 8 <= n; x += 8)
        _mm256_storeu_ps(out + x, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(a + x), va),
                                                _mm256_mul_ps(_mm256_loadu_ps(b + x), vb)));
    if (x < n) blend_sse2(a + x, b + x, wa, wb, n - x, out + x);
}

}  // namespace

// The initialisers are positional and must follow the member order of Kernels. They are plain
// function addresses, so both tables are constant-initialised and do not depend on the order in
// which static objects are constructed.
const Kernels SSE2 = {forward_sse2, to_ycc_sse2, inverse_sse2, from_ycc_sse2, resample_sse2, blend_sse2};
const Kernels AVX2 = {forward_avx2, to_ycc_avx2, inverse_avx2, from_ycc_avx2, resample_avx2, blend_avx2};

}  // namespace tavun::image_codec::jpeg_kernels::x86
#endif
