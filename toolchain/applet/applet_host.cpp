// Tavun\Applet\Applet and Tavun\Applet\AppletException (see applet_host.h).
#include "applet_host.h"

#include <cstring>
#include <string_view>

#include "std_lib.h"

namespace tavun::applet_host {

using namespace tavun::compiled;
using tavun::std_lib::bytes;
using tavun::std_lib::cat;
using tavun::std_lib::or_default;
using tavun::std_lib::truthy;
using tavun::std_lib::identical;
using tavun::std_lib::is_arr;

namespace {

// Prepares an applet through the runtime's applet server, opens it in a WebView and keeps the
// state of the running applet in the ten slots of a host object. applet_open chains the two
// halves: applet_installation yields a record, and applet_open_prepared turns that record into a
// view, a host object and, unless embedded, a window. From then on control comes back through
// closures bound to the host, which pass events to applet_received, applet_failed and
// applet_closed; these read and write the slots and call the program's callbacks. The closed flag
// gates message and error delivery, and register_applet must run before anything here is used.
constexpr char APPLET_NAME[] = "Tavun\\Applet\\Applet";
constexpr char EXCEPTION_NAME[] = "Tavun\\Applet\\AppletException";
constexpr char VIEW_MESSAGE[] = "__tavun_applet_view_message";
constexpr char VIEW_ERROR[] = "__tavun_applet_view_error";
constexpr char WINDOW_CLOSED[] = "__tavun_applet_window_closed";
constexpr int64_t JSON_UNESCAPED_SLASHES_UNICODE = 320;
constexpr int64_t E_USER_WARNING = 512;

// Both ids are written only in register_applet and read when a host object or an exception is
// created, so registration has to be finished before any thread starts preparing or opening an
// applet.
uint32_t g_applet_class = 0;
uint32_t g_exception_class = 0;

Pval get(Pval self, uint32_t slot) { return tavun_object_get_prop(self.payload, self.tag, slot); }
void put(Pval self, uint32_t slot, Pval v) { tavun_object_set_prop(self.payload, self.tag, slot, v); }
bool nothing(Pval v) { return type_of(v) == TAVUN_T_ABSENT || type_of(v) == TAVUN_T_NULL; }
// `$array[key] ?? null`.
Pval opt(Pval array, const char* key) {
    Pval v = type_of(array) == TAVUN_T_ARRAY ? tavun_array_get_quiet(array, str(key)) : null();
    return type_of(v) == TAVUN_T_ABSENT ? null() : v;
}
// A key that is present but null counts as missing and yields the fallback, while false and 0 are
// kept as given. With {"width": null} and a fallback of 480 the result is 480.
Pval opt_or(Pval array, const char* key, Pval fallback) {
    Pval v = opt(array, key);
    return nothing(v) ? fallback : v;
}
Pval method(Pval object, std::string_view name, std::initializer_list<Pval> args = {}) {
    return tavun_call_method_dynamic(object, name.data(), name.size(), args.size() ? std::data(args) : nullptr,
                                     static_cast<uint32_t>(args.size()));
}
Pval widget(const char* cls, std::initializer_list<Pval> args) {
    return tavun_new_builtin_object(cls, std::strlen(cls), args.size() ? std::data(args) : nullptr,
                                    static_cast<uint32_t>(args.size()));
}
// The bound value reaches the function after the arguments of the event: view_message gets
// (message, self), and window_closed, whose event brings no arguments of its own, gets just
// (self).
Pval closure_over(const char* name, Pval bound) { return tavun_closure_new(name, std::strlen(name), &bound, 1); }

// Throws AppletException with `message` and code 0. The frame holds only
// values, so nothing is skipped by the throw.
[[noreturn]] void refuse(Pval message) {
    // The slot count of 5 has to match the five entries of EXCEPTION_PROPS in register_applet.
    Pval e = tavun_new_object(static_cast<int32_t>(g_exception_class), 5, EXCEPTION_NAME, sizeof EXCEPTION_NAME - 1);
    tavun_exception_init(e, message, integer(0));
    throw_value(e);
}

// Sets all ten slots, eight to null and the two flags to false. It would wipe a view or an info
// record that was already stored, so it has to run before construct.
Pval initialize(Pval self) {
    for (uint32_t s : {A_VIEW, A_WINDOW, A_INFO, A_ON_CLOSE, A_ON_MESSAGE, A_ON_ERROR, A_ON_READY, A_LAST_ERROR})
        put(self, s, null());
    put(self, A_READY, boolean(false));
    put(self, A_IS_CLOSED, boolean(false));
    return null();
}

Pval construct(Pval self, Pval info, Pval view) {
    put(self, A_INFO, info);
    put(self, A_VIEW, view);
    return null();
}

bool closed_now(Pval self) { return truthy(get(self, A_IS_CLOSED)); }

// The view's callbacks and the window's close handler, over the host object.
Pval view_message(Pval message, Pval self) { return applet_received(self, message); }
Pval view_error(Pval error, Pval self) { return applet_failed(self, tavun_strval(or_default(error, null()))); }
Pval window_closed(Pval self) {
    applet_closed(self);
    return boolean(true);
}

Pval m_installation(Pval source, Pval options, Pval mode) { return applet_installation(source, options, mode); }
Pval m_prepare_update(Pval source, Pval options) { return applet_prepare_update(source, options); }
Pval m_prepare_open(Pval source, Pval options) { return applet_prepare_open(source, options); }
Pval m_open_prepared(Pval installation, Pval options) { return applet_open_prepared(installation, options); }
Pval m_open(Pval source, Pval options) { return applet_open(source, options); }
Pval m_window(Pval self) { return get(self, A_WINDOW); }

}  // namespace

// ---- preparation ----

Pval applet_installation(Pval source, Pval options, Pval mode) {
    // 0 source, 1 options, 2 mode, 3 trust, 4 params, 5 descriptor, 6 http,
    // 7 result
    Frame<8> f;
    f.enter_with({or_default(source, null()), or_default(options, null()), or_default(mode, null())});
    // Missing options become empty containers here, so the serve call gets a value in each
    // position.
    f[3] = opt_or(f[1], "trust", tavun_new_array());
    // The default is an object rather than an array because an empty object encodes as {} and an
    // empty array as [], so an applet opened without params still receives a JSON object.
    f[4] = opt_or(f[1], "params", tavun_new_stdclass());
    f[4] = tavun_json_encode_flags(f[4], integer(JSON_UNESCAPED_SLASHES_UNICODE));
    f[5] = f[0];
    // Without an "installation" option the server gets the bare source, and the mode is not sent
    // at all. With one, it gets a record carrying source, scope and mode. For example,
    // installation true with storage "notes" and mode "open" becomes {source, scope: "notes",
    // mode: "open"}, since a value that is not an array is replaced by an empty one; an array
    // keeps its other keys.
    if (!nothing(opt(f[1], "installation"))) {
        f[5] = opt(f[1], "installation");
        f[5] = type_of(f[5]) == TAVUN_T_ARRAY ? tavun_share(f[5]) : tavun_new_array();
        f[5] = tavun_array_set_cow(f[5], str("source"), tavun_share(f[0]));
        f[5] = tavun_array_set_cow(f[5], str("scope"), tavun_share(opt(f[1], "storage")));
        f[5] = tavun_array_set_cow(f[5], str("mode"), tavun_share(f[2]));
    }
    f[6] = opt_or(f[1], "http", tavun_new_array());
    f[7] = call("__tavun_applet_serve", {f[5], f[3], f[4], f[6]});
    // The server reports failure through an "error" key in its answer. For source "demo.pkg" and
    // error "bad manifest" the exception reads "Applet::open(demo.pkg): bad manifest". The same
    // prefix is used when the call came from applet_prepare_update. Slots 3 and 4 can be reused
    // because trust and params have already been sent.
    if (!nothing(opt(f[7], "error"))) {
        f[3] = tavun_strval(f[0]);
        f[4] = tavun_strval(opt(f[7], "error"));
        f[3] = cat({"Applet::open(", bytes(f[3]), "): ", bytes(f[4])});
        refuse(f[3]);
    }
    return f.leave(f[7]);
}

// The record is dropped and null returned, but a refusal inside applet_installation still reaches
// the caller as an exception.
Pval applet_prepare_update(Pval source, Pval options) {
    applet_installation(source, options, str("stage"));
    return null();
}

Pval applet_prepare_open(Pval source, Pval options) { return applet_installation(source, options, str("open")); }

// ---- opening ----

Pval applet_open_prepared(Pval installation, Pval options) {
    // 0 installation, 1 options, 2 view, 3 applet, 4 scratch, 5 window
    Frame<6> f;
    f.enter_with({or_default(installation, null()), or_default(options, null())});
    // Checked before any widget is made, so this refusal has nothing to close.
    f[4] = tavun_call_static_dynamic("WebView", 7, "isAvailable", 11, nullptr, 0);
    if (!truthy(f[4])) refuse(str("Applet::open: native WebView backend is unavailable"));
    f[0] = type_of(f[0]) == TAVUN_T_ARRAY ? tavun_share(f[0]) : tavun_new_array();
    f[2] = widget("WebView", {});
    method(f[2], "serveDirectory", {opt(f[0], "dir"), opt(f[0], "host"), boolean(true)});
    // Storage is taken before the host object exists. The call passes null as its third argument
    // to take the storage and answers with a string handle on success; any other type is a
    // refusal, and the view, the one widget made so far, is closed first. The handle goes into the
    // record under "storage", where the URL step below and applet_closed look for it.
    if (!nothing(opt(f[1], "storage"))) {
        f[4] = call("__tavun_applet_storage", {opt(f[0], "host"), opt(f[1], "storage"), null()});
        f[0] = tavun_array_set_cow(f[0], str("storage"), tavun_share(f[4]));
        if (type_of(f[4]) != TAVUN_T_STRING) {
            method(f[2], "close");
            refuse(str("无法打开小程序数据目录，可能已有实例正在使用"));
        }
    }
    f[3] = tavun_new_object(static_cast<int32_t>(g_applet_class), APPLET_SLOTS, APPLET_NAME, sizeof APPLET_NAME - 1);
    // The order matters: the initializer clears the slots, then construct fills info and view.
    // Swapped, the host would lose both.
    tavun_initialize_object(f[3]);
    construct(f[3], f[0], f[2]);
    // Both handlers are attached before navigate, so a page that posts its ready message or fails
    // early in loading already has a host to report to. If no callback is set by then, the ready
    // flag and the last error are remembered in their slots.
    method(f[2], "onMessage", {closure_over(VIEW_MESSAGE, f[3])});
    method(f[2], "onError", {closure_over(VIEW_ERROR, f[3])});
    // The handle is joined on with "&", so the record's url must already carry a query part.
    // Handle "h1" adds "&storage=h1".
    f[4] = nothing(opt(f[0], "storage")) ? str("") : tavun_concat(str("&storage="), tavun_strval(opt(f[0], "storage")));
    f[4] = tavun_concat(tavun_strval(opt(f[0], "url")), f[4]);
    method(f[2], "navigate", {f[4]});
    // With mode "embed" no window is made and A_WINDOW stays null; the program places the result
    // of view() in its own layout. Any other mode, or none, opens a window, 480 by 640 unless the
    // options say otherwise.
    if (!identical(opt_or(f[1], "mode", str("window")), str("embed"))) {
        f[4] = opt(f[1], "title");
        if (nothing(f[4]))
            f[4] = identical(opt(f[0], "name"), str("")) ? opt(f[0], "id") : opt(f[0], "name");
        f[5] = widget("Window", {f[4], opt_or(f[1], "width", integer(480)), opt_or(f[1], "height", integer(640))});
        method(f[5], "setContent", {f[2]});
        method(f[5], "onClose", {closure_over(WINDOW_CLOSED, f[3])});
        // Stored before show, so that a callback running while the window appears can already
        // reach it through window().
        put(f[3], A_WINDOW, f[5]);
        method(f[5], "show");
    }
    return f.leave(f[3]);
}

Pval applet_open(Pval source, Pval options) {
    Frame<3> f;
    f.enter_with({source, type_of(options) == TAVUN_T_ABSENT ? tavun_new_array() : options});
    f[2] = applet_prepare_open(f[0], f[1]);
    return f.leave(applet_open_prepared(f[2], f[1]));
}

// ---- the host object ----

Pval applet_view(Pval self) { return get(self, A_VIEW); }
Pval applet_info(Pval self) { return get(self, A_INFO); }

Pval applet_on_message(Pval self, Pval callback) {
    put(self, A_ON_MESSAGE, or_default(callback, null()));
    return self;
}

// If the page is already ready and the applet still open, the callback runs at once and is not
// stored. Otherwise it waits in A_ON_READY, replacing an earlier one, until applet_received takes
// it out.
Pval applet_on_ready(Pval self, Pval callback) {
    Frame<2> f;
    f.enter_with({self, or_default(callback, null())});
    if (truthy(get(f[0], A_READY)) && !closed_now(f[0])) {
        if (!nothing(f[1])) call(f[1]);
    } else {
        put(f[0], A_ON_READY, f[1]);
    }
    return f.leave(f[0]);
}

Pval applet_on_error(Pval self, Pval callback) {
    Frame<2> f;
    f.enter_with({self, or_default(callback, null())});
    put(f[0], A_ON_ERROR, f[1]);
    // Replays the latest error to a callback that was set too late to hear it. A_LAST_ERROR is not
    // cleared, so a second onError call replays the same error to its own callback.
    if (!nothing(get(f[0], A_LAST_ERROR)) && !closed_now(f[0]) && !nothing(f[1])) call(f[1], {get(f[0], A_LAST_ERROR)});
    return f.leave(f[0]);
}

Pval applet_on_close(Pval self, Pval callback) {
    put(self, A_ON_CLOSE, or_default(callback, null()));
    return self;
}

Pval applet_post_message(Pval self, Pval message) {
    Frame<1> f;
    f.enter_with({self});
    method(get(f[0], A_VIEW), "postMessage", {or_default(message, null())});
    return f.leave(f[0]);
}

// Sorts what the page posts. An array with a non-null "__tavun_applet_ready" or
// "__tavun_applet_error" entry is a control message and is not passed to onMessage; ready wins if
// both are present. Everything else goes to the message callback, or is dropped if none is set.
// After closing, nothing is delivered.
Pval applet_received(Pval self, Pval message) {
    // 0 self, 1 message, 2 callback
    Frame<3> f;
    f.enter_with({self, or_default(message, null())});
    if (closed_now(f[0])) return f.leave(null());
    if (is_arr(f[1]) && !nothing(opt(f[1], "__tavun_applet_ready"))) {
        put(f[0], A_READY, boolean(true));
        f[2] = get(f[0], A_ON_READY);
        // Emptied before the call, so a page that reports ready again, for instance after a
        // reload, does not run the same callback twice.
        put(f[0], A_ON_READY, null());
        if (!nothing(f[2])) call(f[2]);
        return f.leave(null());
    }
    if (is_arr(f[1]) && !nothing(opt(f[1], "__tavun_applet_error"))) {
        applet_failed(f[0], tavun_strval(opt(f[1], "__tavun_applet_error")));
        return f.leave(null());
    }
    f[2] = get(f[0], A_ON_MESSAGE);
    if (!nothing(f[2])) call(f[2], {f[1]});
    return f.leave(null());
}

Pval applet_failed(Pval self, Pval error) {
    // 0 self, 1 error, 2 callback
    Frame<3> f;
    f.enter_with({self, or_default(error, null())});
    if (closed_now(f[0])) return f.leave(null());
    // Recorded before the callback is looked up, so onError can replay it even if it was first
    // reported as a warning. Without a callback, error "boom" in the applet with id "demo" raises
    // the warning "applet demo: boom".
    put(f[0], A_LAST_ERROR, f[1]);
    f[2] = get(f[0], A_ON_ERROR);
    if (!nothing(f[2])) {
        call(f[2], {f[1]});
    } else {
        f[2] = tavun_concat(str("applet "), tavun_strval(opt(get(f[0], A_INFO), "id")));
        f[2] = tavun_concat(f[2], str(": "));
        f[2] = tavun_concat(f[2], tavun_strval(f[1]));
        call("trigger_error", {f[2], integer(E_USER_WARNING)});
    }
    return f.leave(null());
}

Pval applet_close(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    if (closed_now(f[0])) return f.leave(null());
    method(get(f[0], A_VIEW), "close");
    // Closing the window may run its close handler and with it applet_closed. The direct call
    // below is then harmless, since it finds neither a storage entry nor a close callback left; an
    // embedded applet has no window and depends on that call.
    if (!nothing(get(f[0], A_WINDOW))) method(get(f[0], A_WINDOW), "close");
    applet_closed(f[0]);
    return f.leave(null());
}

// Reached from close(), from the window's handler or as a method, possibly more than once. Storage
// goes first, then the closed flag is set and the other callbacks dropped, and the close callback
// runs last, so it sees an applet that is fully closed. The view, the window and the last error
// stay in their slots.
Pval applet_closed(Pval self) {
    // 0 self, 1 info, 2 callback
    Frame<3> f;
    f.enter_with({self});
    f[1] = get(f[0], A_INFO);
    if (!nothing(opt(f[1], "storage"))) {
        // Releasing passes the handle as the third argument, where taking the storage passed null.
        call("__tavun_applet_storage", {opt(f[1], "host"), str(""), opt(f[1], "storage")});
        // Released once: the entry is gone before anything else can run.
        f[1] = tavun_array_unset_cow(tavun_share(get(f[0], A_INFO)), str("storage"));
        put(f[0], A_INFO, f[1]);
    }
    put(f[0], A_IS_CLOSED, boolean(true));
    put(f[0], A_ON_READY, null());
    put(f[0], A_ON_MESSAGE, null());
    put(f[0], A_ON_ERROR, null());
    f[2] = get(f[0], A_ON_CLOSE);
    if (!nothing(f[2])) {
        // Taken out of its slot before it runs, so a callback that calls close() or closed() again
        // does not start itself a second time.
        put(f[0], A_ON_CLOSE, null());
        call(f[2]);
    }
    return f.leave(null());
}

// ---- registration ----

void register_applet(uint32_t applet_id, uint32_t exception_id) {
    g_applet_class = applet_id;
    g_exception_class = exception_id;
    // The entries must stay in the order of AppletSlot, and their number must equal APPLET_SLOTS,
    // because the code above reaches the properties by slot number.
    static const char PROPS[] =
        "-view\tTavun\\Applet\\Applet\n-window\tTavun\\Applet\\Applet\n-info\tTavun\\Applet\\Applet\n"
        "-onClose\tTavun\\Applet\\Applet\n-onMessage\tTavun\\Applet\\Applet\n-onError\tTavun\\Applet\\Applet\n"
        "-onReady\tTavun\\Applet\\Applet\n-ready\tTavun\\Applet\\Applet\n-lastError\tTavun\\Applet\\Applet\n"
        "-isClosed\tTavun\\Applet\\Applet";
    tavun_register_class(applet_id, APPLET_NAME, sizeof APPLET_NAME - 1, 0, PROPS, sizeof PROPS - 1, nullptr, 0, 0);
    // The casts to void* hide the signatures from the compiler, so each arity has to be kept in
    // step by hand. It counts self for instance methods: postMessage is 2 for (self, message), and
    // the static prepareOpen is 2 for (source, options).
    auto m = [applet_id](const char* name, const void* entry, uint32_t arity, uint32_t flags) {
        tavun_register_method_gc(applet_id, name, std::strlen(name), entry, arity, flags, TAVUN_FUNCTION_GC_ABI);
    };
    constexpr uint32_t STATIC = 1, INSTANCE = 0;
    m("installation", reinterpret_cast<const void*>(m_installation), 3, STATIC);
    m("prepareUpdate", reinterpret_cast<const void*>(m_prepare_update), 2, STATIC);
    m("prepareOpen", reinterpret_cast<const void*>(m_prepare_open), 2, STATIC);
    m("openPrepared", reinterpret_cast<const void*>(m_open_prepared), 2, STATIC);
    m("open", reinterpret_cast<const void*>(m_open), 2, STATIC);
    m("__construct", reinterpret_cast<const void*>(construct), 3, INSTANCE);
    m("view", reinterpret_cast<const void*>(applet_view), 1, INSTANCE);
    m("window", reinterpret_cast<const void*>(m_window), 1, INSTANCE);
    m("info", reinterpret_cast<const void*>(applet_info), 1, INSTANCE);
    m("onMessage", reinterpret_cast<const void*>(applet_on_message), 2, INSTANCE);
    m("onReady", reinterpret_cast<const void*>(applet_on_ready), 2, INSTANCE);
    m("postMessage", reinterpret_cast<const void*>(applet_post_message), 2, INSTANCE);
    m("onError", reinterpret_cast<const void*>(applet_on_error), 2, INSTANCE);
    m("failed", reinterpret_cast<const void*>(applet_failed), 2, INSTANCE);
    m("received", reinterpret_cast<const void*>(applet_received), 2, INSTANCE);
    m("onClose", reinterpret_cast<const void*>(applet_on_close), 2, INSTANCE);
    m("close", reinterpret_cast<const void*>(applet_close), 1, INSTANCE);
    m("closed", reinterpret_cast<const void*>(applet_closed), 1, INSTANCE);
    tavun_register_class_initializer(applet_id, reinterpret_cast<const void*>(initialize));
    static const char EXCEPTION_PROPS[] =
        "#message\tRuntimeException\n#code\tRuntimeException\n#file\tRuntimeException\n#line\tRuntimeException\n"
        "-trace\tRuntimeException";
    static const char EXTENDS[] = "extends:RuntimeException";
    tavun_register_class(exception_id, EXCEPTION_NAME, sizeof EXCEPTION_NAME - 1, 0, EXCEPTION_PROPS,
                         sizeof EXCEPTION_PROPS - 1, EXTENDS, sizeof EXTENDS - 1, 0);
    // These names are the ones closure_over is given, and the arities include the bound host, so
    // view_message has 2 for one message plus the host.
    register_function(VIEW_MESSAGE, view_message, 2);
    register_function(VIEW_ERROR, view_error, 2);
    register_function(WINDOW_CLOSED, window_closed, 1);
}

}  // namespace tavun::applet_host
