// What the window renderer draws above a window's widget tree, in this
// order: the touch selection's handles and copy bubble, the window's
// overlays in list order (picker lists, menus, dialogs over a backdrop,
// popovers, the tooltip), then its toasts from the newest to the oldest.
#include <algorithm>
#include <cmath>

#include "ui/icons/icons.h"
#include "ui/layout/layout.h"
#include "ui/render/delegated.h"
#include "ui/render/geometry.h"
#include "ui/render/paint.h"
#include "ui/selection/selection.h"
#include "ui/text/text.h"
#include "ui/webview/webview.h"

namespace tavun::ui::render {

namespace {

// The frame buffer's clip narrowed to the device rectangle between two
// logical corners.
canvas::Clip clip_between(Painter& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return p.push_clip(x0, y0, x1 - x0, y1 - y0);
}

// The order matters: the fill covers the inner part of the shadow, and the border goes on last so
// that the fill does not hide it.
void framed_box(Painter& p, const Rect& b, const theme::Theme& t) {
    p.shadow(b.x, b.y, b.width, b.height, 8, 3, t);
    p.rrect(b.x, b.y, b.width, b.height, 8, t.surface);
    p.rrect_stroke(b.x, b.y, b.width, b.height, 8, 1, t.border);
}

// Picks dark or white ink from the fill's weighted brightness, ignoring its alpha. Pure yellow
// gives about 226 and gets the dark ink; pure blue gives about 29 and gets white.
uint32_t contrast(uint32_t fill) {
    const float luma = 0.299f * static_cast<float>((fill >> 16) & 0xFF) +
                       0.587f * static_cast<float>((fill >> 8) & 0xFF) + 0.114f * static_cast<float>(fill & 0xFF);
    return luma > 160.0f ? 0xFF0F172Au : 0xFFFFFFFFu;
}

void selection_marks(const UiContext& ctx, Painter& p, WidgetId w, const theme::Theme& t) {
    if (!ctx.selection || ctx.selection->window != w) return;
    const TextSelection& sel = *ctx.selection;
    const float s = p.scale;
    if (sel.handles && sel.anchor != sel.focus) {
        const uint64_t lo = std::min(sel.anchor, sel.focus), hi = std::max(sel.anchor, sel.focus);
        for (auto [offset, prefer_next] : {std::pair{lo, true}, std::pair{hi, false}}) {
            auto at = selection::point_of(sel.runs, ctx, offset, prefer_next);
            // Visibility is tested one pixel higher because point_visible excludes the bottom
            // edge; a point lying exactly on a ScrollView's bottom edge still gets its handle. The
            // circle is drawn straight into the frame buffer, so its centre and radius are
            // multiplied by the scale here.
            if (at && point_visible(ctx, sel.owner, at->first, at->second - 1))
                p.fb.fill_circle_aa(p.faded(t.primary), static_cast<float>(at->first) * s,
                                    static_cast<float>(at->second + 4) * s, 5.5f * s);
        }
    }
    // The bubble does not depend on the handles flag or on a non-empty selection. It swaps the
    // theme's text and surface colours to stand out from the page.
    if (sel.copy_bubble) {
        const int32_t bx = sel.copy_bubble_x, by = sel.copy_bubble_y;
        p.rrect(bx, by, 72, 36, 8, t.text);
        const char* label = "\xE5\xA4\x8D\xE5\x88\xB6";
        p.text(bx + 20, by + (36 - text_h(label, 14)) / 2, label, 14, t.surface);
    }
}

// Draws a picker's open list, but only while the overlay's widget still exists and is a Picker.
// Only rows that touch the viewport are visited, so a long option list costs no more than a short
// one.
void dropdown(const UiContext& ctx, Painter& p, WidgetId w, const Overlay& o, const theme::Theme& t) {
    const WidgetNode* n = o.widget ? ctx.find(*o.widget) : nullptr;
    const auto* picker = n ? std::get_if<kinds::Picker>(&n->kind) : nullptr;
    if (!picker) return;
    const layout::DropdownBox box = layout::dropdown_box(ctx, w, n->id);
    const Rect& b = box.rect;
    webview::note_overlay(w, b);
    framed_box(p, b, t);
    const int32_t V = std::max(b.height - 8, 0);
    // The content height is computed in 64 bits and capped, so a huge option count cannot overflow
    // the int32_t scroll arithmetic.
    const int64_t C64 = static_cast<int64_t>(picker->options.size()) * 32;
    const int32_t C = static_cast<int32_t>(std::min<int64_t>(C64, INT32_MAX));
    const bool bar = C > V && V > 0;
    // With a scrollbar, rows give up 10 more pixels: they end 14 in from the box's right edge, and
    // the thumb begins 8 in.
    int32_t TW = bar ? b.width - 18 : b.width - 8;
    if (TW < 11) TW = 10;
    const canvas::Clip saved = clip_between(p, b.x + 1, b.y + 4, b.x + 1 + std::max(b.width - 2, 0), b.y + 4 + V);
    const int32_t off = o.scroll;
    const int64_t n_opts = static_cast<int64_t>(picker->options.size());
    // The range is half-open, and the 31 rounds up to include a partly visible last row. With
    // offset 40 and viewport 160, first is 1 and last is 231 / 32 = 7, so rows 1 to 6 are drawn;
    // row 1 starts 8 pixels above the viewport and the clip cuts it.
    const int64_t first = std::max<int64_t>(off / 32, 0);
    const int64_t last = std::min<int64_t>(std::max<int64_t>((int64_t{off} + V + 31) / 32, 0), n_opts);
    for (int64_t i = first; i < last; i++) {
        const int32_t top = static_cast<int32_t>(b.y + 4 + 32 * i - off);
        const std::string& label = picker->options[static_cast<size_t>(i)];
        if (o.hovered && *o.hovered == static_cast<size_t>(i)) p.rrect(b.x + 4, top, TW, 32, 5, t.accent_soft);
        const bool selected = picker->selected == i;
        if (selected) icons::draw(p, "check", b.x + TW - 18, top + 8, 16, t.primary);
        p.text_styled(b.x + 12, top + (32 - text_h(label, 14)) / 2, label, 14, t.text, selected, false);
    }
    p.restore_clip(saved);
    if (bar) paint_vscrollbar(p, b.x + b.width, b.y + 4, V, C, off, t.text_muted);
}

// Stacks the items from 4 pixels below the box's top, 30 per item and 9 per separator. With the
// box at y 100, an item, a separator and an item start at 104, 134 and 143. Nothing clips the
// rows, so these heights have to fit the box that layout::menu_box returns.
void menu(const UiContext& ctx, Painter& p, WidgetId w, const Overlay& o, const theme::Theme& t) {
    const Rect b = layout::menu_box(ctx, w, o.items, o.x, o.y);
    webview::note_overlay(w, b);
    framed_box(p, b, t);
    int32_t r = b.y + 4;
    for (size_t i = 0; i < o.items.size(); i++) {
        const MenuItem& item = o.items[i];
        if (item.separator) {
            const int32_t x0 = p.R(b.x + 8), x1 = p.R(b.x + b.width - 8);
            p.fb.fill_rect(x0, p.R(r + 4), x1 - x0, p.hairline(), p.faded(t.border));
            r += 9;
            continue;
        }
        // A disabled item gets no highlight even when the pointer is over it, and an empty
        // `hovered` equals no index.
        if (o.hovered == i && item.enabled) p.rrect(b.x + 4, r, b.width - 8, 30, 5, t.accent_soft);
        const uint32_t colour = item.enabled ? t.text : t.placeholder;
        // The leading mark: a check for a checked item, else the item's own
        // icon, in the column before the label.
        if (item.checked.value_or(false))
            icons::draw(p, "check", b.x + 10, r + 7, 16, t.primary);
        else if (item.icon)
            icons::draw(p, *item.icon, b.x + 10, r + 7, 16, t.text_muted);
        p.text(b.x + 34, r + (30 - text_h(item.label, 14)) / 2, item.label, 14, colour);
        // The shortcut and the submenu arrow share the right-hand end of the row, so an item that
        // has both shows only the shortcut.
        if (!item.shortcut.empty()) {
            p.text(b.x + b.width - 14 - p.text_w(item.shortcut, 12), r + (30 - text_h(item.shortcut, 12)) / 2,
                   item.shortcut, 12, t.text_muted);
        } else if (!item.submenu.empty()) {
            icons::draw(p, "chevron-right", b.x + b.width - 24, r + 8, 14, t.text_muted);
        }
        r += 30;
    }
}

void dialog(const UiContext& ctx, Painter& p, WidgetId w, const Overlay& o, int32_t W, int32_t H,
            const theme::Theme& t) {
    // The backdrop covers the whole window and is drawn before the widget lookup, so the window is
    // dimmed even when the dialog's node is gone.
    p.rect(0, 0, W, H, t.backdrop);
    webview::note_overlay(w, Rect{0, 0, W, H});
    const WidgetNode* n = o.widget ? ctx.find(*o.widget) : nullptr;
    const auto* d = n ? std::get_if<kinds::Dialog>(&n->kind) : nullptr;
    if (!d) return;
    const Rect& r = n->rect;
    p.shadow(r.x, r.y, r.width, r.height, 12, 6, t);
    p.rrect(r.x, r.y, r.width, r.height, 12, t.surface);
    // Without a title the message moves up into the title's place, at 24 instead of 56 below the
    // top.
    int32_t start = r.y + 24;
    if (!d->title.empty()) {
        p.text_styled(r.x + 24, r.y + 24, d->title, 18, t.text, true, false);
        start = r.y + 56;
    }
    if (!d->message.empty()) {
        // The wrap width leaves 24 pixels on each side, matching the x at which the lines are
        // drawn.
        const auto lines = text::wrap_lines_weighted(d->message, 14, r.width - 48, false);
        for (size_t k = 0; k < lines.size(); k++)
            p.text(r.x + 24, start + 20 * static_cast<int32_t>(k), lines[k], 14, t.text_muted);
    }
    // The content is an ordinary widget subtree painted through the main dispatcher, over the
    // panel but before the buttons, which therefore end up on top if the two overlap.
    if (d->content) paint(ctx, p, *d->content, t);
    const std::vector<DialogButton> buttons = dialog_buttons(p, d->buttons, r.x, r.width);
    // The button row is 36 high and ends 24 above the dialog's bottom: for a dialog from y 100
    // with height 200 it runs from 240 to 276. The hover test below uses the same limits, so the
    // two must change together.
    const int32_t by = r.y + r.height - 60;
    for (size_t i = 0; i < buttons.size(); i++) {
        const DialogButton& b = buttons[i];
        const bool hovered = ctx.pointer_x >= b.x && ctx.pointer_x < b.x + b.width && ctx.pointer_y >= by &&
                             ctx.pointer_y < r.y + r.height - 24;
        // The last button takes the primary colours, so a dialog with a single button shows it as
        // primary.
        const bool primary = i + 1 == buttons.size();
        uint32_t label_colour;
        if (primary) {
            p.rrect(b.x, by, b.width, 36, 6, hovered ? t.primary_hover : t.primary);
            label_colour = t.on_primary;
        } else {
            p.rrect(b.x, by, b.width, 36, 6, hovered ? t.surface_alt : t.surface);
            p.rrect_stroke(b.x, by, b.width, 36, 6, 1, t.border);
            label_colour = t.text;
        }
        p.text(b.x + (b.width - p.text_w(b.label, 14)) / 2, by + (36 - text_h(b.label, 14)) / 2, b.label, 14,
               label_colour);
    }
}

void popover(const UiContext& ctx, Painter& p, WidgetId w, const Overlay& o, const theme::Theme& t) {
    const WidgetNode* n = o.widget ? ctx.find(*o.widget) : nullptr;
    const auto* k = n ? std::get_if<kinds::Popover>(&n->kind) : nullptr;
    if (!k) return;
    const Rect& r = n->rect;
    webview::note_overlay(w, r);
    // Unset or small style values fall back to defaults: a radius below 1 becomes 8, and
    // elevations up to 3 all draw with 3.
    const int32_t radius = n->style.radius < 1 ? 8 : n->style.radius;
    const int32_t blur = n->style.elevation < 4 ? 3 : n->style.elevation;
    p.shadow(r.x, r.y, r.width, r.height, radius, blur, t);
    p.rrect(r.x, r.y, r.width, r.height, radius, n->style.colors[0].value_or(t.surface));
    p.rrect_stroke(r.x, r.y, r.width, r.height, radius, 1, n->style.colors[2].value_or(t.border));
    if (k->content) {
        // Content larger than the popover is cut at its rectangle, and the earlier clip is put
        // back for the overlays that follow. The clip is rectangular, so it does not follow the
        // rounded corners.
        const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
        paint(ctx, p, *k->content, t);
        p.restore_clip(saved);
    }
}

void tooltip(Painter& p, WidgetId w, const Overlay& o, int32_t W, int32_t H, const theme::Theme& t) {
    const int32_t tw = p.text_w(o.text, 12);
    const int32_t bw = tw + 16;
    // The box is 16 wider than its text, so this limit keeps its right edge at least 4 pixels
    // inside the window: with W 800 and text 100 wide, x is at most 680 and the box ends at 796.
    // The left limit is applied afterwards and wins in a very narrow window.
    int32_t x = std::min(o.x, W - 20 - tw);
    if (x < 5) x = 4;
    // Below the pointer when the pointer is 30 or more above the bottom
    // edge, else above it.
    const int32_t y = o.y + 30 <= H ? o.y + 20 : o.y - 40;
    p.rrect(x, y, bw, 26, 5, t.tooltip);
    webview::note_overlay(w, Rect{x, y, bw, 26});
    p.text(x + 8, y + (26 - text_h(o.text, 12)) / 2, o.text, 12, t.on_tooltip);
}

// Stacks toasts upwards from the bottom, each 40 high with a gap of 8; the newest ends 24 pixels
// above the window's edge. The step sits in the loop header, so a toast skipped by `continue`
// still keeps its slot and the older ones do not jump.
void toasts(const UiContext& ctx, Painter& p, WidgetId w, int32_t W, int32_t H, const theme::Theme& t) {
    auto it = ctx.toasts.find(w);
    if (it == ctx.toasts.end()) return;
    const int32_t M = W - 32;
    int32_t top = H - 64;
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e, top -= 48) {
        // The extra 56 makes room for the icon column of 40 before the text and 16 after it. The
        // cap leaves 16 pixels on each side of the window.
        const int32_t bw = std::min(p.text_w(e->text, 14) + 56, M);
        const int32_t x = (W - bw) / 2;
        // The comparison comes first because the subtraction is unsigned and would wrap to a huge
        // value once the clock has passed the expiry.
        const uint64_t remaining = e->expires > ctx.clock ? e->expires - ctx.clock : 0;
        // An expired toast waits for the next tick at opacity 0: it shows
        // nothing (text faded to alpha 0 would otherwise draw opaque).
        if (remaining == 0) continue;
        const float saved_opacity = p.opacity;
        // Over the last 300 clock units the opacity falls in a straight line, so 150 remaining
        // gives half. It multiplies the painter's current opacity and is restored after each
        // toast; otherwise one toast's fade would carry over to the next.
        if (remaining < 300) p.opacity *= static_cast<float>(remaining) / 300.0f;
        uint32_t fill = t.tooltip;
        const char* icon = "info";
        if (e->kind == "error" || e->kind == "danger") {
            fill = t.danger;
            icon = "error";
        } else if (e->kind == "success") {
            fill = t.success;
            icon = "check";
        } else if (e->kind == "warning") {
            fill = t.warning;
            icon = "warning";
        }
        const uint32_t ink = contrast(fill);
        p.shadow(x, top, bw, 40, 8, 3, t);
        p.rrect(x, top, bw, 40, 8, fill);
        webview::note_overlay(w, Rect{x, top, bw, 40});
        icons::draw(p, icon, x + 14, top + 11, 18, ink);
        // Text in a toast narrowed by the cap is cut 12 pixels before the right edge instead of
        // running past the box.
        const canvas::Clip saved = clip_between(p, x, top, x + bw - 12, top + 40);
        p.text(x + 40, top + (40 - text_h(e->text, 14)) / 2, e->text, 14, ink);
        p.restore_clip(saved);
        p.opacity = saved_opacity;
    }
}

}  // namespace

void paint_window_overlays(const UiContext& ctx, Painter& p, WidgetId w, const theme::Theme& t) {
    // Only the dialog backdrop, tooltips and toasts are placed against the window size; the other
    // overlays take their boxes from the layout module or from their own node.
    const auto [W, H] = ctx.window_size(w);
    selection_marks(ctx, p, w, t);
    if (auto it = ctx.overlays.find(w); it != ctx.overlays.end()) {
        for (const Overlay& o : it->second) {
            switch (o.kind) {
                case Overlay::Dropdown: dropdown(ctx, p, w, o, t); break;
                case Overlay::Menu: menu(ctx, p, w, o, t); break;
                case Overlay::Dialog: dialog(ctx, p, w, o, W, H, t); break;
                case Overlay::Popover: popover(ctx, p, w, o, t); break;
                case Overlay::Tooltip: tooltip(p, w, o, W, H, t); break;
            }
        }
    }
    toasts(ctx, p, w, W, H, t);
}

}  // namespace tavun::ui::render
