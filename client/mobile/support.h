// support.h - what the account centre's files share: property access by
// slot, members of arrays as PHP reads them, calls by name, closures over
// bound values, the kits' widgets and the screen-generation test.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "mobile.h"
#include "std_lib.h"
#include "ui.h"

namespace halvex::mobile::detail {

using namespace tavun::std_lib;
using tavun::compiled::call;

using halvex::app::call_method;
using halvex::app::call_static;
using halvex::app::closure;
using halvex::app::get;
using halvex::app::put;
// `$array[key] ?? null`, absent for a missing key or a value that is no array.
inline Pval member(Pval array, const char* key) {
    return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent();
}
inline bool is_null(Pval v) { return type_of(v) == TAVUN_T_NULL || type_of(v) == TAVUN_T_ABSENT; }
inline bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
inline Pval or_null(Pval v) { return is_absent(v) ? null() : v; }
// A member as text: missing or null gives "".
inline Pval text_of(Pval v) { return is_null(v) ? str("") : strval(v); }

inline bool has_method(const char* cls, const char* name) {
    return truthy(tavun_fn_method_exists(str(cls), str(name)));
}
inline Pval widget(const char* cls, std::initializer_list<Pval> args) { return halvex::ui::make_widget(cls, args); }
inline Pval wcall(Pval w, const char* name, std::initializer_list<Pval> args = {}) {
    return halvex::ui::widget_call(w, name, args);
}
inline void add(Pval box, Pval w) { wcall(box, "add", {w}); }
inline Pval column(int64_t spacing, int64_t padding) { return widget("Column", {integer(spacing), integer(padding)}); }
inline Pval row(int64_t spacing, int64_t padding) { return widget("Row", {integer(spacing), integer(padding)}); }

// The kits with their defaults: MobileUi::text(text, size), MobileUi::muted
// (text, size), MobileUi::button(label, click, variant, id), Ui::title.
inline Pval m_text(Pval text, int64_t size = 14) { return halvex::ui::mobile_text(text, integer(size), absent()); }
inline Pval m_muted(Pval text, int64_t size = 12) { return halvex::ui::mobile_muted(text, integer(size)); }
inline Pval m_button(Pval label, Pval click, const char* variant = "normal", const char* id = "") {
    return halvex::ui::mobile_button(label, click, str(variant), str(id));
}
inline Pval title(Pval text, int64_t size) { return halvex::ui::ui_title(text, integer(size)); }

// A new PHP array and `$array[key] = v`.
inline Pval new_array() { return tavun_new_array(); }
inline Pval set(Pval array, const char* key, Pval v) { return tavun_array_set(array, str(key), v); }
// The filter record: purpose, days and app, in that order.
inline Pval filters_of(Pval purpose, int64_t days, Pval app) {
    Pval a = set(new_array(), "purpose", purpose);
    a = set(a, "days", integer(days));
    return set(a, "app", app);
}

// `$array[key] = v` on an array held elsewhere (a property, a cell): the
// array to store back.
inline Pval set_cow(Pval array, Pval key, Pval v) { return tavun_array_set_cow(array, key, v); }
inline Pval push_cow(Pval array, Pval v) { return tavun_array_push_cow(array, v); }

// A desktop ledger row (Desktop\AccountView::ledgerRow, or the same look
// here while that class is not registered).
void ledger_row(Pval list, Pval cells, Pval click);

// Whether `generation` is still the instance's screen generation.
inline bool current(Pval self, Pval generation) { return identical(get(self, A_GENERATION), generation); }

// `$this->request(method, path, body, success, key, failure)`, always with
// all six arguments.
inline void send(Pval self, const char* method, Pval path, Pval body, Pval success, Pval key, Pval failure) {
    call(get(self, A_REQUEST), {str(method), path, body, success, key, failure});
}
inline void go(Pval self, const char* target, Pval value) { call(get(self, A_NAVIGATE), {str(target), value}); }

// Dialog::confirm(message, title, answer, first, second).
inline void confirm(Pval message, Pval title_text, Pval answer, const char* first, const char* second) {
    call_static("Dialog", "confirm", {message, title_text, answer, str(first), str(second)});
}
// Whether a dialog answer is the int 1 (the second button).
inline bool second_button(Pval index) { return is_int(index) && int_of(index) == 1; }


// Registers the callbacks of each file.
void register_shell_callbacks();
void register_home_callbacks();
void register_bills_callbacks();
void register_history_callbacks();
void register_settings_callbacks();
void register_storage_callbacks();
void register_help_callbacks();

}  // namespace halvex::mobile::detail
