// BS.1770 integrated loudness: the K-weighting filter (a high-shelf then a
// high-pass biquad, transposed direct form II, coefficients mapped to the
// sample rate from the analog prototype), per-frame weighted energies, block
// means from prefix sums, and the two gates.
#include "loudness/loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tavun::loudness {

namespace {

struct Biquad {
    double b0, b1, b2, a1, a2;
};

struct Stage {
    double z1 = 0, z2 = 0;
    double step(const Biquad& c, double x) {
        const double y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        return y;
    }
};

Biquad shelf(double fs) {
    const double k = std::tan(5284.078578647628 / fs), q = 0.7071752369554196;
    const double vh = 1.5848647011308556, vb = 1.2587209302325617;
    const double a0 = 1 + k / q + k * k;
    return {(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
            2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

Biquad high_pass(double fs) {
    const double k = std::tan(119.8061151453059 / fs), q = 0.5003270373238773;
    const double a0 = 1 + k / q + k * k;
    return {1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

// A non-negative double cut toward zero into 64 bits, saturating.
uint64_t to_frames(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

double lufs(double z) { return 10 * std::log10(z) - 0.691; }

}  // namespace

Measurement measure(const int16_t* samples, size_t count, uint32_t sample_rate, uint16_t channels) {
    const double minus_inf = -std::numeric_limits<double>::infinity();
    const size_t c = std::max<uint16_t>(channels, 1);
    const size_t n = count / c;
    const double fs = sample_rate;
    const Biquad s1 = shelf(fs), s2 = high_pass(fs);
    std::vector<Stage> st1(c), st2(c);
    std::vector<double> energy(n);
    double peak = 0;
    for (size_t j = 0; j < n; j++) {
        double e = 0;
        for (size_t i = 0; i < c; i++) {
            const double x = samples[j * c + i] / 32768.0;
            peak = std::max(peak, std::fabs(x));
            const double y = st2[i].step(s2, st1[i].step(s1, x));
            e += (i < 4 ? 1.0 : 1.41) * y * y;
        }
        energy[j] = e;
    }
    Measurement m{minus_inf, peak > 0 ? 20 * std::log10(peak) : minus_inf};
    const uint64_t len = to_frames(0.4 * fs);
    const uint64_t hop = std::max<uint64_t>(to_frames(0.1 * fs), 1);
    if (len == 0 || len > n) return m;
    std::vector<double> prefix(n + 1, 0.0);
    for (size_t j = 0; j < n; j++) prefix[j + 1] = prefix[j] + energy[j];
    std::vector<double> kept;
    for (uint64_t s = 0; s + len <= n; s += hop) {
        const double z = (prefix[s + len] - prefix[s]) / double(len);
        if (z > 0 && lufs(z) > -70) kept.push_back(z);
        if (s > UINT64_MAX - hop) break;
    }
    if (kept.empty()) return m;
    double sum = 0;
    for (double z : kept) sum += z;
    const double threshold = lufs(sum / double(kept.size())) - 10;
    double gated = 0;
    size_t blocks = 0;
    for (double z : kept)
        if (lufs(z) > threshold) gated += z, blocks++;
    if (blocks > 0) m.integrated = lufs(gated / double(blocks));
    return m;
}

double normalize_gain(const int16_t* samples, size_t count, uint32_t sample_rate, uint16_t channels,
                      double target, double ceiling) {
    const Measurement m = measure(samples, count, sample_rate, channels);
    if (!std::isfinite(m.integrated)) return 1.0;
    double g = target - m.integrated;
    if (std::isfinite(m.peak) && m.peak + g > ceiling) g = ceiling - m.peak;
    return std::pow(10.0, g / 20);
}

}  // namespace tavun::loudness
