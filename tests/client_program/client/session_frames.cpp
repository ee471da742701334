// The frame check of the session test's executable, on the UI thread: the
// window the inspection service would answer for (the current one, else
// the last opened), exported with its frame as the start-up check does.
// Apart from session_client.cpp because it reads the UI's own context.
#include <cstdint>

#include "ui/mod/frame.h"
#include "ui/uixml/uixml.h"

void session_write_current_frame() {
    const uint64_t window = tavun::ui::with_context([](tavun::ui::UiContext& ctx) -> uint64_t {
        if (ctx.current_window) return *ctx.current_window;
        return ctx.windows.empty() ? 0 : ctx.windows.back();
    });
    if (window) tavun::ui::uixml::check_export(window);
}
