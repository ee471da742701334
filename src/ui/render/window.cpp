/*
 * A frame starts by catching up with theme, font and layout changes, then decides between
 * repainting the damage and repainting everything, and paints into a frame buffer taken out of the
 * context's map and put back at the end. The revisions that allow reuse are written by
 * mark_presented, not by the render itself, so a caller that shows the frame has to call it
 * afterwards. Changed areas gather per window until take_changed removes them. The exports run the
 * same render and encode the stored frame.
 */
#include "ui/render/window.h"

#include <algorithm>
#include <cmath>

#include "font/font.h"
#include "image_codec/codec.h"
#include "ui/refresh/refresh.h"
#include "ui/render/delegated.h"
#include "ui/render/paint.h"
#include "ui/render/painter.h"
#include "ui/selection/selection.h"
#include "ui/theme/theme.h"
#include "ui/webview/webview.h"

namespace tavun::ui::render {

namespace {
// The value is already whole after floor, so round_sat only adds the saturation and the NaN
// handling.
int32_t floor_sat(float v) { return round_sat(std::floor(v)); }
int32_t ceil_sat(float v) { return round_sat(std::ceil(v)); }

// Styles that name theme tokens take the new theme's colours, in every
// window; the revisions rise so that every window lays out and repaints.
bool follow_theme(UiContext& ctx) {
    const uint64_t gen = theme::generation();
    // The generation is kept per context, so just the first window rendered after a change gets
    // true; the others repaint because their layout revision has risen.
    if (gen == ctx.theme_generation) return false;
    ctx.theme_generation = gen;
    refresh::invalidate_layout();
    for (auto& [id, n] : ctx.widgets)
        if (n.style.has_tokens()) n.style.resolve_tokens();
    return true;
}

// Other fonts measure and draw other glyphs: every window lays out and
// repaints in full.
bool follow_fonts(UiContext& ctx) {
    const uint64_t gen = font::fonts_generation();
    if (gen == ctx.font_generation) return false;
    ctx.font_generation = gen;
    refresh::invalidate_layout();
    return true;
}
}  // namespace

void render_window(UiContext& ctx, WidgetId w) {
    // Kept in its own variable and run first: placed on the right of the || below, it would be
    // skipped whenever the theme had changed as well.
    const bool fonts_changed = follow_fonts(ctx);
    const bool theme_changed = follow_theme(ctx) || fonts_changed;
    ctx.frames_rendered++;
    const WidgetNode* win = ctx.find(w);
    const bool is_window = win && win->kind_of() == WidgetKind::Window;
    const auto [W, H] = ctx.window_size(w);
    if (is_window) ctx.compute_layout(w, 0, 0, W, H);
    // A selection shown in this window follows the new layout, or goes.
    if (ctx.selection && ctx.selection->window == w) selection::revalidate(ctx);
    // Read after the theme and font checks, which can raise it; an older value could make an
    // outdated frame look reusable.
    const refresh::Revision layout = refresh::window_layout_revision(w);
    const float s = ctx.scale;
    const int32_t DW = round_sat(static_cast<float>(W) * s), DH = round_sat(static_cast<float>(H) * s);
    // Taken before the reuse decision, so a full repaint uses up the pending damage too.
    const std::optional<Rect> damage = refresh::take_damage(w);

    auto found = ctx.framebuffers.find(w);
    const bool had = found != ctx.framebuffers.end();
    bool reuse = !theme_changed && had && found->second.width == DW && found->second.height == DH;
    if (reuse) {
        auto rr = ctx.rendered_revision.find(w);
        auto rl = ctx.rendered_layout_revision.find(w);
        reuse = rr != ctx.rendered_revision.end() && rr->second.first == refresh::paint_revision() &&
                rl != ctx.rendered_layout_revision.end() && rl->second == layout;
    }
    canvas::Framebuffer fb;
    if (had) {
        // While painting runs, the map holds no entry for this window; the buffer is stored again
        // as the last step.
        fb = std::move(found->second);
        ctx.framebuffers.erase(found);
        const int32_t bw = std::max(DW, 1), bh = std::max(DH, 1);
        if (fb.width != bw || fb.height != bh) fb.resize(bw, bh);
    } else if (auto made = canvas::Framebuffer::create(DW, DH); made.ok()) {
        fb = std::move(made.value());
    }
    fb.clip = {0, 0, fb.width, fb.height};

    const theme::Theme T = theme::current();
    // Looked up again because layout and selection work has run on the context since the first
    // lookup.
    win = ctx.find(w);
    const uint32_t B = is_window && win->style.colors[0] ? *win->style.colors[0] : T.background;
    // A matching frame without damage is still repainted in full, since nothing tells which part
    // to redraw.
    const bool partial = reuse && damage.has_value();
    webview::begin_frame(w, !partial);
    if (partial) {
        const Rect& d = *damage;
        const int32_t left = floor_sat(static_cast<float>(d.x) * s);
        const int32_t top = floor_sat(static_cast<float>(d.y) * s);
        // The sum is widened first so that x + width cannot overflow. At scale 1.25, x = 3 with
        // width 2 spans 3.75 to 6.25 and is widened to 3 to 7, so partly touched pixels are
        // redrawn too.
        const int32_t right = ceil_sat(static_cast<float>(int64_t{d.x} + d.width) * s);
        const int32_t bottom = ceil_sat(static_cast<float>(int64_t{d.y} + d.height) * s);
        canvas::Clip c = fb.clip;
        c.x0 = std::max(c.x0, left);
        c.y0 = std::max(c.y0, top);
        c.x1 = std::max(c.x0, std::min(c.x1, right));
        c.y1 = std::max(c.y0, std::min(c.y1, bottom));
        fb.clip = c;
        // The rectangle is the whole frame, but the clip set above confines the fill to the
        // damage.
        fb.fill_rect(0, 0, DW, DH, B);
    } else {
        fb.clear(B);
    }
    // Every pixel this frame may change lies in its clip.
    const canvas::Clip changed = fb.clip;

    Painter p(fb, s);
    if (is_window) {
        const OptId root = std::get<kinds::Window>(win->kind).content;
        const OptId menubar = win->menu;
        // The table outlives the frame so that its storage is reused. The painter borrows it just
        // for the tree and menu bar; the pointer is cleared before the overlays, which are painted
        // without culling.
        thread_local InkBounds ink;
        ink_bounds(ctx, p, {root.value_or(0), menubar.value_or(0)}, ink);
        p.ink = &ink;
        if (root) paint(ctx, p, *root, T);
        if (menubar) paint(ctx, p, *menubar, T);
        p.ink = nullptr;
    }
    paint_window_overlays(ctx, p, w, T);
    // What this frame changed joins what the desktop view has not taken yet.
    if (changed.x1 > changed.x0 && changed.y1 > changed.y0) {
        auto [at, fresh] = ctx.changed_areas.try_emplace(w, changed);
        if (!fresh) {
            canvas::Clip& c = at->second;
            // The union is one bounding box: columns 0 to 10 and 50 to 60 become 0 to 60,
            // including the untouched pixels between.
            c = {std::min(c.x0, changed.x0), std::min(c.y0, changed.y0), std::max(c.x1, changed.x1),
                 std::max(c.y1, changed.y1)};
        }
    }
    if (partial) fb.clip = {0, 0, fb.width, fb.height};
    ctx.framebuffers.insert_or_assign(w, std::move(fb));
}

std::optional<canvas::Clip> take_changed(UiContext& ctx, WidgetId w) {
    auto it = ctx.changed_areas.find(w);
    if (it == ctx.changed_areas.end()) return std::nullopt;
    const canvas::Clip c = it->second;
    ctx.changed_areas.erase(it);
    return c;
}

// Call this before anything else changes the window: a revision raised after the render would be
// recorded as already drawn, and the next frame could keep outdated pixels.
void mark_presented(UiContext& ctx, WidgetId w) {
    ctx.rendered_revision[w] = refresh::window_revision(w);
    ctx.rendered_layout_revision[w] = refresh::window_layout_revision(w);
}

std::string export_ppm(UiContext& ctx, WidgetId w) {
    render_window(ctx, w);
    // The lookup relies on render_window storing a buffer on every call. An export also uses up
    // pending damage and adds to the changed areas, but does not mark the frame as presented.
    return ctx.framebuffers.at(w).export_ppm();
}

image_codec::Result<std::string> export_png(UiContext& ctx, WidgetId w) {
    render_window(ctx, w);
    return ctx.framebuffers.at(w).export_png();
}

}  // namespace tavun::ui::render
