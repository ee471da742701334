// image_codec JPEG kernels: the per-block transforms and per-row colour
// loops of the JPEG writer and decoder, in a portable form and in SSE2 and
// AVX2 forms for x86-64. Every form runs, lane by lane, exactly the
// multiplies, adds and divisions of the portable one in the same order (no
// fused multiply-add, no reordered sums), so all of them give the same
// bytes and pixels; the fastest the machine has is chosen once per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavun::image_codec::jpeg_kernels {

enum class Path : uint8_t { Portable, Sse2, Avx2 };

// Floats a resampled row must have readable past its largest tap (vector
// forms load eight at a time from a tap).
inline constexpr size_t RESAMPLE_PAD = 16;

struct Kernels {
    // Forward DCT of one block (8 rows of 8 samples, `stride` floats apart):
    // g = f M^T then M g, each sum in x (then y) order from zero; each
    // coefficient divided by its `qf` entry, rounded half away from zero
    // and saturated to 32 bits. `m` is M row-major, `mt` its transpose; the
    // result is in natural (row-major) order.
    void (*forward)(const float* samples, size_t stride, const float* m, const float* mt, const float* qf,
                    int32_t z[64]);
    // `n` pixel words to Y - 128, Cb and Cr, each pixel first composed over
    // white by its alpha.
    void (*to_ycc)(const uint32_t* px, size_t n, float* y, float* cb, float* cr);
    // Inverse DCT of one block of dequantised coefficients (natural order;
    // bit v of `rows_used` set when row v holds a non-zero one):
    // 0.5 * sum_v T[y][v] (0.5 * sum_u T[x][u] F(u, v)) + 128, rounded half
    // away from zero and clamped, to 8 rows of 8 bytes `stride` apart.
    // `cos_t` is T transposed (cos_t[u][x] = T[x][u]), `cos` is T.
    void (*inverse)(const float f[64], unsigned rows_used, const float* cos_t, const float* cos, uint8_t* dst,
                    size_t stride);
    // `n` YCbCr samples (floats, Cb and Cr centred on 128) to opaque pixel
    // words, each channel rounded half away from zero and clamped.
    void (*from_ycc)(const float* y, const float* cb, const float* cr, size_t n, uint32_t* px);
    // Horizontal bilinear taps: out[x] = row[i0[x]] * w0[x] + row[i1[x]] * w1[x].
    // `row` stays readable for RESAMPLE_PAD floats past its largest tap.
    void (*resample)(const float* row, const uint32_t* i0, const uint32_t* i1, const float* w0, const float* w1,
                     size_t n, float* out);
    // Vertical bilinear blend: out[x] = a[x] * wa + b[x] * wb.
    void (*blend)(const float* a, const float* b, float wa, float wb, size_t n, float* out);
};

// The kernels of the chosen path.
const Kernels& kernels();

// The path in use, and the fastest one this machine has.
Path current_path();
Path best_path();

// For tests: use `path` from now on. False, and no change, when the
// machine cannot run it.
bool force_path(Path path);

// Bit k set when z[k] is not zero.
uint64_t nonzero(const int32_t z[64]);

// Nearest integer with halves away from zero, saturated to 32 bits; and
// the same clamped to 0-255. The portable forms of the kernels' rounding.
int32_t round_away(float v);
uint8_t round_clamp(float v);

}  // namespace tavun::image_codec::jpeg_kernels
