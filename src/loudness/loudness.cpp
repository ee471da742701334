// BS.1770 integrated loudness: the K-weighting filter (a high-shelf then a
// high-pass biquad, transposed direct form II, coefficients mapped to the
// sample rate from the analog prototype), per-frame weighted energies, block
// means from running sums taken at each block's ends, and the two gates.
#include "loudness/loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tavun::loudness {

double Meter::Stage::step(const Biquad& c, double x) {
    const double y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
}

namespace {

using Biquad = Meter::Biquad;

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

Meter::Meter(uint32_t sample_rate, uint16_t channels)
    : c_(std::max<uint16_t>(channels, 1)),
      s1_(shelf(double(sample_rate))),
      s2_(high_pass(double(sample_rate))),
      st1_(c_),
      st2_(c_),
      len_(to_frames(0.4 * double(sample_rate))),
      hop_(std::max<uint64_t>(to_frames(0.1 * double(sample_rate)), 1)) {
    frame_.reserve(c_);
    if (len_ != 0) starts_.push_back({0, 0.0});
}

void Meter::add(const int16_t* samples, size_t count) {
    size_t k = 0;
    while (k < count) {
        // A whole frame is read in place; one that straddles two pieces is
        // gathered first.
        const int16_t* f;
        if (frame_.empty() && count - k >= c_) {
            f = samples + k;
            k += c_;
        } else {
            frame_.push_back(samples[k++]);
            if (frame_.size() < c_) continue;
            f = frame_.data();
        }
        double e = 0;
        for (size_t i = 0; i < c_; i++) {
            const double x = f[i] / 32768.0;
            peak_ = std::max(peak_, std::fabs(x));
            const double y = st2_[i].step(s2_, st1_[i].step(s1_, x));
            e += (i < 4 ? 1.0 : 1.41) * y * y;
        }
        frame_.clear();
        sum_ += e;
        frames_++;
        if (len_ == 0) continue;
        // A block ends here: its mean from the running sums at its ends.
        while (!starts_.empty() && starts_.front().first + len_ == frames_) {
            const double z = (sum_ - starts_.front().second) / double(len_);
            if (z > 0 && lufs(z) > -70) kept_.push_back(z);
            starts_.pop_front();
        }
        if (frames_ == next_start_ + hop_ && next_start_ <= UINT64_MAX - hop_) {
            next_start_ += hop_;
            starts_.push_back({next_start_, sum_});
        }
    }
}

Measurement Meter::result() const {
    const double minus_inf = -std::numeric_limits<double>::infinity();
    Measurement m{minus_inf, peak_ > 0 ? 20 * std::log10(peak_) : minus_inf};
    if (kept_.empty()) return m;
    double sum = 0;
    for (double z : kept_) sum += z;
    const double threshold = lufs(sum / double(kept_.size())) - 10;
    double gated = 0;
    size_t blocks = 0;
    for (double z : kept_)
        if (lufs(z) > threshold) gated += z, blocks++;
    if (blocks > 0) m.integrated = lufs(gated / double(blocks));
    return m;
}

Measurement measure(const int16_t* samples, size_t count, uint32_t sample_rate, uint16_t channels) {
    Meter meter(sample_rate, channels);
    meter.add(samples, count);
    return meter.result();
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
