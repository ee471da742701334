// ui/canvas_widget: the drawing calls of a Canvas widget. `op_for` turns a
// lower-cased method name and its arguments into one operation (none for a
// name that is not a drawing call); `paint` replays a list inside the
// widget's rectangle, which it clips to, so nothing a canvas draws leaves
// it. Neither keeps state. Argument conversion may run an object's cast
// hook, so `op_for` runs before the UI context is borrowed; `paint` runs
// on the UI thread inside widget painting, or on the thread that draws a
// tray icon into its own frame buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "canvas/framebuffer.h"
#include "tavun.h"
#include "ui/canvas_widget/op.h"
#include "ui/mod/tree.h"

namespace tavun::ui::canvas_widget {

std::optional<CanvasOp> op_for(std::string_view name, const Pval* args, uint32_t count);

// The raster target of a replay: the frame buffer, device pixels per
// logical pixel, and the fade applied to every colour.
struct Target {
    canvas::Framebuffer& fb;
    float scale = 1.0f;
    float opacity = 1.0f;
};

// Replays `ops` in order inside `rect` (window coordinates, logical pixels).
void paint(Target target, const Rect& rect, const CanvasOp* ops, size_t count);
inline void paint(Target target, const WidgetNode& widget, const CanvasOp* ops, size_t count) {
    paint(target, widget.rect, ops, count);
}

}  // namespace tavun::ui::canvas_widget
