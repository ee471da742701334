// The property attributes of an exported element: each kind's declared
// properties and the common ones, with their values as text and whether
// they hold the property's default; number, escape and path helpers the
// whole export shares.
#include <charconv>
#include <cmath>

#include "ui/layout/layout.h"
#include "ui/text/text_edit.h"
#include "ui/theme/theme.h"
#include "ui/uixml/uixml.h"
#include "value/utf8.h"

namespace tavun::ui::uixml {

// Turns a widget node into a flat list of named text values, each flagged when it holds the
// default, and supplies text helpers for writing them out. node_props lists what the node's kind
// declares first, then the shared style, state and accessibility values, using the small
// formatters for colours, edges and alignments. It does not call escape_attr, so the values it
// returns are still raw text. path_segments splits dotted element paths, and path_less builds a
// numeric order on it. Nothing here keeps state between calls.
std::string format_number(double v) {
    // The spellings are fixed here; to_chars would write NaN in lower case.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Whole numbers below 1e15 in size are exact in a double and fit int64_t, so 3.0 gives "3"
    // with no decimal point. Larger ones go on to to_chars.
    if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
        if (v == 0) return "0";
        return std::to_string(static_cast<int64_t>(v));
    }
    // Fixed notation has no exponent, so extreme values get long: the largest double has 309
    // digits and the tiniest ones need over 320 characters. A smaller buffer must still hold both,
    // because the conversion's error code is not looked at.
    char buf[400];
    // With no precision given, to_chars writes the shortest digits that read back as the same
    // double, so 0.1 stays "0.1". It adds no terminating zero; the length comes from r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Walks the text one UTF-8 sequence at a time and returns it ready for a double-quoted XML
// attribute. A single quote passes unchanged, so the result does not suit an attribute in single
// quotes.
std::string escape_attr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        int bad = 0;
        int n = value::utf8::sequence_length(p, end, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // an invalid sequence reads as U+FFFD
            // The decoder reports through bad how many bytes to skip; the loop moves on only if
            // that is at least 1.
            p += bad;
            continue;
        }
        uint32_t cp = value::utf8::code_point(p, n);
        switch (cp) {
            // Tab, line feed and carriage return are written as character references because an
            // XML parser turns the bare characters into spaces when it normalises an attribute
            // value.
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                // XML has no form for the other C0 controls, U+FFFE and
                // U+FFFF: they are left out, so the document stays
                // well-formed.
                if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) break;
                out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
        p += n;
    }
    return out;
}

// Splits at each dot and parts the trailing digits from the name: "Window0.Text12" gives
// ("Window", 0) and ("Text", 12). A segment without digits gets number 0, so "Text" and "Text0"
// come out equal. An empty path gives one segment with an empty name.
std::vector<std::pair<std::string, uint64_t>> path_segments(std::string_view path) {
    std::vector<std::pair<std::string, uint64_t>> out;
    size_t pos = 0;
    while (true) {
        size_t dot = path.find('.', pos);
        std::string_view seg = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        size_t digits = seg.size();
        while (digits > 0 && seg[digits - 1] >= '0' && seg[digits - 1] <= '9') digits--;
        uint64_t number = 0;
        for (size_t i = digits; i < seg.size(); i++) {
            uint64_t d = static_cast<uint64_t>(seg[i] - '0');
            // Tests before multiplying, so the number cannot wrap. With 1844674407370955161 read
            // so far, a 5 still fits and gives UINT64_MAX, while a 6 does not; the segment's
            // number then becomes 0.
            if (number > (UINT64_MAX - d) / 10) {
                number = 0;
                break;
            }
            number = number * 10 + d;
        }
        out.emplace_back(std::string(seg.substr(0, digits)), number);
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return out;
}

// Compares segment by segment, first by name and then by number as a number, so "Text2" comes
// before "Text10", which plain text order would reverse. Equal paths give false both ways, as
// std::sort requires.
bool path_less(std::string_view a, std::string_view b) {
    auto sa = path_segments(a), sb = path_segments(b);
    size_t n = std::min(sa.size(), sb.size());
    for (size_t i = 0; i < n; i++) {
        if (sa[i].first != sb[i].first) return sa[i].first < sb[i].first;
        if (sa[i].second != sb[i].second) return sa[i].second < sb[i].second;
    }
    // When one path is the start of the other, the shorter one comes first, so a parent sorts
    // before its descendants.
    return sa.size() < sb.size();
}

namespace {

// A theme token wins over a literal colour in the same slot. With neither set the text is empty,
// which node_props reads as the default.
std::string color_text(const WidgetStyle& s, int slot) {
    const auto& c = s.colors[static_cast<size_t>(slot)];
    uint8_t token = s.color_tokens[static_cast<size_t>(slot)];
    // Tokens count from 1, so token 1 names TOKEN_NAMES[0]; 0 or a number past TOKEN_COUNT falls
    // through to the literal colour.
    if (token >= 1 && token <= theme::TOKEN_COUNT) return "@" + std::string(theme::TOKEN_NAMES[token - 1]);
    if (!c) return "";
    char buf[16];
    // A top byte of 0xFF is left out: 0xFF336699 gives "#336699", but 0x80336699 gives
    // "#80336699".
    if ((*c >> 24) == 0xFF)
        std::snprintf(buf, sizeof buf, "#%06X", *c & 0xFFFFFFu);
    else
        std::snprintf(buf, sizeof buf, "#%08X", *c);
    return buf;
}

// Uses the shortest of three forms: {4,4,4,4} gives "4", {4,8,4,8} gives "4 8", and {1,2,3,2}
// gives all four numbers, since there is no three-number form.
std::string edges_text(const std::array<int32_t, 4>& e) {
    auto s = [](int32_t v) { return std::to_string(v); };
    if (e[0] == e[1] && e[1] == e[2] && e[2] == e[3]) return s(e[0]);
    if (e[0] == e[2] && e[1] == e[3]) return s(e[0]) + " " + s(e[1]);
    return s(e[0]) + " " + s(e[1]) + " " + s(e[2]) + " " + s(e[3]);
}

// The value is an index into NAMES, so the order of the names must match the numbering of the
// alignment values. A value past the table gives empty text.
std::string align_text(uint8_t a) {
    static constexpr std::string_view NAMES[] = {"start",         "center",       "end",         "stretch",
                                                 "space-between", "space-around", "space-evenly"};
    return a < std::size(NAMES) ? std::string(NAMES[a]) : std::string();
}

std::string opt_int(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : std::string(); }
std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// One bullet per character: what a password field shows, and all the
// export, the service and the recording ever tell of its content.
std::string bullets(std::string_view text) { return text::masked(text); }

// Adds an entry even for a value at its default and marks it, leaving it to the caller whether to
// drop it. Own properties come before the common ones.
std::vector<Prop> node_props(const UiContext&, const WidgetNode& n) {
    std::vector<Prop> out;
    auto add = [&](std::string_view name, std::string value, bool is_default) {
        out.push_back(Prop{std::move(value), name, is_default});
    };
    add("id", n.name.value_or(""), !n.name.has_value());
    const WidgetStyle& s = n.style;
    // The branch is picked at compile time by the kind's type. A kind without a branch compiles
    // too and simply gets the common properties, so a new kind needs a branch for its own values
    // to appear.
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Window>) {
                add("title", k.title, k.title.empty());
                // A window's size comes from its kind rather than its style and is never marked as
                // default.
                add("width", std::to_string(k.width), false);
                add("height", std::to_string(k.height), false);
            } else if constexpr (std::is_same_v<K, kinds::Column> || std::is_same_v<K, kinds::Row>) {
                add("spacing", std::to_string(k.spacing), k.spacing == 0);
            } else if constexpr (std::is_same_v<K, kinds::Grid>) {
                add("columns", std::to_string(k.columns), false);
                add("spacing", std::to_string(k.spacing), k.spacing == 8);
            } else if constexpr (std::is_same_v<K, kinds::Wrap>) {
                add("spacing", std::to_string(k.spacing), k.spacing == 8);
                add("runSpacing", std::to_string(k.run_spacing), k.run_spacing == 8);
            } else if constexpr (std::is_same_v<K, kinds::Divider>) {
                add("vertical", bool_text(k.vertical), !k.vertical);
            } else if constexpr (std::is_same_v<K, kinds::Text>) {
                add("text", k.text, false);
            } else if constexpr (std::is_same_v<K, kinds::RichText>) {
                add("text", layout::spans_text(k.spans), false);
            } else if constexpr (std::is_same_v<K, kinds::Button>) {
                add("label", k.text, false);
                // An empty variant counts as the default just like "secondary", but its text stays
                // empty.
                add("variant", k.variant, k.variant.empty() || k.variant == "secondary");
                add("icon", k.icon.value_or(""), !k.icon.has_value());
            } else if constexpr (std::is_same_v<K, kinds::Link>) {
                add("text", k.text, false);
                add("url", k.href, k.href.empty());
            } else if constexpr (std::is_same_v<K, kinds::IconButton>) {
                add("icon", k.icon, false);
                add("label", k.label, k.label.empty());
            } else if constexpr (std::is_same_v<K, kinds::Icon>) {
                add("icon", k.icon, false);
                add("size", std::to_string(k.size), k.size == 20);
            } else if constexpr (std::is_same_v<K, kinds::TextField>) {
                add("placeholder", k.editor.placeholder, k.editor.placeholder.empty());
                const std::string& text = k.editor.text;
                // Emptiness is tested on the real text, while the value of a password field is its
                // bullets.
                add("text", k.password ? bullets(text) : text, text.empty());
                // The value is "true" even for a plain field; only the default mark tells the two
                // apart.
                add("password", "true", !k.password);
            } else if constexpr (std::is_same_v<K, kinds::TextArea>) {
                add("placeholder", k.editor.placeholder, k.editor.placeholder.empty());
                add("text", k.editor.text, k.editor.text.empty());
                add("rows", std::to_string(k.rows), k.rows == 4);
            } else if constexpr (std::is_same_v<K, kinds::Image>) {
                static constexpr std::string_view FITS[] = {"contain", "cover", "fill", "none"};
                add("src", k.source, k.source.empty());
                // The mask keeps the index within the four names whatever number the enum holds.
                add("fit", std::string(FITS[static_cast<size_t>(k.fit) & 3]), k.fit == Fit::Contain);
            } else if constexpr (std::is_same_v<K, kinds::ScrollView>) {
                add("horizontal", bool_text(k.horizontal), !k.horizontal);
            } else if constexpr (std::is_same_v<K, kinds::Checkbox> || std::is_same_v<K, kinds::Switch>) {
                add("label", k.text, k.text.empty());
                add("checked", bool_text(k.checked), !k.checked);
            } else if constexpr (std::is_same_v<K, kinds::Radio>) {
                add("label", k.text, k.text.empty());
                add("group", k.group, k.group == "default");
                add("checked", bool_text(k.checked), !k.checked);
            } else if constexpr (std::is_same_v<K, kinds::Slider>) {
                add("min", format_number(k.min), k.min == 0);
                add("max", format_number(k.max), k.max == 100);
                add("value", format_number(k.value), false);
                add("step", format_number(k.step), k.step == 1);
            } else if constexpr (std::is_same_v<K, kinds::Picker>) {
                std::string joined;
                for (size_t i = 0; i < k.options.size(); i++) {
                    // The separator goes before each option but the first, so "a" and "b" give
                    // "a|b".
                    if (i) joined += '|';
                    joined += k.options[i];
                }
                add("options", joined, k.options.empty());
                // Zero and negative indexes both count as the default, though a negative one keeps
                // its own number as text.
                add("selected", std::to_string(k.selected), k.selected <= 0);
            } else if constexpr (std::is_same_v<K, kinds::Spinner>) {
                add("value", k.progress ? format_number(*k.progress) : std::string(), !k.progress.has_value());
            } else if constexpr (std::is_same_v<K, kinds::Dialog>) {
                add("title", k.title, k.title.empty());
                add("message", k.message, k.message.empty());
            }
        },
        n.kind);
    // Windows have already added their width and height above; adding the style's would list both
    // names twice.
    if (n.kind_of() != WidgetKind::Window) {
        add("width", opt_int(s.width), !s.width.has_value());
        add("height", opt_int(s.height), !s.height.has_value());
    }
    add("minWidth", opt_int(s.min_width), !s.min_width.has_value());
    add("minHeight", opt_int(s.min_height), !s.min_height.has_value());
    add("maxWidth", opt_int(s.max_width), !s.max_width.has_value());
    add("maxHeight", opt_int(s.max_height), !s.max_height.has_value());
    add("padding", edges_text(s.padding), s.padding == std::array<int32_t, 4>{});
    add("margin", edges_text(s.margin), s.margin == std::array<int32_t, 4>{});
    // The names stand in the order of the style's colour slots, since the loop uses one index for
    // both.
    static constexpr std::string_view COLOR_NAMES[] = {"background", "color", "borderColor", "hoverColor"};
    for (int slot = 0; slot < 4; slot++) {
        std::string text = color_text(s, slot);
        add(COLOR_NAMES[slot], text, text.empty());
    }
    add("fontSize", opt_int(s.font_size), !s.font_size.has_value());
    add("bold", bool_text(s.bold), !s.bold);
    add("italic", bool_text(s.italic), !s.italic);
    add("underline", bool_text(s.underline), !s.underline);
    add("radius", std::to_string(s.radius), s.radius == 0);
    // A width of 0 is the default only while no_border is unset. A border that was switched off is
    // therefore listed as "0" and not marked default, which keeps it apart from one that was never
    // touched.
    add("border", std::to_string(s.border_width), s.border_width == 0 && !s.no_border);
    add("opacity", s.opacity ? format_number(*s.opacity) : std::string(), !s.opacity.has_value());
    add("elevation", std::to_string(s.elevation), s.elevation == 0);
    add("flex", n.flex ? format_number(*n.flex) : std::string(), !n.flex.has_value());
    // The style stores the opposite flag, so the text and the default mark are both turned round.
    add("stretch", s.no_stretch ? "false" : "true", !s.no_stretch);
    add("mainAlign", align_text(s.justify), s.justify == ALIGN_UNSET);
    add("crossAlign", align_text(s.align_items), s.align_items == ALIGN_UNSET);
    add("textAlign", align_text(s.text_align), s.text_align == ALIGN_UNSET);
    // Sizing to content is a separate flag that takes precedence over align_self, so the entry is
    // default only when neither is set.
    add("alignSelf", s.align_self_content ? "content" : align_text(s.align_self),
        s.align_self == ALIGN_UNSET && !s.align_self_content);
    add("visible", bool_text(n.visible), n.visible);
    add("enabled", bool_text(n.enabled), n.enabled);
    add("tooltip", n.tooltip.value_or(""), !n.tooltip.has_value());
    add("role", n.role.value_or(""), !n.role.has_value());
    add("a11yLabel", n.aria_label.value_or(""), !n.aria_label.has_value());
    return out;
}

}  // namespace tavun::ui::uixml
