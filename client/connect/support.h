// support.h - what the connect files share: property access by slot,
// members of arrays, method and static calls by name, closures over bound
// values and the page callables' calls.
#pragma once

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "connect.h"
#include "std_lib.h"
#include "ui.h"

namespace halvex::connect::detail {

// The script thread's value of type T, one per type: shared with its fibers,
// as a class's static state is (a login a fiber starts is its thread's).
template <class T>
T& script_state() {
    static const char key = 0;
    void* made = tavun_script_local(
        &key, []() -> void* { return new (std::nothrow) T; }, [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(made);
}

using namespace tavun::std_lib;
using tavun::compiled::call;

using halvex::app::call_method;
using halvex::app::call_static;
using halvex::app::closure;
using halvex::app::get;
using halvex::app::put;
inline Pval member(Pval array, const char* key) {
    return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : null();
}
// `$array[key]`: a missing key reads as null with PHP's undefined-key
// warning (a value that is no array counts as an empty one).
inline Pval indexed(Pval array, const char* key) {
    if (is_arr(array) && tavun_array_key_exists(str(key), array)) return tavun_array_get_quiet(array, str(key));
    const std::string message = std::string("Undefined array key \"") + key + "\"";
    tavun_diag_warning(message.data(), message.size());
    return null();
}
inline bool is_null(Pval v) { return type_of(v) == TAVUN_T_NULL || type_of(v) == TAVUN_T_ABSENT; }
inline bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
// A member as text: missing or null gives the empty string.
inline Pval text_of(Pval v) { return is_null(v) ? str("") : strval(v); }
// Whether every character of `s` passes `ok`.
inline bool all_of(std::string_view s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

inline Pval widget(const char* cls, std::initializer_list<Pval> args) { return halvex::ui::make_widget(cls, args); }
inline Pval wcall(Pval w, const char* name, std::initializer_list<Pval> args = {}) {
    return halvex::ui::widget_call(w, name, args);
}
inline void add(Pval column, Pval w) { wcall(column, "add", {w}); }

// A new empty PHP array.
inline Pval new_array() { return tavun_new_array(); }
inline Pval set(Pval array, const char* key, Pval v) { return tavun_array_set(array, str(key), v); }
// A new PHP list of the items, in order.
inline Pval list_of(std::initializer_list<Pval> items) {
    Pval a = new_array();
    for (Pval v : items) a = tavun_array_push(a, v);
    return a;
}
// Item `i` of a list; null when missing or not an array.
inline Pval at(Pval list, int64_t i) { return is_arr(list) ? tavun_array_get_quiet(list, integer(i)) : null(); }
// A member of a connector's configuration array.
inline Pval config_of(Pval self, const char* key) { return member(get(self, K_CONFIG), key); }
// An Android intent extra: [name, type, value].
inline Pval extra(const char* name, const char* type, Pval value) { return list_of({str(name), str(type), value}); }
// Whether the connectors hand over to the vendor's app: Device::platform()
// is "android" or "ios".
inline bool mode_is_app() {
    const Pval p = call_static("Device", "platform", {});
    return is_text(p, "android") || is_text(p, "ios");
}

// Makes `handler` the page-level back action of the phone layout when the
// phone controller's back handling is there; nothing on desktops.
void page_back(Pval handler);
// App::setTimeout(ms, callable).
void set_timeout(int64_t ms, Pval callable);
// App::openUrl for an address `openable_url` accepts; others are dropped.
void open_url(Pval url);

}  // namespace halvex::connect::detail
