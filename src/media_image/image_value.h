// media_image: the script side of the GD image functions. This header owns
// the GD image value (type code 14, its payload a collector-managed block
// that points to the GdImage and frees it when the block is reclaimed), the
// argument conversions every GD built-in shares, the colour searches of the
// palette functions, the polygon point reader, the option lookup of the
// option-array functions and the WBMP integer and XBM size helpers. The
// built-ins are in builtins.h (state, colours, drawing), transform.h
// (copies, resizes, filters) and io.h (loading and writing); the exported
// tavun_fn_image* entry points are in exports.cpp, the module record in
// module.cpp.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media_image/gd_image.h"
#include "tavun.h"
#include "value/pval.h"

namespace tavun::media_image {

// The collector block behind a GD image value.
struct ImageBlock {
    GdImage* image;  // null once imagedestroy freed it (no heap)
};

// The image a value names, or null for anything that is not a live image.
GdImage* image_of(Pval v);
// A new image value owning `image`.
Pval new_image_value(GdImage&& image);
// Frees the image at once (threads without a collector heap); later uses of
// any value naming it see no image.
void destroy_now(Pval v);

// Runs a GD function's work: memory it cannot get (a std::bad_alloc or
// std::length_error out of its containers) answers false, as php-gd's
// functions answer when their allocation fails, instead of ending the
// process. The functions that change an image in place take their work
// buffers first (try_copy and try_assign), so that image stays as it was.
template <class F>
Pval false_without_memory(F&& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return value::boolean(false);
}

// Argument conversions: integers by value::to_int, sizes and coordinates as
// their low 32 bits taken signed.
int64_t int_arg(Pval v);
int32_t i32_arg(Pval v);
bool given(Pval v);  // neither absent nor null

// The entry under `key` (normalised as array keys are), or absent when the
// array holds none or holds null; absent for a non-array too.
Pval array_field(Pval array, std::string_view key);
// array_field converted by value::to_int, or `fallback` when not given.
int64_t int_option(Pval array, std::string_view key, int64_t fallback);

// Appends the WBMP multi-byte integer of `value` (0 when below 1).
void write_wbmp_int(int32_t value, std::string& out);
// The number on the first "#define" line naming `key`, or 0.
int32_t xbm_define(std::string_view text, std::string_view key);

struct Point {
    int64_t x, y;
};
// The values of a points array taken in pairs (keys ignored; an odd last
// value dropped; a non-array gives none).
std::vector<Point> polygon_points(Pval points);

// The palette index of exactly this colour (components clamped), or -1.
int64_t exact_color(const GdImage& img, int32_t r, int32_t g, int32_t b, int32_t a);
// The palette index nearest in R, G, B and 7-bit alpha, or -1.
int64_t closest_color(const GdImage& img, int32_t r, int32_t g, int32_t b, int32_t a);
// The palette index nearest in hue, whiteness and blackness, or -1.
int64_t closest_hwb(const GdImage& img, int32_t r, int32_t g, int32_t b);

}  // namespace tavun::media_image
