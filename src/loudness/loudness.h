// loudness: programme loudness of 16-bit PCM by the BS.1770 method (two-stage
// K-weighting, 400 ms gating blocks with 75 % overlap, an absolute gate at
// -70 LUFS and a relative gate 10 LU below the ungated level) with the
// sample peak, and the gain that brings audio to a target loudness without
// its peak passing a ceiling. Loudness range and true peak are not measured.
// No module record: the media_loudness built-in lives in media_tools.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace tavun::loudness {

struct Measurement {
    double integrated;  // LUFS; -infinity when no block passes the gates
    double peak;        // dBFS of the largest |sample| / 32768; -infinity for silence
};

// Interleaved samples; `channels` 0 counts as 1, a trailing partial frame is
// ignored. The fifth channel on weighs 1.41, the first four 1.0.
Measurement measure(const int16_t* samples, size_t count, uint32_t sample_rate, uint16_t channels);

// The same measurement over samples given in pieces (a frame may straddle
// two), in memory of a few blocks' sums and one value per 100 ms block
// that passes the absolute gate, however long the audio.
class Meter {
public:
    Meter(uint32_t sample_rate, uint16_t channels);
    void add(const int16_t* samples, size_t count);
    Measurement result() const;

    struct Biquad {
        double b0, b1, b2, a1, a2;
    };
    struct Stage {
        double z1 = 0, z2 = 0;
        double step(const Biquad& c, double x);
    };

private:
    size_t c_;
    Biquad s1_, s2_;
    std::vector<Stage> st1_, st2_;
    std::vector<int16_t> frame_;
    uint64_t len_, hop_;
    uint64_t frames_ = 0, next_start_ = 0;
    double sum_ = 0, peak_ = 0;
    std::deque<std::pair<uint64_t, double>> starts_;  // block starts still open: frame, running sum there
    std::vector<double> kept_;
};

// The linear gain to `target` LUFS, lowered so that the peak stays at or
// below `ceiling` dBFS; 1.0 when the loudness cannot be measured.
double normalize_gain(const int16_t* samples, size_t count, uint32_t sample_rate, uint16_t channels,
                      double target, double ceiling);

}  // namespace tavun::loudness
