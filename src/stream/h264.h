// stream/h264: H.264 bitstream helpers over Annex-B streams (NAL units
// separated by 00 00 01 or 00 00 00 01 start codes). Pure functions of their
// input; the units are views into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavun::stream::h264 {

// The NAL units in stream order. Bytes before the first start code are
// ignored, zero bytes before a start code end no unit (they are trimmed),
// two adjacent start codes give an empty unit between them.
std::vector<std::string_view> nal_units(std::string_view stream);

// The unit type 0..31; 0 for an empty unit.
inline uint8_t nal_type(std::string_view unit) { return unit.empty() ? 0 : static_cast<uint8_t>(unit[0]) & 0x1F; }

// The units as 4-byte big-endian lengths and bytes, without parameter sets
// (SPS 7, PPS 8) and access unit delimiters (9).
std::vector<uint8_t> to_avcc(std::string_view stream);

// Copies of the first SPS and the first PPS of the stream; nothing when
// either is missing.
std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> parameter_sets(std::string_view stream);

// The SDP profile-level-id: SPS bytes 1 to 3 as 6 lower-case hex digits,
// "42e01f" for an SPS shorter than 4 bytes.
std::string profile_level_id(std::string_view sps);

// The AVCDecoderConfigurationRecord of one SPS and one PPS.
std::vector<uint8_t> avcc_record(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

// What a decoder is let hold for a stream: pictures of at most 2^28 pixels,
// and its reference frames, the reorder delay a decoder may grow to (16
// pictures whatever the SPS declares) and the picture being decoded within
// 2 GiB. `picture_budget` is empty for an SPS (with its NAL header byte)
// within it or one that does not read (the decoder refuses that), else
// "H.264 decoder: a {W}x{H} stream with {R} reference frames could hold
// {N} MiB of pictures (at most 2048 MiB)", W and H the coded size.
inline constexpr uint64_t MAX_PICTURE_PIXELS = uint64_t{1} << 28;
inline constexpr uint64_t PICTURE_BUDGET = uint64_t{2} << 30;
inline constexpr uint64_t MAX_DELAYED_PICTURES = 16;
// `extra_pictures` counts pictures decoded alongside the current one (a
// decoder on frame threads holds one a thread).
std::string picture_budget(std::string_view sps, uint32_t extra_pictures = 0);
// How many frame threads (at most `wanted`, at least 1) a decoder of this
// SPS may run with its pictures within the budget; 1 for an SPS that does
// not read.
uint32_t frame_threads_within_budget(std::string_view sps, uint32_t wanted);

inline std::string_view view(const std::vector<uint8_t>& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tavun::stream::h264
