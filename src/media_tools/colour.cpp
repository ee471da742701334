// The timeline's colour texts, blend modes and crop.
#include "media_tools/colour.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "value/utf8.h"

namespace tavun::media_tools {

// Takes any number of digits as long as the value fits, so leading zeros do no harm.
std::optional<uint32_t> hex_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        n = n << 4 | uint64_t(d);
        // Checked after each digit, so n never grows past 36 bits and the 64-bit shift cannot lose
        // the overflow it looks for.
        if (n > 0xFFFFFFFFu) return std::nullopt;
    }
    return uint32_t(n);
}

namespace {

std::string_view skip_hashes(std::string_view s) {
    while (!s.empty() && s[0] == '#') s.remove_prefix(1);
    return s;
}

// Unicode white space trimmed from both ends.
std::string_view trim_white(std::string_view s) {
    // Decodes the character at the front of t and reports its length in bytes, so that white space
    // of several bytes is removed whole.
    auto first_char = [](std::string_view t, size_t& len) {
        const char* cur = t.data();
        uint32_t cp = 0;
        value::next_utf8_char(cur, t.data() + t.size(), cp);
        len = size_t(cur - t.data());
        return cp;
    };
    while (!s.empty()) {
        size_t len = 0;
        const uint32_t cp = first_char(s, len);
        // A length of 0 or one past the end stops the trimming: the first would loop forever, the
        // second would remove more than there is.
        if (!value::utf8::is_white_space(cp) || len == 0 || len > s.size()) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // The last character starts at the last byte that is no continuation.
        size_t at = s.size() - 1;
        while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
        // For a text ending in U+3000 (bytes E3 80 80), at has stepped back over two continuation
        // bytes to E3, and all three bytes go at once.
        size_t len = 0;
        const uint32_t cp = first_char(s.substr(at), len);
        if (!value::utf8::is_white_space(cp)) break;
        s.remove_suffix(s.size() - at);
    }
    return s;
}

}  // namespace

// NaN is caught first because clamp would pass it on, and converting it to an integer is
// undefined.
uint8_t channel_byte(double v) {
    if (std::isnan(v)) return 0;
    return uint8_t(std::clamp(std::round(v), 0.0, 255.0));
}

uint32_t parse_colour(std::string_view text) {
    std::string_view s = skip_hashes(text);
    if (s.empty()) return 0xFF000000u;
    // Declared outside the branch because s may point into it until the end of the function.
    std::string doubled;
    // "#f80" becomes "ff8800" and so 0xFFFF8800.
    if (s.size() == 3) {
        for (char c : s) doubled.append(2, c);
        s = doubled;
    }
    auto v = hex_u32(s);
    // The OR overwrites the top byte, so eight digits lose their first two here: "80112233" gives
    // 0xFF112233.
    return v ? (*v | 0xFF000000u) : 0xFF000000u;
}

uint32_t parse_colour_option(std::string_view text) {
    const std::string_view t = trim_white(text);
    if (t == "transparent") return 0;
    const std::string_view s = skip_hashes(t);
    // No digits at all means transparent here, while parse_colour makes the same text opaque
    // black.
    if (s.empty()) return 0;
    if (s.size() == 8) {
        auto v = hex_u32(s);
        if (!v) return 0;
        // Rotates the alpha from the lowest byte to the top: "#11223380" is read as 0x11223380 and
        // becomes 0x80112233.
        return *v >> 8 | *v << 24;
    }
    return parse_colour(text);
}

BlendMode blend_mode(std::string_view name) {
    if (name == "add") return BlendMode::Add;
    if (name == "screen") return BlendMode::Screen;
    if (name == "darken") return BlendMode::Darken;
    if (name == "lighten") return BlendMode::Lighten;
    if (name == "overlay") return BlendMode::Overlay;
    if (name == "multiply") return BlendMode::Multiply;
    return BlendMode::Normal;
}

// Each channel is blended by itself on a 0..1 scale, then mixed with the canvas by opacity.
// Multiplying 128 onto 128 gives 64.25, stored as 64; at opacity 0.5 the mix is 96.125, stored as
// 96. make_table in compose.cpp relies on the channels not affecting one another.
uint32_t blend_pixel(uint32_t dst, double r, double g, double b, BlendMode mode, double opacity) {
    const double src[3] = {r, g, b};
    uint32_t out = 0xFF000000u;
    for (int i = 0; i < 3; ++i) {
        // Red, green and blue sit at bits 16, 8 and 0.
        const int shift = 16 - 8 * i;
        const double d = double(dst >> shift & 0xFF) / 255;
        const double s = src[i] / 255;
        double v = s;
        switch (mode) {
            case BlendMode::Add: v = std::min(s + d, 1.0); break;
            case BlendMode::Screen: v = 1 - (1 - s) * (1 - d); break;
            case BlendMode::Darken: v = std::min(s, d); break;
            case BlendMode::Lighten: v = std::max(s, d); break;
            // The two halves meet at d = 0.5, where both give s, so there is no jump in tone.
            case BlendMode::Overlay: v = d < 0.5 ? 2 * s * d : 1 - 2 * (1 - s) * (1 - d); break;
            case BlendMode::Multiply: v = s * d; break;
            case BlendMode::Normal: break;
        }
        out |= uint32_t(channel_byte(((1 - opacity) * d + opacity * v) * 255)) << shift;
    }
    return out;
}

uint32_t blend_pixel(uint32_t dst, double r, double g, double b, std::string_view mode, double opacity) {
    return blend_pixel(dst, r, g, b, blend_mode(mode), opacity);
}

image_codec::RgbaImage crop(const image_codec::RgbaImage& image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    image_codec::RgbaImage out;
    out.width = std::max(x1 > x0 ? x1 - x0 : 0u, 1u);
    out.height = std::max(y1 > y0 ? y1 - y0 : 0u, 1u);
    // Starts as all zeros, which is transparent; the part of the rectangle past the source keeps
    // that value. Cutting columns 8 to 14 from a picture 10 wide copies 2 columns and leaves 4
    // transparent.
    out.pixels.assign(size_t{out.width} * out.height, 0);
    // With an origin past the source, the unsigned subtractions below would wrap to huge counts.
    if (y0 < image.height && x0 < image.width) {
        const uint32_t rows = std::min(out.height, image.height - y0);
        const uint32_t cols = std::min(out.width, image.width - x0);
        for (uint32_t r = 0; r < rows; ++r)
            std::copy_n(image.pixels.begin() + ptrdiff_t(size_t{y0 + r} * image.width + x0), cols,
                        out.pixels.begin() + ptrdiff_t(size_t{r} * out.width));
    }
    return out;
}

}  // namespace tavun::media_tools
