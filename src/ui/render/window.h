// ui/render/window: one frame of one window, and the exports of it.
//
// `render_window` brings styles (after a theme or font change) and layout up to
// date, decides whether the window's previous frame can be kept and only
// its pending damage repainted, clears, paints the widget tree, the menu
// bar over it and then what lies above the tree (ui/render/delegated.h).
// The frame stays in the context's frame buffer map between frames; it is
// reallocated only when the device size changes.
//
// The previous frame is kept only together with a damage rectangle, an
// unchanged theme, paint revision, layout revision and device size; then
// the clip is the damage in device pixels (left and top floored, right and
// bottom ceiled) and every pixel outside it keeps the previous frame.
// Anything else repaints in full, storing the background word exactly.
//
// UI thread only, the context borrowed exclusively by the caller for the
// whole frame.
#pragma once

#include <optional>
#include <string>

#include "image_codec/result.h"
#include "ui/mod/tree.h"

namespace tavun::ui::render {

void render_window(UiContext& ctx, WidgetId window);
// The device area of the window's frame that renders changed since the
// last call, taken (the next call answers only what renders change after
// this one): the whole frame after a full repaint, the bounding box of the
// repainted areas after partial ones; none when no render changed a pixel.
std::optional<canvas::Clip> take_changed(UiContext& ctx, WidgetId window);
// Records the window's revisions as those of its presented frame, as the
// presenting entry point does right after rendering.
void mark_presented(UiContext& ctx, WidgetId window);
// Renders the window and encodes its frame.
std::string export_ppm(UiContext& ctx, WidgetId window);
image_codec::Result<std::string> export_png(UiContext& ctx, WidgetId window);

}  // namespace tavun::ui::render
