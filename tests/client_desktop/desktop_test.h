// The desktop suite's fixture: the client harness with the desktop classes
// registered, a controller built on a configuration of the test's choice
// (a persisting one, so that saved sessions and drafts reach secure
// storage), and the callables the tests hand the controller.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "desktop.h"
#include "harness.h"
#include "market.h"
#include "support.h"

namespace desktop_test {

using namespace client_test;
namespace d = halvex::desktop;

// What the test callbacks saw, in order.
inline std::vector<std::string>& seen() {
    static std::vector<std::string> v;
    return v;
}
// What the recording error callback returns.
inline Pval& error_return() {
    static Pval v = tavun_pval_null();
    return v;
}

inline Pval record_ok(Pval data) {
    seen().push_back("ok " + json(data));
    return tavun_pval_null();
}
// The user record the controller held when the error callback ran.
inline std::string& user_at_error() {
    static std::string v;
    return v;
}
inline Pval g_ctl_for_error{};
inline Pval record_error(Pval result) {
    seen().push_back("error " + json(tavun_array_get_quiet(result, S("status"))));
    if (g_ctl_for_error.tag) user_at_error() = json(tavun_object_get_prop(g_ctl_for_error.payload, g_ctl_for_error.tag, d::C_USER));
    return error_return();
}
inline Pval throwing(Pval) {
    tavun::std_lib::throw_new("RuntimeException", S("malformed reply"));
    return tavun_pval_null();
}
inline Pval throwing0() {
    tavun::std_lib::throw_new("RuntimeException", S("layout failed"));
    return tavun_pval_null();
}

// A stand-in for what the controller's timers tick (the launcher, the
// progress box): it counts its ticks in its public "ticks".
inline Pval ticker_tick(Pval self) {
    tavun_object_set_prop(self.payload, self.tag, 0,
                          tavun_pval_int(tavun::std_lib::intval(tavun_object_get_prop(self.payload, self.tag, 0)) + 1));
    return tavun_pval_null();
}
inline Pval ticker_initialize(Pval self) {
    tavun_object_set_prop(self.payload, self.tag, 0, tavun_pval_int(0));
    return tavun_pval_null();
}
inline void register_ticker() {
    static constexpr halvex::app::Property PROPS[] = {{'+', "ticks"}};
    static const halvex::app::Method METHODS[] = {
        halvex::app::method("tick", ticker_tick, 1, halvex::app::METHOD_INSTANCE)};
    static const halvex::app::ClassRow ROWS[] = {{901, "DesktopTestTicker", halvex::app::NO_PARENT, PROPS, METHODS,
                                                  reinterpret_cast<const void*>(&ticker_initialize)}};
    halvex::app::register_classes(ROWS);
}

// The controller and its configuration, rooted once for the process.
inline Pval g_ctl{};
inline Pval g_config{};
// A value a test keeps across calls that may collect.
inline Pval g_held{};

class Desktop {
public:
    struct Options {
        bool persist = false;     // a configuration whose stores persist
        std::string saved_token;  // saved in the session store before start
        bool mobile = false;
        std::string controller_class;  // a subclass of the controller, by name
    };
    // A configuration whose stores persist, with `token` saved first.
    static Options persisting(std::string token = "") {
        Options o;
        o.persist = true;
        o.saved_token = std::move(token);
        return o;
    }

    explicit Desktop(ScriptedBackend::Script script) : Desktop(std::move(script), Options{}) {}
    Desktop(ScriptedBackend::Script script, Options o) : client_(std::move(script)) {
        static bool once = false;
        if (!once) {
            d::register_desktop_classes();
            register_ticker();
            tavun::compiled::register_function("desktop_test_ok", record_ok, 1);
            tavun::compiled::register_function("desktop_test_error", record_error, 1);
            tavun::compiled::register_function("desktop_test_throw", throwing, 1);
            tavun::compiled::register_function("desktop_test_throw0", throwing0, 0);
            tavun_gc_roots_static(&g_ctl);
            tavun_gc_roots_static(&g_config);
            tavun_gc_roots_static(&g_held);
            once = true;
        }
        seen().clear();
        error_return() = tavun_pval_null();
        auto& settings = halvex::app::build_settings();
        const char* platform = settings.platform;
        if (o.persist) settings.platform = "windows";
        g_config = halvex::app::client_config_new(Pval{0, 0});
        settings.platform = platform;
        if (o.mobile) tavun_object_set_named(g_config, "mobile", 6, tavun_pval_bool(true));
        if (!o.saved_token.empty())
            halvex::app::session_store_save(halvex::app::session_store_new(g_config, S("user")), S(o.saved_token));
        if (o.controller_class.empty()) g_ctl = d::controller_new(g_config);
        else g_ctl = tavun_new_dyn(S(o.controller_class), &g_config, 1);
        g_ctl_for_error = g_ctl;
        user_at_error().clear();
        call("run");
    }

    // The client quits (its window closes) and starts again on the same
    // data folder and secure storage: a configuration and a controller of
    // the build's own platform, as a start of the executable makes them.
    void restart() {
        halvex::ui::widget_call(client_.window_value(), "close", {});
        ui_drain_main_queue();
        g_config = halvex::app::client_config_new(Pval{0, 0});
        g_ctl = d::controller_new(g_config);
        g_ctl_for_error = g_ctl;
        call("run");
    }

    Client& client() { return client_; }
    Pval ctl() const { return g_ctl; }
    Pval config() const { return g_config; }

    Pval slot(uint32_t s) const { return tavun_object_get_prop(g_ctl.payload, g_ctl.tag, s); }
    void set(uint32_t s, Pval v) { tavun_object_set_prop(g_ctl.payload, g_ctl.tag, s, v); }
    std::string slot_json(uint32_t s) const { return json(slot(s)); }
    int64_t revision() const { return tavun::std_lib::intval(slot(d::C_REVISION)); }

    Pval call(const std::string& name, std::initializer_list<Pval> args = {}) {
        return tavun_call_method_dynamic(g_ctl, name.data(), name.size(), args.size() ? std::data(args) : nullptr,
                                         static_cast<uint32_t>(args.size()));
    }
    // A property of an object held in a controller property, by name.
    Pval of(uint32_t s, const char* name) const { return halvex::app::prop(slot(s), name); }

    std::string notice() const { return client_.attr("notice", "text"); }
    std::string notice_colour() const { return client_.attr("notice", "color"); }
    bool exists(const std::string& id) const { return client_.exists(id); }

    size_t count(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : client_.backend().requests()) n += r.path == path;
        return n;
    }
    std::vector<BackendRequest> requests(const std::string& path) const {
        std::vector<BackendRequest> out;
        for (const auto& r : client_.backend().requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    template <class F>
    bool until(F&& done, int64_t ms = 5000) {
        return client_.advance_until(std::forward<F>(done), ms);
    }
    // Ticks until the backend has seen `n` requests of `path` and a little
    // more, so that their replies have been delivered.
    bool settle(const std::string& path, size_t n = 1) {
        const bool ok = until([&] { return count(path) >= n; });
        for (int i = 0; i < 20; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            client_.advance(50);
        }
        return ok;
    }
    // The signed-in state without a sign-in: a user record and a frame.
    void sign_in_as(const std::string& user_json) {
        set(d::C_USER, J(user_json));
        call("home");
    }
    // Ticks until the library page's list load has ended: the list drawn
    // (its status row hidden) or its failure shown. A successful list reply
    // empties the notice line, so a test that writes one on that page waits
    // for it first.
    bool listed() {
        return until([&] {
            return client_.attr("apps-load-status", "qv:hidden") == "1" ||
                   client_.attr("apps-load-status", "text") == halvex::market::FAILED_TEXT;
        });
    }

private:
    mutable Client client_;
};

inline Pval closure_of(const char* name) { return tavun_closure_new(name, std::strlen(name), nullptr, 0); }

}  // namespace desktop_test
