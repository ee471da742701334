// media_image: the GD image record behind script GD image values (type code
// 14) and its pixel operations. `GdImage` holds real colour words in its
// pixels for both kinds of image (a palette image lists its allocated
// colours only so that script colour values can be indices), converts
// between script colour values and pixel words, stores pixels by the one
// blending rule, and draws lines, arcs, filled rectangles and flood fills,
// flips, region mosaics and blurs, percentage merges and scaled copies.
// Every coordinate is taken in 64-bit arithmetic and checked against the
// image before a pixel is touched, so no argument can reach memory outside
// the pixel vector; work that can change no pixel is skipped.
//
// Plain C++: nothing here raises a PHP error or touches the collector; the
// GD built-ins of this directory (image_value.h and the headers it lists)
// own the script side. output.h holds the one step that meets script
// values: writing encoded bytes to the output or a file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "image_codec/image.h"
#include "image_codec/result.h"
#include "support/work_count.h"

namespace tavun::media_image {

struct Clip {
    int32_t x1, y1, x2, y2;
};

// Alpha byte (255 opaque) of a 7-bit GD alpha (0 opaque, 127 transparent).
inline constexpr uint32_t alpha_byte_of(uint32_t alpha7) { return 255u - alpha7 * 255u / 127u; }
// 7-bit GD alpha of an alpha byte; the exact inverse of alpha_byte_of on 0..127.
inline constexpr uint32_t alpha7_of(uint32_t byte) { return 127u - (byte * 127u + 127u) / 255u; }

// The most pixels an image may have: width x height as a signed 32-bit
// count (8 GiB of pixel words), php-gd's bound.
inline constexpr int64_t MAX_GD_PIXELS = 2147483647;

// Fills for the work buffers of an image's size: false, `out` left empty,
// when the memory cannot be had, so that the GD function answers false
// with its image as it was, as php-gd's do when their allocation fails,
// where the allocation failure would end the process.
template <class T>
bool try_assign(std::vector<T>& out, size_t n, const T& value) noexcept {
    try {
        out.assign(n, value);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    std::vector<T>().swap(out);
    return false;
}
template <class T>
bool try_copy(std::vector<T>& out, const std::vector<T>& from) noexcept {
    try {
        out = from;
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    std::vector<T>().swap(out);
    return false;
}

class GdImage {
public:
    std::vector<uint32_t> pixels;
    int32_t width = 1;
    int32_t height = 1;
    std::optional<std::vector<uint32_t>> palette;
    int64_t transparent = -1;
    bool alpha_blending = true;
    bool save_alpha = true;
    bool interlace = false;
    bool antialias = false;
    int32_t thickness = 1;
    int32_t interpolation = 1;
    int32_t resolution_x = 96;
    int32_t resolution_y = 96;
    std::optional<Clip> clip;
    std::vector<int64_t> style;
    std::unique_ptr<GdImage> brush;
    std::unique_ptr<GdImage> tile;

    GdImage() = default;
    GdImage(GdImage&&) = default;
    GdImage& operator=(GdImage&&) = default;
    // A whole copy, brush and tile included (deep copies).
    GdImage(const GdImage& other);
    GdImage& operator=(const GdImage& other);

    // A true-colour image of max(1, width) x max(1, height) opaque black
    // pixels, of any size whose pixel count is a signed 32-bit number, as
    // php-gd's. Refuses more than MAX_GD_PIXELS ("gd: image too large ...")
    // and an allocation failure ("gd: out of memory").
    static image_codec::Result<GdImage> create(int64_t width, int64_t height);
    // The picture's size and words, moved in rather than copied (opaque
    // black when their count does not match the size), under create's bound.
    static image_codec::Result<GdImage> from_rgba(image_codec::RgbaImage picture);
    // Decodes with image_codec::decode under MAX_GD_PIXELS; a decoding error
    // (an allocation failure included) is returned as it is.
    static image_codec::Result<GdImage> from_bytes(std::string_view bytes);
    // Reads the whole file ("Failed to read <path>: <reason>"), then from_bytes.
    static image_codec::Result<GdImage> load_from_file(const std::string& path);

    bool is_truecolor() const { return !palette.has_value(); }
    size_t index(int64_t x, int64_t y) const { return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x); }
    bool inside(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < width && y < height; }

    // Script colour value -> pixel word, by the image's kind.
    uint32_t word_of(int64_t color) const;
    // Pixel word -> script colour value (GD colour, or palette index).
    int64_t color_of(uint32_t word) const;

    // The store rule: nothing outside the image; plain replacement with
    // blending off; with it on, alpha 0 leaves the pixel, 255 replaces it and
    // anything else blends R, G, B and leaves an opaque pixel.
    void put_pixel(int64_t x, int64_t y, uint32_t word) {
        if (!inside(x, y)) return;
        store(pixels[index(x, y)], word);
    }
    void store(uint32_t& dst, uint32_t word) const {
        if (!alpha_blending) {
            dst = word;
            return;
        }
        dst = blend(dst, word);
    }
    static uint32_t blend(uint32_t dst, uint32_t src);

    image_codec::RgbaImage to_rgba() const;
    // to_rgba with the transparent colour keyed out (alpha cleared).
    image_codec::RgbaImage output_rgba() const;
    std::string to_bmp_bytes() const;
    std::string to_ppm_bytes() const;
    // Writes PPM bytes when `format` is "ppm" in any case, BMP bytes for any
    // other name; an error text ("Failed to create/write <path>: <reason>")
    // or the empty text on success.
    std::string save(const std::string& path, std::string_view format) const;

    // Drawing operations (colours as pixel words; none consults clip, style,
    // brush, tile or antialias).
    void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t word);
    void arc(int64_t cx, int64_t cy, int64_t w, int64_t h, int64_t start, int64_t end, uint32_t word, bool filled);
    void fill_rect(int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t word);
    void flood_fill(int64_t x, int64_t y, uint32_t word);
    void flip(int64_t mode);
    void mosaic(int64_t x, int64_t y, int64_t w, int64_t h, int64_t block);
    // False, nothing changed, when its copy of the pixels cannot be had.
    bool blur_region(int64_t x, int64_t y, int64_t w, int64_t h, int64_t radius);
    static void copy_merge(GdImage& dst, const GdImage& src, int64_t dst_x, int64_t dst_y, int64_t src_x, int64_t src_y,
                           int64_t w, int64_t h, int64_t percent);
    static void copy_resampled(GdImage& dst, const GdImage& src, int64_t dst_x, int64_t dst_y, int64_t src_x,
                               int64_t src_y, int64_t dst_w, int64_t dst_h, int64_t src_w, int64_t src_h);

    // Text (gd_text.cpp). Both return the text box as 8 integers: the
    // corners lower-left, lower-right, upper-right, upper-left (x, y each).
    // draw_text: glyphs of the glyph cache (font/font.h) at pixel size
    // `size` (clamped to 6..96), `angle` degrees counter-clockwise, y the
    // baseline (`baseline`) or the top of the text; with `draw` false only
    // the box is computed. ttf_text: the one-bit 16x16 built-in glyphs as
    // dots size/16 apart, baseline at glyph row 14.
    using TextBox = std::array<int32_t, 8>;
    TextBox draw_text(std::string_view text, int32_t size, int32_t x, float angle, int32_t y, uint32_t word,
                      bool baseline, bool draw);
    TextBox ttf_text(int32_t x, int32_t y, uint32_t word, float size, float angle, std::string_view text);

    // Native bytes held (pixels, palette, style, brush, tile), saturating.
    uint64_t external_bytes() const;

private:
    // One plotted point of a line: the point, or the t x t square.
    void plot(int64_t x, int64_t y, uint32_t word, int64_t t);
    void store_times(uint32_t& dst, uint32_t word, uint64_t n) const;
};

}  // namespace tavun::media_image
