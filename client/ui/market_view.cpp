// Halvex\Client\View\MarketView: the market's pages. The catalogue (search
// row, scrolled list of cards, the hidden "more" button), its loading,
// failure and empty states, the detail page of one market application and
// the installation page of an application the user added from the market.
// The class keeps no state; the market controller keeps the widgets that
// `catalog` returns and hands in every action as a callable.
#include "views.h"

namespace halvex::ui {

using namespace views;

namespace {

// The name ties the closures made in market_append to the function registered in
// register_market_closures; both must use this constant.
constexpr char OPEN[] = "__halvex_ui_market_open";  // (onOpen, item)

// Both parameters are captured values, in the order market_append lists them. The callback's own
// result is dropped.
Pval market_open(Pval on_open, Pval item) {
    call(on_open, {item});
    return null();
}

// Read from config again at each use, so every builder must be given the same config for a page to
// keep one look.
bool phone(Pval config) { return truthy(halvex::app::prop(config, "mobile")); }

// The entries of a list joined with `sep`; anything but an array joins
// nothing, and entries that are not scalars are left out.
Pval joined(Pval list, const char* sep) {
    Frame<3> f;
    f.enter_with({list});
    f[1] = str("");
    const uint64_t n = is_arr(f[0]) ? tavun_array_iter_len(f[0]) : 0;
    // A flag, not the index, decides on the separator, because entries can be skipped: "a", an
    // array and "b" join as a、b. If the skipped entry is the first one, no separator leads the
    // text.
    bool first = true;
    for (uint64_t i = 0; i < n; i++) {
        f[2] = tavun_array_iter_val(f[0], i);
        const auto t = type_of(f[2]);
        if (t == TAVUN_T_ARRAY || t == TAVUN_T_OBJECT) continue;
        if (!first) f[1] = tavun_concat(f[1], str(sep));
        f[1] = tavun_concat(f[1], strval(f[2]));
        first = false;
    }
    return f.leave(f[1]);
}

// The text under `key`, or "" when it is missing or not a scalar.
Pval text_of(Pval record, const char* key) {
    Pval v = member(record, key);
    const auto t = type_of(v);
    if (none(v) || t == TAVUN_T_ARRAY || t == TAVUN_T_OBJECT) return str("");
    return strval(v);
}

// The comparison is strict, with no case folding or type conversion, and a value that is no list
// contains nothing.
bool has_string(Pval list, Pval needle) {
    const uint64_t n = is_arr(list) ? tavun_array_iter_len(list) : 0;
    for (uint64_t i = 0; i < n; i++)
        if (identical(tavun_array_iter_val(list, i), needle)) return true;
    return false;
}

}  // namespace

// Both kits take the same label, callback and id, so callers need not know which one is in use. On
// the desktop it is never the primary look.
Pval market_button(Pval config, Pval label, Pval on_click, Pval id) {
    Frame<4> f;
    f.enter_with({config, label, on_click, or_default(id, str(""))});
    if (phone(f[0])) return f.leave(mobile_button(f[1], f[2], str("normal"), f[3]));
    return f.leave(ui_button(f[1], f[2], boolean(false), f[3]));
}

// Returns the search field, the list column and the more button, in that order; callers read them
// by position. When a search widget is passed in, heading and search row are both left out,
// on_search is not attached to anything, and that same widget comes back as the first entry.
Pval market_catalog(Pval page, Pval config, Pval on_search, Pval on_more, Pval search) {
    // 0 page, 1 config, 2 onSearch, 3 onMore, 4 search, 5 row/title, 6 widget, 7 list, 8 scroll, 9 more
    Frame<10> f;
    f.enter_with({page, config, on_search, on_more, or_default(search, null())});
    const bool own = none(f[4]);
    if (!phone(f[1]) && own) {
        f[5] = ui_title(str("应用市场"), integer(23));
        widget_call(f[5], "setBold", {boolean(false)});
        add(f[0], f[5]);
        add(f[0], ui_muted(str("发现适合自己的应用，添加到我的应用。")));
    }
    if (own) {
        f[4] = make_widget("TextField", {str("搜索市场应用")});
        set_id(f[4], str("market-search"));
        // The field is styled in place, so slot 4 still holds the widget itself.
        if (phone(f[1])) mobile_field(f[4]);
        f[5] = row(8, 0);
        // The field takes the free width of the row, while the button below, with flex 0, keeps
        // its own.
        widget_call(f[4], "setFlex", {integer(1)});
        add(f[5], f[4]);
        f[6] = market_button(f[1], str("搜索"), f[2], str("market-search-submit"));
        widget_call(f[6], "setFlex", {integer(0)});
        add(f[5], f[6]);
        add(f[0], f[5]);
    }
    // This inner column, not the ScrollView around it, is what gets returned: the loading, failure
    // and append steps clear it and add to it, and clearing it leaves the ScrollView in place.
    f[7] = column(12, 0);
    f[8] = make_widget("ScrollView", {f[7]});
    widget_call(f[8], "setVerticalScrollbarVisible", {boolean(true)});
    widget_call(f[8], "setFlex", {integer(1)});
    add(f[0], f[8]);
    f[9] = market_button(f[1], str("加载更多"), f[3], str("market-more"));
    // Starts hidden because it is not yet known whether there are further items; nothing here
    // shows it again, that is up to the caller.
    visible(f[9], false);
    add(f[0], f[9]);
    f[6] = tavun_new_array();
    f[6] = tavun_array_push(f[6], f[4]);
    f[6] = tavun_array_push(f[6], f[7]);
    f[6] = tavun_array_push(f[6], f[9]);
    return f.leave(f[6]);
}

// Expects the list column from market_catalog. The message stays there until something clears it,
// so the market_append that follows needs reset set, or the cards would appear below it.
Pval market_loading(Pval list) {
    Frame<1> f;
    f.enter_with({list});
    widget_call(f[0], "clear", {});
    add(f[0], ui_muted(str("正在加载市场…")));
    return f.leave(null());
}

Pval market_failed(Pval list) {
    Frame<1> f;
    f.enter_with({list});
    widget_call(f[0], "clear", {});
    add(f[0], ui_muted(str("市场加载失败，请重试")));
    return f.leave(null());
}

// With reset the old content goes first and an empty page shows a message; without it cards are
// added after the existing ones. searching only changes the wording of the empty message.
Pval market_append(Pval list, Pval config, Pval items, Pval reset, Pval on_open, Pval searching) {
    // 0 list, 1 config, 2 items, 3 onOpen, 4 target, 5 item, 6 card, 7 head, 8 text, 9 callback
    Frame<10> f;
    f.enter_with({list, config, items, on_open});
    // A page whose items are no list shows as an empty page; the controller
    // refuses such replies before they get here.
    const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
    if (truthy(reset)) widget_call(f[0], "clear", {});
    if (truthy(reset) && n == 0) {
        f[8] = ui_text(str(truthy(or_default(searching, boolean(false))) ? "没有找到匹配的应用" : "暂无符合条件的市场应用"));
        set_id(f[8], str("market-empty"));
        add(f[0], f[8]);
        return f.leave(null());
    }
    // An empty further page leaves the cards already shown as they are, and adds no empty grid.
    if (n == 0) return f.leave(null());
    const bool mobile = phone(f[1]);
    // On the phone the cards go straight into the list. On the desktop each call adds a Grid of
    // its own, so a later page starts a new grid rather than filling up the last row of the
    // previous one.
    f[4] = f[0];
    if (!mobile) {
        f[4] = make_widget("Grid", {integer(3), integer(16)});
        add(f[0], f[4]);
    }
    for (uint64_t i = 0; i < n; i++) {
        f[5] = tavun_array_iter_val(f[2], i);
        f[6] = column(8, 0);
        f[7] = row(10, 0);
        widget_call(f[7], "setAlignItems", {str("center")});
        add(f[7], application_icon_make(f[1], f[5], integer(40)));
        add(f[7], ui_title(text_of(f[5], "name"), integer(18)));
        add(f[6], f[7]);
        f[8] = tavun_concat(tavun_concat(text_of(f[5], "publisher"), str(" · ")), text_of(f[5], "version"));
        add(f[6], ui_muted(f[8]));
        add(f[6], ui_text(text_of(f[5], "description")));
        f[8] = tavun_concat(str("免费 · "), joined(member(f[5], "platforms"), "、"));
        add(f[6], ui_muted(f[8]));
        // Each closure captures its own item, so a click opens that card's application whatever is
        // appended later.
        f[9] = closure(OPEN, {f[3], f[5]});
        // The id is built from the item's id: 42 gives market-detail-42. Items without an id would
        // share the bare prefix.
        f[8] = tavun_concat(str("market-detail-"), text_of(f[5], "id"));
        add(f[6], market_button(f[1], str("查看详情"), f[9], f[8]));
        if (mobile) {
            add(f[0], mobile_box(f[6]));
        } else {
            f[7] = ui_panel(f[6]);
            // These replace the padding of 18 and the radius of 12 that ui_panel has just set, so
            // they must come after it.
            widget_call(f[7], "setPadding", {integer(20)});
            widget_call(f[7], "setCornerRadius", {integer(14)});
            add(f[4], f[7]);
        }
    }
    return f.leave(null());
}

// Returns the scrolled column, not the page, so the caller can add further content below the
// details.
Pval market_detail(Pval page, Pval config, Pval app, Pval on_agree, Pval on_install, Pval on_owned, Pval on_back) {
    // 0 page, 1 config, 2 app, 3 onAgree, 4 onInstall, 5 onOwned, 6 onBack, 7 column, 8 scroll/widget,
    // 9 text, 10 target
    Frame<11> f;
    f.enter_with({page, config, app, on_agree, on_install, on_owned, on_back});
    f[7] = column(12, 0);
    f[8] = make_widget("ScrollView", {f[7]});
    widget_call(f[8], "setFlex", {integer(1)});
    add(f[0], f[8]);
    add(f[7], application_icon_make(f[1], f[2], integer(48)));
    add(f[7], ui_text(tavun_concat(str("发布者："), text_of(f[2], "publisher"))));
    add(f[7], ui_text(tavun_concat(str("版本："), text_of(f[2], "version"))));
    add(f[7], ui_text(tavun_concat(str("支持平台："), joined(member(f[2], "platforms"), "、"))));
    f[9] = member(f[2], "permissions");
    // A missing list, a value that is no list and an empty list all read as no extra permissions.
    const bool no_permissions = !is_arr(f[9]) || tavun_array_count(f[9]) == 0;
    f[9] = no_permissions ? str("无额外权限") : joined(f[9], "、");
    add(f[7], ui_text(tavun_concat(str("权限："), f[9])));
    add(f[7], ui_text(str("应用价格：免费")));
    add(f[7], ui_text(str("运行费用：本地打开不按次扣费；AI调用和托管费用另计")));
    add(f[7], ui_text(text_of(f[2], "description")));
    add(f[7], ui_muted(str("添加仅授予使用权，不提供源码或作者创作空间。")));
    // An application the user already has gets a link to it in place of the consent box and the
    // install button, so on_agree and on_install are not attached in that case.
    if (truthy(member(f[2], "installed_app_id"))) {
        add(f[7], ui_text(str("已拥有此应用")));
        add(f[7], market_button(f[1], str("查看我的应用"), f[5], str("market-owned")));
    } else {
        if (truthy(member(f[2], "requires_backend")))
            add(f[7], ui_text(str("添加后，服务端将部署到你的独立空间。")));
        // Starts unticked on every build of the page. Changes go to on_agree; nothing is
        // remembered here.
        f[8] = make_widget("Checkbox", {str("同意此版本的权限与使用授权"), boolean(false), f[3]});
        set_id(f[8], str("market-consent"));
        add(f[7], f[8]);
        // Builds the key looked up in the platforms list, as platform/arch: "linux" and "amd64"
        // give linux/amd64. On the phone the second half is always wasm32, whatever arch says.
        f[10] = tavun_concat(strval(halvex::app::prop(f[1], "platform")), str("/"));
        f[10] = tavun_concat(f[10], phone(f[1]) ? str("wasm32") : strval(halvex::app::prop(f[1], "arch")));
        // Needs an exact entry, so an application without a platforms list counts as unsupported
        // and its button is shown disabled with the reason as its label.
        const bool supported = has_string(member(f[2], "platforms"), f[10]);
        f[8] = market_button(f[1], str(supported ? "免费添加到我的应用" : "此版本不支持当前设备"), f[4],
                             str("market-install"));
        widget_call(f[8], "setEnabled", {boolean(supported)});
        add(f[7], f[8]);
    }
    // Added to the page and not to the column, so it stays in view while the details scroll.
    add(f[0], market_button(f[1], str("返回应用市场"), f[6], str("market-back")));
    return f.leave(f[7]);
}

// Builds the page from one snapshot of the installation record; nothing here updates it
// afterwards, so a changed state needs the page to be built again.
Pval market_installation(Pval page, Pval config, Pval installation, Pval on_open, Pval on_retry, Pval on_refresh,
                         Pval on_back) {
    // 0 page, 1 config, 2 installation, 3 onOpen, 4 onRetry, 5 onRefresh, 6 onBack, 7 widget, 8 value
    Frame<9> f;
    f.enter_with({page, config, installation, on_open, on_retry, on_refresh, on_back});
    f[8] = ui_state(member(f[2], "state"));
    f[7] = ui_text(tavun_concat(str("状态："), strval(f[8])));
    set_id(f[7], str("installation-state"));
    add(f[0], f[7]);
    add(f[0], ui_muted(str("此应用拥有独立授权，不包含作者的源码和创作会话。")));
    // A missing sync state is shown as pending. The readiness test below reads it as empty
    // instead, and both ways it does not count as synced.
    f[8] = or_null(member(f[2], "sync_state"), str("pending"));
    add(f[0], ui_text(tavun_concat(str("授权同步："), strval(ui_state(f[8])))));
    f[8] = member(f[2], "deployment_state");
    // The line is left out when there is no deployment state, as for an application without a
    // service of its own.
    if (truthy(f[8])) add(f[0], ui_text(tavun_concat(str("服务发布："), strval(ui_state(f[8])))));
    // All four must hold: a current release, a synced grant, and both switches at 1. The switches
    // go through intval, so 1 and "1" are equal; desired_enabled "1" with user_enabled 0 gives no
    // open button.
    const bool ready = truthy(member(f[2], "current_release_id")) &&
                       identical(or_null(member(f[2], "sync_state"), str("")), str("synced")) &&
                       intval(or_null(member(f[2], "desired_enabled"), integer(0))) == 1 &&
                       intval(or_null(member(f[2], "user_enabled"), integer(0))) == 1;
    if (ready) add(f[0], market_button(f[1], str("打开应用"), f[3], str("installation-open")));
    // Independent of readiness, so a failed deployment can show the retry button next to the open
    // button when an earlier release is still usable.
    if (identical(or_null(member(f[2], "deployment_state"), str("")), str("failed")))
        add(f[0], market_button(f[1], str("重试服务发布"), f[4], str("installation-retry")));
    add(f[0], market_button(f[1], str("刷新状态"), f[5], str("installation-refresh")));
    add(f[0], market_button(f[1], str("返回我的应用"), f[6], str("installation-back")));
    return f.leave(null());
}

namespace views {

// The 2 matches the parameters of market_open and the two values captured in market_append; all
// three have to change together.
void register_market_closures() { register_function(OPEN, market_open, 2); }

}  // namespace views

}  // namespace halvex::ui
