#include "ui/mod/run.h"

#include <algorithm>

#include "callable/callable.h"
#include "ui/anim/anim.h"
#include "ui/cocoa/cocoa.h"
#include "ui/exceptions/exceptions.h"
#include "ui/input/pointer.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/present.h"
#include "ui/mod/queue.h"
#include "ui/uixml/service.h"
#include "ui/uixml/uixml.h"
#include "ui/webview/webview.h"

namespace tavun::ui::run {

OptId resolve_window(const UiContext& ctx, WidgetId id) {
    if (const WidgetNode* n = ctx.find(id); n && n->kind_of() == WidgetKind::Window) return id;
    if (ctx.current_window) return ctx.current_window;
    OptId first;
    for (const auto& [wid, n] : ctx.widgets)
        if (n.kind_of() == WidgetKind::Window && (!first || wid < *first)) first = wid;
    return first;
}

void install_backend_hooks() {
    input::connect_backend();
    cocoa::Toolkit& t = cocoa::toolkit();
    t.anim_tick = [](uint64_t dt) { anim::advance_realtime(dt); };
    t.drain_main_queue = [] { queue::drain(); };
    t.safepoint = [] { gc_safepoint(); };
    t.render_if_needed = [](WidgetId id) {
        bool need = with_context([&](UiContext& c) { return present::stale(c, id); });
        if (need) present::render(id);
    };
    t.frame_of = [](WidgetId id, cocoa::Frame& into) {
        return with_context([&](UiContext& c) {
            const canvas::Framebuffer* f = present::frame_of(c, id);
            if (!f) return false;
            into.pixels.assign(f->pixels.begin(), f->pixels.end());  // reuses the storage of the same size
            into.width = static_cast<uint32_t>(f->width);
            into.height = static_cast<uint32_t>(f->height);
            return true;
        });
    };
}

void app_run(int64_t window) {
    if (!exceptions::capture_active())
        if (std::optional<Pval> e = exceptions::take_pending()) callable::throw_script(*e);
    if (exceptions::pending()) return;
    OptId win = with_context([&](UiContext& c) -> OptId {
        OptId w = resolve_window(c, static_cast<WidgetId>(window));
        if (w && std::find(c.windows.begin(), c.windows.end(), *w) == c.windows.end()) c.windows.push_back(*w);
        return w;
    });
    if (!win) return;
    present::render(*win);
    webview::queue_initial_loads(*win);
    uixml::check_export(*win);
    bool headless = with_context([](UiContext& c) { return c.headless; });
    if (headless) return;
    install_backend_hooks();
    uixml::start_port();
    cocoa::run(*win);
}

void set_headless(bool on) {
    with_context([&](UiContext& c) { c.headless = on; });
}

}  // namespace tavun::ui::run
