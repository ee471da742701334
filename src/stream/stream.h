// stream: the pieces of live streaming the media code builds on. It owns
// the audio and video encoder interfaces (`AudioEncoder`, `VideoEncoder`),
// the splitting of H.264 byte streams into NAL units (`stream::h264`) and
// the linear resampler of 16-bit PCM (`stream::resample`). The receivers and
// the platform encoders are not built yet. No module record: plain
// functions and interfaces.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"

namespace tavun::stream {

struct AudioPacket {
    std::vector<uint8_t> data;
    uint64_t pts_ms = 0;
};

// An audio encoder. Operations in slot order; a failure is its text.
class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    virtual support::TextResult<std::vector<AudioPacket>> encode(const std::vector<int16_t>& pcm,
                                                                  uint64_t pts_ms) = 0;
    // AAC 0, PCMU 1, Opus 2.
    virtual uint8_t codec_kind() const = 0;
    virtual uint32_t sample_rate() const = 0;
    virtual uint16_t channels() const = 0;
    virtual std::vector<uint8_t> config() const = 0;
    virtual support::TextResult<std::vector<AudioPacket>> flush() = 0;
    virtual uint32_t delay() const = 0;
};

// Interleaved 16-bit PCM from one rate and channel count to another, by
// linear interpolation; never fails.
std::vector<int16_t> resample(const std::vector<int16_t>& in, uint32_t in_rate, uint16_t in_channels,
                              uint32_t out_rate, uint16_t out_channels);

namespace h264 {

// The NAL units between 3- and 4-byte start codes, without the start codes
// and with trailing zero bytes removed.
std::vector<std::vector<uint8_t>> nal_units(const uint8_t* data, size_t len);

}  // namespace h264

}  // namespace tavun::stream
