// channels_support.h - what the two native-channel classes share: the
// Device::native and Device::platform calls, member reads and the listener
// state of one class.
#pragma once

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "compiled.h"
#include "std_lib.h"

namespace tavun::native::channel_detail {

using namespace tavun::compiled;

// A class's `listeners` (an array) and `listening`: the script thread's
// (tavun_script_local), so that a fiber sees the listeners its thread added
// and the host is asked once. The array is a root of every thread that works
// on it: a fiber's thread roots it too while the fiber runs there.
struct ListenerState {
    Pval listeners{0, TAVUN_T_NULL};
    bool listening = false;
    void root() {
        // The states this thread has rooted; a thread's roots end with it.
        static thread_local std::vector<const ListenerState*> rooted_here;
        if (std::find(rooted_here.begin(), rooted_here.end(), this) != rooted_here.end()) return;
        if (type_of(listeners) == TAVUN_T_NULL) listeners = tavun_new_array();
        tavun_gc_roots_static(&listeners);
        rooted_here.push_back(this);
    }
    void reset() {
        root();
        listeners = tavun_new_array();
        listening = false;
    }
};

// The script thread's state of the class whose key is `key`.
inline ListenerState& listener_state(const void* key) {
    void* made = tavun_script_local(
        key, []() -> void* { return new (std::nothrow) ListenerState; },
        [](void* p) { delete static_cast<ListenerState*>(p); });
    auto* s = static_cast<ListenerState*>(made);
    s->root();
    return *s;
}

inline bool is_nothing(Pval v) { return type_of(v) == TAVUN_T_NULL || type_of(v) == TAVUN_T_ABSENT; }
inline Pval or_null(Pval v) { return type_of(v) == TAVUN_T_ABSENT ? null() : v; }
// PHP's string conversion.
inline Pval text(Pval v) { return type_of(v) == TAVUN_T_STRING ? v : tavun_strval(or_null(v)); }
// $array["key"] and $array[i] without a warning; null when missing or not
// an array.
inline Pval at(Pval array, const char* key) {
    return type_of(array) == TAVUN_T_ARRAY ? tavun_array_get_quiet(array, str(key)) : null();
}
inline Pval index(Pval array, int64_t i) {
    return type_of(array) == TAVUN_T_ARRAY ? tavun_array_get_quiet(array, integer(i)) : null();
}
// A value as an array key: null as "", the rest as PHP takes it.
inline Pval key_of(Pval v) { return is_nothing(v) ? str("") : v; }

inline Pval device_call(const char* method, const Pval* args, uint32_t count) {
    return tavun_call_static_dynamic("Device", 6, method, std::char_traits<char>::length(method), args, count);
}
// Device::native(name, payload, callback); the callback slot is always given.
inline Pval native_call(const char* name, Pval payload, Pval callback) {
    const Pval args[3] = {str(name), payload, callback};
    return device_call("native", args, 3);
}
inline bool platform_is(std::string_view name) {
    const Pval p = device_call("platform", nullptr, 0);
    return type_of(p) == TAVUN_T_STRING && string_bytes(p) == name;
}
// A closure over one bound value.
inline Pval closure_of(const char* function, Pval bound) {
    return tavun_closure_new(function, std::char_traits<char>::length(function), &bound, 1);
}
[[noreturn]] inline void throw_exception(const char* cls, Pval message) { tavun::std_lib::throw_new(cls, message); }

void reset_android();
void reset_ios();

}  // namespace tavun::native::channel_detail
