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

#include "tavun.h"
#include "ui/canvas_widget/op.h"
#include "ui/mod/tree.h"
#include "ui/render/painter.h"

namespace tavun::ui::canvas_widget {

std::optional<CanvasOp> op_for(std::string_view name, const Pval* args, uint32_t count);

// Replays `ops` in order inside `rect` (window coordinates, logical pixels)
// through the painter's frame buffer, scale and opacity.
void paint(render::Painter& painter, const Rect& rect, const CanvasOp* ops, size_t count);
inline void paint(render::Painter& painter, const WidgetNode& widget, const CanvasOp* ops, size_t count) {
    paint(painter, widget.rect, ops, count);
}

}  // namespace tavun::ui::canvas_widget
