// The exported entries that run the UI: run and tick, the main-thread
// queue, async work and the headless switch. Each converts its arguments
// by the UI rules and raises, at its own boundary, what a callback threw
// while capture is not active.
#include "errors/errors.h"
#include "ui/anim/anim.h"
#include "ui/api/args.h"
#include "ui/entries.h"
#include "ui/mod/canvas.h"
#include "ui/mod/feed.h"
#include "ui/mod/frame.h"
#include "ui/mod/present.h"
#include "ui/mod/queue.h"
#include "ui/mod/run.h"
#include "value/pval.h"

using namespace tavun;

namespace tavun::ui::entry {

// Gives 0 once run::app_run returns; the window's result is not reported.
Pval app_run(Pval window) {
    return errors::boundary([&] {
        ui::run::app_run(ui::api::entry_int(window));
        return value::integer(0);
    });
}

// The first argument is ignored. Zero and negative times advance by 0, because a cast of -1 to
// uint64_t would ask for an enormous step.
Pval tick(Pval, Pval ms) {
    return errors::boundary([&] {
        int64_t v = ui::api::entry_int(ms);
        ui::anim::advance(v > 0 ? static_cast<uint64_t>(v) : 0);
        return value::null();
    });
}

Pval drain_main_queue(void) {
    // The count comes straight from queue::drain(). The boundary matters here, since draining runs
    // queued callbacks that may throw.
    return errors::boundary([&] { return value::integer(ui::queue::drain()); });
}

Pval invoke_on_main_with_arg(Pval callable, Pval argument) {
    return errors::boundary([&] { return value::boolean(ui::queue::post(callable, argument)); });
}
// Needs no boundary of its own: it goes through the exported two-argument entry, which has one,
// with null as the argument.
Pval invoke_on_main(Pval callable) { return ui_invoke_on_main_with_arg(callable, value::null()); }

Pval async(Pval work, Pval done) {
    return errors::boundary([&] {
        ui::queue::async(work, done);
        // True whenever nothing was thrown, so it says nothing about how the work turned out.
        return value::boolean(true);
    });
}

Pval set_headless(Pval flag) {
    return errors::boundary([&] {
        // Only the integer 0 switches headless off. A value of any other type, null included,
        // switches it on.
        bool off = type_code(flag) == TAVUN_T_INT && flag.payload == 0;
        ui::run::set_headless(!off);
        return value::null();
    });
}

}  // namespace tavun::ui::entry

// ---- input and the headless canvas ----

namespace {
ui::WidgetId win_of(Pval v) { return static_cast<ui::WidgetId>(ui::api::entry_int(v)); }
int32_t i32(Pval v) { return ui::api::to_i32(v); }
}  // namespace

namespace tavun::ui::entry {

Pval pointer_event(Pval window, Pval kind, Pval x, Pval y, Pval button) {
    // Arguments are converted inside the lambda, here and in the entries below, so that an
    // exception from a conversion meets the same boundary as one from a handler.
    return errors::boundary([&] {
        // Only the low 8 bits of the button are kept: 257 arrives as 1.
        return value::integer(ui::canvas_entry::pointer_event(win_of(window), ui::api::entry_string(kind), i32(x),
                                                              i32(y), static_cast<uint8_t>(ui::api::entry_int(button))));
    });
}

Pval wheel_event(Pval window, Pval x, Pval y, Pval dx, Pval dy) {
    // Goes straight to feed, with position and deltas all narrowed to 32 bits by the same rule.
    return errors::boundary(
        [&] { return value::boolean(ui::feed::wheel(win_of(window), i32(x), i32(y), i32(dx), i32(dy))); });
}

Pval key_event(Pval window, Pval key, Pval modifiers) {
    return errors::boundary([&] {
        // Takes the key by name and passes it unchanged, with modifiers. canvas_key_press instead
        // takes numbers, which key_press() turns into a name or a typed character, and it has no
        // modifiers.
        return value::boolean(ui::feed::key_down(win_of(window), ui::api::entry_string(key),
                                                 static_cast<uint32_t>(ui::api::entry_int(modifiers))));
    });
}

Pval canvas_click(Pval window, Pval x, Pval y) {
    // Reports the press only, as click() drops the result of the release.
    return errors::boundary([&] { return value::integer(ui::canvas_entry::click(win_of(window), i32(x), i32(y))); });
}

Pval canvas_key_press(Pval window, Pval character, Pval key_code) {
    return errors::boundary([&] {
        return value::boolean(ui::canvas_entry::key_press(win_of(window), ui::api::entry_int(character),
                                                          ui::api::entry_int(key_code)));
    });
}

Pval canvas_type_text(Pval window, Pval text) {
    return errors::boundary([&] {
        (void)win_of(window);
        // The converted window is dropped, because typed characters reach feed::char_input without
        // one. The result is the number accepted, which can be below the length of the text.
        return value::integer(ui::canvas_entry::type_text(ui::api::entry_string(text)));
    });
}

Pval canvas_render(Pval window) {
    return errors::boundary([&] {
        ui::present::render(win_of(window));
        // Hands back the caller's own value, not a converted id.
        return window;
    });
}

Pval canvas_get_pixel(Pval window, Pval x, Pval y) {
    return errors::boundary([&] {
        // The point stays 64 bits wide here, unlike pointer positions; pixel() does the range
        // check after scaling.
        return value::integer(
            ui::canvas_entry::pixel(win_of(window), ui::api::entry_int(x), ui::api::entry_int(y)));
    });
}

Pval canvas_export_png(Pval window, Pval path) {
    // The frame is rendered and encoded before the path is looked at, so even a refused path costs
    // a render. The result is the image as a string, the byte count, or -1.
    return errors::boundary(
        [&] { return ui::canvas_entry::deliver(ui::canvas_entry::encode(win_of(window), true), path); });
}
Pval canvas_export_ppm(Pval window, Pval path) {
    // Differs from the PNG entry only in the format flag.
    return errors::boundary(
        [&] { return ui::canvas_entry::deliver(ui::canvas_entry::encode(win_of(window), false), path); });
}

Pval canvas_get_focused(void) {
    return errors::boundary([&] { return value::integer(ui::canvas_entry::focused()); });
}

Pval widget_at_rest(Pval widget) {
    return errors::boundary([&] {
        std::optional<WidgetId> id = ui::api::handle_of(widget);
        // A value that is no widget handle gives false without borrowing the context.
        return value::boolean(id && with_context([&](UiContext& ctx) { return ui::at_rest(ctx, *id); }));
    });
}

}  // namespace tavun::ui::entry

#include <cstring>
#include <string>

#include "ui/window_system/window_system.h"

// Returns 0 for headless, 1 for a window server and -1 for none. The reason is written only with
// -1; otherwise the buffer stays untouched.
extern "C" TAVUN_API int tavun_ui_window_system(char* why, size_t cap) {
    std::string reason;
    switch (ui::ws::availability(reason)) {
        case ui::ws::Availability::Headless: return 0;
        case ui::ws::Availability::Server: return 1;
        case ui::ws::Availability::Missing: break;
    }
    // A zero cap must be ruled out first, because cap - 1 would wrap to a huge size.
    if (why && cap) {
        // Leaves room for the NUL: a 20-byte reason with cap 8 copies 7 bytes and ends at why[7].
        const size_t n = reason.size() < cap - 1 ? reason.size() : cap - 1;
        std::memcpy(why, reason.data(), n);
        why[n] = '\0';
    }
    return -1;
}
