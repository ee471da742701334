/*
 * Routes each delegated widget kind to the module that draws it, unpacking the node's variant
 * where a painter needs the payload rather than the whole widget. A node whose kind does not match
 * falls through std::get_if and draws nothing, so the caller need not check first. The camera
 * function only hands back a shared frame and paints nothing itself.
 */
#include "ui/render/delegated.h"

#include "device/camera.h"

#include "ui/canvas_widget/canvas_widget.h"
#include "ui/render/collections.h"
#include "ui/render/controls.h"
#include "ui/render/paint.h"
#include "ui/render/text_inputs.h"

namespace tavun::ui::render {

void paint_control(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    paint_control_widget(ctx, p, n, t);
}

void paint_text_input(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const bool focused = ctx.focus == n.id;
    // A single-line field gets its text span from here, 8 pixels in from each side of the box,
    // while the text area below receives no span.
    if (const auto* f = std::get_if<kinds::TextField>(&n.kind))
        paint_text_field(ctx.clock, ctx.headless, p, n, f->editor, f->editor.placeholder, f->password, n.rect.x + 8,
                         n.rect.x + n.rect.width - 8, t, focused);
    if (const auto* a = std::get_if<kinds::TextArea>(&n.kind))
        paint_text_area(ctx.clock, ctx.headless, p, n, a->editor, a->editor.placeholder, t, focused);
}

void paint_collection(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    paint_collection_widget(ctx, p, n, t);
}

void paint_canvas(const UiContext&, Painter& p, const WidgetNode& n) {
    if (const auto* c = std::get_if<kinds::Canvas>(&n.kind)) canvas_widget::paint(p, n, c->ops.data(), c->ops.size());
}

std::shared_ptr<const image_codec::RgbaImage> camera_frame(int64_t camera) {
    // A negative id has to be caught before the cast, which would turn -1 into the largest
    // uint64_t.
    if (camera < 0) return nullptr;
    return device::camera::latest_frame(static_cast<uint64_t>(camera));
}

}  // namespace tavun::ui::render
