/*
 * Runs a layout pass from a root and computes the boxes that float above the widget tree.
 * layout_root arranges the tree first and then, for a Window, its overlays, since a popover is
 * placed by the rect its anchor has just received. Dialog and popover boxes are worked out from
 * window and content size, stored in their nodes, and used to arrange their content. The boxes of
 * dropdown lists and menus are only returned, so each caller computes them afresh from the current
 * state.
 */
#include "ui/layout/layout.h"

#include <algorithm>

#include "font/font.h"
#include "ui/layout/detail.h"
#include "ui/text/text.h"

namespace tavun::ui::layout {

using detail::sat;

namespace {

// An empty message counts as 0 lines, which lets callers leave out its gap as well.
size_t message_lines(const std::string& message, int32_t width) {
    if (message.empty()) return 0;
    return text::wrap_lines_weighted(message, 14, width, false).size();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects an id that names an existing Dialog; place_overlays checks this before the call.
void place_dialog(UiContext& ctx, WidgetId window, WidgetId id) {
    Rect r = dialog_box(ctx, window, id);
    WidgetNode* n = ctx.find(id);
    // The rect has to be set before dialog_content_y is called, because that function wraps the
    // message at the width stored here.
    n->rect = Rect{sat(int64_t{r.x} + n->offset_x), sat(int64_t{r.y} + n->offset_y), std::max(r.width, 0),
                   std::max(r.height, 0)};
    OptId content = std::get<kinds::Dialog>(n->kind).content;
    if (!content) return;
    int32_t w = sat(int64_t{r.width} - 48);
    Size s = measure(ctx, *content, w);
    arrange(ctx, *content, sat(int64_t{r.x} + 24), dialog_content_y(ctx, id, r.y), w, s.height);
}

// Like place_dialog, relies on the caller having checked the kind. The content gets the box less
// the padding.
void place_popover(UiContext& ctx, std::pair<int32_t, int32_t> window_size, WidgetId id) {
    Rect r = popover_box(ctx, window_size, id);
    WidgetNode* n = ctx.find(id);
    n->rect = Rect{sat(int64_t{r.x} + n->offset_x), sat(int64_t{r.y} + n->offset_y), std::max(r.width, 0),
                   std::max(r.height, 0)};
    OptId content = std::get<kinds::Popover>(n->kind).content;
    if (!content) return;
    const auto& p = n->style.padding;
    arrange(ctx, *content, sat(int64_t{r.x} + p[3]), sat(int64_t{r.y} + p[0]),
            sat(std::max<int64_t>(int64_t{r.width} - p[3] - p[1], 0)),
            sat(std::max<int64_t>(int64_t{r.height} - p[0] - p[2], 0)));
}

// Popovers first, then dialogs, each in the order of the overlay list. An
// entry of either kind that names a widget of another kind is sized 0.
void place_overlays(UiContext& ctx, WidgetId window) {
    auto found = ctx.overlays.find(window);
    if (found == ctx.overlays.end()) return;
    // A copy, so that arranging overlay content does not run inside a walk over the context's own
    // list.
    const std::vector<Overlay> list = found->second;
    std::pair<int32_t, int32_t> size = ctx.window_size(window);
    for (Overlay::Kind pass : {Overlay::Popover, Overlay::Dialog}) {
        for (const Overlay& o : list) {
            if (o.kind != pass || !o.widget) continue;
            WidgetNode* n = ctx.find(*o.widget);
            if (!n) continue;
            WidgetKind want = pass == Overlay::Popover ? WidgetKind::Popover : WidgetKind::Dialog;
            if (n->kind_of() != want) {
                n->rect = Rect{n->offset_x, n->offset_y, 0, 0};
            } else if (pass == Overlay::Popover) {
                place_popover(ctx, size, *o.widget);
            } else {
                place_dialog(ctx, window, *o.widget);
            }
        }
    }
}

}  // namespace

void layout_root(UiContext& ctx, WidgetId root, int32_t x, int32_t y, int32_t width, int32_t height) {
    detail::PassScope scope;
    const WidgetNode* n = ctx.find(root);
    if (!n) return;
    bool window = n->kind_of() == WidgetKind::Window;
    arrange(ctx, root, x, y, width, height);
    if (window) place_overlays(ctx, root);
}

// Lines the buttons up against the right edge, 24 in from it and 8 apart. Widths come first,
// because the start depends on their sum: two buttons of 80 in a box at 100 with width 420 start
// at 100 + 420 - 168 - 24 = 328, and the second ends at 496.
std::vector<DialogButton> dialog_buttons(const std::vector<std::string>& labels, int32_t x, int32_t width) {
    std::vector<DialogButton> out;
    int64_t total = 0;
    for (const std::string& l : labels) {
        int64_t w = std::max<int64_t>(int64_t{font::measure_text_weighted(l, 14, false).first} + 32, 80);
        out.push_back({0, static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX))});
        total += w;
    }
    if (!labels.empty()) total += 8 * static_cast<int64_t>(labels.size() - 1);
    int64_t at = int64_t{x} + width - total - 24;
    for (DialogButton& b : out) {
        b.x = static_cast<int32_t>(std::clamp<int64_t>(at, INT32_MIN, INT32_MAX));
        at += int64_t{b.width} + 8;
    }
    return out;
}

Rect dialog_box(const UiContext& ctx, WidgetId window, WidgetId dialog) {
    const WidgetNode* n = ctx.find(dialog);
    if (!n || n->kind_of() != WidgetKind::Dialog) return Rect{};
    const auto& d = std::get<kinds::Dialog>(n->kind);
    auto [ww, wh] = ctx.window_size(window);
    int32_t w = n->style.width ? *n->style.width : 420;
    // The lower bound is applied last, so a dialog stays 200 wide even in a narrower window.
    w = std::max(std::min(w, sat(int64_t{ww} - 32)), 200);
    int64_t h = 24;
    if (!d.title.empty()) h += 32;
    if (!d.buttons.empty()) h += 44;
    // A title, two message lines and buttons make 24 + 32 + 44 + 52, and with the bottom 24 the
    // height is 176.
    if (size_t lines = message_lines(d.message, w - 48)) h += 20 * static_cast<int64_t>(lines) + 12;
    if (d.content) h += int64_t{measure(ctx, *d.content, w - 48).height} + 12;
    // A fixed height replaces the sum, but the window height less 32 still limits it.
    h = n->style.height ? *n->style.height : h + 24;
    h = std::min<int64_t>(h, int64_t{wh} - 32);
    int32_t hh = sat(h);
    return Rect{sat((int64_t{ww} - w) / 2), sat((int64_t{wh} - hh) / 2), w, hh};
}

// Adds up the same parts above the content as dialog_box does, so a changed gap or line height has
// to change in both. It reads the dialog's stored width, so the dialog must have been placed
// already.
int32_t dialog_content_y(const UiContext& ctx, WidgetId dialog, int32_t dialog_y) {
    const WidgetNode* n = ctx.find(dialog);
    if (!n || n->kind_of() != WidgetKind::Dialog) return dialog_y;
    const auto& d = std::get<kinds::Dialog>(n->kind);
    int64_t y = int64_t{dialog_y} + 24;
    if (!d.title.empty()) y += 32;
    if (size_t lines = message_lines(d.message, sat(int64_t{n->rect.width} - 48)))
        y += 20 * static_cast<int64_t>(lines) + 12;
    return sat(y);
}

Rect popover_box(const UiContext& ctx, std::pair<int32_t, int32_t> window_size, WidgetId popover) {
    const WidgetNode* n = ctx.find(popover);
    if (!n || n->kind_of() != WidgetKind::Popover) return Rect{};
    const auto& pv = std::get<kinds::Popover>(n->kind);
    const WidgetStyle& s = n->style;
    const auto& p = s.padding;
    auto [ww, wh] = window_size;
    int64_t max_w = std::max<int64_t>(int64_t{ww} - 16, 40), max_h = std::max<int64_t>(int64_t{wh} - 16, 40);
    Size content;
    if (pv.content)
        content = measure(ctx, *pv.content,
                          sat(std::max<int64_t>((s.width ? int64_t{*s.width} : max_w) - p[3] - p[1], 0)));
    int64_t width = std::min<int64_t>(s.width ? *s.width : int64_t{p[3]} + p[1] + content.width, max_w);
    int64_t height = std::min<int64_t>(s.height ? *s.height : int64_t{p[0]} + p[2] + content.height, max_h);
    // Without an anchor, or with one that no longer exists, the popover hangs from a point in the
    // middle of the window.
    Rect a{ww / 2, wh / 2, 0, 0};
    if (pv.anchor)
        if (const WidgetNode* an = ctx.find(*pv.anchor)) a = an->rect;
    std::string place;
    for (char c : pv.placement) place += lower(c);
    auto starts = [&](std::string_view w) { return place.compare(0, w.size(), w) == 0; };
    int64_t below = int64_t{a.y} + a.height + 4, above = int64_t{a.y} - height - 4;
    int64_t x, y;
    if (starts("left") || starts("right")) {
        int64_t left = int64_t{a.x} - width - 4, right = int64_t{a.x} + a.width + 4;
        x = starts("left") ? left : right;
        // The side is switched as soon as the wanted one lacks room, without asking whether the
        // other has it; the clamp at the end settles what remains.
        if (x < 8 || x + width > int64_t{ww} - 8) x = starts("left") ? right : left;
        y = a.y;
    } else {
        if (starts("top")) {
            y = above;
            if (y < 8 && int64_t{a.y} + a.height + height + 4 <= int64_t{wh} - 8) y = below;
        } else {
            y = below;
            // Up and down switch only if the other side has room. In a window 600 high, a popover
            // of 100 under an anchor at 500 with height 30 would end at 634, past 592, so it moves
            // up to 396.
            if (int64_t{a.y} + a.height + height + 4 > int64_t{wh} - 8 && above >= 8) y = above;
        }
        // A placement ending in "end" lines up the right edges, a bare "top" or "bottom" centres,
        // and anything else lines up the left edges.
        if (place.size() >= 3 && place.compare(place.size() - 3, 3, "end") == 0) {
            x = int64_t{a.x} + a.width - width;
        } else if (place == "top" || place == "bottom") {
            x = a.x + (int64_t{a.width} - width) / 2;
        } else {
            x = a.x;
        }
    }
    // The lower bound of 8 comes last, so a popover too large for the window keeps its top left
    // corner in view.
    x = std::max<int64_t>(std::min<int64_t>(x, int64_t{ww} - width - 8), 8);
    y = std::max<int64_t>(std::min<int64_t>(y, int64_t{wh} - height - 8), 8);
    return Rect{sat(x), sat(y), sat(width), sat(height)};
}

DropdownBox dropdown_box(const UiContext& ctx, WidgetId window, WidgetId picker) {
    const WidgetNode* n = ctx.find(picker);
    if (!n || n->kind_of() != WidgetKind::Picker) return DropdownBox{};
    uint64_t count = std::get<kinds::Picker>(n->kind).options.size();
    int64_t h = ctx.window_size(window).second;
    // Eight rows at most, 8 * 32 + 8 = 264, and less in a low window; three options need 104.
    int64_t list_h = std::min<int64_t>({static_cast<int64_t>(std::min<uint64_t>(count, INT32_MAX)) * 32 + 8,
                                        std::max<int64_t>(h - 16, 40), 264});
    const Rect& r = n->rect;
    int64_t y = int64_t{r.y} + r.height + 4;
    // Opens upwards only when the list does not fit below and fits completely above.
    if (int64_t{r.y} + r.height + list_h + 4 > h && int64_t{r.y} - list_h - 4 >= 0) y = int64_t{r.y} - list_h - 4;
    return DropdownBox{Rect{r.x, sat(y), std::max(r.width, 120), sat(list_h)}, 32, count};
}

Rect menu_box(const UiContext& ctx, WidgetId window, const std::vector<MenuItem>& items, int32_t x, int32_t y) {
    int64_t width = 160, height = 8;
    for (const MenuItem& it : items) {
        int64_t w = int64_t{label_width(it.label, 14)} + 48;
        if (!it.shortcut.empty()) w += int64_t{label_width(it.shortcut, 12)} + 32;
        width = std::max(width, w);
        height += it.separator ? 9 : 30;
    }
    auto [ww, wh] = ctx.window_size(window);
    int64_t mx = std::max<int64_t>(std::min<int64_t>(x, int64_t{ww} - width - 4), 0);
    // A menu that would pass the bottom opens upwards from the given point. Two items and a
    // separator are 8 + 30 + 9 + 30 = 77 high, so at 550 in a window of 600 it starts at 473.
    int64_t my = int64_t{y} + height <= wh ? y : std::max<int64_t>(int64_t{y} - height, 0);
    return Rect{sat(mx), sat(my), sat(width), sat(height)};
}

// Walks the rows with the same heights as menu_box, starting 4 below the top, so the two must
// change together. A separator is reported by its index but with false; a pointer outside the rows
// gives false and the item count.
std::pair<bool, size_t> menu_item_at(const std::vector<MenuItem>& items, int32_t menu_top, int32_t pointer_y) {
    int64_t top = int64_t{menu_top} + 4;
    for (size_t i = 0; i < items.size(); i++) {
        int64_t h = items[i].separator ? 9 : 30;
        if (pointer_y >= top && pointer_y < top + h) return {!items[i].separator, i};
        top += h;
    }
    return {false, items.size()};
}

}  // namespace tavun::ui::layout
