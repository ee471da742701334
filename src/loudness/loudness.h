// loudness: programme loudness of 16-bit PCM by the BS.1770 method (two-stage
// K-weighting, 400 ms gating blocks with 75 % overlap, an absolute gate at
// -70 LUFS and a relative gate 10 LU below the ungated level) with the
// sample peak, and the gain that brings audio to a target loudness without
// its peak passing a ceiling. Loudness range and true peak are not measured.
// No module record: the media_loudness built-in lives in media_tools.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavun::loudness {

struct Measurement {
    double integrated;  // LUFS; -infinity when no block passes the gates
    double peak;        // dBFS of the largest |sample| / 32768; -infinity for silence
};

// Interleaved samples; `channels` 0 counts as 1, a trailing partial frame is
// ignored. The fifth channel on weighs 1.41, the first four 1.0.
Measurement measure(const int16_t* samples, size_t count, uint32_t sample_rate, uint16_t channels);

// The linear gain to `target` LUFS, lowered so that the peak stays at or
// below `ceiling` dBFS; 1.0 when the loudness cannot be measured.
double normalize_gain(const int16_t* samples, size_t count, uint32_t sample_rate, uint16_t channels,
                      double target, double ceiling);

}  // namespace tavun::loudness
