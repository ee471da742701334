#include "ui/render/delegated.h"

#include "ui/render/paint.h"

namespace tavun::ui::render {

void paint_control(const UiContext&, Painter&, const WidgetNode&, const theme::Theme&) {}

void paint_text_input(const UiContext&, Painter&, const WidgetNode&, const theme::Theme&) {}

void paint_collection(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    paint_box(p, n, t);
    if (n.kind_of() != WidgetKind::ListView) return;
    const Rect& r = n.rect;
    const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
    for (WidgetId child : n.children()) paint(ctx, p, child, t);
    p.restore_clip(saved);
}

void paint_canvas(const UiContext&, Painter&, const WidgetNode&) {}

std::optional<image_codec::RgbaImage> camera_frame(int64_t) { return std::nullopt; }

void paint_selection_highlight(const UiContext&, Painter&, const WidgetNode&) {}

void paint_window_overlays(const UiContext&, Painter&, WidgetId, const theme::Theme&) {}

}  // namespace tavun::ui::render
