// media_tools compose: one layer of a timeline render drawn on a frame's
// canvas. A `VClip` is an opened layer: its placement, timing, keyframes,
// transitions, crop, fit, filters and blend, its `ClipSource`, and the
// processed-picture cache that keeps cropping, scaling and filtering to once
// per distinct source picture (keyed by the shared picture's identity).
#pragma once
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "image_codec/image.h"
#include "media_tools/colour.h"
#include "media_tools/probe.h"
#include "media_tools/timeline.h"
#include "support/result.h"

namespace tavun::media_tools {

// The most pixels a layer is scaled to: as many as the largest canvas.
inline constexpr uint32_t MAX_LAYER_SIDE = 8192;

struct VClip {
    ClipSource source;
    std::optional<std::array<double, 4>> rect;
    std::array<double, 4> crop{0, 0, 0, 0};
    std::array<double, 2> position{0.5, 0.5};
    Keys x_keys, y_keys, scale_keys, rotation_keys, opacity_keys;
    std::optional<Transition> transition_in, transition_out;
    std::string blend = "normal", fit = "contain";
    std::vector<Filter> filters;
    double start = 0, duration = 0, in_point = 0, speed = 1, opacity = 1;
    // The source picture the cached image was made from, and that image
    // (the source picture itself when nothing changes it); whether every
    // pixel of it is opaque.
    std::shared_ptr<const image_codec::RgbaImage> cached_source, cached_image;
    bool cached_opaque = false;
    // The blends of the untransformed drawing at one opacity and mode, by
    // alpha: 64 KiB of results indexed by canvas byte * 256 + layer byte,
    // each made by `blend_pixel` itself (so the same bytes), made for the
    // alphas that many pixels share and kept while the weight stays.
    struct BlendTables {
        double opacity = -1;
        BlendMode mode = BlendMode::Normal;
        std::array<std::shared_ptr<const uint8_t[]>, 256> by_alpha;
    };
    std::shared_ptr<BlendTables> blend_tables;

    // The layer's fields, with `source` opened by the caller; speed at least
    // 0.01.
    static VClip of(const VSpec& spec, ClipSource source);
};

// Draws the clip at timeline time `t` (seconds) when it is active then; the
// source's error text otherwise passes up unchanged.
support::TextResult<std::monostate> draw_clip(image_codec::RgbaImage& canvas, VClip& clip, double t);

// Real to unsigned: truncated, negative and NaN 0, saturated.
uint32_t to_u32(double v);
uint64_t to_u64(double v);

}  // namespace tavun::media_tools
