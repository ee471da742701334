// The client test harness: the client's compiled classes in-process, the UI
// headless, a temporary HOME with the client's data and secure folders, the
// backend origin pointing at a scripted backend on 127.0.0.1 that records
// every request's bytes, and the hooks a test drives the client with, all
// reached through the live widget tree by widget id:
//   click, type, toggle, hover and focus a widget; answer an open dialog by
//   its button's label; press a key; queue the answers of the save and open
//   panels; set the window's width; advance the UI timers in
//   50 ms ticks together with a test wall clock that time() and microtime()
//   read; measureText at a fixed 10 px a character for exact fitting.
// Input goes through the UI's own input entries (pointer and text events),
// so callbacks run as they would for a user. Later client suites build on
// this file.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "client_api/api_test.h"
#include "harness_internals.h"
#include "std_lib.h"
#include "support/scripted_backend.h"
#include "ui.h"
#include "widget_tree.h"

namespace client_test {

using namespace api_test;

#if defined(__SANITIZE_ADDRESS__)
// The harness runs the client without the collector, so the heap values it
// replaces (copy-on-write tables, their entry storage) are never freed here;
// in the program the collector frees them. Leak checking is off for the
// thread that runs the client.
inline const bool g_client_leaks_unchecked = (__lsan_disable(), true);
#endif

class Client {
public:
    // 2026-01-02 03:04:05 UTC: the wall clock the client sees at start.
    static constexpr int64_t START_NS = 1767323045LL * 1000000000LL;

    explicit Client(ScriptedBackend::Script script)
        : backend_(std::make_unique<ScriptedBackend>(std::move(script))) {
        setenv("HOME", (root_ / "home").c_str(), 1);
        std::system(("mkdir -p '" + root_ / "home" + "' '" + root_ / "secure" + "'").c_str());
        setenv("HALVEX_CLIENT_DATA", (root_ / "data").c_str(), 1);
        setenv("TAVUN_SECURE_DIR", (root_ / "secure").c_str(), 1);
        setenv("HALVEX_CLIENT_ORIGIN", backend_->origin().c_str(), 1);
        static bool registered = false;
        if (!registered) {
            register_all();
            halvex::ui::register_ui_classes();
            registered = true;
        }
        ui_set_headless(tavun_pval_int(1));
        internals::bind_device_callbacks();
        internals::set_wall_time(START_NS);
        config_ = halvex::app::client_config_new(Pval{0, 0});
        tavun_gc_roots_static(&config_);
    }
    ~Client() {
        // The test ends with none of its workers still running: a reply
        // still on its way (a slow one) would otherwise reach the next test
        // of the process. It ends here, while the backend that answers it is
        // still up (at most 20 s: a hang check).
        for (int i = 0; i < 4000 && internals::running_threads() > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Its controllers' repeating timers end with it: a tick runs at most
        // 128 timer callbacks, and timers left by earlier tests would
        // otherwise take a later test's share.
        internals::drop_timers();
        internals::forget_keyboard_focus();
        internals::set_wall_time(std::nullopt);
        internals::set_fixed_text_advance(0);
        internals::clear_file_dialog_answers();
        for (const char* v : {"HALVEX_CLIENT_DATA", "TAVUN_SECURE_DIR", "HALVEX_CLIENT_ORIGIN"}) unsetenv(v);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ScriptedBackend& backend() { return *backend_; }
    Pval config() const { return config_; }
    const Scratch& root() const { return root_; }

    // The main window (the UI's current window), or 0 when none is open.
    uint64_t window() const { return internals::current_window(); }
    // The window's handle value (an int with the widget-handle mark).
    Pval window_value() const { return Pval{window(), TAVUN_T_INT | (uint64_t{TAVUN_AUX_WIDGET_HANDLE} << 32)}; }

    // The live tree of the main window as the inspection service exports it.
    std::string tree() const {
        ui_canvas_render(window_value());
        return text(halvex::ui::widget_call(window_value(), "exportXml", {}));
    }
    // An attribute of the element with `id` (empty when absent).
    std::string attr(const std::string& id, const std::string& name) const {
        return widget_tree::attr(tree(), id, name);
    }
    bool exists(const std::string& id) const { return widget_tree::element_of(tree(), id) != std::string::npos; }
    Box box(const std::string& id) const {
        const std::string xml = tree();
        const std::optional<Box> b = widget_tree::box(xml, id);
        if (!b) ADD_FAILURE() << "no widget with id " << id << " in\n" << xml;
        return b.value_or(Box{});
    }

    // ---- input, as a user gives it ----
    void click(const std::string& id) {
        const Box b = box(id);
        ui_pointer_event(window_value(), S("down"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
        ui_pointer_event(window_value(), S("up"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
        ui_drain_main_queue();
    }
    // Clicks the `n`-th widget (from 0, in document order) labelled `label`.
    void click_label(const std::string& label, size_t n = 0) {
        const std::string xml = tree();
        const std::vector<size_t> at = widget_tree::labelled(xml, label);
        if (n >= at.size()) {
            ADD_FAILURE() << "no widget " << n << " labelled " << label << " in\n" << xml;
            return;
        }
        const Box b = widget_tree::box_at(xml, at[n]);
        ui_pointer_event(window_value(), S("down"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
        ui_pointer_event(window_value(), S("up"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
        ui_drain_main_queue();
    }
    size_t count_label(const std::string& label) const { return widget_tree::labelled(tree(), label).size(); }
    void toggle(const std::string& id) { click(id); }
    void focus(const std::string& id) { click(id); }
    void hover(const std::string& id) {
        const Box b = box(id);
        ui_pointer_event(window_value(), S("move"), tavun_pval_int(b.cx()), tavun_pval_int(b.cy()), tavun_pval_int(0));
        ui_drain_main_queue();
    }
    void type(const std::string& id, const std::string& text_value) {
        focus(id);
        ui_canvas_type_text(window_value(), S(text_value));
        ui_drain_main_queue();
    }
    // An input method composes `marked` in the focused field, then commits
    // `committed`.
    void commit_composition(const std::string& marked, const std::string& committed) {
        internals::input_method_commit(marked, committed);
        ui_drain_main_queue();
    }
    // Presses the button of the open dialog whose label is `label`.
    bool answer_dialog(const std::string& label) {
        ui_canvas_render(window_value());
        const auto at = internals::dialog_button(window(), label);
        if (!at) return false;
        ui_pointer_event(window_value(), S("down"), tavun_pval_int(at->x), tavun_pval_int(at->y), tavun_pval_int(0));
        ui_pointer_event(window_value(), S("up"), tavun_pval_int(at->x), tavun_pval_int(at->y), tavun_pval_int(0));
        ui_drain_main_queue();
        return true;
    }
    // A key press as the host delivers it ("Enter", "Escape", ...).
    void press_key(const std::string& key) {
        ui_key_event(window_value(), S(key), tavun_pval_int(0));
        ui_drain_main_queue();
    }
    // The answer of the next file panel: the chosen path, or nullopt for a
    // cancel; and the file name the last panel suggested.
    void answer_file_dialog(std::optional<std::string> path) { internals::queue_file_dialog_answer(std::move(path)); }
    std::string file_dialog_name() const { return internals::last_file_dialog_name(); }
    void set_width(int64_t width) {
        const Box b = window_box();
        halvex::ui::widget_call(window_value(), "setSize", {tavun_pval_int(width), tavun_pval_int(b.height)});
        ui_canvas_render(window_value());
    }
    // Advances the UI timers and the wall clock together, in 50 ms ticks.
    void advance(int64_t ms) {
        for (int64_t done = 0; done < ms; done += 50) {
            const int64_t step = std::min<int64_t>(50, ms - done);
            internals::advance_wall_time(step * 1000000);
            ui_tick(tavun_pval_null(), tavun_pval_int(step));
            ui_drain_main_queue();
        }
    }
    // Ticks until `done` holds or `ms` pass; whether it held. Real workers
    // (the API client's) finish in real time, so before each tick it waits
    // a little, and while workers run up to 50 ms for one of them to end:
    // on a loaded machine (or under a sanitizer) a worker's round trip can
    // take longer than the clock's whole budget would otherwise allow.
    template <class F>
    bool advance_until(F&& done, int64_t ms = 5000) {
        for (int64_t t = 0; t < ms; t += 50) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int64_t busy = internals::running_threads();
            for (int i = 0; i < 45 && busy > 0 && internals::running_threads() >= busy; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            advance(50);
        }
        return done();
    }
    // measureText at 10 px a character.
    void fixed_text_metrics() { internals::set_fixed_text_advance(10); }

private:
    Box window_box() const {
        const std::string xml = tree();
        Box b;
        const size_t a = xml.find("qv:box=\"", xml.find("<Window"));
        if (a != std::string::npos) std::sscanf(xml.c_str() + a + 8, "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height);
        return b;
    }

    Scratch root_;
    std::unique_ptr<ScriptedBackend> backend_;
    Pval config_{};
};

}  // namespace client_test
