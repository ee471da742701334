// Halvex\Client\Controller\ApplicationListLoader: the home page's list
// load. It owns the status row in the page's load-state container, one
// outstanding fetch at a time, and the search field's change handler; the
// page supplies the fetch, the renderer and the liveness test.
#include "market.h"

#include "std_lib.h"
#include "ui.h"

namespace halvex::market {

using namespace tavun::std_lib;

namespace {

constexpr char RETRY[] = "__halvex_market_loader_retry";
constexpr char SEARCH[] = "__halvex_market_loader_search";
constexpr char LOADED[] = "__halvex_market_loader_loaded";
constexpr char FAILED[] = "__halvex_market_loader_failed";

using halvex::app::get;
using halvex::app::put;
Pval wcall(Pval w, const char* name, std::initializer_list<Pval> args) {
    return halvex::ui::widget_call(w, name, args);
}
// Asks the page anew at each call, so an answer or keystroke that comes after the page has gone is
// dropped. In loader_construct a parameter of the same name hides this function.
bool current(Pval self) { return truthy(call(get(self, LOADER_CURRENT), {})); }

Pval retry(Pval self) {
    tavun_call_method_dynamic(self, "load", 4, nullptr, 0);
    return null();
}

// Calls render with the text alone, where `loaded` passes text and items. Until a first load has
// succeeded, typing has no effect here.
Pval search(Pval text, Pval self) {
    Frame<2> f;
    f.enter_with({text, self});
    if (truthy(get(f[1], LOADER_LOADED)) && current(f[1])) call(get(f[1], LOADER_RENDER), {strval(f[0])});
    return f.leave(null());
}

Pval loaded(Pval data, Pval self) {
    Frame<3> f;
    f.enter_with({data, self});
    // An answer for a page that is no longer current returns before any field or widget is
    // touched, the loading flag included.
    if (!current(f[1])) return f.leave(null());
    put(f[1], LOADER_LOADING, boolean(false));
    put(f[1], LOADER_LOADED, boolean(true));
    wcall(get(f[1], LOADER_PARENT), "setVisible", {boolean(false)});
    // The text is read now, not when the fetch began: "ab" typed in the meantime was ignored by
    // `search` but reaches render here.
    f[2] = wcall(get(f[1], LOADER_SEARCH), "getText", {});
    call(get(f[1], LOADER_RENDER), {strval(f[2]), tavun_array_get_quiet(f[0], str("items"))});
    return f.leave(null());
}

// The failure's details are ignored and a fixed text is shown. LOADER_LOADED is left alone, so a
// list loaded earlier can still be searched.
Pval failed(Pval, Pval self) {
    Frame<1> f;
    f.enter_with({self});
    if (!current(f[0])) return f.leave(null());
    // Without this the retry button would do nothing, since loader_load returns at once while the
    // flag is set.
    put(f[0], LOADER_LOADING, boolean(false));
    wcall(get(f[0], LOADER_STATUS), "setText", {str(FAILED_TEXT)});
    wcall(get(f[0], LOADER_RETRY), "setVisible", {boolean(true)});
    wcall(get(f[0], LOADER_RETRY), "setEnabled", {boolean(true)});
    return f.leave(null());
}

using halvex::app::ClassRow;
using halvex::app::method;
using halvex::app::Method;
using halvex::app::METHOD_INSTANCE;
using halvex::app::NO_PARENT;
using halvex::app::Property;

// The rows must keep the order of the LOADER_ slots that get and put use. The assertion below
// checks only the count, so two swapped rows would pass it.
constexpr Property LOADER_PROPS[] = {{'-', "row"},    {'-', "parent"}, {'-', "status"},  {'-', "retry"},
                                     {'-', "search"}, {'-', "fetch"},  {'-', "render"},  {'-', "current"},
                                     {'-', "loading"}, {'-', "loaded"}};
static_assert(std::size(LOADER_PROPS) == LOADER_SLOTS);
// The counts include self: the constructor's five arguments make 6.
const Method LOADER_METHODS[] = {
    method("__construct", loader_construct, 6, METHOD_INSTANCE),
    method("load", loader_load, 1, METHOD_INSTANCE),
};
const ClassRow MARKET_CLASSES[] = {
    {APPLICATION_LIST_LOADER_CLASS, "Halvex\\Client\\Controller\\ApplicationListLoader", NO_PARENT, LOADER_PROPS,
     LOADER_METHODS, reinterpret_cast<const void*>(&loader_initialize)},
};

}  // namespace

Pval loader_initialize(Pval self) {
    // The constructor ends in a load that tests this flag, so it has to be set before the
    // constructor runs.
    put(self, LOADER_LOADING, boolean(false));
    put(self, LOADER_LOADED, boolean(false));
    return null();
}

Pval loader_construct(Pval self, Pval parent, Pval search, Pval fetch, Pval render, Pval current) {
    // 0 self, 1 parent, 2 search, 3 fetch, 4 render, 5 current, 6 row, 7
    // widget
    Frame<8> f;
    f.enter_with({self, parent, search, fetch, render, current});
    put(f[0], LOADER_PARENT, f[1]);
    put(f[0], LOADER_SEARCH, f[2]);
    put(f[0], LOADER_FETCH, f[3]);
    put(f[0], LOADER_RENDER, f[4]);
    put(f[0], LOADER_CURRENT, f[5]);
    f[6] = halvex::ui::make_widget("Row", {integer(8), integer(0)});
    wcall(f[6], "setAlignItems", {str("center")});
    put(f[0], LOADER_ROW, f[6]);
    f[7] = halvex::ui::ui_muted(str(LOADING_TEXT));
    wcall(f[7], "setId", {str("apps-load-status")});
    wcall(f[7], "setFlex", {integer(1)});
    put(f[0], LOADER_STATUS, f[7]);
    wcall(f[6], "add", {f[7]});
    f[7] = halvex::ui::ui_button(str("重试"), tavun_closure_new(RETRY, sizeof RETRY - 1, &f[0], 1), boolean(false),
                                 str("apps-retry"));
    wcall(f[7], "setFlex", {integer(0)});
    wcall(f[7], "setVisible", {boolean(false)});
    put(f[0], LOADER_RETRY, f[7]);
    wcall(f[6], "add", {f[7]});
    wcall(f[1], "add", {f[6]});
    wcall(f[2], "onChange", {tavun_closure_new(SEARCH, sizeof SEARCH - 1, &f[0], 1)});
    // Comes last because load uses the status text, the retry button and the callables stored
    // above.
    tavun_call_method_dynamic(f[0], "load", 4, nullptr, 0);
    return f.leave(null());
}

Pval loader_load(Pval self) {
    // 0 self, 1 success, 2 failure
    Frame<3> f;
    f.enter_with({self});
    if (truthy(get(f[0], LOADER_LOADING)) || !current(f[0])) return f.leave(null());
    // Set before the fetch is called: if fetch answered at once, setting it afterwards would
    // overwrite the false written by `loaded` or `failed`, and later loads would return early.
    put(f[0], LOADER_LOADING, boolean(true));
    wcall(get(f[0], LOADER_RETRY), "setEnabled", {boolean(false)});
    wcall(get(f[0], LOADER_STATUS), "setText", {str(LOADING_TEXT)});
    f[1] = tavun_closure_new(LOADED, sizeof LOADED - 1, &f[0], 1);
    f[2] = tavun_closure_new(FAILED, sizeof FAILED - 1, &f[0], 1);
    // Fetch has to end in one of the two closures. If it calls neither, the loading flag stays set
    // and no further load starts.
    call(get(f[0], LOADER_FETCH), {f[1], f[2]});
    return f.leave(null());
}

Pval loader_new(Pval parent, Pval search, Pval fetch, Pval render, Pval current) {
    static const char NAME[] = "Halvex\\Client\\Controller\\ApplicationListLoader";
    Frame<6> f;
    f.enter_with({parent, search, fetch, render, current});
    // The constructor arguments are the adjacent slots 0 to 4, so the order given to enter_with
    // must be that of loader_construct's parameters after self.
    f[5] = tavun_new_dyn(str(NAME), &f[0], 5);
    return f.leave(f[5]);
}

std::span<const ClassRow> market_classes() { return MARKET_CLASSES; }

void register_market_classes() {
    register_market_submission();
    register_web_reference();
    halvex::app::register_classes(MARKET_CLASSES);
    // The counts cover the call's own argument plus the bound self, which comes last; `retry` gets
    // self alone.
    tavun::compiled::register_function(RETRY, retry, 1);
    tavun::compiled::register_function(SEARCH, search, 2);
    tavun::compiled::register_function(LOADED, loaded, 2);
    tavun::compiled::register_function(FAILED, failed, 2);
}

}  // namespace halvex::market
