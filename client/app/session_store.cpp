// Halvex\Shared\SessionStore: one string value of the client in the
// runtime's secure storage under a key bound to the backend origin, with the
// carry-over from the former brand's key. A Windows desktop and Android
// keep values between runs (and only while HALVEX_NO_RESTORE is unset);
// elsewhere the store reads as empty and writes nothing. The Linux desktop
// takes the branch of the macOS desktop it stands in for: it keeps no
// session token between runs. (The draft store keeps drafts everywhere, see
// draft_store.cpp.)
#include "app.h"
#include "std_lib.h"

namespace halvex::app {

using namespace tavun::std_lib;

namespace {

Pval secure(std::string_view method, std::initializer_list<Pval> args) {
    static const char CLASS[] = "SecureStorage";
    return tavun_call_static_dynamic(CLASS, sizeof CLASS - 1, method.data(), method.size(), std::data(args),
                                     static_cast<uint32_t>(args.size()));
}

using halvex::app::get;

}  // namespace

Pval session_store_construct(Pval self, Pval config, Pval name) {
    // 0 self, 1 config, 2 name, 3 origin hash, 4 platform
    Frame<5> f;
    f.enter_with({self, config, name});
    f[2] = strval(f[2]);
    f[3] = sha256_hex(prop(f[1], "origin"));
    f[4] = strval(prop(f[1], "platform"));
    const std::string_view platform = bytes(f[4]);
    const bool mobile = truthy(prop(f[1], "mobile"));
    bool persistent = (!mobile && platform == "windows") || platform == "android";
    if (persistent) persistent = !truthy(environment_get(str("HALVEX_NO_RESTORE")));
    tavun_object_set_prop(f[0].payload, f[0].tag, SESSION_KEY, cat({"halvex.", bytes(f[2]), ".", bytes(f[3])}));
    tavun_object_set_prop(f[0].payload, f[0].tag, SESSION_LEGACY_KEY, cat({"pemtor.", bytes(f[2]), ".", bytes(f[3])}));
    tavun_object_set_prop(f[0].payload, f[0].tag, SESSION_PERSISTENT, boolean(persistent));
    return f.leave(null());
}

Pval session_store_get(Pval self) {
    Frame<3> f;
    f.enter_with({self});
    if (!truthy(get(f[0], SESSION_PERSISTENT))) return f.leave(str(""));
    f[1] = strval(secure("get", {get(f[0], SESSION_KEY), str("")}));
    if (!bytes(f[1]).empty()) return f.leave(f[1]);
    f[2] = strval(secure("get", {get(f[0], SESSION_LEGACY_KEY), str("")}));
    if (!bytes(f[2]).empty()) secure("set", {get(f[0], SESSION_KEY), f[2]});
    return f.leave(f[2]);
}

Pval session_store_save(Pval self, Pval value) {
    Frame<2> f;
    f.enter_with({self, value});
    if (!truthy(get(f[0], SESSION_PERSISTENT))) return f.leave(null());
    secure("set", {get(f[0], SESSION_KEY), f[1]});
    secure("delete", {get(f[0], SESSION_LEGACY_KEY)});
    return f.leave(null());
}

Pval session_store_clear(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    if (!truthy(get(f[0], SESSION_PERSISTENT))) return f.leave(null());
    secure("delete", {get(f[0], SESSION_KEY)});
    secure("delete", {get(f[0], SESSION_LEGACY_KEY)});
    return f.leave(null());
}

Pval session_store_new(Pval config, Pval name) {
    static const char NAME[] = "Halvex\\Shared\\SessionStore";
    Frame<3> f;
    f.enter_with({config, name});
    f[2] = tavun_new_object(SESSION_STORE_CLASS, SESSION_SLOTS, NAME, sizeof NAME - 1);
    tavun_initialize_object(f[2]);
    session_store_construct(f[2], f[0], f[1]);
    return f.leave(f[2]);
}

}  // namespace halvex::app
