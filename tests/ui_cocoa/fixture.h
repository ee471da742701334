// The backend suite's bench: each test body runs on a fresh thread (its
// own UI context, backend state and window system) with the fake window
// system installed and every toolkit hook recording its call.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ui/cocoa/cocoa.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "ui/window_system/fake/fake.h"

namespace cocoatest {

using namespace tavun;
using namespace tavun::ui;
namespace cocoa = tavun::ui::cocoa;
using ws::FakeWindowSystem;

// Must be created and destroyed on the thread that runs the test, since the hooks and the window
// system it installs belong to that thread.
struct Bench {
    FakeWindowSystem* fake = nullptr;
    std::vector<std::string> calls;  // the toolkit hooks, in call order

    Bench() {
        auto f = std::make_unique<FakeWindowSystem>();
        // The raw pointer is taken before the move, which leaves f empty. Ownership goes to
        // install, so the bench never deletes the fake.
        fake = f.get();
        ws::install(std::move(f));
        // The hooks render_if_needed and caret_rect are not set here; a test that needs one sets
        // it itself.
        cocoa::Toolkit& t = cocoa::toolkit();
        t.anim_tick = [this](uint64_t dt) {
            calls.push_back("anim " + std::to_string(dt));
            // The hook stands in for the toolkit's animation step, so it also has to move the
            // context's clock on.
            with_context([&](UiContext& c) { c.clock += dt; });
        };
        t.drain_main_queue = [this] { calls.push_back("drain"); };
        t.webview_sync = [this](WidgetId id, ws::Handle) { calls.push_back("sync " + std::to_string(id)); };
        t.poll_titles = [this] { calls.push_back("titles"); };
        t.safepoint = [this] { calls.push_back("safepoint"); };
        t.webview_shutdown = [this] { calls.push_back("webview shutdown"); };
        t.pointer_down = [this](WidgetId id, int32_t x, int32_t y, uint8_t b) {
            calls.push_back("down " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                            std::to_string(b));
        };
        t.pointer_up = [this](WidgetId id, int32_t x, int32_t y, uint8_t b) {
            calls.push_back("up " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                            std::to_string(b));
        };
        t.pointer_move = [this](WidgetId id, int32_t x, int32_t y) {
            calls.push_back("move " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y));
        };
        t.pointer_leave = [this](WidgetId id) { calls.push_back("leave " + std::to_string(id)); };
        t.wheel = [this](WidgetId id, int32_t x, int32_t y, int32_t dx, int32_t dy) {
            calls.push_back("wheel " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                            std::to_string(dx) + "," + std::to_string(dy));
        };
        t.window_drop = [this](WidgetId id, const std::vector<std::string>& paths) {
            std::string s = "drop " + std::to_string(id);
            for (const auto& p : paths) s += " " + p;
            calls.push_back(s);
        };
        // The window id is left out, so expected lines need only the key name and modifier bits,
        // as in "key A 1".
        t.key_down = [this](WidgetId, const std::string& name, uint32_t mods) {
            calls.push_back("key " + name + " " + std::to_string(mods));
        };
        // The code point is written in decimal: "a" gives "char 97".
        t.char_input = [this](uint32_t c) { calls.push_back("char " + std::to_string(c)); };
        // The quotes make an emptied composition visible as ime "".
        t.ime_composition = [this](const std::string& s) { calls.push_back("ime \"" + s + "\""); };
    }
    ~Bench() {
        // The hooks hold this bench's address, so they are dropped before it goes away.
        cocoa::toolkit() = cocoa::Toolkit{};
        ws::install(nullptr);
    }
    // A copy would leave the hooks recording into the first bench.
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Empties the record as it hands it over, so a test can discard earlier calls and compare just
    // what follows.
    std::vector<std::string> take_calls() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

inline WidgetId make_window(const std::string& title, int32_t w, int32_t h) {
    KindData k = make_kind(WidgetKind::Window);
    auto& win = std::get<kinds::Window>(k);
    // The reference points into k, so the fields must be filled before k is moved into the tree.
    win.title = title;
    win.width = w;
    win.height = h;
    win.current_width = w;
    win.current_height = h;
    return insert_widget(std::move(k));
}

// Finds a window only after the loop has opened it, and only on the bench's thread.
inline ws::Handle handle_of(WidgetId id) {
    for (const cocoa::CWin& r : cocoa::windows())
        if (r.id == id) return r.window;
    // This failure does not stop the test; the caller goes on with handle 0.
    ADD_FAILURE() << "no record for window " << id;
    return 0;
}

// Runs `body` on a new thread with a bench of its own, and waits.
inline void on_bench(const std::function<void(Bench&)>& body) {
    // Capturing by reference is fine because join waits. A failed ASSERT in the body leaves just
    // the body, and the bench is still torn down.
    std::thread t([&] {
        Bench b;
        body(b);
    });
    t.join();
}

}  // namespace cocoatest
