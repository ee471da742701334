// The bill history: its entries (one application's bills, the history from
// the home, the desktop home's bill area, back from an entry), the filter
// row of purpose, time window and application, the cursor pages of the
// billing service, and the older bill list filtered on the client.
#include "support.h"

namespace halvex::mobile {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// Each name ties the closures built below to the function that register_history_callbacks
// registers under it, and both sides must use the same text. What the caller passes comes first in
// a handler's parameters, the captured values follow: filter_changed gets the picker's index, then
// the key, values, container and instance its closure holds.
constexpr char HISTORY_BACK[] = "__halvex_account_history_back";
constexpr char FILTER_CHANGED[] = "__halvex_account_filter_changed";
constexpr char PAGE_OK[] = "__halvex_account_page_ok";
constexpr char PAGE_FAILED[] = "__halvex_account_page_failed";
constexpr char PAGE_MORE[] = "__halvex_account_page_more";
constexpr char LEGACY_DONE[] = "__halvex_account_history_legacy_done";
constexpr char LEGACY_FAILED[] = "__halvex_account_history_legacy_failed";

// The option values and labels of one filter, as two lists.
void options_of(Pval self, std::string_view filter, Pval& values, Pval& labels) {
    Frame<4> f;
    f.enter_with({self, new_array(), new_array()});
    auto option = [&](Pval value, const char* label) {
        f[1] = tavun_array_push(f[1], value);
        f[2] = tavun_array_push(f[2], str(label));
    };
    if (filter == "purpose") {
        // The first option is the purpose the screen was opened with. A consumption screen
        // therefore starts at "consumption" instead of "", and offers no top-ups.
        if (is_text(get(f[0], A_DEFAULT_PURPOSE), "consumption")) {
            option(str("consumption"), "全部消费");
            option(str("creation"), "创作");
            option(str("runtime"), "运行");
        } else {
            option(str(""), "全部类型");
            option(str("creation"), "创作");
            option(str("runtime"), "运行");
            option(str("topup"), "充值");
        }
    } else if (filter == "days") {
        option(integer(0), "全部日期");
        option(integer(7), "近 7 天");
        option(integer(30), "近 30 天");
    } else {
        option(str(""), "全部应用");
        f[3] = get(f[0], A_NAMES);
        for (uint64_t i = 0, n = tavun_array_iter_len(f[3]); i < n; i++) {
            const Pval key = tavun_array_iter_key(f[3], i);
            // An empty id would collide with the "" of the first option, which already means no
            // application filter.
            if (is_text(key, "")) continue;
            f[1] = tavun_array_push(f[1], key);
            f[2] = tavun_array_push(f[2], strval(tavun_array_iter_val(f[3], i)));
        }
    }
    values = f[1];
    labels = f[2];
    f.leave();
}

// The history path of the current filters and a cursor.
Pval history_path(Pval self, Pval cursor) {
    // 0 filters, 1 purpose, 2 app, 3 cursor, 4 since
    Frame<5> f;
    f.enter_with({get(self, A_FILTERS)});
    // Each text is encoded on its own, so an "&" or "=" inside an id or cursor cannot split the
    // query.
    f[1] = tavun_fn_rawurlencode(strval(or_null(member(f[0], "purpose"))));
    f[2] = tavun_fn_rawurlencode(strval(or_null(member(f[0], "app"))));
    f[3] = tavun_fn_rawurlencode(strval(cursor));
    const int64_t days = intval(member(f[0], "days"));
    f[4] = str("");
    // Zero days means no time limit, and then the since parameter is left out altogether. For 7
    // days the stamp is now minus 604800 seconds, in UTC. The backslashes keep T and Z as plain
    // letters in the format, and encoding turns the colons into %3A.
    if (days != 0) {
        f[4] = tavun_fn_gmdate(str("Y-m-d\\TH:i:s\\Z"), integer(int_of(tavun_time()) - days * 86400));
        f[4] = tavun_fn_rawurlencode(f[4]);
        f[4] = cat({"&since=", bytes(f[4])});
    }
    return f.leave(cat({"/api/v1/billing/history?purpose=", bytes(f[1]), "&app=", bytes(f[2]),
                        "&before=", bytes(f[3]), bytes(f[4])}));
}

// The way back depends on how the history was entered: account_application_bills sets the flag for
// the desktop layout, which returns to the chat, while a false flag leads to the home.
Pval history_back(Pval self) {
    if (truthy(get(self, A_RETURN_TO_CHAT))) go(self, "return-chat", str(""));
    else call_method(self, "home");
    return null();
}

Pval filter_changed(Pval index, Pval key, Pval values, Pval container, Pval self) {
    // 0 index, 1 key, 2 values, 3 container, 4 self, 5 value, 6 filters
    Frame<7> f;
    f.enter_with({index, key, values, container, self});
    // With three options, 0 to 2 pass. An index of -1 or 3, or one that is not an integer, leaves
    // the filters as they are.
    if (!is_int(f[0]) || int_of(f[0]) < 0 || static_cast<uint64_t>(int_of(f[0])) >= tavun_array_iter_len(f[2]))
        return f.leave(null());
    f[5] = tavun_array_iter_val(f[2], static_cast<uint64_t>(int_of(f[0])));
    f[6] = get(f[4], A_FILTERS);
    // Choosing the option already in force stops here, before the generation is raised, so a page
    // still on its way stays valid and nothing is redrawn.
    if (identical(tavun_array_get_quiet(f[6], f[1]), f[5])) return f.leave(null());
    // The change lives in the array set_cow returns, so it has to be stored back before
    // historyControls and history_path read the filters.
    f[6] = set_cow(f[6], f[1], f[5]);
    put(f[4], A_FILTERS, f[6]);
    // Raised before historyControls sends its request, so the new first page belongs to the new
    // generation.
    put(f[4], A_GENERATION, integer(intval(get(f[4], A_GENERATION)) + 1));
    // historyControls adds a filter row and a list to the container each time; without the clear
    // they would pile up under the old ones.
    wcall(f[3], "clear");
    call_method(f[4], "historyControls", {f[3]});
    return f.leave(null());
}

Pval page_ok(Pval data, Pval list, Pval cursor, Pval self) {
    // 0 data, 1 list, 2 cursor, 3 self, 4 next, 5 button
    Frame<6> f;
    f.enter_with({data, list, cursor, self});
    // The last argument is the append flag. The first page has the cursor "" and passes false; a
    // later page passes true, so its rows join those already shown.
    call_method(f[3], "listRows",
                {f[1], or_null(member(f[0], "items")), boolean(false), boolean(!is_text(f[2], ""))});
    f[4] = member(f[0], "next_cursor");
    // An empty or missing next cursor ends the list without a button. Otherwise the button goes in
    // after the rows, and its closure holds the button itself so that page_more can hide it.
    if (truthy(f[4])) {
        f[5] = m_button(str("加载更多"), null());
        wcall(f[5], "onClick", {closure(PAGE_MORE, {f[5], f[1], f[4], f[3]})});
        add(f[1], f[5]);
    }
    return f.leave(null());
}

// The rows already drawn stay, and the retry button goes below them. It carries the cursor that
// failed, so a press asks for the same page again and not for the first one.
Pval page_failed(Pval list, Pval cursor, Pval self) {
    Frame<4> f;
    f.enter_with({list, cursor, self});
    f[3] = m_button(str("账单读取失败，点击重试"), null());
    wcall(f[3], "onClick", {closure(PAGE_MORE, {f[3], f[0], f[1], f[2]})});
    add(f[0], f[3]);
    return f.leave(null());
}

// A press on "加载更多" or the retry button: hidden, and the page asked for.
Pval page_more(Pval button, Pval list, Pval cursor, Pval self) {
    Frame<4> f;
    f.enter_with({button, list, cursor, self});
    // Hidden before the request goes out, so one button cannot ask for the same page twice. The
    // reply adds a new button when one is needed.
    wcall(f[0], "setVisible", {boolean(false)});
    call_method(f[3], "pageHistory", {f[1], f[2]});
    return f.leave(null());
}

// Does on the client what history_path asks of the service: the purpose, application and time
// filters run over the whole list in A_LEGACY, and the entries that pass are drawn in one go,
// without a cursor.
Pval legacy_done(Pval list, Pval self) {
    // 0 list, 1 self, 2 filters, 3 legacy, 4 kept, 5 row, 6 scratch
    Frame<7> f;
    f.enter_with({list, self, get(self, A_FILTERS), get(self, A_LEGACY), new_array()});
    const int64_t days = intval(member(f[2], "days"));
    const int64_t since = int_of(tavun_time()) - days * 86400;
    for (uint64_t i = 0, n = tavun_array_iter_len(f[3]); i < n; i++) {
        f[5] = tavun_share(tavun_array_iter_val(f[3], i));
        f[6] = or_null(member(f[2], "purpose"));
        // An entry passes when either its kind or its purpose equals the filter; it is dropped
        // only when both differ. A missing purpose counts as "".
        if (!is_text(f[6], "") && !identical(f[6], or_null(member(f[5], "kind"))) &&
            !identical(f[6], is_null(member(f[5], "purpose")) ? str("") : member(f[5], "purpose")))
            continue;
        f[6] = or_null(member(f[2], "app"));
        if (!is_text(f[6], "") && !identical(f[6], is_null(member(f[5], "app_id")) ? str("") : member(f[5], "app_id")))
            continue;
        if (days != 0) {
            f[6] = member(f[5], "created_at");
            f[6] = is_str(f[6]) ? tavun_fn_strtotime(f[6], absent()) : boolean(false);
            // With a window set, an entry whose stamp is missing or does not parse is dropped,
            // since it cannot be placed in time. One created exactly at the limit is kept. Without
            // a window the stamp is not looked at.
            if (!is_int(f[6]) || int_of(f[6]) < since) continue;
        }
        f[4] = tavun_array_push(f[4], f[5]);
    }
    call_method(f[1], "listRows", {f[0], f[4], boolean(false)});
    return f.leave(null());
}

Pval legacy_failed(Pval list, Pval self) {
    Frame<2> f;
    f.enter_with({list, self});
    // The callback's name is written out because its constant is private to home.cpp; the two
    // texts must stay equal. The retry opens the history again with the filters as they stand.
    account_retry(f[1], f[0], closure("__halvex_account_call", {str("history"), f[1]}));
    return f.leave(null());
}

}  // namespace

Pval account_application_bills(Pval self, Pval app_id, Pval name) {
    Frame<3> f;
    f.enter_with({self, app_id, name});
    // Entered before the history is drawn, so the application picker has an option for this id
    // even if the list of names was never loaded.
    put(f[0], A_NAMES, set_cow(get(f[0], A_NAMES), f[1], f[2]));
    // Sends historyControls down the paged route without waiting for a wallet reply, which is what
    // otherwise sets this flag.
    put(f[0], A_SERVICES, boolean(true));
    put(f[0], A_DEFAULT_PURPOSE, str("consumption"));
    put(f[0], A_FILTERS, filters_of(str("consumption"), 0, f[1]));
    put(f[0], A_RETURN_TO_CHAT, boolean(!truthy(halvex::app::prop(get(f[0], A_CONFIG), "mobile"))));
    call_method(f[0], "history");
    return f.leave(null());
}

Pval account_begin_history(Pval self, Pval purpose) {
    Frame<2> f;
    f.enter_with({self, purpose});
    put(f[0], A_DEFAULT_PURPOSE, f[1]);
    put(f[0], A_FILTERS, filters_of(f[1], 0, str("")));
    call_method(f[0], "history");
    return f.leave(null());
}

// The title follows the purpose the screen was opened with, not the filter now chosen, so changing
// the filter never changes it.
Pval account_history(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    account_show(f[0], str(is_text(get(f[0], A_DEFAULT_PURPOSE), "consumption") ? "消费账单" : "全部收支"),
                 closure(HISTORY_BACK, {f[0]}));
    call_method(f[0], "historyControls", {get(f[0], A_BODY)});
    return f.leave(null());
}

// Draws the filter row and an empty list, then starts loading. The container is the screen's body
// or the desktop home's bill area; it goes into each picker's closure, so a filter change redraws
// in the same place.
Pval account_history_controls(Pval self, Pval container) {
    // 0 self, 1 container, 2 row, 3 values, 4 labels, 5 picker, 6 list
    Frame<7> f;
    f.enter_with({self, container});
    f[2] = row(4, 0);
    add(f[1], f[2]);
    for (const char* key : {"purpose", "days", "app"}) {
        options_of(f[0], key, f[3], f[4]);
        // The search is strict and gives the option's position: 30 days is found at index 2. A
        // value without an option gives false, and the picker then shows the first one.
        f[5] = tavun_fn_array_search(member(get(f[0], A_FILTERS), key), f[3], boolean(true));
        const int64_t selected = is_int(f[5]) ? int_of(f[5]) : 0;
        f[5] = widget("Picker", {f[4], integer(selected), closure(FILTER_CHANGED, {str(key), f[3], f[1], f[0]})});
        wcall(f[5], "setId", {cat({"bill-filter-", key})});
        wcall(f[5], "setFlex", {integer(1)});
        wcall(f[5], "setHeight", {integer(40)});
        add(f[2], f[5]);
    }
    f[6] = column(1, 0);
    add(f[1], f[6]);
    // The flag chooses between pages filtered by the service and the older list, which legacy_done
    // filters here.
    if (truthy(get(f[0], A_SERVICES))) {
        call_method(f[0], "pageHistory", {f[6], str("")});
        return f.leave(null());
    }
    add(f[1], m_muted(str("当前服务提供最近记录")));
    call_method(f[0], "loadLegacy", {closure(LEGACY_DONE, {f[6], f[0]}), closure(LEGACY_FAILED, {f[6], f[0]})});
    return f.leave(null());
}

// The cursor goes into both closures as well as the path: page_ok needs it to tell the first page
// from later ones, page_failed to repeat the request.
Pval account_page_history(Pval self, Pval list, Pval cursor) {
    Frame<4> f;
    f.enter_with({self, list, strval(cursor)});
    f[3] = history_path(f[0], f[2]);
    account_get(f[0], f[3], closure(PAGE_OK, {f[1], f[2], f[0]}), closure(PAGE_FAILED, {f[1], f[2], f[0]}));
    return f.leave(null());
}

// The number is the handler's full parameter count, captured values included, so it has to change
// together with the closure and the function.
void detail::register_history_callbacks() {
    using tavun::compiled::register_function;
    register_function(HISTORY_BACK, history_back, 1);
    register_function(FILTER_CHANGED, filter_changed, 5);
    register_function(PAGE_OK, page_ok, 4);
    register_function(PAGE_FAILED, page_failed, 3);
    register_function(PAGE_MORE, page_more, 4);
    register_function(LEGACY_DONE, legacy_done, 2);
    register_function(LEGACY_FAILED, legacy_failed, 2);
}

}  // namespace halvex::mobile
