// Wheel scrolling: an open dropdown list under the pointer, else the
// innermost widget that takes it, chaining outwards at the limits.
#include "ui/input/detail.h"
#include "ui/input/pointer.h"
#include "ui/layout/layout.h"
#include "ui/mod/notify.h"
#include "ui/text/text.h"

namespace tavun::ui::input {

using namespace detail;

namespace {

// Adds the wheel step to an offset and clamps it to 0..max, a negative max (content shorter than
// its view) counting as 0. The result is false when the clamped value equals the old one, and that
// is what lets the wheel pass on to an outer widget: at offset 100 with max 100, a step of 40
// gives 100 again. The sum runs in 64 bits, so extreme offsets cannot overflow.
bool move_offset(int32_t& offset, int64_t delta, int64_t max) {
    int64_t next = std::clamp<int64_t>(int64_t{offset} + delta, 0, std::max<int64_t>(max, 0));
    if (next == offset) return false;
    offset = sat(next);
    return true;
}

// The widget's own scroll by kind; true when its offset moved.
bool scroll_widget(WidgetNode& n, int32_t dx, int32_t dy) {
    const Rect& r = n.rect;
    switch (n.kind_of()) {
        case WidgetKind::TextArea: {
            auto& t = std::get<kinds::TextArea>(n.kind);
            // The line count is taken at the width less 16, so narrowing the widget can raise the
            // limit. 20 lines of 20 in a height of 200 scroll up to 400 - 200 + 16 = 216.
            int64_t lines = static_cast<int64_t>(
                text::visual_lines(t.editor.text, font_size_of(n), sat(int64_t{r.width} - 16)).size());
            return move_offset(t.editor.scroll, dy, lines * text_line_height(n) - r.height + 16);
        }
        case WidgetKind::ScrollView: {
            auto& s = std::get<kinds::ScrollView>(n.kind);
            // A wheel without a horizontal part still moves a horizontal view, since dy stands in
            // for a dx of 0.
            if (s.horizontal)
                return move_offset(s.scroll_x, dx != 0 ? dx : dy, int64_t{s.content_width} - r.width);
            return move_offset(s.scroll_y, dy, int64_t{s.content_height} - r.height);
        }
        case WidgetKind::Table: {
            auto& t = std::get<kinds::Table>(n.kind);
            // The range is one row longer than the rows alone: 10 rows in a height of 200 scroll
            // up to 380 - 200 + 38 = 218.
            return move_offset(t.scroll_y, dy, static_cast<int64_t>(t.rows.size()) * 38 - r.height + 38);
        }
        case WidgetKind::ListView: {
            auto& l = std::get<kinds::ListView>(n.kind);
            // Capping the count keeps its product with the 32-bit item height within 64 bits.
            int64_t count = static_cast<int64_t>(std::min<uint64_t>(l.item_count, INT32_MAX));
            return move_offset(l.scroll_offset, dy, count * l.item_height - r.height);
        }
        case WidgetKind::TreeView: {
            auto& t = std::get<kinds::TreeView>(n.kind);
            int64_t rows = static_cast<int64_t>(std::min<uint64_t>(layout::count_visible_tree(t.roots), INT32_MAX));
            return move_offset(t.scroll_y, dy, rows * 28 - r.height);
        }
        case WidgetKind::Window: case WidgetKind::Column: case WidgetKind::Row: case WidgetKind::Stack:
        case WidgetKind::Grid: case WidgetKind::Wrap: case WidgetKind::Container: case WidgetKind::Spacer:
        case WidgetKind::Divider: case WidgetKind::Text: case WidgetKind::RichText: case WidgetKind::Button:
        case WidgetKind::Link: case WidgetKind::IconButton: case WidgetKind::Icon:
        case WidgetKind::TextField: case WidgetKind::Image: case WidgetKind::Video: case WidgetKind::Canvas:
        case WidgetKind::CameraView: case WidgetKind::WebView: case WidgetKind::Checkbox:
        case WidgetKind::Radio: case WidgetKind::Switch: case WidgetKind::Slider: case WidgetKind::Picker:
        case WidgetKind::Spinner: case WidgetKind::SplitView: case WidgetKind::MenuBar:
        case WidgetKind::Dialog: case WidgetKind::Popover: case WidgetKind::MarkdownView:
            return false;
    }
    return false;
}

bool wheel_in(UiContext& ctx, WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy, Actions& out) {
    if (auto it = ctx.overlays.find(window); it != ctx.overlays.end())
        for (auto o = it->second.rbegin(); o != it->second.rend(); ++o) {
            if (o->kind != Overlay::Dropdown) continue;
            layout::DropdownBox box = layout::dropdown_box(ctx, window, o->widget.value_or(0));
            // Only the last dropdown of the list is asked; a pointer outside its box leaves the
            // wheel to the widgets below.
            if (!contains(box.rect, x, y)) break;
            int64_t item = std::max<int64_t>(box.item_height, 1);
            int64_t band = std::max<int64_t>(int64_t{box.rect.height} - 8, 0);
            // The rows show in the box height less 4 above and 4 below. 20 options of 32 in a box
            // of 264 give 640 - 256 = 384 as the last offset.
            int64_t max = std::max<int64_t>(static_cast<int64_t>(box.count) * item - band, 0);
            int32_t before = o->scroll;
            o->scroll = sat(std::clamp<int64_t>(int64_t{o->scroll} + dy, 0, max));
            // The pointer stays while the rows move under it, so the hovered row is worked out
            // again from the new offset: 50 below the box top at offset 64 is (50 + 64 - 4) / 32 =
            // row 3.
            if (int64_t{y} >= int64_t{box.rect.y} + 4 && int64_t{y} < int64_t{box.rect.y} + 4 + band) {
                int64_t index = (int64_t{y} - box.rect.y + o->scroll - 4) / item;
                o->hovered = static_cast<uint64_t>(index) < box.count ? std::optional<size_t>(index) : std::nullopt;
            }
            if (o->scroll != before) mark_render_dirty();
            // The list takes the wheel even at its limit, so nothing beneath an open list scrolls.
            return true;
        }
    std::vector<WidgetId> path = window_hit_path(ctx, window, x, y);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        WidgetNode* n = ctx.find(*it);
        if (!n) continue;
        // A Scroll handler comes before the widget's own scrolling and ends the chain whatever it
        // does with the event.
        if (has_slot(*n, Slot::Scroll)) {
            queue_call(out, n->slot(Slot::Scroll), {float_arg(dx), float_arg(dy), float_arg(static_cast<double>(1.0) * x), float_arg(static_cast<double>(1.0) * y)});
            return true;
        }
        if (scroll_widget(*n, dx, dy)) {
            scrolled(ctx, n->id);
            return true;
        }
    }
    return false;
}

}  // namespace

bool wheel(WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy) {
    return enter(Repaint::Mark,
                 [&](UiContext& ctx, Actions& out) { return wheel_in(ctx, window, x, y, dx, dy, out); });
}

}  // namespace tavun::ui::input
