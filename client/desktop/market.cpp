// The market operations of AppController: the catalogue with its cursor
// paging and search (market, loadMarket), the detail page with its consent
// and install (marketDetail), and the installation page with its refresh
// and redeploy (showInstallation, installationStatus).
//
// Only the reply to the newest catalogue load on the page that asked for it
// may change the page: every load owns one value of marketGeneration, and
// revision moves on with every page change. Ids from replies go into request
// paths only when they are plain ids ([A-Za-z0-9_-], 1 to 128 bytes); any
// other value is refused before a request is sent.
#include "support.h"

#include "api.h"
#include "ids.h"

namespace halvex::desktop {

using namespace detail;

namespace {

constexpr char SEARCH[] = "__halvex_desktop_market_search";          // (self)
constexpr char MORE[] = "__halvex_desktop_market_more";              // (self)
constexpr char PAGE_OK[] = "__halvex_desktop_market_page";           // (data, generation, revision, reset, self)
constexpr char PAGE_FAILED[] = "__halvex_desktop_market_failed";     // (result, generation, revision, reset, self)
constexpr char CLEAR[] = "__halvex_desktop_market_clear";            // (self)
constexpr char OPEN[] = "__halvex_desktop_market_open";              // (item, self)
constexpr char BACK[] = "__halvex_desktop_market_back";              // (self)
constexpr char CONSENT[] = "__halvex_desktop_market_consent";        // (checked, self)
constexpr char INSTALL[] = "__halvex_desktop_market_install";        // (app, key, self)
constexpr char OWNED[] = "__halvex_desktop_market_owned";            // (self)
constexpr char DETAIL_OK[] = "__halvex_desktop_market_detail";       // (data, content, app, self)
constexpr char INSTALL_OK[] = "__halvex_desktop_market_installed";   // (data, revision, self)
constexpr char INSTALL_FAILED[] = "__halvex_desktop_market_refused"; // (result, revision, self)
constexpr char RECORD_OK[] = "__halvex_desktop_market_record";       // (data, revision, self)
constexpr char APP_OPEN[] = "__halvex_desktop_installation_open";    // (app, self)
constexpr char RETRY[] = "__halvex_desktop_installation_retry";      // (app, key, self)
constexpr char REDEPLOYED[] = "__halvex_desktop_installation_done";  // (data, app, self)
constexpr char REFRESH[] = "__halvex_desktop_installation_refresh";  // (app, self)

// Advances an integer property by one; the new value.
int64_t bump(Pval self, uint32_t slot) {
    const int64_t to = intval(get(self, slot)) + 1;
    put(self, slot, integer(to));
    return to;
}

// Whether a catalogue reply can be shown: a record whose items are a list
// of records with a plain id (the ids go into paths). The items' texts are
// not checked: a missing one shows as an empty text.
bool catalogue_shape(Pval data) {
    if (!is_arr(data)) return false;
    Frame<3> f;
    f.enter_with({data, member(data, "items")});
    bool ok = is_arr(f[1]);
    const uint64_t n = ok ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; ok && i < n; i++) {
        ok = identical(tavun_array_iter_key(f[1], i), integer(static_cast<int64_t>(i)));
        if (!ok) break;
        f[2] = tavun_array_iter_val(f[1], i);
        ok = is_arr(f[2]) && !is_null(plain_id(member(f[2], "id")));
    }
    f.leave();
    return ok;
}

bool current(Pval self, Pval generation, Pval revision) {
    return identical(get(self, C_REVISION), revision) && identical(get(self, C_MARKET_GENERATION), generation);
}

// The failed state of a load: a first page shows the failure text, a
// following page keeps its cards; the more button retries.
void show_failed(Pval self, bool reset) {
    Frame<1> f;
    f.enter_with({self});
    if (reset) halvex::ui::market_failed(get(f[0], C_MARKET_LIST));
    wcall(get(f[0], C_MARKET_MORE), "setText", {str("重试加载")});
    wcall(get(f[0], C_MARKET_MORE), "setEnabled", {boolean(true)});
    wcall(get(f[0], C_MARKET_MORE), "setVisible", {boolean(true)});
    f.leave();
}

// ---- catalogue callbacks ----

Pval search_body(Pval self) {
    call_method(self, "loadMarket", {boolean(true)});
    return null();
}
Pval search_click(Pval self) {
    guarded(self, search_body, {self});
    return null();
}

Pval more_body(Pval self) {
    call_method(self, "loadMarket", {boolean(identical(get(self, C_MARKET_CURSOR), str("")))});
    return null();
}
Pval more_click(Pval self) {
    guarded(self, more_body, {self});
    return null();
}

Pval page_ok(Pval data, Pval generation, Pval revision, Pval reset, Pval self) {
    // 0 data, 1 generation, 2 revision, 3 reset, 4 self, 5 items, 6 callback, 7 cursor
    Frame<8> f;
    f.enter_with({data, generation, revision, reset, self});
    if (!current(f[4], f[1], f[2])) return f.leave(null());
    if (!catalogue_shape(f[0])) {
        // A reply the cards cannot be built from counts as a failed load.
        show_failed(f[4], truthy(f[3]));
        call_method(f[4], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    const bool searching = !identical(get(f[4], C_MARKET_QUERY), str(""));
    f[5] = member(f[0], "items");
    f[6] = closure(OPEN, {f[4]});
    halvex::ui::market_append(get(f[4], C_MARKET_LIST), get(f[4], C_CONFIG), f[5], f[3], f[6], boolean(searching));
    if (truthy(f[3]) && searching && tavun_array_count(f[5]) == 0) {
        f[6] = closure(CLEAR, {f[4]});
        wcall(get(f[4], C_MARKET_LIST), "add",
              {halvex::ui::market_button(get(f[4], C_CONFIG), str("清除搜索"), f[6], str("clear-market-search"))});
    }
    f[7] = member(f[0], "next_cursor");
    f[7] = is_null(f[7]) ? str("") : strval(f[7]);
    put(f[4], C_MARKET_CURSOR, f[7]);
    wcall(get(f[4], C_MARKET_MORE), "setText", {str("加载更多")});
    wcall(get(f[4], C_MARKET_MORE), "setEnabled", {boolean(true)});
    wcall(get(f[4], C_MARKET_MORE), "setVisible", {boolean(!identical(f[7], str("")))});
    return f.leave(null());
}

Pval page_failed(Pval, Pval generation, Pval revision, Pval reset, Pval self) {
    Frame<3> f;
    f.enter_with({generation, revision, self});
    if (current(f[2], f[0], f[1])) show_failed(f[2], truthy(reset));
    return f.leave(null());
}

Pval clear_body(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    wcall(get(f[0], C_MARKET_SEARCH), "setText", {str("")});
    call_method(f[0], "loadMarket", {boolean(true)});
    return f.leave(null());
}
Pval clear_click(Pval self) {
    guarded(self, clear_body, {self});
    return null();
}

Pval open_body(Pval item, Pval self) {
    call_method(self, "marketDetail", {item});
    return null();
}
Pval open_click(Pval item, Pval self) {
    guarded(self, open_body, {item, self});
    return null();
}

// ---- detail callbacks ----

Pval back_body(Pval self) {
    call_method(self, "home", {str("market")});
    return null();
}
Pval back_click(Pval self) {
    guarded(self, back_body, {self});
    return null();
}

Pval owned_body(Pval self) {
    call_method(self, "home");
    return null();
}
Pval owned_click(Pval self) {
    guarded(self, owned_body, {self});
    return null();
}

Pval consent_change(Pval checked, Pval self) {
    put(self, C_MARKET_AGREEMENT, boolean(truthy(checked)));
    return null();
}

Pval install_body(Pval app, Pval key, Pval self) {
    // 0 app, 1 key, 2 self, 3 id, 4 path, 5 body, 6 ok, 7 failed
    Frame<8> f;
    f.enter_with({app, key, self});
    if (!truthy(get(f[2], C_MARKET_AGREEMENT))) {
        call_method(f[2], "flash", {str("请先确认版本、权限及使用授权")});
        return f.leave(null());
    }
    if (truthy(get(f[2], C_MARKET_INSTALLING))) return f.leave(null());
    f[3] = plain_id(member(f[0], "id"));
    if (is_null(f[3])) {
        call_method(f[2], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    put(f[2], C_MARKET_INSTALLING, boolean(true));
    f[6] = get(f[2], C_REVISION);
    // A plain notice (flag false): the notice line's failure colour.
    call_method(f[2], "flash", {str("正在添加应用…")});
    f[4] = cat({"/api/v1/market/apps/", bytes(f[3]), "/install"});
    f[5] = tavun_array_set(tavun_new_array(), str("release_id"), member(f[0], "release_id"));
    f[5] = tavun_array_set(f[5], str("accept_license"), boolean(true));
    f[7] = closure(INSTALL_FAILED, {f[6], f[2]});
    f[6] = closure(INSTALL_OK, {f[6], f[2]});
    call_method(f[2], "request", {str("POST"), f[4], f[5], f[6], f[1], f[7]});
    return f.leave(null());
}
Pval install_click(Pval app, Pval key, Pval self) {
    guarded(self, install_body, {app, key, self});
    return null();
}

Pval detail_ok(Pval data, Pval content, Pval app, Pval self) {
    // 0 data, 1 content, 2 app, 3 self, 4 screenshots, 5 file
    Frame<6> f;
    f.enter_with({data, content, app, self});
    if (!identical(member(f[0], "release_id"), member(f[2], "release_id"))) {
        call_method(f[3], "flash", {str("市场版本已变化，请返回市场重新查看")});
        return f.leave(null());
    }
    f[4] = member(f[0], "screenshots");
    const uint64_t n = is_arr(f[4]) ? tavun_array_iter_len(f[4]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[5] = halvex::app::image_cache_file(get(f[3], C_CONFIG), tavun_array_iter_val(f[4], i));
        if (!is_str(f[5]) || bytes(f[5]).empty()) continue;
        wcall(f[1], "add", {widget("Image", {f[5], integer(240), integer(150)})});
    }
    return f.leave(null());
}

Pval install_ok(Pval data, Pval revision, Pval self) {
    Frame<3> f;
    f.enter_with({data, revision, self});
    if (!identical(get(f[2], C_REVISION), f[1])) return f.leave(null());
    put(f[2], C_MARKET_INSTALLING, boolean(false));
    call_method(f[2], "showInstallation", {member(f[0], "id")});
    return f.leave(null());
}

Pval install_failed(Pval, Pval revision, Pval self) {
    if (identical(get(self, C_REVISION), revision)) put(self, C_MARKET_INSTALLING, boolean(false));
    return null();
}

// ---- installation callbacks ----

Pval record_ok(Pval data, Pval revision, Pval self) {
    Frame<3> f;
    f.enter_with({data, revision, self});
    if (identical(get(f[2], C_REVISION), f[1])) {
        // A record that is no record cannot make a page: the current one stays.
        if (!is_arr(f[0])) call_method(f[2], "flash", {str(GENERIC_FAILURE)});
        else call_method(f[2], "installationStatus", {f[0]});
    }
    return f.leave(null());
}

Pval app_open_body(Pval app, Pval self) {
    Frame<2> f;
    f.enter_with({app, self});
    // Opening an application belongs to the launcher's controller part;
    // until the controller has it, the button does nothing.
    if (truthy(tavun_fn_method_exists(f[1], str("openApplication")))) call_method(f[1], "openApplication", {f[0]});
    return f.leave(null());
}
Pval app_open_click(Pval app, Pval self) {
    guarded(self, app_open_body, {app, self});
    return null();
}

Pval retry_body(Pval app, Pval key, Pval self) {
    // 0 app, 1 key, 2 self, 3 release, 4 path, 5 body, 6 callback
    Frame<7> f;
    f.enter_with({app, key, self});
    f[3] = plain_id(member(f[0], "installed_release_id"));
    if (is_null(f[3])) {
        call_method(f[2], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[4] = cat({"/api/v1/releases/", bytes(f[3]), "/deploy"});
    f[5] = tavun_array_set(tavun_new_array(), str("environment"), str("production"));
    f[5] = tavun_array_set(f[5], str("app_id"), member(f[0], "id"));
    f[6] = closure(REDEPLOYED, {f[0], f[2]});
    call_method(f[2], "request", {str("POST"), f[4], f[5], f[6], f[1]});
    return f.leave(null());
}
Pval retry_click(Pval app, Pval key, Pval self) {
    guarded(self, retry_body, {app, key, self});
    return null();
}

Pval redeployed(Pval, Pval app, Pval self) {
    call_method(self, "showInstallation", {member(app, "id")});
    return null();
}

Pval refresh_body(Pval app, Pval self) {
    call_method(self, "showInstallation", {member(app, "id")});
    return null();
}
Pval refresh_click(Pval app, Pval self) {
    guarded(self, refresh_body, {app, self});
    return null();
}

}  // namespace

// ---- the operations ----

Pval controller_market(Pval self, Pval search) {
    // 0 self, 1 search, 2 parts, 3 on search, 4 on more
    Frame<5> f;
    f.enter_with({self, or_default(search, null())});
    bump(f[0], C_MARKET_GENERATION);
    put(f[0], C_MARKET_CURSOR, str(""));
    put(f[0], C_MARKET_QUERY, str(""));
    f[3] = closure(SEARCH, {f[0]});
    f[4] = closure(MORE, {f[0]});
    f[2] = halvex::ui::market_catalog(get(f[0], C_PAGE), get(f[0], C_CONFIG), f[3], f[4], f[1]);
    put(f[0], C_MARKET_SEARCH, tavun_array_get_quiet(f[2], integer(0)));
    put(f[0], C_MARKET_LIST, tavun_array_get_quiet(f[2], integer(1)));
    put(f[0], C_MARKET_MORE, tavun_array_get_quiet(f[2], integer(2)));
    call_method(f[0], "loadMarket", {boolean(true)});
    return f.leave(null());
}

Pval controller_load_market(Pval self, Pval reset) {
    // 0 self, 1 reset, 2 query, 3 path, 4 ok, 5 failed, 6 generation, 7 revision
    Frame<8> f;
    f.enter_with({self, boolean(truthy(or_default(reset, boolean(false))))});
    if (truthy(f[1])) {
        f[2] = strval(wcall(get(f[0], C_MARKET_SEARCH), "getText", {}));
        put(f[0], C_MARKET_QUERY, tavun_trim(f[2], absent()));
        put(f[0], C_MARKET_CURSOR, str(""));
        halvex::ui::market_loading(get(f[0], C_MARKET_LIST));
    }
    f[6] = integer(bump(f[0], C_MARKET_GENERATION));
    f[7] = get(f[0], C_REVISION);
    wcall(get(f[0], C_MARKET_MORE), "setEnabled", {boolean(false)});
    f[2] = tavun_fn_rawurlencode(strval(get(f[0], C_MARKET_QUERY)));
    f[3] = tavun_fn_rawurlencode(strval(get(f[0], C_MARKET_CURSOR)));
    f[3] = cat({"/api/v1/market/apps?q=", bytes(f[2]), "&after=", bytes(f[3])});
    f[4] = closure(PAGE_OK, {f[6], f[7], f[1], f[0]});
    f[5] = closure(PAGE_FAILED, {f[6], f[7], f[1], f[0]});
    call_method(f[0], "request", {str("GET"), f[3], null(), f[4], str(""), f[5]});
    return f.leave(null());
}

Pval controller_market_detail(Pval self, Pval app) {
    // 0 self, 1 app, 2 back, 3 key, 4 content, 5 revision, 6 id, 7 callback
    Frame<8> f;
    f.enter_with({self, app});
    put(f[0], C_SECTION, str("apps"));
    call_method(f[0], "base", {boolean(true)});
    call_method(f[0], "heading", {strval(member(f[1], "name")), str("应用市场 · 使用说明")});
    f[2] = closure(BACK, {f[0]});
    // The phone's back action, where the phone layer is registered.
    if (truthy(tavun_fn_method_exists(str("Halvex\\Client\\Controller\\MobileBack"), str("page"))))
        call_static("Halvex\\Client\\Controller\\MobileBack", "page", {f[2]});
    put(f[0], C_MARKET_AGREEMENT, boolean(false));
    put(f[0], C_MARKET_INSTALLING, boolean(false));
    f[3] = halvex::api::async_api_key();
    f[4] = halvex::ui::market_detail(get(f[0], C_PAGE), get(f[0], C_CONFIG), f[1], closure(CONSENT, {f[0]}),
                                     closure(INSTALL, {f[1], f[3], f[0]}), closure(OWNED, {f[0]}), f[2]);
    f[5] = get(f[0], C_REVISION);
    f[6] = plain_id(member(f[1], "id"));
    if (is_null(f[6])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[7] = closure(DETAIL_OK, {f[4], f[1], f[0]});
    call_method(f[0], "request",
                {str("GET"), cat({"/api/v1/market/apps/", bytes(f[6])}), null(), f[7], str(""), null(), null(), f[5]});
    return f.leave(null());
}

Pval controller_show_installation(Pval self, Pval id) {
    // 0 self, 1 id, 2 callback
    Frame<3> f;
    f.enter_with({self, plain_id(id)});
    if (is_null(f[1])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[2] = closure(RECORD_OK, {get(f[0], C_REVISION), f[0]});
    call_method(f[0], "request", {str("GET"), cat({"/api/v1/apps/", bytes(f[1])}), null(), f[2], str("")});
    return f.leave(null());
}

Pval controller_installation_status(Pval self, Pval app) {
    // 0 self, 1 app, 2 key
    Frame<3> f;
    f.enter_with({self, app});
    put(f[0], C_SECTION, str("apps"));
    call_method(f[0], "base", {boolean(true)});
    call_method(f[0], "heading", {strval(member(f[1], "name")), str("市场应用 · 独立使用空间")});
    f[2] = halvex::api::async_api_key();
    halvex::ui::market_installation(get(f[0], C_PAGE), get(f[0], C_CONFIG), f[1], closure(APP_OPEN, {f[1], f[0]}),
                                    closure(RETRY, {f[1], f[2], f[0]}), closure(REFRESH, {f[1], f[0]}),
                                    closure(OWNED, {f[0]}));
    return f.leave(null());
}

namespace detail {

void register_market_callbacks() {
    using tavun::compiled::register_function;
    register_function(SEARCH, search_click, 1);
    register_function(MORE, more_click, 1);
    register_function(PAGE_OK, page_ok, 5);
    register_function(PAGE_FAILED, page_failed, 5);
    register_function(CLEAR, clear_click, 1);
    register_function(OPEN, open_click, 2);
    register_function(BACK, back_click, 1);
    register_function(CONSENT, consent_change, 2);
    register_function(INSTALL, install_click, 3);
    register_function(OWNED, owned_click, 1);
    register_function(DETAIL_OK, detail_ok, 4);
    register_function(INSTALL_OK, install_ok, 3);
    register_function(INSTALL_FAILED, install_failed, 3);
    register_function(RECORD_OK, record_ok, 3);
    register_function(APP_OPEN, app_open_click, 2);
    register_function(RETRY, retry_click, 3);
    register_function(REDEPLOYED, redeployed, 3);
    register_function(REFRESH, refresh_click, 2);
}

}  // namespace detail

}  // namespace halvex::desktop
