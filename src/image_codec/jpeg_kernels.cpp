// The portable JPEG kernels, the path choice and the rounding rules. The
// SSE2 and AVX2 kernels (jpeg_kernels_x86.cpp) follow these lane by lane.
#include "image_codec/jpeg_kernels.h"

#include <atomic>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image_codec/jpeg_kernels_x86.h"

namespace tavun::image_codec::jpeg_kernels {

// Branch-free so that loops over a row vectorise. Saturation first (8-bit
// samples over table entries of at least 1 stay far inside), then the
// truncated value corrected by the sign of what it dropped.
int32_t round_away(float v) {
    v = v < 2147483520.0f ? v : 2147483520.0f;
    v = v > -2147483648.0f ? v : -2147483648.0f;
    int32_t t = static_cast<int32_t>(v);
    float d = v - static_cast<float>(t);
    return t + (d >= 0.5f ? 1 : 0) - (d <= -0.5f ? 1 : 0);
}

// For v of at least 0.5 the sum v + 0.5 stays in v's binade or lands on an
// integer, so it is exact and truncating it rounds correctly; below 0.5 the
// answer is 0.
uint8_t round_clamp(float v) {
    v = v > 0 ? v : 0;
    v = v < 255 ? v : 255;
    int i = static_cast<int>(v + 0.5f);
    return static_cast<uint8_t>(v < 0.5f ? 0 : i);
}

// Saturating packs keep a non-zero value non-zero, so sixteen coefficients
// become sixteen bytes for one compare (SSE2 is every x86-64's baseline).
uint64_t nonzero(const int32_t z[64]) {
    uint64_t m = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        auto at = [&](int j) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(z + i + j)); };
        __m128i a = _mm_packs_epi32(at(0), at(4)), b = _mm_packs_epi32(at(8), at(12));
        uint32_t is_zero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero)));
        m |= uint64_t{~is_zero & 0xFFFFu} << i;
    }
#else
    for (int k = 0; k < 64; ++k) m |= uint64_t{z[k] != 0} << k;
#endif
    return m;
}

namespace {

void forward_portable(const float* samples, size_t stride, const float* m, const float* mt, const float* qf,
                      int32_t z[64]) {
    // Rows, then columns; each sum runs in x (then y) order for all eight
    // outputs at once.
    float g[8][8];
    for (int y = 0; y < 8; ++y) {
        float s[8] = {};
        for (int x = 0; x < 8; ++x) {
            float v = samples[size_t(y) * stride + x];
            for (int u = 0; u < 8; ++u) s[u] += mt[x * 8 + u] * v;
        }
        for (int u = 0; u < 8; ++u) g[y][u] = s[u];
    }
    for (int v = 0; v < 8; ++v) {
        float s[8] = {};
        for (int y = 0; y < 8; ++y) {
            float c = m[v * 8 + y];
            for (int u = 0; u < 8; ++u) s[u] += c * g[y][u];
        }
        for (int u = 0; u < 8; ++u) z[v * 8 + u] = round_away(s[u] / qf[v * 8 + u]);
    }
}

void to_ycc_portable(const uint32_t* px, size_t n, float* y, float* cb, float* cr) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t p = px[i];
        float R = static_cast<float>((p >> 16) & 0xFF);
        float G = static_cast<float>((p >> 8) & 0xFF);
        float B = static_cast<float>(p & 0xFF);
        if (p >> 24 != 0xFF) {  // alpha 255: a = 1 and white = 0 change nothing
            float a = static_cast<float>(p >> 24) / 255.0f;
            float white = 255.0f * (1 - a);
            R = R * a + white;
            G = G * a + white;
            B = B * a + white;
        }
        y[i] = 0.299f * R + 0.587f * G + 0.114f * B - 128.0f;
        cb[i] = -0.168736f * R - 0.331264f * G + 0.5f * B;
        cr[i] = 0.5f * R - 0.418688f * G - 0.081312f * B;
    }
}

void inverse_portable(const float f[64], unsigned rows_used, const float* cos_t, const float* cos, uint8_t* dst,
                      size_t stride) {
    // tmp[v][x] = 0.5 * sum_u T[x][u] F(u, v), summed in u order for every
    // x at once; rows of zeros stay zero, and zero terms add nothing.
    float tmp[8][8] = {};
    for (int v = 0; v < 8; ++v) {
        if (!(rows_used >> v & 1)) continue;
        float s[8] = {};
        for (int u = 0; u < 8; ++u) {
            float c = f[v * 8 + u];
            if (c == 0) continue;
            for (int x = 0; x < 8; ++x) s[x] += cos_t[u * 8 + x] * c;
        }
        for (int x = 0; x < 8; ++x) tmp[v][x] = 0.5f * s[x];
    }
    for (int y = 0; y < 8; ++y) {
        float s[8] = {};
        for (int v = 0; v < 8; ++v) {
            if (!(rows_used >> v & 1)) continue;
            float t = cos[y * 8 + v];
            for (int x = 0; x < 8; ++x) s[x] += t * tmp[v][x];
        }
        uint8_t* d = dst + static_cast<size_t>(y) * stride;
        for (int x = 0; x < 8; ++x) d[x] = round_clamp(0.5f * s[x] + 128.0f);
    }
}

void from_ycc_portable(const float* c0, const float* c1, const float* c2, size_t n, uint32_t* px) {
    for (size_t i = 0; i < n; ++i) {
        float y = c0[i], cb = c1[i] - 128.0f, cr = c2[i] - 128.0f;
        uint32_t r = round_clamp(y + 1.402f * cr);
        uint32_t g = round_clamp(y - 0.344136f * cb - 0.714136f * cr);
        uint32_t b = round_clamp(y + 1.772f * cb);
        px[i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
}

void resample_portable(const float* row, const uint32_t* i0, const uint32_t* i1, const float* w0, const float* w1,
                       size_t n, float* out) {
    for (size_t x = 0; x < n; ++x) out[x] = row[i0[x]] * w0[x] + row[i1[x]] * w1[x];
}

void blend_portable(const float* a, const float* b, float wa, float wb, size_t n, float* out) {
    for (size_t x = 0; x < n; ++x) out[x] = a[x] * wa + b[x] * wb;
}

const Kernels PORTABLE = {forward_portable,  to_ycc_portable, inverse_portable, from_ycc_portable,
                          resample_portable, blend_portable};

const Kernels* table_of(Path p) {
#if TAVUN_JPEG_X86
    if (p == Path::Avx2) return &x86::AVX2;
    if (p == Path::Sse2) return &x86::SSE2;
#endif
    (void)p;
    return &PORTABLE;
}

bool supported(Path p) {
    switch (p) {
        case Path::Portable: return true;
#if TAVUN_JPEG_X86
        case Path::Sse2: return true;  // the x86-64 baseline
        case Path::Avx2:
            // The processor model may be asked for before the runtime's
            // constructors ran (a static initialiser encoding a JPEG).
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#endif
        default: return false;
    }
}

Path detect() {
    if (supported(Path::Avx2)) return Path::Avx2;
    if (supported(Path::Sse2)) return Path::Sse2;
    return Path::Portable;
}

struct Choice {
    std::atomic<Path> path{detect()};
};

Choice& choice() {
    static Choice c;
    return c;
}

}  // namespace

const Kernels& portable_kernels() { return PORTABLE; }

const Kernels& kernels() { return *table_of(choice().path.load(std::memory_order_relaxed)); }

Path current_path() { return choice().path.load(std::memory_order_relaxed); }

Path best_path() { return detect(); }

bool force_path(Path path) {
    if (!supported(path)) return false;
    choice().path.store(path, std::memory_order_relaxed);
    return true;
}

}  // namespace tavun::image_codec::jpeg_kernels
