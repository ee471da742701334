#include "ui/mod/run.h"

#include <algorithm>

#include "callable/callable.h"
#include "device/events.h"
#include "gc/schedule.h"
#include "device/virtual.h"
#include "gc/roots.h"
#include "gc/world.h"
#include "ui/anim/anim.h"
#include "ui/cocoa/cocoa.h"
#include "ui/exceptions/exceptions.h"
#include "ui/input/pointer.h"
#include "ui/mod/frame.h"
#include "ui/mod/hooks.h"
#include "ui/mod/notify.h"
#include "ui/mod/present.h"
#include "ui/mod/queue.h"
#include "ui/refresh/refresh.h"
#include "ui/render/window.h"
#include "ui/uixml/service.h"
#include "ui/uixml/uixml.h"
#include "ui/webview/webview.h"
#include "ui/window_system/window_system.h"

namespace tavun::ui::run {

OptId resolve_window(const UiContext& ctx, WidgetId id) {
    if (const WidgetNode* n = ctx.find(id); n && n->kind_of() == WidgetKind::Window) return id;
    if (ctx.current_window) return ctx.current_window;
    OptId first;
    for (const auto& [wid, n] : ctx.widgets)
        if (n.kind_of() == WidgetKind::Window && (!first || wid < *first)) first = wid;
    return first;
}

void install_backend_hooks() { cocoa::toolkit() = toolkit_from_hooks(); }

// ---- the backend's hooks of the UI record ----

void backend_anim_tick(uint64_t dt) { anim::advance_realtime(dt); }
void backend_drain_main_queue() { queue::drain(); }
void backend_safepoint() { gc_safepoint(); }
std::optional<uint64_t> backend_next_delay() {
    // Polled by the tick itself: the virtual devices' clock, a web engine's
    // main context (its workers hand answers over as idle sources there).
    // A running camera is the pacing's own test (refresh::next_delay).
    if (device::is_virtual() || webview::needs_pumping()) return 16;
    if (queue::queued() > 0) return 1;
    return with_context([](UiContext& c) { return refresh::next_delay(c); });
}
void backend_render_if_needed(WidgetId id) {
    bool need = with_context([&](UiContext& c) { return present::stale(c, id); });
    if (need) present::render(id);
}
bool backend_frame_of(WidgetId id, cocoa::Frame& into) {
    return with_context([&](UiContext& c) {
        const canvas::Framebuffer* f = present::frame_of(c, id);
        if (!f) return false;
        into.pixels.assign(f->pixels.begin(), f->pixels.end());  // reuses the storage of the same size
        into.width = static_cast<uint32_t>(f->width);
        into.height = static_cast<uint32_t>(f->height);
        // Only what renders changed since the last frame taken goes to the
        // window system as changed.
        ws::PixelArea changed;
        if (std::optional<canvas::Clip> a = render::take_changed(c, id)) {
            changed = ws::PixelArea{static_cast<uint32_t>(a->x0), static_cast<uint32_t>(a->y0),
                                    static_cast<uint32_t>(a->x1 - a->x0), static_cast<uint32_t>(a->y1 - a->y0)};
        }
        into.changed = changed;
        return true;
    });
}

namespace {

// The desktop loop runs inside one native borrow of the thread's mutator,
// named as the host loop's (gc::HostLoopScope): the tick's safe point lends
// it back for each collection (ui::gc_safepoint), so between ticks other
// threads' collections do not wait for this one.
// A collection another thread could not start while this loop holds its
// borrow: the loop, perhaps asleep, is woken and its tick runs it.
void wake_for_declined_collection() {
    if (cocoa::is_running()) device::wake();
}

void run_host_loop(WidgetId window) {
    tavun::gc::allocation::set_declined_collection_hook(&wake_for_declined_collection);
    tavun::gc::world::Mutator* m = tavun::gc::current_mutator();
    if (!m) {
        cocoa::run(window);
        return;
    }
    tavun::gc::world::NativeBorrow loop = m->native_borrow();
    tavun::gc::HostLoopScope scope(loop.token());
    cocoa::run(window);
}

}  // namespace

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
    // Without a window server the run is headless from here on: it answers
    // at once as a headless run does, instead of running the loop on the
    // fake window system's clock.
    if (!headless && ws::window_server_missing()) {
        set_headless(true);
        headless = true;
    }
    if (headless) return;
    install_backend_hooks();
    uixml::start_port();
    run_host_loop(*win);
}

void set_headless(bool on) {
    with_context([&](UiContext& c) { c.headless = on; });
}

}  // namespace tavun::ui::run
