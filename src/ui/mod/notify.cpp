#include "ui/mod/notify.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "callable/callable.h"
#include "device/events.h"
#include "gc/binding.h"
#include "gc/native_borrow.h"
#include "gc/roots.h"
#include "gc/safepoint.h"
#include "gc/schedule.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "persist/persist.h"
#include "support/fatal.h"
#include "support/script_local.h"
#include "ui/cocoa/cocoa.h"
#include "ui/exceptions/exceptions.h"
#include "ui/gc/retained.h"
#include "ui/mod/frame.h"
#include "ui/refresh/refresh.h"
#include "value/pval.h"

extern "C" TAVUN_API void tavun_gc_safepoint(void);

namespace tavun::ui {

namespace {

std::atomic<uint8_t> g_render_dirty{0};
std::atomic<uint8_t> g_mobile_dirty{0};

// A flag raised off the desktop loop's thread (a worker's image, a
// device's frame) wakes the loop, which sleeps while nothing is due.
void wake_desktop_loop() {
    if (cocoa::is_running() && !cocoa::on_loop_thread()) device::wake();
}

void set_both_flags() {
    g_render_dirty.exchange(1);
    g_mobile_dirty.exchange(1);
    wake_desktop_loop();
}

struct Hook {
    std::string name;
    Pval callback;
};
// The script thread's (a hook a fiber sets is its thread's).
struct AppHooks {
    std::vector<Hook> list;
    bool borrowed = false;
};
const support::ScriptLocal<AppHooks> t_hooks_local;

class HookBorrow {
public:
    HookBorrow() {
        AppHooks& h = *t_hooks_local;
        if (h.borrowed) fatal("UI application hooks borrowed re-entrantly");
        h.borrowed = true;
    }
    ~HookBorrow() { t_hooks_local->borrowed = false; }
    HookBorrow(const HookBorrow&) = delete;
    HookBorrow& operator=(const HookBorrow&) = delete;
};

// The widget's window: at most 10000 lookups (the widget and 9999
// ancestors), none while the context is borrowed exclusively.
OptId window_for(WidgetId id) {
    ReadBorrow borrow;
    const UiContext* ctx = borrow.get();
    if (!ctx || ctx->widgets.empty()) return std::nullopt;
    OptId cur = id;
    for (uint32_t looked = 0; cur && looked < PARENT_WALK_LIMIT; looked++) {
        const WidgetNode* n = ctx->find(*cur);
        if (!n) return std::nullopt;
        if (n->kind_of() == WidgetKind::Window) return cur;
        cur = n->parent;
    }
    return std::nullopt;
}

}  // namespace

bool render_dirty() { return g_render_dirty.load() != 0; }
bool take_render_dirty() { return g_render_dirty.exchange(0) != 0; }
bool take_mobile_dirty() { return g_mobile_dirty.exchange(0) != 0; }
void mark_mobile_dirty() {
    g_mobile_dirty.exchange(1);
    wake_desktop_loop();
}
void set_dirty_flags() { set_both_flags(); }

void mark_render_dirty() {
    refresh::invalidate_paint();
    g_render_dirty.exchange(1);
}

void notify_paint_updated() {
    refresh::invalidate_paint();
    set_both_flags();
}

void notify_ui_updated() {
    refresh::invalidate_layout();
    refresh::invalidate_paint();
    set_both_flags();
}

void notify_widget_paint(WidgetId id) {
    if (!refresh::damage_widget(id)) refresh::invalidate_paint();
    set_both_flags();
}

void notify_widget_updated(WidgetId id) {
    if (OptId window = window_for(id)) {
        refresh::invalidate_window_layout(*window);
    } else {
        refresh::invalidate_layout();
        refresh::invalidate_paint();
    }
    set_both_flags();
}

void set_app_hook(std::string_view name, Pval callback) {
    uint32_t code = type_code(callback);
    // Made persistent before the borrow: the copy may allocate.
    bool keep = code != TAVUN_T_ABSENT && code != TAVUN_T_NULL;
    Pval kept = keep ? persist::persist_value(callback) : callback;
    HookBorrow b;
    std::vector<Hook>& hooks = t_hooks_local->list;
    std::erase_if(hooks, [&](const Hook& h) { return h.name == name; });
    if (keep) hooks.push_back(Hook{std::string(name), kept});
}

bool fire_app_hook(std::string_view name) {
    std::optional<Pval> callback;
    {
        HookBorrow b;
        for (const Hook& h : t_hooks_local->list)
            if (h.name == name) {
                callback = h.callback;
                break;
            }
    }
    if (!callback) return false;
    invoke_ui_callback(*callback);
    notify_ui_updated();
    return true;
}

size_t app_hook_count() {
    const AppHooks* h = t_hooks_local.find();
    return h ? h->list.size() : 0;
}

void publish_app_hooks(tavun::gc::PublishedRoots& roots) {
    // Found, never made: a publication may run while the thread ends.
    const AppHooks* hooks = t_hooks_local.find();
    if (!hooks) return;
    for (const Hook& h : hooks->list) roots.pin(h.callback);
}

Pval invoke_ui_callback(const Pval& callback) { return invoke_ui_callback_n(callback, nullptr, 0); }

Pval invoke_ui_callback_1(const Pval& callback, Pval arg) { return invoke_ui_callback_n(callback, &arg, 1); }

Pval invoke_ui_callback_n(const Pval& callback, const Pval* args, size_t count) {
    // A widget handle is an int with the handle mark: never code. An int
    // without it is callable only when it names a registered compiled entry
    // (callable::is_callable), so no other number is ever jumped to.
    if (type_code(callback) == TAVUN_T_INT && (tavun::aux(callback) & TAVUN_AUX_WIDGET_HANDLE))
        return value::null();
    if (!callable::is_callable(callback)) return value::null();
    // A compiled function pointer takes at most the first two arguments
    // from the UI (a handler's value and its one extra); other callables
    // get all of them.
    if (type_code(callback) == TAVUN_T_INT) count = std::min<size_t>(count, 2);
    return tavun::gc::with_native_borrow([&]() -> Pval {
        if (exceptions::capture_active()) return exceptions::invoke_guarded(callback, args, count);
        return callable::invoke(callback, args, count);
    });
}

namespace {

// Step 3 of the tick's safe point: a thread whose host loop runs inside one
// native borrow (the token in gc::host_loop_token, set by the run entry)
// lends that borrow back for the length of a full safepoint, so a collection
// another thread asked for can stop this one, and a due collection can run
// here. True when the loop's borrow was lent (the collector's part is then
// done); false when the thread runs no such loop, in which case the plain
// safepoint runs.
bool lend_host_loop_borrow() {
    const uint64_t token = tavun::gc::host_loop_token();
    if (token == 0 || !tavun::gc::allocation::has_heap()) return false;
    tavun::gc::world::Mutator& m = tavun::gc::required_mutator();
    if (m.is_parked()) fatal("safe point while GC mutator is parked");
    {
        // Nothing in this scope raises: the borrow is always put back.
        std::optional<tavun::gc::world::Restore> lent = m.suspend_host_loop(token);
        if (lent) {
            tavun::gc::safepoint::park_if_stop_pending();
            tavun::gc::allocation::collect_if_due();
        }
    }
    gc::safepoint_drain();
    return true;
}

// Step 4: what a collection freed stays with the process (malloc keeps up
// to 32 MiB of it, the collector its empty pages), so that the next
// allocations need no page faults. A window's program collects seldom (an
// open conversation's polls fill the collector's first threshold in about
// five minutes), so it would keep the high-water mark of its fullest
// stretch for good, and each later stretch that came out a little fuller
// would raise it again. After a collection that ends a quiet stretch of the
// UI clock, the collector's empty pages and malloc's free memory go back to
// the system. Quiet: at least a second since the collection before, and 30
// ns for each byte the collections freed (faulting a 4 KiB page in again,
// with its zeroing, costs about a microsecond: at most about one percent of
// the stretch). A program that collects more often (an animation, a busy
// callback) keeps its memory, as the collector's own schedule intends.
void return_memory_after_quiet_collection() {
    tavun::gc::shared::SharedHeap* heap = tavun::gc::allocation::active_heap_core();
    if (!heap) return;
    struct Seen {
        uint64_t heap = 0;
        uint64_t collections = 0;
        uint64_t freed = 0;
        uint64_t clock = 0;
    };
    thread_local Seen seen;
    const uint64_t collections = heap->schedule().collections();
    if (seen.heap == heap->id() && seen.collections == collections) return;
    uint64_t freed;
    {
        auto g = heap->lock();
        freed = heap->core().freed_bytes();
    }
    const uint64_t clock = with_context([](UiContext& c) { return c.clock; });
    if (seen.heap != heap->id()) seen = Seen{heap->id(), 0, 0, 0};
    const uint64_t since = clock - std::min(clock, seen.clock);
    const uint64_t freed_since = freed - std::min(freed, seen.freed);
    const uint64_t quiet_ms = std::max<uint64_t>(1000, freed_since / 33'333);  // 30 ns a byte
    seen.collections = collections;
    seen.freed = freed;
    seen.clock = clock;
    if (since >= quiet_ms) heap->release_free_memory();
}

}  // namespace

void gc_safepoint() {
    if (exceptions::pending()) return;
    if (context_borrowed()) return;
    if (!lend_host_loop_borrow()) tavun_gc_safepoint();
    return_memory_after_quiet_collection();
    tavun::gc::with_native_borrow([] {
        ExclusiveBorrow b;
        drain_retained(b.get());
        drain_retained(b.get());
    });
}

}  // namespace tavun::ui
