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
#include "ui/render/window.h"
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

namespace {
// The window's frame as the renderer draws it (the widget tree, the menu
// bar and what lies above them), copied into the frame the backend shows.
void paint_with_renderer(UiContext& ctx, WidgetId window, canvas::Framebuffer& frame) {
    render::render_window(ctx, window);
    auto it = ctx.framebuffers.find(window);
    if (it != ctx.framebuffers.end()) frame = it->second;
}
}  // namespace

void install_backend_hooks() {
    present::set_painter(paint_with_renderer);
    input::connect_backend();
    cocoa::Toolkit& t = cocoa::toolkit();
    t.anim_tick = [](uint64_t dt) { anim::advance_realtime(dt); };
    // A change made by a queued task or a timer (not by an input event,
    // whose view is marked by the backend itself) asks for a new frame
    // through the UI's repaint request; the tick's repaint step reads the
    // backend's flag, so the request is handed on before that step.
    t.drain_main_queue = [] {
        queue::drain();
        if (take_mobile_dirty()) cocoa::MOBILE_DIRTY_FLAG.exchange(true);
    };
    t.safepoint = [] { gc_safepoint(); };
    t.render_if_needed = [](WidgetId id) {
        bool need = with_context([&](UiContext& c) { return present::stale(c, id); });
        if (need) present::render(id);
    };
    t.frame_of = [](WidgetId id) -> std::optional<cocoa::Frame> {
        const canvas::Framebuffer* f = present::frame_of(id);
        if (!f) return std::nullopt;
        return cocoa::Frame{f->pixels, static_cast<uint32_t>(f->width), static_cast<uint32_t>(f->height)};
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
    const bool headless = with_context([](UiContext& c) { return c.headless; });
    // On the desktop the hooks are in place before the first frame, so
    // that it is the renderer's.
    if (!headless) install_backend_hooks();
    present::render(*win);
    webview::queue_initial_loads(*win);
    if (headless) return;
    cocoa::run(*win);
}

void set_headless(bool on) {
    with_context([&](UiContext& c) { c.headless = on; });
}

}  // namespace tavun::ui::run
