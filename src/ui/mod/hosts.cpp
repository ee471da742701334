/*
 * The phone entries share phone_stub and differ only in the backend name and the fallback title
 * and size they pass; the macOS entry, and the Linux one when built for Linux, hand over to a run
 * loop.
 */
#include "ui/mod/hosts.h"

#include <cstdio>
#include <string>

#include "ui/cocoa/cocoa.h"
#include "ui/mod/frame.h"
#include "ui/mod/present.h"
#include "ui/mod/run.h"

namespace tavun::ui {

namespace {

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once, so the line is out before phone_stub goes on to render.
    std::fflush(stdout);
}

// A phone host's line for the window, then the window rendered once.
void phone_stub(WidgetId window, const char* backend, const char* title, int32_t width, int32_t height) {
    std::string t = title;
    int32_t w = width, h = height;
    // Title and size are copied out so that the borrow ends before the printing and the render;
    // borrowing the context again inside it would be fatal.
    with_context([&](UiContext& c) {
        if (const WidgetNode* n = c.find(window))
            if (const auto* k = std::get_if<kinds::Window>(&n->kind)) {
                t = k->title;
                w = k->width;
                h = k->height;
            }
    });
    // For an id 7 that is no Window, the iOS entry prints Window 7 ('Tavun iOS Application',
    // 390x844).
    say(std::string("[Tavun Native UI] ") + backend + " backend stub called for Window " + std::to_string(window) +
        " ('" + t + "', " + std::to_string(w) + "x" + std::to_string(h) + ").");
    present::render(window);
}

}  // namespace

namespace macos_backend {
void run_macos_gui(WidgetId window) { cocoa::run(window); }
}  // namespace macos_backend

namespace ios_backend {
void run_ios_gui(WidgetId window) { phone_stub(window, "iOS UIKit", "Tavun iOS Application", 390, 844); }
}  // namespace ios_backend

namespace android_backend {
void run_android_gui(WidgetId window) { phone_stub(window, "Android NDK", "Tavun Mobile Application", 400, 800); }
}  // namespace android_backend

namespace linux_backend {
void run_linux_gui() {
#if defined(__linux__)
    run::app_run(0);
#else
    say("[Tavun Native UI] Linux X11 backend stub called on non-Linux host.");
#endif
}
}  // namespace linux_backend

}  // namespace tavun::ui
