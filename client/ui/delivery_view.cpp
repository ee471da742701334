// Halvex\Client\View\DeliveryView: a release's delivery notes as a
// collapsible block fitted to two lines with the toolkit's own text
// metrics (preview, description), and the desktop delivery panel of an
// application's releases with its export menu and history (render).
//
// The panel reads a release's signed payload without checking its
// signature (the launcher checks envelopes before anything runs), so what
// it decodes there only picks a text: which buttons exist, what they call,
// the ids and the export targets come from the release record itself.
#include "views.h"

namespace halvex::ui {

using namespace views;

namespace {

constexpr char EXPAND[] = "__halvex_ui_notes_expand";      // (preview box, full notes, collapse link)
constexpr char COLLAPSE[] = "__halvex_ui_notes_collapse";  // (preview box, full notes, collapse link)
constexpr char FIT[] = "__halvex_ui_notes_fit";  // (width; notes, size, canvas, first, second, expand, row)
constexpr char PROBE[] = "__halvex_ui_notes_probe";        // (root, fit, attempts, probe)
constexpr char MENU[] = "__halvex_ui_export_menu";         // (latest, targets, onExport, button, progress)
constexpr char EXPORT[] = "__halvex_ui_export_entry";      // (release id, key, onExport, progress)
constexpr char STATUS[] = "__halvex_ui_export_status";     // (text; progress)
constexpr char PUBLISH[] = "__halvex_ui_publish";          // (onPublish, latest)
constexpr char HISTORY[] = "__halvex_ui_history";  // (history, older, button, label, opened, filled)
constexpr char MENU_ITEM[] = "__halvex_ui_menu_item";      // (popover, onClick)

constexpr const char* LINK_COLOUR = "#465BD4";

// The export target table's keys and labels, in its order.
struct Target {
    const char* key;
    const char* label;
};
constexpr Target TARGETS[] = {
    {"windows-x64", "Windows x64"},   {"macos-arm64", "macOS · Apple 芯片"}, {"macos-x64", "macOS · Intel"},
    {"linux-x64", "Linux x64"},       {"apk", "Android（APK）"},           {"ipa", "iOS（IPA）"},
};
const char* label_of(std::string_view key) {
    for (const Target& t : TARGETS)
        if (key == t.key) return t.label;
    return nullptr;
}

Pval measure(Pval canvas, Pval text, Pval size) { return widget_call(canvas, "measureText", {text, size}); }

// Whether the bytes are UTF-8 as the /u patterns accept it (no overlong
// forms, no surrogates, nothing above U+10FFFF). A /u replacement of any
// other text fails and gives null, that is the empty text here.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; k++) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < LEAST[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The text as the preview reads it: trimmed, line ends as "\n", and a line
// feed followed by blanks and line feeds as one line feed ("/\n[\t \n]+/u").
std::string normalised_bytes(std::string_view s) {
    if (!valid_utf8(s)) return std::string();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n') i++;
            c = '\n';
        }
        out += c;
    }
    std::string joined;
    joined.reserve(out.size());
    for (size_t i = 0; i < out.size(); i++) {
        joined += out[i];
        if (out[i] != '\n') continue;
        while (i + 1 < out.size() && (out[i + 1] == '\t' || out[i + 1] == ' ' || out[i + 1] == '\n')) i++;
    }
    return joined;
}
Pval normalise(Pval text) {
    Frame<1> f;
    f.enter_with({tavun_trim(strval(text), absent())});
    const std::string out = normalised_bytes(bytes(f[0]));
    return f.leave(str(out));
}

// On the phone a span between double asterisks shows as its plain text
// ("/\*\*([^*\n]+)\*\*/u" replaced by "$1").
std::string unbolded_bytes(std::string_view s) {
    if (!valid_utf8(s)) return std::string();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 2, "**") == 0) {
            size_t j = i + 2;
            while (j < s.size() && s[j] != '*' && s[j] != '\n') j++;
            if (j > i + 2 && s.compare(j, 2, "**") == 0) {
                out.append(s.substr(i + 2, j - i - 2));
                i = j + 2;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}
Pval unbold(Pval text) {
    Frame<1> f;
    f.enter_with({text});
    const std::string out = unbolded_bytes(bytes(f[0]));
    return f.leave(str(out));
}

// ---- the notes block's callbacks ----

Pval notes_expand(Pval preview_box, Pval full, Pval collapse) {
    Frame<3> f;
    f.enter_with({preview_box, full, collapse});
    visible(f[0], false);
    visible(f[1], true);
    visible(get(f[2]), true);
    return f.leave(null());
}

Pval notes_collapse(Pval preview_box, Pval full, Pval collapse) {
    Frame<3> f;
    f.enter_with({preview_box, full, collapse});
    visible(f[1], false);
    visible(get(f[2]), false);
    visible(f[0], true);
    return f.leave(null());
}

Pval notes_fit(Pval width, Pval notes, Pval size, Pval canvas, Pval first, Pval second, Pval expand, Pval row_w) {
    // 0-6 the bound values, 7 width, 8 the fitting
    Frame<9> f;
    f.enter_with({notes, size, canvas, first, second, expand, row_w, width});
    f[8] = delivery_preview(f[0], f[7], f[1], f[2]);
    const bool more = truthy(tavun_array_get_quiet(f[8], integer(2)));
    widget_call(f[3], "setText", {tavun_array_get_quiet(f[8], integer(0))});
    f[7] = tavun_array_get_quiet(f[8], integer(1));
    widget_call(f[4], "setText", {more ? tavun_concat(f[7], str("…")) : f[7]});
    visible(f[5], more);
    visible(f[6], !identical(f[7], str("")) || more);
    return f.leave(null());
}

// The width probe: the block's laid-out width once it has one (the first
// positive width wins), tried 25 ms apart at most 10 times.
Pval notes_probe(Pval root, Pval fit, Pval attempts, Pval probe) {
    Frame<5> f;
    f.enter_with({root, fit, attempts, probe});
    f[4] = widget_call(f[0], "getBounds", {});
    const int64_t width = intval(member(f[4], "width"));
    if (width > 0) {
        call(f[1], {integer(width)});
        return f.leave(null());
    }
    const int64_t tried = intval(get(f[2])) + 1;
    set(f[2], integer(tried));
    if (tried < 10) call_static("App", "setTimeout", {integer(25), get(f[3])});
    return f.leave(null());
}

// ---- the panel's callbacks ----

Pval export_status(Pval text, Pval progress) {
    Frame<1> f;
    f.enter_with({progress});
    widget_call(f[0], "setText", {text});
    visible(f[0], true);
    return f.leave(null());
}

Pval export_entry(Pval release_id, Pval key, Pval on_export, Pval progress) {
    Frame<5> f;
    f.enter_with({release_id, key, on_export, progress});
    f[4] = closure(STATUS, {f[3]});
    call(f[2], {f[0], f[1], f[4]});
    return f.leave(null());
}

// The export button's menu: one entry per offered target, built anew at
// every click from the targets the panel captured.
Pval export_menu(Pval latest, Pval targets, Pval on_export, Pval button, Pval progress) {
    // 0-4 the bound values, 5 entries, 6 key, 7 entry, 8 id, 9 callback
    Frame<10> f;
    f.enter_with({latest, targets, on_export, button, progress});
    f[5] = tavun_new_array();
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[6] = strval(tavun_array_iter_val(f[1], i));
        const char* label = label_of(bytes(f[6]));
        f[8] = index(f[0], "id");
        f[9] = closure(EXPORT, {f[8], f[6], f[2], f[4]});
        f[8] = tavun_concat(tavun_concat(tavun_concat(str("export-"), f[6]), str("-")), f[8]);
        f[7] = tavun_array_set(tavun_new_array(), str("label"), label ? str(label) : f[6]);
        f[7] = tavun_array_set(f[7], str("id"), f[8]);
        f[7] = tavun_array_set(f[7], str("onClick"), f[9]);
        f[5] = tavun_array_push(f[5], f[7]);
    }
    applications_menu(f[3], f[5]);
    return f.leave(null());
}

Pval publish_click(Pval on_publish, Pval latest) {
    call(on_publish, {latest});
    return null();
}

// The history button: the earlier releases are turned into widgets on the
// first click only; every click then shows or hides them.
Pval history_click(Pval history, Pval older, Pval button, Pval label, Pval opened, Pval filled) {
    // 0-5 the bound values, 6 release, 7 line, 8 date
    Frame<9> f;
    f.enter_with({history, older, button, label, opened, filled});
    if (!truthy(get(f[5]))) {
        const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
        for (uint64_t i = 0; i < n; i++) {
            f[6] = tavun_array_iter_val(f[1], i);
            f[8] = tavun_substr(strval(or_null(member(f[6], "created_at"), str(""))), integer(0), integer(10));
            f[7] = index(f[6], "version");
            f[7] = tavun_concat(tavun_concat(tavun_concat(str("v"), f[7]), str("  ")), f[8]);
            add(f[0], ui_text(f[7]));
            if (truthy(or_null(member(f[6], "delivery_notes"), null()))) add(f[0], delivery_description(f[6], boolean(false)));
        }
        set(f[5], boolean(true));
    }
    const bool open = !truthy(get(f[4]));
    set(f[4], boolean(open));
    visible(f[0], open);
    widget_call(f[2], "setText", {open ? str("收起历史版本") : f[3]});
    return f.leave(null());
}

Pval menu_item(Pval popover, Pval on_click) {
    Frame<2> f;
    f.enter_with({popover, on_click});
    widget_call(f[0], "hide", {});
    call(f[1], {});
    return f.leave(null());
}

// Whether the release's interface profiles ask for a desktop adaptation,
// and whether it has profiles at all; read from the decoded payload and
// used for texts only.
struct Profiles {
    bool any;
    bool needs_desktop;
};
Profiles profiles_of(Pval latest) {
    Frame<2> f;
    f.enter_with({latest});
    f[1] = or_null(member(member(f[0], "signed_payload"), "payload"), str(""));
    // base64_decode takes a string; any other payload decodes to nothing.
    if (!is_str(f[1])) f[1] = type_of(f[1]) == TAVUN_T_INT || type_of(f[1]) == TAVUN_T_FLOAT ? strval(f[1]) : str("");
    f[1] = tavun_base64_decode_strict(f[1], boolean(false));
    f[1] = is_str(f[1]) ? f[1] : str("");
    f[1] = tavun_fn_json_decode(f[1], boolean(true), absent(), absent());
    f[1] = or_null(member(f[1], "ui_profiles"), tavun_new_array());
    Profiles p{truthy(f[1]), false};
    p.needs_desktop = !none(member(f[1], "mobile")) &&
                      !identical(or_null(member(member(f[1], "desktop"), "state"), str("")), str("ready"));
    f.leave(null());
    return p;
}

}  // namespace

// ---- Halvex\Shared\ExportTarget and ApplicationsView::menu, as the panel reaches them ----

Pval export_targets_offered(Pval release) {
    static const char CLS[] = "Halvex\\Shared\\ExportTarget";
    if (has_method(CLS, "offered")) return call_static(CLS, "offered", {release});
    // The same rule: the table's keys, in its order, that equal (as strings)
    // a value of export_targets, or of export_formats while that is missing.
    Frame<3> f;
    f.enter_with({release});
    f[1] = member(f[0], "export_targets");
    if (none(f[1])) f[1] = member(f[0], "export_formats");
    f[2] = tavun_new_array();
    if (!is_arr(f[1])) return f.leave(f[2]);
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (const Target& t : TARGETS) {
        for (uint64_t i = 0; i < n; i++) {
            Pval v = tavun_array_iter_val(f[1], i);
            const uint32_t type = type_of(v);
            if (type == TAVUN_T_ARRAY || type == TAVUN_T_OBJECT) continue;
            if (tavun_identical(strval(v), str(t.key)).payload) {
                f[2] = tavun_array_push(f[2], str(t.key));
                break;
            }
        }
    }
    return f.leave(f[2]);
}

Pval applications_menu(Pval anchor, Pval items) {
    static const char CLS[] = "Halvex\\Client\\View\\Desktop\\ApplicationsView";
    if (has_method(CLS, "menu")) return call_static(CLS, "menu", {anchor, items});
    // A popover at the anchor: a 174-wide column of secondary buttons, one
    // per item; a click hides the popover, then calls the item.
    // 0 anchor, 1 items, 2 column, 3 popover, 4 item, 5 callback, 6 id
    Frame<7> f;
    f.enter_with({anchor, items});
    f[2] = column(4, 6);
    widget_call(f[2], "setWidth", {integer(174)});
    f[3] = make_widget("Popover", {f[2]});
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_val(f[1], i);
        f[5] = closure(MENU_ITEM, {f[3], member(f[4], "onClick")});
        f[6] = member(f[4], "id");
        add(f[2], ui_button(member(f[4], "label"), f[5], boolean(false), none(f[6]) ? absent() : f[6]));
    }
    widget_call(f[3], "show", {f[0]});
    return f.leave(null());
}

// ---- DeliveryView ----

Pval delivery_preview(Pval text, Pval width, Pval size, Pval canvas) {
    // 0 text, 1 size, 2 canvas, 3 line, 4 character, 5 first, 6 second, 7 result
    Frame<8> f;
    f.enter_with({normalise(text), size, canvas});
    const int64_t w = intval(width);
    const int64_t length = intval(tavun_mb_strlen(f[0], null()));
    int64_t offset = 0;
    for (int line = 0; line < 2; line++) {
        const double limit = static_cast<double>(std::max<int64_t>(1, w));
        f[3] = str("");
        while (offset < length) {
            f[4] = tavun_mb_substr(f[0], integer(offset), integer(1));
            if (bytes(f[4]) == "\n") {
                offset++;
                break;
            }
            // A line always takes its first character, however wide.
            if (!bytes(f[3]).empty()) {
                f[7] = tavun_concat(f[3], f[4]);
                if (number(measure(f[2], f[7], f[1])) > limit) break;
            }
            f[3] = tavun_concat(f[3], f[4]);
            offset++;
        }
        f[line == 0 ? 5 : 6] = tavun_rtrim(f[3], absent());
    }
    const bool more = offset < length;
    if (more) {
        const double reserve = number(measure(f[2], str("…展开"), f[1]));
        const double limit = std::max(1.0, static_cast<double>(w) - reserve - 8);
        while (!bytes(f[6]).empty() && number(measure(f[2], f[6], f[1])) > limit)
            f[6] = tavun_mb_substr(f[6], integer(0), integer(intval(tavun_mb_strlen(f[6], null())) - 1));
    }
    f[7] = tavun_array_push(tavun_new_array(), f[5]);
    f[7] = tavun_array_push(f[7], f[6]);
    f[7] = tavun_array_push(f[7], boolean(more));
    return f.leave(f[7]);
}

Pval delivery_description(Pval release, Pval mobile) {
    // 0 release, 1 id, 2 notes, 3 root, 4 preview box, 5 first, 6 second row, 7 second, 8 expand,
    // 9 full, 10 collapse cell, 11 canvas, 12 fit, 13 size, 14 widget, 15 probe cell
    Frame<16> f;
    f.enter_with({release});
    const bool phone = truthy(mobile);
    const int64_t font = phone ? 14 : 12, line = phone ? 20 : 17;
    f[13] = integer(font);
    f[3] = column(0, 0);
    f[1] = strval(index(f[0], "id"));
    f[2] = strval(or_null(member(f[0], "delivery_notes"), str("")));
    // On the phone a span between double asterisks shows as its plain text.
    if (phone) f[2] = unbold(f[2]);
    auto line_text = [&]() { return phone ? mobile_text(str(""), f[13], absent()) : ui_muted(str("")); };

    f[4] = column(0, 0);
    f[5] = line_text();
    widget_call(f[5], "setHeight", {integer(line)});
    widget_call(f[5], "setFlex", {integer(0)});
    add(f[4], f[5]);
    f[6] = row(4, 0);
    widget_call(f[6], "setAlignItems", {str("center")});
    widget_call(f[6], "setHeight", {integer(line)});
    f[7] = line_text();
    widget_call(f[7], "setFlex", {integer(0)});
    widget_call(f[7], "setHeight", {integer(line)});
    set_id(f[7], tavun_concat(str("delivery-notes-preview-"), f[1]));
    add(f[6], f[7]);
    f[9] = phone ? mobile_text(f[2], absent(), absent()) : ui_muted(f[2]);
    f[10] = cell(null());
    f[14] = closure(EXPAND, {f[4], f[9], f[10]});
    f[8] = make_widget("Link", {str("展开"), f[14]});
    set_id(f[8], tavun_concat(str("delivery-notes-toggle-"), f[1]));
    widget_call(f[8], "setFontSize", {f[13]});
    widget_call(f[8], "setColor", {str(LINK_COLOUR)});
    widget_call(f[8], "setFlex", {integer(0)});
    widget_call(f[8], "setHeight", {integer(line)});
    add(f[6], f[8]);
    add(f[4], f[6]);
    add(f[3], f[4]);

    set_id(f[9], tavun_concat(str("delivery-notes-"), f[1]));
    visible(f[9], false);
    widget_call(f[9], "setFlex", {integer(0)});
    add(f[3], f[9]);
    f[14] = closure(COLLAPSE, {f[4], f[9], f[10]});
    f[14] = make_widget("Link", {str("收起"), f[14]});
    set(f[10], f[14]);
    set_id(f[14], tavun_concat(str("delivery-notes-collapse-"), f[1]));
    widget_call(f[14], "setFontSize", {f[13]});
    widget_call(f[14], "setColor", {str(LINK_COLOUR)});
    visible(f[14], false);
    widget_call(f[14], "setFlex", {integer(0)});
    add(f[3], f[14]);

    // The measurer: a canvas that is never shown.
    f[11] = make_widget("Canvas", {integer(1), integer(1)});
    f[12] = closure(FIT, {f[2], f[13], f[11], f[5], f[7], f[8], f[6]});
    call(f[12], {integer(phone ? 260 : 205)});

    f[15] = cell(null());
    f[14] = closure(PROBE, {f[3], f[12], cell(integer(0)), f[15]});
    set(f[15], f[14]);
    call_static("App", "setTimeout", {integer(25), f[14]});
    return f.leave(f[3]);
}

Pval delivery_render(Pval container, Pval releases, Pval on_open, Pval on_publish, Pval on_bills, Pval on_market,
                     Pval on_export, Pval config, Pval app) {
    // 0 container, 1 releases, 2 onOpen, 3 onPublish, 4 onBills, 5 onMarket, 6 onExport, 7 config, 8 app,
    // 9 latest, 10 row, 11 column, 12 text, 13 targets, 14 progress, 15 button, 16 market, 17 older,
    // 18 history, 19 label, 20 callback
    Frame<21> f;
    f.enter_with({container, releases, on_open, on_publish, on_bills, on_market, on_export, config, app});
    widget_call(f[0], "clear", {});
    add(f[0], ui_title(str("成果"), integer(18)));
    if (!truthy(f[1]) || !is_arr(f[1])) {
        add(f[0], ui_muted(str("交付完成后，可在这里打开应用。")));
        return f.leave(null());
    }
    f[9] = tavun_array_get(f[1], integer(0));
    const Profiles profiles = profiles_of(f[9]);

    f[10] = row(10, 0);
    widget_call(f[10], "setAlignItems", {str("center")});
    add(f[10], application_icon_make(f[7], f[8], integer(42)));
    f[11] = column(3, 0);
    widget_call(f[11], "setFlex", {integer(1)});
    add(f[11], ui_title(index(f[8], "name"), integer(17)));
    // Each key read first: its warning may run script code.
    f[12] = index(f[9], "version");
    f[12] = tavun_concat(tavun_concat(str("v"), f[12]), str(" · 最新版本"));
    add(f[11], ui_muted(f[12]));
    add(f[10], f[11]);
    add(f[0], f[10]);

    if (profiles.any) add(f[0], ui_muted(str(profiles.needs_desktop ? "待适配桌面端" : "桌面端已适配")));
    f[12] = index(f[9], "id");
    f[12] = tavun_concat(str("delivery-open-"), f[12]);
    add(f[0], ui_button(str(profiles.needs_desktop ? "适配桌面端" : "打开应用"), f[2], boolean(true), f[12]));

    f[12] = tavun_trim(strval(or_null(member(f[9], "delivery_notes"), str(""))), absent());
    if (!identical(f[12], str(""))) {
        add(f[0], ui_muted(str("本次更新")));
        add(f[0], delivery_description(f[9], boolean(false)));
    }

    f[13] = export_targets_offered(f[9]);
    if (is_arr(f[13]) && tavun_array_iter_len(f[13]) > 0) {
        f[14] = ui_muted(str(""));
        set_id(f[14], str("export-progress"));
        visible(f[14], false);
        f[15] = make_widget("Button", {str("导出安装包")});
        set_id(f[15], str("delivery-export"));
        f[20] = closure(MENU, {f[9], f[13], f[6], f[15], f[14]});
        widget_call(f[15], "onClick", {f[20]});
        add(f[0], f[15]);
        add(f[0], f[14]);
    }

    if (intval(or_null(member(f[9], "requires_backend"), integer(0))) == 1) {
        f[20] = closure(PUBLISH, {f[3], f[9]});
        add(f[0], ui_button(str("发布服务"), f[20], boolean(false), absent()));
    }
    f[16] = ui_button(str("市场上架"), f[5], boolean(false), str("market-submission-open"));
    add(f[0], f[16]);
    add(f[0], ui_button(str("查看此应用账单"), f[4], boolean(false), str("delivery-bills")));

    if (intval(tavun_count(f[1])) > 1) {
        f[17] = tavun_array_slice(f[1], integer(1), null(), boolean(false));
        f[18] = column(8, 0);
        visible(f[18], false);
        char digits[24];
        f[19] = cat({"历史版本（", decimal(static_cast<int64_t>(tavun_array_iter_len(f[17])), digits), "）"});
        f[15] = make_widget("Button", {f[19]});
        set_id(f[15], str("delivery-history"));
        f[20] = closure(HISTORY, {f[18], f[17], f[15], f[19], cell(boolean(false)), cell(boolean(false))});
        widget_call(f[15], "onClick", {f[20]});
        add(f[0], f[15]);
        add(f[0], f[18]);
    }
    return f.leave(f[16]);
}

namespace views {

void register_delivery_closures() {
    register_function(EXPAND, notes_expand, 3);
    register_function(COLLAPSE, notes_collapse, 3);
    register_function(FIT, notes_fit, 8);
    register_function(PROBE, notes_probe, 4);
    register_function(MENU, export_menu, 5);
    register_function(EXPORT, export_entry, 4);
    register_function(STATUS, export_status, 2);
    register_function(PUBLISH, publish_click, 2);
    register_function(HISTORY, history_click, 6);
    register_function(MENU_ITEM, menu_item, 2);
}

}  // namespace views

}  // namespace halvex::ui
