// The desktop backend's logic: the loop, the window table, the view's
// painting, sizing and input, text input, the pasteboard and the displays
// (see cocoa.h). Everything here runs on the UI thread.
#include "ui/cocoa/cocoa.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gc/world.h"
#include "support/fatal.h"
#include "support/script_local.h"
#include "tavun.h"
#include "ui/cocoa/mapping.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/hooks.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui::cocoa {

// Taken with an exchange in tick(), so several requests between two ticks cost one repaint, and a
// request raised after the exchange stays set for the next tick.
std::atomic<bool> MOBILE_DIRTY_FLAG{false};

namespace {

// Set by run() before its first window opens and cleared at the end of its clean-up. While it is
// false, open_window() does nothing and closing the last window does not ask the loop to stop.
std::atomic<bool> RUNNING{false};

struct State {
    std::vector<CWin> windows;
    std::string marked_text;
    bool delegate = false;  // the delegate and menu exist (from run to its clean-up)
};

// The state with its borrow mark. A plain bool is enough for `borrowed` because the cell belongs
// to one thread: the mark catches nested use, not use from two threads.
struct StateCell {
    State state;
    bool borrowed = false;
    bool torn_down = false;
    ~StateCell() { torn_down = true; }
};

// The backend's state is the script thread's, as the window system's
// connection and the UI context are: a fiber started from the loop's
// callbacks works on the thread's windows.
struct Backend {
    StateCell cell;
    // Filled by view_draw(), at most one entry per window, and emptied by tick(), which passes the
    // entries to webview_sync. It lies outside `cell`, so it is used without a Borrow.
    std::vector<std::pair<WidgetId, ws::Handle>> drawn_windows;
    // Origin of the UI clock in nanoseconds; empty until the first call of tick_start().
    std::optional<uint64_t> tick_start;
    // Each thread starts from the UI record's hooks (ui/mod/hooks.h).
    Toolkit toolkit = toolkit_from_hooks();
    // True between start_timer and stop_timer, so that the clean-up in run() stops a timer only if
    // one was started.
    bool timer = false;
    // The windows of the backend's own, by view.
    std::vector<std::pair<ws::Handle, OwnView>> own_views;
    bool loop_thread = false;  // inside run()
};
const support::ScriptLocal<Backend> BACKEND;

// The exclusive borrow of the thread's backend state.
class Borrow {
public:
    // Borrows do not nest. Helpers such as record_of_view(), window_handle(), windows() and
    // marked_text() take their own, so calling one while a Borrow is alive ends the program. Keep
    // the scope of each Borrow short, and close it before calling a hook, the window system or the
    // UI context.
    Borrow() {
        if (BACKEND->cell.torn_down) fatal("backend state used after its thread's storage was torn down");
        if (BACKEND->cell.borrowed) fatal("backend state borrowed twice");
        BACKEND->cell.borrowed = true;
    }
    ~Borrow() { BACKEND->cell.borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    State* operator->() { return &BACKEND->cell.state; }
    State& get() { return BACKEND->cell.state; }
};


// -1 means no override, so the environment decides; 0 forces the trace off and 1 forces it on.
std::atomic<int> TRACE_OVERRIDE{-1};

// Whichever call comes first fixes the origin. run() makes one before it opens a window, so UI
// time counts from there; a tick() without run() sets the origin itself and sees a time of about
// 0. A later run() on the same thread keeps the old origin.
uint64_t tick_start(ws::WindowSystem& w) {
    if (!BACKEND->tick_start) BACKEND->tick_start = w.monotonic_ns();
    return *BACKEND->tick_start;
}


// A copy of the handlers, so that a handler may remove its own entry.
std::optional<OwnView> own_view(ws::Handle h) {
    for (const auto& [view, handlers] : BACKEND->own_views)
        if (view == h) return handlers;
    return std::nullopt;
}

// The id of the record whose view (or window) is `h`.
std::optional<WidgetId> record_of_view(ws::Handle h) {
    Borrow b;
    for (const CWin& r : b->windows)
        if (r.view == h) return r.id;
    return std::nullopt;
}
std::optional<ws::Handle> window_handle(WidgetId id) {
    Borrow b;
    for (const CWin& r : b->windows)
        if (r.id == id) return r.window;
    return std::nullopt;
}

void repaint(ws::Handle view) { ws::current().set_needs_display(view); }

// The UI context has a single scale for all windows, so the window opened last, or the one whose
// backing changed last, decides it.
void set_ui_scale(double factor) {
    float s = clamp_scale(factor);
    with_context([&](UiContext& c) { c.scale = s; });
}

std::string executable_name() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink writes no terminating NUL and cuts a long path without an error, so a result that
    // fills the buffer (n == 4096) may be incomplete and is treated like a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "Tavun";
    return app_name_from_path(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

Toolkit& toolkit() { return BACKEND->toolkit; }

bool trace_enabled() {
    int o = TRACE_OVERRIDE.load();
    if (o >= 0) return o == 1;
    // Looked up once, on the first call that finds no override; later changes to the environment
    // have no effect. The variable's presence counts, whatever its value.
    static const bool from_env = std::getenv("TAVUN_COCOA_TRACE") != nullptr;
    return from_env;
}
void set_trace(bool on) { TRACE_OVERRIDE.store(on ? 1 : 0); }
void trace(const std::string& message) {
    if (!trace_enabled()) return;
    std::fprintf(stderr, "[cocoa] %s\n", message.c_str());
    std::fflush(stderr);
}

bool is_running() { return RUNNING.load(); }

namespace {
// A count rather than a flag, so that holds may overlap: the loop returns to the toolkit's own
// delay when the last one is destroyed.
std::atomic<int> FRAME_HOLDS{0};
}  // namespace

bool on_loop_thread() { return BACKEND->loop_thread; }

FrameHold::FrameHold() { FRAME_HOLDS.fetch_add(1); }
FrameHold::~FrameHold() { FRAME_HOLDS.fetch_sub(1); }

std::optional<uint64_t> next_tick_delay() {
    // 16 ms is about one frame at 60 Hz. It is the answer both when no hook can tell what is due
    // and while a FrameHold lives.
    if (!BACKEND->toolkit.next_delay || FRAME_HOLDS.load() > 0) return 16;
    return BACKEND->toolkit.next_delay();
}

void set_own_view(ws::Handle view, OwnView handlers) {
    // The old entry goes first, so registering a view again replaces its handlers instead of
    // adding a second entry that own_view() would not reach. With an empty `draw` nothing is put
    // back.
    std::erase_if(BACKEND->own_views, [&](const auto& entry) { return entry.first == view; });
    if (handlers.draw) BACKEND->own_views.emplace_back(view, std::move(handlers));
}

// ---- the loop ----

void run(WidgetId window) {
    // The exchange tests and sets in one step. A call made while a loop is already running only
    // adds its window to that loop and returns at once, without waiting for the loop to end.
    if (RUNNING.exchange(true)) {
        open_window(window);
        return;
    }
    ws::WindowSystem& w = ws::current();
    tick_start(w);
    {
        Borrow b;
        b->delegate = true;
    }
    w.install_quit_item("Quit " + executable_name());
    open_window(window);
    // The list is copied because open_window() enters the context itself and may append to the
    // same vector. `window` may be in the list too; the duplicate test in open_window() skips it.
    std::vector<WidgetId> listed = with_context([](UiContext& c) { return c.windows; });
    for (WidgetId id : listed) open_window(id);
    bool any = false;
    {
        Borrow b;
        any = !b->windows.empty();
    }
    if (any) {
        // The interval is in seconds: 1/60, one tick per frame.
        w.start_timer(0.016666666666666666);
        BACKEND->timer = true;
    }
    // Set just around the blocking call, so on_loop_thread() is still false while the first
    // windows open and is false again during the clean-up.
    BACKEND->loop_thread = true;
    w.run();
    BACKEND->loop_thread = false;
    // Clean-up.
    if (BACKEND->timer) {
        w.stop_timer();
        BACKEND->timer = false;
    }
    if (BACKEND->toolkit.webview_shutdown) BACKEND->toolkit.webview_shutdown();
    std::vector<CWin> taken;
    {
        // The records are taken out of the table before any window is ordered out. The calls below
        // then run without a borrow, and an entry called back from them finds no record.
        Borrow b;
        taken.swap(b->windows);
        b->delegate = false;
    }
    for (const CWin& r : taken) w.order_out(r.window);
    taken.clear();
    RUNNING.exchange(false);
}

void stop_app() { ws::current().stop(); }

// Unlike stop_app(), this does nothing when no loop is running.
void quit() {
    if (RUNNING.load()) stop_app();
}

void quit_item() {
    if (RUNNING.load()) stop_app();
}

// One frame of housekeeping: advance the clock, run queued work, sync web views for the windows
// drawn since the last tick, refresh titles, mark views dirty, then offer the collector a
// safepoint. Queued work runs before the dirty flags are read, so a change it makes is repainted
// from this tick, not the next.
void tick() {
    ws::WindowSystem& w = ws::current();
    uint64_t start = tick_start(w);
    uint64_t ns = w.monotonic_ns();
    // Whole milliseconds since the origin, not since the last tick, so the fraction cut off is not
    // lost. With the origin at 1,000,000,000 ns, a tick at 1,033,500,000 gives 33 and one at
    // 1,050,000,000 gives 50; the steps are 33 and 17 and add up to 50.
    uint64_t now = ns > start ? (ns - start) / 1000000 : 0;
    // The step is what the UI clock lacks. A clock already ahead gives 0, as the unsigned
    // subtraction would otherwise wrap to a huge step.
    uint64_t dt = with_context([&](UiContext& c) { return now > c.clock ? now - c.clock : 0; });
    if (dt != 0) {
        // The hook must advance the UI clock itself. If it did not, the next tick would measure
        // the same time again and pass a growing dt.
        if (BACKEND->toolkit.anim_tick)
            BACKEND->toolkit.anim_tick(dt);
        else
            with_context([&](UiContext& c) { c.clock += dt; });
    }
    if (BACKEND->toolkit.drain_main_queue) BACKEND->toolkit.drain_main_queue();
    std::vector<std::pair<WidgetId, ws::Handle>> drawn;
    // Swapped out before the calls, so a window drawn from inside webview_sync goes into the list
    // for the next tick and does not disturb this loop.
    drawn.swap(BACKEND->drawn_windows);
    for (auto& [id, view] : drawn)
        if (BACKEND->toolkit.webview_sync) BACKEND->toolkit.webview_sync(id, view);
    if (BACKEND->toolkit.poll_titles) BACKEND->toolkit.poll_titles();
    // The toolkit's notifications raise the UI's host flag (ui/mod/notify.h);
    // the backend's own flag is kept for its callers. Either marks the views.
    bool repaint = MOBILE_DIRTY_FLAG.exchange(false);
    // Called even when the first flag was set, so both requests are consumed in the same tick and
    // do not cause a second repaint.
    if (take_mobile_dirty()) repaint = true;
    if (repaint) {
        // The handles are copied so that the borrow has ended before set_needs_display is called.
        std::vector<ws::Handle> views;
        {
            Borrow b;
            for (const CWin& r : b->windows) views.push_back(r.view);
        }
        for (ws::Handle v : views) w.set_needs_display(v);
    }
    // Without a hook, the runtime's safepoint is entered only if this thread has a mutator
    // registered with the collector.
    if (BACKEND->toolkit.safepoint)
        BACKEND->toolkit.safepoint();
    else if (tavun::gc::current_mutator())
        tavun_gc_safepoint();
}

// Answers whether the window system may close the window. A window of the backend's own always
// gets false: its handler decides, and its owner closes it. A window without a record, without a
// Window widget or without a handler may close.
bool window_should_close(ws::Handle window) {
    if (std::optional<OwnView> own = own_view(window)) {
        if (own->close) own->close();
        return false;
    }
    std::optional<WidgetId> id;
    {
        Borrow b;
        for (const CWin& r : b->windows)
            if (r.window == window) id = r.id;
    }
    if (!id) return true;
    // The handler is copied out so that it runs after with_context has returned; script code may
    // well enter the UI context again.
    std::optional<Pval> handler = with_context([&](UiContext& c) -> std::optional<Pval> {
        const WidgetNode* n = c.find(*id);
        if (!n || n->kind_of() != WidgetKind::Window) return std::nullopt;
        return std::get<kinds::Window>(n->kind).on_close;
    });
    if (!handler || type_code(*handler) == TAVUN_T_NULL) return true;
    Pval result;
    bool threw = false;
    {
        exceptions::Scope frame;
        // Read before the call, because afterwards an exception that was already waiting could not
        // be told from one the handler threw. In both cases `threw` is set and the window closes.
        bool waiting = exceptions::pending();
        result = exceptions::invoke_guarded(*handler, nullptr, 0);
        // The false of a call that threw (or was skipped because an
        // exception waits) is not the handler's answer.
        threw = waiting || exceptions::pending();
    }
    // Only the boolean false the handler returned keeps the window.
    return threw || !(type_code(result) == TAVUN_T_BOOL && result.payload == 0);
}

void window_will_close(ws::Handle window) {
    if (own_view(window)) return;
    std::optional<WidgetId> id;
    bool empty = false;
    {
        // The record is erased first, so later view entries for this handle find nothing and
        // return. Whether the table is now empty is read under the same borrow but acted on after
        // it ends.
        Borrow b;
        for (auto it = b->windows.begin(); it != b->windows.end(); ++it) {
            if (it->window == window) {
                id = it->id;
                b->windows.erase(it);
                break;
            }
        }
        empty = b->windows.empty();
    }
    if (!id) return;
    // Dropping the id from the context's list keeps a later run() from opening the closed window
    // again.
    with_context([&](UiContext& c) { std::erase(c.windows, *id); });
    // Reached only when this call removed a record, so the loop is asked to stop when the last
    // widget window closes, not by an unknown handle.
    if (empty && RUNNING.load()) stop_app();
}

// ---- windows ----

ws::Size fit_to_work_area(ws::WindowSystem& w, ws::Size want) {
    std::optional<std::vector<ws::Display>> list = w.displays(32);
    if (!list || list->empty()) return want;
    const uint32_t main = w.main_display();
    // The first display stands in when none in the list has the main display's id.
    const ws::Display* d = &list->front();
    for (const ws::Display& each : *list)
        if (each.id == main) d = &each;
    // Points on both sides: the window system turns them into pixels at its
    // scale, so the fit holds at any scale.
    const double aw = d->work_width > 0 ? d->work_width : d->width;
    // Tests the work width, not the work height, so that both sides come from the same rectangle:
    // the work area or the full bounds, not a mix.
    const double ah = d->work_width > 0 ? d->work_height : d->height;
    // Each side is cut on its own, so the proportions may change, and floor keeps the result
    // inside the area: 1400 wanted on 1366.5 gives 1366, while 1200 stays 1200. A display side of
    // zero or less limits nothing.
    if (aw > 0 && want.width > aw) want.width = std::floor(aw);
    if (ah > 0 && want.height > ah) want.height = std::floor(ah);
    return want;
}

void open_window(WidgetId window) {
    if (!RUNNING.load()) return;
    {
        // One record per id: opening a window that is already open does nothing, and does not
        // bring it to the front either.
        Borrow b;
        for (const CWin& r : b->windows)
            if (r.id == window) return;
    }
    // These defaults apply when the id names no Window widget; a native window is opened all the
    // same.
    struct Wanted {
        std::string title = "Tavun";
        int32_t width = 480, height = 360;
    };
    Wanted want = with_context([&](UiContext& c) {
        Wanted wt;
        const WidgetNode* n = c.find(window);
        if (n && n->kind_of() == WidgetKind::Window) {
            const auto& k = std::get<kinds::Window>(n->kind);
            wt.title = k.title;
            wt.width = k.width;
            wt.height = k.height;
        }
        return wt;
    });
    ws::WindowSystem& w = ws::current();
    ws::Size size = fit_to_work_area(w, ws::Size{static_cast<double>(want.width), static_cast<double>(want.height)});
    ws::Handle h = w.create_window(size, ws::STYLE_DEFAULT);
    // A title is handed on up to its first NUL.
    w.set_title(h, std::string(want.title.c_str()));
    {
        // The record must be in the table before the calls below, since a draw or resize that they
        // lead to looks the view up there and returns if it is missing. Window and view share one
        // handle here. The size stored is the fitted one, not the one the widget asked for.
        Borrow b;
        CWin rec;
        rec.id = window;
        rec.window = h;
        rec.view = h;
        rec.size = size;
        b->windows.push_back(std::move(rec));
    }
    w.center(h);
    w.order_front(h);
    set_ui_scale(w.backing_scale(h));
    w.set_needs_display(h);
    with_context([&](UiContext& c) {
        if (std::find(c.windows.begin(), c.windows.end(), window) == c.windows.end()) c.windows.push_back(window);
    });
}

// This and the window functions below follow one pattern: window_handle() copies the handle and
// ends its borrow, then the window system is called. For an id that is not open they do nothing,
// and the queries return false.
void hide_window(WidgetId id) {
    if (auto h = window_handle(id)) ws::current().order_out(*h);
}
void close_window(WidgetId id) {
    if (auto h = window_handle(id)) ws::current().close(*h);
}
bool is_maximized(WidgetId id) {
    auto h = window_handle(id);
    return h && ws::current().is_zoomed(*h);
}
bool is_minimized(WidgetId id) {
    auto h = window_handle(id);
    return h && ws::current().is_miniaturized(*h);
}
void resize_window(WidgetId id, int32_t width, int32_t height) {
    if (auto h = window_handle(id)) ws::current().set_content_size(*h, ws::Size{double(width), double(height)});
}
void set_frameless(WidgetId id, bool frameless) {
    auto h = window_handle(id);
    if (!h) return;
    ws::WindowSystem& w = ws::current();
    uint32_t mask = w.style_mask(*h);
    // Leaving the frameless style clears only the full-size content bit; the titled bit that
    // entering it sets is left on.
    mask = frameless ? (mask | ws::STYLE_FULL_SIZE_CONTENT | ws::STYLE_TITLED) : (mask & ~ws::STYLE_FULL_SIZE_CONTENT);
    w.set_style_mask(*h, mask);
    w.set_titlebar_transparent(*h, frameless);
    w.set_title_visible(*h, !frameless);
    for (int button = 0; button < 3; ++button) w.set_button_hidden(*h, button, frameless);
    w.set_movable_by_background(*h, false);
}
void set_resizable(WidgetId id, bool resizable) {
    auto h = window_handle(id);
    if (!h) return;
    ws::WindowSystem& w = ws::current();
    uint32_t mask = w.style_mask(*h);
    w.set_style_mask(*h, resizable ? (mask | ws::STYLE_RESIZABLE) : (mask & ~ws::STYLE_RESIZABLE));
}
void restore_window(WidgetId id) {
    auto h = window_handle(id);
    if (!h) return;
    ws::WindowSystem& w = ws::current();
    // Minimised is tested first, so a window that is both minimised and zoomed comes back zoomed,
    // and a second call undoes the zoom.
    if (w.is_miniaturized(*h))
        w.deminiaturize(*h);
    else if (w.is_zoomed(*h))
        w.zoom(*h);
    w.order_front(*h);
}
void maximize_window(WidgetId id) {
    auto h = window_handle(id);
    // The same zoom call is used here to enlarge and in restore_window() to go back, so the test
    // keeps a second maximise from undoing the first.
    if (h && !ws::current().is_zoomed(*h)) ws::current().zoom(*h);
}
void minimize_window(WidgetId id) {
    if (auto h = window_handle(id)) ws::current().miniaturize(*h);
}
bool is_always_on_top(WidgetId id) {
    auto h = window_handle(id);
    return h && ws::current().level(*h) > 0;
}
void set_always_on_top(WidgetId id, bool on) {
    if (auto h = window_handle(id)) ws::current().set_level(*h, on ? ws::LEVEL_FLOATING : ws::LEVEL_NORMAL);
}
void start_window_drag(WidgetId id) {
    if (auto h = window_handle(id)) ws::current().start_drag(*h);
}
void set_title(WidgetId id, const std::string& title) {
    if (auto h = window_handle(id)) ws::current().set_title(*h, std::string(title.c_str()));
}

// Copies each record whole, its pixel buffer included, so this is costly for large windows and not
// meant for every frame.
std::vector<CWin> windows() {
    Borrow b;
    return b->windows;
}
std::string marked_text() {
    Borrow b;
    return b->marked_text;
}

std::pair<uint32_t, uint32_t> frame_pixel_size(const UiContext& ctx, WidgetId id) {
    auto [w, h] = ctx.window_size(id);
    // The product is formed in double before rounding: 481 points at a scale of 1.25 are 601.25,
    // so 601 pixels. A negative size becomes 0 instead of wrapping to a huge unsigned value.
    auto px = [&](int32_t v) -> uint32_t {
        int32_t r = round_saturating(static_cast<double>(v) * static_cast<double>(ctx.scale));
        return r < 0 ? 0u : static_cast<uint32_t>(r);
    };
    return {px(w), px(h)};
}

// ---- the view: painting and sizing ----

void view_draw(ws::Handle view) {
    if (std::optional<OwnView> own = own_view(view)) {
        if (own->draw) own->draw();
        return;
    }
    std::optional<WidgetId> id = record_of_view(view);
    if (!id) return;
    if (BACKEND->toolkit.render_if_needed) BACKEND->toolkit.render_if_needed(*id);
    // Several draws between two ticks leave one entry, so webview_sync runs once per window and
    // tick.
    bool listed = false;
    for (auto& [wid, v] : BACKEND->drawn_windows) listed |= wid == *id;
    if (!listed) BACKEND->drawn_windows.emplace_back(*id, view);
    // The record's own buffer is filled again in place: taken out, filled
    // with the new frame, put back.
    Frame frame;
    {
        Borrow b;
        // Moving the buffer out lets frame_of reuse its storage without a borrow being held during
        // the hook.
        for (CWin& r : b->windows)
            if (r.id == *id) frame.pixels = std::move(r.pixels);
    }
    if (!BACKEND->toolkit.frame_of || !BACKEND->toolkit.frame_of(*id, frame) || frame.width < 1 || frame.height < 1) return;
    const uint32_t* px = nullptr;
    uint32_t fw = frame.width, fh = frame.height;
    {
        // The record is looked up again because hooks have run since the first lookup and may have
        // closed the window; px then stays null and nothing is shown. The pointer is to the
        // vector's heap storage, which stays in place even if the window table grows and moves its
        // records.
        Borrow b;
        for (CWin& r : b->windows) {
            if (r.id != *id) continue;
            r.pixels = std::move(frame.pixels);
            px = r.pixels.data();
        }
    }
    if (!px) return;
    double scale = with_context([](UiContext& c) { return static_cast<double>(c.scale); });
    // The record keeps the pixels until the next draw; the window system
    // shows them in place, sending only what changed where it can.
    ws::current().show_buffer_changed(view, px, fw, fh, scale, frame.changed);
}

void view_set_frame_size(ws::Handle view, ws::Size size) {
    std::optional<WidgetId> id;
    {
        Borrow b;
        for (CWin& r : b->windows) {
            if (r.view != view) continue;
            // The record keeps the exact size in points, while the widget gets whole numbers. Its
            // wanted width and height are overwritten as well, so opening the widget again starts
            // from the size the user left.
            r.size = size;
            id = r.id;
        }
    }
    if (!id) return;
    int32_t w = round_saturating(size.width), h = round_saturating(size.height);
    with_context([&](UiContext& c) {
        WidgetNode* n = c.find(*id);
        if (!n || n->kind_of() != WidgetKind::Window) return;
        auto& k = std::get<kinds::Window>(n->kind);
        k.current_width = w;
        k.current_height = h;
        k.width = w;
        k.height = h;
    });
    repaint(view);
}

void view_backing_changed(ws::Handle view) {
    ws::WindowSystem& w = ws::current();
    // A view of the backend's own has no record, so it is repainted without changing the UI scale.
    if (record_of_view(view)) set_ui_scale(w.backing_scale(view));
    repaint(view);
}

// ---- the view: pointer ----

namespace {
void cursor_update(WidgetId id) {
    std::string kind = with_context([&](UiContext& c) { return BACKEND->toolkit.cursor_kind ? BACKEND->toolkit.cursor_kind(c, id) : std::string(); });
    {
        Borrow b;
        CWin* rec = nullptr;
        for (CWin& r : b->windows)
            if (r.id == id) rec = &r;
        // Pointer moves arrive often, so the window system is called only when the kind differs
        // from the one applied last to this window.
        if (!rec || rec->cursor == kind) return;
        rec->cursor = kind;
    }
    ws::current().set_cursor(cursor_for_kind(kind));
}
}  // namespace

void view_mouse(ws::Handle view, Phase phase, uint8_t button, ws::Point p) {
    if (std::optional<OwnView> own = own_view(view)) {
        if (own->mouse) own->mouse(phase, button, p);
        return;
    }
    std::optional<WidgetId> id = record_of_view(view);
    if (!id) return;
    int32_t x = round_saturating(p.x), y = round_saturating(p.y);
    switch (phase) {
    case Phase::Press:
        if (BACKEND->toolkit.pointer_down) BACKEND->toolkit.pointer_down(*id, x, y, button);
        break;
    case Phase::Release:
        if (BACKEND->toolkit.pointer_up) BACKEND->toolkit.pointer_up(*id, x, y, button);
        break;
    case Phase::Move:
        if (BACKEND->toolkit.pointer_move) BACKEND->toolkit.pointer_move(*id, x, y);
        // Comes after pointer_move, so the cursor is chosen from the state the move has just
        // produced.
        cursor_update(*id);
        break;
    }
    repaint(view);
}

void view_exited(ws::Handle view) {
    std::optional<WidgetId> id = record_of_view(view);
    if (!id) return;
    if (BACKEND->toolkit.pointer_leave) BACKEND->toolkit.pointer_leave(*id);
    repaint(view);
}

void view_wheel(ws::Handle view, ws::Point p, bool precise, double delta_x, double delta_y) {
    if (std::optional<OwnView> own = own_view(view)) {
        if (own->wheel) own->wheel(p, delta_x, delta_y);
        return;
    }
    std::optional<WidgetId> id = record_of_view(view);
    if (!id) return;
    int32_t x = round_saturating(p.x), y = round_saturating(p.y);
    // `precise` matters only for this conversion; a view of the backend's own gets the deltas as
    // they came.
    int32_t dx = wheel_delta(delta_x, precise), dy = wheel_delta(delta_y, precise);
    if (BACKEND->toolkit.wheel) BACKEND->toolkit.wheel(*id, x, y, dx, dy);
    repaint(view);
}

bool view_drop(ws::Handle view, const std::vector<std::optional<std::string>>& paths) {
    std::optional<WidgetId> id = record_of_view(view);
    if (!id) return false;
    std::vector<std::string> list;
    // Entries without a path are skipped. The result is true once at least one path remains,
    // whether or not a hook is there to take it.
    for (const auto& p : paths)
        if (p) list.push_back(value::utf8::lossy(*p));
    if (list.empty()) return false;
    if (BACKEND->toolkit.window_drop) BACKEND->toolkit.window_drop(*id, list);
    return true;
}

// ---- the view: keyboard and text input ----

bool view_key_down(ws::Handle view, const ws::KeyEvent& e, bool seen) {
    if (std::optional<OwnView> own = own_view(view)) {
        const uint32_t mods = modifier_bits(e.flags);
        const std::string name = key_name(e.key_code, e.chars_ignoring);
        const bool given = own->key && !seen;
        if (given) own->key(name, mods);
        if (!is_control_key_name(name) && (mods & 2) == 0) ws::current().interpret_key(view, e);
        return given;
    }
    std::optional<WidgetId> id = record_of_view(view);
    if (!id) return false;
    uint32_t mods = modifier_bits(e.flags);
    std::string name = key_name(e.key_code, e.chars_ignoring);
    // Read before key_down is called, since that hook may change the composition and the routing
    // must follow the state in which the key was pressed.
    bool composing = !marked_text().empty();
    if (trace_enabled())
        trace("keyDown code=" + std::to_string(e.key_code) + " chars=" + trace_quote(e.chars_ignoring) +
              " mods=" + std::to_string(mods) + " composing=" + (composing ? "true" : "false") +
              " name=" + trace_quote(name));
    // Who gets the key: while composing, only the input method, even for control keys. Otherwise a
    // control key goes only to the toolkit, a named key to the toolkit and, unless modifier bit 2
    // is set, also to the input method, and a key without a name only to the input method under
    // the same condition.
    bool to_input_method = false, given = false;
    if (composing) {
        to_input_method = true;
    } else if (is_control_key_name(name)) {
        given = !seen && BACKEND->toolkit.key_down;
    } else if (!name.empty()) {
        given = !seen && BACKEND->toolkit.key_down;
        to_input_method = (mods & 2) == 0;
    } else {
        to_input_method = (mods & 2) == 0;
    }
    // The toolkit hears of the key before interpret_key, which may call back into
    // view_insert_text(), so key_down comes before the characters the key types. A `seen` press
    // skips this call but still reaches the input method.
    if (given) BACKEND->toolkit.key_down(*id, name, mods);
    if (to_input_method) ws::current().interpret_key(view, e);
    repaint(view);
    return given;
}

void view_insert_text(ws::Handle view, const std::string& raw) {
    if (std::optional<OwnView> own = own_view(view)) {
        if (own->text) own->text(value::utf8::lossy(raw));
        return;
    }
    if (!record_of_view(view)) return;
    std::string text = value::utf8::lossy(raw);
    if (trace_enabled()) trace("insertText " + trace_quote(text));
    {
        // Committed text replaces the marked text, so the composition is ended here and in the
        // toolkit before the first character is delivered.
        Borrow b;
        b->marked_text.clear();
    }
    if (BACKEND->toolkit.ime_composition) BACKEND->toolkit.ime_composition("");
    std::vector<uint32_t> cps;
    value::utf8::decode(text, cps);
    // Control characters are dropped: "a" followed by a newline delivers only 0x61. The rest goes
    // one code point at a time, so a character outside the 16-bit range is a single call.
    for (uint32_t c : cps)
        if (c >= 0x20 && c != 0x7F && BACKEND->toolkit.char_input) BACKEND->toolkit.char_input(c);
    repaint(view);
}

void view_set_marked_text(ws::Handle view, const std::string& raw) {
    if (own_view(view)) return;
    if (!record_of_view(view)) return;
    std::string text = value::utf8::lossy(raw);
    if (BACKEND->toolkit.ime_composition) BACKEND->toolkit.ime_composition(text);
    {
        Borrow b;
        // Storing an empty text ends the composition, because composing is judged by this string
        // being non-empty.
        b->marked_text = text;
    }
    repaint(view);
}

void view_unmark_text(ws::Handle view) {
    if (own_view(view)) return;
    if (record_of_view(view) && BACKEND->toolkit.ime_composition) BACKEND->toolkit.ime_composition("");
    // Taken only after the hook has returned, so the hook may still read the marked text. It is
    // cleared even when the view has no record.
    Borrow b;
    b->marked_text.clear();
}

bool view_has_marked_text() { return !marked_text().empty(); }

std::pair<uint64_t, uint64_t> view_marked_range() {
    std::string m = marked_text();
    if (m.empty()) return {UINT64_MAX, 0};
    // The marked text is treated as the whole document, so it starts at 0. The length counts
    // UTF-16 units, not bytes: "é" is 1, and an emoji beyond U+FFFF is 2.
    return {0, utf16_length(m)};
}

// The command is only traced, not acted on; control keys have already gone to the toolkit in
// view_key_down().
void view_do_command(ws::Handle, const std::string&) { trace("doCommandBySelector"); }

Caret view_caret(ws::Handle) {
    return with_context([](UiContext& c) {
        std::optional<Caret> r = BACKEND->toolkit.caret_rect ? BACKEND->toolkit.caret_rect(c) : std::nullopt;
        return r ? *r : Caret{0, 0, 16};
    });
}

ScreenRect view_first_rect(ws::Handle view) {
    // View points run downwards, so adding the height gives the caret's lower edge: a caret at
    // (10, 20) with height 16 converts the point (10, 36). A view that cannot be converted gives
    // an empty rectangle.
    Caret caret = view_caret(view);
    std::optional<ws::Point> p = ws::current().view_to_screen(
        view, ws::Point{static_cast<double>(caret.x), static_cast<double>(caret.y) + caret.height});
    if (!p) return ScreenRect{};
    return ScreenRect{p->x, p->y, 1, static_cast<double>(caret.height)};
}

// ---- pasteboard ----

namespace {
constexpr const char* TEXT_TYPE = "public.utf8-plain-text";
constexpr const char* PNG_TYPE = "public.png";
constexpr const char* TIFF_TYPE = "public.tiff";
}  // namespace

std::string clipboard_get() {
    std::optional<std::string> t = ws::current().pasteboard_read(TEXT_TYPE);
    return t ? value::utf8::lossy(*t) : std::string();
}

void clipboard_set(const std::string& text) {
    ws::WindowSystem& w = ws::current();
    w.pasteboard_clear();
    // The pasteboard takes text up to its first NUL.
    w.pasteboard_write(TEXT_TYPE, std::string(text.c_str()));
}

std::optional<std::string> clipboard_get_png() {
    ws::WindowSystem& w = ws::current();
    // A PNG is returned as it is; a TIFF is read only when there is none, and is converted.
    if (auto png = w.pasteboard_read(PNG_TYPE)) return png;
    std::optional<std::string> tiff = w.pasteboard_read(TIFF_TYPE);
    if (!tiff) return std::nullopt;
    return w.image_to_png(*tiff);
}

std::optional<std::string> clipboard_set_png(const std::string& bytes) {
    ws::WindowSystem& w = ws::current();
    w.pasteboard_clear();
    if (!w.pasteboard_write(PNG_TYPE, bytes)) return std::string("Clipboard: the window system's clipboard refused the image");
    return std::nullopt;
}

// ---- displays and capture ----

DisplaysResult screen_displays() {
    ws::WindowSystem& w = ws::current();
    std::optional<std::vector<ws::Display>> list = w.displays(32);
    if (!list || list->empty()) return DisplaysResult{{}, "Screen: no active display"};
    uint32_t main = w.main_display();
    // Converting an out-of-range double to an integer is undefined in C++, so both helpers clamp
    // first: -5 gives 0 here, and 1920.7 is cut to 1920.
    auto clamp_u32 = [](double v) -> uint32_t {
        if (!(v > 0)) return 0;  // NaN too
        if (v >= 4294967295.0) return UINT32_MAX;
        return static_cast<uint32_t>(v);
    };
    auto sat_i32 = [](double v) -> int32_t {
        // NaN must be tested first, since it fails both comparisons below and would reach the
        // cast.
        if (std::isnan(v)) return 0;
        if (v >= 2147483647.0) return INT32_MAX;
        if (v <= -2147483648.0) return INT32_MIN;
        return static_cast<int32_t>(v);
    };
    DisplaysResult out;
    for (size_t i = 0; i < list->size(); ++i) {
        const ws::Display& d = (*list)[i];
        DisplayRecord r;
        r.name = "display-" + std::to_string(d.id);
        r.index = i;
        // Pixels per point: 2880 pixels over 1440 points give 2.0. A display without a width gets
        // 1.0 instead of a division by zero.
        r.scale = d.width > 0 ? static_cast<double>(d.pixels_wide) / d.width : 1.0;
        r.x = sat_i32(d.x);
        r.y = sat_i32(d.y);
        r.width = clamp_u32(d.width);
        r.height = clamp_u32(d.height);
        r.primary = d.id == main;
        out.displays.push_back(std::move(r));
    }
    return out;
}

CaptureResult screen_capture(int32_t x, int32_t y, uint32_t width, uint32_t height) {
    ws::Capture c = ws::current().capture(x, y, width, height);
    switch (c.status) {
    case ws::Capture::Unsupported: {
        // Without an X server there is no screen to read; on one, only a
        // visual without colour masks (a colour map's indices) is unread.
        std::string why;
        if (ws::availability(why) != ws::Availability::Server)
            return {{}, "Screen: capture needs an X11 display" + (why.empty() ? std::string() : " (" + why + ")")};
        return {{}, "Screen: capture needs a TrueColor X11 visual (this display's visual has no colour masks)"};
    }
    case ws::Capture::NoImage:
        return {{}, "Screen: capture failed (the rectangle is off the screen, or the X server gave no image of it)"};
    case ws::Capture::NoContext: return {{}, "Screen: capture failed (no image buffer could be made)"};
    case ws::Capture::Ok: break;
    }
    // Forces every pixel opaque, so 0x00336699 becomes 0xFF336699. Frames are premultiplied, and a
    // colour with zero alpha would not be a valid pixel there.
    for (uint32_t& p : c.pixels) p |= 0xFF000000u;
    return {Frame{std::move(c.pixels), c.width, c.height, std::nullopt}, {}};
}

}  // namespace tavun::ui::cocoa
