/*
 * Gives widgets their rectangles from the top down. arrange sets a node's rect, takes off the
 * padding and hands the inner box to the routine for its kind, which sizes the children and calls
 * arrange on them in turn. Rows and Columns share arrange_linear, which splits leftover length by
 * the weights from flex_weight and flex_shares. Hidden widgets, and list rows out of view, go to
 * collapse instead, so they keep no size from an earlier pass. Scroll offsets are clamped here
 * too, because this is where the new content and view sizes meet.
 */
#include <algorithm>

#include "support/work_count.h"
#include "ui/layout/detail.h"
#include "ui/layout/layout.h"
#include "ui/mod/kind_record.h"

namespace tavun::ui::layout {

using detail::sat;
using detail::trunc_f;

namespace {

// Negative sizes become 0 and an unknown id is ignored, so callers may pass the plain result of a
// subtraction.
void set_rect(UiContext& ctx, WidgetId id, int64_t x, int64_t y, int64_t w, int64_t h) {
    if (WidgetNode* n = ctx.find(id)) n->rect = Rect{sat(x), sat(y), sat(std::max<int64_t>(w, 0)), sat(std::max<int64_t>(h, 0))};
}

// What arrange_linear keeps about one child between measuring and placing it. Main is the length
// along the axis and cross the one across it, both without margins.
struct Item {
    std::array<int32_t, 4> margins{};
    WidgetId id = 0;
    float flex = 0;
    // Stays 0 for a flexible child until its share of the free length is known.
    int32_t main = 0;
    int32_t cross = 0;
    int32_t natural = 0;  // a Row child's width measured without a limit
    uint8_t align = ALIGN_UNSET;
    // The style sets the cross size, so it is neither stretched nor cut to the box.
    bool cross_fixed = false;
    // Keeps the measured cross size where the alignment would otherwise stretch the child.
    bool content = false;
};

// Each child is placed on its own within the same box: one without a position by `justify`, one
// with a position by its insets.
void arrange_stack(UiContext& ctx, const std::vector<WidgetId>& kids, uint8_t justify, Rect in) {
    for (WidgetId c : kids) {
        const WidgetNode* cn = ctx.find(c);
        if (!cn) continue;
        const auto m = cn->style.margin;  // top, right, bottom, left
        int64_t ml = m[3], mr = m[1], mt = m[0], mb = m[2];
        Size s = measure(ctx, c, sat(int64_t{in.width} - ml - mr));
        if (!cn->position) {
            // A fixed size on either axis is enough to stop the filling on both; the child then
            // gets its measured size at the top left.
            bool fixed = cn->style.width || cn->style.height;
            if (justify == ALIGN_UNSET && !fixed) {
                arrange(ctx, c, sat(in.x + ml), sat(in.y + mt), sat(in.width - ml - mr), sat(in.height - mt - mb));
            } else if (justify == 1) {
                arrange(ctx, c, sat(in.x + ml + (in.width - (ml + mr + s.width)) / 2),
                        sat(in.y + mt + (in.height - (mt + mb + s.height)) / 2), s.width, s.height);
            } else if (justify == 2) {
                arrange(ctx, c, sat(in.x + ml + (in.width - (ml + mr + s.width))),
                        sat(in.y + mt + (in.height - (mt + mb + s.height))), s.width, s.height);
            } else {
                arrange(ctx, c, sat(in.x + ml), sat(in.y + mt), s.width, s.height);
            }
            continue;
        }
        const Insets p = *cn->position;
        // Two opposite insets without a fixed size stretch the child between them: in a box 200
        // wide, left 10 and right 30 give 160. Otherwise the measured size holds.
        int64_t w = p.left && p.right && !cn->style.width ? int64_t{in.width} - *p.left - *p.right : s.width;
        int64_t h = p.top && p.bottom && !cn->style.height ? int64_t{in.height} - *p.top - *p.bottom : s.height;
        // The left inset wins over the right one, and with neither the child is centred. In a box
        // from 0 to 200, right 30 alone puts a child 50 wide at 120. The vertical axis works the
        // same way with top and bottom.
        int64_t x = p.left ? in.x + int64_t{*p.left}
                    : p.right ? int64_t{in.x} + in.width - *p.right - w
                              : in.x + (in.width - w) / 2;
        int64_t y = p.top ? in.y + int64_t{*p.top}
                    : p.bottom ? int64_t{in.y} + in.height - *p.bottom - h
                               : in.y + (in.height - h) / 2;
        arrange(ctx, c, sat(x), sat(y), sat(w), sat(h));
    }
}

void arrange_grid(UiContext& ctx, const kinds::Grid& g, Rect in) {
    int32_t c = grid_columns(g.breakpoints, g.columns, in.width >= UNBOUNDED ? UNBOUNDED : in.width);
    // Spacing lies only between columns, and the remainder of the division stays unused at the
    // right: 300 wide with 3 columns and spacing 10 gives (300 - 20) / 3 = 93. Both this division
    // and the loop step below need at least one column.
    int32_t w = std::max<int32_t>(sat((int64_t{in.width} - int64_t{c - 1} * g.spacing) / c), 0);
    std::vector<WidgetId> kids = visible_children(ctx, g.children);
    int64_t y = in.y;
    for (size_t i = 0; i < kids.size(); i += static_cast<size_t>(c)) {
        size_t end = std::min(kids.size(), i + static_cast<size_t>(c));
        // The tallest cell sets the row height, so the whole row is measured before its first cell
        // is placed.
        int32_t row_h = 0;
        for (size_t k = i; k < end; k++) row_h = std::max(row_h, measure(ctx, kids[k], w).height);
        for (size_t k = i; k < end; k++)
            arrange(ctx, kids[k], sat(in.x + static_cast<int64_t>(k - i) * (int64_t{w} + g.spacing)), sat(y), w, row_h);
        y += int64_t{row_h} + g.spacing;
    }
}

void arrange_wrap(UiContext& ctx, const kinds::Wrap& wr, Rect in) {
    int64_t line = in.width, x = 0, y = 0, line_h = 0;
    for (WidgetId c : visible_children(ctx, wr.children)) {
        Size s = measure(ctx, c, in.width);
        // The first child of a line stays there even when it is wider than the line; breaking
        // before it would only add an empty line. With a line of 200 and spacing 10, widths 120
        // and 80 break, since 130 + 80 is over 200.
        if (x > 0 && x + s.width > line) {
            y += line_h + wr.run_spacing;
            x = 0;
            line_h = 0;
        }
        arrange(ctx, c, sat(in.x + x), sat(in.y + y), s.width, s.height);
        x += int64_t{s.width} + wr.spacing;
        line_h = std::max<int64_t>(line_h, s.height);
    }
}

// Stores the content size in the node, where the wheel code reads its scroll limits, then places
// the content shifted back by the offsets. Content smaller than the view is stretched to fill it.
void arrange_scroll(UiContext& ctx, WidgetId id, Rect in) {
    WidgetNode* n = ctx.find(id);
    auto& sv = std::get<kinds::ScrollView>(n->kind);
    if (!sv.content) return;
    WidgetId content = *sv.content;
    int32_t cw, ch;
    if (sv.horizontal) {
        // Without a limit the content reports its natural width, which is what there is to scroll
        // through.
        cw = std::max(measure(ctx, content, UNBOUNDED).width, in.width);
        ch = in.height;
    } else {
        // The content takes the whole inner width: a shown bar is painted
        // over its right edge.
        cw = in.width;
        ch = std::max(measure(ctx, content, in.width).height, in.height);
    }
    n = ctx.find(id);
    auto& s = std::get<kinds::ScrollView>(n->kind);
    s.content_width = cw;
    s.content_height = ch;
    // Content that shrank or a view that grew pulls the offset back into range: 1000 in a view of
    // 300 allows at most 700. Along the axis that does not scroll, content and view are equal, so
    // that offset becomes 0.
    s.scroll_x = std::clamp(s.scroll_x, 0, std::max(sat(int64_t{cw} - in.width), 0));
    s.scroll_y = std::clamp(s.scroll_y, 0, std::max(sat(int64_t{ch} - in.height), 0));
    arrange(ctx, content, sat(int64_t{in.x} - s.scroll_x), sat(int64_t{in.y} - s.scroll_y), cw, ch);
}

// Places the rows that exist as widgets by index times item height, without measuring them, so
// each row gets the same height.
void arrange_list(UiContext& ctx, WidgetId id, Rect in) {
    auto& lv = std::get<kinds::ListView>(ctx.find(id)->kind);
    // At least 1, as the row numbers below are found by dividing by it.
    int64_t h = std::max(lv.item_height, 1);
    uint64_t count = lv.item_count;
    // The count is capped before multiplying, so the total height cannot overflow 64 bits.
    int64_t total = static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX / static_cast<uint64_t>(h))) * h;
    lv.scroll_offset = sat(std::clamp<int64_t>(lv.scroll_offset, 0, std::max<int64_t>(total - in.height, 0)));
    int64_t scroll = lv.scroll_offset;
    // The rows in view run from first up to but not including end. With height 40, offset 100 and
    // a view of 200, first is 2 and end is 300 / 40 + 1 = 8, so the partly shown rows 2 and 7 are
    // included.
    uint64_t first = static_cast<uint64_t>(scroll / h);
    uint64_t end = std::min(static_cast<uint64_t>((scroll + in.height) / h + 1), count);
    // A copy, so that the loop does not walk the node's own map while arrange and collapse work on
    // the tree.
    std::map<uint64_t, WidgetId> rows = lv.item_widgets;
    for (const auto& [index, row] : rows) {
        if (index >= first && index < end) {
            arrange(ctx, row, in.x, sat(in.y - scroll + static_cast<int64_t>(index) * h), in.width, sat(h));
        } else {
            collapse(ctx, row);
        }
    }
}

void arrange_split(UiContext& ctx, const kinds::SplitView& sv, Rect in) {
    float ratio = std::clamp(sv.ratio, 0.0f, 1.0f);
    // The clamp lets NaN through, so it is replaced separately.
    if (std::isnan(sv.ratio)) ratio = 0.0f;
    int32_t length = sv.vertical ? in.height : in.width;
    // The panes are 6 apart. Raising the length to 6 first keeps the remainder from going negative
    // in a tiny box.
    int32_t avail = std::max(length, 6) - 6;
    int32_t first = trunc_f(ratio * static_cast<float>(avail));
    if (sv.min_first > 0 || sv.min_second > 0) {
        int32_t lo = std::min(sv.min_first, avail);
        // With 100 available and minimums 80 and 50, lo is 80 and hi is 50, so the first pane gets
        // 80 and the second the remaining 20.
        int32_t hi = std::max(sat(int64_t{avail} - sv.min_second), 0);
        // With crossing bounds the first pane's minimum wins; it never
        // exceeds the available length.
        first = std::max(std::min(first, hi), lo);
    }
    int32_t second = std::max(sat(int64_t{avail} - first), 0);
    if (sv.vertical) {
        if (sv.first) arrange(ctx, *sv.first, in.x, in.y, in.width, first);
        if (sv.second) arrange(ctx, *sv.second, in.x, sat(int64_t{in.y} + first + 6), in.width, second);
    } else {
        if (sv.first) arrange(ctx, *sv.first, in.x, in.y, first, in.height);
        if (sv.second) arrange(ctx, *sv.second, sat(int64_t{in.x} + first + 6), in.y, second, in.height);
    }
}

}  // namespace

float detail::flex_weight(const WidgetNode& n, bool vertical, bool row_stretch) {
    // A fixed size along the axis beats an explicit flex value.
    const bool main_fixed = vertical ? n.style.height.has_value() : n.style.width.has_value();
    if (main_fixed) return 0.0f;
    if (n.flex) return *n.flex;
    // The default weight of a child without `flex`.
    WidgetKind k = n.kind_of();
    // Here only a Spacer grows by itself, and in a Column also a WebView. Other kinds keep their
    // measured size unless they set flex.
    if (vertical || !row_stretch) {
        if (k == WidgetKind::Spacer) return 1.0f;
        return vertical && k == WidgetKind::WebView ? 1.0f : 0.0f;
    }
    switch (kind_record(k).row_flex) {
        case RowFlex::FILL: return 1.0f;
        case RowFlex::NONE: return 0.0f;
        // A circular Spinner keeps its own width, any other shape fills the Row.
        case RowFlex::BY_SHAPE: {
            const auto* s = std::get_if<kinds::Spinner>(&n.kind);
            return s && s->circular ? 0.0f : 1.0f;
        }
    }
    return 1.0f;
}

std::vector<int32_t> detail::flex_shares(const std::vector<float>& weights, int32_t free) {
    std::vector<int32_t> out(weights.size(), 0);
    float total = 0;
    size_t last = 0;
    // The last weight above 0 is remembered because it takes whatever truncation leaves over:
    // weights 1, 1, 1 with 100 free give 33, 33 and 34.
    for (size_t i = 0; i < weights.size(); i++)
        if (weights[i] > 0) {
            total += weights[i];
            last = i;
        }
    if (!(total > 0)) return out;
    int64_t given = 0;
    for (size_t i = 0; i < weights.size(); i++) {
        // Written as a negated comparison so that a NaN weight is skipped like a negative one,
        // matching the sum above.
        if (!(weights[i] > 0)) continue;
        int32_t share = i == last ? sat(int64_t{free} - given) : trunc_f(weights[i] * static_cast<float>(free) / total);
        given += share;
        out[i] = std::max(share, 0);
    }
    return out;
}

// Zeroes the size of a widget and everything below it but leaves the positions alone. A list of
// pending ids replaces recursion, so a deep tree does not use up the call stack.
void collapse(UiContext& ctx, WidgetId id) {
    std::vector<WidgetId> todo{id};
    while (!todo.empty()) {
        WidgetId cur = todo.back();
        todo.pop_back();
        WidgetNode* n = ctx.find(cur);
        if (!n) continue;
        n->rect.width = 0;
        n->rect.height = 0;
        for (WidgetId c : n->children()) todo.push_back(c);
    }
}

void arrange(UiContext& ctx, WidgetId id, int32_t x, int32_t y, int32_t width, int32_t height) {
    detail::PassScope scope;
    WidgetNode* n = ctx.find(id);
    if (!n) return;
    if (!n->visible) {
        collapse(ctx, id);
        return;
    }
    // A Window ignores the box passed in and uses its own size and offset. Its content starts at
    // 0, 0, so rects inside a window do not include the window's offset.
    if (n->kind_of() == WidgetKind::Window) {
        const auto& w = std::get<kinds::Window>(n->kind);
        int32_t ww = w.width, wh = w.height;
        OptId content = w.content, bar = n->menu;
        set_rect(ctx, id, n->offset_x, n->offset_y, ww, wh);
        int32_t top = 0;
        // The menu bar takes the top 30 and the content the rest.
        if (bar) {
            arrange(ctx, *bar, 0, 0, ww, 30);
            top = 30;
        }
        if (content) arrange(ctx, *content, 0, top, ww, sat(int64_t{wh} - top));
        return;
    }
    // The style has the last word over the parent's slot: a slot of 100 with a minimum of 150
    // gives 150, which may reach past the parent.
    Size size = detail::constrain(n->style, Size{width, height});
    // The offset moves the widget and, through the inner box computed from this rect, its subtree.
    // Siblings stay put, since parents never count it.
    set_rect(ctx, id, int64_t{x} + n->offset_x, int64_t{y} + n->offset_y, size.width, size.height);
    const Rect r = n->rect;
    const auto& p = n->style.padding;
    Rect in{sat(int64_t{r.x} + p[3]), sat(int64_t{r.y} + p[0]),
            sat(std::max<int64_t>(int64_t{r.width} - p[3] - p[1], 0)),
            sat(std::max<int64_t>(int64_t{r.height} - p[0] - p[2], 0))};
    const WidgetStyle style = n->style;
    switch (n->kind_of()) {
        case WidgetKind::Column: {
            // The child list is copied before descending, so the loops over it do not depend on
            // the node while descendants are arranged.
            const auto k = std::get<kinds::Column>(n->kind);
            arrange_linear(ctx, k.children, true, k.spacing, in, style.justify, style.align_items, true);
            break;
        }
        case WidgetKind::Row: {
            const auto k = std::get<kinds::Row>(n->kind);
            arrange_linear(ctx, k.children, false, k.spacing, in, style.justify, style.align_items, !style.no_stretch);
            break;
        }
        case WidgetKind::Stack: {
            const auto kids = std::get<kinds::Stack>(n->kind).children;
            arrange_stack(ctx, kids, style.justify, in);
            break;
        }
        case WidgetKind::Grid: {
            const auto k = std::get<kinds::Grid>(n->kind);
            arrange_grid(ctx, k, in);
            break;
        }
        case WidgetKind::Wrap: {
            const auto k = std::get<kinds::Wrap>(n->kind);
            arrange_wrap(ctx, k, in);
            break;
        }
        case WidgetKind::Container: {
            OptId child = std::get<kinds::Container>(n->kind).child;
            if (child) arrange(ctx, *child, in.x, in.y, in.width, in.height);
            break;
        }
        case WidgetKind::ScrollView:
            arrange_scroll(ctx, id, in);
            break;
        case WidgetKind::ListView:
            arrange_list(ctx, id, in);
            break;
        case WidgetKind::SplitView: {
            const auto k = std::get<kinds::SplitView>(n->kind);
            arrange_split(ctx, k, in);
            break;
        }
        // These kinds have no children to place at this point. The content of a Dialog or Popover
        // gets its place from the overlay pass that layout_root runs after the tree.
        case WidgetKind::Window: case WidgetKind::Spacer: case WidgetKind::Divider: case WidgetKind::Text:
        case WidgetKind::RichText: case WidgetKind::Button: case WidgetKind::Link:
        case WidgetKind::IconButton: case WidgetKind::Icon: case WidgetKind::TextField:
        case WidgetKind::TextArea: case WidgetKind::Image: case WidgetKind::Video: case WidgetKind::Canvas:
        case WidgetKind::CameraView: case WidgetKind::WebView: case WidgetKind::Checkbox:
        case WidgetKind::Radio: case WidgetKind::Switch: case WidgetKind::Slider: case WidgetKind::Picker:
        case WidgetKind::Spinner: case WidgetKind::Table: case WidgetKind::TreeView:
        case WidgetKind::MenuBar: case WidgetKind::Dialog: case WidgetKind::Popover:
        case WidgetKind::MarkdownView:
            break;
    }
}

// Works in three steps: measure each visible child, give the free length to the flexible ones,
// then place them all along a cursor. In a Column the main axis is the height, in a Row the width.
void arrange_linear(UiContext& ctx, const std::vector<WidgetId>& ids, bool vertical, int32_t spacing, Rect in,
                    uint8_t justify, uint8_t cross_align, bool row_stretch) {
    detail::PassScope scope;
    std::vector<WidgetId> kids = visible_children(ctx, ids);
    // `kids` are the visible ones of `ids`, in order: one walk over both
    // finds the others.
    size_t next = 0;
    for (WidgetId id : ids) {
        if (next < kids.size() && kids[next] == id) next++;
        else collapse(ctx, id);
    }
    support::work::add(support::work::LAYOUT_CHILDREN, ids.size());
    const int64_t n = static_cast<int64_t>(kids.size());
    std::vector<Item> items;
    items.reserve(kids.size());
    int64_t used = 0;
    float total_flex = 0;
    for (WidgetId c : kids) {
        const WidgetNode* cn = ctx.find(c);
        Item it;
        it.id = c;
        it.margins = cn->style.margin;
        const auto& m = it.margins;
        it.cross_fixed = vertical ? cn->style.width.has_value() : cn->style.height.has_value();
        it.flex = detail::flex_weight(*cn, vertical, row_stretch);
        it.align = cn->style.align_self != ALIGN_UNSET ? cn->style.align_self : cross_align;
        it.content = cn->style.align_self_content;
        if (vertical) {
            // A Column knows its children's width at once, so text is measured as it will wrap. A
            // Row does not know the widths yet and measures without a limit, correcting the height
            // later for children that end up narrower.
            Size s = measure(ctx, c, sat(std::max<int64_t>(int64_t{in.width} - m[3] - m[1], 0)));
            it.cross = s.width;
            // A flexible child adds only its margins to `used`, so its natural length does not
            // reduce what is shared out.
            it.main = it.flex > 0 ? 0 : s.height;
            used += int64_t{it.main} + m[0] + m[2];
        } else {
            Size s = measure(ctx, c, UNBOUNDED);
            it.cross = s.height;
            it.natural = s.width;
            it.main = it.flex > 0 ? 0 : s.width;
            used += int64_t{it.main} + m[3] + m[1];
        }
        total_flex += it.flex;
        items.push_back(it);
    }
    auto main_margins = [&](const Item& it) {
        return vertical ? int64_t{it.margins[0]} + it.margins[2] : int64_t{it.margins[3]} + it.margins[1];
    };
    // Spacing counts only between children: three children with spacing 10 in a length of 200
    // leave 180.
    int64_t available = int64_t{vertical ? in.height : in.width} - int64_t{spacing} * (n - 1);
    if (total_flex > 0) {
        std::vector<float> weights;
        weights.reserve(items.size());
        for (const Item& it : items) weights.push_back(it.flex);
        // When the fixed children already overfill the box, the free length is 0 and the flexible
        // children get length 0.
        const std::vector<int32_t> shares = detail::flex_shares(weights, sat(std::max<int64_t>(available - used, 0)));
        for (size_t i = 0; i < items.size(); i++) {
            Item& it = items[i];
            if (!(it.flex > 0)) continue;
            it.main = shares[i];
            // A flexible child of a Row given less than its natural width
            // takes the height it has at that width (its text wraps there).
            if (!vertical && it.main < it.natural) it.cross = measure(ctx, it.id, it.main).height;
        }
    }
    used = 0;
    for (const Item& it : items) used += it.main + main_margins(it);
    // Free length is left for `justify` only when no child is flexible. An overfull box gives 0
    // here, so its children start at the leading edge.
    int64_t f = !(total_flex > 0) && available - used >= 1 ? available - used : 0;
    int64_t lead = 0, extra = 0;
    // With 60 free and three children, 1 starts at 30 and 2 at 60; 4 adds 30 between neighbours; 5
    // leaves 10 at each end and 20 between; 6 puts 15 everywhere. Other values pack the children
    // at the start.
    switch (justify) {
        case 1: lead = f / 2; break;
        case 2: lead = f; break;
        case 4: extra = n > 1 ? f / (n - 1) : 0; break;
        case 5:
            // An empty list would divide by zero.
            if (n > 0) {
                lead = f / (2 * n);
                extra = f / n;
            }
            break;
        case 6:
            extra = f / (n + 1);
            lead = extra;
            break;
        default: break;
    }
    int64_t cursor = lead;
    const int64_t cross_len = vertical ? in.width : in.height;
    for (const Item& it : items) {
        const auto& m = it.margins;
        int64_t cross_margins = vertical ? int64_t{m[3]} + m[1] : int64_t{m[0]} + m[2];
        int64_t avail = std::max<int64_t>(cross_len - cross_margins, 0);
        int64_t cross;
        if (it.cross_fixed) {
            cross = it.cross;
        } else if ((it.align == 3 || it.align == ALIGN_UNSET) && !it.content) {
            cross = avail;
        } else {
            cross = std::max<int64_t>(std::min<int64_t>(it.cross, avail), 0);
        }
        int64_t offset = 0;
        // 2 aligns to the far edge and 1 to the middle. Across a box of 100, a child of 40 with
        // margins of 10 in total is shifted by 50 or by 25; its leading margin is added on top.
        if (it.align == 2) offset = cross_len - (cross_margins + cross);
        if (it.align == 1) offset = (cross_len - (cross_margins + cross)) / 2;
        if (vertical) {
            arrange(ctx, it.id, sat(in.x + m[3] + offset), sat(in.y + m[0] + cursor), sat(cross), it.main);
        } else {
            arrange(ctx, it.id, sat(in.x + m[3] + cursor), sat(in.y + m[0] + offset), it.main, sat(cross));
        }
        cursor += it.main + main_margins(it) + spacing + extra;
    }
}

}  // namespace tavun::ui::layout
