// ui/mod/present: the one render step every presenting entry point (the
// canvas entries, the phone host's frame, the desktop view) goes through.
//
// Rendering a window runs the reach-end callbacks of its scroll views
// first (at most three rounds, each callback once per content height),
// then renders its frame (ui/render/window.h: layout, full or damage-only
// painting into the context's frame buffer of the window, its logical size
// times the UI scale) and records the revisions it was presented at. A
// frame is stale once they, its pixel size, the theme or the fonts moved;
// a frame that is not stale is neither rendered nor presented again (the
// check is all an unchanged frame costs).
// An id the context does not know gets no frame.
//
// UI thread only. A frame pointer stays valid until the next render,
// resize or close of that window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canvas/framebuffer.h"
#include "ui/mod/tree.h"

namespace tavun::ui::present {

// The pixel size the window's frame must have.
std::pair<int32_t, int32_t> frame_size(const UiContext& ctx, WidgetId window);
// The window's frame, or null (never rendered, or an unknown id).
const canvas::Framebuffer* frame_of(const UiContext& ctx, WidgetId window);
// Renders the frame and records the revisions; runs no script code.
void paint_window(UiContext& ctx, WidgetId window);
bool stale(const UiContext& ctx, WidgetId window);

// ui_canvas_render: the reach-end rounds, then paint_window. A callback's
// exception is raised or captured by its rules and stops the render.
void render(WidgetId window);

// A widget's pixels as its window shows them: rows top first, every pixel
// opaque (alpha forced to 255), at least one pixel each way.
struct WidgetImage {
    std::vector<uint32_t> pixels;
    int32_t width = 1, height = 1;
};
// Renders the widget's window now and copies the widget's rectangle (in
// device pixels, the whole frame for the window itself) out of its frame,
// cut at the frame's right and bottom edges; pixels outside the frame stay
// white. None for a widget outside any window or an unknown id.
std::optional<WidgetImage> widget_image(WidgetId id);

}  // namespace tavun::ui::present
