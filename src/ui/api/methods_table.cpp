// Table, list, tree, split, scroll-view and grid methods.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ui/api/args.h"
#include "ui/api/method_table.h"
#include "ui/api/methods.h"
#include "ui/mod/style.h"
#include "ui/widgets/content.h"
#include "ui/widgets/ops.h"
#include "ui/widgets/table.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::api::methods {

namespace {

// Runs f only if the widget holds kind K. On another kind nothing changes, which is why the
// setters below can answer the receiver without checking what it is.
template <class K, class F>
void edit_kind(WidgetId id, F&& f) {
    edit(id, [&](UiContext& ctx, WidgetNode& n) {
        if (auto* k = std::get_if<K>(&n.kind)) f(ctx, *k);
    });
}

// The low 32 bits of a 64-bit int, as signed.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

Pval string_list_value(const std::vector<std::string>& cells) {
    Pval a = tavun_new_array();
    // The push hands back the array to go on with, so its result has to replace a each time.
    for (const std::string& c : cells) a = tavun_array_push_cow(a, value::from_str(c));
    return a;
}

// An offset meant to lie past the end of the content, so scrolling to the end needs no content
// height here.
constexpr int32_t SCROLL_END = 0x0FFFFFFF;

// Points at the one vertical offset of the kinds that have just that. A ScrollView gives null
// because it has two axes, so callers test for it first. The pointer leads into the node and is
// valid only while the caller works on it.
int32_t* scroll_offset_of(KindData& k) {
    if (auto* t = std::get_if<kinds::Table>(&k)) return &t->scroll_y;
    if (auto* l = std::get_if<kinds::ListView>(&k)) return &l->scroll_offset;
    if (auto* t = std::get_if<kinds::TreeView>(&k)) return &t->scroll_y;
    return nullptr;
}

// The Grid's column count for its laid-out width.
int64_t effective_columns(const WidgetNode& n, const kinds::Grid& g) {
    int64_t avail = int64_t{n.rect.width} - n.style.padding[1] - n.style.padding[3];
    uint64_t c = g.columns;
    if (avail <= 0x1FFFFFFE) {
        for (const auto& [min_width, count] : g.breakpoints)
            if (min_width <= avail) {
                c = count;
                break;
            }
    } else if (!g.breakpoints.empty()) {
        // Above that limit the widths are not compared; the largest count among the breakpoints is
        // used.
        c = 0;
        for (const auto& bp : g.breakpoints) c = std::max(c, bp.second);
    }
    // The answer is at least 1, so a caller can divide by it, and it is capped to fit the signed
    // result.
    return c == 0 ? 1 : static_cast<int64_t>(std::min<uint64_t>(c, INT64_MAX));
}

void set_items(const Call& c) {
    Pval a = c.arg(0);
    if (c.cls == "TreeView") {
        // The tree is parsed before the edit starts, so no node is held during parsing.
        std::vector<TreeNode> nodes = widgets::parse_tree(a);
        edit_kind<kinds::TreeView>(c.id, [&](UiContext&, kinds::TreeView& t) { t.roots = std::move(nodes); });
        return;
    }
    // A value that is not an array leaves the list empty, so it clears the ListView instead of
    // failing.
    std::vector<std::string> items;
    if (type_code(a) == TAVUN_T_ARRAY)
        for (Pval v : array_values(a)) items.push_back(value::to_string_lossy(v));
    with_context([&](UiContext& ctx) {
        WidgetNode* n = ctx.find(c.id);
        if (!n || !std::holds_alternative<kinds::ListView>(n->kind)) return;
        widgets::invalidate_list(ctx, c.id);
        // The node is looked up again after the old rows are dropped, so that no pointer from
        // before that call is used.
        n = ctx.find(c.id);
        auto& l = std::get<kinds::ListView>(n->kind);
        l.item_count = items.size();
        // With an item builder set, only the number of items is taken over and the texts are not
        // used, as the builder supplies the rows. Without one, a Text row is made for each item
        // below.
        if (type_code(l.item_builder) != TAVUN_T_NULL) return;
        for (size_t i = 0; i < items.size(); i++) {
            kinds::Text t;
            t.text = items[i];
            t.font_size = 14;
            // The insert adds a node to the context, so l is not used from here on, and both the
            // row and the list are reached by id.
            WidgetId row = ctx.insert(std::move(t));
            if (WidgetNode* r = ctx.find(row)) {
                r->style.font_size = 14;
                r->style.padding = {0, 12, 0, 12};
            }
            widgets::store_list_item(ctx, c.id, i, row);
        }
    });
}

// Takes a number, an array of breakpoints, or either of them followed by an array of breakpoints.
// A plain number also removes breakpoints set earlier, because the empty list is stored with it.
void set_columns(const Call& c) {
    Pval a = c.arg(0);
    std::vector<std::pair<int32_t, uint64_t>> bps;
    uint64_t columns;
    if (type_code(a) == TAVUN_T_ARRAY) {
        bps = parse_breakpoints(a);
        // The last entry's count serves as the fallback for widths that no breakpoint fits; an
        // empty array falls back to 2.
        columns = bps.empty() ? 2 : bps.back().second;
    } else {
        int64_t n = int_arg(c.args, c.count, 0, 2);
        // Zero and negative counts become 1 before the cast, which would otherwise make a huge
        // unsigned count of -1.
        columns = static_cast<uint64_t>(std::max<int64_t>(n, 1));
    }
    if (type_code(c.arg(1)) == TAVUN_T_ARRAY) {
        // The second array replaces breakpoints read from the first argument, whose count survives
        // as the entry for width 0. A count of 2 with (600, 3) and (900, 4) becomes (900, 4),
        // (600, 3), (0, 2).
        bps = parse_breakpoints(c.arg(1));
        bps.emplace_back(0, columns);
        // Widest first is the order effective_columns needs. The sort is stable, so a breakpoint
        // the script gave for width 0 stays ahead of the one appended above and wins.
        std::stable_sort(bps.begin(), bps.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    }
    edit_kind<kinds::Grid>(c.id, [&](UiContext&, kinds::Grid& g) {
        g.columns = columns;
        g.breakpoints = bps;
    });
}

}  // namespace

// Dispatches by name first and by widget kind second: a known name on an unsuitable widget usually
// changes nothing and still answers the receiver. An empty result means the name does not belong
// to this family.
std::optional<Pval> collections(const Call& c) {
    const MethodName n{c.name};
    const Pval self = c.receiver;

    // ---- tables ----
    if (n == "addrow") {
        // The cells are parsed before the edit, and the row goes to the end, so a selected index
        // still means the same row.
        widgets::TableRow row = widgets::parse_table_cells(c.arg(0));
        edit_kind<kinds::Table>(c.id, [&](UiContext&, kinds::Table& t) { t.rows.push_back(std::move(row)); });
        return self;
    }
    // The four names differ only in what is parsed: "clear" and "removeall" leave rows empty,
    // "setrows" fills them, and "setdata" fills the headers too.
    if (in(n, {"setrows", "clear", "removeall", "setdata"})) {
        std::vector<widgets::TableRow> rows;
        std::optional<widgets::TableRow> headers;
        if (n == "setrows") {
            rows = widgets::parse_table_rows(c.arg(0));
        } else if (n == "setdata") {
            auto data = widgets::parse_table_data(c.arg(0), value::null());
            headers = std::move(data.first);
            rows = std::move(data.second);
        }
        edit_kind<kinds::Table>(c.id, [&](UiContext&, kinds::Table& t) {
            // Headers are replaced only by "setdata"; clearing a table or setting its rows keeps
            // them.
            if (headers) t.headers = std::move(*headers);
            t.rows = std::move(rows);
            // The selection is an index into the old rows and could point past the end of the new
            // ones.
            t.selected_row.reset();
        });
        return self;
    }
    if (n == "setheaders") {
        widgets::TableRow headers = widgets::parse_table_cells(c.arg(0));
        edit_kind<kinds::Table>(c.id, [&](UiContext&, kinds::Table& t) { t.headers = std::move(headers); });
        return self;
    }
    if (in(n, {"sethover", "setstriped", "setbordered", "setsortable"})) {
        bool v = bool_arg(c.args, c.count, 0, true);
        edit_kind<kinds::Table>(c.id, [&](UiContext&, kinds::Table& t) {
            // The last case needs no test because the outer condition has already limited the
            // names to these four.
            bool& flag = n == "sethover"     ? t.hover_highlight
                         : n == "setstriped" ? t.striped
                         : n == "setbordered" ? t.bordered
                                              : t.sortable;
            flag = v;
        });
        return self;
    }
    if (n == "setempty" || n == "setemptytext") {
        std::string s = string_arg(c.args, c.count, 0, "");
        edit_kind<kinds::Table>(c.id, [&](UiContext&, kinds::Table& t) { t.empty_message = s; });
        return self;
    }
    if (n == "sortby") {
        // A negative column is taken as 0, since the cast to size_t would turn it into a huge
        // index.
        int64_t column = std::max<int64_t>(int_arg(c.args, c.count, 0, 0), 0);
        bool ascending = bool_arg(c.args, c.count, 1, true);
        with_context([&](UiContext& ctx) {
            widgets::sort_table(ctx, c.id, static_cast<size_t>(column), ascending);
        });
        return self;
    }
    // Null means the widget is no table or is gone, while an index out of range gives an empty
    // array. The cells are copied inside the context and the script's array is built after it is
    // released.
    if (n == "getrow") {
        int64_t index = int_arg(c.args, c.count, 0, 0);
        std::optional<std::vector<std::string>> cells;
        bool table = false;
        with_context([&](UiContext& ctx) {
            WidgetNode* w = ctx.find(c.id);
            auto* t = w ? std::get_if<kinds::Table>(&w->kind) : nullptr;
            if (!t) return;
            table = true;
            if (index >= 0 && static_cast<uint64_t>(index) < t->rows.size())
                cells = t->rows[static_cast<size_t>(index)];
        });
        if (!table) return value::null();
        return string_list_value(cells.value_or(std::vector<std::string>{}));
    }
    if (n == "count" || n == "getrowcount") {
        // Data kinds count their entries and layout containers their children; other kinds and
        // missing widgets answer 0.
        return value::integer(with_context([&](UiContext& ctx) -> int64_t {
            const WidgetNode* w = ctx.find(c.id);
            if (!w) return 0;
            if (auto* p = std::get_if<kinds::Picker>(&w->kind)) return static_cast<int64_t>(p->options.size());
            if (auto* t = std::get_if<kinds::Table>(&w->kind)) return static_cast<int64_t>(t->rows.size());
            if (auto* l = std::get_if<kinds::ListView>(&w->kind))
                return static_cast<int64_t>(std::min<uint64_t>(l->item_count, INT64_MAX));
            // The switch names each kind and has no default, so a compiler can warn when a new
            // kind is left out. Picker, Table and ListView appear in the zero group only for
            // completeness, having returned above.
            switch (w->kind_of()) {
                case WidgetKind::Column:
                case WidgetKind::Row:
                case WidgetKind::Stack:
                case WidgetKind::Grid:
                case WidgetKind::Wrap: return static_cast<int64_t>(w->children().size());
                case WidgetKind::Window: case WidgetKind::Container: case WidgetKind::Spacer:
                case WidgetKind::Divider: case WidgetKind::Text: case WidgetKind::RichText:
                case WidgetKind::Button: case WidgetKind::Link: case WidgetKind::IconButton:
                case WidgetKind::Icon: case WidgetKind::TextField: case WidgetKind::TextArea:
                case WidgetKind::Image: case WidgetKind::Video: case WidgetKind::Canvas:
                case WidgetKind::CameraView: case WidgetKind::WebView: case WidgetKind::ScrollView:
                case WidgetKind::Checkbox: case WidgetKind::Radio: case WidgetKind::Switch:
                case WidgetKind::Slider: case WidgetKind::Picker: case WidgetKind::Spinner:
                case WidgetKind::Table: case WidgetKind::ListView: case WidgetKind::TreeView:
                case WidgetKind::SplitView: case WidgetKind::MenuBar: case WidgetKind::Dialog:
                case WidgetKind::Popover: case WidgetKind::MarkdownView: return 0;
            }
            return 0;
        }));
    }
    if (n == "setselectedrow") {
        int64_t index = int_arg(c.args, c.count, 0, 0);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // An index outside the rows clears the selection, so -1 deselects. The sign is tested
            // before the unsigned comparison, where -1 would look like a huge index. Called
            // without an argument it selects row 0.
            if (auto* t = std::get_if<kinds::Table>(&w.kind))
                t->selected_row = index >= 0 && static_cast<uint64_t>(index) < t->rows.size()
                                      ? std::optional<size_t>(static_cast<size_t>(index))
                                      : std::nullopt;
            if (auto* l = std::get_if<kinds::ListView>(&w.kind))
                l->selected = index >= 0 && static_cast<uint64_t>(index) < l->item_count
                                  ? std::optional<uint64_t>(static_cast<uint64_t>(index))
                                  : std::nullopt;
        });
        return self;
    }
    // -1 stands for no selection, a missing widget or a kind without rows, and passing it to
    // setselectedrow clears the selection again.
    if (n == "getselectedrow") {
        return value::integer(with_context([&](UiContext& ctx) -> int64_t {
            const WidgetNode* w = ctx.find(c.id);
            if (!w) return -1;
            if (auto* t = std::get_if<kinds::Table>(&w->kind))
                return t->selected_row ? static_cast<int64_t>(*t->selected_row) : -1;
            if (auto* l = std::get_if<kinds::ListView>(&w->kind))
                return l->selected ? static_cast<int64_t>(*l->selected) : -1;
            return -1;
        }));
    }

    // ---- lists ----
    if (n == "setitems" || n == "setoptions") return set_items(c), self;
    // The names share one step, dropping the rows already built, and differ in what is set
    // afterwards. "reload", "refresh" and "invalidate" set nothing more, so count and builder stay
    // as they were.
    if (in(n, {"setcount", "setitemcount", "setbuilder", "setitembuilder", "reload", "refresh", "invalidate"})) {
        int64_t count = std::max<int64_t>(int_arg(c.args, c.count, 0, 0), 0);
        Pval builder = (n == "setbuilder" || n == "setitembuilder") ? callback_arg(c.args, c.count, 0) : value::null();
        with_context([&](UiContext& ctx) {
            WidgetNode* w = ctx.find(c.id);
            if (!w || !std::holds_alternative<kinds::ListView>(w->kind)) return;
            // Rows made for the old count or builder have to go, or they would still be shown
            // under the new one. The list is then looked up afresh by id.
            widgets::invalidate_list(ctx, c.id);
            auto& l = std::get<kinds::ListView>(ctx.find(c.id)->kind);
            if (n == "setcount" || n == "setitemcount") l.item_count = static_cast<uint64_t>(count);
            if (n == "setbuilder" || n == "setitembuilder") l.item_builder = builder;
        });
        return self;
    }
    if (n == "setitemheight") {
        // The limit is applied after the cut to 32 bits, so a value whose low half is negative or
        // 0 also ends up as 1.
        int32_t h = std::max<int32_t>(low32(int_arg(c.args, c.count, 0, 40)), 1);
        edit_kind<kinds::ListView>(c.id, [&](UiContext&, kinds::ListView& l) { l.item_height = h; });
        return self;
    }
    if (n == "scrolltoitem" || n == "scrolltoindex") {
        int32_t index = low32(std::max<int64_t>(int_arg(c.args, c.count, 0, 0), 0));
        edit_kind<kinds::ListView>(c.id, [&](UiContext&, kinds::ListView& l) {
            // A 32-bit product that wraps; scrolling clamps it later.
            l.scroll_offset = static_cast<int32_t>(static_cast<uint32_t>(index) * static_cast<uint32_t>(l.item_height));
        });
        return self;
    }

    // ---- trees ----
    if (in(n, {"expand", "setexpanded", "expandall", "collapse", "collapseall"})) {
        // "expandall" and the two collapse names fix the state themselves; "expand" and
        // "setexpanded" read it from the second argument and take true when it is missing.
        bool v = n == "expandall" ? true : (n == "collapse" || n == "collapseall") ? false
                                                                                    : bool_arg(c.args, c.count, 1, true);
        edit_kind<kinds::TreeView>(c.id, [&](UiContext&, kinds::TreeView& t) { set_tree_expanded(t.roots, v); });
        return self;
    }

    // ---- split views ----
    if (n == "setratio") {
        double r = type_code(c.arg(0)) == TAVUN_T_ABSENT ? 0.0 : value::to_float(c.arg(0));
        // NaN has to be caught before clamp, which would pass it on; it is stored as 0, like a
        // missing argument. A value of 1.7 becomes 1.0.
        float stored = std::isnan(r) ? 0.0f : static_cast<float>(std::clamp(r, 0.0, 1.0));
        edit_kind<kinds::SplitView>(c.id, [&](UiContext&, kinds::SplitView& s) { s.ratio = stored; });
        return self;
    }
    // The ratio was stored as a float, so 0.1 comes back as about 0.10000000149. Without a split
    // view the answer is null, not 0, since 0 is a valid ratio.
    if (n == "getratio") {
        return with_context([&](UiContext& ctx) {
            const WidgetNode* w = ctx.find(c.id);
            const auto* s = w ? std::get_if<kinds::SplitView>(&w->kind) : nullptr;
            return s ? value::floating(s->ratio) : value::null();
        });
    }
    if (in(n, {"setminfirst", "setminfirstsize", "setminsecond", "setminsecondsize"})) {
        // The cut to 32 bits comes before the lower limit, so the stored size cannot be negative.
        int32_t v = std::max<int32_t>(low32(int_arg(c.args, c.count, 0, 0)), 0);
        bool first = n.text.starts_with("setminfirst");
        edit_kind<kinds::SplitView>(c.id, [&](UiContext&, kinds::SplitView& s) {
            (first ? s.min_first : s.min_second) = v;
        });
        return self;
    }
    if (n == "setcollapsible") {
        bool v = bool_arg(c.args, c.count, 0, true);
        edit_kind<kinds::SplitView>(c.id, [&](UiContext&, kinds::SplitView& s) { s.collapsible = v; });
        return self;
    }
    if (n == "setvertical" || n == "sethorizontal") {
        bool b = bool_arg(c.args, c.count, 0, true);
        // The two names are opposites: sethorizontal(false) means the same as setvertical(true).
        bool vertical = n == "setvertical" ? b : !b;
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* s = std::get_if<kinds::SplitView>(&w.kind)) s->vertical = vertical;
            // A ScrollView keeps the opposite flag, so the value is inverted for it.
            if (auto* sv = std::get_if<kinds::ScrollView>(&w.kind)) sv->horizontal = !vertical;
            // A Divider reacts to "setvertical" alone; "sethorizontal" leaves it unchanged.
            if (auto* d = std::get_if<kinds::Divider>(&w.kind); d && n == "setvertical") d->vertical = b;
        });
        return self;
    }

    // ---- scrolling ----
    if (in(n, {"scrollto", "setscroll", "scrolltoposition"})) {
        int64_t x = int_arg(c.args, c.count, 0, 0);
        int64_t y = int_arg(c.args, c.count, 1, x);
        // Given one number, a ScrollView moves along its own axis and keeps the other offset;
        // given two, it takes them as x and y.
        bool both = c.count >= 2;
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* s = std::get_if<kinds::ScrollView>(&w.kind)) {
                if (both) {
                    s->scroll_x = low32(x);
                    s->scroll_y = low32(y);
                } else {
                    (s->horizontal ? s->scroll_x : s->scroll_y) = low32(x);
                }
            } else if (int32_t* off = scroll_offset_of(w.kind)) {
                *off = low32(x);
            }
        });
        return self;
    }
    if (n == "getscroll" || n == "getscrolly") {
        return value::integer(with_context([&](UiContext& ctx) -> int64_t {
            WidgetNode* w = ctx.find(c.id);
            // A missing widget or a kind without a vertical offset answers 0, the same as one
            // scrolled to the top.
            if (!w) return 0;
            if (auto* s = std::get_if<kinds::ScrollView>(&w->kind)) return s->scroll_y;
            int32_t* off = scroll_offset_of(w->kind);
            return off ? *off : 0;
        }));
    }
    if (in(n, {"scrolltoend", "scrolltobottom", "scrolltotop"})) {
        bool top = n == "scrolltotop";
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* s = std::get_if<kinds::ScrollView>(&w.kind)) {
                s->scroll_y = top ? 0 : SCROLL_END;
                // Going to the top also returns to the left edge, while going to the end keeps the
                // horizontal offset.
                if (top) s->scroll_x = 0;
            }
            if (auto* t = std::get_if<kinds::Table>(&w.kind)) t->scroll_y = top ? 0 : SCROLL_END;
            if (auto* l = std::get_if<kinds::ListView>(&w.kind)) l->scroll_offset = top ? 0 : SCROLL_END;
        });
        return self;
    }

    // ---- grids ----
    if (n == "setcolumns") return set_columns(c), self;
    // Answers the count in effect at the laid-out width, not the number last set, so it can change
    // when the Grid is resized. A widget that is no Grid answers 1.
    if (n == "getcolumns") {
        return value::integer(with_context([&](UiContext& ctx) -> int64_t {
            const WidgetNode* w = ctx.find(c.id);
            const auto* g = w ? std::get_if<kinds::Grid>(&w->kind) : nullptr;
            return g ? effective_columns(*w, *g) : 1;
        }));
    }
    // Both flags sit on the node itself, not in its kind, so this uses edit directly and works for
    // widgets of any kind.
    if (n == "setverticalscrollbarvisible" || n == "setpinnedhorizontalscrollbar") {
        bool v = bool_arg(c.args, c.count, 0, true);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            (n == "setverticalscrollbarvisible" ? w.vertical_scrollbar_visible : w.pinned_horizontal_scrollbar) = v;
        });
        return self;
    }
    return std::nullopt;
}

}  // namespace tavun::ui::api::methods
