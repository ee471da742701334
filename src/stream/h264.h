// stream/h264: H.264 bitstream helpers over Annex-B streams (NAL units
// separated by 00 00 01 or 00 00 00 01 start codes). Pure functions of their
// input; the units are views into it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavun::stream::h264 {

// The NAL units in stream order. Bytes before the first start code are
// ignored, zero bytes before a start code end no unit (they are trimmed),
// two adjacent start codes give an empty unit between them.
std::vector<std::string_view> nal_units(std::string_view stream);

// The unit type 0..31; 0 for an empty unit.
inline uint8_t nal_type(std::string_view unit) { return unit.empty() ? 0 : static_cast<uint8_t>(unit[0]) & 0x1F; }

}  // namespace tavun::stream::h264
