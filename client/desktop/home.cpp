// The controller's home: the library page on its two tabs with the list
// renderer, the tile handlers and the list loader on the own tab and the
// debounced catalogue search on the market tab; the list request; finding
// an application's conversation. The two ways into a new creation are in
// creation.cpp.
//
// Every page's callbacks carry the revision read right after `base`, so a
// reply or a delayed check of a page that was left does nothing.
#include "market.h"
#include "support.h"

namespace halvex::desktop {

using namespace detail;

namespace {

constexpr char VIEW[] = "Halvex\\Client\\View\\Desktop\\ApplicationsView";

constexpr char GO_HOME[] = "__halvex_desktop_home_go_home";
constexpr char GO_MARKET[] = "__halvex_desktop_home_go_market";
constexpr char GO_CREATE[] = "__halvex_desktop_home_go_create";
constexpr char GO_RECYCLE[] = "__halvex_desktop_home_go_recycle";
constexpr char GO_IDEA[] = "__halvex_desktop_home_go_idea";
constexpr char MARKET_CHANGE[] = "__halvex_desktop_home_market_change";
constexpr char MARKET_CHECK[] = "__halvex_desktop_home_market_check";
constexpr char RENDER[] = "__halvex_desktop_home_render";
constexpr char OPEN[] = "__halvex_desktop_home_open";
constexpr char RESUME[] = "__halvex_desktop_home_resume";
constexpr char RENAME[] = "__halvex_desktop_home_rename";
constexpr char REMOVE[] = "__halvex_desktop_home_delete";
constexpr char CLEAR_SEARCH[] = "__halvex_desktop_home_clear_search";
constexpr char FETCH[] = "__halvex_desktop_home_fetch";
constexpr char CURRENT[] = "__halvex_desktop_home_current";
constexpr char LIST_OK[] = "__halvex_desktop_home_list_ok";
constexpr char LOOKUP_OK[] = "__halvex_desktop_home_lookup_ok";

bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
bool current(Pval self, Pval revision) { return identical(get(self, C_REVISION), revision); }

Pval cell(Pval v) { return tavun_pval_reference(tavun_ref_new(v)); }
Pval cell_get(Pval ref) { return type_of(ref) == TAVUN_T_REFERENCE ? *reinterpret_cast<Pval*>(ref.payload) : ref; }
void cell_set(Pval ref, Pval v) {
    if (type_of(ref) == TAVUN_T_REFERENCE) *reinterpret_cast<Pval*>(ref.payload) = tavun_share(v);
}

Pval go_home(Pval self) {
    call_method(self, "home");
    return null();
}
Pval go_market(Pval self) {
    call_method(self, "home", {str("market")});
    return null();
}
Pval go_create(Pval self) {
    call_method(self, "createForm");
    return null();
}
Pval go_recycle(Pval self) {
    call_method(self, "showRecycleBin");
    return null();
}
Pval go_idea(Pval self) {
    call_method(self, "createFromIdea");
    return null();
}

// Each keystroke arms its own check; the check of the text that is still
// in the field after 250 ms reloads, the others find it changed.
Pval market_change(Pval text, Pval field, Pval revision, Pval self) {
    Frame<4> f;
    f.enter_with({text, field, revision, self});
    call_static("App", "setTimeout", {integer(250), closure(MARKET_CHECK, {f[1], strval(f[0]), f[2], f[3]})});
    return f.leave(null());
}

Pval market_check_body(Pval field, Pval text, Pval revision, Pval self) {
    Frame<4> f;
    f.enter_with({field, text, revision, self});
    if (!current(f[3], f[2])) return f.leave(null());
    if (!identical(strval(wcall(f[0], "getText", {})), f[1])) return f.leave(null());
    if (identical(tavun_trim(f[1], absent()), get(f[3], C_MARKET_QUERY))) return f.leave(null());
    call_method(f[3], "loadMarket", {boolean(true)});
    return f.leave(null());
}

Pval market_check(Pval field, Pval text, Pval revision, Pval self) {
    guarded(self, market_check_body, {field, text, revision, self});
    return null();
}

// The four tile handlers of the controller (open, resume, rename, delete),
// made once per controller: the library view puts back a tile of its last
// render only while its handlers are the same values.
Pval tile_handlers(Pval self) {
    static Pval* kept = [] {
        static Pval v = tavun_pval_null();
        tavun_gc_roots_static(&v);
        return &v;
    }();
    if (is_arr(*kept) && identical(tavun_array_get_quiet(*kept, integer(0)), self)) return *kept;
    Frame<2> f;
    f.enter_with({self, tavun_new_array()});
    f[1] = tavun_array_push(f[1], f[0]);
    for (const char* name : {OPEN, RESUME, RENAME, REMOVE}) f[1] = tavun_array_push(f[1], closure(name, {f[0]}));
    *kept = f[1];
    return f.leave(f[1]);
}

// The list renderer: given items replace `apps`; the grid is drawn from
// `apps` filtered by the query, with the controller's tile handlers.
Pval render(Pval query, Pval items, Pval grid, Pval count, Pval search, Pval holder, Pval self) {
    // 0 query, 1 items, 2 grid, 3 count, 4 search, 5 holder, 6 self, 7-17
    // render's arguments
    Frame<18> f;
    f.enter_with({strval(or_default(query, str(""))), or_default(items, null()), grid, count, search, holder, self});
    if (!is_null(f[1])) put(f[6], C_APPS, f[1]);
    f[7] = get(f[6], C_CONFIG);
    f[8] = f[2];
    f[9] = f[3];
    f[10] = get(f[6], C_APPS);
    f[11] = f[0];
    f[16] = tile_handlers(f[6]);
    for (int h = 0; h < 4; h++) f[12 + h] = tavun_array_get_quiet(f[16], integer(1 + h));
    f[16] = closure(GO_IDEA, {f[6]});
    f[17] = closure(CLEAR_SEARCH, {f[4], f[5]});
    tavun_static_call_dyn(str(VIEW), str("render"), &f[7], 11);
    return f.leave(null());
}

// The open decision: a release that is the user's own, or a market copy
// that is ready, launches; a market copy that is not shows its
// installation; an own application without a release opens its creation.
Pval open(Pval app, Pval self) {
    Frame<3> f;
    f.enter_with({app, self});
    f[2] = member(f[0], "sync_state");
    const bool ready = is_text(is_null(f[2]) ? str("") : f[2], "synced") && truthy(member(f[0], "desired_enabled")) &&
                       truthy(member(f[0], "user_enabled"));
    const bool market_copy = truthy(member(f[0], "source_app_id"));
    if (truthy(member(f[0], "current_release_id")) && (!market_copy || ready))
        call_method(f[1], "openApplication", {f[0]});
    else if (market_copy) call_method(f[1], "showInstallation", {member(f[0], "id")});
    else call_method(f[1], "selectApp", {member(f[0], "id")});
    return f.leave(null());
}

Pval resume(Pval id, Pval self) {
    call_method(self, "selectApp", {id});
    return null();
}
Pval rename(Pval app, Pval self) {
    call_method(self, "renameApplication", {app});
    return null();
}
Pval remove(Pval app, Pval self) {
    call_method(self, "deleteApplication", {app});
    return null();
}

Pval clear_search(Pval search, Pval holder) {
    Frame<2> f;
    f.enter_with({search, holder});
    wcall(f[0], "setText", {str("")});
    call(cell_get(f[1]), {str("")});
    return f.leave(null());
}

Pval fetch(Pval on_ok, Pval on_error, Pval revision, Pval self) {
    call_method(self, "fetchApplications", {revision, on_ok, on_error});
    return null();
}

Pval current_page(Pval revision, Pval self) { return boolean(current(self, revision)); }

Pval list_ok(Pval data, Pval on_loaded, Pval self) {
    Frame<3> f;
    f.enter_with({data, on_loaded, self});
    // The list arrived: whatever the notice line said goes.
    call_method(f[2], "flash", {str("")});
    call(f[1], {f[0]});
    return f.leave(null());
}

Pval lookup_ok(Pval data, Pval revision, Pval app_id, Pval self) {
    Frame<5> f;
    f.enter_with({data, revision, app_id, self});
    if (!current(f[3], f[1])) return f.leave(null());
    f[4] = member(f[0], "items");
    const uint64_t n = is_arr(f[4]) ? tavun_array_iter_len(f[4]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        Pval record = tavun_array_iter_val(f[4], i);
        if (!identical(member(record, "app_id"), f[2])) continue;
        call_method(f[3], "openConversation", {member(record, "id")});
        return f.leave(null());
    }
    call_method(f[3], "flash", {str("创作空间尚未就绪，请刷新后重试")});
    return f.leave(null());
}

}  // namespace

namespace detail {

void register_home_callbacks() {
    using tavun::compiled::register_function;
    register_function(GO_HOME, go_home, 1);
    register_function(GO_MARKET, go_market, 1);
    register_function(GO_CREATE, go_create, 1);
    register_function(GO_RECYCLE, go_recycle, 1);
    register_function(GO_IDEA, go_idea, 1);
    register_function(MARKET_CHANGE, market_change, 4);
    register_function(MARKET_CHECK, market_check, 4);
    register_function(RENDER, render, 7);
    register_function(OPEN, open, 2);
    register_function(RESUME, resume, 2);
    register_function(RENAME, rename, 2);
    register_function(REMOVE, remove, 2);
    register_function(CLEAR_SEARCH, clear_search, 2);
    register_function(FETCH, fetch, 4);
    register_function(CURRENT, current_page, 2);
    register_function(LIST_OK, list_ok, 3);
    register_function(LOOKUP_OK, lookup_ok, 4);
}

}  // namespace detail

Pval controller_home(Pval self, Pval tab) {
    // 0 self, 1 tab, 2 widgets, 3 revision, 4 search, 5 holder, 6 render,
    // 7 scratch, 8-13 build's arguments
    Frame<14> f;
    f.enter_with({self, strval(or_default(tab, str("mine")))});
    put(f[0], C_SECTION, str("apps"));
    call_method(f[0], "base", {boolean(true)});
    f[8] = get(f[0], C_PAGE);
    f[9] = f[1];
    f[10] = closure(GO_HOME, {f[0]});
    f[11] = closure(GO_MARKET, {f[0]});
    f[12] = closure(GO_CREATE, {f[0]});
    f[13] = closure(GO_RECYCLE, {f[0]});
    f[2] = tavun_static_call_dyn(str(VIEW), str("build"), &f[8], 6);
    f[4] = tavun_array_get_quiet(f[2], integer(0));
    if (is_text(f[1], "market")) {
        call_method(f[0], "market", {f[4]});
        f[3] = get(f[0], C_REVISION);
        wcall(f[4], "onChange", {closure(MARKET_CHANGE, {f[4], f[3], f[0]})});
        return f.leave(null());
    }
    f[3] = get(f[0], C_REVISION);
    f[5] = cell(null());
    f[6] = closure(RENDER, {tavun_array_get_quiet(f[2], integer(1)), tavun_array_get_quiet(f[2], integer(2)), f[4],
                            f[5], f[0]});
    cell_set(f[5], f[6]);
    halvex::market::loader_new(tavun_array_get_quiet(f[2], integer(3)), f[4], closure(FETCH, {f[3], f[0]}), f[6],
                               closure(CURRENT, {f[3], f[0]}));
    return f.leave(null());
}

Pval controller_fetch_applications(Pval self, Pval revision, Pval on_loaded, Pval on_error) {
    Frame<4> f;
    f.enter_with({self, revision, on_loaded, or_default(on_error, null())});
    controller_request(f[0], str("GET"), str("/api/v1/apps"), null(), closure(LIST_OK, {f[2], f[0]}), str(""), f[3],
                       null(), f[1]);
    return f.leave(null());
}

Pval controller_select_app(Pval self, Pval app_id) {
    Frame<2> f;
    f.enter_with({self, app_id});
    controller_request(f[0], str("GET"), str("/api/v1/conversations"), null(),
                       closure(LOOKUP_OK, {get(f[0], C_REVISION), f[1], f[0]}), str(""), null(), null(), null());
    return f.leave(null());
}

}  // namespace halvex::desktop
