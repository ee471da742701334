// support.h - what the desktop files share: property access by slot, calls
// of the controller's own operations by name (so an override runs),
// closures over bound values, and the guard every result handler and timer
// callback runs under.
#pragma once

#include <initializer_list>
#include <string_view>

#include "desktop.h"
#include "std_lib.h"
#include "ui.h"

namespace halvex::desktop {
// The controller's property initializer (the initial values of its table).
Pval controller_initialize(Pval self);
}  // namespace halvex::desktop

namespace halvex::desktop::detail {

using namespace tavun::std_lib;

using halvex::app::call_method;
using halvex::app::call_static;
using halvex::app::closure;
using halvex::app::get;
using halvex::app::put;
inline Pval member(Pval array, const char* key) { return tavun_array_get_quiet(array, str(key)); }
inline bool is_null(Pval v) { return type_of(v) == TAVUN_T_NULL || type_of(v) == TAVUN_T_ABSENT; }

// Whether the open conversation's composer stands: on its screen (section
// "creation"), or kept under the phone's camera screen (section "camera"),
// which returns to it as it was left.
inline bool composer_open(Pval self) {
    if (is_null(get(self, C_COMPOSER))) return false;
    Pval section = get(self, C_SECTION);
    if (!is_str(section)) return false;
    const std::string_view s = bytes(section);
    return s == "creation" || s == "camera";
}

// The most images one message carries (album, paste and camera alike).
constexpr int64_t MAX_PICKED_IMAGES = 6;

// The phone camera's photo named by the fresh key `id` (not the picked
// image's id): it stays in the data directory when its record goes.
inline Pval camera_photo_path(Pval self, std::string_view id) {
    return cat({bytes(strval(halvex::app::prop(get(self, C_CONFIG), "dataDirectory"))), "/camera-", id, ".jpg"});
}

// The values of a callback whose caller may give fewer arguments than it
// declares: the runtime leaves the missing ones absent and puts the bound
// values in the last `bound` parameters. `args` gets the call's arguments,
// `bound_out` the bound values.
inline void split_args(const Pval* p, int total, int bound, Pval* args, Pval* bound_out) {
    for (int i = 0; i < bound; i++) bound_out[i] = p[total - bound + i];
    for (int i = 0; i < total - bound; i++) args[i] = p[i];
}
inline Pval given_or(Pval v, Pval fallback) { return type_of(v) == TAVUN_T_ABSENT ? fallback : v; }

// Runs `entry` (a compiled entry of the listed values) under the entry
// guard. An exception is logged with its class and message and shown as the
// generic notice on `controller`'s page; the client goes on. Returns
// whether the entry threw.
bool guarded(Pval controller, const void* entry, std::initializer_list<Pval> args);
template <class F>
bool guarded(Pval controller, F* entry, std::initializer_list<Pval> args) {
    return guarded(controller, reinterpret_cast<const void*>(entry), args);
}

// The widget of a UI class.
inline Pval widget(const char* cls, std::initializer_list<Pval> args) { return halvex::ui::make_widget(cls, args); }
inline Pval wcall(Pval w, const char* name, std::initializer_list<Pval> args) {
    return halvex::ui::widget_call(w, name, args);
}

// The callbacks registered with the controller's classes.
void register_callbacks();
// The controller's timers, armed when their work appears: the 50 ms one
// (API client, launcher, web reading) and the conversation page's 500 ms
// layout and refresh and 1 s progress ones. Each disarms itself when a tick
// finds nothing to do.
void arm_transfer_timer(Pval controller);
void arm_conversation_timers(Pval controller);
void register_auth_callbacks();
void register_view_callbacks();
void register_home_callbacks();
void register_library_callbacks();
void register_market_callbacks();
void register_release_callbacks();
void register_market_entry_callbacks();
void register_connection_callbacks();
void register_creation_callbacks();
void register_recycle_callbacks();
void register_creation_view_callbacks();
void register_account_view_callbacks();


// The token of a verify or reset form: the "token" parameter of a pasted
// link's query ("" when the query has none), else the text itself.
Pval link_token(Pval text);

// A creation page's idempotency key, made once when the page is built and
// sent with every press of its submit button, whatever the name then is.
Pval creation_key();

// A new instance of a registered client class with `slots` properties
// (initializer run, no constructor).
Pval new_instance(uint32_t id, uint32_t slots, std::string_view name);

}  // namespace halvex::desktop::detail
