// media_tools colour: the pixel operations of the timeline render. Colour
// texts of timeline options become 0xAARRGGBB words (`parse_colour` always
// opaque, `parse_colour_option` with transparency and "transparent"); a
// layer colour blends over the canvas in one of the named modes
// (`blend_pixel`, always giving an opaque pixel); `crop` cuts a rectangle
// out of a picture, transparent where it reaches past the source.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "image_codec/image.h"

namespace tavun::media_tools {

// An unsigned 32-bit hexadecimal number with one optional leading '+';
// none when empty, not hexadecimal or past 32 bits.
std::optional<uint32_t> hex_u32(std::string_view s);

// Leading '#'s skipped, three digits doubled, then hexadecimal with the top
// byte forced to 0xFF; anything invalid is opaque black.
uint32_t parse_colour(std::string_view text);
// Trimmed; "transparent" 0; eight digits are RRGGBBAA; else parse_colour of
// the untrimmed text.
uint32_t parse_colour_option(std::string_view text);

// Modes "add", "screen", "darken", "lighten", "overlay", "multiply"; any
// other name blends normally. `r`, `g`, `b` on the scale 0..255; the
// destination's alpha is ignored.
uint32_t blend_pixel(uint32_t dst, double r, double g, double b, std::string_view mode, double opacity);

// The same with the mode's name looked up once (the composition's per-pixel
// form).
enum class BlendMode : uint8_t { Normal, Add, Screen, Darken, Lighten, Overlay, Multiply };
BlendMode blend_mode(std::string_view name);
uint32_t blend_pixel(uint32_t dst, double r, double g, double b, BlendMode mode, double opacity);

// The rectangle [x0, x1) x [y0, y1), at least one pixel each way.
image_codec::RgbaImage crop(const image_codec::RgbaImage& image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

// Half away from zero, clamped to 0..255, NaN 0.
uint8_t channel_byte(double v);

}  // namespace tavun::media_tools
