// Tavun\Native\Ios: the iOS host channel.
#include <cstring>

#include "channels.h"
#include "channels_support.h"

namespace tavun::native {

namespace {

using namespace channel_detail;

// register_ios registers url_handler and open_handler under these two names, and the rest of the
// code refers to them by name only: ios_listen passes the first to the host as a string, ios_open
// builds its closure from the second.
constexpr char URL_HANDLER[] = "__tavun_native_ios_url";
constexpr char OPEN_HANDLER[] = "__tavun_native_ios_opened";

// The key of this class's listener state.
const char LISTENERS_KEY = 0;

// The address of LISTENERS_KEY identifies the state; its value is never read.
ListenerState& state() { return listener_state(&LISTENERS_KEY); }

// The host's incoming-URL handler: every listener gets (url, source).
Pval url_handler(Pval url, Pval source) {
    Frame<3> f;
    // An absent source becomes "url", while an explicit null goes through text() and arrives as
    // "".
    f.enter_with({text(url), type_of(source) == TAVUN_T_ABSENT ? str("url") : text(source), state().listeners});
    // The length is read once, so a listener added by a callback during this loop first runs for
    // the next URL.
    const uint64_t n = tavun_array_iter_len(f[2]);
    for (uint64_t i = 0; i < n; i++) call(tavun_array_iter_val(f[2], i), {f[0], f[1]});
    return f.leave(null());
}

// open's completion: done(boolval(ok)).
Pval open_handler(Pval ok, Pval done) {
    Frame<1> f;
    f.enter_with({done});
    // `done` is the value ios_open bound into the closure. An absent result counts as null and so
    // reports false.
    call(f[0], {boolean(tavun_is_truthy(or_null(ok)))});
    return f.leave(null());
}

Pval m_available() { return ios_available(); }
Pval m_self() { return ios_self(); }
Pval m_open(Pval url, Pval universal, Pval done) {
    // Only an omitted `universal` becomes false; an explicit null goes into the payload unchanged.
    return ios_open(url, type_of(universal) == TAVUN_T_ABSENT ? boolean(false) : universal, or_null(done));
}
Pval m_can_open(Pval url) { return ios_can_open(url); }
Pval m_pasteboard_set(Pval type, Pval data) { return ios_pasteboard_set(type, data); }
Pval m_pasteboard_get(Pval type) { return ios_pasteboard_get(type); }
Pval m_listen(Pval callback) { return ios_listen(callback); }
Pval m_construct(Pval) { return null(); }

}  // namespace

Pval ios_available() { return boolean(platform_is("ios")); }

Pval ios_self() { return native_call("ios.self", tavun_new_array(), null()); }

Pval ios_open(Pval url, Pval universal, Pval done) {
    Frame<3> f;
    f.enter_with({tavun_array_set(tavun_new_array(), str("url"), url), universal, done});
    f[0] = tavun_array_set(f[0], str("universal"), f[1]);
    // Without `done` the host gets null instead of a closure, so open_handler never runs with
    // nothing to call.
    f[2] = is_nothing(f[2]) ? null() : closure_of(OPEN_HANDLER, f[2]);
    native_call("ios.open", f[0], f[2]);
    return f.leave(null());
}

Pval ios_can_open(Pval url) {
    Frame<1> f;
    f.enter_with({tavun_array_set(tavun_new_array(), str("url"), url)});
    f[0] = native_call("ios.canopen", f[0], null());
    // The host's reply is reduced by PHP truthiness: null, 0, "" and "0" all give false.
    return f.leave(boolean(tavun_is_truthy(f[0])));
}

Pval ios_pasteboard_set(Pval type, Pval data) {
    Frame<2> f;
    f.enter_with({tavun_array_set(tavun_new_array(), str("type"), type), data});
    // The data travels as base64 of its string form, so "Hi" is sent as "SGk=" and null as "".
    f[1] = tavun_base64_encode(text(f[1]));
    f[0] = tavun_array_set(f[0], str("data"), f[1]);
    native_call("ios.pasteboard.set", f[0], null());
    return f.leave(null());
}

Pval ios_pasteboard_get(Pval type) {
    Frame<1> f;
    f.enter_with({tavun_array_set(tavun_new_array(), str("type"), type)});
    f[0] = native_call("ios.pasteboard.get", f[0], null());
    // A reply that is not a string gives null, which callers can tell apart from an empty string.
    if (type_of(f[0]) != TAVUN_T_STRING) return f.leave(null());
    return f.leave(tavun_base64_decode(f[0]));
}

Pval ios_listen(Pval callback) {
    ListenerState& s = state();
    // The callback is stored before the host is asked, so a URL arriving during that call already
    // finds it. Duplicates are kept: a callback added twice runs twice per URL.
    s.listeners = tavun_array_push(s.listeners, callback);
    if (s.listening) return null();
    s.listening = true;
    native_call("ios.listen", tavun_new_array(), str(URL_HANDLER));
    return null();
}

void register_ios(uint32_t id) {
    static const char NAME[] = "Tavun\\Native\\Ios";
    tavun_register_class(id, NAME, sizeof NAME - 1, 0, nullptr, 0, nullptr, 0, 0);
    auto method = [id](const char* name, const void* entry, uint32_t arity, uint32_t flags) {
        tavun_register_method_gc(id, name, std::strlen(name), entry, arity, flags, TAVUN_FUNCTION_GC_ABI);
    };
    // The last argument is 1 for the static methods and 0 for the constructor, whose single
    // parameter is the object itself.
    method("available", reinterpret_cast<const void*>(m_available), 0, 1);
    method("self", reinterpret_cast<const void*>(m_self), 0, 1);
    method("open", reinterpret_cast<const void*>(m_open), 3, 1);
    method("canOpen", reinterpret_cast<const void*>(m_can_open), 1, 1);
    method("pasteboardSet", reinterpret_cast<const void*>(m_pasteboard_set), 2, 1);
    method("pasteboardGet", reinterpret_cast<const void*>(m_pasteboard_get), 1, 1);
    method("listen", reinterpret_cast<const void*>(m_listen), 1, 1);
    method("__construct", reinterpret_cast<const void*>(m_construct), 1, 0);
    register_function(URL_HANDLER, url_handler, 2);
    register_function(OPEN_HANDLER, open_handler, 2);
}

void reset_channels() {
    channel_detail::reset_android();
    channel_detail::reset_ios();
}

namespace channel_detail {
// Clearing `listening` too makes the next ios_listen ask the host again.
void reset_ios() { state().reset(); }
}  // namespace channel_detail

}  // namespace tavun::native
