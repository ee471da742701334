// stream/ffmpeg: the H.264 and AAC codecs of systems without the Apple
// frameworks, on the distribution's FFmpeg libraries (libavcodec 59,
// libavutil 57, libswscale 6), opened by soname at run time and never
// linked: H.264 encoding through libavcodec's libx264 encoder, AAC-LC
// encoding through libavcodec's own "aac" encoder, H.264 and AAC decoding
// through its decoders. They hand out what the framework codecs of
// stream/apple hand out (Annex-B access units whose key frames start with
// SPS and PPS, raw AAC frames described by `aac_config`, RGBA pictures,
// interleaved 16-bit PCM), so callers cannot tell the two apart except by
// `name`. Decoded pictures convert to RGB with the matrix and range their
// frames state (codec::yuv_colour); the encoder converts with the matrix
// players take for an untagged picture of its size and states it, with the
// sRGB primaries and transfer and the limited range, in the stream's VUI.
// Missing libraries are the creating call's error text
// "{component}: {library} is not available".
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "stream/stream.h"

namespace tavun::stream::ffmpeg {

// Whether the three libraries are loaded and pass their checks (opened on
// first use, once per process); otherwise the reason, e.g.
// "libavcodec.so.59 is not available".
support::TextResult<bool> available();

// `s` has already been checked for an even, non-empty size.
support::TextResult<std::unique_ptr<VideoEncoder>> h264_encoder(const VideoSettings& s);
support::TextResult<std::unique_ptr<AudioEncoder>> aac_encoder(uint32_t rate, uint16_t channels, uint32_t bitrate);
// The H.264 decoder holds an SPS, the opening one and every one in band,
// to `h264::picture_budget` before libavcodec sees it, read as libavcodec
// reads it (profile 144 with the High profiles' fields ahead of the size,
// 134, 135 and 139 without), and libavcodec's max_pixels to 2^28. An SPS
// that does not read as far as its picture size never reaches libavcodec, which would take it reading on into the bytes
// after it. Whatever the sets claim, the pictures one decoder holds at once
// (every picture libavcodec allocates until its last reference goes) take
// at most the picture memory of `set_picture_memory`, 1 GiB by default: a
// picture past it is refused, and the call that needed it fails with
// "H.264 decoder: a {W}x{H} picture would take the pictures held past {N}
// MiB". Opened for a whole file (`codec::DecodeUse::File`) it decodes on
// frame threads, as many as the picture budget and a quarter of the picture
// memory leave room for.
support::TextResult<std::unique_ptr<codec::VideoDecoder>> h264_decoder(
    const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
    codec::DecodeUse use = codec::DecodeUse::Live);
support::TextResult<std::unique_ptr<codec::AudioDecoder>> aac_decoder(const std::vector<uint8_t>& asc);

// The threads each new H.264 decoder decodes slices on: 0 (the default)
// leaves the count to libavcodec, 1 decodes on the calling thread alone.
void set_decoder_threads(int threads);

// The picture memory each new H.264 decoder may hold (see h264_decoder), and
// as much again the converted pictures an MP4 source holds back for
// reordering (media_decode::open_mp4); 0 sets the default again.
inline constexpr uint64_t PICTURE_MEMORY = uint64_t{1} << 30;
void set_picture_memory(uint64_t bytes);
uint64_t picture_memory();

// The offsets of the fields of FFmpeg's structures and the values of its
// constants this layer declares for itself, by their names in FFmpeg's
// headers ("AVFrame.width", "AVERROR_EOF"), so that a test can hold them
// against the installed headers.
std::vector<std::pair<std::string, int64_t>> declared_layout();

// The leading frames FFmpeg's AAC encoder puts before the audio (its
// initial padding), reported as the encoder's `delay`.
inline constexpr uint32_t AAC_PRIMING = 1024;

}  // namespace tavun::stream::ffmpeg
