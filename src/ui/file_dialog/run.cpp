#include "ui/cocoa/cocoa.h"
#include "ui/file_dialog/file_dialog.h"
#include "ui/window_system/window_system.h"
#include "support/script_local.h"

namespace tavun::ui::file_dialog {

namespace {

struct Shown {
    Dialog* dialog = nullptr;
    uint64_t window = 0;
};
// Innermost last (a dialog's loop may show another); the script thread's,
// so a fiber started from a dialog's loop sees the dialog.
const support::ScriptLocal<std::vector<Shown>> SHOWN;

}  // namespace

Dialog* current() { return SHOWN->empty() ? nullptr : SHOWN->back().dialog; }
uint64_t current_window() { return SHOWN->empty() ? 0 : SHOWN->back().window; }

Ending run(Request request) {
    ws::WindowSystem& w = ws::current();
    Dialog dialog(std::move(request));
    if (dialog.folder().empty()) return Ending{Ending::Failed, {}, "no folder can be shown: " + dialog.status()};
    const std::string title = dialog.request().title.empty()
                                  ? std::string(dialog.request().mode == Mode::Save ? "Save" : "Open")
                                  : dialog.request().title;
    const ws::Handle h = w.create_window(ws::Size{Dialog::WIDTH, Dialog::HEIGHT}, ws::STYLE_TITLED | ws::STYLE_CLOSABLE);
    w.set_title(h, title);
    w.set_level(h, ws::LEVEL_FLOATING);
    SHOWN->push_back(Shown{&dialog, h});

    // Every event changes the dialog, repaints it, and ends the nested loop
    // once the dialog has its outcome.
    auto after = [&w, h, &dialog] {
        w.set_needs_display(h);
        if (dialog.done()) w.stop();
    };
    cocoa::OwnView views;
    views.draw = [&w, h, &dialog] {
        const double scale = w.backing_scale(h);
        Picture pic = paint(dialog, scale);
        if (!pic.pixels.empty()) w.show_buffer(h, pic.pixels.data(), pic.width, pic.height, scale);
    };
    views.mouse = [&w, &dialog, after](cocoa::Phase phase, uint8_t button, ws::Point p) {
        if (phase != cocoa::Phase::Press || button != 0) return;
        dialog.press(p.x, p.y, w.monotonic_ns() / 1000000);
        after();
    };
    views.wheel = [&dialog, after](ws::Point, double, double dy) {
        // Wheel deltas are positive away from the user: the list moves up.
        dialog.wheel(-dy * Dialog::ROW);
        after();
    };
    views.key = [&dialog, after](const std::string& name, uint32_t) {
        dialog.key(name);
        after();
    };
    views.text = [&dialog, after](const std::string& text) {
        dialog.type(text);
        after();
    };
    views.close = [&dialog, after] {
        dialog.cancel();
        after();
    };
    cocoa::set_own_view(h, views);
    w.center(h);
    w.order_front(h);
    w.set_needs_display(h);

    // The nested loop: the window system's own run, which delivers this
    // window's events, the UI's ticks (timers, the main queue) and the
    // display cycle of every window until the dialog stops it. Outside the
    // application's loop the tick timer is this loop's.
    const bool outer = cocoa::is_running();
    if (!outer) w.start_timer(1.0 / 60.0);
    w.run();
    if (!outer) w.stop_timer();

    // Closed while it is still the backend's own, so its closing is not
    // taken for the application's last window.
    w.close(h);
    cocoa::set_own_view(h, cocoa::OwnView{});
    SHOWN->pop_back();
    if (!dialog.done()) {
        // Something else ended the loop (a quit): the application's loop is
        // asked to end as well, and the dialog has no answer.
        if (outer) w.stop();
        dialog.fail("the dialog's loop ended before the dialog was closed");
    }
    return *dialog.outcome();
}

}  // namespace tavun::ui::file_dialog
