// ui/mod/present: the frame buffer of every window of the UI thread and the
// one render step every presenting entry point (the canvas entries, the
// phone host's frame, the desktop view) goes through.
//
// A window's frame holds its size in logical pixels times the UI scale,
// each rounded half away from zero (400 by 300 logical for an id that is
// not a Window). Rendering lays the window out, runs the reach-end
// callbacks of its scroll views (at most three rounds, each callback once
// per content height), then paints: through the painter a rendering module
// installs (set_painter), else the theme's background only. The revisions
// a frame was painted at are recorded in the context; a frame is stale
// once they, its pixel size or the theme generation moved.
//
// UI thread only; the frame store is per thread and read under the context
// borrow's rules (no callback runs while a frame is referenced).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "canvas/framebuffer.h"
#include "ui/mod/tree.h"

namespace tavun::ui::present {

// Paints the window's tree into `frame` (already sized and cleared to the
// theme background); the scale maps logical to device pixels.
using PainterFn = void (*)(UiContext& ctx, WidgetId window, canvas::Framebuffer& frame);
void set_painter(PainterFn painter);

// The pixel size the window's frame must have.
std::pair<int32_t, int32_t> frame_size(const UiContext& ctx, WidgetId window);
// The thread's frame of the window, or null (never rendered).
canvas::Framebuffer* frame_of(WidgetId window);
bool has_frame(WidgetId window);
void forget_frame(WidgetId window);
// Lays out (when stale), sizes the frame and paints it; records the
// revisions. Under the context borrow; runs no script code.
void paint_window(UiContext& ctx, WidgetId window);
bool stale(const UiContext& ctx, WidgetId window);

// ui_canvas_render: the whole render with its callback rounds. Returns
// nothing; a callback's exception is raised or captured by its rules.
void render(WidgetId window);

}  // namespace tavun::ui::present
