// ui/render/painter: the drawing layer widget painting, window rendering and
// the vector icons draw through. Callers speak logical pixels (layout
// units); the painter turns them into device pixels with one scale factor,
// fades every colour by one opacity factor and forwards to the frame
// buffer's primitives (canvas/framebuffer.h).
//
// Device rounding R(v) = round(v x scale), halves away from zero, saturated
// to int32, NaN giving 0. A logical rectangle becomes the device rectangle
// from R(x), R(y) to R(x + w), R(y + h), so adjacent logical rectangles
// share their device edges without gap or overlap. Float operations scale
// without rounding; polygon points are device pixels already.
//
// A painter is a short-lived value made by the window renderer for one
// frame over the window's frame buffer; it allocates nothing. The clip is
// a stack kept by the callers: `push_clip` narrows and hands back the clip
// to write back with `restore_clip`. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "canvas/framebuffer.h"
#include "image_codec/image.h"
#include "ui/mod/tree.h"
#include "ui/theme/theme.h"

namespace tavun::ui::render {

// The ink bounds of a painted subtree, logical pixels, half-open; widget
// painting skips subtrees whose bounds lie wholly outside the clip.
struct Ink {
    int64_t x0, y0, x1, y1;
};
// An open-addressing table by widget id (id 0 marks a free slot), kept by
// the window renderer between frames so that its storage is reused.
struct InkBounds {
    std::vector<std::pair<WidgetId, Ink>> slots;
    size_t count = 0;
    // Empties the table and sizes it for `n` entries.
    void reset(size_t n);
    void put(WidgetId id, const Ink& b);
    const Ink* find(WidgetId id) const;
};

// round(v), halves away from zero, saturated to int32; NaN gives 0.
int32_t round_sat(float v);
int32_t round_sat(double v);

class Painter {
public:
    Painter(canvas::Framebuffer& fb, float scale) : fb(fb), scale(scale) {}

    // Set by widget painting at the start of every widget (its hover fill
    // when hovered and enabled) and taken by the widget's box.
    std::optional<uint32_t> pending_fill;
    canvas::Framebuffer& fb;
    float scale;
    float opacity = 1.0f;
    // When set, widget painting skips subtrees whose ink bounds miss the clip.
    const InkBounds* ink = nullptr;

    // ---- conversions ----
    int32_t R(int32_t v) const { return round_sat(static_cast<float>(v) * scale); }
    // The colour with its alpha scaled by the opacity when that is below 1.
    uint32_t faded(uint32_t colour) const;
    // The alpha scaled by the opacity when that is below 1 (0..255).
    uint32_t faded_alpha(uint32_t alpha) const;
    // The pixel size of a logical font size: R(size), 6 below 7.
    int32_t text_px(int32_t size) const;
    // max(R(1), 1): the device thickness of a hairline.
    int32_t hairline() const;
    // The device rectangle of a logical one (x0, y0, width, height).
    struct DeviceRect {
        int32_t x, y, w, h;
    };
    DeviceRect device(int32_t x, int32_t y, int32_t w, int32_t h) const;

    // ---- integer operations ----
    void rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour);
    void rrect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t colour);
    void rrect_stroke(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, int32_t thickness,
                      uint32_t colour);
    void hline(int32_t x, int32_t y, int32_t w, uint32_t colour);
    void vline(int32_t x, int32_t y, int32_t h, uint32_t colour);
    void image(const image_codec::RgbaImage& img, float sx, float sy, float sw, float sh, int32_t x, int32_t y,
               int32_t w, int32_t h, int32_t radius);
    // A soft drop shadow below a rounded box in the theme's shadow colour:
    // 2 x min(blur, 6) layers, largest first; nothing when blur < 1.
    // `box_fill`: the colour the box is filled with right after (rrect of
    // the same rectangle and radius); when it is opaque the shadow leaves
    // out what that fill overwrites.
    void shadow(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, int32_t blur, const theme::Theme& t,
                std::optional<uint32_t> box_fill = std::nullopt);
    // Narrows the clip to the device rectangle of (x, y, w, h), never beyond
    // the current clip; answers the clip to restore.
    canvas::Clip push_clip(int32_t x, int32_t y, int32_t w, int32_t h);
    void restore_clip(canvas::Clip saved) { fb.clip = saved; }

    // ---- float operations (colour first) ----
    void arc(uint32_t colour, float cx, float cy, float r, float width, float start, float sweep);
    void disc(uint32_t colour, float cx, float cy, float r);
    void segment(uint32_t colour, float x0, float y0, float x1, float y1, float width);
    void polygon(const std::vector<canvas::PointF>& points, uint32_t colour);

    // ---- text (UTF-8; pen rules of the frame buffer's text) ----
    void text(int32_t x, int32_t y, std::string_view s, int32_t size, uint32_t colour);
    void text_styled(int32_t x, int32_t y, std::string_view s, int32_t size, uint32_t colour, bool bold,
                     bool underline);
    void text_vcenter(int32_t x, int32_t y, int32_t h, std::string_view s, int32_t size, uint32_t colour,
                      bool bold);
    int32_t text_w(std::string_view s, int32_t size) const { return text_w_weighted(s, size, false); }
    int32_t text_w_weighted(std::string_view s, int32_t size, bool bold) const;
};

// The logical line height a text has at a size ("Ag" for an empty text),
// measured regular and unscaled.
int32_t text_h(std::string_view text, int32_t size);

}  // namespace tavun::ui::render
