// Focus, Tab traversal, scrolling into view, caret visibility, click
// activation and TreeView row selection (focus.h).
#include "ui/input/focus.h"

#include "support/ascii.h"
#include "ui/video/widget.h"

#include <algorithm>
#include <climits>

#include "font/font.h"
#include "ui/input/detail.h"
#include "ui/input/keyboard.h"
#include "ui/layout/layout.h"
#include "ui/markdown/markdown.h"
#include "ui/render/geometry.h"
#include "ui/render/text_inputs.h"
#include "ui/text/text.h"
#include "ui/widgets/ops.h"
#include "ui/widgets/table.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::input {

namespace {

// Narrows a 64-bit result to int32_t by saturating. A plain cast could turn a large offset
// negative: 3,000,000,000 becomes 2,147,483,647 here. The callers do their pixel sums in int64_t
// and come through this function last.
int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Returns a pointer into the node's own kind value, so it must not be kept past a change to that
// node. Null means that the widget holds no editor, and callers use this as their test for a text
// widget.
text::TextEdit* editor_of(WidgetNode& n) {
    if (auto* f = std::get_if<kinds::TextField>(&n.kind)) return &f->editor;
    if (auto* a = std::get_if<kinds::TextArea>(&n.kind)) return &a->editor;
    return nullptr;
}

bool has_click_callback(const WidgetNode& n) { return detail::callback_set(detail::click_callback_of(n)); }

// The visible rows in order: each with its path.
template <class F>
bool walk_visible(const std::vector<TreeNode>& nodes, std::vector<size_t>& path, F&& f) {
    // `path` is one shared buffer: f sees the path of the current row and must copy it to keep it.
    // When f returns true the walk stops at once without popping, so the buffer then still holds
    // the matching path. Children of a collapsed node are skipped and take up no row.
    for (size_t i = 0; i < nodes.size(); i++) {
        path.push_back(i);
        if (f(path)) return true;
        if (nodes[i].expanded && walk_visible(nodes[i].children, path, f)) return true;
        path.pop_back();
    }
    return false;
}

// Erases the overlays of one kind and keeps the order of the rest, which matters because the list
// runs from bottom to top. References and iterators into the window's list are invalid after this
// call.
void remove_overlays(UiContext& ctx, WidgetId window, Overlay::Kind kind) {
    auto it = ctx.overlays.find(window);
    if (it == ctx.overlays.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Overlay& o) { return o.kind == kind; }), list.end());
}

}  // namespace

// ---- focus ----

void set_focus(UiContext& ctx, bool take, WidgetId widget, Actions& out) {
    // Focusing the focused widget again is a no-op: no blur or focus callback is queued, the
    // generation stays the same and nothing scrolls.
    if (take && ctx.focus == widget) return;
    if (!ctx.focus && !take) return;
    if (ctx.focus) {
        // The old widget may be gone by now. Then there is no blur callback to queue and no editor
        // to reset, but the focus still moves on.
        if (WidgetNode* old = ctx.find(*ctx.focus)) {
            if (const auto& blur = old->slot(Slot::Blur)) queue_call(out, blur);
            if (text::TextEdit* ed = editor_of(*old)) {
                // A text widget that loses the focus drops its selection, since anchor and caret
                // become equal, and its marked text. The caret itself stays where it was.
                ed->anchor = ed->caret;
                ed->marked.clear();
            }
        }
    }
    // 0 is the value before the first change, never again.
    ctx.focus_generation = ctx.focus_generation == UINT64_MAX ? 1 : ctx.focus_generation + 1;
    // The generation has already advanced, and it does so for a cleared focus too, so a holder of
    // an older number can tell that the focus changed in between.
    ctx.focus = take ? OptId(widget) : std::nullopt;
    if (!take) return;
    if (WidgetNode* n = ctx.find(widget)) {
        if (const auto& focus = n->slot(Slot::Focus)) queue_call(out, focus);
        if (n->kind_of() == WidgetKind::WebView) out.push_back(Action::focus_webview(widget));
    }
    scroll_into_view(ctx, widget);
}

// Appends to `out` without clearing it, so the caller passes an empty list when it wants just this
// subtree.
void focus_order(const UiContext& ctx, WidgetId root, std::vector<WidgetId>& out) {
    // Depth first, children in order; an explicit stack keeps deep trees off
    // the call stack.
    std::vector<WidgetId> stack{root};
    while (!stack.empty()) {
        WidgetId id = stack.back();
        stack.pop_back();
        const WidgetNode* n = ctx.find(id);
        // Skipping before the children are pushed drops the whole subtree: an enabled button
        // inside a disabled or hidden container is no Tab stop.
        if (!n || !n->visible || !n->enabled) continue;
        if (has_click_callback(*n) || is_interactive(n->kind_of())) out.push_back(id);
        std::vector<WidgetId> kids = n->children();
        // The stack pops its last entry first, so the children go on in reverse. For children A,
        // B, C the pushes are C, B, A and A is visited first.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
}

// The result points into the window's overlay list and is good until that list changes. A Popover
// above a Dialog makes the result null, which lets focus_traverse go on to the popover's content.
Overlay* modal_dialog(UiContext& ctx, WidgetId window) {
    auto it = ctx.overlays.find(window);
    if (it == ctx.overlays.end()) return nullptr;
    for (auto o = it->second.rbegin(); o != it->second.rend(); ++o) {
        if (o->kind != Overlay::Dialog && o->kind != Overlay::Popover) continue;
        return o->kind == Overlay::Dialog ? &*o : nullptr;
    }
    return nullptr;
}

OptId modal_sheet(const UiContext& ctx, WidgetId window) {
    const WidgetNode* w = ctx.find(window);
    const auto* k = w ? std::get_if<kinds::Window>(&w->kind) : nullptr;
    if (!k || !k->content) return std::nullopt;
    // Depth first, children in order, through visible widgets only; the
    // last match is the one drawn on top.
    OptId found;
    std::vector<WidgetId> stack{*k->content};
    while (!stack.empty()) {
        const WidgetId id = stack.back();
        stack.pop_back();
        const WidgetNode* n = ctx.find(id);
        // A hidden widget removes its whole subtree from the search. Unlike in focus_order, a
        // disabled widget is still entered, so a disabled sheet counts as open.
        if (!n || !n->visible) continue;
        // Overwriting the earlier match makes the last one in tree order win: of two sibling
        // sheets the later one, and of two nested sheets the inner one, because a parent is
        // visited before its children.
        if (n->role && support::ascii_iequals(*n->role, "dialog")) found = id;
        std::vector<WidgetId> kids = n->children();
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return found;
}

bool covered(const UiContext& ctx, WidgetId widget) {
    const WidgetNode* child = ctx.find(widget);
    if (!child) return false;
    // The box of the widget asked about stays fixed while `child` climbs below. At each Stack it
    // is this box, not the ancestor's, that a later sibling must contain.
    const Rect r = child->rect;
    auto over = [&](const Rect& o) {
        // The sums are made in int64_t so that x + width can't overflow. Equal edges count as
        // covering: a box at 10,10 of 50 by 20 is covered by one at 0,0 of 60 by 30, since 60 <=
        // 60 and 30 <= 30.
        return int64_t{o.x} <= r.x && int64_t{r.x} + r.width <= int64_t{o.x} + o.width && int64_t{o.y} <= r.y &&
               int64_t{r.y} + r.height <= int64_t{o.y} + o.height;
    };
    // The step limit ends the climb even if the parent links were to form a loop.
    for (uint32_t steps = 0; child->parent && steps < PARENT_WALK_LIMIT; steps++) {
        const WidgetNode* up = ctx.find(*child->parent);
        if (!up) break;
        // Only a Stack lays its children over one another; a later one is
        // drawn above the earlier ones.
        if (const auto* s = std::get_if<kinds::Stack>(&up->kind)) {
            // Finds the branch that leads down to the widget. The siblings after it are tested,
            // while those before it are drawn below and can't hide it.
            auto it = std::find(s->children.begin(), s->children.end(), child->id);
            if (it != s->children.end())
                for (++it; it != s->children.end(); ++it)
                    if (const WidgetNode* o = ctx.find(*it); o && o->visible && over(o->rect)) return true;
        }
        child = up;
    }
    return false;
}

bool keyboard_reaches(UiContext& ctx, WidgetId window, WidgetId widget) {
    auto it = ctx.overlays.find(window);
    if (it == ctx.overlays.end()) return true;
    const std::vector<Overlay>& list = it->second;
    // The reverse search finds the topmost dialog, so a dialog opened from another one shuts out
    // the first one's content as well.
    auto last = std::find_if(list.rbegin(), list.rend(), [](const Overlay& o) { return o.kind == Overlay::Dialog; });
    if (last == list.rend()) return true;
    // Inside the dialog's content, or inside a popover opened above it.
    for (auto o = list.rbegin(); o != last + 1; ++o) {
        // The range runs from the top of the list down to and including the dialog. Overlays of
        // other kinds in it yield no content and are passed over, and an overlay whose widget is
        // gone is skipped.
        const WidgetNode* n = o->widget ? ctx.find(*o->widget) : nullptr;
        OptId content;
        if (!n) continue;
        if (auto* d = std::get_if<kinds::Dialog>(&n->kind)) content = d->content;
        else if (auto* p = std::get_if<kinds::Popover>(&n->kind)) content = p->content;
        if (content && ctx.is_ancestor_or_self(*content, widget)) return true;
    }
    return false;
}

namespace {

// One Tab step among the focusable widgets under `root`: the next (or,
// backwards, the previous) after the focused one, wrapping; the first (the
// last) when the focus is elsewhere. A covered widget is passed by (the
// focused one still marks where the step starts). A text widget reached
// has its whole text selected.
void cycle_focus(UiContext& ctx, WidgetId root, bool backwards, Actions& out) {
    std::vector<WidgetId> list;
    focus_order(ctx, root, list);
    // With an empty list n is 0 and the start index computed below is meaningless, but the loop
    // then makes no step, so neither the modulo by n nor the indexing is reached.
    const size_t n = list.size();
    // The step starts one before the first (one after the last) when the
    // focus is elsewhere.
    size_t k = backwards ? 0 : n - 1;
    if (ctx.focus)
        if (auto at = std::find(list.begin(), list.end(), *ctx.focus); at != list.end())
            k = static_cast<size_t>(at - list.begin());
    std::optional<WidgetId> found;
    for (size_t step = 1; step <= n && !found; step++) {
        // Adding n before subtracting keeps the unsigned index from going below zero. With n = 4
        // and k = 0, the first backward step gives (0 + 4 - 1) % 4 = 3, and the first forward step
        // gives 1. The last step, step == n, comes back to k itself, so the starting widget is
        // tried after the others.
        const WidgetId next = list[backwards ? (k + n - step % n) % n : (k + step) % n];
        if (!covered(ctx, next)) found = next;
    }
    // Reached when nothing under the root is focusable or all of it is covered. The focus then
    // stays where it was.
    if (!found) return;
    const WidgetId target = *found;
    set_focus(ctx, true, target, out);
    // Set after the move because set_focus itself leaves this flag alone. It is also set when the
    // step has come back to the widget that already had the focus.
    ctx.focus_visible = true;
    // The selection has to follow set_focus, which may have collapsed the selection of this same
    // editor's predecessor. The widget is looked up by id again instead of through a pointer held
    // across the call.
    if (WidgetNode* t = ctx.find(target))
        if (text::TextEdit* ed = editor_of(*t)) ed->select_all();
}

}  // namespace

void focus_traverse(UiContext& ctx, WidgetId window, bool backwards, Actions& out) {
    // A dialog on top is handled first and ends the function in either case, so neither a popover
    // below it nor the page can become the root.
    if (Overlay* modal = modal_dialog(ctx, window)) {
        // Only the dialog's content: its buttons are labels the overlay
        // paints, no stops, and nothing behind the dialog takes the focus.
        OptId content;
        if (const WidgetNode* w = modal->widget ? ctx.find(*modal->widget) : nullptr)
            if (auto* d = std::get_if<kinds::Dialog>(&w->kind)) content = d->content;
        // A dialog without content swallows the Tab: the focus does not fall through to the page.
        if (!content) return;
        return cycle_focus(ctx, *content, backwards, out);
    }
    OptId root;
    if (auto it = ctx.overlays.find(window); it != ctx.overlays.end()) {
        for (auto o = it->second.rbegin(); o != it->second.rend(); ++o) {
            if (o->kind != Overlay::Popover) continue;
            if (o->widget)
                if (const WidgetNode* w = ctx.find(*o->widget))
                    if (auto* p = std::get_if<kinds::Popover>(&w->kind)) root = p->content;
            // The search ends at the topmost popover even if that one yields no content. A popover
            // further down is not tried, and the choice passes on to the sheet and then the
            // window's content.
            break;
        }
    }
    // The order of the fallbacks is the rule for who holds the Tab key: popover, then open sheet,
    // then the window's content.
    if (!root) root = modal_sheet(ctx, window);
    if (!root)
        if (const WidgetNode* w = ctx.find(window))
            if (auto* k = std::get_if<kinds::Window>(&w->kind)) root = k->content;
    if (!root) return;
    cycle_focus(ctx, *root, backwards, out);
}

void scroll_into_view(UiContext& ctx, WidgetId widget) {
    const WidgetNode* w = ctx.find(widget);
    if (!w) return;
    // These come from the last layout. Ancestor boxes are compared with the same position all the
    // way up, as the walk does not lay the tree out again after changing an offset.
    const int64_t t = w->rect.y, h = w->rect.height;
    OptId up = w->parent;
    for (uint32_t steps = 0; up && steps < PARENT_WALK_LIMIT; steps++) {
        WidgetNode* a = ctx.find(*up);
        if (!a) break;
        if (auto* sv = std::get_if<kinds::ScrollView>(&a->kind); sv && !sv->horizontal) {
            // The padding is left out of the view, so the widget ends up inside the padded area
            // and not under its edge.
            const int64_t top = int64_t{a->rect.y} + a->style.padding[0];
            const int64_t bottom = int64_t{a->rect.y} + a->rect.height - a->style.padding[2];
            int64_t s = sv->scroll_y;
            // Leaves 8 pixels of air beyond the edge. With the view from 100 to 300 and a widget
            // at 290 of height 30, the offset grows by 320 - 300 + 8 = 28. The top is tested
            // first, so a widget that sticks out at both ends is aligned by its top.
            if (t < top) s = s + (t - top) - 8;
            else if (t + h > bottom) s = s + (t + h - bottom) + 8;
            // Compares the clamped value, so a widget that is already in view, or a list already
            // at offset 0, causes no repaint and no new layout. There is no upper clamp at this
            // point.
            if (clamp32(std::max<int64_t>(s, 0)) != sv->scroll_y) {
                sv->scroll_y = clamp32(std::max<int64_t>(s, 0));
                input::detail::scrolled(ctx, a->id);
            }
        }
        up = a->parent;
    }
}

void keep_caret_visible(WidgetNode& n) {
    const int32_t f = font_size_of(n);
    if (auto* tf = std::get_if<kinds::TextField>(&n.kind)) {
        text::TextEdit& ed = tf->editor;
        // The text area is the box less 16 pixels. Below a width of 27 a fixed 10 is used, which
        // keeps the width positive for tiny or not yet laid out fields.
        const int64_t inner = n.rect.width >= 27 ? int64_t{n.rect.width} - 16 : 10;
        // Measures the text as it is painted, which for a password field is not the text that was
        // typed. Widths taken from the real text would put the caret in the wrong place.
        const std::string shown = render::shown_text(ed, tf->password);
        const int64_t cx = text::prefix_width(shown, ed.caret, f);
        int64_t s = ed.scroll;
        // Moves the offset by the least amount that shows the caret, leaving 2 pixels for it at
        // the right. With a width of 116, inner is 100; a caret at 150 and an offset of 0 give 150
        // - 100 + 2 = 52.
        if (cx - s > inner - 2) s = cx - inner + 2;
        else if (cx < s) s = cx;
        const int64_t total = text::prefix_width(shown, SIZE_MAX, f);
        // The upper bound pulls the text back when it has become shorter, so that deleting at the
        // end leaves no empty gap. A text that fits gets offset 0.
        ed.scroll = clamp32(std::clamp<int64_t>(s, 0, std::max<int64_t>(total - inner + 2, 0)));
    } else if (auto* ta = std::get_if<kinds::TextArea>(&n.kind)) {
        text::TextEdit& ed = ta->editor;
        const int64_t lh = layout::line_height(f);
        // The lines are wrapped at the box width less the same 16 pixels that are taken from the
        // height below, so a caret's line here is a visual line and not a line of the source text.
        const std::vector<text::VisualLine> lines = text::visual_lines(ed.text, f, n.rect.width - 16);
        const int64_t line = text::visual_pos(lines, ed.caret).first;
        const int64_t top = line * lh, visible = int64_t{n.rect.height} - 16;
        int64_t s = ed.scroll;
        if (top < s) s = top;
        else if (top + lh > s + visible) s = top + lh - visible;
        ed.scroll = clamp32(std::clamp<int64_t>(s, 0, std::max<int64_t>(lh * static_cast<int64_t>(lines.size()) - visible, 0)));
    }
}

// ---- click activation ----

void activate_at(UiContext& ctx, WidgetId window, WidgetId widget, int32_t x, int32_t y, Actions& out,
                 std::optional<size_t> closed_menu) {
    WidgetNode* n = ctx.find(widget);
    if (!n) return;
    const WidgetKind kind = n->kind_of();
    // These three kinds have their own on_click, queued in their branches below. The split matches
    // detail::click_callback_of. For other kinds the Click slot's callback is queued ahead of
    // whatever the kind itself does.
    if (kind != WidgetKind::Button && kind != WidgetKind::Link && kind != WidgetKind::IconButton)
        if (const auto& click = n->slot(Slot::Click)) queue_call(out, click);
    const Rect r = n->rect;
    if (auto* b = std::get_if<kinds::Button>(&n->kind)) {
        queue_call(out, b->on_click);
    } else if (auto* i = std::get_if<kinds::IconButton>(&n->kind)) {
        queue_call(out, i->on_click);
    } else if (auto* l = std::get_if<kinds::Link>(&n->kind)) {
        // A script callback takes the place of the link's address: the address is opened when no
        // callback is set, and never in addition to it.
        if (!value::is_nullish(l->on_click)) queue_call(out, l->on_click);
        else if (!l->href.empty()) out.push_back(Action::open(l->href));
    } else if (auto* c = std::get_if<kinds::Checkbox>(&n->kind)) {
        const bool now = !c->checked;
        // The callback is copied before the state changes, so what gets queued doesn't depend on
        // what set_checked_in does to the node. The new state is in place by the time the action
        // runs.
        const std::optional<Pval> cb = c->on_change;
        widgets::set_checked_in(ctx, n->id, now);
        queue_call(out, cb, {bool_arg(now)});
    } else if (auto* s = std::get_if<kinds::Switch>(&n->kind)) {
        const bool now = !s->checked;
        const std::optional<Pval> cb = s->on_change;
        widgets::set_checked_in(ctx, n->id, now);
        queue_call(out, cb, {bool_arg(now)});
    } else if (auto* ra = std::get_if<kinds::Radio>(&n->kind)) {
        // Clicking a checked radio does nothing, since a radio is not switched off by its own
        // click. The callback gets the radio's value rather than a boolean.
        if (!ra->checked) {
            const std::optional<Pval> cb = ra->on_change;
            const Pval v = ra->value;
            widgets::set_checked_in(ctx, n->id, true);
            queue_call(out, cb, {v});
        }
    } else if (kind == WidgetKind::Picker) {
        // The index operator creates the window's entry if there is none, so the search and the
        // removal below have a list to work on.
        auto& list = ctx.overlays[window];
        const bool open = std::any_of(list.begin(), list.end(),
                                      [&](const Overlay& o) { return o.kind == Overlay::Dropdown && o.widget == widget; });
        if (open) {
            remove_overlays(ctx, window, Overlay::Dropdown);
        } else {
            const layout::DropdownBox box = layout::dropdown_box(ctx, window, widget);
            const int32_t selected = std::get<kinds::Picker>(ctx.find(widget)->kind).selected;
            const int64_t item = box.item_height, count = static_cast<int64_t>(box.count);
            const int64_t visible = std::max<int64_t>(int64_t{box.rect.height} - 8, 0);
            int64_t scroll = 0;
            // Centres the selected entry in the list. With entries of 30, 20 of them, visible 240
            // and selected 10, the offset is 300 + 15 - 120 = 195, below the limit of 600 - 240 =
            // 360. Entry 1 would give -75 and is clamped to 0. With entry 0 or no selection the
            // list starts at the top.
            if (selected >= 1)
                scroll = std::clamp<int64_t>(selected * item + item / 2 - visible / 2, 0,
                                             std::max<int64_t>(count * item - visible, 0));
            // Closes the dropdown of another picker first, so that a window shows at most one.
            remove_overlays(ctx, window, Overlay::Dropdown);
            Overlay o;
            o.kind = Overlay::Dropdown;
            o.widget = widget;
            o.scroll = clamp32(scroll);
            ctx.overlays_mut(window).push_back(std::move(o));
        }
    } else if (auto* t = std::get_if<kinds::Table>(&n->kind)) {
        if (y >= int64_t{r.y} + TABLE_ROW_HEIGHT) {
            // The header is taken off because it stays in place while the rows scroll. With the
            // table at 100, no scrolling and a press at 180, the row is (180 - 100 - 38) / 38 = 1,
            // the second row.
            const int64_t row = (int64_t{y} + t->scroll_y - r.y - TABLE_ROW_HEIGHT) / TABLE_ROW_HEIGHT;
            if (row >= 0 && static_cast<uint64_t>(row) < t->rows.size()) {
                t->selected_row = static_cast<size_t>(row);
                queue_call(out, t->on_row_click,
                               {int_arg(row), Arg{t->rows[static_cast<size_t>(row)]}});
            }
        } else if (t->sortable) {
            // A header cell sorts by its column: descending when it is the
            // ascending sort column, else ascending. The columns are the
            // painted ones.
            const std::vector<int32_t> widths = render::table_columns_cached(widget, t->headers, t->rows, r.width);
            int64_t left = r.x;
            for (size_t col = 0; col < widths.size(); col++) {
                if (x >= left && x < left + widths[col]) {
                    // A sort direction of 1 stands for ascending. A first click on a column sorts
                    // ascending, the next click on it descending and a third ascending again,
                    // while a click on another column starts over with ascending.
                    const bool ascending = !(t->sort_column == col && t->sort_direction == 1);
                    widgets::sort_table(ctx, widget, col, ascending);
                    break;
                }
                left += widths[col];
            }
        }
    } else if (auto* lv = std::get_if<kinds::ListView>(&n->kind)) {
        // A height of 0 or less would divide by zero or turn the rows round, so it counts as 1.
        const int64_t ih = lv->item_height < 2 ? 1 : lv->item_height;
        const int64_t item = (int64_t{y} + lv->scroll_offset - r.y) / ih;
        // A press below the last item changes nothing and queues no callback, so the earlier
        // selection stays.
        if (item >= 0 && static_cast<uint64_t>(item) < lv->item_count) {
            lv->selected = static_cast<uint64_t>(item);
            queue_call(out, lv->on_select, {int_arg(item)});
        }
    } else if (auto* tv = std::get_if<kinds::TreeView>(&n->kind)) {
        const int64_t row = (int64_t{y} + tv->scroll_y - r.y) / TREE_ROW_HEIGHT;
        if (row >= 0) tree_select_row(ctx, widget, static_cast<size_t>(row), clamp32(int64_t{x} - r.x), out);
    } else if (auto* mb = std::get_if<kinds::MenuBar>(&n->kind)) {
        const std::vector<std::pair<int32_t, int32_t>> slots = detail::menubar_slots(ctx, *n);
        for (size_t j = 0; j < slots.size() && j < mb->menus.size(); j++) {
            const auto [left, width] = slots[j];
            if (x < left || int64_t{x} >= int64_t{left} + width) continue;
            auto& list = ctx.overlays_mut(window);
            // A menu counts as open if it is in the overlay list now or if the press of this same
            // click has just closed it. Without the second case the click would open again the
            // menu that its press had closed.
            const bool was_open = closed_menu == j || std::any_of(list.begin(), list.end(), [&](const Overlay& o) {
                return o.kind == Overlay::Menu && o.menubar_index == j && o.widget == widget;
            });
            // Removes every menu of the window before opening one, so moving from one title to
            // another swaps the menus.
            remove_overlays(ctx, window, Overlay::Menu);
            if (!was_open) {
                Overlay o;
                o.kind = Overlay::Menu;
                o.menubar_index = j;
                o.items = mb->menus[j].items;
                o.widget = widget;
                o.x = left;
                o.y = clamp32(int64_t{r.y} + 30);
                // The list is fetched again, as the entry is added after remove_overlays has
                // altered it.
                ctx.overlays_mut(window).push_back(std::move(o));
            }
            break;
        }
    } else if (auto* md = std::get_if<kinds::MarkdownView>(&n->kind)) {
        const int32_t size = font_size_of(*n);
        const int64_t pl = n->style.padding[3], pt = n->style.padding[0], pr = n->style.padding[1];
        const auto blocks = markdown::parse_cached(md->source);
        // The layout is made again for the hit test, with the same checklist state that toggles
        // are written to. The scale has a floor of 0.1 so that a scale of zero never reaches the
        // font measurer.
        const markdown::Layout lay =
            markdown::layout(*blocks, clamp32(r.x + pl), clamp32(r.y + pt + 4), clamp32(r.width - pl - pr), size,
                             md->checklist_state, font::measure_scaled(std::max(ctx.scale, 0.1f)));
        for (const markdown::Run& run : lay.runs) {
            if (!run.link) continue;
            if (x >= run.x && x < int64_t{run.x} + run.width && y >= run.y && y < int64_t{run.y} + run.line_height) {
                out.push_back(Action::open(*run.link));
                // A link wins over a checkbox on the same line: following it returns before the
                // checkboxes are tested.
                return;
            }
        }
        const int64_t lh = layout::line_height(size);
        for (const markdown::Deco& d : lay.decorations) {
            auto* box = std::get_if<markdown::deco::Checkbox>(&d);
            if (!box) continue;
            // Widens the target to about the height of the line. With a line of 24 and a box of
            // 16, p is 4 and the band runs from 6 pixels above the box to just under 22 below its
            // top. There is no right limit, so a press on the task's text toggles it too.
            const int64_t p = (lh - box->size) / 2;
            if (x >= int64_t{box->x} - 4 && y >= int64_t{box->y} - p - 2 && y < int64_t{box->y} + box->size + p + 2) {
                const bool now = box->checked == 0;
                // Stored in the widget under the task's index, since the toggle doesn't alter the
                // markdown source. The layout gets this map, so the next one shows the new state.
                md->checklist_state[box->task_index] = now;
                if (md->on_checklist_toggle)
                    queue_call(out, md->on_checklist_toggle,
                                   {int_arg(static_cast<int64_t>(box->task_index)), bool_arg(now)});
                break;
            }
        }
    } else if (auto* rt = std::get_if<kinds::RichText>(&n->kind)) {
        // Every painted word of a span with a callback or a link under the press.
        const int64_t pl = n->style.padding[3], pt = n->style.padding[0], pr = n->style.padding[1];
        // There is no break in this loop, so if two runs overlap at the point, both act. The band
        // starts 4 pixels above the run.
        for (const render::RichRun& run :
             render::richtext_layout(rt->spans, clamp32(r.x + pl), clamp32(r.y + pt), clamp32(r.width - pl - pr))) {
            if (!(x >= run.x && x < int64_t{run.x} + run.width && y >= int64_t{run.y} - 4 &&
                  y < int64_t{run.y} + run.line_height))
                continue;
            // A span's callback; else its link, opened as a markdown link is.
            if (run.on_click)
                queue_call(out, run.on_click);
            else if (run.span < rt->spans.size() && rt->spans[run.span].link && !rt->spans[run.span].link->empty())
                out.push_back(Action::open(*rt->spans[run.span].link));
        }
    }
    // Stands outside the chain above, so a video's Click slot has already been queued when its
    // controls get the press.
    if (auto* v = std::get_if<kinds::Video>(&n->kind)) video::click(*n, v->controls, x, y);
}

// ---- menu bars ----

std::vector<std::pair<int32_t, int32_t>> detail::menubar_slots(const UiContext& ctx, const WidgetNode& bar) {
    // An empty result means no titles, which is also what a widget of another kind gives. The
    // slots are placed from the bar's left edge, so they compare directly with window coordinates.
    std::vector<std::pair<int32_t, int32_t>> out;
    const auto* mb = std::get_if<kinds::MenuBar>(&bar.kind);
    if (!mb) return out;
    for (const render::MenuSlot& s : render::menubar_slots_at(ctx.scale, mb->menus, bar.rect.x))
        out.emplace_back(s.x, s.width);
    return out;
}

// ---- trees ----

TreeNode* tree_node_at(std::vector<TreeNode>& nodes, const std::vector<size_t>& path) {
    // Each index picks a child at the next level: {1, 0} is the first child of the second root. An
    // empty path names no node and gives null, and so does an index past the end. The pointer is
    // good until the vectors on the way change.
    std::vector<TreeNode>* level = &nodes;
    TreeNode* n = nullptr;
    for (size_t i : path) {
        if (i >= level->size()) return nullptr;
        n = &(*level)[i];
        level = &n->children;
    }
    return n;
}

std::optional<std::vector<size_t>> tree_path_of_row(const std::vector<TreeNode>& nodes, size_t row) {
    std::vector<size_t> path, found;
    size_t k = 0;
    bool ok = walk_visible(nodes, path, [&](const std::vector<size_t>& p) {
        // Counts the rows until the wanted one. With A expanded over A1 and A2 and then B, row 2
        // is {0, 1} and row 3 is {1}. A row past the end matches nothing and gives nullopt.
        if (k++ != row) return false;
        found = p;
        return true;
    });
    if (!ok) return std::nullopt;
    return found;
}

std::optional<size_t> tree_row_of_path(const std::vector<TreeNode>& nodes, const std::vector<size_t>& want) {
    std::vector<size_t> path;
    size_t k = 0;
    bool ok = walk_visible(nodes, path, [&](const std::vector<size_t>& p) {
        // The inverse of tree_path_of_row: k is the number of visible rows before the match. A
        // node under a collapsed ancestor is never visited and has no row.
        if (p == want) return true;
        k++;
        return false;
    });
    if (!ok) return std::nullopt;
    return k;
}

void tree_select_row(UiContext& ctx, WidgetId tree, size_t row, int32_t x_offset, Actions& out) {
    WidgetNode* n = ctx.find(tree);
    if (!n) return;
    auto* tv = std::get_if<kinds::TreeView>(&n->kind);
    if (!tv) return;
    std::optional<std::vector<size_t>> path = tree_path_of_row(tv->roots, row);
    if (!path) return;
    TreeNode* node = tree_node_at(tv->roots, *path);
    if (!node) return;
    // The path length is the depth, 1 for a root. It sets where the expander lies: from 18 d - 18
    // up to 18 d + 6, so 0 to 23 for a root and 18 to 41 for its children.
    const int64_t d = static_cast<int64_t>(path->size());
    const bool reselected = tv->selected == *path;
    const bool parent = !node->children.empty();
    // Left of the expander, in the indentation, a press acts as one on the label: it selects, and
    // toggles a parent that was already selected. This case comes first so that the test below,
    // which has no left limit, doesn't take the indentation for the expander.
    if (x_offset < 18 * d - 18) {
        if (parent && reselected) node->expanded = !node->expanded;
    } else if (parent && (x_offset < 18 * d + 6 || reselected)) {
        // A press on the expander toggles at once, and one on the label only when the row was
        // selected before. `reselected` was therefore read before the selection is overwritten
        // below.
        node->expanded = !node->expanded;
    }
    tv->selected = *path;
    // Queued for a repeated click on the selected row too, and for a press on the expander, so the
    // callback can't be read as a sign that the selection changed.
    queue_call(out, tv->on_select, {text_arg(node->label), node->value});
}

}  // namespace tavun::ui::input
