// The phone suite's fixture: the client harness with the client classes
// registered, the virtual phone host of the device hub on a platform of the
// test's choice ("android", "ios", or none for a desktop host), and a phone
// controller built on a phone configuration of that platform in the
// 390x844 window. The host records every Device::native call; the test
// shows or hides the soft keyboard and gives the system back action.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "desktop.h"
#include "harness.h"
#include "market.h"
#include "phone.h"

namespace phone_test {

using namespace client_test;
namespace d = halvex::desktop;
namespace p = halvex::phone;

inline Pval device(const char* method, std::initializer_list<Pval> args) {
    return tavun_call_static_dynamic("Device", 6, method, std::strlen(method), args.size() ? std::data(args) : nullptr,
                                     static_cast<uint32_t>(args.size()));
}
inline void simulate(const std::string& key, Pval value) { device("simulate", {S(key), value}); }

// The recorded native calls, "NAME JSON" each, oldest first.
inline std::vector<std::string> native_calls() {
    std::vector<std::string> out;
    const Pval log = device("log", {});
    for (uint64_t i = 0; i < tavun_array_iter_len(log); i++) {
        const std::string line = text(tavun_array_iter_val(log, i));
        if (line.rfind("native ", 0) == 0) out.push_back(line.substr(7));
    }
    return out;
}

// What the test callables saw, in order.
inline std::vector<std::string>& seen() {
    static std::vector<std::string> v;
    return v;
}

inline Pval g_ctl{};
inline Pval g_config{};
inline Pval g_held{};

class Phone {
public:
    struct Options {
        std::string platform;     // "android", "ios" or "" (no phone host)
        std::string saved_token;  // a saved session to restore at start
    };
    static Options on(std::string platform) {
        Options o;
        o.platform = std::move(platform);
        return o;
    }

    explicit Phone(ScriptedBackend::Script script) : Phone(std::move(script), Options{}) {}
    Phone(ScriptedBackend::Script script, Options o) : client_(std::move(script)) {
        static bool once = false;
        if (!once) {
            d::register_desktop_classes();
            tavun_gc_roots_static(&g_ctl);
            tavun_gc_roots_static(&g_config);
            tavun_gc_roots_static(&g_held);
            once = true;
        }
        seen().clear();
        device("useVirtual", {tavun_pval_bool(true)});
        simulate("phone.reset", tavun_pval_bool(true));
        if (!o.platform.empty()) simulate("phone.platform", S(o.platform));
        device("clearLog", {});
        p::back_forget();
        g_config = halvex::app::client_config_new(Pval{0, 0});
        tavun_object_set_named(g_config, "mobile", 6, tavun_pval_bool(true));
        tavun_object_set_named(g_config, "platform", 8, S(o.platform.empty() ? "macos" : o.platform));
        if (!o.saved_token.empty())
            halvex::app::session_store_save(halvex::app::session_store_new(g_config, S("user")), S(o.saved_token));
        static const char NAME[] = "Halvex\\Client\\Controller\\MobileController";
        g_ctl = tavun_new_dyn(S(NAME), &g_config, 1);
        call("run");
    }
    ~Phone() {
        p::back_forget();
        simulate("phone.reset", tavun_pval_bool(true));
        device("useVirtual", {tavun_pval_bool(false)});
    }

    Client& client() { return client_; }
    Pval ctl() const { return g_ctl; }

    Pval slot(uint32_t s) const { return tavun_object_get_prop(g_ctl.payload, g_ctl.tag, s); }
    void set(uint32_t s, Pval v) { tavun_object_set_prop(g_ctl.payload, g_ctl.tag, s, v); }
    int64_t revision() const { return tavun::std_lib::intval(slot(d::C_REVISION)); }

    Pval call(const std::string& name, std::initializer_list<Pval> args = {}) {
        return tavun_call_method_dynamic(g_ctl, name.data(), name.size(), args.size() ? std::data(args) : nullptr,
                                         static_cast<uint32_t>(args.size()));
    }

    std::string attr(const std::string& id, const std::string& name) const { return client_.attr(id, name); }
    bool exists(const std::string& id) const { return client_.exists(id); }
    std::string notice() const { return client_.attr("notice", "text"); }
    std::string notice_colour() const { return client_.attr("notice", "color"); }

    // The host shows or hides the soft keyboard; the event reaches the
    // controller through the device event queue on the next UI tick.
    void keyboard(bool shown) {
        simulate("phone.keyboard", tavun_pval_bool(shown));
        client_.advance(50);
    }
    // The system back action: whether the client handled it.
    bool back() {
        const bool handled = tavun_mobile_dispatch_back();
        ui_drain_main_queue();
        return handled;
    }

    size_t count(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : client_.backend().requests()) n += r.path == path;
        return n;
    }
    template <class F>
    bool until(F&& done, int64_t ms = 5000) {
        return client_.advance_until(std::forward<F>(done), ms);
    }
    // Ticks until the backend has seen `n` requests of `path`, and a little
    // more, so that their replies have been delivered.
    bool settle(const std::string& path, size_t n = 1) {
        const bool ok = until([&] { return count(path) >= n; });
        for (int i = 0; i < 20; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            client_.advance(50);
        }
        return ok;
    }
    // The signed-in state without a sign-in: a user record and the home.
    void sign_in_as(const std::string& user_json, const std::string& tab = "mine") {
        set(d::C_USER, J(user_json));
        call("home", {S(tab)});
    }
    // Ticks until the library page's list load has ended: the list drawn
    // (its status row hidden) or its failure shown.
    bool listed() {
        return until([&] {
            return client_.attr("apps-load-status", "qv:hidden") == "1" ||
                   client_.attr("apps-load-status", "text") == halvex::market::FAILED_TEXT;
        });
    }

private:
    mutable Client client_;
};

}  // namespace phone_test
