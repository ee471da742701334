// gd_filter: the in-place pixel filters of imagefilter (negate, grayscale,
// brightness, contrast, colorize, the 3 x 3 kernel modes, selective blur,
// pixelate, scatter) with their own pixel writer, and general rotation
// (exact rearrangements for right angles, the fixed-point bilinear sampler
// of rotate.h otherwise).
//
// Plain C++ over media_image::GdImage: nothing here raises a PHP error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media_image/gd_image.h"
#include "tavun.h"

namespace tavun::gd_filter {

// The i-th of the filter's own arguments by value::to_int, 0 when absent.
int64_t int_arg(const std::vector<Pval>& args, size_t i);

// Writes (r, g, b, GD alpha a) at (x, y): a palette image gains a new entry
// while it has fewer than 256 (else takes the closest one); a true-colour
// image blends over the old pixel when blending is on and a is not 0.
// Returns the palette index used (0 for a true-colour image).
int64_t put_pixel(media_image::GdImage& img, int64_t x, int64_t y, int64_t r, int64_t g, int64_t b, int64_t a);

struct Kernel {
    float weights[9];  // row-major, top-left first
    float divisor;
    float offset;
};
// Applies a 3 x 3 kernel, sampling a copy in which transparent pixels are
// black; false, the image unchanged, when the copy's memory cannot be had.
bool convolve(media_image::GdImage& img, const Kernel& kernel);

// The script result of imagefilter: true, false, or null for an unknown mode.
Pval imagefilter(media_image::GdImage& img, int64_t filter, const std::vector<Pval>& args);

// The rotated image, or nothing when the rotated box is empty or too large
// or the memory of the new image or of its work cannot be had.
std::optional<media_image::GdImage> imagerotate(const media_image::GdImage& src, int64_t background, double angle);

}  // namespace tavun::gd_filter
