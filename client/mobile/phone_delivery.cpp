// The phone delivery page `Mobile\DeliveryPage`: the current release's card
// with its open button and notes, the action rows (export, publishing
// service, market listing, bills), the collapsible history of earlier
// releases and the export sheet. The card's "手机已适配" mark stands only on
// a release whose signed payload verifies against the client's trusted keys
// and says the phone profile is ready: an unsigned or forged payload claims
// nothing.
#include "phone_support.h"

#include "apps.h"
#include "export.h"

namespace halvex::phone {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// Callbacks reach the page's static methods through this class name with call_static, not by
// calling the C++ functions below. delivery_render lays out the page and captures in closures what
// later presses need; a press on the history button fills its list at the first opening, and a
// press on a row there shows or hides that release's notes.
constexpr char PAGE[] = "Halvex\\Client\\View\\Mobile\\DeliveryPage";

constexpr char EXPORT_CLICK[] = "__halvex_phone_delivery_export";    // (on export, release, keys)
constexpr char PUBLISH_CLICK[] = "__halvex_phone_delivery_publish";  // (on publish, release)
constexpr char HISTORY_CLICK[] = "__halvex_phone_delivery_history";  // (state, list, releases, first text)
constexpr char NOTES_CLICK[] = "__halvex_phone_delivery_notes";      // (panel, release)
constexpr char TARGET_CLICK[] = "__halvex_phone_delivery_target";    // (on close, on choose, key)

Pval export_click(Pval on_export, Pval release, Pval keys) {
    call(on_export, {release, keys});
    return null();
}
Pval publish_click(Pval on_publish, Pval release) {
    call(on_publish, {release});
    return null();
}
Pval notes_click(Pval panel, Pval release) {
    call_static(PAGE, "toggleNotes", {panel, release});
    return null();
}
Pval target_click(Pval on_close, Pval on_choose, Pval key) {
    // The close handler finishes before the choice is reported, so it cannot close something that
    // on_choose has just put up.
    call(on_close, {});
    call(on_choose, {key});
    return null();
}

// The history toggle's shared state lives in one reference cell: [expanded,
// loaded, button].
Pval cell_get(Pval ref) { return type_of(ref) == TAVUN_T_REFERENCE ? *reinterpret_cast<Pval*>(ref.payload) : ref; }
// Writes through to the shared cell. A plain value is left as it is, so a toggle state that is not
// a reference would not outlast the click.
void cell_set(Pval ref, Pval v) {
    if (type_of(ref) == TAVUN_T_REFERENCE) *reinterpret_cast<Pval*>(ref.payload) = tavun_share(v);
}

// Flips the list open or shut and builds its rows only at the first opening. The state goes from
// [false, false] to [true, true], then [false, true], then [true, true] again without a second
// build.
Pval history_click(Pval state, Pval list, Pval releases, Pval first_text) {
    Frame<5> f;
    f.enter_with({state, list, releases, first_text, tavun_share(cell_get(state))});
    const bool expanded = !truthy(tavun_array_get_quiet(f[4], integer(0)));
    f[4] = tavun_array_set(f[4], integer(0), boolean(expanded));
    // delivery_history appends without clearing, so running it at each opening would double the
    // rows; the loaded flag prevents that.
    if (expanded && !truthy(tavun_array_get_quiet(f[4], integer(1)))) {
        call_static(PAGE, "history", {f[1], f[2]});
        f[4] = tavun_array_set(f[4], integer(1), boolean(true));
    }
    // The edits above were made on the frame's own value; the next click sees them only after this
    // write.
    cell_set(f[0], f[4]);
    wcall(f[1], "setVisible", {boolean(expanded)});
    // Closing brings back the text the button was created with, count included, which is why that
    // text is captured.
    wcall(tavun_array_get_quiet(f[4], integer(2)), "setText", {expanded ? str("收起历史版本") : f[3]});
    return f.leave(null());
}

// The verified payload of a signed envelope (throws when it does not verify).
// Whether the release says it is adapted to phones: the payload of its
// signed envelope, decoded as lenient Base64 and then as JSON, carries
// ui_profiles.mobile.state "ready". The mark is a text only, so the
// signature is not checked here (the launcher checks it before it runs
// anything).
bool adapted_to_phones(Pval release) {
    Frame<1> f;
    f.enter_with({member(release, "signed_payload")});
    f[0] = is_arr(f[0]) ? member(f[0], "payload") : null();
    // A number is turned into text and anything else into an empty string, so the decoder below
    // always gets a string.
    if (!is_str(f[0])) f[0] = type_of(f[0]) == TAVUN_T_INT || type_of(f[0]) == TAVUN_T_FLOAT ? strval(f[0]) : str("");
    f[0] = tavun_base64_decode_strict(f[0], boolean(false));
    f[0] = tavun_fn_json_decode(is_str(f[0]) ? f[0] : str(""), boolean(true), absent(), absent());
    // Walks down one level per key. As soon as a level is not an array the value becomes null and
    // stays null, so a missing or undecodable payload ends as not ready.
    for (const char* key : {"ui_profiles", "mobile", "state"}) f[0] = is_arr(f[0]) ? member(f[0], key) : null();
    const bool ready = is_text(f[0], "ready");
    f.leave();
    return ready;
}

// Missing notes and notes of white space only both come out empty, which lets the callers test for
// one case.
Pval trimmed_notes(Pval release) {
    Pval notes = member(release, "delivery_notes");
    return tavun_trim(is_null(notes) ? str("") : strval(notes), absent());
}

}  // namespace

// Appends one pressable row to `parent` and returns its label widget, not the row, so that a
// caller can change the wording later; delivery_render passes the market row's label on in this
// way.
Pval delivery_row(Pval parent, Pval icon, Pval label, Pval value, Pval action, Pval id) {
    // 0 parent, 1 icon, 2 label, 3 value, 4 action, 5 id, 6 row, 7 widget, 8 label widget
    Frame<9> f;
    f.enter_with({parent, icon, label, value, action, id});
    f[6] = widget("Row", {integer(10), integer(10)});
    wcall(f[6], "setHeight", {integer(48)});
    wcall(f[6], "setAlignItems", {str("center")});
    wcall(f[6], "setRole", {str("button")});
    wcall(f[6], "setId", {f[5]});
    wcall(f[6], "setAccessibilityLabel", {f[2]});
    wcall(f[6], "onClick", {f[4]});
    add(f[6], widget("Icon", {f[1], integer(18), str(MUTED)}));
    f[8] = m_text(strval(f[2]), 15);
    wcall(f[8], "setFlex", {integer(1)});
    add(f[6], f[8]);
    // Only an exact empty string leaves the value out. The comparison is strict, so null would
    // still add a text widget.
    if (!identical(f[3], str(""))) {
        f[7] = m_muted(strval(f[3]), 12);
        wcall(f[7], "setFlex", {integer(0)});
        add(f[6], f[7]);
    }
    add(f[6], widget("Icon", {str("chevron-right"), integer(15), str("#8490A3")}));
    add(f[0], f[6]);
    return f.leave(f[8]);
}

// Hides a visible panel; otherwise it fills the panel anew and shows it. Clearing before each
// opening keeps the notes from piling up.
Pval delivery_toggle_notes(Pval panel, Pval release) {
    Frame<3> f;
    f.enter_with({panel, release});
    if (truthy(wcall(f[0], "isVisible", {}))) {
        wcall(f[0], "setVisible", {boolean(false)});
        return f.leave(null());
    }
    wcall(f[0], "clear", {});
    f[2] = trimmed_notes(f[1]);
    add(f[0], m_text(bytes(f[2]).empty() ? str("此版本没有更新说明") : f[2], 14));
    wcall(f[0], "setVisible", {boolean(true)});
    return f.leave(null());
}

// Appends a row and a hidden notes panel for each release. The panel is added right after its row
// so that it unfolds beneath it, and the row's closure captures that panel, so several can be open
// at once.
Pval delivery_history(Pval list, Pval releases) {
    // 0 list, 1 releases, 2 release, 3 panel, 4 date, 5 scratch
    Frame<6> f;
    f.enter_with({list, tavun_share(releases)});
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[2] = tavun_array_iter_val(f[1], i);
        f[3] = widget("Column", {integer(4), integer(8)});
        wcall(f[3], "setVisible", {boolean(false)});
        f[5] = member(f[2], "created_at");
        f[5] = tavun_fn_strtotime(is_null(f[5]) ? str("") : strval(f[5]), absent());
        // An unparsable date gives an empty string, and delivery_row then shows no value. The
        // added 28800 seconds move the time eight hours ahead before the UTC formatting, so 17:00
        // UTC falls on the next day.
        f[4] = is_int(f[5]) ? tavun_fn_gmdate(str("Y-m-d"), integer(int_of(f[5]) + 28800)) : str("");
        f[5] = cat({"v", bytes(strval(or_default(member(f[2], "version"), str(""))))});
        delivery_row(f[0], str("clock"), f[5], f[4], closure(NOTES_CLICK, {f[3], f[2]}),
                     cat({"history-", bytes(strval(or_default(member(f[2], "id"), str(""))))}));
        add(f[0], f[3]);
    }
    return f.leave(null());
}

// Rebuilds the overlay from nothing: a scrim that closes on a press, then the sheet with one
// button per target key and a cancel button. Both the scrim and the cancel button use on_close
// directly, while a target goes through target_click.
Pval delivery_export_sheet(Pval overlay, Pval app_name, Pval release, Pval keys, Pval on_choose, Pval on_close) {
    // 0 overlay, 1 name, 2 release, 3 keys, 4 choose, 5 close, 6 widget,
    // 7 sheet, 8 list, 9 key, 10 row, 11 cancel, 12 bounds
    Frame<13> f;
    f.enter_with({overlay, app_name, release, tavun_share(keys), on_choose, on_close});
    wcall(f[0], "clear", {});
    f[6] = widget("Container", {});
    wcall(f[6], "setBackgroundColor", {str(SCRIM)});
    wcall(f[6], "onClick", {f[5]});
    add(f[0], f[6]);
    f[7] = widget("Column", {integer(8), integer(16)});
    wcall(f[7], "setRole", {str("dialog")});
    f[6] = tavun_new_array();
    // Pinned to three edges and not to the top, so the sheet sits at the bottom and its content
    // sets its height.
    for (const char* edge : {"left", "right", "bottom"}) f[6] = tavun_array_set(f[6], str(edge), integer(0));
    wcall(f[7], "setPosition", {f[6]});
    wcall(f[7], "setCornerRadius", {integer(18)});
    wcall(f[7], "setBackgroundColor", {str(SURFACE)});
    f[6] = m_text(cat({"导出", bytes(strval(f[1])), " v", bytes(strval(or_default(member(f[2], "version"), str(""))))}), 18);
    wcall(f[6], "setBold", {boolean(true)});
    add(f[7], f[6]);
    f[8] = column(8);
    const uint64_t n = is_arr(f[3]) ? tavun_array_iter_len(f[3]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[9] = strval(tavun_array_iter_val(f[3], i));
        f[10] = halvex::apps::export_target_row(f[9]);
        // A key without a row in the export table is shown under its own name.
        f[6] = is_arr(f[10]) ? strval(member(f[10], "label")) : f[9];
        f[10] = cat({"export-", bytes(f[9]), "-", bytes(strval(or_default(member(f[2], "id"), str(""))))});
        add(f[8], kit::mobile_button(f[6], closure(TARGET_CLICK, {f[5], f[4], f[9]}), str("normal"), f[10]));
    }
    f[6] = widget("ScrollView", {f[8]});
    f[12] = wcall(f[0], "getBounds", {});
    const int64_t h = is_arr(f[12]) ? intval(or_default(member(f[12], "height"), integer(0))) : 0;
    // Counts 44 per button plus gaps of 8 between them: three targets need 3 * 52 - 8 = 148.
    const int64_t own = 52 * static_cast<int64_t>(n) - 8;
    // Leaves 135 of the overlay's height for the rest of the sheet but grants at least 72, or
    // takes 304 when the height is unknown. At height 600 the limit is 465, so ten targets,
    // needing 512, scroll.
    const int64_t limit = h > 0 ? std::max<int64_t>(72, h - 135) : 304;
    wcall(f[6], "setHeight", {integer(std::min(own, limit))});
    add(f[7], f[6]);
    f[11] = m_button(str("取消"), f[5], "quiet", "delivery-export-cancel");
    add(f[7], f[11]);
    add(f[0], f[7]);
    wcall(f[0], "setVisible", {boolean(true)});
    // Focus is requested last, once the button is attached and the overlay is visible.
    wcall(f[11], "requestFocus", {});
    return f.leave(null());
}

// Rebuilds the whole page and returns the label widget of the market row, so the caller can update
// its text in place. With no releases there is no such row and the result is null.
Pval delivery_render(Pval container, Pval config, Pval app, Pval releases, Pval on_open, Pval on_publish,
                     Pval on_bills, Pval on_market, Pval market_text, Pval on_export) {
    // 0 container, 1 config, 2 app, 3 releases, 4 open, 5 publish, 6 bills,
    // 7 market, 8 market text, 9 export, 10 release, 11 card, 12 head,
    // 13 info, 14 widget, 15 actions, 16 keys, 17 label, 18 box, 19 list,
    // 20 earlier, 21 state cell
    Frame<22> f;
    f.enter_with({container, config, app, tavun_share(releases), on_open, on_publish, on_bills, on_market,
                  strval(or_default(market_text, str(""))), on_export});
    wcall(f[0], "clear", {});
    const uint64_t n = is_arr(f[3]) ? tavun_array_iter_len(f[3]) : 0;
    if (n == 0) {
        add(f[0], m_muted(str("交付文件验证完成后显示在这里。")));
        return f.leave(null());
    }
    // The first entry is taken as the current release and labelled the latest, so `releases` must
    // come newest first; everything after it goes into the history.
    f[10] = tavun_array_iter_val(f[3], 0);
    f[11] = column(10);
    f[12] = row(12);
    wcall(f[12], "setAlignItems", {str("center")});
    add(f[12], kit::application_icon_make(f[1], f[2], integer(48)));
    f[13] = column(2);
    wcall(f[13], "setFlex", {integer(1)});
    f[14] = m_text(strval(or_default(member(f[2], "name"), str(""))), 19);
    wcall(f[14], "setBold", {boolean(true)});
    add(f[13], f[14]);
    f[14] = cat({"v", bytes(strval(or_default(member(f[10], "version"), str("")))), " · 最新版本",
                 adapted_to_phones(f[10]) ? " · 手机已适配" : ""});
    add(f[13], m_muted(f[14]));
    add(f[12], f[13]);
    add(f[11], f[12]);
    f[14] = cat({"delivery-open-", bytes(strval(or_default(member(f[10], "id"), str(""))))});
    add(f[11], kit::mobile_button(str("打开小程序"), f[4], str("primary"), f[14]));
    // Blank notes leave out the heading too, so it never stands over nothing.
    if (!bytes(trimmed_notes(f[10])).empty()) {
        add(f[11], m_muted(str("本次更新")));
        add(f[11], kit::delivery_description(f[10], boolean(true)));
    }
    add(f[0], kit::mobile_box(f[11]));

    f[15] = widget("Column", {integer(0), integer(4)});
    wcall(f[15], "setBackgroundColor", {str(SURFACE)});
    wcall(f[15], "setCornerRadius", {integer(14)});
    f[16] = kit::export_targets_offered(f[10]);
    // The export row appears only when at least one target is offered, and the same key list is
    // captured for the sheet.
    if (is_arr(f[16]) && tavun_array_count(f[16]) > 0)
        delivery_row(f[15], str("download"), str("导出安装包"), str("选择平台"),
                     closure(EXPORT_CLICK, {f[9], f[10], f[16]}), str("delivery-export"));
    // The value is compared as an integer, so 1 and "1" both bring up the row, while a missing
    // value counts as 0 and does not.
    if (intval(or_default(member(f[10], "requires_backend"), integer(0))) == 1)
        delivery_row(f[15], str("cloud"), str("发布服务"), str(""), closure(PUBLISH_CLICK, {f[5], f[10]}),
                     str("delivery-publish"));
    f[17] = delivery_row(f[15], str("shopping-bag"), f[8], str(""), f[7], str("market-submission-open"));
    delivery_row(f[15], str("list"), str("查看账单"), str(""), f[6], str("delivery-bills"));
    add(f[0], f[15]);

    if (n > 1) {
        f[20] = tavun_new_array();
        // Starts at 1 because the current release already has its card.
        for (uint64_t i = 1; i < n; i++) f[20] = tavun_array_push(f[20], tavun_array_iter_val(f[3], i));
        f[18] = widget("Column", {integer(3), integer(8)});
        wcall(f[18], "setBackgroundColor", {str(SURFACE)});
        wcall(f[18], "setCornerRadius", {integer(14)});
        f[19] = column(4);
        wcall(f[19], "setVisible", {boolean(false)});
        // Counts the earlier releases only: four in total give 3.
        f[14] = cat({"历史版本（", std::to_string(n - 1), "）  ›"});
        // The cell and the button need each other: the button's closure captures the cell, and the
        // cell holds the button. So the cell is created empty, the button is made with it, and
        // cell_set fills in the three values afterwards.
        f[21] = tavun_pval_reference(tavun_ref_new(tavun_new_array()));
        f[13] = m_button(f[14], closure(HISTORY_CLICK, {f[21], f[19], f[20], f[14]}), "quiet", "delivery-history");
        f[16] = tavun_new_array();
        f[16] = tavun_array_push(f[16], boolean(false));
        f[16] = tavun_array_push(f[16], boolean(false));
        f[16] = tavun_array_push(f[16], f[13]);
        cell_set(f[21], f[16]);
        add(f[18], f[13]);
        add(f[18], f[19]);
        add(f[0], f[18]);
    }
    return f.leave(f[17]);
}

namespace detail {

void register_delivery_callbacks() {
    using tavun::compiled::register_function;
    register_function(EXPORT_CLICK, export_click, 3);
    register_function(PUBLISH_CLICK, publish_click, 2);
    // history_click takes four captured values; the order in the closure call has to match its
    // parameters, since they are passed by position.
    register_function(HISTORY_CLICK, history_click, 4);
    register_function(NOTES_CLICK, notes_click, 2);
    register_function(TARGET_CLICK, target_click, 3);
}

}  // namespace detail

}  // namespace halvex::phone
