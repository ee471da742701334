// media_decode AVI writing: RIFF chunks and lists, the motion-JPEG AVI file
// (one baseline JPEG per frame, one video stream, an "idx1" index) that
// camera recordings are stored as, and quarter-turn rotation of pictures.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image_codec/image.h"
#include "support/result.h"

namespace tavun::media_decode {

// Little-endian 16- and 32-bit words appended to `s` (the low bits of `v`).
void put16(std::string& s, uint32_t v);
void put32(std::string& s, uint32_t v);

// A chunk: id, 32-bit little-endian length, data, a zero pad byte after odd
// data (not counted in the length).
std::string riff_chunk(std::string_view id, std::string_view data);
// A "LIST" chunk whose data is the list type followed by the contents.
std::string riff_list(std::string_view type, std::string_view contents);

// Writes the frames (size from the first) at `fps` (0 counts as 1) as JPEG
// images of `quality`. "no frames" for an empty list, "{path}: {system
// text}" when the file cannot be created or written.
support::TextResult<std::monostate> write_mjpeg_avi(const std::string& path,
                                                    const std::vector<image_codec::RgbaImage>& frames, uint32_t fps,
                                                    uint8_t quality);

// Turns the picture clockwise by 90, 180 or 270 degrees; any other angle
// gives it back unchanged.
image_codec::RgbaImage rotate(image_codec::RgbaImage image, int32_t degrees);

}  // namespace tavun::media_decode
