// opus: the runtime's Opus support over libopus (floating-point build,
// always at 48 kHz). `OpusEncoder` turns 16-bit PCM at any rate and channel
// count into 20 ms packets and is one of the audio encoders of live
// streaming (`stream::AudioEncoder`); `OpusDecoder` decodes packets as a
// `codec::AudioDecoder` and conceals lost ones; `opus::head`,
// `opus::parse_head` and `opus::packet_samples` read and build the Ogg Opus
// identification header and packet durations.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "stream/stream.h"

struct OpusEncoder;
struct OpusDecoder;

namespace tavun::opus {

template <class T>
using Result = support::TextResult<T>;

// The 19-byte "OpusHead" of RFC 7845.
std::vector<uint8_t> head(uint16_t channels, uint32_t pre_skip);
// Channel count and pre-skip of an "OpusHead".
std::optional<std::pair<uint8_t, uint16_t>> parse_head(const uint8_t* data, size_t len);
// Samples per channel at 48 kHz of one packet.
std::optional<uint32_t> packet_samples(const uint8_t* data, size_t len);

// The call that encodes one 960-sample frame: opus_encode, replaced by
// tests that need a frame to fail.
using FrameEncoder = int (*)(::OpusEncoder*, const int16_t* pcm, int frame, unsigned char* out, int32_t max);
extern FrameEncoder frame_encoder;

class Encoder final : public stream::AudioEncoder {
public:
    static Result<std::unique_ptr<Encoder>> create(uint32_t input_rate, uint16_t input_channels, uint32_t bitrate);
    ~Encoder() override;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::vector<uint8_t> head() const { return opus::head(channels_, pre_skip_); }

    Result<std::vector<stream::AudioPacket>> encode(const std::vector<int16_t>& pcm, uint64_t pts_ms) override;
    uint8_t codec_kind() const override { return 2; }
    uint32_t sample_rate() const override { return input_rate_; }
    uint16_t channels() const override { return input_channels_; }
    std::vector<uint8_t> config() const override { return head(); }
    Result<std::vector<stream::AudioPacket>> flush() override;
    uint32_t delay() const override { return pre_skip_; }

    // The encoder's own channel count (1 or 2) and what is still pending.
    uint16_t encoder_channels() const { return channels_; }
    size_t pending() const { return pending_.size(); }

private:
    Encoder() = default;
    Result<std::vector<stream::AudioPacket>> drain();

    ::OpusEncoder* encoder_ = nullptr;
    uint32_t input_rate_ = 0;
    uint16_t input_channels_ = 0;
    uint16_t channels_ = 1;
    uint32_t pre_skip_ = 0;
    std::vector<int16_t> pending_;
    std::optional<double> next_pts_;
};

class Decoder final : public codec::AudioDecoder {
public:
    static Result<std::unique_ptr<Decoder>> create(uint16_t channels);
    ~Decoder() override;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    Result<std::vector<int16_t>> decode(const uint8_t* data, size_t len) override;
    uint32_t sample_rate() const override { return 48000; }
    uint16_t channels() const override { return channels_; }
    // Samples standing in for one lost 20 ms packet; empty when libopus
    // reports an error.
    std::vector<int16_t> conceal();
    // Back to the state of a new decoder, as libopus' reset does (a
    // quarter of what making one costs): false when libopus refuses.
    bool reset();

private:
    Decoder() = default;
    ::OpusDecoder* decoder_ = nullptr;
    uint16_t channels_ = 1;
};

}  // namespace tavun::opus
