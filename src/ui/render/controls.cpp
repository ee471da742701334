/*
 * Paints the small controls, from buttons to menu bars. paint_control_widget tests the widget's
 * kind and hands it to one painter, which takes its geometry from the node and its hover, press,
 * drag and overlay state from the context. Nothing in the node or context is changed, so what
 * appears depends on their state, the theme and the painter. Shapes are laid from back to front,
 * and where a control has a focus ring it comes last. Button colours are worked out apart from the
 * drawing, in button_colors.
 */
#include "ui/render/controls.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "font/font.h"
#include "ui/icons/icons.h"
#include "ui/render/geometry.h"
#include "ui/render/paint.h"

namespace tavun::ui::render {

namespace {

// Indexes into a style's colors, whose entries are optional: an unset one falls back to the theme.
constexpr int BG = 0, TEXT = 1, BORDER = 2;

// Compares an optional id with a plain one, so no hovered widget at all gives false.
bool is_hovered(const UiContext& ctx, const WidgetNode& n) { return ctx.hovered == n.id; }
bool is_pressed(const UiContext& ctx, const WidgetNode& n) { return ctx.pressed_widget == n.id; }

// R, G and B times a factor, rounded half away from zero and capped at 255;
// alpha FF.
uint32_t scaled(uint32_t c, float f) { return theme::shade(c, f); }

int32_t sat(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The overlays of the widget's window.
const std::vector<Overlay>* overlays_of(const UiContext& ctx, WidgetId id) {
    // Null means no window or no overlays there, and callers test for it. The pointer leads into
    // the context's map and is good only while that entry stays.
    OptId w = ctx.window_of(id);
    if (!w) return nullptr;
    auto it = ctx.overlays.find(*w);
    return it == ctx.overlays.end() ? nullptr : &it->second;
}

void button(const UiContext& ctx, Painter& p, const WidgetNode& n, const kinds::Button& b, const theme::Theme& t) {
    const Rect& r = n.rect;
    const ButtonColors c = button_colors(n, b.variant, t, is_hovered(ctx, n), is_pressed(ctx, n));
    // A radius of 0 counts as unset and becomes 6.
    const int32_t radius = n.style.radius > 0 ? n.style.radius : 6;
    // Drawn first so that the button covers its middle. A button without a fill passes none, so
    // the shadow code can tell the two cases apart.
    if (n.style.elevation > 0)
        p.shadow(r.x, r.y, r.width, r.height, radius, n.style.elevation, t,
                 c.fill_drawn ? std::optional<uint32_t>(c.fill) : std::nullopt);
    if (c.fill_drawn) p.rrect(r.x, r.y, r.width, r.height, radius, c.fill);
    if (c.border) p.rrect_stroke(r.x, r.y, r.width, r.height, radius, 1, c.border_colour);
    const int32_t size = n.style.font_size.value_or(15);
    const int32_t tw = p.text_w(b.text, size);
    int32_t label_x;
    if (b.icon) {
        // An icon takes 18 and, when there is a label, 6 more as a gap.
        const int32_t gap = b.text.empty() ? 18 : 24;
        // Icon and label are centred as one group: width 120 with a label of 42 leaves 54, so the
        // icon starts at 27 and the label at 51. A label too wide for the button starts at the
        // left edge instead of going negative.
        const int32_t left = std::max(r.width - tw - gap, 0) / 2;
        icons::draw(p, *b.icon, r.x + left, r.y + (r.height - 18) / 2, 18, c.text);
        label_x = r.x + left + gap;
    } else {
        label_x = r.x + std::max(r.width - tw, 0) / 2;
    }
    p.text_vcenter(label_x, r.y, r.height, b.text, size, c.text, n.style.bold);
    focus_ring(ctx, p, n, t.focus_ring, radius);
}

void icon_button(const UiContext& ctx, Painter& p, const WidgetNode& n, const kinds::IconButton& b,
                 const theme::Theme& t) {
    const Rect& r = n.rect;
    // Half the height makes round ends, or a circle when the button is square.
    const int32_t radius = n.style.radius > 0 ? n.style.radius : r.height / 2;
    if (n.style.colors[BG]) p.rrect(r.x, r.y, r.width, r.height, radius, *n.style.colors[BG]);
    // Laid over the background instead of replacing it. Hovered and pressed look the same here.
    if (is_hovered(ctx, n) || is_pressed(ctx, n)) p.rrect(r.x, r.y, r.width, r.height, radius, t.hover);
    // The icon leaves 8 above and below within limits of 12 and 28: height 40 gives 24, height 20
    // gives 12 and height 60 gives 28.
    const int32_t s = std::min(std::max(r.height - 16, 12), 28);
    const uint32_t colour = text_colour(n, t);
    if (!b.label.empty()) {
        icons::draw(p, b.icon, r.x + 10, r.y + (r.height - s) / 2, s, colour);
        // The icon starts 10 in, so 14 past its size leaves a gap of 4 before the label.
        p.text_vcenter(r.x + s + 14, r.y, r.height, b.label, 14, colour, false);
    } else {
        icons::draw(p, b.icon, r.x + (r.width - s) / 2, r.y + (r.height - s) / 2, s, colour);
    }
    focus_ring(ctx, p, n, t.focus_ring, radius);
}

void checkbox(const UiContext& ctx, Painter& p, const WidgetNode& n, const kinds::Checkbox& c, const theme::Theme& t) {
    const Rect& r = n.rect;
    const int32_t by = r.y + (r.height - 18) / 2;
    if (c.checked) {
        p.rrect(r.x, by, 18, 18, 4, t.primary);
        icons::draw(p, "check", r.x + 1, by + 1, 16, t.on_primary);
    } else {
        p.rrect(r.x, by, 18, 18, 4, t.surface);
        // Only the empty box reacts to hovering; a checked one looks the same either way.
        p.rrect_stroke(r.x, by, 18, 18, 4, 1, is_hovered(ctx, n) ? t.primary : t.placeholder);
    }
    p.text_vcenter(r.x + 26, r.y, r.height, c.text, 14, text_colour(n, t), false);
    focus_ring(ctx, p, n, t.focus_ring, 4);
}

void toggle_switch(const UiContext& ctx, Painter& p, const WidgetNode& n, const kinds::Switch& s,
                   const theme::Theme& t) {
    const Rect& r = n.rect;
    const int32_t ty = r.y + (r.height - 22) / 2;
    p.rrect(r.x, ty, 40, 22, 11, s.checked ? t.primary : t.border);
    // The knob has radius 8 in a track of 40 by 22. Centres at 11 and 29 leave a margin of 3 at
    // either end and above and below.
    p.disc(0xFFFFFFFFu, static_cast<float>(s.checked ? r.x + 29 : r.x + 11), static_cast<float>(ty + 11), 8.0f);
    if (!s.text.empty()) p.text_vcenter(r.x + 48, r.y, r.height, s.text, 14, text_colour(n, t), false);
    focus_ring(ctx, p, n, t.focus_ring, 11);
}

void slider(const UiContext& ctx, Painter& p, const WidgetNode& n, const kinds::Slider& s, const theme::Theme& t) {
    const Rect& r = n.rect;
    // The inset of 8 equals the knob's radius, so at both ends of the track the knob stays within
    // the widget. The track is never shorter than 10.
    const int32_t tx = r.x + 8, tw = std::max(r.width - 16, 10), ty = r.y + (r.height - 4) / 2;
    p.rrect(tx, ty, tw, 4, 2, t.border);
    double f = 0.0;
    // An empty or reversed range skips the division and leaves the knob at the start.
    if (s.max > s.min) f = std::clamp((s.value - s.min) / (s.max - s.min), 0.0, 1.0);
    // clamp lets NaN through, since its comparisons are all false, and converting NaN to an
    // integer below would be undefined.
    if (std::isnan(f)) f = 0.0;
    // For a width of 216 the track is 200, so value 25 in a range of 0 to 100 fills 50. The knob's
    // centre sits exactly where the fill ends.
    const int32_t filled = sat(static_cast<int64_t>(std::trunc(tw * f)));
    const uint32_t accent = n.style.colors[TEXT].value_or(t.primary);
    if (filled > 0) p.rrect(tx, ty, filled, 4, 2, accent);
    const float kx = static_cast<float>(tx + filled), ky = static_cast<float>(r.y + r.height / 2);
    // Keeps the knob highlighted during a drag even when the pointer has left the widget.
    const bool dragging = ctx.drag_kind == PointerDrag::SliderThumb && ctx.drag.widget == n.id;
    p.disc(0xFFFFFFFFu, kx, ky, 8.0f);
    // The accent disc over the white one leaves a rim of 1, or 0.5 when highlighted.
    p.disc(accent, kx, ky, is_hovered(ctx, n) || dragging ? 7.5f : 7.0f);
    focus_ring(ctx, p, n, t.focus_ring, r.height / 2);
}

void spinner(const UiContext& ctx, Painter& p, const WidgetNode& n, const kinds::Spinner& s, const theme::Theme& t) {
    const Rect& r = n.rect;
    const uint32_t colour = n.style.colors[TEXT].value_or(t.primary);
    const uint64_t clock = ctx.clock;
    constexpr float TAU = 2.0f * std::numbers::pi_v<float>;
    if (s.circular) {
        const float cx = r.x + r.width * 0.5f, cy = r.y + r.height * 0.5f;
        // A 48 by 48 spinner gets radius 24 - 3 = 21, and its stroke of 5.25 is capped at 5. The
        // floor of 3 keeps the radius positive in tiny rectangles.
        const float radius = std::max(std::min(r.width, r.height) * 0.5f - 3.0f, 3.0f);
        const float stroke = std::min(std::max(radius * 0.25f, 2.0f), 5.0f);
        p.arc(t.border, cx, cy, radius, stroke, 0.0f, TAU);
        if (s.progress) {
            const float v = static_cast<float>(std::clamp(*s.progress, 0.0, 1.0));
            // Starts a quarter turn before angle 0 and sweeps in proportion: a progress of 0.25
            // covers a quarter of the ring.
            p.arc(colour, cx, cy, radius, stroke, -std::numbers::pi_v<float> / 2, TAU * v);
        } else {
            // One turn per 1000 of the clock: at 250 the arc starts a quarter turn round. The
            // angle depends on the clock alone, so skipped frames do not slow it down.
            const float start = static_cast<float>(clock % 1000) / 1000.0f * TAU;
            p.arc(colour, cx, cy, radius, stroke, start, 1.6f);
        }
        return;
    }
    p.rrect(r.x, r.y, r.width, r.height, r.height / 2, t.border);
    if (s.progress) {
        const double v = std::clamp(*s.progress, 0.0, 1.0);
        const int32_t fw = sat(static_cast<int64_t>(std::trunc(r.width * (std::isnan(v) ? 0.0 : v))));
        if (fw <= 0) return;
        // The fill is at least as wide as it is high, so its round ends keep their shape: at
        // height 8, a fill of 2 is drawn 8 wide.
        p.rrect(r.x, r.y, std::max(fw, r.height), r.height, r.height / 2, colour);
        return;
    }
    const int32_t seg = r.width / 3;
    const double phase = static_cast<double>(clock % 1500) / 1500.0;
    // The segment travels from just left of the bar to its right edge in 1500. For a width of 300
    // it is 100 wide, and at clock 750 its offset is -100 + 200 = 100.
    const int32_t bx = r.x - seg + sat(static_cast<int64_t>(std::trunc((r.width + seg) * phase)));
    // The segment begins and ends its run outside the bar, so it must be cut to the bar's
    // rectangle.
    const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
    p.rrect(bx, r.y, seg, r.height, r.height / 2, colour);
    p.restore_clip(saved);
}

void picker(const UiContext& ctx, Painter& p, const WidgetNode& n, const kinds::Picker& k, const theme::Theme& t) {
    const Rect& r = n.rect;
    // Whether the list is open is read from the window's overlays, not from the picker itself, and
    // decides both the box's look and the chevron's direction.
    bool open = false;
    if (const auto* list = overlays_of(ctx, n.id))
        for (const Overlay& o : *list)
            if (o.kind == Overlay::Dropdown && o.widget == n.id) open = true;
    paint_field_box(p, n, t, open, is_hovered(ctx, n));
    // A negative index, or one past the options, shows the prompt instead of reading outside the
    // list.
    const bool chosen = k.selected >= 0 && static_cast<size_t>(k.selected) < k.options.size();
    const std::string_view label = chosen ? std::string_view(k.options[static_cast<size_t>(k.selected)]) : "Select...";
    // The clip ends 26 before the right edge and the chevron starts at 24, so a long label is cut
    // before reaching it.
    const canvas::Clip saved = p.push_clip(r.x + 4, r.y, r.width - 30, r.height);
    p.text_vcenter(r.x + 10, r.y, r.height, label, 14, k.selected >= 0 ? t.text : t.placeholder, false);
    p.restore_clip(saved);
    icons::draw(p, open ? "chevron-up" : "chevron-down", r.x + r.width - 24, r.y + (r.height - 16) / 2, 16,
                t.text_muted);
    focus_ring(ctx, p, n, t.focus_ring, 6);
}

void menubar(const UiContext& ctx, Painter& p, const WidgetNode& n, const kinds::MenuBar& m, const theme::Theme& t) {
    const Rect& r = n.rect;
    // The bar is always 30 high, whatever the widget's height, with its border line in the last of
    // those pixels.
    p.rect(r.x, r.y, r.width, 30, n.style.colors[BG].value_or(t.surface));
    p.hline(r.x, r.y + 29, r.width, t.border);
    std::optional<size_t> open;
    if (const auto* list = overlays_of(ctx, n.id))
        for (const Overlay& o : *list)
            if (o.kind == Overlay::Menu && o.widget == n.id && o.menubar_index) open = o.menubar_index;
    const std::vector<MenuSlot> slots = menubar_slots(p, m.menus, r.x);
    const uint32_t colour = text_colour(n, t);
    // Bounded by both lists, so a menu without a slot is skipped.
    for (size_t i = 0; i < m.menus.size() && i < slots.size(); i++) {
        if (open == i) p.rrect(slots[i].x, r.y + 3, slots[i].width, 24, 4, t.accent_soft);
        const int32_t th = text_h(m.menus[i].title, 14);
        p.text(slots[i].x + 10, r.y + (30 - th) / 2, m.menus[i].title, 14, colour);
    }
}

}  // namespace

ButtonColors button_colors(const WidgetNode& n, std::string_view variant, const theme::Theme& t, bool hovered,
                           bool pressed) {
    ButtonColors c;
    const auto& st = n.style;
    // An explicit background decides everything and the variant is ignored. Here, as in the filled
    // variants below, pressed is tested before hovered, since a pressed button is usually hovered
    // too.
    if (st.colors[BG]) {
        // The factors darken each channel: 200 becomes 184 when hovered and 164 when pressed.
        c.fill = pressed ? scaled(*st.colors[BG], 0.82f) : hovered ? scaled(*st.colors[BG], 0.92f) : *st.colors[BG];
        c.fill_drawn = true;
        if (st.colors[TEXT]) {
            c.text = *st.colors[TEXT];
        } else {
            // Chooses a readable label from the brightness of the shaded fill, so the label colour
            // may change with hovering or pressing. Yellow FFFF00 gives about 226 and a dark
            // label; blue 0000FF gives about 29 and a white one.
            const double luma =
                0.299 * ((c.fill >> 16) & 0xFF) + 0.587 * ((c.fill >> 8) & 0xFF) + 0.114 * (c.fill & 0xFF);
            c.text = luma > 160 ? 0xFF0F172Au : 0xFFFFFFFFu;
        }
        // Needs both a width and a colour; either alone draws no border.
        c.border = st.border_width > 0 && st.colors[BORDER].has_value();
        c.border_colour = st.colors[BORDER].value_or(0);
        return c;
    }
    if (variant == "text" || variant == "ghost") {
        c.fill = t.hover;
        // These variants show a background only while the pointer acts on them. The caller has to
        // check fill_drawn, because fill is set either way.
        c.fill_drawn = hovered || pressed;
        c.text = st.colors[TEXT].value_or(t.primary);
        return c;
    }
    if (variant == "danger" || variant == "success") {
        const uint32_t base = variant == "danger" ? t.danger : t.success;
        c.fill = pressed ? scaled(base, 0.8f) : hovered ? scaled(base, 0.9f) : base;
        c.fill_drawn = true;
        // White whatever text colour the style sets, unlike the other variants.
        c.text = 0xFFFFFFFFu;
        return c;
    }
    if (variant == "outline" || variant == "secondary") {
        c.fill = pressed ? t.border : hovered ? t.surface_alt : t.surface;
        c.fill_drawn = true;
        c.text = st.colors[TEXT].value_or(t.text);
        c.border = true;
        c.border_colour = t.border;
        return c;
    }
    // Reached by the empty variant and by any name not matched above, so an unknown one looks like
    // a primary button.
    c.fill = pressed ? t.primary_pressed : hovered ? t.primary_hover : t.primary;
    c.fill_drawn = true;
    c.text = st.colors[TEXT].value_or(t.on_primary);
    return c;
}

void paint_radio(Painter& p, int32_t x, int32_t y, int32_t h, std::string_view label, bool checked, bool hovered,
                 uint32_t text_colour, const theme::Theme& t) {
    const float cx = static_cast<float>(x + 9), cy = static_cast<float>(y + h / 2);
    // Rings are made by stacking discs, the largest first: 9 under 7.5 leaves an outline of 1.5,
    // and the checked state adds a dot of 4.5. Another order would hide the smaller ones.
    if (checked) {
        p.disc(t.primary, cx, cy, 9.0f);
        p.disc(t.surface, cx, cy, 7.5f);
        p.disc(t.primary, cx, cy, 4.5f);
    } else {
        p.disc(hovered ? t.primary : t.placeholder, cx, cy, 9.0f);
        p.disc(t.surface, cx, cy, 7.5f);
    }
    const int32_t th = text_h(label, 14);
    p.text(x + 26, y + (h - th) / 2, label, 14, text_colour);
}

void paint_control_widget(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    if (const auto* b = std::get_if<kinds::Button>(&n.kind)) return button(ctx, p, n, *b, t);
    if (const auto* b = std::get_if<kinds::IconButton>(&n.kind)) return icon_button(ctx, p, n, *b, t);
    if (const auto* c = std::get_if<kinds::Checkbox>(&n.kind)) return checkbox(ctx, p, n, *c, t);
    if (const auto* r = std::get_if<kinds::Radio>(&n.kind)) {
        // paint_radio takes plain values instead of a node or context, so the hover test and the
        // focus ring are handled here.
        paint_radio(p, n.rect.x, n.rect.y, n.rect.height, r->text, r->checked, is_hovered(ctx, n), text_colour(n, t), t);
        return focus_ring(ctx, p, n, t.focus_ring, n.rect.height / 2);
    }
    if (const auto* s = std::get_if<kinds::Switch>(&n.kind)) return toggle_switch(ctx, p, n, *s, t);
    if (const auto* s = std::get_if<kinds::Slider>(&n.kind)) return slider(ctx, p, n, *s, t);
    if (const auto* s = std::get_if<kinds::Spinner>(&n.kind)) return spinner(ctx, p, n, *s, t);
    if (const auto* k = std::get_if<kinds::Picker>(&n.kind)) return picker(ctx, p, n, *k, t);
    if (const auto* m = std::get_if<kinds::MenuBar>(&n.kind)) return menubar(ctx, p, n, *m, t);
}

}  // namespace tavun::ui::render
