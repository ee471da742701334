/*
 * Turns script values into the content of widgets (tree nodes, text spans, menu items, string
 * lists) and keeps the row widgets of ListViews. The parsers take loosely shaped values and return
 * an empty result for a type they do not handle. Rows are made in passes: build_list_rows collects
 * the visible rows without a widget, calls each list's builder while the context is not borrowed,
 * and hands the result to store_list_item, which also trims the cache. Rows dropped by trimming or
 * by invalidate_list are built again once a later pass finds them visible.
 */
#include "ui/widgets/content.h"

#include <algorithm>

#include "persist/persist.h"
#include "ui/api/args.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/style.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::widgets {

namespace {

bool is_array(Pval v) { return type_code(v) == TAVUN_T_ARRAY; }
std::string text_of(Pval v) { return value::to_string_lossy(v); }

bool is_white(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

}  // namespace

// ---- trees ----

std::vector<TreeNode> parse_tree(Pval v) {
    std::vector<TreeNode> out;
    if (!is_array(v)) return out;
    for (const auto& [key, item] : array_pairs(v)) {
        TreeNode node;
        if (is_array(item)) {
            // The presence of "label" decides how an array is read: with it the array describes
            // one node, without it the array is a folder's content and the other option names mean
            // nothing special.
            if (std::optional<Pval> label = option_value(item, "label")) {
                node.label = text_of(*label);
                if (std::optional<Pval> icon = option_value(item, "icon")) node.icon = text_of(*icon);
                if (std::optional<Pval> value = option_value(item, "value")) node.value = persist::persist_value(*value);
                if (std::optional<Pval> e = option_value(item, "expanded")) node.expanded = value::is_truthy(*e);
                if (std::optional<Pval> kids = option_value(item, "children")) node.children = parse_tree(*kids);
            } else {
                // The folder takes its name from its key in the parent array. For example, "src"
                // => ["a.txt"] gives a folder "src" with one child, whose label and value are both
                // "a.txt".
                node.label = text_of(key);
                node.icon = "folder";
                node.children = parse_tree(item);
            }
        } else {
            node.label = text_of(item);
            node.value = item;
        }
        out.push_back(std::move(node));
    }
    return out;
}

// ---- spans and markup ----

std::vector<RichSpan> parse_markup(std::string_view text) {
    std::vector<RichSpan> out;
    bool bold = false, italic = false, underline = false;
    std::string pending;
    // Closes the current run under the flags in force, so it has to be called before a marker
    // flips one of them. Empty runs are skipped, which is why "****" yields no span at all.
    auto emit = [&] {
        if (pending.empty()) return;
        RichSpan s;
        s.text = std::move(pending);
        s.bold = bold;
        s.italic = italic;
        s.underline = underline;
        out.push_back(std::move(s));
        pending.clear();
    };
    // The markers are ASCII, so scanning bytes finds them exactly where a
    // code-point scan would: no byte of a multi-byte sequence is '*' or '_'.
    for (size_t i = 0; i < text.size();) {
        char ch = text[i];
        // A doubled marker is tested before a single one, otherwise "**" would read as italic on
        // and off. "a*b**c" gives "a" plain, "b" italic and "c" bold and italic: a marker left
        // open applies to the end of the text. A single '_' is ordinary text, so names like
        // item_count survive.
        bool twice = i + 1 < text.size() && text[i + 1] == ch;
        if (ch == '*' && twice) {
            emit();
            bold = !bold;
            i += 2;
        } else if (ch == '*') {
            emit();
            italic = !italic;
            i += 1;
        } else if (ch == '_' && twice) {
            emit();
            underline = !underline;
            i += 2;
        } else {
            pending += ch;
            i += 1;
        }
    }
    emit();
    return out;
}

std::vector<RichSpan> parse_spans(Pval v) {
    // Only a value that is a string as a whole is parsed as markup; strings inside an array are
    // taken literally, asterisks included.
    if (type_code(v) == TAVUN_T_STRING) return parse_markup(value::string_bytes(v));
    std::vector<RichSpan> out;
    if (!is_array(v)) return out;
    for (Pval item : array_values(v)) {
        RichSpan s;
        if (type_code(item) == TAVUN_T_STRING) {
            s.text = std::string(value::string_bytes(item));
        } else if (is_array(item)) {
            if (auto t = option_value(item, "text")) s.text = text_of(*t);
            if (auto b = option_value(item, "bold")) s.bold = value::is_truthy(*b);
            if (auto b = option_value(item, "italic")) s.italic = value::is_truthy(*b);
            if (auto b = option_value(item, "underline")) s.underline = value::is_truthy(*b);
            if (auto c = option_value(item, "color")) s.color = color_arg(*c);
            if (auto n = option_value(item, "size"))
                s.size = api::to_i32(*n);
            else if (auto f = option_value(item, "fontSize"))
                s.size = api::to_i32(*f);
            // A link without its own "onClick" also becomes the click action, so the span stores
            // the link both as text and as a persisted value.
            std::optional<Pval> link = option_value(item, "link");
            if (link) s.link = text_of(*link);
            if (auto a = option_value(item, "onClick"))
                s.on_click = persist::persist_value(*a);
            else if (link)
                s.on_click = persist::persist_value(*link);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// ---- menus ----

std::vector<MenuItem> parse_menu_items(Pval v) {
    std::vector<MenuItem> out;
    if (!is_array(v)) return out;
    // Separators are disabled as well as marked. An empty string, "-" and an array with a truthy
    // "separator" all end up here; a falsy "separator" is ignored and the entry is read as a
    // normal item.
    auto separator = [] {
        MenuItem m;
        m.separator = true;
        m.enabled = false;
        return m;
    };
    for (Pval item : array_values(v)) {
        if (type_code(item) == TAVUN_T_STRING) {
            std::string_view label = value::string_bytes(item);
            if (label.empty() || label == "-") {
                out.push_back(separator());
            } else {
                MenuItem m;
                m.label = std::string(label);
                out.push_back(std::move(m));
            }
            continue;
        }
        if (is_array(item)) {
            if (auto s = option_value(item, "separator"); s && value::is_truthy(*s)) {
                out.push_back(separator());
                continue;
            }
        }
        MenuItem m;
        // Where two names are accepted, the first one present wins and the other is not read:
        // "label" before "text", "onClick" before "action", "items" before "children".
        if (auto l = option_value(item, "label"))
            m.label = text_of(*l);
        else if (auto t = option_value(item, "text"))
            m.label = text_of(*t);
        if (auto s = option_value(item, "shortcut")) m.shortcut = text_of(*s);
        std::optional<Pval> action = option_value(item, "onClick");
        if (!action) action = option_value(item, "action");
        if (action) m.callback = persist::persist_value(*action);
        if (auto e = option_value(item, "enabled")) m.enabled = value::is_truthy(*e);
        if (auto c = option_value(item, "checked")) m.checked = value::is_truthy(*c);
        if (auto i = option_value(item, "icon")) m.icon = text_of(*i);
        if (auto kids = option_value(item, "items"))
            m.submenu = parse_menu_items(*kids);
        else if (auto kids2 = option_value(item, "children"))
            m.submenu = parse_menu_items(*kids2);
        out.push_back(std::move(m));
    }
    return out;
}

// ---- string lists ----

std::vector<std::string> parse_string_list(Pval v) {
    std::vector<std::string> out;
    if (is_array(v)) {
        // Array elements are kept as they are, empty or padded ones included; trimming and
        // dropping of blanks apply only to the comma-separated form.
        for (Pval x : array_values(v)) out.push_back(text_of(x));
    } else if (type_code(v) == TAVUN_T_STRING) {
        std::string_view s = value::string_bytes(v);
        size_t start = 0;
        // The last piece has no comma and is ended at the size, after which start is size + 1 and
        // the loop stops. " a, ,b " gives "a" and "b": the middle piece is blank after trimming
        // and is dropped.
        while (start <= s.size()) {
            size_t comma = s.find(',', start);
            if (comma == std::string_view::npos) comma = s.size();
            size_t a = start, b = comma;
            while (a < b && is_white(s[a])) a++;
            while (b > a && is_white(s[b - 1])) b--;
            if (b > a) out.emplace_back(s.substr(a, b - a));
            start = comma + 1;
        }
    }
    return out;
}

// ---- the ListView row cache ----

namespace {

struct Range {
    uint64_t first = 0, end = 0;
};

// The rows a ListView of laid-out height `h` shows. Offsets below 0 (stored
// as given) show from row 0.
Range visible_rows(const kinds::ListView& l, int32_t h) {
    // A row height below 1 counts as 1, which keeps the divisions defined. The sums are made in 64
    // bits so that a large offset plus the height cannot overflow.
    int64_t r = std::max<int32_t>(l.item_height, 1);
    int64_t scroll = l.scroll_offset;
    int64_t first = std::max<int64_t>(scroll, 0) / r;
    // The end is exclusive and includes a partly shown last row. With rows of 20, a height of 100
    // and an offset of 30, first is 30 / 20 = 1 and end is 130 / 20 + 1 = 7, so rows 1 to 6 show.
    int64_t end = std::max<int64_t>((int64_t{h} + scroll) / r + 1, 0);
    uint64_t count = l.item_count;
    Range out;
    out.first = static_cast<uint64_t>(first);
    // Only the end is limited to the item count. When the list is scrolled past its last row,
    // first may exceed end, so callers must compare with < and never subtract the two.
    out.end = std::min<uint64_t>(static_cast<uint64_t>(end), count);
    return out;
}

}  // namespace

std::vector<PendingRow> pending_list_items(const UiContext& ctx) {
    std::vector<PendingRow> out;
    for (const auto& [id, node] : ctx.widgets) {
        const auto* l = std::get_if<kinds::ListView>(&node.kind);
        // A list without a height has no visible rows to work out, and one without a builder has
        // nothing to call.
        if (!l || node.rect.height <= 0 || type_code(l->item_builder) == TAVUN_T_NULL) continue;
        Range r = visible_rows(*l, node.rect.height);
        for (uint64_t row = r.first; row < r.end; row++)
            if (!l->item_widgets.count(row)) out.push_back({id, row, l->item_builder});
    }
    return out;
}

void store_list_item(UiContext& ctx, WidgetId list, uint64_t row, WidgetId widget) {
    if (!ctx.find(widget)) return;
    // Adopting the list itself or one of its ancestors would make a cycle in the widget tree.
    if (ctx.is_ancestor_or_self(widget, list)) return;
    ctx.adopt(list, widget);
    refresh::invalidate_layout();
    WidgetNode* n = ctx.find(list);
    auto* l = n ? std::get_if<kinds::ListView>(&n->kind) : nullptr;
    if (!l) return;
    // One place per widget: an earlier row it stood for loses it.
    std::erase_if(l->item_widgets, [&](const auto& e) { return e.second == widget && e.first != row; });
    auto it = l->item_widgets.find(row);
    if (it != l->item_widgets.end() && it->second != widget)
        if (WidgetNode* old = ctx.find(it->second); old && old->parent == list) old->parent.reset();
    l->item_widgets[row] = widget;
    if (l->item_widgets.size() <= LIST_CACHE_LIMIT) return;
    int64_t r = std::max<int32_t>(l->item_height, 1);
    // The centre is the first visible row, not the middle one: an offset of 2000 with rows of 20
    // gives 100.
    uint64_t centre = static_cast<uint64_t>(std::max<int64_t>(l->scroll_offset, 0) / r);
    Range shown = visible_rows(*l, n->rect.height);
    std::vector<WidgetId> gone;
    for (auto e = l->item_widgets.begin(); e != l->item_widgets.end();) {
        uint64_t distance = e->first > centre ? e->first - centre : centre - e->first;
        bool visible = e->first >= shown.first && e->first < shown.end;
        // A row goes only if it is both far from the centre and out of view, so the cache can stay
        // above its limit. The row just stored can be among those dropped.
        if (distance > LIST_KEEP_DISTANCE && !visible) {
            gone.push_back(e->second);
            e = l->item_widgets.erase(e);
        } else {
            ++e;
        }
    }
    // Destroying waits until the walk over the map is finished, so that no change to the tree can
    // disturb the iterator.
    for (WidgetId g : gone) destroy(ctx, g);
}

void invalidate_list(UiContext& ctx, WidgetId list) {
    WidgetNode* n = ctx.find(list);
    auto* l = n ? std::get_if<kinds::ListView>(&n->kind) : nullptr;
    if (!l) return;
    std::map<uint64_t, WidgetId> rows;
    // The map is emptied before the first destroy, so the list no longer names any widget that is
    // being destroyed, and l is not used afterwards.
    rows.swap(l->item_widgets);
    for (const auto& [row, id] : rows) destroy(ctx, id);
}

size_t build_list_rows(std::optional<WidgetId> window) {
    std::vector<PendingRow> pending = with_context([&](UiContext& ctx) {
        // The layout comes first because the visible range depends on the list's height; without a
        // window the rectangles already in the tree are used.
        if (window) {
            auto [w, h] = ctx.window_size(*window);
            ctx.compute_layout(*window, 0, 0, w, h);
        }
        return pending_list_items(ctx);
    });
    size_t stored = 0;
    // The rows were copied out beforehand because a builder is script code that may add, remove or
    // change widgets, which would upset a walk over the live tree.
    for (const PendingRow& p : pending) {
        Pval built = invoke_ui_callback_1(p.builder, value::integer(static_cast<int64_t>(p.row)));
        // A captured exception ends the pass: the script sees it next.
        if (exceptions::pending()) break;
        // Only a value that names a live widget becomes a row: an int or an
        // object converted by the integer rule would name some unrelated
        // widget (any object converts to 1).
        std::optional<WidgetId> id = api::handle_of(built);
        if (!id) continue;
        stored += with_context([&](UiContext& ctx) -> size_t {
            // The builder may have changed the list: store only into the
            // same list, still showing that row, still without a widget.
            WidgetNode* n = ctx.find(p.list);
            auto* l = n ? std::get_if<kinds::ListView>(&n->kind) : nullptr;
            if (!l || l->item_builder.tag != p.builder.tag || l->item_builder.payload != p.builder.payload ||
                p.row >= l->item_count || l->item_widgets.count(p.row))
                return 0;
            store_list_item(ctx, p.list, p.row, *id);
            // The cache is asked again because store_list_item may refuse the widget or trim the
            // row at once; only rows really kept are counted.
            return l->item_widgets.count(p.row) ? 1 : 0;
        });
    }
    return stored;
}

}  // namespace tavun::ui::widgets
