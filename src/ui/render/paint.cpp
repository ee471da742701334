/*
 * Paints a widget tree by recursion: paint tests and prepares one node, paint_kind picks the
 * drawing for its kind, and container helpers call paint again for their children. The Painter
 * carries the shared state: opacity and clip are changed on the way down and put back on the way
 * up, while pending_fill hands a hover colour from paint to paint_box. ink_bounds makes a similar
 * walk without drawing and records how far a subtree may draw, so that paint can skip subtrees
 * outside the clip. Its clip rules and margins must follow the drawing code, and it has to see the
 * same widget rectangles as the paint that uses its table.
 */
#include "ui/render/paint.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "font/font.h"
#include "image_codec/codec.h"
#include "ui/icons/icons.h"
#include "ui/layout/layout.h"
#include "ui/mod/kind_record.h"
#include "ui/render/delegated.h"
#include "ui/render/geometry.h"
#include "ui/text/text.h"
#include "ui/video/widget.h"
#include "ui/webview/webview.h"
#include "value/utf8.h"

namespace tavun::ui::render {

namespace {

// Indexes into style.colors. A slot may be empty; the readers then fall back to a theme colour, a
// fixed colour or no fill.
constexpr size_t BG = 0, FG = 1, BORDER = 2, HOVER = 3;

// Clamps a 64-bit result to the 32-bit range. Callers widen one operand with int64_t{} before
// adding, since a 32-bit sum would already have overflowed before it got here.
int32_t sat(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Casting NaN or an out-of-range float to an integer is undefined, so those cases are answered
// first. 2147483647 has no exact float and rounds to 2147483648, which is why the upper test is >=
// and still lets through the largest float that fits.
int32_t trunc_sat(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The children of the container kinds and of a ListView, in the order of
// WidgetNode::children, without building a list.
template <class F>
void each_child(const WidgetNode& n, F&& f) {
    // Kinds without a branch here call f zero times. Window, ScrollView and SplitView hold their
    // content in other fields and are handled by their own cases in paint_kind and InkWalk::walk.
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Column> || std::is_same_v<K, kinds::Row> ||
                          std::is_same_v<K, kinds::Stack> || std::is_same_v<K, kinds::Grid> ||
                          std::is_same_v<K, kinds::Wrap>) {
                for (WidgetId c : k.children) f(c);
            } else if constexpr (std::is_same_v<K, kinds::Container>) {
                if (k.child) f(*k.child);
            } else if constexpr (std::is_same_v<K, kinds::ListView>) {
                // This branch serves the ink walk; painting sends a ListView to paint_collection
                // instead.
                for (const auto& [index, c] : k.item_widgets) f(c);
            }
        },
        n.kind);
}

// Draws the children (already clipped by the caller when it clips).
void paint_children(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    each_child(n, [&](WidgetId c) { paint(ctx, p, c, t); });
}

void paint_clipped_children(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t,
                            bool clip) {
    if (!clip) return paint_children(ctx, p, n, t);
    const Rect& r = n.rect;
    // push_clip returns the clip that was in force, and it must be restored before returning or
    // later siblings would be cut to this widget's rectangle.
    const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
    paint_children(ctx, p, n, t);
    p.restore_clip(saved);
}

bool hovered(const UiContext& ctx, const WidgetNode& n) { return ctx.hovered == n.id; }
bool pressed(const UiContext& ctx, const WidgetNode& n) { return ctx.pressed_widget == n.id; }
bool focused(const UiContext& ctx, const WidgetNode& n) { return ctx.focus == n.id; }

// The widget's rectangle less its padding. {10, 20, 200, 100} with padding 4, 8, 4, 8 gives {18,
// 24, 184, 92}. Padding larger than the widget gives a negative width or height, so callers must
// cope with that.
Rect inner_box(const WidgetNode& n) {
    const auto& pad = n.style.padding;  // top, right, bottom, left
    const Rect& r = n.rect;
    return {sat(int64_t{r.x} + pad[3]), sat(int64_t{r.y} + pad[0]), sat(int64_t{r.width} - pad[3] - pad[1]),
            sat(int64_t{r.height} - pad[0] - pad[2])};
}

void paint_scroll(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const auto& k = std::get<kinds::ScrollView>(n.kind);
    paint_box(p, n, t);
    const Rect in = inner_box(n);
    // The content is clipped to the padded box, and the clip is lifted before the scrollbars so
    // that they lie on top of the content. No scroll offset is applied here: scroll_x and scroll_y
    // serve just the thumbs, and the content is drawn where its own rectangle says.
    const canvas::Clip saved = p.push_clip(in.x, in.y, in.width, in.height);
    if (k.content) paint(ctx, p, *k.content, t);
    p.restore_clip(saved);
    if (k.horizontal) {
        const auto thumb = scroll_thumb(in.width, k.content_width, k.scroll_x);
        const auto [on_screen, bottom] = scroll_range(ctx, n.id);
        if (thumb && on_screen) {
            // The bar is measured up from the bottom that scroll_range reports, not from the
            // widget's own rectangle. A pinned bar gets an opaque strip 12 high behind its thumb.
            if (n.pinned_horizontal_scrollbar) p.rect(in.x, bottom - 12, in.width, 12, t.surface);
            const uint32_t c = theme::with_alpha(t.text_muted, 0.55f);
            // The thumb is inset by 2 at both ends: offset 40 and length 100 are drawn from in.x +
            // 42 with a width of 96.
            p.rrect(sat(int64_t{in.x} + thumb->first + 2), bottom - 8, thumb->second - 4, 6, 3, c);
        }
    }
    if (n.vertical_scrollbar_visible)
        paint_vscrollbar(p, sat(int64_t{in.x} + in.width), in.y, in.height, k.content_height, k.scroll_y,
                         t.text_muted);
}

// The first pane's length, as layout places the panes.
int32_t split_position(const kinds::SplitView& k, int32_t length) {
    // NaN passes through clamp unchanged because comparisons with it are false, so it is turned
    // into 0 first.
    float ratio = std::isnan(k.ratio) ? 0.0f : std::clamp(k.ratio, 0.0f, 1.0f);
    // The handle takes 6 units between the panes. A length of 306 leaves 300, and a ratio of 0.5
    // puts the first pane's end at 150.
    const int32_t avail = std::max(length - 6, 0);
    int32_t pos = trunc_sat(ratio * static_cast<float>(avail));
    if (k.min_first > 0 || k.min_second > 0) {
        const int32_t lo = std::min(k.min_first, avail);
        // With 300 available, min_first 200 and min_second 150, lo is 200 and hi is 150. A
        // position of 150 passes the upper bound and is then raised to 200, which leaves the
        // second pane 100.
        const int32_t hi = std::max(sat(int64_t{avail} - k.min_second), 0);
        pos = std::max(std::min(pos, hi), lo);  // crossing bounds: the first minimum wins, as in layout
    }
    return pos;
}

void paint_split(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const auto& k = std::get<kinds::SplitView>(n.kind);
    // A pane is clipped to its own rectangle, so wide content cannot run across the handle into
    // the other pane. The handle is drawn after both.
    for (const OptId& pane : {k.first, k.second}) {
        if (!pane) continue;
        const WidgetNode* c = ctx.find(*pane);
        // Without a node there is no rectangle to clip to; paint does its own lookup and returns
        // when the id is unknown.
        if (!c) {
            paint(ctx, p, *pane, t);
            continue;
        }
        const canvas::Clip saved = p.push_clip(c->rect.x, c->rect.y, c->rect.width, c->rect.height);
        paint(ctx, p, *pane, t);
        p.restore_clip(saved);
    }
    // The drag a press on the handle started (its widget is the split view).
    const bool dragging = ctx.drag_kind == PointerDrag::SplitDivider && ctx.drag.widget == n.id;
    // The drag is tested as well as the hover because the pointer can leave the widget while the
    // handle is still held.
    const uint32_t colour = hovered(ctx, n) || dragging ? t.primary : t.border;
    const Rect in = inner_box(n);
    if (!k.vertical) {
        const int32_t pos = split_position(k, in.width);
        // The line is 2 wide and starts 2 into the 6-unit gap, which centres it between the panes.
        p.rect(sat(int64_t{in.x} + pos + 2), in.y, 2, in.height, colour);
    } else {
        const int32_t pos = split_position(k, in.height);
        p.rect(in.x, sat(int64_t{in.y} + pos + 2), in.width, 2, colour);
    }
}

void paint_richtext(Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const auto& k = std::get<kinds::RichText>(n.kind);
    const Rect& r = n.rect;
    const Rect in = inner_box(n);
    const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
    const uint32_t fg = text_colour(n, t);
    // Runs are laid out within the padded width, but the clip is the full rectangle, so text that
    // is too tall may cover the bottom padding before it is cut.
    for (const RichRun& run : richtext_layout(k.spans, in.x, in.y, in.width)) {
        const bool link = run.on_click.has_value();
        // A run's own colour wins even on a link, which then shows as a link by its underline
        // alone.
        const uint32_t colour = run.color ? *run.color : link ? t.primary : fg;
        p.text_styled(run.x, run.y, run.text, run.size.value_or(14), colour, run.bold, run.underline || link);
    }
    p.restore_clip(saved);
}

void paint_link(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const auto& k = std::get<kinds::Link>(n.kind);
    const Rect& r = n.rect;
    // An explicit text colour wins over the pressed colour, so a link styled that way does not
    // change colour while it is held down.
    const uint32_t colour = n.style.colors[FG] ? *n.style.colors[FG] : pressed(ctx, n) ? t.primary_pressed : t.primary;
    const int32_t size = n.style.font_size.value_or(14);
    const int32_t th = text_h(k.text, size);
    // Left padding shifts the label, while the vertical centring uses the full height and ignores
    // padding: a label 18 high in a height of 24 starts 3 down. The label is not clipped, so
    // InkWalk::walk repeats this position, and the two must change together.
    p.text_styled(sat(int64_t{r.x} + n.style.padding[3]), sat(int64_t{r.y} + (int64_t{r.height} - th) / 2), k.text,
                  size, colour, n.style.bold, hovered(ctx, n) || n.style.underline);
    focus_ring(ctx, p, n, t.focus_ring, 4);
}

void paint_divider(Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const uint32_t colour = n.style.colors[FG].value_or(t.border);
    const Rect& r = n.rect;
    // The line runs through the middle of the rectangle, so a divider with a larger box gets equal
    // space on both sides.
    if (std::get<kinds::Divider>(n.kind).vertical)
        p.vline(r.x + r.width / 2, r.y, r.height, colour);
    else
        p.hline(r.x, r.y + r.height / 2, r.width, colour);
}

void paint_icon(Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const auto& k = std::get<kinds::Icon>(n.kind);
    const Rect& r = n.rect;
    // An icon larger than the shorter side shrinks to it, and a collapsed side counts as 1. Size
    // 32 in a 40 by 20 widget becomes 20 and is centred 10 from the left.
    const int32_t s = std::min(k.size, std::max(std::min(r.width, r.height), 1));
    icons::draw(p, k.icon, r.x + (r.width - s) / 2, r.y + (r.height - s) / 2, s, text_colour(n, t));
}

// The last component of a path, invalid UTF-8 replaced.
std::string file_name(std::string_view path) {
    // Without a slash the whole string is the name, and a path that ends in a slash gives an empty
    // name.
    const size_t slash = path.find_last_of('/');
    return value::utf8::lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void paint_image(Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const auto& k = std::get<kinds::Image>(n.kind);
    const Rect& r = n.rect;
    const int32_t radius = n.style.radius;
    // An empty source and one that fails to load take the same way down to the placeholder.
    if (!k.source.empty()) {
        if (auto img = layout::load_named_image(k.source))
            return draw_fitted(p, *img, k.fit, r.x, r.y, r.width, r.height, radius);
    }
    // The fallback: a colour written "color:" and hex digits, else a second
    // image path (loaded as the source is, under the same sandbox check).
    if (auto c = fallback_colour(k.placeholder)) return p.rrect(r.x, r.y, r.width, r.height, radius, *c);
    if (auto img = layout::load_named_image(k.placeholder))
        return draw_fitted(p, *img, k.fit, r.x, r.y, r.width, r.height, radius);
    // The last resort, when neither image loads and the placeholder is no colour: a bordered tile
    // with an icon, and the source's file name if the tile is tall enough.
    const int32_t rr = std::max(radius, 4);
    p.rrect(r.x, r.y, r.width, r.height, rr, t.surface_alt);
    p.rrect_stroke(r.x, r.y, r.width, r.height, rr, 1, t.border);
    const bool tall = r.height > 60;
    // The icon keeps 8 units free vertically but stays between 8 and 24: height 100 gives 24,
    // height 20 gives 12 and height 10 gives 8. In a tall tile it moves up 8 to make room for the
    // name.
    const int32_t s = std::min(std::max(r.height - 8, 8), 24);
    icons::draw(p, "image", r.x + (r.width - s) / 2, r.y + (r.height - s) / 2 - (tall ? 8 : 0), s, t.text_muted);
    if (!tall) return;
    const std::string name = file_name(k.source);
    const canvas::Clip saved = p.push_clip(r.x + 4, r.y, r.width - 8, r.height);
    const int32_t tw = p.text_w(name, 12);
    // The name is centred but starts at least 4 units in. A name wider than the tile therefore
    // shows its beginning, and the clip cuts its end.
    p.text(r.x + std::max(r.width - tw, 8) / 2, r.y + r.height / 2 + 10, name, 12, t.text_muted);
    p.restore_clip(saved);
}

void paint_camera(const UiContext&, Painter& p, const WidgetNode& n) {
    const auto& k = std::get<kinds::CameraView>(n.kind);
    const Rect& r = n.rect;
    p.rrect(r.x, r.y, r.width, r.height, n.style.radius, n.style.colors[BG].value_or(0xFF111111u));
    // Holding the shared pointer keeps the frame's pixels alive until drawing has finished, even
    // if the camera's side drops its own reference meanwhile.
    const std::shared_ptr<const image_codec::RgbaImage> frame = camera_frame(k.camera);
    if (!frame) {
        const int32_t s = std::min(std::max(r.height - 8, 8), 28);
        icons::draw(p, "camera", r.x + (r.width - s) / 2, r.y + (r.height - s) / 2, s, 0xFF9CA3AFu);
        return;
    }
    if (!k.mirror || frame->width == 0) {
        draw_fitted(p, *frame, k.fit, r.x, r.y, r.width, r.height, n.style.radius);
        return;
    }
    // The frame is shared and const, so mirroring works on a copy. This costs one full copy of the
    // pixels for a paint of a mirrored view.
    image_codec::RgbaImage mirrored = *frame;
    for (uint32_t y = 0; y < mirrored.height; ++y) {
        // The row start is computed in size_t because y times width could overflow 32 bits.
        // Reversing the range turns a row a, b, c into c, b, a and leaves the row order alone.
        auto row = mirrored.pixels.begin() + ptrdiff_t(size_t{y} * mirrored.width);
        std::reverse(row, row + mirrored.width);
    }
    draw_fitted(p, mirrored, k.fit, r.x, r.y, r.width, r.height, n.style.radius);
}

// Draws one node by its kind; paint has already dealt with visibility, culling and opacity. The
// clips chosen here for children are repeated in InkWalk::walk, so a case that clips less than the
// walk assumes would let visible content be culled.
void paint_kind(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const Rect& r = n.rect;
    switch (n.kind_of()) {
    case WidgetKind::Window:
        if (auto root = std::get<kinds::Window>(n.kind).content) paint(ctx, p, *root, t);
        break;
    case WidgetKind::Column:
    case WidgetKind::Row:
    case WidgetKind::Grid:
    case WidgetKind::Wrap:
    case WidgetKind::Container:
        paint_box(p, n, t);
        // Children may draw outside these containers unless the corners are rounded; a Stack clips
        // in either case.
        paint_clipped_children(ctx, p, n, t, n.style.radius > 0);
        break;
    case WidgetKind::Stack:
        paint_box(p, n, t);
        paint_clipped_children(ctx, p, n, t, true);
        break;
    // These draw nothing when the walk meets them, and their children are not visited from here.
    case WidgetKind::Spacer:
    case WidgetKind::Dialog:
    case WidgetKind::Popover: break;
    case WidgetKind::ScrollView: paint_scroll(ctx, p, n, t); break;
    case WidgetKind::SplitView: paint_split(ctx, p, n, t); break;
    case WidgetKind::Text: {
        paint_box(p, n, t);
        // The box comes before the clip so that its shadow, which falls outside the rectangle, is
        // not cut off.
        const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
        paint_text_lines(n, p, text_colour(n, t), p.scale);
        p.restore_clip(saved);
        break;
    }
    case WidgetKind::RichText: paint_richtext(p, n, t); break;
    case WidgetKind::Link: paint_link(ctx, p, n, t); break;
    case WidgetKind::Divider: paint_divider(p, n, t); break;
    case WidgetKind::Icon: paint_icon(p, n, t); break;
    case WidgetKind::Image: paint_image(p, n, t); break;
    case WidgetKind::CameraView: paint_camera(ctx, p, n); break;
    case WidgetKind::Video: {
        const auto& v = std::get<kinds::Video>(n.kind);
        video::paint(ctx, p, n, t, v.fit, v.controls);
        break;
    }
    case WidgetKind::WebView: webview::paint(ctx, p, n, t); break;
    case WidgetKind::Canvas: paint_canvas(ctx, p, n); break;
    case WidgetKind::Button:
    case WidgetKind::IconButton:
    case WidgetKind::Checkbox:
    case WidgetKind::Radio:
    case WidgetKind::Switch:
    case WidgetKind::Slider:
    case WidgetKind::Spinner:
    case WidgetKind::Picker:
    case WidgetKind::MenuBar: paint_control(ctx, p, n, t); break;
    case WidgetKind::TextField:
    case WidgetKind::TextArea:
        // The box has to come first because the text is drawn over it. Focus shows in the box's
        // border for both kinds, and a TextField gets the outer ring as well.
        paint_field_box(p, n, t, focused(ctx, n), hovered(ctx, n));
        paint_text_input(ctx, p, n, t);
        if (n.kind_of() == WidgetKind::TextField) focus_ring(ctx, p, n, t.focus_ring, 6);
        break;
    case WidgetKind::Table:
    case WidgetKind::ListView:
    case WidgetKind::TreeView:
        paint_collection(ctx, p, n, t);
        focus_ring(ctx, p, n, t.focus_ring, 0);
        break;
    case WidgetKind::MarkdownView: paint_collection(ctx, p, n, t); break;
    }
}

// A subtree whose ink bounds miss the clip draws nothing: skip it.
bool culled(const Painter& p, WidgetId id) {
    // A missing table or entry means the widget is painted: culling needs recorded bounds and
    // never guesses.
    if (!p.ink) return false;
    const Ink* found = p.ink->find(id);
    if (!found) return false;
    const Ink& b = *found;
    // Bounds are kept in layout units while the clip is in device pixels, so p.R converts them.
    // The extra 2 pixels on both sides leave slack for rounding.
    const int64_t x0 = int64_t{p.R(sat(b.x0))} - 2, x1 = int64_t{p.R(sat(b.x1))} + 2;
    const int64_t y0 = int64_t{p.R(sat(b.y0))} - 2, y1 = int64_t{p.R(sat(b.y1))} + 2;
    const canvas::Clip& c = p.fb.clip;
    // The clip is half-open, so bounds that merely touch its edge count as outside. An empty clip
    // culls whatever has bounds.
    return x1 <= c.x0 || x0 >= c.x1 || y1 <= c.y0 || y0 >= c.y1 || c.x0 >= c.x1 || c.y0 >= c.y1;
}

}  // namespace

uint32_t text_colour(const WidgetNode& n, const theme::Theme& t) { return n.style.colors[FG].value_or(t.text); }

// Lower-cases ASCII letters by hand, independent of the locale, so "STRETCH" gives Fill. An
// unknown or empty name gives Contain.
Fit fit_from_name(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (s == "cover") return Fit::Cover;
    if (s == "fill" || s == "stretch") return Fit::Fill;
    if (s == "none") return Fit::None;
    return Fit::Contain;
}

// Reads a colour such as "color:FF112233" as 0xFF112233. The digits are taken as one number, with
// no alpha byte added. The prefix is case-sensitive, and on nullopt paint_image goes on to try the
// same string as an image path.
std::optional<uint32_t> fallback_colour(std::string_view f) {
    constexpr std::string_view PREFIX = "color:";
    if (f.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
    std::string_view digits = f.substr(PREFIX.size());
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    // Eight hex digits fill 32 bits; a ninth would shift the first one out.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else return std::nullopt;
        v = v << 4 | d;
    }
    return v;
}

void paint(const UiContext& ctx, Painter& p, WidgetId id, const theme::Theme& t) {
    const WidgetNode* n = ctx.find(id);
    if (!n || !n->visible) return;
    if (!ctx.hidden.empty() && ctx.hidden.count(id)) return;
    // Both sides must be empty to skip the node: a row of zero height that still has a width may
    // hold children that draw outside it.
    if (n->rect.width <= 0 && n->rect.height <= 0) return;
    if (culled(p, id)) return;
    const float saved = p.opacity;
    // Opacity multiplies down the tree. A disabled child in a parent at 0.5 is drawn at 0.25, and
    // a disabled container fades its whole subtree.
    if (n->style.opacity) p.opacity *= *n->style.opacity;
    if (!n->enabled) p.opacity *= 0.5f;
    // Nearly transparent subtrees are dropped. The saved value must be put back here too, or the
    // next sibling would inherit the faded one.
    if (p.opacity <= 0.01f) {
        p.opacity = saved;
        return;
    }
    // Some kinds do not call paint_box, so a hover colour set for an earlier widget could still be
    // waiting and would end up on this one.
    p.pending_fill.reset();
    if (hovered(ctx, *n) && n->enabled && n->style.colors[HOVER]) p.pending_fill = n->style.colors[HOVER];
    paint_kind(ctx, p, *n, t);
    // Drawn after the kind and its children so that it lies on top, and before the opacity is
    // restored so that it fades with them.
    paint_selection_highlight(ctx, p, *n);
    p.opacity = saved;
}

void paint_box(Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const Rect& r = n.rect;
    const int32_t radius = std::max(n.style.radius, 0);
    // The hover colour replaces the background and is cleared as it is taken, so it applies to one
    // box.
    std::optional<uint32_t> fill = p.pending_fill;
    p.pending_fill.reset();
    if (!fill) fill = n.style.colors[BG];
    // The order is shadow, fill, border: the fill would otherwise be darkened by the shadow, and
    // the border covered by the fill.
    if (n.style.elevation > 0) p.shadow(r.x, r.y, r.width, r.height, radius, n.style.elevation, t, fill);
    if (fill) p.rrect(r.x, r.y, r.width, r.height, radius, *fill);
    if (n.style.border_width > 0)
        p.rrect_stroke(r.x, r.y, r.width, r.height, radius, n.style.border_width,
                       n.style.colors[BORDER].value_or(t.border));
}

// Draws the ring 3 units outside the widget, with the corner radius grown by the same amount.
// InkWalk::walk allows a margin of at least 4 for it; a ring further out needs a larger margin
// there.
void focus_ring(const UiContext& ctx, Painter& p, const WidgetNode& n, uint32_t colour, int32_t radius) {
    if (!ctx.focus_visible || ctx.focus != n.id) return;
    const Rect& r = n.rect;
    // Both corners are converted to device pixels and the size is their difference. Converting the
    // width by itself could put the far edge one pixel off.
    const int32_t x0 = p.R(sat(int64_t{r.x} - 3)), y0 = p.R(sat(int64_t{r.y} - 3));
    const int32_t x1 = p.R(sat(int64_t{r.x} + r.width + 3)), y1 = p.R(sat(int64_t{r.y} + r.height + 3));
    p.fb.stroke_rounded_rect_aa(x0, y0, sat(int64_t{x1} - x0), sat(int64_t{y1} - y0), p.R(sat(int64_t{radius} + 3)),
                                std::max(round_sat(2.0f * p.scale), 1), p.faded(colour));
}

// Draws the frame of a text field and returns the corner radius it used, where a style radius of 0
// or less becomes 6. Frameless fields get no border, not even when focused.
int32_t paint_field_box(Painter& p, const WidgetNode& n, const theme::Theme& t, bool is_focused, bool is_hovered) {
    const Rect& r = n.rect;
    const int32_t radius = n.style.radius > 0 ? n.style.radius : 6;
    if (n.style.frameless) {
        if (n.style.colors[BG]) p.rrect(r.x, r.y, r.width, r.height, radius, *n.style.colors[BG]);
        return radius;
    }
    p.rrect(r.x, r.y, r.width, r.height, radius, n.style.colors[BG].value_or(t.surface));
    uint32_t colour;
    int32_t thickness;
    if (is_focused) {
        colour = t.primary;
        // The stroke goes straight to the frame buffer, so its thickness is in device pixels:
        // scale 1.5 gives 3, and scale 0.2 would round to 0 but is kept at 1.
        thickness = std::max(round_sat(2.0f * p.scale), 1);
    } else {
        // Focus wins over hover, and hover wins over the style's border colour.
        colour = is_hovered ? t.placeholder : n.style.colors[BORDER].value_or(t.border);
        thickness = std::max(round_sat(p.scale), 1);
    }
    const Painter::DeviceRect d = p.device(r.x, r.y, r.width, r.height);
    p.fb.stroke_rounded_rect_aa(d.x, d.y, d.w, d.h, p.R(radius), thickness, p.faded(colour));
    return radius;
}

void draw_fitted(Painter& p, const image_codec::RgbaImage& img, Fit fit, int32_t x, int32_t y, int32_t w, int32_t h,
                 int32_t radius) {
    // The scales below divide by the image's sides.
    if (img.width == 0 || img.height == 0) return;
    const float iw = static_cast<float>(img.width), ih = static_cast<float>(img.height);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    switch (fit) {
    case Fit::Cover: {
        // The larger scale fills the box and the surplus is cropped from the source. A 400 by 200
        // image in a 100 by 100 box has scale 0.5, so the 200 by 200 part starting at (100, 0) is
        // drawn.
        const float s = std::max(fw / iw, fh / ih);
        const float sw = fw / s, sh = fh / s;
        p.image(img, (iw - sw) / 2, (ih - sh) / 2, sw, sh, x, y, w, h, radius);
        return;
    }
    case Fit::Fill: p.image(img, 0, 0, iw, ih, x, y, w, h, radius); return;
    case Fit::Contain:
    case Fit::None: {
        // Contain takes the smaller scale: 400 by 200 in a 100 by 100 box gives 0.25, drawn as 100
        // by 50 and placed 25 down. None keeps one unit per image pixel, so the same image starts
        // 150 left of the box.
        const float s = fit == Fit::None ? 1.0f : std::min(fw / iw, fh / ih);
        const int32_t dw = trunc_sat(iw * s), dh = trunc_sat(ih * s);
        p.image(img, 0, 0, iw, ih, sat(int64_t{x} + (int64_t{w} - dw) / 2), sat(int64_t{y} + (int64_t{h} - dh) / 2),
                dw, dh, radius);
        return;
    }
    }
}

void paint_text_lines(const WidgetNode& n, Painter& p, uint32_t colour, float scale) {
    const auto& k = std::get<kinds::Text>(n.kind);
    const int32_t size = k.font_size >= 1 ? k.font_size : 14;
    const bool bold = n.style.bold || k.bold;
    const auto& pad = n.style.padding;  // top, right, bottom, left
    const Rect& r = n.rect;
    // Padding may use up the whole width; wrapping still gets a width of at least 1.
    const int32_t avail = std::max(sat(int64_t{r.width} - pad[3] - pad[1]), 1);
    std::vector<std::string> lines = text::wrap_lines_weighted(k.text, size, avail, bold);
    if (lines.empty()) return;
    const int32_t lh = round_sat(1.45f * static_cast<float>(size));
    // Every wrapped line is drawn; the widget's box, the clip, hides what
    // falls below it.
    int64_t y0;
    if (lines.size() > 1) {
        // The lines are spaced lh apart, and half the difference between lh and the text height
        // centres the first line in its slot. At size 14 the spacing is 20, so three lines in a
        // height of 100 leave 40 free and the block moves down by 20. Negative free space counts
        // as 0, which keeps the first line at the top when the text is too tall.
        const int32_t g = text_h("", size);
        const int64_t free = int64_t{r.height} - pad[0] - pad[2] - int64_t{lh} * int64_t(lines.size());
        y0 = int64_t{r.y} + pad[0] + (lh - g) / 2 + std::max<int64_t>(free, 0) / 2;
    } else {
        const int32_t th = text_h(k.text, size);
        const int64_t free = int64_t{r.height} - pad[0] - pad[2] - th;
        y0 = int64_t{r.y} + pad[0] + std::max<int64_t>(free, 0) / 2;
    }
    const float sc = std::max(scale, 0.1f);
    // Widths are measured at the device pixel size, at least 6, and divided back into layout
    // units. At scale 2, size 14 is measured at 28, and a result of 140 becomes 70. The lower
    // limit on the scale prevents a division by zero.
    const int32_t px = std::max(round_sat(static_cast<float>(size) * sc), 6);
    const uint8_t align = n.style.text_align;
    for (size_t i = 0; i < lines.size(); ++i) {
        const int32_t lw =
            round_sat(static_cast<float>(font::measure_text_weighted(lines[i], px, bold).first) / sc);
        int64_t x = int64_t{r.x} + pad[3];
        if (align == 1) x += (int64_t{avail} - lw) / 2;
        else if (align == 2) x = int64_t{r.x} + r.width - pad[1] - lw;
        p.text_styled(sat(x), sat(y0 + int64_t(i) * lh), lines[i], size, colour, bold, n.style.underline);
    }
}

// ---- ink bounds ----

namespace {

// Computes bounds from the leaves up: walk returns the union of a widget's own drawing and its
// children's, and stores it in out on the way. Values are layout units in 64 bits, so margins can
// be added to extreme rectangles without overflow.
struct InkWalk {
    const UiContext& ctx;
    const Painter& p;
    InkBounds& out;

    // Grows acc to the smallest rectangle holding both: {0, 0, 10, 10} and {20, 5, 30, 8} give {0,
    // 0, 30, 10}. The gap between them is included, which can cost a missed skip but loses no
    // drawing.
    static void join(std::optional<Ink>& acc, const Ink& b) {
        if (!acc) {
            acc = b;
            return;
        }
        acc->x0 = std::min(acc->x0, b.x0);
        acc->y0 = std::min(acc->y0, b.y0);
        acc->x1 = std::max(acc->x1, b.x1);
        acc->y1 = std::max(acc->y1, b.y1);
    }

    // Cuts bounds to a clip rectangle. When nothing is left it returns nullopt rather than an
    // inverted rectangle, which would corrupt a later join.
    static std::optional<Ink> within(std::optional<Ink> b, const Rect& clip) {
        if (!b) return b;
        b->x0 = std::max<int64_t>(b->x0, clip.x);
        b->y0 = std::max<int64_t>(b->y0, clip.y);
        b->x1 = std::min<int64_t>(b->x1, int64_t{clip.x} + clip.width);
        b->y1 = std::min<int64_t>(b->y1, int64_t{clip.y} + clip.height);
        if (b->x0 >= b->x1 || b->y0 >= b->y1) return std::nullopt;
        return b;
    }

    void child(std::optional<Ink>& acc, WidgetId c, const Rect* clip) {
        // walk has already stored the child's uncut bounds when the clip is applied, so the clip
        // limits just what the child adds to its parent.
        std::optional<Ink> b = walk(c);
        if (clip) b = within(b, *clip);
        if (b) join(acc, *b);
    }
    void children(std::optional<Ink>& acc, const WidgetNode& n, const Rect* clip) {
        each_child(n, [&](WidgetId c) { child(acc, c, clip); });
    }

    std::optional<Ink> walk(WidgetId id) {
        const WidgetNode* n = ctx.find(id);
        // These are the tests paint uses to skip a node, and a node that fails them gets no entry.
        // Opacity is not considered, so a transparent subtree still adds to its parent's bounds.
        if (!n || !n->visible || (!ctx.hidden.empty() && ctx.hidden.count(id))) return std::nullopt;
        if (n->rect.width <= 0 && n->rect.height <= 0) return std::nullopt;
        const Rect& r = n->rect;
        const WidgetKind k = n->kind_of();
        // The widget's own drawing: its rectangle, the focus ring and
        // anti-aliasing around it, what delegated kinds may add, and the
        // shadow below and around.
        int64_t m = kind_record(k).delegated ? INK_MARGIN : 4;
        Ink own{int64_t{r.x} - m, int64_t{r.y} - m, int64_t{r.x} + r.width + m, int64_t{r.y} + r.height + m};
        if (n->style.elevation > 0) {
            // The shadow reaches 7 to the sides, 5 up and 9 plus half the elevation down;
            // elevation 6 gives 12 below. These numbers must cover what p.shadow draws.
            own.x0 = std::min(own.x0, int64_t{r.x} - 7);
            own.x1 = std::max(own.x1, int64_t{r.x} + r.width + 7);
            own.y0 = std::min(own.y0, int64_t{r.y} - 5);
            own.y1 = std::max(own.y1, int64_t{r.y} + r.height + n->style.elevation / 2 + 9);
        }
        std::optional<Ink> acc = own;
        if (k == WidgetKind::Link) {
            // The label is not clipped to the widget.
            const auto& label = std::get<kinds::Link>(n->kind).text;
            const int32_t size = n->style.font_size.value_or(14);
            const int64_t tw = p.text_w_weighted(label, size, n->style.bold);
            const int64_t th = text_h(label, size);
            const int64_t x = int64_t{r.x} + n->style.padding[3], y = int64_t{r.y} + (r.height - th) / 2;
            // The label's box is widened by 4, and to the right and below by a further font size
            // or 8, whichever is greater, as room for glyphs that exceed their measured size.
            join(acc, {x - 4, y - 4, x + tw + std::max(size, 8) + 4, y + th + std::max(size, 8) + 4});
        }
        // The clip passed with the children must be no tighter than the one used in painting.
        // Bounds that are too large waste a little work, while bounds that are too small make
        // visible widgets disappear.
        switch (k) {
        case WidgetKind::Window:
            if (auto root = std::get<kinds::Window>(n->kind).content) child(acc, *root, nullptr);
            break;
        case WidgetKind::Column: case WidgetKind::Row: case WidgetKind::Grid: case WidgetKind::Wrap:
        case WidgetKind::Container:
            children(acc, *n, n->style.radius > 0 ? &r : nullptr);
            break;
        case WidgetKind::Stack: children(acc, *n, &r); break;
        case WidgetKind::ScrollView:
            if (auto content = std::get<kinds::ScrollView>(n->kind).content) {
                const Rect in = inner_box(*n);
                child(acc, *content, &in);
            }
            break;
        case WidgetKind::SplitView: {
            const auto& sv = std::get<kinds::SplitView>(n->kind);
            for (const OptId& pane : {sv.first, sv.second})
                if (pane)
                    if (const WidgetNode* c = ctx.find(*pane)) child(acc, *pane, &c->rect);
            break;
        }
        // No clip is passed, so items outside the list enlarge its bounds; that errs on the
        // harmless side.
        case WidgetKind::ListView: children(acc, *n, nullptr); break;
        // Kinds whose own margin has to cover their whole drawing. They are listed without a
        // default so that a compiler checking enum switches can report a newly added kind.
        case WidgetKind::Spacer: case WidgetKind::Divider: case WidgetKind::Text: case WidgetKind::RichText:
        case WidgetKind::Button: case WidgetKind::Link: case WidgetKind::IconButton: case WidgetKind::Icon:
        case WidgetKind::TextField: case WidgetKind::TextArea: case WidgetKind::Image:
        case WidgetKind::Video: case WidgetKind::Canvas: case WidgetKind::CameraView:
        case WidgetKind::WebView: case WidgetKind::Checkbox: case WidgetKind::Radio: case WidgetKind::Switch:
        case WidgetKind::Slider: case WidgetKind::Picker: case WidgetKind::Spinner: case WidgetKind::Table:
        case WidgetKind::TreeView: case WidgetKind::MenuBar: case WidgetKind::Dialog:
        case WidgetKind::Popover: case WidgetKind::MarkdownView: break;
        }
        out.put(id, *acc);
        return acc;
    }
};

}  // namespace

namespace {
// The multiplication scatters neighbouring ids, and the shift takes bits from higher up in the
// product, where more of the id has mixed in. Masking works as a modulo just because the capacity
// is a power of two.
size_t slot_of(WidgetId id, size_t mask) { return size_t((id * 0x9E3779B97F4A7C15ull) >> 20) & mask; }
}  // namespace

// Empties the table and sizes it for n entries at no more than half load: n = 7 gives 16 slots and
// n = 10 gives 32. Id 0 marks a free slot.
void InkBounds::reset(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n + 2) cap *= 2;
    slots.assign(cap, {0, Ink{}});
    count = 0;
}

void InkBounds::put(WidgetId id, const Ink& b) {
    if (id == 0) return;
    // Grows before the table would pass half full, so a probe is sure to meet a free slot and
    // stop. This also gives a table without slots its first 16. With 16 slots, the ninth entry
    // triggers growth to 32.
    if (2 * (count + 1) > slots.size()) {
        std::vector<std::pair<WidgetId, Ink>> old;
        old.swap(slots);
        // reset sets count back to 0 and the calls to put count the old entries again. The new
        // size already has room for them, so the nested calls do not grow the table once more.
        reset(count + 1);
        for (const auto& [k, v] : old)
            if (k) put(k, v);
    }
    const size_t mask = slots.size() - 1;
    for (size_t i = slot_of(id, mask);; i = (i + 1) & mask) {
        // A repeated id overwrites its bounds and leaves count alone.
        if (slots[i].first == id) {
            slots[i].second = b;
            return;
        }
        if (slots[i].first == 0) {
            slots[i] = {id, b};
            ++count;
            return;
        }
    }
}

// The pointer refers into slots, so it holds until the next reset or a put that grows the table.
const Ink* InkBounds::find(WidgetId id) const {
    if (slots.empty() || id == 0) return nullptr;
    const size_t mask = slots.size() - 1;
    for (size_t i = slot_of(id, mask);; i = (i + 1) & mask) {
        if (slots[i].first == id) return &slots[i].second;
        // A free slot ends the search. That is valid because entries are not removed one by one,
        // which would leave holes in a probe chain.
        if (slots[i].first == 0) return nullptr;
    }
}

void ink_bounds(const UiContext& ctx, const Painter& p, std::initializer_list<WidgetId> roots, InkBounds& out) {
    // Drops the previous bounds and reserves room for the whole widget map, so storing one entry
    // per widget does not rehash during the walk.
    out.reset(ctx.widgets.size());
    InkWalk walk{ctx, p, out};
    // Roots are walked separately and the returned unions ignored; the result is what the walk has
    // put into out.
    for (WidgetId r : roots) walk.walk(r);
}

}  // namespace tavun::ui::render
