// ui/webview painting: what the frame buffer shows of a WebView widget and
// the placement record the pass after the frame (sync_native) works from.
// The native page view floats above the frame buffer, so under a shown host
// the widget only paints a white backing; while an overlay hides the host
// the page's snapshot stands in for it; otherwise (no host yet, a failed,
// headless or hidden view) the placeholder says what is going on.
#include <algorithm>

#include "image_codec/codec.h"
#include "ui/icons/icons.h"
#include "ui/mod/notify.h"
#include "ui/webview/webview.h"

namespace tavun::ui::webview {

namespace {
constexpr size_t BG = 0;
constexpr int32_t STATUS_MIN_HEIGHT = 91;

WidgetId window_of(const UiContext& ctx, const WidgetNode& n) {
    const WidgetNode* at = &n;
    for (int visited = 0; at && visited < 10000; ++visited) {
        if (at->kind_of() == WidgetKind::Window) return at->id;
        at = at->parent ? ctx.find(*at->parent) : nullptr;
    }
    return 0;
}

void paint_placeholder(render::Painter& p, const WidgetNode& n, const View& v, const theme::Theme& t) {
    const Rect& r = n.rect;
    const int32_t radius = n.style.radius >= 7 ? n.style.radius : 6;
    p.rrect(r.x, r.y, r.width, r.height, radius, n.style.colors[BG].value_or(t.surface_alt));
    p.rrect_stroke(r.x, r.y, r.width, r.height, radius, 1, t.border);
    const bool tall = r.height >= STATUS_MIN_HEIGHT;
    const int32_t size = std::min(r.height - 16 >= 13 ? r.height - 16 : 12, 32);
    const int32_t left = r.x + (r.width - size) / 2;
    const int32_t top = r.y + r.height / 2 - size / 2 - (tall ? 14 : 0);
    if (v.error)
        icons::draw(p, "warning", left, top, size, t.warning);
    else
        icons::draw(p, "globe", left, top, size, t.text_muted);
    if (!tall) return;
    const std::string text = status_text(v);
    const int32_t width = p.text_w(text, 12);
    int32_t d = (r.width - width) / 2;
    if (d <= 12) d = 12;
    const canvas::Clip saved = p.push_clip(r.x + 12, r.y, r.width - 24, r.height);
    p.text(r.x + d, top + size + 10, text, 12, t.text_muted);
    p.restore_clip(saved);
}
}  // namespace

std::string status_text(const View& v) {
    if (v.error) return "WebView unavailable: " + *v.error;
    if (v.loading || v.create_requested) return "Loading\xE2\x80\xA6";
    return v.url.empty() ? "about:blank" : v.url;
}

std::string state_label(WidgetId id) {
    const View* v = find(id);
    if (!v) return {};
    return v->title.empty() ? v->url : v->title;
}

void paint(const UiContext& ctx, render::Painter& p, const WidgetNode& n, const theme::Theme& t) {
    View* v = find_mut(n.id);
    if (!v) return;
    const Rect& r = n.rect;
    const render::Painter::DeviceRect d = p.device(r.x, r.y, r.width, r.height);
    v->window = window_of(ctx, n);
    v->painted = true;
    v->rect = r;
    v->pixel_rect = Rect{d.x, d.y, d.w, d.h};
    v->clip = Edges{p.fb.clip.x0, p.fb.clip.y0, p.fb.clip.x1, p.fb.clip.y1};
    if (v->host && !v->covered) {
        p.rect(r.x, r.y, r.width, r.height, 0xFFFFFFFFu);
        return;
    }
    if (v->covered && v->snapshot) {
        const image_codec::RgbaImage& img = *v->snapshot;
        p.image(img, 0, 0, static_cast<float>(img.width), static_cast<float>(img.height), r.x, r.y, r.width, r.height,
                0);
        return;
    }
    paint_placeholder(p, n, *v, t);
}

// The picture is stored whenever its view is still there: the incarnation
// that asked for it is not checked.
void store_snapshot(WidgetId id, const WeakEpoch&, const Completion& r) {
    View* v = find_mut(id);
    if (!v) return;
    v->snapshot_pending = false;
    std::optional<image_codec::RgbaImage> img;
    if (r.ok)
        if (auto decoded = image_codec::decode_png(r.text); decoded.ok()) img = std::move(decoded.value());
    // A failed snapshot still ends the overlay's wait: a white picture
    // stretched over the view stands in for the page.
    if (!img) img = image_codec::RgbaImage::create(1, 1, 0xFFFFFFFFu).value();
    v->snapshot = std::move(*img);
    notify_ui_updated();
}

}  // namespace tavun::ui::webview
