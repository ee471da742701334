#include "ui/mod/present.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "callable/callable.h"
#include "font/font.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"
#include "ui/render/painter.h"
#include "ui/render/window.h"
#include "ui/theme/theme.h"
#include "ui/widgets/content.h"
#include "value/pval.h"

namespace tavun::ui::present {

namespace {

// The renderer's device size: round(v x scale), at least 1.
int32_t scaled(int32_t v, float scale) { return std::max(render::round_sat(static_cast<float>(v) * scale), 1); }

// Scroll views of the window whose end is in view and whose content height
// moved since their callback last ran; each marked with the height.
std::vector<Pval> reach_end_callbacks(UiContext& ctx, WidgetId window) {
    std::vector<Pval> due;
    bool any = false;
    for (const auto& [id, n] : ctx.widgets)
        if (n.slots[static_cast<size_t>(Slot::ReachEnd)]) any = true;
    if (!any) return due;
    auto [w, h] = ctx.window_size(window);
    ctx.compute_layout(window, 0, 0, w, h);
    std::vector<WidgetId> ids;
    for (const auto& [id, n] : ctx.widgets) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (WidgetId id : ids) {
        WidgetNode* n = ctx.find(id);
        auto* sv = n ? std::get_if<kinds::ScrollView>(&n->kind) : nullptr;
        if (!sv || sv->horizontal) continue;
        const std::optional<Pval>& cb = n->slots[static_cast<size_t>(Slot::ReachEnd)];
        if (!cb || type_code(*cb) == TAVUN_T_NULL) continue;
        if (!refresh::visible(ctx, id) || !ctx.is_ancestor_or_self(window, id)) continue;
        int32_t viewport = n->rect.height - n->style.padding[0] - n->style.padding[2];
        if (sv->content_height <= 0 || viewport <= 0) continue;
        if (int64_t{viewport} + sv->scroll_y < int64_t{sv->content_height} - n->reach_end_threshold) continue;
        if (sv->content_height == n->reach_end_marker) continue;
        n->reach_end_marker = sv->content_height;
        due.push_back(*cb);
    }
    return due;
}

}  // namespace

std::pair<int32_t, int32_t> frame_size(const UiContext& ctx, WidgetId window) {
    auto [w, h] = ctx.window_size(window);
    return {scaled(w, ctx.scale), scaled(h, ctx.scale)};
}

const canvas::Framebuffer* frame_of(const UiContext& ctx, WidgetId window) {
    auto it = ctx.framebuffers.find(window);
    return it == ctx.framebuffers.end() ? nullptr : &it->second;
}

bool stale(const UiContext& ctx, WidgetId window) {
    const canvas::Framebuffer* f = frame_of(ctx, window);
    if (!f) return true;
    auto [pw, ph] = frame_size(ctx, window);
    if (f->width != pw || f->height != ph) return true;
    if (ctx.theme_generation != theme::generation()) return true;
    if (ctx.font_generation != font::fonts_generation()) return true;
    auto lr = ctx.rendered_layout_revision.find(window);
    if (lr == ctx.rendered_layout_revision.end() || lr->second != refresh::window_layout_revision(window)) return true;
    auto wr = ctx.rendered_revision.find(window);
    return wr == ctx.rendered_revision.end() || wr->second != refresh::window_revision(window);
}

void paint_window(UiContext& ctx, WidgetId window) {
    if (!ctx.find(window)) return;
    render::render_window(ctx, window);
    render::mark_presented(ctx, window);
}

namespace {

// Rows that lazy lists show without a widget yet: at most three building
// passes (a built row may change the layout and show more). False when a
// builder's exception waits in the capture slot.
bool build_rows(WidgetId window) {
    for (int pass = 0; pass < 3; pass++) {
        if (widgets::build_list_rows(window) == 0) break;
        if (exceptions::pending()) return false;
    }
    return !exceptions::pending();
}

}  // namespace

void render(WidgetId window) {
    take_render_dirty();
    if (exceptions::pending()) return;
    // The rows first, so that the scroll views' end is judged with the
    // content the window shows; each round of end callbacks may add items,
    // whose rows are built before the next look.
    if (!build_rows(window)) return;
    for (int round = 0; round < 3; round++) {
        std::vector<Pval> due = with_context([&](UiContext& c) { return reach_end_callbacks(c, window); });
        if (due.empty()) break;
        for (const Pval& cb : due) {
            if (exceptions::pending()) return;
            invoke_ui_callback(cb);
        }
        if (exceptions::pending()) return;
        if (!build_rows(window)) return;
    }
    // Damage tracking: a frame whose tree, layout, animation state (every
    // tick that moves something raises a revision or adds damage), theme,
    // fonts and size are those of the presented one is kept as it is.
    with_context([&](UiContext& c) {
        if (stale(c, window)) paint_window(c, window);
    });
}

namespace {

// Points to device pixels: truncated toward zero, saturated, NaN as 0.
int32_t device_px(int32_t v, float scale) {
    const float f = static_cast<float>(v) * scale;
    if (std::isnan(f)) return 0;
    if (f >= 2147483647.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(f);
}

}  // namespace

std::optional<WidgetImage> widget_image(WidgetId id) {
    OptId window = with_context([&](UiContext& ctx) { return ctx.window_of(id); });
    if (!window) return std::nullopt;
    render(*window);
    return with_context([&](UiContext& ctx) -> std::optional<WidgetImage> {
        const canvas::Framebuffer* frame = frame_of(ctx, *window);
        if (!frame) {
            render::render_window(ctx, *window);
            frame = frame_of(ctx, *window);
        }
        const WidgetNode* n = ctx.find(id);
        if (!frame || !n) return std::nullopt;
        int64_t x = 0, y = 0, w = frame->width, h = frame->height;
        if (id != *window) {
            x = device_px(n->rect.x, ctx.scale);
            y = device_px(n->rect.y, ctx.scale);
            w = device_px(n->rect.width, ctx.scale);
            h = device_px(n->rect.height, ctx.scale);
        }
        // Cut at the frame's right and bottom edges; a rectangle starting
        // left of or above the frame is also kept within the frame's size,
        // so the image never outgrows the frame it is read from.
        w = std::max<int64_t>(std::min<int64_t>({w, frame->width - x, frame->width}), 1);
        h = std::max<int64_t>(std::min<int64_t>({h, frame->height - y, frame->height}), 1);
        WidgetImage img;
        img.width = static_cast<int32_t>(w);
        img.height = static_cast<int32_t>(h);
        img.pixels.assign(static_cast<size_t>(w * h), 0xFFFFFFFFu);
        for (int64_t r = 0; r < h; r++) {
            const int64_t fy = y + r;
            if (fy < 0 || fy >= frame->height) continue;
            for (int64_t c = 0; c < w; c++) {
                const int64_t fx = x + c;
                if (fx < 0 || fx >= frame->width) continue;
                img.pixels[static_cast<size_t>(r * w + c)] =
                    frame->pixels[static_cast<size_t>(fy * frame->width + fx)] | 0xFF000000u;
            }
        }
        return img;
    });
}

}  // namespace tavun::ui::present
