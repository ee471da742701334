// gd_filter: the per-pixel sampler of general-angle rotation. The caller
// prepares a RotateContext (the source as GD colour values, the sizes, the
// destination centre and the angle's sine and cosine in 1/256 units) and
// asks rotate_sample for each destination pixel: a bilinear blend of the
// 2 x 2 block one row and one column beyond the mapped position, all in
// 64-bit fixed point, or the background outside the source.
#pragma once

#include <cstdint>
#include <vector>

namespace tavun::gd_filter {

struct RotateContext {
    std::vector<int64_t> source;  // GD colour values, row-major, width W
    int64_t width = 0;            // W
    int64_t height = 0;           // H
    int64_t cx = 0, cy = 0;       // destination centre (half its sides)
    int64_t sin256 = 0, cos256 = 0;
    int64_t half_w256 = 0, half_h256 = 0;  // (W / 2) * 256, (H / 2) * 256
    int64_t background = 0;
};

// A context for rotating a W x H source by `degrees` into a dw x dh image.
RotateContext rotate_context(std::vector<int64_t> source, int64_t width, int64_t height, int64_t dw, int64_t dh,
                             double degrees, int64_t background);

// The GD colour value (7-bit alpha) of destination pixel (x, y).
int64_t rotate_sample(const RotateContext& ctx, int64_t x, int64_t y);

}  // namespace tavun::gd_filter
