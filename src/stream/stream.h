// stream: live streaming's encoders and conversions. It owns the audio and
// video encoder interfaces (`AudioEncoder`, `VideoEncoder`) and the packets
// they make (`AudioPacket`, `VideoPacket`), the platform encoders' factories
// (`aac_encoder`, `video_encoder`, on the system codecs of stream/apple),
// the AAC AudioSpecificConfig, picture conversion to NV12 and I420, fitting a
// picture into the broadcast size, the linear resampler of 16-bit PCM,
// G.711 µ-law and the `Pcmu` encoder. The H.264 bitstream helpers are
// stream/h264.h, the MPEG-TS muxer stream/ts.h, the outputs stream/sink.h
// and stream/files.h, the publisher stream/publisher.h.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "image_codec/image.h"
#include "support/result.h"

namespace tavun::stream {

// The kind of encoded audio; its lower-cased name is the status value.
enum class AudioCodec : uint8_t { Aac = 0, Pcmu = 1, Opus = 2 };
inline constexpr uint8_t NO_AUDIO = 255;
const char* codec_name(AudioCodec codec);

struct AudioPacket {
    std::vector<uint8_t> data;
    uint64_t pts_ms = 0;
};

// One H.264 access unit in Annex-B form with 4-byte start codes; a key frame
// starts with its SPS and PPS.
struct VideoPacket {
    std::vector<uint8_t> data;
    uint64_t pts_ms = 0;
    bool key = false;
};

// An audio encoder. Operations in slot order; a failure is its text.
class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    // Interleaved PCM at the encoder's input rate and channel count; only the
    // first call's timestamp is used, later ones follow from the audio taken.
    virtual support::TextResult<std::vector<AudioPacket>> encode(const std::vector<int16_t>& pcm,
                                                                  uint64_t pts_ms) = 0;
    // AAC 0, PCMU 1, Opus 2.
    virtual uint8_t codec_kind() const = 0;
    virtual uint32_t sample_rate() const = 0;
    virtual uint16_t channels() const = 0;
    virtual std::vector<uint8_t> config() const = 0;
    virtual support::TextResult<std::vector<AudioPacket>> flush() = 0;
    // Encoder delay in output samples.
    virtual uint32_t delay() const = 0;
};

struct VideoSettings {
    uint32_t width = 0, height = 0, fps = 0, bitrate = 0, gop = 0;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // One picture of exactly the encoder's size; the access units completed
    // during the call, in presentation order.
    virtual support::TextResult<std::vector<VideoPacket>> encode(const image_codec::RgbaImage& picture, uint64_t pts_ms,
                                                                  bool force_key) = 0;
    virtual std::string name() const = 0;
    virtual support::TextResult<std::vector<VideoPacket>> flush() = 0;
    // The matrix of the NV12 pictures `encode_nv12` takes, or nothing when
    // the encoder takes only RGBA pictures.
    virtual std::optional<codec::YuvMatrix> nv12_matrix() const { return std::nullopt; }
    // A picture already converted as `encode` converts it
    // (`rgba_to_nv12` with `nv12_matrix()`): the same access units as
    // `encode` of the RGBA picture, without the conversion on this call.
    virtual support::TextResult<std::vector<VideoPacket>> encode_nv12(const std::vector<uint8_t>& nv12, uint64_t pts_ms,
                                                                       bool force_key) {
        (void)nv12, (void)pts_ms, (void)force_key;
        return support::fail(name() + " takes no NV12 pictures");
    }
};

// The platform encoders (stream/apple.cpp): H.264 on the system's video
// compression framework, AAC-LC on its audio converter; where those
// frameworks do not exist, libx264 and FFmpeg's AAC encoder
// (stream/ffmpeg.h).
support::TextResult<std::unique_ptr<AudioEncoder>> aac_encoder(uint32_t sample_rate, uint16_t channels,
                                                               uint32_t bitrate);
support::TextResult<std::unique_ptr<VideoEncoder>> video_encoder(const VideoSettings& settings);

// The 2-byte AAC-LC AudioSpecificConfig; a rate outside the MPEG-4 table
// takes the index of 44100 Hz.
std::vector<uint8_t> aac_config(uint32_t sample_rate, uint16_t channels);

// Limited-range NV12 (Y plane, then interleaved U,V rows) of the picture
// with the matrix's coefficients (BT.601 unless told), converted in row
// slices on `workers` threads (0: the processors the thread may run on, at most
// 8). The bytes never depend on the count.
std::vector<uint8_t> rgba_to_nv12(const image_codec::RgbaImage& picture, unsigned workers = 0);
std::vector<uint8_t> rgba_to_nv12(const image_codec::RgbaImage& picture, codec::YuvMatrix matrix, unsigned workers = 0);
// The same bytes written into `out` (resized to them), whose storage a
// caller converting picture after picture keeps.
void rgba_to_nv12_into(const image_codec::RgbaImage& picture, codec::YuvMatrix matrix, std::vector<uint8_t>& out,
                       unsigned workers = 0);
// The worker count `rgba_to_nv12` uses for a picture of that height.
unsigned nv12_workers(uint32_t height, unsigned workers = 0);
// NV12 to I420: Y kept, then the U bytes, then the V bytes.
std::vector<uint8_t> nv12_to_i420(const std::vector<uint8_t>& nv12, uint32_t width, uint32_t height);
// The picture scaled to fit inside width x height (both at least 1), centred
// on opaque black.
image_codec::RgbaImage fit_frame(const image_codec::RgbaImage& picture, uint32_t width, uint32_t height);

// Interleaved 16-bit PCM from one rate and channel count to another, by
// linear interpolation; a rate of 0 (in or out) or no output channel gives
// an empty result.
std::vector<int16_t> resample(const std::vector<int16_t>& in, uint32_t in_rate, uint16_t in_channels,
                              uint32_t out_rate, uint16_t out_channels);

// ITU-T G.711 µ-law of one sample.
uint8_t mulaw(int16_t sample);

// G.711 µ-law at 8000 Hz mono in 20 ms packets of 160 bytes, from PCM of
// any rate and channel count.
class Pcmu final : public AudioEncoder {
public:
    Pcmu(uint32_t input_rate, uint16_t input_channels) : rate_(input_rate), channels_(input_channels) {}
    support::TextResult<std::vector<AudioPacket>> encode(const std::vector<int16_t>& pcm, uint64_t pts_ms) override;
    uint8_t codec_kind() const override { return uint8_t(AudioCodec::Pcmu); }
    uint32_t sample_rate() const override { return rate_; }
    uint16_t channels() const override { return channels_; }
    std::vector<uint8_t> config() const override { return {}; }
    // Under 20 ms still pending is dropped.
    support::TextResult<std::vector<AudioPacket>> flush() override { return std::vector<AudioPacket>{}; }
    uint32_t delay() const override { return 0; }

private:
    bool started_ = false;
    uint64_t next_pts_ = 0;
    std::vector<uint8_t> pending_;
    uint32_t rate_;
    uint16_t channels_;
};

namespace h264 {

// Copies of the NAL units of stream/h264.h `nal_units`.
std::vector<std::vector<uint8_t>> nal_units(const uint8_t* data, size_t len);

}  // namespace h264

}  // namespace tavun::stream
