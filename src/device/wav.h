// device/wav: 16-bit PCM RIFF WAVE files and the test-tone and peak-level
// routines of the audio families. Pure functions on byte and sample
// buffers; samples are signed 16-bit, channels interleaved frame by frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavun::device::wav {

struct Pcm {
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    uint16_t channels = 0;
};

// The most samples one WAV file holds (36 + 2 n must fit the 32-bit RIFF
// size field).
inline constexpr uint64_t MAX_SAMPLES = 2147483629;

// The 44-byte canonical header and the samples, little-endian. The caller
// passes at most MAX_SAMPLES samples.
std::string encode(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels);

// The samples, rate and channel count of a 16-bit PCM file (format tag 1,
// or WAVE_FORMAT_EXTENSIBLE with the PCM sub-format), or an error
// text: "not a WAV file", "WAV file has no data", "unsupported WAV format
// {format} / {bits} bits (16-bit PCM only)", and "WAV file has no channels"
// or "WAV file has a sample rate of 0" (a file that names no channel or no
// rate cannot be played, resampled or timed). Chunks are walked with their
// even-length padding; a data chunk cut short gives the bytes that are
// there.
std::variant<Pcm, std::string> decode(std::string_view bytes);

// Samples start .. start + count - 1 of an endless one-channel tone:
// sin((start + i) / rate * frequency * 2 pi) * amplitude * 32767, clamped
// and truncated toward zero (NaN gives 0).
std::vector<int16_t> sine(uint64_t start, size_t count, uint32_t rate, double frequency, double amplitude);

// The largest absolute sample / 32768, at most 1; 0 for no samples.
double level(const std::vector<int16_t>& samples);

}  // namespace tavun::device::wav
