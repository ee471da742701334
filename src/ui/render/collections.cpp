/*
 * Paints tables, lists, trees and markdown, with paint_collection_widget choosing the painter from
 * the widget's kind. A table draws its own background and sets its own clip; the other kinds share
 * one box and one clip set up by the dispatcher. Drawing goes from back to front, and later steps
 * deliberately cover earlier ones, as the table header does with rows scrolled beneath it. Every
 * push_clip returns the former clip, which has to be restored before the scrollbar or a sibling is
 * drawn. Positions are mostly summed in 64 bits and saturated, so long content cannot overflow
 * them.
 */
#include "ui/render/collections.h"

#include <algorithm>
#include <cmath>

#include "font/font.h"
#include "ui/icons/icons.h"
#include "ui/layout/layout.h"
#include "ui/render/geometry.h"
#include "ui/render/paint.h"

namespace tavun::ui::render {

namespace {

// Clamps to the int32_t range instead of wrapping, so content far off screen stays on its own side
// of the view.
int32_t sat(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Per channel round(wa x a + (1 - wa) x b), opaque.
uint32_t mix(uint32_t a, uint32_t b, double wa) {
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift <= 16; shift += 8) {
        const double v = wa * ((a >> shift) & 0xFF) + (1.0 - wa) * ((b >> shift) & 0xFF);
        // With wa 0.6, channels 32 and 128 give 19.2 + 51.2 = 70.4, stored as 70. The clamp keeps
        // a result outside 0 to 255 from spilling into the neighbouring channel.
        out |= static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 255L)) << shift;
    }
    return out;
}

// A device-space band from R(x0) to R(x1) and R(y0) to R(y1).
void band(Painter& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
    // The size is the difference of the two converted edges, not a converted size. A band that
    // ends where the next begins therefore shares its device edge, leaving no gap or overlap
    // between rows.
    const int32_t a = p.R(x0), b = p.R(y0);
    p.fb.fill_rect(a, b, p.R(x1) - a, p.R(y1) - b, p.faded(colour));
}

// 14-pixel text at a logical position, with the frame buffer's text rules.
void text14(Painter& p, int32_t x, int32_t y, std::string_view s, uint32_t colour, bool bold) {
    p.fb.draw_text_px(p.R(x), p.R(y), s, p.text_px(14), p.faded(colour), bold);
}

}  // namespace

// The order matters: background, body rows, header band, titles and column lines inside the clip,
// then the outline and scrollbar after it is restored.
void paint_table(Painter& p, const WidgetNode& n, const theme::Theme& t, const std::vector<std::string>& columns,
                 const std::vector<std::vector<std::string>>& rows, bool bordered, bool striped, bool hover_highlight,
                 std::optional<size_t> sort_column, uint8_t sort_direction, std::optional<size_t> selected_row,
                 std::optional<size_t> hovered_row, int32_t scroll) {
    const Rect& r = n.rect;
    const std::vector<int32_t> widths = table_columns_cached(n.id, columns, rows, r.width);
    // A row may hold more cells than there are widths; the extra ones are 80 wide.
    auto width_of = [&](size_t j) { return j < widths.size() ? widths[j] : 80; };
    const canvas::Clip table_clip = p.push_clip(r.x, r.y, r.width, r.height);
    p.rect(r.x, r.y, r.width, r.height, n.style.colors[0].value_or(t.surface));
    const uint32_t other_text = mix(t.text, t.text_muted, 0.6);
    const int32_t H = p.hairline();

    // Starts at the first row that can show below the header. With scroll 100 this is row 2, whose
    // top is 38 + 76 - 100 = 14 below the table's top; its upper part lies under the header. A
    // negative scroll counts as 0 here.
    const int32_t first = std::max(scroll, 0) / TABLE_ROW;
    for (int64_t i = first; i < static_cast<int64_t>(rows.size()); i++) {
        const int64_t top64 = int64_t{r.y} + TABLE_ROW + i * TABLE_ROW - scroll;
        // Tops grow with the index, so the first row starting below the table ends the loop. The
        // cost follows the table's height, not the number of rows.
        if (top64 > int64_t{r.y} + r.height) break;
        if (top64 < r.y) continue;
        const int32_t top = static_cast<int32_t>(top64);
        const size_t row = static_cast<size_t>(i);
        // One fill per row, by priority: selection, then hover, then the stripe. Stripes fall on
        // odd zero-based indexes, so they stay with their rows while scrolling.
        uint32_t fill = t.surface;
        if (selected_row == row)
            fill = t.accent_soft;
        else if (hover_highlight && hovered_row == row)
            fill = t.surface_alt;
        else if (striped && i % 2 == 1)
            fill = t.table_stripe;
        band(p, r.x, top, r.x + r.width, top + TABLE_ROW, fill);
        const int32_t lx = p.R(r.x);
        // Offset 37 is the last logical pixel of a 38-pixel row. The line comes after this row's
        // fill, which would otherwise cover it.
        p.fb.fill_rect(lx, p.R(top + 37), p.R(r.x + r.width) - lx, H, p.faded(t.table_line));
        int32_t cx = r.x;
        // Runs over the row's own cells, so rows shorter or longer than the header are fine.
        for (size_t j = 0; j < rows[row].size(); j++) {
            const int32_t wj = width_of(j);
            // Each cell gets its own clip, so long text is cut at its column's edge and does not
            // run into the next one.
            const canvas::Clip saved = p.push_clip(cx, top, wj, TABLE_ROW);
            const std::string& cell = rows[row][j];
            // Centres the text in the row: a text 18 high starts (38 - 18) / 2 = 10 below the
            // row's top.
            text14(p, cx + 12, top + (TABLE_ROW - text_h(cell, 14)) / 2, cell, j == 0 ? t.text : other_text, false);
            p.restore_clip(saved);
            cx = sat(int64_t{cx} + wj);
        }
    }

    // Painted after the rows to cover the one partly scrolled beneath it. Drawing it first would
    // let that row show through the titles.
    band(p, r.x, r.y, r.x + r.width, r.y + TABLE_ROW, t.table_header);
    {
        const int32_t lx = p.R(r.x);
        p.fb.fill_rect(lx, p.R(r.y + 37), p.R(r.x + r.width) - lx, H, p.faded(t.table_line));
    }
    // Column lines stop at the last row instead of running through empty space. Three rows
    // unscrolled give 38 x 4 = 152, and a scroll of 50 gives 102; the table's height is the upper
    // limit.
    const int64_t lines_bottom =
        std::min<int64_t>(r.height, int64_t{TABLE_ROW} * (static_cast<int64_t>(rows.size()) + 1) - scroll);
    int32_t cx = r.x;
    for (size_t j = 0; j < columns.size(); j++) {
        const std::string& title = columns[j];
        text14(p, cx + 12, r.y + (TABLE_ROW - text_h(title, 14)) / 2, title, t.text, true);
        if ((sort_direction == 0 || sort_direction == 1) && sort_column == j) {
            const int32_t lw = p.text_w(title, 14);
            // The title starts 12 in from the column's edge, so an offset of 16 past its width
            // leaves 4 between title and chevron.
            icons::draw(p, sort_direction == 1 ? "chevron-up" : "chevron-down", cx + lw + 16, r.y + 12, 14,
                        t.text_muted);
        }
        // The first column draws no line, as its left edge belongs to the outline below.
        if (bordered && j > 0) {
            const int32_t y0 = p.R(r.y), y1 = p.R(sat(int64_t{r.y} + lines_bottom));
            p.fb.fill_rect(p.R(cx), y0, H, y1 - y0, p.faded(t.table_line));
        }
        cx = sat(int64_t{cx} + width_of(j));
    }
    p.restore_clip(table_clip);
    if (bordered) {
        const Painter::DeviceRect d = p.device(r.x, r.y, r.width, r.height);
        p.fb.stroke_rounded_rect_aa(d.x, d.y, d.w, d.h, 0, H, p.faded(t.table_line));
    }
    // Content and track both leave out the header: the bar starts one row down and is one row
    // shorter. Ten rows make a content height of 380.
    const int64_t content = int64_t{TABLE_ROW} * static_cast<int64_t>(rows.size());
    paint_vscrollbar(p, r.x + r.width, r.y + TABLE_ROW, r.height - TABLE_ROW, sat(content), scroll, t.text_muted);
}

// Walks the tree depth first. path holds the index at each level down to the current node, and row
// counts the rows painted so far in the whole tree. Both are shared by reference through the
// recursion, so the first caller passes an empty path and row 0.
void paint_tree_rows(Painter& p, const std::vector<TreeNode>& nodes, std::vector<size_t>& path,
                     const std::optional<std::vector<size_t>>& selected, int32_t x, int32_t top, int32_t width,
                     int64_t& row, uint32_t text, uint32_t muted, uint32_t selection) {
    // Read before the push below, so root nodes have depth 0.
    const int32_t depth = static_cast<int32_t>(path.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        const TreeNode& node = nodes[i];
        path.push_back(i);
        const int32_t rt = sat(int64_t{top} + row * TREE_ROW);
        // The whole path must match: {1, 0} selects only the first child of the second root.
        if (selected && *selected == path) band(p, x, rt, x + width, rt + TREE_ROW, selection);
        // For a root this is x + 18, with its chevron at x + 6; one level down they are x + 36 and
        // x + 24. A node without children leaves the chevron's place empty, so its label still
        // lines up with its siblings.
        const int32_t o = x + TREE_INDENT * (depth + 1);
        if (!node.children.empty())
            icons::draw(p, node.expanded ? "chevron-down" : "chevron-right", o - 12, rt + 7, 14, muted);
        int32_t lx = o + 6;
        if (node.icon) {
            icons::draw(p, *node.icon, o + 6, rt + 6, 16, muted);
            // 28 is the icon's offset of 6, its 16 pixels and a gap of 6.
            lx = o + 28;
        }
        text14(p, lx, rt + (TREE_ROW - text_h(node.label, 14)) / 2, node.label, text, false);
        // Counted before descending, so the first child lands on the row below its parent.
        // Children of a collapsed node are never visited and take no rows.
        row++;
        if (node.expanded) paint_tree_rows(p, node.children, path, selected, x, top, width, row, text, muted, selection);
        // Must undo the push of this pass; otherwise the following siblings would carry a wrong
        // path and the selection would miss them.
        path.pop_back();
    }
}

// Decorations go first so that backgrounds lie under the text. That pass also collects the code
// block rectangles, which the second pass needs to treat inline code differently.
void paint_markdown(Painter& p, const markdown::Layout& lay, const theme::Theme& t, uint32_t text) {
    const float s = p.scale;
    const int32_t H = p.hairline();
    std::vector<Rect> code_boxes;
    for (const markdown::Deco& d : lay.decorations) {
        if (const auto* b = std::get_if<markdown::deco::Bullet>(&d)) {
            p.fb.fill_circle_aa(p.faded(b->depth % 2 == 1 ? t.text_muted : text), b->x * s, b->y * s, 2.5f * s);
        } else if (const auto* num = std::get_if<markdown::deco::Number>(&d)) {
            // However small the scale, numbers are drawn at no less than 6 device pixels.
            const int32_t px = std::max(round_sat(num->font_size * s), 6);
            p.fb.draw_text_px(p.R(num->x), p.R(num->y), num->text, px, p.faded(t.text_muted), false);
        } else if (const auto* c = std::get_if<markdown::deco::Checkbox>(&d)) {
            const Painter::DeviceRect r = p.device(c->x, c->y, c->size, c->size);
            if (c->checked) {
                p.fb.fill_rounded_rect_aa(r.x, r.y, r.w, r.h, p.R(3), p.faded(t.primary));
                const float z = static_cast<float>(c->size);
                // The tick is two strokes through three points given as fractions of the box. For
                // a size of 20 they lie at (4.4, 10.4), (8.6, 14.4) and (16, 6) from its corner,
                // before scaling.
                const float x0 = (c->x + 0.22f * z) * s, y0 = (c->y + 0.52f * z) * s;
                const float x1 = (c->x + 0.43f * z) * s, y1 = (c->y + 0.72f * z) * s;
                const float x2 = (c->x + 0.8f * z) * s, y2 = (c->y + 0.3f * z) * s;
                const uint32_t white = p.faded(0xFFFFFFFFu);
                p.fb.stroke_segment_aa(white, x0, y0, x1, y1, 1.6f * s);
                p.fb.stroke_segment_aa(white, x1, y1, x2, y2, 1.6f * s);
            } else {
                p.fb.fill_rounded_rect_aa(r.x, r.y, r.w, r.h, p.R(3), p.faded(t.surface));
                p.fb.stroke_rounded_rect_aa(r.x, r.y, r.w, r.h, p.R(3), H, p.faded(t.border));
            }
        } else if (const auto* q = std::get_if<markdown::deco::QuoteBar>(&d)) {
            p.rect(q->x, q->y, 3, q->height, t.primary);
        } else if (const auto* cb = std::get_if<markdown::deco::CodeBackground>(&d)) {
            const Painter::DeviceRect r = p.device(cb->x, cb->y, cb->width, cb->height);
            p.fb.fill_rounded_rect_aa(r.x, r.y, r.w, r.h, p.R(6), p.faded(t.surface_alt));
            p.fb.stroke_rounded_rect_aa(r.x, r.y, r.w, r.h, p.R(6), H, p.faded(t.border));
            // Kept in logical pixels, because the runs are compared with it in those units.
            code_boxes.push_back({cb->x, cb->y, cb->width, cb->height});
        } else if (const auto* rule = std::get_if<markdown::deco::Rule>(&d)) {
            p.fb.fill_rect(p.R(rule->x), p.R(rule->y), p.R(rule->x + rule->width) - p.R(rule->x), H, p.faded(t.border));
        } else if (const auto* hr = std::get_if<markdown::deco::HeadingRule>(&d)) {
            p.fb.fill_rect(p.R(hr->x), p.R(hr->y), p.R(hr->x + hr->width) - p.R(hr->x), H, p.faded(t.border));
        }
    }
    for (const markdown::Run& run : lay.runs) {
        uint32_t k = (run.quote || run.checked) ? t.text_muted : text;
        // Italic text is tinted with 45 percent of the primary colour. mix returns an opaque
        // colour, so the alpha of k is put back afterwards.
        if (run.italic) k = (mix(k, t.primary, 0.55) & 0xFFFFFFu) | (k & 0xFF000000u);
        int32_t x = run.x;
        if (run.code && !run.text.empty() && run.width > 0 && run.x > 0) {
            // A code run inside a block already has that block's background and gets no pill of
            // its own. The right and bottom edges do not count as inside.
            const bool inside = std::any_of(code_boxes.begin(), code_boxes.end(), [&](const Rect& b) {
                return run.x >= b.x && run.x < b.x + b.width && run.y >= b.y && run.y < b.y + b.height;
            });
            if (!inside) {
                const int32_t x0 = p.R(run.x), y0 = p.R(run.y + 1);
                p.fb.fill_rounded_rect_aa(x0, y0, p.R(run.x + run.width) - x0, p.R(run.y + run.line_height - 1) - y0,
                                          p.R(3), p.faded(t.surface_alt));
            }
            // Applies to code runs inside blocks as well, with or without a pill.
            x += 2;
        }
        // A link's colour wins over the muted and italic ones, and the strike line below uses the
        // same result.
        const uint32_t colour = run.link ? t.primary : k;
        p.text_styled(x, run.y, run.text, run.font_size, colour, run.bold || run.heading, run.link.has_value());
        if (run.strike || run.checked) {
            const int32_t x0 = p.R(x);
            p.fb.fill_rect(x0, p.R(run.y + run.line_height / 2), p.R(run.x + run.width) - x0, H, p.faded(colour));
        }
    }
}

void paint_collection_widget(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t) {
    const Rect& r = n.rect;
    if (const auto* k = std::get_if<kinds::Table>(&n.kind)) {
        // The widget stores 1 for up and 2 for down, while paint_table takes 1 and 0. Every other
        // value becomes 2, which draws no chevron.
        const uint8_t dir = k->sort_direction == 1 ? 1 : k->sort_direction == 2 ? 0 : 2;
        paint_table(p, n, t, k->headers, k->rows, k->bordered, k->striped, k->hover_highlight, k->sort_column, dir,
                    k->selected_row, k->hovered_row, k->scroll_y);
        if (k->rows.empty() && !k->empty_message.empty()) {
            const int32_t header = k->headers.empty() ? 0 : TABLE_ROW;
            const int32_t tw = p.text_w(k->empty_message, 14);
            // Centred in the area below the header: height 238 with a header leaves 200, so the
            // text starts (200 - 14) / 2 = 93 below it. The max calls keep a message too large for
            // the table at the area's left or top edge.
            p.text(r.x + std::max(r.width - tw, 0) / 2, r.y + header + (std::max(r.height - header, 14) - 14) / 2,
                   k->empty_message, 14, t.text_muted);
        }
        return;
    }
    paint_box(p, n, t);
    const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
    if (const auto* k = std::get_if<kinds::ListView>(&n.kind)) {
        if (k->selected) {
            // Index 5 with items 40 high and a scroll of 90 gives 200 - 90 = 110 below the list's
            // top. It is drawn before the item widgets so that it stays behind them.
            const int64_t top = int64_t{r.y} + static_cast<int64_t>(*k->selected) * k->item_height - k->scroll_offset;
            p.rect(r.x, sat(top), r.width, k->item_height, t.accent_soft);
        }
        // Items go back through the general paint, so a list may hold widgets of other kinds.
        for (const auto& [index, child] : k->item_widgets) paint(ctx, p, child, t);
        p.restore_clip(saved);
        // Multiplied as uint32_t, where an overflow wraps instead of being undefined as it is for
        // signed integers.
        const int32_t content = static_cast<int32_t>(static_cast<uint32_t>(k->item_height) *
                                                     static_cast<uint32_t>(k->item_count));
        paint_vscrollbar(p, r.x + r.width, r.y, r.height, content, k->scroll_offset, t.text_muted);
        return;
    }
    if (const auto* k = std::get_if<kinds::TreeView>(&n.kind)) {
        std::vector<size_t> path;
        int64_t row = 0;
        // Scrolling is only a shift of the starting top; the rows themselves do not know about it.
        paint_tree_rows(p, k->roots, path, k->selected, r.x, r.y - k->scroll_y, r.width, row, text_colour(n, t),
                        t.text_muted, t.accent_soft);
        p.restore_clip(saved);
        const int64_t content = int64_t{TREE_ROW} * static_cast<int64_t>(layout::count_visible_tree(k->roots));
        paint_vscrollbar(p, r.x + r.width, r.y, r.height, sat(content), k->scroll_y, t.text_muted);
        return;
    }
    if (const auto* k = std::get_if<kinds::MarkdownView>(&n.kind)) {
        const auto& pad = n.style.padding;  // top, right, bottom, left
        const int32_t size = n.style.font_size.value_or(14);
        const auto blocks = markdown::parse_cached(k->source);
        // Laid out again on each paint from the parsed blocks, at the position where it is drawn.
        // With a padding of 8 and a width of 300 the text starts 8 in and 12 down and wraps at
        // 284. Measuring uses the painter's scale, with 0.1 as its floor.
        const markdown::Layout lay =
            markdown::layout(*blocks, r.x + pad[3], r.y + pad[0] + 4, r.width - pad[3] - pad[1], size,
                             k->checklist_state, font::measure_scaled(std::max(p.scale, 0.1f)));
        paint_markdown(p, lay, t, text_colour(n, t));
    }
    p.restore_clip(saved);
}

}  // namespace tavun::ui::render
