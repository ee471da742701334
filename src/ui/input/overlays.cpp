// The pointer on the overlay stack: menus, dropdown lists, dialogs and
// popovers take the press before the tree, and their hovered items follow
// the pointer.
#include "ui/input/detail.h"
#include "ui/input/pointer.h"
#include "ui/layout/layout.h"
#include "ui/render/geometry.h"
#include "ui/widgets/overlays.h"

namespace tavun::ui::input {

using namespace detail;

namespace {

// Press and hover both take the box from here, so the highlighted item is also the one a press
// picks.
Rect menu_rect(const UiContext& ctx, WidgetId window, const Overlay& o) {
    return layout::menu_box(ctx, window, o.items, o.x, o.y);
}

// The part of the list that holds items: the box without 4 px at the top and bottom. A box at y
// 100 with height 200 accepts y from 104 to 295. A box lower than 8 px has an empty band.
bool in_band(const layout::DropdownBox& b, int32_t x, int32_t y) {
    int64_t band = std::max<int64_t>(int64_t{b.rect.height} - 8, 0);
    return x >= b.rect.x && int64_t{x} < right(b.rect) && int64_t{y} >= int64_t{b.rect.y} + 4 &&
           int64_t{y} < int64_t{b.rect.y} + 4 + band;
}

// With the box at y 100, a scroll of 20 and items 28 px high, y 150 gives (150 - 4 + 20 - 100) /
// 28 = 2. The result is not checked against the item count; callers do that.
int64_t dropdown_index(const layout::DropdownBox& b, const Overlay& o, int32_t y) {
    return (int64_t{y} - 4 + o.scroll - b.rect.y) / std::max<int64_t>(b.item_height, 1);
}

// A press inside a menu box: the pressed row's item, by its kind.
void menu_item_press(UiContext& ctx, WidgetId window, const Overlay& o, const Rect& box, int32_t y, Actions& out) {
    // Rows that cannot be selected and disabled items do nothing and leave the menu open. The
    // caller still reports the press as handled.
    auto [selectable, index] = layout::menu_item_at(o.items, box.y, y);
    if (!selectable || index >= o.items.size()) return;
    // This refers into the caller's copy of the stack, so it survives the changes made to the live
    // list below.
    const MenuItem& item = o.items[index];
    if (!item.enabled) return;
    std::vector<Overlay>& live = ctx.overlays_mut(window);
    if (item.submenu.empty()) {
        std::optional<Pval> cb = item.callback;
        // Choosing a final item closes the whole chain of menus, parents included, before its
        // callback is queued.
        std::erase_if(live, [](const Overlay& v) { return v.kind == Overlay::Menu; });
        queue_call(out, cb);
        return;
    }
    Overlay sub;
    sub.kind = Overlay::Menu;
    sub.items = item.submenu;
    sub.widget = o.widget;
    // The submenu overlaps its parent by 4 px, so the pointer can cross without a gap. It carries
    // no menubar_index, which leaves switching along the menu bar to the top-level menu.
    sub.x = sat(right(box) - 4);
    sub.y = sat(int64_t{y} - 4);
    live.push_back(std::move(sub));
}

}  // namespace

// Walks the stack from the top down. True means the press ends here, with result as the entry's
// return value; false lets press() go on to the tree. Breaking out of the switch passes the press
// to the next overlay below.
bool detail::overlay_press(UiContext& ctx, WidgetId window, int32_t x, int32_t y, uint64_t& result, Actions& out) {
    auto found = ctx.overlays.find(window);
    if (found == ctx.overlays.end()) return false;
    // Cases erase and add live entries while the loop runs, so it walks a copy. Index i refers to
    // the copy and may no longer match the live list.
    const std::vector<Overlay> copy = found->second;
    // Removes the live entry the copy's entry i is: found from its place
    // downwards, since closing a popover may already have taken entries out.
    auto erase_live = [&](size_t i) {
        std::vector<Overlay>& live = ctx.overlays_mut(window);
        const Overlay& o = copy[i];
        // Entries are only removed before this runs, so the match sits at i or lower. With i = 2
        // and two live entries left, the search starts at index 1.
        for (size_t j = std::min(i + 1, live.size()); j-- > 0;) {
            const Overlay& v = live[j];
            if (v.kind == o.kind && v.widget == o.widget && v.x == o.x && v.y == o.y &&
                v.menubar_index == o.menubar_index) {
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(j));
                return;
            }
        }
    };
    for (size_t i = copy.size(); i-- > 0;) {
        const Overlay& o = copy[i];
        switch (o.kind) {
            case Overlay::Menu: {
                Rect box = menu_rect(ctx, window, o);
                result = o.widget.value_or(0);
                if (contains(box, x, y)) {
                    menu_item_press(ctx, window, o, box, y, out);
                    return true;
                }
                // The press fell outside this menu, so it closes; a parent menu further down is
                // tested next. This is also how an open submenu goes away when its parent is
                // pressed.
                erase_live(i);
                if (o.menubar_index && o.widget)
                    if (const WidgetNode* bar = ctx.find(*o.widget);
                        bar && bar->kind_of() == WidgetKind::MenuBar && contains(bar->rect, x, y)) {
                        // Remembered so that release() can tell activate_at which of the bar's
                        // menus this press has just closed. The press itself goes on to the bar.
                        ctx.menu_closed_by_press = std::pair{*o.widget, *o.menubar_index};
                        return false;
                    }
                bool more = false;
                for (size_t j = 0; j < i; ++j) more = more || copy[j].kind == Overlay::Menu;
                // Closing the last menu uses up the press, so it does not also act on what lies
                // beneath.
                if (!more) return true;
                break;
            }
            case Overlay::Dropdown: {
                erase_live(i);
                WidgetId picker = o.widget.value_or(0);
                layout::DropdownBox box = layout::dropdown_box(ctx, window, picker);
                result = picker;
                // The list is already closed here, but the copied entry still holds its scroll
                // offset. The change callback is queued even when the pressed item was already
                // selected.
                if (in_band(box, x, y)) {
                    int64_t index = dropdown_index(box, o, y);
                    if (index >= 0 && static_cast<uint64_t>(index) < box.count)
                        if (auto* p = as<kinds::Picker>(ctx.find(picker))) {
                            p->selected = static_cast<int32_t>(index);
                            queue_call(out, p->on_change, {int_arg(index)});
                        }
                    return true;
                }
                // A press on the picker itself only closes its list. It does not reach the tree,
                // so press() does not make the picker the pressed widget. A press elsewhere closes
                // the list and continues.
                if (const WidgetNode* p = ctx.find(picker); p && contains(p->rect, x, y)) return true;
                break;
            }
            case Overlay::Dialog: {
                WidgetNode* d = o.widget ? ctx.find(*o.widget) : nullptr;
                if (!d) break;
                result = d->id;
                if (auto* dk = as<kinds::Dialog>(d)) {
                    // The button row is 36 px high and ends 24 px above the dialog's bottom edge.
                    // For a bottom edge at 400 it covers y 340 to 375.
                    int64_t row_top = bottom(d->rect) - 60, row_bottom = bottom(d->rect) - 24;
                    if (y >= row_top && y < row_bottom) {
                        const std::vector<render::DialogButton> spans =
                            render::dialog_buttons_at(ctx.scale, dk->buttons, d->rect.x, d->rect.width);
                        for (size_t b = 0; b < spans.size(); ++b) {
                            if (x < spans[b].x || int64_t{x} >= int64_t{spans[b].x} + spans[b].width) continue;
                            // The callback and label are copied before close_dialog, so queueing
                            // them does not depend on the dialog's state afterwards.
                            std::optional<Pval> on_result = dk->on_result;
                            std::string label = dk->buttons[b];
                            widgets::close_dialog(ctx, d->id);
                            queue_call(out, on_result, {int_arg(static_cast<int64_t>(b)), text_arg(std::move(label))});
                            return true;
                        }
                    }
                }
                // Inside the dialog but not on a button, the press belongs to the content, which
                // window_hit_path finds.
                if (contains(d->rect, x, y)) return false;
                return true;  // modal: nothing outside it
            }
            case Overlay::Popover: {
                WidgetNode* p = o.widget ? ctx.find(*o.widget) : nullptr;
                // A press inside leaves the popover open and goes to its content.
                if (p && contains(p->rect, x, y)) return false;
                auto* pk = as<kinds::Popover>(p);
                // The entry's widget is gone or is not a Popover, so only the overlay entry is
                // left to remove.
                if (!pk) {
                    erase_live(i);
                    break;
                }
                queue_call(out, widgets::close_popover(ctx, p->id));
                // A press on the anchor closes the popover and ends there, so the anchor is not
                // pressed as well. Elsewhere the press continues downwards.
                if (pk->anchor)
                    if (const WidgetNode* a = ctx.find(*pk->anchor); a && contains(a->rect, x, y)) {
                        result = a->id;
                        return true;
                    }
                break;
            }
            default:
                break;
        }
    }
    return false;
}

// Updates the hovered item of each open menu and dropdown. Returns whether the pointer is over one
// of them; dialogs and popovers do not count, because their content takes hover through the tree.
bool detail::overlay_hover(UiContext& ctx, WidgetId window, int32_t x, int32_t y) {
    auto found = ctx.overlays.find(window);
    if (found == ctx.overlays.end() || found->second.empty()) return false;
    const std::vector<Overlay> copy = found->second;
    bool over = false;
    for (size_t i = copy.size(); i-- > 0;) {
        const Overlay& o = copy[i];
        std::vector<Overlay>& live = ctx.overlays_mut(window);
        if (i >= live.size()) continue;
        if (o.kind == Overlay::Dropdown) {
            layout::DropdownBox box = layout::dropdown_box(ctx, window, o.widget.value_or(0));
            // The full box blocks hover below it, while only the inner band marks an item, so the
            // 4 px edges highlight nothing.
            over = over || contains(box.rect, x, y);
            std::optional<size_t> hovered;
            if (in_band(box, x, y)) {
                int64_t index = dropdown_index(box, o, y);
                if (index >= 0 && static_cast<uint64_t>(index) < box.count) hovered = static_cast<size_t>(index);
            }
            live[i].hovered = hovered;
        } else if (o.kind == Overlay::Menu) {
            Rect box = menu_rect(ctx, window, o);
            bool inside = contains(box, x, y);
            over = over || inside;
            std::optional<size_t> hovered;
            if (inside) {
                auto [selectable, index] = layout::menu_item_at(o.items, box.y, y);
                if (selectable) hovered = index;
            }
            live[i].hovered = hovered;
            if (!o.menubar_index || !o.widget) continue;
            const WidgetNode* bar = ctx.find(*o.widget);
            const auto* mb = as<kinds::MenuBar>(bar);
            // Only a pointer within the bar's 30 px height can switch menus.
            if (!mb || y < bar->rect.y || int64_t{y} >= int64_t{bar->rect.y} + 30) continue;
            std::vector<std::pair<int32_t, int32_t>> slots = menubar_slots(ctx, *bar);
            // With a menu open, moving to another title replaces it in place, without a press. A
            // slot is an x position and a width: {60, 50} covers x 60 to 109. The title whose menu
            // is already open is left as it is.
            for (size_t j = 0; j < slots.size() && j < mb->menus.size(); ++j) {
                if (x < slots[j].first || int64_t{x} >= int64_t{slots[j].first} + slots[j].second) continue;
                if (j == *o.menubar_index) break;
                Overlay next;
                next.kind = Overlay::Menu;
                next.menubar_index = j;
                next.items = mb->menus[j].items;
                next.widget = bar->id;
                next.x = slots[j].first;
                next.y = sat(int64_t{bar->rect.y} + 30);
                live[i] = std::move(next);
                break;
            }
        }
    }
    return over;
}

}  // namespace tavun::ui::input
