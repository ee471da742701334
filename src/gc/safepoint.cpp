// gc/safepoint: the collector's part of a safepoint (parking for a pending
// stop of the world) and the UI drain hook. The fiber cleanup and the
// exported safepoint itself are gc/fibers/safepoint.cpp.
#include "gc/safepoint.h"

#include <atomic>

#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/world.h"
#include "support/fatal.h"

namespace tavun::gc::safepoint {

namespace {
std::atomic<UiDrainFn> g_ui_drain{nullptr};
}  // namespace

UiDrainFn ui_drain_hook() { return g_ui_drain.load(std::memory_order_acquire); }
void set_ui_drain(UiDrainFn fn) { g_ui_drain.store(fn, std::memory_order_release); }

void park_if_stop_pending() {
    world::Mutator* m = current_mutator();
    if (!m || !m->world().stop_requested()) return;
    {
        auto locked = m->world().lock();
        auto& st = locked.state();
        auto it = st.mutators.find(m->id());
        if (it == st.mutators.end()) fatal("unregistered GC mutator");
        if (!st.active_request || it->second.native_depth != 0) return;
        if (it->second.parked) fatal("safe point while GC mutator is parked");
    }
    // Park and unpark at once: the unpark waits until the stop has ended. A
    // refusal to park is ignored; the thread goes on.
    world::ParkResult parked = m->park(publish_current_thread_roots());
    parked.parked.reset();
}

}  // namespace tavun::gc::safepoint
