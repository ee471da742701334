// The keys of a focused button, check box, slider, picker, table, list or
// tree (keyboard.h). Enter and Space activate; arrows step and move
// selections; a key a kind does not use is left for the key callbacks.
#include <algorithm>
#include <climits>
#include <cmath>

#include "ui/input/detail.h"
#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/layout/layout.h"
#include "ui/video/widget.h"
#include "value/pval.h"

namespace tavun::ui::input {

namespace {

// Turns one key name into the focused widget's reaction, chosen by the widget's kind. Button-like
// kinds are activated at their centre, while sliders, pickers, tables and lists first store the
// new value in the node and then queue their change callback in out. Trees go through
// tree_select_row and adjust the expanded flag afterwards. Tables and lists share list_target to
// choose a row and then scroll until it shows. A false answer means the key was not used here.
bool activation(const std::string& key) { return key == "Enter" || key == "Space"; }

// The sum is made in 64 bits because x plus half the width may pass the 32-bit range. Halves round
// down: x 10 and width 5 give 12.
void activate_centre(UiContext& ctx, WidgetId window, WidgetId id, const Rect& r, Actions& out) {
    activate_at(ctx, window, id, static_cast<int32_t>(int64_t{r.x} + r.width / 2),
                static_cast<int32_t>(int64_t{r.y} + r.height / 2), out);
}

int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The row a key selects in a list of c rows with cur selected.
std::optional<uint64_t> list_target(const std::string& key, uint64_t cur, uint64_t c) {
    // Must come first: with no rows, the unsigned c - 1 below would wrap to a huge row number.
    if (c == 0) return std::nullopt;
    // Moves stop at the ends instead of wrapping. With 3 rows and row 2 selected, Down gives 2
    // again, which still counts as a used key, so the callers queue their callback once more.
    if (key == "Up") return cur == 0 ? 0 : cur - 1;
    if (key == "Down") return std::min(cur + 1, c - 1);
    if (key == "Home") return 0;
    if (key == "End") return c - 1;
    if (key == "Enter") return cur;
    return std::nullopt;
}

}  // namespace

bool control_key(UiContext& ctx, WidgetId window, WidgetId id, const std::string& key, Actions& out) {
    WidgetNode* n = ctx.find(id);
    if (!n) return false;
    const Rect r = n->rect;
    switch (n->kind_of()) {
    case WidgetKind::Button:
    case WidgetKind::Link:
    case WidgetKind::IconButton:
    case WidgetKind::Checkbox:
    case WidgetKind::Radio:
    case WidgetKind::Switch:
        if (!activation(key)) return false;
        activate_centre(ctx, window, id, r, out);
        return true;
    case WidgetKind::Video:
        // The player decides whether the key is used; nothing is queued in out for it here.
        return video::key(id, key);
    case WidgetKind::Slider: {
        auto& s = std::get<kinds::Slider>(n->kind);
        // Bounds that are not numbers or are reversed have no clamped value:
        // such a slider ignores its keys.
        if (!std::isfinite(s.min) || !std::isfinite(s.max) || s.min > s.max) return false;
        // Without a positive step the range is split in 20: 0 to 100 moves by 5 for an arrow and
        // by 25 for a page key.
        const double step = s.step > 0 ? s.step : (s.max - s.min) / 20;
        double v;
        if (key == "Up" || key == "Right") v = s.value + step;
        else if (key == "Down" || key == "Left") v = s.value - step;
        else if (key == "PageUp") v = s.value + 5 * step;
        else if (key == "PageDown") v = s.value - 5 * step;
        else if (key == "Home") v = s.min;
        else if (key == "End") v = s.max;
        else return false;
        // The NaN test comes first because clamp would pass NaN through. At 98 of 100 with step 5,
        // Right gives 103, stored as 100. The callback is queued even when the value did not move.
        v = std::isnan(v) ? s.min : std::clamp(v, s.min, s.max);
        s.value = v;
        queue_call(out, s.on_change, {float_arg(v)});
        return true;
    }
    case WidgetKind::Picker: {
        if (activation(key)) {
            activate_centre(ctx, window, id, r, out);
            return true;
        }
        auto& p = std::get<kinds::Picker>(n->kind);
        const int64_t count = static_cast<int64_t>(p.options.size());
        if ((key != "Down" && key != "Up") || count == 0) return false;
        const int64_t step = key == "Down" ? 1 : -1;
        // The remainder of a negative number is negative in C++, so count is added before the
        // second remainder. With 3 options and 0 selected, Up gives -1, then 2; Down from 2 gives
        // 0. A selected value of -1 goes to 0 on Down.
        const int64_t next = ((int64_t{p.selected} + step) % count + count) % count;  // Euclidean
        p.selected = static_cast<int32_t>(next);
        queue_call(out, p.on_change, {int_arg(next)});
        return true;
    }
    case WidgetKind::Table: {
        auto& t = std::get<kinds::Table>(n->kind);
        const uint64_t c = t.rows.size();
        // With no selection, row 0 counts as the current one, so Enter picks row 0 and Down picks
        // row 1.
        const std::optional<uint64_t> target = list_target(key, t.selected_row.value_or(0), c);
        // None for other keys and empty rows; past the rows only with a
        // stored selection that no longer fits.
        if (!target || *target >= c) return false;
        t.selected_row = *target;
        const int64_t top = static_cast<int64_t>(*target) * TABLE_ROW_HEIGHT;
        // Scrolls only when the row is out of view. The rows get the widget's height less one row
        // height: in a table ten row heights tall at offset 0, row 9 ends at 10 but only 9 fit, so
        // the offset becomes 9 - 10 + 2 = 1 row height.
        if (top < t.scroll_y) t.scroll_y = clamp32(top);
        else if (int64_t{t.scroll_y} + r.height - TABLE_ROW_HEIGHT < top + TABLE_ROW_HEIGHT)
            t.scroll_y = clamp32(top - r.height + 2 * TABLE_ROW_HEIGHT);
        queue_call(out, t.on_row_click,
                       {int_arg(static_cast<int64_t>(*target)), Arg{t.rows[*target]}});
        return true;
    }
    case WidgetKind::ListView: {
        auto& l = std::get<kinds::ListView>(n->kind);
        const std::optional<uint64_t> target = list_target(key, l.selected.value_or(0), l.item_count);
        if (!target) return false;
        l.selected = *target;
        const int64_t ih = l.item_height;
        const int64_t top = static_cast<int64_t>(*target) * ih;
        // Here the rows have the whole height. With items 20 high in a list 100 high at offset 0,
        // row 7 spans 140 to 160, so the offset becomes 60 and the row touches the lower edge.
        if (top < l.scroll_offset) l.scroll_offset = clamp32(top);
        else if (int64_t{l.scroll_offset} + r.height < top + ih) l.scroll_offset = clamp32(top + ih - r.height);
        input::detail::scrolled(ctx, n->id);
        queue_call(out, l.on_select, {int_arg(static_cast<int64_t>(*target))});
        return true;
    }
    case WidgetKind::TreeView: {
        auto& tv = std::get<kinds::TreeView>(n->kind);
        const uint64_t visible = layout::count_visible_tree(tv.roots);
        const size_t last = visible > 0 ? static_cast<size_t>(visible - 1) : 0;
        // Stays 0 when nothing is selected or the selected path has no row, so the keys then start
        // from the first row.
        size_t cur = 0;
        if (tv.selected)
            if (std::optional<size_t> row = tree_row_of_path(tv.roots, *tv.selected)) cur = *row;
        if (key == "Down" || key == "Up") {
            // An empty tree has last 0, so Down stays on row 0 there; the key still counts as
            // used.
            const size_t row = key == "Down" ? std::min(cur + 1, last) : (cur == 0 ? 0 : cur - 1);
            tree_select_row(ctx, id, row, (1 << 30) - 1, out);
            return true;
        }
        if (key != "Left" && key != "Right" && key != "Enter") return false;
        // Enter flips the flag the node had before the key (the selection
        // below may already toggle a reselected node).
        std::optional<bool> before;
        if (std::optional<std::vector<size_t>> path = tree_path_of_row(tv.roots, cur))
            if (TreeNode* node = tree_node_at(tv.roots, *path)) before = node->expanded;
        tree_select_row(ctx, id, cur, -1000, out);
        // Looked up again because tree_select_row was free to change the context. If the widget is
        // gone, the key was still used.
        WidgetNode* again = ctx.find(id);
        if (!again) return true;
        auto& t2 = std::get<kinds::TreeView>(again->kind);
        // Works on the selection as tree_select_row left it. Left and Right set the flag outright,
        // so repeating them changes nothing more; Enter on a node that was expanded before the key
        // leaves it collapsed, whatever the selection did.
        if (t2.selected)
            if (TreeNode* node = tree_node_at(t2.roots, *t2.selected))
                node->expanded = key == "Left" ? false : key == "Right" ? true : !before.value_or(node->expanded);
        return true;
    }
    // These kinds use a key only when a click callback is set. They are listed without a default,
    // so a compiler that warns about unhandled enum values points out a new kind.
    case WidgetKind::Window: case WidgetKind::Column: case WidgetKind::Row: case WidgetKind::Stack:
    case WidgetKind::Grid: case WidgetKind::Wrap: case WidgetKind::Container: case WidgetKind::Spacer:
    case WidgetKind::Divider: case WidgetKind::Text: case WidgetKind::RichText: case WidgetKind::Icon:
    case WidgetKind::TextField: case WidgetKind::TextArea: case WidgetKind::Image: case WidgetKind::Canvas:
    case WidgetKind::CameraView: case WidgetKind::WebView: case WidgetKind::ScrollView:
    case WidgetKind::Spinner: case WidgetKind::SplitView: case WidgetKind::MenuBar: case WidgetKind::Dialog:
    case WidgetKind::Popover: case WidgetKind::MarkdownView:
        if (!activation(key) || !n->slot(Slot::Click)) return false;
        activate_centre(ctx, window, id, r, out);
        return true;
    }
    return false;
}

}  // namespace tavun::ui::input
