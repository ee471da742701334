// Scrollbar strips: paging presses and thumb drags.
#include "ui/input/detail.h"
#include "ui/input/pointer.h"
#include "ui/layout/layout.h"
#include "ui/render/geometry.h"
#include "ui/text/text.h"

namespace tavun::ui::input {

using namespace detail;

namespace {

struct Bar {
    uint8_t axis = 0;  // 0 vertical, 1 horizontal
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // the strip
    int64_t content = 0, viewport = 0, track = 0, page = 0;
    int32_t* offset = nullptr;
};

int64_t textarea_content(const WidgetNode& n, const kinds::TextArea& t) {
    int32_t f = font_size_of(n);
    int64_t lines = static_cast<int64_t>(text::visual_lines(t.editor.text, f, sat(int64_t{n.rect.width} - 16)).size());
    return lines * text_line_height(n) + 8;
}

// The scrollbar of a widget along its axis; none for kinds without one.
std::optional<Bar> bar_of(const UiContext& ctx, WidgetNode& n) {
    const Rect r = n.rect;
    const auto& p = n.style.padding;
    int64_t top = r.y, bot = bottom(r), left = r.x, rgt = right(r);
    Bar b;
    b.x0 = rgt - 12;
    b.x1 = rgt;
    switch (n.kind_of()) {
        case WidgetKind::TextArea: {
            auto& t = std::get<kinds::TextArea>(n.kind);
            b.y0 = top + 4;
            b.y1 = bot - 4;
            b.content = textarea_content(n, t);
            b.viewport = std::max<int64_t>(int64_t{r.height} - 8, 0);
            b.track = top + 4;
            b.page = std::max<int64_t>(int64_t{r.height} - 16, 0);
            b.offset = &t.editor.scroll;
            return b;
        }
        case WidgetKind::Table: {
            auto& t = std::get<kinds::Table>(n.kind);
            b.y0 = top + 38;
            b.y1 = bot;
            b.content = static_cast<int64_t>(t.rows.size()) * 38;
            b.viewport = int64_t{r.height} - 38;
            b.track = top + 38;
            b.offset = &t.scroll_y;
            break;
        }
        case WidgetKind::ListView: {
            auto& l = std::get<kinds::ListView>(n.kind);
            b.y0 = top;
            b.y1 = bot;
            b.content = static_cast<int64_t>(std::min<uint64_t>(l.item_count, INT32_MAX)) * l.item_height;
            b.viewport = r.height;
            b.track = top;
            b.offset = &l.scroll_offset;
            break;
        }
        case WidgetKind::TreeView: {
            auto& t = std::get<kinds::TreeView>(n.kind);
            b.y0 = top;
            b.y1 = bot;
            b.content = static_cast<int64_t>(std::min<uint64_t>(layout::count_visible_tree(t.roots), INT32_MAX)) * 28;
            b.viewport = r.height;
            b.track = top;
            b.offset = &t.scroll_y;
            break;
        }
        case WidgetKind::ScrollView: {
            auto& s = std::get<kinds::ScrollView>(n.kind);
            if (s.horizontal) {
                // Where the painter draws it: along the visible bottom edge,
                // cut by the ScrollViews around, only when enough shows.
                const auto [on_screen, visible_bottom] = render::scroll_range(ctx, n.id);
                if (!on_screen) return std::nullopt;
                int64_t b_edge = visible_bottom;
                b.axis = 1;
                b.x0 = left + p[3];
                b.x1 = rgt - p[1];
                b.y0 = b_edge - 12;
                b.y1 = b_edge;
                b.content = s.content_width;
                b.viewport = int64_t{r.width} - p[3] - p[1];
                b.track = left + p[3];
                b.offset = &s.scroll_x;
                break;
            }
            if (!n.vertical_scrollbar_visible) return std::nullopt;
            b.x0 = rgt - p[1] - 12;
            b.x1 = rgt - p[1];
            b.y0 = top + p[0];
            b.y1 = bot - p[2];
            b.content = s.content_height;
            b.viewport = int64_t{r.height} - p[0] - p[2];
            b.track = top + p[0];
            b.offset = &s.scroll_y;
            break;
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
            return std::nullopt;
    }
    b.page = b.viewport;
    return b;
}

std::optional<Thumb> thumb64(int64_t viewport, int64_t content, int64_t offset) {
    return scroll_thumb(sat(viewport), sat(content), sat(offset));
}

}  // namespace

std::optional<Thumb> scroll_thumb(int32_t viewport, int32_t content, int32_t offset) {
    // The painter's own arithmetic, so the strip pages around the thumb drawn.
    std::optional<std::pair<int32_t, int32_t>> t = render::scroll_thumb(viewport, content, offset);
    if (!t) return std::nullopt;
    return Thumb{t->first, t->second};
}

bool detail::in_textarea_strip(const WidgetNode& n, int32_t x, int32_t y) {
    const auto* t = as<kinds::TextArea>(&n);
    if (!t || !n.enabled || !n.visible) return false;
    const Rect& r = n.rect;
    if (int64_t{x} < right(r) - 12 || int64_t{x} >= right(r) || int64_t{y} < int64_t{r.y} + 4 ||
        int64_t{y} >= bottom(r) - 4)
        return false;
    return thumb64(std::max<int64_t>(int64_t{r.height} - 8, 0), textarea_content(n, *t), t->editor.scroll)
        .has_value();
}

bool detail::scrollbar_press(UiContext& ctx, const std::vector<WidgetId>& path, int32_t x, int32_t y) {
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        WidgetNode* n = ctx.find(*it);
        if (!n || !n->enabled || !n->visible) continue;
        std::optional<Bar> b = bar_of(ctx, *n);
        if (!b || x < b->x0 || x >= b->x1 || y < b->y0 || y >= b->y1) continue;
        if (!(0 < b->viewport && b->viewport < b->content)) continue;
        int32_t coordinate = b->axis == 0 ? y : x;
        int64_t rel = int64_t{coordinate} - b->track;
        int64_t offset = *b->offset;
        std::optional<Thumb> t = thumb64(b->viewport, b->content, offset);
        if (t && rel < t->position)
            offset = std::max<int64_t>(offset - b->page, 0);
        else if (t && rel >= int64_t{t->position} + t->length)
            offset = std::min<int64_t>(offset + b->page, b->content - b->viewport);
        *b->offset = sat(offset);
        scrolled(ctx, n->id);
        set_drag(ctx, PointerDrag{.kind = PointerDrag::ScrollThumb, .widget = n->id, .axis = b->axis,
                                  .press_x = coordinate, .start_y = sat(offset)});
        ctx.pressed_widget = n->id;
        return true;
    }
    return false;
}

void detail::scrollbar_drag(UiContext& ctx, const PointerDrag& d, int32_t x, int32_t y) {
    WidgetNode* n = ctx.find(d.widget);
    if (!n) return;
    std::optional<Bar> b = bar_of(ctx, *n);
    if (!b || b->axis != d.axis || !(0 < b->viewport && b->viewport < b->content)) return;
    int64_t max_offset = b->content - b->viewport;
    std::optional<Thumb> t = thumb64(b->viewport, b->content, *b->offset);
    int64_t length = t ? t->length : 0;
    int32_t coordinate = d.axis == 0 ? y : x;
    double moved = static_cast<double>(max_offset) * (static_cast<double>(coordinate) - d.press_x) /
                   static_cast<double>(std::max<int64_t>(b->viewport - length, 1));
    int64_t offset = int64_t{d.start_y} + sat_f(moved);
    *b->offset = sat(std::clamp<int64_t>(offset, 0, max_offset));
    scrolled(ctx, d.widget);
}

}  // namespace tavun::ui::input
