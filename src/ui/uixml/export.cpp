// The ".qxml" document of a window: elements and paths, the attributes
// derived from layout, painting and interaction state, and the provenance
// attributes of traced widgets.
#include <algorithm>
#include <cmath>
#include <functional>

#include "callable/callable.h"
#include "font/font.h"
#include "ops/object_link.h"
#include "ui/layout/layout.h"
#include "ui/media_player/media_player.h"
#include "ui/mod/frame.h"
#include "ui/mod/present.h"
#include "ui/render/controls.h"
#include "ui/render/geometry.h"
#include "ui/mod/style.h"
#include "ui/text/text.h"
#include "ui/text/trim.h"
#include "ui/theme/theme.h"
#include "ui/uixml/record.h"
#include "ui/uixml/uixml.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui::uixml {

// Turns a window's widget tree into XML text with one element per exported widget. export_xml
// renders the window, then export_body_in walks the tree twice: count_sites tallies how many
// widgets each constructor line built, and write_node writes the elements. An element carries its
// properties, its path, what derived reads from layout, colours and interaction state, and the
// script lines that made it when it has a trace. Both walks take their children from
// listed_children, so the tallies fit the elements written. They reach write_node through the
// thread-local STATE, which export_body_in sets and puts back.
struct ExportState {
    // Keyed by constructor line: the number of exported widgets built there, filled by count_sites
    // before any element is written.
    std::unordered_map<uint32_t, uint64_t> totals;
    // Same key: how many of those widgets write_node has reached so far. The third of five widgets
    // built on one line gets qv:loop "3/5".
    std::unordered_map<uint32_t, uint64_t> counters;
};

namespace {

// Null outside export_body_in, and write_node then leaves out qv:loop. It points at a local of
// that function, so it has to be put back before the function returns.
thread_local ExportState* STATE = nullptr;

bool is_kind(const WidgetNode& n, std::initializer_list<WidgetKind> ks) {
    return std::find(ks.begin(), ks.end(), n.kind_of()) != ks.end();
}

// The mask drops the top byte, so 0xFF1A2B3C becomes 1A2B3C. Six digits and the terminator need
// seven of the eight bytes.
std::string hex6(uint32_t c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06X", c & 0xFFFFFFu);
    return buf;
}

// A slot can exist and still hold absent or null; derived treats such a handler as none.
bool is_set(const Pval& v) {
    uint32_t t = type_code(v);
    return t != TAVUN_T_ABSENT && t != TAVUN_T_NULL;
}

// The colours a Button is painted with at rest (the renderer's own rule):
// its fill when one is drawn, and its text colour.
struct ButtonColors {
    // Empty when no fill is drawn, which lets the background search in derived go on to the
    // parent.
    std::optional<uint32_t> fill;
    uint32_t text;
};
ButtonColors button_colors(const WidgetNode& n, const kinds::Button& b, const theme::Theme& t) {
    render::ButtonColors c = render::button_colors(n, b.variant, t, false, false);
    return {c.fill_drawn ? std::optional<uint32_t>(c.fill) : std::nullopt, c.text};
}

// A widget's own background as the export sees it.
std::optional<uint32_t> own_background(const WidgetNode& n, const theme::Theme& t) {
    // Index 0 of the style colours is the background; derived reads the text colour from index 1.
    const auto& bg = n.style.colors[0];
    // These three kinds fall back to the theme's surface colour, so a search for the colour behind
    // them usually ends at the widget itself. Kinds other than these and Button give an empty
    // result when the style sets nothing.
    if (is_kind(n, {WidgetKind::TextField, WidgetKind::TextArea, WidgetKind::Picker})) return bg ? *bg : t.surface;
    if (const auto* b = std::get_if<kinds::Button>(&n.kind)) return button_colors(n, *b, t).fill;
    return bg;
}

// The top byte is the alpha and 0x80 the lowest that counts: 0x80FFFFFF is taken as a background,
// 0x7FFFFFFF is looked through. An empty colour gives false.
bool opaque_enough(const std::optional<uint32_t>& c) { return c && (*c >> 24) >= 0x80; }

// One invisible ancestor is enough to hide a widget. The step bound ends the walk even if parent
// links formed a loop, and a parent id without a node ends it as not hidden.
bool hidden(const UiContext& ctx, const WidgetNode& n) {
    const WidgetNode* cur = &n;
    for (uint32_t steps = 0; cur && steps <= PARENT_WALK_LIMIT; steps++) {
        if (!cur->visible) return true;
        if (!cur->parent) return false;
        cur = ctx.find(*cur->parent);
    }
    return false;
}

// The text of a widget as the accessible name and the subtree texts read
// it: the selector text of the kinds that show one of their own.
std::optional<std::string> display_text(const WidgetNode& n) {
    // widget_text also gives titles, placeholders and the chosen option of a Picker. This filter
    // keeps those out of the texts gathered from a subtree, so a field's placeholder does not
    // become part of its container's name.
    if (!is_kind(n, {WidgetKind::Text, WidgetKind::Button, WidgetKind::Link, WidgetKind::Checkbox,
                     WidgetKind::Radio, WidgetKind::Switch, WidgetKind::RichText, WidgetKind::IconButton}))
        return std::nullopt;
    return widget_text(n);
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Where char is signed, the bytes of a multi-byte character are negative. Without the cast
        // they would pass the test against 0x20 and be written as control escapes.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The callable a handler names.
std::string handler_text(Pval v) {
    // Closures are tried before the type is looked at; a value that is none of the known forms
    // ends as the plain word "callable".
    if (auto parts = callable::closure_parts(v)) {
        std::string target = value::to_string_lossy(parts->target);
        // A target with this prefix is an internal name, so the document shows its source site
        // when site_lookup knows it and the bare word "closure" when not.
        if (target.starts_with("__tavun_closure_")) {
            if (auto site = site_lookup(target)) return "closure:" + *site;
            return "closure";
        }
        return "function:" + target;
    }
    uint32_t t = type_code(v);
    if (t == TAVUN_T_STRING) return "function:" + value::to_string_lossy(v);
    if (t == TAVUN_T_ARRAY) {
        // Read as a class or object followed by a method name: the items "Cart" and "add" give
        // "method:Cart::add". An object as first item is replaced by its class name. An empty
        // array gives an empty text, which derived skips.
        std::vector<Pval> items = array_values(v);
        if (items.empty()) return "";
        std::string cls;
        if (type_code(items[0]) == TAVUN_T_OBJECT) {
            const ops::ObjectModel& m = ops::object_model();
            cls = m.class_name ? std::string(m.class_name(items[0])) : std::string();
        } else {
            cls = value::to_string_lossy(items[0]);
        }
        std::string method = items.size() > 1 ? value::to_string_lossy(items[1]) : std::string();
        return "method:" + cls + "::" + method;
    }
    return "callable";
}

// (event, handler) pairs: the kind's own, then the common slots, a later
// entry of the same event replacing an earlier one.
std::vector<std::pair<std::string_view, Pval>> handlers(const WidgetNode& n) {
    std::vector<std::pair<std::string_view, Pval>> out;
    auto opt = [&](std::string_view ev, const std::optional<Pval>& v) {
        if (v) out.emplace_back(ev, *v);
    };
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Button> || std::is_same_v<K, kinds::Link> ||
                          std::is_same_v<K, kinds::IconButton>)
                out.emplace_back("on-click", k.on_click);
            else if constexpr (std::is_same_v<K, kinds::TextField>) {
                opt("on-change", k.on_change);
                opt("on-submit", k.on_submit);
            } else if constexpr (std::is_same_v<K, kinds::TextArea> || std::is_same_v<K, kinds::Checkbox> ||
                                 std::is_same_v<K, kinds::Radio> || std::is_same_v<K, kinds::Switch> ||
                                 std::is_same_v<K, kinds::Slider> || std::is_same_v<K, kinds::Picker>)
                opt("on-change", k.on_change);
            else if constexpr (std::is_same_v<K, kinds::Table>)
                opt("on-row-click", k.on_row_click);
            else if constexpr (std::is_same_v<K, kinds::ListView> || std::is_same_v<K, kinds::TreeView>)
                opt("on-select", k.on_select);
            else if constexpr (std::is_same_v<K, kinds::Dialog>)
                opt("on-result", k.on_result);
        },
        n.kind);
    static constexpr std::pair<std::string_view, Slot> COMMON[] = {
        {"on-click", Slot::Click}, {"on-double-click", Slot::DoubleClick}, {"on-key", Slot::Key},
        {"on-hover", Slot::Hover}, {"on-focus", Slot::Focus},               {"on-blur", Slot::Blur},
        {"on-mouse-down", Slot::MouseDown}, {"on-drop", Slot::Drop},
    };
    for (const auto& entry : COMMON) {
        const std::string_view ev = entry.first;
        const auto& v = n.slots[static_cast<size_t>(entry.second)];
        if (!v) continue;
        // The kind's own entry goes before the common slot's is added, so a Button that also has a
        // Click slot yields one on-click with the slot's handler. Two entries would write the same
        // attribute twice, which XML forbids.
        std::erase_if(out, [&](const auto& e) { return e.first == ev; });
        out.emplace_back(ev, *v);
    }
    return out;
}

// Writes the value as given. Text that may hold quotes or markup has to go through escape_attr
// before it comes here.
void attr(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
}

// Works out where the text itself lies inside the widget, as x, y, width and height, by measuring
// it again with the widget's font size, padding and alignment. Kinds other than Text, Button and
// Link write nothing.
void text_box(const WidgetNode& n, std::string& out) {
    const Rect& r = n.rect;
    int32_t T = n.style.padding[0], R = n.style.padding[1], B = n.style.padding[2], L = n.style.padding[3];
    auto box = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        attr(out, "qv:text",
             std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h));
    };
    if (const auto* t = std::get_if<kinds::Text>(&n.kind)) {
        if (t->text.empty()) return;
        int32_t size = t->font_size > 0 ? t->font_size : 14;
        bool bold = t->bold || n.style.bold;
        // Padding can use up the whole width; the floor of 1 keeps the wrap width positive.
        int32_t avail = std::max(r.width - R - L, 1);
        std::vector<std::string> lines = text::wrap_lines_weighted(t->text, size, avail, bold);
        // Heights in this branch are measured without bold, while the line widths below use the
        // real weight.
        int32_t th = font::measure_text_weighted(t->text, size, false).second;
        int32_t top = 0, height = 0;
        auto count = static_cast<int32_t>(lines.size());
        if (count <= 1) {
            // A single line is centred in the height the padding leaves. With y 10, height 40,
            // padding 4 above and below and text height 16, top is 10 + 4 + (40 - 4 - 4 - 16) / 2
            // = 22. Text taller than the room starts at the top padding.
            top = r.y + T + std::max(r.height - T - B - th, 0) / 2;
            height = th;
        } else {
            int32_t lh = layout::line_height(size);
            int32_t hag = font::measure_text_weighted("Ag", size, false).second;
            // The block of lines is centred by line height, then moved down by half of what a line
            // height has beyond the glyphs. Three lines with lh 20 and hag 16 start 2 below the
            // top of the block, and with th 16 the height is 60 + 16 - 20 = 56.
            top = r.y + T + std::max(r.height - T - B - count * lh, 0) / 2 + (lh - hag) / 2;
            height = count * lh + th - lh;
        }
        int32_t left = 0, right = 0;
        bool first = true;
        for (const std::string& line : lines) {
            int32_t lw = font::measure_text_weighted(line, size, bold).first;
            int32_t l = 0, rr = 0;
            if (n.style.text_align == Align::CENTER) {
                l = r.x + L + (avail - lw) / 2;
                rr = l + lw;
            } else if (n.style.text_align == Align::END) {
                rr = r.x + r.width - R;
                l = rr - lw;
            } else {
                l = r.x + L;
                rr = r.x + L + lw;
            }
            // Collects the outermost edges over the lines. The first line sets both, otherwise the
            // starting zeros would win as the left edge.
            if (first || l < left) left = l;
            if (first || rr > right) right = rr;
            first = false;
        }
        if (n.style.text_align == Align::END) right = r.x + r.width - R;
        if (n.style.text_align != Align::CENTER && n.style.text_align != Align::END) left = r.x + L;
        box(left, top, std::max(right - left, 0), height);
    } else if (const auto* b = std::get_if<kinds::Button>(&n.kind)) {
        int32_t size = n.style.font_size.value_or(15);
        int32_t lw = font::measure_text_weighted(b->text, size, false).first;
        // An empty label is measured as "Ag", so the box keeps the height of a line.
        int32_t lh = font::measure_text_weighted(b->text.empty() ? "Ag" : b->text, size, false).second;
        // An icon adds 18 to the width, or 24 when it stands beside text: a label 50 wide with an
        // icon gives 74.
        int32_t cw = b->icon ? (b->text.empty() ? lw + 18 : lw + 24) : lw;
        int32_t ch = std::max(b->icon ? 18 : 0, lh);
        box(r.x + std::max(r.width - cw, 0) / 2, r.y + (r.height - ch) / 2, cw, ch);
    } else if (const auto* k = std::get_if<kinds::Link>(&n.kind)) {
        int32_t size = n.style.font_size.value_or(14);
        int32_t h = font::measure_text_weighted(k->text.empty() ? "Ag" : k->text, size, false).second;
        int32_t w = k->text.empty() ? 0 : font::measure_text_weighted(k->text, size, false).first;
        box(r.x + L, r.y + (r.height - h) / 2, w, h);
    }
}

std::string accessible_name(const UiContext& ctx, const WidgetNode& n) {
    // The order decides the name: a non-empty aria label wins, then the texts of the subtree or
    // the widget's own text, and the tooltip comes last.
    if (n.aria_label && !n.aria_label->empty()) return *n.aria_label;
    std::vector<WidgetId> kids = n.children();
    // A widget with children takes its name from the whole subtree, its own text included, and
    // does not reach the per-kind rule below. A clickable box holding the texts "Save" and "all"
    // is named "Save all".
    if (!kids.empty()) {
        std::vector<std::string> texts;
        subtree_texts(ctx, n.id, texts);
        std::string joined;
        for (const std::string& t : texts) {
            if (!joined.empty()) joined += ' ';
            joined += t;
        }
        if (!joined.empty()) return joined;
        return n.tooltip.value_or("");
    }
    std::string own = std::visit(
        [&](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Button> || std::is_same_v<K, kinds::Link> ||
                          std::is_same_v<K, kinds::Checkbox> || std::is_same_v<K, kinds::Radio> ||
                          std::is_same_v<K, kinds::Switch>)
                return k.text;
            else if constexpr (std::is_same_v<K, kinds::IconButton>)
                return k.label;
            else if constexpr (std::is_same_v<K, kinds::TextField> || std::is_same_v<K, kinds::TextArea>)
                return k.editor.placeholder;
            else
                return "";
        },
        n.kind);
    if (!own.empty()) return own;
    return n.tooltip.value_or("");
}

void derived(const UiContext& ctx, const WidgetNode& n, std::string& out) {
    // A hidden widget gets a zero box and the hidden mark and nothing more from here: no colours,
    // name, value or handlers.
    if (hidden(ctx, n)) {
        out += " qv:box=\"0 0 0 0\" qv:hidden=\"1\"";
        return;
    }
    const Rect& r = n.rect;
    // Measures the content at the width the widget really has, so qv:need can be held against
    // qv:box: a need of "120 40" beside a box 120 wide and 20 high shows content taller than its
    // box.
    layout::Size need = layout::measure_content(ctx, n.id, std::max(r.width, 0));
    attr(out, "qv:box",
         std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
             std::to_string(r.height));
    attr(out, "qv:need", std::to_string(need.width) + " " + std::to_string(need.height));
    WidgetKind kind = n.kind_of();
    if (kind == WidgetKind::Button || kind == WidgetKind::Link) text_box(n, out);
    if (const auto* t = std::get_if<kinds::Text>(&n.kind); t && !t->text.empty()) text_box(n, out);

    theme::Theme th = theme::current();
    // Colours are written for widgets that show or take text. Text, Button and IconButton drop out
    // when their text is empty, the kinds listed below take part either way.
    bool colours = false;
    if (const auto* t = std::get_if<kinds::Text>(&n.kind)) colours = !t->text.empty();
    if (const auto* b = std::get_if<kinds::Button>(&n.kind)) colours = !b->text.empty();
    if (const auto* b = std::get_if<kinds::IconButton>(&n.kind)) colours = !b->label.empty();
    if (is_kind(n, {WidgetKind::RichText, WidgetKind::Link, WidgetKind::TextField, WidgetKind::TextArea,
                    WidgetKind::Checkbox, WidgetKind::Radio, WidgetKind::Switch}))
        colours = true;
    std::optional<uint32_t> own_bg = own_background(n, th);
    if (colours) {
        uint32_t fg = th.text;
        // A Button's text colour comes from the renderer's rule, since it depends on the variant.
        // For other kinds the style's colour replaces the theme's text colour.
        if (const auto* b = std::get_if<kinds::Button>(&n.kind))
            fg = button_colors(n, *b, th).text;
        else if (n.style.colors[1])
            fg = *n.style.colors[1];
        // Climbs from the widget through its ancestors to the nearest background that is opaque
        // enough; the theme background stands if there is none. A Text without a background inside
        // a box filled with 0xFF336699 reports #336699. Half-transparent layers on the way are not
        // mixed in.
        uint32_t bg = th.background;
        std::optional<uint32_t> cand = own_bg;
        const WidgetNode* cur = &n;
        for (uint32_t steps = 0; steps <= PARENT_WALK_LIMIT; steps++) {
            if (opaque_enough(cand)) {
                bg = *cand;
                break;
            }
            if (!cur->parent) break;
            cur = ctx.find(*cur->parent);
            if (!cur) break;
            cand = own_background(*cur, th);
        }
        attr(out, "qv:fg", "#" + hex6(fg));
        attr(out, "qv:bg", "#" + hex6(bg));
    }
    // Marks a widget that visibly paints something of its own, by background or by border. A
    // border on the Window itself does not count.
    if (opaque_enough(own_bg) || (kind != WidgetKind::Window && n.style.border_width > 0))
        out += " qv:deco=\"1\"";

    bool named_kind = is_kind(n, {WidgetKind::Button, WidgetKind::Link, WidgetKind::IconButton,
                                  WidgetKind::TextField, WidgetKind::TextArea, WidgetKind::Checkbox,
                                  WidgetKind::Radio, WidgetKind::Switch});
    bool never = is_kind(n, {WidgetKind::Video, WidgetKind::WebView, WidgetKind::Slider, WidgetKind::Picker,
                             WidgetKind::Table, WidgetKind::ListView, WidgetKind::TreeView});
    // The name is meant for widgets a user can act on: an enabled one of the named kinds, or
    // another with a Click slot unless its kind is in the excluded list. It is written even when
    // empty, which tells a control without a name from a widget that needs none.
    if (n.enabled && !never && (named_kind || n.slots[static_cast<size_t>(Slot::Click)].has_value()))
        attr(out, "qv:name", escape_attr(accessible_name(ctx, n)));

    std::string label = widget_text(n);
    if (const auto* d = std::get_if<kinds::Dialog>(&n.kind)) label = d->title;
    if (!label.empty()) attr(out, "qv:label", escape_attr(label));

    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // A password field's text goes through bullets before it reaches the document; other
            // fields are written as typed.
            if constexpr (std::is_same_v<K, kinds::TextField>)
                attr(out, "qv:value", escape_attr(k.password ? bullets(k.editor.text) : k.editor.text));
            else if constexpr (std::is_same_v<K, kinds::TextArea>)
                attr(out, "qv:value", escape_attr(k.editor.text));
            else if constexpr (std::is_same_v<K, kinds::Checkbox> || std::is_same_v<K, kinds::Radio> ||
                               std::is_same_v<K, kinds::Switch>)
                attr(out, "qv:value", k.checked ? "true" : "false");
            else if constexpr (std::is_same_v<K, kinds::Slider>)
                attr(out, "qv:value", format_number(k.value));
            else if constexpr (std::is_same_v<K, kinds::Picker>)
                attr(out, "qv:value", std::to_string(k.selected));
        },
        n.kind);
    if (!n.enabled) out += " qv:disabled=\"1\"";
    for (const auto& [ev, v] : handlers(n)) {
        if (!is_set(v)) continue;
        std::string text = handler_text(v);
        // An empty array names no handler, so it is passed over like a null one.
        if (type_code(v) == TAVUN_T_ARRAY && text.empty()) continue;
        attr(out, std::string("qv:") + std::string(ev), escape_attr(text));
    }
    if (ctx.focus && *ctx.focus == n.id) out += " qv:focused=\"1\"";
    if (const auto* t = std::get_if<kinds::Table>(&n.kind)) {
        size_t cols = t->headers.size();
        // A row may have more cells than there are headers, and the longest one decides: 3 headers
        // and a row of 5 cells give 5 columns.
        for (const auto& row : t->rows) cols = std::max(cols, row.size());
        std::vector<int32_t> widths = render::table_columns_cached(n.id, t->headers, t->rows, r.width);
        std::string json = "[";
        for (size_t c = 0; c < cols; c++) {
            int32_t need_w = 0;
            std::string text;
            bool header = false;
            if (c < t->headers.size()) {
                need_w = font::measure_text_weighted(t->headers[c], 14, false).first + 12;
                text = t->headers[c];
                header = true;
            }
            // Finds the text that needs the most room in the column, starting from the header. At
            // most 500 rows are measured, which bounds the work on long tables. A cell has to be
            // strictly wider to take over, so on a tie the header or the earlier row stays.
            for (size_t i = 0; i < t->rows.size() && i < 500; i++) {
                if (c >= t->rows[i].size()) continue;
                int32_t w = font::measure_text_weighted(t->rows[i][c], 14, false).first + 12;
                if (w > need_w) {
                    need_w = w;
                    text = t->rows[i][c];
                    header = false;
                }
            }
            if (c) json += ',';
            // A column beyond the cached widths is reported with width 0.
            int32_t width = c < widths.size() ? widths[c] : 0;
            json += "{\"width\":" + std::to_string(width) + ",\"need\":" + std::to_string(need_w) +
                    ",\"text\":" + json_string(text) + ",\"header\":" + (header ? "true" : "false") + "}";
        }
        json += "]";
        // The JSON is escaped once more for XML, because its quotes would otherwise end the
        // attribute.
        attr(out, "qv:table", escape_attr(json));
    }
}

// The property-site map of a traced widget: property name to the site text
// of the constructor argument or setter call that set it last.
std::map<std::string, std::string> property_sites(const WidgetNode& n, const Trace& t) {
    std::map<std::string, std::string> sites;
    // "$text" in the constructor and setter tables means the text property of the widget's kind,
    // so one entry can serve kinds that name it differently.
    std::string_view text = text_prop(kind_name(n.kind_of()));
    if (t.ctor) {
        std::vector<std::string_view> props = ctor_props(t.ctor->cls);
        for (size_t i = 0; i < props.size() && i < t.ctor->args; i++) {
            if (props[i].empty()) continue;
            std::string_view name = props[i] == "$text" ? text : props[i];
            sites.insert_or_assign(std::string(name), std::to_string(t.ctor->line) + ":arg" + std::to_string(i));
        }
    }
    for (const auto& [method, line] : t.setters)
        for (std::string_view p : setter_props(method))
            sites.insert_or_assign(std::string(p == "$text" ? text : p), std::to_string(line));
    return sites;
}

// Has to use the same children and depth bound as write_node; otherwise qv:loop would state a
// total the written elements do not reach.
void count_sites(const UiContext& ctx, WidgetId id, ExportState& st, uint32_t depth) {
    if (!ctx.find(id) || depth > PARENT_WALK_LIMIT) return;
    if (const Trace* t = trace_of(id); t && t->ctor) st.totals[t->ctor->line]++;
    for (WidgetId c : listed_children(ctx, id)) count_sites(ctx, c, st, depth + 1);
}

void steps_attr(std::string& root) {
    if (!recording()) return;
    std::string json = "[";
    bool first = true;
    for (const RecordedStep& s : recorded_steps()) {
        if (!first) json += ',';
        first = false;
        json += "{\"do\":\"" + std::string(s.action) + "\",\"sel\":\"" + step_escape(s.sel) + "\",\"text\":\"" +
                step_escape(s.text) + "\"}";
    }
    json += "]";
    // Two layers of escaping: step_escape keeps the selector and text inside their JSON strings,
    // escape_attr keeps the JSON inside the attribute. A recording without steps still writes an
    // empty array.
    root += " qv:steps=\"" + escape_attr(json) + "\"";
}

}  // namespace

std::string element_name(const UiContext& ctx, WidgetId id) {
    // The checks run from most to least specific. A component's own name wins over the kind of
    // widget it is built from, and it is found even when the id has no node.
    if (const Trace* t = trace_of(id); t && t->element) return *t->element;
    const WidgetNode* n = ctx.find(id);
    if (!n) return "Widget";
    // A media player is one element whether it plays in its page or natively.
    if (media_player::exists(id)) return "MediaPlayer";
    if (const auto* f = std::get_if<kinds::TextField>(&n->kind); f && f->password) return "PasswordField";
    return std::string(kind_name(n->kind_of()));
}

std::vector<WidgetId> export_children(const UiContext& ctx, WidgetId id) {
    std::vector<WidgetId> out;
    const WidgetNode* n = ctx.find(id);
    if (!n) return out;
    const Trace* t = trace_of(id);
    bool component = t && t->element;
    // Inner widgets of a component that the script did not construct stand
    // for their children.
    std::function<void(const WidgetNode&, uint32_t)> walk = [&](const WidgetNode& node, uint32_t depth) {
        for (WidgetId c : node.children()) {
            const Trace* ct = trace_of(c);
            const WidgetNode* cn = ctx.find(c);
            // Takes effect in components alone; elsewhere each child is listed as it is. If a
            // component holds an unconstructed box with two Buttons from the script, the list has
            // the two Buttons and not the box. An unconstructed child with no node, or past the
            // depth bound, is dropped.
            if (component && (!ct || !ct->ctor) && cn && depth < PARENT_WALK_LIMIT)
                walk(*cn, depth + 1);
            else if (component && (!ct || !ct->ctor))
                continue;
            else
                out.push_back(c);
        }
    };
    walk(*n, 0);
    return out;
}

std::vector<WidgetId> listed_children(const UiContext& ctx, WidgetId id) {
    std::vector<WidgetId> out = export_children(ctx, id);
    const WidgetNode* n = ctx.find(id);
    // Dialogs and popovers are kept per window in ctx.overlays. They are appended after the
    // window's children, so they get elements, paths and site counts as children do.
    if (n && n->kind_of() == WidgetKind::Window) {
        auto it = ctx.overlays.find(id);
        if (it != ctx.overlays.end())
            for (const Overlay& o : it->second)
                if ((o.kind == Overlay::Dialog || o.kind == Overlay::Popover) && o.widget) out.push_back(*o.widget);
    }
    return out;
}

void write_node(const UiContext& ctx, WidgetId id, const std::string& path, int depth, std::string& out) {
    const WidgetNode* n = ctx.find(id);
    if (!n || depth > static_cast<int>(PARENT_WALK_LIMIT)) return;
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    std::string name = element_name(ctx, id);
    out += indent;
    out += '<';
    out += name;
    const Trace* t = trace_of(id);
    std::map<std::string, std::string> sites;
    if (t) sites = property_sites(*n, *t);
    for (const Prop& p : node_props(ctx, *n)) {
        // With a trace, a property is written when the script set it, even to its default value.
        // Without one, the test is whether it differs from the default.
        bool write = t ? sites.contains(std::string(p.name)) : !p.is_default;
        if (write) attr(out, p.name, escape_attr(p.value));
    }
    attr(out, "qv:path", escape_attr(path));
    derived(ctx, *n, out);
    if (t && t->ctor) {
        uint32_t line = t->ctor->line;
        attr(out, "qv:site", std::to_string(line));
        if (auto src = site_lookup(std::to_string(line))) attr(out, "qv:src", escape_attr(*src));
        if (STATE) {
            // Counting up before use makes the numbers start at 1 in document order. A line that
            // built a single widget gets no qv:loop.
            uint64_t i = ++STATE->counters[line];
            auto total = STATE->totals.find(line);
            uint64_t count = total == STATE->totals.end() ? 1 : total->second;
            if (count > 1) attr(out, "qv:loop", std::to_string(i) + "/" + std::to_string(count));
        }
    }
    if (n->parent) {
        const Trace* pt = trace_of(*n->parent);
        const WidgetNode* parent = ctx.find(*n->parent);
        if (pt && parent && !pt->child_adds.empty()) {
            std::vector<WidgetId> siblings = parent->children();
            // child_adds is matched to the parent's children by position: with entries 10, 11 and
            // 14 the second child gets 11. If the counts differ, the positions no longer
            // correspond and the attribute is left out.
            if (siblings.size() == pt->child_adds.size()) {
                auto pos = std::find(siblings.begin(), siblings.end(), id);
                if (pos != siblings.end())
                    attr(out, "qv:add", std::to_string(pt->child_adds[static_cast<size_t>(pos - siblings.begin())]));
            }
        }
    }
    // The map is sorted by property name, so these attributes come in a stable order.
    for (const auto& [prop, site] : sites) attr(out, "qv:site-" + prop, site);

    std::vector<WidgetId> kids = listed_children(ctx, id);
    if (kids.empty()) {
        out += "/>\n";
        return;
    }
    out += ">\n";
    std::unordered_map<std::string, uint64_t> seen;
    for (WidgetId c : kids) {
        std::string cname = element_name(ctx, c);
        // Siblings are numbered per element name from 0: Text, Button, Text become Text0, Button0
        // and Text1. A path such as "Window0.Text1" therefore shifts when a sibling of the same
        // name is added before it.
        uint64_t k = seen[cname]++;
        write_node(ctx, c, path + "." + cname + std::to_string(k), depth + 1, out);
    }
    out += indent + "</" + name + ">\n";
}

std::string export_body_in(const UiContext& ctx, WidgetId window) {
    ExportState st;
    // The totals must be complete before the first element, because the first widget of a line
    // already states how many there are.
    count_sites(ctx, window, st, 0);
    // Saving the old pointer instead of clearing it keeps an outer export's counts in place if one
    // is running on this thread.
    ExportState* saved = STATE;
    STATE = &st;
    std::string body;
    write_node(ctx, window, "Window0", 0, body);
    STATE = saved;
    // The root's extra attributes go right behind its element name, which ends at the first space,
    // slash or bracket. A window id without a node leaves the body empty, and it is returned so.
    size_t at = body.find_first_of(" />");
    if (at == std::string::npos) return body;
    theme::Theme th = theme::current();
    std::string root = " xmlns:qv=\"urn:tavun:designer\" qv:platform=\"macos\" qv:theme=\"";
    root += th.dark ? "dark" : "light";
    root += "\" qv:scale=\"" + format_number(static_cast<double>(ctx.scale)) + "\"";
    steps_attr(root);
    body.insert(at, root);
    return body;
}

void render_window(WidgetId window) { present::render(window); }

std::string export_body(WidgetId window) {
    return with_context([&](UiContext& ctx) { return export_body_in(ctx, window); });
}

std::string export_xml(WidgetId window) {
    // Rendering comes first because the elements are written from layout results. export_body by
    // itself does not render and describes the tree as it stands.
    render_window(window);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + export_body(window);
}

void subtree_texts(const UiContext& ctx, WidgetId id, std::vector<std::string>& out) {
    const WidgetNode* n = ctx.find(id);
    if (!n) return;
    // A node comes before its children, so the texts follow tree order. Texts of white space alone
    // are dropped; the others are kept untrimmed.
    if (auto t = display_text(*n); t && !text::trim_white_space(*t).empty()) out.push_back(*t);
    for (WidgetId c : n->children()) subtree_texts(ctx, c, out);
}

// Gives the one text that stands for a widget of its kind, or an empty string for kinds without
// one. A Picker gives its selected option, and an index below zero or past the options gives an
// empty string.
std::string widget_text(const WidgetNode& n) {
    return std::visit(
        [&](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Window> || std::is_same_v<K, kinds::Dialog>)
                return k.title;
            else if constexpr (std::is_same_v<K, kinds::Text> || std::is_same_v<K, kinds::Button> ||
                               std::is_same_v<K, kinds::Link> || std::is_same_v<K, kinds::Checkbox> ||
                               std::is_same_v<K, kinds::Radio> || std::is_same_v<K, kinds::Switch>)
                return k.text;
            else if constexpr (std::is_same_v<K, kinds::RichText>)
                return layout::spans_text(k.spans);
            else if constexpr (std::is_same_v<K, kinds::IconButton>)
                return k.label;
            else if constexpr (std::is_same_v<K, kinds::TextField> || std::is_same_v<K, kinds::TextArea>)
                return k.editor.placeholder;
            else if constexpr (std::is_same_v<K, kinds::Picker>)
                return k.selected >= 0 && static_cast<size_t>(k.selected) < k.options.size()
                           ? k.options[static_cast<size_t>(k.selected)]
                           : std::string();
            else
                return "";
        },
        n.kind);
}

}  // namespace tavun::ui::uixml
