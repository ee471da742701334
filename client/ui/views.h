// views.h - the helpers the shared views are written with: key reads as
// PHP writes them, closures over bound values, reference cells for the
// state a view's callbacks share, and static calls by class name.
#pragma once

#include <cstring>
#include <initializer_list>

#include "std_lib.h"
#include "ui.h"

namespace halvex::ui::views {

using namespace tavun::std_lib;

// `$array[key] ?? null`: no warning, absent for a missing key or a value
// that is no array.
inline Pval member(Pval array, const char* key) {
    return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent();
}
// `$array[key]` as the runtime reads it: null for a missing key, with no
// warning of its own (`indexed` in client/connect/support.h gives PHP's).
inline Pval index(Pval array, const char* key) { return tavun_array_get(array, str(key)); }
// Missing or null.
inline bool none(Pval v) { return type_of(v) == TAVUN_T_ABSENT || type_of(v) == TAVUN_T_NULL; }
inline Pval or_null(Pval v, Pval d) { return none(v) ? d : v; }

using halvex::app::closure;

// A reference cell holding `v`, as the value a closure binds.
inline Pval cell(Pval v) { return tavun_pval_reference(tavun_ref_new(v)); }
inline Pval get(Pval ref) {
    return type_of(ref) == TAVUN_T_REFERENCE ? *reinterpret_cast<Pval*>(ref.payload) : ref;
}
inline void set(Pval ref, Pval v) {
    if (type_of(ref) == TAVUN_T_REFERENCE) *reinterpret_cast<Pval*>(ref.payload) = tavun_share(v);
}

using halvex::app::call_static;
// Whether a class of that name with that method is registered.
inline bool has_method(const char* cls, const char* name) {
    return truthy(tavun_fn_method_exists(str(cls), str(name)));
}

inline Pval add(Pval box, Pval child) { return widget_call(box, "add", {child}); }
inline Pval set_id(Pval w, Pval id) { return widget_call(w, "setId", {id}); }
inline Pval visible(Pval w, bool on) { return widget_call(w, "setVisible", {boolean(on)}); }

// `new Column(spacing, padding)` and `new Row(spacing, padding)`.
inline Pval column(int64_t spacing, int64_t padding) { return make_widget("Column", {integer(spacing), integer(padding)}); }
inline Pval row(int64_t spacing, int64_t padding) { return make_widget("Row", {integer(spacing), integer(padding)}); }

// A measured text width as a number.
inline double number(Pval v) {
    if (type_of(v) == TAVUN_T_INT) return static_cast<double>(int_of(v));
    Pval f = type_of(v) == TAVUN_T_FLOAT ? v : tavun_floatval(v);
    double d;
    std::memcpy(&d, &f.payload, sizeof d);
    return d;
}

// Registers the closures of each view (called with the classes).
void register_actions_closures();
void register_delivery_closures();
void register_market_closures();

}  // namespace halvex::ui::views
