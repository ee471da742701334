// Focus changes, caret visibility and click activation as the pointer
// entries complete them.
#include "ui/input/focus.h"

#include "font/font.h"
#include "ui/input/detail.h"
#include "ui/input/pointer.h"
#include "ui/layout/layout.h"
#include "ui/mod/notify.h"
#include "ui/text/text.h"

namespace tavun::ui::input {

using namespace detail;

namespace {

text::TextEdit* editor_of(WidgetNode* n) {
    if (auto* f = as<kinds::TextField>(n)) return &f->editor;
    if (auto* a = as<kinds::TextArea>(n)) return &a->editor;
    return nullptr;
}

void raise_focus_revision(UiContext& ctx) {
    if (++ctx.focus_generation == 0) ctx.focus_generation = 1;
}

void set_checked(UiContext& ctx, WidgetNode& n, bool on) {
    if (auto* c = as<kinds::Checkbox>(&n)) c->checked = on;
    if (auto* s = as<kinds::Switch>(&n)) s->checked = on;
    auto* r = as<kinds::Radio>(&n);
    if (!r) return;
    r->checked = on;
    if (!on) return;
    OptId window = ctx.window_of(n.id);
    for (auto& [id, other] : ctx.widgets) {
        auto* o = as<kinds::Radio>(&other);
        if (!o || id == n.id || o->group != r->group || ctx.window_of(id) != window) continue;
        o->checked = false;
    }
}

void open_or_close_dropdown(UiContext& ctx, WidgetId window, WidgetNode& n) {
    std::vector<Overlay>& stack = ctx.overlays_mut(window);
    bool open = std::any_of(stack.begin(), stack.end(),
                            [&](const Overlay& o) { return o.kind == Overlay::Dropdown && o.widget == n.id; });
    std::erase_if(stack, [](const Overlay& o) { return o.kind == Overlay::Dropdown; });
    if (open) return;
    layout::DropdownBox box = layout::dropdown_box(ctx, window, n.id);
    int64_t item = box.item_height, count = static_cast<int64_t>(box.count);
    int64_t visible = std::max<int64_t>(int64_t{box.rect.height} - 8, 0);
    int64_t selected = std::get<kinds::Picker>(n.kind).selected;
    int64_t scroll = 0;
    if (selected >= 1)
        scroll = std::clamp<int64_t>(selected * item + item / 2 - visible / 2, 0,
                                     std::max<int64_t>(count * item - visible, 0));
    Overlay o;
    o.kind = Overlay::Dropdown;
    o.widget = n.id;
    o.scroll = sat(scroll);
    ctx.overlays_mut(window).push_back(std::move(o));
}

void menubar_click(UiContext& ctx, WidgetId window, WidgetNode& n, int32_t x) {
    const auto& bar = std::get<kinds::MenuBar>(n.kind);
    std::vector<std::pair<int32_t, int32_t>> slots = menubar_slots(n);
    for (size_t j = 0; j < slots.size(); ++j) {
        if (x < slots[j].first || int64_t{x} >= int64_t{slots[j].first} + slots[j].second) continue;
        std::vector<Overlay>& stack = ctx.overlays_mut(window);
        bool was_open = std::any_of(stack.begin(), stack.end(), [&](const Overlay& o) {
            return o.kind == Overlay::Menu && o.menubar_index == j && o.widget == n.id;
        });
        std::erase_if(stack, [](const Overlay& o) { return o.kind == Overlay::Menu; });
        if (was_open) return;
        Overlay o;
        o.kind = Overlay::Menu;
        o.menubar_index = j;
        o.items = bar.menus[j].items;
        o.widget = n.id;
        o.x = slots[j].first;
        o.y = sat(int64_t{n.rect.y} + 30);
        stack.push_back(std::move(o));
        return;
    }
}

}  // namespace

std::vector<std::pair<int32_t, int32_t>> detail::menubar_slots(const WidgetNode& bar) {
    std::vector<std::pair<int32_t, int32_t>> out;
    const auto* mb = as<kinds::MenuBar>(&bar);
    if (!mb) return out;
    int64_t x = int64_t{bar.rect.x} + 4;
    for (const Menu& m : mb->menus) {
        int64_t w = int64_t{font::measure_text_weighted(m.title, 14, false).first} + 20;
        out.emplace_back(sat(x), sat(w));
        x += w;
    }
    return out;
}

void set_focus(UiContext& ctx, bool take, WidgetId widget, Actions& out) {
    if (take && ctx.focus == widget) return;
    if (ctx.focus) {
        if (WidgetNode* old = ctx.find(*ctx.focus)) {
            queue_call(out, old->slot(Slot::Blur));
            if (text::TextEdit* e = editor_of(old)) {
                e->anchor = e->caret;
                e->marked.clear();
            }
        }
        raise_focus_revision(ctx);
        ctx.focus = take ? OptId{widget} : std::nullopt;
    } else {
        if (!take) return;
        raise_focus_revision(ctx);
        ctx.focus = widget;
    }
    if (!take) return;
    WidgetNode* n = ctx.find(widget);
    if (!n) return;
    queue_call(out, n->slot(Slot::Focus));
    if (n->kind_of() == WidgetKind::WebView) out.push_back(Action::focus_webview(widget));
}

void keep_caret_visible(WidgetNode& n) {
    int32_t f = font_size_of(n);
    if (auto* tf = as<kinds::TextField>(&n)) {
        text::TextEdit& e = tf->editor;
        int64_t inner = n.rect.width >= 27 ? int64_t{n.rect.width} - 16 : 10;
        std::string shown = e.display(tf->password);
        int64_t cx = text::prefix_width(shown, e.caret, f);
        int64_t s = e.scroll;
        if (cx - s > inner - 2)
            s = cx - inner + 2;
        else if (cx < s)
            s = cx;
        int64_t total = text::prefix_width(shown, SIZE_MAX, f);
        e.scroll = sat(std::clamp<int64_t>(s, 0, std::max<int64_t>(total - inner + 2, 0)));
        return;
    }
    auto* ta = as<kinds::TextArea>(&n);
    if (!ta) return;
    text::TextEdit& e = ta->editor;
    int64_t L = layout::line_height(f);
    std::vector<text::VisualLine> lines = text::visual_lines(e.text, f, sat(int64_t{n.rect.width} - 16));
    int64_t line = text::visual_pos(lines, e.caret).first;
    int64_t top = line * L, visible = int64_t{n.rect.height} - 16, s = e.scroll;
    if (top < s)
        s = top;
    else if (top + L > s + visible)
        s = top + L - visible;
    e.scroll = sat(std::clamp<int64_t>(s, 0, std::max<int64_t>(L * static_cast<int64_t>(lines.size()) - visible, 0)));
}

void activate_at(UiContext& ctx, WidgetId window, WidgetId widget, int32_t x, int32_t y, Actions& out) {
    WidgetNode* n = ctx.find(widget);
    if (!n) return;
    WidgetKind k = n->kind_of();
    if (k != WidgetKind::Button && k != WidgetKind::Link && k != WidgetKind::IconButton)
        queue_call(out, n->slot(Slot::Click));
    const Rect r = n->rect;
    switch (k) {
        case WidgetKind::Button:
        case WidgetKind::IconButton:
            queue_call(out, click_callback_of(*n));
            break;
        case WidgetKind::Link: {
            const auto& l = std::get<kinds::Link>(n->kind);
            if (callback_set(std::optional<Pval>(l.on_click)))
                out.push_back(Action::call(l.on_click));
            else if (!l.href.empty())
                out.push_back(Action::open(l.href));
            break;
        }
        case WidgetKind::Checkbox:
        case WidgetKind::Switch: {
            bool now = k == WidgetKind::Checkbox ? !std::get<kinds::Checkbox>(n->kind).checked
                                                 : !std::get<kinds::Switch>(n->kind).checked;
            set_checked(ctx, *n, now);
            queue_call(out, k == WidgetKind::Checkbox ? std::get<kinds::Checkbox>(n->kind).on_change
                                                      : std::get<kinds::Switch>(n->kind).on_change,
                       {bool_arg(now)});
            break;
        }
        case WidgetKind::Radio: {
            auto& rd = std::get<kinds::Radio>(n->kind);
            if (rd.checked) break;
            set_checked(ctx, *n, true);
            queue_call(out, rd.on_change, {value_arg(rd.value)});
            break;
        }
        case WidgetKind::Picker:
            open_or_close_dropdown(ctx, window, *n);
            break;
        case WidgetKind::Table: {
            auto& t = std::get<kinds::Table>(n->kind);
            if (int64_t{y} < int64_t{r.y} + 38) break;  // the header: sorting is the table's own
            int64_t row = (int64_t{y} + t.scroll_y - r.y - 38) / 38;
            if (row < 0 || static_cast<uint64_t>(row) >= t.rows.size()) break;
            t.selected_row = static_cast<size_t>(row);
            queue_call(out, t.on_row_click, {int_arg(row), Arg{t.rows[static_cast<size_t>(row)]}});
            break;
        }
        case WidgetKind::ListView: {
            auto& l = std::get<kinds::ListView>(n->kind);
            int64_t h = std::max<int64_t>(l.item_height, 1);
            int64_t item = (int64_t{y} + l.scroll_offset - r.y) / h;
            if (item < 0 || static_cast<uint64_t>(item) >= l.item_count) break;
            l.selected = static_cast<uint64_t>(item);
            queue_call(out, l.on_select, {int_arg(item)});
            break;
        }
        case WidgetKind::MenuBar:
            menubar_click(ctx, window, *n, x);
            break;
        default:
            break;
    }
}

}  // namespace tavun::ui::input
