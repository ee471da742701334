// ui/render/paint: drawing one widget and everything below it into the
// window's frame buffer, after layout has written every rectangle. The
// dispatcher decides whether anything is drawn (unknown, hidden, empty or
// too faint widgets draw nothing), sets the widget's opacity and pending
// hover fill, draws by kind and paints children from inside that drawing,
// so they inherit opacity and clip. Everything is in logical pixels through
// the painter, which scales, fades and clips.
//
// The shared pieces live here (box, focus ring, field box, fitted images,
// text lines); controls, text inputs, tables, lists, trees, markdown, the
// canvas widget and the selection highlight are drawn through the entry
// points of ui/render/delegated.h.
//
// Culling: with the painter's ink table set (`ink_bounds`), a subtree whose
// ink bounds lie wholly outside the current clip is skipped; the bounds
// cover everything the subtree can touch, so the pixels are the same as
// without culling. UI thread only, the context borrowed for the frame.
#pragma once

#include <cstdint>

#include "image_codec/image.h"
#include "ui/mod/tree.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"

namespace tavun::ui::render {

void paint(const UiContext& ctx, Painter& p, WidgetId id, const theme::Theme& t);
// Shadow, fill (the pending hover fill, taken, else the style background)
// and border of the widget's rectangle.
void paint_box(Painter& p, const WidgetNode& n, const theme::Theme& t);
// The ring around the focused widget while keyboard focus is visible.
void focus_ring(const UiContext& ctx, Painter& p, const WidgetNode& n, uint32_t colour, int32_t radius);
// Background and frame of a text field, text area or picker; the radius used.
int32_t paint_field_box(Painter& p, const WidgetNode& n, const theme::Theme& t, bool focused, bool hovered);
void draw_fitted(Painter& p, const image_codec::RgbaImage& img, Fit fit, int32_t x, int32_t y, int32_t w,
                 int32_t h, int32_t radius);
// The wrapped lines of a Text widget.
void paint_text_lines(const WidgetNode& n, Painter& p, uint32_t colour, float scale);

// The style text colour, else the theme's text colour.
uint32_t text_colour(const WidgetNode& n, const theme::Theme& t);
// "cover" 1, "fill" and "stretch" 2, "none" 3, anything else 0 (lower-cased).
Fit fit_from_name(std::string_view name);
// An Image fallback of the form "color:" and up to 8 hex digits (an
// optional "+"), as the ARGB word the digits give.
std::optional<uint32_t> fallback_colour(std::string_view fallback);

// Conservative ink bounds (logical) of the subtrees below `roots`, for
// culling, into `out` (emptied first); hidden subtrees get none.
void ink_bounds(const UiContext& ctx, const Painter& p, std::initializer_list<WidgetId> roots, InkBounds& out);

}  // namespace tavun::ui::render
