#include "ui/selection/selection.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "font/font.h"
#include "ui/markdown/markdown.h"
#include "ui/mod/style.h"
#include "ui/refresh/refresh.h"
#include "ui/render/geometry.h"
#include "ui/text/text.h"
#include "value/utf8.h"

namespace tavun::ui::selection {

namespace {

int32_t line_height(int32_t size) { return static_cast<int32_t>(std::lround(1.45 * size)); }

bool shown(const UiContext& ctx, const WidgetNode& n) { return n.visible && !ctx.hidden.contains(n.id); }

void text_runs(TextSelection& sel, const UiContext& ctx, const WidgetNode& n, const kinds::Text& t,
               uint64_t& cursor) {
    const Rect& r = n.rect;
    const auto& pad = n.style.padding;  // top, right, bottom, left
    const int32_t pt = pad[0], pr = pad[1], pb = pad[2], pl = pad[3];
    const int32_t size = t.font_size > 0 ? t.font_size : 14;
    const bool bold = n.style.bold || t.bold;
    const int32_t width = std::max(1, r.width - pl - pr);
    const std::vector<std::string> lines = text::wrap_lines_weighted(t.text, size, width, bold);
    if (lines.empty()) return;
    const int32_t L = line_height(size);
    int32_t top;
    if (lines.size() >= 2) {
        const int32_t A = font::measure_text_weighted("Ag", size, false).second;
        const int32_t n_lines = static_cast<int32_t>(lines.size());
        top = r.y + pt + (L - A) / 2 + std::max(0, r.height - pt - pb - n_lines * L) / 2;
    } else {
        const int32_t T = font::measure_text_weighted(t.text, size, false).second;
        top = r.y + pt + std::max(0, r.height - pt - pb - T) / 2;
    }
    const float s = std::max(ctx.scale, 0.1f);
    const int32_t scaled = std::max(6, static_cast<int32_t>(std::lround(size * s)));
    for (const std::string& line : lines) {
        const int32_t w = static_cast<int32_t>(
            std::lround(font::measure_text_weighted(line, scaled, bold).first / static_cast<double>(s)));
        int32_t left = r.x + pl;
        if (n.style.text_align == Align::CENTER) left = r.x + pl + (width - w) / 2;
        if (n.style.text_align == Align::END) left = r.x + r.width - w - pr;
        push_run(sel, n.id, left - r.x, top - r.y, line, ctx.scale, size, bold, cursor);
        top += L;
    }
}

void richtext_runs(TextSelection& sel, const UiContext& ctx, const WidgetNode& n, const kinds::RichText& rt,
                   uint64_t& cursor) {
    for (const RichSpan& sp : rt.spans) sel.plain_text += sp.text;
    const auto& pad = n.style.padding;
    for (const render::RichRun& run : render::richtext_layout(rt.spans, pad[3], pad[0], n.rect.width - pad[3] - pad[1]))
        push_run(sel, n.id, run.x, run.y, run.text, ctx.scale, run.size.value_or(14), run.bold, cursor);
}

std::string block_text(const markdown::Block& b) {
    if (auto* c = std::get_if<markdown::block::Code>(&b)) {
        std::string out;
        for (char ch : c->text) out += ch == '\t' ? std::string("    ") : std::string(1, ch);
        return out;
    }
    if (std::holds_alternative<markdown::block::Rule>(b)) return {};
    std::string out;
    std::visit(
        [&](const auto& blk) {
            if constexpr (requires { blk.spans; })
                for (const markdown::Span& sp : blk.spans) out += sp.text;
        },
        b);
    return out;
}

void markdown_runs(TextSelection& sel, const UiContext& ctx, const WidgetNode& n, const kinds::MarkdownView& md,
                   uint64_t& cursor) {
    const auto& pad = n.style.padding;
    const int32_t size = n.style.font_size.value_or(14);
    auto blocks = markdown::parse_cached(md.source);
    markdown::Layout lay = markdown::layout(*blocks, pad[3], pad[0] + 4, n.rect.width - pad[3] - pad[1], size,
                                            md.checklist_state, font::measure_scaled(std::max(ctx.scale, 0.1f)));
    size_t start = 0;
    bool added = false;
    for (size_t b = 0; b < lay.block_ends.size() && b < blocks->size(); b++) {
        const size_t end = std::min(lay.block_ends[b], lay.runs.size());
        if (end <= start) {
            start = end;
            continue;
        }
        if (added) sel.plain_text += '\n';
        added = true;
        const bool code_block = std::holds_alternative<markdown::block::Code>((*blocks)[b]);
        sel.plain_text += block_text((*blocks)[b]);
        for (size_t i = start; i < end; i++) {
            const markdown::Run& run = lay.runs[i];
            const int32_t x = run.x + (run.code && !code_block ? 2 : 0);
            push_run(sel, n.id, x, run.y, run.text, ctx.scale, run.font_size, run.bold || run.heading, cursor);
        }
        start = end;
    }
}

}  // namespace

void push_run(TextSelection& sel, WidgetId widget, int32_t x, int32_t y, std::string_view piece, float scale,
              int32_t size, bool bold, uint64_t& cursor) {
    if (piece.empty() || cursor > sel.plain_text.size()) return;
    const size_t at = sel.plain_text.find(piece, cursor);
    if (at == std::string::npos) return;
    const float s = scale;
    const int32_t scaled = std::max(6, static_cast<int32_t>(std::lround(s * size)));
    Run run;
    run.widget = widget;
    run.x = x;
    run.y = y;
    run.height = line_height(size);
    int64_t advance = 0;
    run.stops.push_back({at, 0});
    const char* cur = piece.data();
    const char* end = piece.data() + piece.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(cur, end, cp)) {
        advance += font::get_glyph_weighted(cp, scaled, bold)->advance;
        const uint64_t offset = at + static_cast<uint64_t>(cur - piece.data());
        run.stops.push_back({offset, static_cast<int32_t>(std::lround(static_cast<double>(advance) / s))});
    }
    cursor = at + piece.size();
    sel.runs.push_back(std::move(run));
}

void collect_runs(TextSelection& sel, UiContext& ctx, WidgetId id, bool top, uint64_t& cursor) {
    const WidgetNode* found = ctx.find(id);
    if (!found || !shown(ctx, *found) || !found->enabled) return;
    if (!top && found->text_selection_enabled) return;
    const WidgetNode& n = *found;
    const size_t first_run = sel.runs.size();
    switch (n.kind_of()) {
        case WidgetKind::Window:
        case WidgetKind::Column:
        case WidgetKind::Stack:
        case WidgetKind::Grid:
        case WidgetKind::Container:
        case WidgetKind::ScrollView: {
            bool any = false;
            for (WidgetId child : n.children()) {
                const size_t before = sel.plain_text.size();
                if (any) sel.plain_text += '\n';
                const size_t mark = sel.plain_text.size();
                collect_runs(sel, ctx, child, false, cursor);
                if (sel.plain_text.size() == mark) {
                    sel.plain_text.resize(before);
                } else {
                    any = true;
                }
            }
            break;
        }
        case WidgetKind::Row:
        case WidgetKind::Wrap:
            for (WidgetId child : n.children()) collect_runs(sel, ctx, child, false, cursor);
            break;
        case WidgetKind::Text: {
            const auto& t = std::get<kinds::Text>(n.kind);
            sel.plain_text += t.text;
            text_runs(sel, ctx, n, t, cursor);
            break;
        }
        case WidgetKind::RichText: richtext_runs(sel, ctx, n, std::get<kinds::RichText>(n.kind), cursor); break;
        case WidgetKind::MarkdownView:
            markdown_runs(sel, ctx, n, std::get<kinds::MarkdownView>(n.kind), cursor);
            break;
        case WidgetKind::Spacer: case WidgetKind::Divider: case WidgetKind::Button: case WidgetKind::Link:
        case WidgetKind::IconButton: case WidgetKind::Icon: case WidgetKind::TextField:
        case WidgetKind::TextArea: case WidgetKind::Image: case WidgetKind::Video: case WidgetKind::Canvas:
        case WidgetKind::CameraView: case WidgetKind::WebView: case WidgetKind::Checkbox:
        case WidgetKind::Radio: case WidgetKind::Switch: case WidgetKind::Slider: case WidgetKind::Picker:
        case WidgetKind::Spinner: case WidgetKind::Table: case WidgetKind::ListView:
        case WidgetKind::TreeView: case WidgetKind::SplitView: case WidgetKind::MenuBar:
        case WidgetKind::Dialog: case WidgetKind::Popover: break;
    }
    if (sel.runs.size() > first_run) sel.run_index[id] = {first_run, sel.runs.size()};
}

bool begin_at(TextSelection& sel, UiContext& ctx, int32_t x, int32_t y) {
    sel.plain_text.clear();
    sel.runs.clear();
    sel.run_index.clear();
    uint64_t cursor = 0;
    collect_runs(sel, ctx, sel.owner, true, cursor);
    std::optional<uint64_t> at = hit_test(sel.runs, ctx, x, y);
    if (!at) return false;
    sel.anchor = sel.focus = *at;
    sel.layout_revision = refresh::window_layout_revision(sel.window);
    return true;
}

std::optional<uint64_t> hit_test(const std::vector<Run>& runs, const UiContext& ctx, int32_t px, int32_t py) {
    const Run* best = nullptr;
    int64_t best_dy = 0, best_dx = 0, best_v = 0;
    for (const Run& run : runs) {
        const WidgetNode* w = ctx.find(run.widget);
        if (!w || run.stops.empty()) continue;
        const int64_t u = int64_t{py} - (int64_t{w->rect.y} + run.y);
        const int64_t dy = std::max<int64_t>({0, -u, u - run.height + 1});
        const int64_t v = int64_t{px} - (int64_t{w->rect.x} + run.x);
        const int64_t dx = std::max<int64_t>({0, -v, v - run.stops.back().x});
        if (!best || dy < best_dy || (dy == best_dy && dx < best_dx)) {
            best = &run;
            best_dy = dy;
            best_dx = dx;
            best_v = v;
        }
    }
    if (!best) return std::nullopt;
    const std::vector<Stop>& st = best->stops;
    const size_t c = static_cast<size_t>(
        std::count_if(st.begin(), st.end(), [&](const Stop& s) { return s.x < best_v; }));
    const size_t j = std::min(c, st.size() - 1);
    const size_t i = j == 0 ? 0 : j - 1;
    return best_v - st[i].x < st[j].x - best_v ? st[i].offset : st[j].offset;
}

std::optional<std::pair<int32_t, int32_t>> point_of(const std::vector<Run>& runs, const UiContext& ctx,
                                                    uint64_t offset, bool prefer_next) {
    std::optional<std::pair<int32_t, int32_t>> remembered;
    bool matched = false;
    for (const Run& run : runs) {
        auto it = std::lower_bound(run.stops.begin(), run.stops.end(), offset,
                                   [](const Stop& s, uint64_t o) { return s.offset < o; });
        if (it == run.stops.end() || it->offset != offset) continue;
        const WidgetNode* w = ctx.find(run.widget);
        std::optional<std::pair<int32_t, int32_t>> here;
        if (w) here = std::pair{w->rect.x + run.x + it->x, w->rect.y + run.y + run.height};
        if (!prefer_next || (!matched && !here)) return here;
        matched = true;
        // A match at a run's end is kept while a later run may start there.
        if (it + 1 != run.stops.end()) return here;
        remembered = here;
    }
    return remembered;
}

void revalidate(UiContext& ctx) {
    if (!ctx.selection || ctx.selection->runs.empty()) return;
    TextSelection& sel = *ctx.selection;
    const auto now = refresh::window_layout_revision(sel.window);
    if (now == sel.layout_revision) return;
    const WidgetNode* owner = ctx.find(sel.owner);
    if (!owner || !refresh::visible(ctx, sel.owner) || ctx.window_of(sel.owner) != OptId(sel.window)) {
        ctx.selection.reset();
        return;
    }
    TextSelection fresh;
    uint64_t cursor = 0;
    collect_runs(fresh, ctx, sel.owner, true, cursor);
    if (fresh.plain_text != sel.plain_text) {
        ctx.selection.reset();
        return;
    }
    sel.runs = std::move(fresh.runs);
    sel.run_index = std::move(fresh.run_index);
    sel.layout_revision = now;
}

namespace {

bool ascii_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A drag selection whose pointer is within 18 px of the top or bottom of
// the ScrollView around its moving end scrolls that view by 12 px and
// moves the end to the text now under the pointer.
bool autoscroll(UiContext& ctx, TextSelection& sel) {
    const Run* run = nullptr;
    for (const Run& r : sel.runs)
        if (!r.stops.empty() && r.stops.front().offset <= sel.focus && sel.focus <= r.stops.back().offset) {
            run = &r;
            break;
        }
    if (!run) return false;
    WidgetNode* view = nullptr;
    for (OptId id = run->widget; id && !view;) {
        WidgetNode* n = ctx.find(*id);
        if (!n) break;
        if (auto* s = std::get_if<kinds::ScrollView>(&n->kind); s && !s->horizontal) view = n;
        id = n->parent;
    }
    if (!view) return false;
    auto& s = std::get<kinds::ScrollView>(view->kind);
    const int64_t top = view->rect.y, bottom = int64_t{view->rect.y} + view->rect.height;
    const int64_t step = ctx.pointer_y < top + 18 ? -12 : ctx.pointer_y >= bottom - 18 ? 12 : 0;
    const int64_t max = std::max<int64_t>(0, int64_t{s.content_height} - view->rect.height);
    const int32_t next = static_cast<int32_t>(std::clamp<int64_t>(int64_t{s.scroll_y} + step, 0, max));
    if (next == s.scroll_y) return false;
    s.scroll_y = next;
    refresh::invalidate_window_layout(sel.window);
    const auto [w, h] = ctx.window_size(sel.window);
    ctx.compute_layout(sel.window, 0, 0, w, h);
    if (std::optional<uint64_t> at = hit_test(sel.runs, ctx, ctx.pointer_x, ctx.pointer_y)) sel.focus = *at;
    return true;
}

}  // namespace

void select_word(TextSelection& sel, uint64_t offset) {
    const std::string& t = sel.plain_text;
    uint64_t at = std::min<uint64_t>(offset, t.size());
    if (at == t.size() && at > 0)
        do at--;
        while (at > 0 && continuation(t[at]));
    uint64_t lo = at, hi = at;
    if (at < t.size() && ascii_word(t[at])) {
        while (lo > 0 && ascii_word(t[lo - 1])) lo--;
        while (hi < t.size() && ascii_word(t[hi])) hi++;
    } else if (at < t.size()) {
        hi++;
        while (hi < t.size() && continuation(t[hi])) hi++;
    }
    sel.anchor = lo;
    sel.focus = hi;
}

bool advance_press_state(UiContext& ctx) {
    if (!ctx.selection) return false;
    TextSelection& sel = *ctx.selection;
    if (sel.press_kind == 4) return autoscroll(ctx, sel);
    if (sel.press_kind != 1 || ctx.clock < sel.long_press_deadline) return false;
    if (!begin_at(sel, ctx, sel.press_x, sel.press_y)) {
        ctx.selection.reset();
        return true;
    }
    select_word(sel, sel.focus);
    sel.press_kind = 3;
    show_copy_button(sel, ctx, sel.press_x, sel.press_y);
    ctx.drag = PointerDrag{};
    ctx.drag_kind = PointerDrag::None;
    ctx.pressed_widget.reset();
    return true;
}

}  // namespace tavun::ui::selection

namespace tavun::ui {

void show_copy_button(TextSelection& sel, const UiContext& ctx, int32_t x, int32_t y) {
    int32_t w = 0, h = 0;
    if (const WidgetNode* n = ctx.find(sel.window))
        if (const auto* win = std::get_if<kinds::Window>(&n->kind)) {
            w = win->current_width;
            h = win->current_height;
        }
    const int64_t bx = int64_t{x} - 36, by = y < 50 ? int64_t{y} + 24 : int64_t{y} - 46;
    sel.copy_bubble_x = static_cast<int32_t>(std::clamp<int64_t>(bx, 0, std::max<int64_t>(int64_t{w} - 72, 0)));
    sel.copy_bubble_y = static_cast<int32_t>(std::clamp<int64_t>(by, 0, std::max<int64_t>(int64_t{h} - 36, 0)));
    sel.copy_bubble = true;
}

}  // namespace tavun::ui
